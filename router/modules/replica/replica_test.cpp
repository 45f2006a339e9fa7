/*
 * Tests the fast-link module end to end. A fixture loads it into a test host whose router node is
 * named after the process id, with an uplink "UP", a downlink "B" and local programs. An LRPCQ
 * client then plays the replication server's end of a channel. Records written by the client are
 * checked as the LLMsgs posted on the links, and refused greetings and bad records as logged
 * channel deletions followed by the router closing its end. Link closes and node-name changes are
 * checked by their effect on the channel count and the server, and helpers poll because channels
 * are served on their own threads.
 */
#include "router/modules/replica/replica.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/service_driver.h"
#include "common/wire/testing/fast_link_record_builder.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/module_host.h"
#include "testing/temp_dir.h"

namespace NS_RouterReplica {
namespace {

using hosttest::PostedLLMsg;
using hosttest::RecordingLink;
using replicatest::Rec;

// cond is tested before the deadline, every 5 ms, so a condition that holds just as the time runs
// out still yields true.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Keeps the link's recorded messages of one type in posting order; the tests index into this
// order.
std::vector<PostedLLMsg> ofType(RecordingLink* link, uint32_t type) {
  std::vector<PostedLLMsg> out;
  for (const PostedLLMsg& m : link->posted())
    if (m.type == type) out.push_back(m);
  return out;
}

// The four little-endian bytes of v, as the record builder writes a raw u32.
std::string le32(uint32_t v) { return Rec().raw32(v).bytes; }

// The body a destination must receive, written out from the message format.
std::string expectedBody(const std::string& routerAddress, const std::string& sender,
                         const std::string& common, const std::string& group) {
  // For "B.router" (8 characters) the prefix is the u32 9, then "B.router" and its NUL, then the
  // sender and its NUL with no length, then the common fields and the group bytes as written.
  return le32(static_cast<uint32_t>(routerAddress.size() + 1)) + routerAddress +
         std::string(1, '\0') + sender + std::string(1, '\0') + common + group;
}

// The replication server's end of a fast link, through the core's LRPCQ client.
class FastLinkClient {
 public:
  // The connect result is kept rather than asserted, so a test can expect a failure such as
  // TQERR_LRPCQ_NO_SERVER.
  explicit FastLinkClient(const std::string& server) {
    EXPECT_EQ(TqLRPCQCreate(&channel_), 0u);
    connected = TqLRPCQConnect(channel_, server.c_str(), 5000);
  }
  ~FastLinkClient() { TqLRPCQFree(channel_); }
  TqErr write(const std::string& packet) {
    return TqLRPCQWrite(channel_, packet.data(), static_cast<uint32_t>(packet.size()), 5000);
  }
  // Two packets, the name with its NUL and the version as a raw u32, in the order the channel
  // reads its handshake.
  void handshake(const std::string& name, uint32_t version) {
    EXPECT_EQ(write(name + std::string(1, '\0')), 0u);
    EXPECT_EQ(write(le32(version)), 0u);
  }
  // Whether the router closed its end (within a generous time).
  bool closedByRouter() {
    // Each read waits 50 ms and any data it returns is dropped; waitUntil bounds the whole at 15
    // s.
    return waitUntil([&] {
      const void* data = nullptr;
      uint32_t size = 0;
      return TqLRPCQRead(channel_, &data, &size, 50) == TQERR_LRPCQ_CLOSED;
    });
  }
  TqErr connected = 0;

