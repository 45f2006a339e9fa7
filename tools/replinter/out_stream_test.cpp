// The out-stream's bind machine over real replication-server handles: the store below binds
// them over a SQLite file (through the TqDBSQLite3 driver) on an MQ connection to a router
// stand-in, so a bind, an unbind, the ACL, the life number and the filters are the server
// library's own. The program's exit requests are caught by the test.
#include "tools/replinter/out_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repl/server/testing/filter_codes.h"
#include "repl/server/testing/server_fixture.h"

namespace nm_TqReplInter {
namespace {

// Exit codes requested by the code under test, in order of request; cleared in SetUp and before
// each case that checks them.
std::vector<int> g_exits;
// Installed as the exit request in SetUp, so a requested exit is recorded instead of ending the
// test program.
void recordExit(int code) { g_exits.push_back(code); }

// A store that only binds: over the fixture's database, counting the binds; failBind makes the
// bind fail, beforeBind runs first (a hook for the machine's re-entry check).
class BindingStore final : public IWrapper {
 public:
  // Fixture database and scheme that both bind paths hand to the server library.
  TqDBConnection* db = nullptr;
  TqDBScheme* scheme = nullptr;
  // Counts calls of either bind method, failed ones included; tests compare the count before and
  // after an event.
  int binds = 0;
  // Nonzero makes both bind methods return it after counting and running beforeBind, without
  // reaching the server.
  TqErr failBind = 0;
  // Runs inside the Bind action, while the context is in transition.
  std::function<void()> beforeBind;

  TqErr BindFromSection(TqReplServerHandle server, TQMQ_CONN_HANDLE mq,
                        const char* section) override {
    ++binds;
    if (beforeBind) beforeBind();
    if (failBind) return failBind;
    // A section bind goes to the server library with this store's database and the section name
    // passed by the out-stream.
    return TqReplServerBindFromSection2(server, mq, db, section, 1);
  }
  TqErr Bind(TqReplServerHandle server, const char* name, TQMQ_CONN_HANDLE mq,
             TqDBScheme* replScheme, TqDBScheme* filterScheme) override {
    ++binds;
    if (beforeBind) beforeBind();
    if (failBind) return failBind;
    // A null scheme falls back to the store's scheme, as ByName documents for a null scheme.
    return TqReplServerBind2(server, name, mq, db, replScheme ? replScheme : scheme, filterScheme);
  }

  // The remaining members satisfy IWrapper with fixed results; out_stream.cpp calls none of them.
  TqErr SetStoreOnly(bool) override { return 0; }
  void SetSaveOnClose(bool) override {}
  void PreOpen() override {}
  TqErr OpenWithStoredScheme() override { return 0; }
  TqErr OpenWithCurrentScheme() override { return 0; }
  TqErr Recreate(TqDBScheme*, bool) override { return 0; }
  void Close(bool) override {}
  bool ProcessRecord(TqDBRecord*, uint32_t) override { return true; }
  TqErr BeginTransaction() override { return 0; }
  TqErr Commit(const char*) override { return 0; }
  TqErr Rollback(const char*) override { return 0; }
  TqErr ClearDeleted(uint32_t, int64_t, uint32_t) override { return 0; }
  TqDBScheme* GetScheme() override { return scheme; }
  bool InTransaction() override { return false; }
  TqErr GetNextRevisions(std::vector<int64_t>*) override { return 0; }
  bool IsOpen() override { return true; }
  TqErr CheckStoredScheme() override { return 0; }
  TqErr OpenRevisionRecordset(int64_t, TqDBRecordset**) override { return TQERR_COMMON_NOT_IMPLEMENTED; }
};

// Names longer than 64 characters are cut by snprintf; the code must fit the 7000-byte field,
// since std::copy writes without a bound check.
FilterEntry filterRow(const std::string& server, const std::string& table,
                      const std::vector<uint8_t>& code) {
  FilterEntry e{};
  std::snprintf(e.svr_name, sizeof e.svr_name, "%s", server.c_str());
  std::snprintf(e.tbl_name, sizeof e.tbl_name, "%s", table.c_str());
  std::copy(code.begin(), code.end(), e.code);
  e.size = static_cast<uint32_t>(code.size());
  return e;
}

// An ACL with one user holding one right; the admin object is freed and the ACL belongs to the
// caller.
TqACL* makeAcl(const char* user, const char* right) {
  TqACLAdm* adm = nullptr;
  TqACLAdmCreate(&adm);
  TqACLAdmAddUser(adm, user);
  TqACLAdmUserGrantRight(adm, user, right);
  TqACL* acl = nullptr;
  EXPECT_EQ(TqACLCreateFromAdm(adm, &acl), 0u);
  TqACLAdmFree(adm);
  return acl;
}

class OutStreamTest : public replservertest::ServerFixture {
 protected:
  // The INI gives section Sect the name SectOut and section NoName no name; the exit request is
  // swapped for recordExit and restored in TearDown.
  void SetUp() override {
    ServerFixture::SetUp();
    openIni(replservertest::replSchemeIni() +
            "[repl:Sect]\nname=SectOut\nscheme=rs\n[repl:NoName]\nscheme=rs\n");
    connect();
    store_.scheme = schemeFromIni("rs");
    store_.db = openDb(store_.scheme);
    g_exits.clear();
    previousExit_ = SetOutStreamExitRequest(&recordExit);
  }
  void TearDown() override {
    // Out-streams are destroyed, unbinding and freeing their handles, before
    // ServerFixture::TearDown runs.
    outs_.clear();
    SetOutStreamExitRequest(previousExit_);
    ServerFixture::TearDown();
  }

