// The local queue between two processes: this test process and lrpcq_test_peer, started with
// fork and exec. Real shared memory, events and mailslots; the peer is either a plain echo
// server or one that breaks the protocol on purpose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TqSys.h"

namespace {

constexpr uint32_t kWait = 60000;

class Peer {
 public:
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    if (out_ >= 0) close(out_);
  }

  // Starts the peer and waits for its "ready".
  void Start(std::vector<std::string> args) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    args.insert(args.begin(), LRPCQ_TEST_PEER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    std::string got;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (got.find('\n') == std::string::npos && poll(&p, 1, kWait) == 1 && read(out_, &c, 1) == 1)
      got += c;
    ASSERT_EQ(got, "ready\n");
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The peer's exit code; -1 when it did not end within the generous limit.
  int Wait() {
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

std::string serverName(const char* what) {
  return std::string("tq_lrpcq_e2e_") + what + "_" + std::to_string(getpid());
}

// Packet i: u32 index, u32 CRC-32 of the rest, and 0 .. 999 bytes (or size - 8) that only i
// decides.
std::string packet(uint32_t i, size_t size = 0) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  size_t n = 8 + next() % 1000;
  std::string p(size ? size : n, '\0');
  for (size_t k = 8; k < p.size(); ++k) p[k] = static_cast<char>(next());
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(p.data() + 8), static_cast<uInt>(p.size() - 8)));
  std::memcpy(&p[0], &i, 4);
  std::memcpy(&p[4], &crc, 4);
  return p;
}

class LrpcqE2eTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (channel_) TqLRPCQFree(channel_);
  }
  void ConnectTo(const std::string& server, uint32_t bufferSize) {
    ASSERT_EQ(TqLRPCQCreate(&channel_), 0u);
    ASSERT_EQ(TqLRPCQSetBufferSize(channel_, bufferSize), 0u);
    ASSERT_EQ(TqLRPCQConnect(channel_, server.c_str(), kWait), 0u);
  }
  TqErr Send(const std::string& p, uint32_t timeout = kWait) {
    return TqLRPCQWrite(channel_, p.data(), static_cast<uint32_t>(p.size()), timeout);
  }
  std::string Receive(uint32_t timeout = kWait) {
    const void* data;
    uint32_t size;
    TqErr err = TqLRPCQRead(channel_, &data, &size, timeout);
    if (err) return "err " + std::to_string(err);
    std::string s(static_cast<const char*>(data), size);
    TqLRPCQFinishReading(channel_);
    return s;
  }

  LrpcqChannel* channel_ = nullptr;
};

TEST_F(LrpcqE2eTest, HundredThousandPacketsBothWaysWithChecksums) {
  constexpr uint32_t kCount = 100000;
  Peer peer;
  std::string server = serverName("echo");
  ASSERT_NO_FATAL_FAILURE(peer.Start({"echo", server}));
  // A small ring, so both sides wrap and wait for room all the time.
  ConnectTo(server, 64 * 1024);

  uint32_t mismatches = 0, received = 0;
  TqErr readError = 0;
  std::jthread reader([&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      const void* data;
      uint32_t size;
      readError = TqLRPCQRead(channel_, &data, &size, kWait);
      if (readError) return;
      std::string expected = packet(i);
      if (size != expected.size() || std::memcmp(data, expected.data(), size) != 0) ++mismatches;
      TqLRPCQFinishReading(channel_);
      ++received;
    }
  });
  TqErr writeError = 0;
  for (uint32_t i = 0; i < kCount && !writeError;) {
    if (i % 16 == 0) {
      // Some packets go in batches of five, published together.
      writeError = TqLRPCQStartWriting(channel_);
      for (uint32_t k = 0; k < 5 && i < kCount && !writeError; ++k, ++i) {
        std::string p = packet(i);
        writeError = TqLRPCQWrite(channel_, p.data(), static_cast<uint32_t>(p.size()), kWait);
      }
      if (!writeError) writeError = TqLRPCQFinishWriting(channel_);
    } else {
      writeError = Send(packet(i++));
    }
  }
  reader.join();
  EXPECT_EQ(writeError, 0u);
  EXPECT_EQ(readError, 0u);
  EXPECT_EQ(received, kCount);
  EXPECT_EQ(mismatches, 0u);
  ASSERT_EQ(TqLRPCQDisconnect(channel_), 0u);
  EXPECT_EQ(peer.Wait(), 0);  // the peer checked every packet's checksum too
}

