#include "router/core/links/iocp_sock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "router/core/engine/bytes_buffers.h"
#include "router/core/links/testing/links.h"
#include "testing/router_doubles.h"

namespace conn {
namespace {

using linkstest::logCount;
using linkstest::waitFor;

// A socket layer over one end of a socket pair, watched by the test's pool under key 1; the
// send seam records the buffers of every write and can cut a write short.
class TestSock : public CIocpSock, public iocp::IKeyResolver {
 public:
  TestSock(int fd) : CIocpSock(4096, fd) {}
  bool DispatchSocketEvent(uint32_t, uint32_t events) override {
    OnSocketEvent(events);
    return true;
  }
  ssize_t ReadSeam(int sock, void* buffer, size_t size) override {
    reads.fetch_add(1);
    ssize_t n = CIocpSock::ReadSeam(sock, buffer, size);
    const int err = errno;
    readAfterWait = n > 0 && foundEmpty;
    foundEmpty = n < 0 && (err == EAGAIN || err == EWOULDBLOCK);
    errno = err;
    return n;
  }
  void OnRecv(const void* data, uint32_t n) override {
    if (onRecv) onRecv(std::string(static_cast<const char*>(data), n));
    std::lock_guard<std::mutex> g(lock);
    received.append(static_cast<const char*>(data), n);
    recvs.emplace_back(data == target.data(), n);
    if (data == target.data() && bodyLeft > 0) {
      if (readAfterWait) {
        // The mark the loop waited for before this read: set when it found the socket
        // empty, with bodyLeft owed.
        int mark = 0;
        socklen_t len = sizeof mark;
        getsockopt(Socket(), SOL_SOCKET, SO_RCVLOWAT, &mark, &len);
        marks.emplace_back(mark, bodyLeft);
      }
      bodyLeft -= n;
    }
  }
  // Offers target for the next targetOffers receives, or while bodyLeft bytes of a body are
  // owed (as many as it still lacks).
  uint8_t* RecvTarget(uint32_t* room, uint32_t* ahead) override {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_FALSE(lent);
    *room = 0;
    *ahead = 0;
    if (bodyLeft > 0) {
      lent = true;
      *room = std::min(static_cast<uint32_t>(target.size()), bodyLeft);
      *ahead = bodyLeft;
      return target.data();
    }
    if (targetOffers == 0) return nullptr;
    --targetOffers;
    lent = true;
    *room = static_cast<uint32_t>(target.size());
    *ahead = *room;
    return target.data();
  }
  void RecvTargetDone() override {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(lent);
    lent = false;
    ++targetsDone;
  }
  std::string receivedCopy() {
    std::lock_guard<std::mutex> g(lock);
    return received;
  }
  void OnError(uint32_t error) override {
    errors.push_back(error);
    errorCount.fetch_add(1);
    Leave();
  }
  void OnAllSent() override {
    allSent.fetch_add(1);
    Leave();
  }
  void OnSent(uint32_t n) override { sent.fetch_add(n); }
  bool SendsCompleteInline() override { return inlineOk; }
  ssize_t WriteSeam(int sock, const struct iovec* b, int count) override {
    std::vector<size_t> lens;
    for (int i = 0; i < count; ++i) lens.push_back(b[i].iov_len);
    {
      std::lock_guard<std::mutex> g(lock);
      writes.push_back(lens);
    }
    if (cutFirstWriteTo && writesDone++ == 0) {
      // Only part of the gather goes out, as a full socket buffer would allow.
      struct iovec one = b[0];
      size_t want = cutFirstWriteTo;
      std::vector<struct iovec> parts;
      for (int i = 0; i < count && want; ++i) {
        struct iovec p = b[i];
        if (p.iov_len > want) p.iov_len = want;
        want -= p.iov_len;
        parts.push_back(p);
      }
      (void)one;
      return CIocpSock::WriteSeam(sock, parts.data(), static_cast<int>(parts.size()));
    }
    return CIocpSock::WriteSeam(sock, b, count);
  }
  std::vector<std::vector<size_t>> writesCopy() {
    std::lock_guard<std::mutex> g(lock);
    return writes;
  }

