// Doubles for the tests of the crypto module: an in-memory transport pair, a dispatcher that
// records what reaches it, and a router host whose routing, local-client, service-directory
// and scheduler slots are doubles. Everything asynchronous (service lookups, requests to the
// authentication server, dedicated-thread calls, login completions, byte delivery) is queued
// and run on the test's thread by Pair::pump(), so the order of events is the test's.
// The authentication server's token code answers the requests in-process
// (testing/authserver/token_server.h).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TqCrypt.h"
#include "common/rc.h"
#include "core/mq/ll_msg.h"
#include "router/modules/crypto/auth_driver.h"
#include "router/modules/crypto/conn_crypto.h"
#include "testing/authserver/token_server.h"
#include "testing/router_doubles.h"

namespace cryptotest {

using Bytes = std::vector<uint8_t>;
using Tasks = std::deque<std::function<void()>>;

class Hosts final : public tq::RefCounted<IConnectionHostsInfo> {
 public:
  explicit Hosts(std::string host) : host_(std::move(host)) {}
  const char* GetHost() override { return host_.c_str(); }
  uint32_t GetPort() override { return 7001; }

 private:
  std::string host_;
};

// One end of an in-memory link. What a side sends is appended to its wire record and to the
// other end's inbox; Pair::pump delivers inboxes to the handlers.
class Transport final : public tq::RefCounted<IConnection> {
 public:
  Transport(bool outgoing, std::string host, bool local)
      : outgoing_(outgoing), local_(local), hosts_(new Hosts(std::move(host))) {}
  ~Transport() override { hosts_->Release(); }

  uint64_t GetLUID() override { return outgoing_ ? 1 : 2; }
  bool IsOutgoing() override { return outgoing_; }
  bool IsLocal() override { return local_; }
  TqErr Connect(ICs* lock) override {
    leave(lock);
    ++connects;
    return 0;
  }
  void Close(bool setDead, bool graceful, ICs* lock) override {
    leave(lock);
    closes.push_back({setDead, graceful});
  }
  TqErr SendCopy(const void* data, uint32_t len, uint8_t, ICs* lock) override {
    leave(lock);
    put(data, len);
    sends.push_back(len);
    return 0;
  }
  TqErr SendQueue(IBytesPriorProtPtrList* queue, ICs* lock) override {
    leave(lock);
    while (IBytesWLenPriority* b = queue->Pop(true)) {
      put(b->GetData(), b->GetLength());
      sends.push_back(b->GetLength());
      b->Release();
    }
    return 0;
  }
  TqErr Send(IBytesWLenPriority* buffer, ICs* lock) override {
    leave(lock);
    put(buffer->GetData(), buffer->GetLength());
    sends.push_back(buffer->GetLength());
    return 0;
  }
  TqErr PostCopy(const void* data, uint32_t len, uint8_t) override {
    put(data, len);
    return 0;
  }
  TqErr PostCopyOf(IBytesWLenPriority*) override { return 5; }
  TqErr PostBuffer(IBytesWLenPriority*) override { return 5; }
  void SuspendRecvNow(ICs* lock) override {
    leave(lock);
    ++holds;
  }
  void SuspendRecv() override { ++pauses; }
  void ResumeRecv() override { ++resumes; }
  IConnectionHostsInfo* GetHostsInfo() override { return hosts_; }

  struct CloseCall {
    bool setDead;
    bool graceful;
  };
  Transport* peer = nullptr;
  IConnHandler* handler = nullptr;  // the crypto object on this end (not referenced)
  Bytes wire;   // everything this end sent
  Bytes inbox;  // bytes for this end, not yet delivered
  std::vector<uint32_t> sends;
  std::vector<CloseCall> closes;
  int connects = 0, holds = 0, pauses = 0, resumes = 0;

