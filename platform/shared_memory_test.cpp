#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(SharedMemory, CreateIsExclusiveAndPrivateToTheUser) {
  std::string name = "Global\\tq_shm_test_" + std::to_string(getpid());
  EXPECT_EQ(platform::sharedMemoryPosixName(name.c_str()),
            "/tq_shm_test_" + std::to_string(getpid()));
  mode_t old = umask(0);
  platform::SharedMemory shm;
  bool existed = true;
  int err = platform::sharedMemoryCreate(name.c_str(), 4096, &shm, &existed);
  umask(old);
  ASSERT_EQ(err, 0) << std::strerror(err);
  EXPECT_FALSE(existed);
  struct stat st;
  ASSERT_EQ(fstat(shm.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  static_cast<char*>(shm.view)[100] = 'x';

  platform::SharedMemory again;
  EXPECT_EQ(platform::sharedMemoryCreate(name.c_str(), 4096, &again, &existed), EEXIST);
  EXPECT_TRUE(existed);

  // Another handle by name sees the same bytes; a larger view than the object is refused.
  platform::SharedMemory other;
  ASSERT_EQ(platform::sharedMemoryOpen(name.c_str(), 4096, &other), 0);
  EXPECT_EQ(static_cast<char*>(other.view)[100], 'x');
  EXPECT_EQ(platform::sharedMemoryOpen(name.c_str(), 8192, &again), EINVAL);

  EXPECT_TRUE(platform::sharedMemoryMappedHere(name.c_str()));
  EXPECT_FALSE(platform::sharedMemoryMappedHere((name + "x").c_str()));
  EXPECT_EQ(platform::sharedMemoryUnlink(name.c_str()), 0);
  EXPECT_EQ(platform::sharedMemoryOpen(name.c_str(), 4096, &again), ENOENT);
  EXPECT_EQ(static_cast<char*>(other.view)[100], 'x');  // views outlive the name
  platform::sharedMemoryClose(&other);
  platform::sharedMemoryClose(&shm);
}

}  // namespace
