/*
 * Tests the splitter's fragment steps: configuration ranges and texts, the split decision at its
 * boundaries, the sizes, flags and bytes of a cut, and the receiving side's parse and check. The
 * cut helper collects a copy of each fragment from CutMessage's sink, and decode reads those
 * bodies back. Fragments produced by a real cut must pass both ParseFragment and CheckFragment.
 * compose builds bodies byte by byte, so malformed and hostile fragments can be fed to the same
 * two steps.
 */
#include "router/grnt/fragment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "router/grnt/testing/fragments.h"

namespace NS_RouterSplitter {
namespace {

using NS_TqSys::LLMsgHeader;

// A copy of one fragment, because the sink's body pointer is valid only during the call.
struct Sent {
  LLMsgHeader header;
  std::vector<uint8_t> body;
};

// A whole LLMsg: header then a body of a counting pattern.
std::vector<uint8_t> makeMessage(uint32_t type, uint32_t flags, uint32_t bodySize) {
  // The header is copied raw into the first 20 bytes, matching the memcpy with which CutMessage
  // reads it back.
  std::vector<uint8_t> whole(20 + bodySize);
  LLMsgHeader header;
  header.Init(type, bodySize, flags);
  std::memcpy(whole.data(), &header, 20);
  // The pattern changes from byte to byte, so a slice shifted by a few bytes shows up in the
  // rejoined comparison.
  for (uint32_t i = 0; i < bodySize; ++i) whole[20 + i] = static_cast<uint8_t>(i * 7 + 3);
  return whole;
}

std::vector<Sent> cut(const std::vector<uint8_t>& whole, const char* to, const char* from,
                      uint32_t fragmentSize, TqErr* rc = nullptr) {
  std::vector<Sent> out;
  // Every cut uses wid 0x1122, which the tests read back; this sink always accepts.
  TqErr result = CutMessage(whole.data(), static_cast<uint32_t>(whole.size()), to, from, 0x1122,
                            fragmentSize, [&](const LLMsgHeader& h, const uint8_t* b, uint32_t n) {
                              out.push_back({h, std::vector<uint8_t>(b, b + n)});
                              return TqErr{0};
                            });
  if (rc) *rc = result;
  return out;
}

// A fragmentSize of 511 reaches the text naming max_unfragmenting_size because that check also
// holds the fragmentSize minimum. A nextpartTimeout of 400000 exceeds the default idLiveTimeout,
// so the cross-field rule catches it first and gives no text. The last case sets both timeouts to
// their lowest allowed values.
TEST(SplitterConfig, RangesAndTexts) {
  struct Case {
    void (*set)(SplitterConfig&);
    TqErr rc;
    const char* text;
  } cases[] = {
      {[](SplitterConfig&) {}, 0, nullptr},
      {[](SplitterConfig& c) { c.fragmentSize = 511; }, 23,
       "Must to be   512 <= max_unfragmenting_size <= 512Kb"},
      {[](SplitterConfig& c) { c.maxMsgSize = 20971521; }, 23,
       "Must to be   5Mb <= max_msg_size <= 20Mb"},
      {[](SplitterConfig& c) { c.nextpartTimeout = 400000; }, 23, nullptr},
      {[](SplitterConfig& c) { c.maxUnfragmentingSize = c.maxMsgSize + 1; }, 23, nullptr},
      {[](SplitterConfig& c) { c.fragmentSize = c.maxUnfragmentingSize + 1; }, 23, nullptr},
      {[](SplitterConfig& c) { c.maxMemUse = 10485759; }, 23, nullptr},
      {[](SplitterConfig& c) { c.idLiveTimeout = 600001; }, 23, nullptr},
      {[](SplitterConfig& c) { c.nextpartTimeout = 500; c.idLiveTimeout = 1000; }, 0, nullptr},
  };
  for (const Case& k : cases) {
    SplitterConfig c;
    k.set(c);
    // Preset to a non-null text, so the test shows that the function clears it on the paths that
    // have no text.
    const char* text = "unset";
    EXPECT_EQ(CheckSplitterConfig(c, &text), k.rc);
    if (k.text)
      EXPECT_STREQ(text, k.text);
    else
      EXPECT_EQ(text, nullptr);
  }
}

TEST(SplitterConfig, SplitDecision) {
  SplitterConfig off;
  SplitterConfig on;
  on.split = true;
  // With splitting off, even a body above maxMsgSize goes whole; with it on, 12288 and 5242880 are
  // the largest sizes for their actions, and the size limit closes a local link too.
  struct Case {
    const SplitterConfig* config;
    uint32_t size;
    bool local;
    SplitAction action;
  } cases[] = {
      {&off, 20000, false, SplitAction::kWhole},
      {&off, 5242881, false, SplitAction::kWhole},
      {&on, 12288, false, SplitAction::kWhole},
      {&on, 12289, false, SplitAction::kCut},
      {&on, 12289, true, SplitAction::kWhole},
      {&on, 5242880, false, SplitAction::kCut},
      {&on, 5242881, false, SplitAction::kCloseLink},
      {&on, 5242881, true, SplitAction::kCloseLink},
  };
  for (const Case& k : cases)
    EXPECT_EQ(DecideSplit(*k.config, k.size, k.local), k.action) << k.size << " " << k.local;
}

TEST(FragmentCut, TwoFragmentsOfTheDocumentedExample) {
  // Priority 5 with bit 0 set; every fragment must carry priority 4 plus the addressed bit.
  auto whole = makeMessage(0x55, 1 | (5u << 8), 20000);
  auto sent = cut(whole, "N1.app", "N2", 10240);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(FragmentOverhead("N1.app", "N2"), 43u);
  std::vector<uint8_t> joined;
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].header.sign, NS_TqSys::kLLSign);
    EXPECT_EQ(sent[i].header.type, kLLTFragmentRouted);
    EXPECT_EQ(sent[i].header.flags, (4u << 8) | 1u);
    EXPECT_EQ(sent[i].header.size, sent[i].body.size());
    EXPECT_LE(sent[i].body.size() + 20, 10240u);
    Decoded d = decode(sent[i].body);
    EXPECT_EQ(d.to, "N1.app");
    EXPECT_EQ(d.from, "N2");
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.wid, 0x1122u);
    EXPECT_EQ(d.full, 20020u);
    EXPECT_EQ(d.q, 2u);
    EXPECT_EQ(d.number, i);
    // 10177 is 10240 - 43 - 20, and 9843 is what remains of the 20020-byte whole message.
    EXPECT_EQ(d.data.size(), i == 0 ? 10177u : 9843u);
    joined.insert(joined.end(), d.data.begin(), d.data.end());
  }
  // The first fragment's data begins with the whole message's own header, so these checks pin its
  // first four bytes as stored.
  EXPECT_EQ(decode(sent[0].body).data[0], 0x3b);
  EXPECT_EQ(decode(sent[0].body).data[1], 0x2d);
  EXPECT_EQ(decode(sent[0].body).data[2], 0x29);
  EXPECT_EQ(decode(sent[0].body).data[3], 0x29);
  // Joining the data in fragment order must give back the header and body exactly.
  EXPECT_EQ(joined, whole);
}

