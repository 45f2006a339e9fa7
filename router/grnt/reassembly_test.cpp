/*
 * Tests the Reassembler by cutting synthetic LLMsgs with CutMessage and feeding the fragments back
 * through Process, one Reassembler per test. The fixture's hooks read a clock the test moves by
 * hand, allocate with malloc, record every delivered message with its link, and keep the last
 * fatal code. The fixture sets the nextpart timeout to 500 ms, the id-live timeout to 1000 ms and
 * the memory cap to 10485760 bytes. Cases cover out-of-order completion, both timeouts driven by
 * Tick, one wid from two senders, the memory cap, unknown version and type, and fragments that
 * must be dropped; most checks match lines caught by LogCapture.
 */
#include "router/grnt/reassembly.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "testing/log_capture.h"

namespace NS_RouterSplitter {
namespace {

using NS_TqSys::LLMsgHeader;

struct Frag {
  LLMsgHeader header;
  std::vector<uint8_t> body;
};

// The seed makes two messages of the same size differ, so a mixed-up reassembly would not compare
// equal.
std::vector<uint8_t> makeMessage(uint32_t bodySize, uint8_t seed) {
  std::vector<uint8_t> whole(20 + bodySize);
  LLMsgHeader header;
  header.Init(0x77, bodySize, 3u << 8);
  std::memcpy(whole.data(), &header, 20);
  for (uint32_t i = 0; i < bodySize; ++i) whole[20 + i] = static_cast<uint8_t>(i * 13 + seed);
  return whole;
}

// The to-address is always empty here; with from "R2" the fragment header takes 37 bytes, which
// leaves 10240 - 20 - 37 = 10183 data bytes per fragment by default.
std::vector<Frag> cutInto(const std::vector<uint8_t>& whole, const char* from, uint64_t wid,
                          uint32_t fragmentSize = 10240) {
  std::vector<Frag> out;
  EXPECT_EQ(CutMessage(whole.data(), static_cast<uint32_t>(whole.size()), "", from, wid,
                       fragmentSize,
                       [&](const LLMsgHeader& h, const uint8_t* b, uint32_t n) {
                         out.push_back({h, std::vector<uint8_t>(b, b + n)});
                         return TqErr{0};
                       }),
            0u);
  return out;
}

class ReassemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.nextpartTimeout = 500;
    config_.idLiveTimeout = 1000;
    config_.maxMemUse = 10485760;
    config_.maxMsgSize = 20971520;
    make();
  }
  void make() {
    Reassembler::Hooks hooks;
    hooks.now = [this] { return now_; };
    hooks.alloc = [](size_t n) { return static_cast<uint8_t*>(std::malloc(n)); };
    hooks.free = [](uint8_t* p) { std::free(p); };
    hooks.deliver = [this](const LLMsgHeader& h, const uint8_t* body, void* link) {
      std::vector<uint8_t> whole(20 + h.size);
      std::memcpy(whole.data(), &h, 20);
      std::memcpy(whole.data() + 20, body, h.size);
      delivered_.push_back(whole);
      links_.push_back(link);
    };
    hooks.fatal = [this](TqErr rc) { fatal_ = rc; };
    r_ = std::make_unique<Reassembler>(config_, hooks);
    ASSERT_EQ(r_->Start(), 0u);
  }
  void feed(const Frag& f, uint64_t luid = 1, void* link = nullptr, bool local = false) {
    r_->Process(f.header, f.body.data(), luid, local, link);
  }

  tqtest::LogCapture log_;
  SplitterConfig config_;
  uint32_t now_ = 1000;
  std::vector<std::vector<uint8_t>> delivered_;
  std::vector<void*> links_;
  TqErr fatal_ = 0;
  std::unique_ptr<Reassembler> r_;
};

