// The acceptor's side of the handshake (wire formats in common/wire/handshake_wire.h): the
// connection type, a local program's greeting, the initiator's hello, the exchange with the
// authentication server, the initiator's proof and the welcome.
#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <new>

#include "common/wire/handshake_wire.h"
#include "common/wire/wiped_compose.h"
#include "core/mq/ll_msg.h"
#include "router/modules/crypto/auth_driver.h"
#include "router/modules/crypto/conn_crypto.h"
#include "router/modules/crypto/find_option.h"

namespace NS_RouterAsNs {

namespace {

// Log category passed to every log call in this file.
constexpr const char* kCat = "conn_crypt";

using Composer = NS_RouterCrypto::WipedCompose;

using WipedBytes = std::vector<uint8_t, NS_RouterCrypto::WipingAllocator<uint8_t>>;

// Logs the router out on the dedicated thread: its own credentials were refused.
void logRouterOut(void* argument) {
  // The argument is the module services object handed over in OnAuthReply when the authentication
  // server refuses this router's own credentials.
  auto* host = static_cast<IModuleServices*>(argument);
  // Sets an empty node name with length zero; if no router is available, nothing happens.
  if (IRouter* router = host->GetRouter()) router->SetNodeName("", 0);
}

}  // namespace

// Clears everything one handshake leaves behind: both nonces, the time mark, the pending server
// request and the server address. Later checks compare replies against these values, so a stale
// nonce or address must not survive into a new handshake.
void CAcceptorConnCrypto::resetRole() {
  initiator_nonce_ = 0;
  own_nonce_ = 0;
  time_mark_ = 0;
  // The object holds one reference to the current send callback, taken over in sendToAuthServer,
  // so that reference is dropped before the pointer is cleared.
  if (pending_request_) pending_request_->Release();
  pending_request_ = nullptr;
  server_address_.clear();
}

// This object only accepts connections, so an outgoing connect is logged as an error and rejected
// at once.
void CAcceptorConnCrypto::OnConnected(ICs* callerLock) {
  handOver(callerLock);
  TQLOG_GATED(TqLogErrorEx, kCat, "Outgoing connect on acceptor cryptomodule %p",
              static_cast<const void*>(self()));
  reject(true, false);
}

void CAcceptorConnCrypto::OnAccepted(ICs* callerLock) {
  handOver(callerLock);
  // Only a fresh, disconnected object may accept. Any other state is rejected without changing
  // state.
  if (state_ != stDisconnected) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Attention! Unavailable state %s(%d)!", stateName(state_),
                state_);
    reject(false, false);
    return;
  }
  int32_t old = state_;
  // In stConnected, handshakeStep reads the connection type word next.
  setState(stConnected);
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Incoming connect, state changed; conn_crypt 0x%p; old_state %s(%d); new_state %s(%d)",
              self(), stateName(old), old, stateName(state_), state_);
  Leave();
}

// Returns 0 when the driver's token lifetime is negative (no limit) or when the seconds since
// time_mark_ do not exceed it. time_mark_ is set when the authentication request is built.
// Otherwise it logs the start time and returns TQERR_MQASNS_TOKEN_EXPIRED.
TqErr CAcceptorConnCrypto::CheckKeyLifetime() {
  int32_t lifetime = driver_->tokens_lifetime;
  if (lifetime < 0) return 0;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The limit is inclusive. For example, with time_mark_ 1000 and lifetime 3600, now 4600 still
  // passes (3600 <= 3600) and 4601 is expired.
  if (now - static_cast<int64_t>(time_mark_) <= lifetime) return 0;
  time_t start = static_cast<time_t>(time_mark_);
  // The format yields 24 characters plus the terminating nul, which fits in 32 bytes.
  // Zero-initialising keeps the text empty if strftime produces nothing.
  char text[32] = {};
  struct tm local;
  localtime_r(&start, &local);
  std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
  TQLOG_GATED(TqLogInfoEx, kCat, "Session key expired; conn_crypt 0x%p; start %s; lifetime %d",
              self(), text, lifetime);
  return TQERR_MQASNS_TOKEN_EXPIRED;
}

// Runs one step of the handshake for the current state and returns kDone, kMore, kReject or, from
// readProof, kIntrusion. *lockGone is set only after a step completed and handed on: to
// startLogin, or to a suspended receive while the server lookup runs.
int CAcceptorConnCrypto::handshakeStep(const uint8_t** chunk, uint32_t* left, bool* lockGone) {
  switch (state_) {
    case stConnected:
      return readConnectionType(chunk, left);
    case stConnectType: {
      // Buffered plus new bytes are limited here for both readers. readLocalGreeting has no size
      // limit of its own.
      if (recv_buf_.size() + *left > kMaxPacket) return kReject;
      if (is_local_) {
        int result = readLocalGreeting(chunk, left);
        if (result != kDone) return result;
        startLogin();
      } else {
        int result = readHello(chunk, left);
        if (result != kDone) return result;
        // Receiving stops while the server lookup and request run. Any initiator data arriving in
        // stWaitTokens would be rejected below. OnAuthReply resumes receiving once the tokens have
        // been forwarded.
        link_->SuspendRecvNow(this);
      }
      *lockGone = true;
      return kDone;
    }
    // Receiving is suspended in this state, so data here means the initiator spoke before its
    // tokens were sent.
    case stWaitTokens:
      TQLOG_GATED(TqLogErrorEx, kCat, "Wrong incoming data at acceptor cryptomodule %p in stWaitTokens state",
                  static_cast<const void*>(self()));
      return kReject;
    case stWaitInitiatorCP: {
      // The initiator has answered, so the peer timer is stopped before the proof is checked.
      cancelPeerTimer();
      int result = readProof(chunk, left);
      if (result != kDone) return result;
      startLogin();
      *lockGone = true;
      return kDone;
    }
    default:
      return kReject;
  }
}

