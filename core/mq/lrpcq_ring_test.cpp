// Rings in one process: the creating side writes, the opening side reads, and a third raw view
// of the mapping checks the layout with a decoder of its own and plays the hostile peer.
#include "core/mq/lrpcq_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <atomic>
#include <thread>

#include "platform/named_event.h"
#include "platform/shared_memory.h"
#include "testing/shifted_clock.h"
#include "testing/thread_state.h"

namespace {

using NS_TqSys::LrpcqRing;

constexpr uint32_t kMarker = 0x0F0F0F0F;

class LrpcqRingTest : public ::testing::Test {
 public:
  void Make(uint32_t size = 1024) {
    static int counter = 0;
    name_ = "Global\\tq_ring_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    ASSERT_EQ(platform::namedEventCreate((name_ + "_Closed").c_str(), true, false, &closed_,
                                         nullptr),
              0);
    ASSERT_EQ(LrpcqRing::Create(name_, size, &closed_, &writer_), 0u);
    ASSERT_EQ(LrpcqRing::Open(name_, size, &closed_, &reader_), 0u);
    ASSERT_EQ(platform::sharedMemoryOpen((name_ + "_Buffer").c_str(), size, &raw_), 0);
    d_ = size - 20;
  }
  void TearDown() override {
    delete writer_;
    delete reader_;
    writer_ = reader_ = nullptr;
    platform::sharedMemoryClose(&raw_);
    platform::namedEventClose(&closed_);
    if (!name_.empty()) {
      LrpcqRing::UnlinkNames(name_);
      platform::namedEventUnlink((name_ + "_Closed").c_str());
    }
    name_.clear();
  }

  // Independent view of the mapping.
  uint32_t Header(int field) {
    uint32_t v;
    std::memcpy(&v, static_cast<uint8_t*>(raw_.view) + 4 * field, 4);
    return v;
  }
  void SetHeader(int field, uint32_t v) {
    std::memcpy(static_cast<uint8_t*>(raw_.view) + 4 * field, &v, 4);
  }
  uint8_t* Area() { return static_cast<uint8_t*>(raw_.view) + 20; }
  void Packet(uint32_t offset, uint32_t* marker, uint32_t* size) {
    std::memcpy(marker, Area() + offset, 4);
    std::memcpy(size, Area() + offset + 4, 4);
  }

  TqErr Put(const std::string& payload, uint32_t timeout = 0) {
    TqErr err = writer_->StartBatch();
    if (err) return err;
    err = writer_->Write(payload.data(), static_cast<uint32_t>(payload.size()), timeout);
    if (err) {
      writer_->Cancel();
      return err;
    }
    return writer_->Publish();
  }
  TqErr Get(std::string* out, uint32_t timeout = 0) {
    const void* data;
    uint32_t size;
    TqErr err = reader_->Read(&data, &size, timeout);
    if (err) return err;
    out->assign(static_cast<const char*>(data), size);
    return reader_->Release();
  }
  // Moves both sides to position p (p >= 8) with an empty ring.
  void MoveTo(uint32_t p) {
    std::string s;
    ASSERT_EQ(Put(std::string(p - 8, 'm')), 0u);
    ASSERT_EQ(Get(&s), 0u);
    ASSERT_EQ(Header(0), p);
    ASSERT_EQ(Header(1), p);
  }
  bool WrittenSignalled() {
    platform::NamedEvent* e[1] = {reader_->dataWrittenEvent()};
    return platform::waitForEvents(e, 1, 0) == 0;
  }

  std::string name_;
  platform::NamedEvent closed_;
  LrpcqRing* writer_ = nullptr;
  LrpcqRing* reader_ = nullptr;
  platform::SharedMemory raw_;
  uint32_t d_ = 0;
};

