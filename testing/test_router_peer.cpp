/*
 * Runs a loopback TCP listener on one background thread that greets clients, frames their LLMsgs
 * and answers or forwards them. Run polls the wake eventfd, the listener and every client socket.
 * Between polls it holds mutex_, which guards all client state, pending requests and counters.
 * Public calls change that state under the same mutex and call Wake so the poll returns early.
 * Read bytes collect in Client::in, and HandleInput cuts them into a greeting and frames. Handlers
 * queue answers in Client::out, which WriteTo flushes. Requests wait in pending_ until a reply, a
 * failed destination or their deadline.
 */
#include "testing/test_router_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "TqSys.h"
#include "testing/bytes.h"

namespace tqtest {

namespace {

// LLMsg types the peer speaks (values as the client library uses them).
constexpr uint32_t kKeepAlive = 0x1005;
constexpr uint32_t kLogin = 0x4001;
constexpr uint32_t kPost = 0x4003;
constexpr uint32_t kMessage = 0x4004;
constexpr uint32_t kPostReply = 0x4005;
constexpr uint32_t kSend = 0x4007;
constexpr uint32_t kSendMessage = 0x4008;
constexpr uint32_t kReplyFailed = 0x4009;
constexpr uint32_t kSendSync = 0x400A;
constexpr uint32_t kSyncReply = 0x400B;
constexpr uint32_t kSyncReplyFailed = 0x400C;
constexpr uint32_t kServiceResolve = 0x400F;
constexpr uint32_t kPostMultiple = 0x4013;
constexpr uint32_t kOperResult = 0x5001;
constexpr uint32_t kRouterStatus = 0x5002;
constexpr uint32_t kLoginResult = 0x5003;
constexpr uint32_t kResolveResult = 0x5004;
constexpr uint32_t kGrntConfirm = 0x8002;
constexpr uint32_t kGrntConfConfirm = 0x8003;

constexpr uint32_t kInvalidDestination = 0x6015;
constexpr uint32_t kOrigMsgNotFound = 0x6018;
constexpr uint32_t kNotAllPosted = 0x601D;
// A client that sends more than this in one LLMsg is cut off.
constexpr size_t kMaxInputBody = 64u << 20;

// Reads CLOCK_MONOTONIC directly; the deadlines in pending_ are measured on it, in milliseconds.
uint64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}


// A decoded message block; null when the bytes are no block.
struct Msg {
  TqMessage* m = nullptr;
  // A failed decode leaves m null, which Text reports as an empty string and the handlers check
  // before using the message.
  Msg(const uint8_t* block, size_t size) {
    if (TqMsgCreateMessageFromBlock(block, size, &m, nullptr) != 0) m = nullptr;
  }
  ~Msg() { TqMsgFreeMessage(m); }
  // Returns the named binary field as text, cut at its first NUL within the field's size. It is
  // empty when the message or the field is missing or the field is empty.
  std::string Text(const char* name) const {
    const void* data = nullptr;
    size_t size = 0;
    if (m == nullptr || TqMsgGetBinaryField(m, name, &data, &size) != 0 || data == nullptr ||
        size == 0)
      return std::string();
    return std::string(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
  }
  // Serializes the message again, so edits made to m, such as an added Tq_SendId, are in the
  // bytes. It is empty when sizing or saving fails.
  std::vector<uint8_t> Block() const {
    size_t size = 0;
    std::vector<uint8_t> b;
    if (TqMsgGetMessageBlockSize(m, &size) != 0) return b;
    b.resize(size);
    if (TqMsgSaveMessageToBlock(m, b.data(), b.size()) != 0) b.clear();
    return b;
  }
};

// The value of APPNAME in a text of KEY=VALUE pairs, or the whole text without '='.
std::string appNameOf(const std::string& text) {
  // Pairs split on ';' or ',' and the key matches case-insensitively: "USER=x;AppName=orders"
  // gives "orders", "orders" gives itself, and "USER=x" gives an empty name.
  if (text.find('=') == std::string::npos) return text;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(";,", pos);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(pos, end - pos);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && strcasecmp(pair.substr(0, eq).c_str(), "APPNAME") == 0)
      return pair.substr(eq + 1);
    pos = end + 1;
  }
  return std::string();
}

}  // namespace