// The connection type is a nul-terminated word, "Local" or "Normal". Bytes collect in recv_buf_
// until a nul arrives. Only the bytes up to and including the nul are consumed; the rest stay in
// *chunk for the next state. Example: "Norm" returns kMore with 4 bytes buffered. Then "al\0XYZ"
// takes 3 bytes, completing "Normal\0", and leaves *left at 3.
int CAcceptorConnCrypto::readConnectionType(const uint8_t** chunk, uint32_t* left) {
  if (recv_buf_.size() + *left > kMaxPacket) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Received data exceeds maximum authentication length; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    return kReject;
  }
  // With *left zero, memchr searches nothing and returns null, so an empty chunk yields kMore.
  const auto* nul = static_cast<const uint8_t*>(std::memchr(*chunk, 0, *left));
  if (!nul) {
    recv_buf_.insert(recv_buf_.end(), *chunk, *chunk + *left);
    *chunk += *left;
    *left = 0;
    return kMore;
  }
  uint32_t taken = static_cast<uint32_t>(nul - *chunk) + 1;
  recv_buf_.insert(recv_buf_.end(), *chunk, *chunk + taken);
  *chunk += taken;
  *left -= taken;
  // recv_buf_ now ends with the nul just copied in, which bounds strcmp and the %.8s below.
  const char* type = reinterpret_cast<const char*>(recv_buf_.data());
  IRouter* router = host()->GetRouter();
  if (std::strcmp(type, "Local") == 0) {
    // A local connection only needs local logins to be allowed; no crypt context is created for
    // it.
    is_local_ = true;
    if (!router || !router->IsLocalLoginAllowed()) {
      std::string h = peerHost();
      TQLOG_GATED(TqLogErrorEx, kCat,
                  "Can't establish connection due to incoming local connections are prohibited; conn_crypt 0x%p; state %s(%d);conn 0x%p;LUID 0x%I64X;host %s;port %d",
                  self(), stateName(state_), state_, static_cast<void*>(link_), GetLUID(),
                  h.c_str(), static_cast<int>(peerPort()));
      return kReject;
    }
  } else if (std::strcmp(type, "Normal") == 0) {
    is_local_ = false;
    if (!router || !router->IsRemoteLoginAllowed()) {
      std::string h = peerHost();
      TQLOG_GATED(TqLogErrorEx, kCat,
                  "Can't establish connection due to incoming remote connections are prohibited; conn_crypt 0x%p; state %s(%d);conn 0x%p;LUID 0x%I64X;host %s;port %d",
                  self(), stateName(state_), state_, static_cast<void*>(link_), GetLUID(),
                  h.c_str(), static_cast<int>(peerPort()));
      return kReject;
    }
    // A Normal connection gets a fresh Blowfish-128 CFB context, freeing any earlier one.
    // buildAuthRequest encrypts with it, and handleTokens decrypts the acceptor token with it.
    if (auth_ctx_) TqCryptContextFree(auth_ctx_);
    auth_ctx_ = nullptr;
    TqErr err = TqCryptContextCreate(&auth_ctx_, kAlgoBlowfish, 128, kModeCfb, 0);
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                  "Can't create crypt context for authentication process; conn_crypt 0x%p; state %s(%d)",
                  self(), stateName(state_), state_);
      return kReject;
    }
  } else {
    // At most a word of it: a program that skipped the type word may be sending its
    // connection string, password included.
    TQLOG_GATED(TqLogInfoEx, kCat, "Incorrect connection type; conn_crypt 0x%p; state %s(%d); type %.8s",
                self(), stateName(state_), state_, type);
    return kReject;
  }
  // Cleared so the next reader starts on an empty buffer, holding only its own bytes.
  recv_buf_.clear();
  int32_t old = state_;
  setState(stConnectType);
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Connection type was successfully received, state changed; conn_crypt 0x%p; old_state %s(%d); new_state %s(%d)",
              self(), stateName(old), old, stateName(state_), state_);
  return kDone;
}

