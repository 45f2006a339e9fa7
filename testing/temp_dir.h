// A fresh directory under /tmp for one test, removed with everything in it when the object
// goes. Fails the current test (ADD_FAILURE) when the directory cannot be made.
#pragma once

#include <string>

namespace tqtest {

class TempDir {
 public:
  explicit TempDir(const char* prefix = "tqtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes text to file(name), replacing it; returns the full path.
  std::string write(const std::string& name, const std::string& text) const;
  // The whole content of a file (any path); empty when it cannot be read.
  static std::string read(const std::string& path);

 private:
  std::string path_;
};

// Removes the directories of every TempDir still alive, for a process about to end without
// destroying them (a test body in a fresh process ends with exit(), which skips the test
// fixture's destructor). Those TempDirs must not be used afterwards.
void removeLiveTempDirs();

}  // namespace tqtest