TEST_F(ReassemblyTest, ThreeFragmentsCompleteOnceWithTheLastLink) {
  auto whole = makeMessage(25000, 1);
  auto frags = cutInto(whole, "R2", 42);
  // 25020 bytes at 10183 data bytes per fragment make three fragments.
  ASSERT_EQ(frags.size(), 3u);
  int a, b, c;
  feed(frags[2], 1, &a);  // out of order: the last first
  feed(frags[0], 1, &b);
  EXPECT_TRUE(delivered_.empty());
  // The buffer for the whole message is allocated when the first fragment arrives, here the last
  // one, so two fragments already account for all 25020 bytes.
  EXPECT_EQ(r_->MemoryInUse(), whole.size());
  feed(frags[1], 1, &c);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], whole);
  EXPECT_EQ(links_[0], &c);
  EXPECT_EQ(r_->MemoryInUse(), 0u);
  EXPECT_EQ(r_->RecordCount(), 0u);
  // The completed record is gone (RecordCount is 0), so a duplicate cannot find it and instead
  // opens a new message that never completes.
  feed(frags[1], 1, &c);  // a late copy starts a new message, never completes it twice
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(fatal_, 0u);
}

// Times are measured from the last accepted fragment at tick 1000. At 400 ms the message is kept;
// at 501 ms it is abandoned and its buffer freed, but the record stays. At 1000 ms it is still
// kept and at 1001 ms it is removed, so the id-live comparison is strict. Dropped fragments do not
// reset the clock.
TEST_F(ReassemblyTest, NextpartTimeoutAbandonsThenIdLiveForgets) {
  auto frags = cutInto(makeMessage(25000, 2), "R2", 7);
  feed(frags[0]);
  now_ += 400;
  r_->Tick();
  EXPECT_EQ(r_->MemoryInUse(), 25020u);
  now_ += 101;  // 501 ms since the first fragment
  r_->Tick();
  EXPECT_TRUE(tqtest::LogCapture::logged(
      {"NEXTPART_TIMEOUT exceeded - packet was marked for delete. From_ADDRESS: 'R2' Packet`s to "
       "remain: 2"}));
  EXPECT_EQ(r_->MemoryInUse(), 0u);
  feed(frags[1]);
  EXPECT_TRUE(tqtest::LogCapture::logged(
      {"Segment #1 was dropped, because all packet was marked fo delete. To_ADDRESS: ''"}));
  feed(frags[2]);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(r_->RecordCount(), 1u);
  now_ += 499;  // 1000 ms: still kept
  r_->Tick();
  EXPECT_EQ(r_->RecordCount(), 1u);
  now_ += 1;
  r_->Tick();
  EXPECT_EQ(r_->RecordCount(), 0u);
  EXPECT_TRUE(tqtest::LogCapture::logged(
      {"ID_LIVE_TIMEOUT exceeded - packet was  deleted. From_ADDRESS: 'R2'"}));
}

// The key is (wid, from), so the same wid 99 from R1 and R2 makes two records. R2's message
// completes first, which is why m2 is delivered before m1.
TEST_F(ReassemblyTest, SameWidFromTwoRoutersBothComplete) {
  auto m1 = makeMessage(15000, 3), m2 = makeMessage(15000, 4);
  auto f1 = cutInto(m1, "R1", 99), f2 = cutInto(m2, "R2", 99);
  feed(f1[0]);
  feed(f2[0], 2);
  feed(f2[1], 2);
  feed(f1[1]);
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0], m2);
  EXPECT_EQ(delivered_[1], m1);
}

// The big message's buffer stays allocated and leaves exactly 30000 bytes under the cap. A
// 30001-byte message is refused and marked for delete, while a 30000-byte one fits, so an
// allocation equal to the free amount is admitted.
TEST_F(ReassemblyTest, MemoryCapAdmitsExactlyTheFreeAmount) {
  auto big = makeMessage(10485760 - 20 - 30000, 5);  // leaves 30000 bytes free
  auto fb = cutInto(big, "R1", 1, 524288);
  feed(fb[0]);
  ASSERT_EQ(r_->MemoryInUse(), 10485760u - 30000u);
  auto over = cutInto(makeMessage(30000 - 20 + 1, 6), "R2", 2);
  feed(over[0]);
  EXPECT_TRUE(tqtest::LogCapture::logged(
      {"Maximum size of memory for packet buffer exceed - packet was marked fo delete. "
       "From_ADDRESS: 'R2' lenOfPacket: 30001"}));
  feed(over[1]);
  EXPECT_TRUE(tqtest::LogCapture::logged({"Segment #1 was dropped"}));
  auto exact = makeMessage(30000 - 20, 7);
  auto fe = cutInto(exact, "R3", 3);
  for (const Frag& f : fe) feed(f);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], exact);
}