// The greeting is one nul-terminated string. Earlier chunks without a nul are buffered, and the
// chunk holding the nul must end exactly with it. The program receives a 4-byte little-endian
// answer, 0 for accepted, before any reject.
int CAcceptorConnCrypto::readLocalGreeting(const uint8_t** chunk, uint32_t* left) {
  const auto* nul = static_cast<const uint8_t*>(std::memchr(*chunk, 0, *left));
  if (!nul) {
    recv_buf_.insert(recv_buf_.end(), *chunk, *chunk + *left);
    *chunk += *left;
    *left = 0;
    return kMore;
  }
  // A byte after the nul means more than the greeting was sent, and the connection is rejected.
  if (nul + 1 < *chunk + *left) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Received data exceeds required authentication length; conn_crypt 0x%p; state %s(%d); isLocal %s",
                self(), stateName(state_), state_, is_local_ ? "true" : "false");
    return kReject;
  }
  recv_buf_.insert(recv_buf_.end(), *chunk, *chunk + *left);
  *chunk += *left;
  *left = 0;
  // Local logins are checked again once the greeting is complete, in addition to the check when
  // the type word arrived.
  IRouter* router = host()->GetRouter();
  if (!router || !router->IsLocalLoginAllowed()) {
    std::string h = peerHost();
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Can't establish connection due to incoming local connections are prohibited; conn_crypt 0x%p; state %s(%d);conn 0x%p;LUID 0x%I64X;host %s;port %d",
                self(), stateName(state_), state_, static_cast<void*>(link_), GetLUID(), h.c_str(),
                static_cast<int>(peerPort()));
    return kReject;
  }
  // Nul-terminated: earlier buffered chunks held no nul, and the last chunk ended with one.
  const char* text = reinterpret_cast<const char*>(recv_buf_.data());
  Secret app;
  Secret password;
  // Text with no '=' is taken whole as the application name, with an empty password.
  if (!std::strchr(text, '=')) {
    app.assign(text, std::strlen(text));  // an older client: the bare application name
  } else {
    app = NS_RouterCrypto::OptionValue(text, "APPNAME");
    password = NS_RouterCrypto::OptionValue(text, "PASSWORD");
  }
  uint32_t answer = 0;
  // An empty name, or a failed password check, sets the answer to TQERR_MQCRYPT_BAD_AUTH_INFO. A
  // missing auth service counts as a failed check.
  if (app.empty()) {
    TQLOG_GATED(TqLogInfoEx, kCat, "Authentication info error (empty APPNAME); conn_crypt 0x%p",
                self());
    answer = TQERR_MQCRYPT_BAD_AUTH_INFO;
  } else {
    IAuthService* auth = host()->GetAuthService();
    TqErr rc = auth ? auth->CheckLocalPassword(app.c_str(), password.c_str(), link_->IsLocal())
                    : TQERR_COMMON_OBJECT_NOT_INITED;
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kCat,
                  "Local password for application - '%s' verification failed; conn_crypt 0x%p",
                  app.c_str(), self());
      answer = TQERR_MQCRYPT_BAD_AUTH_INFO;
    }
  }
  // The name is truncated to kMaxName bytes and kept even when the answer is a refusal.
  peer_name_.assign(app.c_str(), std::min<size_t>(app.size(), kMaxName));
  recv_buf_.clear();
  // The answer is sent in little-endian order. For example, 0x0000ABCD goes out as CD AB 00 00.
  uint8_t raw[4] = {static_cast<uint8_t>(answer), static_cast<uint8_t>(answer >> 8),
                    static_cast<uint8_t>(answer >> 16), static_cast<uint8_t>(answer >> 24)};
  TqErr err = link_->PostCopy(raw, sizeof raw, 0);
  // A refusal is still posted before rejecting. last_error_ prefers the post error over the
  // refusal code.
  if (err || answer) {
    last_error_ = err ? err : answer;
    TQLOG_GATED(TqLogErrorWithCodeEx, last_error_, kCat,
                "Local authentication error; conn_crypt 0x%p; state %s(%d)", self(),
                stateName(state_), state_);
    return kReject;
  }
  int32_t old = state_;
  setState(stAuthenticated);
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Local connection was successfully verified, state changed; conn_crypt 0x%p; old_state %s(%d); new_state %s(%d)",
              self(), stateName(old), old, stateName(state_), state_);
  // Receiving is suspended after success, as after the welcome in readProof.
  link_->SuspendRecv();
  return kDone;
}

