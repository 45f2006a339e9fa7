/*
 * Loads the library in a forked child, so the process name table starts fresh, after claiming
 * "TqLRPC" there first. The child loads, uses and unloads the library, then reports through its
 * exit code which step failed or which names are still claimed. The parent checks that exit code
 * and counts the duplicate-load reports in the child's redirected stderr.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "TqSysExt.h"
#include "platform/process_atoms.h"
#include "testing/temp_dir.h"

namespace {

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  // Each search resumes one byte past the previous hit, so overlapping occurrences are counted
  // too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// In a fresh process (its own name table) another module holds "TqLRPC" when the library is
// opened: that one name is reported, the library still works, and unloading it gives back
// exactly the names it claimed.
TEST(SysExtModule, SecondCopyOfAComponentIsReportedAndKeepsForeignNames) {
  tqtest::TempDir dir;
  const std::string errFile = dir.file("stderr.txt");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(10);
    // Sends the child's stderr to the file so the parent can read the library's report.
    dup2(fd, 2);
    int held = -1;
    // Holding the name before dlopen makes the library's own claim of it collide.
    if (platform::processAtomAdd("TqLRPC", &held) != platform::AtomAddResult::kAdded) _exit(11);
    void* lib = dlopen(TQ_SYSEXT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) _exit(12);
    using CreateEnv = TqErr (*)(TqVMEnvironment**);
    using FreeEnv = TqErr (*)(TqVMEnvironment*);
    auto create = reinterpret_cast<CreateEnv>(dlsym(lib, "TqVMCreateEnvironment"));
    auto release = reinterpret_cast<FreeEnv>(dlsym(lib, "TqVMFreeEnvironment"));
    if (!create || !release) _exit(13);
    TqVMEnvironment* env = nullptr;
    // Creating and freeing an environment shows the library still works after the collision.
    if (create(&env) != 0 || !env) _exit(14);
    release(env);
    if (dlclose(lib) != 0) _exit(15);
    int atom = -1;
    // kExists means the name this process claimed survived the unload, while kAdded for the other
    // two names shows the library released them.
    if (platform::processAtomAdd("TqLRPC", &atom) != platform::AtomAddResult::kExists) _exit(16);
    if (platform::processAtomAdd("TqACL", &atom) != platform::AtomAddResult::kAdded) _exit(17);
    if (platform::processAtomAdd("TqVM", &atom) != platform::AtomAddResult::kAdded) _exit(18);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Each failing step exits with its own code from 10 to 18, so the code names the step.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string err = tqtest::TempDir::read(errFile);
  EXPECT_EQ(countOf(err, "Module has already been loaded"), 1) << err;
  // Checks that the single report carries "TqLRPC" as its title.
  EXPECT_EQ(countOf(err, "TqLRPC: Module has already been loaded"), 1) << err;
}

}  // namespace