  std::function<void(const std::string&)> onRecv;  // set before the receive starts
  std::mutex lock;
  std::vector<std::vector<size_t>> writes;
  std::string received;
  std::vector<std::pair<bool, uint32_t>> recvs;  // {read into target, bytes} of each OnRecv
  std::vector<uint8_t> target;
  int targetOffers = 0;
  uint32_t bodyLeft = 0;
  // {SO_RCVLOWAT, bytes owed} at each body read after the loop found the socket empty
  std::vector<std::pair<int, uint32_t>> marks;
  bool foundEmpty = false;     // the receive loop's thread only
  bool readAfterWait = false;  // the receive loop's thread only
  bool lent = false;
  int targetsDone = 0;
  std::vector<uint32_t> errors;  // under the link lock
  std::atomic<int> errorCount{0};
  std::atomic<int> allSent{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<int> reads{0};
  size_t cutFirstWriteTo = 0;
  int writesDone = 0;
  bool inlineOk = false;  // under the link lock
};


class IocpSockTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    tqtest::ProcessLogTest::SetUp();
    services_ = std::make_unique<linkstest::Services>();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    sock_ = new TestSock(fds[0]);
    services_->resolver_.target = sock_;
    ASSERT_EQ(services_->pool_.AssociateSocket(fds[0], 1), 0u);
    sock_->SetPort(&services_->pool_, 1);
    sock_->QueueSetOpen(true);
  }
  void TearDown() override {
    services_->resolver_.target = nullptr;
    services_.reset();
    delete sock_;
    delete tcp_;
    if (peer_ >= 0) close(peer_);
    tqtest::ProcessLogTest::TearDown();
  }
  IBytesWLenPriority* buffer(const std::string& bytes) {
    auto* b = new CBytesWLenPriorityI(uint8_t{0});
    b->Assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return b;
  }
  void queue(const std::string& bytes) {
    IBytesWLenPriority* b = buffer(bytes);
    ASSERT_TRUE(sock_->QueuePut(b));
    b->Release();
  }
  std::string readPeer(size_t n) {
    std::string got;
    waitFor([&] {
      char buf[65536];
      ssize_t r = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      return got.size() >= n;
    });
    return got;
  }

  std::unique_ptr<linkstest::Services> services_;
  TestSock* sock_ = nullptr;
  TestSock* tcp_ = nullptr;  // a test's socket layer over TCP, when it has one
  int peer_ = -1;
};

TEST_F(IocpSockTest, ManySmallBuffersLeaveInGathersOfAtMost1024) {
  for (int i = 0; i < 1500; ++i) queue(std::string(10, static_cast<char>('a' + i % 26)));
  sock_->Enter();
  EXPECT_EQ(sock_->Send(nullptr), 0u);
  std::string got = readPeer(15000);
  ASSERT_EQ(got.size(), 15000u);
  EXPECT_EQ(got.substr(14990), std::string(10, static_cast<char>('a' + 1499 % 26)));
  ASSERT_TRUE(waitFor([&] { return sock_->allSent.load() == 1; }));
  auto writes = sock_->writesCopy();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 1024u);
  EXPECT_EQ(writes[1].size(), 476u);
  EXPECT_EQ(sock_->sent.load(), 15000u);
}

TEST_F(IocpSockTest, PartialWriteSendsTheRestOfThatBufferBeforeANewerOne) {
  sock_->cutFirstWriteTo = 15;
  queue("AAAAAAAAAA");
  queue("BBBBBBBBBB");
  sock_->Enter();
  // The completion of the cut write runs on a pool thread; C is queued before or after it,
  // never ahead of B's rest.
  EXPECT_EQ(sock_->Send(nullptr), 0u);
  queue("CCCCCCCCCC");
  sock_->Enter();
  EXPECT_EQ(sock_->Send(nullptr), 0u);
  EXPECT_EQ(readPeer(30), "AAAAAAAAAABBBBBBBBBBCCCCCCCCCC");
  auto writes = sock_->writesCopy();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[1][0], 5u);  // B's rest first
}

