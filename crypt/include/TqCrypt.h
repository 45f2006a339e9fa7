/*
 * TqCrypt: ciphers, hashes and random numbers for the router's link security.
 *
 * Every function returns a TqErr (TqSys.h), 0 for success. The library is counted: each
 * TqCryptStartup is matched by one TqCryptCleanup; only the first start-up and the last
 * clean-up do work. Every export except TqCryptMemAlloc and TqCryptMemFree answers
 * TQERR_CRYPT_NOT_INITED (0xB001) while the library is not started.
 *
 * Contexts are opaque handles owned by the caller and released with TqCryptContextFree. Any
 * thread may use any context: each context serialises its own operations. A context must not
 * be freed while another thread may still pass its handle.
 */
#ifndef TQCRYPT_H
#define TQCRYPT_H

#include <stdint.h>

#include "TqSys.h"

#if defined(__GNUC__)
#define TQCRYPT_API __attribute__((visibility("default")))
#else
#define TQCRYPT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TqCryptContextRec* TqCryptContext;

/* CryptAlgorithmId: the algorithms the library holds. Other ids of 1..202 answer
   TQERR_CRYPT_NOTAVAIL; ids outside 1..202 answer TQERR_COMMON_WRONG_ARGUMENTS. */
#define TQCRYPT_ALG_DES 1        /* block 8, key 5..8 bytes (default 8) */
#define TQCRYPT_ALG_3DES 2       /* block 8, key 9..24 bytes (default 24); 16 or less: two-key EDE */
#define TQCRYPT_ALG_BLOWFISH 8   /* block 8, key 5..56 bytes (default 16) */
#define TQCRYPT_ALG_MD5 102      /* digest 16 */
#define TQCRYPT_ALG_SHA 103      /* SHA-1, digest 20 */

/* CryptMode of a cipher context; a new context starts in CFB (mode 0 at creation keeps it). */
#define TQCRYPT_MODE_ECB 1
#define TQCRYPT_MODE_CBC 2
#define TQCRYPT_MODE_CFB 3       /* 64-bit feedback, any byte count per call */
#define TQCRYPT_MODE_OFB 4       /* any byte count per call; encryption equals decryption */

/* Flags of TqCryptContextCreate. */
#define TQCRYPT_FLAG_RANDOM_IV 0x1   /* not in ECB */
#define TQCRYPT_FLAG_RANDOM_KEY 0x2  /* (key bits + 7) / 8 bytes; 0 bits: the largest key */

/* CryptContextAttr. */
#define TQCRYPT_ATTR_BLOCK_SIZE 2    /* get: block size, or digest size of a hash */
#define TQCRYPT_ATTR_KEY 4           /* set: value points to the key, length in bits */
#define TQCRYPT_ATTR_MODE 5          /* set: always TQERR_COMMON_NOT_IMPLEMENTED */
#define TQCRYPT_ATTR_IV 6            /* set: value points to the IV, length in bytes */

/* CryptHashStep of TqCryptHash. */
#define TQCRYPT_HASH_START 0     /* fresh state, absorb the data */
#define TQCRYPT_HASH_CONTINUE 1  /* absorb the data */
#define TQCRYPT_HASH_FINISH 2    /* absorb the data when given, write the digest */
#define TQCRYPT_HASH_ONESHOT 3   /* digest of the data alone; the running state is untouched */

/* The one context blob format TqCryptContextExport writes and TqCryptContextImport reads. */
#define TQCRYPT_BLOB_FLAGS 0
#define TQCRYPT_BLOB_VERSION 256

/* Start-up and clean-up, counted. Start-up runs every algorithm's known-answer self-test and
   sets up the random pool; a failing start-up is undone completely (count included) and
   returns the failure's code. Clean-up without a start: TQERR_COMMON_NOT_INITIALIZED. */
TQCRYPT_API TqErr TqCryptStartup(void);
TQCRYPT_API TqErr TqCryptCleanup(void);
/* Only check that the library is started; nothing is kept per thread. */
TQCRYPT_API TqErr TqCryptThreadStartup(void);
TQCRYPT_API TqErr TqCryptThreadCleanup(void);

/* Zero-filled memory from the library's own heap, usable without start-up; a block of 0
   bytes is a valid block. Free it only with TqCryptMemFree. */
TQCRYPT_API TqErr TqCryptMemAlloc(void** block, uint32_t size);
TQCRYPT_API TqErr TqCryptMemFree(void* block);

/* Contexts. Create stores null in *ctx on every failure. */
TQCRYPT_API TqErr TqCryptContextCreate(TqCryptContext* ctx, int32_t algorithm, int32_t keyBits,
                                       int32_t mode, uint32_t flags);
TQCRYPT_API TqErr TqCryptContextClone(TqCryptContext source, TqCryptContext* ctx);
/* Wipes the key material before the memory is released. A null handle is 0. */
TQCRYPT_API TqErr TqCryptContextFree(TqCryptContext ctx);
/* newIv 1: a random IV, else the stream restarts from the stored IV; newKey 1: a random key
   of the current key length. */
TQCRYPT_API TqErr TqCryptContextReset(TqCryptContext ctx, uint8_t newIv, uint8_t newKey);
TQCRYPT_API TqErr TqCryptContextGetAttr(TqCryptContext ctx, int32_t attribute, int32_t* value);
/* For TQCRYPT_ATTR_MODE the value argument is the mode number itself, not a pointer. A key
   longer than 256 bytes or an IV longer than 32 bytes is refused (wrong arguments). */
TQCRYPT_API TqErr TqCryptContextSetAttr(TqCryptContext ctx, int32_t attribute, const void* value,
                                        int32_t length);

/* In place; *length is read, not changed. ECB and CBC work on whole blocks and leave a
   trailing partial block as it is. On a hash context both feed the running hash: a length
   above 0 absorbs, 0 or less finishes it. */
TQCRYPT_API TqErr TqCryptEncrypt(TqCryptContext ctx, void* buffer, const int32_t* length);
TQCRYPT_API TqErr TqCryptDecrypt(TqCryptContext ctx, void* buffer, const int32_t* length);

/* Hashing in steps (TQCRYPT_HASH_*). *digestLength receives the digest size; for FINISH and
   ONESHOT a missing or short digest buffer gives TQERR_COMMON_REAL_SIZE_RETURNED. */
TQCRYPT_API TqErr TqCryptHash(TqCryptContext ctx, void* digest, uint32_t* digestLength,
                              const void* data, int32_t dataLength, int32_t step);

/* Blob of a cipher context (flags 0, version 256). A null buffer or a short *length is a
   size query: *length receives the size and the result is TQERR_COMMON_REAL_SIZE_RETURNED. */
TQCRYPT_API TqErr TqCryptContextExport(TqCryptContext ctx, int32_t flags, uint32_t version,
                                       void* buffer, uint32_t* length);
/* A new context from a blob; a blob whose key or IV does not fit a context is refused with
   TQERR_CRYPT_INVALID_CTX. *ctx is null on every failure. */
TQCRYPT_API TqErr TqCryptContextImport(TqCryptContext* ctx, const void* blob, uint32_t blobLength);

/* Random bytes from the library's pool; the buffer is all zeros when the result is not 0. */
TQCRYPT_API TqErr TqCryptGetRandomBuf(void* buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* TQCRYPT_H */
