/*
 * Makes a fresh directory under /tmp with mkdtemp for each TempDir and removes it, with its
 * contents, on destruction. A process-wide set under one mutex records each live directory, so
 * that removeLiveTempDirs can delete them when destructors will not run.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace tqtest {

namespace {

// The directories of the TempDirs alive in this process, for a process that ends without
// running their destructors.
std::mutex& liveLock() {
  static std::mutex m;
  return m;
}
std::set<std::string>& live() {
  static auto* s = new std::set<std::string>;  // outlives every TempDir, static ones included
  return *s;
}

}  // namespace

void removeLiveTempDirs() {
  std::lock_guard<std::mutex> g(liveLock());
  for (const std::string& p : live()) {
    std::error_code ec;
    // Errors go into ec and are ignored, so a directory that is already gone does not throw.
    std::filesystem::remove_all(p, ec);
  }
  live().clear();
}

TempDir::TempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl becomes the created path. On failure path_ stays
  // empty, which the destructor treats as nothing to remove.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    return;
  }
  path_ = tmpl;
  std::lock_guard<std::mutex> g(liveLock());
  live().insert(path_);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  {
    std::lock_guard<std::mutex> g(liveLock());
    live().erase(path_);
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::string p = file(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return p;
}

std::string TempDir::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tqtest
