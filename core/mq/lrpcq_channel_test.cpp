// Channels through the exported functions, both ends in one process: the handshake, the
// server's checks of what a request names, and the objects a connect leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TqSys.h"
#include "core/mq/lrpcq_channel.h"
#include "core/testing/mq.h"
#include "platform/mailslot.h"
#include "platform/named_event.h"

namespace {

std::string serverName(const char* what) {
  return std::string("tq_lrpcq_test_") + what + "_" + std::to_string(getpid());
}

// /dev/shm entries whose names start with prefix.
std::vector<std::string> shmEntries(const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir("/dev/shm");
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(e->d_name);
  closedir(d);
  return out;
}

class LrpcqChannelTest : public ::testing::Test {
 protected:
  void StartServer(const char* what) {
    name_ = serverName(what);
    ASSERT_EQ(TqLRPCQCreateServer(name_.c_str(), &server_), 0u);
  }
  void TearDown() override {
    if (listener_.joinable()) listener_.join();
    for (LrpcqChannel* c : {client_, accepted_})
      if (c) TqLRPCQFree(c);
    if (server_) TqLRPCQFreeServer(server_);
  }
  // Accepts one channel on a thread while the client connects.
  void Connect(uint32_t bufferSize = 4096) {
    listenResult_ = 1;
    listener_ = std::thread([this] { listenResult_ = TqLRPCQListen(server_, &accepted_, 60000); });
    ASSERT_EQ(TqLRPCQCreate(&client_), 0u);
    ASSERT_EQ(TqLRPCQSetBufferSize(client_, bufferSize), 0u);
    ASSERT_EQ(TqLRPCQConnect(client_, name_.c_str(), 60000), 0u);
    listener_.join();
    ASSERT_EQ(listenResult_, 0u);
    ASSERT_NE(accepted_, nullptr);
  }
  static std::string ReadText(LrpcqChannel* c, uint32_t timeout = 60000) {
    char buf[256];
    uint32_t size = sizeof buf;
    TqErr err = TqLRPCQReadBuffer(c, buf, &size, timeout);
    return err ? "err " + std::to_string(err) : std::string(buf, size);
  }

