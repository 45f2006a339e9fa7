// Manifests (the class registry's stand-in) and creation of classes through them. The file
// format is drawn in TqAutomation.h.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/automation/include/TqAutomation.h"
#include "platform/dynlib.h"

namespace {

constexpr char kDefaultDir[] = "/etc/tq/automation";
constexpr char kSuffix[] = ".manifest";

// One parsed row of a manifest. keyOnly marks a row with no tab.
struct Line {
  std::string key;
  std::string name;   // "@" the default value; empty for a key on its own
  std::string value;
  bool keyOnly = false;
};

// Compares byte by byte through tolower, the case rule used for key paths and value names.
bool sameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// key is k itself or lies below it.
bool underKey(const std::string& key, const std::string& k) {
  // "CLSID\{x}\InprocServer32" lies under "CLSID\{x}" because the byte after the prefix is a
  // backslash; "CLSID\{x}2" does not.
  if (key.size() == k.size()) return sameText(key, k);
  return key.size() > k.size() && key[k.size()] == '\\' && sameText(key.substr(0, k.size()), k);
}

// Null counts as clean, so an absent name or value passes.
bool cleanField(const char* s) { return !s || !std::strpbrk(s, "\t\r\n"); }

bool cleanName(const char* name) {
  // The name becomes a file name in the manifest directory, so an empty name, a slash, "." and
  // ".." are refused.
  if (!name || !*name || std::strchr(name, '/') || !cleanField(name)) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

std::string manifestPath(const std::string& name) {
  return std::string(TqManifestDirectory()) + "/" + name + kSuffix;
}

std::vector<Line> readManifest(const std::string& path) {
  std::vector<Line> lines;
  FILE* f = std::fopen(path.c_str(), "r");
  // A missing or unreadable file reads as an empty manifest.
  if (!f) return lines;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last row with no newline still runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string row = text.substr(pos, end - pos);
    pos = end + 1;
    // Empty rows and '#' rows (such as the header writeManifest adds) are skipped. A row with only
    // one tab is dropped.
    if (row.empty() || row[0] == '#') continue;
    Line line;
    size_t t1 = row.find('\t');
    if (t1 == std::string::npos) {
      line.key = row;
      line.keyOnly = true;
    } else {
      size_t t2 = row.find('\t', t1 + 1);
      if (t2 == std::string::npos) continue;  // not a line of ours
      line.key = row.substr(0, t1);
      line.name = row.substr(t1 + 1, t2 - t1 - 1);
      line.value = row.substr(t2 + 1);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Creates each prefix in turn. "/etc/tq/automation" tries "/etc", "/etc/tq", then the whole path;
// existing directories are accepted.
HRESULT makeDirectory(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return hresultFromErrno(errno);
  }
  return S_OK;
}

HRESULT writeManifest(const std::string& name, const std::vector<Line>& lines) {
  const std::string path = manifestPath(name);
  // No lines left means the file is removed; a file that is already gone counts as success.
  if (lines.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return hresultFromErrno(errno);
    return S_OK;
  }
  // The directory must exist before the temporary file can be made beside the target.
  HRESULT hr = makeDirectory(TqManifestDirectory());
  if (FAILED(hr)) return hr;
  std::string text = "# automation manifest of " + name + "\n";
  for (const Line& l : lines)
    text += l.keyOnly ? l.key + "\n" : l.key + "\t" + l.name + "\t" + l.value + "\n";
  // The temporary name carries the pid, so writers in different processes use different files. The
  // rename then replaces the manifest in one step.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return hresultFromErrno(errno);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose is checked as well, since buffered data is written out there and may fail.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // EIO stands in when the failing call left errno at zero.
    int e = errno ? errno : EIO;
    ::unlink(tmp.c_str());
    return hresultFromErrno(e);
  }
  return S_OK;
}

// Read-modify-write passes within this process run one at a time.
std::mutex g_writeLock;  // one writer of this process at a time

// Every call reads the directory and every manifest afresh, with no cache. The files are sorted by
// name, and within a file the first matching row wins.
bool lookup(const std::string& key, const std::string& name, std::string* value) {
  const char* dirName = TqManifestDirectory();
  DIR* dir = ::opendir(dirName);
  if (!dir) return false;
  std::vector<std::string> files;
  while (dirent* e = ::readdir(dir)) {
    std::string f = e->d_name;
    // Only names longer than the suffix that end in it count, so temporary ".tmp.<pid>" files are
    // skipped.
    if (f.size() > sizeof kSuffix - 1 && f.compare(f.size() - (sizeof kSuffix - 1), std::string::npos, kSuffix) == 0)
      files.push_back(f);
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());
  for (const std::string& f : files)
    for (const Line& l : readManifest(std::string(dirName) + "/" + f))
      if (!l.keyOnly && sameText(l.key, key) && sameText(l.name, name)) return *value = l.value, true;
  return false;
}

bool narrow(LPCOLESTR wide, std::string* out) {
  // Converts up to the first NUL. An unpaired surrogate fails.
  if (!wide) return false;
  size_t n = 0;
  while (wide[n]) ++n;
  int64_t len = TqWideToUtf8(wide, n, nullptr, 0);
  if (len < 0) return false;
  out->resize(static_cast<size_t>(len));
  TqWideToUtf8(wide, n, out->data(), out->size());
  return true;
}

// The libraries loaded for their classes, by path; they stay loaded for the process's life
// (their objects may be anywhere).
std::mutex g_libLock;
std::map<std::string, void*>& libraries() {
  // The map is allocated once and never freed, so it outlives static destruction, like the
  // libraries themselves.
  static auto* m = new std::map<std::string, void*>;
  return *m;
}

}  // namespace

TQAUTO_API const char* TqManifestDirectory() {
  const char* dir = std::getenv("TQ_AUTOMATION_DIR");
  // An empty variable is treated as unset.
  return dir && *dir ? dir : kDefaultDir;
}

TQAUTO_API HRESULT TqManifestWrite(const char* name, const TqManifestEntry* entries, size_t count) {
  if (!cleanName(name) || (count && !entries)) return E_INVALIDARG;
  // Every entry is checked before anything changes, so one bad entry leaves the file untouched.
  for (size_t i = 0; i < count; ++i)
    if (!entries[i].key || !*entries[i].key || !cleanField(entries[i].key) ||
        !cleanField(entries[i].name) || !cleanField(entries[i].value))
      return E_INVALIDARG;
  std::lock_guard<std::mutex> g(g_writeLock);
  std::vector<Line> lines = readManifest(manifestPath(name));
  for (size_t i = 0; i < count; ++i) {
    const TqManifestEntry& e = entries[i];
    Line line;
    line.key = e.key;
    if (!e.value) {
      line.keyOnly = true;
      // A key-only entry is added only when no row of that key exists, counting value rows too.
      bool known = std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return sameText(l.key, line.key); });
      if (!known) lines.push_back(line);
      continue;
    }
    // A null or empty name is stored as "@", the name lookups use for the default value.
    line.name = e.name && *e.name ? e.name : "@";
    line.value = e.value;
    auto same = std::find_if(lines.begin(), lines.end(), [&](const Line& l) {
      return !l.keyOnly && sameText(l.key, line.key) && sameText(l.name, line.name);
    });
    // Replacing in place keeps the file's order. A later entry with the same key and name
    // overrides an earlier one from the same call.
    if (same != lines.end()) *same = line;
    else lines.push_back(line);
  }
  return writeManifest(name, lines);
}

