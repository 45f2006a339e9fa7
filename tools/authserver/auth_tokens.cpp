/*
 * Holds the node password table and turns one acceptor request into the pair of handshake tokens.
 * NodeTable is filled from an INI section through the onLine callback, which unscrambles each
 * value and stores it with Set. AnswerRequest looks up the acceptor, then decrypts the sealed
 * inner request with a Blowfish CFB context keyed by that password and the outer nonce. It then
 * looks up the initiator, exports one fresh random session context and encrypts one token under
 * each node's password. Table entries and the local copies of the inner request and key blob are
 * zeroed with explicit_bzero before they are dropped.
 */
#include "tools/authserver/auth_tokens.h"

#include <string.h>

#include <cstring>

#include "TqCrypt.h"
#include "common/wire/handshake_wire.h"
#include "common/wire/wiped_compose.h"

namespace authserver {

namespace {

using NS_RouterAsNs::kAlgoBlowfish;
using NS_RouterAsNs::kModeCfb;
using NS_RouterAsNs::kVersion;

// explicit_bzero is used so the zeroing store is not removed as dead before the memory is
// released; length and capacity stay as they were.
void wipeString(std::string* s) {
  if (!s->empty()) explicit_bzero(s->data(), s->size());
}

void wipeBytes(std::vector<uint8_t>* v) {
  if (!v->empty()) explicit_bzero(v->data(), v->size());
}

// Owns one crypto context and frees it on scope exit, so every early return in AnswerRequest
// releases the contexts it created.
struct Ctx {
  TqCryptContext ctx = nullptr;
  ~Ctx() {
    if (ctx) TqCryptContextFree(ctx);
  }
};

using Composer = NS_RouterCrypto::WipedCompose;

// A Blowfish CFB context keyed with the password and the nonce as IV.
TqErr keyed(Ctx* c, const std::string& password, uint64_t nonce) {
  // Key sizes are in bits: 128 at creation, and password.size() * 8 below, so a 10-byte password
  // gives an 80-bit key.
  TqErr err = TqCryptContextCreate(&c->ctx, kAlgoBlowfish, 128, kModeCfb, 0);
  // The 8-byte nonce is the IV, one Blowfish block of 64 bits.
  if (!err) err = TqCryptContextSetAttr(c->ctx, TQCRYPT_ATTR_IV, &nonce, sizeof nonce);
  if (!err)
    err = TqCryptContextSetAttr(c->ctx, TQCRYPT_ATTR_KEY, password.data(),
                                static_cast<int32_t>(password.size() * 8));
  return err;
}

}  // namespace

NodeTable::~NodeTable() { Clear(); }

// A value that unscrambles is stored in clear form; any other value is stored as written, and a
// null value is stored as empty.
TqErr NodeTable::onLine(const char*, const char* key, char* value, void* context) {
  auto* table = static_cast<NodeTable*>(context);
  const char* text = value ? value : "";
  char buffer[1024];
  // One byte is held back so the terminator written at buffer[size] stays inside the array even
  // when all 1023 bytes are used.
  uint32_t size = sizeof buffer - 1;
  TqErr rc = TqSysUnscrambleLocalPassword(text, buffer, &size);
  if (rc == 0) {
    buffer[size] = '\0';
    table->Set(key, buffer);
  } else {
    table->Set(key, text);
  }
  // The stack copy of the clear password is zeroed on both paths.
  explicit_bzero(buffer, sizeof buffer);
  return 0;
}

void NodeTable::Clear() {
  // Each password is zeroed before the map drops it.
  for (auto& entry : passwords_) wipeString(&entry.second);
  passwords_.clear();
}

TqErr NodeTable::Load(CIniImpl* ini, const char* section) {
  // Load replaces the table rather than merging into it.
  Clear();
  return TqIniCustEnumKeys(ini, section, &onLine, this);
}

void NodeTable::Set(const std::string& node, const std::string& password) {
  auto found = passwords_.find(node);
  // The old value is zeroed first, since the assignment may reuse or free its storage without
  // clearing it.
  if (found != passwords_.end()) wipeString(&found->second);
  passwords_[node] = password;
}

const std::string* NodeTable::Find(const std::string& node) const {
  auto found = passwords_.find(node);
  return found == passwords_.end() ? nullptr : &found->second;
}

uint32_t AnswerRequest(const NodeTable& nodes, const void* body, size_t size,
                       const std::string& adminList, std::vector<uint8_t>* reply) {
  if (!body || !reply) return TQERR_ASNS_BAD_AUTHREQUEST;
  ParseState parse;
  uint32_t version = 0;
  uint32_t algo = 0;
  uint32_t mode = 0;
  const char* acceptor = nullptr;
  uint64_t acceptorNonce = 0;
  const void* sealed = nullptr;
  size_t sealedSize = 0;
  // Outer layout, by the targets: version, algorithm, mode, acceptor name, acceptor nonce, then
  // the sealed inner request as a pointer into body.
  if (TqMsgInitParse(&parse, body, size) != 0 ||
      TqMsgParseGetPointer(&parse, "u4u4u4cu8b", &version, &algo, &mode, &acceptor, &acceptorNonce,
                           &sealed, &sealedSize) != 0 ||
      !acceptor || !sealed)
    return TQERR_ASNS_BAD_AUTHREQUEST;
  // Versions up to kVersion pass; only newer ones are refused.
  if (version > kVersion) return TQERR_ASNS_PROTOCOL_VERSION_MISMATCH;
  if (static_cast<int32_t>(algo) != kAlgoBlowfish) return TQERR_ASNS_CRYPT_ALGO;
  if (static_cast<int32_t>(mode) != kModeCfb) return TQERR_ASNS_CRYPT_MODE;
  const std::string* acceptorPassword = nodes.Find(acceptor);
  if (!acceptorPassword) return TQERR_ASNS_ACCEPTOR_UNKNOWN;

  // The inner request, under the acceptor's password; garbage means the wrong password.
  Ctx acceptorCtx;
  if (keyed(&acceptorCtx, *acceptorPassword, acceptorNonce) != 0) return TQERR_ASNS_INTERNAL;
  // Decryption works on a copy because body is const; every exit after the inner parse wipes this
  // copy.
  std::vector<uint8_t> inner(static_cast<const uint8_t*>(sealed),
                             static_cast<const uint8_t*>(sealed) + sealedSize);
  int32_t n = static_cast<int32_t>(inner.size());
  // Success here does not prove the password: a wrong key yields garbage that the inner parse
  // rejects as ACCEPTOR_BAD.
  if (TqCryptDecrypt(acceptorCtx.ctx, inner.data(), &n) != 0) return TQERR_ASNS_INTERNAL;
  ParseState innerParse;
  uint32_t innerVersion = 0;
  uint32_t address = 0;
  const char* initiator = nullptr;
  uint64_t initiatorNonce = 0;
  const void* mark = nullptr;
  size_t markSize = 0;
  // Inner layout: version, address, initiator name, initiator nonce and a mark that must be
  // exactly 4 bytes.
  if (TqMsgInitParse(&innerParse, inner.data(), inner.size()) != 0 ||
      TqMsgParseGetPointer(&innerParse, "u4u4cu8b", &innerVersion, &address, &initiator,
                           &initiatorNonce, &mark, &markSize) != 0 ||
      !initiator || !mark || markSize != 4 || innerVersion > kVersion) {
    wipeBytes(&inner);
    return TQERR_ASNS_ACCEPTOR_BAD;
  }
  const std::string* initiatorPassword = nodes.Find(initiator);
  if (!initiatorPassword) {
    wipeBytes(&inner);
    return TQERR_ASNS_INITIATOR_UNKNOWN;
  }
  // An empty password would give a zero-length key, so such an entry is refused as unusable.
  if (initiatorPassword->empty()) {
    wipeBytes(&inner);
    return TQERR_ASNS_INITIATOR_BAD;
  }

  // One fresh session key for both sides.
  Ctx session;
  uint32_t blobSize = 0;
  std::vector<uint8_t> blob;
  uint32_t result = 0;
  // Random key and IV; the first export with a null buffer only reports the size, and the second
  // fills blob.
  if (TqCryptContextCreate(&session.ctx, kAlgoBlowfish, 128, kModeCfb,
                           TQCRYPT_FLAG_RANDOM_KEY | TQCRYPT_FLAG_RANDOM_IV) != 0 ||
      TqCryptContextExport(session.ctx, TQCRYPT_BLOB_FLAGS, TQCRYPT_BLOB_VERSION, nullptr,
                           &blobSize) != TQERR_COMMON_REAL_SIZE_RETURNED) {
    result = TQERR_ASNS_INTERNAL;
  } else {
    blob.resize(blobSize);
    if (TqCryptContextExport(session.ctx, TQCRYPT_BLOB_FLAGS, TQCRYPT_BLOB_VERSION, blob.data(),
                             &blobSize) != 0)
      result = TQERR_ASNS_INTERNAL;
  }
  // kNothing with size 0 fills an empty binary field in each token.
  static const uint8_t kNothing = 0;
  Composer acceptorToken;
  Composer initiatorToken;
  Composer out;
  Ctx initiatorCtx;
  // A nonzero init in any composer counts as an internal failure, as does a failed compose of
  // either token.
  if (!result &&
      (acceptorToken.init || initiatorToken.init || out.init ||
       TqMsgCompose(&acceptorToken.buffer, "u4cbbb", kVersion, initiator, mark, markSize,
                    blob.data(), blob.size(), &kNothing, static_cast<size_t>(0)) != 0 ||
       TqMsgCompose(&initiatorToken.buffer, "u4cu8bbbc", kVersion, acceptor, initiatorNonce,
                    blob.data(), blob.size(), mark, markSize, &kNothing, static_cast<size_t>(0),
                    adminList.c_str()) != 0))
    result = TQERR_ASNS_INTERNAL;
  if (!result) {
    // The acceptor's token continues the stream that sealed its request.
    int32_t a = static_cast<int32_t>(acceptorToken.buffer.length);
    int32_t i = static_cast<int32_t>(initiatorToken.buffer.length);
    // The initiator token gets its own context, keyed with the initiator password and
    // initiatorNonce, after the acceptor token is sealed.
    if (TqCryptEncrypt(acceptorCtx.ctx, acceptorToken.buffer.data, &a) != 0 ||
        keyed(&initiatorCtx, *initiatorPassword, initiatorNonce) != 0 ||
        TqCryptEncrypt(initiatorCtx.ctx, initiatorToken.buffer.data, &i) != 0 ||
        TqMsgCompose(&out.buffer, "bb", initiatorToken.buffer.data,
                     static_cast<size_t>(initiatorToken.buffer.length), acceptorToken.buffer.data,
                     static_cast<size_t>(acceptorToken.buffer.length)) != 0)
      result = TQERR_ASNS_INTERNAL;
  }
  // On any failure reply is left untouched and only the code is returned.
  if (!result) reply->assign(out.buffer.data, out.buffer.data + out.buffer.length);
  wipeBytes(&blob);
  wipeBytes(&inner);
  (void)address;
  return result;
}

}  // namespace authserver