// Parses the initiator's hello: version, crypt request, algorithm, mode, initiator name, initiator
// nonce and default flag. It checks these against the driver's crypt policy, then starts an
// asynchronous lookup of the authentication service. It returns kDone before the lookup finishes;
// OnResolveSucceeded or OnResolveFailed continues the handshake.
int CAcceptorConnCrypto::readHello(const uint8_t** chunk, uint32_t* left) {
  const uint8_t* packet = nullptr;
  uint32_t length = 0;
  int gathered = gatherPacket(chunk, left, true, &packet, &length);
  if (gathered != kDone) return gathered;
  ParseState parse;
  TqMsgInitParse(&parse, packet, length);
  uint32_t version = 0;
  uint8_t cryptRequest = 0;
  uint32_t algo = 0;
  uint32_t mode = 0;
  const char* name = nullptr;
  uint8_t defaultFlag = 0;
  // The nonce is parsed straight into initiator_nonce_, so it is overwritten even if the hello is
  // then rejected.
  if (TqMsgParseGetPointer(&parse, "u4u1u4u4cu8u1", &version, &cryptRequest, &algo, &mode, &name,
                           &initiator_nonce_, &defaultFlag) != 0 ||
      !name) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Authentication info parse error; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    return kReject;
  }
  // Any version up to kVersion is accepted; only newer versions are refused.
  if (version > kVersion) {
    last_error_ = TQERR_MQASNS_PROTOCOL_VERSION_MISMATCH;
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Unsupported protocol version; conn_crypt 0x%p; state %s(%d); supported %d; required %d",
                self(), stateName(state_), state_, static_cast<int>(kVersion),
                static_cast<int>(version));
    return kReject;
  }
  // Only a request byte of exactly 1 turns encryption on, for both directions at once.
  crypt_ = send_.encrypt = recv_.decrypt = cryptRequest == 1;
  // A request that differs from down_crypt_use is refused unless down_crypt_loyal is set. For
  // example, policy on, loyal off and request 0 is rejected; with loyal on, the connection
  // continues unencrypted.
  if (crypt_ != driver_->down_crypt_use && !driver_->down_crypt_loyal) {
    last_error_ = TQERR_MQASNS_CRYPT_POLITICS;
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Crypt politics mismatch; conn_crypt 0x%p; state %s(%d); down_crypt %s; down_crypt_loyal %s; incoming_crypt_request %s",
                self(), stateName(state_), state_, driver_->down_crypt_use ? "true" : "false",
                driver_->down_crypt_loyal ? "true" : "false", crypt_ ? "true" : "false");
    return kReject;
  }
  // Algorithm and mode are compared only when encryption was agreed; otherwise their values are
  // ignored.
  if (crypt_) {
    if (static_cast<int32_t>(algo) != driver_->down_algo) {
      last_error_ = TQERR_MQASNS_CRYPT_ALGO;
      TQLOG_GATED(TqLogErrorEx, kCat,
                  "Crypt algorithm mismatch; conn_crypt 0x%p; state %s(%d); down_crypt_algo %d; crypt_algo_request %d",
                  self(), stateName(state_), state_, driver_->down_algo, static_cast<int>(algo));
      return kReject;
    }
    if (static_cast<int32_t>(mode) != driver_->down_mode) {
      last_error_ = TQERR_MQASNS_CRYPT_MODE;
      TQLOG_GATED(TqLogErrorEx, kCat,
                  "Crypt mode mismatch; conn_crypt 0x%p; state %s(%d); down_crypt_mode %d; crypt_mode_request %d",
                  self(), stateName(state_), state_, driver_->down_mode, static_cast<int>(mode));
      return kReject;
    }
  }
  peer_default_ = defaultFlag == 1;
  // Truncated to kMaxName. handleTokens later requires the initiator name in the acceptor token to
  // equal this truncated value.
  peer_name_.assign(name, std::min<size_t>(std::strlen(name), kMaxName));
  recv_buf_.clear();
  IServices* services = host()->GetServices();
  // The callback records state_ and changes_ at this moment. The resolve handlers compare them to
  // tell a current lookup from a stale one.
  auto* callback = services ? new (std::nothrow) CResolveCallback(this, state_, changes_) : nullptr;
  if (!callback) {
    last_error_ = services ? TQERR_COMMON_NO_MEMORY : TQERR_COMMON_OBJECT_NOT_INITED;
    TQLOG_GATED(TqLogErrorWithCodeEx, last_error_, kCat, "CResolveCallback creating failed; conn_crypt 0x%p; ",
                self());
    return kReject;
  }
  services->Resolve(callback, driver_->auth_service_name,
                    static_cast<uint32_t>(driver_->server_resolve_timeout), nullptr, 0);
  // This function's own reference to the callback is dropped right after Resolve is called.
  callback->Release();
  return kDone;
}

// ----------------------------------------------------------------------------- the server

void CAcceptorConnCrypto::OnResolveSucceeded(CResolveCallback* callback, const char*,
                                             const char* address) {
  // Returns before taking the lock or changing state, so a null address neither advances nor
  // rejects the handshake.
  if (!address) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Achtung! CConnCrypto::OnResolveSucceeded pAddr == NULL; conn_crypt 0x%p;service %s",
                self(), driver_->auth_service_name);
    return;
  }
  // The lock is taken before comparing state. Throughout this file, paths ending in reject return
  // without calling Leave, while the other paths call it.
  Enter();
  // A lookup for an earlier connection of this object, or one the link no longer waits for.
  if (state_ != callback->state() || changes_ != callback->changes()) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Resolving authentication service succeeded and state already changed; conn_crypt 0x%p; state %s(%d); old_state %s(%d); service %s",
                self(), stateName(state_), state_, stateName(callback->state()), callback->state(),
                driver_->auth_service_name);
    Leave();
    return;
  }
  TqMessage* message = nullptr;
  TqErr err = TqMsgCreateMessage(&message);
  if (!err) err = buildAuthRequest(message);
  if (!err) err = sendToAuthServer(message, address);
  // The message is freed whether building or sending succeeded or failed.
  TqMsgFreeMessage(message);
  if (err) {
    last_error_ = err;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                "Error occured during posting data to authentication server; conn_crypt 0x%p; state %s(%d); service %s;server %s",
                self(), stateName(state_), state_, driver_->auth_service_name, address);
    reject(false, true);
    return;
  }
  int32_t old = state_;
  // stWaitTokens is set only after the request was posted. OnAuthReply accepts tokens only in this
  // state.
  setState(stWaitTokens);
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Authentication data was successfully received and posted to AS, state changed; conn_crypt 0x%p; service %s;server %s; old_state %s(%d); new_state %s(%d)",
              self(), driver_->auth_service_name, address, stateName(old), old, stateName(state_),
              state_);
  Leave();
}