 private:
  LrpcqChannel* channel_ = nullptr;
};

class Replica : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    tqtest::ProcessLogTest::SetUp();
    // The process id in the node name gives each test process its own server name, kServerPrefix
    // followed by "FL<pid>".
    node = "FL" + std::to_string(getpid());
    // The default route "UP" is why messages for node C, which has no link of its own here, show
    // up on the uplink.
    std::string path = dir_.write("router.ini", "[routeinfo]\ntype=server\ndefault=UP\n");
    ASSERT_EQ(TqIniOpen(path.c_str()), 0u);
    host.makeRouter();
    ASSERT_TRUE(driver.Load(":RouterReplica:"));
    replica = driver.GetServiceAs<IRouterReplica>(&host, {15, 1}, {1, 0});
    ASSERT_NE(replica, nullptr);
    host.replica = replica;
    // The cast reaches ChannelCount and Running on the channel server, relying on the service
    // object being the RouterReplica itself.
    module = static_cast<RouterReplica*>(replica);
    // The node name is set here, which starts the fast-link server that the tests connect to by
    // serverName().
    ASSERT_EQ(host.router->SetNodeName(node.c_str(), 1), 0u);
    uplink = host.addLink(1, false, true, true, "UP");
    downlink = host.addLink(2, false, false, true, "B");
    server = host.addLocal(3, "srv");
    program = host.addLocal(4, "app");
    // This process is "srv" over the local queue; "app" is another process's, and "tcp" a
    // program over TCP whose socket no process here holds.
    server->SetPeerProcessId(static_cast<uint32_t>(getpid()));
    // Process id 1 is never this test process, so a channel greeting as "app" fails the holder
    // check.
    program->SetPeerProcessId(1);
    tcp = host.addLocal(5, "tcp");
  }
  void TearDown() override {
    // The module is stopped before it is unloaded, so its channels and listening thread end while
    // its code is still loaded.
    if (replica) replica->Stop();
    host.replica = nullptr;
    if (replica) driver.Unload();
    host.shutdown();
    TqIniClose();
    tqtest::ProcessLogTest::TearDown();
  }
  std::string serverName() const { return kServerPrefix + node; }
  // Brings the client's channel to its record loop: one record has come through.
  void forwarding(FastLinkClient& client) {
    client.handshake("srv", 12);
    // Counting first and waiting for one more lets the helper run after earlier records have
    // reached the same downlink.
    size_t before = ofType(downlink, kTypeReplFastLink).size();
    ASSERT_EQ(client.write(Rec().to("B.ready").end().bytes), 0u);
    ASSERT_TRUE(downlink->waitType(kTypeReplFastLink, before + 1));
  }
  std::string sender() const { return node + ".srv"; }
  // Waits until the channel is gone and the deletion was logged with that reason.
  bool deleted(const std::string& reason) {
    // Deletion runs on a pool thread, so the empty list and the log line are awaited together; the
    // reason has no closing quote, so a reason that starts with the given text matches.
    return waitUntil([&] {
      return module->server().ChannelCount() == 0 &&
             tqtest::LogCapture::logged({"Channel deleted;channelID 0x", "reason '" + reason});
    });
  }
  static std::string errReason(TqErr code) {
    return std::string("Recv thread got err ") + TqErrGetDescrStr(code);
  }

  tqtest::TempDir dir_{"replica"};
  hosttest::ModuleTestHost host;
  tq::CServiceDriver driver;
  IRouterReplica* replica = nullptr;
  RouterReplica* module = nullptr;
  std::string node;
  RecordingLink* uplink = nullptr;
  RecordingLink* downlink = nullptr;
  RecordingLink* server = nullptr;
  RecordingLink* program = nullptr;
  RecordingLink* tcp = nullptr;
};

