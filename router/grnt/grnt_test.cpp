// The guaranteed-delivery module in the router's real scheduler and task pool, on a real
// SQLite3 store read with the sqlite3 tool, with doubles of routing, reply tracking and links.
// This router is node N1; N2 and N3 are other nodes.
#include "router/grnt/grnt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/mq/ll_msg.h"
#include "router/core/engine/testing/engine.h"
#include "router/core/engine/iocp.h"
#include "router/core/engine/scheduler.h"
#include "testing/log_capture.h"
#include "testing/router_doubles.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace {

using NS_RouterGRNT::CGRNT;
using NS_RouterGRNT::CGrntStore;
using NS_RouterGRNT::DbRec_Grnt_msg;
using enginetest::waitFor;

constexpr int64_t kSecond = 10000000;  // FILETIME units

std::string hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

std::string u64Bytes(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

struct Sent {
  uint32_t type;
  std::string body;
};

// A link that records what is posted on it (from any thread).
class Link final : public tqtest::NullLink {
 public:
  TqErr PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t) override {
    std::lock_guard<std::mutex> g(lock);
    sent.push_back({type, std::string(static_cast<const char*>(body), len)});
    return 0;
  }

  size_t count(uint32_t type) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (const Sent& s : sent) n += s.type == type;
    return n;
  }
  std::vector<Sent> all() {
    std::lock_guard<std::mutex> g(lock);
    return sent;
  }

  std::mutex lock;
  std::vector<Sent> sent;
};

std::pair<std::string, std::string> split(const std::string& address) {
  size_t dot = address.find('.');
  if (dot == std::string::npos) return {address, ""};
  return {address.substr(0, dot), address.substr(dot + 1)};
}

// Routing of node N1: local programs N1.src and N1.dst, N1.other on a third link.
struct Router final : tqtest::NullRouter {
  TqErr GetRoute(const char* address, IMsgConnection** link, uint32_t* kind) override {
    *link = nullptr;
    *kind = 128;
    std::string a = address;
    if (a[0] == '.') a = "N1" + a;
    Link* l = a == "N1.src" ? src : a == "N1.dst" ? dst : a == "N1.other" ? other : nullptr;
    if (!l) return 0x3000;
    l->AddRef();
    *link = l;
    *kind = 8;
    return 0;
  }
  TqErr GetRouterAddressOf(const char* address, char* buffer, uint32_t size) override {
    std::snprintf(buffer, size, "%s.router", split(address).first.c_str());
    return 0;
  }
  TqErr CompareAddresses(const char* a, const char* b, bool fill, bool* sameNode,
                         bool* sameApp) override {
    auto pa = split(a), pb = split(b);
    if (fill && pa.first.empty()) pa.first = "N1";
    if (fill && pb.first.empty()) pb.first = "N1";
    *sameNode = pa.first == pb.first;
    *sameApp = pa.second == pb.second;
    return 0;
  }
  TqErr NormalizeAddress(const char* address, char* buffer, uint32_t* size) override {
    std::string a = address;
    if (a.find('.') == std::string::npos) return 0x3001;
    if (a[0] == '.') a = "N1" + a;
    if (*size < a.size() + 1) return 7;
    std::memcpy(buffer, a.c_str(), a.size() + 1);
    *size = static_cast<uint32_t>(a.size() + 1);
    return 0;
  }
  Link* src = nullptr;
  Link* dst = nullptr;
  Link* other = nullptr;
};

struct Request {
  std::string address;
  std::string block;
  int64_t timeout;
  uint32_t type;
  IReplyCallback* callback;
};

// Reply tracking: requests are recorded with their callbacks; answers to handed-on requests
// are recorded by SendId.
struct Reply final : IReplyService {
  TqErr SendNew(const char* address, const void* block, uint32_t length, int64_t timeout,
                uint32_t type, IReplyCallback* callback, uint64_t* sendId, uint32_t) override {
    std::lock_guard<std::mutex> g(lock);
    callback->AddRef();
    requests.push_back({address, std::string(static_cast<const char*>(block), length), timeout,
                        type, callback});
    *sendId = ++ids;
    return 0;
  }
  TqErr PostReplyFor(const void* block, uint32_t length, const ReplyRequestInfo* info,
                     uint32_t) override {
    std::lock_guard<std::mutex> g(lock);
    uint32_t code = 0xFFFFFFFF;
    if (length == 4) std::memcpy(&code, block, 4);
    answers.push_back({info->sendId, code});
    return 0;
  }
  TqErr PostReply(const void*, uint32_t, const uint64_t*, uint32_t) override { return 5; }
  TqErr GetSendId(const ReplyRequestInfo*, uint64_t*) override { return 5; }
  TqErr GetOrigAddress(const ReplyRequestInfo*, char*, uint32_t) override { return 5; }
  TqErr NewSendId(uint64_t* id) override {
    std::lock_guard<std::mutex> g(lock);
    *id = (++ids << 32) | 0x1234;
    return 0;
  }
  TqErr Send(const char*, const void*, uint32_t, int64_t, uint32_t, IReplyCallback*,
             const uint64_t*, uint32_t) override {
    return 5;
  }
  TqErr ReSendFor(const char*, const void*, uint32_t, const ReplyRequestInfo*,
                  uint32_t) override {
    return 5;
  }
  TqErr ReSend(const char*, const void*, uint32_t, uint32_t, const uint64_t*,
               uint32_t) override {
    return 5;
  }

  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return requests.size();
  }
  Request at(size_t i) {
    std::lock_guard<std::mutex> g(lock);
    return requests.at(i);
  }
  std::vector<std::pair<uint64_t, uint32_t>> answered() {
    std::lock_guard<std::mutex> g(lock);
    return answers;
  }
  void release() {
    for (Request& r : requests) r.callback->Release();
    requests.clear();
  }

  std::mutex lock;
  uint64_t ids = 0;
  std::vector<Request> requests;
  std::vector<std::pair<uint64_t, uint32_t>> answers;
};

