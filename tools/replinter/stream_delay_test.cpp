// The data transactions of an in-stream: the replication-delay machine over every state and
// event, the delayed commits on a fixed clock, the phase changes, the mode without a delay, and
// CLEAR_DELETED bodies. The store and the in-stream are small fakes that record what they are
// asked.
#include "tools/replinter/stream_delay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TqReplClient.h"
#include "common/bytes.h"
#include "testing/log_capture.h"

namespace nm_TqReplInter {
namespace {

uint32_t g_now = 0;
uint32_t fixedClock() { return g_now; }

// A store that records its calls ("begin", "commit:<context>", "rollback:<context>",
// "clear:<table>:<revision>:<flags>") and fails where told.
class FakeStore : public IWrapper {
 public:
  std::vector<std::string> calls;
  bool inTransaction = false;
  bool failBegin = false, failCommit = false, refuseRecord = false;
  TqErr clearResult = 0;

  TqErr SetStoreOnly(bool) override { return 0; }
  void SetSaveOnClose(bool) override {}
  void PreOpen() override {}
  TqErr OpenWithStoredScheme() override { return 0; }
  TqErr OpenWithCurrentScheme() override { return 0; }
  TqErr Recreate(TqDBScheme*, bool) override { return 0; }
  void Close(bool) override {}
  bool ProcessRecord(TqDBRecord*, uint32_t) override {
    calls.push_back("record");
    return !refuseRecord;
  }
  TqErr BeginTransaction() override {
    calls.push_back("begin");
    if (failBegin) return TQERR_COMMON_INTERNAL_ERROR;
    inTransaction = true;
    return 0;
  }
  TqErr Commit(const char* context) override {
    calls.push_back(std::string("commit:") + context);
    inTransaction = false;
    return failCommit ? TQERR_COMMON_INTERNAL_ERROR : 0;
  }
  TqErr Rollback(const char* context) override {
    calls.push_back(std::string("rollback:") + context);
    inTransaction = false;
    return 0;
  }
  TqErr ClearDeleted(uint32_t table, int64_t revision, uint32_t flags) override {
    calls.push_back("clear:" + std::to_string(table) + ":" + std::to_string(revision) + ":" +
                    std::to_string(flags));
    return clearResult;
  }
  TqDBScheme* GetScheme() override { return nullptr; }
  bool InTransaction() override { return inTransaction; }
  TqErr GetNextRevisions(std::vector<int64_t>*) override { return 0; }
  bool IsOpen() override { return true; }
  TqErr CheckStoredScheme() override { return 0; }
  TqErr BindFromSection(TqReplServerHandle, TQMQ_CONN_HANDLE, const char*) override { return 0; }
  TqErr Bind(TqReplServerHandle, const char*, TQMQ_CONN_HANDLE, TqDBScheme*,
             TqDBScheme*) override {
    return 0;
  }
  TqErr OpenRevisionRecordset(int64_t, TqDBRecordset**) override { return 0; }
};

// The in-stream: counts its closes and keeps the delay state each close found.
class FakeHost : public IDelayHost {
 public:
  int closes = 0;
  int stateAtClose = -1;
  int32_t upstream = TQREPL_STATE_SNAPSHOT;
  TqErr upstreamError = 0;
  bool onlineServer = false;
  TqErr truncateResult = 0;
  int truncates = 0;
  CStreamDelay* delay = nullptr;

  const char* DelayName() const override { return "In1"; }
  void CloseUpstream() override {
    ++closes;
    stateAtClose = delay->state();
  }
  TqErr UpstreamState(int32_t* state) override {
    *state = upstream;
    return upstreamError;
  }
  bool OnlineServerMode() const override { return onlineServer; }
  TqErr TruncateAll() override {
    ++truncates;
    return truncateResult;
  }
};

class StreamDelayTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    g_now = 1000;
    host_.delay = &delay_;
    delay_.SetDelay(1000);
    delay_.Start();
  }
  // Puts the machine into a state as the events would: 5 after OPENED, 4 inside a snapshot
  // transaction, 3 online, 2 online inside the delayed transaction, 1 after an error.
  void enter(int state) {
    delay_.Reset();
    host_.upstream = TQREPL_STATE_SNAPSHOT;
    if (state != 0) delay_.OnOpened();
    if (state == 4) delay_.OnDataBegin();
    if (state == 3 || state == 2) {
      host_.upstream = TQREPL_STATE_ONLINE;
      delay_.CheckPhase();
      if (state == 2) delay_.OnDataBegin();
    }
    if (state == 1) delay_.FinishPending();
    ASSERT_EQ(delay_.state(), state);
    store_.calls.clear();
    host_.closes = 0;
    host_.stateAtClose = -1;
    tqtest::LogCapture::clear();
  }
  std::string calls() const {
    std::string text;
    for (const auto& c : store_.calls) text += (text.empty() ? "" : ",") + c;
    return text;
  }

