#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(CommandLine, NextCmdLineArgSplitsTokens) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;  // every token up to the end
    bool unclosed;                    // the scan ends on an unclosed quote
  };
  std::vector<Case> cases = {
      {"prog /INI:a.ini  -service", {"prog", "/INI:a.ini", "-service"}, false},
      {"\t\r\n", {}, false},
      {"\"a \"\"quoted\"\" arg\" b", {"a \"quoted\" arg", "b"}, false},
      {"ab\"cd\"", {"ab", "cd"}, false},
      {"\"\"", {""}, false},
      {"x \"open", {"x"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    std::string token;
    const char* rest = c.text;
    bool unclosed = false;
    while (true) {
      const char* next = nextCmdLineArg(&token, rest);
      if (!next) {
        // An end of text gives an empty token; an unclosed quote stops with text left.
        unclosed = *rest && rest[std::strspn(rest, " \t\r\n")] != 0;
        break;
      }
      got.push_back(token);
      rest = next;
    }
    EXPECT_EQ(got, c.tokens) << c.text;
    EXPECT_EQ(unclosed, c.unclosed) << c.text;
  }
  std::string token = "x";
  EXPECT_EQ(nextCmdLineArg(&token, ""), nullptr);
  EXPECT_EQ(token, "");
}

}  // namespace
}  // namespace platform
