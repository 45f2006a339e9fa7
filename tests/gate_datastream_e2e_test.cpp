// The gate's datastream against the real replication server: TqTestReplPublisher serves the
// table of a SQLite file as a stream on a one-node router tree, and changes it on request (an
// SQL statement as an MQ request). A DB stream keeps its rows and scheme on PostgreSQL through
// ODBC (the server of tests/support/pg_fixture.sh; skipped with the fixture's reason when it did
// not start), read back with psql. A stream's blob saved to a file by one process resumes the
// stream in another, which receives only what changed after the save.
//
// The gate starts process-wide state, so it runs in processes of its own: a fresh copy of the
// program, or (for the two processes of one stream) a fork of the test that holds the tree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TqClientGate.h"
#include "clientgate/testing/gate_testing.h"
#include "clientgate/testing/stream_sink.h"
#include "db/testing/odbc_backends.h"
#include "testing/child_process.h"
#include "testing/fresh_process.h"
#include "testing/router_tree.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace {

using tqauto::ComPtr;
using tqcgtest::Bstr;
using tqcgtest::Sink;
using tqtest::RouterTree;
using Events = std::vector<std::string>;

constexpr std::chrono::milliseconds kLimit{60000};  // generous: never a speed assertion

// Lower-case names: PostgreSQL folds the unquoted ones of the replication SQL.
const char kSchemeIni[] =
    "[dbscheme:G]\ntable=gate_quote\n"
    "[table:G:gate_quote]\nfield=id,i8,gate_quote.id\nfield=rev,i8,gate_quote.rev\n"
    "field=act,i8,gate_quote.act\nfield=price,i4,gate_quote.price\n"
    "index=gate_quote_id,unique,id\nindex=gate_quote_rev,unique,rev\n";

// Router R and the publisher "Pub" serving the stream from p.db, whose table holds the rows of
// the statement given.
class Published {
 public:
  Published(const std::string& stream, const std::string& rows) : dir_("tqcge2e"), stream_(stream) {
    tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, "", dir_.path());
    tree_->addRoot("R");
    EXPECT_TRUE(tree_->start(R()));
    EXPECT_TRUE(RouterTree::waitForLog(R(), "lrpcq server 'TqRepl_FastLink_" + R().name + "'", kLimit)) << R().log();
    const std::string file = dir_.file("p.db");
    EXPECT_EQ(tqtest::sqlite3(file, "CREATE TABLE gate_quote (id bigint, rev bigint, act bigint, price int);" + rows),
              "");
    const std::string ini = dir_.write("s.ini", kSchemeIni);
    EXPECT_TRUE(publisher_.start(PUBLISHER_PROGRAM, {R().tcp("Pub"), stream, file, ini, "G"}, dir_.file("pub.out")));
    EXPECT_TRUE(tqtest::waitUntil([&] { return publisher_.output().find("bound " + stream) != std::string::npos; },
                                  kLimit))
        << publisher_.output() << R().log();
  }
  ~Published() { tree_->stopAll(); }

  RouterTree::Node& R() { return tree_->node("R"); }
  const tqtest::TempDir& dir() const { return dir_; }
  const std::string& stream() const { return stream_; }

 private:
  tqtest::TempDir dir_;
  std::string stream_;
  std::unique_ptr<RouterTree> tree_;
  tqtest::ChildProcess publisher_;
};

// The gate started in this process with a connection on R and an MQ connection of its own for
// the publisher's commands.
class GateClient {
 public:
  explicit GateClient(Published& p) : p_(p) {
    EXPECT_EQ(gate_.app()->CreateTqConnection(conn_.put()), S_OK);
    EXPECT_TRUE(tqtest::waitUntil([&] {
      ULONG errClass = 0;
      return conn_->Connect2(Bstr(p.R().tcp("Gate")), &errClass) == S_OK;
    }, kLimit));
    EXPECT_EQ(TqMQCreateConnection(&commands_), 0u);
    int fatal = 0;
    EXPECT_EQ(TqMQConnectEx(commands_, p.R().tcp("Cmd").c_str(), 5000, &fatal), 0u);
  }
  ~GateClient() {
    conn_.reset();
    TqMQFreeConnection(commands_);
  }

