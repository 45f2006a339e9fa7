// The other process of the local-queue end-to-end tests. It prints "ready" on standard output
// once its side is set up, and ends with exit code 0 when it saw what it expected.
//
//   lrpcq_test_peer echo <server>
//       Serves one channel: every packet comes back unchanged. A packet that starts with an
//       index and the CRC-32 of the rest (u32 each) is checked; indexes must grow. Ends when
//       the client closes; exit code 1 when a packet was bad.
//   lrpcq_test_peer silent <server>
//       Accepts one channel and never reads it; ends when the client closes.
//   lrpcq_test_peer hostile-server <server> <write-offset|size|marker|read-offset>
//       Answers one request by hand and spoils the ring the client reads (or, for
//       read-offset, the read offset of the ring the client writes).
//   lrpcq_test_peer hostile-client <server> <buffer-size|offsets|write-offset>
//       Sends bad requests, then one channel of its own making, spoiled as asked; ends when
//       its standard input closes.
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "TqSys.h"
#include "core/mq/lrpcq_ring.h"
#include "platform/mailslot.h"
#include "platform/named_event.h"
#include "platform/shared_memory.h"

namespace {

using NS_TqSys::LrpcqRing;

constexpr uint32_t kWait = 60000;

void ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

uint32_t load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void store32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }

LrpcqChannel* acceptOne(const char* server) {
  LrpcqServer* s = nullptr;
  if (TqLRPCQCreateServer(server, &s) != 0) return nullptr;
  ready();
  LrpcqChannel* ch = nullptr;
  TqLRPCQListen(s, &ch, kWait);
  TqLRPCQFreeServer(s);
  return ch;
}

int echo(const char* server) {
  LrpcqChannel* ch = acceptOne(server);
  if (!ch) return 2;
  int bad = 0;
  uint64_t last = 0;
  bool first = true;
  for (;;) {
    const void* data;
    uint32_t size;
    TqErr err = TqLRPCQRead(ch, &data, &size, kWait);
    if (err == TQERR_LRPCQ_CLOSED) break;
    if (err) return 3;
    if (size >= 8) {
      auto p = static_cast<const uint8_t*>(data);
      uint32_t index = load32(p);
      uint32_t crc = static_cast<uint32_t>(crc32(0, p + 8, size - 8));
      if (crc != load32(p + 4) || (!first && index <= last)) ++bad;
      last = index;
      first = false;
    }
    // The packet goes back from the mapping itself, before it is released.
    err = TqLRPCQWrite(ch, data, size, kWait);
    if (err == TQERR_LRPCQ_CLOSED) break;
    if (err) return 4;
    TqLRPCQFinishReading(ch);
  }
  TqLRPCQFree(ch);
  return bad ? 1 : 0;
}

int silent(const char* server) {
  LrpcqChannel* ch = acceptOne(server);
  if (!ch) return 2;
  LrpcqWaitHandle closed = nullptr;
  TqLRPCQGetClosedWaitHandle(ch, &closed);
  platform::NamedEvent* events[1] = {closed};
  int r = platform::waitForEvents(events, 1, kWait);
  TqLRPCQFree(ch);
  return r == 0 ? 0 : 5;
}

platform::SharedMemory mapBuffer(const std::string& ring, uint32_t size) {
  platform::SharedMemory m;
  platform::sharedMemoryOpen((ring + "_Buffer").c_str(), size, &m);
  return m;
}

void setEvent(const std::string& name) {
  platform::NamedEvent e;
  if (platform::namedEventOpen(name.c_str(), &e) == 0) {
    platform::namedEventSet(&e);
    platform::namedEventClose(&e);
  }
}

int hostileServer(const char* server, const std::string& mode) {
  platform::Mailslot slot;
  if (platform::mailslotCreate(server, &slot) != 0) return 2;
  ready();
  uint8_t request[64] = {};
  size_t got = 0;
  int err = platform::mailslotRead(&slot, request, sizeof request, &got, kWait);
  platform::mailslotClose(&slot);
  if (err || got != 48) return 3;
  std::string c(reinterpret_cast<char*>(request), strnlen(reinterpret_cast<char*>(request), 40));
  uint32_t size = load32(request + 44);
  platform::SharedMemory toClient = mapBuffer(c + "_ReadBuf", size);
  platform::SharedMemory fromClient = mapBuffer(c + "_WriteBuf", size);
  platform::NamedEvent closed;
  if (!toClient.view || !fromClient.view ||
      platform::namedEventOpen((c + "_Closed").c_str(), &closed) != 0)
    return 4;
  auto header = static_cast<uint8_t*>(toClient.view);
  uint8_t* area = header + 20;
  if (mode == "write-offset") {
    store32(header + 4, size + 100);
  } else if (mode == "size") {
    store32(area, 0x0F0F0F0F);
    store32(area + 4, 0x7FFFFFF0);
    store32(header + 4, 16);
  } else if (mode == "marker") {
    std::memset(area, 0x41, 16);
    store32(header + 4, 16);
  } else if (mode == "read-offset") {
    store32(static_cast<uint8_t*>(fromClient.view), 0xFFFFFFF0u);
  }
  setEvent(c + "_Opened");
  setEvent(c + "_ReadBuf_Write");
  platform::NamedEvent* events[1] = {&closed};
  platform::waitForEvents(events, 1, kWait);
  return 0;
}

