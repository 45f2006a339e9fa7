// The default writer of a log: the log file (numbered generations, or one file per day or per
// hour with clean-up of old files), the console and, for fatal lines, the system log.
//
// File names (path is the full path without the extension kept apart, ext that extension):
//   current file, numbered mode   <path><ext>
//   generation i (i >= 1)         <path>.<i><ext>
//   daily file                    <path>.<YYYYMMDD><ext>
//   hourly file                   <path>.<YYYYMMDDHH><ext>
// A name is used only when it has 1 to 258 characters.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/log_impl.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace NS_TqSysLog {

namespace {

constexpr size_t kMaxNameLength = 258;
constexpr size_t kAsyncFileBuffer = 64 * 1024;

bool usableName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameLength;
}

std::string formatName(const char* format, ...) {
  char buf[kPathCapacity];
  va_list args;
  va_start(args, format);
  int n = TqSysVSNPrintf(buf, sizeof buf, format, args);
  va_end(args);
  // A cut name (n == 259) is too long to be used anyway.
  return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

bool allDigits(const std::string& text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

uint32_t logFileWriter(TqLogImpl* handle, const LogRecord* record, int32_t severity,
                       const char* line) {
  if (!handle) return TQERR_LOG_INVALID_LOG_HANDLE;
  LogRef log(findLog(handle, false));
  if (!log) return TQERR_LOG_INVALID_LOG_HANDLE;
  return log->writeToFile(record, severity, line);
}

uint32_t logFileFlusher(TqLogImpl* handle) {
  if (!handle) return TQERR_LOG_INVALID_LOG_HANDLE;
  LogRef log(findLog(handle, false));
  if (!log) return TQERR_LOG_INVALID_LOG_HANDLE;
  return log->flushFile();
}

TqErr TqLogImpl::writeToFile(const LogRecord* record, int32_t severity, const char* line) {
  if (!record || !line) return TQERR_COMMON_WRONG_ARGUMENTS;
  // fileLock_ serialises the writes, in both modes: the configuration read here changes only
  // while the file is unusable (an open sets fileUsable_ last, a close clears it first), so the
  // object lock is not needed, and the writer thread of the asynchronous mode must not wait
  // for it anyway (a close holding it waits for that thread).
  std::lock_guard<platform::RecursiveLock> fileGuard(fileLock_);
  if (!opened_.load() || !fileUsable_) return TQERR_LOG_NOT_OPENED_YET;

  if (severity == 3 && useSystemLog_ == 1) systemLogWrite(2, "", 0, line);
  if (useConsole_) {
    flockfile(stdout);
    fputs(line, stdout);
    fputc('\n', stdout);
    funlockfile(stdout);
  }
  try {
    rotateLogFile(record);
  } catch (...) {
    // No memory for a file name: the line is lost for the file, as when it cannot be opened.
  }
  if (!file_) return TQERR_COMMON_INTERNAL_ERROR;
  // fileLock_ serialises every use of file_, so the stream's own lock is not needed.
  const size_t length = std::strlen(line);
  if (cache_ == 0 && length < static_cast<size_t>(kLineCapacity)) {
    // An unbuffered stream writes every call through at once: the line and its end go in one
    // write rather than two.
    char whole[kLineCapacity + 1];
    std::memcpy(whole, line, length);
    whole[length] = '\n';
    fwrite_unlocked(whole, 1, length + 1, file_);
  } else {
    fwrite_unlocked(line, 1, length, file_);
    fputc_unlocked('\n', file_);
  }
  if (severity == 2 || severity == 3) fflush(file_);
  return 0;
}

TqErr TqLogImpl::flushFile() {
  std::lock_guard<platform::RecursiveLock> fileGuard(fileLock_);
  if (!opened_.load() || !fileUsable_) return TQERR_LOG_NOT_OPENED_YET;
  if (file_) fflush(file_);
  return 0;
}

void TqLogImpl::closeFile() {
  std::lock_guard<platform::RecursiveLock> fileGuard(fileLock_);
  fileUsable_ = false;
  if (file_) fclose(file_);
  file_ = nullptr;
  fileYear_ = 0;
  fileMonth_ = fileDay_ = fileHour_ = 0;
  openFailed_ = false;
}

void TqLogImpl::rotateLogFile(const LogRecord* record) {
  const TqTIME& t = record->time;
  if (perDay_ == 1 || perDay_ == 2) {
    bool hourly = perDay_ == 2;
    if (file_ && fileYear_ == t.year && fileMonth_ == t.month && fileDay_ == t.day &&
        (!hourly || fileHour_ == t.hour))
      return;
    if (!file_ && retryTooSoon()) return;
    if (file_) fclose(file_);
    file_ = nullptr;
    fileYear_ = t.year;
    fileMonth_ = t.month;
    fileDay_ = t.day;
    fileHour_ = t.hour;
    std::string name =
        hourly ? formatName("%s.%04u%02u%02u%02u%s", path_, t.year, t.month, t.day, t.hour,
                            extension_.c_str())
               : formatName("%s.%04u%02u%02u%s", path_, t.year, t.month, t.day,
                            extension_.c_str());
    if (usableName(name)) openLogFile(name.c_str());
    removeOldLogFiles(usableName(name) ? name.c_str() : nullptr);
    return;
  }

  if (file_ || retryTooSoon()) return;
  auto generation = [&](int i) {
    return i == 0 ? formatName("%s%s", path_, extension_.c_str())
                  : formatName("%s.%d%s", path_, i, extension_.c_str());
  };
  for (int i = depth_ - 1; i >= 0; --i) {
    std::string name = generation(i);
    if (!usableName(name)) continue;
    if (i == depth_ - 1) {
      platform::fileRemove(name.c_str());
      continue;
    }
    if (!platform::fileExists(name.c_str())) continue;
    std::string next = generation(i + 1);
    if (!usableName(next)) continue;
    platform::fileRemove(next.c_str());
    platform::fileRename(name.c_str(), next.c_str());
  }
  std::string current = generation(0);
  if (usableName(current)) openLogFile(current.c_str());
}

// A file that could not be opened is tried again at most once a second, so that a broken log
// directory does not cost a rotation and a system-log report for every line.
bool TqLogImpl::retryTooSoon() {
  return openFailed_ && platform::monotonicMs() - lastOpenFailureMs_ < 1000;
}

void TqLogImpl::openLogFile(const char* name) {
  std::filesystem::path dir = std::filesystem::path(name).parent_path();
  if (!dir.empty()) {
    int err = platform::makeDirectories(dir.c_str());
    if (err == 0) err = platform::directoryWritable(dir.c_str());
    if (err != 0) {
      systemLogF(3, "tqsyslog", useConsole_, "Couldn't create directory for '%s'; sysError %r",
                 name, err);
    }
  }
  FILE* f = platform::fileOpenStream(name, "a");  // append, create, close-on-exec
  if (!f) {
    int err = errno;
    openFailed_ = true;
    lastOpenFailureMs_ = platform::monotonicMs();
    if (useSystemLog_ == 1) {
      systemLogF(3, "tqsyslog", useConsole_, "Couldn't open log file;err '%s';file '%s'",
                 std::strerror(err), name);
    }
    return;
  }
  openFailed_ = false;
  platform::streamAdviseSequential(f);
  size_t bufferSize = 0;
  if (cache_ == 0) {
    setvbuf(f, nullptr, _IONBF, 0);
  } else if (cache_ > 0) {
    bufferSize = static_cast<size_t>(cache_ == 1 ? 2 : cache_);
  } else if (wantAsync_) {
    // The writer thread flushes once per batch it takes: room for a whole batch makes that
    // one write.
    bufferSize = kAsyncFileBuffer;
  }
  if (bufferSize) {
    // The C library takes the size only with a buffer given to it (one it allocates itself has
    // the file's block size), so the stream gets the log's own. No stream uses it any more:
    // every open comes after the close of the file before.
    try {
      fileBuffer_.resize(bufferSize);
      setvbuf(f, fileBuffer_.data(), _IOFBF, bufferSize);
    } catch (...) {
      // No memory for it: the library's own buffer.
    }
  }
  file_ = f;
}

// Only names this log generates are candidates: "<base>.<digits><ext>" with 8 digits (daily)
// or 10 (hourly), regular files, never the file just opened. A stray file that merely matches
// "<base>.*<ext>" is left alone.
void TqLogImpl::removeOldLogFiles(const char* keep) {
  std::string full = path_;
  size_t slash = full.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".") : full.substr(0, slash + 1);
  std::string prefix = (slash == std::string::npos ? full : full.substr(slash + 1)) + ".";
  const std::string& suffix = extension_;
  size_t digits = perDay_ == 2 ? 10 : 8;
  std::string keepName;
  if (keep) {
    std::string k = keep;
    size_t ks = k.find_last_of('/');
    keepName = ks == std::string::npos ? k : k.substr(ks + 1);
  }

  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + digits + suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(prefix.size() + digits, suffix.size(), suffix) != 0) continue;
    if (!allDigits(name, prefix.size(), digits)) continue;
    std::error_code sec;
    if (!std::filesystem::is_regular_file(it->symlink_status(sec)) || sec) continue;
    names.push_back(name);
  }
  if (!keepName.empty() && std::find(names.begin(), names.end(), keepName) == names.end())
    names.push_back(keepName);
  std::sort(names.begin(), names.end());
  size_t depth = static_cast<size_t>(depth_ < 1 ? 1 : depth_);
  if (names.size() <= depth) return;
  for (size_t i = 0; i < names.size() - depth; ++i) {
    if (names[i] == keepName) continue;
    platform::fileRemove((dir + (dir.back() == '/' ? "" : "/") + names[i]).c_str());
  }
}

}  // namespace NS_TqSysLog
