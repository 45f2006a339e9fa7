/*
 * Each test makes its own slot named after the process id and checks one property through the
 * public calls: whole and cut messages, keeping a live name and taking over a dead one, the
 * sender's pid across fork, names confined to the directory, and a writer timing out on a full
 * queue.
 */
#include "platform/mailslot.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The pid suffix keeps test processes running at once from sharing a name.
std::string slotName(const char* what) {
  return std::string("tq_slot_test_") + what + "_" + std::to_string(getpid());
}

TEST(Mailslot, CarriesWholeMessagesAndReportsCutOnes) {
  std::string name = slotName("msgs");
  platform::Mailslot slot;
  ASSERT_EQ(platform::mailslotCreate(name.c_str(), &slot), 0);
  struct stat st;
  ASSERT_EQ(lstat(slot.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The chmod after bind gives the socket file mode 0600 whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  platform::MailslotWriter w;
  ASSERT_EQ(platform::mailslotOpen(name.c_str(), &w), 0);
  size_t written = 0;
  ASSERT_EQ(platform::mailslotWrite(&w, "hello", 5, &written, 1000), 0);
  EXPECT_EQ(written, 5u);
  char big[100];
  std::memset(big, 'b', sizeof big);
  ASSERT_EQ(platform::mailslotWrite(&w, big, sizeof big, &written, 1000), 0);

  char buf[48];
  size_t got = 0;
  ASSERT_EQ(platform::mailslotRead(&slot, buf, sizeof buf, &got, 1000), 0);
  EXPECT_EQ(std::string(buf, got), "hello");
  ASSERT_EQ(platform::mailslotRead(&slot, buf, sizeof buf, &got, 1000), 0);
  EXPECT_EQ(got, 100u);  // cut to 48, full length reported
  // A time-out of 0 looks once; 30 waits and still finds nothing, both ETIMEDOUT.
  EXPECT_EQ(platform::mailslotRead(&slot, buf, sizeof buf, &got, 0), ETIMEDOUT);
  EXPECT_EQ(platform::mailslotRead(&slot, buf, sizeof buf, &got, 30), ETIMEDOUT);

  platform::mailslotCloseWriter(&w);
  platform::mailslotClose(&slot);
  EXPECT_NE(lstat(slot.path.c_str(), &st), 0);
  // The file is gone, so connect fails with ENOENT; ECONNREFUSED is accepted as well.
  int err = platform::mailslotOpen(name.c_str(), &w);
  EXPECT_TRUE(err == ENOENT || err == ECONNREFUSED) << err;
}

TEST(Mailslot, LiveNameIsKeptStaleNameIsTakenOver) {
  std::string name = slotName("stale");
  platform::Mailslot first, second;
  ASSERT_EQ(platform::mailslotCreate(name.c_str(), &first), 0);
  // A live server keeps the name; the failing create closes the socket it made for second.
  EXPECT_EQ(platform::mailslotCreate(name.c_str(), &second), EEXIST);

  // A server that died: its socket is gone, its file stays.
  close(first.fd);
  // Closing the descriptor without mailslotClose leaves the socket file in place, as a dead server
  // would.
  first.fd = -1;
  platform::MailslotWriter w;
  EXPECT_EQ(platform::mailslotOpen(name.c_str(), &w), ECONNREFUSED);
  // The leftover file is now stale: the create removes it and binds again.
  ASSERT_EQ(platform::mailslotCreate(name.c_str(), &second), 0);
  ASSERT_EQ(platform::mailslotOpen(name.c_str(), &w), 0);
  size_t n;
  EXPECT_EQ(platform::mailslotWrite(&w, "x", 1, &n, 1000), 0);
  platform::mailslotCloseWriter(&w);
  platform::mailslotClose(&second);
}

TEST(Mailslot, ReaderLearnsTheWritersProcess) {
  std::string name = slotName("pid");
  platform::Mailslot slot;
  ASSERT_EQ(platform::mailslotCreate(name.c_str(), &slot), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::MailslotWriter w;
    size_t n = 0;
    int err = platform::mailslotOpen(name.c_str(), &w);
    if (!err) err = platform::mailslotWrite(&w, "from child", 10, &n, 1000);
    // _exit skips the exit handlers and destructors the child inherited from the test process.
    _exit(err ? 1 : 0);
  }
  char buf[48];
  size_t got = 0;
  uint32_t sender = 0;
  ASSERT_EQ(platform::mailslotRead(&slot, buf, sizeof buf, &got, 10000, &sender), 0);
  EXPECT_EQ(std::string(buf, got), "from child");
  // The pid comes from the kernel's credentials, so it must be the child's own.
  EXPECT_EQ(sender, static_cast<uint32_t>(child));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Our own writes carry our own id.
  platform::MailslotWriter w;
  ASSERT_EQ(platform::mailslotOpen(name.c_str(), &w), 0);
  size_t n = 0;
  ASSERT_EQ(platform::mailslotWrite(&w, "x", 1, &n, 1000), 0);
  ASSERT_EQ(platform::mailslotRead(&slot, buf, sizeof buf, &got, 1000, &sender), 0);
  EXPECT_EQ(sender, static_cast<uint32_t>(getpid()));
  platform::mailslotCloseWriter(&w);
  platform::mailslotClose(&slot);
}

TEST(Mailslot, NamesCannotLeaveTheDirectory) {
  platform::Mailslot slot;
  platform::MailslotWriter w;
  for (const char* bad : {"", "a/b", "../etc", "a b", "x\\y"}) {
    EXPECT_FALSE(platform::isValidMailslotName(bad)) << bad;
    EXPECT_EQ(platform::mailslotCreate(bad, &slot), EINVAL) << bad;
    EXPECT_EQ(platform::mailslotOpen(bad, &w), EINVAL) << bad;
  }
  EXPECT_TRUE(platform::isValidMailslotName("lrpcqserv_4001"));
  // 80 is the longest accepted name; 81 is rejected by the length check.
  EXPECT_TRUE(platform::isValidMailslotName(std::string(80, 'a').c_str()));
  EXPECT_FALSE(platform::isValidMailslotName(std::string(81, 'a').c_str()));
}

TEST(Mailslot, FullQueueMakesTheWriterWaitThenTimeOut) {
  std::string name = slotName("full");
  platform::Mailslot slot;
  ASSERT_EQ(platform::mailslotCreate(name.c_str(), &slot), 0);
  platform::MailslotWriter w;
  ASSERT_EQ(platform::mailslotOpen(name.c_str(), &w), 0);
  char msg[48] = {};
  size_t n = 0;
  int err = 0;
  int sent = 0;
  while ((err = platform::mailslotWrite(&w, msg, sizeof msg, &n, 20)) == 0 && sent < 100000) ++sent;
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_GT(sent, 0);
  size_t got;
  // Taking one message frees room, so the next write gets through.
  ASSERT_EQ(platform::mailslotRead(&slot, msg, sizeof msg, &got, 0), 0);
  EXPECT_EQ(platform::mailslotWrite(&w, msg, sizeof msg, &n, 1000), 0);
  platform::mailslotCloseWriter(&w);
  platform::mailslotClose(&slot);
}

}  // namespace
