// The crypto object of one link, between its transport (IConnection) and its dispatcher
// (ICryptoConnHandler): it runs the handshake when the link opens (a local program's
// greeting, or the router handshake with the authentication server's tokens, wire formats in
// common/wire/handshake_wire.h) and then protects the byte stream (encryption and frame
// digests, protected_stream.cpp). Outgoing links get a CInitiatorConnCrypto, incoming ones a
// CAcceptorConnCrypto; the driver (auth_driver.h) makes both.
//
// Locking. The object lock (the ObjectLock base, an ICs) guards every field. An entry point
// that receives a caller's lock hands it over to the object lock through handover_lock_
// (router/common/lock_handover.h). Calls into the link and the dispatcher that
// take a lock get the object lock "handed on" and leave it themselves; so nothing that the
// callee may call back into this object runs under the object lock. OnDataReceived and the
// login completion also hold recv_.receive_lock for their whole run (taken before the object
// lock), so chunks are processed one at a time and in order, deliveries included.
//
// State and changes identify a moment: every state change increments changes_, so a callback
// that ran outside the lock can tell whether the link moved on meanwhile.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "TqCrypt.h"
#include "common/rc.h"
#include "common/router_module.h"
#include "router/common/lock_handover.h"
#include "router/modules/crypto/object_lock.h"
#include "router/modules/crypto/secret.h"

namespace NS_RouterAsNs {

class CAuthDriver;

enum ConnCryptoState : int32_t {
  stDisconnected = 0,
  stConnected = 1,
  stConnectType = 2,
  stWaitTokens = 3,
  stWaitInitiatorCP = 4,
  stWaitAcceptorCP = 5,
  stAuthenticated = 6,
  stReady = 7,
  stRejected = 8,
};

const char* stateName(int32_t state);

using NS_RouterCrypto::ObjectLock;

// The send half of the protected stream.
struct SendRecord {
  TqCryptContext hash_ctx = nullptr;  // SHA-1 of the frame check, null when it is off
  uint32_t digest_size = 0;
  TqCryptContext encrypt_ctx = nullptr;
  uint32_t position = 0;  // bytes of the current frame already sent
  bool encrypt = false;
};

// The receive half.
struct RecvRecord {
  TqCryptContext decrypt_ctx = nullptr;
  TqCryptContext hash_ctx = nullptr;
  uint32_t digest_size = 0;
  uint32_t position = 0;  // bytes of the frame (phase 0) or of its digest (phase 1)
  uint8_t received_digest[32] = {};
  uint8_t computed_digest[32] = {};
  uint32_t phase = 0;
  bool decrypt = false;
  std::recursive_mutex receive_lock;
};

class CResolveCallback;
class CSendCallback;
class CCallOnCompleteLogin;
class CPeerTimeoutTask;

class CConnCrypto : public IConnHandler, public IConnCrypto, public ObjectLock {
 public:
  CConnCrypto(CAuthDriver* driver, IConnection* link, ICryptoConnHandler* dispatcher,
              bool isDefault);

  int32_t AddRef() override { return refs_.increment(); }
  int32_t Release() override {
    int32_t left = refs_.decrement();
    if (left == 0) delete this;
    return left;
  }

  // IConnHandler (OnConnected and OnAccepted differ per side).
  void OnConnectFailed(uint32_t socketError, ICs* callerLock) override;
  void OnClosed(uint32_t closeCode, bool final, ICs* callerLock) override;
  void OnDataReceived(const void* data, uint32_t length, ICs* callerLock) override;

  // IConnCrypto
  uint64_t GetLUID() override;
  bool IsOutgoing() override;
  TqErr Connect(ICs* callerLock) override;
  void Close(bool setDead, bool graceful, ICs* callerLock) override;
  TqErr SendData(const void* data, uint32_t length, uint8_t priority, ICs* callerLock) override;
  TqErr SendQueue(IBytesPriorProtPtrList* queue, ICs* callerLock) override;
  TqErr SendBuffer(IBytesWLenPriority* buffer, ICs* callerLock) override;
  bool IsDefault() override { return is_default_; }
  IConnectionHostsInfo* GetHostsInfo() override { return hosts_; }

