// Fixtures of the server library's tests: the library started with the process log captured,
// a process INI of the test's own, an MQ connection to a TestRouterPeer (one node, resolves
// nothing) with a node name of this process, a stand-in for the router's fast-link server
// "TqRepl_FastLink_<node>" that keeps every packet it reads, and a SQLite file database through
// the TqDBSQLite3 driver holding replicated tables.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TqDB.h"
#include "TqReplServer.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_router_peer.h"

namespace replservertest {

constexpr uint32_t kWaitMs = 10000;

// A node name no other test process uses at the same time (LRPCQ names are machine-wide).
inline std::string uniqueNode() {
  static std::atomic<int> counter{0};
  return "RS" + std::to_string(getpid()) + "n" + std::to_string(counter++);
}

// The router's side of the fast link: accepts channels and keeps what they send, one packet
// an entry, in the order read.
class FastLinkServer {
 public:
  explicit FastLinkServer(const std::string& node) : name_("TqRepl_FastLink_" + node) {
    EXPECT_EQ(TqLRPCQCreateServer(name_.c_str(), &server_), 0u);
    thread_ = std::thread([this] { run(); });
  }
  ~FastLinkServer() {
    stop_ = true;
    thread_.join();
    for (LrpcqChannel* c : channels_) TqLRPCQFree(c);
    if (server_) TqLRPCQFreeServer(server_);
  }
  const std::string& name() const { return name_; }

  // Waits until at least n packets came; a copy of them.
  std::vector<std::string> waitPackets(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return packets_.size() >= n; });
    return packets_;
  }
  // While paused nothing is read, so the writer's queue fills up.
  void pause(bool on) { paused_ = on; }
  // Waits until a channel's peer closed it.
  bool waitClosed() {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return closed_ > 0; });
  }

 private:
  void run() {
    std::vector<LrpcqChannel*> open;
    while (!stop_) {
      LrpcqChannel* channel = nullptr;
      if (server_ && TqLRPCQListen(server_, &channel, 10) == 0 && channel) {
        channels_.push_back(channel);
        open.push_back(channel);
      }
      for (size_t i = 0; i < open.size();) {
        if (paused_) break;
        uint32_t size = static_cast<uint32_t>(buffer_.size());
        TqErr e = TqLRPCQReadBuffer(open[i], buffer_.data(), &size, 0);
        if (e == TQERR_COMMON_REAL_SIZE_RETURNED) {  // a larger packet: room for it, then again
          buffer_.resize(size);
          continue;
        }
        if (e == TQERR_LRPCQ_TIMEOUT) {
          ++i;
          continue;
        }
        std::lock_guard<std::mutex> g(lock_);
        if (e == 0) {
          packets_.emplace_back(buffer_.data(), size);
        } else {
          ++closed_;
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
        changed_.notify_all();
      }
    }
  }

  std::string name_;
  LrpcqServer* server_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::vector<char> buffer_ = std::vector<char>(65536);  // the reader thread's
  std::vector<LrpcqChannel*> channels_;  // the listener thread's, freed at the end
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> packets_;  // guarded by lock_
  int closed_ = 0;                    // guarded by lock_
};

