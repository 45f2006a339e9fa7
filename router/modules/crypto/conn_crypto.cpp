/*
 * Implements the built-in driver's per-link crypto object. It carries a link through the
 * authentication handshake to the ready state, frames handshake packets behind a 4-byte length,
 * and keeps the hash and session-key contexts used afterwards. State, buffers and contexts are
 * guarded by the object's own lock, entered through handOver with the caller's lock, and a
 * recursive receive lock orders deliveries. Helper objects for resolving, sending, login
 * completion and the peer timeout each hold a reference, so the object outlives their pending
 * work. OnClosed restores the initial state so the link can connect again.
 */
#include "router/modules/crypto/conn_crypto.h"

#include <cstring>
#include <new>

#include "common/wire/handshake_wire.h"
#include "router/modules/crypto/auth_driver.h"

namespace NS_RouterAsNs {

namespace {
constexpr const char* kCat = "conn_crypt";
}  // namespace

// The table must follow the state numbering up to stRejected; any other value prints UnknownState.
const char* stateName(int32_t state) {
  static const char* const kNames[] = {"stDisconnected",    "stConnected",      "stConnectType",
                                       "stWaitTokens",      "stWaitInitiatorCP", "stWaitAcceptorCP",
                                       "stAuthenticated",   "stReady",          "stRejected"};
  return state >= 0 && state <= stRejected ? kNames[state] : "UnknownState";
}

// Two uppercase digits are written per byte, high half first: bytes 0x0A, 0xF3 give "0AF3".
std::string hexText(const void* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[p[i] >> 4];
    text += kDigits[p[i] & 15];
  }
  return text;
}

// ----------------------------------------------------------------------------- callbacks

CResolveCallback::CResolveCallback(CConnCrypto* crypto, int32_t state, uint32_t changes)
    : crypto_(crypto), state_(state), changes_(changes) {
  // Each helper object holds a reference to the crypto object for its whole life and releases it
  // in its destructor.
  crypto_->AddRef();
}
CResolveCallback::~CResolveCallback() { crypto_->Release(); }

CSendCallback::CSendCallback(CConnCrypto* crypto) : crypto_(crypto) { crypto_->AddRef(); }
CSendCallback::~CSendCallback() { crypto_->Release(); }

CCallOnCompleteLogin::CCallOnCompleteLogin(CConnCrypto* crypto) : crypto_(crypto) {
  crypto_->AddRef();
}
CCallOnCompleteLogin::~CCallOnCompleteLogin() { crypto_->Release(); }

CPeerTimeoutTask::CPeerTimeoutTask(CConnCrypto* crypto) : crypto_(crypto) { crypto_->AddRef(); }
CPeerTimeoutTask::~CPeerTimeoutTask() { crypto_->Release(); }

// The task passes itself, so OnPeerTimeout can tell a current timer from a replaced one.
void CPeerTimeoutTask::Run(ICs* orderLock) { crypto_->OnPeerTimeout(this, orderLock); }

// ----------------------------------------------------------------------------- life

CConnCrypto::CConnCrypto(CAuthDriver* driver, IConnection* link, ICryptoConnHandler* dispatcher,
                         bool isDefault)
    : driver_(driver), is_default_(isDefault) {
  // last_error_ stays at wrong-arguments unless the link, its hosts info, the dispatcher and the
  // driver are all present.
  last_error_ = TQERR_COMMON_WRONG_ARGUMENTS;
  if (link) {
    link_ = link;
    link_->AddRef();
    hosts_ = link_->GetHostsInfo();
    if (hosts_) hosts_->AddRef();
  }
  if (dispatcher) {
    dispatcher_ = dispatcher;
    dispatcher_->AddRef();
  }
  recv_buf_.reserve(kMaxPacket);
  if (link_ && hosts_ && dispatcher_ && driver_) last_error_ = 0;
  TQLOG_GATED(TqLogInfoEx, kCat, "ConnCrypto object created; conn_crypt 0x%p;   %sdefault up link",
              self(), is_default_ ? "" : "not ");
}

CConnCrypto::~CConnCrypto() {
  // The pending timer is removed before the contexts and references go, and the link reference is
  // dropped last.
  cancelPeerTimer();
  if (completion_) completion_->Release();
  freeContexts();
  if (hosts_) hosts_->Release();
  TQLOG_GATED(TqLogInfoEx, kCat, "ConnCrypto object destroyed; conn_crypt 0x%p", self());
  if (dispatcher_) dispatcher_->Release();
  if (link_) link_->Release();
}

