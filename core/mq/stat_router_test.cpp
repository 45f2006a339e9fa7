/*
 * Tests the statistics plug-in through its two C entry points and the pseudo connection it
 * registers with a router. Fakes take the host's place (sequence numbers, a user that records
 * posted replies, and a queue in place of the dedicated thread), the router's (node name,
 * administrator set, the captured connection) and a byte buffer's. Request blocks are built with
 * the message library and, where needed, wrapped in an LLMsg header. The fixture gets the service,
 * starts it on the fake router and keeps the registered connection. Each test sends through that
 * connection, drains the queued calls and checks the replies and the captured log lines.
 */
#include "core/mq/stat_router.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/mq/ll_msg.h"
#include "core/mq/stat_query.h"
#include "core/testing/stat.h"
#include "testing/router_doubles.h"

// The tests reach the plug-in only through these two functions; GetService fills service with an
// object that the tests cast to IStat.
extern "C" bool GetService(IModuleServices* host, void** service);
extern "C" void FreeService(void* service);

namespace NS_TqSys::NS_Stat {
namespace {

struct FakeUser : tqtest::NullUser {
  // Records a duplicate rather than the caller's pointer, so each recorded reply is owned here and
  // freed in the destructor; the returned code is result, which a test sets to make posting fail.
  TqErr TqMsgPostReply(TqMessage* reply) override {
    TqMessage* copy = nullptr;
    TqMsgDuplicateMessageHandle(reply, &copy);
    replies.push_back(copy);
    return result;
  }
  ~FakeUser() {
    for (TqMessage* m : replies) TqMsgFreeMessage(m);
  }
  TqErr result = 0;
  std::vector<TqMessage*> replies;
};

struct FakeHost : tqtest::NullModuleServices {
  IUser* GetUser() override { return &user; }
  // Pre-increments from 40, so the first value handed out is 41, the LUID the PseudoConnection
  // test expects.
  uint64_t NextSequence() override { return ++sequence; }
  // Takes a reference and queues the call instead of running it, so nothing runs until Drain and a
  // test can check the state before and after the dedicated thread's work.
  int32_t CallInDedicatedThread(ICallInDeducatedThread* call) override {
    call->AddRef();
    queued.push_back(call);
    return 1;
  }
  // The dedicated thread's work: run and release every queued call.
  void Drain() {
    for (ICallInDeducatedThread* call : queued) {
      call->Run();
      call->Release();
    }
    queued.clear();
  }
  // Runs and releases whatever a test left queued, so every reference taken in
  // CallInDedicatedThread is given back.
  ~FakeHost() { Drain(); }
  FakeUser user;
  uint64_t sequence = 40;
  std::vector<ICallInDeducatedThread*> queued;
};

struct FakeRouter : tqtest::NullRouter {
  TqErr GetNodeName(char* buffer, uint32_t* size) override {
    // The size counts the terminating NUL: "ROUTERNODE" needs 11 bytes, and a smaller *size gets
    // BUFFER_TOO_SMALL with nothing written.
    if (*size < node.size() + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
    std::memcpy(buffer, node.c_str(), node.size() + 1);
    *size = static_cast<uint32_t>(node.size() + 1);
    return 0;
  }
  // Keeps the registered connection with a reference of its own, released in the destructor; the
  // fixture reads it back as link_.
  TqErr RegisterVirtualConnection(IMsgConnection* l, const char* name) override {
    l->AddRef();
    link = l;
    appName = name;
    return 0;
  }
  // An exact set lookup, in which "ADMIN" is the only name listed.
  bool IsAdmin(const char* name) override { return admins.count(name) != 0; }
  ~FakeRouter() {
    if (link) link->Release();
  }
  std::string node = "ROUTERNODE";
  std::set<std::string> admins{"ADMIN"};
  IMsgConnection* link = nullptr;
  std::string appName;
};

// Counts Enter and Leave separately, so a test can see a lock being left without having been
// entered.
struct CountingCs : ICs {
  void Enter() override { ++entered; }
  void Leave() override { ++left; }
  int entered = 0;
  int left = 0;
};

// Only GetData and GetLength carry real data. AddRef and Release count nothing, and the writing
// methods change nothing and return the nonzero code 5.
struct Buffer : IBytesWLenPriority {
  explicit Buffer(std::string b) : bytes(std::move(b)) {}
  int32_t AddRef() override { return 2; }
  int32_t Release() override { return 1; }
  TqErr CopyFrom(const IBytesWLen*) override { return 5; }
  TqErr Assign(const void*, uint32_t) override { return 5; }
  TqErr Assign2(const void*, uint32_t) override { return 5; }
  uint8_t* GetData() override { return reinterpret_cast<uint8_t*>(bytes.data()); }
  uint32_t GetLength() override { return static_cast<uint32_t>(bytes.size()); }
  TqErr Alloc(uint32_t) override { return 5; }
  void Free() override {}
  TqErr Resize(uint32_t) override { return 5; }
  uint8_t GetPriority() override { return 0; }
  void SetPriority(uint8_t) override {}
  std::string bytes;
};

// Builds a serialized request carrying the category (left out when null), the sender, the
// plug-in's address under the router's node, send id 77 and the query as its body; the tests later
// check for reply id 77.
std::string requestBlock(const char* from, const char* query, const char* category = "Tq_MQ_STAT") {
  TqMessage* m = nullptr;
  EXPECT_EQ(TqMsgCreateMessage(&m), 0u);
  if (category) TqMsgSetFieldStr(m, "Tq_Category", category);
  TqMsgSetFieldStr(m, "Tq_From", from);
  TqMsgSetFieldStr(m, "Tq_To", "ROUTERNODE.@MQ_STAT@");
  TqMsgSetFieldUINT64(m, "Tq_SendId", 77);
  // The body includes the query's terminating NUL, which replyBody strips again.
  TqMsgSetBody(m, query, std::strlen(query) + 1);
  size_t size = 0;
  TqMsgGetMessageBlockSize(m, &size);
  std::string block(size, '\0');
  TqMsgSaveMessageToBlock(m, block.data(), size);
  TqMsgFreeMessage(m);
  return block;
}

// Prepends an LLMsg header of the given type and body length, because SendBuffer and PostBuffer
// take whole LLMsgs rather than bare message blocks.
std::string llmsg(uint32_t type, const std::string& body) {
  LLMsgHeader h;
  h.Init(type, static_cast<uint32_t>(body.size()), 0);
  std::string out(kLLHeaderSize, '\0');
  storeLLMsgHeader(h, out.data());
  return out + body;
}

std::string replyBody(TqMessage* m) {
  const void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(TqMsgGetBody(m, &data, &size), 0u);
  // Drops the last byte, the NUL the body carries; an empty body gives "".
  return size ? std::string(static_cast<const char*>(data), size - 1) : "";
}

int32_t replyType(TqMessage* m) {
  // If the field is missing, -1 is left in type and the expectation fails.
  int32_t type = -1;
  EXPECT_EQ(TqMsgCopyFieldINT32(m, "Tq_Type", &type), 0u);
  return type;
}

class StatPluginTest : public stattest::ProcessLogFixture {
 protected:
  // The log fixture starts first so that the plug-in's lines are captured. The checks after
  // OnRouterStarted stop the test before link_ could be used while null.
  void SetUp() override {
    ProcessLogFixture::SetUp();
    ASSERT_TRUE(GetService(&host_, &service_));
    stat_ = static_cast<IStat*>(service_);
    ASSERT_EQ(stat_->OnRouterStarted(&router_), 0u);
    ASSERT_NE(router_.link, nullptr);
    link_ = router_.link;
  }
  // The service is freed before the queued calls run, and the log is closed last so lines from
  // those calls are still captured.
  void TearDown() override {
    FreeService(service_);
    host_.Drain();
    ProcessLogFixture::TearDown();
  }
  // Sends an LLT_SEND_MESSAGE through the registered connection, with no lock handed on.
  TqErr send(const std::string& body) {
    return link_->SendLLMsg(LLT_SEND_MESSAGE, body.data(), static_cast<uint32_t>(body.size()),
                            nullptr, 0);
  }

