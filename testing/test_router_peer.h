// TestRouterPeer: a small stand-in for the router's side of client TCP links, for end-to-end
// tests of the MQ client over loopback. It is a test fixture, not a router: one thread, one
// node, no routing between nodes, no authentication.
//
// What it speaks (the client side of the protocol, ll_msg.h): it answers the greeting
// ("Local", NUL, text, NUL; the application name is the text's APPNAME value, or the whole
// text when it has no '=') with a u32 and then a router status; it answers every operation
// with its result; it delivers posts (LLT_MESSAGE) and requests (LLT_SEND_MESSAGE, with a
// fresh Tq_SendId) to the client whose application name is the Tq_To's part after the first
// '.'; it carries replies back (LLT_SYNC_REPLY for synchronous requests, LLT_POSTREPLY for
// asynchronous ones) and answers a request whose destination is unknown, or whose reply
// timeout ran out, with LLT_SYNC_REPLY_FAILED / LLT_REPLY_FAILED. Tests can also write raw
// bytes to a client, close its link and count the LLMsgs it sent.
//
// It also plays the failures a real network has: a peer that never answers the greeting
// (Options::answerGreeting), one that stops reading a client so that its sends back up
// (StopReading), and one that drops the link while the client is in the middle of sending
// (DropAfterReading).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tqtest {

class TestRouterPeer {
 public:
  struct Options {
    std::string nodeName = "TESTNODE";
    uint32_t greetingAnswer = 0;   // a nonzero answer refuses the link and closes it
    uint32_t routerState = 0x40000;
    std::string admins;            // Tq_ListAdmins; empty: the field is absent
    bool answerGreeting = true;    // false: greetings are read and never answered
    bool stallAnswers = false;     // answers to operations (results, resolve, login) stop
                                   // after their header
  };

  TestRouterPeer() : TestRouterPeer(Options()) {}
  explicit TestRouterPeer(Options options);
  ~TestRouterPeer();
  TestRouterPeer(const TestRouterPeer&) = delete;
  TestRouterPeer& operator=(const TestRouterPeer&) = delete;

  // The loopback port it listens on.
  uint16_t port() const { return port_; }
  const std::string& nodeName() const { return options_.nodeName; }

  // Waits until a client of that application name has been greeted.
  bool WaitClient(const std::string& app, uint32_t timeoutMs);
  // Queues raw bytes for the client (after what is already queued). False: no such client.
  bool SendRaw(const std::string& app, std::vector<uint8_t> bytes);
  // Closes the client's link at once.
  bool Close(const std::string& app);
  // Closes the client's link once everything queued for it has been written.
  bool CloseAfterFlush(const std::string& app);
  // Stops reading what the client sends (its answers stop too); the link stays open.
  bool StopReading(const std::string& app);
  // Closes the client's link as soon as `bytes` more bytes have been read from it, without
  // reading the rest: the client sees the link drop while it is sending.
  bool DropAfterReading(const std::string& app, size_t bytes);
  // Greetings read so far (answered or not).
  size_t Greetings();
  // Waits until Greetings reaches at least n.
  bool WaitGreetings(size_t n, uint32_t timeoutMs);
  // LLMsgs of the type that the client sent so far (keep-alives included).
  size_t Count(const std::string& app, uint32_t type);
  // Waits until Count reaches at least n.
  bool WaitCount(const std::string& app, uint32_t type, size_t n, uint32_t timeoutMs);

  // An LLMsg as the router writes it: header (flags 0), then the body.
  static std::vector<uint8_t> LLMsg(uint32_t type, const void* body, size_t size);

 private:
  struct Client;
  struct Pending {
    int origin;      // client id
    bool sync;
    uint64_t deadlineMs;  // 0: none
  };

  void Run();
  void Wake();
  void Accept();
  bool ReadFrom(Client& c);
  bool WriteTo(Client& c);
  bool HandleInput(Client& c);
  void HandleLLMsg(Client& c, uint32_t type, const uint8_t* body, size_t size);
  void HandleGreeting(Client& c, const std::string& text);
  void Reply(Client& c, uint32_t type, const std::vector<uint8_t>& body);
  void OperResult(Client& c, uint32_t operNum, uint32_t result, const void* data, size_t size);
  Client* FindByAddress(const std::string& to);
  Client* FindByApp(const std::string& app);
  Client* FindById(int id);
  void FailPending(uint64_t sendId, const Pending& p);
  void ExpirePending();

  Options options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  bool stop_ = false;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::unique_ptr<Client>> clients_;  // by id; guarded by mutex_
  std::map<uint64_t, Pending> pending_;             // by SendId; guarded by mutex_
  int nextClientId_ = 1;
  uint64_t nextSendId_ = 0x1000;
  uint32_t nextLoginId_ = 100;
  size_t greetings_ = 0;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tqtest
