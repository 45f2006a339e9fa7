// Fixture of the scheme tests: a scratch directory, the process log opened on it with a writer
// that keeps every line, and helpers that build schemes from INI text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TqSys.h"

namespace schemetest {

class SchemeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tqschemetest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(path("log.ini")) << "[tqsyslog]\nlogtime=0\nlogtoconsole=0\nlogtosyslog=0\n"
                                   << "logfile=" << dir_ << "/app.log\n";
    ASSERT_EQ(TqIniCustOpen(&logIni_, path("log.ini").c_str()), 0u);
    ASSERT_EQ(TqLogOpenEx("tqsyslog", logIni_), 0u);
    TqLogCustSetWriter(TQLOG_PROCESS, Capture);
    lines().clear();
  }
  void TearDown() override {
    TqLogClose();
    TqIniCustClose(logIni_);
    for (TqDBScheme* s : schemes_) TqSchemeFreeScheme(s);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }
  static uint32_t Capture(TqLogImpl*, const LogRecord*, int32_t, const char* line) {
    lines().push_back(line);
    return 0;
  }
  // Whether a line holding every one of the texts was logged.
  static bool logged(std::initializer_list<std::string> parts) {
    for (const std::string& line : lines()) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes an INI file and returns its path.
  std::string writeIni(const std::string& text, const std::string& name = "s.ini") {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  // Loads scheme S from INI text; the fixture frees it.
  TqErr load(const std::string& text, TqDBScheme** out, const char* name = "S") {
    *out = nullptr;
    TqErr err = TqSchemeCreateSchemeFromIni2(out, writeIni(text).c_str(), name);
    if (*out) schemes_.push_back(*out);
    return err;
  }
  // Loads and expects success.
  TqDBScheme* mustLoad(const std::string& text, const char* name = "S") {
    TqDBScheme* s = nullptr;
    EXPECT_EQ(load(text, &s, name), 0u) << text;
    return s;
  }
  // Keeps a scheme for release at the end of the test.
  TqDBScheme* keep(TqDBScheme* s) {
    if (s) schemes_.push_back(s);
    return s;
  }

  // The item of that name (any kind), without an added reference.
  static TqDBTableScheme* item(TqDBScheme* s, const char* name) {
    TqDBTableScheme* t = nullptr;
    if (TqSchemeGetItemByName(s, name, &t, 0) != 0) return nullptr;
    TqSchemeFreeTableScheme(t);  // the scheme keeps its own reference
    return t;
  }

  std::string dir_;
  CIniImpl* logIni_ = nullptr;
  std::vector<TqDBScheme*> schemes_;
};

// The fixture over one scheme S loaded from ini before each test, with in-memory records of its
// items that are freed after it.
class RecordFixture : public SchemeFixture {
 protected:
  explicit RecordFixture(const char* ini) : ini_(ini) {}
  void SetUp() override {
    SchemeFixture::SetUp();
    scheme_ = mustLoad(ini_);
  }
  void TearDown() override {
    for (TqDBRecord* r : records_) TqRecordFree(r);
    SchemeFixture::TearDown();
  }
  TqDBTableScheme* table(const char* name) { return item(scheme_, name); }
  // An in-memory record of the named item, freed after the test.
  TqDBRecord* create(const char* name) {
    TqDBRecord* r = nullptr;
    EXPECT_EQ(TqRecordCreateInMemory(&r, table(name)), 0u);
    records_.push_back(r);
    return r;
  }

  const char* ini_;
  TqDBScheme* scheme_ = nullptr;
  std::vector<TqDBRecord*> records_;
};

}  // namespace schemetest
