#include "router/core/links/data_disp.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/tick_count.h"
#include "router/core/engine/testing/engine.h"
#include "router/core/links/testing/links.h"
#include "router/core/links/ll_batch.h"

namespace conn {
namespace {

using linkstest::llmsg;
using linkstest::waitFor;

// The transport under the pass-through crypto object: records what it is asked to send and
// whether it was closed.
class FakeLink final : public IConnection {
 public:
  explicit FakeLink(bool local) : local_(local), hosts_(new CConnection::HostsInfo("h", 1)) {}
  int32_t AddRef() override { return refs_.increment(); }
  int32_t Release() override {
    int32_t n = refs_.decrement();
    if (n == 0) delete this;
    return n;
  }
  uint64_t GetLUID() override { return 7; }
  bool IsOutgoing() override { return false; }
  bool IsLocal() override { return local_; }
  TqErr Connect(ICs* lock) override {
    if (lock) lock->Leave();
    return 0;
  }
  void Close(bool setDead, bool graceful, ICs* lock) override {
    if (lock) lock->Leave();
    {
      std::lock_guard<std::mutex> g(mutex);
      events.push_back("close");
    }
    closes.fetch_add(1);
    lastGraceful = graceful;
  }
  TqErr SendCopy(const void*, uint32_t, uint8_t, ICs* lock) override {
    if (lock) lock->Leave();
    return 0;
  }
  TqErr SendQueue(IBytesPriorProtPtrList* queue, ICs* lock) override {
    {
      std::lock_guard<std::mutex> g(mutex);
      while (IBytesWLenPriority* b = queue->Pop(true)) {
        sent.emplace_back(reinterpret_cast<const char*>(b->GetData()), b->GetLength());
        sentAt.push_back(b->GetData());
        events.push_back("send");
        senders.push_back(std::this_thread::get_id());
        // What a link cipher does: the buffer's bytes are changed in place once sent.
        if (scribble) std::memset(b->GetData(), 0x5A, b->GetLength());
        b->Release();
      }
    }
    // As a transport does: the caller's lock is left, and the send goes on in this object.
    sending_ = true;
    if (lock) lock->Leave();
    if (afterHandOver) {
      std::function<void()> hook = std::move(afterHandOver);
      afterHandOver = nullptr;
      hook();
    }
    sending_ = false;
    return 0;
  }
  TqErr Send(IBytesWLenPriority*, ICs* lock) override {
    if (lock) lock->Leave();
    return 0;
  }
  TqErr PostCopy(const void*, uint32_t, uint8_t) override { return 0; }
  TqErr PostCopyOf(IBytesWLenPriority*) override { return 0; }
  TqErr PostBuffer(IBytesWLenPriority*) override { return 0; }
  void SuspendRecvNow(ICs* lock) override {
    if (lock) lock->Leave();
  }
  void SuspendRecv() override {}
  void ResumeRecv() override {}
  IConnectionHostsInfo* GetHostsInfo() override { return hosts_; }

  std::vector<std::string> sentCopy() {
    std::lock_guard<std::mutex> g(mutex);
    return sent;
  }
  std::vector<std::string> eventsCopy() {
    std::lock_guard<std::mutex> g(mutex);
    return events;
  }
  std::vector<std::thread::id> sendersCopy() {
    std::lock_guard<std::mutex> g(mutex);
    return senders;
  }
  std::vector<const uint8_t*> sentAtCopy() {
    std::lock_guard<std::mutex> g(mutex);
    return sentAt;
  }
  std::atomic<int> closes{0};
  std::atomic<bool> lastGraceful{false};
  std::mutex mutex;
  std::vector<std::string> sent;
  std::vector<std::string> events;         // "send" per buffer, "close"
  std::vector<std::thread::id> senders;  // the thread of each send
  std::vector<const uint8_t*> sentAt;     // where each sent buffer's bytes were
  std::atomic<bool> scribble{false};
  // Run by the next SendQueue once it has left the caller's lock (and then the send ends).
  std::function<void()> afterHandOver;
  // Set by a FakeLink destroyed while one of its sends still ran.
  static inline std::atomic<bool> destroyedInSend{false};

