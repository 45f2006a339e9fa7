// The ACL replication client without a router: its arguments and states, the filter text it
// gives the datastream, the parameters, the notifications it handles before the table is
// valid, and the ACL it finds for a stream in a SQLite copy of the table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "TqACLReplClient.h"
#include "TqDB.h"
#include "TqSysExt.h"
#include "repl/aclclient/acl_client.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using nm_TqACLReplClient::CReplACLClient;
using Rights = std::map<std::string, std::set<std::string>>;

// Every host callback made during a test lands here. SetUp and each notification case clear it, so
// a test compares only its own codes.
std::vector<uint32_t> g_codes;  // callback codes received
TqErr record(uint32_t code, const char*, TqACL*, void*) {
  g_codes.push_back(code);
  return 0;
}

class ACLClient : public ::testing::Test {
 protected:
  // Each test starts the replication library afresh and captures log lines, so logged() can look
  // for them.
  void SetUp() override {
    log_ = std::make_unique<tqtest::LogCapture>();
    ASSERT_EQ(TqReplStartup(), 0u);
    g_codes.clear();
  }
  void TearDown() override {
    // The SQLite table, its connection and its scheme are released before TqReplCleanup shuts the
    // library down.
    if (table_) TqDBCloseTable(table_);
    if (db_) TqDBCloseConnection(db_);
    if (scheme_) TqSchemeFreeScheme(scheme_);
    TqReplCleanup();
    log_.reset();
  }
  static bool logged(std::initializer_list<std::string> pieces) {
    return tqtest::LogCapture::has(pieces);
  }
  // Hands the client a notification as its datastream does.
  static void notify(TqReplACLClient* h, uint32_t code) {
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_Category", "Tq_Replication_C2S");
    TqMsgSetFieldUINT32(m, "Tq_Type", code);
    uint32_t reason = 0;
    // A zero reason is sent as the 4-byte body; the client reads only Tq_Type.
    TqMsgSetBody(m, &reason, sizeof reason);
    // The handle is passed as user, as Open does with the object, so OnCallback treats it as the
    // CReplACLClient.
    CReplACLClient::OnCallback(nullptr, 0, m, h);
    TqMsgFreeMessage(m);
  }
  // The ACL table in a SQLite file with rows (id, rev, act, server, stream, rights).
  struct Row {
    int64_t id, rev, act;
    std::string server, stream;
    Rights rights;
  };
  void table(const std::vector<Row>& rows) {
    TqReplACLClient* h = nullptr;
    ASSERT_EQ(TqReplACLCreate(&h), 0u);
    // The scheme comes from a client with default names, so the table created is the client's
    // WorkstationRights table.
    ASSERT_EQ(TqReplACLGetACLScheme(h, &scheme_), 0u);
    TqReplACLFree(h);
    // Connection string: the SQLite driver, an empty ini file and the database file, separated by
    // ';'.
    std::string connect = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;") +
                          dir_.write("db.ini", "") + ";" + dir_.file("acl.db");
    ASSERT_EQ(TqDBOpenConnection(scheme_, connect.c_str(), &db_), 0u);
    TqDBTableScheme* ts = nullptr;
    ASSERT_EQ(TqSchemeGetItemByIndex(scheme_, 0, &ts, TQSCHEME_ITEMS_ALL), 0u);
    ASSERT_EQ(TqDBCreateTable(db_, ts), 0u);
    TqSchemeFreeTableScheme(ts);
    ASSERT_EQ(TqDBOpenTableByName(db_, "WorkstationRights", &table_), 0u);
    // Each row's ACL is built through an ACL admin object, saved as a binary block and stored in
    // the ACL field, the form aclFromRow parses back.
    for (const Row& r : rows) {
      TqACLAdm* adm = nullptr;
      TqACLAdmCreate(&adm);
      for (const auto& u : r.rights) {
        TqACLAdmAddUser(adm, u.first.c_str());
        for (const auto& right : u.second) TqACLAdmUserGrantRight(adm, u.first.c_str(), right.c_str());
      }
      TqACL* acl = nullptr;
      ASSERT_EQ(TqACLCreateFromAdm(adm, &acl), 0u);
      TqACLAdmFree(adm);
      ITqSysComposer* c = nullptr;
      TqSysCreateBinaryComposer(&c);
      ASSERT_EQ(TqACLSaveToBlock(acl, c), 0u);
      TqACLFree(acl);
      void* data = nullptr;
      size_t size = 0;
      TqSysComposeGetBuffer(c, &data);
      TqSysComposeGetSize(c, &size);
      TqDBRecord* rec = nullptr;
      ASSERT_EQ(TqDBNewRecord(table_, &rec), 0u);
      // Text fields are stored with their NUL, and integers as 8 bytes.
      TqDBSetField(rec, "id", &r.id, 8);
      TqDBSetField(rec, "rev", &r.rev, 8);
      TqDBSetField(rec, "act", &r.act, 8);
      TqDBSetField(rec, "server", r.server.c_str(), r.server.size() + 1);
      TqDBSetField(rec, "stream", r.stream.c_str(), r.stream.size() + 1);
      TqDBSetField(rec, "ACL", data, size);
      ASSERT_EQ(TqDBInsertRecord(rec), 0u);
      TqDBFreeRecord(rec);
      TqSysFreeComposer(c);
    }
  }
  static Rights rightsOf(TqACL* acl) {
    Rights out;
    // TqACLEnumRights calls proc for each user and right it enumerates; ctx is the map being
    // filled.
    auto proc = [](const char* user, const char* right, void* ctx) -> TqErr {
      (*static_cast<Rights*>(ctx))[user].insert(right);
      return 0;
    };
    EXPECT_EQ(TqACLEnumRights(acl, nullptr, nullptr, proc, &out), 0u);
    return out;
  }

