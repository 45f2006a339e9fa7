#include "TqSys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace {

struct Case {
  TqErr code;
  const char* text;
};

TEST(ErrGetDescrStr, KnownCodesAndFallbacks) {
  const Case cases[] = {
      {0x0, "OK!"},
      {0x15, "NOT_OK!"},
      {0x1, "COMMON:NO MEMORY"},
      {0x20, "COMMON:NO_SUCH_ITEM"},
      {0x21, "<COMMON>"},
      {0x1003, "MSG:SHIT_HAPPENS"},
      {0x6004, "MQ:TIMEOUT"},
      {0x6000 + 30, "<MQ>"},
      {0x7004, "MQCRYPT:ALREADY_LOGED_IN"},
      {0xA002, "REPL:OBJECT_CHANGED__"},
      {0xA005, "REPL:UNUSED_0"},
      {0xD00F, "VM:LAST"},
      {0x13000, "PARSE:NULL_NOT_ALLOWED"},
      {0x13001, "<PARSE>"},
      {0x1600A, "LRPCQ:PEER_NOT_ALIVE"},
      {0x1600B, "<LRPCQ>"},
      {0x16FFF, "<LRPCQ>"},
      {0x17000, "No description"},
      {0xFFFFFFFF, "No description"},
  };
  for (const Case& c : cases) EXPECT_STREQ(TqErrGetDescrStr(c.code), c.text) << std::hex << c.code;
}

// Every facility's list is complete and well formed: its texts run without gaps up to the
// count in the facility table, each carries the facility prefix, and the next index falls
// back to the facility's name in angle brackets.
TEST(ErrGetDescrStr, EveryFacilityHasItsCountOfTexts) {
  struct Facility {
    const char* name;
    unsigned count;
  };
  const Facility facilities[] = {
      {"COMMON", 33}, {"MSG", 5},     {"CONN", 29},  {"ROUTE", 6},   {"INI", 6},    {"LOG", 4},
      {"MQ", 30},     {"MQCRYPT", 13}, {"DB", 53},   {"SERV", 3},    {"REPL", 18},  {"CRYPT", 10},
      {"ASNS", 13},   {"VM", 16},     {"MQASNS", 13}, {"ACL", 10},   {"MQSTAT", 7}, {"BL", 7},
      {"TQSVC", 2},   {"PARSE", 1},   {"TEST", 2},   {"ISAMSM", 16}, {"LRPCQ", 11},
  };
  unsigned total = 0;
  for (unsigned f = 0; f < 23; ++f) {
    const std::string prefix = std::string(facilities[f].name) + ":";
    for (unsigned i = 0; i < facilities[f].count; ++i) {
      TqErr code = f << 12 | i;
      std::string text = TqErrGetDescrStr(code);
      if (code == 0 || code == 0x15) continue;
      EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << std::hex << code << " " << text;
    }
    total += facilities[f].count;
    EXPECT_EQ(std::string(TqErrGetDescrStr(f << 12 | facilities[f].count)),
              "<" + std::string(facilities[f].name) + ">");
  }
  EXPECT_EQ(total, 308u);
}

TEST(ErrGetDescrStr, SameTextPointerEachTime) {
  EXPECT_EQ(TqErrGetDescrStr(0x6004), TqErrGetDescrStr(0x6004));
  EXPECT_EQ(TqErrGetDescrStr(0x17000), TqErrGetDescrStr(0x20000));
  // The named constants reach the texts the error list gives them.
  EXPECT_STREQ(TqErrGetDescrStr(TQERR_MQ_TIMEOUT), "MQ:TIMEOUT");
  EXPECT_STREQ(TqErrGetDescrStr(TQERR_LRPCQ_TIMEOUT), "LRPCQ:TIMEOUT");
}

}  // namespace

static_assert(sizeof(TqTIME) == 10, "TqTIME is 10 bytes");
static_assert(offsetof(TqTIME, msec) == 8, "msec follows the pad byte");

// The public header and the text table are kept apart (the header is C, the table lives in the
// library), so each constant of TqSys.h is held to the text its comment names, and every text
// of the table to a constant: a code added to one side only fails here.
namespace {

struct HeaderCode {
  std::string name;
  TqErr code;
  std::string text;
};

// Reads lines of the shape
//   #define TQERR_NAME <spaces> 0xHEXU /* "text" */
// (std::regex would do, but GCC 12 warns falsely inside it at -O2).
bool parseHeaderLine(const std::string& s, HeaderCode* out) {
  const std::string kDefine = "#define TQERR_";
  if (s.compare(0, kDefine.size(), kDefine) != 0) return false;
  size_t nameEnd = s.find(' ', 8);
  if (nameEnd == std::string::npos) return false;
  std::string name = s.substr(8, nameEnd - 8);
  for (char c : name)
    if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  size_t hex = s.find_first_not_of(' ', nameEnd);
  if (hex == std::string::npos || s.compare(hex, 2, "0x") != 0) return false;
  size_t digits = hex + 2, u = s.find('U', digits);
  if (u == std::string::npos || u == digits) return false;
  for (size_t i = digits; i < u; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i])) || std::islower(static_cast<unsigned char>(s[i])))
      return false;
  const std::string open = "U /* \"", close = "\" */";
  if (s.compare(u, open.size(), open) != 0) return false;
  size_t textStart = u + open.size();
  if (s.size() < textStart + close.size() || s.compare(s.size() - close.size(), close.size(), close) != 0)
    return false;
  std::string text = s.substr(textStart, s.size() - close.size() - textStart);
  if (text.find('"') != std::string::npos) return false;
  *out = {name, static_cast<TqErr>(std::stoul(s.substr(digits, u - digits), nullptr, 16)), text};
  return true;
}

std::vector<HeaderCode> readHeaderCodes() {
  std::ifstream in(std::string(TQ_SOURCE_DIR "/core/include/TqSys.h"));
  std::vector<HeaderCode> codes;
  std::string s;
  HeaderCode c;
  while (std::getline(in, s)) {
    if (parseHeaderLine(s, &c)) codes.push_back(c);
  }
  return codes;
}

TEST(ErrGetDescrStr, EveryHeaderConstantNamesItsText) {
  std::vector<HeaderCode> codes = readHeaderCodes();
  ASSERT_FALSE(codes.empty());
  std::set<TqErr> seen;
  for (const HeaderCode& c : codes) {
    EXPECT_TRUE(seen.insert(c.code).second) << c.name << " repeats 0x" << std::hex << c.code;
    EXPECT_STREQ(TqErrGetDescrStr(c.code), c.text.c_str()) << c.name;
  }
  // Every text of the table (each facility up to its fallback text) has its constant.
  for (TqErr facility = 0; facility < 23; ++facility) {
    const std::string fallback = TqErrGetDescrStr(facility << 12 | 0xFFF);
    for (TqErr index = 0; index < 0xFFF; ++index) {
      TqErr code = facility << 12 | index;
      if (TqErrGetDescrStr(code) == fallback) break;
      EXPECT_EQ(seen.count(code), 1u) << "no constant for 0x" << std::hex << code << " "
                                      << TqErrGetDescrStr(code);
    }
  }
}

}  // namespace