  FakeStore store_;
  FakeHost host_;
  CStreamDelay delay_{&store_, &host_, &fixedClock};
};

// Every state against every event, the delay having passed (the idle column acts only then).
TEST_F(StreamDelayTest, DelayMachineTable) {
  enum Event { kBegin, kEnd, kRefused, kIdle };
  struct Case {
    int state;
    Event event;
    int next;             // the state after the event (at the close, when it closed)
    bool closed;
    const char* calls;    // the store's calls past the record itself
    const char* line;     // a piece of the line written, or "" for none
  };
  const Case cases[] = {
      {0, kBegin, 1, true, "", "Invalid replDelayState for DATA_BEGIN event - 0;name 'In1'"},
      {0, kEnd, 1, true, "", "Invalid replDelayState - 0;name 'In1'"},
      {0, kRefused, 1, true, "", "Invalid replDelayState while processing record - 0;name 'In1'"},
      {0, kIdle, 0, false, "", ""},
      {1, kBegin, 1, true, "", "Invalid state for DATA_BEGIN event - rdsError;name 'In1'"},
      {1, kEnd, 1, true, "", "Invalid state for DATA_END event - rdsError;name 'In1'"},
      {1, kRefused, 1, true, "", "Invalid replDelayState while processing record - 1;name 'In1'"},
      {1, kIdle, 1, true, "", "Invalid state - rdsError;name 'In1'"},
      {2, kBegin, 2, false, "", ""},
      {2, kEnd, 3, false, "commit:in online state on DATA_END event", ""},
      {2, kRefused, 1, true, "rollback:on sending remainder on error", ""},
      {2, kIdle, 3, false, "commit:on idle with exceeded timeout", ""},
      {3, kBegin, 2, false, "begin", ""},
      {3, kEnd, 1, true, "", "Invalid state on DATA_END event - rdsNotInTransOnline;name 'In1'"},
      {3, kRefused, 1, true, "", "Invalid replDelayState while processing record - 3;name 'In1'"},
      {3, kIdle, 3, false, "", ""},
      {4, kBegin, 1, true, "rollback:on DATA_BEGIN event in rdsInTransSnapshot state", ""},
      {4, kEnd, 5, false, "commit:on DATA_END event", ""},
      {4, kRefused, 1, true, "rollback:on sending remainder on error", ""},
      {4, kIdle, 1, true, "rollback:on idle in rdsInTransSnapshot state",
       "Invalid state - rdsInTransSnapshot;name 'In1'"},
      {5, kBegin, 4, false, "begin", ""},
      {5, kEnd, 1, true, "", "Invalid state on DATA_END event - rdsNotInTransSnapshot;name 'In1'"},
      {5, kRefused, 1, true, "", "Invalid replDelayState while processing record - 5;name 'In1'"},
      {5, kIdle, 5, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state << " event " << c.event);
    g_now = 1000;
    delay_.Start();
    enter(c.state);
    g_now = 2000;  // the delay has passed
    store_.refuseRecord = c.event == kRefused;
    switch (c.event) {
      case kBegin: delay_.OnDataBegin(); break;
      case kEnd: delay_.OnDataEnd(); break;
      case kRefused: EXPECT_FALSE(delay_.OnRecord(nullptr, 0)); break;
      case kIdle: delay_.OnIdle(); break;
    }
    store_.refuseRecord = false;
    if (c.event == kRefused) {
      ASSERT_FALSE(store_.calls.empty());
      EXPECT_EQ(store_.calls.front(), "record");
      store_.calls.erase(store_.calls.begin());
    }
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(host_.closes, c.closed ? 1 : 0);
    EXPECT_EQ(c.closed ? host_.stateAtClose : delay_.state(), c.next);
    if (*c.line) {
      EXPECT_TRUE(logged({"tqrepl-inter", c.line})) << ::testing::PrintToString(lines());
    }
    // Every invalid-state line carries COMMON:INVALID_OBJECT_STATE, but the two of rdsError
    // at DATA_BEGIN and DATA_END.
    if (*c.line && !(c.state == 1 && (c.event == kBegin || c.event == kEnd))) {
      EXPECT_TRUE(logged({c.line, "COMMON:INVALID_OBJECT_STATE"}))
          << ::testing::PrintToString(lines());
    }
  }
}