TEST(FragmentCut, PriorityAndUnaddressedBatch) {
  // Priorities above 1 drop by one, up to the top value of 255; 1 and 0 stay unchanged.
  struct Case {
    uint32_t priority, expected;
  } cases[] = {{5, 4}, {2, 1}, {1, 1}, {0, 0}, {255, 254}};
  for (const Case& k : cases) {
    // An empty to_addr gives hlen 36 and a room of 10184, so the 30020-byte message needs 3
    // fragments of type 0x9001, whatever the message's own type.
    auto sent = cut(makeMessage(0x9002, k.priority << 8, 30000), "", "R", 10240);
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].header.type, kLLTFragmentLink);
      EXPECT_EQ(sent[i].header.flags, k.expected << 8);  // bit 0 clear
      Decoded d = decode(sent[i].body);
      EXPECT_EQ(d.to, "");
      EXPECT_EQ(d.number, i);
      EXPECT_EQ(d.q, 3u);
    }
  }
}

TEST(FragmentCut, NoDataRoomSendsNothing) {
  // hlen 35 + 1 + 1: 20 + 37 = 57 leaves no data room at 57 and one byte at 58
  TqErr rc = 0;
  CutFailure failure;
  auto whole = makeMessage(1, 0, 3);
  // Through the helper, the empty result shows that the sink was never called.
  EXPECT_TRUE(cut(whole, "A", "B", 57, &rc).empty());
  EXPECT_EQ(rc, TQERR_COMMON_BUFFER_TOO_SMALL);
  // Called directly to read the failure out-parameter, which the helper does not pass.
  EXPECT_EQ(CutMessage(whole.data(), 23, "A", "B", 1, 57,
                       [](const LLMsgHeader&, const uint8_t*, uint32_t) { return TqErr{0}; },
                       &failure),
            TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(failure, CutFailure::kNoDataRoom);
  // At 58 the room is one byte, so the 23-byte whole message takes 23 fragments.
  auto sent = cut(whole, "A", "B", 58, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(sent.size(), 23u);
}

// Every fragment a cut produces parses and checks, and its chunk is the cut's room.
TEST(FragmentRead, CutFragmentsParseAndCheck) {
  // Bodies of 0 and 1 fit one fragment. Bodies of 10176 and 10177 make whole messages of 10196 and
  // 10197 bytes, just over the room of 10177, so they take two. A body of 100000 takes 10.
  for (uint32_t bodySize : {0u, 1u, 10176u, 10177u, 20000u, 100000u}) {
    auto whole = makeMessage(7, 1, bodySize);
    auto sent = cut(whole, "N1.app", "N2", 10240);
    for (const Sent& s : sent) {
      Fragment f;
      const char* reason = nullptr;
      ASSERT_TRUE(ParseFragment(s.body.data(), static_cast<uint32_t>(s.body.size()), &f, &reason))
          << reason;
      ASSERT_TRUE(CheckFragment(&f, 5242880, &reason)) << reason << " size " << bodySize;
      // A single fragment's chunk is the whole message, since CheckFragment takes it from that
      // fragment's own length.
      EXPECT_EQ(f.chunk, sent.size() == 1 ? whole.size() : 10177u);
      EXPECT_STREQ(f.toAddr, "N1.app");
      EXPECT_EQ(f.msgFullSize, whole.size());
    }
  }
}

// A fragment body composed field by field, to make hostile ones.
std::vector<uint8_t> compose(const std::string& to, const std::string& from, uint8_t version,
                             uint32_t full, uint32_t q, uint32_t number, uint32_t dataLength,
                             size_t trailing = 0) {
  std::vector<uint8_t> b;
  // Integers are stored little-endian, four bytes each.
  auto u32 = [&](uint32_t v) {
    uint8_t x[4];
    tq::storeLE32(x, v);
    b.insert(b.end(), x, x + 4);
  };
  // A counted text: a 32-bit length that includes the NUL, then the bytes, then the NUL, the shape
  // FragmentOverhead counts as 4 + length + 1.
  auto text = [&](const std::string& s) {
    u32(static_cast<uint32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  text(to);
  text(from);
  b.push_back(version);
  uint8_t wid[8];
  tq::storeLE64(wid, 9);
  b.insert(b.end(), wid, wid + 8);
  u32(full);
  u32(q);
  u32(number);
  // The declared data length; the trailing bytes are added beyond it to build a body with bytes
  // left over.
  u32(dataLength);
  b.insert(b.end(), dataLength + trailing, 0xAB);
  return b;
}

TEST(FragmentRead, HostileFragmentsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool parses;
  } cases[] = {
      {"trailing byte", compose("a", "b", 1, 100, 2, 0, 50, 1), false},
      {"truncated", [] { auto b = compose("a", "b", 1, 100, 2, 0, 50); b.pop_back(); return b; }(),
       false},
      {"from of 256", compose("a", std::string(256, 'f'), 1, 100, 2, 0, 50), true},
      {"full below 20", compose("a", "b", 1, 19, 1, 0, 19), true},
      {"full above max + 20", compose("a", "b", 1, 5242881 + 20, 1000, 0, 5243), true},
      {"number = q", compose("a", "b", 1, 100, 2, 2, 50), true},
      {"middle data too long", compose("a", "b", 1, 100, 2, 0, 101), true},
      {"q too large for chunk", compose("a", "b", 1, 100, 3, 0, 50), true},
      {"q too small for chunk", compose("a", "b", 1, 100, 2, 0, 40), true},
      {"last not fitting", compose("a", "b", 1, 100, 3, 2, 33), true},
      {"last longer than chunk", compose("a", "b", 1, 100, 3, 2, 40), true},
      {"single shorter than full", compose("a", "b", 1, 100, 1, 0, 99), true},
      {"empty middle", compose("a", "b", 1, 100, 2, 0, 0), true},
  };
  // A full size of 5242901 is one above 5242880 + 20. A first fragment of 101 bytes alone exceeds
  // a full size of 100. An empty middle fragment gives chunk 0. A single fragment of 99 falls
  // short of 100. A last fragment of 40 with q 3 implies a chunk of 30, which is smaller than 40.
  for (const Case& k : cases) {
    Fragment f;
    const char* reason = nullptr;
    // The first two bodies fail in ParseFragment, one with a byte left over and one a byte short
    // of its declared data. The rest parse and must then fail in CheckFragment.
    bool parsed = ParseFragment(k.body.data(), static_cast<uint32_t>(k.body.size()), &f, &reason);
    EXPECT_EQ(parsed, k.parses) << k.name;
    if (parsed) {
      EXPECT_FALSE(CheckFragment(&f, 5242880, &reason)) << k.name;
    }
    // Every refusal, whether by the parse or by the check, must leave a reason.
    EXPECT_NE(reason, nullptr) << k.name;
  }
  // the genuine neighbours of those cases pass
  for (auto body : {compose("a", std::string(255, 'f'), 1, 100, 2, 0, 50),
                    compose("a", "b", 1, 100, 3, 2, 32), compose("a", "b", 1, 100, 3, 2, 2),
                    compose("a", "b", 1, 20, 1, 0, 20)}) {
    // The passing neighbours are a from of exactly 255 characters, last fragments of 32 bytes
    // (chunk 34) and 2 bytes (chunk 49, with 2 * 49 = 98 below 100), and a single fragment of 20
    // bytes, the smallest msg_full_size.
    Fragment f;
    const char* reason = nullptr;
    ASSERT_TRUE(ParseFragment(body.data(), static_cast<uint32_t>(body.size()), &f, &reason));
    EXPECT_TRUE(CheckFragment(&f, 5242880, &reason)) << reason;
  }
}

}  // namespace
}  // namespace NS_RouterSplitter