// The real scheduler, with the jobs' periods recorded.
struct Scheduler final : IScheduler {
  TqErr AddJob(IIocpTask* task, const int64_t* requested, int32_t periodMs,
               ISchJob** job) override {
    {
      std::lock_guard<std::mutex> g(lock);
      jobs.push_back({task->GetName(), *requested, periodMs});
    }
    return real.AddJob(task, requested, periodMs, job);
  }
  void RemoveJob(ISchJob* job) override { real.RemoveJob(job); }
  // The name and the requested time of the job added last.
  std::pair<std::string, int64_t> last() {
    std::lock_guard<std::mutex> g(lock);
    if (jobs.empty()) return {};
    return {jobs.back().name, jobs.back().due};
  }
  struct Job {
    std::string name;
    int64_t due;
    int32_t period;
  };
  std::mutex lock;
  std::vector<Job> jobs;
  CScheduler real;
};

struct Host final : tqtest::NullModuleServices {
  IRouter* GetRouter() override { return &router; }
  IScheduler* GetScheduler() override { return &scheduler; }
  IReplyService* GetReplyService() override { return &reply; }
  Router router;
  Scheduler scheduler;
  Reply reply;
};

class Grnt : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_EQ(pool_.Start(nullptr, 2, 2, nullptr), 0u);
    ASSERT_EQ(host_.scheduler.real.Start(nullptr), 0u);
    host_.router.src = src_;
    host_.router.dst = dst_;
    host_.router.other = other_;
    db_ = files_.file("grnt.db");
  }
  void TearDown() override {
    delete grnt_;
    host_.scheduler.real.Stop();
    pool_.Stop();
    host_.reply.release();
    for (Link* l : {src_, dst_, other_}) l->Release();
    TqIniClose();
    ProcessLogTest::TearDown();
  }
  // Opens the process INI with section "grnt" (the store in the test's file unless the lines
  // name one) and builds the module.
  void make(const std::string& lines = "", bool start = true) {
    std::string ini = "[grnt]\n" + lines;
    if (lines.find("dbconnect") == std::string::npos)
      ini += "dbconnect=TqDBSQLite3.dll;;" + db_ + "\n";
    ASSERT_EQ(TqIniOpen(files_.write("router.ini", ini).c_str()), 0u);
    grnt_ = new CGRNT(&host_);
    if (start) {
      ASSERT_EQ(grnt_->Start(), 0u);
    }
  }
  std::string q(const std::string& sql) { return tqtest::sqlite3(db_, sql); }

  // A row of a message in flight between N1 and N2 (the side its state says), due in a day.
  static DbRec_Grnt_msg rowOf(uint64_t id, uint8_t state, uint32_t blockSize) {
    DbRec_Grnt_msg row;
    row.grnt_id = id;
    row.msg_state = state;
    bool source = state < 19;
    std::strcpy(row.addr_from, source ? "N1.src" : "N2.src");
    std::strcpy(row.addr_to, source ? "N2.dst" : "N1.dst");
    row.block_size = blockSize;
    row.repeat_period = 30;
    row.msg_flags = 3;
    TqTimeGetCurrent(&row.expire_moment);
    TqTimeAddEx(&row.expire_moment, TQTIME_UNIT_DAY, 1);
    return row;
  }
  // Writes messages and their blocks into the test's store before the module opens it.
  void seed(const std::vector<std::pair<DbRec_Grnt_msg, std::string>>& messages) {
    TqDBScheme* scheme = nullptr;
    ASSERT_EQ(NS_RouterGRNT::createGrntScheme(&scheme), 0u);
    CGrntStore store;
    bool recreated = false;
    ASSERT_EQ(store.Open(("TqDBSQLite3.dll;;" + db_).c_str(), scheme, false, &recreated), 0u);
    ASSERT_EQ(store.OpenTables(scheme), 0u);
    for (const auto& [row, block] : messages) EXPECT_EQ(store.Insert(row, block.data()), 0u);
    store.Close();
    TqSchemeFreeScheme(scheme);
  }

  TqMessage* message(const char* from, const char* to, uint32_t flags) {
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_From", from);
    TqMsgSetFieldStr(m, "Tq_To", to);
    TqMsgSetFieldUINT32(m, "Tq_Flags", flags);
    TqMsgSetBodyStr(m, "payload");
    messages_.emplace_back(m, &TqMsgFreeMessage);
    return m;
  }
  // Posts from N1.src; returns the grnt id.
  uint64_t post(const char* to, uint32_t flags, uint32_t repeat = 30, TqErr expect = 0) {
    TqMessage* m = message("N1.src", to, flags);
    TqMsgSetFieldUINT32(m, "Tq_GrntRepPeriod", repeat);
    uint64_t id = 0;
    EXPECT_EQ(grnt_->Post(m, flags, &id), expect);
    return id;
  }
  // The block that a source router sends: fields as Post completes them.
  std::string block(uint64_t id, const char* from, const char* to, uint32_t flags,
                    uint32_t repeat = 30) {
    TqMessage* m = message(from, to, flags);
    TqTIME t;
    TqTimeGetCurrent(&t);
    TqTimeAddEx(&t, TQTIME_UNIT_DAY, 1);
    TqMsgSetFieldUINT64(m, "Tq_GrntId", id);
    TqMsgSetFieldUINT32(m, "Tq_GrntExpPeriod", 86400);
    TqMsgSetFieldUINT32(m, "Tq_GrntRepPeriod", repeat);
    TqMsgSetField(m, "Tq_GrntExpMoment", &t, 10);
    size_t size = 0;
    TqMsgGetMessageBlockSize(m, &size);
    std::string b(size, '\0');
    TqMsgSaveMessageToBlock(m, b.data(), size);
    return b;
  }
  // A request handed on by reply tracking from the origin router.
  TqErr request(uint32_t type, const std::string& body, const char* origin, uint64_t sendId) {
    ReplyRequestInfo info{};
    reinterpret_cast<LLMsgHeader*>(info.header)->Init(type, static_cast<uint32_t>(body.size()), 0);
    info.sendId = sendId;
    std::snprintf(info.origAddress, sizeof info.origAddress, "%s", origin);
    ReplyRequestScope scope(&info);
    return grnt_->ProcessLLMsg(reinterpret_cast<const LLMsgHeader*>(info.header), body.data(),
                               nullptr);
  }
  // A plain LLMsg from a link.
  TqErr plain(uint32_t type, const std::string& body, IMsgConnection* link) {
    LLMsgHeader h;
    h.Init(type, static_cast<uint32_t>(body.size()), 0);
    return grnt_->ProcessLLMsg(&h, body.data(), link);
  }
  TqErr confirm(uint32_t type, uint64_t id, IMsgConnection* link) {
    return plain(type, std::string(4, '\x07') + u64Bytes(id), link);
  }
  // Answers the i-th request of the module with a result code.
  void answer(size_t i, uint32_t code) {
    Request r = host_.reply.at(i);
    LLMsgHeader h;
    h.Init(0x3001, 4, 0);
    r.callback->Reply(&h, &code, nullptr);
  }

  tqtest::TempDir files_{"tqgrnt"};
  std::string db_;
  iocp::CIocp pool_;
  Host host_;
  CGRNT* grnt_ = nullptr;
  Link* src_ = new Link;
  Link* dst_ = new Link;
  Link* other_ = new Link;
  std::vector<std::unique_ptr<TqMessage, TqErr (*)(TqMessage*)>> messages_;
};

