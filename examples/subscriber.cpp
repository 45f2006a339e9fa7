// The example subscriber: receives what is sent to it, prints every post and answers every
// request with a reply. Given a SQLite file, it also subscribes to the datastream "Prices" and
// keeps the table in that file.
//
//   TqExampleSubscriber <connection string> [SQLite file]
//
// The connection string names the application and the router, e.g.
// "APPNAME=Subscriber;PORT=5002" (TCP) or "APPNAME=Subscriber;LRPCQ_PORT=5002" (the router's
// local queue). Others reach it at "<node>.Subscriber", the node being its router's node name.
// With a SQLite file, the replication client library writes the stream's table into it (the
// file is created when missing): first the snapshot of every row, then each change as the
// publisher makes it; the program prints each row as it arrives. Until a publisher offers the
// stream, the program tries to open it once a second.
// Runs until Ctrl+C (SIGINT) or SIGTERM; exit code 0 after a clean stop, 1 when it could not
// connect or the connection failed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "TqReplClient.h"
#include "example_common.h"

namespace {

const char* const kWho = "subscriber";
const char* const kStream = "Prices";

// A request carries the SendId that the router gave it; a post has none.
bool isRequest(TqMessage* msg) {
  uint64_t sendId = 0;
  return TqMsgCopyFieldUINT64(msg, "Tq_SendId", &sendId) == 0 && sendId != 0;
}

// Answers a request: TqMQPostReplyMsg addresses the reply to the request's sender and ties it
// to the request, so that the sender's TqMQSendMsg returns it.
bool answer(TQMQ_CONN_HANDLE conn, TqMessage* request) {
  TqMessage* reply = nullptr;
  if (TqMsgCreateMessage(&reply) != 0) return false;
  std::string text = "answer to '" + example::bodyText(request) + "'";
  TqMsgSetFieldStr(reply, "Tq_Category", "Example");
  TqMsgSetFieldINT32(reply, "Tq_Type", 2);
  TqMsgSetBody(reply, text.data(), text.size());
  TqErr rc = TqMQPostReplyMsg(conn, request, reply);
  TqMsgFreeMessage(reply);
  if (rc != 0) {
    std::fprintf(stderr, "%s: reply failed: %s\n", kWho, example::describe(rc).c_str());
    return false;
  }
  std::printf("%s: answered '%s'\n", kWho, text.c_str());
  return true;
}

// The datastream "Prices" kept in a SQLite file. The library stores every row it receives
// (the rows of a replicated table: id, rev and act first, act not 0 for a deleted row) and
// calls onEvent with each stored row and each event of the stream.
class PricesCopy {
 public:
  explicit PricesCopy(std::string file) : file_(std::move(file)) {}
  ~PricesCopy() { TqReplFreeDatastream(stream_); }  // closes the stream when it is open

  // Opens the stream unless it was opened before; a stream nobody publishes yet is tried again
  // a second after the last try. False when the library cannot work at all.
  bool openWhenPublished(TQMQ_CONN_HANDLE conn) {
    if (opened_ || std::time(nullptr) < nextTry_) return true;
    if (!stream_ && TqReplCreateDatastream(&stream_) != 0) return false;
    // The library opens the file through the SQLite3 driver; the stream's resume state goes
    // into the same file.
    const std::string db = "TqDBSQLite3.dll;;" + file_;
    TqErr rc = TqReplOpenDatastreamDB(stream_, conn, kStream, TQREPL_OPEN_ONLINE, db.c_str(),
                                      &PricesCopy::onEvent, this, nullptr);
    if (rc == 0) {
      opened_ = true;
      std::printf("%s: opening datastream %s into %s\n", kWho, kStream, file_.c_str());
    } else if (!toldRetry_) {
      toldRetry_ = true;
      std::printf("%s: datastream %s is not published yet (%s); retrying once a second\n", kWho,
                  kStream, example::describe(rc).c_str());
    }
    nextTry_ = std::time(nullptr) + 1;
    return true;
  }

 private:
  static TqErr onEvent(TqDBRecord* record, size_t, TqMessage* notification, void* user) {
    auto* self = static_cast<PricesCopy*>(user);
    if (record != nullptr) self->onRow(record);
    if (notification != nullptr) self->onNotification(notification);
    return 0;
  }

