// The datastream's statistics as a statistics query shows them (the stream against the
// in-process server stand-in, the query through a router stand-in to a second program of this
// process), on a clock the test sets; and the time profiler's line.
#include "repl/client/stream_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "repl/client/testing/in_process_server.h"
#include "repl/client/time_profiler.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/stat_probe.h"
#include "testing/test_router_peer.h"

namespace nm_TqReplClient {
namespace {

using tqrepltest::InProcessServer;
using tqrepltest::StandInRow;

// A clock the test sets: the monotonic counter and the wall clock stand still unless moved.
class SetClock {
 public:
  explicit SetClock(time_t wall) {
    monotonicNs_.store(1000000000ull);
    wallSeconds_.store(static_cast<int64_t>(wall));
    wallMs_.store(0);
    previous_ = platform::setClockSource(&kSource);
  }
  ~SetClock() { platform::setClockSource(previous_); }
  SetClock(const SetClock&) = delete;
  SetClock& operator=(const SetClock&) = delete;

  static void advanceNs(uint64_t ns) { monotonicNs_ += ns; }
  static void setWall(time_t wall, int ms = 0) {
    wallSeconds_.store(static_cast<int64_t>(wall));
    wallMs_.store(ms);
  }

 private:
  static uint64_t monotonic() { return monotonicNs_.load(); }
  static struct timespec wall() {
    struct timespec t{};
    t.tv_sec = static_cast<time_t>(wallSeconds_.load());
    t.tv_nsec = static_cast<long>(wallMs_.load()) * 1000000L;
    return t;
  }
  static inline std::atomic<uint64_t> monotonicNs_{0};
  static inline std::atomic<int64_t> wallSeconds_{0};
  static inline std::atomic<int> wallMs_{0};
  static inline const platform::ClockSource kSource{&monotonic, &wall};
  const platform::ClockSource* previous_ = nullptr;
};

// The local calendar time of a day of 2026 as the system's clock would give it.
time_t localTime(int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 2;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Field C form of 2026/03/02 at the time given.
tqrepltest::Bytes at(int hour, int minute, int second, int msec) {
  return tqrepltest::time(2026, 3, 2, static_cast<uint8_t>(hour), static_cast<uint8_t>(minute),
                          static_cast<uint8_t>(second), static_cast<uint16_t>(msec));
}

// T1 (record time rt, local time lt, histograms of both) and T2 without time fields.
struct SchemeText {
  std::vector<SchemeTextPair> t1 = {
      {"field", "id,i8"},      {"field", "rev,i8"},      {"field", "act,i8"},
      {"field", "rt,t"},       {"field", "lt,t"},        {"field", "qty,i4"},
      {"index", "pk,unique,id"}, {"index", "rv,unique,rev"}};
  std::vector<SchemeTextPair> t2 = {{"field", "id,i8"},  {"field", "rev,i8"},
                                    {"field", "act,i8"}, {"field", "price,f"},
                                    {"index", "pk,unique,id"}, {"index", "rv,unique,rev"}};
  TqDBScheme* make() {
    static const SchemeTextPair tables[] = {{"table", "T1"}, {"table", "T2"}, {nullptr, nullptr}};
    t1.push_back({nullptr, nullptr});
    t2.push_back({nullptr, nullptr});
    const SchemeTextSection sections[] = {{"dbscheme:S", tables},
                                          {"table:S:T1", t1.data()},
                                          {"table:S:T2", t2.data()},
                                          {nullptr, nullptr}};
    const SchemeTextSection* first = sections;
    TqDBScheme* s = nullptr;
    EXPECT_EQ(TqSchemeCreateSchemeFromStruct(&s, &first, "S"), 0u);
    return s;
  }
};

const SchemeTextPair kTimed[] = {{"REC_TIME_FIELD", "rt"}, {"LocalTimeField", "lt"},
                                 {"histStepSize", "100"},  {"histStepNum", "5"},
                                 {"histLocStepSize", "50"}, {"histLocStepNum", "2"}};

StandInRow t1(int64_t id, tqrepltest::Bytes rt, tqrepltest::Bytes lt) {
  return tqrepltest::row(id, id * 10, {std::move(rt), std::move(lt), tqrepltest::i4(1)});
}

// Every record of T1 makes the storage take 7 ms on the test's clock.
TqErr callback(TqDBRecord* record, size_t table, TqMessage*, void*) {
  if (record && table == 0) SetClock::advanceNs(7000000);
  return 0;
}

class StreamStatsTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_EQ(TqMQStartup(), 0u);
    ASSERT_EQ(TqReplStartup(), 0u);
    tool_ = connect("tool");
    stats_ = connect("stats");
    // The program reads its connection: queries are answered inside its receive calls.
    reader_ = std::thread([this] {
      while (!stop_) {
        TqMessage* m = nullptr;
        if (TqMQGetMsg(stats_, &m, 20) == 0 && m) TqMsgFreeMessage(m);
      }
    });
  }
  void TearDown() override {
    if (stream_) TqReplFreeDatastream(stream_);
    server_.reset();
    TqSchemeFreeScheme(scheme_);
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    TqMQFreeConnection(tool_);
    TqMQFreeConnection(stats_);
    TqReplCleanup();
    TqMQCleanup();
    ProcessLogTest::TearDown();
  }
  TQMQ_CONN_HANDLE connect(const char* app) {
    TQMQ_CONN_HANDLE h = 0;
    EXPECT_EQ(TqMQCreateConnection(&h), 0u);
    EXPECT_EQ(TqMQConnect(h, app, peer_.port(), 20000, "127.0.0.1", nullptr, nullptr), 0u);
    EXPECT_TRUE(peer_.WaitClient(app, 20000));
    return h;
  }
  // Opens the stream on the scheme and serves it online, with an empty snapshot.
  void openOnline(TqDBScheme* scheme) {
    scheme_ = scheme;
    server_ = std::make_unique<InProcessServer>(scheme_, protocolVersion(nullptr));
    ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
    ASSERT_EQ(TqReplOpenDatastream(stream_, InProcessServer::kConn, "Svc", TQREPL_OPEN_ONLINE,
                                   &callback, nullptr, scheme_, nullptr, 0),
              0u);
    server_->pump();
    int32_t state = 0;
    ASSERT_EQ(TqReplGetDatastreamState(stream_, &state), 0u);
    ASSERT_EQ(state, TQREPL_STATE_ONLINE);
  }
  std::vector<tqtest::StatModuleView> query(const std::string& module) {
    return tqtest::queryStats(tool_, peer_.nodeName() + ".stats", module);
  }
  // The module of the table's statistics; empty values when there is none.
  std::map<std::string, std::string> table(const std::string& name) {
    auto found = tqtest::withValue(query("Table@Datastream"), "Table name", name);
    EXPECT_EQ(found.size(), 1u) << name;
    return found.empty() ? std::map<std::string, std::string>{} : found[0].values;
  }