void CAcceptorConnCrypto::OnResolveFailed(CResolveCallback* callback, const char*, TqErr code) {
  Enter();
  // Only a failure for the current lookup rejects the connection; a stale failure is just logged.
  if (state_ == callback->state() && changes_ == callback->changes()) {
    last_error_ = code;
    TQLOG_GATED(TqLogErrorWithCodeEx, code, kCat,
                "Resolving authentication service failed; conn_crypt 0x%p; state %s(%d); service %s",
                self(), stateName(state_), state_, driver_->auth_service_name);
    reject(false, true);
    return;
  }
  TQLOG_GATED(TqLogErrorWithCodeEx, code, kCat,
              "Resolving authentication service failed and state already changed; conn_crypt 0x%p; state %s(%d); old_state %s(%d); service %s",
              self(), stateName(state_), state_, stateName(callback->state()), callback->state(),
              driver_->auth_service_name);
  Leave();
}

// Builds a two-layer request. The inner layer holds the version, the peer IPv4 address, the
// initiator name, the initiator nonce and the time mark. It is encrypted in place with auth_ctx_,
// keyed with this router's password and using a fresh random own_nonce_ as IV. The outer layer
// carries the version, algorithm, mode, this router's node name, own_nonce_ in the clear, and the
// encrypted inner layer.
TqErr CAcceptorConnCrypto::buildAuthRequest(TqMessage* message) {
  TqErr err = 0;
  // time_mark_ comes back in the acceptor token and in the initiator's proof. Both checks compare
  // its first 4 raw bytes.
  time_mark_ = static_cast<uint32_t>(std::time(nullptr));
  std::string hostText = peerHost();
  in_addr address{};
  // Only a dotted IPv4 peer host can be encoded; any other host text fails the request.
  if (inet_pton(AF_INET, hostText.c_str(), &address) != 1) {
    TqLogFatalEx(kCat, "Error in %s (%d)", __FILE__, __LINE__);
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQASNS_INVALID_IP, kCat,
                "GetHost() has been return invalid ip; conn_crypt 0x%p; ip %s", self(),
                hostText.c_str());
    return TQERR_MQASNS_INVALID_IP;
  }
  Composer inner;
  Composer outer;
  char nodeName[kMaxName + 1] = {};
  uint32_t nodeSize = sizeof nodeName;
  Secret password;
  IRouter* router = host()->GetRouter();
  // A composer that failed to initialise holds its error in init, and either composer failing
  // stops the build.
  err = inner.init ? inner.init : outer.init;
  if (!err)
    err = TqMsgCompose(&inner.buffer, "u4u4cu8b", kVersion, static_cast<uint32_t>(address.s_addr),
                       peer_name_.c_str(), initiator_nonce_, &time_mark_, static_cast<size_t>(4));
  if (!err) err = router ? router->GetNodeName(nodeName, &nodeSize) : TQERR_COMMON_OBJECT_NOT_INITED;
  if (!err) {
    // A new random own_nonce_ is drawn for each request, and the initiator's proof must echo it.
    err = TqCryptGetRandomBuf(&own_nonce_, sizeof own_nonce_);
    if (err)
      TQLOG_GATED(TqLogWarningEx, kCat, "Attention! Intrusion warning! TqCryptGetRandomBuf errorconn_crypt 0x%p",
                  self());
  }
  if (!err) err = driver_->GetCredentials(nullptr, &password);
  if (!err) err = TqCryptContextSetAttr(auth_ctx_, TQCRYPT_ATTR_IV, &own_nonce_, sizeof own_nonce_);
  if (!err)
    err = TqCryptContextSetAttr(auth_ctx_, TQCRYPT_ATTR_KEY, password.c_str(),
                                static_cast<int32_t>(password.size() * 8));
  if (!err) {
    int32_t n = static_cast<int32_t>(inner.buffer.length);
    // The outer layer uses inner.buffer.length unchanged, so the encrypted inner layer keeps its
    // original length.
    err = TqCryptEncrypt(auth_ctx_, inner.buffer.data, &n);
  }
  if (!err)
    err = TqMsgCompose(&outer.buffer, "u4u4u4cu8b", kVersion, kAlgoBlowfish, kModeCfb, nodeName,
                       own_nonce_, inner.buffer.data, static_cast<size_t>(inner.buffer.length));
  if (!err) err = TqMsgSetBody(message, outer.buffer.data, outer.buffer.length);
  // OnAuthReply rejects any reply whose Tq_Category differs from this value.
  if (!err) err = TqMsgSetFieldStr(message, "Tq_Category", kAuthCategory);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                "Error occured during building acceptor authentication request; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
  return err;
}

// Addresses the message to the resolved server and signs it with this router's address. On
// success, the new callback becomes pending_request_ and the server address is stored for
// OnAuthReply's sender check. On failure, the callback is released here.
TqErr CAcceptorConnCrypto::sendToAuthServer(TqMessage* message, const char* address) {
  char routerAddress[kMaxName + 1] = {};
  uint32_t size = sizeof routerAddress;
  IRouter* router = host()->GetRouter();
  IUser* user = host()->GetUser();
  TqErr err = router ? router->GetRouterAddress(routerAddress, &size) : TQERR_COMMON_OBJECT_NOT_INITED;
  if (!err) err = TqMsgSetFieldStr(message, "Tq_To", address);
  if (!err) err = TqMsgSetFieldStr(message, "Tq_From", routerAddress);
  CSendCallback* callback = nullptr;
  if (!err) {
    callback = new (std::nothrow) CSendCallback(this);
    if (!callback) err = TQERR_COMMON_NO_MEMORY;
  }
  if (!err) {
    uint64_t sendId = 0;
    err = user ? user->TqMsgSend(message, callback,
                                 static_cast<uint32_t>(driver_->server_reply_timeout), &sendId,
                                 0x4000)
               : TQERR_COMMON_OBJECT_NOT_INITED;
  }
  if (err) {
    if (callback) callback->Release();
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                "Error occured during posting meddage; conn_crypt 0x%p; state %s(%d) recipient %s",
                self(), stateName(state_), state_, address);
    return err;
  }
  // Any earlier pending request is dropped, so a late reply to it fails takePending.
  if (pending_request_) pending_request_->Release();
  pending_request_ = callback;
  server_address_ = address;
  return 0;
}

