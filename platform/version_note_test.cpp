/*
 * Tests the version-note reader against four inputs: the note this program embeds, a system
 * library without a note, hand-built entry buffers and a stack address. The program's own note is
 * reached through the address of a local function. Keys must match exactly, including the language
 * part, and reads stop at the given size.
 */
#include "platform/version_note.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/process_info.h"

// This test program's own note: the second language's FileVersion, US English SpecialBuild.
TQ_VERSION_NOTE(TQ_VERSION_ENTRY("/StringFileInfo/041904b0/FileVersion", "3.4.5")
                    TQ_VERSION_ENTRY("/StringFileInfo/040904b0/SpecialBuild", "beta"));

namespace platform {
namespace {

void inThisProgram() {}

TEST(VersionNote, ReadFromTheModuleOfAnAddress) {
  std::string entries;
  // The address of a function in this program selects the executable's own image.
  ASSERT_TRUE(moduleVersionNote(reinterpret_cast<const void*>(&inThisProgram), &entries));
  EXPECT_STREQ(versionNoteValue(entries.data(), entries.size(),
                                "/StringFileInfo/041904b0/FileVersion"),
               "3.4.5");
  EXPECT_STREQ(versionNoteValue(entries.data(), entries.size(),
                                "/StringFileInfo/040904b0/SpecialBuild"),
               "beta");
  // This key exists only under the other language code, so the lookup must fail.
  EXPECT_EQ(versionNoteValue(entries.data(), entries.size(),
                             "/StringFileInfo/040904b0/FileVersion"),
            nullptr);

  // A library of the system without the note.
  void* z = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(z, nullptr);
  std::string none;
  // The module is found by the address of its function, but it carries no note, so the result is
  // false.
  EXPECT_FALSE(moduleVersionNote(dlsym(z, "zlibVersion"), &none));
  std::string zpath;
  EXPECT_TRUE(moduleFilePath(dlsym(z, "zlibVersion"), &zpath));
  EXPECT_NE(zpath.find("libz.so"), std::string::npos) << zpath;
  EXPECT_EQ(zpath[0], '/');
  dlclose(z);
}

TEST(VersionNote, ValuesAreReadWithinTheEntries) {
  // The literal holds 12 bytes with its implicit final NUL, so a size of 11 leaves v2
  // unterminated.
  const char entries[] = "k1\0v1\0k2\0v2";  // the last value lacks its NUL within 11 bytes
  EXPECT_STREQ(versionNoteValue(entries, 11, "k1"), "v1");
  EXPECT_EQ(versionNoteValue(entries, 11, "k2"), nullptr);
  // With 4 bytes, k1's NUL sits at index 2 and v1 has no NUL within the size, so nothing is
  // returned.
  EXPECT_EQ(versionNoteValue(entries, 4, "k1"), nullptr);
  EXPECT_EQ(versionNoteValue(entries, 0, "k1"), nullptr);
  EXPECT_EQ(versionNoteValue(nullptr, 5, "k1"), nullptr);
}

TEST(VersionNote, ModulePathAndHandle) {
  std::string path, exe;
  ASSERT_TRUE(moduleFilePath(reinterpret_cast<const void*>(&inThisProgram), &path));
  ASSERT_TRUE(executablePath(&exe));
  EXPECT_EQ(path, exe);
  EXPECT_NE(moduleHandle(reinterpret_cast<const void*>(&inThisProgram)), nullptr);
  int onTheStack = 0;
  // No loaded module contains a stack address, so every lookup below fails.
  EXPECT_EQ(moduleHandle(&onTheStack), nullptr);
  EXPECT_FALSE(moduleFilePath(&onTheStack, &path));
  EXPECT_FALSE(moduleVersionNote(&onTheStack, &path));
}

}  // namespace
}  // namespace platform
