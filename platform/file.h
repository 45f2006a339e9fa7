// Files: the one place the system opens, writes, syncs, renames, removes files and makes
// directories (log files, INI files, profile files, stores).
//
// The calls go through a table of the system's functions that a test replaces with
// setFileOps to inject a fault (a write that fails half way, a full disk at fsync, a rename
// that fails); the replacement applies to every thread of the process until restored. Every
// call keeps the system's contract: -1 (or null) with errno set on failure.
//
// Any thread.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform {

struct FileOps {
  int (*open)(const char* path, int flags, mode_t mode);          // open(2)
  FILE* (*openStream)(const char* path, const char* mode);        // fopen(3)
  ssize_t (*write)(int fd, const void* data, size_t size);        // write(2)
  int (*fsync)(int fd);                                           // fsync(2)
  int (*rename)(const char* from, const char* to);                // rename(2)
  int (*unlink)(const char* path);                                // unlink(2)
  int (*mkdir)(const char* path, mode_t mode);                    // mkdir(2)
};

// The functions in use; the system's unless a test replaced them.
const FileOps& systemFileOps();
// Replaces the functions (null restores the system's) and returns the previous table (null
// for the system's). The table must outlive its use.
const FileOps* setFileOps(const FileOps* ops);

// open(2); close-on-exec is always added.
int fileOpen(const char* path, int flags, mode_t mode = 0666);
// fopen(3); "e" (close-on-exec) is added to the mode.
FILE* fileOpenStream(const char* path, const char* mode);
// Writes all size bytes, going on after short writes and interruptions. False (errno set)
// when a write fails or writes nothing.
bool fileWriteAll(int fd, const void* data, size_t size);
// Appends to a file, creating it (mode 0666 before the umask): open, write all, close.
bool fileAppend(const char* path, const void* data, size_t size);
int fileSync(int fd);
int fileRename(const char* from, const char* to);
int fileRemove(const char* path);

// Reads the start of a file, at most size bytes (going on after short reads); 0 when it cannot
// be read or is empty.
size_t fileReadStart(const char* path, void* buffer, size_t size);

// Tells the system that the stream's file is read or written from start to end (a hint only).
void streamAdviseSequential(FILE* stream);

// Whether something exists under the path.
bool fileExists(const char* path);
// Whether this process may create files in the directory: 0, or the errno that says why not.
int directoryWritable(const char* path);
// Whether this process may read the file: 0, or the errno that says why not.
int fileReadable(const char* path);
// Whether an open stream is a directory (fopen opens one for reading).
bool streamIsDirectory(FILE* stream);
// The permission bits of the file (mode & 07777): 0 or an errno value.
int filePermissions(const char* path, uint32_t* bits);
constexpr uint32_t kPermissionGroupRead = 0040;
constexpr uint32_t kPermissionOthersRead = 0004;

// mkdir -p: makes the directory and the missing ones above it (mode 0777 before the umask).
// 0 when the directory exists afterwards, else the errno of the step that failed (ENOTDIR
// when something other than a directory holds the name).
int makeDirectories(const char* path);

}  // namespace platform