  FakeHost host_;
  FakeRouter router_;
  void* service_ = nullptr;
  IStat* stat_ = nullptr;
  IMsgConnection* link_ = nullptr;
};

// Only a caller at major 15, with a minor from 1 up and build 'r', is accepted.
TEST(StatPluginHandshake, VersionAndBuild) {
  FakeHost host;
  void* service = nullptr;
  ASSERT_TRUE(GetService(&host, &service));
  IMQPlugin* plugin = static_cast<IStat*>(service);
  struct Case {
    int32_t major, minor;
    char build;
    TqErr result;
  } cases[] = {
      {15, 1, 'r', 0},
      {15, 9, 'r', 0},
      {15, 0, 'r', TQERR_COMMON_INVALID_INTERFACE_VERSION},
      {16, 1, 'r', TQERR_COMMON_INVALID_INTERFACE_VERSION},
      {14, 1, 'x', TQERR_COMMON_INVALID_INTERFACE_VERSION},  // the version is checked first
      {15, 1, 'x', TQERR_COMMON_WRONG_BUILD},
  };
  // Every case also checks that the plug-in reports its own 7.1 'r', even when it refuses the
  // caller.
  for (const Case& c : cases) {
    int32_t major = 0, minor = 0;
    char build = 0;
    EXPECT_EQ(plugin->CheckVersion(c.major, c.minor, &major, &minor, c.build, &build), c.result)
        << c.major << "." << c.minor << c.build;
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(build, 'r');
  }
  FreeService(service);
}

// Only one service object is lent out at a time. Null arguments and a second request are refused,
// and once the object is freed the same object is handed out again.
TEST(StatPluginService, OneObjectAtATime) {
  FakeHost host;
  void* first = nullptr;
  void* second = nullptr;
  EXPECT_FALSE(GetService(nullptr, &first));
  EXPECT_FALSE(GetService(&host, nullptr));
  ASSERT_TRUE(GetService(&host, &first));
  EXPECT_FALSE(GetService(&host, &second));
  EXPECT_EQ(second, nullptr);
  FreeService(nullptr);  // does nothing
  EXPECT_FALSE(GetService(&host, &second));
  FreeService(first);
  ASSERT_TRUE(GetService(&host, &second));
  EXPECT_EQ(second, first);  // the service is the process's one registry
  FreeService(second);
}

TEST_F(StatPluginTest, PseudoConnection) {
  EXPECT_EQ(router_.appName, "@MQ_STAT@");
  EXPECT_EQ(link_->GetLUID(), 41u);  // the host's next sequence value
  char buf[32];
  EXPECT_STREQ(link_->GetHost(buf, sizeof buf), "(127.0.0.1)");
  EXPECT_STREQ(link_->GetHost(buf, 5), "(127");
  link_->GetOpposAddr(buf, sizeof buf);
  EXPECT_STREQ(buf, "@MQ_STAT@");
  link_->GetOpposAddr(buf, 3);
  EXPECT_STREQ(buf, "@M");
  EXPECT_FALSE(link_->IsOutgoing());
  EXPECT_FALSE(link_->IsDefault());
  EXPECT_EQ(link_->GetPort(), 0u);
  EXPECT_EQ(link_->IsLoggedIn(), 1u);

  // Every lock handed on to the connection is left, also when the slot refuses the call.
  CountingCs lock;
  EXPECT_EQ(link_->Connect(&lock), 0u);
  link_->Close(true, false, &lock);
  // A length of 0x7FFFFFFF is refused as too large, yet the lock is still left.
  EXPECT_EQ(link_->SendLLMsg(0x1234, "x", 0x7FFFFFFF, &lock, 0), TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(link_->SendBuffer(nullptr, &lock), TQERR_COMMON_WRONG_ARGUMENTS);
  // Connect, Close, SendLLMsg and SendBuffer each left the lock once, and none of them entered it.
  EXPECT_EQ(lock.left, 4);
  EXPECT_EQ(lock.entered, 0);
  EXPECT_EQ(link_->PostLLMsg(0x1234, "x", 0x7FFFFFFF, 0), TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(link_->PostBuffer(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(link_->PostLLMsg(0x1234, "x", 1, 0), 0u);  // other types are ignored
}

TEST_F(StatPluginTest, AdministratorRequestIsAnsweredFromTheDedicatedThread) {
  EXPECT_EQ(send(requestBlock("ADMIN.tool", "GET STATS")), 0u);
  EXPECT_TRUE(host_.user.replies.empty());  // nothing is sent on the request's thread
  ASSERT_EQ(host_.queued.size(), 1u);
  // The reply is posted only when the queued call runs.
  host_.Drain();
  ASSERT_EQ(host_.user.replies.size(), 1u);
  TqMessage* reply = host_.user.replies[0];
  EXPECT_EQ(replyType(reply), 0);
  EXPECT_EQ(replyBody(reply).rfind(stattest::kStatsHeader, 0), 0u);
  uint64_t replyId = 0;
  EXPECT_EQ(TqMsgCopyFieldUINT64(reply, "Tq_ReplyId", &replyId), 0u);
  EXPECT_EQ(replyId, 77u);
  // Request ids count from 1.
  EXPECT_TRUE(logged({";MQ_stat_router;;", "Reply successfully posted; to 'ADMIN.tool'; id 1"}));

  // The router's own node is let in as well; request numbers count from the plug-in's start.
  EXPECT_EQ(send(requestBlock("ROUTERNODE.tool", "GET MODULES")), 0u);
  // A failed post is logged as an error that carries the request's id, here 2.
  host_.user.result = TQERR_MQ_TIMEOUT;
  host_.Drain();
  EXPECT_TRUE(logged({";MQ_stat_router;error;", "Reply posting error; id 2"}));
}

TEST_F(StatPluginTest, InvalidQueryIsAnsweredWithItsCode) {
  EXPECT_EQ(send(requestBlock("ADMIN.tool", "GET STATS 1 2 3 4")), 0u);
  host_.Drain();
  ASSERT_EQ(host_.user.replies.size(), 1u);
  TqMessage* reply = host_.user.replies[0];
  // The reply's body ends with the error's name, and its Tq_Type carries the numeric code.
  EXPECT_EQ(replyBody(reply), "Invalid query... \n; MQSTAT:INVALID_QUERY");
  EXPECT_EQ(static_cast<uint32_t>(replyType(reply)), TQERR_MQSTAT_INVALID_QUERY);
  EXPECT_TRUE(logged(
      {";MQ_stat_router;error;", "Invalid Query; category Tq_MQ_STAT; from ADMIN.tool"}));
}

TEST_F(StatPluginTest, RefusedAndBrokenRequests) {
  // A sender outside the administrators and the router's node is denied.
  EXPECT_EQ(send(requestBlock("STRANGER.tool", "GET STATS")), TQERR_MQ_ACCESS_DENY);
  EXPECT_EQ(send(requestBlock("ADMIN.tool", "GET STATS", nullptr)), kStatNoCategory);
  EXPECT_TRUE(logged({";MQ_stat_router;error;", "Invalid message category; from ADMIN.tool"}));
  // An empty LLMsg body is not a message block and gives an internal error.
  EXPECT_EQ(link_->SendLLMsg(LLT_SEND_MESSAGE, "", 0, nullptr, 0), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_TRUE(logged({"Couldn't create message from block; system_type 0x4008; flags 0x0"}));
  std::string junk = requestBlock("ADMIN.tool", "GET STATS");
  junk[7] = 'X';  // "ZORX": not a message block
  EXPECT_EQ(send(junk), TQERR_MSG_BAD_MESSAGE_SIGNATURE);
  EXPECT_TRUE(logged({"Couldn't create message from block; system_type 0x4008; body 05000000"}));
  // None of the refused requests queued work for the dedicated thread.
  EXPECT_TRUE(host_.queued.empty());
}

TEST_F(StatPluginTest, PostedRequestsAreDropped) {
  std::string block = requestBlock("ADMIN.tool", "GET STATS");
  // A posted LLMsg is logged with its type, its first body bytes and its flags, and is then
  // dropped.
  EXPECT_EQ(link_->PostLLMsg(LLT_MESSAGE, block.data(), static_cast<uint32_t>(block.size()), 3),
            0u);
  EXPECT_TRUE(host_.queued.empty());
  EXPECT_TRUE(logged({";MQ_stat_router;;",
                      "MQStat supports send-operations only; system_type 0x4004; body 05000000",
                      "; flags 0x3"}));

  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  // Each byte is shown as two upper-case hex digits.
  EXPECT_EQ(statBodyDump(bytes, 3), "01ABFF");
  std::string longBody(40, '\x7F');
  std::string expect;
  for (int i = 0; i < 34; ++i) expect += "7F";  // at most 34 bytes are shown
  // The 40 bytes give 68 hex characters, 34 bytes' worth.
  EXPECT_EQ(statBodyDump(longBody.data(), 40), expect);
}

TEST_F(StatPluginTest, BuffersCarryWholeLLMsgs) {
  Buffer ok(llmsg(LLT_SEND_MESSAGE, requestBlock("ADMIN.tool", "GET MODULES")));
  // Unlike a posted LLMsg, a posted buffer holding a whole LLT_SEND_MESSAGE queues work, just as a
  // sent one does.
  EXPECT_EQ(link_->SendBuffer(&ok, nullptr), 0u);
  EXPECT_EQ(link_->PostBuffer(&ok), 0u);
  EXPECT_EQ(host_.queued.size(), 2u);
  // A header whose size runs past the buffer is refused, not read beyond it.
  Buffer cut(ok.bytes.substr(0, ok.bytes.size() - 1));
  EXPECT_EQ(link_->PostBuffer(&cut), TQERR_COMMON_WRONG_ARGUMENTS);
  Buffer tiny(std::string(10, '\0'));
  // A buffer of ten zero bytes is refused with the same code.
  EXPECT_EQ(link_->PostBuffer(&tiny), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(StatPluginTest, FreeServiceDetachesTheHandler) {
  FreeService(service_);
  // The router still holds its connection; the registry no longer reaches the plug-in.
  EXPECT_EQ(stat_->OnRouterStarted(&router_), TQERR_COMMON_EXITCODE_FATAL);
  // The connection that was already registered keeps its LUID.
  EXPECT_EQ(link_->GetLUID(), 41u);
  void* again = nullptr;
  ASSERT_TRUE(GetService(&host_, &again));
  // Storing the new service lets TearDown free it.
  service_ = again;
}

}  // namespace
}  // namespace NS_TqSys::NS_Stat
