// The example publisher: posts a numbered message to a subscriber once a second and, every
// third time, asks it a question and waits for the answer (a request and its reply). Given a
// SQLite file, it also publishes a table of prices as the datastream "Prices".
//
//   TqExamplePublisher <connection string> <subscriber address> [count [SQLite file]]
//
// The connection string says how to reach this machine's router and under which application
// name, e.g. "APPNAME=Publisher;PORT=5001" (TCP) or "APPNAME=Publisher;LRPCQ_PORT=5001" (the
// router's local queue on the same port number). The subscriber's address is its node name,
// a dot and its application name, e.g. "C.Subscriber"; the routers carry the messages there,
// whichever node it runs on. With a count the program stops after that many posts; without,
// or with 0, at Ctrl+C.
//
// With a SQLite file, the program writes the table Prices into it afresh (a few instruments
// with a price) and binds it as the datastream "Prices" through the replication server
// library: every subscriber that opens the stream receives a snapshot of the table, then each
// change online. After the sixth post the program changes one price, inserts an instrument and
// deletes one; when it stops, the stream is withdrawn. The datastream needs this machine's
// router (its fast link runs over shared memory).
//
// Exit code 0 after a clean stop, 1 when it could not connect, could not publish the table or
// the connection broke.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TqReplServer.h"
#include "example_common.h"

namespace {

const char* const kWho = "publisher";
const char* const kStream = "Prices";

// The table as a scheme: a replicated table begins with id, rev and act (i8 each) and has a
// unique index on id, then one on rev.
const SchemeTextPair kMarket[] = {{"table", "Prices"}, {nullptr, nullptr}};
const SchemeTextPair kPricesTable[] = {{"field", "id,i8"},
                                       {"field", "rev,i8"},
                                       {"field", "act,i8"},
                                       {"field", "symbol,c24"},
                                       {"field", "price,f"},
                                       {"index", "IDX_id_Prices,unique,id"},
                                       {"index", "IDX_rev_Prices,unique,rev"},
                                       {nullptr, nullptr}};
const SchemeTextSection kSchemeText[] = {
    {"dbscheme:Market", kMarket}, {"table:Market:Prices", kPricesTable}, {nullptr, nullptr}};

struct Instrument {
  const char* symbol;
  double price;
};
const Instrument kFirstPrices[] = {
    {"WHEAT-MAR", 231.75}, {"CORN-MAY", 188.40}, {"GOLD-JUN", 2034.10}, {"OIL-JUL", 78.62}};

// The table Prices in a SQLite file, published as the datastream "Prices". The replication
// server library reads the rows from the file for each subscriber's snapshot; each change made
// through it (TqReplServerInsertRecord, ...Update..., ...Delete...) writes the row with the
// table's next revision and sends it to the subscribers that are online.
class PricesTable {
 public:
  ~PricesTable() {
    if (server_ != nullptr) {
      TqReplServerFreeHandle(server_);  // unbinds: the subscribers get CLOSE
      std::printf("%s: datastream %s withdrawn\n", kWho, kStream);
    }
    TqSchemeFreeTableScheme(table_);
    TqDBCloseTable(dbTable_);
    TqDBCloseConnection(db_);
    TqSchemeFreeScheme(scheme_);
  }

