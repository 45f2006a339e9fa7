// Fixture of the local-RPC tests: the process log captured (testing/log_capture.h), schemes
// with a name of their own per test (so parallel test processes never meet), and readers of
// the area's header and of the named objects in /dev/shm.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "TqSysExt.h"
#include "platform/named_semaphore.h"
#include "testing/log_capture.h"

namespace lrpctest {

class LrpcFixture : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    static int counter = 0;
    name_ = "tqlrpct_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  }
  void TearDown() override {
    for (TqDBScheme* s : schemes_) TqSchemeFreeScheme(s);
    ProcessLogTest::TearDown();
  }

  // Scheme name_ (or another name) with tables A {x i4, reply c32} and B {y u2}; extra lines
  // go into table B.
  TqDBScheme* scheme(const std::string& name = "", const std::string& extraB = "") {
    const std::string n = name.empty() ? name_ : name;
    const std::string path =
        dir_.write(std::to_string(schemes_.size()) + ".ini",
                   "[dbscheme:" + n + "]\ntable=A\ntable=B\n[table:" + n +
                       ":A]\nfield=x,i4\nfield=reply,c32\n[table:" + n + ":B]\nfield=y,u2\n" + extraB);
    TqDBScheme* s = nullptr;
    EXPECT_EQ(TqSchemeCreateSchemeFromIni2(&s, path.c_str(), n.c_str()), 0u);
    if (s) schemes_.push_back(s);
    return s;
  }
  static uint32_t schemeBlockSize(TqDBScheme* s) {
    size_t size = 0;
    TqSchemeSaveSchemeToBlock(s, nullptr, &size);
    return static_cast<uint32_t>(size);
  }

  // Header words of an area through a base address.
  static int32_t word(const void* base, uint32_t offset) {
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, 4);
    return v;
  }
  static void setWord(void* base, uint32_t offset, int32_t v) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &v, 4);
  }

  // The count of call event i of this test's area.
  uint32_t eventCount(int i) {
    platform::Semaphore s;
    const std::string n = "Global\\" + name_ + "_call_event" + std::to_string(i);
    if (platform::semaphoreOpen(n.c_str(), &s) != 0) return 99;
    const uint32_t count = platform::semaphoreCount(&s);
    platform::semaphoreClose(&s);
    return count;
  }

  // The objects of this test's area in /dev/shm with their modes.
  std::vector<std::pair<std::string, unsigned>> shmObjects() const {
    std::vector<std::pair<std::string, unsigned>> out;
    DIR* d = opendir("/dev/shm");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      const std::string entry = e->d_name;
      if (entry.rfind(name_ + "_", 0) != 0) continue;
      struct stat st;
      if (stat(("/dev/shm/" + entry).c_str(), &st) == 0) out.emplace_back(entry, st.st_mode & 0777);
    }
    closedir(d);
    return out;
  }

  // Whether a line holding every one of the texts was logged (after a flush).
  static bool logged(std::initializer_list<std::string> parts) {
    TqLogCustFlush(TQLOG_PROCESS);
    return tqtest::LogCapture::has(parts);
  }

  std::string name_;
  std::vector<TqDBScheme*> schemes_;
};

}  // namespace lrpctest