 private:
  ~FakeLink() override {
    if (sending_) destroyedInSend = true;
    hosts_->Release();
  }
  bool sending_ = false;
  tq::RefCount refs_;
  bool local_;
  CConnection::HostsInfo* hosts_;
};

uint32_t typeOf(const std::string& msg) { return tq::loadLE32(msg.data() + 12); }

class DataDispTest : public tqtest::ProcessLogTest {
 protected:
  void start(const std::string& ini = "", bool local = false, bool login = true,
             bool pings = false) {
    services_ = std::make_unique<linkstest::Services>(ini);
    // Keep-alive pings would mix into what the tests count.
    services_->recording_.refusePeriodic = !pings;
    link_ = new FakeLink(local);
    ASSERT_EQ(CreateConnectionHandler(link_, &handler_, false, &msg_), 0u);
    if (login) handler_->OnAccepted(nullptr);
  }
  void TearDown() override {
    if (handler_) {
      DestroyConnectionHandler(handler_);
      handler_->Release();
    }
    if (msg_) msg_->Release();
    if (link_) link_->Release();
    services_.reset();
    tqtest::ProcessLogTest::TearDown();
  }
  // Ends this case's link so that the next case of a table starts afresh.
  void restart() {
    TearDown();
    handler_ = nullptr;
    msg_ = nullptr;
    link_ = nullptr;
    tqtest::ProcessLogTest::SetUp();
  }
  void feed(const std::string& bytes) {
    handler_->OnDataReceived(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
  }
  CDataDisp* disp() { return static_cast<CDataDisp*>(msg_); }
  // Holds the dispatcher while posts queue up, so one drain takes them all.
  template <class F>
  void postWhileHeld(F posts) {
    disp()->Enter();
    posts();
    disp()->Leave();
  }

  std::unique_ptr<linkstest::Services> services_;
  FakeLink* link_ = nullptr;
  IConnHandler* handler_ = nullptr;
  IMsgConnection* msg_ = nullptr;
};

// The link is torn down on another thread while a send runs in it, after the dispatcher's lock
// was handed on: the dispatcher lets go of the crypto object, and the crypto object's and the
// link's other holders let go too. The send still runs in the link and the crypto object above
// it, so they stay until it ends.
TEST_F(DataDispTest, ALinkTornDownWhileItsSendRunsStaysUntilTheSendEnds) {
  start();
  FakeLink::destroyedInSend = false;
  link_->afterHandOver = [this] {
    std::thread teardown([this] {
      DestroyConnectionHandler(handler_);
      handler_->Release();
      handler_ = nullptr;
      link_->Release();
      link_ = nullptr;
    });
    teardown.join();
  };
  EXPECT_EQ(msg_->SendLLMsg(0x7000, "x", 1, nullptr, 0), 0u);
  EXPECT_EQ(link_, nullptr);
  EXPECT_FALSE(FakeLink::destroyedInSend.load());
}

TEST_F(DataDispTest, HeaderSplitOverChunksIsDeliveredOnce) {
  start();
  std::string m = llmsg(0x7000, "body-bytes");
  feed(m.substr(0, 7));
  feed(m.substr(7, 7));
  feed(m.substr(14, 6));
  EXPECT_EQ(services_->deliveredCount(), 0u);
  feed(m.substr(20));
  auto d = services_->deliveredCopy();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].type, 0x7000u);
  EXPECT_EQ(d[0].body, "body-bytes");
}

// A header that announces a large body pins only the bytes that came: the buffer grows with
// them (to at most twice what came), and the message arrives whole.
TEST_F(DataDispTest, LargeBodyIsTakenAsItsBytesArrive) {
  start();
  std::string body(4u << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 12));
  std::string m = llmsg(0x7000, body);
  feed(m.substr(0, 20 + 100));
  EXPECT_GT(disp()->PartialBodyCapacity(), 0u);
  EXPECT_LE(disp()->PartialBodyCapacity(), CDataDisp::kFirstBodyBytes);
  size_t at = 120;
  while (at < m.size()) {
    size_t n = std::min<size_t>(300000, m.size() - at);
    feed(m.substr(at, n));
    at += n;
    if (at < m.size()) {
      const size_t received = at - 20;
      EXPECT_GE(disp()->PartialBodyCapacity(), received);
      EXPECT_LE(disp()->PartialBodyCapacity(), 2 * received) << received;
    }
  }
  EXPECT_EQ(disp()->PartialBodyCapacity(), 0u);
  auto d = services_->deliveredCopy();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].body == body);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