TEST_F(StreamDelayTest, FailedTransactionCallsErrorClose) {
  // A begin that fails in 3 or 5, a commit that fails in 2 (DATA_END, idle) or 4.
  struct Case {
    int state;
    bool failBegin;
    bool idle;
  };
  for (const Case& c : {Case{3, true, false}, Case{5, true, false}, Case{2, false, false},
                        Case{2, false, true}, Case{4, false, false}}) {
    SCOPED_TRACE(c.state);
    enter(c.state);
    g_now += 5000;
    store_.failBegin = c.failBegin;
    store_.failCommit = !c.failBegin;
    if (c.idle) delay_.OnIdle();
    else if (c.failBegin) delay_.OnDataBegin();
    else delay_.OnDataEnd();
    store_.failBegin = store_.failCommit = false;
    EXPECT_EQ(host_.closes, 1);
    EXPECT_EQ(host_.stateAtClose, 1);
  }
}

TEST_F(StreamDelayTest, OnlineChangesAreCommittedOncePerDelay) {
  enter(3);
  g_now = 1000;
  delay_.Start();
  // Ten seconds of online transactions every 100 ms, an idle check between them: a commit at
  // the first DATA_END after each second has passed since the last one, none at the idle checks.
  std::vector<uint32_t> commits;
  for (int i = 1; i <= 100; ++i) {
    g_now = 1000 + 100 * i;
    delay_.OnDataBegin();
    EXPECT_TRUE(delay_.OnRecord(nullptr, 0));
    const size_t before = store_.calls.size();
    delay_.OnDataEnd();
    if (store_.calls.size() > before) commits.push_back(g_now);
    g_now += 50;
    delay_.OnIdle();
  }
  ASSERT_EQ(commits.size(), 10u);
  EXPECT_EQ(commits.front(), 2000u);
  for (size_t i = 1; i < commits.size(); ++i) EXPECT_EQ(commits[i] - commits[i - 1], 1000u);
  size_t allCommits = 0;
  for (const auto& c : store_.calls) allCommits += c.rfind("commit:", 0) == 0;
  EXPECT_EQ(allCommits, 10u);
  EXPECT_EQ(host_.closes, 0);
  // Quiet upstream: the idle check commits what is left once the delay has passed.
  delay_.OnDataBegin();
  const std::string before = calls();
  g_now = delay_.lastCommit() + 999;
  delay_.OnIdle();
  EXPECT_EQ(calls(), before);
  g_now += 1;
  delay_.OnIdle();
  EXPECT_EQ(store_.calls.back(), "commit:on idle with exceeded timeout");
  EXPECT_EQ(delay_.state(), 3);
  // The clock wrapping around does not hold a commit back.
  g_now = 0xFFFFFF00u;
  delay_.Start();
  delay_.OnDataBegin();
  g_now = 0x300u;
  delay_.OnDataEnd();
  EXPECT_EQ(store_.calls.back(), "commit:in online state on DATA_END event");
}

TEST_F(StreamDelayTest, PhaseChanges) {
  struct Case {
    int state;
    int32_t upstream;
    int next;
    bool closed;
    const char* calls;
    const char* line;
  };
  const Case cases[] = {
      // The phase the machine has taken: nothing to do.
      {5, TQREPL_STATE_SNAPSHOT, 5, false, "", ""},
      {3, TQREPL_STATE_ONLINE, 3, false, "", ""},
      {5, TQREPL_STATE_OPENED, 5, false, "", ""},
      {5, TQREPL_STATE_ONLINE, 3, false, "", ""},
      {4, TQREPL_STATE_ONLINE, 1, true, "rollback:on checking online in rdsInTransSnapshot state",
       "Invalid state for checking online - rdsInTransSnapshot;name In1"},
      {1, TQREPL_STATE_ONLINE, 1, true, "", "Invalid state while checking online - rdsError;name In1"},
      {0, TQREPL_STATE_ONLINE, 1, true, "", "Unknown replDelayState 0;name In1"},
      {2, TQREPL_STATE_SNAPSHOT, 5, false, "commit:on online-to-snapshot event", ""},
      {3, TQREPL_STATE_SNAPSHOT, 5, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state << " upstream " << c.upstream);
    enter(c.state);
    host_.upstream = c.upstream;
    delay_.CheckPhase();
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(host_.closes, c.closed ? 1 : 0);
    EXPECT_EQ(c.closed ? host_.stateAtClose : delay_.state(), c.next);
    if (!c.closed) {
      EXPECT_EQ(delay_.online(), c.next == 2 || c.next == 3);
    }
    if (*c.line) {
      EXPECT_TRUE(logged({c.line, "COMMON:INVALID_OBJECT_STATE"}))
          << ::testing::PrintToString(lines());
    }
  }
  // A commit that fails at the change to snapshot closes the in-stream: the collected changes
  // would otherwise be lost for the clients.
  enter(2);
  store_.failCommit = true;
  host_.upstream = TQREPL_STATE_SNAPSHOT;
  delay_.CheckPhase();
  store_.failCommit = false;
  EXPECT_EQ(host_.closes, 1);
  EXPECT_EQ(host_.stateAtClose, 1);
  // The upstream's state cannot be read: error-close.
  enter(5);
  host_.upstreamError = TQERR_COMMON_WRONG_ARGUMENTS;
  delay_.CheckPhase();
  host_.upstreamError = 0;
  EXPECT_EQ(host_.closes, 1);
  EXPECT_TRUE(logged({"Cannot get stream state;stream 0x"}));
  // Without a delay the phase is not followed.
  enter(5);
  delay_.SetDelay(0);
  host_.upstream = TQREPL_STATE_ONLINE;
  delay_.CheckPhase();
  EXPECT_EQ(delay_.state(), 5);
}