  // Each out-stream gets a fresh server handle, which it owns and frees when outs_ drops it.
  OutStreamBind& byName(const std::string& name = "OS", TqDBScheme* scheme = nullptr,
                        TqDBScheme* filterScheme = nullptr) {
    TqReplServerHandle server = nullptr;
    EXPECT_EQ(TqReplServerCreateHandle(&server), 0u);
    outs_.emplace_back(OutStreamBind::ByName(name, server, scheme, filterScheme));
    return *outs_.back();
  }
  OutStreamBind& bySection(const std::string& section) {
    TqReplServerHandle server = nullptr;
    EXPECT_EQ(TqReplServerCreateHandle(&server), 0u);
    outs_.emplace_back(OutStreamBind::BySection(section, server));
    return *outs_.back();
  }

  // Whether no server of this process holds the datastream name (a probe binds it).
  bool nameFree(const std::string& name) {
    TqReplServerHandle probe = nullptr;
    EXPECT_EQ(TqReplServerCreateHandle(&probe), 0u);
    const TqErr err = TqReplServerBind2(probe, name.c_str(), conn_, store_.db, store_.scheme, nullptr);
    TqReplServerFreeHandle(probe);
    return err == 0;
  }

  // The texts of the machine's trace lines so far.
  static std::vector<std::string> traces() {
    std::vector<std::string> out;
    // Lines are matched by the category between semicolons; the text after ";BindSM;;" is what
    // trace() wrote, prefix included.
    const std::string mark = ";BindSM;;";
    for (const std::string& line : lines()) {
      const size_t at = line.find(mark);
      if (at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    }
    return out;
  }
  // The index of the first captured line holding the text, or -1.
  static int lineOf(const std::string& text) {
    const auto all = lines();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  // Maps each event onto the public operation that fires it; ReplClosed is fired by CloseBinding.
  TqErr fire(OutStreamBind& out, BindEvent event) {
    switch (event) {
      case BindEvent::HasACL: return out.HasACL(conn_, &store_);
      case BindEvent::Snap2Online: return out.Snap2Online(conn_, &store_);
      case BindEvent::Online2Snap: return out.Online2Snap();
      case BindEvent::ReplClosed: return out.CloseBinding();
    }
    return 0;
  }

  BindingStore store_;
  std::vector<std::unique_ptr<OutStreamBind>> outs_;
  OutStreamExitRequest previousExit_ = nullptr;
};

using S = BindState;
using E = BindEvent;

// Drives every one of the 24 state/event cells from a fresh out-stream. For each cell it checks
// the next state, the bind count, the bound flag, exit requests and the exact trace lines.
TEST_F(OutStreamTest, EveryStateAndEvent) {
  // How each state is reached from the start state Closed.
  const std::vector<std::pair<S, std::vector<E>>> reach = {
      {S::Open, {E::Snap2Online}},
      {S::Closed, {}},
      {S::OpenHasACL, {E::HasACL, E::Snap2Online}},
      {S::ClosedHasACL, {E::HasACL}},
      {S::Error, {E::Snap2Online, E::Snap2Online}},
      {S::ErrorHasACL, {E::HasACL, E::Online2Snap}},
  };
  struct Cell {
    S from;
    E event;
    S next;
    bool binds;     // one bind of the store
    bool viaDefault;  // the Default handler instead of a transition
  };
  // Only Error and ErrorHasACL on HasACL take the Default path, and only Open on HasACL and
  // ClosedHasACL on Snap2Online bind.
  const Cell cells[] = {
      {S::Open, E::HasACL, S::OpenHasACL, true, false},
      {S::Open, E::Snap2Online, S::Error, false, false},
      {S::Open, E::Online2Snap, S::Closed, false, false},
      {S::Open, E::ReplClosed, S::Closed, false, false},
      {S::Closed, E::HasACL, S::ClosedHasACL, false, false},
      {S::Closed, E::Snap2Online, S::Open, false, false},
      {S::Closed, E::Online2Snap, S::Error, false, false},
      {S::Closed, E::ReplClosed, S::Closed, false, false},
      {S::OpenHasACL, E::HasACL, S::OpenHasACL, false, false},
      {S::OpenHasACL, E::Snap2Online, S::ErrorHasACL, false, false},
      {S::OpenHasACL, E::Online2Snap, S::ClosedHasACL, false, false},
      {S::OpenHasACL, E::ReplClosed, S::ClosedHasACL, false, false},
      {S::ClosedHasACL, E::HasACL, S::ClosedHasACL, false, false},
      {S::ClosedHasACL, E::Snap2Online, S::OpenHasACL, true, false},
      {S::ClosedHasACL, E::Online2Snap, S::ErrorHasACL, false, false},
      {S::ClosedHasACL, E::ReplClosed, S::ClosedHasACL, false, false},
      {S::Error, E::HasACL, S::ErrorHasACL, false, true},
      {S::Error, E::Snap2Online, S::Error, false, false},
      {S::Error, E::Online2Snap, S::Error, false, false},
      {S::Error, E::ReplClosed, S::Closed, false, false},
      {S::ErrorHasACL, E::HasACL, S::ErrorHasACL, false, true},
      {S::ErrorHasACL, E::Snap2Online, S::ErrorHasACL, false, false},
      {S::ErrorHasACL, E::Online2Snap, S::ErrorHasACL, false, false},
      {S::ErrorHasACL, E::ReplClosed, S::ClosedHasACL, false, false},
  };
  // Indexed like the enums, so the order must match kStateNames and kEventNames in out_stream.cpp.
  const char* names[] = {"Open", "Closed", "OpenHasACL", "ClosedHasACL", "Error", "ErrorHasACL"};
  const char* events[] = {"HasACL", "Online2Snap", "ReplClosed", "Snap2Online"};
  for (const Cell& c : cells) {
    const std::string what = std::string(names[static_cast<int>(c.from)]) + " " +
                             events[static_cast<int>(c.event)];
    // Clearing outs_ destroys the previous out-stream, so every cell starts from Closed with the
    // name free.
    outs_.clear();
    OutStreamBind& out = byName();
    for (const auto& r : reach) {
      if (r.first != c.from) continue;
      // The events that reach the from state must all succeed, or the cell's checks would start
      // from the wrong state.
      for (E e : r.second) ASSERT_EQ(fire(out, e), 0u) << what;
    }
    ASSERT_EQ(out.Context().State(), c.from) << what;
    // Taken before the cell's event, so only that event's bind and unbind are measured.
    const bool wasBound = out.Bound();
    const int binds = store_.binds;
    // Clearing the capture leaves only this event's trace lines for the comparison below.
    tqtest::LogCapture::clear();

    EXPECT_EQ(fire(out, c.event), 0u) << what;
    EXPECT_EQ(out.Context().State(), c.next) << what;
    EXPECT_EQ(store_.binds - binds, c.binds ? 1 : 0) << what;
    // Bound exactly in OpenHasACL; a state left unbound gives the name back.
    EXPECT_EQ(out.Bound(), c.next == S::OpenHasACL) << what;
    // Only the cell leaving OpenHasACL unbinds, so a probe must then be able to bind the name.
    if (wasBound && !out.Bound()) {
      EXPECT_TRUE(nameFree("OS")) << what;
    }
    EXPECT_TRUE(g_exits.empty()) << what;

    const std::string from = std::string("OutStreamBindFSM::") + names[static_cast<int>(c.from)];
    const std::string to = std::string("OutStreamBindFSM::") + names[static_cast<int>(c.next)];
    std::vector<std::string> expected;
    // The Default handler writes two lines, a full transition four, with the same text in ENTER
    // and EXIT TRANSITION.
    if (c.viaDefault) {
      expected = {"TRANSITION   : Default", "ENTER STATE     : " + to};
    } else {
      const bool args = c.event == E::HasACL || c.event == E::Snap2Online;
      const std::string t = from + "::" + events[static_cast<int>(c.event)] +
                            (args ? "(TQMQ_CONN_HANDLE mqConn, IWrapper* db)" : "()");
      expected = {"LEAVING STATE   : " + from, "ENTER TRANSITION: " + t, "EXIT TRANSITION : " + t,
                  "ENTER STATE     : " + to};
    }
    EXPECT_EQ(traces(), expected) << what;
  }
}

// Binding needs both the ACL and online, in either order. A repeated online goes through
// ErrorHasACL, unbound until ReplClosed, e.g. HasACL, Snap2Online, Snap2Online binds once and ends
// in ErrorHasACL.
TEST_F(OutStreamTest, BindsOnceTheInStreamIsOnlineAndTheACLSettled) {
  struct Case {
    std::vector<E> events;
    S state;
    int binds;
  };
  const Case cases[] = {
      {{E::HasACL, E::Snap2Online}, S::OpenHasACL, 1},
      {{E::Snap2Online, E::HasACL}, S::OpenHasACL, 1},
      // Online twice: unbound in ErrorHasACL until the close, then bound again.
      {{E::HasACL, E::Snap2Online, E::Snap2Online}, S::ErrorHasACL, 1},
      {{E::HasACL, E::Snap2Online, E::Snap2Online, E::ReplClosed, E::Snap2Online}, S::OpenHasACL, 2},
      {{E::Snap2Online, E::Snap2Online, E::ReplClosed}, S::Closed, 0},
      {{E::HasACL, E::Snap2Online, E::Online2Snap, E::Snap2Online}, S::OpenHasACL, 2},
  };
  for (const Case& c : cases) {
    outs_.clear();
    // The bind count is reset so each case counts only its own binds.
    store_.binds = 0;
    OutStreamBind& out = byName();
    for (E e : c.events) ASSERT_EQ(fire(out, e), 0u);
    // The event count is printed so a failure shows which case it came from.
    EXPECT_EQ(out.Context().State(), c.state) << c.events.size();
    EXPECT_EQ(store_.binds, c.binds) << c.events.size();
    EXPECT_EQ(out.Bound(), c.state == S::OpenHasACL);
  }
  EXPECT_TRUE(g_exits.empty());
}

// A section out-stream's settings are only stored while unbound. At the first bind they reach the
// server in the order bind, life number, ACL; the positions of their log lines show that order.
TEST_F(OutStreamTest, TheServerGetsBindThenLifeNumberThenACLThenFilters) {
  OutStreamBind& out = bySection("Sect");
  EXPECT_EQ(out.Name(), "SectOut");
  EXPECT_TRUE(out.FromSection());
  EXPECT_EQ(bySection("NoName").Name(), "");

  // Unbound, everything is only kept.
  ASSERT_EQ(out.ApplyLifeNum(7), 0u);
  EXPECT_FALSE(logged({"Set lifenum"}));  // no scheme of its own
  TqACL* acl = makeAcl("someone", "open");
  ASSERT_EQ(out.ApplyACL(acl, conn_, &store_), 0u);
  TqACLFree(acl);  // the out-stream holds its own copy
  // ApplyACL fired HasACL from Closed, giving ClosedHasACL without a bind.
  EXPECT_EQ(out.Context().State(), S::ClosedHasACL);
  const auto code = replservertest::vmCode("(= val \"a\")");
  out.ApplyFilter(filterRow("SectOut", "rt", code));
  out.ApplyFilter(filterRow("Other", "rt", {}));   // another out-stream's: ignored
  out.ApplyFilter(filterRow("sectout", "rv", {}));  // names compare with case
  // Only the "rt" row was kept; the other two names did not match exactly.
  ASSERT_EQ(out.Filters().size(), 1u);
  EXPECT_EQ(out.Filters().at("rt").size, code.size());
  EXPECT_EQ(store_.binds, 0);
  EXPECT_FALSE(logged({"ACL was set"}));

  tqtest::LogCapture::clear();
  ASSERT_EQ(out.Snap2Online(conn_, &store_), 0u) << ::testing::PrintToString(lines());
  EXPECT_TRUE(out.Bound());
  // lineOf gives -1 for a missing line, so EXPECT_GE also checks that the bind was logged.
  const int bind = lineOf("New server: name 'SectOut'");
  const int lifeNum = lineOf("Set lifenum 7 to outstream;name SectOut");
  const int aclSet = lineOf("ACL was set;");
  EXPECT_GE(bind, 0);
  EXPECT_GT(lifeNum, bind);
  EXPECT_GT(aclSet, lifeNum) << ::testing::PrintToString(lines());

  // The life number is set at every section bind.
  ASSERT_EQ(out.Online2Snap(), 0u);
  tqtest::LogCapture::clear();
  ASSERT_EQ(out.Snap2Online(conn_, &store_), 0u);
  EXPECT_TRUE(logged({"Set lifenum 7 to outstream;name SectOut"}));

  // Bound, a filter row takes effect at once; size 0 removes the table's filter.
  out.ApplyFilter(filterRow("SectOut", "rt", {}));
  // A row with empty code replaces the stored one and is sent at once; a successful set leaves the
  // binding up.
  EXPECT_EQ(out.Filters().at("rt").size, 0u);
  EXPECT_TRUE(out.Bound());
  EXPECT_TRUE(g_exits.empty()) << ::testing::PrintToString(lines());

  // A new ACL of a bound out-stream reaches the server at once.
  tqtest::LogCapture::clear();
  acl = makeAcl("other", "open");
  // Bound, ApplyACL sets the ACL on the server before firing HasACL, which stays in OpenHasACL.
  ASSERT_EQ(out.ApplyACL(acl, conn_, &store_), 0u);
  TqACLFree(acl);
  EXPECT_TRUE(logged({"ACL was set;"}));
  EXPECT_EQ(out.Context().State(), S::OpenHasACL);
  int32_t has = 0;
  ASSERT_EQ(TqACLCheckRight(out.ACL(), "other", "open", &has), 0u);
  EXPECT_EQ(has, 1);
  // A null ACL is refused before the stored ACL is touched, and no event is fired.
  EXPECT_EQ(out.ApplyACL(nullptr, conn_, &store_), TQERR_COMMON_WRONG_ARGUMENTS);
}

// Filters for tables the scheme lacks make the first filter set fail inside BindServer, after the
// bind and the ACL.
TEST_F(OutStreamTest, FiltersAreSetInTableOrderAndTheFirstFailureEndsTheBind) {
  OutStreamBind& out = byName();
  // Tables the scheme lacks: the server refuses them.
  out.ApplyFilter(filterRow("OS", "zz_b", {}));
  // Stored after zz_b but sent first, because the map orders by table name.
  out.ApplyFilter(filterRow("OS", "zz_a", {}));
  TqACL* acl = makeAcl("someone", "open");
  ASSERT_EQ(out.ApplyACL(acl, conn_, &store_), 0u);
  TqACLFree(acl);
  // The bind succeeds and the ACL is set; then zz_a fails, and fireEvent returns that code after
  // closing.
  const TqErr err = out.Snap2Online(conn_, &store_);
  EXPECT_EQ(err, TQERR_DB_NO_SUCH_ITEM);
  // The ACL came first, then the filters from the lowest table name on.
  const int aclSet = lineOf("ACL was set;");
  const int filter = lineOf("Couldn't set filter ;out-stream 'OS'; tbl_name 'zz_a'");
  EXPECT_GE(aclSet, 0);
  EXPECT_GT(filter, aclSet) << ::testing::PrintToString(lines());
  // setFilter failures end the loop at the first one, so zz_b never reaches the server.
  EXPECT_FALSE(logged({"tbl_name 'zz_b'"}));
  // The stop rule: the binding is closed and the program asked to end with 0.
  EXPECT_EQ(out.Context().State(), S::ClosedHasACL);
  EXPECT_FALSE(out.Bound());
  EXPECT_TRUE(nameFree("OS"));
  EXPECT_EQ(g_exits, std::vector<int>{0});
}

// Each case starts from ClosedHasACL and ends, through a different failure, in ClosedHasACL,
// unbound, with exactly one exit request.
TEST_F(OutStreamTest, FailuresStopTheProgram) {
  struct Case {
    const char* what;
    std::function<void(OutStreamBind&)> act;
    int exitCode;
    S state;
    const char* line;
  };
  // Eight bytes of code; the row's size is later set one past the 7000-byte field.
  const std::vector<uint8_t> tooLong(8, 1);
  const Case cases[] = {
      {"failed bind",
       [&](OutStreamBind& o) {
         // The store refuses after counting, so BindServer logs and returns the code with bound_
         // false; the close from OpenHasACL then skips the server unbind.
         store_.failBind = TQERR_REPL_WRONG_STATE;
         EXPECT_EQ(o.Snap2Online(conn_, &store_), TQERR_REPL_WRONG_STATE);
       },
       0, S::ClosedHasACL, "Couldn't bind out-stream with repl-server;out-stream 'OS'"},
      {"filter update of a bound out-stream",
       [&](OutStreamBind& o) {
         ASSERT_EQ(o.Snap2Online(conn_, &store_), 0u);
         // The row fails through ApplyFilter's own path, not fireEvent, hence exit code 13.
         o.ApplyFilter(filterRow("OS", "nosuchtable", {}));
       },
       13, S::ClosedHasACL, "Couldn't set filter ;out-stream 'OS'; tbl_name 'nosuchtable'"},
      {"filter row whose size exceeds its code",
       [&](OutStreamBind& o) {
         ASSERT_EQ(o.Snap2Online(conn_, &store_), 0u);
         FilterEntry e = filterRow("OS", "rt", tooLong);
         // setFilter refuses this size before calling the server.
         e.size = sizeof e.code + 1;
         o.ApplyFilter(e);
       },
       13, S::ClosedHasACL, "Couldn't set filter ;out-stream 'OS'; tbl_name 'rt'"},
      {"transition fired from inside an action",
       [&](OutStreamBind& o) {
         // ReplClosed fired during the Bind action throws from fire's check. fire's catch still
         // moves to OpenHasACL and rethrows. fireEvent reports an internal error and closes the
         // binding.
         store_.beforeBind = [&o] { o.Context().ReplClosed(); };
         EXPECT_EQ(o.Snap2Online(conn_, &store_), TQERR_COMMON_INTERNAL_ERROR);
       },
       0, S::ClosedHasACL, "transition invoked while in transition"},
  };
  for (const Case& c : cases) {
    outs_.clear();
    g_exits.clear();
    store_.failBind = 0;
    store_.beforeBind = nullptr;
    tqtest::LogCapture::clear();
    OutStreamBind& out = byName();
    // HasACL first, so the next Snap2Online binds.
    ASSERT_EQ(out.HasACL(conn_, &store_), 0u);
    c.act(out);
    EXPECT_EQ(g_exits, std::vector<int>{c.exitCode}) << c.what;
    EXPECT_EQ(out.Context().State(), c.state) << c.what;
    EXPECT_FALSE(out.Bound()) << c.what;
    EXPECT_TRUE(nameFree("OS")) << c.what;
    EXPECT_TRUE(logged({c.line})) << c.what << ::testing::PrintToString(lines());
  }
}

// Two onlines reach Error; an ACL there takes the Default path and is kept, so a close and a
// further online bind with it.
TEST_F(OutStreamTest, AnACLThatArrivesInErrorIsKept) {
  OutStreamBind& out = byName();
  ASSERT_EQ(out.Snap2Online(conn_, &store_), 0u);
  ASSERT_EQ(out.Snap2Online(conn_, &store_), 0u);
  ASSERT_EQ(out.Context().State(), S::Error);
  TqACL* acl = makeAcl("someone", "open");
  EXPECT_EQ(out.ApplyACL(acl, conn_, &store_), 0u);
  TqACLFree(acl);
  EXPECT_EQ(out.Context().State(), S::ErrorHasACL);
  EXPECT_TRUE(logged({"BindSM", "TRANSITION   : Default"}));
  // ErrorHasACL on ReplClosed goes to ClosedHasACL, from where Snap2Online binds.
  ASSERT_EQ(out.CloseBinding(), 0u);
  EXPECT_EQ(out.Context().State(), S::ClosedHasACL);
  tqtest::LogCapture::clear();
  ASSERT_EQ(out.Snap2Online(conn_, &store_), 0u);
  EXPECT_TRUE(out.Bound());
  // The ACL kept since Error is set on the server at this bind.
  EXPECT_TRUE(logged({"ACL was set;"}));
  EXPECT_TRUE(g_exits.empty());
}

// A named out-stream with both schemes writes the life number into each of them at once. The
// pending flag is set too, though only section binds read it.
TEST_F(OutStreamTest, LifeNumbersGoIntoTheSchemesOfANamedOutStream) {
  TqDBScheme* scheme = nullptr;
  TqDBScheme* filterScheme = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromIni(&scheme, "rs"), 0u);
  ASSERT_EQ(TqSchemeCreateSchemeFromIni(&filterScheme, "rs"), 0u);
  OutStreamBind& out = byName("Named", scheme, filterScheme);  // owns both now
  ASSERT_EQ(out.ApplyLifeNum(5), 0u);
  uint32_t n = 0;
  ASSERT_EQ(TqSchemeGetLifeNum(out.Scheme(), &n), 0u);
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(TqSchemeGetLifeNum(out.FilterScheme(), &n), 0u);
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(logged({"Set lifenum 5 to outstream;name Named"}));
  EXPECT_TRUE(out.LifeNumPending());
}

// ReconnectClients ends in CloseBinding, taking OpenHasACL to ClosedHasACL with an unbind. No exit
// is requested, since the unbind returns 0.
TEST_F(OutStreamTest, ReconnectClientsWithdrawsTheBinding) {
  OutStreamBind& out = byName();
  ASSERT_EQ(out.HasACL(conn_, &store_), 0u);
  ASSERT_EQ(out.Snap2Online(conn_, &store_), 0u);
  ASSERT_TRUE(out.Bound());
  EXPECT_EQ(out.ReconnectClients(), 0u);
  EXPECT_EQ(out.Context().State(), S::ClosedHasACL);
  EXPECT_FALSE(out.Bound());
  EXPECT_TRUE(nameFree("OS"));
  EXPECT_TRUE(g_exits.empty());
}

}  // namespace
}  // namespace nm_TqReplInter
