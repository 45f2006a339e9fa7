/*
 * Runs the reply module between two or three in-memory routers. Each Node owns a Router, a Host
 * and a ReplyService; LLMsgs that a router posts or a link sends wait in one shared Wire queue
 * until the test pumps them. Pumping calls the addressed node's ProcessLLMsg and records its
 * result. One shared Scheduler holds every time-out job until fireAll runs them, except jobs due
 * at once, which run inside AddJob. Host captures the requests handed to delivery-type modules and
 * feeds raw LLMsgs straight back into its node's service, so the tests can check wire bytes, job
 * counts, log lines and that each request ends once.
 */
#include "router/modules/reply/reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rc.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "testing/log_capture.h"
#include "testing/router_doubles.h"

namespace {

using NS_RouterReply::ReplyService;

// The codes the tests expect for a time-out (in ReplyFailed and from Send) and for a SendId that
// has no job.
constexpr TqErr kTimeout = 0x6004;
constexpr TqErr kOrigNotFound = 0x6018;

// Text before the first '.', so "B.app" gives "B"; without a '.' find returns npos and the whole
// address is kept, and ".app" gives an empty node.
std::string nodeOf(const std::string& address) { return address.substr(0, address.find('.')); }

// ----------------------------------------------------------------------------- doubles

// A scheduler whose jobs fire when the test says so. A job due at once (a time-out of 0 or
// less) runs inside AddJob, before the caller has stored it: the earliest a pool thread could
// run it.
class Scheduler final : public IScheduler {
 public:
  // Holds one reference on its task for its whole life; GetTask hands out an extra reference that
  // the caller must release.
  class Job final : public tq::RefCounted<ISchJob> {
   public:
    explicit Job(IIocpTask* task) : task_(task) { task_->AddRef(); }
    ~Job() override { task_->Release(); }
    IIocpTask* GetTask() override {
      task_->AddRef();
      return task_;
    }
    IIocpTask* task() const { return task_; }

   private:
    IIocpTask* task_;
  };

  // Drops the list's reference on jobs that were never fired or removed.
  ~Scheduler() {
    for (Job* j : pending_) j->Release();
  }
  // The service passes its time-out negated (50000000 arrives as -50000000), so here a value of 0
  // or more counts as due now. The new job's first reference goes to the caller through out; a
  // pending job gets a second one for the list.
  TqErr AddJob(IIocpTask* task, const int64_t* requested, int32_t, ISchJob** out) override {
    auto* job = new Job(task);
    requests.push_back(*requested);
    if (*requested >= 0) {
      task->Run(nullptr);
    } else {
      std::lock_guard<std::mutex> g(lock_);
      job->AddRef();
      pending_.push_back(job);
    }
    *out = job;
    return 0;
  }
  // Drops the list's reference and counts the removal; a job that is no longer listed (fired, or
  // run at once) is ignored.
  void RemoveJob(ISchJob* job) override {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (*it == job) {
        (*it)->Release();
        pending_.erase(it);
        ++removed;
        return;
      }
    }
  }
  // Fires every pending job (as the pool would run them).
  void fireAll() {
    std::vector<Job*> due;
    {
      std::lock_guard<std::mutex> g(lock_);
      due.swap(pending_);
    }
    for (Job* j : due) {
      j->task()->Run(nullptr);
      j->Release();
    }
  }
  size_t pending() {
    std::lock_guard<std::mutex> g(lock_);
    return pending_.size();
  }
  // Every requested time, in call order.
  std::vector<int64_t> requests;
  int removed = 0;

 private:
  std::mutex lock_;
  std::vector<Job*> pending_;
};

struct Node;

// link is the receiver's link back to the sender; push takes a reference on it and pump releases
// it after processing.
struct Delivery {
  Node* to;
  uint32_t type;
  std::string body;
  uint32_t flags;
  IMsgConnection* link;  // referenced, or null
};

// The network between the test's routers: LLMsgs wait here until the test pumps them.
struct Wire {
  std::mutex lock;
  std::deque<Delivery> queue;
  // Node name to Node, used to route by the node part of an address.
  std::map<std::string, Node*> nodes;
  // Copies the body, so the caller's buffer may go away before the pump.
  void push(Node* to, uint32_t type, const void* body, uint32_t size, uint32_t flags,
            IMsgConnection* link) {
    if (link) link->AddRef();
    std::lock_guard<std::mutex> g(lock);
    queue.push_back({to, type, std::string(static_cast<const char*>(body), size), flags, link});
  }
  int pump();
};

