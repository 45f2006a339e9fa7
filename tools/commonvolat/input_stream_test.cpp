// The input datastreams: their schemes, the streams an INI names, the notification callback and
// the truncation after a life-number change. A stream runs against the replication server
// stand-in inside the test program (repl/client/testing/in_process_server.h) and stores into a
// SQLite file through the SQLite3 driver; what lands there is read back with the sqlite3 tool.
#include "tools/commonvolat/input_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "TqTbl.h"
#include "repl/client/testing/in_process_server.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"
#include "tools/commonvolat/app.h"
#include "tools/commonvolat/testing/input_schemes.h"

namespace volat {
namespace {

using tqrepltest::InProcessServer;

// A calculator that records the records it is handed and answers a set result.
struct RecordedCall {
  // The table name the calculator was handed, compared with names such as "session" or
  // "opt_intercl_info".
  std::string table;
  // True for the call made before the record is stored; streams opened with 0x4000 get both calls
  // for each record.
  bool preApply;
  // The record's field 0, read as UINT64 into a signed value; -1 when the calculator was called
  // with a null record.
  int64_t id;
};
// Records each call into a vector owned by the fixture and returns the same fixed result for every
// record. Tests can then read the order of pre-store and post-store calls, and check that
// processRecord reports a failing volatility calculator.
class FakeCalculator : public IRecordCalculator {
 public:
  explicit FakeCalculator(std::vector<RecordedCall>* calls, TqErr result = 0)
      : calls_(calls), result_(result) {}
  TqErr onRecord(TqDBRecord* record, const char* table, CInputStream*, bool preApply) override {
    // Stays -1 for a null record, as in processRecord(nullptr, ...); otherwise field 0 is written
    // through a cast of id's address.
    int64_t id = -1;
    if (record) TqRecordGetFieldByIndexUINT64(record, 0, reinterpret_cast<uint64_t*>(&id));
    calls_->push_back({table, preApply, id});
    return result_;
  }
  // The remaining interface methods succeed and change nothing, so only onRecord affects a test.
  TqErr unbindServer() override { return 0; }
  TqErr bindServer() override { return 0; }
  TqErr recalcAll() override { return 0; }
  TqErr processList() override { return 0; }
  TqErr deleteOldSessions() override { return 0; }

 private:
  std::vector<RecordedCall>* calls_;
  TqErr result_;
};

// A VM calculator whose session and system events come from public fields. It counts loadSession
// and readSysEvent calls, so the readiness test can see what vmSessionReady reads again and what
// it keeps.
class FakeVm : public IVmCalculator {
 public:
  TqErr onRecord(TqDBRecord*, const char*, CInputStream*, bool) override { return recordResult; }
  TqErr unbindServer() override { return 0; }
  TqErr bindServer() override { return 0; }
  TqErr recalcAll() override { return 0; }
  TqErr processList() override { return 0; }
  TqErr deleteOldSessions() override { return 0; }
  TqErr addOptionAfterVolat(int32_t, int32_t) override { return 0; }
  const VmSession& session() const override { return current; }
  TqErr loadSession() override {
    ++loads;
    // Only a successful load copies stored into current; with a failing loadResult, current keeps
    // what it had (-1 values at first).
    if (loadResult == 0) current = stored;
    return loadResult;
  }
  // Answers from the slot that readSysEvent last filled for the tag's stream kind.
  const SysEvent& sysEvent(StreamTag tag) const override { return slots[slot(tag)]; }
  // events[] acts as the stream's database and slots[] as what was read. Both map the tag through
  // slot(), so opt, fut and position each have their own entry.
  TqErr readSysEvent(StreamTag tag, int32_t sess) override {
    ++reads;
    SysEvent& s = slots[slot(tag)];
    const SysEvent& e = events[slot(tag)];
    // replID 0 means nothing is stored. The slot gets zero replID/replRev and the asked session,
    // and keeps its event_id (-1 from the constructor unless an earlier read set it).
    if (e.replID == 0) {  // nothing stored for the stream
      s.replID = s.replRev = 0;
      s.sess_id = sess;
    } else {
      s = e;
    }
    return 0;
  }
  void setVmValid(bool) override {}

