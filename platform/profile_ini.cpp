// Private-profile INI files; the text rules are drawn in profile_ini.h.
#include "platform/profile_ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/file.h"

namespace platform {
namespace {

constexpr size_t npos = std::string::npos;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != npos; }

// Names that would not read back as themselves are refused: a line break adds lines of its
// own, a "]" ends the section name early, and a key holding "=" or starting with "[" reads
// back as another key or as a section header. Written anyway, each later write of the same
// name would add another line or section that no read finds.
bool writableSection(std::string_view s) {
  return !s.empty() && !hasLineBreak(s) && s.find(']') == npos;
}
bool writableKey(std::string_view k) {
  return !k.empty() && !hasLineBreak(k) && k.find('=') == npos && k.front() != '[';
}

// Copies a value cut to size - 1 characters with its NUL.
uint32_t copyValue(std::string_view value, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  if (n != 0) std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return static_cast<uint32_t>(n);
}

// Copies entries as a double-NUL list. A list that does not fit is cut at size - 2
// characters and closed with two NULs; the result is then size - 2.
uint32_t copyList(const std::vector<std::string_view>& entries, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  size_t pos = 0;
  for (std::string_view e : entries) {
    if (e.empty()) continue;  // an empty entry would end the list early
    if (pos + e.size() + 2 <= size) {
      std::memcpy(buffer + pos, e.data(), e.size());
      pos += e.size();
      buffer[pos++] = '\0';
      continue;
    }
    // Cut here. After a whole entry pos may already be size - 1, its NUL at size - 2.
    size_t room = pos <= size - 2 ? size - 2 - pos : 0;
    std::memcpy(buffer + pos, e.data(), room);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
  }
  buffer[pos] = '\0';
  if (pos == 0) buffer[1] = '\0';
  return static_cast<uint32_t>(pos);
}

// One lock for every profile file of the process: the operations read or rewrite whole
// files, so two of them on one file must not interleave.
std::mutex& profileLock() {
  static std::mutex lock;
  return lock;
}

// Reads the whole file. A missing file is an empty text (exists false); any other failure,
// a directory included, gives false.
bool readFile(const char* path, std::string& out, bool& exists) {
  out.clear();
  exists = false;
  int fd = fileOpen(path, O_RDONLY);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
  exists = true;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool writeAll(int fd, const std::string& text) {
  return fileWriteAll(fd, text.data(), text.size());
}

// Replaces the file's text. An existing file is replaced through a temporary file in the
// same directory and a rename, so a crash or another process never sees half a file; where
// the directory is not writable the file is rewritten in place.
bool writeFile(const char* path, const std::string& text, bool existed) {
  std::string target = path;
  struct stat st;
  bool haveStat = false;
  if (existed) {
    // Write through a symbolic link to the file it names rather than replacing the link.
    if (char* real = ::realpath(path, nullptr)) {
      target = real;
      std::free(real);
    }
    haveStat = ::stat(target.c_str(), &st) == 0;
  }
  if (existed && haveStat) {
    std::string tmp = target + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd >= 0) {
      bool ok = ::fchmod(fd, st.st_mode & 07777) == 0;
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not the owner: the new file keeps our ids, as a rewrite in place would not.
      }
      ok = ok && writeAll(fd, text) && fileSync(fd) == 0;
      ok = (::close(fd) == 0) && ok;
      if (ok && fileRename(tmp.c_str(), target.c_str()) == 0) return true;
      fileRemove(tmp.c_str());
      return false;
    }
  }
  int fd = fileOpen(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text);
  return (::close(fd) == 0) && ok;
}

// Walks a double-NUL list.
template <typename Fn>
void forEachListEntry(const char* list, Fn fn) {
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) fn(std::string_view(p));
}

}  // namespace

uint32_t fullPathName(const char* name, char* buffer, uint32_t size) {
  if (name == nullptr || *name == '\0') return 0;
  std::string p(name);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return 0;
    p = std::string(cwd) + "/" + p;
    std::free(cwd);
  }
  bool trailingSlash = p.back() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(p);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string full;
  for (std::string_view part : parts) {
    full += '/';
    full += part;
  }
  if (full.empty() || trailingSlash) full += '/';
  if (full.size() >= UINT32_MAX) return 0;
  if (buffer == nullptr || size < full.size() + 1) return static_cast<uint32_t>(full.size() + 1);
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  return static_cast<uint32_t>(full.size());
}

