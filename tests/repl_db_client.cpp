// A replication client program for the reliability test: it opens one datastream into a
// database through TqReplOpenDatastreamDB with open flag 0x1 and runs its MQ loop until it is
// killed. It prints one line per event the test waits for:
//   request <rev of table 0>   the revision its first data request asked from
//   online                     the snapshot is complete
//   error <code> <reason>      a failure notification (then it exits with 2)
//
//   repl_db_client <MQ connection string> <service> <DB connection string>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TqReplClient.h"

namespace {

TqReplStream* g_stream = nullptr;
bool g_requestShown = false;

TqErr onEvent(TqDBRecord*, size_t, TqMessage* msg, void*) {
  if (!msg) return 0;
  uint32_t code = 0;
  TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
  const void* body = nullptr;
  size_t size = 0;
  uint32_t reason = 0;
  if (TqMsgGetBody(msg, &body, &size) == 0 && size == 4)
    std::memcpy(&reason, body, sizeof reason);
  switch (code) {
    case TQREPL_CLIENT_NOTIF_DATA_BEGIN:
      if (!g_requestShown) {
        int64_t rev = -1;
        TqReplClientGetNextRevision(g_stream, 0, &rev);
        std::printf("request %lld\n", static_cast<long long>(rev));
        g_requestShown = true;
      }
      break;
    case TQREPL_CLIENT_NOTIF_ONLINE:
      std::printf("online\n");
      break;
    case TQREPL_CLIENT_NOTIF_OPEN_REJECTED:
    case TQREPL_CLIENT_NOTIF_SCHEME_FAILED:
    case TQREPL_CLIENT_NOTIF_ERROR:
    case TQREPL_CLIENT_NOTIF_TIMEOUT:
    case TQREPL_CLIENT_NOTIF_REQUEST_FAILED:
    case TQREPL_CLIENT_NOTIF_CLOSED:
      std::printf("error %u %u\n", code, reason);
      std::fflush(stdout);
      std::_Exit(2);
    default:
      break;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: repl_db_client <mq connection> <service> <db connection>\n");
    return 1;
  }
  if (TqErr err = TqReplStartup()) {
    std::printf("error startup %u\n", err);
    return 2;
  }
  TQMQ_CONN_HANDLE conn = 0;
  int fatal = 0;
  TqErr err = TqMQCreateConnection(&conn);
  if (err == 0) err = TqMQConnectEx(conn, argv[1], 5000, &fatal);
  if (err == 0) err = TqReplCreateDatastream(&g_stream);
  if (err == 0)
    err = TqReplOpenDatastreamDB(g_stream, conn, argv[2], TQREPL_OPEN_ONLINE, argv[3], &onEvent,
                                 nullptr, nullptr);
  if (err) {
    std::printf("error open %u\n", err);
    return 2;
  }
  std::fflush(stdout);
  for (;;) {
    TqMessage* msg = nullptr;
    if (TqMQGetMsg(conn, &msg, 50) == 0 && msg) {
      TqReplProcessMessage(conn, msg);
      TqMsgFreeMessage(msg);
    }
    TqReplProcessMessage(conn, nullptr);
  }
}
