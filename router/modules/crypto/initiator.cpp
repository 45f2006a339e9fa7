// The initiator's side of the router handshake (wire formats in
// common/wire/handshake_wire.h): hello, the tokens from the acceptor, the proof, the
// acceptor's welcome.
#include <cstring>

#include "common/wire/handshake_wire.h"
#include "common/wire/wiped_compose.h"
#include "router/modules/crypto/auth_driver.h"
#include "router/modules/crypto/conn_crypto.h"

namespace NS_RouterAsNs {

namespace {

constexpr const char* kCat = "conn_crypt";

using Composer = NS_RouterCrypto::WipedCompose;

}  // namespace

// Zeroes both nonces and the time mark and clears the user name, so a new attempt compares nothing
// against values from an earlier one.
void CInitiatorConnCrypto::resetRole() {
  own_nonce_ = 0;
  acceptor_nonce_ = 0;
  time_mark_ = 0;
  user_name_.clear();
}

// An initiator only dials out, so an incoming connection is logged and rejected straight away
// after taking over the caller's lock.
void CInitiatorConnCrypto::OnAccepted(ICs* callerLock) {
  handOver(callerLock);
  TQLOG_GATED(TqLogErrorEx, kCat, "Incoming connect on initiator cryptomodule %p",
              static_cast<const void*>(self()));
  reject(true, false);
}

// On failure the error is kept in last_error_ and reject is called; on success the lock taken by
// handOver is released and the link waits for the acceptor's tokens.
void CInitiatorConnCrypto::OnConnected(ICs* callerLock) {
  handOver(callerLock);
  TqErr err = startHandshake();
  if (err) {
    last_error_ = err;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                "Error occured while initiating authentication protocol; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    reject(false, false);
    return;
  }
  Leave();
}

TqErr CInitiatorConnCrypto::startHandshake() {
  // Only a disconnected link may start a handshake; any other state returns
  // TQERR_MQASNS_STATE_INVALID without touching the context.
  if (state_ != stDisconnected) return TQERR_MQASNS_STATE_INVALID;
  // A context left by an earlier attempt is freed before the new one is created.
  if (auth_ctx_) TqCryptContextFree(auth_ctx_);
  auth_ctx_ = nullptr;
  // auth_ctx_ later decrypts the acceptor's token in openToken; its IV and key are set further
  // down from own_nonce_ and the password.
  TqErr err = TqCryptContextCreate(&auth_ctx_, kAlgoBlowfish, 128, kModeCfb, 0);
  if (err) return err;
  setState(stConnected);
  is_local_ = false;
  peer_default_ = is_default_;
  // The driver's encryption setting decides both directions of the data stream and the flag sent
  // in the hello.
  crypt_ = send_.encrypt = recv_.decrypt = driver_->up_crypt_use;
  Secret password;
  err = driver_->GetCredentials(&user_name_, &password);
  if (err) return err;
  // The nonce goes out in the hello, serves as the IV of auth_ctx_, and must come back inside the
  // token, where openToken compares it.
  err = TqCryptGetRandomBuf(&own_nonce_, sizeof own_nonce_);
  if (err) return err;
  Composer hello;
  if (hello.init) return hello.init;
  err = TqMsgCompose(&hello.buffer, "u4u1u4u4cu8u1", kVersion, crypt_ ? 1 : 0, driver_->up_algo,
                     driver_->up_mode, user_name_.c_str(), own_nonce_, is_default_ ? 1 : 0);
  if (err) return err;
  // "Normal" is posted with its terminating zero (6 characters plus 1) before the hello.
  err = link_->PostCopy("Normal", 7, 0);
  if (err) return err;
  err = TqCryptContextSetAttr(auth_ctx_, TQCRYPT_ATTR_IV, &own_nonce_, sizeof own_nonce_);
  // The key size is given in bits: a 6-byte password gives 48. It is set only when setting the IV
  // succeeded.
  if (!err)
    err = TqCryptContextSetAttr(auth_ctx_, TQCRYPT_ATTR_KEY, password.c_str(),
                                static_cast<int32_t>(password.size() * 8));
  if (err) return err;
  err = postToPeer(hello.buffer.data, static_cast<uint32_t>(hello.buffer.length),
                   driver_->peer_reply_timeout);
  if (err) return err;
  int32_t old = state_;
  setState(stWaitTokens);
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Authentication info posted to peer, state changed; conn_crypt 0x%p; old_state %s(%d); new_state %s(%d)",
              self(), stateName(old), old, stateName(state_), state_);
  return 0;
}

