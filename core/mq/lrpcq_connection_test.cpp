// The MQ client's local-queue transport. Transport tests drive the Transport* operations
// against a bare channel server in the test; connection tests run the whole protocol through
// a real channel to the scripted router of core/testing/mq.h, with a bridge that frames the
// channel's packets into the router's LLMsgs.
#include "core/mq/lrpcq_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "TqSys.h"
#include "core/mq/conn_factory.h"
#include "core/testing/mq.h"
#include "platform/mailslot.h"

namespace {

using namespace mqtest;

// Each call yields the process id followed by a counter, e.g. pid 4321 on the third call gives
// "43213", so server names differ between tests and between processes.
std::string uniquePort() {
  static int n = 0;
  return std::to_string(getpid()) + std::to_string(++n);
}

// Lets one comparison check either a packet's bytes or a channel error.
std::string errText(TqErr e) { return "err " + std::to_string(e); }

// A server "lrpcqserv_<port>" that accepts one channel on its own thread.
class TestServer {
 public:
  explicit TestServer(const std::string& port) {
    EXPECT_EQ(TqLRPCQCreateServer(("lrpcqserv_" + port).c_str(), &server_), 0u);
    // The thread sets channel_; it stays null if no client connects within 20 s.
    thread_ = std::thread([this] { TqLRPCQListen(server_, &channel_, 20000); });
  }
  ~TestServer() {
    // Joining first keeps the listening thread from storing channel_ after it is freed.
    Join();
    if (channel_) TqLRPCQFree(channel_);
    if (server_) TqLRPCQFreeServer(server_);
  }
  // Returns null when the listen failed or timed out.
  LrpcqChannel* Join() {
    if (thread_.joinable()) thread_.join();
    return channel_;
  }
  // The packet is copied before TqLRPCQFinishReading releases it. A timeout or close returns
  // errText instead, e.g. Read(0) on an empty ring gives errText(TQERR_LRPCQ_TIMEOUT).
  std::string Read(uint32_t timeout = 20000) {
    const void* data;
    uint32_t size;
    TqErr e = TqLRPCQRead(channel_, &data, &size, timeout);
    if (e) return errText(e);
    std::string s(static_cast<const char*>(data), size);
    TqLRPCQFinishReading(channel_);
    return s;
  }
  void Write(const void* data, size_t size) {
    ASSERT_EQ(TqLRPCQWrite(channel_, data, static_cast<uint32_t>(size), 20000), 0u);
  }

 private:
  LrpcqServer* server_ = nullptr;
  LrpcqChannel* channel_ = nullptr;
  std::thread thread_;
};

template <class Conn>
struct Owned {
  explicit Owned(Conn* c) : conn(c) {}
  // Ends the connection with Release, not delete.
  ~Owned() { conn->Release(); }
  Conn* operator->() { return conn; }
  Conn* conn;
};

class LrpcqTransportTest : public ::testing::Test {
 protected:
  // Each call uses a fresh port and server, and extra is appended to the connection string.
  // Joining ensures the server's channel exists before Read or Write uses it.
  void Open(const std::string& extra = "") {
    port_ = uniquePort();
    server_ = std::make_unique<TestServer>(port_);
    int64_t remaining = msToTicks(20000);
    int fatal = 0;
    std::string s = "APPNAME=a;LRPCQ_PORT=" + port_ + extra;
    ASSERT_EQ(conn_->TransportOpen(s.c_str(), &remaining, &fatal), 0u);
    EXPECT_EQ(fatal, 0);
    ASSERT_NE(server_->Join(), nullptr);
  }

