/*
 * Checks the repl_bodies encoders byte for byte against hex strings. Also checks that each parser
 * refuses truncated bodies or impossible counts with TQERR_MSG_BAD_PARSE_BLOCK and, where the test
 * looks, leaves the earlier output in place.
 */
#include "repl/shared/repl_bodies.h"

#include <gtest/gtest.h>

#include "testing/bytes.h"

namespace nm_TqReplShared {
namespace {

using tqtest::hex;
using tqtest::toHex;

TEST(ReplBodies, ClearDeletedRoundTripAndBounds) {
  Bytes body;
  ASSERT_EQ(composeClearDeleted({{1, 500}, {3, -1}}, &body), 0u);
  // The count is 2, then each pair is a 4-byte table and an 8-byte revision. 500 is 0x1F4, stored
  // as f4 01, and -1 is all ff bytes.
  EXPECT_EQ(toHex(body), "02000000" "01000000f401000000000000" "03000000ffffffffffffffff");
  // The output starts with a sentinel pair, so only a successful parse can give it two entries.
  std::vector<nm_TqReplWire::TableRevision> pairs{{9, 9}};
  ASSERT_EQ(parseClearDeleted(body.data(), body.size(), &pairs), 0u);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].revision, -1);
  // A count the body cannot hold (here 0xFFFFFFFF) is refused and changes nothing.
  Bytes bad = hex("ffffffff 01000000 0200000000000000");
  EXPECT_EQ(parseClearDeleted(bad.data(), bad.size(), &pairs), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_EQ(pairs.size(), 2u);
  // Three bytes cannot even hold the count.
  EXPECT_EQ(parseClearDeleted(body.data(), 3, &pairs), TQERR_MSG_BAD_PARSE_BLOCK);
}

TEST(ReplBodies, RevisionListsOfCombineAndAck) {
  Bytes body;
  composeRevisionList({5, 0x100000000}, &body);
  // 0x100000000 has a zero low word and a high word of 1, which shows the 8-byte little-endian
  // order.
  EXPECT_EQ(toHex(body), "0500000000000000" "0000000001000000");
  std::vector<int64_t> list;
  ASSERT_EQ(parseRevisionList(body.data(), body.size(), 2, &list), 0u);
  EXPECT_EQ(list, (std::vector<int64_t>{5, 0x100000000}));
  ASSERT_EQ(parseRevisionList(nullptr, 0, 3, &list), 0u);  // no body: every table 0
  EXPECT_EQ(list, (std::vector<int64_t>{0, 0, 0}));
  // The 16-byte body holds only two of the three values; the list keeps the three zeros from the
  // previous call.
  EXPECT_EQ(parseRevisionList(body.data(), body.size(), 3, &list), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_EQ(list.size(), 3u);
}

TEST(ReplBodies, FiltersAreU4B) {
  Bytes out;
  composeFilters({{2, {0xAB, 0xCD}}, {0, {}}}, &out);
  EXPECT_EQ(toHex(out), "02000000" "02000000" "abcd" "00000000" "00000000");
  std::vector<TableFilter> back;
  ASSERT_EQ(parseFilters(out.data(), out.size(), &back), 0u);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].code, (Bytes{0xAB, 0xCD}));
  EXPECT_TRUE(back[1].code.empty());
  // With 9 bytes, the first header fits but its 2 code bytes need bytes 8–9. With 13 bytes, the
  // first entry takes 10, leaving 3 bytes for the second 8-byte header.
  EXPECT_EQ(parseFilters(out.data(), 9, &back), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_EQ(parseFilters(out.data(), 13, &back), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_EQ(back.size(), 2u);
}

TEST(ReplBodies, U4BodyMustBeFourBytes) {
  Bytes body;
  composeU4(40968, &body);
  // 40968 is 0xA008, so its little-endian bytes are 08 a0 00 00.
  EXPECT_EQ(toHex(body), "08a00000");
  uint32_t v = 0;
  EXPECT_EQ(parseU4(body.data(), 4, &v), 0u);
  EXPECT_EQ(v, 40968u);
  EXPECT_EQ(parseU4(body.data(), 2, &v), TQERR_MSG_BAD_PARSE_BLOCK);
}

}  // namespace
}  // namespace nm_TqReplShared