// The link at owner that leads to peer.
class Link final : public tqtest::NullLink {
 public:
  // Fixed identity values; clearing loggedIn makes the link look gone to the service.
  Link(Wire* wire, Node* owner, Node* peer) : wire_(wire), owner_(owner), peer_(peer) {}
  uint64_t GetLUID() override { return 77; }
  bool IsOutgoing() override { return true; }
  const char* GetHost(char* buf, uint32_t len) override {
    std::snprintf(buf, len, "127.0.0.1");
    return buf;
  }
  uint32_t GetPort() override { return 7001; }
  // Queues on the peer with the peer's link back to this owner.
  TqErr SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs*, uint32_t flags) override;
  TqErr PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) override {
    return SendLLMsg(type, body, len, nullptr, flags);
  }
  uint32_t IsLoggedIn() override { return loggedIn; }
  uint32_t loggedIn = 1;
  int sends = 0;

 private:
  Wire* wire_;
  Node* owner_;
  Node* peer_;
};

// One record per Router::PostLLMsg call, kept even when postResult fails the post.
struct Posted {
  std::string address;
  uint32_t type;
  std::string body;
  uint32_t flags;
};

struct Router final : tqtest::NullRouter {
  Router(Node* node, Wire* wire) : node(node), wire(wire) {}
  TqErr GetRouterAddress(char* buffer, uint32_t* size) override;
  // Maps any address to "<node>.router", so "B.app" gives "B.router".
  TqErr GetRouterAddressOf(const char* address, char* buffer, uint32_t size) override {
    std::snprintf(buffer, size, "%s.router", nodeOf(address).c_str());
    return 0;
  }
  TqErr PostLLMsg(const char* address, uint32_t type, const void* body, uint32_t size,
                  uint32_t flags) override;
  TqErr PostIfForeign(const char* address, uint32_t type, const void* body, uint32_t size,
                      uint32_t flags) override;
  TqErr GetRoute(const char* address, IMsgConnection** link, uint32_t* kind) override;
  Node* node;
  Wire* wire;
  std::vector<Posted> posted;
  TqErr postResult = 0;
};

// info is a copy of the ReplyRequestInfo the service passed, so get can hand it back to GetSendId,
// GetOrigAddress, PostReplyFor or ReSendFor after that call has returned; type reads the
// LLMsgHeader at its start.
struct Request {
  std::string info;  // the ReplyRequestInfo bytes
  std::string block;
  IMsgConnection* link;
  uint32_t type() const {
    LLMsgHeader h;
    NS_TqSys::loadLLMsgHeader(info.data(), &h);
    return h.type;
  }
  const ReplyRequestInfo* get() const {
    return reinterpret_cast<const ReplyRequestInfo*>(info.data());
  }
};

// AddTypeProc records the registered range and answers addResult, which can make module creation
// fail.
struct Host final : tqtest::NullModuleServices {
  IRouter* GetRouter() override { return router; }
  IScheduler* GetScheduler() override { return scheduler; }
  TqErr AddTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc*) override {
    ranges.push_back({from, to});
    return addResult;
  }
  // Where the service delivers a request; the check asserts the header is the ReplyRequestInfo
  // that is current during the call.
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link) override {
    EXPECT_EQ(ReplyRequestScope::IsCurrent(header), reinterpret_cast<const ReplyRequestInfo*>(header));
    std::lock_guard<std::mutex> g(lock);
    requests.push_back({std::string(reinterpret_cast<const char*>(header), sizeof(ReplyRequestInfo)),
                        std::string(static_cast<const char*>(body), header->size), link});
    return 0;
  }
  // The local reply path: builds a header and hands the message straight to this node's service,
  // counting in raws.
  TqErr ProcessLLMsgRaw(uint32_t type, const void* body, uint32_t size, IMsgConnection* link,
                        uint32_t flags) override {
    LLMsgHeader h;
    h.Init(type, size, flags);
    ++raws;
    return service->ProcessLLMsg(&h, body, link);
  }
  IRouter* router = nullptr;
  IScheduler* scheduler = nullptr;
  ReplyService* service = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  TqErr addResult = 0;
  std::mutex lock;
  std::vector<Request> requests;
  int raws = 0;
};