  mqtest::LogCapture log_;
  std::string name_;
  LrpcqServer* server_ = nullptr;
  LrpcqChannel* client_ = nullptr;
  LrpcqChannel* accepted_ = nullptr;
  std::thread listener_;
  TqErr listenResult_ = 0;
};

TEST_F(LrpcqChannelTest, HandshakeExchangeAndClose) {
  StartServer("basic");
  Connect();
  EXPECT_TRUE(log_.logged({"Server succesfully opened channel ", " size 4096"}));
  // Nobody can find the channel's objects by name once it is open.
  std::string channelName = client_->name();
  ASSERT_EQ(channelName.rfind("Global\\0", 0), 0u);
  EXPECT_TRUE(shmEntries(channelName.substr(7)).empty());
  // The server's side knows which process asked for the channel; the client's side knows none.
  uint32_t pid = 1;
  ASSERT_EQ(TqLRPCQGetPeerProcessId(accepted_, &pid), 0u);
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  ASSERT_EQ(TqLRPCQGetPeerProcessId(client_, &pid), 0u);
  EXPECT_EQ(pid, 0u);

  ASSERT_EQ(TqLRPCQWrite(client_, "ping", 4, 1000), 0u);
  EXPECT_EQ(ReadText(accepted_), "ping");
  ASSERT_EQ(TqLRPCQWrite(accepted_, "pong", 4, 1000), 0u);
  EXPECT_EQ(ReadText(client_), "pong");

  EXPECT_EQ(TqLRPCQConnect(client_, name_.c_str(), 1000), TQERR_LRPCQ_ALREADY_CONNECTED);
  ASSERT_EQ(TqLRPCQWrite(client_, "still", 5, 1000), 0u);
  EXPECT_EQ(ReadText(accepted_), "still");

  LrpcqWaitHandle readable = nullptr, closed = nullptr, writable = nullptr;
  ASSERT_EQ(TqLRPCQGetReadWaitHandle(accepted_, &readable), 0u);
  ASSERT_EQ(TqLRPCQGetClosedWaitHandle(accepted_, &closed), 0u);
  ASSERT_EQ(TqLRPCQGetWriteWaitHandle(accepted_, &writable), 0u);
  ASSERT_EQ(TqLRPCQWrite(client_, "last", 4, 1000), 0u);
  ASSERT_EQ(TqLRPCQDisconnect(client_), 0u);
  platform::NamedEvent* both[2] = {readable, closed};
  EXPECT_EQ(platform::waitForEvents(both, 2, 60000), 0);
  EXPECT_EQ(ReadText(accepted_), "last");
  EXPECT_EQ(platform::waitForEvents(both + 1, 1, 60000), 0);
  EXPECT_EQ(ReadText(accepted_, 1000), "err " + std::to_string(TQERR_LRPCQ_CLOSED));
  EXPECT_EQ(TqLRPCQWrite(accepted_, "x", 1, 1000), TQERR_LRPCQ_CLOSED);

  // The client's handle works again after a disconnect; unconnected calls say closed.
  const void* data;
  uint32_t size;
  EXPECT_EQ(TqLRPCQRead(client_, &data, &size, 0), TQERR_LRPCQ_CLOSED);
  EXPECT_EQ(TqLRPCQStartWriting(client_), TQERR_LRPCQ_CLOSED);
  TqLRPCQFree(accepted_);
  accepted_ = nullptr;
  listener_ = std::thread([this] { listenResult_ = TqLRPCQListen(server_, &accepted_, 60000); });
  ASSERT_EQ(TqLRPCQConnect(client_, name_.c_str(), 60000), 0u);
  listener_.join();
  ASSERT_NE(accepted_, nullptr);
  ASSERT_EQ(TqLRPCQWrite(client_, "again", 5, 1000), 0u);
  EXPECT_EQ(ReadText(accepted_), "again");
}

TEST_F(LrpcqChannelTest, NoServerFailsAtOnce) {
  ASSERT_EQ(TqLRPCQCreate(&client_), 0u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TqLRPCQConnect(client_, serverName("absent").c_str(), 60000), TQERR_LRPCQ_NO_SERVER);
  // Well below the time-out: no waiting for an absent server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(log_.logged({"Couldn't connect to server; "}));
  EXPECT_EQ(TqLRPCQConnect(client_, "../etc/passwd", 1000), TQERR_LRPCQ_NO_SERVER);
  uint8_t buf[4];
  EXPECT_EQ(TqLRPCQWriteAndConnectIfNeeded(client_, buf, 4, 100, serverName("absent").c_str(), 100),
            TQERR_LRPCQ_NO_SERVER);
  EXPECT_TRUE(log_.logged({"Connect failed;server tq_lrpcq_test_absent"}));
}

TEST_F(LrpcqChannelTest, ServerExports) {
  LrpcqServer* s = nullptr;
  EXPECT_EQ(TqLRPCQCreateServer("", &s), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqLRPCQCreateServer(nullptr, &s), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqLRPCQCreateServer("x", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqLRPCQCreateServer("a/b", &s), TQERR_COMMON_SYSCALL_FAILED);
  EXPECT_TRUE(log_.logged({"Cannot create mailslot; "}));

  std::string name = "tq_" + std::to_string(getpid()) + "_";
  name += std::string(39 - name.size(), 'n');
  ASSERT_EQ(TqLRPCQCreateServer(name.c_str(), &server_), 0u);
  EXPECT_EQ(TqLRPCQCreateServer(name.c_str(), &s), TQERR_COMMON_SYSCALL_FAILED);
  char buf[40];
  EXPECT_EQ(TqLRPCQGetServerName(server_, buf, 39), TQERR_COMMON_BUFFER_TOO_SMALL);
  ASSERT_EQ(TqLRPCQGetServerName(server_, buf, 40), 0u);
  EXPECT_EQ(std::string(buf), name);
  EXPECT_EQ(TqLRPCQGetServerName(server_, nullptr, 40), TQERR_COMMON_WRONG_ARGUMENTS);

  LrpcqChannel* ch = nullptr;
  EXPECT_EQ(TqLRPCQListen(server_, &ch, 0), TQERR_LRPCQ_TIMEOUT);
  EXPECT_EQ(TqLRPCQListen(server_, &ch, 30), TQERR_LRPCQ_TIMEOUT);
  EXPECT_EQ(TqLRPCQListen(server_, nullptr, 30), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(ch, nullptr);
  EXPECT_EQ(TqLRPCQFreeServer(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);

  ASSERT_EQ(TqLRPCQCreate(&client_), 0u);
  EXPECT_EQ(TqLRPCQSetBufferSize(client_, 1023), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqLRPCQSetBufferSize(client_, 1024), 0u);
  EXPECT_EQ(TqLRPCQConnect(client_, "", 10), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqLRPCQCreate(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqLRPCQDisconnect(client_), 0u);
  EXPECT_EQ(TqLRPCQWrite(client_, "x", 0, 0), TQERR_LRPCQ_CLOSED);
  EXPECT_EQ(TqLRPCQWrite(client_, nullptr, 1, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqLRPCQSetPeerAliveTimeout(client_, 5), TQERR_LRPCQ_CLOSED);
  EXPECT_TRUE(log_.logged({"Peer alive timeout check has been set to 5"}));
}

// What a request says is checked before anything is opened; refused requests cost one log line
// and leave the server listening.
TEST_F(LrpcqChannelTest, RefusedRequests) {
  StartServer("refuse");
  platform::MailslotWriter w;
  ASSERT_EQ(platform::mailslotOpen(name_.c_str(), &w), 0);
  auto request = [&](const char* channel, size_t nameBytes, uint32_t version, uint32_t size,
                     size_t length = 48) {
    uint8_t r[64] = {};
    std::memcpy(r, channel, nameBytes);
    std::memcpy(r + 40, &version, 4);
    std::memcpy(r + 44, &size, 4);
    size_t n;
    ASSERT_EQ(platform::mailslotWrite(&w, r, length, &n, 1000), 0);
  };
  struct Case {
    const char* what;
    const char* channel;
    size_t nameBytes;
    uint32_t version;
    TqErr result;
    const char* line;
  } cases[] = {
      {"short", "Global\\0abc", 11, 1, TQERR_COMMON_INTERNAL_ERROR, nullptr},
      {"version 2", "Global\\0abc", 11, 2, 0, "Version mismatch"},
      {"path", "Global\\../../etc/x", 19, 1, 0, "bad channel name"},
      {"slash", "a/b", 4, 1, 0, "bad channel name"},
      {"no NUL", "0123456789012345678901234567890123456789", 40, 1, 0, "bad channel name"},
      {"prefix only", "Global\\", 8, 1, 0, "bad channel name"},
      {"no such objects", "Global\\0feedbeef", 17, 1, 0, "Couldn't open channel; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    request(c.channel, c.nameBytes, c.version, 4096, std::string(c.what) == "short" ? 47 : 48);
    LrpcqChannel* ch = nullptr;
    EXPECT_EQ(TqLRPCQListen(server_, &ch, 1000), c.result);
    EXPECT_EQ(ch, nullptr);
    if (c.line) {
      EXPECT_TRUE(log_.logged({c.line}));
    }
  }
  platform::mailslotCloseWriter(&w);
  Connect();  // the server still serves
  ASSERT_EQ(TqLRPCQWrite(client_, "ok", 2, 1000), 0u);
  EXPECT_EQ(ReadText(accepted_), "ok");
}

// A server that reads the request but never opens the channel: the objects it sees exist
// only for this user, the client gives up in time, and nothing is left in /dev/shm.
TEST_F(LrpcqChannelTest, ObjectsArePrivateAndGoneAfterTheHandshake) {
  name_ = serverName("fake");
  platform::Mailslot slot;
  ASSERT_EQ(platform::mailslotCreate(name_.c_str(), &slot), 0);
  struct stat st;
  ASSERT_EQ(stat(slot.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  ASSERT_EQ(TqLRPCQCreate(&client_), 0u);
  TqErr result = 1;
  std::jthread client([&] { result = TqLRPCQConnect(client_, name_.c_str(), 60000); });
  uint8_t request[64];
  size_t got = 0;
  ASSERT_EQ(platform::mailslotRead(&slot, request, sizeof request, &got, 60000), 0);
  ASSERT_EQ(got, 48u);
  std::string channel(reinterpret_cast<char*>(request));
  ASSERT_EQ(channel.rfind("Global\\0", 0), 0u);
  uint32_t version, size;
  std::memcpy(&version, request + 40, 4);
  std::memcpy(&size, request + 44, 4);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(size, 0xA00000u);
  std::string base = channel.substr(7);
  std::vector<std::string> entries = shmEntries(base);
  // Closed and Opened events (2 objects each), two rings of two events and a buffer.
  EXPECT_EQ(entries.size(), 4u + 2 * (4 + 1)) << entries.size();
  for (const std::string& e : entries) {
    ASSERT_EQ(lstat(("/dev/shm/" + e).c_str(), &st), 0) << e;
    EXPECT_EQ(st.st_mode & 077, 0u) << e;
    EXPECT_EQ(st.st_uid, geteuid()) << e;
  }
  ASSERT_EQ(lstat(("/dev/shm/" + base + "_WriteBuf_Buffer").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0xA00000);

  // Let the client go: it believes the server opened the channel.
  platform::NamedEvent opened;
  ASSERT_EQ(platform::namedEventOpen((channel + "_Opened").c_str(), &opened), 0);
  ASSERT_EQ(platform::namedEventSet(&opened), 0);
  platform::namedEventClose(&opened);
  client.join();
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(shmEntries(base).empty());
  platform::mailslotClose(&slot);

  // Timed out: the same cleanup, and a late server finds nothing to open.
  StartServer("late");
  LrpcqChannel* other = nullptr;
  ASSERT_EQ(TqLRPCQCreate(&other), 0u);
  EXPECT_EQ(TqLRPCQConnect(other, name_.c_str(), 50), TQERR_LRPCQ_TIMEOUT);
  LrpcqChannel* ch = nullptr;
  EXPECT_EQ(TqLRPCQListen(server_, &ch, 1000), 0u);
  EXPECT_EQ(ch, nullptr);
  TqLRPCQFree(other);
}

// A program killed while its connect waits for the server never removes the channel's names
// (some 20 MiB of rings): the server that takes its request removes them, whether it can open
// the channel or not, so nothing is left in /dev/shm once the server has let the channel go.
TEST_F(LrpcqChannelTest, ClientKilledWhileItWaitsLeavesNoObjects) {
  struct Case {
    const char* what;
    bool spoilOpened;  // the server cannot open the channel's C_Opened
  } cases[] = {{"opened", false}, {"refused", true}};
  StartServer("killed");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The request is caught on a mailslot of the test's own, so that the program is surely
    // waiting when it is killed, and then handed to the real server.
    const std::string probe = serverName("probe");
    platform::Mailslot slot;
    ASSERT_EQ(platform::mailslotCreate(probe.c_str(), &slot), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      LrpcqChannel* c = nullptr;
      if (TqLRPCQCreate(&c) == 0) TqLRPCQConnect(c, probe.c_str(), 60000);
      _exit(0);
    }
    uint8_t request[64];
    size_t got = 0;
    int readErr = platform::mailslotRead(&slot, request, sizeof request, &got, 60000);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    platform::mailslotClose(&slot);
    ASSERT_EQ(readErr, 0);
    ASSERT_EQ(got, 48u);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string base = std::string(reinterpret_cast<char*>(request)).substr(7);
    ASSERT_EQ(shmEntries(base).size(), 14u);
    if (k.spoilOpened) {
      // An event's state without its magic number: not an event the server will open.
      ASSERT_EQ(truncate(("/dev/shm/" + base + "_Opened").c_str(), 0), 0);
      ASSERT_EQ(truncate(("/dev/shm/" + base + "_Opened").c_str(), 16), 0);
    }

    platform::MailslotWriter w;
    ASSERT_EQ(platform::mailslotOpen(name_.c_str(), &w), 0);
    size_t sent = 0;
    ASSERT_EQ(platform::mailslotWrite(&w, request, 48, &sent, 1000), 0);
    platform::mailslotCloseWriter(&w);
    LrpcqChannel* ch = nullptr;
    ASSERT_EQ(TqLRPCQListen(server_, &ch, 60000), 0u);
    EXPECT_EQ(ch != nullptr, !k.spoilOpened);
    if (ch) TqLRPCQFree(ch);
    EXPECT_TRUE(shmEntries(base).empty()) << shmEntries(base).size();
    for (const std::string& e : shmEntries(base)) unlink(("/dev/shm/" + e).c_str());
  }
}

TEST_F(LrpcqChannelTest, ReadBufferGivesTheSizeOfALargerPacket) {
  StartServer("readbuf");
  Connect();
  ASSERT_EQ(TqLRPCQWrite(client_, "0123456789", 10, 1000), 0u);
  char buf[10];
  uint32_t size = 4;
  EXPECT_EQ(TqLRPCQReadBuffer(accepted_, buf, &size, 1000), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 10u);
  size = 10;
  ASSERT_EQ(TqLRPCQReadBuffer(accepted_, buf, &size, 1000), 0u);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
}

TEST_F(LrpcqChannelTest, WriteAndConnectIfNeeded) {
  StartServer("wcin");
  ASSERT_EQ(TqLRPCQCreate(&client_), 0u);
  ASSERT_EQ(TqLRPCQSetBufferSize(client_, 1024), 0u);
  listener_ = std::thread([this] { listenResult_ = TqLRPCQListen(server_, &accepted_, 60000); });
  ASSERT_EQ(TqLRPCQWriteAndConnectIfNeeded(client_, "first", 5, 1000, name_.c_str(), 60000), 0u);
  listener_.join();
  ASSERT_NE(accepted_, nullptr);
  EXPECT_EQ(ReadText(accepted_), "first");
  // Connected: no new handshake (the server is not listening).
  ASSERT_EQ(TqLRPCQWriteAndConnectIfNeeded(client_, "second", 6, 1000, name_.c_str(), 10), 0u);
  EXPECT_EQ(ReadText(accepted_), "second");
  // A packet that can never fit ends the connection.
  std::string big(2000, 'b');
  EXPECT_EQ(TqLRPCQWriteAndConnectIfNeeded(client_, big.data(), 2000, 1000, name_.c_str(), 10),
            TQERR_COMMON_OVERFLOW);
  EXPECT_TRUE(log_.logged({"Couldn't write packet packet size 2000; write offset "}));
  const void* data;
  uint32_t size;
  EXPECT_EQ(TqLRPCQRead(client_, &data, &size, 0), TQERR_LRPCQ_CLOSED);
  EXPECT_EQ(ReadText(accepted_, 1000), "err " + std::to_string(TQERR_LRPCQ_CLOSED));
}

}  // namespace