// Accepts only the callback of the current request. On a match, it releases that reference and
// returns true with the lock still held, so the caller must Leave or reject. On a mismatch, it
// logs, unlocks and returns false.
bool CAcceptorConnCrypto::takePending(CSendCallback* callback, const char* strangeText) {
  Enter();
  if (callback != pending_request_) {
    TQLOG_GATED(TqLogWarningEx, kCat, strangeText, self(), stateName(state_), state_,
                static_cast<void*>(pending_request_), static_cast<void*>(callback));
    Leave();
    return false;
  }
  pending_request_->Release();
  pending_request_ = nullptr;
  return true;
}

// Checks the reply in order: block, category, sender, then type. Type 0 carries the tokens. Any
// other type is the server's error code, which is forwarded to the initiator as 4 little-endian
// bytes.
void CAcceptorConnCrypto::OnAuthReply(CSendCallback* callback, const LLMsgHeader* header,
                                      const void* block, IMsgConnection*) {
  if (!takePending(callback,
                   "Strange reply received; conn_crypt 0x%p; state %s(%d); wait 0x%p; received 0x%p"))
    return;
  TqMessage* reply = nullptr;
  if (!header || !block ||
      TqMsgCreateMessageFromBlock(block, header->size, &reply, nullptr) != 0) {
    reject(false, false);
    return;
  }
  const void* value = nullptr;
  size_t valueSize = 0;
  if (TqMsgGetBinaryField(reply, "Tq_Category", &value, &valueSize) != 0) {
    TqMsgFreeMessage(reply);
    reject(false, false);
    return;
  }
  // The category must match including its terminating nul, so valueSize must be exactly strlen
  // plus one.
  if (valueSize != std::strlen(kAuthCategory) + 1 || std::memcmp(value, kAuthCategory, valueSize) != 0) {
    TQLOG_GATED(TqLogInfoEx, kCat, "Received message has invalid category; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    TqMsgFreeMessage(reply);
    reject(false, false);
    return;
  }
  std::string from = "<UNKNOWN>";
  // strnlen keeps the copy within the field when it has no nul.
  if (TqMsgGetBinaryField(reply, "Tq_From", &value, &valueSize) == 0 && value && valueSize > 0)
    from.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), valueSize));
  // Only the server that was asked may answer: another program must not hand out keys or log
  // this router out.
  if (from != server_address_) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Reply from another sender than the authentication server; conn_crypt 0x%p; state %s(%d); server %s; sender %s",
                self(), stateName(state_), state_, server_address_.c_str(), from.c_str());
    TqMsgFreeMessage(reply);
    reject(false, false);
    return;
  }
  uint32_t type = 0;
  if (TqMsgCopyFieldUINT32(reply, "Tq_Type", &type) != 0) {
    TqMsgFreeMessage(reply);
    reject(false, false);
    return;
  }
  if (type == 0) {
    TQLOG_GATED(TqLogInfoEx, kCat, "Reply was received from AS; conn_crypt 0x%p; server %s; state %s(%d)",
                self(), from.c_str(), stateName(state_), state_);
    // Tokens count only in stWaitTokens; handleTokens failing also rejects.
    if (state_ != stWaitTokens || handleTokens(reply) != 0) {
      TqMsgFreeMessage(reply);
      reject(false, false);
      return;
    }
    TqMsgFreeMessage(reply);
    // Receiving resumes, after it was suspended following the hello, so the initiator's proof can
    // be read.
    link_->ResumeRecv();
    int32_t old = state_;
    setState(stWaitInitiatorCP);
    TQLOG_GATED(TqLogInfoEx, kCat,
                "A waiting for reply from Initiator, state changed; conn_crypt 0x%p; old_state %s(%d); new_state %s(%d)",
                self(), stateName(old), old, stateName(state_), state_);
    Leave();
    return;
  }
  TqMsgFreeMessage(reply);
  last_error_ = type;
  // stRejected is set before the error is posted to the initiator.
  setState(stRejected);
  uint8_t packet[4] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                       static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
  if (TqErr err = postToPeer(packet, sizeof packet, -1))
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                "Error occured during rejecting Initiator; conn_crypt 0x%p; state %s(%d); Initiator %s",
                self(), stateName(state_), state_, peer_name_.c_str());
  // These two codes leave the link open and log the router out on the dedicated thread. Every
  // other error code closes the link.
  if (type == TQERR_ASNS_ACCEPTOR_UNKNOWN || type == TQERR_ASNS_ACCEPTOR_BAD) {
    host()->FuncallInDedicatedThread(&logRouterOut, host());
    Leave();
    return;
  }
  link_->Close(false, true, this);
}

