/*
 * Unit tests of the key functions. For each type, the compare and the hash must agree on
 * hand-picked ascending values. Chosen hash values must match worked numbers. Unknown types must
 * be refused with their log line. The two-stage comparison must follow key directions, and on
 * random values it must match the plain compare. field() builds fields through GetKeyCmpFunc and
 * GetKeyHashFunc, and records are byte vectors read at each field's offset.
 */
#include "tbl/isam/key_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/schemes.h"

namespace {

using NS_TqISAM::CRecDescr;
using NS_TqISAM::IndexKeyField;
using NS_TqISAM::TableFieldInfo;

// A field at offset 0 with the functions for its type, sized as a record holds it.
TableFieldInfo field(char letter, size_t schemeSize, size_t byteSize) {
  // The byte size is given apart from the scheme number, since for example a c8 field is held in 9
  // bytes here.
  TableFieldInfo f;
  f.size = byteSize;
  f.type = std::string(1, letter) + std::to_string(schemeSize);
  // EXPECT rather than ASSERT, because gtest's ASSERT needs a function that returns void; a
  // refused type leaves cmp or hash null.
  EXPECT_EQ(NS_TqISAM::GetKeyCmpFunc(letter, schemeSize, &f.cmp), 0u);
  EXPECT_EQ(NS_TqISAM::GetKeyHashFunc(letter, schemeSize, &f.hash, &f.intHash), 0u);
  return f;
}

template <class T>
std::vector<uint8_t> bytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  // The value's raw host representation, as a record would hold it.
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
std::vector<uint8_t> chars(const char* s, size_t size) {
  // Zero-filled to the field size, so the text is followed by zeros; s must fit within size bytes.
  std::vector<uint8_t> b(size, 0);
  std::memcpy(b.data(), s, std::strlen(s));
  return b;
}
std::vector<uint8_t> lenPrefixed(const std::string& s, size_t size) {
  // The length in host byte order fills the first 4 bytes, then the text, then zeros up to size.
  std::vector<uint8_t> b(size, 0);
  uint32_t n = static_cast<uint32_t>(s.size());
  std::memcpy(b.data(), &n, 4);
  std::memcpy(b.data() + 4, s.data(), s.size());
  return b;
}
TqTIME time(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s, uint16_t ms) {
  // Value-initialised, so any member that is not set below is zero.
  TqTIME t{};
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s, t.msec = ms;
  return t;
}

// Each case: a field and its values in ascending order (adjacent values strictly ordered).
struct OrderCase {
  const char* what;
  TableFieldInfo f;
  std::vector<std::vector<uint8_t>> ascending;
};

TEST(KeyFunctions, CompareAndHashAgreeOnOrderForEveryType) {
  // The c8 values show that a prefix sorts first and that "B" beats every string starting with
  // "A": "ABCDEFGH" hashes to 0x4142434445464748, below the 0x4200000000000000 of "B". The f
  // values cross from negatives through -0.0 to tiny positives, which tests the sign-bit mapping
  // of hashDouble.
  std::vector<OrderCase> cases = {
      {"i4", field('i', 4, 4), {bytes<int32_t>(-5), bytes<int32_t>(0), bytes<int32_t>(7)}},
      {"i1", field('i', 1, 1), {bytes<int8_t>(-128), bytes<int8_t>(-1), bytes<int8_t>(0), bytes<int8_t>(1)}},
      {"i8", field('i', 8, 8), {bytes<int64_t>(INT64_MIN), bytes<int64_t>(-1), bytes<int64_t>(INT64_MAX)}},
      {"u2", field('u', 2, 2), {bytes<uint16_t>(0), bytes<uint16_t>(1), bytes<uint16_t>(65535)}},
      {"a", field('a', 1, 1), {bytes<uint8_t>(1), bytes<uint8_t>(200)}},
      {"c8", field('c', 8, 9), {chars("", 9), chars("AB", 9), chars("ABC", 9), chars("ABCDEFGH", 9), chars("B", 9)}},
      {"z10", field('z', 10, 16), {lenPrefixed("", 16), lenPrefixed("AB", 16), lenPrefixed("ABC", 16), lenPrefixed("B", 16)}},
      {"b4", field('b', 4, 4), {std::vector<uint8_t>{0, 0, 0, 1}, std::vector<uint8_t>{0, 1, 0, 0}, std::vector<uint8_t>{0xFF, 0, 0, 0}}},
      {"w4", field('w', 4, 10), {std::vector<uint8_t>(10, 0), std::vector<uint8_t>{'A', 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 std::vector<uint8_t>{'A', 0, 'B', 0, 0, 0, 0, 0, 0, 0}, std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}},
      {"f", field('f', 8, 8), {bytes(-HUGE_VAL), bytes(-2.5), bytes(-0.0), bytes(1e-300), bytes(3.0), bytes(HUGE_VAL)}},
      {"t", field('t', 0, 10), {bytes(time(1900, 1, 1, 0, 0, 0, 0)), bytes(time(2024, 2, 29, 13, 5, 59, 999)),
                                bytes(time(2024, 3, 1, 0, 0, 0, 0)), bytes(time(9999, 12, 31, 23, 59, 59, 999))}},
  };
  for (const OrderCase& c : cases) {
    for (size_t i = 0; i + 1 < c.ascending.size(); ++i) {
      const uint8_t* a = c.ascending[i].data();
      const uint8_t* b = c.ascending[i + 1].data();
      EXPECT_LT(c.f.cmp(a, b, c.f.size), 0) << c.what << " case " << i;
      EXPECT_GT(c.f.cmp(b, a, c.f.size), 0) << c.what << " case " << i;
      EXPECT_EQ(c.f.cmp(a, a, c.f.size), 0) << c.what << " case " << i;
      // Hashes may tie for types whose compare goes beyond the hash. An integer hash must rise
      // strictly, because it alone decides equality.
      EXPECT_LE(c.f.hash(a, c.f.size), c.f.hash(b, c.f.size)) << c.what << " case " << i;
      if (c.f.intHash) {
        EXPECT_LT(c.f.hash(a, c.f.size), c.f.hash(b, c.f.size)) << c.what;
      }
    }
  }
}

TEST(KeyFunctions, DocumentedHashValues) {
  TableFieldInfo i1 = field('i', 1, 1);
  // -1 is the byte 0xFF, and flipping bit 7 gives 0x7F; 0 gives 0x80 and 1 gives 0x81.
  EXPECT_EQ(i1.hash(bytes<int8_t>(-1).data(), 1), 0x7Fu);
  EXPECT_EQ(i1.hash(bytes<int8_t>(0).data(), 1), 0x80u);
  EXPECT_EQ(i1.hash(bytes<int8_t>(1).data(), 1), 0x81u);
  TableFieldInfo i8 = field('i', 8, 8);
  // 5 with bit 63 set by the sign flip.
  EXPECT_EQ(i8.hash(bytes<int64_t>(5).data(), 8), 0x8000000000000005u);
  // b4: the 4 bytes from bit 63 down; nothing beyond the field counts.
  TableFieldInfo b4 = field('b', 4, 4);
  uint8_t b[8] = {0x12, 0x34, 0x56, 0x78, 0xAA, 0xBB, 0xCC, 0xDD};
  // The bytes 0xAA to 0xDD lie past the 4-byte field and do not enter the hash.
  EXPECT_EQ(b4.hash(b, 4), 0x1234567800000000u);
  // c: characters before the first zero, at most 8.
  TableFieldInfo c = field('c', 20, 21);
  EXPECT_EQ(c.hash(chars("AB", 21).data(), 21), 0x4142000000000000u);
  // Only the first 8 of the 10 characters enter the hash.
  EXPECT_EQ(c.hash(chars("ABCDEFGHIJ", 21).data(), 21), 0x4142434445464748u);
  // f: -0.0 and 0.0 hash alike and compare equal.
  TableFieldInfo f = field('f', 8, 8);
  // Both map to 0x8000000000000000.
  EXPECT_EQ(f.hash(bytes(-0.0).data(), 8), f.hash(bytes(0.0).data(), 8));
  EXPECT_EQ(f.cmp(bytes(-0.0).data(), bytes(0.0).data(), 8), 0);
  // t: the packed fields, shifted by 16, plus the milliseconds.
  TableFieldInfo t = field('t', 0, 10);
  // The same packing as hashTime: month by 16, day and hour by 32, minute and second by 64.
  uint64_t packed = ((((2024ull * 16 + 2) * 32 + 29) * 32 + 13) * 64 + 5) * 64 + 59;
  EXPECT_EQ(t.hash(bytes(time(2024, 2, 29, 13, 5, 59, 999)).data(), 10), (packed << 16) + 999);
  EXPECT_TRUE(t.intHash);
  EXPECT_FALSE(c.intHash);
}

class KeyFunctionLog : public schemetest::SchemeFixture {};

TEST_F(KeyFunctionLog, UnknownTypesAreRefused) {
  NS_TqISAM::KeyCmpFunc cmp = nullptr;
  NS_TqISAM::KeyHashFunc hash = nullptr;
  bool intHash = false;
  // Three refusals: 'i' with width 3, the unknown letter 'x', and 'u' with width 16. The expected
  // log texts are the format strings with the letter and size filled in.
  EXPECT_EQ(NS_TqISAM::GetKeyCmpFunc('i', 3, &cmp), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_TRUE(logged({"tqisam", "Couldn't get cmp-function for unknown type;tqtype i;tqsize 3"}));
  EXPECT_EQ(NS_TqISAM::GetKeyCmpFunc('x', 4, &cmp), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(NS_TqISAM::GetKeyHashFunc('u', 16, &hash, &intHash), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_TRUE(logged({"Couldn't get hash-function for unknown type;tqtype u;tqsize 16"}));
}

// Records of two fields: i4 at 0, c8 (9 bytes) at 4.
struct TwoFields {
  // Records of 13 bytes: 4 for the i4, then 9 for the c8.
  TableFieldInfo num = field('i', 4, 4);
  TableFieldInfo str = field('c', 8, 9);
  TwoFields() { str.offset = 4; }
  std::vector<uint8_t> rec(int32_t n, const char* s) const {
    // Zero-filled, so the string ends with a zero inside its 9 bytes.
    std::vector<uint8_t> r(13, 0);
    std::memcpy(r.data(), &n, 4);
    std::memcpy(r.data() + 4, s, std::strlen(s));
    return r;
  }
};

CRecDescr descr(const IndexKeyField* keys, const std::vector<uint8_t>& r) {
  // The first key field's hash, computed as an index would store it.
  return CRecDescr{NS_TqISAM::RecordKeyHash(keys, r.data()), r.data()};
}

TEST(KeyFunctions, CompositeComparisonHonoursDirections) {
  TwoFields tf;
  auto r1a = tf.rec(1, "A"), r1b = tf.rec(1, "B"), r2a = tf.rec(2, "A");
  struct Case {
    int32_t dirNum, dirStr;
    // expected sign of compare(x, y) for (1A,1B), (1B,2A)
    int c1, c2;
  } cases[] = {
      {1, 1, -1, -1},   // ascending both
      {-1, 1, -1, 1},   // descending first field reverses the whole order ...
      {1, -1, 1, -1},   // ... a descending later field only within equal first fields
      {-1, -1, 1, 1},
  };
  // Trace of the second case. For 1B against 2A the hashes differ (0x80000001 < 0x80000002), so
  // the result is minus the number's direction, +1. For 1A against 1B the hashes tie, the i4 is
  // skipped as an integer hash, and ascending "A" < "B" gives -1.
  for (const Case& c : cases) {
    IndexKeyField keys[2] = {{&tf.num, c.dirNum}, {&tf.str, c.dirStr}};
    auto sign = [](int32_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    EXPECT_EQ(sign(NS_TqISAM::CompareDescr(keys, 2, descr(keys, r1a), descr(keys, r1b))), c.c1);
    EXPECT_EQ(sign(NS_TqISAM::CompareDescr(keys, 2, descr(keys, r1b), descr(keys, r2a))), c.c2);
    EXPECT_EQ(NS_TqISAM::LessDescr(keys, 2, descr(keys, r1a), descr(keys, r1b)), c.c1 < 0);
    EXPECT_EQ(NS_TqISAM::LessDescr(keys, 2, descr(keys, r1b), descr(keys, r2a)), c.c2 < 0);
    // The same content in a different buffer compares 0, so the comparison reads values and not
    // addresses.
    EXPECT_EQ(NS_TqISAM::CompareDescr(keys, 2, descr(keys, r1a), descr(keys, tf.rec(1, "A"))), 0);
  }
}

// Random values: the two-stage comparison must agree with the plain field comparison, which
// only holds when hash order never contradicts compare order.
TEST(KeyFunctions, RandomValuesHashOrderAgreesWithCompare) {
  // A fixed seed makes every run draw the same values.
  std::mt19937_64 rng(12345);
  struct Typed {
    TableFieldInfo f;
    std::function<std::vector<uint8_t>()> gen;
  };
  std::uniform_real_distribution<double> real(-1e6, 1e6);
  std::vector<Typed> types;
  types.push_back({field('i', 8, 8), [&] { return bytes<int64_t>(static_cast<int64_t>(rng())); }});
  types.push_back({field('u', 4, 4), [&] { return bytes<uint32_t>(static_cast<uint32_t>(rng())); }});
  types.push_back({field('f', 8, 8), [&] { return bytes(real(rng)); }});
  // Only 'A' to 'C' with lengths 0 to 12 make equal hashes frequent, so the field-compare stage is
  // exercised; 13 bytes leave room for a terminating zero.
  types.push_back({field('c', 12, 13), [&] {
                     std::string s;
                     size_t n = rng() % 13;
                     for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + rng() % 3);
                     return chars(s.c_str(), 13);
                   }});
  types.push_back({field('b', 10, 10), [&] {
                     std::vector<uint8_t> b(10);
                     // Bytes of 0 to 2 over 10 bytes, of which the hash sees 8, so ties are
                     // resolved by cmpBinary.
                     for (auto& x : b) x = static_cast<uint8_t>(rng() % 3);
                     return b;
                   }});
  for (Typed& t : types) {
    IndexKeyField key[1] = {{&t.f, 1}};
    for (int i = 0; i < 2000; ++i) {
      auto a = t.gen(), b = t.gen();
      int32_t plain = t.f.cmp(a.data(), b.data(), t.f.size);
      int32_t staged = NS_TqISAM::CompareDescr(key, 1, descr(key, a), descr(key, b));
      // Only signs and zero are compared, since neither result is normalised.
      ASSERT_EQ(plain < 0, staged < 0) << t.f.type;
      ASSERT_EQ(plain == 0, staged == 0) << t.f.type;
    }
  }
}

}  // namespace
