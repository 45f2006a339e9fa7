/*
 * Parse walks the text once as a small state machine. It copies plain runs in bulk up to the next
 * character that can start a quote, comment, marker or name, handles that construct, and loops.
 * Every output is reset first, so one parser can be reused.
 */
#include "sql_param_parser.h"

#include <cstring>

namespace tq {
namespace db {
namespace {

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool SqlParamParser::Parse(const char* given) {
  text_ = given ? given : "";
  rewritten_.clear();
  names_.clear();
  distinct_.clear();
  questionMarks_ = 0;

  const std::string& s = text_;
  const size_t end = s.size();
  size_t i = 0;
  while (true) {
    // Normal state.
    size_t stop = s.find_first_of("?'@/-", i);
    if (stop == std::string::npos) stop = end;
    rewritten_.append(s, i, stop - i);
    i = stop;
    if (i >= end) return true;
    char c = s[i];
    char next = i + 1 < end ? s[i + 1] : '\0';
    if (c == '\'') {
      // Quoted state: '' stays inside, a lone quote ends it.
      rewritten_ += c;
      ++i;
      while (true) {
        size_t quote = s.find('\'', i);
        if (quote == std::string::npos) {
          rewritten_.append(s, i, end - i);
          // The unterminated quote's rest is still appended, so rewritten_ keeps the whole text
          // for diagnostics.
          return false;
        }
        rewritten_.append(s, i, quote + 1 - i);
        i = quote + 1;
        // A doubled quote, as in 'it''s', is kept and the quoted state continues.
        if (i < end && s[i] == '\'') {
          rewritten_ += '\'';
          ++i;
          continue;
        }
        break;
      }
    } else if (c == '-' && next == '-') {
      size_t lf = s.find('\n', i);
      size_t after = lf == std::string::npos ? end : lf + 1;
      // The span includes the LF, so a dropped comment takes its line break with it: "-- tail
      // @t\nwhere" leaves "where".
      if (keepComments_) rewritten_.append(s, i, after - i);
      i = after;
    } else if (c == '/' && next == '*') {
      // Block-comment state: comments nest.
      size_t start = i;
      i += 2;
      int depth = 1;
      while (depth > 0) {
        size_t mark = s.find_first_of("*/", i);
        // An unclosed block comment ends the parse without appending anything of it.
        if (mark == std::string::npos) return false;
        char after = mark + 1 < end ? s[mark + 1] : '\0';
        if (s[mark] == '*' && after == '/') {
          --depth;
          i = mark + 2;
        } else if (s[mark] == '/' && after == '*') {
          ++depth;
          i = mark + 2;
        } else {
          i = mark + 1;
        }
      }
      if (keepComments_) rewritten_.append(s, start, i - start);
    } else if (c == '?') {
      ++questionMarks_;
      rewritten_ += c;
      ++i;
    } else if (c == '@' && next == '@') {
      rewritten_.append("@@");
      i += 2;
    } else if (c == '@') {
      size_t j = i + 1;
      while (j < end && isNameChar(s[j])) ++j;
      std::string name = s.substr(i, j - i);
      names_.push_back(name);
      distinct_.insert(name);
      rewritten_ += '?';
      i = j;
    } else {
      // A single '-' or '/'.
      rewritten_ += c;
      ++i;
    }
  }
}

}  // namespace db
}  // namespace tq