// A pool thread whose write took every byte completes the send itself when the owner agrees:
// by the time Send returns, OnSent and OnAllSent have run, and further queued buffers went out
// from the same thread in order. Elsewhere the completion still reaches the pool.
TEST_F(IocpSockTest, WriteTakenWholeOnAPoolThreadCompletesThere) {
  struct Case {
    bool inlineOk;
    bool onPool;
    bool doneOnReturn;
  };
  for (const Case& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    SCOPED_TRACE(testing::Message() << "inline " << c.inlineOk << " pool " << c.onPool);
    sock_->Enter();
    sock_->inlineOk = c.inlineOk;
    sock_->Leave();
    const int allSentBefore = sock_->allSent.load();
    const uint64_t sentBefore = sock_->sent.load();
    for (int i = 0; i < 1500; ++i) queue(std::string(10, static_cast<char>('a' + i % 26)));
    std::atomic<int> sawAllSent{-1};
    std::atomic<bool> ran{false};
    auto send = [&] {
      sock_->Enter();
      EXPECT_EQ(sock_->Send(nullptr), 0u);
      sawAllSent = sock_->allSent.load() - allSentBefore;
      ran = true;
    };
    if (c.onPool) {
      auto* task = new tqtest::FnTask(send);
      services_->pool_.Post(task);
      task->Release();
      ASSERT_TRUE(waitFor([&] { return ran.load(); }));
    } else {
      send();
    }
    if (c.doneOnReturn) {
      EXPECT_EQ(sawAllSent.load(), 1);
      EXPECT_EQ(sock_->sent.load() - sentBefore, 15000u);
    }
    std::string got = readPeer(15000);
    ASSERT_EQ(got.size(), 15000u);
    for (int i = 0; i < 1500; ++i)
      ASSERT_EQ(got[static_cast<size_t>(i) * 10], static_cast<char>('a' + i % 26)) << i;
    ASSERT_TRUE(waitFor([&] { return sock_->allSent.load() - allSentBefore == 1; }));
    EXPECT_EQ(sock_->sent.load() - sentBefore, 15000u);
  }
}

TEST_F(IocpSockTest, QueueAboveItsLimitOverflowsAndCloses) {
  sock_->SetMaxQueueBytes(1000);
  for (int i = 0; i < 12; ++i) queue(std::string(100, 'x'));
  sock_->Enter();
  EXPECT_EQ(sock_->Send(nullptr), TQERR_CONN_INVSTATE_CONNECTION);
  EXPECT_EQ(sock_->errorCount.load(), 1);
  EXPECT_EQ(logCount({"Connection 0x", " send queue  overflowed; queueBytes 1200; maxQueueBytes 1000"}), 1);
  EXPECT_TRUE(sock_->IsClosed());
  EXPECT_FALSE(sock_->QueueIsOpen());
}

// A list handed to the send queue moves whole, in order, its zero-length buffers skipped;
// a closed queue drops the list's first buffer and leaves the rest in the list.
TEST_F(IocpSockTest, AListMovesToTheSendQueueInOneGo) {
  struct List final : IBytesPriorProtPtrList {
    IBytesWLenPriority* Pop(bool lock) override { return q.Pop(lock); }
    void Clear(bool lock) override { q.Clear(lock); }
    void Push(IBytesWLenPriority* b, bool lock) override { q.Push(lock, b); }
    CQueueMan<IBytesWLenPriority> q;
  } list;
  for (const char* text : {"one;", "", "two;", "three;"}) list.Push(buffer(text), true);
  uint32_t moved = 0;
  ASSERT_TRUE(sock_->QueuePutFrom(&list, &moved));
  EXPECT_EQ(moved, 4u);
  EXPECT_EQ(list.q.Count(), 0u);
  EXPECT_EQ(sock_->QueueCount(), 3u);
  EXPECT_EQ(sock_->QueueBytes(), 14u);
  sock_->Enter();
  EXPECT_EQ(sock_->Send(nullptr), 0u);
  EXPECT_EQ(readPeer(14), "one;two;three;");

  // An empty list finds nothing to do, open or closed.
  ASSERT_TRUE(sock_->QueuePutFrom(&list, &moved));
  EXPECT_EQ(moved, 0u);
  sock_->QueueSetOpen(false);
  ASSERT_TRUE(sock_->QueuePutFrom(&list, &moved));
  for (const char* text : {"a", "b"}) list.Push(buffer(text), true);
  EXPECT_FALSE(sock_->QueuePutFrom(&list, &moved));
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(sock_->QueueCount(), 0u);
  ASSERT_EQ(list.q.Count(), 1u);
  IBytesWLenPriority* rest = list.Pop(true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest->GetData()), rest->GetLength()), "b");
  rest->Release();
}

TEST_F(IocpSockTest, ZeroLengthBufferIsNotQueued) {
  queue("");
  EXPECT_EQ(sock_->QueueCount(), 0u);
  EXPECT_EQ(sock_->QueueBytes(), 0u);
}

