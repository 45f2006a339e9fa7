/*
 * Tests the algorithm table under a started library: the order and end of the linked capability
 * list, block sizes and absent ids in findAlgorithm, the key-size and state-size answers of the
 * info routines and their refusals, and the DES parity and weak-key helpers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TqCrypt.h"
#include "crypt/algorithm_table.h"
#include "crypt/testing/crypt.h"

namespace {

using namespace NS_TqCrypt;
using AlgorithmTable = crypt_test::CryptStarted;

// Walks the list from firstAlgorithm through next. The names must come in table order and the last
// entry must end the chain with a null next. Id 4 has no entry, so its lookup yields null.
TEST_F(AlgorithmTable, LinkedInTableOrder) {
  std::vector<std::string> names;
  const CryptCapability* last = nullptr;
  for (const CryptCapability* c = firstAlgorithm(); c != nullptr; c = c->next) {
    names.push_back(c->name);
    last = c;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DES", "3DES", "Blowfish", "MD5", "SHA"}));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->next, nullptr);
  EXPECT_EQ(findAlgorithm(TQCRYPT_ALG_BLOWFISH)->blockSize, 8);
  EXPECT_EQ(findAlgorithm(TQCRYPT_ALG_MD5)->blockSize, 16);
  EXPECT_EQ(findAlgorithm(4), nullptr);
}

TEST_F(AlgorithmTable, InformationQueries) {
  const CryptCapability* bf = findAlgorithm(TQCRYPT_ALG_BLOWFISH);
  const CryptCapability* des3 = findAlgorithm(TQCRYPT_ALG_3DES);
  struct {
    const CryptCapability* algorithm;
    int32_t query;
    int32_t value;
    TqErr code;
    int32_t out;
  } cases[] = {
      {bf, kQueryKeySize, 0, 0, 32},  // the largest key, 56, limited to 32
      {bf, kQueryKeySize, 4, TQERR_COMMON_WRONG_ARGUMENTS, -1},
      {bf, kQueryKeySize, 40, 0, 32},
      {bf, kQueryKeySize, 5, 0, 5},
      {bf, kQueryKeySize, 57, TQERR_COMMON_WRONG_ARGUMENTS, -1},
      {des3, kQueryKeySize, 0, 0, 24},
      {des3, kQueryKeySize, 8, TQERR_COMMON_WRONG_ARGUMENTS, -1},
      {bf, kQueryStateSize, 0, 0, 4168},
      {des3, kQueryStateSize, 0, 0, 576},
      {bf, 3, 0, TQERR_CRYPT_ERROR, 12345},
  };
  for (const auto& c : cases) {
    // out starts at 12345 so each case also checks what info leaves in it: -1 after a refused
    // size, the untouched 12345 after an unknown query.
    int32_t out = 12345;
    EXPECT_EQ(c.algorithm->info(c.query, nullptr, c.value, &out), c.code)
        << c.algorithm->name << " " << c.query << " " << c.value;
    EXPECT_EQ(out, c.out) << c.algorithm->name << " " << c.query << " " << c.value;
  }
}

TEST(DesKeys, ParityAndWeakKeys) {
  uint8_t key[8] = {0x00, 0x22, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xee};
  // Only the bytes with an even count of set bits change, gaining their low bit: 0x00 becomes
  // 0x01, 0x22 becomes 0x23 and 0xee becomes 0xef.
  setOddParity(key);
  EXPECT_EQ(crypt_test::toHex(key, 8), "0123456789abcdef");
  EXPECT_FALSE(isWeakDesKey(key));
  const uint8_t semiWeak[8] = {0x1f, 0xe0, 0x1f, 0xe0, 0x0e, 0xf1, 0x0e, 0xf1};
  EXPECT_TRUE(isWeakDesKey(semiWeak));
}

}  // namespace