 private:
  static void leave(ICs* lock) {
    if (lock) lock->Leave();
  }
  void put(const void* data, uint32_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    wire.insert(wire.end(), p, p + len);
    if (peer && closes.empty()) peer->inbox.insert(peer->inbox.end(), p, p + len);
  }
  bool outgoing_;
  bool local_;
  Hosts* hosts_;
};

class Dispatcher final : public tq::RefCounted<ICryptoConnHandler> {
 public:
  ~Dispatcher() override {
    if (completion) completion->Release();
  }
  void OnLoginSucceeded(bool local, bool oposDef, const char* oposAddr, ICs* lock,
                        ICall* call) override {
    if (lock) lock->Leave();
    ++logins;
    isLocal = local;
    peerDefault = oposDef;
    peerName = oposAddr ? oposAddr : "";
    if (completion) completion->Release();
    completion = call;
    if (completion) completion->AddRef();
    if (onLogin) onLogin();
  }
  void OnLoginFailed(TqErr error, ICs* lock) override {
    if (lock) lock->Leave();
    loginFailures.push_back(error);
  }
  void OnClosed(uint32_t, bool, ICs* lock) override {
    if (lock) lock->Leave();
    ++closed;
  }
  void OnDataReceived(const void* data, uint32_t len, ICs* lock) override {
    if (lock) lock->Leave();
    const auto* p = static_cast<const uint8_t*>(data);
    received.insert(received.end(), p, p + len);
    if (onData) onData();
  }
  // Runs the login completion once, as the real dispatcher does after the link's login.
  void completeLogin() {
    ICall* call = completion;
    completion = nullptr;
    if (call) {
      call->Call();
      call->Release();
    }
  }

  int logins = 0, closed = 0;
  bool isLocal = false, peerDefault = false;
  std::string peerName;
  std::vector<TqErr> loginFailures;
  Bytes received;
  ICall* completion = nullptr;
  std::function<void()> onData;
  std::function<void()> onLogin;
};

struct Router : tqtest::NullRouter {
  TqErr GetNodeName(char* buffer, uint32_t* size) override {
    if (!size) return 2;
    if (!buffer || *size <= node.size()) return 7;
    std::memcpy(buffer, node.c_str(), node.size() + 1);
    *size = static_cast<uint32_t>(node.size() + 1);
    return 0;
  }
  TqErr GetRouterAddress(char* buffer, uint32_t* size) override {
    std::string address = node + ".router";
    if (!buffer || !size || *size <= address.size()) return 7;
    std::memcpy(buffer, address.c_str(), address.size() + 1);
    *size = static_cast<uint32_t>(address.size() + 1);
    return 0;
  }
  int32_t GetRole() override { return role; }
  bool IsLocalLoginAllowed() override { return localAllowed; }
  bool IsRemoteLoginAllowed() override { return remoteAllowed; }
  TqErr SetNodeName(const char* name, uint32_t id) override {
    namesSet.push_back({name ? name : "", id});
    return setNameResult;
  }
  TqErr SetAdminList(char* list) override {
    adminLists.push_back(list);
    return 0;
  }
  std::string node = "NODE";
  int32_t role = 1;
  bool localAllowed = true, remoteAllowed = true;
  TqErr setNameResult = 0;
  std::vector<std::pair<std::string, uint32_t>> namesSet;
  std::vector<std::string> adminLists;
};

class Job final : public tq::RefCounted<ISchJob> {
 public:
  explicit Job(IIocpTask* task) : task_(task) { task_->AddRef(); }
  ~Job() override { task_->Release(); }
  IIocpTask* GetTask() override {
    task_->AddRef();
    return task_;
  }
  IIocpTask* task() { return task_; }
  bool removed = false;
  int64_t due = 0;

 private:
  IIocpTask* task_;
};

struct Scheduler : IScheduler {
  ~Scheduler() {
    for (Job* j : jobs) j->Release();
  }
  TqErr AddJob(IIocpTask* task, const int64_t* due, int32_t, ISchJob** out) override {
    auto* job = new Job(task);
    job->due = due ? *due : 0;
    jobs.push_back(job);
    job->AddRef();
    if (out) *out = job;
    return 0;
  }
  void RemoveJob(ISchJob* job) override { static_cast<Job*>(job)->removed = true; }
  // Runs the last job that is still scheduled; false when there is none.
  bool fireLast() {
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      if ((*it)->removed) continue;
      (*it)->removed = true;
      (*it)->task()->Run(nullptr);
      return true;
    }
    return false;
  }
  size_t live() const {
    size_t n = 0;
    for (Job* j : jobs) n += j->removed ? 0 : 1;
    return n;
  }
  std::vector<Job*> jobs;
};

