/*
 * Checks CIPList against a table of list texts: the parse result, the reason text and which
 * addresses match, then the stored entries and their order.
 */
#include "router/core/engine/ip_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Converts dotted text to a network-order address, the form Matches and Entries use; a text
// inet_pton rejects fails the test.
uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

TEST(IPListTest, ParseResultsReasonsAndMatches) {
  struct Case {
    const char* text;
    int result;
    const char* reason;
    std::vector<const char*> match;
    std::vector<const char*> noMatch;
  } cases[] = {
      {"10.0.0.0/8; 192.168.1.5", 0, "Parsed ok", {"10.1.2.3", "192.168.1.5"}, {"192.168.1.6", "11.0.0.1"}},
      {"10.0.0.0/255.255.0.0", 0, "Parsed ok", {"10.0.200.1"}, {"10.1.0.1"}},
      {"1.2.3.4 5.6.7.8\t;;9.9.9.9/32", 0, "Parsed ok", {"1.2.3.4", "5.6.7.8", "9.9.9.9"}, {"9.9.9.8"}},
      {"10.0.0.0/255.0.255.0", 2, "Invalid mask at 9 (255.0.255.0)", {}, {}},
      {"10.0.0.1/33", 2, "Invalid mask at 9 (33)", {}, {}},
      {"10.0.0.1 x", 3, "Invalid symbol at 9 (x)", {"10.0.0.1"}, {}},
      {"/8", 4, "Syntax error at 0 (/8)", {}, {}},
      {"10.0.0.1/;", 4, "Syntax error at 9 (;)", {}, {}},
      {"12", 4, "Syntax error at 0 (12)", {}, {}},
      {"255.255.255.255", 1, "Invalid IP at 0 (255.255.255.255)", {}, {}},
      {"1.2.3.4; 300.1.1.1 and more text here", 1, "Invalid IP at 9 (300.1.1.1 and more t)", {"1.2.3.4"}, {}},
      {"", 0, "Parsed ok", {}, {"0.0.0.0", "10.1.2.3", "255.255.255.255"}},
      {"0.0.0.0/0", 0, "Parsed ok", {"0.0.0.0", "10.1.2.3", "255.255.255.255"}, {}},
      {"0.0.0.0/0.0.0.0", 0, "Parsed ok", {"8.8.8.8"}, {}},
      {"10.0.0.0/255.255.255.255", 0, "Parsed ok", {"10.0.0.0"}, {"10.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh list for each case, so no entries carry over from the case before.
    CIPList list;
    EXPECT_EQ(list.Parse(c.text), c.result);
    // GetReason writes up to 2048 bytes, so the buffer must be that size.
    char reason[2048];
    EXPECT_STREQ(list.GetReason(reason), c.reason);
    for (const char* a : c.match) EXPECT_TRUE(list.Matches(ip(a))) << a;
    for (const char* a : c.noMatch) EXPECT_FALSE(list.Matches(ip(a))) << a;
  }
  CIPList list;
  EXPECT_EQ(list.GetReason(nullptr), nullptr);
}

TEST(IPListTest, EntriesKeepAddressAndMaskInWrittenOrder) {
  CIPList list;
  // Mixes '/' bit counts, a dotted mask, and both ';' and a blank as separators.
  ASSERT_EQ(list.Parse("10.0.0.0/8; 192.168.1.5 172.16.0.0/255.240.0.0"), 0);
  ASSERT_EQ(list.Entries().size(), 3u);
  EXPECT_EQ(list.Entries()[0].address, ip("10.0.0.0"));
  // Masks are compared in network order: /8 must equal the bytes of 255.0.0.0.
  EXPECT_EQ(list.Entries()[0].mask, ip("255.0.0.0"));
  EXPECT_EQ(list.Entries()[1].mask, ip("255.255.255.255"));
  EXPECT_EQ(list.Entries()[2].mask, ip("255.240.0.0"));
}

}  // namespace
