// The tests' own reader of a fragment body, written from the wire layout (fragment.h) alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace NS_RouterSplitter {

// Reads a fragment body field by field, by the wire layout alone.
struct Decoded {
  std::string to, from;
  uint8_t version;
  uint64_t wid;
  uint32_t full, q, number;
  std::vector<uint8_t> data;
};

inline Decoded decode(const std::vector<uint8_t>& b) {
  Decoded d;
  size_t at = 0;
  auto text = [&](std::string* s) {
    uint32_t n = tq::loadLE32(&b.at(at));
    *s = std::string(reinterpret_cast<const char*>(&b.at(at + 4)), n - 1);
    EXPECT_EQ(b.at(at + 4 + n - 1), 0);
    at += 4 + n;
  };
  text(&d.to);
  text(&d.from);
  d.version = b.at(at++);
  d.wid = tq::loadLE64(&b.at(at));
  d.full = tq::loadLE32(&b.at(at + 8));
  d.q = tq::loadLE32(&b.at(at + 12));
  d.number = tq::loadLE32(&b.at(at + 16));
  uint32_t n = tq::loadLE32(&b.at(at + 20));
  at += 24;
  d.data.assign(b.begin() + at, b.begin() + at + n);
  EXPECT_EQ(at + n, b.size());
  return d;
}

}  // namespace NS_RouterSplitter
