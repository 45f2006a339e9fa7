// Helpers of the filter VM's tests: the process log captured in memory, and byte code and
// blocks built by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TqSysExt.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vmtest {

// The process log captured (testing/log_capture.h) on an INI of the test's own, with room
// for more INI text (trace switches); lines come without their line ends.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string ini = dir_.write("log.ini", "[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogfile=" +
                                                dir_.file("app.log") + "\n" + iniExtra());
    ASSERT_EQ(TqIniCustOpen(&ini_, ini.c_str()), 0u);
    ASSERT_EQ(TqLogOpenEx(nullptr, ini_), 0u);
    TqLogCustSetWriter(TQLOG_PROCESS, &tqtest::LogCapture::writer);
    clear();
  }
  void TearDown() override {
    TqLogClose();
    TqIniCustClose(ini_);
  }

  // More INI text after the log section (trace switches, ...).
  virtual std::string iniExtra() const { return ""; }

  static std::vector<std::string> lines() {
    TqLogCustFlush(TQLOG_PROCESS);
    std::vector<std::string> all = tqtest::LogCapture::lines();
    for (std::string& text : all)
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return all;
  }
  static void clear() {
    TqLogCustFlush(TQLOG_PROCESS);
    tqtest::LogCapture::clear();
  }
  // The only line logged since the last clear() (a failure when there is not exactly one).
  static std::string onlyLine() {
    auto all = lines();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::string() : all.back();
  }
  static bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  tqtest::TempDir dir_{"vmtest"};
  CIniImpl* ini_ = nullptr;
};

// Little-endian byte builder.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) { b.push_back(v); return *this; }
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& text(const char* t) {  // NAME-shaped: u32 n, the text and its NUL
    u32(static_cast<uint32_t>(std::strlen(t) + 1));
    return raw(t, std::strlen(t) + 1);
  }
  Bytes& raw(const void* p, size_t n) {
    auto* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
    return *this;
  }
  Bytes& append(const Bytes& other) { return raw(other.b.data(), other.b.size()); }
  size_t size() const { return b.size(); }
};

// A block around code (and a defines area), laid out as the writer lays it out.
inline std::vector<uint8_t> blockOf(const Bytes& code, const Bytes& defines = Bytes()) {
  Bytes block;
  uint32_t total = static_cast<uint32_t>(16 + code.size() + defines.size());
  block.u8(0x21).u8(0x42).u8(0x43).u8(0x00).u32(16);
  block.u32(defines.size() ? static_cast<uint32_t>(16 + code.size()) : 0).u32(total);
  block.append(code).append(defines);
  return block.b;
}

// The saved block of a program.
inline std::vector<uint8_t> saved(CVmProgram* program) {
  uint64_t size = 0;
  EXPECT_EQ(TqVMSaveToBlock(program, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  std::vector<uint8_t> block(size);
  EXPECT_EQ(TqVMSaveToBlock(program, block.data(), &size), 0u);
  return block;
}

// The byte code a source compiles to (empty when it does not compile).
inline std::vector<uint8_t> codeOf(const char* source) {
  CVmProgram* program = nullptr;
  if (TqVMCreateFromSource(&program, source) != 0) return {};
  auto block = saved(program);
  TqVMFree(program);
  return std::vector<uint8_t>(block.begin() + 16, block.end());
}

}  // namespace vmtest