TEST_F(StreamDelayTest, WithoutDelayEveryBracketIsOneTransaction) {
  delay_.SetDelay(0);
  enter(5);
  delay_.OnDataBegin();
  EXPECT_TRUE(delay_.OnRecord(nullptr, 0));
  delay_.OnDataEnd();
  EXPECT_EQ(calls(), "begin,record,commit:on DATA_END event");
  EXPECT_EQ(host_.closes, 0);
  delay_.OnIdle();
  EXPECT_EQ(store_.calls.size(), 3u);

  // DATA_END outside a transaction: its line, and a reopen.
  store_.calls.clear();
  delay_.OnDataEnd();
  EXPECT_EQ(host_.closes, 1);
  EXPECT_TRUE(logged({"Couldn't process end of data - there is no transaction;name 'In1'",
                      "COMMON:INVALID_OBJECT_STATE"}));
  // A nested DATA_BEGIN closes, and the begin does not reach the closed store.
  store_.inTransaction = true;
  delay_.OnDataBegin();
  EXPECT_EQ(host_.closes, 2);
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(logged({"Couldn't begin transaction for process received data - nested transaction"
                      ";name 'In1'"}));
  // A refused record: rolled back inside a transaction, logged outside one; closed both times.
  store_.refuseRecord = true;
  EXPECT_FALSE(delay_.OnRecord(nullptr, 0));
  EXPECT_EQ(calls(), "record,rollback:on bad record processing");
  store_.calls.clear();
  EXPECT_FALSE(delay_.OnRecord(nullptr, 0));
  EXPECT_EQ(calls(), "record");
  EXPECT_TRUE(logged({"There is no transaction while processing record;name 'In1'"}));
  EXPECT_EQ(host_.closes, 4);
  store_.refuseRecord = false;
  // A failed begin or commit closes.
  store_.failBegin = true;
  delay_.OnDataBegin();
  EXPECT_EQ(host_.closes, 5);
  store_.failBegin = false;
  delay_.OnDataBegin();
  store_.failCommit = true;
  delay_.OnDataEnd();
  EXPECT_EQ(host_.closes, 6);
}

