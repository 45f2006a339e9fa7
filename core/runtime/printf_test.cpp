/*
 * Exercises the library's printf family: the allocating TqSysMPrintf and TqSysVMPrintf, the
 * bounded TqSysSNPrintf, TqSysPrintf to standard output, the formatEngine driven through a
 * FormatSink, and the formatPlain path. Small helpers call each entry point with C varargs and
 * turn the result into a std::string, so that table-driven tests can compare it with expected
 * text. Hand-written rows pin the conversions that C lacks (quoting, times, decimals, byte dumps,
 * error codes, UTF-16). Loops over flags, widths and precisions check the standard conversions
 * against the C library's snprintf. The last group checks that formatPlain either produces the
 * engine's exact text or refuses and leaves the arguments unread for the engine.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TqSys.h"
#include "core/runtime/format_engine.h"
#include "platform/area.h"

namespace {

// Formats into a heap block from TqSysVMPrintf, turns it into a string and frees the block. A null
// block becomes "<null>", so the row fails with a readable value instead of crashing.
std::string fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  const int n = TqSysVMPrintf(&text, format, args);
  va_end(args);
  EXPECT_NE(text, nullptr) << format;
  // Copying exactly n bytes ties the result to the returned count. The strlen check below then
  // confirms that n also matches the position of the NUL.
  std::string result = text != nullptr ? std::string(text, static_cast<size_t>(n)) : "<null>";
  if (text != nullptr) {
    EXPECT_EQ(strlen(text), static_cast<size_t>(n)) << format;
  }
  // This also runs when text is null; the MPrintf test expects a null argument to return TQERR_OK.
  TqSysFreePrintfMemory(text);
  return result;
}

// The engine's own result, through a fixed sink.
int engineResult(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  NS_TqSys::FormatSink sink;
  // A fixed sink over the caller's buffer exposes formatEngine's raw return: the full length even
  // when the text was cut, or -1 on a bad format.
  NS_TqSys::formatSinkInitFixed(&sink, buffer, size);
  const int rc = NS_TqSys::formatEngine(NS_TqSys::formatSinkAppend, &sink, format, args);
  va_end(args);
  return rc;
}

// A row pairs produced and expected text; checkRows adds the index to each mismatch so that a
// failure in a long table can be located.
struct Row {
  std::string actual;
  std::string expected;
};

void checkRows(const std::vector<Row>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].actual, rows[i].expected) << "row " << i;
  }
}

// Beyond C behaviour these rows fix several engine rules. '0' also pads a left-justified number.
// The '#' prefix is not counted in a zero-padded width, so "%#06x" gives 8 characters. 'l' reads
// 32 bits. %p prints upper-case hex with no prefix. A negative '*' width left-justifies.
TEST(PrintfTest, IntegerConversions) {
  checkRows({
      {fmt("%5d", 42), "   42"},
      {fmt("%-5d|", 42), "42   |"},
      {fmt("%05d", -42), "-0042"},
      {fmt("%+d", 7), "+7"},
      {fmt("% d", 7), " 7"},
      {fmt("%#x", 255), "0xff"},
      {fmt("%#X", 255), "0XFF"},
      {fmt("%#o", 8), "010"},
      {fmt("%#x", 0), "0"},
      {fmt("%#.3o", 8), "010"},  // already begins with '0': no second one
      // '0' also pads a left-justified number, and counts no prefix.
      {fmt("%-05d|", 42), "00042|"},
      {fmt("%+06d", 42), "+00042"},
      {fmt("%#06x", 255), "0x0000ff"},
      {fmt("%.0d", 0), "0"},
      {fmt("%lld", -9000000000LL), "-9000000000"},
      {fmt("%I64d", -9000000000LL), "-9000000000"},
      {fmt("%I64u", 18446744073709551615ULL), "18446744073709551615"},
      {fmt("%I32d|%d", -5, 6), "-5|6"},
      {fmt("%ld|%d", -1, 3), "-1|3"},  // 'l' reads 32 bits
      {fmt("%lx", 0xFFFFFFFFu), "ffffffff"},
      {fmt("%p", reinterpret_cast<void*>(0xABCDEF12345ULL)), "ABCDEF12345"},
      {fmt("%#p", reinterpret_cast<void*>(0xabcULL)), "0xABC"},
      {fmt("%*d|", -4, 1), "1   |"},
      {fmt("%.*d", -3, 1), "001"},  // a negative precision counts by its absolute value
      {fmt("%d", INT32_MIN), "-2147483648"},
      {fmt("%lld", INT64_MIN), "-9223372036854775808"},
  });
}

// Width is capped so the whole field is 990 characters: 989 spaces and "1". Precision is capped at
// 960 digits: 959 zeros and "1". With "%0*d" and -1 the sign takes one of the 990 places, leaving
// 988 zeros before the 1.
TEST(PrintfTest, WidthAndPrecisionAreCapped) {
  EXPECT_EQ(fmt("%2000d", 1), std::string(989, ' ') + "1");
  EXPECT_EQ(fmt("%*d", 100000, 1).size(), 990u);
  EXPECT_EQ(fmt("%.2000d", 1), std::string(959, '0') + "1");
  EXPECT_EQ(fmt("%0*d", 5000, -1), "-" + std::string(988, '0') + "1");
  // Strings are not capped by the precision limit.
  const std::string big(3000, 'x');
  // A 2500-character cut of a 3000-character string shows that the 960 digit cap does not apply to
  // %s.
  EXPECT_EQ(fmt("%.2500s", big.c_str()), big.substr(0, 2500));
}

TEST(PrintfTest, StringsAndCharacters) {
  // A null text prints as "(NULL)" for %s and %q, but %Q prints an unquoted NULL, as SQL would
  // expect.
  const char* null = nullptr;
  checkRows({
      {fmt("%.3s", "abcdef"), "abc"},
      {fmt("%s", null), "(NULL)"},
      {fmt("%8s|%-4s|", "ab", "c"), "      ab|c   |"},
      {fmt("%Q", "it's"), "'it''s'"},
      {fmt("%q", "it's"), "it''s"},
      {fmt("%Q", null), "NULL"},
      {fmt("%q", null), "(NULL)"},
      {fmt("%.3q", "it's"), "it'"},  // the precision cuts the escaped text
      {fmt("%.4q", "it's"), "it''"},
      {fmt("%8Q|", "a'"), "   'a'''|"},
      {fmt("%Q", ""), "''"},
      {fmt("%.3c", 'a'), "aaa"},
      {fmt("[%.0c]", 'a'), "[]"},
      {fmt("%c%c", 'x', 0x141), "xA"},  // the low byte only
      {fmt("%3c|%-3c|", 'a', 'b'), "  a|b  |"},
      {fmt("100%%"), "100%"},
      {fmt("%05s", "ab"), "   ab"},  // '0' pads numbers only
  });
  // Starting at -1 shows that %n really wrote. It stores the 3 characters of "abc" produced before
  // it, and %n itself prints nothing.
  int count = -1;
  EXPECT_EQ(fmt("abc%nde", &count), "abcde");
  EXPECT_EQ(count, 3);
}

// 700 copies of "a'" are 1400 input characters. Doubling each quote and adding the outer quotes
// gives 700*3+2 = 2102 characters, well past the 990 field cap, and all of them must come out.
TEST(PrintfTest, LongQuotedTextIsComplete) {
  std::string source;
  std::string expected = "'";
  for (int i = 0; i < 700; ++i) {
    source += "a'";
    expected += "a''";
  }
  expected += "'";
  EXPECT_EQ(fmt("%Q", source.c_str()), expected);
}

// Unlike the C library, the engine rounds halves up, so 0.125 gives 0.13. Infinities print as NaN
// without zero padding. Only sixteen significant digits are real, and the rest are printed as 0.
TEST(PrintfTest, FloatingConversions) {
  checkRows({
      {fmt("%f", 1.5), "1.500000"},
      {fmt("%.2f", 0.125), "0.13"},  // halves go up
      {fmt("%.1f", 0.25), "0.3"},
      {fmt("%g", 100000.0), "100000"},
      {fmt("%g", 1000000.0), "1e+06"},
      {fmt("%e", 0.0), "0.000000e+00"},
      {fmt("%f", 0.0), "0.000000"},
      {fmt("%g", 0.0), "0"},
      {fmt("%f", HUGE_VAL), "NaN"},
      {fmt("%f", -HUGE_VAL), "NaN"},
      {fmt("%010e", HUGE_VAL), "       NaN"},  // no zero padding
      {fmt("%e", NAN), "NaN"},
      {fmt("%G", 1e-10), "1E-10"},
      {fmt("%e", 1e100), "1.000000e+100"},
      {fmt("%e", 1e-300), "1.000000e-300"},
      {fmt("%010.2f", -3.14159), "-000003.14"},
      {fmt("%-8.1f|", 2.0), "2.0     |"},
      {fmt("%#.0f", 2.0), "2."},
      {fmt("%#g", 2.0), "2.00000"},
      {fmt("%#.3g", 999.9), "1.00e+03"},
      {fmt("%#g", 999999.9), "1.00000e+06"},
      {fmt("%#.1g", 0.99), "1."},
      {fmt("%.0e", 25000.0), "3e+04"},
      {fmt("%f", 1e20), "100000000000000000000.000000"},
      // Beyond sixteen significant digits every digit is 0.
      {fmt("%.20f", 0.1), "0.10000000000000000000"},
      {fmt("%.3f", 5e-324), "0.000"},
  });
  // Past the fixed form's reach %f switches to the exponent form.
  EXPECT_EQ(fmt("%.960f", 1e22), "1." + std::string(960, '0') + "e+22");
}

// The precision chooses how much of the time is printed: .1 gives the year, .3 the date, .7 adds
// milliseconds, and no precision prints date and time. '#' starts at the hour instead. A null
// pointer or .0 prints nothing, and a width pads the result like text.
TEST(PrintfTest, TimeConversion) {
  const TqTIME t = {2024, 3, 5, 7, 8, 9, 0, 12};
  const TqTIME zero = {};
  const TqTIME* null = nullptr;
  checkRows({
      {fmt("%.7t", &t), "2024/03/05 07:08:09.012"},
      {fmt("%.3t", &t), "2024/03/05"},
      {fmt("%#.2t", &t), "07:08"},
      {fmt("%t", &t), "2024/03/05 07:08:09"},
      {fmt("%#t", &t), "07:08:09"},
      {fmt("%#.9t", &t), "07:08:09.012"},
      {fmt("%.1t", &t), "2024"},
      {fmt("[%.0t]", &t), "[]"},
      {fmt("[%t]", null), "[]"},
      {fmt("%.7t", &zero), "0000/00/00 00:00:00.000"},
      {fmt("%12.3t|", &t), "  2024/03/05|"},
  });
}

TEST(PrintfTest, DecimalConversions) {
  // 123.40 as precision 5, scale 2: integer bytes 1, 23, fraction byte 40.
  const TqBCDII value = {0x0502, {1, 23, 40}};
  // Judging by the expected "-1.50", 0x80 in the first integer byte marks the value as negative.
  const TqBCDII negative = {0x0502, {0x80, 1, 50}};
  const TqBCDII zero = {0x0502, {0, 0, 0}};
  // A leading byte of 101 is not a two-digit value, and the expectations below show that such a
  // value prints as empty text.
  const TqBCDII nan = {0x0502, {101, 0, 0}};
  const TqBCDII* null = nullptr;
  const uint8_t* noDigits = nullptr;
  checkRows({
      {fmt("%B", &value), "123.40"},
      {fmt("%.1B", &value), "123.4"},
      {fmt("%.0B", &value), "123"},
      {fmt("%+B", &value), "+123.40"},
      {fmt("%+B", &zero), "+0.00"},
      {fmt("%B", &negative), "-1.50"},
      {fmt("%8B|", &value), "  123.40|"},
      {fmt("[%B]", &nan), "[]"},
      {fmt("[%B]", null), "[]"},
      {fmt("%b", value.digits, 0x0502), "123.40"},
      // Both arguments are consumed even when nothing is printed.
      {fmt("[%b]%d", noDigits, 0x0502, 7), "[]7"},
  });
}

// With '#' each byte is a pair of hex digits and pairs are separated by spaces, 'Z' upper-case and
// 'z' lower-case. Without '#' the bytes are copied and a control byte becomes a dot. With no
// precision 16 bytes are dumped, and a null block gives nothing.
TEST(PrintfTest, ByteDumps) {
  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  const char text[] = "a\nb";
  const uint8_t* null = nullptr;
  checkRows({
      {fmt("%#.*Z", 3, bytes), "01 AB FF"},
      {fmt("%#.*z", 3, bytes), "01 ab ff"},
      {fmt("%.*z", 3, text), "a.b"},
      {fmt("%z", "0123456789abcdefXYZ"), "0123456789abcdef"},  // 16 bytes by default
      {fmt("[%.0z]", bytes), "[]"},
      {fmt("[%z]", null), "[]"},
      {fmt("%#10.2Z|", bytes), "     01 AB|"},
  });
  // A dump far beyond one conversion area is complete.
  std::vector<uint8_t> many(700);
  // The expected text for 700 bytes of i*7 (kept to 8 bits) is 700 two-digit pairs joined by
  // single spaces, so 700*3-1 = 2099 characters.
  std::string expected;
  for (size_t i = 0; i < many.size(); ++i) {
    many[i] = static_cast<uint8_t>(i * 7);
    char pair[4];
    snprintf(pair, sizeof(pair), "%02x", many[i]);
    if (i != 0) expected += ' ';
    expected += pair;
  }
  EXPECT_EQ(fmt("%#.*z", 700, many.data()), expected);
}

// %R prints the code in hex followed by a quoted description, and "No description" when it has
// none. %H prints upper-case hex with 0x, and %P prints an unsigned 64-bit value. %r adds
// strerror's text only for a known errno value; other values, including negative ones, print as
// plain decimal.
TEST(PrintfTest, ErrorCodes) {
  checkRows({
      {fmt("%R", 0x17000u), "0x17000-'No description'"},
      {fmt("%R", 0x6004u), "0x6004-'MQ:TIMEOUT'"},
      {fmt("%R", 0u), "0x0-'OK!'"},
      {fmt("%H", 0u), "0x0"},
      {fmt("%H", 0xDEADBEEFu), "0xDEADBEEF"},
      {fmt("%P", 18446744073709551615ULL), "18446744073709551615"},
      {fmt("%6H|", 10u), "   0xA|"},
      // The system's own message text, trailing line end removed.
      {fmt("%r", ENOENT), "2-'" + std::string(strerror(ENOENT)) + "'"},
      {fmt("%r", 987654), "987654"},
      {fmt("%r", -3), "-3"},
  });
}

// %w reads UTF-16 code units and writes UTF-8. The precision counts characters, so a surrogate
// pair is one character, and an unpaired surrogate becomes '?'. The width counts output bytes:
// "%6w" of U+00E9 is 4 spaces plus its 2 bytes.
TEST(PrintfTest, WideStringsAreUtf16AndBecomeUtf8) {
  const char16_t* null = nullptr;
  checkRows({
      {fmt("%w", u"Hello"), "Hello"},
      {fmt("%w", u"h\u00e9\u20ac\U0001F600"), "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {fmt("%.2w", u"h\u00e9\u20ac"), "h\xC3\xA9"},  // the precision counts characters
      {fmt("%.2w", u"\U0001F600z!"), "\xF0\x9F\x98\x80z"},  // a surrogate pair is one
      {fmt("%6w|", u"\u00e9"), "    \xC3\xA9|"},
      {fmt("%-7w|", u"ab"), "ab     |"},
      {fmt("%w", u"a\xD800z"), "a?z"},  // a lone surrogate is no character
      {fmt("%w", u"a\xDC00"), "a?"},
      {fmt("[%w]", null), "[(NULL)]"},
  });
  // Bytes as a caller on the wire would hand them over: "Hi" as UTF-16LE with its NUL.
  const uint16_t raw[] = {0x0048, 0x0069, 0x0000, 0x0041};
  // Reading stops at the first zero unit, so the 0x0041 after the terminator never appears.
  EXPECT_EQ(fmt("%w", raw), "Hi");
  // 500 two-byte characters give 1000 output bytes, more than the 990 field cap, which still are
  // not cut.
  std::u16string big(500, u'\u00e9');
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(fmt("%w", big.c_str()), expected);
}

TEST(PrintfTest, FormatErrorsStopTheText) {
  checkRows({
      {fmt("a%hdb", 5), "a???"},
      {fmt("a%Ldb", 5), "a???"},
      {fmt("a%Ixb", 5), "a???"},
      {fmt("a%I6xb", 5), "a???"},
      {fmt("a%y%d", 5), "a???"},
      {fmt("abc%"), "abc%"},
      {fmt("x%-5"), "x???"},
  });
  char buffer[64];
  // "ab123" is 5 characters, and the engine returns that count on success.
  EXPECT_EQ(engineResult(buffer, sizeof(buffer), "ab%d", 123), 5);
  EXPECT_EQ(engineResult(buffer, sizeof(buffer), "ab%k", 123), -1);
  EXPECT_STREQ(buffer, "ab???");
  EXPECT_EQ(engineResult(buffer, sizeof(buffer), "ab%"), -1);
  EXPECT_STREQ(buffer, "ab%");
  // The total counts what did not fit.
  EXPECT_EQ(engineResult(buffer, 4, "%s", "abcdefgh"), 8);
  EXPECT_STREQ(buffer, "abc");
}

// Unlike the engine, TqSysSNPrintf returns the count actually stored, so with size 10 that is 9
// characters plus the NUL. The byte at index 10 keeps its 'x', so nothing is written past the
// size. A size of 0 or a null buffer stores nothing and returns 0.
TEST(PrintfTest, SNPrintfTruncates) {
  char buffer[32];
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(TqSysSNPrintf(buffer, 10, "%s", "abcdefghijklmnopqrst"), 9);
  EXPECT_STREQ(buffer, "abcdefghi");
  EXPECT_EQ(buffer[10], 'x');
  EXPECT_EQ(TqSysSNPrintf(buffer, 10, "%s", "123456789"), 9);
  EXPECT_STREQ(buffer, "123456789");
  EXPECT_EQ(TqSysSNPrintf(buffer, 1, "abc"), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(TqSysSNPrintf(buffer, 5, ""), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(TqSysSNPrintf(nullptr, 10, "abc"), 0);
  buffer[0] = 'x';
  EXPECT_EQ(TqSysSNPrintf(buffer, 0, "abc"), 0);
  EXPECT_EQ(buffer[0], 'x');
  // Cut inside a conversion and inside padding.
  EXPECT_EQ(TqSysSNPrintf(buffer, 6, "ab%8d", 5), 5);
  // A size of 6 keeps "ab" and only 3 of the 7 padding spaces, so the cut can fall inside a field.
  EXPECT_STREQ(buffer, "ab   ");
}

// The lengths range from empty to 100000, so the heap block must grow to many sizes. areaMSize
// confirms that each block holds the text plus its NUL, and each is released through
// TqSysFreePrintfMemory.
TEST(PrintfTest, MPrintfGrowsAndHandsOutHeapBlocks) {
  for (size_t length : {0u, 1u, 199u, 200u, 201u, 5000u, 100000u}) {
    const std::string text(length, 'q');
    char* out = nullptr;
    EXPECT_EQ(TqSysMPrintf(&out, "%s", text.c_str()), static_cast<int>(length));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), text);
    EXPECT_GE(platform::areaMSize(out), length + 1);
    EXPECT_EQ(TqSysFreePrintfMemory(out), TQERR_OK);
  }
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += std::to_string(i) + ",";
  char* out = nullptr;
  EXPECT_EQ(TqSysMPrintf(&out, "%s%s", expected.c_str(), expected.c_str()),
            static_cast<int>(2 * expected.size()));
  EXPECT_EQ(std::string(out), expected + expected);
  TqSysFreePrintfMemory(out);
  // Freeing null succeeds, and a null out-pointer makes TqSysMPrintf format nothing and return 0.
  EXPECT_EQ(TqSysFreePrintfMemory(nullptr), TQERR_OK);
  EXPECT_EQ(TqSysMPrintf(nullptr, "abc"), 0);
}

TEST(PrintfTest, PrintfWritesToStandardOutput) {
  testing::internal::CaptureStdout();
  const int n = TqSysPrintf("%s=%d", "x", 42);
  const std::string written = testing::internal::GetCapturedStdout();
  // The return is the count written, the 4 characters of "x=42".
  EXPECT_EQ(n, 4);
  EXPECT_EQ(written, "x=42");
}

// A growing sink whose growth fails after a number of successes.
struct FailingHeap {
  // The number of grow calls still allowed to succeed. The post-decrement means that with 1 the
  // first call reallocates and the second returns null.
  static int allowed;
  // Counts release calls, so the test can see that the partly filled block is freed when growth
  // fails.
  static int released;
  static void* grow(void* block, size_t size) {
    if (allowed-- <= 0) return nullptr;
    return platform::areaRealloc(block, size);
  }
  static void release(void* block) {
    ++released;
    platform::areaFree(block);
  }
};
int FailingHeap::allowed = 0;
int FailingHeap::released = 0;

// "abcde" fits the 8-byte buffer with its NUL. "fghij" needs 11 bytes, so the sink tries to grow.
// After a failed growth, current stays null, later appends store nothing, and total keeps
// counting. With allowed 1: stored 10, total 10+10+3 = 23. With allowed 0: stored 5, total 5+5+3 =
// 13.
TEST(PrintfTest, FailedGrowthDropsTheRestButKeepsCounting) {
  for (int allowed : {0, 1}) {
    FailingHeap::allowed = allowed;
    FailingHeap::released = 0;
    char initial[8];
    NS_TqSys::FormatSink sink;
    NS_TqSys::formatSinkInitFixed(&sink, initial, sizeof(initial));
    sink.grow = FailingHeap::grow;
    sink.release = FailingHeap::release;
    NS_TqSys::formatSinkAppend(&sink, "abcde", 5);
    // Until the first growth the sink writes into the caller's fixed buffer.
    EXPECT_EQ(sink.current, initial);
    NS_TqSys::formatSinkAppend(&sink, "fghij", 5);  // needs 11 bytes: grows to 16
    if (allowed == 1) {
      ASSERT_NE(sink.current, nullptr);
      EXPECT_EQ(sink.capacity, 16);
      EXPECT_STREQ(sink.current, "abcdefghij");
      NS_TqSys::formatSinkAppend(&sink, "0123456789", 10);  // second growth fails
      EXPECT_EQ(FailingHeap::released, 1);  // the collected block is not leaked
    }
    EXPECT_EQ(sink.current, nullptr);
    NS_TqSys::formatSinkAppend(&sink, "xyz", 3);
    EXPECT_EQ(sink.current, nullptr);
    EXPECT_EQ(sink.stored, allowed == 1 ? 10 : 5);
    EXPECT_EQ(sink.total, allowed == 1 ? 23 : 13);
  }
}

// ------------------------------------------------------------------ glibc as the oracle

// Formats the same arguments with our engine and with glibc.
template <typename... Args>
void compareWithGlibc(const std::string& ours, const std::string& theirs, Args... args) {
  // Each side gets its own format string because length modifiers differ: the engine's I64 or l
  // matches C's ll or no modifier. The check covers both the text and the returned count.
  char expected[4096];
  snprintf(expected, sizeof(expected), theirs.c_str(), args...);
  char actual[4096];
  const int n = TqSysSNPrintf(actual, sizeof(actual), ours.c_str(), args...);
  EXPECT_STREQ(actual, expected) << "format " << ours;
  EXPECT_EQ(n, static_cast<int>(strlen(expected))) << "format " << ours;
}

// Bit i of the mask selects the i-th flag character, so bit 0 is '-', 3 is '#' and 4 is '0'; mask
// 9 gives "-#". The constants below name these bits.
std::string flagText(unsigned mask) {
  static const char kFlags[] = "-+ #0";
  std::string s;
  for (int i = 0; i < 5; ++i) {
    if (mask & (1u << i)) s += kFlags[i];
  }
  return s;
}

constexpr unsigned kLeft = 1, kZero = 16, kAlt = 8;

TEST(PrintfGlibcTest, IntegersMatch) {
  const long long values[] = {0, 1, -1, 42, -42, 255, 2147483647, -2147483647 - 1,
                              9000000000LL, -9000000000LL, INT64_MAX, INT64_MIN};
  const int widths[] = {-1, 3, 12, 25};
  const int precisions[] = {-1, 0, 1, 5, 22};
  struct Size {
    const char* ours;
    const char* theirs;
    bool wide;
  };
  // 'l' is compared with C's plain int because here it reads 32 bits. "wide" decides whether a
  // 64-bit value or its int truncation is passed.
  const Size sizes[] = {{"", "", false}, {"l", "", false}, {"ll", "ll", true}, {"I64", "ll", true}};
  for (char conversion : std::string("diuoxX")) {
    for (const Size& size : sizes) {
      for (unsigned flags = 0; flags < 32; ++flags) {
        // Where this engine differs from C by design: '0' also with '-' or a precision, and
        // the prefix of '#' is not counted in the zero-padded width.
        for (int width : widths) {
          for (int precision : precisions) {
            // C ignores '0' alongside '-' or a precision, while the engine pads anyway, so these
            // pairs cannot be compared.
            if ((flags & kZero) && ((flags & kLeft) || precision >= 0)) continue;
            // Only for o, x and X does '#' add a prefix, and the engine leaves that prefix out of
            // the zero-padded width.
            if ((flags & kZero) && (flags & kAlt) && conversion != 'd' && conversion != 'i' &&
                conversion != 'u') {
              continue;
            }
            std::string spec = "%" + flagText(flags);
            if (width >= 0) spec += std::to_string(width);
            if (precision >= 0) spec += "." + std::to_string(precision);
            for (long long value : values) {
              // For the 32-bit sizes, large values such as 9000000000 are tested as their int
              // truncation.
              const long long passed = size.wide ? value : static_cast<int>(value);
              // With precision 0 and value 0 C prints nothing, while the engine prints "0", as
              // IntegerConversions shows.
              if (precision == 0 && passed == 0) continue;  // C prints no digit at all
              const std::string ours = "<" + spec + size.ours + conversion + ">";
              const std::string theirs = "<" + spec + size.theirs + conversion + ">";
              if (size.wide) compareWithGlibc(ours, theirs, value);
              else compareWithGlibc(ours, theirs, static_cast<int>(value));
            }
          }
        }
      }
    }
  }
}

// Every width and precision pairing is tried with both justifications over empty, short and
// 40-character strings. The '*' form is tried only with a non-negative precision.
TEST(PrintfGlibcTest, StringsMatch) {
  const char* strings[] = {"", "a", "hello world", "0123456789012345678901234567890123456789"};
  for (bool left : {false, true}) {
    for (int width : {-1, 0, 1, 5, 11, 40, 60}) {
      for (int precision : {-1, 0, 1, 5, 11, 50}) {
        std::string spec = left ? "%-" : "%";
        if (width >= 0) spec += std::to_string(width);
        if (precision >= 0) spec += "." + std::to_string(precision);
        spec += "s|";
        for (const char* s : strings) compareWithGlibc(spec, spec, s);
        // A negative '*' precision means "none" to C but counts by its size here.
        if (precision >= 0) compareWithGlibc("%*.*s|", "%*.*s|", width, precision, strings[2]);
      }
    }
  }
}

// Decimal literal m x 10^k; glibc prints the exact binary value rounded half-even, this engine
// rounds half up in double arithmetic and keeps sixteen digits, so the comparison keeps to
// outputs of at most fourteen significant digits and skips exact halves.
bool isHalf(long long m, int shift) {
  // shift is where m is rounded: with shift -2, the last two digits of m are dropped. A shift of 0
  // or more drops nothing, and below -18 the power of ten would overflow long long.
  if (shift >= 0) return false;
  if (shift < -18) return false;
  long long divisor = 1;
  for (int i = 0; i < -shift; ++i) divisor *= 10;
  // m is an exact half when its dropped digits are half the divisor. For m=125 and shift -1: 125 %
  // 10 = 5 and 2*5 = 10, so it is a half.
  return 2 * (m % divisor) == divisor;
}

// Each value is m×10^k for k in -7..7. For each conversion the test works out how many significant
// digits will be printed and where rounding falls, and skips cases over fourteen digits and exact
// halves.
TEST(PrintfGlibcTest, FloatsMatch) {
  const long long mantissas[] = {1, 5, 12, 123, 999, 4096, 12345, 99999, 314159};
  const int widths[] = {-1, 8, 20};
  const int precisions[] = {-1, 0, 1, 3, 6, 9};
  int compared = 0;
  for (char conversion : std::string("feEgG")) {
    for (unsigned flags = 0; flags < 32; ++flags) {
      for (int width : widths) {
        for (int precision : precisions) {
          std::string spec = "<%" + flagText(flags);
          if (width >= 0) spec += std::to_string(width);
          if (precision >= 0) spec += "." + std::to_string(precision);
          spec += conversion;
          spec += ">";
          // With no precision the default of 6 applies.
          const int p = precision < 0 ? 6 : precision;
          for (long long m : mantissas) {
            const int digits = static_cast<int>(std::to_string(m).size());
            for (int k = -7; k <= 7; ++k) {
              // The decimal exponent of the leading digit: m=123, k=2 is 12300, and 3-1+2 = 4.
              const int exponent = digits - 1 + k;
              int shown;
              int shift;
              if (conversion == 'f') {
                // %f shows exponent+1 integer digits and p fraction digits. For m=12345, k=-3
                // (12.345) and p=1, shift is -2, so "45" is rounded away; 45*2 = 90, not 100, so
                // it is not a half.
                shown = exponent + 1 + p;
                shift = k + p;
              } else if (conversion == 'e' || conversion == 'E') {
                // %e always shows p+1 significant digits.
                shown = p + 1;
                shift = p + 1 - digits;
              } else {
                // %g shows p significant digits, and a precision of 0 counts as 1.
                const int significant = p == 0 ? 1 : p;
                shown = significant;
                shift = significant - digits;
              }
              if (shown > 14 || isHalf(m, shift)) continue;
              // glibc's "%#g" loses its trailing zeros when rounding reaches the next power of
              // ten (999.9 gives "1.e+03"); the cases are in FloatingConversions instead.
              const bool allNines = std::to_string(m).find_first_not_of('9') == std::string::npos;
              if ((flags & kAlt) && (conversion == 'g' || conversion == 'G') && allNines) continue;
              // The value is parsed from decimal text, so both formatters see the double nearest
              // to m×10^k.
              const double value = strtod((std::to_string(m) + "e" + std::to_string(k)).c_str(),
                                          nullptr);
              compareWithGlibc(spec, spec, value);
              compareWithGlibc(spec, spec, -value);
              compared += 2;
            }
          }
        }
      }
    }
  }
  // Guards against the skip rules quietly filtering out almost every case.
  EXPECT_GT(compared, 50000);
}

// The plain path gives the engine's text for the formats it takes, and refuses the rest
// without consuming the arguments.
std::string plainOrRefused(int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The buffer is exactly size bytes, so the fit tests measure formatPlain against its real bound.
  std::vector<char> buffer(static_cast<size_t>(size));
  // A non-negative result is the stored length, and a negative result is a refusal.
  const int n = NS_TqSys::formatPlain(buffer.data(), size, format, args);
  // When formatPlain refuses, the engine's text is appended after "<refused>". One string then
  // shows both the refusal and what the engine made of the untouched arguments.
  std::string result = "<refused>";
  if (n >= 0) {
    EXPECT_EQ(strlen(buffer.data()), static_cast<size_t>(n)) << format;
    result.assign(buffer.data(), static_cast<size_t>(n));
  } else {
    // The arguments are still unread: the engine formats them next.
    NS_TqSys::FormatSink sink;
    char text[256];
    NS_TqSys::formatSinkInitFixed(&sink, text, sizeof text);
    NS_TqSys::formatEngine(NS_TqSys::formatSinkAppend, &sink, format, args);
    result += text;
  }
  va_end(args);
  return result;
}

// Reference text from the C library's vsnprintf, truncated to 255 characters.
std::string glibc(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[256];
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

TEST(PrintfPlainTest, MatchesCForThePlainConversions) {
  const char* route = "Posting LLMsg;type 0x%X;addr_to '%s';size %u;flags 0x%X";
  EXPECT_EQ(plainOrRefused(200, route, 0x4004u, "R1.benchB10", 192u, 3u),
            glibc(route, 0x4004u, "R1.benchB10", 192u, 3u));
  const long long values[] = {0, 1, -1, 2147483647, -2147483647LL - 1, INT64_MAX, INT64_MIN,
                              9000000000LL};
  for (long long v : values) {
    const int i = static_cast<int>(v);
    // 'l' and I32 read 32 bits here, so they are compared with C's plain d and u.
    EXPECT_EQ(plainOrRefused(200, "%d|%i|%u|%x|%X|%ld|%lu|%I32d", i, i, i, i, i, i, i, i),
              glibc("%d|%i|%u|%x|%X|%d|%u|%d", i, i, i, i, i, i, i, i))
        << v;
    EXPECT_EQ(plainOrRefused(200, "%lld|%I64d|%I64u|%llx|%llX", v, v, v, v, v),
              glibc("%lld|%lld|%llu|%llx|%llX", v, v, v, v, v))
        << v;
  }
  EXPECT_EQ(plainOrRefused(200, "%s;%c%c%%;%s", "text", 'a', 'Z', ""),
            glibc("%s;%c%c%%;%s", "text", 'a', 'Z', ""));
  // %p is the address in upper-case hex digits, without a prefix; a null text is "(NULL)".
  int object = 0;
  // The plain %p is the address in upper-case hex, which equals C's %lX of the same address.
  EXPECT_EQ(plainOrRefused(200, "0x%p", static_cast<void*>(&object)),
            glibc("0x%lX", reinterpret_cast<unsigned long>(&object)));
  EXPECT_EQ(plainOrRefused(200, "%p", nullptr), "0");
  EXPECT_EQ(plainOrRefused(200, "'%s'", static_cast<const char*>(nullptr)), "'(NULL)'");
  EXPECT_EQ(plainOrRefused(200, "no conversion"), "no conversion");
  EXPECT_EQ(plainOrRefused(200, ""), "");
}

// A width, flag or precision, %q, %H, a trailing '%' or an unknown conversion each send the whole
// format to the engine. For "%#x%s" with 12 and "ab", the engine gives "0xc" then "ab".
TEST(PrintfPlainTest, RefusesWhatOnlyTheEngineFormats) {
  struct Case {
    const char* format;
    const char* engine;  // what the engine then makes of the arguments 12 and "ab"
  } cases[] = {
      {"%5d %s", "   12 ab"},  {"%-3d|%s", "12 |ab"}, {"%05d%s", "00012ab"},
      {"%+d%s", "+12ab"},      {"% d%s", " 12ab"},    {"%#x%s", "0xcab"},
      {"%d %.1s", "12 a"},     {"%d %q", "12 ab"},    {"%H%s", "0xCab"},
      {"%d %s%", "12 ab%"},    {"%d %s %k", "12 ab ???"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plainOrRefused(200, c.format, 12, "ab"), std::string("<refused>") + c.engine)
        << c.format;
}

// Byte dumps: upper- and lower-case hexadecimal with '#', the bytes themselves without (a
// control byte as a dot), sixteen bytes without a precision, none of a null block; a negative
// precision counts as its magnitude, as in the engine.
TEST(PrintfPlainTest, DumpsAsTheEngineDoes) {
  const uint8_t bytes[20] = {0x3B, 0x2D, 0x29, 0x29, 0x00, 0x1F, 0x20, 0x7E,
                             0x7F, 0x80, 0xFF, 'a',  'Z',  0x0A, 0x41, 0x42,
                             0x43, 0x44, 0x45, 0x46};
  EXPECT_EQ(plainOrRefused(200, "sign %#.*Z|", 4, bytes), "sign 3B 2D 29 29|");
  struct Case {
    const char* format;
    int precision;
  } cases[] = {{"%#.*Z", 20}, {"%#.*z", 11}, {"%.*Z", 16},  {"%.*z", 7},  {"%#.*Z", 0},
               {"%#.*Z", -3}, {"%#Z", 0},    {"%Z", 0},     {"%#.5z", 0}, {"%.2Z", 0},
               {"%.Z", 0},    {"%z;%d", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // With '*' the precision is passed before the block, and with "%d" it is passed after the
    // block as that conversion's argument. Otherwise only the block is passed.
    const bool star = std::strchr(c.format, '*') != nullptr;
    const bool trailingInt = std::strstr(c.format, "%d") != nullptr;
    NS_TqSys::FormatSink sink;
    char engine[256];
    NS_TqSys::formatSinkInitFixed(&sink, engine, sizeof engine);
    // Gives the engine its own va_list over the same arguments, writing into engine[].
    auto viaEngine = [&](const char* format, ...) {
      va_list args;
      va_start(args, format);
      NS_TqSys::formatEngine(NS_TqSys::formatSinkAppend, &sink, format, args);
      va_end(args);
    };
    std::string plain;
    if (star) {
      plain = plainOrRefused(200, c.format, c.precision, bytes);
      viaEngine(c.format, c.precision, bytes);
    } else if (trailingInt) {
      plain = plainOrRefused(200, c.format, bytes, c.precision);
      viaEngine(c.format, bytes, c.precision);
    } else {
      plain = plainOrRefused(200, c.format, bytes);
      viaEngine(c.format, bytes);
    }
    // Every case here is accepted by formatPlain, so no "<refused>" prefix is expected and both
    // paths must give the same text.
    EXPECT_EQ(plain, engine);
  }
  EXPECT_EQ(plainOrRefused(200, "[%#.*Z]", 4, static_cast<const uint8_t*>(nullptr)), "[]");
  // Too long for the buffer, or with a width: the engine's.
  EXPECT_EQ(plainOrRefused(8, "%#.*Z", 4, bytes), "<refused>3B 2D 29 29");
  // A width forces the engine path. Without '#' the two bytes are copied as they are,
  // right-justified in 12.
  EXPECT_EQ(plainOrRefused(200, "%12.*Z", 2, bytes), "<refused>          ;-");
}

// What the library's own snprintf stores, through either path: the whole text, or the text cut
// to the buffer with the count of what was stored.
TEST(PrintfPlainTest, SNPrintfStoresTheSameTextThroughEitherPath) {
  const uint8_t body[3] = {0xAB, 0x01, 0x7F};
  char text[64];
  EXPECT_EQ(TqSysSNPrintf(text, sizeof text, "{type:0x%X,size:%u,body:%#.*Z", 0x4004u, 3u, 3,
                          body),
            33);
  EXPECT_STREQ(text, "{type:0x4004,size:3,body:AB 01 7F");
  // Cut to size 10, the text keeps 9 characters and the return is 9, the stored count.
  EXPECT_EQ(TqSysSNPrintf(text, 10, "{type:0x%X,size:%u", 0x4004u, 3u), 9);
  EXPECT_STREQ(text, "{type:0x4");
  // The width sends this format to the engine, and the stored text and count take the same form.
  EXPECT_EQ(TqSysSNPrintf(text, sizeof text, "%5d|%s", 12, "ab"), 8);
  EXPECT_STREQ(text, "   12|ab");
}

// formatPlain needs room for the text and its NUL. With size 8, "id 12345" misses by one byte and
// is refused, as it is with any smaller size.
TEST(PrintfPlainTest, RefusesTextThatDoesNotFit) {
  // "id 12345": 8 characters and the NUL.
  EXPECT_EQ(plainOrRefused(9, "id %d", 12345), "id 12345");
  EXPECT_EQ(plainOrRefused(8, "id %d", 12345), "<refused>id 12345");
  EXPECT_EQ(plainOrRefused(3, "id %d", 12345), "<refused>id 12345");
  EXPECT_EQ(plainOrRefused(6, "%s", "abcde"), "abcde");
  EXPECT_EQ(plainOrRefused(5, "%s", "abcde"), "<refused>abcde");
}

}  // namespace
