// Private-profile INI files: our own reader and writer in place of the operating system's.
//
// Text format, as this reader takes it:
//   - Lines end with "\n"; a "\r" before it is dropped. Blanks (space, tab) around a line do
//     not count, and empty lines are skipped.
//   - "[name]" starts a section (the name is the text up to the first "]", blanks around it
//     removed; a missing "]" takes the rest of the line). Lines before the first section
//     belong to none and are never read.
//   - Any other line is a key line "key=value": the key is the text before the first "=",
//     the value the text after it, blanks around either removed. A line without "=" is a key
//     with an empty value.
//   - Section and key names compare without regard to ASCII case. When a section name occurs
//     twice only the first section counts; within it the first of duplicate keys wins.
//   - The system's own "//" comments are not this layer's business: values come back raw.
//
// Lists (sections, section names) are handed out as NUL-terminated entries followed by one
// more NUL. A list or value that does not fit the caller's buffer is cut to fit, never beyond
// the size given; sizes are 32-bit counts of characters including the terminating NUL.
//
// Writers rewrite the whole file and keep every other byte of it as it was, the line-ending
// style included. A new file, or a file that had none, gets "\n". Names and values that
// would not read back as written are refused: a line break anywhere (it would add lines of
// its own), "]" in a section name, "=" in a key or a key starting with "[".
//
// The whole-file functions are serialised across the process by one lock, so concurrent
// readers and writers of one file in this process never see half a write. The file is
// replaced by rename where the directory allows it, so other processes see the old or the
// new text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Full absolute form of a file name: '\' is taken as '/', a relative name is joined to the
// current directory, and "." and ".." parts are resolved by text. Returns the length stored
// (without the NUL); when the buffer is too small, nothing is stored and the size needed
// (with the NUL) is returned; 0 when the current directory cannot be had or name is empty.
uint32_t fullPathName(const char* name, char* buffer, uint32_t size);

// The key's value (or def, null meaning "", when the section or key is missing) cut to
// size - 1 characters and NUL-terminated. Returns the characters stored; 0 stores nothing
// when size is 0.
uint32_t profileGetString(const char* path, const char* section, const char* key,
                          const char* def, char* buffer, uint32_t size);
// The section's lines, trimmed, as a list. Returns the characters stored without the final
// NUL, or size - 2 when the list was cut.
uint32_t profileGetSection(const char* path, const char* section, char* buffer, uint32_t size);
// The section names in file order, each once, as a list; returns as profileGetSection.
uint32_t profileGetSectionNames(const char* path, char* buffer, uint32_t size);
// Writes key=value into the section, creating the file (not its directory) and the section
// when missing; a null value deletes the key. False on failure.
bool profileWriteString(const char* path, const char* section, const char* key,
                        const char* value);
// Replaces the lines of the section (created when missing) by the list. False on failure.
bool profileWriteSection(const char* path, const char* section, const char* lines);

// The parsed text of one INI file. The file functions above are built on it; it also lets a
// caller parse text it already holds.
class ProfileText {
 public:
  explicit ProfileText(std::string text);
  // The parsed lines point into the text, so the object is neither copied nor moved.
  ProfileText(const ProfileText&) = delete;
  ProfileText& operator=(const ProfileText&) = delete;

  const std::string& text() const { return text_; }

  // Same contracts as the file functions of the same names.
  uint32_t getString(std::string_view section, std::string_view key, const char* def,
                     char* buffer, uint32_t size) const;
  uint32_t getSection(std::string_view section, char* buffer, uint32_t size) const;
  uint32_t getSectionNames(char* buffer, uint32_t size) const;
  // Edits the text in place; false when an argument is refused.
  bool writeString(std::string_view section, std::string_view key, const char* value);
  bool writeSection(std::string_view section, const char* lines);

 private:
  struct Line {
    size_t begin;     // offset of the line in text_
    size_t end;       // end of its text: its "\r\n" or "\n", or the end of the file
    size_t next;      // offset of the following line
    bool header;      // a "[name]" line
    std::string_view trimmed;  // the line without blanks around it
    std::string_view name;     // section name (header) or key (key line)
    std::string_view value;    // value of a key line
  };
  struct SectionRange {
    size_t header;     // index of the header line, or npos
    size_t bodyBegin;  // first line after the header
    size_t bodyEnd;    // one past the last line before the next header
  };

  void parse();
  SectionRange findSection(std::string_view section) const;
  // Index one past the section's last non-empty line (the header when it has none).
  size_t lastContentLine(const SectionRange& range) const;
  size_t offsetOfLine(size_t index) const;
  void replaceLines(size_t first, size_t last, const std::string& with);
  // "[section]" and the file's line end.
  std::string sectionHeader(std::string_view section) const;

  std::string text_;
  std::string eol_;
  std::vector<Line> lines_;
};

}  // namespace platform