const char* CConnCrypto::self() const {
  // The IConnHandler base address identifies this object in log lines.
  return reinterpret_cast<const char*>(static_cast<const IConnHandler*>(this));
}

IModuleServices* CConnCrypto::host() const { return driver_->host(); }

ICryptoConnHandler* CConnCrypto::shareDispatcher() {
  if (dispatcher_) dispatcher_->AddRef();
  return dispatcher_;
}

int32_t CConnCrypto::state() {
  Enter();
  int32_t s = state_;
  Leave();
  return s;
}

void CConnCrypto::freeContexts() {
  for (TqCryptContext* ctx :
       {&recv_.hash_ctx, &send_.hash_ctx, &send_.encrypt_ctx, &recv_.decrypt_ctx, &auth_ctx_}) {
    // Each context is nulled after being freed, so a second call, as in the destructor after
    // OnClosed, frees nothing twice.
    if (*ctx) TqCryptContextFree(*ctx);
    *ctx = nullptr;
  }
}

bool CConnCrypto::frameCheckOn() const {
  // Frame checks are on only when both the algorithm and the frame size are nonzero.
  return driver_->crc_algo != 0 && driver_->crc_frame_size != 0;
}

std::string CConnCrypto::peerHost() {
  const char* h = hosts_ ? hosts_->GetHost() : nullptr;
  if (!h) {
    TQLOG_GATED(TqLogWarningEx, kCat, "Couldn't get host from CConnection; conncrypto %p",
                static_cast<const void*>(self()));
    return "_Undefined_";
  }
  return h;
}

uint32_t CConnCrypto::peerPort() {
  if (!hosts_) {
    TQLOG_GATED(TqLogWarningEx, kCat, "Couldn't get port from CConnection; conncrypto %p",
                static_cast<const void*>(self()));
    return 0;
  }
  return hosts_->GetPort();
}

// ----------------------------------------------------------------------------- locks and steps

void CConnCrypto::handOver(ICs* callerLock) {
  // The object lock is entered through handover_lock_ together with the caller's lock. The callers
  // then either leave it or pass it on.
  handover_lock_.take(callerLock, [this] { Enter(); });
}

void CConnCrypto::cancelPeerTimer() {
  if (!peer_timer_) return;
  // The job is removed from the scheduler when there is one; the handle is released either way.
  if (IScheduler* scheduler = host()->GetScheduler()) scheduler->RemoveJob(peer_timer_);
  peer_timer_->Release();
  peer_timer_ = nullptr;
}

void CConnCrypto::reject(bool setDead, bool graceful) {
  cancelPeerTimer();
  // stRejected is set before Close, so data still arriving is dropped by OnDataReceived. The
  // object lock is passed to Close instead of being left here.
  setState(stRejected);
  link_->Close(setDead, graceful, this);
}

TqErr CConnCrypto::postToPeer(const void* packet, uint32_t length, int32_t timeoutMs) {
  uint8_t frame[4];
  // The length prefix goes low byte first: a 300-byte packet is preceded by 2C 01 00 00.
  frame[0] = static_cast<uint8_t>(length);
  frame[1] = static_cast<uint8_t>(length >> 8);
  frame[2] = static_cast<uint8_t>(length >> 16);
  frame[3] = static_cast<uint8_t>(length >> 24);
  TqErr err = link_->PostCopy(frame, sizeof frame, 0);
  if (!err) err = link_->PostCopy(packet, length, 0);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                "Post error during posting data to peer; conn_crypt 0x%p; state %s(%d); peerName %s",
                self(), stateName(state_), state_, peer_name_.c_str());
    return err;
  }
  // A negative timeout sends without arming a peer timer.
  if (timeoutMs < 0) return 0;
  // A new wait replaces the previous timer handle. When the old task fires, it no longer matches
  // and is ignored.
  if (peer_timer_) {
    peer_timer_->Release();
    peer_timer_ = nullptr;
  }
  auto* task = new (std::nothrow) CPeerTimeoutTask(this);
  IScheduler* scheduler = host()->GetScheduler();
  // err starts as out-of-memory for a failed task allocation and becomes not-initialized when only
  // the scheduler is missing.
  err = TQERR_COMMON_NO_MEMORY;
  if (task && scheduler) {
    // The timeout is scaled by -10000 into the due value: 5000 ms gives -50000000.
    int64_t due = -10000LL * timeoutMs;
    err = scheduler->AddJob(task, &due, 0, &peer_timer_);
  } else if (task) {
    err = TQERR_COMMON_OBJECT_NOT_INITED;
  }
  // The local reference is dropped whether or not the job was added.
  if (task) task->Release();
  if (err) {
    peer_timer_ = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                "Couldn't start scheduler job for peer post; conn_crypt 0x%p; state %s(%d); peerName %s",
                self(), stateName(state_), state_, peer_name_.c_str());
  }
  return err;
}