  // OPT_INFO maps to 0, FUT_INFO to 1, and every other tag, including POSITION, to 2.
  static int slot(StreamTag tag) { return tag == OPT_INFO ? 0 : tag == FUT_INFO ? 1 : 2; }

  TqErr recordResult = 0;
  TqErr loadResult = 0;
  VmSession current;  // {-1, -1, 0} until loaded
  VmSession stored;
  SysEvent slots[3];
  SysEvent events[3];  // what the streams' databases hold
  int loads = 0, reads = 0;
  // Unread slots start with event_id and sess_id -1, so they differ from any event built by
  // event().
  FakeVm() {
    for (SysEvent& s : slots) {
      s.event_id = -1;
      s.sess_id = -1;
    }
  }
};

// Builds a stored system event. replID and replRev are both id, and event_type is 1; for example,
// event(2, 7, 5) is row 2 carrying event 7 of session 5.
SysEvent event(int64_t id, int64_t eventId, int32_t sess) {
  SysEvent e;
  e.replID = id;
  e.replRev = id;
  e.event_id = eventId;
  e.sess_id = sess;
  e.event_type = 1;
  return e;
}

// ------------------------------------------------------------------------------- schemes

TEST(InputSchemes, EachKindBuildsTheSchemeOfItsDescription) {
  // The scheme descriptions are written to a scratch INI, so each built scheme can be compared
  // with the one parsed from the same text under the kind's name.
  tqtest::TempDir dir("volatsch");
  std::string ini = dir.write("schemes.ini", volattest::inputSchemesIni());
  struct Case {
    StreamTag tag;
    const char* name;
    size_t tables;
  };
  // The expected table counts per kind; FUTINFO has 8, which matches the table count checked later
  // in its SQLite file.
  for (const Case& c : {Case{OPT_COMMON, "OptCommon", 1}, Case{FUT_COMMON, "FutCommon", 1},
                        Case{VOLAT_COEFF, "MISC", 1}, Case{POSITION, "POS", 2},
                        Case{FUT_INFO, "FUTINFO", 8}, Case{OPT_INFO, "OPTINFO", 3}}) {
    TqDBScheme* built = nullptr;
    TqDBScheme* expected = nullptr;
    ASSERT_EQ(buildInputScheme(c.tag, &built), 0u) << c.name;
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&expected, ini.c_str(), c.name), 0u) << c.name;
    // The size is passed in as the buffer's capacity; 64 bytes leaves room for the longest kind
    // name here.
    char name[64] = {};
    size_t size = sizeof name;
    EXPECT_EQ(TqSchemeGetSchemeName(built, name, &size), 0u);
    EXPECT_STREQ(name, c.name);
    size_t tables = 0;
    EXPECT_EQ(TqSchemeGetTableCount(built, &tables), 0u);
    EXPECT_EQ(tables, c.tables) << c.name;
    // TqSchemeEqualSchemes answers non-zero when the schemes match, hence EXPECT_NE against 0.
    EXPECT_NE(TqSchemeEqualSchemes(built, expected), 0) << c.name;
    TqSchemeFreeScheme(built);
    TqSchemeFreeScheme(expected);
  }
  TqDBScheme* none = nullptr;
  // NO_DATA has no description, so it fails with TQERR_COMMON_WRONG_ARGUMENTS and leaves the
  // out-pointer untouched.
  EXPECT_EQ(buildInputScheme(NO_DATA, &none), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST(InputSchemes, ConnectStringOfAnIniValue) {
  // Only the text up to and including the first ';' goes: "x;a;;b" keeps "a;;b", a value without
  // ';' is kept whole, and "x;" leaves "".
  EXPECT_EQ(dbConnectStringOf("x;TqDBSQLite3.dll;;fut.db"), "TqDBSQLite3.dll;;fut.db");
  EXPECT_EQ(dbConnectStringOf("TqDBSQLite3.dll"), "TqDBSQLite3.dll");
  EXPECT_EQ(dbConnectStringOf("x;"), "");
  EXPECT_EQ(dbConnectStringOf(""), "");
}

// ----------------------------------------------------------------------- the fixture

// A process INI in a scratch directory (written by each test), the libraries started, and an
// application whose streams run on the stand-in's connection.
class VolatStreamTest : public tqtest::ProcessLogTest {
 protected:
  // The DB and replication libraries are started once per test; TearDown balances them after
  // undoing the application's own starts.
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_EQ(TqDBStartup(), 0u);
    ASSERT_EQ(TqReplStartup(), 0u);
  }
  void TearDown() override {
    // The application goes first, so its streams release their datastreams, connections and
    // schemes before any library is cleaned up.
    app_.reset();
    // Each start of the application counted one start of every library.
    for (; inits_ > 0; --inits_) {
      TqReplServerCleanup();
      TqTBLCleanup();
      TqReplCleanup();
      TqDBCleanup();
      TqMQCleanup();
    }
    // The server was built on published_, so it is destroyed before that scheme is freed.
    server_.reset();
    TqSchemeFreeScheme(published_);
    TqReplCleanup();
    TqDBCleanup();
    if (iniOpen_) TqIniClose();
    ProcessLogTest::TearDown();
  }

  // Closing a previous INI first lets a test write new text between cases and reopen the same
  // path.
  void openIni(const std::string& text) {
    if (iniOpen_) TqIniClose();
    iniPath_ = dir_.write("volat.ini", text);
    ASSERT_EQ(TqIniOpen(iniPath_.c_str()), 0u);
    iniOpen_ = true;
  }
  std::string connect(const std::string& file) const {
    // Driver path, an empty field, then the SQLite file in the scratch directory; the same form
    // that dbConnectStringOf returns from an INI value.
    return std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + dir_.file(file);
  }
  // The application is built on the first call only, so the arguments count just then; tests that
  // vary them reset app_ before calling.
  CVolatApp& app(TqErr volatResult = 0, bool vm = false, TqErr vmResult = 0) {
    if (!app_) {
      CalculatorFactory f;
      // Every volatility calculator the factory makes records into this fixture's calls_, which
      // therefore collects across cases.
      f.volat = [this, volatResult](CVolatApp*) {
        return std::make_unique<FakeCalculator>(&calls_, volatResult);
      };
      // The VM factory is set only when asked for, so by default the application has no VM
      // calculator.
      if (vm)
        f.vm = [vmResult](CVolatApp*) {
          auto v = std::make_unique<FakeVm>();
          v->recordResult = vmResult;
          return v;
        };
      app_ = std::make_unique<CVolatApp>(f, InProcessServer::kConn);
    }
    return *app_;
  }
  // Starts the application on the INI: its calculators are made first, so an INI without
  // streams (21) still gives them.
  TqErr initApp() {
    // Counted before init runs, so TearDown performs one round of library cleanups for each
    // attempt.
    ++inits_;
    return app().init();
  }
  // Adds a stream of the kind on file, with the scheme of its section.
  CInputStream* addStream(const char* name, const char* section, const std::string& file) {
    TqDBScheme* scheme = nullptr;
    EXPECT_EQ(createStreamScheme(section, &scheme), 0u);
    StreamTag tag = tagOfSection(section, name);
    EXPECT_EQ(app().addStream(name, connect(file), scheme, tag), 0u);
    TqSchemeFreeScheme(scheme);
    return app().stream(name);
  }
  // The stand-in publishes the kind's scheme with the given life number.
  InProcessServer& serve(StreamTag tag, uint32_t lifeNum) {
    TqDBScheme* scheme = nullptr;
    EXPECT_EQ(buildInputScheme(tag, &scheme), 0u);
    // The stream's own scheme is left at the INI's life number; only the published copy carries
    // lifeNum, which is how a life-number change is produced.
    EXPECT_EQ(TqSchemeCopySchemeWithNewLifeNum(scheme, &published_, lifeNum), 0u);
    TqSchemeFreeScheme(scheme);
    server_ = std::make_unique<InProcessServer>(published_, 12);
    return *server_;
  }
  int32_t replState(CInputStream* s) {
    // Stays -1 if the state query fails, which also fails the EXPECT.
    int32_t state = -1;
    EXPECT_EQ(TqReplGetDatastreamState(s->datastream(), &state), 0u);
    return state;
  }
  std::string sql(const std::string& file, const std::string& text) {
    return tqtest::sqlite3(dir_.file(file), text);
  }
  // A notification as the replication client makes it.
  static TqMessage* notification(uint32_t code, const uint32_t* reason = nullptr) {
    TqMessage* msg = nullptr;
    EXPECT_EQ(TqMsgCreateMessage(&msg), 0u);
    TqMsgSetFieldStr(msg, "Tq_Category", "Tq_Replication_C2S");
    TqMsgSetFieldUINT32(msg, "Tq_Type", code);
    if (reason) TqMsgSetBody(msg, reason, sizeof *reason);
    return msg;
  }
  void notify(CInputStream* s, uint32_t code, const uint32_t* reason = nullptr) {
    TqMessage* msg = notification(code, reason);
    // Calls the callback directly with no record and table 0, with the stream as user, as
    // TqReplProcessMessage would.
    CInputStream::onReplNotify(nullptr, 0, msg, s);
    TqMsgFreeMessage(msg);
  }

  tqtest::TempDir dir_{"volatin"};
  std::string iniPath_;
  bool iniOpen_ = false;
  std::vector<RecordedCall> calls_;
  TqDBScheme* published_ = nullptr;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<CVolatApp> app_;
  int inits_ = 0;
};

// ------------------------------------------------------------------- streams of the INI

const char kAllStreams[] =
    "[opt_common_stream]\nOPT_COMMON=x;%s\n"
    "[opt_info_stream]\nOPT_INFO=x;%s\n"
    "[fut_info_stream]\nFUT_INFO=x;%s\n"
    "[fut_common_stream]\nFUT_STREAM=x;%s\nSKIPPED=x;\n"
    "[volat_coeff_stream]\nCOEFF=x;%s\n";

std::string allStreams(const std::string& connect, const std::string& more = "") {
  std::string text = kAllStreams;
  // Every %s is replaced, so all streams share one connection string; "SKIPPED=x;" is left with an
  // empty one.
  for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, connect);
  return text + more;
}