// The scheme "rs" of one replicated table rt and a view rv over it, as INI text. typed adds a
// decimal and a time field (which the SQLite ODBC driver cannot bind).
inline std::string replSchemeIni(const std::string& scheme = "rs", uint32_t lifeNum = 0,
                                 const std::string& actType = "i8",
                                 const std::string& revIndex = "ix_rev,unique,rev",
                                 bool typed = true) {
  return "[dbscheme:" + scheme + "]\ntable=rt\nview=rv\nlifenumber=" + std::to_string(lifeNum) +
         "\n[table:" + scheme + ":rt]\nfield=id,i8,rt.id\nfield=rev,i8,rt.rev\nfield=act," +
         actType + ",rt.act\nfield=val,c20,rt.val\n" +
         (typed ? "field=d,d10.2,rt.d\nfield=t,t,rt.t\n" : "") +
         "index=ix_id,unique,id\nindex=" + revIndex + "\n"
         "[view:" + scheme + ":rv]\nfield=id,i8,rt.id\nfield=rev,i8,rt.rev\n"
         "field=act,i8,rt.act\nfield=val,c20,rt.val\nprimary_table=rt\n"
         "index=ix_id,unique,id\nindex=ix_rev,unique,rev\n";
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<tqtest::LogCapture>();
    ASSERT_EQ(TqMQStartup(), 0u);
    ASSERT_EQ(TqReplServerStartup(), 0u);
  }
  void TearDown() override {
    for (TqReplServerHandle s : servers_) TqReplServerFreeHandle(s);
    servers_.clear();
    for (TqDBConnection* c : dbs_) TqDBCloseConnection(c);
    dbs_.clear();
    for (TqDBScheme* s : schemes_) TqSchemeFreeScheme(s);
    schemes_.clear();
    if (conn_) TqMQFreeConnection(conn_);
    conn_ = 0;
    fastLink_.reset();
    peer_.reset();
    TqReplServerCleanup();
    TqMQCleanup();
    if (iniOpen_) TqIniClose();
    log_.reset();
  }

  static bool logged(std::initializer_list<std::string> pieces) {
    return tqtest::LogCapture::has(pieces);
  }
  static std::vector<std::string> lines() { return tqtest::LogCapture::lines(); }

  // The process INI with the given text (schemes and "repl:" sections).
  void openIni(const std::string& text) {
    std::string path = dir_.write("process.ini", text);
    ASSERT_EQ(TqIniOpen(path.c_str()), 0u);
    iniOpen_ = true;
  }

  // The router peer and the MQ connection of application "ReplSrv"; with fastLink, the
  // fast-link server stand-in of its node too.
  void connect(bool fastLink = true) {
    tqtest::TestRouterPeer::Options options;
    options.nodeName = node_;
    peer_ = std::make_unique<tqtest::TestRouterPeer>(options);
    if (fastLink) fastLink_ = std::make_unique<FastLinkServer>(node_);
    int fatal = 0;
    ASSERT_EQ(TqMQCreateConnection(&conn_), 0u);
    ASSERT_EQ(TqMQConnect(conn_, "ReplSrv", peer_->port(), kWaitMs, "127.0.0.1", nullptr, &fatal),
              0u);
  }

  // Service registrations and withdrawals the connection sent so far.
  size_t registrations() { return peer_->Count("ReplSrv", 0x400D); }
  size_t withdrawals() { return peer_->Count("ReplSrv", 0x400E); }

  // A SQLite file database through TqDBSQLite3 with the scheme and its table rt created.
  TqDBConnection* openDb(TqDBScheme* scheme, const std::string& file = "r.db") {
    std::string settings = dir_.write("db.ini", "");
    std::string text = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;") + settings + ";" +
                       dir_.file(file);
    TqDBConnection* db = nullptr;
    EXPECT_EQ(TqDBOpenConnection(scheme, text.c_str(), &db), 0u) << ::testing::PrintToString(lines());
    if (!db) return nullptr;
    dbs_.push_back(db);
    TqDBExecute(db,
                "CREATE TABLE IF NOT EXISTS rt (id bigint, rev bigint, act bigint, val varchar(20), "
                "d decimal(10,2), t datetime)");
    return db;
  }

  // A scheme from the process INI, freed by the fixture.
  TqDBScheme* schemeFromIni(const char* name) {
    TqDBScheme* s = nullptr;
    EXPECT_EQ(TqSchemeCreateSchemeFromIni(&s, name), 0u) << name;
    if (s) schemes_.push_back(s);
    return s;
  }

  TqReplServerHandle newServer() {
    TqReplServerHandle s = nullptr;
    EXPECT_EQ(TqReplServerCreateHandle(&s), 0u);
    if (s) servers_.push_back(s);
    return s;
  }

  tqtest::TempDir dir_{"tqreplsrv"};
  std::string node_ = uniqueNode();
  std::unique_ptr<tqtest::LogCapture> log_;
  std::unique_ptr<tqtest::TestRouterPeer> peer_;
  std::unique_ptr<FastLinkServer> fastLink_;
  TQMQ_CONN_HANDLE conn_ = 0;
  bool iniOpen_ = false;
  std::vector<TqReplServerHandle> servers_;
  std::vector<TqDBConnection*> dbs_;
  std::vector<TqDBScheme*> schemes_;
};

}  // namespace replservertest