TEST_F(LrpcqRingTest, LayoutOfABatch) {
  Make();
  EXPECT_EQ(Header(0), 0u);
  EXPECT_EQ(Header(1), 0u);
  EXPECT_EQ(Header(3), 0u);
  ASSERT_EQ(writer_->StartBatch(), 0u);
  ASSERT_EQ(writer_->Write("abc", 3, 0), 0u);
  ASSERT_EQ(writer_->Write("defgh", 5, 0), 0u);
  EXPECT_EQ(Header(1), 0u);  // nothing published yet
  EXPECT_FALSE(WrittenSignalled());
  ASSERT_EQ(writer_->Publish(), 0u);
  EXPECT_EQ(Header(1), 24u);
  uint32_t marker, size;
  Packet(0, &marker, &size);
  EXPECT_EQ(marker, kMarker);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(Area() + 8, "abc", 3), 0);
  Packet(11, &marker, &size);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(Area() + 19, "defgh", 5), 0);
  Packet(24, &marker, &size);
  EXPECT_EQ(marker, kMarker);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(WrittenSignalled());  // once per batch
  EXPECT_FALSE(WrittenSignalled());

  std::string s;
  ASSERT_EQ(Get(&s), 0u);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(Header(0), 11u);
  ASSERT_EQ(Get(&s), 0u);
  EXPECT_EQ(s, "defgh");
  EXPECT_EQ(Header(0), 24u);
  EXPECT_EQ(Get(&s), TQERR_LRPCQ_TIMEOUT);
}

