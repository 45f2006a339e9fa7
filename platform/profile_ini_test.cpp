// Private-profile reader and writer: files written by hand are read as the rules in
// profile_ini.h say, and edits keep every other byte of the file.
#include "platform/profile_ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// path_ names test.ini in the fixture's temporary directory; tests that never call Write rely on
// that file not existing yet, and WriteCreatesFileButNotDirectoryAndKeepsMode relies on the
// directory holding no other regular file.
class ProfileIni : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/test.ini";
  }

  // Binary mode writes the bytes exactly as given, so "\r\n" endings and a missing final line
  // break reach the file unchanged.
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Reads the file back byte for byte, so the tests can compare the whole text after an edit.
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The default "<def>" tells a key that was not found apart from one whose value is empty. The
  // count returned must equal the length of what was stored.
  std::string Get(const char* section, const char* key, const char* def = "<def>") {
    char buf[256];
    uint32_t n = platform::profileGetString(path_.c_str(), section, key, def, buf, sizeof buf);
    EXPECT_EQ(n, std::strlen(buf));
    return buf;
  }

  tqtest::TempDir tmp_{"profile_ini"};
  std::string dir_;
  std::string path_;
};

// Splits a NUL-separated list. It stops at the count n or at an empty entry, the closing NUL. For
// example, "a\0bc\0\0" with n 5 gives {"a", "bc"}: p moves 0, 2, then 5, and 5 is not below n.
std::vector<std::string> List(const char* buf, uint32_t n) {
  std::vector<std::string> out;
  for (const char* p = buf; p < buf + n && *p != '\0'; p += std::strlen(p) + 1) out.push_back(p);
  return out;
}

using Lines = std::vector<std::string>;

// A file as a person might type it: odd spacing, CRLF, tabs, duplicates, stray lines.
const char kHandWritten[] =
    "orphan=before any section\r\n"
    "  [ Sec One ]  \r\n"
    "\tKey1 =  value 1 \t\r\n"
    "KEY1=second of two\r\n"
    "\r\n"
    "   \r\n"
    "bare line\r\n"
    "empty=\r\n"
    "path = c:\\dir // note\r\n"
    "[other]\n"
    "k=v\n"
    "[SEC ONE]\r\n"
    "late=ignored\r\n"
    "[]\r\n"
    "[ unclosed\r\n"
    "x=1";

// Each check traces one rule of profile_ini.h against kHandWritten. The orphan line before any
// section is never read, the second "[SEC ONE]" is ignored, and "[ unclosed" names the section
// "unclosed".
TEST_F(ProfileIni, ReadsHandWrittenFile) {
  Write(kHandWritten);
  EXPECT_EQ(Get("sec one", "key1"), "value 1");  // case-insensitive, first wins, trimmed
  EXPECT_EQ(Get("  SEC ONE ", " KEY1 "), "value 1");
  EXPECT_EQ(Get("Sec One", "bare line"), "");  // a line without "=" is a key
  EXPECT_EQ(Get("Sec One", "empty"), "");
  EXPECT_EQ(Get("Sec One", "path"), "c:\\dir // note");  // raw: comments are not cut here
  EXPECT_EQ(Get("Sec One", "late"), "<def>");  // the second [SEC ONE] does not count
  EXPECT_EQ(Get("Sec One", "orphan"), "<def>");
  EXPECT_EQ(Get("other", "K"), "v");
  EXPECT_EQ(Get("unclosed", "x"), "1");
  EXPECT_EQ(Get("missing", "k", nullptr), "");

  char buf[512];
  uint32_t n = platform::profileGetSectionNames(path_.c_str(), buf, sizeof buf);
  EXPECT_EQ(List(buf, n), (Lines{"Sec One", "other", "unclosed"}));
  // Each name counts with its NUL: 7+1 for "Sec One", 5+1 for "other" and 8+1 for "unclosed", 24
  // in all. The empty "[]" and the repeated "[SEC ONE]" add nothing. The final NUL is not counted
  // and sits at buf[n].
  EXPECT_EQ(n, 7u + 1 + 5 + 1 + 8 + 1);
  EXPECT_EQ(buf[n], '\0');

  // Only the first [Sec One] counts, up to "[other]". Lines come back trimmed with inner spacing
  // kept, and the two blank lines are dropped.
  n = platform::profileGetSection(path_.c_str(), "SEC one", buf, sizeof buf);
  Lines want{"Key1 =  value 1", "KEY1=second of two", "bare line", "empty=",
             "path = c:\\dir // note"};
  EXPECT_EQ(List(buf, n), want);
  size_t total = 0;
  for (const auto& l : want) total += l.size() + 1;
  EXPECT_EQ(n, total);

  // A missing section gives the empty list: just the two NULs, with count 0.
  n = platform::profileGetSection(path_.c_str(), "nowhere", buf, sizeof buf);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '\0');
}