// Runs only for the current request; a failed reply rejects the connection.
void CAcceptorConnCrypto::OnAuthReplyFailed(CSendCallback* callback, TqErr code) {
  if (!takePending(callback,
                   "Strange \"reply failed\" received; conn_crypt 0x%p; state %s(%d); wait 0x%p; received 0x%p"))
    return;
  last_error_ = code;
  TQLOG_GATED(TqLogErrorWithCodeEx, code, kCat,
              "Authentication server reply failed; conn_crypt 0x%p; state %s(%d); service %s",
              self(), stateName(state_), state_, driver_->auth_service_name);
  reject(false, true);
}

// The reply body holds two blobs. The initiator token is passed on unopened. The acceptor token is
// decrypted with auth_ctx_ and parsed as version, initiator name, time mark, session key and a
// third blob. After the checks, it imports the session key and sends the initiator the value 0,
// its token, an empty blob and own_nonce_.
TqErr CAcceptorConnCrypto::handleTokens(TqMessage* reply) {
  TqErr err = 0;
  const void* body = nullptr;
  size_t bodySize = 0;
  const void* initiatorToken = nullptr;
  size_t initiatorSize = 0;
  const void* acceptorToken = nullptr;
  size_t acceptorSize = 0;
  ParseState parse;
  err = TqMsgGetBody(reply, &body, &bodySize);
  if (!err) err = TqMsgInitParse(&parse, body, bodySize);
  if (!err)
    err = TqMsgParseGetPointer(&parse, "bb", &initiatorToken, &initiatorSize, &acceptorToken,
                               &acceptorSize);
  if (!err && (!initiatorToken || !acceptorToken)) err = TQERR_MSG_BAD_PARSE_BLOCK;
  WipedBytes token;
  uint32_t version = 0;
  const char* initiator = nullptr;
  const void* mark = nullptr;
  size_t markSize = 0;
  const void* key = nullptr;
  size_t keySize = 0;
  const void* unused = nullptr;
  size_t unusedSize = 0;
  if (!err) {
    // The token is decrypted in a copy, leaving the reply body unchanged.
    token.assign(static_cast<const uint8_t*>(acceptorToken),
                 static_cast<const uint8_t*>(acceptorToken) + acceptorSize);
    int32_t n = static_cast<int32_t>(token.size());
    err = TqCryptDecrypt(auth_ctx_, token.data(), &n);
    ParseState inner;
    if (!err) err = TqMsgInitParse(&inner, token.data(), token.size());
    if (!err)
      err = TqMsgParseGetPointer(&inner, "u4cbbb", &version, &initiator, &mark, &markSize, &key,
                                 &keySize, &unused, &unusedSize);
    if (!err && (!initiator || !mark || !key)) err = TQERR_MSG_BAD_PARSE_BLOCK;
    if (err)
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                  "Error occured during checking Acceptor token; conn_crypt 0x%p; state %s(%d)",
                  self(), stateName(state_), state_);
  }
  if (!err && version > kVersion) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Attention! Intrusion warning (invalid protocol version)! conn_crypt 0x%p; protocol_supported %d; protocol_requested %d",
                self(), static_cast<int>(kVersion), static_cast<int>(version));
    err = TQERR_MQASNS_PROTOCOL_VERSION_MISMATCH;
  }
  // A mark shorter than 4 bytes fails before memcmp runs; only its first 4 bytes are compared.
  if (!err && (markSize < 4 || std::memcmp(mark, &time_mark_, 4) != 0)) {
    std::string received = hexText(mark, markSize < 4 ? markSize : 4);
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Attention! Intrusion warning! Invalid time mark received; conn_crypt 0x%p; state %s(%d); generated %s; received %s",
                self(), stateName(state_), state_, hexText(&time_mark_, 4).c_str(), received.c_str());
    err = TQERR_MQASNS_RANDOM_NUMBER;
  }
  // Compared with the truncated name from the hello, so a name longer than kMaxName in the token
  // never matches.
  if (!err && peer_name_ != initiator) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Attention! Intrusion warning! Invalid Initiator's name; conn_crypt 0x%p; state %s(%d); wait %s; received %s",
                self(), stateName(state_), state_, peer_name_.c_str(), initiator);
    err = TQERR_MQASNS_RANDOM_NUMBER;
  }
  if (!err) err = importSessionKey(key, keySize);
  if (!err) {
    TQLOG_GATED(TqLogInfoEx, kCat, "Acceptor token was successfully checked; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    Composer packet;
    static const uint8_t kNoSecond = 0;
    err = packet.init;
    if (!err)
      err = TqMsgCompose(&packet.buffer, "u4bbu8", 0, initiatorToken, initiatorSize, &kNoSecond,
                         static_cast<size_t>(0), own_nonce_);
    if (!err)
      err = postToPeer(packet.buffer.data, static_cast<uint32_t>(packet.buffer.length),
                       driver_->peer_reply_timeout);
  }
  if (!err) {
    TQLOG_GATED(TqLogInfoEx, kCat, "Tokens was successfully posted to Initiator; conn_crypt 0x%p; Initiator %s; state %s(%d)",
                self(), peer_name_.c_str(), stateName(state_), state_);
    return 0;
  }
  // Every failure is stored in last_error_, and OnAuthReply then rejects.
  last_error_ = err;
  TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
              "Error occured during handling authentication server reply; conn_crypt 0x%p; state %s(%d)",
              self(), stateName(state_), state_);
  return err;
}