  ComPtr<ITqDataStream> stream(Sink** sink, const std::string& db = "") {
    ComPtr<ITqDataStream> s;
    EXPECT_EQ(gate_.app()->CreateTqDataStream(s.put()), S_OK);
    EXPECT_EQ(s->put_StreamName(Bstr(p_.stream())), S_OK);
    EXPECT_EQ(s->put_type(RT_COMBINED_DYNAMIC), S_OK);
    if (!db.empty()) {
      EXPECT_EQ(s->put_DBConnString(Bstr(db)), S_OK);
    }
    ComPtr<ITqDataStreamEvents2> e;
    EXPECT_EQ(tqauto::createInstance<Sink>(nullptr, ITqDataStreamEvents2::iid, e.putVoid()), S_OK);
    *sink = static_cast<Sink*>(e.get());
    ULONG cookie = 0;
    EXPECT_EQ(s->Attach(e.get(), &cookie), S_OK);
    return s;
  }
  // The gate's message loop until done() holds.
  bool run(const std::function<bool()>& done) {
    return tqtest::waitUntil([&] {
      ULONG res = 0;
      for (int i = 0; i < 20; ++i) {
        conn_->ProcessMessage3(i == 0 ? 5 : 0, &res);
        if (res != 0) break;
      }
      return done();
    }, kLimit);
  }
  // Runs the statement on the publisher's file, which posts what it changed; its result.
  uint32_t change(const std::string& sql) {
    TqMessage* command = nullptr;
    if (TqMsgCreateMessage(&command) != 0) return 1;
    TqMsgSetFieldStr(command, "Tq_Category", "TqTestReplPublisher");
    TqMsgSetFieldStr(command, "Tq_To", (p_.R().name + ".Pub").c_str());
    TqMsgSetBodyStr(command, sql.c_str());
    TqMessage* reply = nullptr;
    uint32_t result = 1;
    if (TqMQSendMsg(commands_, command, &reply, 30000) == 0) {
      size_t size = sizeof result;
      TqMsgCopyBody(reply, &result, &size);
      TqMsgFreeMessage(reply);
    }
    TqMsgFreeMessage(command);
    return result;
  }
  static TDataStreamState state(ITqDataStream* s) {
    TDataStreamState st = DS_STATE_ERROR;
    s->get_State(&st);
    return st;
  }
  // The gate's log lines and the sink's events, for a failure's message.
  static std::string trace(const Sink* sink) {
    std::string out;
    for (const std::string& line : tqtest::LogCapture::lines()) out += line + "\n";
    for (const std::string& e : sink->events) out += "event: " + e + "\n";
    return out;
  }
  ITqConnection* conn() { return conn_.get(); }

 private:
  Published& p_;
  tqcgtest::StartedGate gate_;
  ComPtr<ITqConnection> conn_;
  TQMQ_CONN_HANDLE commands_ = 0;
};

// Writes each failed check of a child process to standard error, which the death test shows as
// the child's message.
class FailurePrinter : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed())
      std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                   result.summary());
  }
};

// The body in a fork of this process (the tree and the publisher stay the test's, held on the
// test's stack, which the child's exit leaves alone; the child's exit removes its own trace
// table); its checks fail the test through the exit code.
void inForkedProcess(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ::testing::UnitTest::GetInstance()->listeners().Append(new FailurePrinter);
        body();
        std::fflush(nullptr);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "checks in the forked process failed";
}

TEST(GateDataStreamE2E, SavedBlobResumesInANewProcessWithOnlyLaterChanges) {
  Published p("GateResume", "INSERT INTO gate_quote VALUES (1, 1, 0, 10), (2, 2, 0, 20);");
  const std::string blobFile = p.dir().file("stream.blob");
  inForkedProcess([&] {
    GateClient g(p);
    Sink* sink = nullptr;
    ComPtr<ITqDataStream> s = g.stream(&sink);
    ASSERT_EQ(s->Open(g.conn()), S_OK);
    ASSERT_TRUE(g.run([&] { return GateClient::state(s.get()) == DS_STATE_ONLINE; })) << GateClient::trace(sink);
    // The server's CLEAR_DELETED of its lowest revision comes first.
    EXPECT_EQ(sink->events, (Events{"state 1", "state 2", "datum gate_quote 1", "ins gate_quote 1 10",
                                    "ins gate_quote 2 20", "state 3"}));
    ASSERT_EQ(s->SaveBlob(Bstr(blobFile)), S_OK);
    ASSERT_EQ(s->Close(), S_OK);
    // Changed while no stream is open.
    EXPECT_EQ(g.change("INSERT INTO gate_quote VALUES (3, 3, 0, 30)"), 0u);
  });
  inForkedProcess([&] {
    GateClient g(p);
    Sink* sink = nullptr;
    ComPtr<ITqDataStream> s = g.stream(&sink);
    ASSERT_EQ(s->ResumeFromFile(g.conn(), Bstr(blobFile)), S_OK);
    ASSERT_TRUE(g.run([&] { return GateClient::state(s.get()) == DS_STATE_ONLINE; })) << GateClient::trace(sink);
    EXPECT_EQ(g.change("UPDATE gate_quote SET rev = 4, price = 11 WHERE id = 1"), 0u);
    ASSERT_TRUE(g.run([&] { return sink->events.size() >= 6; })) << GateClient::trace(sink);
    EXPECT_EQ(sink->events, (Events{"state 1", "state 2", "datum gate_quote 1", "ins gate_quote 3 30", "state 3",
                                    "ins gate_quote 1 11"}));
    ASSERT_EQ(s->Close(), S_OK);
  });
}