TEST_F(ProfileIni, CutsValuesAndListsToTheBuffer) {
  Write("[s]\na=abcdefgh\nb=12\n");
  char buf[16];
  std::memset(buf, 'X', sizeof buf);
  // With size 4, three characters and the NUL are stored; buf[4] still holding 'X' shows nothing
  // went past the size.
  EXPECT_EQ(platform::profileGetString(path_.c_str(), "s", "a", "", buf, 4), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'X');
  // A default is cut the same way: size 5 keeps "defa".
  EXPECT_EQ(platform::profileGetString(path_.c_str(), "s", "missing", "defaulttext", buf, 5), 4u);
  EXPECT_STREQ(buf, "defa");
  std::memset(buf, 'X', sizeof buf);
  // Size 0 stores nothing at all, not even a NUL.
  EXPECT_EQ(platform::profileGetString(path_.c_str(), "s", "a", "", buf, 0), 0u);
  EXPECT_EQ(buf[0], 'X');

  // "a=abcdefgh\0b=12\0\0" needs 17; with 12 the list is cut and closed with two NULs.
  std::memset(buf, 'X', sizeof buf);
  uint32_t n = platform::profileGetSection(path_.c_str(), "s", buf, 12);
  // A cut list returns size - 2, here 12 - 2 = 10, not the 11 characters of the one entry that
  // fit.
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::string(buf, 12), std::string("a=abcdefgh\0\0", 12));
  EXPECT_EQ(buf[12], 'X');
  std::memset(buf, 'X', sizeof buf);
  // Size 2 has room only for the two closing NULs, so no entry is stored and the count is 2 - 2 =
  // 0.
  n = platform::profileGetSection(path_.c_str(), "s", buf, 2);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '\0');
  EXPECT_EQ(buf[2], 'X');
}

TEST_F(ProfileIni, MissingOrUnreadableFileGivesDefaults) {
  EXPECT_EQ(Get("s", "k"), "<def>");
  char buf[8];
  EXPECT_EQ(platform::profileGetSectionNames(path_.c_str(), buf, sizeof buf), 0u);
  EXPECT_EQ(buf[0], '\0');
  // A path naming a directory reads like a missing file: the default "d" comes back, count 1.
  std::string asDir = dir_;  // a directory is no INI file
  EXPECT_EQ(platform::profileGetString(asDir.c_str(), "s", "k", "d", buf, sizeof buf), 1u);
}

TEST_F(ProfileIni, WritesKeepTheRestOfTheFile) {
  Write(
      "; header comment\r\n"
      "[Main]\r\n"
      "  Alpha = 1   // keep me\r\n"
      "beta=2\r\n"
      "\r\n"
      "[Tail]\r\n"
      "z=26\r\n");
  // Replace: the line is rewritten, the key keeps the caller's spelling.
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "main", "BETA", "two"));
  // Add: after the section's last line, before the blank line.
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "MAIN", "gamma", "3"));
  // New section at the end.
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "New", "k", "v"));
  // New lines take the file's CRLF ending. The untouched Alpha line keeps its spacing and "// keep
  // me", and [New] is appended after the last section.
  EXPECT_EQ(Read(),
            "; header comment\r\n"
            "[Main]\r\n"
            "  Alpha = 1   // keep me\r\n"
            "BETA=two\r\n"
            "gamma=3\r\n"
            "\r\n"
            "[Tail]\r\n"
            "z=26\r\n"
            "[New]\r\n"
            "k=v\r\n");
  // Delete, and delete of what is not there.
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "main", "alpha", nullptr));
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "main", "nothing", nullptr));
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "nosection", "x", nullptr));
  // Replace a whole section's lines; the blank line before the next section stays.
  const char lines[] = "p=1\0q = 2\0";
  // The array's own terminating NUL closes the list. Entries are written as given ("q = 2" keeps
  // its spaces) in place of Alpha, BETA and gamma.
  ASSERT_TRUE(platform::profileWriteSection(path_.c_str(), "Main", lines));
  // The string literal's terminating NUL supplies the second NUL that ends this one-entry list.
  ASSERT_TRUE(platform::profileWriteSection(path_.c_str(), "Fresh", "only=1\0"));
  EXPECT_EQ(Read(),
            "; header comment\r\n"
            "[Main]\r\n"
            "p=1\r\n"
            "q = 2\r\n"
            "\r\n"
            "[Tail]\r\n"
            "z=26\r\n"
            "[New]\r\n"
            "k=v\r\n"
            "[Fresh]\r\n"
            "only=1\r\n");
  // The spaced line written verbatim reads back as key q with value 2.
  EXPECT_EQ(Get("main", "q"), "2");
}