// The client's side of a handshake made by hand: objects of the given ring size, a request
// saying requestSize.
struct HandMadeChannel {
  std::string name;
  platform::NamedEvent closed, opened;
  LrpcqRing* toServer = nullptr;
  LrpcqRing* fromServer = nullptr;
  platform::SharedMemory raw;

  ~HandMadeChannel() {
    delete toServer;
    delete fromServer;
    platform::sharedMemoryClose(&raw);
    platform::namedEventClose(&closed);
    platform::namedEventClose(&opened);
  }
  bool Make(const std::string& n, uint32_t size) {
    name = n;
    return platform::namedEventCreate((n + "_Closed").c_str(), true, false, &closed, nullptr) ==
               0 &&
           platform::namedEventCreate((n + "_Opened").c_str(), true, false, &opened, nullptr) ==
               0 &&
           LrpcqRing::Create(n + "_WriteBuf", size, &closed, &toServer) == 0 &&
           LrpcqRing::Create(n + "_ReadBuf", size, &closed, &fromServer) == 0 &&
           platform::sharedMemoryOpen((n + "_WriteBuf_Buffer").c_str(), size, &raw) == 0;
  }
};

bool sendRequest(const char* server, const void* name, size_t nameBytes, uint32_t version,
                 uint32_t size, size_t length = 48) {
  platform::MailslotWriter w;
  if (platform::mailslotOpen(server, &w) != 0) return false;
  uint8_t r[64] = {};
  std::memcpy(r, name, nameBytes);
  store32(r + 40, version);
  store32(r + 44, size);
  size_t n;
  bool ok = platform::mailslotWrite(&w, r, length, &n, kWait) == 0;
  platform::mailslotCloseWriter(&w);
  return ok;
}

int hostileClient(const char* server, const std::string& mode) {
  ready();
  // Bad requests first: too short, too long, a name that reaches out of the directory, a name
  // without its NUL, another version.
  std::string up = "Global\\../../../tmp/x";
  char noNul[40];
  std::memset(noNul, 'a', sizeof noNul);
  if (!sendRequest(server, "Global\\0ab", 10, 1, 4096, 20) ||
      !sendRequest(server, "Global\\0ab", 10, 1, 4096, 60) ||
      !sendRequest(server, up.c_str(), up.size() + 1, 1, 4096) ||
      !sendRequest(server, noNul, sizeof noNul, 1, 4096) ||
      !sendRequest(server, "Global\\0ab", 10, 7, 4096))
    return 2;

  HandMadeChannel ch;
  std::string name = "Global\\0hostile" + std::to_string(getpid());
  if (!ch.Make(name, 1024)) return 3;
  uint32_t asked = 1024;
  if (mode == "buffer-size") asked = 0x100000;  // more than the mapping holds
  if (mode == "offsets") store32(static_cast<uint8_t*>(ch.raw.view), 100);  // "in use"
  if (!sendRequest(server, name.c_str(), name.size() + 1, 1, asked)) return 4;
  if (mode == "write-offset") {
    platform::NamedEvent* events[1] = {&ch.opened};
    if (platform::waitForEvents(events, 1, kWait) != 0) return 5;
    store32(static_cast<uint8_t*>(ch.raw.view) + 4, 0xFFFFFF00u);
    platform::namedEventSet(ch.toServer->dataWrittenEvent());
  }
  // The test closes our standard input once its server has dealt with the requests.
  pollfd in{0, POLLIN, 0};
  poll(&in, 1, kWait);
  for (const char* suffix : {"_Closed", "_Opened"}) platform::namedEventUnlink((name + suffix).c_str());
  LrpcqRing::UnlinkNames(name + "_WriteBuf");
  LrpcqRing::UnlinkNames(name + "_ReadBuf");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string role = argv[1];
  if (role == "echo") return echo(argv[2]);
  if (role == "silent") return silent(argv[2]);
  if (role == "hostile-server" && argc > 3) return hostileServer(argv[2], argv[3]);
  if (role == "hostile-client" && argc > 3) return hostileClient(argv[2], argv[3]);
  return 64;
}