TEST(GateDataStreamE2E, DbStreamOnPostgreSQL) {
  tqtest::useOwnOdbcInst();
  const tqtest::OdbcBackend pg = tqtest::postgresBackend();
  if (!pg.skip.empty()) GTEST_SKIP() << pg.skip;
  const std::string stream = "GatePgStream";
  auto psql = [&](const std::string& sql) { return tqtest::commandOutput(pg.psql + " \"" + sql + "\" 2>&1"); };
  // Nothing of an earlier run, and nothing left behind on the shared server: the stream's
  // table and its rows of the two scheme tables (a missing table's error is of no matter).
  auto cleanup = [&] {
    psql("DROP TABLE IF EXISTS gate_quote");
    for (const char* table : {"TqReplDbScheme", "TqReplDbSchemeV2"})
      psql(std::string("DELETE FROM \\\"") + table + "\\\" WHERE name = '" + stream + "'");
  };
  cleanup();
  tqtest::runInFreshProcess([&] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailurePrinter);
    Published p(stream, "INSERT INTO gate_quote VALUES (1, 1, 0, 10), (2, 2, 0, 20);");
    const std::string db = std::string(TQ_BINARY_DIR "/bin/TqDBODBC;") + p.dir().write("pg.ini", pg.settings) +
                           ";" + pg.odbc + ";PWD=" + pg.password;
    GateClient g(p);
    Sink* sink = nullptr;
    ComPtr<ITqDataStream> s = g.stream(&sink, db);
    ASSERT_EQ(s->Open(g.conn()), S_OK);
    ASSERT_TRUE(g.run([&] { return GateClient::state(s.get()) == DS_STATE_ONLINE; })) << GateClient::trace(sink);
    // A row the database holds comes as updated.
    EXPECT_EQ(g.change("UPDATE gate_quote SET rev = 3, price = 11 WHERE id = 1"), 0u);
    ASSERT_TRUE(g.run([&] { return sink->events.size() >= 7; })) << GateClient::trace(sink);
    EXPECT_EQ(sink->events, (Events{"state 1", "state 2", "datum gate_quote 1", "ins gate_quote 1 10",
                                    "ins gate_quote 2 20", "state 3", "upd gate_quote 1 11"}));
    // The stream's scheme is stored under its name (a row per line of its text).
    EXPECT_EQ(psql("SELECT count(*) > 0 FROM \\\"TqReplDbScheme\\\" WHERE name = '" + stream + "'"), "t");
    EXPECT_EQ(psql("SELECT id, rev, price FROM gate_quote ORDER BY rev"), "2|2|20\n1|3|11");

    // Reopened: the stored rows first, in revision order, then the stream goes online.
    ASSERT_EQ(s->Close(), S_OK);
    sink->events.clear();
    ASSERT_EQ(s->Open(g.conn()), S_OK);
    ASSERT_GE(sink->events.size(), 3u);
    EXPECT_EQ(Events(sink->events.begin(), sink->events.begin() + 3),
              (Events{"state 1", "ins gate_quote 2 20", "ins gate_quote 1 11"}));
    ASSERT_TRUE(g.run([&] { return GateClient::state(s.get()) == DS_STATE_ONLINE; })) << GateClient::trace(sink);
    ASSERT_EQ(s->Close(), S_OK);
  });
  cleanup();
}

}  // namespace
