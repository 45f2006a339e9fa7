// CIniImpl: one INI file, read and written through the platform's private-profile layer,
// with the system's own value rules on top ("//" comments, trimming, integer parsing).
#include "core/runtime/ini_impl.h"


#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/profile_ini.h"

namespace NS_TqSysIni {
namespace {

// Paths of INI files are held to the classic 260-character buffer (259 and the NUL).
constexpr uint32_t kMaxPath = 260;
// Buffers of the enumerations and of GetInt, sized as the profile calls are asked for.
constexpr uint32_t kSectionNamesChars = 65536;
constexpr uint32_t kSectionLinesChars = 32768;
constexpr uint32_t kIntChars = 40;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The profile layer takes 32-bit counts; a larger buffer is used only up to that count.
uint32_t clamp32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

// Cleans each line of a double-NUL list of length n (without the final NUL) in place, as a
// value is cleaned, and closes up the list over lines that shrank or became empty. The list
// must have its final NUL at buffer[n]; a line cut by the profile layer may end there too.
// Returns the new length.
size_t cleanList(char* buffer, size_t n) {
  size_t r = 0, w = 0;
  while (r < n) {
    size_t len = strnlen(buffer + r, n - r);
    size_t next = r + len + 1;
    size_t kept = trimIniValue(buffer + r);
    if (kept != 0) {
      std::memmove(buffer + w, buffer + r, kept);
      buffer[w + kept] = '\0';
      w += kept + 1;
    }
    r = next;
  }
  buffer[w] = '\0';
  return w;
}

// Makes the missing directories above a file given by its full path.
void makeParentDirs(const std::string& fullPath) {
  size_t slash = fullPath.rfind('/');
  if (slash != std::string::npos && slash > 0)
    platform::makeDirectories(fullPath.substr(0, slash).c_str());
}

bool fileReadable(const char* path) {
  std::FILE* f = platform::fileOpenStream(path, "rb");
  if (f == nullptr) return false;
  bool ok = !platform::streamIsDirectory(f);
  std::fclose(f);
  return ok;
}

}  // namespace

size_t cutIniComment(char* text) {
  size_t i = 0;
  while (text[i] != '\0') {
    if (text[i] == '/' && text[i + 1] == '/') {
      if (text[i + 2] == '/' && text[i + 3] == '/') {
        std::memmove(text + i + 2, text + i + 4, std::strlen(text + i + 4) + 1);
        i += 2;
        continue;
      }
      text[i] = '\0';
      break;
    }
    ++i;
  }
  size_t n = i + std::strlen(text + i);
  while (n > 0 && isBlank(text[n - 1])) text[--n] = '\0';
  return n;
}

size_t trimIniValue(char* text) {
  size_t n = cutIniComment(text);
  size_t lead = 0;
  while (lead < n && isBlank(text[lead])) ++lead;
  if (lead != 0) std::memmove(text, text + lead, n - lead + 1);
  return n - lead;
}

size_t copyCut(char* buffer, size_t size, const char* text) {
  if (buffer == nullptr || size == 0) return 0;
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memmove(buffer, text, n);
  buffer[n] = '\0';
  return n;
}

TqErr copyStrOut(char* buffer, size_t* size, const char* text) {
  if (size == nullptr || text == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t needed = std::strlen(text) + 1;
  size_t given = *size;
  *size = needed;
  if (buffer == nullptr) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (given < needed) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text, needed);
  return TQERR_OK;
}

CIniImpl::CIniImpl() = default;

CIniImpl::~CIniImpl() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  opened_ = false;
}

TqErr CIniImpl::Open(const char* path, int option) {
  if (path == nullptr || *path == '\0') return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (opened_) return TQERR_INI_ALREADY_STARTED;
  TqErr err = OpenFile(path, option);
  if (err == TQERR_OK) opened_ = true;
  return err;
}

TqErr CIniImpl::OpenFile(const char* path, int option) {
  char full[kMaxPath];
  uint32_t n = platform::fullPathName(path, full, kMaxPath);
  if (n == 0) return TQERR_COMMON_SYSCALL_FAILED;
  if (n >= kMaxPath) return TQERR_COMMON_INTERNAL_ERROR;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  path_ = full;
  if (fileReadable(full)) return TQERR_OK;
  if (option == 0) return TQERR_INI_FILE_NOT_FOUND;
  makeParentDirs(path_);
  std::FILE* f = platform::fileOpenStream(full, "ab");
  if (f == nullptr) return TQERR_INI_WRITE_ERROR;
  std::fclose(f);
  return TQERR_OK;
}

void CIniImpl::Close() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  opened_ = false;
}

bool CIniImpl::IsOpened() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return opened_;
}

std::string CIniImpl::GetFileName() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return path_;
}