  TqErr lastError() const { return last_error_; }
  // The dispatcher with a reference for the caller (or null).
  ICryptoConnHandler* shareDispatcher();
  int32_t state();
  const char* self() const;  // for log lines: the IConnHandler address

  // Entry points of the callback objects.
  void OnCompleteLogin(CCallOnCompleteLogin* completion);
  void OnPeerTimeout(CPeerTimeoutTask* task, ICs* orderLock);
  virtual void OnResolveSucceeded(CResolveCallback*, const char*, const char*) {}
  virtual void OnResolveFailed(CResolveCallback*, const char*, TqErr) {}
  virtual void OnAuthReply(CSendCallback*, const LLMsgHeader*, const void*, IMsgConnection*) {}
  virtual void OnAuthReplyFailed(CSendCallback*, TqErr) {}

 protected:
  // Results of the receive steps.
  enum Step { kDone = 0, kMore = 1, kReject = 2, kLoginRefused = 3, kIntrusion = 4 };

  ~CConnCrypto() override;

  void handOver(ICs* callerLock);
  // Removes the peer timer, marks the link rejected and closes it; the object lock is handed
  // on to the link.
  void reject(bool setDead, bool graceful);
  void setState(int32_t state) {
    ++changes_;
    state_ = state;
  }
  void cancelPeerTimer();
  // Sends the packet framed by its u4 length with the link's raw send; a time-out of 0 or
  // more starts the peer timer.
  TqErr postToPeer(const void* packet, uint32_t length, int32_t timeoutMs);
  // Gathers a framed handshake packet from the chunk into recv_buf_: kDone with *packet and
  // *length set (the chunk advanced past the bytes taken), kMore, or kReject. exact: bytes
  // beyond the packet are refused; otherwise they stay in recv_buf_ after the packet.
  int gatherPacket(const uint8_t** chunk, uint32_t* left, bool exact, const uint8_t** packet,
                   uint32_t* length);
  // Hands the login to the dispatcher with the object lock handed on.
  void startLogin();
  TqErr setupFrameCheck();
  // Imports the session key into the send context and clones it for receiving.
  TqErr importSessionKey(const void* blob, size_t size);
  // Protects a buffer of the dispatcher's in place (it grows by the digests).
  TqErr protectBuffer(IBytesWLenPriority* buffer);
  // The handshake steps of this side for the current state; see conn_crypto.cpp.
  virtual int handshakeStep(const uint8_t** chunk, uint32_t* left, bool* lockGone) = 0;
  virtual void resetRole() = 0;
  // The receive path of the protected stream: entered with the object lock held, leaves it.
  void receivePath(const uint8_t* data, uint32_t length);
  TqErr protect(uint8_t* data, uint32_t length);
  static uint32_t protectedLength(uint32_t position, uint32_t length, uint32_t frame,
                                  uint32_t digest);
  bool frameCheckOn() const;
  std::string peerHost();
  uint32_t peerPort();
  IModuleServices* host() const;
  void freeContexts();

  tq::RefCount refs_;
  TqErr last_error_ = 0;
  CAuthDriver* driver_;
  IConnection* link_ = nullptr;              // referenced
  IConnectionHostsInfo* hosts_ = nullptr;    // referenced
  ICryptoConnHandler* dispatcher_ = nullptr; // referenced
  bool is_default_;
  int32_t state_ = stDisconnected;
  uint32_t changes_ = 0;
  bool is_local_ = false;
  std::string peer_name_;
  bool peer_default_ = false;
  TqCryptContext auth_ctx_ = nullptr;
  bool crypt_ = false;
  ISchJob* peer_timer_ = nullptr;
  RecvRecord recv_;
  SendRecord send_;
  std::vector<uint8_t, NS_RouterCrypto::WipingAllocator<uint8_t>> recv_buf_;
  CCallOnCompleteLogin* completion_ = nullptr;
  tq::LockHandOver handover_lock_;
};

class CInitiatorConnCrypto final : public CConnCrypto {
 public:
  using CConnCrypto::CConnCrypto;
  void OnConnected(ICs* callerLock) override;
  void OnAccepted(ICs* callerLock) override;
  void ResetRole() override { resetRole(); }
  TqErr CheckKeyLifetime() override { return 0; }