  // Writes the table afresh into the file and binds it under the stream name on the connection.
  // A failure is printed with its step.
  bool publish(TQMQ_CONN_HANDLE conn, const std::string& file) {
    const SchemeTextSection* first = kSchemeText;
    if (!check(TqSchemeCreateSchemeFromStruct(&scheme_, &first, "Market"), "scheme")) return false;
    if (!check(TqSchemeGetTableByName(scheme_, "Prices", &table_), "table scheme")) return false;
    const std::string connect = "TqDBSQLite3.dll;;" + file;
    if (!check(TqDBOpenConnection(scheme_, connect.c_str(), &db_), "open " + file)) return false;
    int32_t exists = 0;
    if (!check(TqDBCheckTableExistence(db_, "Prices", &exists), "look for the table")) return false;
    if (exists != 0 && !check(TqDBDeleteTable(db_, table_), "drop the old table")) return false;
    if (!check(TqDBCreateTable(db_, table_), "create the table")) return false;
    if (!check(TqDBOpenTable(db_, table_, &dbTable_), "open the table")) return false;
    for (const Instrument& i : kFirstPrices)
      if (!write(0, i.symbol, i.price, "insert")) return false;
    std::printf("%s: wrote %zu instruments into table Prices of %s\n", kWho,
                sizeof kFirstPrices / sizeof kFirstPrices[0], file.c_str());
    if (!check(TqReplServerCreateHandle(&server_), "server")) return false;
    if (!check(TqReplServerBind(server_, kStream, conn, db_, nullptr), "bind")) {
      TqReplServerFreeHandle(server_);
      server_ = nullptr;
      return false;
    }
    std::printf("%s: table Prices published as datastream %s\n", kWho, kStream);
    return true;
  }

  // One price changed, one instrument added and one deleted, each sent to the subscribers.
  bool change() {
    if (!write(1, "WHEAT-MAR", 233.50, "update")) return false;
    std::printf("%s: %s: id 1 WHEAT-MAR now at 233.50\n", kWho, kStream);
    if (!write(0, "SILVER-SEP", 24.85, "insert")) return false;
    std::printf("%s: %s: added SILVER-SEP at 24.85\n", kWho, kStream);
    if (!check(TqReplServerDeleteRecord(db_, table_, 2), "delete")) return false;
    std::printf("%s: %s: deleted id 2 (CORN-MAY)\n", kWho, kStream);
    return true;
  }

 private:
  bool check(TqErr rc, const std::string& step) {
    if (rc != 0)
      std::fprintf(stderr, "%s: %s: %s failed: %s\n", kWho, kStream, step.c_str(),
                   example::describe(rc).c_str());
    return rc == 0;
  }

  // Id 0: a new row (the library gives it the next id); else the row of that id is rewritten.
  bool write(int64_t id, const char* symbol, double price, const char* step) {
    TqDBRecord* record = nullptr;
    if (!check(TqDBNewRecord(dbTable_, &record), step)) return false;
    std::string text(symbol);
    TqErr rc = TqDBSetField(record, "id", &id, sizeof id);
    if (rc == 0) rc = TqDBSetField(record, "symbol", text.c_str(), text.size() + 1);
    if (rc == 0) rc = TqDBSetField(record, "price", &price, sizeof price);
    if (rc == 0)
      rc = id == 0 ? TqReplServerInsertRecord(db_, record) : TqReplServerUpdateRecord(db_, record);
    TqDBFreeRecord(record);
    return check(rc, step);
  }

  TqDBScheme* scheme_ = nullptr;
  TqDBTableScheme* table_ = nullptr;
  TqDBConnection* db_ = nullptr;
  TqDBTable* dbTable_ = nullptr;
  TqReplServerHandle server_ = nullptr;
};

// Waits about ms milliseconds, handing every message that arrives meanwhile (the datastream's
// requests from its subscribers) to the replication server library, which also runs its timers
// on the idle ticks. False when the connection no longer works.
bool serve(TQMQ_CONN_HANDLE conn, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!example::g_stop && std::chrono::steady_clock::now() < end) {
    TqMessage* msg = nullptr;
    TqErr rc = TqMQGetMsg(conn, &msg, 100);
    if (rc != 0 && rc != TQERR_MQ_TIMEOUT) {
      std::fprintf(stderr, "%s: receive failed: %s\n", kWho, example::describe(rc).c_str());
      return example::connectionUsable(conn);
    }
    if (msg != nullptr) {
      TqReplServerProcessMessage(msg);  // anything else sent to the publisher is dropped
      TqMsgFreeMessage(msg);
    }
    TqReplServerProcessMessage(nullptr);
  }
  return true;
}

// A new message to `to`: category and type say what kind of message it is to the receiver.
TqMessage* newMessage(const std::string& to, const std::string& text) {
  TqMessage* msg = nullptr;
  if (TqMsgCreateMessage(&msg) != 0) return nullptr;
  TqMsgSetFieldStr(msg, "Tq_To", to.c_str());
  TqMsgSetFieldStr(msg, "Tq_Category", "Example");
  TqMsgSetFieldINT32(msg, "Tq_Type", 1);
  TqMsgSetBody(msg, text.data(), text.size());
  return msg;
}