  LogCapture log_;
  // No channel exists until Open, which the first checks of some tests rely on.
  Owned<CMqConnectionLRPCQNoLock> conn_{new CMqConnectionLRPCQNoLock(7)};
  std::string port_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(LrpcqTransportTest, SendsOnePacketPerBufferInOneBatch) {
  int64_t remaining = msToTicks(100);
  uint32_t n = 0;
  uint8_t buf[8];
  // Without a channel.
  EXPECT_EQ(conn_->TransportSendTimed("x", 1, &n, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(conn_->TransportRecv(buf, 8, &n, &remaining), TQERR_COMMON_WRONG_ARGUMENTS);

  Open();
  std::string a(20, 'a'), c(100, 'c');
  // The zero-length middle buffer is skipped, so the server reads a, then c, then nothing.
  LLSendBuffer three[3] = {{20, a.data()}, {0, "unused"}, {100, c.data()}};
  ASSERT_EQ(conn_->TransportSendMultiple(three, 3), 0u);
  EXPECT_EQ(server_->Read(), a);
  EXPECT_EQ(server_->Read(), c);
  EXPECT_EQ(server_->Read(0), errText(TQERR_LRPCQ_TIMEOUT));

  // The first packet is written, but the null second one cancels the batch, so nothing is
  // published.
  LLSendBuffer broken[3] = {{20, a.data()}, {5, nullptr}, {100, c.data()}};
  EXPECT_EQ(conn_->TransportSendMultiple(broken, 3), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(server_->Read(0), errText(TQERR_LRPCQ_TIMEOUT));

  ASSERT_EQ(conn_->TransportSend("hello", 5, &n, &remaining), 0u);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(conn_->TransportSendTimed("x", 0, &n, 0), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(conn_->TransportSendTimed(nullptr, 1, &n, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(server_->Read(), "hello");
  EXPECT_EQ(server_->Read(0), errText(TQERR_LRPCQ_TIMEOUT));
}

TEST_F(LrpcqTransportTest, ReceivesWholePacketsAndMapsTheTimeout) {
  Open();
  uint8_t buf[4];
  uint32_t n = 0;
  // Zero remaining ticks make the read return at once, with the channel timeout mapped to the MQ
  // one.
  int64_t remaining = msToTicks(0);
  EXPECT_EQ(conn_->TransportRecv(buf, 4, &n, &remaining), TQERR_MQ_TIMEOUT);
  server_->Write("\x01\x00\x00\x00\x02", 5);
  remaining = msToTicks(20000);
  // The 4-byte buffer is smaller than the 5-byte packet, so the call fails and the packet stays
  // taken.
  EXPECT_EQ(conn_->TransportRecv(buf, 4, &n, &remaining), TQERR_COMMON_REAL_SIZE_RETURNED);
  uint8_t five[5];
  ASSERT_EQ(conn_->TransportRecv(five, 5, &n, &remaining), 0u);  // the packet stayed
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(five[4], 2);
  EXPECT_EQ(conn_->TransportRecv(nullptr, 4, &n, &remaining), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(LrpcqTransportTest, BadLLMsgIsConsumedAndTheNextOneRead) {
  Open();
  // Nineteen bytes are fewer than an LLMsg header.
  std::string nineteen(19, 'x');
  server_->Write(nineteen.data(), nineteen.size());
  Bytes wrongSize = llMsg(LLT_KEEPALIVE, Bytes(4, 0));
  // Byte 8 holds the body length, as the logged "len 5" shows.
  wrongSize[8] = 5;  // says 5 body bytes, carries 4
  server_->Write(wrongSize.data(), wrongSize.size());
  Bytes good = llMsg(LLT_OPER_RESULT, Bytes{1, 0, 0, 0, 0, 0, 0, 0});
  server_->Write(good.data(), good.size());

  ReceivedLLMsg m;
  int64_t remaining = msToTicks(20000);
  // Each bad packet yields a protocol error and is consumed, so the good one is read third.
  EXPECT_EQ(conn_->ReceiveLLMsg(&m, &remaining), TQERR_MQ_PROTOCOL_ERROR);
  EXPECT_TRUE(log_.logged({"Incorrect llMsg block received;'Block with length 19<LLMsgHdr'"}));
  EXPECT_EQ(conn_->ReceiveLLMsg(&m, &remaining), TQERR_MQ_PROTOCOL_ERROR);
  EXPECT_TRUE(log_.logged({"Incorrect llMsg block received;'type 0x1005;ver 0x1;len 5;"}));
  ASSERT_EQ(conn_->ReceiveLLMsg(&m, &remaining), 0u);
  EXPECT_EQ(m.type(), static_cast<uint32_t>(LLT_OPER_RESULT));
  ASSERT_NE(m.raw, nullptr);
  EXPECT_EQ(get32(m.body()), 1u);
  // Zero remaining time gives the MQ timeout at once on the now-empty queue.
  remaining = 0;
  EXPECT_EQ(conn_->ReceiveLLMsg(&m, &remaining), TQERR_MQ_TIMEOUT);
}

TEST_F(LrpcqTransportTest, CloseWakesAWaitingReaderAndThePeerSeesIt) {
  Open();
  TqErr got = 1;
  std::jthread reader([&] {
    ReceivedLLMsg m;
    int64_t forever = -1;
    // Negative remaining time waits without limit, so only the close can end this call.
    got = conn_->ReceiveLLMsg(&m, &forever);
  });
  usleep(20000);
  conn_->TransportClose();
  reader.join();
  // The channel's closed code passes through unmapped, and the server's side also reads it as
  // closed.
  EXPECT_EQ(got, TQERR_LRPCQ_CLOSED);
  EXPECT_EQ(server_->Read(1000), errText(TQERR_LRPCQ_CLOSED));
  uint32_t n;
  // After close the channel is disconnected, so a send fails with wrong arguments.
  EXPECT_EQ(conn_->TransportSendTimed("x", 1, &n, 0), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(LrpcqTransportTest, OpenOptions) {
  // Each case gives the options, the expected open result and a text the server logs on success.
  // 512 is refused, non-numbers and 0 get the default size, and parsing stops at the first
  // non-digit.
  struct Case {
    const char* extra;
    TqErr result;
    const char* serverLine;
  } cases[] = {
      {";BUFSZ=512", TQERR_COMMON_WRONG_ARGUMENTS, nullptr},
      {";BUFSZ=abc", 0, " size 10485760"},
      {";BUFSZ=0", 0, " size 10485760"},
      {";BUFSZ=1024", 0, " size 1024"},
      {";BUFSZ= 70000x", 0, " size 70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Owned<CMqConnectionLRPCQNoLock> conn(new CMqConnectionLRPCQNoLock(8));
    std::string port = uniquePort();
    TestServer server(port);
    // A failing open never reaches the connect, so a short time suffices.
    int64_t remaining = msToTicks(c.result ? 100 : 20000);
    int fatal = 0;
    std::string s = "APPNAME=a;LRPCQ_PORT=" + port + c.extra;
    EXPECT_EQ(conn->TransportOpen(s.c_str(), &remaining, &fatal), c.result);
    if (!c.result) {
      server.Join();
      EXPECT_TRUE(log_.logged({"Server succesfully opened channel", c.serverLine}));
    } else {
      // Release the listener: a real client takes the server's one channel.
      LrpcqChannel* ch = nullptr;
      TqLRPCQCreate(&ch);
      TqLRPCQConnect(ch, ("lrpcqserv_" + port).c_str(), 20000);
      server.Join();
      TqLRPCQFree(ch);
    }
  }
  // These checks use the fixture's connection, which was never opened.
  EXPECT_EQ(conn_->TransportSetNoDelay(true), 0u);
  EXPECT_TRUE(log_.logged({"warning", "Set tcp_nodelay option ignored on lrpcq"}));
  TqMessage* msg = nullptr;
  IRc* waitable = nullptr;
  EXPECT_EQ(conn_->BeginMultiGet(&msg, &waitable, false, nullptr), TQERR_COMMON_NOT_IMPLEMENTED);
}

TEST_F(LrpcqTransportTest, IsSameConnection) {
  // The LOCK variant, compared case by case with the fixture's NOLOCK one.
  Owned<CMqConnectionLRPCQLock> lockConn(new CMqConnectionLRPCQLock(9));
  struct Case {
    const char* s;
    bool noLock, lock;
  } cases[] = {
      {"LRPCQ_PORT=7", true, false},
      {"LRPCQ_PORT=9;THREAD_POLICY=nolock", true, false},
      {"LRPCQ_PORT=7;THREAD_POLICY=LOCK", false, true},
      {"LRPCQ_PORT=7;THREAD_POLICY=Lock", false, true},
      {"LRPCQ_PORT=7;PORT=4000", false, false},
      {"PORT=4000;THREAD_POLICY=LOCK", false, false},
      {"APPNAME=x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conn_->IsSameConnection(c.s), c.noLock) << c.s;
    EXPECT_EQ(lockConn->IsSameConnection(c.s), c.lock) << c.s;
  }
}

// The router side of the scripted link over a real channel: packets from the client are one
// byte stream (the greeting, then LLMsgs that may come in pieces); each LLMsg for the client
// is one packet.
class Bridge {
 public:
  // The server is created before the thread starts, so Run can listen at once.
  Bridge(const std::string& port, std::shared_ptr<Link> link) : link_(std::move(link)) {
    EXPECT_EQ(TqLRPCQCreateServer(("lrpcqserv_" + port).c_str(), &server_), 0u);
    thread_ = std::thread([this] { Run(); });
  }
  ~Bridge() {
    // Run checks stop_ between 20 ms listens and 2 ms reads, so the join here ends quickly.
    stop_ = true;
    thread_.join();
    if (channel_) TqLRPCQFree(channel_);
    TqLRPCQFreeServer(server_);
  }
  // Sends raw bytes to the client as one packet.
  void Inject(const Bytes& packet) { injected_.push(packet); }

 private:
  void Run() {
    while (!stop_ && !channel_) TqLRPCQListen(server_, &channel_, 20);
    Bytes stream;
    bool greeted = false;
    while (!stop_) {
      const void* data;
      uint32_t size;
      // A read that times out or fails still falls through to forwarding the router's output.
      if (TqLRPCQRead(channel_, &data, &size, 2) == 0) {
        auto p = static_cast<const uint8_t*>(data);
        stream.insert(stream.end(), p, p + size);
        TqLRPCQFinishReading(channel_);
      }
      for (;;) {
        size_t whole = 0;
        // The greeting ends at its second zero byte. For example, "Local\0APPNAME=app\0" has its
        // second zero at index 17, so whole is 18.
        if (!greeted) {
          auto first = std::find(stream.begin(), stream.end(), 0);
          auto second = first == stream.end() ? first : std::find(first + 1, stream.end(), 0);
          if (second != stream.end()) whole = static_cast<size_t>(second - stream.begin()) + 1;
        } else if (stream.size() >= 20) {
          size_t n = 20 + get32(stream.data() + 8);
          if (stream.size() >= n) whole = n;
        }
        if (!whole) break;
        greeted = true;
        link_->toRouter.push(Bytes(stream.begin(), stream.begin() + whole));
        stream.erase(stream.begin(), stream.begin() + whole);
      }
      Bytes out;
      // Router output and injected packets each go to the client as one packet.
      while (link_->toClient.pop(&out, 0) || injected_.pop(&out, 0))
        TqLRPCQWrite(channel_, out.data(), static_cast<uint32_t>(out.size()), 20000);
    }
  }

  std::shared_ptr<Link> link_;
  LrpcqServer* server_ = nullptr;
  LrpcqChannel* channel_ = nullptr;
  PacketQueue injected_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LrpcqConnectionTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    link_ = std::make_shared<Link>();
    router_ = std::make_unique<ScriptedRouter>(link_);
    port_ = uniquePort();
    bridge_ = std::make_unique<Bridge>(port_, link_);
  }
  void TearDown() override {
    if (conn_) {
      // Disconnect comes before Release so the connection is shut before it is freed.
      conn_->Disconnect();
      conn_->Release();
    }
    // The bridge goes first, stopping its thread while the link is still in use.
    bridge_.reset();
    router_.reset();
  }
  std::string ConnStr(const std::string& extra = "") {
    return "APPNAME=app;LRPCQ_PORT=" + port_ + ";THREAD_POLICY=" + GetParam() + extra;
  }
  TqErr Connect(const std::string& extra = "") {
    std::string s = ConnStr(extra);
    // The factory picks the LRPCQ variant for the policy from the string.
    TqErr e = createConnectionFromString(&conn_, s.c_str(), 7);
    if (e) return e;
    int fatal = 0;
    return conn_->Connect(s.c_str(), 20000, &fatal);
  }

  LogCapture log_;
  std::shared_ptr<Link> link_;
  std::unique_ptr<ScriptedRouter> router_;
  std::unique_ptr<Bridge> bridge_;
  std::string port_;
  IMQConnection* conn_ = nullptr;
};

TEST_P(LrpcqConnectionTest, TalksToTheRouterThroughTheQueue) {
  // A non-local HOST only draws a warning; the connect still succeeds.
  ASSERT_EQ(Connect(";HOST=otherhost"), 0u);
  EXPECT_TRUE(log_.logged({"warning", "Lrpcq used, but host 'otherhost' is not local"}));
  EXPECT_TRUE(conn_->IsSameConnection(ConnStr().c_str()));
  // sizeof counts the final zero, so the expected greeting is two zero-terminated strings.
  const char greeting[] = "Local\0APPNAME=app";
  EXPECT_EQ(router_->greeting(), Bytes(greeting, greeting + sizeof greeting));

  TqMessage* request = makeMsg({.category = "c", .type = 3, .body = "hello"});
  TqMessage* reply = nullptr;
  uint64_t sendId = 0;
  ASSERT_EQ(conn_->SendMsg(request, &reply, 20000, &sendId), 0u);
  EXPECT_EQ(bodyText(reply), "re:hello");
  TqMsgFreeMessage(reply);
  TqMsgFreeMessage(request);

  // Two messages in one post: header and body go as packets of one batch.
  TqMessage* posts[2] = {makeMsg({.category = "p", .body = "one"}),
                         makeMsg({.category = "p", .body = "two"})};
  uint32_t results[2] = {9, 9};
  ASSERT_EQ(conn_->PostMultipleMsgs(posts, 2, results), 0u);
  EXPECT_TRUE(router_->waitFor(LLT_POST_MULTIPLE));
  for (TqMessage* m : posts) TqMsgFreeMessage(m);

  router_->sendMsg(LLT_MESSAGE, makeMsg({.category = "app", .body = "for you"}));
  TqMessage* got = nullptr;
  ASSERT_EQ(conn_->GetMsg(&got, 20000), 0u);
  EXPECT_EQ(bodyText(got), "for you");
  TqMsgFreeMessage(got);
}

TEST_P(LrpcqConnectionTest, ABrokenLLMsgFailsTheTransport) {
  ASSERT_EQ(Connect(), 0u);
  // The nineteen bytes, shorter than a header, make the next get fail the transport.
  bridge_->Inject(Bytes(19, 'x'));
  TqMessage* got = nullptr;
  EXPECT_EQ(conn_->GetMsg(&got, 20000), TQERR_MQ_PROTOCOL_ERROR);
  EXPECT_TRUE(log_.logged({"Incorrect llMsg block received;'Block with length 19<LLMsgHdr'"}));
}

TEST_P(LrpcqConnectionTest, NoServerIsNotAnMqError) {
  // No server of that name exists, and the channel's no-server code is returned unmapped.
  std::string s = "APPNAME=app;LRPCQ_PORT=none" + port_ + ";THREAD_POLICY=" + GetParam();
  ASSERT_EQ(createConnectionFromString(&conn_, s.c_str(), 7), 0u);
  int fatal = 0;
  EXPECT_EQ(conn_->Connect(s.c_str(), 20000, &fatal), TQERR_LRPCQ_NO_SERVER);
  // A failed open leaves the connection able to try again with the same result.
  EXPECT_EQ(conn_->Connect(s.c_str(), 20000, &fatal), TQERR_LRPCQ_NO_SERVER);  // again, cleanly

  // A server that never opens the channel: the MQ time-out.
  platform::Mailslot slot;
  std::string mute = "lrpcqserv_mute" + port_;
  ASSERT_EQ(platform::mailslotCreate(mute.c_str(), &slot), 0);
  s = "APPNAME=app;LRPCQ_PORT=mute" + port_ + ";THREAD_POLICY=" + GetParam();
  // The mailslot exists under the server's name, but no channel is ever opened on it, so the 100
  // ms connect times out with the MQ code.
  EXPECT_EQ(conn_->Connect(s.c_str(), 100, &fatal), TQERR_MQ_TIMEOUT);
  platform::mailslotClose(&slot);
}

// Names each instantiated test after its policy string.
INSTANTIATE_TEST_SUITE_P(Policies, LrpcqConnectionTest, ::testing::Values("NOLOCK", "LOCK"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
