// Server filters of the stream's tables: TqReplServerSetFilter and the svr_filters loaders over
// a SQLite table and a table-library table, what a client's snapshot then holds, and what a
// failing change leaves in force.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "TqSysExt.h"
#include "TqTbl.h"
#include "repl/server/channel.h"
#include "repl/server/repl_server.h"
#include "repl/server/testing/channel_client.h"
#include "repl/server/testing/filter_codes.h"
#include "repl/server/testing/server_fixture.h"
#include "repl/server/testing/table_rows.h"

namespace {

using namespace nm_TqReplWire;
using replservertest::nativeDescription;
using replservertest::vmCode;

// One svr_filters row; code "A" passes val "a", "B" val "b", "bad" is not a VM block.
struct FilterRow {
  // Drives the filter entry points against a server bound to a stream of three rows with vals a, b
  // and c, and judges each result by the vals that a freshly opened channel receives in its
  // snapshot. The fixture writes svr_filters rows either into one SQLite DB reused across loads or
  // into table-library tables, and maps code names to VM code blocks. It also reads the channel
  // groups and installed filters from the server object. Every load test runs both loader forms,
  // so the DB and table-library paths are held to the same results.
  int64_t id, rev, act;
  // stream fills svr_name, table fills tbl_name, and code names the block that codeOf builds.
  std::string stream, table, code;
};

class ReplFilterTables : public replservertest::StreamFixture {
 protected:
  void TearDown() override {
    // The table-library rows are released before the base teardown runs.
    tbl_.reset();
    StreamFixture::TearDown();
  }
  // With no filter a snapshot reads abc.
  void bind() { bindStream({{1, 1, 0, "a"}, {2, 2, 0, "b"}, {3, 3, 0, "c"}}); }
  nm_TqReplServer::CReplServer* object() {
    // In C++ the handle type already is CReplServer*, so the cast only restates it.
    return reinterpret_cast<nm_TqReplServer::CReplServer*>(server_);
  }

  static std::vector<uint8_t> codeOf(const std::string& which) {
    if (which == "A") return vmCode("(= (field rec val) \"a\")");
    if (which == "B") return vmCode("(= (field rec val) \"b\")");
    // Any other name gives 32 bytes that the VM path rejects, as SetFilterFiltersAndRemoves
    // checks.
    return std::vector<uint8_t>(32, 0x11);
  }

  // The vals of the snapshot a new channel receives (one-character vals: 30 bytes a record).
  std::string snapshot() {
    uint64_t id = openChannel(10);
    // Only messages after mark are read, so DATA from earlier snapshots in client_->got is not
    // counted.
    size_t mark = client_->got.size();
    client_->revisions(COMBINE, id, 3, {0});
    EXPECT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
    std::string vals;
    for (const auto& d : ofType(DATA, mark))
      for (size_t at = 0; at + 30 <= d.body.size(); at += 30) vals += static_cast<char>(d.body[at + 28]);
    return vals;
  }

  TqErr setFilter(const char* table, const std::vector<uint8_t>& code) {
    // The size is narrowed to the 32 bits the API takes.
    return TqReplServerSetFilter(server_, table, code.data(), static_cast<uint32_t>(code.size()));
  }

  static std::vector<replservertest::FieldValues> fieldsOf(const std::vector<FilterRow>& rows) {
    using namespace replservertest;
    std::vector<FieldValues> out;
    for (const FilterRow& r : rows)
      out.push_back({{"id", i8Value(r.id)},
                     {"rev", i8Value(r.rev)},
                     {"act", i8Value(r.act)},
                     {"svr_name", textValue(r.stream)},
                     {"tbl_name", textValue(r.table)},
                     {"code", codeOf(r.code)}});
    return out;
  }

  TqDBTable* dbTable(const std::vector<FilterRow>& rows) {
    // The first call creates the filter scheme and the DB file; later calls write into the same
    // DB, and create tells writeDbRows which case applies.
    bool create = !filterDb_;
    if (create) {
      EXPECT_EQ(TqReplServerGetFilterTableScheme(&filterScheme_), 0u);
      schemes_.push_back(filterScheme_);
      filterDb_ = openDb(filterScheme_, "filters.db");
    }
    return replservertest::writeDbRows(filterDb_, filterScheme_, create, fieldsOf(rows));
  }

  TqTblTable* tblTable(const std::vector<FilterRow>& rows) {
    if (!tbl_) tbl_ = std::make_unique<replservertest::TblRows>();
    TqDBScheme* scheme = nullptr;
    // Each call fetches a fresh scheme, kept in schemes_ along with the others.
    EXPECT_EQ(TqReplServerGetFilterTableScheme(&scheme), 0u);
    schemes_.push_back(scheme);
    return tbl_->write(scheme, fieldsOf(rows));
  }

