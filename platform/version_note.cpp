/*
 * Finds the loaded module that contains an address and reads its version note from the loaded
 * image. moduleVersionNote walks every loaded object with dl_iterate_phdr. visitModule picks the
 * object whose PT_LOAD segments cover the address and scans its PT_NOTE segments with findNote.
 * findNote copies the desc bytes of the first note with the expected name and type.
 * versionNoteValue then reads key and value pairs from those bytes and checks every string against
 * the end of the buffer.
 */
#include "platform/version_note.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>

#include "platform/process_info.h"

namespace platform {

namespace {

constexpr char kNoteName[] = "TqVersion";
constexpr uint32_t kNoteType = 1;

size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Searches one PT_NOTE segment, bounded by its size.
bool findNote(const uint8_t* seg, size_t size, size_t align, std::string* out) {
  size_t pos = 0;
  // Each header is three 4-byte words, so fewer than 12 bytes left means no further note.
  while (size - pos >= 12) {
    uint32_t namesz, descsz, type;
    std::memcpy(&namesz, seg + pos, 4);
    std::memcpy(&descsz, seg + pos + 4, 4);
    std::memcpy(&type, seg + pos + 8, 4);
    size_t nameAt = pos + 12;
    // Sizes are compared with the bytes left rather than added to offsets, so a huge namesz or
    // descsz cannot wrap the arithmetic.
    if (namesz > size - nameAt) return false;
    // The desc follows the name padded to the alignment. For example, namesz 10 with align 4 gives
    // descAt = pos + 12 + 12.
    size_t descAt = nameAt + alignUp(namesz, align);
    if (descAt > size || descsz > size - descAt) return false;
    // sizeof kNoteName is 10 because it counts the terminating NUL, which matches the namesz the
    // macro writes.
    if (type == kNoteType && namesz == sizeof kNoteName &&
        std::memcmp(seg + nameAt, kNoteName, sizeof kNoteName) == 0) {
      out->assign(reinterpret_cast<const char*>(seg + descAt), descsz);
      return true;
    }
    pos = descAt + alignUp(descsz, align);
    if (pos > size) return false;
  }
  return false;
}

struct NoteSearch {
  uintptr_t address;
  std::string* out;
  bool inModule = false;
  bool found = false;
};

int visitModule(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<NoteSearch*>(data);
  bool contains = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    // Subtracting before comparing keeps start + p_memsz from overflowing.
    if (search->address >= start && search->address - start < ph.p_memsz) contains = true;
  }
  if (!contains) return 0;
  search->inModule = true;
  for (int i = 0; i < info->dlpi_phnum && !search->found; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // Any alignment other than 8 is treated as 4.
    size_t align = ph.p_align == 8 ? 8 : 4;
    search->found = findNote(reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr),
                             ph.p_memsz, align, search->out);
  }
  // Returning 1 stops the walk at the containing module, whether or not a note was found.
  return 1;
}

}  // namespace

const void* moduleHandle(const void* address) {
  Dl_info info;
  if (!address || !dladdr(address, &info)) return nullptr;
  return info.dli_fbase;
}

bool moduleFilePath(const void* address, std::string* out) {
  Dl_info info;
  link_map* map = nullptr;
  if (!address || !dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP))
    return false;
  // The program itself has no name in the loader's list.
  if (!map || !map->l_name || !map->l_name[0]) return executablePath(out);
  return fullPath(map->l_name, out);
}

bool moduleVersionNote(const void* address, std::string* entries) {
  if (!address || !entries) return false;
  NoteSearch search{reinterpret_cast<uintptr_t>(address), entries};
  dl_iterate_phdr(visitModule, &search);
  return search.found;
}

const char* versionNoteValue(const void* entries, size_t size, const char* key) {
  if (!entries || !key) return nullptr;
  const char* p = static_cast<const char*>(entries);
  const char* end = p + size;
  // A NUL where a key would start ends the entries.
  while (p < end && *p) {
    const char* keyEnd = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    // A key needs at least one byte after its NUL for a value, otherwise the entries are cut off.
    if (!keyEnd || keyEnd + 1 >= end) return nullptr;
    const char* value = keyEnd + 1;
    const char* valueEnd =
        static_cast<const char*>(std::memchr(value, 0, static_cast<size_t>(end - value)));
    if (!valueEnd) return nullptr;
    if (std::strcmp(p, key) == 0) return value;
    // The next key starts right after the value's NUL.
    p = valueEnd + 1;
  }
  return nullptr;
}

}  // namespace platform