// A module posts on (part of) a body gathered over several chunks while the link's thread
// delivers it, as routing does. What leaves is the LLMsg a copy would make (a fresh header,
// then the part); the module reads the whole body unchanged until it returns; a part that
// covers at least half of the body leaves from the block it was gathered in, a smaller part
// as a copy.
TEST_F(DataDispTest, BodyPostedOnByItsReceiverLeavesFromItsOwnBlock) {
  const std::string body = pattern(300000);
  const std::string m = llmsg(0x7000, body);
  const struct {
    uint32_t offset, len;
    bool inPlace;
  } cases[] = {
      {0, static_cast<uint32_t>(body.size()), true},      // a hop between routers
      {4, static_cast<uint32_t>(body.size() - 4), true},  // a program's post after its number
      {1000, static_cast<uint32_t>(body.size() / 2 - 1000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    start();
    const uint8_t* seen = nullptr;
    std::string readAfter;
    services_->onDeliver = [&](const LLMsgHeader* h, const void* b, IMsgConnection*) {
      seen = static_cast<const uint8_t*>(b);
      ASSERT_EQ(msg_->PostLLMsg(0x4004, seen + c.offset, c.len, 0x300), 0u);
      readAfter.assign(static_cast<const char*>(b), h->size);
    };
    {
      // As on a pool thread: what the event posted is sent when its handling is done.
      iocp::CKeepWork keep(true);
      feed(m.substr(0, 70000));
      feed(m.substr(70000));
    }
    EXPECT_TRUE(readAfter == body);
    std::vector<std::string> sent = link_->sentCopy();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0] == llmsg(0x4004, body.substr(c.offset, c.len), 0x300));
    EXPECT_EQ(link_->sentAtCopy()[0] == seen + c.offset - 20, c.inPlace);
    restart();
  }
}

// A drain that meets a taken body while its receiver still reads it (here a send on the same
// link from inside the module) sends a copy: the link's cipher, which works on the buffer in
// place, never changes the bytes the module reads.
TEST_F(DataDispTest, BodyStillReadByItsReceiverLeavesAsACopy) {
  start();
  const std::string body = pattern(200000);
  const std::string m = llmsg(0x7000, body);
  link_->scribble = true;
  const uint8_t* seen = nullptr;
  std::string readAfter;
  services_->onDeliver = [&](const LLMsgHeader* h, const void* b, IMsgConnection*) {
    seen = static_cast<const uint8_t*>(b);
    ASSERT_EQ(msg_->PostLLMsg(0x4004, b, h->size, 0), 0u);
    ASSERT_EQ(msg_->SendLLMsg(0x7001, "x", 1, nullptr, 0), 0u);
    readAfter.assign(static_cast<const char*>(b), h->size);
  };
  {
    iocp::CKeepWork keep(true);
    feed(m.substr(0, 1000));
    feed(m.substr(1000));
  }
  EXPECT_TRUE(readAfter == body);
  std::vector<std::string> sent = link_->sentCopy();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0] == llmsg(0x4004, body));
  EXPECT_EQ(typeOf(sent[1]), 0x7001u);
  EXPECT_NE(link_->sentAtCopy()[0], seen - 20);
}