  tqtest::TestRouterPeer peer_;
  TQMQ_CONN_HANDLE tool_ = 0, stats_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  TqDBScheme* scheme_ = nullptr;
  TqReplStream* stream_ = nullptr;
  std::unique_ptr<InProcessServer> server_;
};

TEST_F(StreamStatsTest, DelaysWindowsAndHistogramsAsAQueryShowsThem) {
  SetClock clock(localTime(10, 0, 30));
  SchemeText text;
  text.t1.insert(text.t1.end(), std::begin(kTimed), std::end(kTimed));
  openOnline(text.make());

  auto streams = tqtest::withValue(query("Datastream@ReplClient"), "Stream name", "Svc");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].values["Stream state"], std::to_string(TQREPL_STATE_ONLINE));
  EXPECT_EQ(streams[0].values["Stream source"], InProcessServer::kServerAddress);

  // 10:00:30: a record 1000 ms old (local time 250 ms old), and one 500 ms ahead of the clock
  // whose local time is the base time 1900/01/01.
  server_->server().postOnline(0, {t1(1, at(10, 0, 29, 0), at(10, 0, 29, 750))});
  server_->pump();
  auto first = table("T1");
  EXPECT_EQ(first["Last time delta"], "1000");
  EXPECT_EQ(first["Last local time delta"], "250");
  server_->server().postOnline(
      0, {t1(2, at(10, 0, 30, 500), tqrepltest::time(1900, 1, 1, 0, 0, 0, 0))});
  server_->pump();
  auto second = table("T1");
  EXPECT_EQ(second["Last time delta"], "-500");
  EXPECT_EQ(second["Last local time delta"], "0");
  EXPECT_EQ(second["Records processed"], "2");
  EXPECT_EQ(second["Last ID"], "2");
  EXPECT_EQ(second["Last REV"], "20");
  EXPECT_EQ(second["Last execution time"], "7");
  EXPECT_EQ(second["Average execution time"], "7");
  // Nothing of the first minute is shown before it ends.
  EXPECT_EQ(second["Last time delta avg"], "0");
  EXPECT_EQ(second["Recs Number with delta from 400 to infinity msec"], "0");

  // 10:01:10: the first record of the new minute moves the first minute into the figures.
  SetClock::setWall(localTime(10, 1, 10));
  server_->server().postOnline(0, {t1(3, at(10, 1, 9, 850), at(10, 1, 9, 960))});
  server_->pump();
  auto rolled = table("T1");
  EXPECT_EQ(rolled["Last time delta"], "150");
  EXPECT_EQ(rolled["Last time delta avg"], "250");  // (1000 - 500) / 2
  EXPECT_EQ(rolled["Last time delta min"], "-500");
  EXPECT_EQ(rolled["Last time delta max"], "1000");
  EXPECT_EQ(rolled["Last time delta time"], "2026/03/02 10:00:00.000");
  // The base time took no sample: the local minute had the one of 250 ms.
  EXPECT_EQ(rolled["Last local time delta avg"], "250");
  EXPECT_EQ(rolled["Last local time delta min"], "250");
  EXPECT_EQ(rolled["Last local time delta max"], "250");
  // Five record-time buckets of 100 ms: 1000 ms in the last, -500 ms in the first.
  const char* buckets[] = {"0 to 100", "100 to 200", "200 to 300", "300 to 400",
                           "400 to infinity"};
  const char* counts[] = {"1", "0", "0", "0", "1"};
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(rolled[std::string("Recs Number with delta from ") + buckets[i] + " msec"],
              counts[i])
        << buckets[i];
  EXPECT_EQ(rolled.count("Recs Number with delta from 500 to 600 msec"), 0u);
  EXPECT_EQ(rolled["Local delta number from 0 to 50 msec"], "0");
  EXPECT_EQ(rolled["Local delta number from 50 to infinity msec"], "1");

  // 10:02:05 without records: the timer ends the minute of the 150 ms record; a second tick in
  // the same minute changes nothing.
  SetClock::setWall(localTime(10, 2, 5));
  server_->tick();
  auto ticked = table("T1");
  EXPECT_EQ(ticked["Last time delta avg"], "150");
  EXPECT_EQ(ticked["Last time delta min"], "150");
  EXPECT_EQ(ticked["Recs Number with delta from 100 to 200 msec"], "1");
  EXPECT_EQ(ticked["Recs Number with delta from 400 to infinity msec"], "0");
  EXPECT_EQ(ticked["Last time delta time"], "2026/03/02 10:01:00.000");
  server_->tick();
  EXPECT_EQ(table("T1"), ticked);
  SetClock::setWall(localTime(10, 3, 1));
  server_->tick();
  EXPECT_EQ(table("T1")["Last time delta avg"], "0");
}

