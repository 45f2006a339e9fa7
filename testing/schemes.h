// Fixture of the scheme tests: a scratch directory, the process log captured line by line
// (testing/log_capture.h), and helpers that build schemes from INI text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TqSys.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace schemetest {

class SchemeFixture : public ::testing::Test {
 protected:
  void SetUp() override { log_ = std::make_unique<tqtest::LogCapture>(); }
  void TearDown() override {
    log_.reset();
    for (TqDBScheme* s : schemes_) TqSchemeFreeScheme(s);
  }

  // The process log's lines so far (a copy).
  static std::vector<std::string> lines() { return tqtest::LogCapture::lines(); }
  static void clearLines() { tqtest::LogCapture::clear(); }
  // Whether a line holding every one of the texts was logged.
  static bool logged(std::initializer_list<std::string> parts) {
    return tqtest::LogCapture::logged(parts);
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

  tqtest::TempDir tmp_{"tqschemetest"};
  std::string dir_ = tmp_.path();
  std::unique_ptr<tqtest::LogCapture> log_;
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