int CConnCrypto::gatherPacket(const uint8_t** chunk, uint32_t* left, bool exact,
                              const uint8_t** packet, uint32_t* length) {
  // The limit covers a full packet plus its 4-byte prefix and is checked before appending, so the
  // buffer never grows past it.
  if (recv_buf_.size() + *left > kMaxPacket + 4) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Received data exceeds maximum authentication length; conn_crypt 0x%p; state %s(%d)",
                self(), stateName(state_), state_);
    return kReject;
  }
  // The whole chunk is buffered and marked consumed, including any bytes past the current packet.
  recv_buf_.insert(recv_buf_.end(), *chunk, *chunk + *left);
  size_t taken = *left;
  *chunk += *left;
  *left = 0;
  if (recv_buf_.size() < 4) return kMore;
  // The length is little-endian: bytes 10 00 00 00 give 16, so the packet is complete once 20
  // bytes are buffered.
  uint32_t size = static_cast<uint32_t>(recv_buf_[0]) | static_cast<uint32_t>(recv_buf_[1]) << 8 |
                  static_cast<uint32_t>(recv_buf_[2]) << 16 |
                  static_cast<uint32_t>(recv_buf_[3]) << 24;
  if (size > kMaxPacket) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Received data exceeds maximum authentication length; received %P; max len %P;conn_crypt 0x%p; state %s(%d)",
                static_cast<uint64_t>(size), static_cast<uint64_t>(kMaxPacket), self(),
                stateName(state_), state_);
    return kReject;
  }
  if (recv_buf_.size() < 4 + static_cast<size_t>(size)) return kMore;
  // With exact set, any byte beyond the packet is a protocol error rather than the start of the
  // next packet.
  if (exact && recv_buf_.size() > 4 + static_cast<size_t>(size)) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Received data exceeds required authentication length;  received %P; max len %P;conn_crypt 0x%p; state %s(%d)",
                static_cast<uint64_t>(size), static_cast<uint64_t>(recv_buf_.size()), self(),
                stateName(state_), state_);
    return kReject;
  }
  (void)taken;
  *packet = recv_buf_.data() + 4;
  *length = size;
  // On kDone, *packet points just past the prefix inside recv_buf_ and is valid only until the
  // buffer next changes.
  return kDone;
}

void CConnCrypto::startLogin() {
  // Each login start replaces the previous completion, and OnCompleteLogin ignores any completion
  // other than completion_.
  auto* completion = new (std::nothrow) CCallOnCompleteLogin(this);
  if (!completion) {
    last_error_ = TQERR_COMMON_NO_MEMORY;
    reject(false, true);
    return;
  }
  if (completion_) completion_->Release();
  completion_ = completion;
  completion->AddRef();  // for the call below; the dispatcher takes its own
  // The dispatcher receives copies of the peer name and flags, and is held by an extra reference
  // for the duration of the call.
  std::string name = peer_name_;
  bool local = is_local_;
  bool peerDefault = peer_default_;
  ICryptoConnHandler* dispatcher = dispatcher_;
  dispatcher->AddRef();
  dispatcher->OnLoginSucceeded(local, peerDefault, name.c_str(), this, completion);
  dispatcher->Release();
  completion->Release();
}

