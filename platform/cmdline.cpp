/*
 * Splits one token off a command-line text per call, either a plain run up to a separator or
 * quote, or a quoted run.
 */
#include "platform/cmdline.h"

namespace platform {

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

const char* nextCmdLineArg(std::string* token, const char* text) {
  token->clear();
  if (!text) return nullptr;
  while (isSeparator(*text)) ++text;
  if (!*text) return nullptr;
  if (*text != '"') {
    while (*text && !isSeparator(*text) && *text != '"') *token += *text++;
    return text;
  }
  ++text;
  for (;;) {
    if (!*text) return nullptr;  // the quote is not closed
    if (*text == '"') {
      // Two quotes in a row inside a quoted token add one quote to it, and the scan goes on
      // instead of ending.
      if (text[1] == '"') {
        *token += '"';
        text += 2;
        continue;
      }
      return text + 1;
    }
    *token += *text++;
  }
}

}  // namespace platform