ProfileText::ProfileText(std::string text) : text_(std::move(text)) { parse(); }

void ProfileText::parse() {
  lines_.clear();
  size_t firstBreak = text_.find('\n');
  eol_ = (firstBreak != npos && firstBreak > 0 && text_[firstBreak - 1] == '\r') ? "\r\n" : "\n";
  size_t pos = 0;
  while (pos < text_.size()) {
    Line line{};
    line.begin = pos;
    size_t brk = text_.find('\n', pos);
    line.next = brk == npos ? text_.size() : brk + 1;
    line.end = brk == npos ? text_.size() : brk;
    if (line.end > line.begin && text_[line.end - 1] == '\r') --line.end;
    std::string_view content(text_.data() + line.begin, line.end - line.begin);
    line.trimmed = trimBlanks(content);
    if (!line.trimmed.empty() && line.trimmed.front() == '[') {
      line.header = true;
      std::string_view inner = line.trimmed.substr(1);
      line.name = trimBlanks(inner.substr(0, inner.find(']')));
    } else {
      size_t eq = line.trimmed.find('=');
      line.name = trimBlanks(line.trimmed.substr(0, eq));
      if (eq != npos) line.value = trimBlanks(line.trimmed.substr(eq + 1));
    }
    lines_.push_back(line);
    pos = line.next;
  }
}

ProfileText::SectionRange ProfileText::findSection(std::string_view section) const {
  SectionRange r{npos, 0, 0};
  section = trimBlanks(section);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!lines_[i].header) continue;
    if (r.header != npos) {
      r.bodyEnd = i;
      return r;
    }
    if (sameName(lines_[i].name, section)) {
      r.header = i;
      r.bodyBegin = i + 1;
    }
  }
  if (r.header != npos) r.bodyEnd = lines_.size();
  return r;
}

size_t ProfileText::lastContentLine(const SectionRange& range) const {
  size_t last = range.bodyBegin;
  for (size_t i = range.bodyBegin; i < range.bodyEnd; ++i)
    if (!lines_[i].trimmed.empty()) last = i + 1;
  return last;
}

size_t ProfileText::offsetOfLine(size_t index) const {
  return index < lines_.size() ? lines_[index].begin : text_.size();
}

uint32_t ProfileText::getString(std::string_view section, std::string_view key, const char* def,
                                char* buffer, uint32_t size) const {
  key = trimBlanks(key);
  SectionRange r = findSection(section);
  if (r.header != npos && !key.empty()) {
    for (size_t i = r.bodyBegin; i < r.bodyEnd; ++i)
      if (!lines_[i].trimmed.empty() && sameName(lines_[i].name, key))
        return copyValue(lines_[i].value, buffer, size);
  }
  return copyValue(def != nullptr ? std::string_view(def) : std::string_view(), buffer, size);
}

uint32_t ProfileText::getSection(std::string_view section, char* buffer, uint32_t size) const {
  std::vector<std::string_view> entries;
  SectionRange r = findSection(section);
  if (r.header != npos)
    for (size_t i = r.bodyBegin; i < r.bodyEnd; ++i)
      if (!lines_[i].trimmed.empty()) entries.push_back(lines_[i].trimmed);
  return copyList(entries, buffer, size);
}

uint32_t ProfileText::getSectionNames(char* buffer, uint32_t size) const {
  std::vector<std::string_view> names;
  for (const Line& line : lines_) {
    if (!line.header || line.name.empty()) continue;
    bool seen = false;
    for (std::string_view n : names) seen = seen || sameName(n, line.name);
    if (!seen) names.push_back(line.name);
  }
  return copyList(names, buffer, size);
}

void ProfileText::replaceLines(size_t first, size_t last, const std::string& with) {
  size_t from = offsetOfLine(first);
  size_t to = offsetOfLine(last);
  std::string block = with;
  // Text put at the end of a file whose last line has no line break starts on a line of
  // its own.
  if (from == text_.size() && !text_.empty() && text_.back() != '\n' && !block.empty())
    block.insert(0, eol_);
  text_.replace(from, to - from, block);
  parse();
}

std::string ProfileText::sectionHeader(std::string_view section) const {
  // Appended piece by piece: GCC 12 reports a false -Wrestrict inside "[" + std::string(...)
  // at -O3.
  std::string header;
  header.reserve(section.size() + 2 + eol_.size());
  header.push_back('[');
  header.append(section);
  header.push_back(']');
  header.append(eol_);
  return header;
}