// Routes received bytes by state: stWaitTokens to receiveTokens, stWaitAcceptorCP to
// receiveWelcome, any other state to kReject. The reply timer is cancelled before parsing.
// startLogin is called and *lockGone set to true only after a welcome that checks out.
int CInitiatorConnCrypto::handshakeStep(const uint8_t** chunk, uint32_t* left, bool* lockGone) {
  switch (state_) {
    case stWaitTokens:
      cancelPeerTimer();
      return receiveTokens(chunk, left);
    case stWaitAcceptorCP: {
      cancelPeerTimer();
      int result = receiveWelcome(chunk, left);
      if (result != kDone) return result;
      startLogin();
      *lockGone = true;
      return kDone;
    }
    default:
      return kReject;
  }
}

int CInitiatorConnCrypto::receiveTokens(const uint8_t** chunk, uint32_t* left) {
  const uint8_t* packet = nullptr;
  uint32_t length = 0;
  // Any result other than kDone from gatherPacket is passed straight up, and the state stays
  // stWaitTokens.
  int gathered = gatherPacket(chunk, left, true, &packet, &length);
  if (gathered != kDone) return gathered;

  ParseState parse;
  TqMsgInitParse(&parse, packet, length);
  uint32_t status = 0;
  if (TqMsgParseGetPointer(&parse, "u4", &status) != 0) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "TqMsgParseGetPointer error during parsing tokens from Acceptor; conn_crypt 0x%p; state %s(%d); Acceptor %s",
                self(), stateName(state_), state_, peer_name_.c_str());
    return kReject;
  }
  // A non-zero status is the acceptor's error code, kept in last_error_: an unknown or bad
  // initiator refuses the login, and anything else rejects.
  if (status != 0) {
    last_error_ = status;
    if (status == TQERR_ASNS_INITIATOR_UNKNOWN || status == TQERR_ASNS_INITIATOR_BAD) {
      TQLOG_GATED(TqLogWarningEx, kCat,
                  "Initiator's login information is incorrect; conn_crypt 0x%p; state %s(%d); error %d",
                  self(), stateName(state_), state_, static_cast<int>(status));
      return kLoginRefused;
    }
    TQLOG_GATED(TqLogInfoEx, kCat, "Authentication server error; conn_crypt 0x%p; state %s(%d); error %d",
                self(), stateName(state_), state_, static_cast<int>(status));
    return kReject;
  }
  const void* token = nullptr;
  size_t tokenSize = 0;
  const void* second = nullptr;
  size_t secondSize = 0;
  // The reply carries two blobs and the acceptor's nonce; only the first blob, the token, is used,
  // and it must not be null.
  if (TqMsgParseGetPointer(&parse, "bbu8", &token, &tokenSize, &second, &secondSize,
                           &acceptor_nonce_) != 0 ||
      !token) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "TqMsgParseGetPointer error during parsing tokens from Acceptor; conn_crypt 0x%p; state %s(%d); Acceptor %s",
                self(), stateName(state_), state_, peer_name_.c_str());
    return kReject;
  }
  // openToken decrypts in place, so the token is copied out of the parsed packet into a vector
  // with a wiping allocator before recv_buf_ is cleared.
  std::vector<uint8_t, NS_RouterCrypto::WipingAllocator<uint8_t>> copy(
      static_cast<const uint8_t*>(token), static_cast<const uint8_t*>(token) + tokenSize);
  recv_buf_.clear();
  int opened = openToken(copy.data(), static_cast<uint32_t>(copy.size()));
  if (opened != kDone) return opened;

  // The proof: the acceptor's nonce and the time mark, on the session key's stream.
  Composer inner;
  Composer proof;
  if (inner.init || proof.init) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "TqMsgComposer error during building initiator's cryptopacket; conn_crypt 0x%p; state %s(%d); peerName %s",
                self(), stateName(state_), state_, peer_name_.c_str());
    return kReject;
  }
  TqErr err = TqMsgCompose(&inner.buffer, "u8b", acceptor_nonce_, &time_mark_,
                           static_cast<size_t>(4));
  // Encryption runs in place over the whole inner buffer, so the blob holds cipher text only when
  // send_.encrypt is set; the 4 bytes of time_mark_ are those openToken copied from the token.
  if (!err && send_.encrypt) {
    int32_t n = static_cast<int32_t>(inner.buffer.length);
    err = TqCryptEncrypt(send_.encrypt_ctx, inner.buffer.data, &n);
  }
  if (!err)
    err = TqMsgCompose(&proof.buffer, "b", inner.buffer.data,
                       static_cast<size_t>(inner.buffer.length));
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                "TqMsgCompose error during building initiator's cryptopacket; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    return kReject;
  }
  if (postToPeer(proof.buffer.data, static_cast<uint32_t>(proof.buffer.length),
                 driver_->peer_reply_timeout) != 0)
    return kReject;
  int32_t old = state_;
  setState(stWaitAcceptorCP);
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Cryptopacket for Acceptor successfully posted, state changed; conn_crypt 0x%p; old_state %s(%d); new_state %s(%d)",
              self(), stateName(old), old, stateName(state_), state_);
  return kDone;
}