// One accepted link. in holds bytes not yet framed, out holds bytes queued for sending, and outPos
// marks how much of out is sent. counts tallies the LLMsg types received. greeted turns true only
// after a greeting answered with 0, and only greeted clients are found by name.
struct TestRouterPeer::Client {
  int id = 0;
  int fd = -1;
  bool greeted = false;
  bool closeAfterFlush = false;
  bool closeNow = false;
  bool reading = true;
  size_t dropAfter = SIZE_MAX;  // bytes still to read before the link is dropped
  std::string app;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  size_t outPos = 0;
  std::map<uint32_t, size_t> counts;
};

std::vector<uint8_t> TestRouterPeer::LLMsg(uint32_t type, const void* body, size_t size) {
  std::vector<uint8_t> b;
  b.reserve(20 + size);
  // Writes five 32-bit header words: the marker HandleInput checks, 1, the body size, the type and
  // 0. That makes 20 bytes before the body, so a 5-byte body gives 25 bytes.
  for (uint32_t w : {0x29292D3Bu, 1u, static_cast<uint32_t>(size), type, 0u}) put32(&b, w);
  auto p = static_cast<const uint8_t*>(body);
  if (size > 0) b.insert(b.end(), p, p + size);
  return b;
}

TestRouterPeer::TestRouterPeer(Options options) : options_(std::move(options)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || wakeFd_ < 0) throw std::runtime_error("peer: socket");
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  // The port left at 0 by the memset lets the kernel pick a free port, which getsockname then
  // reads back into port_.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listenFd_, 128) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("peer: listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TestRouterPeer::~TestRouterPeer() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    // stop_ is set under the mutex so Run sees it when it relocks after poll. Wake makes that poll
    // return before its timeout, and the sockets are closed only after join, since Run uses them
    // until then.
    stop_ = true;
  }
  Wake();
  thread_.join();
  for (auto& [id, c] : clients_) close(c->fd);
  close(listenFd_);
  close(wakeFd_);
}

// Adds 1 to the eventfd counter, making it readable so that a waiting poll in Run returns. Run
// reads the counter back to zero.
void TestRouterPeer::Wake() {
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

bool TestRouterPeer::WaitClient(const std::string& app, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> l(mutex_);
  // changed_ is notified once per loop iteration, so the predicate is checked again at least once
  // per poll timeout.
  return changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
    Client* c = FindByApp(app);
    return c != nullptr && c->greeted;
  });
}

// The bytes go out on the loop thread after anything already queued. A client not yet greeted, or
// one marked for closing, is not found.
bool TestRouterPeer::SendRaw(const std::string& app, std::vector<uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    Client* c = FindByApp(app);
    if (c == nullptr) return false;
    c->out.insert(c->out.end(), bytes.begin(), bytes.end());
  }
  Wake();
  return true;
}

bool TestRouterPeer::Close(const std::string& app) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    Client* c = FindByApp(app);
    if (c == nullptr) return false;
    c->closeNow = true;
  }
  Wake();
  return true;
}

bool TestRouterPeer::CloseAfterFlush(const std::string& app) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    Client* c = FindByApp(app);
    if (c == nullptr) return false;
    c->closeAfterFlush = true;
  }
  Wake();
  return true;
}

// No Wake: the change takes effect when Run next builds its poll set, within one poll timeout.
bool TestRouterPeer::StopReading(const std::string& app) {
  std::lock_guard<std::mutex> l(mutex_);
  Client* c = FindByApp(app);
  if (c == nullptr) return false;
  c->reading = false;
  return true;
}

// Counting starts with the next read; bytes already buffered in in are not included.
bool TestRouterPeer::DropAfterReading(const std::string& app, size_t bytes) {
  std::lock_guard<std::mutex> l(mutex_);
  Client* c = FindByApp(app);
  if (c == nullptr) return false;
  c->dropAfter = bytes;
  return true;
}