TEST_F(Replica, OneRecordBecomesOneMessagePerDestination) {
  EXPECT_TRUE(tqtest::LogCapture::logged({"RouterReplica module v 1.00 loaded."}));
  FastLinkClient client(serverName());
  ASSERT_EQ(client.connected, 0u);
  client.handshake("srv", 12);
  Rec common;
  // Fields before the first Tq_To are common; each to() opens a group, and every group's message
  // carries all the common fields.
  common.u32(2, 7).fixed(4, std::string(16, 'k')).named("Tq_Name", "value").var(6, "rdi2");
  Rec g1, g2, g3;
  g1.to("B.one").var(3, "body-1").u32(12, 1);
  g2.to("C.two").var(3, "body-2");
  g3.to("B.three").var(3, "body-3").var(13, "token");
  ASSERT_EQ(client.write(common.bytes + g1.bytes + g2.bytes + g3.bytes + Rec().end().bytes), 0u);

  // "B.one" and "B.three" go out on the "B" link, while "C.two" takes the default route "UP".
  ASSERT_TRUE(downlink->waitType(kTypeReplFastLink, 2));
  ASSERT_TRUE(uplink->waitType(kTypeReplFastLink, 1));
  auto toB = ofType(downlink, kTypeReplFastLink);
  auto toC = ofType(uplink, kTypeReplFastLink);
  ASSERT_EQ(toB.size(), 2u);
  ASSERT_EQ(toC.size(), 1u);
  EXPECT_EQ(toB[0].flags, 1u);
  EXPECT_EQ(toB[0].body, expectedBody("B.router", sender(), common.bytes, g1.bytes));
  EXPECT_EQ(toB[1].body, expectedBody("B.router", sender(), common.bytes, g3.bytes));
  EXPECT_EQ(toC[0].flags, 1u);
  EXPECT_EQ(toC[0].body, expectedBody("C.router", sender(), common.bytes, g2.bytes));

  // Common fields and the end field send nothing, and the channel goes on.
  ASSERT_EQ(client.write(common.bytes + Rec().end().bytes), 0u);
  Rec g4;
  g4.to("B.four");
  ASSERT_EQ(client.write(g4.bytes + Rec().end().bytes), 0u);
  ASSERT_TRUE(downlink->waitType(kTypeReplFastLink, 3));
  // A record with groups but no common fields sends each group with an empty common part.
  EXPECT_EQ(ofType(downlink, kTypeReplFastLink)[2].body, expectedBody("B.router", sender(), "", g4.bytes));
  // The common-only record sent nothing on either link, and the channel stays open.
  EXPECT_EQ(ofType(uplink, kTypeReplFastLink).size(), 1u);
  EXPECT_EQ(module->server().ChannelCount(), 1u);
}

TEST_F(Replica, ERreplMessagesComeBackToProgramsOfThisNode) {
  FastLinkClient client(serverName());
  ASSERT_EQ(client.connected, 0u);
  client.handshake("srv", 100);
  EXPECT_TRUE(waitUntil([] {
    return tqtest::LogCapture::logged({"Start receiving ereplica msgs;channelID 0x", "'srv'"});
  }));
  Rec common, local, remote;
  common.u32(9, 100);
  // A destination on this node is routed back into this module and reaches the program as 0x12000,
  // with this node's router address in the body.
  local.to(node + ".app").var(3, "payload");
  remote.to("B.x").var(3, "other");
  ASSERT_EQ(client.write(common.bytes + local.bytes + remote.bytes + Rec().end().bytes), 0u);

  ASSERT_TRUE(downlink->waitType(kTypeEReplFastLink));
  EXPECT_EQ(ofType(downlink, kTypeEReplFastLink)[0].body,
            expectedBody("B.router", sender(), common.bytes, remote.bytes));
  // The own node's message went through routing and this module to the program.
  ASSERT_TRUE(program->waitType(kTypeEReplToProgram));
  auto got = ofType(program, kTypeEReplToProgram);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, expectedBody(node + ".router", sender(), common.bytes, local.bytes));
  EXPECT_EQ(got[0].flags, 1u);
}