// ----------------------------------------------------------------------------- start

TEST_F(Grnt, ZeroPeriodsInTheIniTakeTheDefaults) {
  make("expire_period=0\nrepeat_period=0\nexpire_timer_period=0\n");
  EXPECT_TRUE(grnt_->Started());
  for (const char* key : {"expire_period", "repeat_period", "expire_timer_period"})
    EXPECT_TRUE(logged({"Incorrect INI-value of '" + std::string(key) + "'. Default value used"}))
        << key;
  // The expiry scan runs every 300 s, first 300 s from now.
  ASSERT_FALSE(host_.scheduler.jobs.empty());
  EXPECT_EQ(host_.scheduler.jobs[0].name, "CTimer");
  EXPECT_EQ(host_.scheduler.jobs[0].period, 300000);
  EXPECT_EQ(host_.scheduler.jobs[0].due, -3000000000LL);
  // A message without periods gets the defaults.
  TqMessage* m = message("N1.src", "N2.dst", 1);
  uint64_t id = 0;
  ASSERT_EQ(grnt_->Post(m, 1, &id), 0u);
  std::string b = host_.reply.at(0).block;
  uint32_t exp = 0, rep = 0;
  TqMsgCopyFieldFromBlockUINT32(b.data(), b.size(), "Tq_GrntExpPeriod", &exp);
  TqMsgCopyFieldFromBlockUINT32(b.data(), b.size(), "Tq_GrntRepPeriod", &rep);
  EXPECT_EQ(exp, 2592000u);
  EXPECT_EQ(rep, 300u);
  EXPECT_EQ(host_.reply.at(0).timeout, 3000000000LL);
}

TEST_F(Grnt, RepeatPeriodTooLargeForTheTimeOutTakesTheDefault) {
  make("repeat_period=2147484\n");
  EXPECT_TRUE(logged({"Incorrect INI-value of 'repeat_period'. Default value used"}));
  uint64_t id = 0;
  ASSERT_EQ(grnt_->Post(message("N1.src", "N2.dst", 1), 1, &id), 0u);
  EXPECT_EQ(host_.reply.at(0).timeout, 3000000000LL);
}