TEST_F(StreamDelayTest, ClearDeletedBodies) {
  // u32 count, then per entry u32 table index and i64 revision.
  auto body = [](uint32_t count, std::vector<std::pair<uint32_t, int64_t>> entries,
                 size_t cut = 0) {
    std::vector<uint8_t> b(4 + 12 * entries.size());
    tq::storeLE32(b.data(), count);
    for (size_t i = 0; i < entries.size(); ++i) {
      tq::storeLE32(b.data() + 4 + 12 * i, entries[i].first);
      tq::storeLE64(b.data() + 8 + 12 * i, static_cast<uint64_t>(entries[i].second));
    }
    b.resize(b.size() - cut);
    return b;
  };
  enter(3);
  auto b = body(2, {{0, 17}, {1, -5}});
  delay_.OnClearDeleted(b.data(), b.size());
  EXPECT_EQ(calls(), "clear:0:17:0,clear:1:-5:0");
  EXPECT_EQ(host_.closes, 0);

  // Three bytes: closed.
  enter(3);
  delay_.OnClearDeleted(b.data(), 3);
  EXPECT_EQ(host_.closes, 1);
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(logged({"Couldn't parse clear deleted message body;name 'In1'", "MSG:BAD_PARSE_BLOCK"}));

  // A count promising more than the body holds: the complete entries, the line, still open.
  enter(3);
  b = body(3, {{4, 1}, {5, 2}, {6, 3}}, 5);
  delay_.OnClearDeleted(b.data(), b.size());
  EXPECT_EQ(calls(), "clear:4:1:0,clear:5:2:0");
  EXPECT_EQ(host_.closes, 0);
  EXPECT_TRUE(logged({"Couldn't parse clear deleted message body;name 'In1'"}));
  b = body(0xFFFFFFFFu, {{7, 1}});
  store_.calls.clear();
  delay_.OnClearDeleted(b.data(), b.size());
  EXPECT_EQ(calls(), "clear:7:1:0");

  // Empty body and no tables: warnings only. A failing clearing ends the loop.
  enter(3);
  delay_.OnClearDeleted(nullptr, 0);
  b = body(0, {});
  delay_.OnClearDeleted(b.data(), b.size());
  EXPECT_TRUE(logged({"CLEAR_DELETED with empty body received;name 'In1'"}));
  EXPECT_TRUE(logged({"Clear deleted request without table(s) received;name 'In1'"}));
  store_.clearResult = TQERR_COMMON_INTERNAL_ERROR;
  b = body(2, {{0, 1}, {1, 1}});
  delay_.OnClearDeleted(b.data(), b.size());
  store_.clearResult = 0;
  EXPECT_EQ(calls(), "clear:0:1:0");
  EXPECT_EQ(host_.closes, 0);

  // By delay state: 2 commits first; 4 rolls back and fails; 1 and 0 close; a failed commit
  // closes and the clearings do not reach the closed store.
  b = body(1, {{0, 9}});
  enter(2);
  delay_.OnClearDeleted(b.data(), b.size());
  EXPECT_EQ(calls(), "commit:on CLEAR_DELETED event,clear:0:9:0");
  EXPECT_EQ(delay_.state(), 3);
  enter(2);
  store_.failCommit = true;
  delay_.OnClearDeleted(b.data(), b.size());
  store_.failCommit = false;
  EXPECT_EQ(calls(), "commit:on CLEAR_DELETED event");
  EXPECT_EQ(host_.closes, 1);
  enter(4);
  delay_.OnClearDeleted(b.data(), b.size());
  EXPECT_EQ(calls(), "rollback:on CLEAR_DELETED event in rdsInTransSnapshot state");
  EXPECT_TRUE(logged({"Invalid state - rdsInTransSnapshot;name 'In1'", "COMMON:INVALID_OBJECT_STATE"}));
  for (int state : {0, 1}) {
    enter(state);
    delay_.OnClearDeleted(b.data(), b.size());
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(host_.closes, 1);
    EXPECT_TRUE(logged({"Invalid state for CLEAR_DELETED event - rdsError;name 'In1'"}));
  }

  // Online-server mode in the snapshot: the store is truncated first, every clearing gets
  // flags 2; online it is not; a failed truncation closes.
  host_.onlineServer = true;
  enter(5);
  host_.upstream = TQREPL_STATE_SNAPSHOT;
  b = body(2, {{0, 3}, {1, 4}});
  delay_.OnClearDeleted(b.data(), b.size());
  EXPECT_EQ(host_.truncates, 1);
  EXPECT_EQ(calls(), "clear:0:3:2,clear:1:4:2");
  enter(3);
  delay_.OnClearDeleted(b.data(), b.size());
  EXPECT_EQ(host_.truncates, 1);
  EXPECT_EQ(calls(), "clear:0:3:0,clear:1:4:0");
  enter(5);
  host_.upstream = TQREPL_STATE_SNAPSHOT;
  host_.truncateResult = TQERR_COMMON_INTERNAL_ERROR;
  delay_.OnClearDeleted(b.data(), b.size());
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(host_.closes, 1);
  EXPECT_TRUE(logged({"online server couldn't prepare db connection for using"}));
}

TEST_F(StreamDelayTest, FinishingThePendingTransaction) {
  // An upstream error commits the delayed online changes and drops a half snapshot.
  enter(2);
  delay_.FinishPending();
  EXPECT_EQ(calls(), "commit:on sending remainder on error");
  EXPECT_EQ(delay_.state(), 1);
  enter(4);
  delay_.FinishPending();
  EXPECT_EQ(calls(), "rollback:on sending remainder on error");
  enter(3);
  delay_.FinishPending();
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(delay_.state(), 1);
  // A close rolls either back.
  for (int state : {2, 4}) {
    enter(state);
    delay_.RollbackOnClose();
    EXPECT_EQ(calls(), "rollback:on sending remainder on error");
  }
}

}  // namespace
}  // namespace nm_TqReplInter