TEST_F(VolatStreamTest, TheIniNamesTheStreamsTheirConnectionsAndFlags) {
  std::string c = connect("s.db");
  // POS is written but read only for the VM, so with calculate_vm off five streams remain.
  openIni(allStreams(c, "[position_stream]\nPOS=x;" + c + "\n"));
  ASSERT_EQ(initApp(), 0u);
  // position_stream is read only for the VM; "x;" is skipped with its line.
  EXPECT_EQ(app().streamCount(), 5u);
  EXPECT_EQ(app().stream("POS"), nullptr);
  EXPECT_EQ(app().stream("SKIPPED"), nullptr);
  EXPECT_TRUE(logged({"Couldn't get stream db-connect string;ini-value ''"}));
  CInputStream* fut = app().stream("FUT_STREAM");
  ASSERT_NE(fut, nullptr);
  EXPECT_EQ(fut->dbConnectString(), c);
  EXPECT_EQ(fut->tag(), FUT_COMMON);
  // FUT_COMMON and FUT_INFO add 0x4000 (records seen before storing) to the flags every other
  // stream gets, as COEFF shows.
  EXPECT_EQ(fut->openFlags(), 0x1u | 0x800u | 0x4000u);
  EXPECT_EQ(app().stream("FUT_INFO")->openFlags(), 0x1u | 0x800u | 0x4000u);
  EXPECT_EQ(app().stream("COEFF")->openFlags(), 0x1u | 0x800u);
  EXPECT_TRUE(logged({"stream added from ini key FUT_STREAM value " + c + " tag 1"}));
}