TQAUTO_API HRESULT TqManifestRemoveKeys(const char* name, const char* const* keys, size_t count) {
  if (!cleanName(name) || (count && !keys)) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(g_writeLock);
  const std::string path = manifestPath(name);
  std::vector<Line> lines = readManifest(path);
  size_t before = lines.size();
  for (size_t i = 0; i < count; ++i) {
    // Null and empty keys are skipped rather than refused.
    if (!keys[i] || !*keys[i]) continue;
    std::string k = keys[i];
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const Line& l) { return underKey(l.key, k); }),
                lines.end());
  }
  // Nothing was removed and rows remain, so the file is left alone.
  if (lines.size() == before && !lines.empty()) return S_OK;
  // Nothing remains and there is no file, so there is nothing to delete.
  if (lines.empty() && ::access(path.c_str(), F_OK) != 0) return S_OK;
  return writeManifest(name, lines);
}

TQAUTO_API HRESULT TqManifestLookup(const char* key, const char* name, char* out, size_t outSize) {
  if (!key || !out || outSize == 0) return E_INVALIDARG;
  std::string value;
  // A null or empty name asks for the default value "@".
  if (!lookup(key, name && *name ? name : "@", &value)) return S_FALSE;
  // A value that is too long is cut without notice: with outSize 4, "abcdef" becomes "abc".
  size_t n = std::min(value.size(), outSize - 1);
  std::memcpy(out, value.data(), n);
  out[n] = 0;
  return S_OK;
}