// A place the owner offers for a receive takes the bytes (as many as its room) and they go up
// from there; the owner has it back after each receive it was offered for, with bytes or none.
TEST_F(IocpSockTest, ReceiveReadsIntoThePlaceTheOwnerOffers) {
  {
    std::lock_guard<std::mutex> g(sock_->lock);
    sock_->target.assign(10, 0);
    sock_->targetOffers = 1;
  }
  const std::string bytes = "0123456789abcdefghijklmno";
  ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), 0), 25);
  sock_->Enter();
  sock_->StartRecv();
  ASSERT_TRUE(waitFor([&] { return sock_->receivedCopy() == bytes; }));
  {
    std::lock_guard<std::mutex> g(sock_->lock);
    ASSERT_GE(sock_->recvs.size(), 2u);
    EXPECT_EQ(sock_->recvs[0], std::make_pair(true, 10u));
    for (size_t i = 1; i < sock_->recvs.size(); ++i) EXPECT_FALSE(sock_->recvs[i].first);
    EXPECT_EQ(sock_->targetsDone, 1);
    sock_->targetOffers = 2;  // the second receive finds the socket empty
  }
  ASSERT_EQ(send(peer_, "xyz", 3, 0), 3);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(sock_->lock);
    return sock_->targetsDone == 3;
  }));
  std::lock_guard<std::mutex> g(sock_->lock);
  EXPECT_EQ(sock_->received, bytes + "xyz");
  EXPECT_EQ(sock_->recvs.back(), std::make_pair(true, 3u));
  EXPECT_EQ(std::string(sock_->target.begin(), sock_->target.begin() + 3), "xyz");
}

// While a large body is owed over TCP the socket waits for many bytes before it wakes the
// loop, never for more than the body still lacks; once the body is in, the next message's
// few bytes wake it at once.
TEST_F(IocpSockTest, ALargeBodyWakesTheLoopPerManyBytesAndTheNextMessageAtOnce) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addrLen), 0);
  int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(fd, 0);

  constexpr uint32_t kBody = 6u << 20;
  auto* tcp = tcp_ = new TestSock(fd);
  {
    std::lock_guard<std::mutex> g(tcp->lock);
    tcp->target.assign(256 * 1024, 0);
    tcp->bodyLeft = kBody;
  }
  services_->resolver_.target = tcp;
  ASSERT_EQ(services_->pool_.AssociateSocket(fd, 2), 0u);
  tcp->SetPort(&services_->pool_, 2);
  tcp->Enter();
  tcp->StartRecv();

  // The body in groups of pieces with a pause after each, so the loop finds the socket empty
  // now and then. The sender never waits for the reader to catch up completely mid-body: a
  // mark set when the loop caught up within a group may ask for more than the rest of that
  // group, and is met only by the bytes that follow. It waits only until the reader is less
  // than the largest mark behind, which it always gets to, so that a reader starved on a busy
  // machine still finds the socket empty in the pause. The next message only once the whole
  // body was read.
  const std::string piece(100 * 1000, 'b');
  for (uint32_t sent = 0; sent < kBody;) {
    const size_t n = std::min<size_t>(piece.size(), kBody - sent);
    ASSERT_EQ(send(sender, piece.data(), n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    sent += static_cast<uint32_t>(n);
    if (sent % (5 * piece.size()) == 0) {
      waitFor([&] {
        std::lock_guard<std::mutex> g(tcp->lock);
        return sent - (kBody - tcp->bodyLeft) < CIocpSock::kMaxRecvLowWater;
      });
      usleep(20000);
    }
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(tcp->lock);
    return tcp->bodyLeft == 0;
  })) << "the end of the body was not reported";
  ASSERT_EQ(send(sender, "next!", 5, MSG_NOSIGNAL), 5);
  EXPECT_TRUE(waitFor([&] { return tcp->receivedCopy().size() == kBody + 5; }))
      << "a small message after the body was not reported";

  {
    std::lock_guard<std::mutex> g(tcp->lock);
    EXPECT_EQ(tcp->received.substr(kBody), "next!");
    int highest = 0;
    for (const auto& [mark, owed] : tcp->marks) {
      EXPECT_LE(static_cast<uint32_t>(mark), owed);
      EXPECT_LE(static_cast<uint32_t>(mark), CIocpSock::kMaxRecvLowWater);
      highest = std::max(highest, mark);
    }
    EXPECT_GT(highest, 64 * 1024) << "the body's reads waited for single bytes";
    int mark = 0;
    socklen_t len = sizeof mark;
    getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, &len);
    EXPECT_EQ(mark, 1);
  }
  close(sender);
  EXPECT_TRUE(waitFor([&] { return tcp->errorCount.load() == 1; }));
}

