// The local-queue server reading connect requests: each input is written as one message to
// the server's mailslot and the server reads it. Requests of the wrong size, version or
// channel name, and names of objects that do not exist, must all end in a result code with
// no channel; nothing a request names is ever created by the server.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/mq/lrpcq_server.h"
#include "platform/mailslot.h"

namespace {

struct Server {
  NS_TqSys::LrpcqServer server;
  platform::MailslotWriter writer;
  bool ok = false;
  Server() {
    std::string name = "tqfuzzlrpcq" + std::to_string(getpid());
    ok = server.Create(name.c_str()) == 0 && platform::mailslotOpen(name.c_str(), &writer) == 0;
  }
  ~Server() { platform::mailslotCloseWriter(&writer); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One server for the whole run, destroyed at exit so that its mailslot goes with it.
  static Server server;
  Server* s = &server;
  if (!s->ok) abort();
  if (size > 4096) return 0;
  size_t written = 0;
  if (platform::mailslotWrite(&s->writer, data, size, &written, 5000) != 0) return 0;
  NS_TqSys::LrpcqChannel* channel = nullptr;
  TqErr e = s->server.Listen(&channel, 5000);
  if (e == TQERR_LRPCQ_TIMEOUT) abort();  // the message was sent: it must be read
  if (channel) TqLRPCQFree(channel);
  return 0;
}