TQAUTO_API HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::string name, value;
  // A ProgID that is empty or holds a tab or line break cannot name a manifest key.
  if (!narrow(progId, &name) || name.empty() || !cleanField(name.c_str())) return CO_E_CLASSSTRING;
  if (!lookup(name + "\\CLSID", "@", &value) || !TqGuidFromString(value.c_str(), clsid))
    return CO_E_CLASSSTRING;
  return S_OK;
}

TQAUTO_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (!progId) return E_INVALIDARG;
  *progId = nullptr;
  char id[39];
  TqGuidToString(&clsid, id);
  std::string value;
  if (!lookup(std::string("CLSID\\") + id + "\\ProgID", "@", &value)) return REGDB_E_CLASSNOTREG;
  // A stored ProgID that is not valid UTF-8 is reported as an unregistered class.
  int64_t units = TqUtf8ToWide(value.data(), value.size(), nullptr, 0);
  if (units < 0) return REGDB_E_CLASSNOTREG;
  // One extra unit holds the NUL. The memory comes from malloc, so CoTaskMemFree's free releases
  // it.
  auto* text = static_cast<OLECHAR*>(std::malloc((static_cast<size_t>(units) + 1) * sizeof(OLECHAR)));
  if (!text) return E_OUTOFMEMORY;
  TqUtf8ToWide(value.data(), value.size(), text, static_cast<size_t>(units));
  text[units] = 0;
  *progId = text;
  return S_OK;
}

TQAUTO_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // Only in-process servers are handled; any other context reads as unregistered.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  char id[39];
  TqGuidToString(&clsid, id);
  std::string path;
  if (!lookup(std::string("CLSID\\") + id + "\\InprocServer32", "@", &path) || path.empty())
    return REGDB_E_CLASSNOTREG;
  void* library;
  {
    // The lock covers only the lookup and load, so two threads asking first for the same path load
    // it once. DllGetClassObject runs outside the lock.
    std::lock_guard<std::mutex> g(g_libLock);
    auto found = libraries().find(path);
    if (found != libraries().end()) {
      library = found->second;
    } else {
      library = platform::dynlibLoad(path.c_str(), nullptr);
      if (!library) return CO_E_DLLNOTFOUND;
      libraries()[path] = library;
    }
  }
  // The export is looked up again on every call.
  auto get = reinterpret_cast<TqDllGetClassObjectFn>(platform::dynlibSymbol(library, "DllGetClassObject", nullptr));
  if (!get) return CO_E_ERRORINDLL;
  return get(clsid, iid, out);
}

TQAUTO_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  // The factory is always asked for IClassFactory; the caller's iid goes to CreateInstance.
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IClassFactory::iid, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, out);
  // The factory reference is dropped whatever CreateInstance returned.
  factory->Release();
  return hr;
}
