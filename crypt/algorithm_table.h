// The algorithm table: one CryptCapability per algorithm with its sizes and the routines that
// do its work. Contexts keep a pointer to their entry and reach every algorithm-specific step
// through it.
//
// The table is constant except its next pointers, which linkAlgorithmTable fills at start-up
// (under the global mutex, before any context can exist); lookups walk that list.
#pragma once

#include <cstdint>

#include "crypt/crypt_context.h"

namespace NS_TqCrypt {

using SelfTestRoutine = TqErr (*)();
using InfoRoutine = TqErr (*)(int32_t query, TqCryptContextRec* ctx, int32_t value, int32_t* out);
using EndRoutine = void (*)(TqCryptContextRec* ctx);
using ParamRoutine = TqErr (*)(TqCryptContextRec* ctx, const uint8_t* iv, int32_t ivLength,
                               int32_t mode);
using SignRoutine = TqErr (*)(TqCryptContextRec* ctx);

// Information queries.
constexpr int32_t kQueryKeySize = 1;    // value 0: the largest key; else value itself when allowed
constexpr int32_t kQueryStateSize = 2;  // bytes of the algorithm's own state

struct CryptCapability {
  int32_t id;          // CryptAlgorithmId; 0 ends the table
  int32_t blockSize;   // bytes; a hash's digest size
  const char* name;
  int32_t minKeySize;  // bytes; 0 for a hash
  int32_t defaultKeySize;
  int32_t maxKeySize;
  SelfTestRoutine selfTest;
  InfoRoutine info;
  EndRoutine end;                 // null for every listed algorithm
  ParamRoutine param;             // null for a hash
  KeyRoutine key;                 // null for a hash
  KeyGenRoutine keyGen;           // null for every listed algorithm: keys come from the pool
  BlockRoutine ecbEncrypt, ecbDecrypt;  // a hash: its block-form routine in both
  BlockRoutine cbcEncrypt, cbcDecrypt;
  BlockRoutine cfbEncrypt, cfbDecrypt;
  BlockRoutine ofbEncrypt, ofbDecrypt;
  SignRoutine sign, verify;       // null for every listed algorithm
  CryptCapability* next;
};

// Links the entries in table order; the last next pointer is null.
void linkAlgorithmTable();
// The first entry of the linked list (null before linking).
const CryptCapability* firstAlgorithm();
// Walks the linked list; null when the id is not there.
const CryptCapability* findAlgorithm(int32_t id);
// Runs every entry's self-test in list order; the first failure's code.
TqErr runAlgorithmSelfTests();

// Self-tests the random pool runs on its own primitives.
TqErr selfTestSha1();
TqErr selfTestTripleDes();

// DES key helpers shared with the random pool. Odd parity in place on 8 bytes; true for the
// 16 weak and semi-weak keys (compared after parity is set).
void setOddParity(uint8_t* key8);
bool isWeakDesKey(const uint8_t* key8);

// The step routine of MD5 and SHA-1 (the context's digest decides which); step 0 start and
// absorb, 1 absorb, 2 absorb when data is given and write the digest, 3 digest of the data
// alone; others do nothing. Mutex held.
TqErr hashStep(TqCryptContextRec* ctx, uint8_t* digest, const uint8_t* data, int32_t length,
               int32_t step);

}  // namespace NS_TqCrypt