  std::unique_ptr<tqtest::LogCapture> log_;
  tqtest::TempDir dir_{"tqaclcli"};
  TqDBScheme* scheme_ = nullptr;
  TqDBConnection* db_ = nullptr;
  TqDBTable* table_ = nullptr;
};

TEST_F(ACLClient, ArgumentsAndStates) {
  TqReplACLClient* h = nullptr;
  ASSERT_EQ(TqReplACLCreate(&h), 0u);
  TqDBScheme* scheme = nullptr;
  // Room for 8 bytes, used only where a size or a buffer must be non-null.
  size_t size = 8;
  char text[8];
  struct {
    const char* what;
    TqErr got;
    TqErr expected;
  } cases[] = {
      {"Create out", TqReplACLCreate(nullptr), 2},
      {"Open handle", TqReplACLOpen(nullptr, 1, "A", "x", &record, nullptr), 2},
      {"Open connect string", TqReplACLOpen(h, 1, "A", nullptr, &record, nullptr), 2},
      {"Open empty connect string", TqReplACLOpen(h, 1, "A", "", &record, nullptr), 2},
      {"Open callback", TqReplACLOpen(h, 1, "A", "x", nullptr, nullptr), 2},
      {"Open MQ connection", TqReplACLOpen(h, 0, "A", "x", &record, nullptr), 2},
      {"Open streams", TqReplACLOpen(h, 1, nullptr, "x", &record, nullptr), 2},
      {"OpenDBConn db", TqReplACLOpenDBConn(h, 1, "A", nullptr, &record, nullptr), 2},
      {"Close", TqReplACLClose(nullptr), 2},
      {"Free", TqReplACLFree(nullptr), 2},
      {"GetTableState", TqReplACLGetTableState(nullptr), 2},
      {"GetACLScheme handle", TqReplACLGetACLScheme(nullptr, &scheme), 2},
      {"GetACLScheme out", TqReplACLGetACLScheme(h, nullptr), 2},
      {"GetParameters handle", TqReplACLGetParameters(nullptr, nullptr, nullptr, nullptr, nullptr), 2},
      {"GetParameters size", TqReplACLGetParameters(h, text, nullptr, nullptr, nullptr), 2},
      {"GetParameters table size", TqReplACLGetParameters(h, nullptr, nullptr, text, nullptr), 2},
      {"GetParameters none", TqReplACLGetParameters(h, nullptr, nullptr, nullptr, &size), 0},
      {"Close when created", TqReplACLClose(h), 0},
      {"table state when created", TqReplACLGetTableState(h), TQREPLACL_TBL_INVALID},
  };
  // Every call above already ran while the array was built, so the loop only compares. Code 2 is
  // the wrong-arguments result.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // A null handle here only logs, because SetParameters returns nothing.
  TqREPLACLSetParameters(nullptr, "x", "y");
  EXPECT_TRUE(logged({" TqREPLACLSetParameters handle is NULL"}));
  // Replication failed: table state 1002, an open is refused until a close.
  notify(h, 11);
  EXPECT_TRUE(logged({" CLOSE_ON_COMPLETE receivied"}));
  EXPECT_EQ(TqReplACLGetTableState(h), TQREPLACL_TBL_ERROR);
  // The error state refuses Open with the internal-error code before any connection is tried.
  EXPECT_EQ(TqReplACLOpen(h, 1, "A", "x", &record, nullptr), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_TRUE(logged({"Calling Open  in error state.You need to close before"}));
  EXPECT_TRUE(logged({"State state_created --> state_error"}));
  // Free from error tries Close, then returns the datastream's release result, which is 0 here.
  EXPECT_EQ(TqReplACLFree(h), 0u);
}

TEST_F(ACLClient, FilterTextSelectsTheNodeAndTheStreams) {
  using nm_TqACLReplClient::buildFilterText;
  using nm_TqACLReplClient::splitStreams;
  // Empty pieces between or after ';' vanish, so ";" yields no stream.
  EXPECT_EQ(splitStreams("A;;B"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(splitStreams(";"), (std::vector<std::string>{}));
  // The pieces of the text in their order, tabs and blanks as they stand.
  EXPECT_EQ(buildFilterText("N1", splitStreams("A;;B")),
            std::string("(if") + "\t(and" + "\t\t(=(field rec server) " + "\"N1\"" + ")" +
                "       (" + "or " + "(=(field rec stream) \"A\")" + "(=(field rec stream) \"B\")" +
                "(=(field rec stream) \"*\")" + ")" + "   )" + "(set res 1)(set res 0))");
  // With "*" alone there is no or-group, only the one equality.
  EXPECT_EQ(buildFilterText("N1", {"*"}),
            "(if\t(and\t\t(=(field rec server) \"N1\")       (=(field rec stream) \"*\")   )"
            "(set res 1)(set res 0))");
  // No streams means no filter text.
  EXPECT_EQ(buildFilterText("N1", {}), "");
  // A quote or backslash in a name stays inside its string.
  EXPECT_EQ(buildFilterText("N\\1", {"A\"B"}),
            "(if\t(and\t\t(=(field rec server) \"N\\\\1\")       (or (=(field rec stream) \"A\\\"B\")"
            "(=(field rec stream) \"*\"))   )(set res 1)(set res 0))");
  // The text compiles.
  CVmProgram* program = nullptr;
  // Three names (A"B, C and the added "*") and the escaped node must still make valid
  // filter-language source.
  ASSERT_EQ(TqVMCreateFromSource(&program, buildFilterText("N\\1", {"A\"B", "C"}).c_str()), 0u);
  TqVMFree(program);
}

// Covers the name buffers: the too-small result, the defaults, set names, and the table name
// carried into the scheme.
TEST_F(ACLClient, Parameters) {
  TqReplACLClient* h = nullptr;
  ASSERT_EQ(TqReplACLCreate(&h), 0u);
  char stream[64] = "unchanged";
  char table[64] = "unchanged";
  size_t streamSize = 14;  // "ReplBLTSRights" without its NUL
  size_t tableSize = sizeof table;
  // 14 bytes for a 14-character name: 15 are needed, so 7 comes back, the size becomes 15 and the
  // buffer is emptied.
  EXPECT_EQ(TqReplACLGetParameters(h, stream, &streamSize, table, &tableSize), 7u);
  EXPECT_EQ(streamSize, 15u);
  EXPECT_STREQ(stream, "");
  EXPECT_STREQ(table, "unchanged");  // skipped after the stream part failed
  streamSize = 0;
  stream[0] = 'x';
  EXPECT_EQ(TqReplACLGetParameters(h, stream, &streamSize, nullptr, nullptr), 7u);
  EXPECT_EQ(stream[0], 'x');  // no room even for the NUL: nothing written
  streamSize = sizeof stream;
  EXPECT_EQ(TqReplACLGetParameters(h, stream, &streamSize, table, &tableSize), 0u);
  EXPECT_STREQ(stream, "ReplBLTSRights");
  EXPECT_STREQ(table, "WorkstationRights");
  // Only the stream name changes; the null table argument keeps the table name.
  TqREPLACLSetParameters(h, "Rights2", nullptr);
  EXPECT_TRUE(logged({" acl stream name set to Rights2"}));
  TqREPLACLSetParameters(h, nullptr, "T2");
  streamSize = sizeof stream;
  tableSize = sizeof table;
  EXPECT_EQ(TqReplACLGetParameters(h, stream, &streamSize, table, &tableSize), 0u);
  EXPECT_STREQ(stream, "Rights2");
  EXPECT_STREQ(table, "T2");
  TqDBScheme* scheme = nullptr;
  // The scheme takes the set table name, T2, rather than the default.
  ASSERT_EQ(TqReplACLGetACLScheme(h, &scheme), 0u);
  TqDBTableScheme* ts = nullptr;
  ASSERT_EQ(TqSchemeGetItemByIndex(scheme, 0, &ts, TQSCHEME_ITEMS_ALL), 0u);
  char name[65];
  size_t nameSize = sizeof name;
  ASSERT_EQ(TqSchemeGetTableName(ts, name, &nameSize), 0u);
  EXPECT_STREQ(name, "T2");
  TqSchemeFreeTableScheme(ts);
  TqSchemeFreeScheme(scheme);
  EXPECT_EQ(TqReplACLFree(h), 0u);
}

TEST_F(ACLClient, NotificationsBeforeTheTableIsValid) {
  struct {
    uint32_t code;
    int32_t state;  // after it, from state created
    std::vector<uint32_t> callbacks;
    const char* line;  // null: none expected
  } cases[] = {
      {0, 1, {}, "Unknown  notif recv; notif 0"},
      {1, 1, {}, nullptr},
      {2, 1, {102}, " Notif 2 recv; restart required"},
      {3, 1, {}, nullptr},
      {4, 1, {102}, " Notif 4 recv; restart required"},
      // Valid: online, then the query fails without a DB storage: error and 104.
      {5, 4, {104}, "Query to acl table failed."},
      {6, 1, {}, "Unknown  notif recv; notif 6"},
      {7, 1, {102}, " Notif 7 recv; restart required"},
      {8, 1, {102}, " Notif 8 recv; restart required"},
      {9, 1, {102}, " Notif 9 recv; restart required"},
      {10, 1, {102}, " Notif 10 recv; restart required"},
      {11, 4, {104}, " CLOSE_ON_COMPLETE receivied"},
      {12, 1, {}, " Notif 12 recv; online(0); table invalid"},
      {13, 1, {}, nullptr},
      {14, 1, {}, "Notif 14 recv; online(0); data end"},
      {15, 1, {}, " Notif 15 recv; online(0); table invalid"},
      {16, 1, {}, " Notif 16 recv; online(0); table invalid"},
      {17, 1, {}, nullptr},
      {18, 1, {}, nullptr},
      {19, 1, {}, "Unknown  notif recv; notif 19"},
  };
  // A fresh client for each code, so every case starts in state created (1) with nothing left from
  // an earlier code.
  for (const auto& c : cases) {
    TqReplACLClient* h = nullptr;
    ASSERT_EQ(TqReplACLCreate(&h), 0u);
    // The callback of an open, without opening: the notification comes straight in.
    auto* object = reinterpret_cast<CReplACLClient*>(h);
    tqtest::LogCapture::clear();
    g_codes.clear();
    // An open that fails (no such connection) still leaves the callback with the client.
    EXPECT_NE(TqReplACLOpen(h, 1, "A", "x", &record, nullptr), 0u);
    // Drops any code the failed open might have produced, so only the notification's codes are
    // compared.
    g_codes.clear();
    notify(h, c.code);
    // Code 5 ends in 4 because the query fails right after the state is set online. Codes 2, 4 and
    // 8 to 10 stay at 1 because the client was never online.
    EXPECT_EQ(object->state(), c.state) << c.code;
    EXPECT_EQ(g_codes, c.callbacks) << c.code;
    if (c.line) {
      EXPECT_TRUE(logged({c.line})) << c.code;
    }
    TqReplACLFree(h);
  }
}

// Row fields: id, rev, act, server, stream, rights; a higher rev is newer.
TEST_F(ACLClient, StreamAclFromTheTable) {
  table({{1, 1, 0, "N1", "A", {{"u", {"a1"}}}},
         {2, 2, 0, "N1", "*", {{"u", {"star"}}}},
         {3, 3, 5, "N1", "A", {{"u", {"a3"}}}},  // newest A row deleted: the common ACL
         {4, 4, 0, "N1", "B", {{"u", {"b"}}}},
         {5, 5, 0, "N2", "C", {{"u", {"c"}}}},
         {6, 6, 0, "N1", "Q'x", {{"u", {"q"}}}}});
  struct {
    const char* node;
    const char* stream;
    Rights rights;
    const char* line;
  } cases[] = {
      {"N1", "A", {{"u", {"star"}}}, "there is stream-specific server acl with act != 0"},
      {"N1", "B", {{"u", {"b"}}}, "we've got stream-specific acl for stream B"},
      {"N1", "C", {{"u", {"star"}}}, "we've got common server acl for stream C"},
      {"N2", "A", {}, "No acl for stream A;Deny All"},
      {"N1", "Q'x", {{"u", {"q"}}}, "we've got stream-specific acl for stream Q'x"},
  };
  // For A on N1, rev 3 (A, act 5) comes first, decides the stream kind and is skipped. Then rev 2
  // ("*") is taken, so rev 1 is never read. B finds its own row, and C on N1 has only "*". N2 has
  // no A or "*" row, so it gets an empty ACL. Q'x keeps its quote through the SQL literal.
  for (const auto& c : cases) {
    TqACL* acl = nullptr;
    ASSERT_EQ(nm_TqACLReplClient::findStreamACL(db_, table_, c.node, c.stream, &acl), 0u) << c.stream;
    EXPECT_EQ(rightsOf(acl), c.rights) << c.node << " " << c.stream;
    EXPECT_TRUE(logged({c.line})) << c.stream;
    TqACLFree(acl);
  }
  // A condition that does not fit its buffer is refused, never cut.
  TqACL* acl = nullptr;
  // A stream name of 500 quotes must make the condition too long: code 2, with acl left null.
  EXPECT_EQ(nm_TqACLReplClient::findStreamACL(db_, table_, "N1", std::string(500, '\''), &acl), 2u);
  EXPECT_EQ(acl, nullptr);
}

}  // namespace
