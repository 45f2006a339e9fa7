// The sqlite3 command-line tool as the tests' oracle on database files (header only).
#pragma once

#include <cstdio>
#include <string>

namespace tqtest {

// What a shell command prints on its standard output, trailing newlines removed.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// What `sqlite3 <file> "<sql>"` prints, its error messages included.
inline std::string sqlite3(const std::string& file, const std::string& sql) {
  return commandOutput("sqlite3 '" + file + "' \"" + sql + "\" 2>&1");
}

}  // namespace tqtest
