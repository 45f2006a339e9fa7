/*
 * Sends open, fopen, write, fsync, rename, unlink and mkdir through a swappable table of function
 * pointers held in one atomic pointer. setFileOps exchanges that pointer, and each call loads it
 * afresh. The helpers on top add close-on-exec to every open, loop over short writes and reads,
 * and build directory chains one level at a time. The stat, access, read and close calls go to the
 * system directly, so a test's table does not reach them.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

int systemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
FILE* systemOpenStream(const char* path, const char* mode) { return ::fopen(path, mode); }
ssize_t systemWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int systemFsync(int fd) { return ::fsync(fd); }
int systemRename(const char* from, const char* to) { return ::rename(from, to); }
int systemUnlink(const char* path) { return ::unlink(path); }
int systemMkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

const FileOps kSystem{&systemOpen,   &systemOpenStream, &systemWrite, &systemFsync,
                      &systemRename, &systemUnlink,     &systemMkdir};
// The acquire load in ops() pairs with the exchange in setFileOps, so a thread that sees a new
// table also sees its filled-in pointers.
std::atomic<const FileOps*> g_ops{&kSystem};

const FileOps& ops() { return *g_ops.load(std::memory_order_acquire); }

bool isDirectory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const FileOps& systemFileOps() { return kSystem; }

const FileOps* setFileOps(const FileOps* replacement) {
  const FileOps* prev = g_ops.exchange(replacement ? replacement : &kSystem);
  // The system table is reported as null, so passing the result straight back to setFileOps
  // restores whatever was in place.
  return prev == &kSystem ? nullptr : prev;
}

int fileOpen(const char* path, int flags, mode_t mode) {
  return ops().open(path, flags | O_CLOEXEC, mode);
}

FILE* fileOpenStream(const char* path, const char* mode) {
  char m[16];
  size_t n = std::strlen(mode);
  // The buffer must hold the mode, the added 'e' and the NUL, so a mode of up to 14 characters
  // fits the 16 bytes.
  if (n + 2 > sizeof m) {
    errno = EINVAL;
    return nullptr;
  }
  std::memcpy(m, mode, n);
  m[n] = 'e';
  m[n + 1] = '\0';
  return ops().openStream(path, m);
}

bool fileWriteAll(int fd, const void* data, size_t size) {
  auto p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ops().write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write that reports 0 bytes for a nonzero request would loop forever, so it counts as an
    // I/O error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool fileAppend(const char* path, const void* data, size_t size) {
  int fd = fileOpen(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) return false;
  bool ok = fileWriteAll(fd, data, size);
  // errno as the write left it is saved before close runs, and put back on failure when nonzero.
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok && err != 0) errno = err;
  return ok;
}

int fileSync(int fd) { return ops().fsync(fd); }
int fileRename(const char* from, const char* to) { return ops().rename(from, to); }
int fileRemove(const char* path) { return ops().unlink(path); }

size_t fileReadStart(const char* path, void* buffer, size_t size) {
  const int fd = fileOpen(path, O_RDONLY);
  if (fd < 0) return 0;
  size_t total = 0;
  while (total < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(buffer) + total, size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

void streamAdviseSequential(FILE* stream) {
  posix_fadvise(fileno(stream), 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool fileExists(const char* path) { return ::access(path, F_OK) == 0; }

int directoryWritable(const char* path) {
  return ::access(path, W_OK | X_OK) == 0 ? 0 : errno;
}

int fileReadable(const char* path) { return ::access(path, R_OK) == 0 ? 0 : errno; }

bool streamIsDirectory(FILE* stream) {
  struct stat st;
  return ::fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

int filePermissions(const char* path, uint32_t* bits) {
  struct stat st;
  if (::stat(path, &st) != 0) return errno;
  *bits = static_cast<uint32_t>(st.st_mode & 07777);
  return 0;
}

int makeDirectories(const char* path) {
  if (path == nullptr || *path == '\0') return EINVAL;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Each prefix that ends before a '/' (and the whole path) from the top down; a prefix that
  // exists is passed over, whatever mkdir says about it.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    // This skips the empty level of a doubled slash. For "a/b//c", i=4 gives the prefix "a/b/",
    // which is passed over.
    if (prefix.back() == '/') continue;
    if (ops().mkdir(prefix.c_str(), 0777) == 0) continue;
    int err = errno;
    if (isDirectory(prefix.c_str())) continue;
    // EEXIST on a name that is not a directory becomes ENOTDIR, as when a file sits where a level
    // should be.
    return err == EEXIST ? ENOTDIR : err;
  }
  return 0;
}

}  // namespace platform
