/*
 * Tests SplitterService against hand-made doubles: a Link that counts closes, a Router that gives
 * the node name, the link kind and the destination, a Host that records raw messages and type
 * ranges, and a Queue that keeps the pushed buffers. Fragments that one service produces with
 * Split are fed through ProcessLLMsg to the same service or to a second one, and the checks
 * compare the rebuilt bytes with the originals. The cases cover plug-in loading, the configuration
 * check and the scheduling of the timeout job in Start, the whole/cut/close decision, the fragment
 * layout, round trips, the refusal of local links, the timeout pass on a real scheduler, and a
 * real TCP link.
 */
#include "router/grnt/splitter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/rc.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "router/common/bytes_wlen.h"
#include "router/core/engine/engine_test_support.h"
#include "router/core/engine/iocp.h"
#include "router/core/engine/scheduler.h"
#include "router/core/links/links_test_support.h"
#include "router/grnt/fragment_test_support.h"
#include "testing/log_capture.h"
#include "testing/router_doubles.h"

namespace NS_RouterSplitter {
namespace {

using NS_TqSys::LLMsgHeader;

// A link that answers its getters and counts how it is closed.
class Link final : public tq::RefCounted<IMsgConnection> {
 public:
  // The kind is not read by the service directly; the Router double's GetLinkKind reads it.
  Link(uint64_t luid, uint32_t kind) : luid_(luid), kind_(kind) {}
  uint64_t GetLUID() override { return luid_; }
  bool IsOutgoing() override { return true; }
  const char* GetHost(char* buf, uint32_t len) override {
    std::snprintf(buf, len, "127.0.0.1");
    return buf;
  }
  uint32_t GetPort() override { return 7001; }
  bool IsDefault() override { return false; }
  void GetOpposAddr(char* buf, uint32_t len) override { GetHost(buf, len); }
  TqErr Connect(ICs*) override { return 0; }
  // Close and Disconnect both count, so a test sees any way the service might close the link.
  void Close(bool, bool, ICs*) override { ++closes; }
  TqErr SendLLMsg(uint32_t, const void*, uint32_t, ICs*, uint32_t) override { return 0; }
  TqErr SendBuffer(IBytesWLenPriority*, ICs*) override { return 0; }
  TqErr PostBuffer(IBytesWLenPriority*) override { return 0; }
  TqErr PostLLMsg(uint32_t, const void*, uint32_t, uint32_t) override { return 0; }
  void Disconnect(bool, bool) override { ++closes; }
  void LoginInDedicatedThread(ILoginCallback*, IBytesWLen*) override {}
  uint32_t IsLoggedIn() override { return 1; }
  uint32_t kind() const { return kind_; }

  int closes = 0;