TEST_F(IocpSockTest, PeerCloseReportsErrorZeroOnce) {
  sock_->Enter();
  sock_->StartRecv();
  close(peer_);
  peer_ = -1;
  ASSERT_TRUE(waitFor([&] { return sock_->errorCount.load() == 1; }));
  sock_->Enter();
  EXPECT_EQ(sock_->errors, std::vector<uint32_t>{0});
  sock_->Leave();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sock_->errorCount.load(), 1);
}

TEST_F(IocpSockTest, ReadsStopWhenTheSocketHadNothingMoreAndAnEndIsStillSeen) {
  sock_->Enter();
  sock_->StartRecv();
  // The look after the start reads until the socket says it is empty.
  ASSERT_TRUE(waitFor([&] { return sock_->reads.load() == 1; }));
  // A readable report: reads that fill the 4096-byte buffer go on, the one that leaves room
  // ends the loop without another read.
  const std::string bytes(10000, 'x');
  ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(waitFor([&] { return sock_->receivedCopy().size() == bytes.size(); }));
  // The last bytes and the end, reported together or one after the other: both are read.
  ASSERT_EQ(write(peer_, "de", 2), 2);
  close(peer_);
  peer_ = -1;
  ASSERT_TRUE(waitFor([&] { return sock_->errorCount.load() == 1; }));
  EXPECT_EQ(sock_->receivedCopy(), bytes + "de");
  EXPECT_EQ(sock_->reads.load(), 1 + 3 + 2);
}

// A chunk whose messages kept only drains of send queues hands the socket back before they
// run: bytes that come meanwhile are read on another thread. Work kept in order holds the
// socket until it has run. Returns whether the kept run saw the next chunk read; the next
// chunk is written once the run has started, and the run waits for it up to waitMs.
struct KeptRound {
  std::atomic<bool> secondSeen{false}, runStarted{false}, runEnded{false}, seenDuringRun{false};
  int waitMs = 0;
};

bool nextChunkReadDuringKeptRun(TestSock* sock, int peer, tq::KeptOrder order, int waitMs) {
  static KeptRound* round;
  KeptRound r;
  r.waitMs = waitMs;
  round = &r;
  sock->onRecv = [order](const std::string& chunk) {
    if (chunk == "second") {
      round->secondSeen = true;
      return;
    }
    auto* kept = new tqtest::FnTask([] {});
    EXPECT_TRUE(iocp::CIocp::DeferOnThisThread(
        kept,
        [](IIocpTask*) {
          round->runStarted = true;
          waitFor([] { return round->secondSeen.load(); }, round->waitMs);
          round->seenDuringRun = round->secondSeen.load();
          round->runEnded = true;
        },
        order));
    kept->Release();
  };
  sock->Enter();
  sock->StartRecv();
  EXPECT_TRUE(waitFor([&] { return sock->reads.load() >= 1; }));
  EXPECT_EQ(write(peer, "first", 5), 5);
  EXPECT_TRUE(waitFor([&] { return r.runStarted.load(); }));
  EXPECT_EQ(write(peer, "second", 6), 6);
  EXPECT_TRUE(waitFor([&] { return r.runEnded.load() && r.secondSeen.load(); }));
  EXPECT_EQ(sock->receivedCopy(), "firstsecond");
  return r.seenDuringRun.load();
}

TEST_F(IocpSockTest, BytesThatComeWhileAChunksDrainsRunAreReadMeanwhile) {
  EXPECT_TRUE(nextChunkReadDuringKeptRun(sock_, peer_, tq::KeptOrder::kAnyTime, 15000));
}

TEST_F(IocpSockTest, WorkKeptInOrderRunsBeforeTheNextBytesAreRead) {
  EXPECT_FALSE(nextChunkReadDuringKeptRun(sock_, peer_, tq::KeptOrder::kInOrder, 300));
}

TEST(BaseSockTest, MakeAddrTakesThePortFromTheTextOnlyWithoutOne) {
  sockaddr_in a{};
  ASSERT_EQ(CBaseSock::MakeAddr(0, "localhost:5001", &a), 0u);
  EXPECT_EQ(ntohs(a.sin_port), 5001);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // With a port, the whole text is the host name, which does not resolve.
  EXPECT_EQ(CBaseSock::MakeAddr(6000, "localhost:5001", &a), TQERR_CONN_SOCK_MAKEADDR);
  ASSERT_EQ(CBaseSock::MakeAddr(6000, "127.0.0.1", &a), 0u);
  EXPECT_EQ(ntohs(a.sin_port), 6000);
}

}  // namespace
}  // namespace conn
