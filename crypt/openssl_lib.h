// The OpenSSL algorithms behind the crypto library.
//
// DES and Blowfish live in OpenSSL 3's "legacy" provider. Rather than loading it into the
// process's default library context (which would change what every other user of OpenSSL in
// the process gets), the library keeps a library context of its own with the "legacy" and
// "default" providers and fetches every cipher and digest from it once. The context and the
// fetched algorithms live until the process ends: contexts a caller still holds keep pointing
// at them, even across a clean-up and a new start-up.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

namespace NS_TqCrypt {

// Loads the providers and fetches the algorithms on the first call; later calls only report
// whether that succeeded. A failed load is tried again by the next call. Any thread.
bool loadOpenSslAlgorithms();

// The cipher of an algorithm id (1 DES, 2 3DES as three-key EDE, 8 Blowfish) in a mode
// (1 ECB, 2 CBC, 3 CFB with 64-bit feedback, 4 OFB); null for anything else or before the load.
const EVP_CIPHER* opensslCipher(int32_t algorithm, int32_t mode);

// The digest of an algorithm id (102 MD5, 103 SHA-1); null for anything else or before the load.
const EVP_MD* opensslDigest(int32_t algorithm);

}  // namespace NS_TqCrypt