  // Loads the rows through the DB (form 0) or the table-library (form 1) loader.
  TqErr load(const std::vector<FilterRow>& rows, int form) {
    // The table-library form bypasses the DB; the DB form closes the table it opened once the load
    // returns.
    if (form == 1) return TqReplServerSetFilterFromTableISAM(server_, tblTable(rows));
    TqDBTable* t = dbTable(rows);
    TqErr e = TqReplServerSetFilterFromTable(server_, filterDb_, t);
    TqDBCloseTable(t);
    return e;
  }

  TqDBConnection* filterDb_ = nullptr;
  TqDBScheme* filterScheme_ = nullptr;
  std::unique_ptr<replservertest::TblRows> tbl_;
};

TEST_F(ReplFilterTables, ArgumentsAndBinding) {
  bind();
  TqReplServerHandle unbound = newServer();
  std::vector<uint8_t> code = codeOf("A");
  struct {
    const char* what;
    TqErr result;
    TqErr got;
  } cases[] = {
      {"null server", 2, TqReplServerSetFilter(nullptr, "rt", nullptr, 0)},
      {"null table", 2, TqReplServerSetFilter(unbound, nullptr, nullptr, 0)},
      {"loader null server", 2, TqReplServerSetFilterFromTable(nullptr, nullptr, nullptr)},
      {"same op null server", 2, TqReplServerSetFilterTable(nullptr, nullptr, nullptr)},
      {"ISAM null server", 2, TqReplServerSetFilterFromTableISAM(nullptr, nullptr)},
      {"unbound", TQERR_REPL_WRONG_STATE, TqReplServerSetFilter(unbound, "rt", nullptr, 0)},
      {"loader unbound", TQERR_REPL_WRONG_STATE, TqReplServerSetFilterFromTable(unbound, nullptr, nullptr)},
      {"ISAM unbound", TQERR_REPL_WRONG_STATE, TqReplServerSetFilterFromTableISAM(unbound, nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.result) << c.what;
  TqDBScheme* scheme = nullptr;
  ASSERT_EQ(TqReplServerGetFilterTableScheme(&scheme), 0u);
  TqSchemeFreeScheme(scheme);

  // With a bound server, code and size must agree and the name must not be empty, or the call
  // answers 2.
  EXPECT_EQ(TqReplServerSetFilter(server_, "rt", nullptr, 5), 2u);
  EXPECT_EQ(TqReplServerSetFilter(server_, "rt", code.data(), 0), 2u);
  EXPECT_EQ(TqReplServerSetFilter(server_, "", nullptr, 0), 2u);
  EXPECT_EQ(setFilter("nosuch", code), TQERR_DB_NO_SUCH_ITEM);
  EXPECT_EQ(setFilter("RT", code), TQERR_DB_NO_SUCH_ITEM);  // names compare case-sensitively
}

TEST_F(ReplFilterTables, SetFilterFiltersAndRemoves) {
  bind();
  ASSERT_EQ(setFilter("rt", codeOf("A")), 0u);
  // Filter A lets only the row with val a into the snapshot.
  EXPECT_EQ(snapshot(), "a");
  EXPECT_TRUE(logged({"VM-filter was set;tbl-name rt,svr_name S"}));
  // Not a VM block: its code, the filter in force stays.
  EXPECT_NE(setFilter("rt", codeOf("bad")), 0u);
  EXPECT_TRUE(logged({"Can't insert table filter"}));
  // Exactly "NFLT" is byte code (too short for a block), not a native description.
  EXPECT_EQ(setFilter("rt", {'N', 'F', 'L', 'T'}), TQERR_COMMON_BUFFER_TOO_SMALL);
  // Both failed calls left filter A in force.
  EXPECT_EQ(snapshot(), "a");
  ASSERT_EQ(TqReplServerSetFilter(server_, "rt", nullptr, 0), 0u);
  EXPECT_TRUE(logged({"Filters were removed;tbl-name rt,svr_name S"}));
  // Removing the filter brings back every row.
  EXPECT_EQ(snapshot(), "abc");
}

TEST_F(ReplFilterTables, OpenChannelsAreRegroupedWhenAFilterIsSet) {
  bind();
  uint64_t id = openChannel(10);
  auto* channel = nm_TqReplServer::ReplChannel::Find(id);
  ASSERT_NE(object()->groups().GroupOf(channel), nullptr);
  // A fresh channel starts in an unfiltered group; setting and then removing rt's filter moves it
  // without reopening.
  EXPECT_EQ(object()->groups().GroupOf(channel)->filtered, 0u);
  ASSERT_EQ(setFilter("rt", codeOf("A")), 0u);
  EXPECT_EQ(object()->groups().GroupOf(channel)->filtered, 1u);
  ASSERT_EQ(TqReplServerSetFilter(server_, "rt", nullptr, 0), 0u);
  EXPECT_EQ(object()->groups().GroupOf(channel)->filtered, 0u);
}

TEST_F(ReplFilterTables, LoadersKeepTheNewestLiveRowOfEachTable) {
  bind();
  struct Case {
    const char* name;
    std::vector<FilterRow> rows;
    std::string vals;
  } cases[] = {
      {"two live rows: the higher revision", {{1, 1, 0, "S", "rt", "A"}, {2, 2, 0, "S", "rt", "B"}}, "b"},
      {"the higher revision first by id", {{1, 2, 0, "S", "rt", "B"}, {2, 1, 0, "S", "rt", "A"}}, "b"},
      {"a deleted newer row is skipped", {{1, 1, 0, "S", "rt", "A"}, {2, 2, 2, "S", "rt", "B"}}, "a"},
      {"other streams and unknown tables skipped",
       {{1, 1, 0, "S", "rt", "A"}, {2, 2, 0, "T", "rt", "B"}, {3, 3, 0, "S", "zz", "B"}}, "a"},
      {"no rows: no filters", {}, "abc"},
  };
  // In the second case the row with the lower id has the higher rev and still wins, so rev, not
  // id, decides.
  for (const Case& c : cases) {
    for (int form = 0; form <= 1; ++form) {
      SCOPED_TRACE(std::string(c.name) + (form ? " (table library)" : " (DB)"));
      // A filter set before: every load replaces all of them.
      ASSERT_EQ(setFilter("rt", codeOf("B")), 0u);
      // On failure the logged lines are printed.
      EXPECT_EQ(load(c.rows, form), 0u) << ::testing::PrintToString(lines());
      EXPECT_EQ(snapshot(), c.vals);
    }
  }
}

TEST_F(ReplFilterTables, AFailingLoadKeepsEveryFilterAndTheGroups) {
  bind();
  uint64_t id = openChannel(10);
  auto* channel = nm_TqReplServer::ReplChannel::Find(id);
  ASSERT_EQ(setFilter("rt", codeOf("A")), 0u);
  for (int form = 0; form <= 1; ++form) {
    SCOPED_TRACE(form);
    // rv's row builds, then rt's bad code fails the load.
    EXPECT_NE(load({{1, 1, 0, "S", "rv", "B"}, {2, 2, 0, "S", "rt", "bad"}}, form), 0u);
    EXPECT_EQ(object()->serverFilter(1), nullptr);  // rv's filter was built aside and dropped
    // The channel stays in its filtered group and A still filters the snapshot.
    EXPECT_EQ(object()->groups().GroupOf(channel)->filtered, 1u);
    EXPECT_EQ(snapshot(), "a");
  }
}

TEST_F(ReplFilterTables, StreamNamesEnterTheConditionAsLiterals) {
  openIni(replservertest::replSchemeIni() + replservertest::kClientScheme);
  connect();
  scheme_ = schemeFromIni("rs");
  db_ = openDb(scheme_, dbFile_);
  insert(1, 1, 0, "a");
  insert(2, 2, 0, "b");
  server_ = newServer();
  // This stream name holds quotes, so the test binds it here rather than through bind().
  ASSERT_EQ(TqReplServerBind(server_, "S' OR 'x'='x", conn_, db_, scheme_), 0u);
  // Only the row whose svr_name equals the whole quoted name is selected; the plain S row does not
  // match it.
  ASSERT_EQ(load({{1, 1, 0, "S", "rt", "A"}, {2, 2, 0, "S' OR 'x'='x", "rt", "B"}}, 0), 0u);
  ASSERT_NE(object()->serverFilter(0), nullptr);
  // Only the stream's own row was read: a second load without it leaves no filter.
  ASSERT_EQ(load({{1, 1, 0, "S", "rt", "A"}}, 0), 0u);
  EXPECT_EQ(object()->serverFilter(0), nullptr);
  // A name that does not fit the condition's buffer is refused, never cut.
  TqReplServerHandle longName = newServer();
  ASSERT_EQ(TqReplServerBind(longName, std::string(130, '\'').c_str(), conn_, db_, scheme_), 0u);
  // An empty table suffices, since the length check comes before any row is read.
  TqDBTable* t = dbTable({});
  EXPECT_EQ(TqReplServerSetFilterFromTable(longName, filterDb_, t), 2u);
  TqDBCloseTable(t);
}

}  // namespace