// Registers itself in the wire by name and gives its host the router and scheduler before it
// creates the service on that host.
struct Node {
  Node(const std::string& name, Wire* wire, Scheduler* scheduler)
      : name(name), wire(wire), router(this, wire) {
    host.router = &router;
    host.scheduler = scheduler;
    wire->nodes[name] = this;
    service = new ReplyService(&host);
    host.service = service;
  }
  // Deletes the service before releasing the links it may still reference.
  ~Node() {
    delete service;
    for (auto& [peer, link] : links) link->Release();
  }
  // Creates the link on first use and keeps its reference in links, so each peer always gets the
  // same Link and tests can read sends or clear loggedIn on it.
  Link* linkTo(Node* peer) {
    Link*& l = links[peer->name];
    if (!l) l = new Link(wire, this, peer);
    return l;
  }
  std::string name;
  Wire* wire;
  Router router;
  Host host;
  ReplyService* service;
  std::map<std::string, Link*> links;
  std::vector<TqErr> results;  // of the LLMsgs pumped to this node
};

TqErr Link::SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs*, uint32_t flags) {
  // The peer's link back to the owner travels along, so the receiver can answer on the link the
  // request came on.
  ++sends;
  wire_->push(peer_, type, body, len, flags, peer_->linkTo(owner_));
  return 0;
}

// Pops under the lock but processes outside it, since processing may push more; it runs until the
// queue is empty, so one pump also carries a reply across a transit node. Returns the number of
// LLMsgs delivered.
int Wire::pump() {
  int n = 0;
  for (;;) {
    Delivery d;
    {
      std::lock_guard<std::mutex> g(lock);
      if (queue.empty()) return n;
      d = queue.front();
      queue.pop_front();
    }
    LLMsgHeader h;
    h.Init(d.type, static_cast<uint32_t>(d.body.size()), d.flags);
    d.to->results.push_back(d.to->service->ProcessLLMsg(&h, d.body.data(), d.link));
    if (d.link) d.link->Release();
    ++n;
  }
}

// Writes "<name>.router" and sets size with the NUL counted: "A" gives 1 + 8 = 9.
TqErr Router::GetRouterAddress(char* buffer, uint32_t* size) {
  std::snprintf(buffer, *size, "%s.router", node->name.c_str());
  *size = static_cast<uint32_t>(node->name.size() + 8);
  return 0;
}

// Records the post first, then fails with postResult when one is set. An own-node address is
// queued back to this node without a link; a known node goes over the link to it; an unknown node
// gives 0x3000.
TqErr Router::PostLLMsg(const char* address, uint32_t type, const void* body, uint32_t size,
                        uint32_t flags) {
  posted.push_back({address, type, std::string(static_cast<const char*>(body), size), flags});
  if (postResult) return postResult;
  std::string n = nodeOf(address);
  if (n == node->name) {
    wire->push(node, type, body, size, flags, nullptr);  // processed on this router
    return 0;
  }
  auto it = wire->nodes.find(n);
  if (it == wire->nodes.end()) return 0x3000;
  node->linkTo(it->second)->SendLLMsg(type, body, size, nullptr, flags);
  return 0;
}

// Answers 0 for the own node or an empty node part; a foreign address is posted and success
// answers 0x3002, which the transit test sees as M's result.
TqErr Router::PostIfForeign(const char* address, uint32_t type, const void* body, uint32_t size,
                            uint32_t flags) {
  std::string n = nodeOf(address);
  if (n.empty() || n == node->name) return 0;
  TqErr e = PostLLMsg(address, type, body, size, flags);
  return e ? e : 0x3002;
}

// Hands out a referenced link to a known foreign node, with kind 4; the own node gives 0x3003 and
// an unknown node 0x3000, both without a link.
TqErr Router::GetRoute(const char* address, IMsgConnection** link, uint32_t* kind) {
  *link = nullptr;
  std::string n = nodeOf(address);
  if (n == node->name) return 0x3003;
  auto it = wire->nodes.find(n);
  if (it == wire->nodes.end()) return 0x3000;
  *link = node->linkTo(it->second);
  (*link)->AddRef();
  if (kind) *kind = 4;
  return 0;
}

// The requester: how its request ended.
class Callback final : public tq::RefCounted<IReplyCallback> {
 public:
  // Records the reply and answers replyResult; fromLink tells whether the reply came with a link.
  TqErr Reply(const LLMsgHeader* header, const void* block, IMsgConnection* link) override {
    std::lock_guard<std::mutex> g(lock_);
    ++replies;
    replyType = header->type;
    reply.assign(static_cast<const char*>(block), header->size);
    fromLink = link != nullptr;
    return replyResult;
  }
  TqErr ReplyFailed(TqErr code, const uint64_t* sendId) override {
    std::lock_guard<std::mutex> g(lock_);
    ++failures;
    failCode = code;
    failId = *sendId;
    return 0;
  }
  int endings() {
    std::lock_guard<std::mutex> g(lock_);
    return replies + failures;
  }
  int replies = 0, failures = 0;
  uint32_t replyType = 0;
  std::string reply;
  bool fromLink = false;
  TqErr failCode = 0;
  uint64_t failId = 0;
  TqErr replyResult = 0;

