// Test helpers of the volatility calculator: a wall clock fixed at a local time, decimals from
// text, and the golden table written by testdata/volat_oracle.py.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TqSys.h"
#include "platform/clock.h"

namespace volattest {

// The wall clock stands at one local time while the object lives (the monotonic clock runs
// on). One at a time per process.
class FixedLocalClock {
 public:
  // text: year/month/day_hour:minute:second, a local time.
  explicit FixedLocalClock(const std::string& text) {
    set(text);
    previous_ = platform::setClockSource(&kSource);
  }
  ~FixedLocalClock() { platform::setClockSource(previous_); }
  FixedLocalClock(const FixedLocalClock&) = delete;
  FixedLocalClock& operator=(const FixedLocalClock&) = delete;

  static void set(const std::string& text) {
    struct tm local = {};
    EXPECT_EQ(sscanf(text.c_str(), "%d/%d/%d_%d:%d:%d", &local.tm_year, &local.tm_mon,
                     &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec),
              6)
        << text;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    wall_ = {mktime(&local), 0};
  }

 private:
  static uint64_t monotonic() { return platform::systemClockSource().monotonicNs(); }
  static struct timespec wall() { return wall_; }
  static inline struct timespec wall_ = {};
  static inline const platform::ClockSource kSource{&monotonic, &wall};
  const platform::ClockSource* previous_ = nullptr;
};

// A decimal of the type holding the text's value (exact for the texts the tests use).
inline TqBCDII dec(const std::string& text, uint16_t type) {
  TqBCDII v;
  TqBCDIIInit(&v, type);
  TqBCDIISetZero(&v);
  uint32_t flags = TqBCDIIGetFromStr(&v, text.c_str());
  EXPECT_EQ(flags & ~uint32_t(TQBCDII_ZERO | TQBCDII_NEGATIVE), 0u) << text;
  return v;
}
// The value with the digits of its own scale, as the oracle prints it.
inline std::string text(const TqBCDII& v) {
  char out[80] = {};
  EXPECT_EQ(TqBCDIIFormat(out, &v, -1, 0), 0u);
  return out;
}
// A date (year/month/day) or a time (year/month/day_hour:minute:second).
inline TqTIME date(std::string s) {
  for (char& c : s)
    if (c == '_') c = ' ';
  TqTIME t = {};
  EXPECT_EQ(TqTimeGetFromStr(&t, s.c_str()), 0u) << s;
  return t;
}

// One line of the golden table: function, case and the named inputs and outputs.
struct GoldenCase {
  std::string func, name;
  std::map<std::string, std::string> in, out;
  const std::string& arg(const std::string& key) const {
    auto it = in.find(key);
    EXPECT_NE(it, in.end()) << name << ": no input " << key;
    static const std::string none;
    return it == in.end() ? none : it->second;
  }
};

inline std::string goldenPath() { return std::string(TQ_VOLAT_TESTDATA "/volat_golden.txt"); }

inline std::vector<GoldenCase> goldenCases(const std::string& func) {
  std::vector<GoldenCase> cases;
  std::ifstream file(goldenPath());
  EXPECT_TRUE(file.good()) << goldenPath();
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    GoldenCase c;
    words >> c.func >> c.name;
    if (c.func != func) continue;
    bool outputs = false;
    for (std::string w; words >> w;) {
      if (w == "->") {
        outputs = true;
        continue;
      }
      size_t eq = w.find('=');
      (outputs ? c.out : c.in)[w.substr(0, eq)] = w.substr(eq + 1);
    }
    cases.push_back(c);
  }
  EXPECT_FALSE(cases.empty()) << func;
  return cases;
}

}  // namespace volattest
