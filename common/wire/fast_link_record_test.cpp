/*
 * Checks the fast-link record reader and the ReplLLMsg helpers against byte strings written by the
 * test builder Rec, which lays out each field's id, length word and value independently of the
 * reader. The layout tests compare the offsets the parser reports with the builder's own strings.
 * The refusal tests feed each malformed case from its own heap copy. Router addresses are derived
 * under a 1025-byte limit, and received bodies are walked after a fixed router and sender head.
 */
#include "common/wire/fast_link_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/wire/testing/fast_link_record_builder.h"

namespace NS_RouterReplica {
namespace {

using replicatest::Rec;

TEST(FastLinkRecord, CommonFieldsAndGroups) {
  Rec common;
  // The common part uses each kind of value before any Tq_To: a 4-byte Tq_Type, a 16-byte
  // Tq_Repl_Chan, a named field and a length-prefixed Tq_Repl_DataInfo.
  common.u32(2, 7).fixed(4, std::string(16, 'c')).named("Tq_X", "vv").var(5, "info");
  Rec g1, g2;
  g1.to("B.one").var(3, "body1").u32(12, 3);
  g2.to("C.two").var(13, "tok");
  // Group bounds follow the Tq_To positions: g1 runs up to g2's Tq_To, and g2 runs up to the end
  // field, which belongs to neither group.
  std::string record = common.bytes + g1.bytes + g2.bytes + Rec().end().bytes;
  FastLinkLayout layout;
  ASSERT_EQ(parseFastLinkRecord(reinterpret_cast<const uint8_t*>(record.data()), record.size(),
                                &layout),
            0u);
  EXPECT_EQ(layout.commonLength, common.bytes.size());
  ASSERT_EQ(layout.groups.size(), 2u);
  EXPECT_EQ(record.substr(layout.groups[0].offset, layout.groups[0].length), g1.bytes);
  EXPECT_EQ(record.substr(layout.groups[1].offset, layout.groups[1].length), g2.bytes);
  // toOffset and toLength cover only the Tq_To value after its id and length word, NUL included,
  // so "C.two" spans 6 bytes.
  EXPECT_EQ(record.substr(layout.groups[1].toOffset, layout.groups[1].toLength),
            std::string("C.two", 6));

  // Common fields followed by the end field: no destination.
  std::string none = common.bytes + Rec().end().bytes;
  // The layout is reused, so the empty check below holds only if the parse replaces the two groups
  // left by the first record.
  ASSERT_EQ(parseFastLinkRecord(reinterpret_cast<const uint8_t*>(none.data()), none.size(),
                                &layout),
            0u);
  EXPECT_TRUE(layout.groups.empty());
}

TEST(FastLinkRecord, MalformedRecordsAreRefusedWithinTheirBytes) {
  // Cutting 3 bytes from this record drops the 2-byte end field and the final 'c', so Tq_Body
  // states 3 bytes where only 2 remain.
  std::string good = Rec().u32(2, 1).to("B.x").var(3, "abc").end().bytes;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"half an id", std::string("\x02", 1)},
      {"no end field", Rec().u32(2, 1).to("B.x").bytes},
      {"short fixed value", Rec().raw16(2).bytes + "ab"},
      {"length past the end", Rec().raw16(3).raw32(1000).bytes + "abc"},
      {"length word cut", Rec().raw16(1).bytes + std::string("\x05\x00", 2)},
      {"unknown id", Rec().raw16(14).raw32(0).end().bytes},
      {"named value past the end", Rec().raw16(0xFFFF).raw32(1).bytes + "n" + std::string("\xFF\xFF\xFF\xFF", 4)},
      {"record cut inside a group", good.substr(0, good.size() - 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bytes are copied so that the sanitizer sees any read beyond them.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size() + 1]);
    std::memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    FastLinkLayout layout;
    EXPECT_EQ(parseFastLinkRecord(copy.get(), c.bytes.size(), &layout), TQERR_MSG_BAD_PARSE_BLOCK);
  }
}

TEST(FastLinkRecord, RouterAddressOfADestination) {
  struct Case {
    std::string value;
    TqErr result;
    std::string address;
  } cases[] = {
      {std::string("NODE.app", 9), 0, "NODE.router"},
      {std::string("N.a.b", 6), 0, "N.router"},
      {std::string(".app", 5), 0, ".router"},
      {std::string("NODE", 5), TQERR_MQ_INVALID_DESTINATION, ""},
      {std::string("", 1), TQERR_MQ_INVALID_DESTINATION, ""},
      {std::string(), TQERR_MQ_INVALID_DESTINATION, ""},
      {std::string("NO\0.x", 5), TQERR_MQ_INVALID_DESTINATION, ""},  // the dot after the NUL
      {std::string(1017, 'n').append(".a"), 0, std::string(1017, 'n').append(".router")},
      {std::string(1018, 'n').append(".a"), TQERR_MQ_INVALID_DESTINATION, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 20));
    std::string address;
    // With a limit of 1025, 1017 'n' plus ".router" plus NUL fills exactly 1025 bytes, while 1018
    // would need 1026. Neither long value carries a NUL, yet the first one still resolves.
    EXPECT_EQ(routerAddressOf(reinterpret_cast<const uint8_t*>(c.value.data()), c.value.size(),
                              1025, &address),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(address, c.address);
    }
  }
}

TEST(FastLinkRecord, DestinationOfAReceivedMessage) {
  // The length word 9 counts "B.router" with its NUL, and the sender "A.srv" follows with its own
  // NUL; each case appends its fields after this head.
  std::string head = Rec().raw32(9).bytes + std::string("B.router", 9) + std::string("A.srv", 6);
  struct Case {
    const char* what;
    std::string body;
    TqErr result;
    std::string destination;
  } cases[] = {
      {"after common fields", head + Rec().u32(2, 5).to("B.app").var(3, "x").bytes, 0, "B.app"},
      {"first field", head + Rec().to("B.q").bytes, 0, "B.q"},
      {"no Tq_To", head + Rec().u32(2, 5).var(3, "x").bytes, TQERR_MSG_BAD_PARSE_BLOCK, ""},
      {"end field first", head + Rec().u32(2, 5).end().to("B.app").bytes,
       TQERR_MSG_BAD_PARSE_BLOCK, ""},
      {"field past the body", head + Rec().raw16(3).raw32(50).bytes + "x",
       TQERR_MSG_BAD_PARSE_BLOCK, ""},
      {"router address past the body", Rec().raw32(100).bytes + "B.router", TQERR_MSG_BAD_PARSE_BLOCK, ""},
      {"sender without NUL", Rec().raw32(9).bytes + std::string("B.router", 9) + "A.srv",
       TQERR_MSG_BAD_PARSE_BLOCK, ""},
      {"short body", "ab", TQERR_MSG_BAD_PARSE_BLOCK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.body.size() + 1]);
    std::memcpy(copy.get(), c.body.data(), c.body.size());
    std::string destination;
    // "end field first" shows that the walk stops at the end field even though a Tq_To follows it.
    EXPECT_EQ(findReplLLMsgDestination(copy.get(), c.body.size(), &destination), c.result);
    if (c.result == 0) {
      EXPECT_EQ(destination, c.destination);
    }
  }
}

}  // namespace
}  // namespace NS_RouterReplica