// A post: delivered once, no answer. The call returns when the router has taken the message
// (or refused it). False when the connection no longer works.
bool post(TQMQ_CONN_HANDLE conn, const std::string& to, int n) {
  TqMessage* msg = newMessage(to, "tick " + std::to_string(n));
  if (msg == nullptr) return false;
  TqErr rc = TqMQPostMsg(conn, msg);
  TqMsgFreeMessage(msg);
  if (rc != 0) {
    std::fprintf(stderr, "%s: post %d failed: %s\n", kWho, n, example::describe(rc).c_str());
    return example::connectionUsable(conn);
  }
  std::printf("%s: posted 'tick %d' to %s\n", kWho, n, to.c_str());
  return true;
}

// A request: TqMQSendMsg waits for the reply, at most replyTimeoutMs (the router keeps the
// time). When the request fails or times out the reply is a message of category "Tq_System",
// type 0, from the router, instead of the subscriber's answer. False when the connection no
// longer works.
bool ask(TQMQ_CONN_HANDLE conn, const std::string& to, int n) {
  const uint32_t replyTimeoutMs = 5000;
  std::string question = "question " + std::to_string(n);
  TqMessage* msg = newMessage(to, question);
  if (msg == nullptr) return false;
  TqMessage* reply = nullptr;
  TqErr rc = TqMQSendMsg(conn, msg, &reply, replyTimeoutMs);
  TqMsgFreeMessage(msg);
  if (rc != 0) {
    std::fprintf(stderr, "%s: request failed: %s\n", kWho, example::describe(rc).c_str());
    return example::connectionUsable(conn);
  }
  if (example::textField(reply, "Tq_Category") == "Tq_System") {
    std::printf("%s: no reply to '%s' (the router answered for %s)\n", kWho, question.c_str(),
                to.c_str());
  } else {
    std::printf("%s: reply to '%s' from %s: '%s'\n", kWho, question.c_str(),
                example::textField(reply, "Tq_From").c_str(), example::bodyText(reply).c_str());
  }
  TqMsgFreeMessage(reply);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr,
                 "Usage: %s <connection string> <subscriber address> [count [SQLite file]]\n",
                 argv[0]);
    return 2;
  }
  const std::string connStr = argv[1];
  const std::string to = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 0;
  const char* pricesFile = argc > 4 ? argv[4] : nullptr;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  example::catchStopSignals();

  if (TqErr rc = TqMQStartup(); rc != 0) {
    std::fprintf(stderr, "%s: TqMQStartup failed: %s\n", kWho, example::describe(rc).c_str());
    return 1;
  }
  if (TqErr rc = TqReplServerStartup(); rc != 0) {
    std::fprintf(stderr, "%s: TqReplServerStartup failed: %s\n", kWho,
                 example::describe(rc).c_str());
    TqMQCleanup();
    return 1;
  }
  int exitCode = 1;
  if (TQMQ_CONN_HANDLE conn = example::connectToRouter(connStr, kWho); conn != 0) {
    bool ok = true;
    {
      PricesTable prices;
      if (pricesFile != nullptr) ok = prices.publish(conn, pricesFile);
      for (int n = 1; ok && !example::g_stop && (count == 0 || n <= count); ++n) {
        ok = post(conn, to, n);
        if (ok && n % 3 == 0) ok = ask(conn, to, n);
        if (ok && n == 6 && pricesFile != nullptr) ok = prices.change();
        if (ok) ok = serve(conn, 1000);
      }
    }  // the datastream is withdrawn while the connection still works
    exitCode = ok ? 0 : 1;
    TqMQFreeConnection(conn);  // disconnects
  } else if (example::g_stop) {
    exitCode = 0;  // stopped before the router answered
  }
  TqReplServerCleanup();
  TqMQCleanup();
  std::printf("%s: stopped\n", kWho);
  return exitCode;
}