TEST_F(Replica, HandshakesThatEndTheirChannel) {
  struct Case {
    const char* what;
    std::string name;     // the first packet as written
    uint32_t version;
    TqErr code;
    const char* line;
  } cases[] = {
      {"version 11", std::string("srv", 4), 11, TQERR_REPL_PROTOCOL_VERSION_MISMATCH,
       "Get version 11; curr repl version 12; curr eReplVersion 100; channelID 0x"},
      {"empty name", std::string(1, '\0'), 12, TQERR_COMMON_INTERNAL_ERROR,
       "Channel name is empty; channelID 0x"},
      {"name without NUL", "srv", 12, TQERR_COMMON_BAD_STRING,
       "Couldn't read channel name; channelID 0x"},
      {"no such local program", std::string("nobody", 7), 12, TQERR_MQ_ACCESS_DENY,
       "Channel name is not a local program logged in at this router"},
      {"a router link's name", std::string("router", 7), 12, TQERR_MQ_ACCESS_DENY,
       "Channel name is not a local program logged in at this router"},
      {"another process's program", std::string("app", 4), 12, TQERR_MQ_ACCESS_DENY,
       "does not hold the link of 'app';channelID 0x"},
      {"a TCP program's socket held elsewhere", std::string("tcp", 4), 12, TQERR_MQ_ACCESS_DENY,
       "does not hold the link of 'tcp';channelID 0x"},
  };
  // A refused greeting lets go of the link it looked the name up on.
  const std::vector<RecordingLink*> links = {uplink, downlink, server, program, tcp};
  // Link reference counts are sampled before the cases and compared after them, catching a refused
  // greeting that kept a reference to the link it looked up.
  std::vector<int32_t> refs;
  for (RecordingLink* link : links) refs.push_back(link->refs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tqtest::LogCapture::clear();
    FastLinkClient client(serverName());
    ASSERT_EQ(client.connected, 0u);
    ASSERT_EQ(client.write(c.name), 0u);
    // Writes after the first packet are not asserted, because the router may already have closed
    // the channel.
    client.write(le32(c.version));
    // A valid record after each refused greeting shows that nothing is forwarded from such a
    // channel; this is checked once after the loop.
    client.write(Rec().to("B.x").end().bytes);
    EXPECT_TRUE(deleted(errReason(c.code)));
    EXPECT_TRUE(tqtest::LogCapture::logged({c.line}));
    EXPECT_TRUE(client.closedByRouter());
  }
  for (size_t i = 0; i < links.size(); ++i)
    EXPECT_EQ(links[i]->refs(), refs[i]) << "link " << links[i]->GetLUID();
  EXPECT_TRUE(ofType(downlink, kTypeReplFastLink).empty());
}

TEST_F(Replica, RecordFaultsEndTheChannel) {
  struct Case {
    const char* what;
    std::string record;
    TqErr code;
  } cases[] = {
      {"Tq_To without a dot", Rec().to("nodot").end().bytes, TQERR_MQ_INVALID_DESTINATION},
      {"field past the packet", Rec().u32(2, 1).raw16(3).raw32(1000).bytes + "abc",
       TQERR_MSG_BAD_PARSE_BLOCK},
      {"no end field", Rec().to("B.x").bytes, TQERR_MSG_BAD_PARSE_BLOCK},
  };
  // Each bad record follows a valid handshake, so only the record ends the channel; in the second
  // case a field declares 1000 bytes but only 3 follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tqtest::LogCapture::clear();
    FastLinkClient client(serverName());
    ASSERT_EQ(client.connected, 0u);
    client.handshake("srv", 12);
    ASSERT_EQ(client.write(c.record), 0u);
    EXPECT_TRUE(deleted(errReason(c.code)));
    EXPECT_TRUE(client.closedByRouter());
  }
  EXPECT_TRUE(ofType(downlink, kTypeReplFastLink).empty());
}

TEST_F(Replica, ReceivedMessagesWithoutDestinationOrOfOtherTypes) {
  std::string body = le32(9) + std::string("X.router", 9) + std::string("B.srv", 6) +
                     Rec().u32(2, 1).var(3, "x").bytes;
  // The fields carry no Tq_To, so a message with an otherwise valid prefix fails to parse.
  EXPECT_EQ(host.ProcessLLMsgRaw(kTypeReplFastLink, body.data(), static_cast<uint32_t>(body.size()),
                                 downlink, 1),
            TQERR_MSG_BAD_PARSE_BLOCK);
  // 0x11005 lies in the module's range 0x11000–0x11FFF but is no type it handles; the log shows it
  // in decimal, 69637.
  EXPECT_EQ(host.ProcessLLMsgRaw(0x11005, body.data(), static_cast<uint32_t>(body.size()),
                                 downlink, 1),
            TQERR_CONN_LL_INVALID_SYS_TYPE);
  EXPECT_TRUE(tqtest::LogCapture::logged({"Incorrect llmsg system_type received; 69637"}));
  std::string good = le32(9) + std::string("X.router", 9) + std::string("B.srv", 6) +
                     Rec().to(node + ".app").bytes;
  // With a destination that is this node's "app", the whole message is posted to that program
  // unchanged as 0x12001.
  EXPECT_EQ(host.ProcessLLMsgRaw(kTypeReplFastLink, good.data(),
                                 static_cast<uint32_t>(good.size()), downlink, 1),
            0u);
  auto got = ofType(program, kTypeReplToProgram);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, good);
}