 private:
  std::mutex lock_;
};

using CallbackPtr = std::unique_ptr<Callback, void (*)(Callback*)>;
// Refcounted, so ownership is a Release on scope exit rather than delete.
CallbackPtr callback() {
  return CallbackPtr(new Callback, [](Callback* c) { c->Release(); });
}

// A message block with Tq_From (none when from is null) and a body.
std::string block(const char* from, const char* body) {
  TqMessage* m = nullptr;
  TqMsgCreateMessage(&m);
  if (from) TqMsgSetFieldStr(m, "Tq_From", from);
  TqMsgSetBodyStr(m, body);
  size_t size = 0;
  TqMsgGetMessageBlockSize(m, &size);
  std::string b(size, '\0');
  TqMsgSaveMessageToBlock(m, b.data(), size);
  TqMsgFreeMessage(m);
  return b;
}

// Little-endian pieces of the expected wire bytes, written from the message layout.
void le(std::string* s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}
void text(std::string* s, const std::string& t) {
  // The length counts the NUL: "A.router" is written as 9, the 8 characters and a NUL.
  le(s, t.size() + 1, 4);
  s->append(t);
  s->push_back('\0');
}
void bytes(std::string* s, const std::string& b) {
  // A length without terminator, then the raw bytes.
  le(s, b.size(), 4);
  s->append(b);
}

// The LLT_ROUTED_SEND body: id (8), delivery type (4), origin and destination as texts, time-out
// (8), then the block. Used both for expected bytes and to inject requests.
std::string routedSend(uint64_t id, uint32_t type, const std::string& origin,
                       const std::string& destination, int64_t timeout, const std::string& b) {
  std::string s;
  le(&s, id, 8);
  le(&s, type, 4);
  text(&s, origin);
  text(&s, destination);
  le(&s, static_cast<uint64_t>(timeout), 8);
  bytes(&s, b);
  return s;
}

class Reply : public tqtest::ProcessLogTest {
 protected:
  // A and B share one wire and one scheduler; C is made only by the tests that need it.
  void SetUp() override {
    tqtest::ProcessLogTest::SetUp();
    a = std::make_unique<Node>("A", &wire, &scheduler);
    b = std::make_unique<Node>("B", &wire, &scheduler);
  }
  void TearDown() override {
    // Delivers what is still queued, which releases the queued link references before the nodes
    // go.
    wire.pump();
    a.reset();
    b.reset();
    c.reset();
    tqtest::ProcessLogTest::TearDown();
  }
  // A sends to address; returns the send's result and the id.
  std::pair<TqErr, uint64_t> send(Node* from, const char* address, Callback* cb,
                                  int64_t timeout = 50000000, uint32_t type = 0x4008,
                                  const std::string& blk = block("A.prog", "ask")) {
    // Flags 3 for every send; the defaults are a 50000000 time-out, delivery type 0x4008 and a
    // block from "A.prog".
    uint64_t id = 0;
    TqErr e = from->service->SendNew(address, blk.data(), static_cast<uint32_t>(blk.size()),
                                     timeout, type, cb, &id, 3);
    return {e, id};
  }

  Wire wire;
  Scheduler scheduler;
  std::unique_ptr<Node> a, b, c;
};

// ----------------------------------------------------------------------------- tests

TEST_F(Reply, SendIdsCountUpFromOneAboveTheRunStamp) {
  uint64_t first = 0, second = 0;
  ASSERT_EQ(a->service->NewSendId(&first), 0u);
  ASSERT_EQ(a->service->NewSendId(&second), 0u);
  // The high 32 bits count up from 1 per id; the low 32 bits are always the run stamp.
  EXPECT_EQ(first >> 32, 1u);
  EXPECT_EQ(second >> 32, 2u);
  EXPECT_EQ(static_cast<uint32_t>(first), a->service->runStamp());
  EXPECT_EQ(static_cast<uint32_t>(second), a->service->runStamp());
  EXPECT_TRUE(logged({"RouteReply v 2.00 created"}));
}