// The authentication server as the acceptor's host reaches it: lookups of its service name
// and requests through the local-client module, answered by the token code.
struct Server {
  tqtest::AuthTokenServer nodes;
  std::string address = "SRV.AuthServer";  // what the lookup answers
  std::string replyFrom = "SRV.AuthServer";  // Tq_From of its replies
  std::string admins = "OPER1,OPER2";
  TqErr resolveError = 0;
  int32_t forcedCode = -1;       // a refusal the server answers instead of the tokens
  // Answers in place of the token code when set (a server that lies).
  std::function<uint32_t(const Bytes& request, Bytes* tokens)> answer;
  int requests = 0;
  Bytes lastRequest;
};

struct Services : IServices {
  void Resolve(IServResolveCallback* callback, const char* service, uint32_t, const char* const*,
               uint32_t) override {
    callback->AddRef();
    std::string name = service;
    tasks->push_back([this, callback, name] {
      if (server->resolveError)
        callback->OnFailed(name.c_str(), server->resolveError);
      else
        callback->OnResolved(name.c_str(), server->address.c_str());
      callback->Release();
    });
    ++resolves;
  }
  void Register(IServOperCallback*, const char*, const char*, uint8_t, IMsgConnection*) override {}
  void Unregister(IServOperCallback*, const char*, const char*, IMsgConnection*) override {}
  void ChangeNodeName(const char*, int32_t) override {}
  Tasks* tasks = nullptr;
  Server* server = nullptr;
  int resolves = 0;
};

inline Bytes messageBlock(TqMessage* m) {
  size_t size = 0;
  EXPECT_EQ(TqMsgGetMessageBlockSize(m, &size), 0u);
  Bytes block(size);
  EXPECT_EQ(TqMsgSaveMessageToBlock(m, block.data(), size), 0u);
  return block;
}

struct User : tqtest::NullUser {
  TqErr TqMsgSend(TqMessage* message, IReplyCallback* callback, uint32_t, uint64_t*,
                  uint32_t llType) override {
    EXPECT_EQ(llType, 0x4000u);
    const void* body = nullptr;
    size_t size = 0;
    TqMsgGetBody(message, &body, &size);
    Bytes request(static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + size);
    const void* to = nullptr;
    TqMsgGetBinaryField(message, "Tq_To", &to, nullptr);
    sentTo = to ? static_cast<const char*>(to) : "";
    callback->AddRef();
    tasks->push_back([this, callback, request] {
      ++server->requests;
      server->lastRequest = request;
      Bytes tokens;
      uint32_t code = server->answer ? server->answer(request, &tokens)
                                     : server->nodes.Answer(request.data(), request.size(),
                                                            server->admins, &tokens);
      if (server->forcedCode >= 0) code = static_cast<uint32_t>(server->forcedCode);
      TqMessage* reply = nullptr;
      TqMsgCreateMessage(&reply);
      TqMsgSetFieldStr(reply, "Tq_Category", "Tq_AUTH_NS");
      TqMsgSetFieldStr(reply, "Tq_From", server->replyFrom.c_str());
      TqMsgSetFieldINT32(reply, "Tq_Type", static_cast<int32_t>(code));
      if (code == 0) TqMsgSetBody(reply, tokens.data(), tokens.size());
      Bytes block = messageBlock(reply);
      TqMsgFreeMessage(reply);
      NS_TqSys::LLMsgHeader header{};
      header.Init(0x4000, static_cast<uint32_t>(block.size()), 0);
      if (failReply)
        callback->ReplyFailed(failReply, nullptr);
      else
        callback->Reply(&header, block.data(), nullptr);
      callback->Release();
    });
    return sendResult;
  }
  TqErr NotifyLogout() override {
    ++logouts;
    return 0;
  }
  Tasks* tasks = nullptr;
  Server* server = nullptr;
  TqErr sendResult = 0;
  TqErr failReply = 0;
  std::string sentTo;
  int logouts = 0;
};

// The host of one router of a test.
struct Host : tqtest::NullModuleServices {
  Host() {
    services.tasks = &tasks;
    user.tasks = &tasks;
  }
  IRouter* GetRouter() override { return &router; }
  IScheduler* GetScheduler() override { return &scheduler; }
  IUser* GetUser() override { return &user; }
  IServices* GetServices() override { return &services; }
  IAuthService* GetAuthService() override { return auth; }
  void FuncallInDedicatedThread(void (*function)(void*), void* argument) override {
    tasks.push_back([function, argument] { function(argument); });
  }
  Router router;
  Scheduler scheduler;
  User user;
  Services services;
  IAuthService* auth = nullptr;
  Tasks tasks;
};