TEST_F(Grnt, AStoreThatCannotOpenIsOpenedAgainByTheFirstPost) {
  std::string connect = "TqDBSQLite3.dll;;" + files_.file("missing/dir/g.db;PWD=secret");
  make("dbconnect=" + connect + "\n");
  EXPECT_FALSE(grnt_->Started());
  EXPECT_FALSE(logged({"Couldn't open db-connection"}));

  uint64_t id = 0;
  TqErr e = grnt_->Post(message("N1.src", "N2.dst", 1), 1, &id);
  EXPECT_NE(e, 0u);
  EXPECT_NE(id, 0u);  // the id is written even when the message is refused
  EXPECT_FALSE(grnt_->Started());
  char code[32];
  std::snprintf(code, sizeof code, "0x%X", e);
  EXPECT_TRUE(logged({"Couldn't open db-connection '", "PWD=***"}));
  EXPECT_TRUE(logged({"Couldn't open db-connection '", code}));
  // (The SQLite3 driver takes the whole text for a file name and names that file.)
  for (const std::string& line : lines()) {
    if (line.find(";mqgrnt;") != std::string::npos) {
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(host_.reply.count(), 0u);
}

TEST_F(Grnt, AnotherVersionIsKeptByStartAndRecreatedByTheFirstPost) {
  ASSERT_NO_FATAL_FAILURE(seed({{rowOf(77, 20, 3), "abc"}}));
  ASSERT_EQ(q("update grnt_db_ver set ver=11"), "");

  make();
  EXPECT_FALSE(grnt_->Started());
  EXPECT_EQ(q("select ver from grnt_db_ver"), "11");
  EXPECT_EQ(q("select grnt_id from grnt_msg"), "77");

  uint64_t id = post("N2.dst", 1);
  EXPECT_TRUE(grnt_->Started());
  EXPECT_EQ(q("select ver from grnt_db_ver"), "12");
  EXPECT_EQ(q("select grnt_id from grnt_msg"), std::to_string(id));
  EXPECT_EQ(grnt_->StateOf(77), 0u);  // nothing restored
  EXPECT_EQ(dst_->count(0x4010), 0u);
}

TEST_F(Grnt, RestoreActsByTheStoredState) {
  std::vector<std::pair<DbRec_Grnt_msg, std::string>> rows;
  for (auto [id, state] : {std::pair<uint64_t, uint8_t>{1, 10}, {2, 11}, {3, 12}, {4, 20},
                           {5, 21}, {6, 7}})
    rows.push_back({rowOf(id, state, 5), "blk#" + std::to_string(id)});
  ASSERT_NO_FATAL_FAILURE(seed(rows));
  ASSERT_EQ(q("insert into grnt_msg values (8, 20, 'N2.src', 'N1.dst', 0, "
              "'2099-01-01 00:00:00.000', 30, 1, 0)"),
            "");

  make();
  ASSERT_TRUE(grnt_->Started());
  ASSERT_EQ(host_.reply.count(), 2u);
  EXPECT_EQ(host_.reply.at(0).type, 0x8000u);  // state 10: the block to the destination node
  EXPECT_EQ(host_.reply.at(0).address, "N2.router");
  EXPECT_EQ(host_.reply.at(0).block, "blk#1");
  EXPECT_EQ(host_.reply.at(1).type, 0x8001u);  // state 21: the confirmation to the source node
  EXPECT_EQ(host_.reply.at(1).address, "N2.router");
  EXPECT_EQ(host_.reply.at(1).block, u64Bytes(5));
  EXPECT_EQ(grnt_->StateOf(2), 11u);  // state 11: waits
  ASSERT_EQ(src_->count(0x4011), 1u);  // state 12: the confirmation to the source program
  EXPECT_EQ(src_->all()[0].body, u64Bytes(3));
  ASSERT_EQ(dst_->count(0x4010), 1u);  // state 20: the block to the destination program
  EXPECT_EQ(dst_->all()[0].body, "blk#4");
  EXPECT_TRUE(logged({"Loaded message with unknown state. Message skipped;grnt_id 0x6;"
                      "addr_to 'N2.dst';addr_from 'N1.src';state 7"}));
  EXPECT_TRUE(logged({"Loaded message with zero block size. Incorrect message skipped;grnt_id 0x8"}));
  EXPECT_EQ(grnt_->StateOf(6), 0u);
  EXPECT_EQ(grnt_->StateOf(8), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg"), "7");  // skipped rows stay
}

TEST_F(Grnt, ADamagedBlockDropsTheMessageFromMemoryAndKeepsItsRows) {
  ASSERT_NO_FATAL_FAILURE(seed({{rowOf(9, 20, 9000), std::string(9000, 'x')}}));
  ASSERT_EQ(q("delete from grnt_msg_block where part_num=1"), "");
  make();
  EXPECT_TRUE(logged({"Some part(s) of message block are missing (1-1);grnt_id 0x9;"
                      "addr_to 'N1.dst';addr_from 'N2.src';state 20"}));
  EXPECT_EQ(grnt_->StateOf(9), 0u);
  EXPECT_EQ(dst_->count(0x4010), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg; select count(*) from grnt_msg_block"), "1\n2");
}

// ----------------------------------------------------------------------------- Post

TEST_F(Grnt, PostChecksThePeriods) {
  make("expire_period=1000\nrepeat_period=7\n");
  struct Case {
    int64_t exp;  // -2: not given
    int64_t rep;
    TqErr result;
    const char* line;
  } cases[] = {
      {-1, -2, 2, "Incorrect EXPIRE_PERIOD value"},
      {0, -2, 2, "Incorrect EXPIRE_PERIOD value"},
      {-2, 0, 2, "Incorrect REPEAT_PERIOD value"},
      {-2, 2147484, 2, "Incorrect REPEAT_PERIOD value"},
      {-2, -2, 0, nullptr},
      {50, 2147483, 0, nullptr},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.exp) + " " + std::to_string(c.rep));
    tqtest::LogCapture::clear();
    TqMessage* m = message("N1.src", "N2.dst", 1);
    if (c.exp != -2) TqMsgSetFieldINT32(m, "Tq_GrntExpPeriod", static_cast<int32_t>(c.exp));
    if (c.rep != -2) TqMsgSetFieldUINT32(m, "Tq_GrntRepPeriod", static_cast<uint32_t>(c.rep));
    uint64_t id = 0;
    EXPECT_EQ(grnt_->Post(m, 1, &id), c.result);
    EXPECT_NE(id, 0u);
    if (c.line) {
      EXPECT_TRUE(logged({c.line}));
      EXPECT_EQ(q("select count(*) from grnt_msg where grnt_id=" + std::to_string(id)), "0");
      continue;
    }
    // Committed before Post returned, and sent with the periods it was stored with.
    EXPECT_EQ(q("select msg_state, addr_from, addr_to, msg_flags from grnt_msg where grnt_id=" +
                std::to_string(id)),
              "10|N1.src|N2.dst|1");
    ASSERT_EQ(host_.reply.count(), ++sent);
    Request r = host_.reply.at(sent - 1);
    uint32_t exp = 0, rep = 0;
    uint64_t stored = 0;
    TqMsgCopyFieldFromBlockUINT32(r.block.data(), r.block.size(), "Tq_GrntExpPeriod", &exp);
    TqMsgCopyFieldFromBlockUINT32(r.block.data(), r.block.size(), "Tq_GrntRepPeriod", &rep);
    TqMsgCopyFieldFromBlockUINT64(r.block.data(), r.block.size(), "Tq_GrntId", &stored);
    EXPECT_EQ(exp, c.exp == -2 ? 1000u : static_cast<uint32_t>(c.exp));
    EXPECT_EQ(rep, c.rep == -2 ? 7u : static_cast<uint32_t>(c.rep));
    EXPECT_EQ(stored, id);
    EXPECT_EQ(r.timeout, static_cast<int64_t>(rep) * 10000000);
    EXPECT_EQ(r.type, 0x8000u);
  }
}

// ----------------------------------------------------------------------------- protocol

TEST_F(Grnt, DestinationStoresAndPostsOnceAndKnowsItsDuplicates) {
  make();
  std::string b = block(0x55, "N2.src", "N1.dst", 1);
  EXPECT_EQ(request(0x8000, b, "N2.router", 1), 0u);
  EXPECT_EQ(request(0x8000, b, "N2.router", 2), 0u);
  EXPECT_EQ(host_.reply.answered(), (std::vector<std::pair<uint64_t, uint32_t>>{{1, 0}, {2, 0}}));
  EXPECT_EQ(q("select count(*) from grnt_msg"), "1");
  ASSERT_EQ(dst_->count(0x4010), 1u);
  EXPECT_EQ(dst_->all()[0].body, b);
  EXPECT_EQ(grnt_->StateOf(0x55), 20u);

  // Only the destination program's link confirms.
  EXPECT_EQ(confirm(0x8002, 0x55, other_), 0u);
  EXPECT_TRUE(logged({"type:0x8002;grnt_id 0x55"}));
  EXPECT_EQ(grnt_->StateOf(0x55), 20u);

  EXPECT_EQ(confirm(0x8002, 0x55, dst_), 0u);
  EXPECT_EQ(grnt_->StateOf(0x55), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg; select count(*) from grnt_msg_block; "
              "select grnt_id from grnt_msg_dup"),
            "0\n0\n85");
  EXPECT_EQ(confirm(0x8002, 0x55, dst_), 0u);
  EXPECT_TRUE(logged({"Message state already changed;grnt_id 0x55"}));

  // A late repeat of the block: answered 0, not posted again.
  EXPECT_EQ(request(0x8000, b, "N2.router", 3), 0u);
  EXPECT_EQ(host_.reply.answered().back(), (std::pair<uint64_t, uint32_t>{3, 0}));
  EXPECT_TRUE(logged({"Received message already in DUPS;grnt_id 0x55"}));
  EXPECT_EQ(dst_->count(0x4010), 1u);
}

TEST_F(Grnt, RequestsFromAnyoneButTheirSenderAreRefused) {
  make();
  size_t answers = 0;
  // A 0x8000 that a link delivered, not reply tracking.
  EXPECT_EQ(plain(0x8000, block(0x61, "N2.src", "N1.dst", 1), other_), 0u);
  EXPECT_TRUE(logged({"type:0x8000;grnt_id 0x61"}));
  // A block whose sender is on another node than the router that sent it.
  EXPECT_EQ(request(0x8000, block(0x62, "N3.src", "N1.dst", 1), "N2.router", 1), 0u);
  EXPECT_TRUE(logged({"type:0x8000;grnt_id 0x62"}));
  // A confirmation that a link delivered.
  EXPECT_EQ(plain(0x8001, u64Bytes(0x63), other_), 0u);
  EXPECT_TRUE(logged({"type:0x8001;grnt_id 0x63"}));
  EXPECT_EQ(host_.reply.answered().size(), answers);
  EXPECT_EQ(q("select count(*) from grnt_msg"), "0");
  EXPECT_EQ(dst_->count(0x4010), 0u);

  // A delivery confirmed by a router other than that of the destination node.
  uint64_t id = post("N2.dst", 3);
  answer(0, 0);
  ASSERT_EQ(grnt_->StateOf(id), 11u);
  EXPECT_EQ(request(0x8001, u64Bytes(id), "N3.router", 5), 0u);
  EXPECT_TRUE(logged({"type:0x8001;grnt_id " + hex(id)}));
  EXPECT_EQ(grnt_->StateOf(id), 11u);
  EXPECT_EQ(host_.reply.answered().size(), answers);

  // The confirmation of the confirmation from another program's link.
  EXPECT_EQ(request(0x8001, u64Bytes(id), "N2.router", 6), 0u);
  ASSERT_EQ(grnt_->StateOf(id), 12u);
  EXPECT_EQ(confirm(0x8003, id, other_), 0u);
  EXPECT_TRUE(logged({"type:0x8003;grnt_id " + hex(id)}));
  EXPECT_EQ(grnt_->StateOf(id), 12u);
}

TEST_F(Grnt, MalformedAndUnexpectedLLMsgs) {
  make();
  EXPECT_EQ(plain(0x8002, std::string(11, '\0'), dst_), 0x6006u);
  EXPECT_EQ(plain(0x8003, std::string(11, '\0'), src_), 0x6006u);
  EXPECT_TRUE(logged({"Incorrect LLMsg received"}));
  EXPECT_EQ(request(0x8001, std::string(7, '\0'), "N2.router", 9), 3u);
  EXPECT_EQ(host_.reply.answered().back(), (std::pair<uint64_t, uint32_t>{9, 3}));
  EXPECT_EQ(plain(0x8004, "", src_), 0x6006u);
  EXPECT_TRUE(logged({"Unexpected LLMsg received;type:0x8004"}));
  EXPECT_EQ(request(0x8001, u64Bytes(0x99), "N2.router", 10), 0x601Au);
  EXPECT_EQ(host_.reply.answered().back(), (std::pair<uint64_t, uint32_t>{10, 0x601A}));
}

TEST_F(Grnt, SourceWithConfirmationRunsToDups) {
  make();
  uint64_t id = post("N2.dst", 3);
  ASSERT_EQ(host_.reply.count(), 1u);
  EXPECT_EQ(host_.reply.at(0).address, "N2.router");
  EXPECT_EQ(q("select count(*) from grnt_msg_block where grnt_id=" + std::to_string(id)), "1");

  answer(0, 0);
  EXPECT_EQ(grnt_->StateOf(id), 11u);
  EXPECT_EQ(q("select msg_state from grnt_msg; select count(*) from grnt_msg_block"), "11\n0");

  EXPECT_EQ(request(0x8001, u64Bytes(id), "N2.router", 4), 0u);
  EXPECT_EQ(host_.reply.answered().back(), (std::pair<uint64_t, uint32_t>{4, 0}));
  EXPECT_EQ(grnt_->StateOf(id), 12u);
  EXPECT_EQ(q("select msg_state from grnt_msg"), "12");
  ASSERT_EQ(src_->count(0x4011), 1u);
  EXPECT_EQ(src_->all()[0].body, u64Bytes(id));
  EXPECT_EQ(request(0x8001, u64Bytes(id), "N2.router", 5), 0u);  // a repeat
  EXPECT_TRUE(logged({"Confirmation already received;grnt_id " + hex(id)}));

  EXPECT_EQ(confirm(0x8003, id, src_), 0u);
  EXPECT_EQ(grnt_->StateOf(id), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg; select grnt_id from grnt_msg_dup"),
            "0\n" + std::to_string(id));
  EXPECT_EQ(request(0x8001, u64Bytes(id), "N2.router", 6), 0u);
  EXPECT_TRUE(logged({"Received confirmation already in DUPS;grnt_id " + hex(id)}));
}

// The destination's confirmation can overtake the answer to our send (a source restarted in the
// sending state sends again while the destination, which has the message, repeats its
// confirmation): it is taken, stored, and the resend stops. Only a stored confirmation is
// answered 0, so that the destination repeats any other.
TEST_F(Grnt, AConfirmationWhileSendingIsStoredAndEndsTheSending) {
  make();
  uint64_t id = post("N2.dst", 3);
  ASSERT_EQ(grnt_->StateOf(id), 10u);
  ASSERT_EQ(host_.reply.count(), 1u);

  EXPECT_EQ(request(0x8001, u64Bytes(id), "N2.router", 4), 0u);
  EXPECT_EQ(host_.reply.answered().back(), (std::pair<uint64_t, uint32_t>{4, 0}));
  EXPECT_EQ(grnt_->StateOf(id), 12u);
  EXPECT_EQ(q("select msg_state from grnt_msg; select count(*) from grnt_msg_block"), "12\n0");
  ASSERT_EQ(src_->count(0x4011), 1u);

  // The answer to the send comes late: nothing moves back, nothing is sent again.
  answer(0, 0);
  EXPECT_EQ(grnt_->StateOf(id), 12u);
  EXPECT_EQ(q("select msg_state from grnt_msg"), "12");
  EXPECT_EQ(host_.reply.count(), 1u);

  EXPECT_EQ(confirm(0x8003, id, src_), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg; select grnt_id from grnt_msg_dup"),
            "0\n" + std::to_string(id));

  // A message that asked for no delivery result has none to store: refused, not taken.
  uint64_t quiet = post("N2.dst", 1);
  ASSERT_EQ(grnt_->StateOf(quiet), 10u);
  EXPECT_EQ(request(0x8001, u64Bytes(quiet), "N2.router", 5), 0x601Au);
  EXPECT_EQ(host_.reply.answered().back(), (std::pair<uint64_t, uint32_t>{5, 0x601A}));
  EXPECT_EQ(grnt_->StateOf(quiet), 10u);
}

// A store file that is there but holds no store (a zero-length file, another database) is not
// taken for a new store: guaranteed delivery does not start and the file stays as it was.
// Where no file is, the store is created.
TEST_F(Grnt, AStoreFileThatIsNoStoreIsRefused) {
  // A file of another database is refused after the driver has looked into it.
  tqtest::sqlite3(db_, "create table other(x)");
  make("", false);
  EXPECT_NE(grnt_->Start(), 0u);
  EXPECT_FALSE(grnt_->Started());
  EXPECT_TRUE(logged({"The store file is not a guaranteed-delivery store", "file '" + db_ + "'"}));
  EXPECT_EQ(q(".tables"), "other");
  delete grnt_;
  grnt_ = nullptr;
  TqIniClose();
  ASSERT_EQ(std::remove(db_.c_str()), 0);
  for (const char* side : {"-wal", "-shm"}) std::remove((db_ + side).c_str());
  tqtest::LogCapture::clear();

  files_.write("grnt.db", "");
  make("", false);
  EXPECT_NE(grnt_->Start(), 0u);
  EXPECT_FALSE(grnt_->Started());
  EXPECT_TRUE(logged({"The store file is not a guaranteed-delivery store", "file '" + db_ + "'"}));
  uint64_t id = 0;
  EXPECT_NE(grnt_->Post(message("N1.src", "N2.dst", 1), 1, &id), 0u);
  EXPECT_FALSE(grnt_->Started());
  EXPECT_EQ(std::ifstream(db_, std::ios::ate | std::ios::binary).tellg(), 0);
  EXPECT_EQ(host_.reply.count(), 0u);

  delete grnt_;
  grnt_ = nullptr;
  TqIniClose();
  ASSERT_EQ(std::remove(db_.c_str()), 0);
  for (const char* side : {"-wal", "-shm"}) std::remove((db_ + side).c_str());
  make();
  EXPECT_TRUE(grnt_->Started());
  EXPECT_EQ(q("select ver from grnt_db_ver"), "12");
}

TEST_F(Grnt, WithoutConfirmationTheSourceIsDoneOnDelivery) {
  make();
  uint64_t id = post("N2.dst", 1);
  answer(0, 0);
  EXPECT_EQ(grnt_->StateOf(id), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg; select grnt_id from grnt_msg_dup"),
            "0\n" + std::to_string(id));
}

TEST_F(Grnt, AnErrorReplySendsAgainAfterTheRepeatPeriod) {
  make();
  uint64_t id = post("N2.dst", 1, 1);
  ASSERT_EQ(host_.reply.count(), 1u);
  answer(0, 5);
  EXPECT_TRUE(logged({"Message processing on the destination node failed;grnt_id " + hex(id)}));
  // Not at once: the send waits one repeat period in the scheduler.
  EXPECT_EQ(host_.reply.count(), 1u);
  EXPECT_EQ(host_.scheduler.last(), (std::pair<std::string, int64_t>{"CMsgTimeout", -kSecond}));
  ASSERT_TRUE(waitFor([&] { return host_.reply.count() >= 2; }, 10000));
  EXPECT_EQ(host_.reply.at(1).type, 0x8000u);
  EXPECT_EQ(grnt_->StateOf(id), 10u);
  // A malformed reply ends the request too: sent again after the repeat period.
  LLMsgHeader h;
  h.Init(0x3001, 2, 0);
  host_.reply.at(1).callback->Reply(&h, "ab", nullptr);
  EXPECT_TRUE(logged({"Incorrect reply received;grnt_id " + hex(id)}));
  ASSERT_TRUE(waitFor([&] { return host_.reply.count() >= 3; }, 10000));
  // A failed request (its time-out passed) is sent again at once.
  host_.reply.at(2).callback->ReplyFailed(0x6004, nullptr);
  EXPECT_EQ(host_.reply.count(), 4u);
}

TEST_F(Grnt, SameNodeMessagesNeverLeaveTheNode) {
  make();
  uint64_t id = post("N1.dst", 3);
  EXPECT_EQ(host_.reply.count(), 0u);
  ASSERT_EQ(dst_->count(0x4010), 1u);
  EXPECT_EQ(grnt_->StateOf(id), 20u);
  EXPECT_EQ(confirm(0x8002, id, dst_), 0u);
  EXPECT_EQ(grnt_->StateOf(id), 12u);
  ASSERT_EQ(src_->count(0x4011), 1u);
  EXPECT_EQ(confirm(0x8003, id, src_), 0u);
  EXPECT_EQ(grnt_->StateOf(id), 0u);
  EXPECT_EQ(host_.reply.count(), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg; select count(*) from grnt_msg_dup"), "0\n0");
}

TEST_F(Grnt, PostsToProgramsRepeatUntilConfirmed) {
  make();
  uint64_t id = post("N1.dst", 1, 1);
  ASSERT_TRUE(waitFor([&] { return dst_->count(0x4010) >= 2; }, 10000));
  EXPECT_EQ(confirm(0x8002, id, dst_), 0u);
  // Confirmed: the scheduler keeps the expiry timer only, no repeat of the post.
  EXPECT_EQ(host_.scheduler.real.JobCount(), 1u);
}

TEST_F(Grnt, ExpiryMovesAWaitingMessageToDups) {
  make("expire_timer_period=1\n");
  TqMessage* m = message("N1.src", "N2.dst", 3);
  TqMsgSetFieldUINT32(m, "Tq_GrntExpPeriod", 1);
  uint64_t id = 0;
  ASSERT_EQ(grnt_->Post(m, 3, &id), 0u);
  answer(0, 0);
  ASSERT_EQ(grnt_->StateOf(id), 11u);
  ASSERT_TRUE(waitFor([&] { return grnt_->StateOf(id) == 0; }, 15000));
  EXPECT_TRUE(logged({"Moving expired message the DUPS;grnt_id " + hex(id)}));
  EXPECT_EQ(q("select count(*) from grnt_msg; select grnt_id from grnt_msg_dup"),
            "0\n" + std::to_string(id));
  EXPECT_EQ(request(0x8001, u64Bytes(id), "N2.router", 4), 0u);
  EXPECT_TRUE(logged({"Received confirmation already in DUPS;grnt_id " + hex(id)}));
}

// ----------------------------------------------------------------------------- store failures

// The store fails after a good start (a trigger makes SQLite refuse the write, as a full disk
// or a file turned read-only would): a change that did not reach the store is not acknowledged
// and nothing that was is lost.
TEST_F(Grnt, StoreFailuresAfterAGoodStartLoseNothingAcknowledged) {
  make();
  auto refuse = [&](const char* name, const char* when) {
    ASSERT_EQ(q(std::string("create trigger ") + name + " " + when +
                " begin select raise(abort, 'disk full'); end"),
              "");
  };
  auto allow = [&](const char* name) { ASSERT_EQ(q(std::string("drop trigger ") + name), ""); };

  // Insert: Post refuses the message and keeps nothing of it.
  refuse("no_insert", "before insert on grnt_msg");
  uint64_t refused = post("N2.dst", 1, 1, TQERR_DB_DRIVER_ERROR);
  EXPECT_NE(refused, 0u);
  EXPECT_EQ(grnt_->StateOf(refused), 0u);
  EXPECT_EQ(host_.reply.count(), 0u);
  // A block from another node is not acknowledged, and not handed to its program.
  std::string b = block(0x66, "N2.src", "N1.dst", 1);
  EXPECT_EQ(request(0x8000, b, "N2.router", 1), TQERR_DB_DRIVER_ERROR);
  EXPECT_EQ(host_.reply.answered(), (std::vector<std::pair<uint64_t, uint32_t>>{{1, TQERR_DB_DRIVER_ERROR}}));
  EXPECT_EQ(dst_->count(0x4010), 0u);
  EXPECT_EQ(grnt_->StateOf(0x66), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg; select count(*) from grnt_msg_block"), "0\n0");
  allow("no_insert");

  // Move to the duplicates: the delivery is not taken as done; the message keeps its row and
  // block and goes out again after its repeat period.
  uint64_t id = post("N2.dst", 1, 1);
  ASSERT_EQ(host_.reply.count(), 1u);
  refuse("no_dup", "before insert on grnt_msg_dup");
  answer(0, 0);
  EXPECT_EQ(grnt_->StateOf(id), 10u);
  EXPECT_EQ(q("select msg_state from grnt_msg; select count(*) from grnt_msg_block"), "10\n1");
  allow("no_dup");
  ASSERT_TRUE(waitFor([&] { return host_.reply.count() >= 2; }, 30000));
  EXPECT_EQ(host_.reply.at(1).block, host_.reply.at(0).block);
  answer(1, 0);
  EXPECT_EQ(grnt_->StateOf(id), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg; select grnt_id from grnt_msg_dup"),
            "0\n" + std::to_string(id));

  // Update of the state (a message with confirmation): the same.
  uint64_t confirmed = post("N2.dst", 3, 1);
  size_t sent = host_.reply.count();
  refuse("no_update", "before update on grnt_msg");
  answer(sent - 1, 0);
  EXPECT_EQ(grnt_->StateOf(confirmed), 10u);
  EXPECT_EQ(q("select msg_state from grnt_msg; select count(*) from grnt_msg_block"), "10\n1");
  allow("no_update");
  ASSERT_TRUE(waitFor([&] { return host_.reply.count() > sent; }, 30000));
  answer(sent, 0);
  EXPECT_EQ(grnt_->StateOf(confirmed), 11u);
  EXPECT_EQ(q("select msg_state from grnt_msg"), "11");
}

TEST_F(Grnt, StopLeavesTheRowsForTheNextStart) {
  make();
  uint64_t id = post("N2.dst", 1);
  grnt_->Stop();
  EXPECT_FALSE(grnt_->Started());
  EXPECT_TRUE(logged({"GRNT-module stopped"}));
  EXPECT_EQ(q("select msg_state from grnt_msg where grnt_id=" + std::to_string(id)), "10");
  ASSERT_EQ(grnt_->Start(), 0u);
  EXPECT_EQ(grnt_->StateOf(id), 10u);
  EXPECT_EQ(host_.reply.count(), 2u);  // sent again from the store
  EXPECT_EQ(host_.reply.at(1).block, host_.reply.at(0).block);
}

}  // namespace