TEST_F(Replica, ClosingTheProgramsLinkDeletesItsChannel) {
  FastLinkClient client(serverName());
  ASSERT_EQ(client.connected, 0u);
  forwarding(client);
  // The channel belongs to "srv", so closing "app"'s link leaves it alone.
  host.closeLink(program);  // another program: nothing happens
  EXPECT_EQ(module->server().ChannelCount(), 1u);
  host.closeLink(server);
  char expected[200];
  // The expected reason contains the closed link's pointer, the sender address and LUID 3 given by
  // addLocal, with the double space after "associated" matched exactly.
  std::snprintf(expected, sizeof expected, "associated  pIMsgConn 0x%llX;addr '%s';LUID 0x3 closed",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(
                    static_cast<IMsgConnection*>(server))),
                sender().c_str());
  EXPECT_TRUE(deleted(expected)) << expected;
  EXPECT_TRUE(client.closedByRouter());
}

// A program killed and started again under its name: the router hands the name to the new
// process while the old process's link is still closing, and the new process opens its fast link
// at once. The old link's close, when it comes, leaves the new process's channel running.
TEST_F(Replica, LateCloseOfAGoneProcesssLinkKeepsTheNewProcesssChannel) {
  // The old "srv" link is given the id of a process that has already ended, while the new "srv"
  // link belongs to this process, which also opens the channel.
  const uint32_t ended = tqtest::pidOfAnEndedProcess();
  ASSERT_NE(ended, 0u);
  server->SetPeerProcessId(ended);
  RecordingLink* restarted = host.addLocal(6, "srv");
  restarted->SetPeerProcessId(static_cast<uint32_t>(getpid()));
  FastLinkClient client(serverName());
  ASSERT_EQ(client.connected, 0u);
  forwarding(client);

  // The closing link's process is not the channel's writer, so the channel survives and still
  // forwards records.
  host.closeLink(server);
  EXPECT_EQ(module->server().ChannelCount(), 1u);
  size_t before = ofType(downlink, kTypeReplFastLink).size();
  ASSERT_EQ(client.write(Rec().to("B.more").end().bytes), 0u);
  EXPECT_TRUE(downlink->waitType(kTypeReplFastLink, before + 1));

  // Closing the link held by the channel's own process deletes the channel.
  host.closeLink(restarted);
  EXPECT_TRUE(waitUntil([&] { return module->server().ChannelCount() == 0; }));
  EXPECT_TRUE(client.closedByRouter());
}

TEST_F(Replica, NodeNameChanges) {
  {
    FastLinkClient client(serverName());
    ASSERT_EQ(client.connected, 0u);
    forwarding(client);

    // A direct ChangeNodeName call is only logged as unexpected; the server and its channel keep
    // running.
    replica->ChangeNodeName("OTHER", 1);
    EXPECT_TRUE(tqtest::LogCapture::logged(
        {"Unexpected notification ChangeNodeName received;oldname " + node + ";newname OTHER"}));
    EXPECT_TRUE(module->server().Running());
    EXPECT_EQ(module->server().ChannelCount(), 1u);

    // Clearing the node name on the dedicated thread stops the server and deletes every channel
    // with the cleared-name reason.
    host.onDedicated([&] { EXPECT_EQ(host.router->SetNodeName("", 1), 0u); });
    EXPECT_FALSE(module->server().Running());
    EXPECT_TRUE(deleted("router node name has been cleared"));
    EXPECT_TRUE(client.closedByRouter());
  }
  // With the server gone, connecting to the old name finds no server.
  FastLinkClient gone(serverName());
  EXPECT_EQ(gone.connected, TQERR_LRPCQ_NO_SERVER);

  std::string renamed = node + "N";
  // A new node name starts the server again under the new name, where a client can connect.
  host.onDedicated([&] { EXPECT_EQ(host.router->SetNodeName(renamed.c_str(), 1), 0u); });
  EXPECT_TRUE(tqtest::LogCapture::logged({"lrpcq server 'TqRepl_FastLink_" + renamed + "' started"}));
  FastLinkClient again(kServerPrefix + renamed);
  EXPECT_EQ(again.connected, 0u);
}

}  // namespace
}  // namespace NS_RouterReplica