TqErr CConnCrypto::setupFrameCheck() {
  if (!frameCheckOn()) {
    TQLOG_GATED(TqLogInfoEx, kCat, "CRC service disabled; conn_crypt 0x%p; crc_algo %d; crc_frame_size %P",
                self(), driver_->crc_algo, static_cast<uint64_t>(driver_->crc_frame_size));
    return 0;
  }
  struct Half {
    TqCryptContext* ctx;
    uint32_t* size;
    const char* createText;
    const char* sizeText;
  } halves[] = {
      {&recv_.hash_ctx, &recv_.digest_size,
       "CRC_Recv context creating failed; conn_crypt 0x%p; state %s(%d)",
       "Getting CRC_Recv size failed; conn_crypt 0x%p; state %s(%d)"},
      {&send_.hash_ctx, &send_.digest_size,
       "CRC_Send context creating failed; conn_crypt 0x%p; state %s(%d)",
       "Getting CRC size failed; conn_crypt 0x%p; state %s(%d)"},
  };
  for (Half& h : halves) {
    // Each direction gets a SHA context, and that context's block size, which must be 1 to 32, is
    // stored as the direction's digest size.
    TqErr err = TqCryptContextCreate(h.ctx, TQCRYPT_ALG_SHA, 0, 0, 0);
    if (err) {
      TqLogFatalWithCodeEx(err, kCat, h.createText, self(), stateName(state_), state_);
      return err;
    }
    int32_t size = 0;
    err = TqCryptContextGetAttr(*h.ctx, TQCRYPT_ATTR_BLOCK_SIZE, &size);
    if (!err && (size <= 0 || size > 32)) err = TQERR_COMMON_INTERNAL_ERROR;
    if (err) {
      TqLogFatalWithCodeEx(err, kCat, h.sizeText, self(), stateName(state_), state_);
      return err;
    }
    *h.size = static_cast<uint32_t>(size);
  }
  return 0;
}

TqErr CConnCrypto::importSessionKey(const void* blob, size_t size) {
  if (send_.encrypt_ctx) TqCryptContextFree(send_.encrypt_ctx);
  if (recv_.decrypt_ctx) TqCryptContextFree(recv_.decrypt_ctx);
  send_.encrypt_ctx = recv_.decrypt_ctx = nullptr;
  // Earlier contexts are freed first, so a repeated import replaces them. The encryption context
  // is imported from the blob and the decryption context cloned from it, so both directions start
  // from the same key.
  TqErr err = TqCryptContextImport(&send_.encrypt_ctx, blob, static_cast<uint32_t>(size));
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                "Can't import encryption session key; conn_crypt 0x%p; state %s(%d)", self(),
                stateName(state_), state_);
    return err;
  }
  err = TqCryptContextClone(send_.encrypt_ctx, &recv_.decrypt_ctx);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
                "Can't import decryption session key; conn_crypt 0x%p; state %s(%d)", self(),
                stateName(state_), state_);
  return err;
}

// ----------------------------------------------------------------------------- link events

void CConnCrypto::OnConnectFailed(uint32_t, ICs* callerLock) {
  // This only leaves the caller's lock; the object's state is untouched.
  if (callerLock) callerLock->Leave();
}

void CConnCrypto::OnClosed(uint32_t closeCode, bool final, ICs* callerLock) {
  handOver(callerLock);
  // Every field goes back to its fresh value, with last_error_ set to 0, so the object can connect
  // again.
  cancelPeerTimer();
  if (completion_) completion_->Release();
  completion_ = nullptr;
  freeContexts();
  setState(stDisconnected);
  is_local_ = false;
  peer_name_.clear();
  peer_default_ = false;
  resetRole();
  recv_buf_.clear();
  crypt_ = false;
  send_.encrypt = false;
  recv_.decrypt = false;
  send_.position = 0;
  recv_.position = 0;
  recv_.phase = 0;
  last_error_ = 0;
  // The dispatcher is notified after the object lock is left, under its own reference.
  ICryptoConnHandler* dispatcher = shareDispatcher();
  Leave();
  if (dispatcher) {
    dispatcher->OnClosed(closeCode, final, nullptr);
    dispatcher->Release();
  }
}

void CConnCrypto::OnDataReceived(const void* data, uint32_t length, ICs* callerLock) {
  // The receive lock first, so that a delivery in progress (which runs outside the object
  // lock) finishes before this chunk is looked at.
  handover_lock_.take(callerLock, [this] {
    recv_.receive_lock.lock();
    Enter();
  });
  const auto* chunk = static_cast<const uint8_t*>(data);
  // Null data counts as an empty chunk.
  uint32_t left = data ? length : 0;
  for (;;) {
    // receivePath is entered holding the object lock and must leave it, since no Leave follows
    // either here or in OnCompleteLogin.
    if (state_ == stReady) {
      receivePath(chunk, left);
      break;
    }
    // While authenticated, data is buffered until OnCompleteLogin moves to stReady and replays it.
    if (state_ == stAuthenticated) {
      recv_buf_.insert(recv_buf_.end(), chunk, chunk + left);
      Leave();
      break;
    }
    if (state_ == stRejected) {
      Leave();
      break;
    }
    bool lockGone = false;
    int result = handshakeStep(&chunk, &left, &lockGone);
    // handshakeStep has already left the object lock.
    if (lockGone) break;
    if (result == kDone) {
      // When a step finishes with bytes left, the loop hands them to the new state.
      if (left > 0) continue;
      Leave();
    } else if (result == kMore) {
      Leave();
    } else if (result == kLoginRefused) {
      // OnLoginFailed receives this object as the lock, so the lock is not left here.
      ICryptoConnHandler* dispatcher = shareDispatcher();
      dispatcher->OnLoginFailed(last_error_, this);
      dispatcher->Release();
    } else {
      // Any other result rejects the link, and an intrusion also marks it dead.
      reject(result == kIntrusion, true);
    }
    break;
  }
  // The receive lock is released only after the object lock has been left or handed on.
  recv_.receive_lock.unlock();
}

