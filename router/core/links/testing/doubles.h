// Doubles of the links' surroundings, for the tests and the benchmark of this folder: the
// services (a real task pool and scheduler, an INI of the caller's, recorders of delivered
// messages and notifications), a pass-through crypto object that logs every link in at once
// under a name; the splitter is the real module when a test sets one.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TqSys.h"
#include "common/rc.h"
#include "router/core/engine/iocp.h"
#include "router/core/engine/scheduler.h"
#include "router/core/links/data_disp.h"
#include "router/core/links/link_services.h"
#include "router/core/links/manager.h"

namespace linkstest {

using NS_TqSys::LLMsgHeader;

// The pass-through crypto object: no handshake; an incoming or outgoing link is logged in at
// once under the given name.
class PassCrypto final : public IConnHandler, public IConnCrypto {
 public:
  PassCrypto(IConnection* link, ICryptoConnHandler* disp, bool isDef, std::string name)
      : link_(link), disp_(disp), isDef_(isDef), name_(std::move(name)) {
    link_->AddRef();
    disp_->AddRef();
  }
  int32_t AddRef() override { return refs_.increment(); }
  int32_t Release() override {
    int32_t n = refs_.decrement();
    if (n == 0) delete this;
    return n;
  }
  // IConnHandler
  void OnConnected(ICs* lock) override { login(lock); }
  void OnConnectFailed(uint32_t, ICs* lock) override {
    if (lock) lock->Leave();
  }
  void OnAccepted(ICs* lock) override { login(lock); }
  void OnClosed(uint32_t code, bool final, ICs* lock) override {
    if (lock) lock->Leave();
    disp_->OnClosed(code, final, nullptr);
  }
  void OnDataReceived(const void* data, uint32_t len, ICs* lock) override {
    if (lock) lock->Leave();
    disp_->OnDataReceived(data, len, nullptr);
  }
  void ResetRole() override {}
  TqErr CheckKeyLifetime() override { return 0; }
  // IConnCrypto
  uint64_t GetLUID() override { return link_->GetLUID(); }
  bool IsOutgoing() override { return link_->IsOutgoing(); }
  TqErr Connect(ICs* lock) override { return link_->Connect(lock); }
  void Close(bool setDead, bool graceful, ICs* lock) override {
    link_->Close(setDead, graceful, lock);
  }
  TqErr SendData(const void* data, uint32_t len, uint8_t prio, ICs* lock) override {
    return link_->SendCopy(data, len, prio, lock);
  }
  TqErr SendQueue(IBytesPriorProtPtrList* queue, ICs* lock) override {
    return link_->SendQueue(queue, lock);
  }
  TqErr SendBuffer(IBytesWLenPriority* buffer, ICs* lock) override {
    return link_->Send(buffer, lock);
  }
  bool IsDefault() override { return isDef_; }
  IConnectionHostsInfo* GetHostsInfo() override { return link_->GetHostsInfo(); }
  ICryptoConnHandler* Dispatcher() { return disp_; }

 private:
  ~PassCrypto() override {
    disp_->Release();
    link_->Release();
  }
  void login(ICs* lock) {
    if (lock) lock->Leave();
    disp_->OnLoginSucceeded(link_->IsLocal(), false, name_.c_str(), nullptr, nullptr);
  }
  tq::RefCount refs_;
  IConnection* link_;
  ICryptoConnHandler* disp_;
  bool isDef_;
  std::string name_;
};

struct Delivered {
  uint64_t luid;
  uint32_t type;
  std::string body;
  bool nullBody;
};

// The services of a test: a running pool and scheduler, the test's INI, recorders.
class ServicesOnIni : public conn::ILinkServices {
 public:
  // iniPath: an INI file whose section "TQMQROUTER" holds the links' settings.
  explicit ServicesOnIni(const std::string& iniPath) {
    ok = TqIniCustOpen(&ini_, iniPath.c_str()) == 0 && pool_.Start(&resolver_, 2, 3, nullptr) == 0 &&
         scheduler_.Start(nullptr) == 0;
    conn::SetLinkServices(this);
  }
  virtual ~ServicesOnIni() {
    scheduler_.CloseToNewJobs();
    scheduler_.Stop();
    pool_.Stop();
    conn::SetLinkServices(nullptr);
    TqIniCustClose(ini_);
  }
  void setIni(const char* key, int value) {
    TqIniCustWriteInt(ini_, conn::kRouterSection, key, value);
  }
  void setIniStr(const char* key, const char* value) {
    TqIniCustWriteStr(ini_, conn::kRouterSection, key, value);
  }

  // Socket readiness goes to this resolver (a manager, or a test's own). The pool threads read
  // the target while the test sets it; the object it names must outlive the pool's run.
  struct Resolver : iocp::IKeyResolver {
    std::atomic<iocp::IKeyResolver*> target{nullptr};
    bool DispatchSocketEvent(uint32_t slot, uint32_t events) override {
      iocp::IKeyResolver* t = target.load();
      return t && t->DispatchSocketEvent(slot, events);
    }
  } resolver_;

  IIocp* GetIocp() override { return &pool_; }
  IScheduler* GetScheduler() override {
    return &recording_;
  }
  IThreadWatchDog* GetWatchDog() override { return nullptr; }
  CIniImpl* GetIni() override { return ini_; }
  uint64_t NextLuid() override { return luid_.fetch_add(1) + 1; }
  bool CompressLinks() override { return conn::RouterIniInt("compress", 0) != 0; }