TEST_F(Reply, RegistryEntryMakesTheModuleWithItsTypeRange) {
  Host host;
  Router router(a.get(), &wire);
  host.router = &router;
  tq::CServiceDriver driver;
  ASSERT_TRUE(driver.Load(":RouterReply:"));
  // Loads the module by its registry name; it registers the whole 0x3000 to 0x3FFF range once.
  auto* service = driver.GetServiceAs<IReplyService>(&host, {15, 1}, {2, 0});
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(host.ranges.size(), 1u);
  EXPECT_EQ(host.ranges[0], std::make_pair(0x3000u, 0x3FFFu));
  driver.Unload();

  // A refused registration fails the creation.
  Host refusing;
  refusing.addResult = 2;
  tq::CServiceDriver second;
  ASSERT_TRUE(second.Load(":RouterReply:"));
  EXPECT_EQ(second.GetServiceAs<IReplyService>(&refusing, {15, 1}, {2, 0}), nullptr);
}

TEST_F(Reply, RequestTravelsToTheDestinationAndTheReplyBack) {
  auto cb = callback();
  std::string request = block("A.prog", "ask");
  auto [e, id] = send(a.get(), "B.app", cb.get(), 50000000, 0x4008, request);
  ASSERT_EQ(e, 0u);
  // The time-out reaches the scheduler negated.
  EXPECT_EQ(scheduler.requests.back(), -50000000);

  // The LLT_ROUTED_SEND bytes, to B's router, the routing bits cleared.
  ASSERT_EQ(a->router.posted.size(), 1u);
  const Posted& p = a->router.posted[0];
  EXPECT_EQ(p.address, "B.router");
  EXPECT_EQ(p.type, 0x3000u);
  EXPECT_EQ(p.flags, 0u);
  EXPECT_EQ(p.body, routedSend(id, 0x4008, "A.router", "B.app", 50000000, request));
  EXPECT_TRUE(logged({"Send sent; id 0x", "to_addr 'B.router'"}));

  // B hands the request to the module of its delivery type with a ReplyRequestInfo.
  ASSERT_EQ(wire.pump(), 1);
  EXPECT_EQ(b->results.back(), 0u);
  ASSERT_EQ(b->host.requests.size(), 1u);
  const Request& r = b->host.requests[0];
  EXPECT_EQ(r.type(), 0x4008u);
  EXPECT_EQ(r.block, request);
  LLMsgHeader h;
  NS_TqSys::loadLLMsgHeader(r.info.data(), &h);
  EXPECT_EQ(h.sign, NS_TqSys::kLLSign);
  EXPECT_EQ(h.size, request.size());
  uint64_t got = 0;
  EXPECT_EQ(b->service->GetSendId(r.get(), &got), 0u);
  EXPECT_EQ(got, id);
  char origin[1025];
  EXPECT_EQ(b->service->GetOrigAddress(r.get(), origin, sizeof origin), 0u);
  EXPECT_STREQ(origin, "A.router");
  // A buffer of 8 cannot hold the 9 bytes, and the call fails.
  EXPECT_EQ(b->service->GetOrigAddress(r.get(), origin, 8), 7u);  // "A.router" + NUL is 9
  EXPECT_EQ(b->service->GetOrigAddress(nullptr, origin, sizeof origin), 2u);
  EXPECT_EQ(b->service->openDestinationJobs(), 1u);

  // The answer goes back on the link the request came on.
  std::string answer = block("B.app", "answer");
  ASSERT_EQ(b->service->PostReplyFor(answer.data(), static_cast<uint32_t>(answer.size()), r.get(), 0),
            0u);
  EXPECT_EQ(b->service->openDestinationJobs(), 0u);
  // One send on B's link to A: the reply took the request's link, not a router post.
  EXPECT_EQ(b->linkTo(a.get())->sends, 1);
  ASSERT_EQ(wire.pump(), 1);
  EXPECT_EQ(cb->replies, 1);
  // The reply arrives with the routed-reply type that the late-reply test also pushes.
  EXPECT_EQ(cb->replyType, 0x3001u);
  EXPECT_EQ(cb->reply, answer);
  EXPECT_TRUE(cb->fromLink);
  EXPECT_EQ(a->service->openOriginJobs(), 0u);
  EXPECT_EQ(scheduler.pending(), 0u);

  // A second reply finds no job at either end.
  EXPECT_EQ(b->service->PostReply(answer.data(), 4, &id, 0), kOrigNotFound);
  EXPECT_TRUE(logged({"warning", "Destination reply-job was not found; id 0x"}));
  // The origin job left the scheduler when the reply ended it, so firing ends nothing more.
  scheduler.fireAll();
  EXPECT_EQ(cb->endings(), 1);
}

