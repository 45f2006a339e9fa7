// The named-parameter parser of prepared queries (SqlParamParser): rewrites every '@name'
// marker of an SQL text to the ODBC marker '?' and lists the names in order of appearance, so
// that the driver can bind the parameter record's field of each name in turn. Quotes and
// comments are understood:
//   'text' with '' inside       copied unchanged; '@', '?' and comment starts mean nothing
//   -- up to and with the LF    a line comment
//   /* ... */                   a block comment; block comments nest
//   @@name                      copied unchanged (a system variable of the data source)
//   @name                       '@' and the longest run of A-Z a-z 0-9 _ (may be empty)
// Comments are dropped from the rewritten text unless the parser keeps them.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tq {
namespace db {

class SqlParamParser {
 public:
  explicit SqlParamParser(bool keepComments = false) : keepComments_(keepComments) {}

  // Rewrites the text. True when it ends outside every quote and comment; false for an
  // unterminated quote or block comment (the rewritten text then is not to be used).
  bool Parse(const char* text);

  const std::string& text() const { return text_; }
  const std::string& rewritten() const { return rewritten_; }
  // Each name with its leading '@'; a name met twice is listed twice.
  const std::vector<std::string>& names() const { return names_; }
  const std::set<std::string>& distinctNames() const { return distinct_; }
  // The '?' markers met outside quotes and comments.
  size_t questionMarks() const { return questionMarks_; }

 private:
  bool keepComments_;
  size_t questionMarks_ = 0;
  std::string text_;
  std::string rewritten_;
  std::vector<std::string> names_;
  std::set<std::string> distinct_;
};

}  // namespace db
}  // namespace tq
