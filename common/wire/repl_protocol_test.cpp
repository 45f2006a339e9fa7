// The replication protocol's drawing against the router's own reader of fast-link records: for
// every field id the value size of common/wire/repl_protocol.h must be the one the router's
// record walk measures, so that a record the server writes splits the same way in the router.
#include "common/wire/repl_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "common/wire/fast_link_record.h"

namespace {

using namespace nm_TqReplWire;

// A record of one field of the id, with a value of its drawn size (a length word of 3 and three
// bytes where the value has one), then the end field; short cuts the value by one byte. Filler
// bytes read as an id are ids no reader knows, so only an exact size walks to the end field.
std::string record(uint16_t id, bool shortValue) {
  std::string r;
  auto u16 = [&](uint16_t v) { r.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](uint32_t v) { r.append(reinterpret_cast<const char*>(&v), 4); };
  u16(id);
  uint32_t size = kFastLinkFields[id].valueSize;
  if (size == kFlLengthWord) {
    u32(3);
    r.append(shortValue ? "ab" : "ab\0", shortValue ? 2 : 3);
  } else {
    r.append(size - (shortValue ? 1 : 0), 'v');
  }
  u16(kFlEnd);
  return r;
}

TEST(ReplProtocol, FastLinkValueSizesAgreeWithTheRouter) {
  for (uint16_t id = 1; id < kFastLinkIdCount; ++id) {
    EXPECT_EQ(kFastLinkFields[id].id, id);
    NS_RouterReplica::FastLinkLayout layout;
    std::string whole = record(id, false), cut = record(id, true);
    EXPECT_EQ(NS_RouterReplica::parseFastLinkRecord(reinterpret_cast<const uint8_t*>(whole.data()),
                                                    whole.size(), &layout),
              0u)
        << kFastLinkFields[id].name;
    EXPECT_EQ(NS_RouterReplica::parseFastLinkRecord(reinterpret_cast<const uint8_t*>(cut.data()),
                                                    cut.size(), &layout),
              TQERR_MSG_BAD_PARSE_BLOCK)
        << kFastLinkFields[id].name;
  }
  // Past the table: neither side can measure id 14.
  std::string unknown("\x0e\x00\x00\x00\x00\x00\x00\x00", 8);
  NS_RouterReplica::FastLinkLayout layout;
  EXPECT_EQ(NS_RouterReplica::parseFastLinkRecord(reinterpret_cast<const uint8_t*>(unknown.data()),
                                                  unknown.size(), &layout),
            TQERR_MSG_BAD_PARSE_BLOCK);
}

TEST(ReplProtocol, HeadAndEntriesRoundTripThroughTheirOffsets) {
  uint8_t b[kDataHeadSize + kTableEntrySize];
  storeDataHead(b, {0x24, 1000, kCompressionSnappy});
  storeTableEntry(b + kDataHeadSize, {3, 7, 100, 9, 1});
  EXPECT_EQ(b[0], 0x24);
  EXPECT_EQ(b[4], 0xE8);  // 1000 little endian
  EXPECT_EQ(b[8], 2);
  EXPECT_EQ(b[12], 3);    // client table index at 12 + 17k
  EXPECT_EQ(b[16], 7);    // records at 16 + 17k
  EXPECT_EQ(b[20], 100);  // body offset at 20 + 17k
  EXPECT_EQ(b[24], 9);    // null offset at 24 + 17k
  EXPECT_EQ(b[28], 1);    // end of table at 28 + 17k
  ReplTableEntry e = loadTableEntry(b + kDataHeadSize);
  EXPECT_EQ(e.recordsOffset, 100u);
  EXPECT_EQ(loadDataHead(b).compression, kCompressionSnappy);
}

}  // namespace
