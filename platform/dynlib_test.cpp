/*
 * Tests how plug-in names map to shared-object file names. It also tests loading, symbol lookup
 * limited to the library's own exports, and pinning, using copies of the system's zlib under
 * plug-in names in a temporary directory. Each load test finds the real zlib file through the
 * loader's link map, copies it and drops its own handle before loading the copies.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include "testing/temp_dir.h"

namespace platform {
namespace {

TEST(Dynlib, PluginNamesMapToSharedObjects) {
  using V = std::vector<std::string>;
  EXPECT_EQ(dynlibCandidates("TqSys.dll"), (V{"libTqSys.so", "TqSys.so"}));
  EXPECT_EQ(dynlibCandidates("TqDBODBC.DLL"), (V{"libTqDBODBC.so", "TqDBODBC.so"}));
  EXPECT_EQ(dynlibCandidates("/opt/tq/mods/Extra.dll"),
            (V{"/opt/tq/mods/libExtra.so", "/opt/tq/mods/Extra.so"}));
  EXPECT_EQ(dynlibCandidates("libplain.so"), (V{"libplain.so"}));
  EXPECT_EQ(dynlibCandidates("TqDBODBC"), (V{"libTqDBODBC.so", "TqDBODBC.so"}));
  EXPECT_EQ(dynlibCandidates("/opt/tq/Extra"), (V{"/opt/tq/libExtra.so", "/opt/tq/Extra.so"}));
  EXPECT_EQ(dynlibCandidates("/opt/t.q/Extra"), (V{"/opt/t.q/libExtra.so", "/opt/t.q/Extra.so"}));
  EXPECT_EQ(dynlibCandidates("/opt/tq/"), (V{"/opt/tq/"}));
  EXPECT_EQ(dynlibCandidates(".dll"), (V{".dll"}));
  EXPECT_TRUE(dynlibCandidates("").empty());
  EXPECT_TRUE(dynlibCandidates(nullptr).empty());
}

// Copies of a real library under the plug-in file names, loaded by their ".dll" names.
TEST(Dynlib, LoadsTheFirstCandidateThatExists) {
  void* z = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(z, nullptr);
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(z, RTLD_DI_LINKMAP, &map), 0);
  // l_name is the path the loader resolved libz.so.1 to, so copy_file gets a real file rather than
  // a soname.
  std::string real = map->l_name;
  dlclose(z);

  tqtest::TempDir tmp("tqdynlib");
  std::string dir = tmp.path();
  std::filesystem::copy_file(real, dir + "/libplug.so");
  // Only libplug.so and second.so exist: "plug.dll" loads through its first candidate,
  // "second.dll" falls through to its second.
  std::filesystem::copy_file(real, dir + "/second.so");

  std::string error;
  void* plug = dynlibLoad((dir + "/plug.dll").c_str(), &error);
  ASSERT_NE(plug, nullptr) << error;
  EXPECT_NE(dynlibSymbol(plug, "zlibVersion", &error), nullptr);
  // malloc is defined in the C library, a dependency that dlsym also searches; dynlibSymbol
  // rejects it because the defining link map is not the plug-in's.
  EXPECT_EQ(dynlibSymbol(plug, "malloc", &error), nullptr) << "a dependency's export";
  EXPECT_EQ(dynlibSymbol(plug, "NoSuchExport", &error), nullptr);
  EXPECT_NE(error.find("NoSuchExport"), std::string::npos) << error;
  dynlibFree(plug);

  void* bare = dynlibLoad((dir + "/plug").c_str(), &error);
  EXPECT_NE(bare, nullptr) << error;
  dynlibFree(bare);

  void* second = dynlibLoad((dir + "/second.dll").c_str(), &error);
  EXPECT_NE(second, nullptr) << error;
  dynlibFree(second);

  EXPECT_EQ(dynlibLoad((dir + "/none.dll").c_str(), &error), nullptr);
  // The error is the loader's message for the last candidate tried, none.so.
  EXPECT_NE(error.find("none.so"), std::string::npos) << error;
  dynlibFree(nullptr);
}

// A pinned library stays mapped after its last handle is released; an address outside every
// library pins nothing.
TEST(Dynlib, APinnedLibraryOutlivesItsLastRelease) {
  void* z = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(z, nullptr);
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(z, RTLD_DI_LINKMAP, &map), 0);
  tqtest::TempDir tmp("tqdynpin");
  std::string copy = tmp.path() + "/libpinned.so";
  std::string loose = tmp.path() + "/libloose.so";
  std::filesystem::copy_file(map->l_name, copy);
  std::filesystem::copy_file(map->l_name, loose);
  dlclose(z);

  std::string error;
  void* pinned = dynlibLoad(copy.c_str(), &error);
  ASSERT_NE(pinned, nullptr) << error;
  void* version = dynlibSymbol(pinned, "zlibVersion", &error);
  ASSERT_NE(version, nullptr) << error;
  EXPECT_TRUE(dynlibPinOwner(version, &error)) << error;
  dynlibFree(pinned);
  // RTLD_NOLOAD returns a handle only while the file is still mapped; this check's own reference
  // is never released.
  EXPECT_NE(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still mapped";

  void* other = dynlibLoad(loose.c_str(), &error);
  ASSERT_NE(other, nullptr) << error;
  dynlibFree(other);
  // Without a pin, the last dlclose unmaps the copy, so the same check gives null.
  EXPECT_EQ(dlopen(loose.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "unpinned: unmapped";

  int onTheStack = 0;
  // A stack address lies in no loaded library's mapping, so dladdr fails and nothing is pinned.
  EXPECT_FALSE(dynlibPinOwner(&onTheStack, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(dynlibPinOwner(nullptr, nullptr));
}

}  // namespace
}  // namespace platform