// The deadlines, on an injected clock: a message begun and then left without bytes closes the
// link after "msg_recv_timeout"; a link that never logs in closes after "login_timeout"; a
// link between messages, or logged in, is left alone.
// The socket loop's side of a large body (what CConnection does around each receive): the
// rest of the body is lent for the receive to read into, the bytes that then go up from there
// are taken where they lie, and the body is delivered from that block. Lent only while its
// bytes so far came from the socket loop and at least kLandingMin of it is left; grown only
// when full, so the block stays within twice what came.
TEST_F(DataDispTest, SocketLoopReadsTheRestOfALargeBodyIntoItsBlock) {
  start();
  const std::string body = pattern(3u << 20);
  const std::string m = llmsg(0x7000, body);
  std::vector<const void*> deliveredAt;
  services_->onDeliver = [&](const LLMsgHeader*, const void* b, IMsgConnection*) {
    deliveredAt.push_back(b);
  };
  uint32_t room = 0, ahead = 0;
  feed(m.substr(0, 20 + 1000));
  EXPECT_EQ(disp()->LandingStart(&room, &ahead), nullptr) << "bytes from elsewhere";
  CDataDisp::CSocketFeed socket(disp());
  feed(m.substr(1020, 1000));
  size_t at = 2020;
  const uint8_t* block = nullptr;
  int lent = 0;
  while (uint8_t* to = disp()->LandingStart(&room, &ahead)) {
    const size_t received = at - 20;
    block = to - received;
    ++lent;
    EXPECT_GT(room, 0u);
    EXPECT_LE(room, m.size() - at);
    EXPECT_EQ(ahead, m.size() - at) << "what the body still lacks";
    EXPECT_LE(disp()->PartialBodyCapacity(), std::max<size_t>(2 * received, CDataDisp::kFirstBodyBytes));
    const size_t n = std::min<size_t>(room, 300000);
    std::memcpy(to, m.data() + at, n);  // the receive
    handler_->OnDataReceived(to, static_cast<uint32_t>(n), nullptr);
    disp()->LandingEnd();
    at += n;
  }
  EXPECT_GT(lent, 8);
  EXPECT_LT(m.size() - at, size_t{CDataDisp::kLandingMin});
  if (at < m.size()) {
    EXPECT_EQ(services_->deliveredCount(), 0u);
    feed(m.substr(at));  // the last bytes, through the receive buffer
  }
  auto d = services_->deliveredCopy();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].body == body);
  ASSERT_EQ(deliveredAt.size(), 1u);
  EXPECT_EQ(deliveredAt[0], block);
  EXPECT_EQ(disp()->LandingStart(&room, &ahead), nullptr) << "no body begun";
}

// What reaches the framer while a block is lent need not be the lent bytes where they were
// read: a crypto object passes them on less its frame digests (further in the same block) or
// decrypted in a buffer of its own; a chunk from elsewhere may outgrow the lent room, and a
// new login drops the body. Each is taken right, and the lent block stays valid for the
// receive until LandingEnd, which frees it if the framer let it go (ASan sees both).
TEST_F(DataDispTest, LentBlockStaysForTheReceiveWhateverTheFramerDoes) {
  const std::string body = pattern(1u << 20);
  const std::string m = llmsg(0x7000, body);
  start();
  {
    CDataDisp::CSocketFeed socket(disp());
    feed(m.substr(0, 20 + 70000));
    size_t at = 20 + 70000;
    uint32_t room = 0, ahead = 0;
    // Digests: 4 bytes the crypto object keeps, then the body's next bytes behind them.
    uint8_t* to = disp()->LandingStart(&room, &ahead);
    ASSERT_NE(to, nullptr);
    ASSERT_GT(room, 5000u);
    std::memset(to, 0xEE, 4);
    std::memcpy(to + 4, m.data() + at, 4000);
    handler_->OnDataReceived(to + 4, 4000, nullptr);
    disp()->LandingEnd();
    at += 4000;
    // Decrypted elsewhere, then a chunk larger than the room: the block moves while lent.
    to = disp()->LandingStart(&room, &ahead);
    ASSERT_NE(to, nullptr);
    const std::string next = m.substr(at, room + 100000);
    handler_->OnDataReceived(next.data(), static_cast<uint32_t>(next.size()), nullptr);
    std::memset(to, 0xEE, room);  // the receive may still write where it was lent
    disp()->LandingEnd();
    at += next.size();
    feed(m.substr(at));
  }
  auto d = services_->deliveredCopy();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].body == body);

  // A login starts the framer afresh while the receive still holds the block.
  {
    CDataDisp::CSocketFeed socket(disp());
    feed(m.substr(0, 20 + 70000));
    uint32_t room = 0, ahead = 0;
    uint8_t* to = disp()->LandingStart(&room, &ahead);
    ASSERT_NE(to, nullptr);
    handler_->OnAccepted(nullptr);
    std::memset(to, 0xEE, room);
    disp()->LandingEnd();
    feed(m);
  }
  d = services_->deliveredCopy();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_TRUE(d[1].body == body);
}