 private:
  uint64_t luid_;
  uint32_t kind_;
};

// The routing module as the splitter asks it: its node name, the kind of a link, and the
// destination of an addressed message (a u32 length, then the NUL-terminated address).
struct Router final : tqtest::NullRouter {
  TqErr GetNodeName(char* buffer, uint32_t* size) override {
    // The reported size includes the terminating NUL, for example 3 for "N1".
    std::snprintf(buffer, *size, "%s", node.c_str());
    *size = static_cast<uint32_t>(node.size() + 1);
    return 0;
  }
  TqErr GetLinkKind(IMsgConnection* link, uint32_t* kind) override {
    // A nonzero fixedKind overrides the kind, for links that are not of type Link, such as the
    // manager's links in the TCP test.
    if (fixedKind)
      *kind = fixedKind;
    else
      *kind = link ? static_cast<Link*>(link)->kind() : 128;
    return 0;
  }
  TqErr GetLLMsgAddresses(uint32_t flags, uint32_t bodySize, const void* body,
                          const char** sender, const char** destination) override {
    *sender = *destination = nullptr;
    // Flag bit 1 marks an addressed message; the destination starts 4 bytes into the body, after
    // its length field.
    if (!(flags & 1)) return TQERR_ROUTE_NO_FLAG_TO_ROUTE;
    if (bodySize < 5) return TQERR_MSG_BAD_PARSE_BLOCK;
    *destination = static_cast<const char*>(body) + 4;
    return 0;
  }
  std::string node = "N1";
  uint32_t fixedKind = 0;  // the kind of every link when set (links not of this file)
};

struct Raw {
  uint32_t type;
  uint32_t flags;
  std::string body;
  IMsgConnection* link;
};

struct Host final : tqtest::NullModuleServices {
  IRouter* GetRouter() override { return &router; }
  IScheduler* GetScheduler() override { return scheduler; }
  TqErr AddTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc*) override {
    ranges.push_back({from, to});
    return 0;
  }
  TqErr ProcessLLMsgRaw(uint32_t type, const void* body, uint32_t size, IMsgConnection* link,
                        uint32_t flags) override {
    // The lock is needed because, in the TCP test, the raw entry is called from the link threads
    // while the test thread reads raw.
    std::lock_guard<std::mutex> g(lock);
    raw.push_back({type, flags, std::string(static_cast<const char*>(body), size), link});
    return 0;
  }
  void Shutdown(uint32_t code) override { shutdown = code; }

  Router router;
  IScheduler* scheduler = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::mutex lock;
  std::vector<Raw> raw;
  uint32_t shutdown = 0;
};

// The output queue of a link: keeps every pushed buffer with a reference.
struct Queue final : IBytesPriorProtPtrList {
  // Each buffer holds one reference taken by Push, and these references are released here.
  ~Queue() { Clear(true); }
  IBytesWLenPriority* Pop(bool) override { return nullptr; }
  void Clear(bool) override {
    for (IBytesWLenPriority* b : items) b->Release();
    items.clear();
  }
  void Push(IBytesWLenPriority* buffer, bool) override {
    buffer->AddRef();
    items.push_back(buffer);
  }
  LLMsgHeader header(size_t i) const {
    LLMsgHeader h;
    // The first 20 bytes of a buffer are the stored LLMsg header.
    std::memcpy(&h, items[i]->GetData(), 20);
    return h;
  }
  std::vector<uint8_t> body(size_t i) const {
    const uint8_t* p = items[i]->GetData();
    return std::vector<uint8_t>(p + 20, p + items[i]->GetLength());
  }
  std::vector<IBytesWLenPriority*> items;
};

// A whole LLMsg in a counted buffer: type, flags, and a body that starts with the address
// (for an addressed message) and goes on with a counting pattern.
IBytesWLenPriority* message(uint32_t type, uint32_t flags, uint32_t bodySize,
                            const std::string& to = "") {
  std::vector<uint8_t> whole(20 + bodySize);
  LLMsgHeader h;
  h.Init(type, bodySize, flags);
  NS_TqSys::storeLLMsgHeader(h, whole.data());
  for (uint32_t i = 0; i < bodySize; ++i) whole[20 + i] = static_cast<uint8_t>(i * 31 + 7);
  // For an addressed message the pattern's first bytes are overwritten: "AB.cde" becomes the
  // length 7 in little-endian form followed by the 7 name bytes, NUL included.
  if (!to.empty()) {
    tq::storeLE32(&whole[20], static_cast<uint32_t>(to.size() + 1));
    std::memcpy(&whole[24], to.c_str(), to.size() + 1);
  }
  // The buffer's priority is the high byte of the flags, so flags 0x0501 give priority 5.
  auto* b = new CBytesWLenPriorityI(static_cast<uint8_t>(flags >> 8));
  EXPECT_EQ(b->Assign(whole.data(), static_cast<uint32_t>(whole.size())), 0u);
  return b;
}

std::string bytesOf(IBytesWLenPriority* b) {
  return std::string(reinterpret_cast<const char*>(b->GetData()), b->GetLength());
}

class SplitterTest : public tqtest::ProcessLogTest {
 protected:
  void TearDown() override {
    // The splitter is destroyed before the INI is closed; on destruction it calls TqTBLCleanup,
    // which balances the TqTBLStartup that its Start performed.
    splitter_.reset();
    if (iniOpen_) TqIniClose();
    tqtest::ProcessLogTest::TearDown();
  }
  // Opens the process INI with the section "TQMQSPLITTER" given as its lines.
  void ini(const std::string& lines) {
    std::string path = dir_.write("router.ini", "[TQMQSPLITTER]\n" + lines);
    ASSERT_EQ(TqIniOpen(path.c_str()), 0u);
    iniOpen_ = true;
  }
  void make(const std::string& lines, Host* host = nullptr) {
    ini(lines);
    splitter_ = std::make_unique<SplitterService>(host ? host : &host_);
    ASSERT_EQ(splitter_->Start(), 0u);
  }
  // Hands each queued fragment to a splitter as received on link.
  void feed(SplitterService* to, const Queue& q, IMsgConnection* link) {
    for (size_t i = 0; i < q.items.size(); ++i) {
      LLMsgHeader h = q.header(i);
      std::vector<uint8_t> body = q.body(i);
      EXPECT_EQ(to->ProcessLLMsg(&h, body.data(), link), 0u);
    }
  }

