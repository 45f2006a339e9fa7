// Named shared memory, the stand-in for named file mappings.
//
// Windows keeps named mappings in a per-session namespace and a "Global\" one; POSIX has one
// machine-wide namespace. Both prefixes ("Global\", "Local\") are therefore dropped and the rest
// of the name becomes the POSIX object "/<rest>" ('/' in the rest becomes '_'). Objects are
// created with mode 0600, so only processes of the same user can open them.
//
// A POSIX object outlives its creator until it is unlinked; whoever creates a name is expected
// to unlink it when it no longer wants others to find it (the view itself stays valid).
//
// All functions may be called from any thread; a SharedMemory value belongs to its caller.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

struct SharedMemory {
  void* view = nullptr;  // start of the mapping, read-write
  size_t size = 0;       // bytes mapped
  int fd = -1;
};

// The POSIX object name for a Windows-style kernel object name.
std::string sharedMemoryPosixName(const char* name);

// Creates a new zero-filled object of size bytes and maps it. The name must not exist yet:
// *existed is set (and the result is EEXIST) when it does. Returns 0 or an errno value.
int sharedMemoryCreate(const char* name, size_t size, SharedMemory* out, bool* existed);

// Opens an existing object for reading and writing and maps its first size bytes. An object
// smaller than size is refused with EINVAL. Returns 0 or an errno value.
int sharedMemoryOpen(const char* name, size_t size, SharedMemory* out);

// As sharedMemoryOpen for a name that another process handed over: the object must also be a
// regular file owned by the effective user (else EPERM), so that such a name can never make
// us map an object that someone else planted. The size is the object's own (fstat), checked
// against size before anything is mapped.
int sharedMemoryOpenOwn(const char* name, size_t size, SharedMemory* out);

// The file-system path of the object that a name stands for ("/dev/shm/<rest>"). The other
// named objects of the platform layer (events, mailslots) live beside shared memory under the
// same naming rule. Empty for names that cannot name an object (empty, "." or "..").
std::string sharedObjectPath(const char* name);

// The object's size as the system has it (fstat of the descriptor). 0 or an errno value.
int sharedMemoryObjectSize(const SharedMemory* shm, size_t* size);
// Maps size bytes of the same object in place of the current view (the descriptor stays).
// EINVAL when the object is smaller. 0 or an errno value; on failure the old view stays.
int sharedMemoryRemap(SharedMemory* shm, size_t size);

// Maps the pages under [offset, offset + length) of the view at once, for writing or for
// reading, in place of one page fault per page at its first touch. Clamped to the view. A hint:
// 0, or an errno value (EINVAL before Linux 5.14) with nothing done.
int sharedMemoryPrefault(const SharedMemory* shm, size_t offset, size_t length, bool forWrite);

// Unmaps the view and closes the descriptor; the object itself stays until it is unlinked.
void sharedMemoryClose(SharedMemory* shm);

// Closes the descriptor but keeps the view mapped (for views that callers keep pointers into
// for the rest of the process's life).
void sharedMemoryCloseHandle(SharedMemory* shm);

// Removes the name; mapped views stay valid. Returns 0 or an errno value.
int sharedMemoryUnlink(const char* name);

// Names that live like kernel objects: a group of named objects anchored on one mapping goes
// away when the last process that has the group open closes it. Every process holds a shared
// flock on its descriptor of the anchor mapping for as long as it uses the group; whoever can
// turn its hold exclusive (a closer, or a creator that finds a leftover mapping) is the only
// user and removes the names. The descriptor (shm->fd) must stay open while the hold lasts.
//
// Takes the shared hold without waiting and checks that the name still names the object held:
// 0; ENOENT when the name is gone or names another object by now (a last closer removed it
// meanwhile: start again); EWOULDBLOCK while a last closer holds it exclusively.
int sharedMemoryHoldShared(SharedMemory* shm, const char* name);
// Tries to turn this process's hold exclusive without waiting: true when nobody else holds the
// object (the caller is then its last user), false otherwise. The shared hold is dropped for a
// moment on the way (flock conversions are not atomic) and taken again: a caller that goes on
// using the group checks the name again with sharedMemoryHoldShared.
bool sharedMemoryTryHoldExclusive(SharedMemory* shm);

// Whether this process has the object of that name mapped (a name that outlived the process
// that made it is mapped by nobody here).
bool sharedMemoryMappedHere(const char* name);

// The objects of the effective user whose names begin with prefix (names as sharedMemoryCreate
// takes them, without a "Global\" prefix), in no particular order.
std::vector<std::string> sharedMemoryListOwn(const char* prefix);

}  // namespace platform