TEST_F(Reply, RequestToTheOwnNodeIsAnsweredLocally) {
  auto cb = callback();
  auto [e, id] = send(a.get(), "A.app", cb.get());
  ASSERT_EQ(e, 0u);
  // Even a request to the own node is posted to its router; the wire brings it back without a
  // link.
  EXPECT_EQ(a->router.posted.at(0).address, "A.router");
  wire.pump();
  ASSERT_EQ(a->host.requests.size(), 1u);
  EXPECT_EQ(a->host.requests[0].link, nullptr);
  std::string answer = block("A.app", "local");
  ASSERT_EQ(a->service->PostReply(answer.data(), static_cast<uint32_t>(answer.size()), &id, 0), 0u);
  EXPECT_EQ(a->host.raws, 1);  // 0x3001 processed here
  EXPECT_EQ(cb->replies, 1);
  EXPECT_EQ(cb->reply, answer);
  EXPECT_FALSE(cb->fromLink);
}

TEST_F(Reply, ReplyTakesTheRouteWhenTheRequestLinkHasGone) {
  auto cb = callback();
  auto [e, id] = send(a.get(), "B.app", cb.get());
  ASSERT_EQ(e, 0u);
  wire.pump();
  // With the request's link logged out the reply must find its way through the router.
  b->linkTo(a.get())->loggedIn = 0;
  std::string answer = block("B.app", "late");
  ASSERT_EQ(b->service->PostReply(answer.data(), static_cast<uint32_t>(answer.size()), &id, 0), 0u);
  wire.pump();
  EXPECT_EQ(cb->replies, 1);
}

TEST_F(Reply, OriginTimeOutEndsTheRequestAndALateReplyIsDropped) {
  auto cb = callback();
  auto [e, id] = send(a.get(), "B.app", cb.get(), 10000);
  ASSERT_EQ(e, 0u);
  wire.pump();
  // Both time-outs are pending only because B's job was made while the request was pumped.
  ASSERT_EQ(scheduler.pending(), 2u);  // the origin's and the destination's time-outs
  scheduler.fireAll();
  EXPECT_EQ(cb->failures, 1);
  EXPECT_EQ(cb->failCode, kTimeout);
  EXPECT_EQ(cb->failId, id);
  EXPECT_EQ(a->service->openOriginJobs(), 0u);
  EXPECT_EQ(b->service->openDestinationJobs(), 0u);

  // After the destination's time-out the reply finds no job there.
  std::string answer = block("B.app", "late");
  EXPECT_EQ(b->service->PostReply(answer.data(), static_cast<uint32_t>(answer.size()), &id, 0),
            kOrigNotFound);

  // A reply that still reaches the origin is dropped there.
  std::string late;
  // A routed reply body: id, origin text, then the block.
  le(&late, id, 8);
  text(&late, "A.router");
  bytes(&late, answer);
  wire.push(a.get(), 0x3001, late.data(), static_cast<uint32_t>(late.size()), 0, nullptr);
  wire.pump();
  EXPECT_EQ(a->results.back(), 0u);
  char expect[64];
  std::snprintf(expect, sizeof expect, "Source reply-job was not found; id 0x%llX",
                static_cast<unsigned long long>(id));
  EXPECT_TRUE(logged({"warning", expect}));
  EXPECT_EQ(cb->endings(), 1);
}

TEST_F(Reply, TimeOutOfZeroEndsTheRequestOnce) {
  // Due at once, the time-out runs before Send has stored its job: Send answers MQ:TIMEOUT
  // and the callback hears nothing.
  auto cb = callback();
  auto [e, id] = send(a.get(), "B.app", cb.get(), 0);
  EXPECT_EQ(e, kTimeout);
  EXPECT_EQ(scheduler.requests.back(), 0);
  EXPECT_EQ(cb->endings(), 0);
  EXPECT_TRUE(a->router.posted.empty());
  EXPECT_EQ(a->service->openOriginJobs(), 0u);
  auto cb2 = callback();
  // A negative time-out ends the same way.
  EXPECT_EQ(send(a.get(), "B.app", cb2.get(), -5).first, kTimeout);
}

TEST_F(Reply, FailedPostEndsNothingAndLeavesNoJob) {
  auto cb = callback();
  // The failed post ends the send with the router's code; no callback is called and its job is
  // gone, so firing ends nothing.
  a->router.postResult = 0x3000;
  EXPECT_EQ(send(a.get(), "Z.app", cb.get()).first, 0x3000u);
  EXPECT_EQ(a->service->openOriginJobs(), 0u);
  EXPECT_EQ(scheduler.pending(), 0u);
  scheduler.fireAll();
  EXPECT_EQ(cb->endings(), 0);
}