TEST_F(DataDispTest, StalledMessageAndMissingLoginCloseTheLink) {
  start("msg_recv_timeout=50000\nlogin_timeout=30000\n");
  feed(llmsg(1, "whole"));
  disp()->CheckDeadlines(platform::tickCount() + 100000);  // nothing begun: idle links are the pings' business
  EXPECT_EQ(link_->closes.load(), 0);
  std::string m = llmsg(2, std::string(1000, 'x'));
  feed(m.substr(0, 500));
  const uint32_t stalled = platform::tickCount();
  disp()->CheckDeadlines(stalled + 40000);
  EXPECT_EQ(link_->closes.load(), 0);
  disp()->CheckDeadlines(stalled + 50000);
  EXPECT_EQ(link_->closes.load(), 1);
  EXPECT_TRUE(logged({"Connection closed: a message received in part had no more bytes for 50000 ms"}));
  feed(m.substr(500));  // receiving stopped
  EXPECT_EQ(services_->deliveredCount(), 1u);
  restart();

  // The keep-alive job reads its clock before it takes the link's lock; bytes taken while it
  // waited stamp a later tick. That is no time passed, not a wrap of the 32-bit tick.
  start("msg_recv_timeout=50000\n");
  feed(m.substr(0, 500));
  const uint32_t before = platform::tickCount() - 10;
  disp()->CheckDeadlines(before);
  EXPECT_EQ(link_->closes.load(), 0);
  restart();

  // A part of a header is a message begun as well.
  start("msg_recv_timeout=5000\n");
  feed(llmsg(3, "abc").substr(0, 7));
  disp()->CheckDeadlines(platform::tickCount() + 6000);
  EXPECT_EQ(link_->closes.load(), 1);
  restart();

  start("login_timeout=30000\n", false, /*login=*/false);
  const uint32_t attached = platform::tickCount();
  disp()->CheckDeadlines(attached + 20000);
  EXPECT_EQ(link_->closes.load(), 0);
  disp()->CheckDeadlines(attached + 30000);
  EXPECT_EQ(link_->closes.load(), 1);
  EXPECT_TRUE(logged({"Connection closed: not logged in within 30000 ms"}));
  restart();

  start("login_timeout=3000\nmsg_recv_timeout=0\n");  // logged in; no receive deadline
  feed(llmsg(2, "abcdef").substr(0, 23));
  disp()->CheckDeadlines(platform::tickCount() + 1000000);
  EXPECT_EQ(link_->closes.load(), 0);
}

TEST_F(DataDispTest, EmptyBodyIsDeliveredAsNull) {
  start();
  feed(llmsg(0x7001, ""));
  auto d = services_->deliveredCopy();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].nullBody);
}

TEST_F(DataDispTest, WholeMessagesFirstThenTheRestWhenItArrives) {
  start();
  std::string third = llmsg(3, "third-body");
  feed(llmsg(1, "one") + llmsg(2, "two") + third.substr(0, 10));
  EXPECT_EQ(services_->deliveredCount(), 2u);
  feed(third.substr(10));
  auto d = services_->deliveredCopy();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].body, "one");
  EXPECT_EQ(d[1].body, "two");
  EXPECT_EQ(d[2].body, "third-body");
  EXPECT_EQ(disp()->MessagesReceived(), 3u);
}