size_t TestRouterPeer::Greetings() {
  std::lock_guard<std::mutex> l(mutex_);
  return greetings_;
}

bool TestRouterPeer::WaitGreetings(size_t n, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> l(mutex_);
  return changed_.wait_for(l, std::chrono::milliseconds(timeoutMs),
                           [&] { return greetings_ >= n; });
}

size_t TestRouterPeer::Count(const std::string& app, uint32_t type) {
  std::lock_guard<std::mutex> l(mutex_);
  Client* c = FindByApp(app);
  if (c == nullptr) return 0;
  auto it = c->counts.find(type);
  return it == c->counts.end() ? 0 : it->second;
}

bool TestRouterPeer::WaitCount(const std::string& app, uint32_t type, size_t n,
                               uint32_t timeoutMs) {
  std::unique_lock<std::mutex> l(mutex_);
  return changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
    Client* c = FindByApp(app);
    if (c == nullptr) return false;
    auto it = c->counts.find(type);
    return it != c->counts.end() && it->second >= n;
  });
}

TestRouterPeer::Client* TestRouterPeer::FindByApp(const std::string& app) {
  for (auto& [id, c] : clients_)
    if (c->greeted && c->app == app && !c->closeNow) return c.get();
  return nullptr;
}

TestRouterPeer::Client* TestRouterPeer::FindById(int id) {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second.get();
}

TestRouterPeer::Client* TestRouterPeer::FindByAddress(const std::string& to) {
  size_t dot = to.find('.');
  // "TESTNODE.orders" finds the client named orders. The node part must equal nodeName exactly and
  // everything after the first '.' is the name, so "TESTNODE.a.b" looks for "a.b".
  if (dot == std::string::npos || to.substr(0, dot) != options_.nodeName) return nullptr;
  return FindByApp(to.substr(dot + 1));
}

// ------------------------------------------------------------------------- loop

void TestRouterPeer::Run() {
  // The mutex is held for the whole loop except during poll, so every handler runs under it.
  std::unique_lock<std::mutex> l(mutex_);
  while (!stop_) {
    std::vector<struct pollfd> fds;
    std::vector<int> ids;
    // Slots 0 and 1 are the wake eventfd and the listener; entry i of ids is slot i + 2.
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& [id, c] : clients_) {
      // A client that is no longer read still gets POLLOUT while it has bytes queued, so answers
      // already queued are still written.
      short events = c->reading ? POLLIN : 0;
      if (c->outPos < c->out.size()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
      ids.push_back(id);
    }
    l.unlock();
    // The 20 ms timeout keeps ExpirePending and the waiters' checks running even when no socket is
    // ready.
    poll(fds.data(), fds.size(), 20);
    l.lock();
    if (stop_) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof v);
    }
    // Clients accepted here are not in ids; they are polled from the next iteration on.
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 0; i < ids.size(); ++i) {
      Client* c = FindById(ids[i]);
      if (c == nullptr) continue;
      bool keep = !c->closeNow;
      // POLLHUP and POLLERR also go through ReadFrom, where recv reports the end or the error.
      if (keep && c->reading && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)))
        keep = ReadFrom(*c);
      else if (keep && !c->reading && (fds[i + 2].revents & (POLLHUP | POLLERR)))
        keep = false;
      if (keep) keep = WriteTo(*c);
      // A link marked by CloseAfterFlush or by a refused greeting closes only once WriteTo has
      // sent every queued byte.
      if (keep && c->closeAfterFlush && c->outPos == c->out.size()) keep = false;
      if (!keep) {
        close(c->fd);
        clients_.erase(ids[i]);
      }
    }
    // Clients that were told to close while nobody polled them.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second->closeNow) {
        close(it->second->fd);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    // Deadlines are checked once per iteration, so a request can fail up to one poll timeout after
    // its deadline.
    ExpirePending();
    changed_.notify_all();
  }
}

void TestRouterPeer::Accept() {
  for (;;) {
    // The nonblocking accept4 repeats until it fails, which takes every connection queued on the
    // listener.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Answers go out at once; the tests measure the client, not Nagle's algorithm.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Client>();
    c->id = nextClientId_++;
    c->fd = fd;
    clients_.emplace(c->id, std::move(c));
  }
}

