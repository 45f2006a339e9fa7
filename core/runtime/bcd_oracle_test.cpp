// Decimal arithmetic, rounding, text parsing and formatting against a table computed with
// Python's decimal module (testdata/gen_bcd_oracle.py writes testdata/bcd_oracle.txt).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TqSys.h"

namespace {

// number is the 1-based line in the file and text is the raw line, both used for failure traces.
struct OracleLine {
  int number;
  std::string text;
  std::vector<std::string> fields;  // before the '#' comment
};

// The file is read again on each call. Blank and comment-only lines have no fields and are
// skipped.
std::vector<OracleLine> oracleLines(const std::string& op) {
  std::ifstream in(std::string(TQ_SOURCE_DIR "/core/runtime/testdata/bcd_oracle.txt"));
  // An EXPECT, not an ASSERT: a missing file yields no lines, and each test's later size assertion
  // then fails.
  EXPECT_TRUE(in.good()) << "bcd_oracle.txt not found";
  std::vector<OracleLine> lines;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string body = line.substr(0, line.find('#'));
    std::istringstream words(body);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (!fields.empty() && fields[0] == op) lines.push_back({number, line, fields});
  }
  return lines;
}

// For example, "10.2" gives TQBCDII_TYPE(10, 2); %d also accepts a negative scale, such as "5.-2".
uint16_t typeOf(const std::string& text) {
  int p = 0, s = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d.%d", &p, &s), 2) << text;
  return TQBCDII_TYPE(p, s);
}

// This computes the byte count separately from the library, using the same rule. For example, type
// 5.2 has i = 3, giving 1 + 2 = 3 bytes.
int bytesOf(uint16_t type) {
  int p = type >> 8, s = static_cast<int8_t>(type & 0xFF), i = p - s;
  return ((s + 1) >> 1) + ((i + 1) >> 1);
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // This reads whole byte pairs only, so a trailing odd character is ignored.
  for (size_t j = 0; j + 1 < hex.size(); j += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(j, 2), nullptr, 16)));
  return out;
}

// Each result buffer is pre-filled with this byte, so any byte the operation writes stands out.
constexpr uint8_t kFill = 0xEE;

// Checks a result buffer (kFill beyond what the operation may write) against the table.
void expectResult(const OracleLine& l, uint32_t flags, const std::string& wantFlags,
                  const std::string& want, uint16_t rtype, const uint8_t* buf) {
  SCOPED_TRACE("line " + std::to_string(l.number) + ": " + l.text);
  // The table gives the flags as a decimal number.
  EXPECT_EQ(flags, std::stoul(wantFlags));
  int n = bytesOf(rtype);
  // "nan" checks only that the result is NaN, not its remaining bytes.
  if (want == "nan") {
    EXPECT_EQ(TqBCDIIIsNANTL(buf), 1);
  } else if (want == "-") {
    for (int j = 0; j < n; ++j) ASSERT_EQ(buf[j], kFill) << "result written at byte " << j;
  } else {
    std::vector<uint8_t> expected = fromHex(want);
    ASSERT_EQ(static_cast<int>(expected.size()), n);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), expected);
  }
  // The byte just past the type's bytes must keep the fill. This needs at least one buffer byte
  // beyond n.
  EXPECT_EQ(buf[n], kFill) << "written beyond the type's bytes";
}

using BinaryTL = uint32_t (*)(uint8_t*, uint16_t, const uint8_t*, uint16_t, const uint8_t*,
                              uint16_t, int);
using BinaryPlain = uint32_t (*)(TqBCDII*, const TqBCDII*, const TqBCDII*);

void runBinary(const std::string& op, BinaryTL tl, BinaryPlain plain) {
  std::vector<OracleLine> lines = oracleLines(op);
  ASSERT_GT(lines.size(), 50u);
  for (const OracleLine& l : lines) {
    // The fields are op, mode, result type, a type, a hex, b type, b hex, flags and result.
    ASSERT_EQ(l.fields.size(), 9u) << l.text;
    int mode = std::stoi(l.fields[1]);
    uint16_t rt = typeOf(l.fields[2]), at = typeOf(l.fields[3]), bt = typeOf(l.fields[5]);
    std::vector<uint8_t> a = fromHex(l.fields[4]), b = fromHex(l.fields[6]);
    // 40 bytes hold any type used here plus the guard byte checked by expectResult.
    uint8_t r[40];
    std::memset(r, kFill, sizeof r);
    uint32_t flags = tl(r, rt, a.data(), at, b.data(), bt, mode);
    expectResult(l, flags, l.fields[7], l.fields[8], rt, r);

    // The plain form has no mode argument, so it is checked only on mode 0 lines.
    if (mode == 0 && plain != nullptr) {
      // The plain form is the TL form with mode 0 on whole values.
      struct {
        TqBCDII v;
        uint8_t guard[8];  // lets the check see a write beyond 32 digit bytes
      } padded;
      TqBCDII& pr = padded.v;
      TqBCDII pa, pb;
      // This fills the result value and the guard, so a write past the digits lands in guard and
      // is caught.
      std::memset(&padded, kFill, sizeof padded);
      pr.type = rt;
      pa.type = at;
      pb.type = bt;
      std::memcpy(pa.digits, a.data(), a.size());
      std::memcpy(pb.digits, b.data(), b.size());
      uint32_t plainFlags = plain(&pr, &pa, &pb);
      SCOPED_TRACE("plain form");
      // The check starts at the digits field inside padded, so for a 32-byte result, byte n falls
      // in guard.
      expectResult(l, plainFlags, l.fields[7], l.fields[8], rt,
                   reinterpret_cast<uint8_t*>(&padded) + offsetof(TqBCDII, digits));
    }
  }
}