TEST_F(DataDispTest, BadHeaderStopsTheLinkAndDropsTheChunk) {
  struct Case {
    const char* what;
    std::string bad;
    bool closes;
  };
  std::string badSign = llmsg(2, "x");
  badSign[3] = '(';
  std::string tooBig = llmsg(2, "");
  tq::storeLE32(&tooBig[8], 0x1000001);
  std::string atLimit = llmsg(2, "");
  tq::storeLE32(&atLimit[8], 0x1000000);
  Case cases[] = {{"signature", badSign, true}, {"size 0x1000001", tooBig, true},
                  {"size 0x1000000", atLimit, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    feed(llmsg(1, "earlier") + c.bad);
    EXPECT_EQ(link_->closes.load(), c.closes ? 1 : 0);
    EXPECT_EQ(services_->deliveredCount(), c.closes ? 0u : 1u);
    if (c.closes) {
      EXPECT_TRUE(link_->lastGraceful.load());
      feed(llmsg(1, "later"));  // receiving stopped
      EXPECT_EQ(services_->deliveredCount(), 0u);
    }
    restart();
  }
}

TEST_F(DataDispTest, SendsBeforeTheLoginAreRefusedAndSizesAreBounded) {
  start("", false, false);
  EXPECT_EQ(msg_->SendLLMsg(0x7000, "x", 1, nullptr, 0), TQERR_CONN_INVSTATE_MSGCONNECTION);
  EXPECT_EQ(msg_->PostLLMsg(0x7000, "x", 1, 0), TQERR_CONN_INVSTATE_MSGCONNECTION);
  handler_->OnAccepted(nullptr);
  EXPECT_EQ(msg_->SendLLMsg(0x7000, "x", 1, nullptr, 0x300), 0u);
  auto sent = link_->sentCopy();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], llmsg(0x7000, "x", 0x300));
  std::string big(0x1000000, 'b');
  EXPECT_EQ(msg_->PostLLMsg(1, big.data(), 0x1000001, 0), TQERR_CONN_LL_SIZE_TOOBIG);
  EXPECT_EQ(msg_->PostLLMsg(1, big.data(), 0x1000000, 0), 0u);
  EXPECT_TRUE(waitFor([&] { return link_->sentCopy().size() == 2; }));
}