// Decrypts the token in place with auth_ctx_, then checks it field by field. A token that does not
// parse, or lacks the acceptor name, the key or a time mark of at least 4 bytes, refuses the
// login. A version above kVersion or a nonce other than own_nonce_ is treated as intrusion. The
// session key is imported and the administrator list passed on only after all checks pass.
int CInitiatorConnCrypto::openToken(uint8_t* token, uint32_t length) {
  int32_t n = static_cast<int32_t>(length);
  TqErr err = TqCryptDecrypt(auth_ctx_, token, &n);
  if (err) {
    last_error_ = err;
    return kReject;
  }
  ParseState parse;
  if (TqMsgInitParse(&parse, token, length) != 0) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "TqMsgParser error during checking initiator's token; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    return kReject;
  }
  uint32_t version = 0;
  const char* acceptor = nullptr;
  uint64_t nonce = 0;
  const void* key = nullptr;
  size_t keySize = 0;
  const void* mark = nullptr;
  size_t markSize = 0;
  const void* unused = nullptr;
  size_t unusedSize = 0;
  const char* admins = nullptr;
  err = TqMsgParseGetPointer(&parse, "u4cu8bbbc", &version, &acceptor, &nonce, &key, &keySize,
                             &mark, &markSize, &unused, &unusedSize, &admins);
  // markSize must reach 4 because exactly 4 bytes are copied into time_mark_ below.
  if (err || !acceptor || !key || !mark || markSize < 4) {
    last_error_ = TQERR_MQCRYPT_BAD_AUTH_INFO;
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Username and/or password not accepted - error during checking initiator's token; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    return kLoginRefused;
  }
  if (version > kVersion) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Attention! Intrusion warning! Invalid protocol version; conn_crypt 0x%p; Acceptor \"%s\"; demand_version %d; received_version %d",
                self(), acceptor, static_cast<int>(kVersion), static_cast<int>(version));
    last_error_ = TQERR_MQASNS_PROTOCOL_VERSION_MISMATCH;
    return kIntrusion;
  }
  if (std::strlen(acceptor) > kMaxName) {
    TqLogFatalEx(kCat, "Internal buffer error during checking initiator's token; conn_crypt 0x%p",
                 self());
    return kReject;
  }
  peer_name_ = acceptor;
  // The nonce sent in the hello must come back unchanged in the token.
  if (nonce != own_nonce_) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Attention! Intrusion warning! Invalid random data received; conn_crypt 0x%p; Acceptor \"%s\"; generated %s; received %s",
                self(), acceptor, hexText(&own_nonce_, 8).c_str(), hexText(&nonce, 8).c_str());
    last_error_ = TQERR_MQASNS_RANDOM_NUMBER;
    return kIntrusion;
  }
  std::memcpy(&time_mark_, mark, 4);
  err = importSessionKey(key, keySize);
  if (err) {
    last_error_ = err;
    return kReject;
  }
  // The administrator list counts only once everything above has checked out.
  if (IRouter* router = host()->GetRouter()) {
    // The list is copied into a std::string and handed over as its data; a null admins or a role
    // of 2 leaves the router's list alone.
    if (router->GetRole() != 2 && admins) {
      std::string list = admins;
      router->SetAdminList(list.data());
    }
  }
  return kDone;
}