// Each operation reads its own lines from the table and runs both call forms.
TEST(BcdOracle, Add) { runBinary("add", TqBCDIIAddTL, TqBCDIIAdd); }
TEST(BcdOracle, Sub) { runBinary("sub", TqBCDIISubTL, TqBCDIISub); }
TEST(BcdOracle, Mul) { runBinary("mul", TqBCDIIMulTL, TqBCDIIMul); }
TEST(BcdOracle, Div) { runBinary("div", TqBCDIIDivTL, TqBCDIIDiv); }
TEST(BcdOracle, Mod) { runBinary("mod", TqBCDIIModTL, TqBCDIIMod); }

TEST(BcdOracle, Copy) {
  std::vector<OracleLine> lines = oracleLines("copy");
  ASSERT_GT(lines.size(), 50u);
  for (const OracleLine& l : lines) {
    // Copy lines keep the flags and result in fields 7 and 8, the same positions as the binary
    // lines.
    int mode = std::stoi(l.fields[1]);
    uint16_t rt = typeOf(l.fields[2]), at = typeOf(l.fields[3]);
    std::vector<uint8_t> a = fromHex(l.fields[4]);
    uint8_t r[40];
    std::memset(r, kFill, sizeof r);
    uint32_t flags = TqBCDIICopyTL(r, rt, a.data(), at, mode);
    expectResult(l, flags, l.fields[7], l.fields[8], rt, r);
  }
}

TEST(BcdOracle, Round) {
  std::vector<OracleLine> lines = oracleLines("round");
  ASSERT_GT(lines.size(), 50u);
  for (const OracleLine& l : lines) {
    int mode = std::stoi(l.fields[1]);
    uint16_t type = typeOf(l.fields[2]);
    std::vector<uint8_t> a = fromHex(l.fields[4]);
    int scale = std::stoi(l.fields[6]);
    uint8_t v[40];
    std::memset(v, kFill, sizeof v);
    // The value is rounded in place, so the buffer starts as the operand followed by fill.
    std::memcpy(v, a.data(), a.size());
    uint32_t flags = TqBCDIIRoundTL(v, type, scale, mode);
    expectResult(l, flags, l.fields[7], l.fields[8], type, v);
  }
}

TEST(BcdOracle, ParseText) {
  std::vector<OracleLine> lines = oracleLines("str");
  ASSERT_GT(lines.size(), 50u);
  for (const OracleLine& l : lines) {
    // The fields are op, mode, type, text, flags and result. Text can contain no whitespace,
    // because fields are split on it.
    ASSERT_EQ(l.fields.size(), 6u) << l.text;
    int mode = std::stoi(l.fields[1]);
    uint16_t type = typeOf(l.fields[2]);
    const std::string& text = l.fields[3];
    // Reading stops at the first character that cannot continue the number.
    size_t stop = text.find_first_of("xe");
    if (stop == std::string::npos) stop = text.size();

    uint8_t v[40];
    std::memset(v, kFill, sizeof v);
    const char* end = nullptr;
    uint32_t flags = TqBCDIIGetFromStrTL(v, type, text.c_str(), mode, &end);
    expectResult(l, flags, l.fields[4], l.fields[5], type, v);
    EXPECT_EQ(end - text.c_str(), static_cast<ptrdiff_t>(stop)) << l.text;

    // This widens each character to a UTF-16 unit, which is faithful for the ASCII text in the
    // table.
    std::vector<uint16_t> wide(text.begin(), text.end());
    wide.push_back(0);
    std::memset(v, kFill, sizeof v);
    const uint16_t* wend = nullptr;
    flags = TqBCDIIGetFromWStrTL(v, type, wide.data(), mode, &wend);
    SCOPED_TRACE("UTF-16");
    expectResult(l, flags, l.fields[4], l.fields[5], type, v);
    // The UTF-16 parse must stop at the same character index as the narrow one.
    EXPECT_EQ(wend - wide.data(), static_cast<ptrdiff_t>(stop));
  }
}

TEST(BcdOracle, Format) {
  std::vector<OracleLine> lines = oracleLines("fmt");
  ASSERT_GT(lines.size(), 50u);
  for (const OracleLine& l : lines) {
    ASSERT_EQ(l.fields.size(), 7u) << l.text;
    int mode = std::stoi(l.fields[1]);
    uint16_t type = typeOf(l.fields[2]);
    std::vector<uint8_t> a = fromHex(l.fields[3]);
    int decimals = std::stoi(l.fields[4]);
    TqErr wantErr = static_cast<TqErr>(std::stoul(l.fields[5]));
    // The table writes an empty expected text as "", because an empty field cannot be split out.
    std::string want = l.fields[6] == "\"\"" ? "" : l.fields[6];

    char out[600];
    // The 'X' fill shows any unterminated or overlong output in the string comparison.
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(TqBCDIIFormatTL(out, a.data(), type, 0, decimals, mode), wantErr) << l.text;
    EXPECT_EQ(std::string(out), want) << l.text;

    uint16_t wout[600];
    EXPECT_EQ(TqBCDIIWFormatTL(wout, a.data(), type, 0, decimals, mode), wantErr) << l.text;
    // The comparison covers want.size() + 1 units, so the terminator must sit right after the
    // text.
    EXPECT_EQ(std::string(wout, wout + want.size() + 1), want + '\0') << l.text;
  }
}

}  // namespace