TEST_F(StreamStatsTest, ATableWithoutTimeFieldsCountsRecordsAndCloseUnregisters) {
  SetClock clock(localTime(9, 0, 0));
  SchemeText text;
  openOnline(text.make());
  server_->server().postOnline(1, {tqrepltest::row(5, 50, {tqrepltest::f8(1.5)}),
                                   tqrepltest::row(6, 61, {tqrepltest::f8(2.5)})});
  server_->pump();
  auto t2 = table("T2");
  EXPECT_EQ(t2["Stream name"], "Svc");
  EXPECT_EQ(t2["Records processed"], "2");
  EXPECT_EQ(t2["Last ID"], "6");
  EXPECT_EQ(t2["Last REV"], "61");
  EXPECT_EQ(t2["Max execution time"], "0");
  EXPECT_EQ(t2["Last time delta"], "0");
  EXPECT_EQ(t2["Last local time delta"], "0");
  // No histograms configured: no bucket statistics.
  for (const auto& [name, value] : t2) EXPECT_EQ(name.find("delta from"), std::string::npos);
  // A table without records: the last id and revision are the largest signed value.
  auto t1 = table("T1");
  EXPECT_EQ(t1["Records processed"], "0");
  EXPECT_EQ(t1["Last ID"], "9223372036854775807");

  EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
  EXPECT_TRUE(logged({"***TP***", "data: ", "  begin trans: ", "  process_tables: ",
                      "  commit: ", "  parse: ", "  stat: ", "  user cbk: ", "  5: "}));
  EXPECT_TRUE(logged({"(2 x "}));  // two records parsed in one DATA
  EXPECT_TRUE(tqtest::withValue(query("Datastream@ReplClient"), "Stream name", "Svc").empty());
  EXPECT_TRUE(query("Table@Datastream").empty());
}

