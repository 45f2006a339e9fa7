// TqTestReplPublisher: a small replication publisher for end-to-end tests. It publishes the
// tables of a scheme, kept in a SQLite file, as one datastream through the replication server
// library, and changes them on request.
//
//   TqTestReplPublisher <MQ connection string> <stream name> <SQLite file> <scheme INI file>
//                       <scheme name> [<snapshot limit>]
//
// With a snapshot limit (bytes), snapshots above it are redirected to the server
// "<stream name>_SNAPSHOT".
//
// The tables must exist in the file (replicated tables: id, rev, act first). Once the stream
// is bound the program prints "bound <stream name>" on standard output; a failure before prints
// "error <code> <step>" and ends with exit code 1. Commands are MQ requests to the program
// (Tq_Category "TqTestReplPublisher") whose body is one SQL statement: the statement runs on
// the file, then every table's rows from the revision after the last one published are posted
// online, and the reply's body is the u32 result (0, or the failing step's code). SIGINT or
// SIGTERM unbinds the stream and ends the program with exit code 0.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "TqDB.h"
#include "TqReplServer.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStop(int) { stopRequested = 1; }

int failed(TqErr code, const char* step) {
  std::printf("error %u %s\n", static_cast<unsigned>(code), step);
  std::fflush(stdout);
  return 1;
}

// The directory of this program, where the build puts the SQLite3 driver too.
std::string programDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

struct Publisher {
  TQMQ_CONN_HANDLE conn = 0;
  TqDBScheme* scheme = nullptr;
  TqDBConnection* db = nullptr;
  TqReplServerHandle server = nullptr;
  std::map<std::string, int64_t> next;  // per table: the first revision not yet posted

  // Posts every table's rows from its next revision on.
  TqErr postAll() {
    size_t tables = 0;
    TqErr e = TqSchemeGetTableCount(scheme, &tables);
    for (size_t i = 0; e == 0 && i < tables; ++i) {
      TqDBTableScheme* table = nullptr;
      e = TqSchemeGetTableByIndex(scheme, i, &table);
      if (e != 0) break;
      char name[65];
      size_t size = sizeof name;
      e = TqSchemeGetTableName(table, name, &size);
      if (e == 0) e = TqReplPostOnline2(db, table, &next[name]);
      TqSchemeFreeTableScheme(table);
    }
    return e;
  }

  void command(TqMessage* msg) {
    const void* body = nullptr;
    size_t size = 0;
    TqErr e = TqMsgGetBody(msg, &body, &size);
    std::string sql = e == 0 && body ? std::string(static_cast<const char*>(body), size) : "";
    while (!sql.empty() && sql.back() == '\0') sql.pop_back();
    if (e == 0) e = TqDBExecute(db, sql.c_str());
    if (e == 0) e = postAll();
    TqMessage* reply = nullptr;
    if (TqMsgCreateMessage(&reply) != 0) return;
    uint32_t result = e;
    TqMsgSetFieldStr(reply, "Tq_Category", "TqTestReplPublisher");
    TqMsgSetBody(reply, &result, sizeof result);
    TqMQPostReplyMsg(conn, msg, reply);
    TqMsgFreeMessage(reply);
  }
};

bool isCommand(TqMessage* msg) {
  const void* category = nullptr;
  size_t size = 0;
  return TqMsgGetBinaryField(msg, "Tq_Category", &category, &size) == 0 && category &&
         std::string(static_cast<const char*>(category)) == "TqTestReplPublisher";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: TqTestReplPublisher <connection string> <stream> <SQLite file> "
                 "<scheme INI> <scheme name> [<snapshot limit>]\n");
    return 2;
  }
  std::signal(SIGINT, onStop);
  std::signal(SIGTERM, onStop);
  Publisher p;
  TqErr e = TqMQStartup();
  if (e != 0) return failed(e, "mq");
  e = TqReplServerStartup();
  if (e != 0) return failed(e, "startup");
  e = TqSchemeCreateSchemeFromIni2(&p.scheme, argv[4], argv[5]);
  if (e != 0) return failed(e, "scheme");
  std::string text = programDir() + "/TqDBSQLite3;;" + argv[3];
  e = TqDBOpenConnection(p.scheme, text.c_str(), &p.db);
  if (e != 0) return failed(e, "db");
  int fatal = 0;
  e = TqMQCreateConnection(&p.conn);
  if (e == 0) e = TqMQConnectEx(p.conn, argv[1], 10000, &fatal);
  if (e != 0) return failed(e, "connect");
  e = TqReplServerCreateHandle(&p.server);
  if (e == 0) e = TqReplServerBind(p.server, argv[2], p.conn, p.db, nullptr);
  if (e != 0) return failed(e, "bind");
  if (argc == 7) {
    e = TqReplServerSetSnapshotSize(p.server, 1, std::strtoll(argv[6], nullptr, 10));
    if (e != 0) return failed(e, "snapshot limit");
  }
  // Rows written before the start go in the snapshots: with no client online yet, this post
  // reads nothing and moves every table's next revision past them.
  e = p.postAll();
  if (e != 0) return failed(e, "revisions");
  std::printf("bound %s\n", argv[2]);
  std::fflush(stdout);
  while (!stopRequested) {
    TqMessage* msg = nullptr;
    TqErr got = TqMQGetMsg(p.conn, &msg, 50);
    if (got == 0 && msg) {
      if (isCommand(msg)) p.command(msg);
      else TqReplServerProcessMessage(msg);
      TqMsgFreeMessage(msg);
    } else if (got != 0 && got != TQERR_MQ_TIMEOUT) {
      break;
    }
    TqReplServerProcessMessage(nullptr);
  }
  TqReplServerUnbind(p.server);
  TqReplServerFreeHandle(p.server);
  TqMQFreeConnection(p.conn);
  TqDBCloseConnection(p.db);
  TqSchemeFreeScheme(p.scheme);
  TqReplServerCleanup();
  TqMQCleanup();
  return 0;
}