  TqErr CreateConnCrypto(IConnHandler** outHandler, IConnCrypto** outCrypto, IConnection* link,
                         ICryptoConnHandler* disp, bool isDef) override {
    std::string name = link->IsOutgoing() ? outgoingName : incomingName;
    auto* c = new PassCrypto(link, disp, isDef, name);
    c->AddRef();
    *outHandler = c;
    *outCrypto = c;
    std::lock_guard<std::mutex> g(lock_);
    cryptos_.push_back(c);
    return 0;
  }
  ICryptoConnHandler* GetConnHandler(IConnHandler* handler) override {
    auto* c = static_cast<PassCrypto*>(handler);
    c->Dispatcher()->AddRef();
    return c->Dispatcher();
  }
  ISplitterService* GetSplitter() override { return splitter; }
  TqErr ProcessLLMsg(const LLMsgHeader* h, const void* body, IMsgConnection* link) override {
    deliveredTotal.fetch_add(1, std::memory_order_relaxed);
    if (onDeliver) onDeliver(h, body, link);
    if (!recordDeliveries) return 0;
    std::lock_guard<std::mutex> g(lock_);
    delivered.push_back({link->GetLUID(), h->type,
                         body ? std::string(static_cast<const char*>(body), h->size) : "",
                         body == nullptr});
    return 0;
  }
  TqErr CheckLLMsgHeader(IMsgConnection* link, const LLMsgHeader* h) override {
    TqErr err = 0;
    if (h->sign != NS_TqSys::kLLSign)
      err = TQERR_CONN_LL_BAD_SIGNATURE;
    else if (h->size > NS_TqSys::kLLMaxBodySize)
      err = TQERR_CONN_LL_SIZE_TOOBIG;
    if (err)
      TqLogErrorWithCodeEx(err, "datadisp", "Received LL-message with incorrect header;iMsgConn 0x%p;LUID %d",
                           static_cast<void*>(link), static_cast<int>(link->GetLUID()));
    return err;
  }
  char* LLMsgToText(const LLMsgHeader* h, const void*, char* text, uint32_t size) override {
    TqSysSNPrintf(text, static_cast<int>(size), "{type:0x%X,size:%u", h->type, h->size);
    return text;
  }
  void LoginInDedicatedThread(ILoginCallback*, IBytesWLen*) override {}
  void PostLoginSucceeded(IMsgConnection* link, bool, bool, const char* addr, ICall*) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      logins.push_back(addr);
      lastLink = link;
    }
    if (onLogin) onLogin(link);
  }
  void PostLoginFailed(IMsgConnection*, TqErr) override {}
  void PostClose(IMsgConnection*, uint32_t code, uint32_t, const char*) override {
    std::lock_guard<std::mutex> g(lock_);
    closes.push_back(code);
  }
  TqErr GetLinkKind(IMsgConnection*, uint32_t* kind) override {
    *kind = 128;
    return 0;
  }
  TqErr GetLinkAddress(IMsgConnection*, char* buffer, uint32_t size, uint32_t) override {
    TqSysSNPrintf(buffer, static_cast<int>(size), "%s", "peer");
    return 0;
  }
  void NotifyOutgoingLinkCreated(uint32_t, uint64_t) override {}
  void NotifyOutgoingLinkDestroyed(uint32_t) override {}

  std::vector<Delivered> deliveredCopy() {
    std::lock_guard<std::mutex> g(lock_);
    return delivered;
  }
  size_t deliveredCount() {
    std::lock_guard<std::mutex> g(lock_);
    return delivered.size();
  }
  size_t loginCount() {
    std::lock_guard<std::mutex> g(lock_);
    return logins.size();
  }
  std::vector<int64_t> dues() {
    std::lock_guard<std::mutex> g(recording_.lock);
    return recording_.dues;
  }

  // Records every requested due time and period; with runAtOnce a one-shot job is posted now
  // (the recorded due time is what the link asked for).
  struct RecordingScheduler : IScheduler {
    CScheduler* real = nullptr;
    std::mutex lock;
    std::vector<int64_t> dues;
    std::vector<int32_t> periods;
    std::atomic<bool> runAtOnce{false};
    std::atomic<bool> refusePeriodic{false};  // links then run without keep-alive pings
    TqErr AddJob(IIocpTask* task, const int64_t* requested, int32_t periodMs,
                 ISchJob** job) override {
      if (refusePeriodic && periodMs != 0) return TQERR_COMMON_NOT_SUPPORTED;
      {
        std::lock_guard<std::mutex> g(lock);
        dues.push_back(requested ? *requested : 0);
        periods.push_back(periodMs);
      }
      int64_t now = 0;
      return real->AddJob(task, runAtOnce && periodMs == 0 ? &now : requested, periodMs, job);
    }
    void RemoveJob(ISchJob* job) override { real->RemoveJob(job); }
  } recording_;

  // The splitter a test sets (the real module); without one the links send every message
  // whole.
  ISplitterService* splitter = nullptr;
  // What a test's module does with each delivered message (set before the links receive).
  std::function<void(const LLMsgHeader*, const void*, IMsgConnection*)> onDeliver;
  // Called on the thread that logs the link in, after the login is recorded.
  std::function<void(IMsgConnection*)> onLogin;
  std::atomic<uint64_t> deliveredTotal{0};
  bool recordDeliveries = true;
  std::string outgoingName = "PEER";
  std::string incomingName = "PEER";
  std::vector<Delivered> delivered;
  std::vector<std::string> logins;
  std::vector<uint32_t> closes;
  IMsgConnection* lastLink = nullptr;
  iocp::CIocp pool_;
  CScheduler scheduler_;
  bool ok = false;  // INI, pool and scheduler started

 private:
  CIniImpl* ini_ = nullptr;
  std::atomic<uint64_t> luid_{0};
  std::mutex lock_;
  std::vector<PassCrypto*> cryptos_;  // not owned
  struct Init {
    explicit Init(ServicesOnIni* s) { s->recording_.real = &s->scheduler_; }
  } init_{this};
};

}  // namespace linkstest
