// Test fixture of the log tests: a fresh directory with an INI file, a custom INI handle on it
// and helpers to open a custom log and read what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TqSys.h"
#include "testing/temp_dir.h"

namespace logtest {

// Whether text has the shape of pattern: '#' stands for one digit, '?' for any one character,
// '*' (at the end only) for any rest; every other character stands for itself.
inline bool shaped(const std::string& text, const std::string& pattern) {
  size_t i = 0;
  for (size_t k = 0; k < pattern.size(); ++k) {
    char p = pattern[k];
    if (p == '*' && k + 1 == pattern.size()) return true;
    if (i >= text.size()) return false;
    char c = text[i++];
    if (p == '#' ? (c < '0' || c > '9') : (p != '?' && p != c)) return false;
  }
  return i == text.size();
}

constexpr const char* kStamp = "####-##-## ##:##:##.###";

class LogFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (log_) TqLogCustClose(log_);
    if (ini_) TqIniCustClose(ini_);
  }

  // Writes the INI file with a [tqsyslog] section made of the given lines and opens it.
  // Console and system log are off unless the lines say otherwise.
  void writeIni(const std::string& sectionLines, const std::string& extra = "") {
    std::ofstream out(iniPath());
    // The first occurrence of a key counts: the test's lines go before the defaults.
    out << "[tqsyslog]\n"
        << sectionLines << "\n"
        << "logtoconsole=0\nlogtosyslog=0\n"
        << "logfile=" << dir_ << "/app.log\n"
        << extra;
    out.close();
    if (!ini_) {
      ASSERT_EQ(TqIniCustOpen(&ini_, iniPath().c_str()), 0u);
    }
  }

  TqErr openLog(const char* section = "tqsyslog") {
    return TqLogCustOpenEx(&log_, section, ini_);
  }
  void closeLog() {
    TqLogCustClose(log_);
    log_ = nullptr;
  }

  std::string iniPath() const { return dir_ + "/app.ini"; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
  }
  std::vector<std::string> fileLines(const std::string& name = "app.log") const {
    return lines(readFile(path(name)));
  }
  std::vector<std::string> dirEntries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  tqtest::TempDir tmp_{"tqlogtest"};
  std::string dir_ = tmp_.path();
  CIniImpl* ini_ = nullptr;
  TqLogImpl* log_ = nullptr;
};

}  // namespace logtest