bool ProfileText::writeString(std::string_view section, std::string_view key,
                              const char* value) {
  std::string_view v = value != nullptr ? std::string_view(value) : std::string_view();
  section = trimBlanks(section);
  key = trimBlanks(key);
  if (!writableSection(section) || !writableKey(key) || hasLineBreak(v)) return false;
  SectionRange r = findSection(section);
  if (value == nullptr) {
    if (r.header == npos) return true;
    for (size_t i = r.bodyEnd; i-- > r.bodyBegin;) {
      if (lines_[i].trimmed.empty() || !sameName(lines_[i].name, key)) continue;
      text_.erase(lines_[i].begin, lines_[i].next - lines_[i].begin);
    }
    parse();
    return true;
  }
  std::string line = std::string(key) + "=" + std::string(v);
  if (r.header == npos) {
    replaceLines(lines_.size(), lines_.size(), sectionHeader(section) + line + eol_);
    return true;
  }
  for (size_t i = r.bodyBegin; i < r.bodyEnd; ++i) {
    if (lines_[i].trimmed.empty() || !sameName(lines_[i].name, key)) continue;
    text_.replace(lines_[i].begin, lines_[i].end - lines_[i].begin, line);
    parse();
    return true;
  }
  size_t at = lastContentLine(r);
  replaceLines(at, at, line + eol_);
  return true;
}

bool ProfileText::writeSection(std::string_view section, const char* lines) {
  section = trimBlanks(section);
  if (!writableSection(section) || lines == nullptr) return false;
  std::string block;
  bool refused = false;
  forEachListEntry(lines, [&](std::string_view l) {
    std::string_view t = trimBlanks(l);
    if (hasLineBreak(l) || (!t.empty() && t.front() == '[')) refused = true;
    block.append(l);
    block.append(eol_);
  });
  if (refused) return false;
  SectionRange r = findSection(section);
  if (r.header == npos) {
    replaceLines(lines_.size(), lines_.size(), sectionHeader(section) + block);
    return true;
  }
  replaceLines(r.bodyBegin, lastContentLine(r), block);
  return true;
}

uint32_t profileGetString(const char* path, const char* section, const char* key,
                          const char* def, char* buffer, uint32_t size) {
  std::lock_guard<std::mutex> guard(profileLock());
  std::string text;
  bool exists;
  if (path == nullptr || section == nullptr || key == nullptr || !readFile(path, text, exists))
    text.clear();
  return ProfileText(std::move(text)).getString(section ? section : "", key ? key : "", def,
                                                buffer, size);
}

uint32_t profileGetSection(const char* path, const char* section, char* buffer, uint32_t size) {
  std::lock_guard<std::mutex> guard(profileLock());
  std::string text;
  bool exists;
  if (path == nullptr || section == nullptr || !readFile(path, text, exists)) text.clear();
  return ProfileText(std::move(text)).getSection(section ? section : "", buffer, size);
}

uint32_t profileGetSectionNames(const char* path, char* buffer, uint32_t size) {
  std::lock_guard<std::mutex> guard(profileLock());
  std::string text;
  bool exists;
  if (path == nullptr || !readFile(path, text, exists)) text.clear();
  return ProfileText(std::move(text)).getSectionNames(buffer, size);
}

bool profileWriteString(const char* path, const char* section, const char* key,
                        const char* value) {
  if (path == nullptr || section == nullptr || key == nullptr) return false;
  std::lock_guard<std::mutex> guard(profileLock());
  std::string text;
  bool exists;
  if (!readFile(path, text, exists)) return false;
  ProfileText profile(text);
  if (!profile.writeString(section, key, value)) return false;
  if (exists && profile.text() == text) return true;
  return writeFile(path, profile.text(), exists);
}

bool profileWriteSection(const char* path, const char* section, const char* lines) {
  if (path == nullptr || section == nullptr) return false;
  std::lock_guard<std::mutex> guard(profileLock());
  std::string text;
  bool exists;
  if (!readFile(path, text, exists)) return false;
  ProfileText profile(text);
  if (!profile.writeSection(section, lines)) return false;
  if (exists && profile.text() == text) return true;
  return writeFile(path, profile.text(), exists);
}

}  // namespace platform