  Host host_;
  std::unique_ptr<SplitterService> splitter_;
  bool iniOpen_ = false;
};

TEST_F(SplitterTest, LoadsFromTheRegistryAsVersion1AndTakesItsTypeRange) {
  tq::CServiceDriver driver;
  // The module is loaded by the name ":RouterSplitter:", which is the name Registrar registered.
  ASSERT_TRUE(driver.Load(":RouterSplitter:"));
  auto* service = driver.GetServiceAs<ISplitterService>(&host_, {15, 1}, {1, 0});
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(host_.ranges.size(), 1u);
  EXPECT_EQ(host_.ranges[0], std::make_pair(0x9000u, 0x9FFFu));
  // "%2d.%02d" applied to 1 and 0 prints " 1.00", with a leading space.
  EXPECT_TRUE(logged({"Splitter", "RouterSplitter v 1.00 created"}));
  driver.Unload();
  EXPECT_FALSE(driver.loaded());
}

// The first two cases fail with their range texts (20971521 is one above 20971520). The timeout
// pair is rejected without any error line, and an empty section succeeds with the defaults. The
// scheduler double records what Start asks of it; after a failure AddJob is never reached, so the
// period stays -1.
TEST_F(SplitterTest, StartChecksTheSectionAndSchedulesTheTimeoutPass) {
  struct Case {
    const char* lines;
    TqErr rc;
    const char* text;  // the error line, or null for none
  } cases[] = {
      {"fragment_size=511\n", 23, "Must to be   512 <= max_unfragmenting_size <= 512Kb"},
      {"max_msg_size=20971521\n", 23, "Must to be   5Mb <= max_msg_size <= 20Mb"},
      {"nextpart_timeout=400000\nid_live_timeout=300000\n", 23, nullptr},
      {"", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    tqtest::LogCapture::clear();
    ini(c.lines);
    struct Scheduler final : IScheduler {
      TqErr AddJob(IIocpTask* task, const int64_t* due, int32_t period, ISchJob** job) override {
        name = task->GetName();
        this->due = due ? *due : -1;
        this->period = period;
        *job = nullptr;
        return 0;
      }
      void RemoveJob(ISchJob*) override {}
      std::string name;
      int64_t due = -1;
      int32_t period = -1;
    } scheduler;
    host_.scheduler = &scheduler;
    SplitterService s(&host_);
    EXPECT_EQ(s.Start(), c.rc);
    bool errorLine = false;
    for (const std::string& line : lines())
      errorLine = errorLine || line.find(";Splitter;error;") != std::string::npos;
    if (c.text) {
      EXPECT_TRUE(logged({"Splitter", "error", c.text}));
    } else {
      EXPECT_FALSE(errorLine);
    }
    if (c.rc == 0) {
      EXPECT_EQ(scheduler.name, "ScheduledSplitEntry");
      EXPECT_EQ(scheduler.due, 0);
      EXPECT_EQ(scheduler.period, 100);
      EXPECT_FALSE(s.config().split);
      EXPECT_EQ(s.config().maxMsgSize, 5242880u);
      EXPECT_EQ(s.config().maxMemUse, 73400320u);
    } else {
      EXPECT_EQ(scheduler.period, -1);
    }
    host_.scheduler = nullptr;
    TqIniClose();
    iniOpen_ = false;
  }
}

// Each case builds a fresh INI and service. With split off, neither a 30000-byte nor a
// 5242881-byte body is cut or closed. With split on, 12288 goes whole and 12289 is cut on a router
// link (kind 1) but goes whole to a local one (kind 8). Above 5242880, the link is closed whatever
// its kind.
TEST_F(SplitterTest, SplitDecidesWholeCutOrClose) {
  struct Case {
    const char* lines;
    uint32_t body;
    uint32_t kind;  // of the link: 1 a router, 8 a local application
    bool cut;       // else whole, unless closes
    bool closes;
  } cases[] = {
      {"split=0\n", 30000, 1, false, false},
      {"split=0\n", 5242881, 1, false, false},
      {"split=1\n", 12288, 1, false, false},
      {"split=1\n", 12289, 1, true, false},
      {"split=1\n", 12289, 8, false, false},
      {"split=1\n", 5242880, 8, false, false},
      {"split=1\n", 5242881, 1, false, true},
      {"split=1\n", 5242881, 8, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lines) + " body " + std::to_string(c.body) + " kind " +
                 std::to_string(c.kind));
    tqtest::LogCapture::clear();
    make(c.lines);
    // The LUID 0x42 is what the close line must print as "LUID 0x42".
    Link* link = new Link(0x42, c.kind);
    IBytesWLenPriority* m = message(0x4004, 0x0300, c.body);
    Queue q;
    splitter_->Split(m, &q, link);
    if (c.closes) {
      EXPECT_TRUE(q.items.empty());
      EXPECT_EQ(link->closes, 1);
      EXPECT_TRUE(logged({"Splitter", "error",
                          "Split: Maximum size of LLMsg exceeded - this connection disconnected. "
                          "iMsgConn 0x",
                          ";LUID 0x42;host '127.0.0.1';port 7001"}));
    } else if (c.cut) {
      EXPECT_GT(q.items.size(), 1u);
      EXPECT_EQ(q.header(0).type, kLLTFragmentLink);
      EXPECT_EQ(link->closes, 0);
    } else {
      ASSERT_EQ(q.items.size(), 1u);
      EXPECT_EQ(q.items[0], m);
      EXPECT_EQ(link->closes, 0);
    }
    m->Release();
    link->Release();
    splitter_.reset();
    TqIniClose();
    iniOpen_ = false;
  }
}

TEST_F(SplitterTest, FragmentsOfTheDocumentedExample) {
  make("split=1\n");
  Link* link = new Link(1, 1);
  // Flags 0x0501 give priority 5 and set the addressed bit; the Router double reads "AB.cde" from
  // the body.
  IBytesWLenPriority* m = message(0x4004, 0x0501, 20000, "AB.cde");
  Queue q;
  splitter_->Split(m, &q, link);
  ASSERT_EQ(q.items.size(), 2u);
  std::vector<Decoded> d = {decode(q.body(0)), decode(q.body(1))};
  // The full size is 20020 bytes. With to "AB.cde" and from "N1" the fragment header takes 43
  // bytes, so the first fragment carries 10240 - 20 - 43 = 10177 data bytes and the second the
  // remaining 9843.
  EXPECT_EQ(d[0].data.size(), 10177u);
  EXPECT_EQ(d[1].data.size(), 9843u);
  EXPECT_EQ(std::string(d[0].data.begin(), d[0].data.begin() + 4), ";-))");
  std::string rebuilt(d[0].data.begin(), d[0].data.end());
  rebuilt.append(d[1].data.begin(), d[1].data.end());
  EXPECT_EQ(rebuilt, bytesOf(m));
  for (uint32_t i = 0; i < 2; ++i) {
    LLMsgHeader h = q.header(i);
    EXPECT_EQ(h.type, kLLTFragmentRouted);
    EXPECT_EQ(h.flags, 0x0401u);  // priority 5 -> 4, addressed
    EXPECT_EQ(h.size, q.items[i]->GetLength() - 20);
    EXPECT_EQ(q.items[i]->GetPriority(), 4);
    EXPECT_EQ(d[i].to, "AB.cde");
    EXPECT_EQ(d[i].from, "N1");
    EXPECT_EQ(d[i].version, 1);
    EXPECT_EQ(d[i].wid, d[0].wid);
    EXPECT_EQ(d[i].full, 20020u);
    EXPECT_EQ(d[i].q, 2u);
    EXPECT_EQ(d[i].number, i);
  }
  m->Release();

  // Priorities 0 and 1 stay; an unaddressed batch goes as link fragments.
  struct Case {
    uint32_t type, flags, fragmentFlags;
  } cases[] = {{0x4004, 0x0000, 0x0000}, {0x4004, 0x0100, 0x0100}, {0x9002, 0x0000, 0x0000}};
  for (const Case& c : cases) {
    Queue cq;
    IBytesWLenPriority* cm = message(c.type, c.flags, 20000);
    splitter_->Split(cm, &cq, link);
    ASSERT_EQ(cq.items.size(), 2u);
    EXPECT_EQ(cq.header(0).type, kLLTFragmentLink);
    EXPECT_EQ(cq.header(0).flags, c.fragmentFlags);
    EXPECT_EQ(decode(cq.body(0)).to, "");
    EXPECT_NE(decode(cq.body(0)).wid, d[0].wid);
    cm->Release();
  }
  link->Release();
}

TEST_F(SplitterTest, ReassembledMessageReentersTheHostOnceWithTheLastLink) {
  make("split=1\n");
  Host receiverHost;
  receiverHost.router.node = "N2";
  // The receiver is a second service on its own host, named N2, so the reassembled message can be
  // told apart from the sender's host_.
  SplitterService receiver(&receiverHost);
  ASSERT_EQ(receiver.Start(), 0u);

  Link* out = new Link(1, 1);
  Link* in1 = new Link(7, 1);
  // in1 and in2 share LUID 7, so the last fragment passes the same-link check, while the host must
  // receive in2 as the link of the last fragment.
  Link* in2 = new Link(7, 2);  // the same LUID: the link of the first fragment
  struct Case {
    uint32_t type, flags, body;
    const char* to;
  } cases[] = {{0x4004, 0x0303, 100000, "N2.app"}, {0x9002, 0, 30000, ""}};
  for (const Case& c : cases) {
    receiverHost.raw.clear();
    IBytesWLenPriority* m = message(c.type, c.flags, c.body, c.to);
    Queue q;
    splitter_->Split(m, &q, out);
    ASSERT_GT(q.items.size(), 2u);
    for (size_t i = 0; i < q.items.size(); ++i) {
      LLMsgHeader h = q.header(i);
      std::vector<uint8_t> body = q.body(i);
      receiver.ProcessLLMsg(&h, body.data(), i + 1 == q.items.size() ? in2 : in1);
      // The raw entry must stay untouched until the final fragment and be called exactly once
      // after it.
      EXPECT_EQ(receiverHost.raw.size(), i + 1 == q.items.size() ? 1u : 0u);
    }
    ASSERT_EQ(receiverHost.raw.size(), 1u);
    EXPECT_EQ(receiverHost.raw[0].type, c.type);
    EXPECT_EQ(receiverHost.raw[0].flags, c.flags);
    EXPECT_EQ(receiverHost.raw[0].link, in2);
    EXPECT_EQ(receiverHost.raw[0].body, bytesOf(m).substr(20));
    EXPECT_EQ(receiver.reassembler()->MemoryInUse(), 0u);
    EXPECT_EQ(receiver.reassembler()->RecordCount(), 0u);
    m->Release();
  }
  out->Release();
  in1->Release();
  in2->Release();
}

TEST_F(SplitterTest, FragmentsFromALocalApplicationAreDropped) {
  make("split=1\n");
  Link* out = new Link(1, 1);
  // Kind 8 makes the receiving link count as a local application, so every fragment is refused and
  // no record is created.
  Link* local = new Link(9, 8);
  IBytesWLenPriority* m = message(0x4004, 0, 30000);
  Queue q;
  splitter_->Split(m, &q, out);
  feed(splitter_.get(), q, local);
  EXPECT_TRUE(host_.raw.empty());
  EXPECT_EQ(splitter_->reassembler()->RecordCount(), 0u);
  EXPECT_TRUE(logged({"Splitter", "warning", "local application", "From_ADDRESS: 'N1'"}));
  m->Release();
  out->Release();
  local->Release();
}

// The timeout job runs on the real scheduler: a message whose next fragment is late is
// abandoned, its late fragment dropped, and the record forgotten after id_live_timeout.
TEST_F(SplitterTest, TimeoutPassOnTheSchedulerAbandonsAndForgets) {
  iocp::CIocp pool;
  CScheduler scheduler;
  ASSERT_EQ(pool.Start(nullptr, 2, 2, nullptr), 0u);
  ASSERT_EQ(scheduler.Start(nullptr), 0u);
  host_.scheduler = &scheduler;
  // The short timeouts let the real scheduler abandon and forget the message within the wait.
  make("split=1\nnextpart_timeout=500\nid_live_timeout=1000\n");

  Link* link = new Link(3, 1);
  IBytesWLenPriority* m = message(0x4004, 1, 15000, "N1.app");
  Queue q;
  splitter_->Split(m, &q, link);
  // 15020 bytes with a 43-byte fragment header (to "N1.app", from "N1") make two fragments of at
  // most 10177 data bytes each.
  ASSERT_EQ(q.items.size(), 2u);
  LLMsgHeader h0 = q.header(0), h1 = q.header(1);
  std::vector<uint8_t> b0 = q.body(0), b1 = q.body(1);
  // Only the first fragment is fed, so the buffer for all 15020 bytes stays allocated until the
  // timeout pass frees it.
  splitter_->ProcessLLMsg(&h0, b0.data(), link);
  EXPECT_EQ(splitter_->reassembler()->MemoryInUse(), 15020u);
  EXPECT_TRUE(enginetest::waitFor([] {
    return tqtest::LogCapture::has({"Splitter", "warning",
                                    "NEXTPART_TIMEOUT exceeded - packet was marked for delete. "
                                    "From_ADDRESS: 'N1' Packet`s to remain: 1"});
  }));
  EXPECT_EQ(splitter_->reassembler()->MemoryInUse(), 0u);
  // The late second fragment reaches an abandoned record and is dropped, so nothing is delivered.
  splitter_->ProcessLLMsg(&h1, b1.data(), link);
  EXPECT_TRUE(logged({"Segment #1 was dropped, because all packet was marked fo delete. "
                      "To_ADDRESS: 'N1.app'"}))
      << enginetest::LogCapture::all();
  EXPECT_TRUE(host_.raw.empty());
  EXPECT_TRUE(enginetest::waitFor([this] { return splitter_->reassembler()->RecordCount() == 0; }));
  EXPECT_TRUE(logged({"ID_LIVE_TIMEOUT exceeded - packet was  deleted. From_ADDRESS: 'N1'"}));

  // The pool stops first, so no pass runs while the module goes.
  scheduler.CloseToNewJobs();
  pool.Stop();
  splitter_.reset();
  scheduler.Stop();
  host_.scheduler = nullptr;
  m->Release();
  link->Release();
}

// The links' services with the splitter on both ends of a real TCP link to the process
// itself: fragments that arrive go to the splitter's processor.
struct FragmentServices final : linkstest::Services {
  // Only the splitter's type range is routed to the receiver and counted; all other types go on to
  // the ordinary test services.
  TqErr ProcessLLMsg(const LLMsgHeader* h, const void* body, IMsgConnection* link) override {
    if (h->type >= 0x9000 && h->type <= 0x9FFF) {
      fragments.fetch_add(1);
      return receiver->ProcessLLMsg(h, body, link);
    }
    return linkstest::Services::ProcessLLMsg(h, body, link);
  }
  ILLMsgTypeProc* receiver = nullptr;
  std::atomic<int> fragments{0};
};

TEST_F(SplitterTest, LargeMessageCrossesARealLinkAsFragmentsAndArrivesWhole) {
  // Every link counts as a router link, so the outgoing end cuts and the incoming end accepts the
  // fragments.
  host_.router.fixedKind = 1;
  make("split=1\n");
  FragmentServices services;
  services.splitter = splitter_.get();
  services.receiver = splitter_.get();
  services.recording_.refusePeriodic = true;
  conn::CManager manager;
  services.resolver_.target = &manager;
  ASSERT_EQ(manager.Init(0, &services.pool_), 0u);
  IMsgConnection* out = nullptr;
  // The link connects to the manager's own bound port, so both ends are in this process, and two
  // logins are expected.
  ASSERT_EQ(manager.Connect("127.0.0.1", manager.BoundPort(), true, &out), 0u);
  ASSERT_EQ(out->Connect(nullptr), 0u);
  ASSERT_TRUE(linkstest::waitFor([&] { return services.loginCount() == 2; }));

  std::string body(300000, '\0');
  uint32_t x = 12345;
  // A linear congruential sequence fills the body, so a misplaced fragment would change the bytes.
  for (char& c : body) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  ASSERT_EQ(out->PostLLMsg(0x7000, body.data(), static_cast<uint32_t>(body.size()), 0x0300), 0u);
  ASSERT_TRUE(linkstest::waitFor([&] {
    std::lock_guard<std::mutex> g(host_.lock);
    return !host_.raw.empty();
  }));
  {
    std::lock_guard<std::mutex> g(host_.lock);
    ASSERT_EQ(host_.raw.size(), 1u);
    EXPECT_EQ(host_.raw[0].type, 0x7000u);
    EXPECT_EQ(host_.raw[0].flags, 0x0300u);
    EXPECT_TRUE(host_.raw[0].body == body);
    // The rebuilt message names the link it arrived on, which is the incoming end and not out.
    EXPECT_NE(host_.raw[0].link, out);  // the incoming end of the link
  }
  // hlen 37 (to "" and from "N1"): 10183 data bytes a fragment, 30 fragments.
  EXPECT_EQ(services.fragments.load(), 30);
  EXPECT_EQ(services.deliveredCount(), 0u);
  // The buffer goes back once the rebuilt message has been processed.
  EXPECT_TRUE(linkstest::waitFor([&] { return splitter_->reassembler()->MemoryInUse() == 0; }));

  out->Release();
  manager.Shutdown();
  // Waits up to 5000 ms for the links to close before the resolver's target is cleared.
  linkstest::waitFor([&] { return manager.LinkCount() == 0; }, 5000);
  services.resolver_.target = nullptr;
}

}  // namespace
}  // namespace NS_RouterSplitter
