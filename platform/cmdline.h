// Splitting a command-line text into tokens the way the system's programs do: blanks, tabs,
// CR and LF separate tokens. A token that does not start with '"' runs up to the next
// separator or '"'. A token that starts with '"' runs up to the next single '"' (consumed);
// inside it "" stands for one '"'; a quote that is not closed gives null.
//
// Used by the router's service shell for its own arguments and by the program monitor for the
// command lines of the programs it starts. Any thread.
#pragma once

#include <string>

namespace platform {

// The next token of text in *token and the rest after it; null at the end or for an unclosed
// quote. The rest returned may point at the terminating NUL; only null ends a scan.
const char* nextCmdLineArg(std::string* token, const char* text);

}  // namespace platform