TEST_F(VolatStreamTest, StreamOptionsMakeTheOpenFlags) {
  std::string c = connect("s.db");
  struct Case {
    const char* options;
    uint32_t flags;
  } cases[] = {
      {"", 0x801},
      {"snapshot_only=1\nprepared=0\n", 0x2800},
      {"strict_insert=1\nremove_deleted=0\n", 0x8001},
      {"snapshot_only=1\nremove_deleted=0\n", 0x0},
  };
  // Resetting the application makes init read the options again. Each case checks the app-wide
  // flags and those of COEFF, which gets no 0x4000 of its own.
  for (const Case& k : cases) {
    app_.reset();
    openIni(allStreams(c, std::string("[options:streams]\n") + k.options));
    ASSERT_EQ(initApp(), 0u) << k.options;
    EXPECT_EQ(app().openFlags(), k.flags) << k.options;
    EXPECT_EQ(app().stream("COEFF")->openFlags(), k.flags) << k.options;
  }
  EXPECT_TRUE(logged({"Application is running in SNAPSHOT_ONLY mode"}));
}

TEST_F(VolatStreamTest, AMissingStreamKindFailsTheStartWith21) {
  std::string c = connect("s.db");
  struct Case {
    std::string ini;
    const char* line;
  } cases[] = {
      // The VM needs positions.
      {allStreams(c, "[options:app]\ncalculate_vm=1\n"),
       " Not all data stream for VM calc specified in ini"},
      // The volatility needs option quotes.
      {allStreams(c).replace(0, std::strlen("[opt_common_stream]"), "[other_stream]"),
       " Not all data stream for volat calc specified in ini"},
  };
  for (const Case& k : cases) {
    app_.reset();
    tqtest::LogCapture::clear();
    openIni(k.ini);
    EXPECT_EQ(initApp(), 21u) << k.line;
    EXPECT_TRUE(logged({"tqerr 21=", k.line})) << k.line;
  }
}

