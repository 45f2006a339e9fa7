/*
 * Tests the file helpers in a temporary directory. It injects a disk that fills after a set number
 * of bytes by copying the system table, replacing only its write, and installing the copy with
 * setFileOps. Each fault test restores the system table before reading the result back, and
 * TearDown restores it as well.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/profile_ini.h"
#include "testing/temp_dir.h"

namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(File, MakeDirectoriesMakesEveryMissingLevel) {
  tqtest::TempDir dir;
  // A doubled slash and a trailing slash exercise both skips in makeDirectories.
  std::string deep = dir.file("a/b//c/");
  EXPECT_EQ(platform::makeDirectories(deep.c_str()), 0);
  EXPECT_TRUE(isDir(dir.file("a/b/c")));
  // Again: everything exists.
  EXPECT_EQ(platform::makeDirectories(deep.c_str()), 0);
  // A file in the way.
  dir.write("f", "x");
  // mkdir of "f" fails with EEXIST on the plain file, which makeDirectories reports as ENOTDIR.
  EXPECT_EQ(platform::makeDirectories(dir.file("f/g").c_str()), ENOTDIR);
  EXPECT_EQ(platform::makeDirectories(""), EINVAL);
}

TEST(File, AppendWritesAfterWhatIsThere) {
  tqtest::TempDir dir;
  std::string path = dir.file("log");
  ASSERT_TRUE(platform::fileAppend(path.c_str(), "ab", 2));
  ASSERT_TRUE(platform::fileAppend(path.c_str(), "cd", 2));
  EXPECT_EQ(tqtest::TempDir::read(path), "abcd");
  ASSERT_EQ(platform::fileRename(path.c_str(), dir.file("log2").c_str()), 0);
  EXPECT_EQ(tqtest::TempDir::read(dir.file("log2")), "abcd");
  EXPECT_EQ(platform::fileRemove(dir.file("log2").c_str()), 0);
  EXPECT_NE(access(dir.file("log2").c_str(), F_OK), 0);
}

TEST(File, OpenedFilesAreClosedOnExec) {
  tqtest::TempDir dir;
  int fd = platform::fileOpen(dir.file("x").c_str(), O_WRONLY | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  FILE* f = platform::fileOpenStream(dir.file("x").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
}

// A disk that fills up after a few bytes: every write past the limit fails with ENOSPC.
struct FullDisk {
  static inline size_t left = 0;
  static ssize_t write(int fd, const void* data, size_t size) {
    if (left == 0) {
      errno = ENOSPC;
      return -1;
    }
    // Only what is left gets written, so fileWriteAll sees a short write and then ENOSPC: with 3
    // left, "abcdef" writes "abc" and fails.
    size_t n = size < left ? size : left;
    left -= n;
    return ::write(fd, data, n);
  }
};

class FileFault : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copied table lives in the fixture, so it outlives its installation for the whole test.
    ops_ = platform::systemFileOps();
    ops_.write = &FullDisk::write;
  }
  void TearDown() override { platform::setFileOps(nullptr); }
  platform::FileOps ops_;
};

TEST_F(FileFault, ShortWritesGoOnUntilTheDiskIsFull) {
  tqtest::TempDir dir;
  platform::setFileOps(&ops_);
  FullDisk::left = 3;
  errno = 0;
  EXPECT_FALSE(platform::fileAppend(dir.file("f").c_str(), "abcdef", 6));
  EXPECT_EQ(errno, ENOSPC);
  platform::setFileOps(nullptr);
  EXPECT_EQ(tqtest::TempDir::read(dir.file("f")), "abc");
}

TEST_F(FileFault, ProfileFileKeepsItsTextWhenTheRewriteFails) {
  tqtest::TempDir dir;
  std::string path = dir.write("app.ini", "[s]\nk=old\n");
  platform::setFileOps(&ops_);
  // Four bytes let the rewrite start but not finish; the expected old text shows the file was left
  // as it was.
  FullDisk::left = 4;
  EXPECT_FALSE(platform::profileWriteString(path.c_str(), "s", "k", "new"));
  platform::setFileOps(nullptr);
  EXPECT_EQ(tqtest::TempDir::read(path), "[s]\nk=old\n");
}

TEST(FileOps, SetReturnsThePreviousTable) {
  platform::FileOps ops = platform::systemFileOps();
  // The system table reads back as null, so the first swap gives null and the second gives back
  // the copy.
  EXPECT_EQ(platform::setFileOps(&ops), nullptr);
  EXPECT_EQ(platform::setFileOps(nullptr), &ops);
  EXPECT_EQ(platform::setFileOps(nullptr), nullptr);
}

}  // namespace
