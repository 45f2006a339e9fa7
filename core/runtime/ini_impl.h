// INI file objects of the core library, for its own code (the TqIni* exports, the log, the
// scheme loader). The exports in TqSys.h are thin wrappers over what is declared here.
//
// Ownership: lookupIni and openCustomIni hand out a reference; the caller gives it back with
// Release (a custom handle's open reference is given back by closeCustomIni or TqIniCustClose).
// Every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "TqSys.h"
#include "common/rc.h"

namespace NS_TqSysIni {

// One INI file, named by its full path. Reference counted (the count starts at 1).
//
// Values read through GetStr have the system's comment rule applied: "//" starts a comment
// that runs to the end of the value, "////" stands for a literal "//"; blanks and tabs around
// the value are removed. GetSection and EnumKeys apply the same rule to whole lines.
class CIniImpl : public tq::RefCounted<IRc> {
 public:
  CIniImpl();
  ~CIniImpl() override;

  // Makes this object name the file and marks it open: null or empty path 2, already open
  // 0x4000, and the codes of OpenFile. option 1 creates a missing file and its directories.
  TqErr Open(const char* path, int option);
  // Forms the full path (kept even when a later step fails) and checks that the file can be
  // read: 4 no full path, 3 a full path of 260 characters or more, 0x4004 missing (option 0),
  // 0x4002 cannot be created (option 1). Does not change the opened flag.
  TqErr OpenFile(const char* path, int option);
  void Close();
  bool IsOpened();
  std::string GetFileName();

  // Length stored in buffer (size counts the NUL). Empty section or key, or a closed object,
  // give the default (null = "") cut to size - 1 without trimming.
  size_t GetStr(char* buffer, size_t size, const char* section, const char* key,
                const char* def);
  // strtol rules, clamped to 32 bits; an empty value, empty section or key, or a closed
  // object give the default.
  int32_t GetInt(const char* section, const char* key, int32_t def);
  // 2 empty section or key, 0x4001 closed, 0x4002 the write failed. A null value deletes the
  // key; any "//" in the value is written as "////" so that it reads back as given.
  TqErr WriteStr(const char* section, const char* key, const char* value);
  TqErr WriteInt(const char* section, const char* key, int32_t value);
  // 2 empty section or null lines, 0x4001, 0x4002. The lines are written as given.
  TqErr WriteSection(const char* section, const char* lines);
  // 2 null argument, 0x4001 closed. *size: capacity in, cleaned list length out.
  TqErr GetSection(char* buffer, size_t* size, const char* section);
  // 2 null callback, 0x4001 closed, else the first non-zero callback result or 0.
  TqErr EnumSections(TqIniSectionEnumProc proc, void* context);
  // 2 null section or callback, or a name of blanks only; 0x4001 closed; else as above.
  TqErr EnumKeys(const char* section, TqIniKeyEnumProc proc, void* context);

 private:
  std::recursive_mutex lock_;  // serialises the profile calls on the file
  bool opened_ = false;        // guarded by lock_
  std::string path_;           // guarded by lock_; kept after a close
};

// The object behind a handle with a reference added: TQINI_PROCESS gives the process INI,
// any other value must be a registered custom handle. Null for an unknown handle (the caller
// then answers 0x4005, or the default for readers).
CIniImpl* lookupIni(CIniImpl* handle);

// TqIniCustOpen with the create option given for this one open instead of the process-wide
// option (a global toggle around one open races with other threads).
TqErr openCustomIni(CIniImpl** out, const char* path, int option);
// TqIniCustClose for a custom handle: unregisters it, marks it closed and releases the open
// reference. An unknown handle is ignored.
void closeCustomIni(CIniImpl* handle);

// The system's comment rule on a NUL-terminated text in place; returns the new length.
size_t cutIniComment(char* text);
// cutIniComment, then leading blanks and tabs removed; returns the new length.
size_t trimIniValue(char* text);

// Hands a text out by the copy-out rule: null size or text 2; the needed size (length + 1)
// is stored; no buffer 0xF, a smaller size 0x7 (nothing copied), else the text is copied.
TqErr copyStrOut(char* buffer, size_t* size, const char* text);
// Copies text (null as "") cut to size - 1 characters, NUL-terminated; returns the length
// copied. No buffer or size 0: nothing is written and 0 is returned.
size_t copyCut(char* buffer, size_t size, const char* text);

}  // namespace NS_TqSysIni