 private:
  int handshakeStep(const uint8_t** chunk, uint32_t* left, bool* lockGone) override;
  void resetRole() override;
  TqErr startHandshake();
  int receiveTokens(const uint8_t** chunk, uint32_t* left);
  int openToken(uint8_t* token, uint32_t length);
  int receiveWelcome(const uint8_t** chunk, uint32_t* left);

  uint64_t own_nonce_ = 0;
  uint64_t acceptor_nonce_ = 0;
  uint32_t time_mark_ = 0;
  std::string user_name_;
};

class CAcceptorConnCrypto final : public CConnCrypto {
 public:
  using CConnCrypto::CConnCrypto;
  void OnConnected(ICs* callerLock) override;
  void OnAccepted(ICs* callerLock) override;
  void ResetRole() override { resetRole(); }
  TqErr CheckKeyLifetime() override;

  void OnResolveSucceeded(CResolveCallback* callback, const char* service,
                          const char* address) override;
  void OnResolveFailed(CResolveCallback* callback, const char* service, TqErr code) override;
  void OnAuthReply(CSendCallback* callback, const LLMsgHeader* header, const void* block,
                   IMsgConnection* link) override;
  void OnAuthReplyFailed(CSendCallback* callback, TqErr code) override;

 private:
  int handshakeStep(const uint8_t** chunk, uint32_t* left, bool* lockGone) override;
  void resetRole() override;
  int readConnectionType(const uint8_t** chunk, uint32_t* left);
  int readLocalGreeting(const uint8_t** chunk, uint32_t* left);
  int readHello(const uint8_t** chunk, uint32_t* left);
  int readProof(const uint8_t** chunk, uint32_t* left);
  TqErr buildAuthRequest(TqMessage* message);
  TqErr sendToAuthServer(TqMessage* message, const char* address);
  TqErr handleTokens(TqMessage* reply);
  // Enters the object lock and takes the pending request when callback is it; otherwise logs
  // strangeText, leaves the lock and answers false.
  bool takePending(CSendCallback* callback, const char* strangeText);

  uint64_t initiator_nonce_ = 0;
  uint64_t own_nonce_ = 0;
  uint32_t time_mark_ = 0;
  CSendCallback* pending_request_ = nullptr;  // referenced
  std::string server_address_;               // where the pending request went
};

// Callback objects; each holds a reference to its crypto object.
class CResolveCallback final : public tq::RefCounted<IServResolveCallback> {
 public:
  CResolveCallback(CConnCrypto* crypto, int32_t state, uint32_t changes);
  ~CResolveCallback() override;
  void OnResolved(const char* service, const char* address) override {
    crypto_->OnResolveSucceeded(this, service, address);
  }
  void OnFailed(const char* service, TqErr code) override {
    crypto_->OnResolveFailed(this, service, code);
  }
  int32_t state() const { return state_; }
  uint32_t changes() const { return changes_; }

 private:
  CConnCrypto* crypto_;
  int32_t state_;
  uint32_t changes_;
};

class CSendCallback final : public tq::RefCounted<IReplyCallback> {
 public:
  explicit CSendCallback(CConnCrypto* crypto);
  ~CSendCallback() override;
  TqErr Reply(const LLMsgHeader* header, const void* block, IMsgConnection* link) override {
    crypto_->OnAuthReply(this, header, block, link);
    return 0;
  }
  TqErr ReplyFailed(TqErr code, const uint64_t*) override {
    crypto_->OnAuthReplyFailed(this, code);
    return 0;
  }

 private:
  CConnCrypto* crypto_;
};

class CCallOnCompleteLogin final : public tq::RefCounted<ICall> {
 public:
  explicit CCallOnCompleteLogin(CConnCrypto* crypto);
  ~CCallOnCompleteLogin() override;
  void Call() override { crypto_->OnCompleteLogin(this); }

 private:
  CConnCrypto* crypto_;
};

class CPeerTimeoutTask final : public tq::RefCounted<IIocpTask> {
 public:
  explicit CPeerTimeoutTask(CConnCrypto* crypto);
  ~CPeerTimeoutTask() override;
  void Run(ICs* orderLock) override;
  const char* GetName() override { return "CPeerTimeoutTask "; }

 private:
  CConnCrypto* crypto_;
};

// Hex text of bytes, upper case, two digits a byte.
std::string hexText(const void* data, size_t length);

}  // namespace NS_RouterAsNs
