// Version texts embedded in a binary, the stand-in for a version resource: an ELF note that
// each binary of the system carries (TQ_VERSION_NOTE in one of its sources), read from the
// loaded image of the module that contains a given address.
//
// The note, in a PT_NOTE segment of the binary (all words little endian):
//
//   offset  size  field
//   ------  ----  ------------------------------------------------------------------
//        0     4  namesz  10
//        4     4  descsz  bytes of the entries below
//        8     4  type    1
//       12    12  name    "TqVersion" NUL, padded to 4 bytes
//       24     n  desc    entries "key" NUL "value" NUL ..., ended by one more NUL
//
// Keys are query paths as on the original platform, with '/' separators:
// "/StringFileInfo/<language and code page>/<value name>", for example
// "/StringFileInfo/040904b0/FileVersion" (US English) and "/StringFileInfo/041904b0/SpecialBuild".
//
// Any thread may call the functions.
#pragma once

#include <cstddef>
#include <string>

// One entry of a version note; keys and values are string literals without '"' or '\'.
#define TQ_VERSION_ENTRY(key, value) ".asciz \"" key "\"\n.asciz \"" value "\"\n"

// Emits the version note of the binary; use once per binary at namespace scope, with the
// entries as one concatenation of TQ_VERSION_ENTRY.
#define TQ_VERSION_NOTE(entries)                                                             \
  __asm__(".pushsection .note.tq.version,\"a\",@note\n"                                    \
          ".balign 4\n"                                                                      \
          ".long 10\n"                                                                       \
          ".long 9001f - 9000f\n"                                                            \
          ".long 1\n"                                                                        \
          ".asciz \"TqVersion\"\n"                                                           \
          ".balign 4\n"                                                                      \
          "9000:\n" entries ".byte 0\n"                                                      \
          "9001:\n"                                                                          \
          ".balign 4\n"                                                                      \
          ".popsection\n")

namespace platform {

// The module handle (load address) of the loaded program or library that contains the
// address; null when no loaded module contains it.
const void* moduleHandle(const void* address);

// Full path of the loaded file (program or library) that contains the address; false when no
// loaded module contains it.
bool moduleFilePath(const void* address, std::string* out);

// The entries (desc bytes) of the version note of the loaded module that contains the
// address; false when there is no such module or it carries no note.
bool moduleVersionNote(const void* address, std::string* entries);

// The value of key in a note's entries (size bytes), or null. The value points into the
// entries and is NUL-terminated inside them.
const char* versionNoteValue(const void* entries, size_t size, const char* key);

}  // namespace platform
