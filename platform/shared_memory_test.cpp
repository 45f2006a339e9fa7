/*
 * Checks the shared memory layer against the real /dev/shm: exclusive creation with mode 0600
 * under any umask, opening by name with its size check, and unlinking that leaves views readable.
 * It also covers prefaulting of exactly the requested pages and the flock hold protocol, including
 * a name that comes to stand for a new object. Names carry the process id so that concurrent runs
 * do not collide.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(SharedMemory, CreateIsExclusiveAndPrivateToTheUser) {
  std::string name = "Global\\tq_shm_test_" + std::to_string(getpid());
  EXPECT_EQ(platform::sharedMemoryPosixName(name.c_str()),
            "/tq_shm_test_" + std::to_string(getpid()));
  // With umask 0, the 0600 seen below can only come from the explicit fchmod.
  mode_t old = umask(0);
  platform::SharedMemory shm;
  // existed starts true so the test sees creation clear it.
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
  // A 4096-byte object asked for 8192 bytes is refused before mapping.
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

namespace {

// The pages of the range are in the view afterwards (mincore), and only those: the rest of
// the object has not been touched.
TEST(SharedMemory, PrefaultMapsTheRangeOnly) {
  std::string name = "Global\\tq_shm_fault_" + std::to_string(getpid());
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // 64 whole pages and 100 bytes make a 65-page view, hence 65 entries for mincore.
  const size_t size = 64 * page + 100;  // the last page partly beyond the object's end
  platform::SharedMemory shm;
  ASSERT_EQ(platform::sharedMemoryCreate(name.c_str(), size, &shm, nullptr), 0);
  auto resident = [&] {
    std::vector<unsigned char> in(65);
    EXPECT_EQ(mincore(shm.view, size, in.data()), 0);
    std::string map;
    // mincore gives one byte per page, and its low bit means resident.
    for (unsigned char c : in) map += (c & 1) ? '1' : '0';
    return map;
  };
  ASSERT_EQ(resident(), std::string(65, '0'));
  EXPECT_EQ(platform::sharedMemoryPrefault(&shm, 2 * page + 5, page, true), 0);
  EXPECT_EQ(platform::sharedMemoryPrefault(&shm, 60 * page, 100 * page, false), 0);
  // Pages 2 and 3 come from the first call (offset 2*page+5, one page long), and pages 60 to 64
  // come from the second, clamped at the view's end.
  EXPECT_EQ(resident(), "0011" + std::string(56, '0') + "11111");
  // An offset equal to the size lies outside the view.
  EXPECT_EQ(platform::sharedMemoryPrefault(&shm, size, 1, true), EINVAL);
  platform::sharedMemoryClose(&shm);
  EXPECT_EQ(platform::sharedMemoryUnlink(name.c_str()), 0);
}

TEST(SharedMemoryHold, TheLastHolderKnowsItAndAReplacedNameIsNoticed) {
  const std::string n = "Global\\tq_shm_hold_" + std::to_string(getpid());
  platform::SharedMemory a, b;
  bool existed = false;
  ASSERT_EQ(platform::sharedMemoryCreate(n.c_str(), 64, &a, &existed), 0);
  ASSERT_EQ(platform::sharedMemoryHoldShared(&a, n.c_str()), 0);
  ASSERT_EQ(platform::sharedMemoryOpenOwn(n.c_str(), 64, &b), 0);
  ASSERT_EQ(platform::sharedMemoryHoldShared(&b, n.c_str()), 0);
  // b's shared hold stops a from going exclusive, and a's shared hold is taken back on the way.
  EXPECT_FALSE(platform::sharedMemoryTryHoldExclusive(&a));
  EXPECT_EQ(platform::sharedMemoryHoldShared(&a, n.c_str()), 0);  // taken back
  platform::sharedMemoryClose(&b);
  // Closing b's descriptor releases its lock, which leaves a as the last holder.
  EXPECT_TRUE(platform::sharedMemoryTryHoldExclusive(&a));
  // The name now stands for another object: a hold on the old one is refused.
  ASSERT_EQ(platform::sharedMemoryUnlink(n.c_str()), 0);
  platform::SharedMemory c;
  ASSERT_EQ(platform::sharedMemoryCreate(n.c_str(), 64, &c, &existed), 0);
  // The name's inode now differs from a's, so the hold is refused.
  EXPECT_EQ(platform::sharedMemoryHoldShared(&a, n.c_str()), ENOENT);
  size_t size = 0;
  EXPECT_EQ(platform::sharedMemoryObjectSize(&c, &size), 0);
  EXPECT_EQ(size, 64u);
  // c's object is 64 bytes, so a 128-byte view is refused and c keeps its view.
  EXPECT_EQ(platform::sharedMemoryRemap(&c, 128), EINVAL);
  platform::sharedMemoryClose(&a);
  platform::sharedMemoryClose(&c);
  platform::sharedMemoryUnlink(n.c_str());
}

}  // namespace