TEST_F(Reply, DestinationAddressLimits) {
  auto cb = callback();
  struct Case {
    size_t nodeLength;
    TqErr want;
  } cases[] = {{1017, 0}, {1018, 7}, {1020, 7}};
  for (const Case& c : cases) {
    a->router.postResult = 0x3000;  // keep the request from leaving
    std::string address(c.nodeLength, 'N');
    address += ".app";
    TqErr e = send(a.get(), address.c_str(), cb.get()).first;
    EXPECT_EQ(e, c.want ? c.want : 0x3000u) << c.nodeLength;
  }
  // An address without a node part goes to ".router".
  a->router.postResult = 0x3000;
  send(a.get(), ".app", cb.get());
  EXPECT_EQ(a->router.posted.back().address, ".router");
}

TEST_F(Reply, SenderCheckOfProgramRequests) {
  struct Case {
    const char* from;  // Tq_From of the request (null: none)
    uint32_t type;
    bool delivered;
    const char* line;
  } cases[] = {
      {"A.prog", 0x4008, true, nullptr},
      {"C.prog", 0x4008, false,
       "Drop the message because check addr_from failed; orig_addr 'A.router'; msg_addr "
       "'C.prog'; system_type 0x4008"},
      {nullptr, 0x4008, false, "Drop the message because couldn't get addr_from; system_type 0x4008"},
      {"C.prog", 0x6000, true, nullptr},
      {"C.prog", 0x8000, true, nullptr},
  };
  // Only delivery type 0x4008 checks Tq_From against the origin's node: "C.prog" from "A.router"
  // is dropped, and so is a block without Tq_From; 0x6000 and 0x8000 are delivered either way.
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    b->host.requests.clear();
    auto cb = callback();
    auto [e, id] = send(a.get(), "B.app", cb.get(), 50000000, c.type, block(c.from, "x"));
    ASSERT_EQ(e, 0u);
    wire.pump();
    EXPECT_EQ(b->results.back(), 0u);
    EXPECT_EQ(b->host.requests.size(), c.delivered ? 1u : 0u) << c.type;
    if (c.line) {
      EXPECT_TRUE(logged({"warning", c.line})) << c.line;
    }
    // A dropped request keeps its destination job until its time-out.
    EXPECT_EQ(b->service->openDestinationJobs(), 1u);
    scheduler.fireAll();
    EXPECT_EQ(cb->failures, 1);
  }
}

TEST_F(Reply, RoutedMessagesWithAnOverlongOriginAreDropped) {
  // 1025 characters plus NUL overflow the 1025-byte room, so both the routed send and the routed
  // reply are dropped and no destination job is made.
  std::string origin(1025, 'O');
  std::string blk = block("O.prog", "x");
  std::string send = routedSend(9, 0x6000, origin, "B.app", 10000000, blk);
  wire.push(b.get(), 0x3000, send.data(), static_cast<uint32_t>(send.size()), 0, nullptr);
  std::string reply;
  le(&reply, 9, 8);
  text(&reply, origin);
  bytes(&reply, blk);
  wire.push(b.get(), 0x3001, reply.data(), static_cast<uint32_t>(reply.size()), 0, nullptr);
  wire.pump();
  EXPECT_TRUE(b->host.requests.empty());
  EXPECT_EQ(b->service->openDestinationJobs(), 0u);
  EXPECT_TRUE(logged({"error", "Drop the message because orig_addr is too long"}));
  EXPECT_TRUE(logged({"error", "Drop the reply because orig_addr is too long"}));

  // 1024 characters still fit the request info.
  std::string fits = routedSend(10, 0x6000, std::string(1024, 'O'), "B.app", 10000000, blk);
  wire.push(b.get(), 0x3000, fits.data(), static_cast<uint32_t>(fits.size()), 0, nullptr);
  wire.pump();
  ASSERT_EQ(b->host.requests.size(), 1u);
  char origAddress[1025];
  EXPECT_EQ(b->service->GetOrigAddress(b->host.requests[0].get(), origAddress, 1025), 0u);
  EXPECT_EQ(std::strlen(origAddress), 1024u);
}

TEST_F(Reply, SecondRequestWithAnOpenSendIdIsDropped) {
  std::string blk = block("A.prog", "x");
  // The same open SendId twice: the second request finds the job in place and is dropped, leaving
  // one job and one pending time-out.
  std::string send = routedSend(0x100000001ull, 0x6000, "A.router", "B.app", 10000000, blk);
  for (int i = 0; i < 2; ++i)
    wire.push(b.get(), 0x3000, send.data(), static_cast<uint32_t>(send.size()), 0, nullptr);
  wire.pump();
  EXPECT_EQ(b->host.requests.size(), 1u);
  EXPECT_EQ(b->service->openDestinationJobs(), 1u);
  EXPECT_EQ(scheduler.pending(), 1u);
  EXPECT_TRUE(logged({"warning", "destination reply-job exists already; id 0x100000001"}));
  uint64_t id = 0x100000001ull;
  // The single job lets exactly one reply through.
  EXPECT_EQ(b->service->PostReply(blk.data(), static_cast<uint32_t>(blk.size()), &id, 0), 0u);
  EXPECT_EQ(b->service->PostReply(blk.data(), static_cast<uint32_t>(blk.size()), &id, 0),
            kOrigNotFound);
}