// One router of a test: its host, a driver of its own and the crypto object of its link end.
struct Side {
  Side(const char* node, const char* password) : driver(&host) {
    host.router.node = node;
    std::string info = std::string("USERNAME=") + node + ";PASSWORD=" + password;
    char name[1025];
    EXPECT_EQ(driver.SetCredentials(info.c_str(), static_cast<uint32_t>(info.size()), name,
                                    sizeof name),
              0u);
    driver.crc_algo = 103;
    driver.crc_frame_size = 1024;
    driver.up_crypt_use = true;
    driver.down_crypt_use = true;
    driver.down_crypt_loyal = false;
    driver.peer_reply_timeout = 15000;
    driver.server_reply_timeout = 15000;
    driver.server_resolve_timeout = 15000;
    driver.tokens_lifetime = -1;
    std::strcpy(driver.auth_service_name, "ASNS");
    dispatcher = new Dispatcher;
  }
  ~Side() {
    if (handler) handler->Release();
    if (crypto) crypto->Release();
    if (link) link->Release();
    dispatcher->Release();
  }
  // Makes the crypto object on a new transport end.
  void attach(bool outgoing, const std::string& hostText = "127.0.0.1", bool local = false,
              bool isDefault = false) {
    link = new Transport(outgoing, hostText, local);
    ASSERT_EQ(driver.CreateConnCrypto(&handler, &crypto, link, dispatcher, isDefault), 0u);
    link->handler = handler;
  }
  NS_RouterAsNs::CConnCrypto* object() { return static_cast<NS_RouterAsNs::CConnCrypto*>(handler); }
  int32_t state() { return object()->state(); }

  Host host;
  NS_RouterAsNs::CAuthDriver driver;
  Transport* link = nullptr;
  Dispatcher* dispatcher = nullptr;
  IConnHandler* handler = nullptr;
  IConnCrypto* crypto = nullptr;
  bool hold = false;  // pump leaves this end's inbox alone
};

// An initiator and an acceptor joined by a transport pair, with the server in-process.
struct Pair {
  Pair(const char* initiatorPassword = "ipw", const char* acceptorPassword = "apw")
      : initiator("NODEI", initiatorPassword), acceptor("NODEA", acceptorPassword) {
    server.nodes.Set("NODEI", "ipw");
    server.nodes.Set("NODEA", "apw");
    acceptor.host.services.server = &server;
    acceptor.host.user.server = &server;
  }
  void attach(const std::string& initiatorHost = "10.1.2.3") {
    initiator.attach(true);
    acceptor.attach(false, initiatorHost);
    initiator.link->peer = acceptor.link;
    acceptor.link->peer = initiator.link;
  }
  // Opens the link: the acceptor sees the accept, the initiator the connect.
  void open() {
    acceptor.handler->OnAccepted(nullptr);
    initiator.handler->OnConnected(nullptr);
  }
  // Delivers bytes in chunks of at most chunkSize and runs queued work until nothing moves.
  // completeLogins: the dispatchers finish each login they are given.
  void pump(size_t chunkSize = 1 << 20, bool completeLogins = true) {
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      for (Side* s : {&initiator, &acceptor}) {
        while (!s->host.tasks.empty()) {
          auto task = std::move(s->host.tasks.front());
          s->host.tasks.pop_front();
          task();
          moved = true;
        }
        if (!s->hold && !s->link->inbox.empty() && s->link->closes.empty()) {
          size_t n = std::min(chunkSize, s->link->inbox.size());
          Bytes chunk(s->link->inbox.begin(), s->link->inbox.begin() + n);
          s->link->inbox.erase(s->link->inbox.begin(), s->link->inbox.begin() + n);
          s->handler->OnDataReceived(chunk.data(), static_cast<uint32_t>(n), nullptr);
          moved = true;
        }
        if (completeLogins && s->dispatcher->completion) {
          s->dispatcher->completeLogin();
          moved = true;
        }
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the pair never settled";
  }
  // Closes both crypto objects' links as the transports would report it.
  void closeBoth() {
    for (Side* s : {&initiator, &acceptor}) s->handler->OnClosed(0, true, nullptr);
  }
  ~Pair() { closeBoth(); }

  Server server;
  Side initiator;
  Side acceptor;
};

// The crypto library started for a test's duration.
class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TqCryptStartup(), 0u); }
  void TearDown() override { EXPECT_EQ(TqCryptCleanup(), 0u); }
};

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace cryptotest