// The last line gets the file's "\n" ending before the new key goes after it.
TEST_F(ProfileIni, WritesIntoFilesWithoutFinalLineBreak) {
  Write("[a]\nx=1");
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "a", "y", "2"));
  EXPECT_EQ(Read(), "[a]\nx=1\ny=2\n");
  // A lone header without a line break is closed the same way.
  Write("[a]");
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "a", "y", "2"));
  EXPECT_EQ(Read(), "[a]\ny=2\n");
  // Every "x" of the first [a] is matched regardless of case ("X") and removed; [b]'s x is kept.
  Write("[a]\nx=1\nx=2\n[b]\nx=3\n");
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "a", "X", nullptr));
  EXPECT_EQ(Read(), "[a]\n[b]\nx=3\n");  // every duplicate goes, so the key is gone
}

TEST_F(ProfileIni, WriteCreatesFileButNotDirectoryAndKeepsMode) {
  // A new file gets "\n" line endings.
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "s", "k", "v"));
  EXPECT_EQ(Read(), "[s]\nk=v\n");
  std::string deep = dir_ + "/no/such/dir.ini";
  // A missing directory is not created, and the write fails.
  EXPECT_FALSE(platform::profileWriteString(deep.c_str(), "s", "k", "v"));

  // The 0640 mode must survive the file being replaced.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(platform::profileWriteString(path_.c_str(), "s", "k", "w"));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

// Each write below must fail; the final Read shows the file was left as it was.
TEST_F(ProfileIni, RefusesWhatWouldNotReadBack) {
  Write("[s]\nk=v\n");
  // A line break in the value would start a line of its own, here a new section.
  EXPECT_FALSE(platform::profileWriteString(path_.c_str(), "s", "k", "v\n[evil]\nx=1"));
  EXPECT_FALSE(platform::profileWriteString(path_.c_str(), "s\r\n[x]", "k", "v"));
  EXPECT_FALSE(platform::profileWriteString(path_.c_str(), "s", "k\nx", "v"));
  EXPECT_FALSE(platform::profileWriteString(path_.c_str(), "s", "[evil]", "v"));
  EXPECT_FALSE(platform::profileWriteString(path_.c_str(), "s", "a=b", "v"));
  // A "]" in a section name would end the name early when read back.
  EXPECT_FALSE(platform::profileWriteString(path_.c_str(), "s]x", "k", "v"));
  EXPECT_FALSE(platform::profileWriteSection(path_.c_str(), "s]x", "a=1\0"));
  // An empty section name is refused too.
  EXPECT_FALSE(platform::profileWriteString(path_.c_str(), "", "k", "v"));
  // writeSection checks every entry like a key: "[evil]" starts with "[".
  EXPECT_FALSE(platform::profileWriteSection(path_.c_str(), "s", "a=1\0[evil]\0"));
  // A line break inside one entry is refused as well.
  EXPECT_FALSE(platform::profileWriteSection(path_.c_str(), "s", "a=1\nb=2\0"));
  EXPECT_EQ(Read(), "[s]\nk=v\n");
}

TEST(ProfileFullPath, ResolvesRelativeAndBackslashNames) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string base = cwd;
  // The base ends in exactly one "/", so the root directory is not doubled to "//".
  if (base != "/") base += "/";
  // The last three cases show that a doubled separator collapses, ".." at the root stays at the
  // root, and a trailing "/" is kept.
  struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"a.ini", base + "a.ini"},
      {".\\a.ini", base + "a.ini"},
      {"newdir\\sub\\x.ini", base + "newdir/sub/x.ini"},
      {"/x/./y/../z.ini", "/x/z.ini"},
      {"\\x\\\\y.ini", "/x/y.ini"},
      {"/../../a", "/a"},
      {"/d/", "/d/"},
  };
  char buf[4096];
  for (const auto& c : cases) {
    uint32_t n = platform::fullPathName(c.in, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), c.want) << c.in;
    EXPECT_EQ(n, c.want.size()) << c.in;
  }
  // "/abc" needs 4 characters plus the NUL, so 5 is returned and nothing is stored in the 4-byte
  // buffer.
  EXPECT_EQ(platform::fullPathName("/abc", buf, 4), 5u);  // too small: the size needed
  EXPECT_EQ(platform::fullPathName("", buf, sizeof buf), 0u);
}

}  // namespace