// ----------------------------------------------------------------------------- proof

int CAcceptorConnCrypto::readProof(const uint8_t** chunk, uint32_t* left) {
  // The proof is one blob, decrypted with the receive context when encryption was agreed. Inside
  // are the nonce and the time mark. A wrong nonce or mark returns kIntrusion rather than kReject.
  // On success, it sends the welcome, sets up the frame check and reaches stAuthenticated.
  const uint8_t* packet = nullptr;
  uint32_t length = 0;
  int gathered = gatherPacket(chunk, left, true, &packet, &length);
  if (gathered != kDone) return gathered;
  ParseState parse;
  TqMsgInitParse(&parse, packet, length);
  const void* blob = nullptr;
  size_t blobSize = 0;
  if (TqMsgParseGetPointer(&parse, "b", &blob, &blobSize) != 0 || !blob) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Authentication info parse error; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    return kReject;
  }
  // The proof is copied before recv_buf_ is cleared on the next line, whichever buffer the packet
  // lies in.
  WipedBytes proof(static_cast<const uint8_t*>(blob), static_cast<const uint8_t*>(blob) + blobSize);
  recv_buf_.clear();
  if (recv_.decrypt) {
    int32_t n = static_cast<int32_t>(proof.size());
    if (TqErr err = TqCryptDecrypt(recv_.decrypt_ctx, proof.data(), &n)) {
      last_error_ = err;
      return kReject;
    }
  }
  uint64_t nonce = 0;
  const void* mark = nullptr;
  size_t markSize = 0;
  ParseState inner;
  TqMsgInitParse(&inner, proof.data(), proof.size());
  if (TqErr err = TqMsgParseGetPointer(&inner, "u8b", &nonce, &mark, &markSize)) {
    last_error_ = err;
    return kReject;
  }
  // The nonce must equal own_nonce_, the IV chosen for this router's authentication request.
  if (nonce != own_nonce_) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Attention! Intrusion warning! Invalid random data received; conn_crypt 0x%p; Initiator \"%s\"; generated %s; received %s",
                self(), peer_name_.c_str(), hexText(&own_nonce_, 8).c_str(), hexText(&nonce, 8).c_str());
    last_error_ = TQERR_MQASNS_RANDOM_NUMBER;
    return kIntrusion;
  }
  // As in handleTokens, the first 4 bytes of the mark must equal time_mark_.
  if (!mark || markSize < 4 || std::memcmp(mark, &time_mark_, 4) != 0) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Attention! Intrusion warning! Invalid time mark received; conn_crypt 0x%p; Initiator \"%s\"; generated %s; received %s",
                self(), peer_name_.c_str(), hexText(&time_mark_, 4).c_str(),
                hexText(mark, mark ? std::min<size_t>(markSize, 4) : 0).c_str());
    last_error_ = TQERR_MQASNS_RANDOM_NUMBER;
    return kIntrusion;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "Initiator's cryptopacket successfully checked; conn_crypt 0x%p; state %s(%d)",
              self(), stateName(state_), state_);
  std::string text = welcomeText(peer_name_);
  // An empty text is treated as a failure to build the welcome.
  if (text.empty()) {
    TqLogFatalEx(kCat, "Internal buffer error during building acceptor cryptopacket; conn_crypt 0x%p",
                 self());
    return kReject;
  }
  std::vector<uint8_t> welcome(text.begin(), text.end());
  // The terminating nul is part of the welcome and is encrypted with it.
  welcome.push_back(0);
  if (send_.encrypt) {
    int32_t n = static_cast<int32_t>(welcome.size());
    if (TqCryptEncrypt(send_.encrypt_ctx, welcome.data(), &n) != 0) {
      TQLOG_GATED(TqLogInfoEx, kCat, "Encryption error during building acceptor's cryptopacket; conn_crypt 0x%p",
                  self());
      return kReject;
    }
  }
  Composer out;
  if (out.init) {
    TQLOG_GATED(TqLogErrorEx, kCat, "TqMsgComposer error; conn_crypt 0x%p; state %s(%d)", self(),
                stateName(state_), state_);
    return kReject;
  }
  if (TqMsgCompose(&out.buffer, "b", welcome.data(), welcome.size()) != 0) {
    TQLOG_GATED(TqLogInfoEx, kCat, "TqMsgCompose error during building acceptor's cryptopacket; conn_crypt 0x%p",
                self());
    return kReject;
  }
  if (postToPeer(out.buffer.data, static_cast<uint32_t>(out.buffer.length), -1) != 0) return kReject;
  // The welcome is already posted at this point, so a frame-check failure rejects after the
  // initiator was welcomed.
  if (setupFrameCheck() != 0) return kReject;
  int32_t old = state_;
  setState(stAuthenticated);
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Cryptopacket for Initiator successfully posted, state changed; conn_crypt 0x%p; old_state %s(%d); new_state %s(%d)",
              self(), stateName(old), old, stateName(state_), state_);
  link_->SuspendRecv();
  return kDone;
}

}  // namespace NS_RouterAsNs