size_t CIniImpl::GetStr(char* buffer, size_t size, const char* section, const char* key,
                        const char* def) {
  if (buffer == nullptr || size == 0) return 0;
  if (def == nullptr) def = "";
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (section == nullptr || *section == '\0' || key == nullptr || *key == '\0' || !opened_)
    return copyCut(buffer, size, def);
  platform::profileGetString(path_.c_str(), section, key, def, buffer, clamp32(size));
  return trimIniValue(buffer);
}

int32_t CIniImpl::GetInt(const char* section, const char* key, int32_t def) {
  if (section == nullptr || *section == '\0' || key == nullptr || *key == '\0') return def;
  char defText[16];
  std::snprintf(defText, sizeof defText, "%d", def);
  char value[kIntChars];
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!opened_) return def;
    if (platform::profileGetString(path_.c_str(), section, key, defText, value, kIntChars) == 0)
      return def;
  }
  long v = std::strtol(value, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

TqErr CIniImpl::WriteStr(const char* section, const char* key, const char* value) {
  if (section == nullptr || *section == '\0' || key == nullptr || *key == '\0')
    return TQERR_COMMON_WRONG_ARGUMENTS;
  // Readers take "//" as the start of a comment and "////" as a literal "//"; doubling every
  // pair (left to right, as the reader pairs them) makes the value read back as given.
  std::string encoded;
  if (value != nullptr) {
    for (const char* p = value; *p != '\0'; ++p) {
      if (p[0] == '/' && p[1] == '/') {
        encoded += "////";
        ++p;
      } else {
        encoded += *p;
      }
    }
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!opened_) return TQERR_INI_NOT_STARTED;
  if (!platform::profileWriteString(path_.c_str(), section, key,
                                    value != nullptr ? encoded.c_str() : nullptr))
    return TQERR_INI_WRITE_ERROR;
  return TQERR_OK;
}

TqErr CIniImpl::WriteInt(const char* section, const char* key, int32_t value) {
  if (section == nullptr || *section == '\0' || key == nullptr || *key == '\0')
    return TQERR_COMMON_WRONG_ARGUMENTS;
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!opened_) return TQERR_INI_NOT_STARTED;
  if (!platform::profileWriteString(path_.c_str(), section, key, text))
    return TQERR_INI_WRITE_ERROR;
  return TQERR_OK;
}

TqErr CIniImpl::WriteSection(const char* section, const char* lines) {
  if (section == nullptr || *section == '\0' || lines == nullptr)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!opened_) return TQERR_INI_NOT_STARTED;
  if (!platform::profileWriteSection(path_.c_str(), section, lines)) return TQERR_INI_WRITE_ERROR;
  return TQERR_OK;
}

TqErr CIniImpl::GetSection(char* buffer, size_t* size, const char* section) {
  if (buffer == nullptr || size == nullptr || section == nullptr)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t n;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!opened_) return TQERR_INI_NOT_STARTED;
    n = platform::profileGetSection(path_.c_str(), section, buffer, clamp32(*size));
  }
  *size = *size == 0 ? 0 : cleanList(buffer, n);
  return TQERR_OK;
}

TqErr CIniImpl::EnumSections(TqIniSectionEnumProc proc, void* context) {
  if (proc == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  char names[kSectionNamesChars];
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!opened_) return TQERR_INI_NOT_STARTED;
    platform::profileGetSectionNames(path_.c_str(), names, kSectionNamesChars - 1);
  }
  names[kSectionNamesChars - 1] = '\0';
  // The callbacks run on this private copy with the lock left, so they may use the INI.
  for (const char* p = names; *p != '\0'; p += std::strlen(p) + 1) {
    TqErr err = proc(p, context);
    if (err != TQERR_OK) return err;
  }
  return TQERR_OK;
}

TqErr CIniImpl::EnumKeys(const char* section, TqIniKeyEnumProc proc, void* context) {
  if (section == nullptr || proc == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  while (*section == ' ') ++section;
  if (*section == '\0') return TQERR_COMMON_WRONG_ARGUMENTS;
  char lines[kSectionLinesChars];
  size_t n;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!opened_) return TQERR_INI_NOT_STARTED;
    n = platform::profileGetSection(path_.c_str(), section, lines, kSectionLinesChars - 1);
  }
  lines[kSectionLinesChars - 1] = '\0';
  n = cleanList(lines, n);
  char* end = lines + n;
  for (char* p = lines; p < end;) {
    size_t len = std::strlen(p);
    char* next = p + len + 1;  // taken first: the callback may write into the value
    char* value = p + len;     // a line without "=" has the empty text as its value
    if (char* eq = std::strchr(p, '=')) {
      *eq = '\0';
      value = eq + 1;
    }
    TqErr err = proc(section, p, value, context);
    if (err != TQERR_OK) return err;
    p = next;
  }
  return TQERR_OK;
}

}  // namespace NS_TqSysIni