// Configuration faults of a table scheme: logged; a refused configuration leaves the stream
// running without statistics.
TEST_F(StreamStatsTest, SchemeConfigurationFaults) {
  struct Case {
    std::vector<SchemeTextPair> custom;
    std::string line;
    bool registered;
  };
  const Case cases[] = {
      {{{"REC_TIME_FIELD", "nope"}}, "Time field not exist; table 0; time field nope", true},
      {{{"LocalTimeField", "gone"}},
       "Local Time field not exist; table 0; local time field gone", true},
      {{{"REC_TIME_FIELD", "qty"}}, "Time field type mismatch; table 0; field 5; type i4", true},
      {{{"histStepSize", "ten"}}, "TqSchemeGetCustomField histStepSize failed", false},
      {{{"histLocStepNum", "-3"}}, "TqSchemeGetCustomField histLocStepNum failed", false},
      {{{"histStepSize", "10"}, {"histStepNum", "100000"}}, "histogram of 100000 buckets",
       false},
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    SchemeText text;
    text.t1.insert(text.t1.end(), c.custom.begin(), c.custom.end());
    openOnline(text.make());
    EXPECT_TRUE(tqtest::LogCapture::anyHolds(c.line)) << c.line;
    EXPECT_EQ(query("Table@Datastream").size(), c.registered ? 2u : 0u) << c.line;
    EXPECT_EQ(tqtest::withValue(query("Datastream@ReplClient"), "Stream name", "Svc").size(),
              c.registered ? 1u : 0u)
        << c.line;
    // Records still flow.
    server_->server().postOnline(1, {tqrepltest::row(1, 1, {tqrepltest::f8(1)})});
    server_->pump();
    EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
    TqReplFreeDatastream(stream_);
    stream_ = nullptr;
    server_.reset();
    TqSchemeFreeScheme(scheme_);
    scheme_ = nullptr;
  }
}

// The registry reads the values without the stream's lock, whenever a query comes: queries
// running all along while streams take records, close and free never meet a freed value.
TEST_F(StreamStatsTest, QueriesWhileStreamsComeAndGo) {
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread asker([&] {
    while (!done) {
      query("Table@Datastream");
      ++answered;
    }
  });
  for (int i = 0; i < 12; ++i) {
    SchemeText text;
    text.t1.insert(text.t1.end(), std::begin(kTimed), std::end(kTimed));
    openOnline(text.make());
    for (int64_t id = 1; id <= 20; ++id) {
      server_->server().postOnline(0, {t1(id, at(10, 0, 0, 0), at(10, 0, 0, 0))});
      server_->pump();
    }
    EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
    TqReplFreeDatastream(stream_);
    stream_ = nullptr;
    server_.reset();
    TqSchemeFreeScheme(scheme_);
    scheme_ = nullptr;
  }
  tqtest::waitUntil([&] { return answered > 0; }, std::chrono::seconds(60));
  done = true;
  asker.join();
  EXPECT_GT(answered.load(), 0);
}

// The profiler's line on a clock the test moves.
TEST(TimeProfiler, ReportsTotalsAndAveragesThenZeroes) {
  SetClock clock(localTime(8, 0, 0));
  tqtest::LogCapture log;
  TimeProfiler p;
  EXPECT_EQ(p.Register("a"), 0u);
  EXPECT_EQ(p.Register("b"), 1u);
  EXPECT_EQ(p.Register("a"), 0u);
  EXPECT_TRUE(tqtest::LogCapture::logged({"Counter 'a' has already registered"}));
  p.Start(0);
  SetClock::advanceNs(2000);
  p.Stop(0);
  p.Start(0);
  SetClock::advanceNs(1000);
  p.Stop(0);
  p.Start(1);
  SetClock::advanceNs(500);
  p.Start(1);  // running: zeroed, started again
  EXPECT_TRUE(tqtest::LogCapture::logged({"Counter 'b' has already started"}));
  SetClock::advanceNs(250);
  p.Stop(1);
  p.Stop(1);  // not running: nothing
  EXPECT_EQ(p.Report(), "a: 3.00 mcs (2 x 1.50 mcs)  b: 0.25 mcs");
  EXPECT_TRUE(tqtest::LogCapture::logged({"***TP***", "a: 3.00 mcs (2 x 1.50 mcs)  b: 0.25 mcs"}));
  EXPECT_EQ(p.Report(), "a: 0.00 mcs  b: 0.00 mcs");

  // One reading stops one counter and starts the next: nothing between them is lost or counted
  // twice.
  const uint64_t t0 = TimeProfiler::Now();
  p.Start(0, t0);
  p.Stop(0, t0 + 4000);
  p.Start(1, t0 + 4000);
  p.Stop(1, t0 + 4500);
  p.Stop(1, t0 + 9000);  // not running: nothing
  EXPECT_EQ(p.Report(), "a: 4.00 mcs  b: 0.50 mcs");
}

}  // namespace
}  // namespace nm_TqReplClient