// The offset counts a 4-byte length plus 1 byte for "" and a 4-byte length plus 3 bytes for "R1".
TEST_F(ReassemblyTest, UnsupportedVersionAndTypeChangeNothing) {
  auto frags = cutInto(makeMessage(15000, 8), "R1", 5);
  Frag v2 = frags[0];
  // the version byte follows the two counted texts "" and "R1"
  v2.body[4 + 1 + 4 + 3] = 2;
  feed(v2);
  EXPECT_TRUE(tqtest::LogCapture::logged(
      {"Error - this version splitter protocol not supported:  version=2 to_addr="}));
  Frag other = frags[0];
  other.header.type = 0x9005;
  feed(other);
  EXPECT_TRUE(tqtest::LogCapture::logged(
      {"This system type of LLMsg not supported by this version of splitter:"
       "pHdr->system_type=36869 version=0 to_addr="}));
  // Neither rejected fragment leaves a record or allocates a buffer.
  EXPECT_EQ(r_->RecordCount(), 0u);
  EXPECT_EQ(r_->MemoryInUse(), 0u);
}

// Each hostile fragment is dropped with its line; the genuine ones still complete.
TEST_F(ReassemblyTest, HostileFragmentsAreDroppedAndGenuineOnesComplete) {
  // Only frags[0] is accepted before the cases run, so the message stays open while each hostile
  // variant is tried against it.
  auto whole = makeMessage(25000, 9);
  auto frags = cutInto(whole, "R1", 11);
  feed(frags[0]);
  struct Case {
    const char* name;
    Frag frag;
    uint64_t luid;
    bool local;
    const char* line;
  };
  std::vector<Case> cases;
  {
    Frag f = frags[1];
    f.body.push_back(0);
    f.header.size++;
    cases.push_back({"trailing byte", f, 1, false, "bytes after the fragment's data"});
  }
  cases.push_back({"repeat", frags[0], 1, false, "a repeated fragment number"});
  cases.push_back({"other link", frags[1], 2, false, "another link than the message's first"});
  cases.push_back({"local link", frags[1], 1, true, "came from a local application"});
  {
    // The key (R1, 11) is the same, but the full size is one byte more, so the fragment's cut does
    // not match the open record.
    auto other = cutInto(makeMessage(25000 + 1, 9), "R1", 11);  // same key, another cut
    cases.push_back({"different cut", other[1], 1, false, "the cut differs"});
  }
  {
    // a message whose reassembled bytes are not an LLMsg
    std::vector<uint8_t> junk(30000, 0x41);
    auto jf = cutInto(junk, "R9", 12);
    for (const Frag& f : jf) feed(f);
    // The junk reassembles completely but is not delivered, and its buffer is released; only
    // frags[0]'s buffer is still counted.
    EXPECT_TRUE(tqtest::LogCapture::logged({"Reassembled message dropped"}));
    EXPECT_EQ(r_->MemoryInUse(), whole.size());
  }
  for (const Case& k : cases) {
    // Clearing before each case makes sure that the matched line comes from this case and not from
    // an earlier one.
    tqtest::LogCapture::clear();
    feed(k.frag, k.luid, nullptr, k.local);
    EXPECT_TRUE(tqtest::LogCapture::logged({"Fragment dropped", k.line})) << k.name;
  }
  EXPECT_TRUE(delivered_.empty());
  // After every hostile variant has been dropped, the genuine fragments still complete the
  // message, so none of the drops damaged the open record.
  feed(frags[1]);
  feed(frags[2]);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], whole);
  EXPECT_EQ(r_->MemoryInUse(), 0u);
}

}  // namespace
}  // namespace NS_RouterSplitter