void CConnCrypto::OnCompleteLogin(CCallOnCompleteLogin* completion) {
  // The receive lock is held for the whole call, so data arriving meanwhile waits until the
  // buffered bytes have been replayed.
  std::lock_guard<std::recursive_mutex> receiving(recv_.receive_lock);
  Enter();
  // A completion from an earlier login start is ignored, as is one arriving in any state but
  // stAuthenticated.
  if (completion != completion_) {
    TQLOG_GATED(TqLogWarningEx, kCat, "Ignoring OnCompleteLogin call; conn_crypt 0x%p; exp_CB 0x%p; curr_CB 0x%p;",
                self(), static_cast<void*>(completion_), static_cast<void*>(completion));
    Leave();
    return;
  }
  if (state_ != stAuthenticated) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Unpredictable OnCompleteLogin call; conn_crypt 0x%p; exp_state %s(%d); curr_state %s(%d); ",
                self(), stateName(stAuthenticated), stAuthenticated, stateName(state_), state_);
    Leave();
    return;
  }
  completion_->Release();
  completion_ = nullptr;
  setState(stReady);
  // Receiving resumes before the buffered remainder is replayed.
  link_->ResumeRecv();
  if (recv_buf_.empty()) {
    Leave();
    return;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "Process data remainder...;conn_crypt 0x%p", self());
  std::vector<uint8_t, NS_RouterCrypto::WipingAllocator<uint8_t>> rest;
  // The buffered bytes are swapped out, so recv_buf_ starts empty for the ready path.
  rest.swap(recv_buf_);
  recv_buf_.reserve(kMaxPacket);
  receivePath(rest.data(), static_cast<uint32_t>(rest.size()));
}

void CConnCrypto::OnPeerTimeout(CPeerTimeoutTask* task, ICs* orderLock) {
  handOver(orderLock);
  // A timer whose job was removed or replaced meanwhile belongs to an earlier wait.
  IIocpTask* current = peer_timer_ ? peer_timer_->GetTask() : nullptr;
  // GetTask returns a reference that is released at once; the pointer is only compared.
  if (current) current->Release();
  if (current != task) {
    Leave();
    return;
  }
  peer_timer_->Release();
  peer_timer_ = nullptr;
  TQLOG_GATED(TqLogInfoEx, kCat, "Peer disconnected due login timeout; conn_crypt 0x%p; state %s(%d); peerName %s",
              self(), stateName(state_), state_, peer_name_.c_str());
  // A timed-out peer is rejected, and the object lock is passed to Close.
  setState(stRejected);
  link_->Close(false, true, this);
}

// ----------------------------------------------------------------------------- IConnCrypto

uint64_t CConnCrypto::GetLUID() { return link_ ? link_->GetLUID() : 0; }

bool CConnCrypto::IsOutgoing() { return link_ && link_->IsOutgoing(); }

TqErr CConnCrypto::Connect(ICs* callerLock) {
  handOver(callerLock);
  // Connecting is allowed only from stDisconnected or stRejected; otherwise the lock is left and
  // already-connected is returned.
  if (state_ == stDisconnected || state_ == stRejected) return link_->Connect(this);
  TQLOG_GATED(TqLogWarningEx, kCat, "Already connected; conn_crypt 0x%p", self());
  Leave();
  return TQERR_MQCRYPT_ALREADY_CONNECTED;
}

void CConnCrypto::Close(bool setDead, bool graceful, ICs* callerLock) {
  handOver(callerLock);
  reject(setDead, graceful);
}

}  // namespace NS_RouterAsNs
