// The MQ client's TCP receive path against a scripted peer: the client connects to the test
// router peer on loopback, the peer sends the input as raw bytes after its greeting answer and
// router status and then closes the link. The client reads until the link ends; whatever the
// bytes are, every call must end in a result code and the connection must come apart cleanly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TqSys.h"
#include "testing/test_router_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tqtest::TestRouterPeer* peer = [] {
    if (TqMQStartup() != 0) abort();
    return new tqtest::TestRouterPeer();
  }();
  if (size > (1u << 20)) return 0;
  static unsigned run = 0;
  // A fresh name each time: the last input's link may still be on its way out at the peer.
  const std::string app = "fz" + std::to_string(++run);
  TQMQ_CONN_HANDLE h = 0;
  if (TqMQCreateConnection(&h) != 0) abort();
  int fatal = 0;
  if (TqMQConnect(h, app.c_str(), peer->port(), 20000, "127.0.0.1", nullptr, &fatal) != 0) abort();
  if (!peer->WaitClient(app, 20000)) abort();
  peer->SendRaw(app, std::vector<uint8_t>(data, data + size));
  peer->CloseAfterFlush(app);
  // Every call ends: with a message, with nothing (something the library consumed), or with
  // the link's end; a bounded number of turns covers any input of this size.
  for (int i = 0; i < 10000; ++i) {
    TqMessage* m = nullptr;
    TqErr e = TqMQGetMsg(h, &m, 20000);
    TqMsgFreeMessage(m);
    if (e == TQERR_MQ_TIMEOUT) abort();  // the peer closed: the client must notice
    if (e != 0) break;
  }
  TqMQFreeConnection(h);
  return 0;
}