TEST_F(Reply, TransitRequestIsPassedOnUnchanged) {
  // M lies between A and B: it forwards the request and keeps no job.
  Node m("M", &wire, &scheduler);
  std::string blk = block("A.prog", "x");
  std::string send = routedSend(5, 0x4008, "A.router", "B.app", 10000000, blk);
  wire.push(&m, 0x3000, send.data(), static_cast<uint32_t>(send.size()), 0, nullptr);
  wire.pump();
  EXPECT_EQ(m.results.at(0), 0x3002u);
  EXPECT_EQ(m.service->openDestinationJobs(), 0u);
  ASSERT_EQ(m.router.posted.size(), 1u);
  EXPECT_EQ(m.router.posted[0].body, send);
  EXPECT_EQ(b->host.requests.size(), 1u);
}

TEST_F(Reply, ReSendCarriesTheRequestOnAndTheReplyReachesTheOrigin) {
  c = std::make_unique<Node>("C", &wire, &scheduler);
  auto cb = callback();
  std::string request = block("A.prog", "ask");
  auto [e, id] = send(a.get(), "B.svc", cb.get(), 30000000, 0x6000, request);
  ASSERT_EQ(e, 0u);
  wire.pump();
  ASSERT_EQ(b->host.requests.size(), 1u);
  // ReSendFor closes B's destination job and posts a new routed send to C's router that keeps A's
  // SendId, origin and time-out, passing the flags on unchanged.
  ASSERT_EQ(b->service->ReSendFor("C.svc", request.data(), static_cast<uint32_t>(request.size()),
                                  b->host.requests[0].get(), 0x0D00),
            0u);
  EXPECT_EQ(b->service->openDestinationJobs(), 0u);
  ASSERT_EQ(b->router.posted.size(), 1u);
  EXPECT_EQ(b->router.posted[0].address, "C.router");
  EXPECT_EQ(b->router.posted[0].flags, 0x0D00u);
  EXPECT_EQ(b->router.posted[0].body, routedSend(id, 0x6000, "A.router", "C.svc", 30000000, request));
  EXPECT_TRUE(logged({"ReSend sent; id 0x", "orig_addr 'A.router'; to_addr 'C.svc'"}));
  wire.pump();
  ASSERT_EQ(c->host.requests.size(), 1u);
  std::string answer = block("C.svc", "found");
  ASSERT_EQ(c->service->PostReplyFor(answer.data(), static_cast<uint32_t>(answer.size()),
                                     c->host.requests[0].get(), 0),
            0u);
  // C's reply is addressed to "A.router", so B forwards it as a transit node.
  wire.pump();  // C -> B (transit) -> A
  EXPECT_EQ(cb->replies, 1);
  EXPECT_EQ(cb->reply, answer);
  uint64_t none = 42;
  // An id with no destination job cannot be passed on.
  EXPECT_EQ(b->service->ReSend("C.svc", nullptr, 0, 0x6000, &none, 0), kOrigNotFound);
}

TEST_F(Reply, ReplyAndTimeOutRacingEndEachRequestOnce) {
  // Each reply reaches A while every origin time-out fires on another thread; the state word must
  // let exactly one of the two end each request.
  constexpr int kRequests = 300;
  std::vector<CallbackPtr> cbs;
  std::vector<uint64_t> ids;
  std::string answer = block("B.app", "r");
  for (int i = 0; i < kRequests; ++i) {
    cbs.push_back(callback());
    auto [e, id] = send(a.get(), "B.app", cbs.back().get());
    ASSERT_EQ(e, 0u);
    ids.push_back(id);
  }
  wire.pump();
  for (uint64_t id : ids)
    ASSERT_EQ(b->service->PostReply(answer.data(), static_cast<uint32_t>(answer.size()), &id, 0),
              0u);
  // The replies reach A while the origin time-outs fire on another thread.
  std::thread timeouts([this] { scheduler.fireAll(); });
  wire.pump();
  timeouts.join();
  for (auto& cb : cbs) EXPECT_EQ(cb->endings(), 1);
  EXPECT_EQ(a->service->openOriginJobs(), 0u);
}

}  // namespace