// Reads the acceptor's welcome: one blob, decrypted when the link decrypts, whose text up to the
// first zero byte must equal welcomeText(user_name_). On a match setupFrameCheck runs, the state
// becomes stAuthenticated, the packet's bytes leave recv_buf_ and receiving is suspended.
int CInitiatorConnCrypto::receiveWelcome(const uint8_t** chunk, uint32_t* left) {
  const uint8_t* packet = nullptr;
  uint32_t length = 0;
  int gathered = gatherPacket(chunk, left, false, &packet, &length);
  if (gathered != kDone) return gathered;
  // consumed counts the packet plus 4 bytes ahead of it: a 20-byte packet removes 24 bytes from
  // recv_buf_ at the end.
  uint32_t consumed = 4 + length;
  ParseState parse;
  TqMsgInitParse(&parse, packet, length);
  const void* blob = nullptr;
  size_t blobSize = 0;
  if (TqMsgParseGetPointer(&parse, "b", &blob, &blobSize) != 0 || !blob) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Error occured during checking Acceptor's cryptopacket; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    return kReject;
  }
  std::vector<uint8_t> text(static_cast<const uint8_t*>(blob),
                            static_cast<const uint8_t*>(blob) + blobSize);
  if (recv_.decrypt) {
    int32_t n = static_cast<int32_t>(text.size());
    if (TqCryptDecrypt(recv_.decrypt_ctx, text.data(), &n) != 0) {
      TQLOG_GATED(TqLogInfoEx, kCat, "Decryption error during checking acceptor's cryptopacket; conn_crypt 0x%p",
                  self());
      return kReject;
    }
  }
  std::string expected = welcomeText(user_name_);
  // An empty expected text is treated as an internal failure, not as a mismatch.
  if (expected.empty()) {
    TqLogFatalEx(kCat, "Internal buffer error during checking acceptor's cryptopacket; conn_crypt 0x%p",
                 self());
    return kReject;
  }
  // end stops at the first zero byte or at the blob's end, so bytes after a zero take no part in
  // the comparison.
  size_t end = 0;
  while (end < text.size() && text[end] != 0) ++end;
  if (std::string(text.begin(), text.begin() + end) != expected) {
    TQLOG_GATED(TqLogWarningEx, kCat, "Invalid crypto packet from %s (checking acceptor's cryptopacket)",
                peer_name_.c_str());
    return kReject;
  }
  // A failed frame-check setup rejects while the state is still stWaitAcceptorCP.
  if (setupFrameCheck() != 0) return kReject;
  int32_t old = state_;
  setState(stAuthenticated);
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Cryptopacket from Acceptor successfully checked, state changed; conn_crypt 0x%p; old_state %s(%d); new_state %s(%d)",
              self(), stateName(old), old, stateName(state_), state_);
  // The welcome's bytes are removed only on success; on every reject above they stay in recv_buf_.
  recv_buf_.erase(recv_buf_.begin(), recv_buf_.begin() + consumed);
  link_->SuspendRecv();
  return kDone;
}

}  // namespace NS_RouterAsNs