TEST_F(LrpcqRingTest, LargestPacketThatFits) {
  // D = 1004. Empty ring at 0: D - 16. At p with everything read: the larger of D - p - 8
  // (the payload ends the area, the next header goes to 0) and p - 8 (the payload goes to 0).
  struct Case {
    uint32_t position;
    uint32_t largest;
  } cases[] = {{0, 1004 - 16}, {500, 1004 - 500 - 8}, {800, 800 - 8}, {996, 996 - 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    Make();
    if (c.position) MoveTo(c.position);
    EXPECT_EQ(Put(std::string(c.largest + 1, 'x')), TQERR_COMMON_OVERFLOW);
    ASSERT_EQ(Put(std::string(c.largest, 'x')), 0u);
    std::string s;
    ASSERT_EQ(Get(&s), 0u);
    EXPECT_EQ(s.size(), c.largest);
    TearDown();
  }
}

TEST_F(LrpcqRingTest, WrappedPayloadStartsAtZeroBehindItsHeader) {
  Make();
  MoveTo(800);
  std::string payload(700, 'w');
  payload[0] = 'F';
  ASSERT_EQ(Put(payload), 0u);
  uint32_t marker, size;
  Packet(800, &marker, &size);
  EXPECT_EQ(size, 700u);
  EXPECT_EQ(Area()[0], 'F');
  EXPECT_EQ(Header(1), 700u);  // next header right after the payload
  const void* data;
  ASSERT_EQ(reader_->Read(&data, &size, 0), 0u);
  EXPECT_EQ(static_cast<const uint8_t*>(data)[0], 'F');
  EXPECT_EQ(std::memcmp(data, Area(), 700), 0);
  ASSERT_EQ(reader_->Release(), 0u);
  EXPECT_EQ(Header(0), 700u);
}

TEST_F(LrpcqRingTest, PayloadEndingFourBytesBeforeTheEndMovesTheNextPacketToZero) {
  Make();
  MoveTo(100);
  ASSERT_EQ(Put(std::string(1004 - 4 - 108, 'e')), 0u);
  EXPECT_EQ(Header(1), 0u);
  ASSERT_EQ(Put("next"), 0u);
  uint32_t marker, size;
  Packet(0, &marker, &size);
  EXPECT_EQ(size, 4u);
  std::string s;
  ASSERT_EQ(Get(&s), 0u);
  ASSERT_EQ(Get(&s), 0u);
  EXPECT_EQ(s, "next");
}

TEST_F(LrpcqRingTest, FullRingAndWaits) {
  Make();
  int written = 0;
  TqErr err;
  while ((err = Put(std::string(100, 'f'))) == 0) ++written;
  EXPECT_EQ(err, TQERR_LRPCQ_TIMEOUT);  // timeout 0: never NOWRITEABLE
  EXPECT_EQ(written, 9);  // 9 x 108 bytes + the empty header fit into 1004

  // A writer waiting for room wakes on the release; the flag it raised is down afterwards.
  TqErr waited = 1;
  std::jthread w([&] { waited = Put(std::string(100, 'g'), 60000); });
  // The writer raises writer_waiting before it sleeps on the reader's release.
  for (int i = 0; i < 20000 && Header(4) == 0; ++i) usleep(1000);
  EXPECT_NE(Header(4), 0u);
  std::string s;
  ASSERT_EQ(Get(&s), 0u);
  w.join();
  EXPECT_EQ(waited, 0u);
  EXPECT_EQ(Header(4), 0u);

  // A reader waiting for data wakes on the publication.
  while (Get(&s) == 0) {
  }
  TqErr got = 1;
  pid_t readerId = 0;
  std::atomic<bool> started{false};
  std::jthread r([&] {
    readerId = tqtest::currentThreadId();
    started = true;
    got = Get(&s, 60000);
  });
  while (!started.load()) std::this_thread::yield();
  EXPECT_TRUE(tqtest::waitUntilBlocked(readerId));  // asleep on the data event
  ASSERT_EQ(Put("late"), 0u);
  r.join();
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(s, "late");
  EXPECT_EQ(Get(&s, 30), TQERR_LRPCQ_TIMEOUT);
}

TEST_F(LrpcqRingTest, EmptyAndCancelledBatchesPublishNothing) {
  Make();
  ASSERT_EQ(writer_->StartBatch(), 0u);
  EXPECT_EQ(writer_->StartBatch(), TQERR_LRPCQ_WRITE_ALREADY);
  ASSERT_EQ(writer_->Publish(), 0u);
  EXPECT_EQ(Header(1), 0u);
  EXPECT_FALSE(WrittenSignalled());

  ASSERT_EQ(writer_->StartBatch(), 0u);
  ASSERT_EQ(writer_->Write("one", 3, 0), 0u);
  ASSERT_EQ(writer_->Write("two", 3, 0), 0u);
  writer_->Cancel();
  uint32_t marker, size;
  Packet(0, &marker, &size);
  EXPECT_EQ(size, 0u);
  std::string s;
  EXPECT_EQ(Get(&s), TQERR_LRPCQ_TIMEOUT);
  EXPECT_EQ(writer_->Write("x", 1, 0), TQERR_LRPCQ_WRITE_NOT_STARTED);
  ASSERT_EQ(Put("three"), 0u);
  Packet(0, &marker, &size);
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(Get(&s), 0u);
  EXPECT_EQ(s, "three");
}

TEST_F(LrpcqRingTest, ReadAgainAndReleaseTwice) {
  Make();
  ASSERT_EQ(Put("a"), 0u);
  ASSERT_EQ(Put("b"), 0u);
  const void *d1, *d2;
  uint32_t n1, n2;
  ASSERT_EQ(reader_->Read(&d1, &n1, 0), 0u);
  ASSERT_EQ(reader_->Read(&d2, &n2, 0), 0u);
  EXPECT_EQ(d1, d2);
  ASSERT_EQ(reader_->Release(), 0u);
  ASSERT_EQ(reader_->Release(), 0u);
  std::string s;
  ASSERT_EQ(Get(&s), 0u);
  EXPECT_EQ(s, "b");
}

TEST_F(LrpcqRingTest, PublishedPacketsOutliveThePeersClose) {
  Make();
  ASSERT_EQ(Put("p1"), 0u);
  ASSERT_EQ(Put("p2"), 0u);
  writer_->MarkClosed();
  platform::namedEventSet(&closed_);
  EXPECT_EQ(Header(3), 1u);
  std::string s;
  ASSERT_EQ(Get(&s, 1000), 0u);
  ASSERT_EQ(Get(&s, 1000), 0u);
  EXPECT_EQ(s, "p2");
  EXPECT_EQ(Get(&s, 1000), TQERR_LRPCQ_CLOSED);
  EXPECT_EQ(Put("late"), TQERR_LRPCQ_CLOSED);
}

// A close shows in the writer's next packet, inside a batch too (through the channel's closed
// event), and in the first packet of a batch when only the ring's closed field says so.
TEST_F(LrpcqRingTest, WritesStopAtTheClose) {
  Make();
  ASSERT_EQ(writer_->StartBatch(), 0u);
  ASSERT_EQ(writer_->Write("a", 1, 0), 0u);
  reader_->MarkClosed();
  ASSERT_EQ(platform::namedEventSet(&closed_), 0);
  EXPECT_EQ(writer_->Write("b", 1, 0), TQERR_LRPCQ_CLOSED);
  writer_->Cancel();
  TearDown();

  Make();
  ASSERT_EQ(Put("a"), 0u);
  SetHeader(3, 1);
  EXPECT_EQ(Put("b"), TQERR_LRPCQ_CLOSED);
}

TEST_F(LrpcqRingTest, PeerAliveTestNeedsUnreadData) {
  tqtest::ShiftedClock clock;
  Make();
  writer_->SetPeerAliveTimeout(50);
  ASSERT_EQ(Put("unread"), 0u);
  clock.advance(std::chrono::milliseconds(120));
  EXPECT_EQ(Put("x"), TQERR_LRPCQ_PEER_NOT_ALIVE);
  std::string s;
  ASSERT_EQ(Get(&s), 0u);
  clock.advance(std::chrono::milliseconds(120));  // an idle reader with nothing to read is alive
  EXPECT_EQ(Put("x"), 0u);
}

// Inside a batch the writer keeps the read_offset it saw last and looks again only when the
// kept one shows no room; the reader keeps the write_offset it saw last and looks again once it
// has read up to it; the reader stores reader_tick only when the tick moved. None of it may
// hide a release, a publication or a live reader.
TEST_F(LrpcqRingTest, KeptOffsetsAreLookedAtAgain) {
  Make();
  ASSERT_EQ(writer_->StartBatch(), 0u);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(writer_->Write(std::string(100, 'f').data(), 100, 0), 0u);
  ASSERT_EQ(writer_->Publish(), 0u);
  EXPECT_EQ(Put(std::string(100, 'x')), TQERR_LRPCQ_TIMEOUT);  // full
  std::string s;
  ASSERT_EQ(Get(&s), 0u);
  ASSERT_EQ(Get(&s), 0u);  // read_offset 216

  ASSERT_EQ(writer_->StartBatch(), 0u);
  ASSERT_EQ(writer_->Write(std::string(100, 'g').data(), 100, 0), 0u);  // payload at 0
  ASSERT_EQ(writer_->Write(std::string(100, 'h').data(), 100, 0), 0u);  // 100 .. 216: full
  ASSERT_EQ(Get(&s), 0u);  // released while the batch is open: read_offset 324
  EXPECT_EQ(writer_->Write(std::string(100, 'i').data(), 100, 0), 0u);
  EXPECT_EQ(writer_->Write(std::string(100, 'x').data(), 100, 0), TQERR_LRPCQ_TIMEOUT);
  ASSERT_EQ(writer_->Publish(), 0u);

  // The reader reaches the write_offset it saw, then finds what came after it.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Get(&s), 0u);
  EXPECT_EQ(s, std::string(100, 'i'));
  EXPECT_EQ(Get(&s), TQERR_LRPCQ_TIMEOUT);
  ASSERT_EQ(Put("after"), 0u);
  ASSERT_EQ(Get(&s), 0u);
  EXPECT_EQ(s, "after");
}

TEST_F(LrpcqRingTest, AReaderThatKeepsReadingStaysAlive) {
  tqtest::ShiftedClock clock;
  Make();
  writer_->SetPeerAliveTimeout(1000);
  ASSERT_EQ(Put("first"), 0u);  // one packet stays unread throughout
  const uint32_t tickBefore = Header(2);
  std::string s;
  for (int i = 0; i < 30; ++i) {  // 1.5 s of writes, each 50 ms after the last release
    clock.advance(std::chrono::milliseconds(50));
    ASSERT_EQ(Put("more"), 0u) << "round " << i;
    ASSERT_EQ(Get(&s), 0u);
  }
  EXPECT_NE(Header(2), tickBefore);
  clock.advance(std::chrono::milliseconds(1200));  // now the reader stops with data unread
  EXPECT_EQ(Put("x"), TQERR_LRPCQ_PEER_NOT_ALIVE);
}

TEST_F(LrpcqRingTest, HostileOffsetsAndSizesAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(LrpcqRingTest*);
    bool writerSide;
  } cases[] = {
      {"write offset past the area", [](LrpcqRingTest* t) { t->SetHeader(1, 5000); }, false},
      {"write offset with no room for a header",
       [](LrpcqRingTest* t) { t->SetHeader(1, 1004 - 4); }, false},
      {"bad marker",
       [](LrpcqRingTest* t) {
         t->SetHeader(1, 16);
         std::memset(t->Area(), 0x55, 8);
       },
       false},
      {"size past the area",
       [](LrpcqRingTest* t) {
         uint32_t h[2] = {kMarker, 0xFFFFFFF0u};
         std::memcpy(t->Area(), h, 8);
         t->SetHeader(1, 16);
       },
       false},
      {"read offset past the area", [](LrpcqRingTest* t) { t->SetHeader(0, 0xFFFFFFFFu); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    c.spoil(this);
    if (c.writerSide) {
      EXPECT_EQ(Put("x"), TQERR_LRPCQ_CORRUPTED);
      EXPECT_EQ(Put("x"), TQERR_LRPCQ_CLOSED);
    } else {
      std::string s;
      EXPECT_EQ(Get(&s), TQERR_LRPCQ_CORRUPTED);
      EXPECT_EQ(Get(&s), TQERR_LRPCQ_CLOSED);
    }
    EXPECT_EQ(Header(3), 1u);
    platform::NamedEvent* e[1] = {&closed_};
    EXPECT_EQ(platform::waitForEvents(e, 1, 0), 0);
    TearDown();
  }

  // A wrapped payload that would overlap its own header.
  Make();
  MoveTo(100);
  uint32_t h[2] = {kMarker, 900};
  std::memcpy(Area() + 100, h, 8);
  SetHeader(1, 300);
  std::string s;
  EXPECT_EQ(Get(&s), TQERR_LRPCQ_CORRUPTED);
}

TEST_F(LrpcqRingTest, OpenChecksTheRingItself) {
  Make();
  LrpcqRing* other = nullptr;
  ASSERT_EQ(Put("used"), 0u);
  EXPECT_EQ(LrpcqRing::Open(name_, 1024, &closed_, &other), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_EQ(LrpcqRing::Open(name_, 2048, &closed_, &other), TQERR_COMMON_SYSCALL_FAILED);
  EXPECT_EQ(LrpcqRing::Open(name_, 1000, &closed_, &other), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(LrpcqRing::Open(name_ + "x", 1024, &closed_, &other), TQERR_COMMON_SYSCALL_FAILED);
  EXPECT_EQ(LrpcqRing::Create(name_, 1024, &closed_, &other), TQERR_COMMON_SYSCALL_FAILED);
  EXPECT_EQ(other, nullptr);
}

}  // namespace
