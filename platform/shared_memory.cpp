/*
 * Maps Windows-style object names onto POSIX shared memory objects and wraps creating, opening,
 * mapping, prefaulting and closing them. It also provides flock holds that tell a process whether
 * it is the last user. Every name is resolved through sharedMemoryPosixName, so create, open,
 * unlink and the /dev/shm paths agree on one object. A SharedMemory carries view, size and
 * descriptor: mapDescriptor fills them only on success, and the close functions reset them, so a
 * second close does nothing.
 */
#include "platform/shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace platform {

std::string sharedMemoryPosixName(const char* name) {
  std::string rest = name ? name : "";
  // Only one prefix is stripped, and only at the start: "Global\a/b" becomes "/a_b", while
  // "Local\Global\x" becomes "/Global\x".
  for (const char* prefix : {"Global\\", "Local\\"}) {
    size_t n = std::strlen(prefix);
    if (rest.compare(0, n, prefix) == 0) {
      rest.erase(0, n);
      break;
    }
  }
  for (char& c : rest)
    if (c == '/') c = '_';
  return "/" + rest;
}

namespace {

// On failure out is left untouched and the caller still owns fd.
int mapDescriptor(int fd, size_t size, SharedMemory* out) {
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return errno;
  out->view = view;
  out->size = size;
  out->fd = fd;
  return 0;
}

}  // namespace

int sharedMemoryCreate(const char* name, size_t size, SharedMemory* out, bool* existed) {
  if (existed) *existed = false;
  if (!out || size == 0) return EINVAL;
  std::string posix = sharedMemoryPosixName(name);
  int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST && existed) *existed = true;
    return err;
  }
  // shm_open applies the umask; the mode is part of the contract, so set it explicitly.
  int err = 0;
  // fchmod undoes the umask's effect on the mode, and ftruncate grows the new, empty object to
  // size zero-filled bytes.
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) err = errno;
  if (!err) err = mapDescriptor(fd, size, out);
  // Unlinking after a failed setup frees the name, so others never find a half-made object.
  if (err) {
    close(fd);
    shm_unlink(posix.c_str());
  }
  return err;
}

namespace {

int openExisting(const char* name, size_t size, bool own, SharedMemory* out) {
  if (!out || size == 0) return EINVAL;
  std::string posix = sharedMemoryPosixName(name);
  // O_NOFOLLOW refuses a symbolic link at the name; the mode argument is unused without O_CREAT.
  int fd = shm_open(posix.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return errno;
  struct stat st;
  int err = 0;
  // The checks run in order: fstat, then type and owner for own (EPERM), then size. A 4096-byte
  // object asked for 8192 bytes gives EINVAL before anything is mapped.
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (own && (!S_ISREG(st.st_mode) || st.st_uid != geteuid()))
    err = EPERM;
  else if (st.st_size < 0 || static_cast<size_t>(st.st_size) < size)
    err = EINVAL;
  if (!err) err = mapDescriptor(fd, size, out);
  if (err) close(fd);
  return err;
}

}  // namespace

int sharedMemoryOpen(const char* name, size_t size, SharedMemory* out) {
  return openExisting(name, size, false, out);
}

int sharedMemoryOpenOwn(const char* name, size_t size, SharedMemory* out) {
  return openExisting(name, size, true, out);
}

std::string sharedObjectPath(const char* name) {
  std::string posix = sharedMemoryPosixName(name);
  if (posix == "/" || posix == "/." || posix == "/..") return std::string();
  return "/dev/shm" + posix;
}

int sharedMemoryPrefault(const SharedMemory* shm, size_t offset, size_t length, bool forWrite) {
  if (!shm || !shm->view || offset >= shm->size) return EINVAL;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, offset 2*4096+5 and length 4096 give begin 8192 and end 12293, which is
  // rounded up to 16384: pages 2 and 3. A length past the view is cut at the view's size, then
  // rounded up to the whole last page.
  size_t end = length > shm->size - offset ? shm->size : offset + length;
  size_t begin = offset / page * page;
  end = (end + page - 1) / page * page;  // the view's last page is mapped whole
  if (madvise(static_cast<char*>(shm->view) + begin, end - begin,
              forWrite ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) != 0)
    return errno;
  return 0;
}

void sharedMemoryClose(SharedMemory* shm) {
  if (!shm) return;
  if (shm->view) munmap(shm->view, shm->size);
  shm->view = nullptr;
  shm->size = 0;
  sharedMemoryCloseHandle(shm);
}

void sharedMemoryCloseHandle(SharedMemory* shm) {
  if (!shm) return;
  if (shm->fd >= 0) close(shm->fd);
  shm->fd = -1;
}

int sharedMemoryUnlink(const char* name) {
  std::string posix = sharedMemoryPosixName(name);
  return shm_unlink(posix.c_str()) == 0 ? 0 : errno;
}

int sharedMemoryObjectSize(const SharedMemory* shm, size_t* size) {
  if (!shm || shm->fd < 0 || !size) return EINVAL;
  struct stat st;
  if (fstat(shm->fd, &st) != 0) return errno;
  *size = st.st_size < 0 ? 0 : static_cast<size_t>(st.st_size);
  return 0;
}

int sharedMemoryRemap(SharedMemory* shm, size_t size) {
  size_t have = 0;
  int err = sharedMemoryObjectSize(shm, &have);
  if (err) return err;
  // The new view is mapped before the old one is unmapped, so a failed mmap leaves shm as it was;
  // pointers into the old view are invalid afterwards.
  if (size == 0 || have < size) return EINVAL;
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, shm->fd, 0);
  if (view == MAP_FAILED) return errno;
  if (shm->view) munmap(shm->view, shm->size);
  shm->view = view;
  shm->size = size;
  return 0;
}

int sharedMemoryHoldShared(SharedMemory* shm, const char* name) {
  if (!shm || shm->fd < 0) return EINVAL;
  // The lock comes before the name check. The inode compare catches a closer that removed the name
  // earlier, and a closer that tries later finds this hold and cannot go exclusive.
  if (flock(shm->fd, LOCK_SH | LOCK_NB) != 0) return errno;
  struct stat held, named;
  const std::string path = sharedObjectPath(name);
  if (fstat(shm->fd, &held) != 0) return errno;
  if (path.empty() || stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
      named.st_dev != held.st_dev) {
    flock(shm->fd, LOCK_UN);
    return ENOENT;
  }
  return 0;
}

bool sharedMemoryTryHoldExclusive(SharedMemory* shm) {
  if (!shm || shm->fd < 0) return false;
  if (flock(shm->fd, LOCK_EX | LOCK_NB) == 0) return true;
  // Linux drops the shared lock before it tries the exclusive one; take it back.
  while (flock(shm->fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  return false;
}

bool sharedMemoryMappedHere(const char* name) {
  std::string path = "/dev/shm" + sharedMemoryPosixName(name);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path is the last field of a line.
    size_t at = line.find(path);
    // A match counts only as a whole field, after a space and before a space or the line's end, so
    // "/dev/shm/x" is not found in "/dev/shm/xy".
    if (at != std::string::npos && at > 0 && line[at - 1] == ' ' &&
        (line.size() == at + path.size() || line[at + path.size()] == ' '))
      return true;
  }
  return false;
}

std::vector<std::string> sharedMemoryListOwn(const char* prefix) {
  std::vector<std::string> names;
  const std::string want = prefix ? prefix : "";
  DIR* dir = opendir("/dev/shm");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    // An empty prefix matches every entry; names are returned as directory entries, without a
    // leading '/'.
    if (std::strncmp(e->d_name, want.c_str(), want.size()) != 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

}  // namespace platform