TEST_F(VolatStreamTest, TheLifeNumberOfTheIniIsTheSchemesBeforeOpen) {
  // Only the FUTINFO section has a life number, so the OPTINFO stream keeps 0.
  openIni("[dbscheme:FUTINFO]\nlifenumber=5\n");
  CInputStream* s = addStream("FI", "fut_info_stream", "fi.db");
  ASSERT_NE(s, nullptr);
  uint32_t life = 0;
  EXPECT_EQ(TqSchemeGetLifeNum(s->scheme(), &life), 0u);
  EXPECT_EQ(life, 5u);
  // Other kinds keep 0.
  CInputStream* o = addStream("OI", "opt_info_stream", "oi.db");
  EXPECT_EQ(TqSchemeGetLifeNum(o->scheme(), &life), 0u);
  EXPECT_EQ(life, 0u);
  TqDBScheme* none = nullptr;
  EXPECT_EQ(createStreamScheme("other_stream", &none), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_TRUE(logged({"no create sch fun for other_stream"}));
}

// ------------------------------------------------------------- a stream on the stand-in

// A session row of FUTINFO (table 2): sess_id, opt_sess_id, cleared.
tqrepltest::StandInRow sessionRow(int64_t id, int64_t rev, int32_t sess, int32_t opt) {
  // replID and replRev, then sess_id, opt_sess_id and cleared (0) in table order.
  return tqrepltest::row(id, rev, {tqrepltest::i4(sess), tqrepltest::i4(opt), tqrepltest::u1(0)});
}
constexpr uint32_t kSessionTable = 2;

TEST_F(VolatStreamTest, APassOpensTheStreamAndTheCalculatorsSeeEachRecordBeforeAndAfterItIsStored) {
  openIni("");
  // An INI without streams makes init return 21; the result is ignored because the calculators
  // exist anyway and streams are added by hand.
  initApp();
  serve(FUT_INFO, 0).server().addRows(kSessionTable,
                                      {sessionRow(1, 10, 100, 200), sessionRow(2, 11, 101, 201)});
  CInputStream* s = addStream("FI", "fut_info_stream", "fi.db");
  ASSERT_NE(s, nullptr);
  // checkStreams is the periodic pass: it opens the NEW stream with its DB storage.
  app().checkStreams();
  EXPECT_EQ(s->state(), OPENED);
  // Runs the message exchange between the in-process server and the client until the snapshot is
  // delivered and stored.
  server_->pump();
  ASSERT_EQ(replState(s), TQREPL_STATE_ONLINE) << ::testing::PrintToString(lines());
  EXPECT_EQ(sql("fi.db", "SELECT replID, replRev, sess_id, opt_sess_id FROM session ORDER BY replID"),
            "1|10|100|200\n2|11|101|201");
  // FUT_INFO streams preprocess: every record comes before (preApply) and after it is stored.
  std::vector<std::string> seen;
  for (const RecordedCall& c : calls_)
    seen.push_back(c.table + (c.preApply ? " pre " : " post ") + std::to_string(c.id));
  // Two rows give four calls: each row pre then post, in row order.
  EXPECT_EQ(seen, (std::vector<std::string>{"session pre 1", "session post 1", "session pre 2",
                                            "session post 2"}));
  // Online, the calculators read through the storage's own connection.
  TqDBConnection* conn = nullptr;
  TqDBScheme* scheme = nullptr;
  // Online, the storage's connection serves, so no cached own connection is logged.
  ASSERT_EQ(app().getStreamDbConnection(FUT_INFO, &conn, &scheme), 0u);
  EXPECT_EQ(scheme, s->scheme());
  TqDBFreeConnection(conn);
  EXPECT_FALSE(logged({" Used cached dbConnection"}));
  // A later pass leaves the running stream alone: nothing more goes to the server.
  size_t sent = server_->server().received.size();
  app().checkStreams();
  server_->pump();
  EXPECT_EQ(replState(s), TQREPL_STATE_ONLINE);
  EXPECT_EQ(server_->server().received.size(), sent);
}

TEST_F(VolatStreamTest, ALifeNumberChangeTruncatesTheTablesAndStoresTheNewNumber) {
  // The server's life number at the second run: 0 as the stream's (the stored rows stay), or 2
  // (a new life: the tables are emptied and the number stored).
  for (uint32_t serverLife : {0u, 2u}) {
    SCOPED_TRACE(serverLife);
    app_.reset();
    server_.reset();
    TqSchemeFreeScheme(published_);
    published_ = nullptr;
    tqtest::LogCapture::clear();
    std::string file = "fi" + std::to_string(serverLife) + ".db";
    openIni("[dbscheme:FUTINFO]\nlifenumber=0\n");
    initApp();
    CInputStream* s = addStream("FI", "fut_info_stream", file);
    // Before the stream runs, the calculators read through the stream's own connection, which
    // creates the tables once.
    for (int i = 0; i < 2; ++i) {
      TqDBConnection* conn = nullptr;
      TqDBScheme* scheme = nullptr;
      ASSERT_EQ(app().getStreamDbConnection(FUT_INFO, &conn, &scheme), 0u);
      TqDBFreeConnection(conn);
    }
    size_t cached = 0;
    for (const std::string& l : lines()) cached += l.find(" Used cached dbConnection") != l.npos;
    EXPECT_EQ(cached, 1u);
    EXPECT_EQ(sql(file, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "8");

    // The first run.
    serve(FUT_INFO, 0).server().addRows(kSessionTable, {sessionRow(1, 10, 100, 200)});
    app().checkStreams();
    server_->pump();
    ASSERT_EQ(replState(s), TQREPL_STATE_ONLINE) << ::testing::PrintToString(lines());
    // RECONNECTING closes the datastream at once; pumping lets the server see the close before it
    // is destroyed.
    s->setState(RECONNECTING);
    server_->pump();
    server_.reset();
    TqSchemeFreeScheme(published_);
    published_ = nullptr;
    // A row the stream stored meanwhile.
    EXPECT_EQ(sql(file, "INSERT INTO session (replID, replRev, replAct, sess_id, opt_sess_id, "
                        "cleared) VALUES (99, 99, 0, 9, 9, 0)"),
              "");

    // The second run.
    serve(FUT_INFO, serverLife).server().addRows(kSessionTable, {sessionRow(1, 10, 100, 200)});
    app().checkStreams();
    server_->pump();
    ASSERT_EQ(replState(s), TQREPL_STATE_ONLINE) << ::testing::PrintToString(lines());
    uint32_t life = 0;
    EXPECT_EQ(TqSchemeGetLifeNum(s->scheme(), &life), 0u);
    std::string ini = tqtest::TempDir::read(iniPath_);
    if (serverLife == 0) {
      EXPECT_EQ(sql(file, "SELECT replID FROM session ORDER BY replID"), "1\n99");
      EXPECT_EQ(life, 0u);
      EXPECT_FALSE(logged({"Processing LIFE_NUM_CHANGED notification"}));
      EXPECT_NE(ini.find("lifenumber=0"), std::string::npos) << ini;
    } else {
      EXPECT_EQ(sql(file, "SELECT replID FROM session ORDER BY replID"), "1");
      EXPECT_EQ(life, 2u);
      EXPECT_NE(ini.find("lifenumber=2"), std::string::npos) << ini;
      EXPECT_TRUE(logged({"current life number 0, new life number 2, datastream FI"}));
      EXPECT_TRUE(logged({"custom db-scheme tables are truncated; datastream FI"}));
    }
    // In both runs the mark is clear afterwards; with life 2 it was set and consumed at
    // SCHEME_IS_SET.
    EXPECT_FALSE(s->lifeNumChanged());
  }
}

TEST_F(VolatStreamTest, FailureNotificationsMakeTheStreamReconnect) {
  openIni("");
  CInputStream* s = addStream("OI", "opt_info_stream", "oi.db");
  // Each of these codes is a failure: the stream is set back to OPENED first, so each case shows
  // its own switch to RECONNECTING.
  for (uint32_t code : {2u, 4u, 7u, 8u, 9u}) {
    SCOPED_TRACE(code);
    s->setState(OPENED);
    // The reason travels in the body; this value is logged as DB:NO_SUCH_TABLE.
    uint32_t reason = 0x8003;
    notify(s, code, &reason);
    EXPECT_EQ(s->state(), RECONNECTING);
    EXPECT_TRUE(logged({"Received notif " + std::to_string(code) + ",reason DB:NO_SUCH_TABLE"}));
  }
  // A failure without its reason still reconnects.
  s->setState(OPENED);
  // Without a body the reason cannot be read, yet the failure still closes the stream.
  notify(s, 8);
  EXPECT_EQ(s->state(), RECONNECTING);
  EXPECT_TRUE(logged({"Cannot get notif reason;datastream OI"}));
  // Others only log, or nothing.
  for (uint32_t code : {1u, 5u, 10u, 12u, 13u, 14u, 15u, 17u, 6u, 0u, 20u}) {
    s->setState(OPENED);
    notify(s, code);
    EXPECT_EQ(s->state(), OPENED) << code;
  }
  EXPECT_TRUE(logged({"Unknown notif 6"}));
  EXPECT_TRUE(logged({"Unknown notif 20"}));
  // A null notification is only logged; the stream's state stays OPENED.
  CInputStream::onReplNotify(nullptr, 0, nullptr, s);
  EXPECT_TRUE(logged({"Wrong notif callback call"}));
  // 3 without a life-number change leaves the stream as it is.
  notify(s, 3);
  EXPECT_EQ(s->state(), OPENED);
}

TEST_F(VolatStreamTest, CloseOnCompleteOfTheLastStreamStopsTheProgram) {
  openIni("");
  CInputStream* a = addStream("A", "opt_info_stream", "a.db");
  CInputStream* b = addStream("B", "opt_common_stream", "b.db");
  // Close-on-complete moves A to CLOSING; the next pass removes it, and only the removal of the
  // last stream requests the exit.
  notify(a, 11);
  EXPECT_EQ(a->state(), CLOSING);
  EXPECT_TRUE(logged({"TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE received;datastream A.We are stopping"}));
  app().checkStreams();
  EXPECT_EQ(app().streamCount(), 1u);
  EXPECT_FALSE(app().exitRequested());
  notify(b, 11);
  app().checkStreams();
  EXPECT_EQ(app().streamCount(), 0u);
  EXPECT_TRUE(app().exitRequested());
}

TEST_F(VolatStreamTest, TheFirstFailingCalculatorDecidesTheRecordsResult) {
  openIni("[options:app]\ncalculate_vm=1\n");
  struct Case {
    TqErr volat, vm, result;
  } cases[] = {{0, 0, 0}, {3, 0, 3}, {0, 14, 14}, {3, 14, 3}};
  for (const Case& c : cases) {
    app_.reset();
    app(c.volat, true, c.vm);
    initApp();
    ASSERT_NE(app().vmCalc(), nullptr);
    CInputStream* s = addStream("OI", "opt_info_stream", "oi.db");
    // Table index 1 of OPTINFO is named opt_intercl_info, and the null record gives id -1.
    EXPECT_EQ(s->processRecord(nullptr, 1, false), c.result) << c.volat << " " << c.vm;
    // The table's name goes to the calculators.
    EXPECT_EQ(calls_.back().table, "opt_intercl_info");
  }
}

// --------------------------------------------------------------------- VM readiness

TEST(VmSessionReady, TheSessionAndTheThreeSystemEventsDecide) {
  struct Case {
    const char* name;
    VmSession stored;
    TqErr load;
    SysEvent opt, fut, pos;
    bool ready;
  } cases[] = {
      {"same event", {5, 6, 0}, 0, event(1, 7, 5), event(2, 7, 5), event(3, 7, 5), true},
      {"events differ", {5, 6, 0}, 0, event(1, 7, 5), event(2, 8, 5), event(3, 7, 5), false},
      {"position has none", {5, 6, 0}, 0, event(1, 7, 5), event(2, 7, 5), SysEvent{}, false},
      {"cleared", {5, 6, 1}, 0, event(1, 7, 5), event(2, 7, 5), event(3, 7, 5), false},
      {"no session", {0, 0, 0}, 0, event(1, 7, 5), event(2, 7, 5), event(3, 7, 5), false},
      {"session unreadable", {5, 6, 0}, 3, event(1, 7, 5), event(2, 7, 5), event(3, 7, 5), false},
  };
  for (const Case& c : cases) {
    FakeVm vm;
    vm.stored = c.stored;
    vm.loadResult = c.load;
    vm.events[0] = c.opt;
    vm.events[1] = c.fut;
    vm.events[2] = c.pos;
    EXPECT_EQ(vmSessionReady(&vm), c.ready) << c.name;
    // Each case loads the session exactly once, whatever the outcome.
    EXPECT_EQ(vm.loads, 1) << c.name;
  }
  // A known session is not read again, nor are events of that session.
  FakeVm vm;
  vm.stored = {5, 6, 0};
  vm.events[0] = event(1, 7, 5);
  vm.events[1] = event(2, 7, 5);
  vm.events[2] = event(3, 7, 5);
  EXPECT_TRUE(vmSessionReady(&vm));
  // The second call neither reloads the session nor rereads events: loads stays 1 and reads stays
  // 3, one per stream kind.
  EXPECT_TRUE(vmSessionReady(&vm));
  EXPECT_EQ(vm.loads, 1);
  EXPECT_EQ(vm.reads, 3);
}

}  // namespace
}  // namespace volat