  void onRow(TqDBRecord* record) {
    int64_t id = 0, act = 0;
    TqRecordGetFieldINT64(record, "id", &id);
    TqRecordGetFieldINT64(record, "act", &act);
    const char* when = online_ ? "change" : "snapshot";
    if (act != 0) {  // a deleted row brings only its id, revision and act
      ids_.erase(id);
      std::printf("%s: %s %s: id %lld deleted\n", kWho, kStream, when,
                  static_cast<long long>(id));
      return;
    }
    char symbol[64] = "";
    size_t size = sizeof symbol;
    TqRecordGetField(record, "symbol", symbol, &size);
    double price = 0;
    size = sizeof price;
    TqRecordGetField(record, "price", &price, &size);
    const bool known = !ids_.insert(id).second;
    if (online_) {
      std::printf("%s: %s change: id %lld %s %.2f (%s)\n", kWho, kStream,
                  static_cast<long long>(id), symbol, price, known ? "changed" : "new row");
    } else {
      ++snapshotRows_;
      std::printf("%s: %s snapshot: id %lld %s %.2f\n", kWho, kStream,
                  static_cast<long long>(id), symbol, price);
    }
  }

  void onNotification(TqMessage* notification) {
    uint32_t code = 0, reason = 0;
    TqMsgCopyFieldUINT32(notification, "Tq_Type", &code);
    const void* body = nullptr;
    size_t size = 0;
    if (TqMsgGetBody(notification, &body, &size) == 0 && body != nullptr && size == 4)
      std::memcpy(&reason, body, sizeof reason);
    switch (code) {
      case TQREPL_CLIENT_NOTIF_ONLINE:
        online_ = true;
        std::printf("%s: %s is online: %d rows in the snapshot; changes follow as they come\n",
                    kWho, kStream, snapshotRows_);
        break;
      case TQREPL_CLIENT_NOTIF_CLOSED:
        std::printf("%s: %s closed by its server (%s)\n", kWho, kStream,
                    example::describe(reason).c_str());
        break;
      case TQREPL_CLIENT_NOTIF_OPEN_REJECTED:
      case TQREPL_CLIENT_NOTIF_SCHEME_FAILED:
      case TQREPL_CLIENT_NOTIF_ERROR:
      case TQREPL_CLIENT_NOTIF_TIMEOUT:
      case TQREPL_CLIENT_NOTIF_REQUEST_FAILED:
        std::fprintf(stderr, "%s: %s failed (event %u): %s\n", kWho, kStream, code,
                     example::describe(reason).c_str());
        break;
      default:
        break;
    }
  }

  std::string file_;
  TqReplStream* stream_ = nullptr;
  bool opened_ = false;
  bool toldRetry_ = false;
  std::time_t nextTry_ = 0;
  bool online_ = false;
  int snapshotRows_ = 0;
  std::set<int64_t> ids_;  // the live rows received, to tell a new row from a changed one
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "Usage: %s <connection string> [SQLite file]\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  example::catchStopSignals();

  if (TqErr rc = TqReplStartup(); rc != 0) {  // starts the MQ client too
    std::fprintf(stderr, "%s: TqReplStartup failed: %s\n", kWho, example::describe(rc).c_str());
    TqReplCleanup();
    return 1;
  }
  int exitCode = 1;
  if (TQMQ_CONN_HANDLE conn = example::connectToRouter(argv[1], kWho); conn != 0) {
    exitCode = 0;
    {
      PricesCopy prices(argc > 2 ? argv[2] : "");
      while (!example::g_stop) {
        if (argc > 2 && !prices.openWhenPublished(conn)) {
          std::fprintf(stderr, "%s: cannot make a datastream\n", kWho);
          exitCode = 1;
          break;
        }
        // Short waits, so that a stop request is seen within half a second.
        TqMessage* msg = nullptr;
        TqErr rc = TqMQGetMsg(conn, &msg, 500);
        if (rc == TQERR_MQ_TIMEOUT) {
          TqReplProcessMessage(conn, nullptr);  // the streams' timers
          continue;
        }
        if (rc != 0) {
          std::fprintf(stderr, "%s: receive failed: %s\n", kWho, example::describe(rc).c_str());
          exitCode = 1;
          break;
        }
        if (msg == nullptr) continue;  // something the library handled itself
        // A datastream's server messages are the replication library's.
        if (TqReplProcessMessage(conn, msg) == 1) {
          TqMsgFreeMessage(msg);
          continue;
        }
        const std::string from = example::textField(msg, "Tq_From");
        if (isRequest(msg)) {
          std::printf("%s: request from %s: '%s'\n", kWho, from.c_str(),
                      example::bodyText(msg).c_str());
          answer(conn, msg);
        } else {
          std::printf("%s: post from %s: '%s'\n", kWho, from.c_str(),
                      example::bodyText(msg).c_str());
        }
        TqMsgFreeMessage(msg);
      }
    }  // the stream closes before its connection goes
    TqMQFreeConnection(conn);
  } else if (example::g_stop) {
    exitCode = 0;
  }
  TqReplCleanup();
  std::printf("%s: stopped\n", kWho);
  return exitCode;
}