TEST_F(LrpcqE2eTest, CancelledBatchDeliversNothing) {
  Peer peer;
  std::string server = serverName("cancel");
  ASSERT_NO_FATAL_FAILURE(peer.Start({"echo", server}));
  ConnectTo(server, 4096);
  ASSERT_EQ(TqLRPCQStartWriting(channel_), 0u);
  ASSERT_EQ(Send(packet(1)), 0u);
  ASSERT_EQ(Send(packet(2)), 0u);
  ASSERT_EQ(TqLRPCQCancelWriting(channel_), 0u);
  ASSERT_EQ(Send(packet(3)), 0u);
  EXPECT_EQ(Receive(), packet(3));
  EXPECT_EQ(Receive(200), "err " + std::to_string(TQERR_LRPCQ_TIMEOUT));
  ASSERT_EQ(TqLRPCQDisconnect(channel_), 0u);
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(LrpcqE2eTest, WhatFitsIntoTheBuffer) {
  // BUFSZ 4096: a data area of 4076 bytes. An empty ring at its start takes 4076 - 16 = 4060
  // bytes; after that packet, at 4068, the largest one goes to the start: 4068 - 8.
  Peer peer;
  std::string server = serverName("sizes");
  ASSERT_NO_FATAL_FAILURE(peer.Start({"echo", server}));
  ConnectTo(server, 4096);
  EXPECT_EQ(Send(packet(1, 4061)), TQERR_COMMON_OVERFLOW);
  ASSERT_EQ(Send(packet(2, 4060)), 0u);
  EXPECT_EQ(Receive(), packet(2, 4060));
  EXPECT_EQ(Send(packet(3, 4061)), TQERR_COMMON_OVERFLOW);
  ASSERT_EQ(Send(packet(4, 4060)), 0u);
  EXPECT_EQ(Receive(), packet(4, 4060));
  ASSERT_EQ(TqLRPCQDisconnect(channel_), 0u);
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(LrpcqE2eTest, SilentPeerIsNoticedAfterThePeerAliveTime) {
  Peer peer;
  std::string server = serverName("silent");
  ASSERT_NO_FATAL_FAILURE(peer.Start({"silent", server}));
  ConnectTo(server, 4096);
  ASSERT_EQ(TqLRPCQSetPeerAliveTimeout(channel_, 100), 0u);
  ASSERT_EQ(Send("unread"), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Send("more"), TQERR_LRPCQ_PEER_NOT_ALIVE);
  ASSERT_EQ(TqLRPCQDisconnect(channel_), 0u);
  EXPECT_EQ(peer.Wait(), 0);
}

// The test name part of a corruption mode: its name with '_' for '-'.
std::string modeName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

class LrpcqHostileServer : public LrpcqE2eTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(LrpcqHostileServer, ClientGetsCorruptedAndSurvives) {
  std::string mode = GetParam();
  Peer peer;
  std::string server = serverName("hostile_server");
  ASSERT_NO_FATAL_FAILURE(peer.Start({"hostile-server", server, mode}));
  ConnectTo(server, 4096);
  if (mode == "read-offset") {
    EXPECT_EQ(Send("x"), TQERR_LRPCQ_CORRUPTED);
    EXPECT_EQ(Send("x"), TQERR_LRPCQ_CLOSED);
  } else {
    EXPECT_EQ(Receive(), "err " + std::to_string(TQERR_LRPCQ_CORRUPTED));
    EXPECT_EQ(Receive(), "err " + std::to_string(TQERR_LRPCQ_CLOSED));
    EXPECT_EQ(Send("x"), TQERR_LRPCQ_CLOSED);
  }
  // The corrupted channel was closed for the peer too: it sees the closed event and ends.
  EXPECT_EQ(peer.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, LrpcqHostileServer,
                         ::testing::Values("write-offset", "size", "marker", "read-offset"),
                         modeName);

class LrpcqHostileClient : public LrpcqE2eTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(LrpcqHostileClient, ServerRefusesAndSurvives) {
  std::string mode = GetParam();
  std::string name = serverName("hostile_client");
  LrpcqServer* server = nullptr;
  ASSERT_EQ(TqLRPCQCreateServer(name.c_str(), &server), 0u);
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Start({"hostile-client", name, mode}));

  // Short, long, a name out of the directory, a name without NUL, another version.
  const TqErr expected[] = {TQERR_COMMON_INTERNAL_ERROR, TQERR_COMMON_INTERNAL_ERROR, 0, 0, 0};
  for (TqErr e : expected) {
    LrpcqChannel* ch = nullptr;
    EXPECT_EQ(TqLRPCQListen(server, &ch, kWait), e);
    EXPECT_EQ(ch, nullptr);
  }
  LrpcqChannel* ch = nullptr;
  EXPECT_EQ(TqLRPCQListen(server, &ch, kWait), 0u);
  if (mode == "write-offset") {
    ASSERT_NE(ch, nullptr);
    const void* data;
    uint32_t size;
    EXPECT_EQ(TqLRPCQRead(ch, &data, &size, kWait), TQERR_LRPCQ_CORRUPTED);
    EXPECT_EQ(TqLRPCQRead(ch, &data, &size, 0), TQERR_LRPCQ_CLOSED);
    TqLRPCQFree(ch);
  } else {
    EXPECT_EQ(ch, nullptr);  // the mapping is smaller than asked / the ring is in use
  }
  peer.CloseInput();
  EXPECT_EQ(peer.Wait(), 0);

  // The server goes on serving.
  LrpcqChannel* accepted = nullptr;
  std::jthread listener([&] { TqLRPCQListen(server, &accepted, kWait); });
  ASSERT_EQ(TqLRPCQCreate(&channel_), 0u);
  EXPECT_EQ(TqLRPCQConnect(channel_, name.c_str(), kWait), 0u);
  listener.join();
  ASSERT_NE(accepted, nullptr);
  TqLRPCQFree(accepted);
  TqLRPCQFreeServer(server);
}

INSTANTIATE_TEST_SUITE_P(Modes, LrpcqHostileClient,
                         ::testing::Values("buffer-size", "offsets", "write-offset"), modeName);

}  // namespace