bool TestRouterPeer::ReadFrom(Client& c) {
  uint8_t buf[65536];
  for (;;) {
    // With dropAfter 100, recv asks for at most 100 bytes. Once those are read, want becomes 0 and
    // the link closes before HandleInput sees them.
    size_t want = std::min(sizeof buf, c.dropAfter);
    if (want == 0) return false;  // dropped mid-send: close with the rest unread
    ssize_t n = recv(c.fd, buf, want, 0);
    if (n > 0) {
      if (c.dropAfter != SIZE_MAX) c.dropAfter -= static_cast<size_t>(n);
      c.in.insert(c.in.end(), buf, buf + n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  // Framing runs only when the socket has nothing more to give (EAGAIN), on everything read so
  // far.
  return HandleInput(c);
}

bool TestRouterPeer::WriteTo(Client& c) {
  while (c.outPos < c.out.size()) {
    // MSG_NOSIGNAL makes a write to a link the client has closed fail with an error instead of
    // raising SIGPIPE.
    ssize_t n = send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
    if (n > 0) {
      c.outPos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // When the kernel buffer is full, outPos keeps the place and a later POLLOUT resumes the
    // write.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  // Once everything is sent the buffer is emptied, so out does not grow for the life of the link.
  c.out.clear();
  c.outPos = 0;
  return true;
}

bool TestRouterPeer::HandleInput(Client& c) {
  size_t pos = 0;
  if (!c.greeted) {
    static const char kLocal[] = "Local";  // with its NUL: 6 bytes
    // Waits until the 6 bytes of "Local" and its NUL have arrived; any other start drops the link.
    if (c.in.size() < sizeof kLocal) return true;
    if (std::memcmp(c.in.data(), kLocal, sizeof kLocal) != 0) return false;
    auto end = std::find(c.in.begin() + sizeof kLocal, c.in.end(), uint8_t{0});
    // The text must end in a NUL. Without one, more input is awaited only while fewer than 4096
    // bytes are buffered.
    if (end == c.in.end()) return c.in.size() < 4096;
    std::string text(c.in.begin() + sizeof kLocal, end);
    pos = static_cast<size_t>(end - c.in.begin()) + 1;
    HandleGreeting(c, text);
  }
  // Frames are handled only after a greeting accepted with 0. Each is a 20-byte header plus the
  // size at offset 8: a size of 8 makes a 28-byte frame, handled once all 28 bytes are buffered.
  while (c.greeted && c.in.size() - pos >= 20) {
    const uint8_t* h = c.in.data() + pos;
    if (get32(h) != 0x29292D3Bu) return false;
    size_t size = get32(h + 8);
    if (size > kMaxInputBody) return false;
    if (c.in.size() - pos < 20 + size) break;
    uint32_t type = get32(h + 12);
    // The type is counted before handling, so keep-alives and ignored types show in Count too.
    ++c.counts[type];
    HandleLLMsg(c, type, h + 20, size);
    pos += 20 + size;
  }
  // Handled bytes, the greeting included, are removed; a partial frame stays at the front for the
  // next read.
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

void TestRouterPeer::HandleGreeting(Client& c, const std::string& text) {
  ++greetings_;
  if (!options_.answerGreeting) {
    c.reading = false;  // the greeting stays in c.in; nothing more is read or answered
    return;
  }
  std::vector<uint8_t> answer;
  put32(&answer, options_.greetingAnswer);
  c.out.insert(c.out.end(), answer.begin(), answer.end());
  // A refusal leaves the client ungreeted, so FindByApp never returns it, and Run closes it once
  // the answer is sent.
  if (options_.greetingAnswer != 0) {
    c.closeAfterFlush = true;
    return;
  }
  c.app = appNameOf(text);
  c.greeted = true;
  // The router status follows the 0 answer in the same out buffer; Tq_LoginId carries the client's
  // id.
  TqMessage* status = nullptr;
  TqMsgCreateMessage(&status);
  TqMsgSetFieldStr(status, "Tq_Category", "Tq_System");
  TqMsgSetFieldINT32(status, "Tq_Type", 1);
  TqMsgSetFieldUINT32(status, "Tq_RouterState", options_.routerState);
  TqMsgSetField(status, "Tq_RouterName", options_.nodeName.c_str(), options_.nodeName.size() + 1);
  TqMsgSetFieldUINT32(status, "Tq_LoginId", static_cast<uint32_t>(c.id));
  if (!options_.admins.empty())
    TqMsgSetField(status, "Tq_ListAdmins", options_.admins.c_str(), options_.admins.size() + 1);
  std::string from = options_.nodeName + ".router";
  TqMsgSetFieldStr(status, "Tq_From", from.c_str());
  size_t size = 0;
  TqMsgGetMessageBlockSize(status, &size);
  std::vector<uint8_t> block(size);
  TqMsgSaveMessageToBlock(status, block.data(), block.size());
  TqMsgFreeMessage(status);
  Reply(c, kRouterStatus, block);
}

void TestRouterPeer::Reply(Client& c, uint32_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m = LLMsg(type, body.data(), body.size());
  // stallAnswers affects only these three answer types; router status, posts and replies are
  // written whole.
  const bool answer = type == kOperResult || type == kResolveResult || type == kLoginResult;
  if (options_.stallAnswers && answer && !m.empty()) {
    // A router that stops in the middle of a message: the header promises a body that never
    // comes.
    c.out.insert(c.out.end(), m.begin(), m.begin() + 20);
    return;
  }
  c.out.insert(c.out.end(), m.begin(), m.end());
}

void TestRouterPeer::OperResult(Client& c, uint32_t operNum, uint32_t result, const void* data,
                                size_t size) {
  std::vector<uint8_t> body;
  // The body is operNum, then result, then any extra data.
  put32(&body, operNum);
  put32(&body, result);
  auto p = static_cast<const uint8_t*>(data);
  if (size > 0) body.insert(body.end(), p, p + size);
  Reply(c, kOperResult, body);
}

// ------------------------------------------------------------------------- operations

void TestRouterPeer::HandleLLMsg(Client& c, uint32_t type, const uint8_t* body, size_t size) {
  // Keep-alives and the two confirm types get no answer.
  if (type == kKeepAlive || type == kGrntConfirm || type == kGrntConfConfirm) return;
  if (type == kMessage) {  // direct post: no oper_num, no answer
    Msg m(body, size);
    // The message is forwarded only when Tq_To names a greeted client on this node; otherwise it
    // is dropped without an answer.
    if (Client* to = FindByAddress(m.Text("Tq_To"))) Reply(*to, kMessage, m.Block());
    return;
  }
  // Every other type starts with a 4-byte operation number; a shorter body is ignored without an
  // answer.
  if (size < 4) return;
  uint32_t operNum = get32(body);
  const uint8_t* payload = body + 4;
  size_t payloadSize = size - 4;
  switch (type) {
    case kLogin: {
      std::vector<uint8_t> data;
      put32(&data, operNum);
      put32(&data, 0);
      // Login ids count up from 100 for the whole peer, whichever client asks.
      put32(&data, nextLoginId_++);
      Reply(c, kLoginResult, data);
      return;
    }
    case kServiceResolve: {
      std::vector<uint8_t> data;
      put32(&data, operNum);
      // Resolution always fails with kInvalidDestination.
      put32(&data, kInvalidDestination);
      Reply(c, kResolveResult, data);
      return;
    }
    case kPost: {
      Msg m(payload, payloadSize);
      Client* to = FindByAddress(m.Text("Tq_To"));
      uint64_t zero = 0;
      // When delivered, the result is 0 with 8 zero bytes of data; an unknown destination gets
      // kInvalidDestination with no data.
      OperResult(c, operNum, to != nullptr ? 0 : kInvalidDestination, &zero,
                 to != nullptr ? sizeof zero : 0);
      if (to != nullptr) Reply(*to, kMessage, m.Block());
      return;
    }
    case kPostMultiple: {
      if (payloadSize < 4) return;
      // The payload is a count, then for each message a u32 length and the message block.
      uint32_t count = get32(payload);
      std::vector<uint8_t> results;
      put32(&results, count);
      bool all = true;
      size_t off = 4;
      for (uint32_t i = 0; i < count; ++i) {
        // Each message adds 12 bytes to results, a status and a zero u64: with count 2 the list is
        // 4 + 24 = 28 bytes.
        uint32_t len = payloadSize - off >= 4 ? get32(payload + off) : 0;
        off += 4;
        // A length that runs past the payload ends handling with no answer; messages before it
        // have already been delivered.
        if (len > payloadSize - off) return;
        Msg m(payload + off, len);
        off += len;
        Client* to = FindByAddress(m.Text("Tq_To"));
        put32(&results, to != nullptr ? 0 : kInvalidDestination);
        put64(&results, 0);
        if (to != nullptr)
          Reply(*to, kMessage, m.Block());
        else
          all = false;
      }
      // The per-message list is sent only when some destination was unknown.
      if (all)
        OperResult(c, operNum, 0, nullptr, 0);
      else
        OperResult(c, operNum, kNotAllPosted, results.data(), results.size());
      return;
    }
    case kSend:
    case kSendSync: {
      if (payloadSize < 4) return;
      // A timeout of 0 means no deadline; 500 at now 10000 gives a deadline of 10500.
      uint32_t timeoutMs = get32(payload);
      Msg m(payload + 4, payloadSize - 4);
      // Ids start at 0x1001, so a Tq_ReplyId of 0 never matches a pending request.
      uint64_t sendId = ++nextSendId_;
      std::vector<uint8_t> id;
      put64(&id, sendId);
      // The client first gets result 0 with its SendId; any failure arrives after it as a separate
      // message.
      OperResult(c, operNum, 0, id.data(), id.size());
      Pending p{c.id, type == kSendSync, timeoutMs != 0 ? nowMs() + timeoutMs : 0};
      Client* to = m.m != nullptr ? FindByAddress(m.Text("Tq_To")) : nullptr;
      if (to == nullptr) {
        // An undecodable block or an unknown destination fails at once, and nothing is added to
        // pending_.
        FailPending(sendId, p);
        return;
      }
      // The SendId goes into the message before Block serializes it, so the receiver can quote it
      // as Tq_ReplyId.
      TqMsgSetFieldUINT64(m.m, "Tq_SendId", sendId);
      Reply(*to, kSendMessage, m.Block());
      pending_[sendId] = p;
      return;
    }
    case kPostReply: {
      Msg m(payload, payloadSize);
      uint64_t replyId = 0;
      if (m.m != nullptr) TqMsgCopyFieldUINT64(m.m, "Tq_ReplyId", &replyId);
      auto it = pending_.find(replyId);
      // The replier gets kOrigMsgNotFound when the id is unknown, already answered or already
      // expired.
      OperResult(c, operNum, it != pending_.end() ? 0 : kOrigMsgNotFound, nullptr, 0);
      if (it == pending_.end()) return;
      if (Client* origin = FindById(it->second.origin))
        Reply(*origin, it->second.sync ? kSyncReply : kPostReply, m.Block());
      // The entry is erased even when the origin has gone, so each request takes one reply only.
      pending_.erase(it);
      return;
    }
    default:  // logout, service register and unregister, anything else: accepted
      OperResult(c, operNum, 0, nullptr, 0);
      return;
  }
}

void TestRouterPeer::FailPending(uint64_t sendId, const Pending& p) {
  Client* origin = FindById(p.origin);
  // Nothing is sent when the origin's link has closed.
  if (origin == nullptr) return;
  std::vector<uint8_t> body;
  put64(&body, sendId);
  Reply(*origin, p.sync ? kSyncReplyFailed : kReplyFailed, body);
}

void TestRouterPeer::ExpirePending() {
  uint64_t now = nowMs();
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A deadlineMs of 0 never expires; any other fails once now has reached it.
    if (it->second.deadlineMs != 0 && it->second.deadlineMs <= now) {
      FailPending(it->first, it->second);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tqtest
