/*
 * Tests the library's version lookup and the registration of a binary as a statistics module.
 * TqGetVersion reads the real library. CVersionCache is built with fakePath and fakeNote, which
 * answer from the global g_module, so each case sets g_module before it builds a cache. The
 * version text is the FileVersion part after its second dot, with any SpecialBuild appended.
 * TqMQStatSetBinaryModuleVersion registers the binary that holds a given address, and the registry
 * is then read back with a "GET STATS" query.
 */
#include "core/runtime/version_info.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/mq/stat_query.h"
#include "core/mq/stat_registry.h"
#include "platform/process_info.h"

namespace NS_TqSys {
namespace {

// What the fake module answers.
struct FakeModule {
  // When false, fakePath fails without writing a path.
  bool pathOk = true;
  // Also makes fakePath fail, and it is reported through the tooLong out-flag.
  bool pathTooLong = false;
  bool hasNote = true;
  std::string entries;
} g_module;

// Sets *tooLong on every call, before it decides, so a failure also reports whether the path was
// too long.
bool fakePath(std::string* out, bool* tooLong) {
  *tooLong = g_module.pathTooLong;
  if (!g_module.pathOk || g_module.pathTooLong) return false;
  *out = "/opt/tq/libTqSys.so";
  return true;
}
bool fakeNote(std::string* entries) {
  if (!g_module.hasNote) return false;
  *entries = g_module.entries;
  return true;
}

// Builds one key/value record of the note. entry("040904b0", "FileVersion", "1.2") gives
// "/StringFileInfo/040904b0/FileVersion", a NUL, "1.2" and a NUL, so several records can be
// concatenated.
std::string entry(const char* table, const char* name, const char* value) {
  std::string key = std::string("/StringFileInfo/") + table + "/" + name;
  return key + '\0' + value + '\0';
}

// The second call must hand back the same pointer, not just equal text.
TEST(TqGetVersion, BuildTextOfThisLibrary) {
  const char* first = nullptr;
  ASSERT_EQ(TqGetVersion(&first), 0u);
  EXPECT_STREQ(first, "193");  // FileVersion 1.49.193
  const char* second = nullptr;
  ASSERT_EQ(TqGetVersion(&second), 0u);
  EXPECT_EQ(second, first);  // the cache
}

TEST(TqGetVersion, VersionTexts) {
  struct Case {
    const char* what;
    std::string entries;
    TqErr result;
    const char* text;
  } cases[] = {
      {"US English", entry("040904b0", "FileVersion", "1.49.193"), 0, "193"},
      {"second language only", entry("041904b0", "FileVersion", "1.49.194"), 0, "194"},
      {"both tables", entry("041904b0", "FileVersion", "9.9.9") +
                          entry("040904b0", "FileVersion", "1.2.3"), 0, "3"},
      {"special build", entry("040904b0", "FileVersion", "1.49.193") +
                            entry("041904b0", "SpecialBuild", "-rc1"), 0, "193-rc1"},
      {"more dots", entry("040904b0", "FileVersion", "1.49.193.7"), 0, "193.7"},
      {"one dot", entry("040904b0", "FileVersion", "1.2"), TQERR_NOT_OK, nullptr},
      {"nothing after the dot", entry("040904b0", "FileVersion", "1.2."), TQERR_NOT_OK, nullptr},
      {"no FileVersion", entry("040904b0", "ProductName", "x.y.z"), TQERR_NOT_OK, nullptr},
  };
  // Each case gets a fresh FakeModule and a fresh cache, so neither a stored version nor a refusal
  // carries over.
  for (const Case& c : cases) {
    g_module = FakeModule{};
    g_module.entries = c.entries;
    CVersionCache cache({fakePath, fakeNote});
    const char* out = nullptr;
    EXPECT_EQ(cache.Get(&out), c.result) << c.what;
    if (c.text) {
      EXPECT_STREQ(out, c.text) << c.what;
    }
    // A nonzero result means the case was refused.
    if (c.result) {
      // Once refused, always refused, even when the version would now be there.
      g_module.entries = entry("040904b0", "FileVersion", "1.49.193");
      EXPECT_EQ(cache.Get(&out), TQERR_NOT_OK) << c.what;
    }
  }
}

// The first refusal is buffer-too-small. The second call, with the path now fine, still fails,
// because the cache keeps its refusal.
TEST(TqGetVersion, ModuleFailures) {
  const char* out = nullptr;
  g_module = FakeModule{};
  g_module.entries = entry("040904b0", "FileVersion", "1.49.193");
  g_module.pathTooLong = true;
  CVersionCache tooLong({fakePath, fakeNote});
  EXPECT_EQ(tooLong.Get(&out), TQERR_COMMON_BUFFER_TOO_SMALL);
  g_module.pathTooLong = false;
  EXPECT_EQ(tooLong.Get(&out), TQERR_NOT_OK);

  // pathTooLong was already reset above, so only pathOk makes fakePath fail here.
  g_module.pathOk = false;
  CVersionCache noPath({fakePath, fakeNote});
  EXPECT_EQ(noPath.Get(&out), TQERR_NOT_OK);

  // Path succeeds again. Only the missing note fails.
  g_module = FakeModule{};
  g_module.hasNote = false;
  CVersionCache noNote({fakePath, fakeNote});
  EXPECT_EQ(noNote.Get(&out), TQERR_NOT_OK);
}

// Its address lies inside the test executable, so registration resolves to that binary.
void inThisBinary() {}

// The module's statistics are the executable path at index 0 and the version at index 1, both of
// type 10, as the query lines show.
TEST(BinaryModule, RegistersPathAndVersion) {
  const void* owner = nullptr;
  const char* name = nullptr;
  StatModule* module = nullptr;
  char version[255], path[260];
  ASSERT_EQ(TqMQStatSetBinaryModuleVersion(reinterpret_cast<const void*>(&inThisBinary), &owner,
                                           &name, &module, version, sizeof version, path,
                                           sizeof path),
            0u);
  EXPECT_EQ(owner, reinterpret_cast<const void*>(&inThisBinary));
  EXPECT_STREQ(name, "BinaryModule");
  std::string exe;
  ASSERT_TRUE(platform::executablePath(&exe));
  EXPECT_EQ(std::string(path), exe);
  EXPECT_STREQ(version, "1.49.193");

  std::string out;
  std::string query = "GET STATS " + std::to_string(reinterpret_cast<uintptr_t>(module));
  ASSERT_EQ(NS_Stat::runStatQuery(NS_Stat::statRegistry(), query.c_str(), &out, 1), 0u);
  EXPECT_NE(out.find("; Name; 0; 10; " + exe + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("; Version; 1; 10; 1.49.193\n"), std::string::npos) << out;
  EXPECT_EQ(TqMQStatUnregisterModule(module), 0u);

  // The version buffer takes what fits.
  char small[4];
  // owner and name are passed as null, which the call accepts.
  ASSERT_EQ(TqMQStatSetBinaryModuleVersion(reinterpret_cast<const void*>(&inThisBinary), nullptr,
                                           nullptr, &module, small, sizeof small, path,
                                           sizeof path),
            0u);
  // With sizeof small == 4, three characters and the NUL fit: "1.49.193" becomes "1.4".
  EXPECT_STREQ(small, "1.4");
  EXPECT_EQ(TqMQStatUnregisterModule(module), 0u);
}

// zlib's library is taken as a binary that carries no version note.
TEST(BinaryModule, WithoutVersionNoteStaysRegisteredWithoutStatistics) {
  void* z = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(z, nullptr);
  const void* binary = dlsym(z, "zlibVersion");
  StatModule* module = nullptr;
  char version[255] = "unchanged", path[260] = {};
  EXPECT_EQ(TqMQStatSetBinaryModuleVersion(binary, nullptr, nullptr, &module, version,
                                           sizeof version, path, sizeof path),
            TQERR_NOT_OK);
  // Although the call failed, a module was still created.
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(version, "unchanged");
  std::string out;
  std::string query = "GET STATS " + std::to_string(reinterpret_cast<uintptr_t>(module));
  ASSERT_EQ(NS_Stat::runStatQuery(NS_Stat::statRegistry(), query.c_str(), &out, 1), 0u);
  // Only the header line comes back: the module has no statistics.
  EXPECT_EQ(out,
            "<ModuleName>; <pModule>; <ModuleIndex>; <StatName>; <StatIdx>; <StatType>; "
            "<StatVal>\n");
  EXPECT_EQ(TqMQStatUnregisterModule(module), 0u);
  // Registered already: the second registration of the same binary is refused.
  module = nullptr;
  EXPECT_EQ(TqMQStatSetBinaryModuleVersion(binary, nullptr, nullptr, &module, version,
                                           sizeof version, path, sizeof path),
            TQERR_NOT_OK);
  // The call just above registered the binary again (its result is still NOT_OK), so this one
  // collides with it.
  StatModule* twice = nullptr;
  EXPECT_EQ(TqMQStatSetBinaryModuleVersion(binary, nullptr, nullptr, &twice, version,
                                           sizeof version, path, sizeof path),
            TQERR_MQSTAT_ALREADY_REGISTERED);
  EXPECT_EQ(TqMQStatUnregisterModule(module), 0u);
  dlclose(z);
}

}  // namespace
}  // namespace NS_TqSys
