#include "core/mq/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/mq/mq_clock.h"

namespace NS_TqSys::NS_TqMQ {
namespace {

// A connected CSock and the accepted end its peer writes from.
struct Pair {
  CSock sock{nullptr};
  int peer = -1;

  Pair() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    int64_t remaining = msToTicks(5000);
    if (sock.Connect("127.0.0.1", ntohs(addr.sin_port), &remaining, nullptr) == TQERR_OK)
      peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
  }
  ~Pair() {
    sock.Close();
    if (peer >= 0) close(peer);
  }
  int lowWater() {
    CSockHandle* h = sock.ShareHandle();
    int mark = 0;
    socklen_t len = sizeof mark;
    if (h) getsockopt(h->fd(), SOL_SOCKET, SO_RCVLOWAT, &mark, &len);
    if (h) h->Release();
    return mark;
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 12));
  return s;
}

// A large receive waits for many bytes at a time, and still ends as soon as its last bytes
// are in: also when a wait finds part of them already there, or the peer paces them; the
// small receive after it is not held back by the large one's mark.
TEST(TcpSocket, LargeReceiveEndsWithItsLastBytesAndTheNextSmallOneIsNotHeld) {
  Pair p;
  ASSERT_GE(p.peer, 0);
  auto sendAll = [&](const std::string& bytes, size_t from, size_t n) {
    return send(p.peer, bytes.data() + from, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  };
  {
    // A sixth is there before the receive starts, the rest comes while it waits.
    const std::string body = pattern(600 * 1000);
    ASSERT_TRUE(sendAll(body, 0, 100 * 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sendAll(body, 100 * 1000, body.size() - 100 * 1000);
    });
    std::string got(body.size(), '\0');
    uint32_t received = 0;
    int64_t remaining = msToTicks(5000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.sock.Recv(got.data(), got.size(), &received, &remaining), TQERR_OK);
    // The bytes are all there after a tenth of a second; a missed mark waits out the 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    writer.join();
    EXPECT_EQ(received, body.size());
    EXPECT_TRUE(got == body);
  }
  {
    // Uneven pieces with pauses.
    const std::string body = pattern(3u << 20);
    std::thread writer([&] {
      size_t at = 0, piece = 70 * 1000;
      while (at < body.size()) {
        const size_t n = std::min(piece, body.size() - at);
        if (!sendAll(body, at, n)) return;
        at += n;
        piece = piece * 3 / 2 + 12345;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    });
    std::string got(body.size(), '\0');
    uint32_t received = 0;
    int64_t remaining = msToTicks(2000);
    EXPECT_EQ(p.sock.Recv(got.data(), got.size(), &received, &remaining), TQERR_OK);
    writer.join();
    EXPECT_EQ(received, body.size());
    EXPECT_TRUE(got == body);
  }
  ASSERT_EQ(send(p.peer, "small", 5, MSG_NOSIGNAL), 5);
  char small[5] = {};
  uint32_t received = 0;
  int64_t remaining = msToTicks(2000);
  EXPECT_EQ(p.sock.Recv(small, sizeof small, &received, &remaining), TQERR_OK);
  EXPECT_EQ(std::string(small, sizeof small), "small");
  EXPECT_EQ(p.lowWater(), 1);
}

}  // namespace
}  // namespace NS_TqSys::NS_TqMQ