TEST_F(DataDispTest, PostedMessagesLeaveAsOneBatchThatLzoUnpacks) {
  start("compress=1\n");
  postWhileHeld([&] {
    for (char c : {'a', 'b', 'c'}) {
      std::string body(100, c);
      ASSERT_EQ(msg_->PostLLMsg(0x7000 + c, body.data(), 100, 0), 0u);
    }
  });
  ASSERT_TRUE(waitFor([&] { return link_->sentCopy().size() == 1; }));
  std::string batch = link_->sentCopy()[0];
  ASSERT_EQ(typeOf(batch), kLLBatchType);
  EXPECT_EQ(batch.substr(20, 4), std::string("\x68\x01\x00\x00", 4));
  // The real tool unpacks it. Only a missing module skips; a batch it cannot unpack fails.
  if (std::system("/usr/bin/python3 -c 'import lzo' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-lzo is not installed";
  tqtest::TempDir dir("tqbatch");
  std::string in = dir.write("batch.bin", batch.substr(24));
  std::string out = dir.file("plain.bin");
  std::string errors = dir.file("errors.txt");
  std::string cmd = "/usr/bin/python3 -c \"import lzo,sys; d=open(sys.argv[1],'rb').read(); "
                    "open(sys.argv[2],'wb').write(lzo.decompress(d, False, 360))\" " +
                    in + " " + out + " 2>" + errors;
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream e(errors);
    ADD_FAILURE() << "python3's lzo module cannot unpack the batch: "
                  << std::string((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    return;
  }
  std::ifstream f(out, std::ios::binary);
  std::string plain((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(plain, llmsg(0x7000 + 'a', std::string(100, 'a')) +
                       llmsg(0x7000 + 'b', std::string(100, 'b')) +
                       llmsg(0x7000 + 'c', std::string(100, 'c')));
}

TEST_F(DataDispTest, LargeMessageGetsABatchOfItsOwnAndTheAreasShrinkBack) {
  start("compress=1\n");
  std::string half(512 * 1024, 'h');
  std::string large(3 * 1024 * 1024, 'L');
  postWhileHeld([&] {
    for (int i = 0; i < 3; ++i) msg_->PostLLMsg(1, half.data(), static_cast<uint32_t>(half.size()), 0);
    msg_->PostLLMsg(2, large.data(), static_cast<uint32_t>(large.size()), 0);
  });
  ASSERT_TRUE(waitFor([&] { return link_->sentCopy().size() == 2; }));
  auto sent = link_->sentCopy();
  EXPECT_EQ(tq::loadLE32(sent[0].data() + 20), 3 * (half.size() + 20));
  EXPECT_EQ(tq::loadLE32(sent[1].data() + 20), large.size() + 20);
  EXPECT_EQ(disp()->AreaBaseSize(), large.size() + 20);
  msg_->PostLLMsg(3, "s", 1, 0);
  ASSERT_TRUE(waitFor([&] { return link_->sentCopy().size() == 3; }));
  EXPECT_EQ(disp()->AreaBaseSize(), CDataDisp::kAreaBase);
}

TEST_F(DataDispTest, MessageWhoseBatchWouldBeTooLargeGoesOutAlone) {
  start("compress=1\n");
  std::string noise(0x1000000, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  ASSERT_EQ(msg_->PostLLMsg(5, noise.data(), 0x1000000, 0), 0u);
  ASSERT_TRUE(waitFor([&] { return link_->sentCopy().size() == 1; }, 60000));
  std::string out = link_->sentCopy()[0];
  EXPECT_EQ(typeOf(out), 5u);
  EXPECT_EQ(out.size(), 0x1000000u + 20);
}

TEST_F(DataDispTest, LinkToALocalProgramNeverBatches) {
  start("compress=1\n", true);
  postWhileHeld([&] {
    msg_->PostLLMsg(1, "a", 1, 0);
    msg_->PostLLMsg(2, "b", 1, 0);
  });
  ASSERT_TRUE(waitFor([&] { return link_->sentCopy().size() == 2; }));
  auto sent = link_->sentCopy();
  EXPECT_EQ(sent[0], llmsg(1, "a"));
  EXPECT_EQ(sent[1], llmsg(2, "b"));
}

TEST_F(DataDispTest, KeepAliveEveryCheckDelay) {
  start("connection_check_delay=500\n", false, true, true);
  EXPECT_EQ(disp()->CheckDelay(), 1000u);
  {
    std::lock_guard<std::mutex> g(services_->recording_.lock);
    ASSERT_FALSE(services_->recording_.periods.empty());
    EXPECT_EQ(services_->recording_.periods.back(), 1000);
    EXPECT_EQ(services_->recording_.dues.back(), -10000000);
  }
  ASSERT_TRUE(waitFor([&] { return !link_->sentCopy().empty(); }, 5000));
  EXPECT_EQ(link_->sentCopy()[0], llmsg(0x1005, ""));
}

// Batches as a peer would build them, with the LZO library directly.
std::string makeBatch(const std::string& plain, int64_t lengthField = -1,
                      const std::string& junk = "") {
  lzoReady();
  std::vector<unsigned char> out(plain.size() + plain.size() / 16 + 64 + 3);
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = 0;
  lzo1x_1_compress(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out.data(),
                   &n, work.data());
  std::string body(4, '\0');
  tq::storeLE32(&body[0], static_cast<uint32_t>(lengthField < 0 ? plain.size() : lengthField));
  body.append(reinterpret_cast<const char*>(out.data()), n);
  body += junk;
  return llmsg(kLLBatchType, body);
}

TEST_F(DataDispTest, ReceivedBatchIsProcessedAsItsMessages) {
  start();
  std::string plain = llmsg(0x7000, "first") + llmsg(0x7001, "") + llmsg(0x7002, "third");
  feed(llmsg(1, "before") + makeBatch(plain) + llmsg(2, "after"));
  auto d = services_->deliveredCopy();
  ASSERT_EQ(d.size(), 5u);
  std::vector<uint32_t> types;
  for (auto& x : d) types.push_back(x.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 0x7000, 0x7001, 0x7002, 2}));
  EXPECT_EQ(d[1].body, "first");
  EXPECT_TRUE(d[2].nullBody);
  EXPECT_EQ(link_->closes.load(), 0);
}

TEST_F(DataDispTest, CorruptBatchClosesTheLink) {
  std::string good = llmsg(0x7000, "first") + llmsg(0x7001, "second");
  std::string badInner = llmsg(0x7000, "first");
  badInner[0] = 'X';
  static const char kNotLzo[] = "\x10\x00\x00\x00" "not lzo data at all";
  std::string garbage = llmsg(kLLBatchType, std::string(kNotLzo, sizeof kNotLzo - 1));
  struct Case {
    const char* what;
    std::string batch;
  } cases[] = {
      {"bad LZO data", garbage},
      {"wrong length", makeBatch(good, static_cast<int64_t>(good.size()) + 1)},
      {"inner header bad", makeBatch(badInner)},
      {"trailing bytes", makeBatch(good, -1, "tail")},
      {"inner batch", makeBatch(makeBatch(good))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    feed(c.batch);
    ASSERT_TRUE(waitFor([&] { return link_->closes.load() == 1; }, 5000));
    EXPECT_EQ(services_->deliveredCount(), 0u);
    restart();
  }
}

// A module on a pool thread (here a task) posts: nothing is sent on its stack, and the same
// thread sends once the task is done, without handing the drain to another thread.
TEST_F(DataDispTest, PostOnAPoolThreadLeavesFromThatThreadAfterTheModuleReturned) {
  start();
  std::atomic<bool> sentInside{true};
  std::thread::id poster;
  auto* task = new enginetest::RecordingTask;
  task->after = [&] {
    poster = std::this_thread::get_id();
    ASSERT_EQ(msg_->PostLLMsg(0x7001, "a", 1, 0), 0u);
    ASSERT_EQ(msg_->PostLLMsg(0x7002, "b", 1, 0), 0u);
    sentInside = !link_->sentCopy().empty();
  };
  services_->pool_.Post(task);
  ASSERT_TRUE(waitFor([&] { return link_->sentCopy().size() == 2; }, 5000));
  EXPECT_FALSE(sentInside.load());
  std::vector<std::string> sent = link_->sentCopy();
  EXPECT_EQ(typeOf(sent[0]), 0x7001u);
  EXPECT_EQ(typeOf(sent[1]), 0x7002u);
  EXPECT_EQ(link_->sendersCopy(), std::vector<std::thread::id>(2, poster));
  ASSERT_TRUE(waitFor([&] { return task->refs() == 1; }, 5000));
  task->Release();
}

// A post kept for the poster's thread still leaves before a disconnect asked for after it,
// even while that thread is held up and the close runs on another pool thread.
TEST_F(DataDispTest, PostKeptOnItsThreadLeavesBeforeALaterDisconnect) {
  start();
  auto* task = new enginetest::RecordingTask;
  task->after = [&] {
    ASSERT_EQ(msg_->PostLLMsg(0x7003, "c", 1, 0), 0u);
    msg_->Disconnect(false, true);
    ASSERT_TRUE(waitFor([&] { return link_->closes.load() == 1; }, 5000));
  };
  services_->pool_.Post(task);
  ASSERT_TRUE(waitFor([&] { return link_->closes.load() == 1 && task->refs() == 1; }, 5000));
  EXPECT_EQ(link_->eventsCopy(), (std::vector<std::string>{"send", "close"}));
  task->Release();
}

TEST_F(DataDispTest, CloseAfterLoginRaisesTheNotificationAndStopsPosting) {
  start();
  handler_->OnClosed(0x2006, true, nullptr);
  EXPECT_EQ(services_->closes, std::vector<uint32_t>{0x2006});
  EXPECT_EQ(msg_->PostLLMsg(1, "x", 1, 0), TQERR_CONN_INVSTATE_MSGCONNECTION);
  EXPECT_EQ(msg_->IsLoggedIn(), 0u);
  char host[32];
  EXPECT_STREQ(msg_->GetHost(host, sizeof host), "h");
}

}  // namespace
}  // namespace conn
