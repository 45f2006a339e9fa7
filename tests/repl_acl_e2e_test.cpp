// The ACL replication client against a real router: a central server of this process publishes
// the svr_acl table of a SQLite file as the stream "ReplBLTSRights"; a host program on the same
// node follows it for its streams A and B into a SQLite file of its own and installs each
// stream's ACL in its own replication server, which then refuses a client its ACL denies.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TqACLReplClient.h"
#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqSysExt.h"
#include "testing/log_capture.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;
using Rights = std::map<std::string, std::set<std::string>>;

constexpr auto kLimit = 60s;  // generous: never a speed assertion

std::vector<uint8_t> aclBlock(const Rights& rights) {
  TqACLAdm* adm = nullptr;
  TqACLAdmCreate(&adm);
  for (const auto& u : rights) {
    TqACLAdmAddUser(adm, u.first.c_str());
    for (const auto& r : u.second) TqACLAdmUserGrantRight(adm, u.first.c_str(), r.c_str());
  }
  TqACL* acl = nullptr;
  EXPECT_EQ(TqACLCreateFromAdm(adm, &acl), 0u);
  TqACLAdmFree(adm);
  ITqSysComposer* c = nullptr;
  TqSysCreateBinaryComposer(&c);
  EXPECT_EQ(TqACLSaveToBlock(acl, c), 0u);
  TqACLFree(acl);
  void* data = nullptr;
  size_t size = 0;
  TqSysComposeGetBuffer(c, &data);
  TqSysComposeGetSize(c, &size);
  std::vector<uint8_t> out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  TqSysFreeComposer(c);
  return out;
}

Rights rightsOf(TqACL* acl) {
  Rights out;
  auto proc = [](const char* user, const char* right, void* ctx) -> TqErr {
    (*static_cast<Rights*>(ctx))[user].insert(right);
    return 0;
  };
  EXPECT_EQ(TqACLEnumRights(acl, nullptr, nullptr, proc, &out), 0u);
  return out;
}

// The references an ACL holds. A compiled ACL is reference-counted through IRc (TqSysExt.h),
// its first base: the count is read the way the automation runtime's tests read theirs, as
// what Release answers after an AddRef.
int32_t references(TqACL* acl) {
  IRc* rc = reinterpret_cast<IRc*>(acl);
  rc->AddRef();
  return rc->Release();
}

// What the host's callback saw.
struct Host {
  struct Call {
    uint32_t code;
    std::string stream;
    Rights rights;
  };
  std::vector<Call> calls;
  TqReplServerHandle ownServer = nullptr;  // gets stream B's ACL
  TqReplACLClient* handle = nullptr;
  bool closeOnFirst = false;
  bool freeOnFirst = false;
  std::vector<TqACL*> keptA;  // stream A's ACLs, each with a reference of the test's own
  ~Host() {
    for (TqACL* acl : keptA) TqACLFree(acl);
  }
  static TqErr callback(uint32_t code, const char* stream, TqACL* acl, void* user) {
    Host* h = static_cast<Host*>(user);
    h->calls.push_back({code, stream ? stream : "", acl ? rightsOf(acl) : Rights()});
    if (acl && stream && std::string(stream) == "A") {
      TqACL* kept = nullptr;
      EXPECT_EQ(TqACLMakeNewPtr(acl, &kept), 0u);
      h->keptA.push_back(kept);
    }
    if (acl && stream && std::string(stream) == "B" && h->ownServer) {
      EXPECT_EQ(TqReplServerSetACL(h->ownServer, acl), 0u);
    }
    if (h->closeOnFirst) {
      h->closeOnFirst = false;
      EXPECT_EQ(TqReplACLClose(h->handle), 0u);
    }
    if (h->freeOnFirst) {
      h->freeOnFirst = false;
      EXPECT_EQ(TqReplACLFree(h->handle), 0u);
      h->handle = nullptr;
    }
    return 0;
  }
  size_t count(uint32_t code) const {
    size_t n = 0;
    for (const Call& c : calls) n += c.code == code;
    return n;
  }
};

class ReplAclOnRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<tqtest::LogCapture>();
    ASSERT_EQ(TqMQStartup(), 0u);
    ASSERT_EQ(TqReplServerStartup(), 0u);
    ASSERT_EQ(TqReplStartup(), 0u);
    tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, "", dir_.path());
    tree_->addRoot(node_);
    ASSERT_TRUE(tree_->start(root()));
    ASSERT_TRUE(RouterTree::waitForLog(root(), "Nodename '" + root().name + "' set", kLimit))
        << root().log();
    ASSERT_TRUE(RouterTree::waitForLog(root(), "lrpcq server 'TqRepl_FastLink_" + root().name + "'",
                                       kLimit))
        << root().log();
    central_ = connect("Central");
    host_ = connect("Host");
    publish();
  }
  void TearDown() override {
    if (hostState_.handle) TqReplACLFree(hostState_.handle);
    for (TqReplServerHandle s : servers_) TqReplServerFreeHandle(s);
    for (TqDBConnection* d : dbs_) TqDBCloseConnection(d);
    if (scheme_) TqSchemeFreeScheme(scheme_);
    for (TQMQ_CONN_HANDLE c : {central_, host_, client_})
      if (c) TqMQFreeConnection(c);
    if (tree_) tree_->stopAll();
    TqReplCleanup();
    TqReplServerCleanup();
    TqMQCleanup();
    log_.reset();
  }
  RouterTree::Node& root() { return tree_->node(node_); }
  TQMQ_CONN_HANDLE connect(const std::string& app) {
    TQMQ_CONN_HANDLE conn = 0;
    EXPECT_EQ(TqMQCreateConnection(&conn), 0u);
    int fatal = 0;
    TqErr rc = 1;
    tqtest::waitUntil(
        [&] { return (rc = TqMQConnectEx(conn, root().tcp(app).c_str(), 5000, &fatal)) == 0; },
        kLimit);
    EXPECT_EQ(rc, 0u) << app;
    return conn;
  }
  std::string sqlite(const std::string& file) {
    return std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;") + dir_.write("db.ini", "") + ";" +
           dir_.file(file);
  }
  // The central server: svr_acl's table WorkstationRights in a SQLite file, bound as the stream.
  void publish() {
    std::string ini = dir_.write(
        "central.ini",
        "[dbscheme:svr_acl]\ntable=WorkstationRights\n[table:svr_acl:WorkstationRights]\n"
        "field=id,i8,WorkstationRights.id\nfield=rev,i8,WorkstationRights.rev\n"
        "field=act,i8,WorkstationRights.act\nfield=server,c256,WorkstationRights.server\n"
        "field=stream,c64,WorkstationRights.stream\nfield=ACL,b131072,WorkstationRights.ACL\n"
        "index=IDX_id_ACL,unique,id\nindex=IDX_rev_ACL,unique,rev\n"
        "index=IDX_server_ACL,server\nindex=IDX_stream_ACL,stream\n");
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), "svr_acl"), 0u);
    ASSERT_EQ(TqDBOpenConnection(scheme_, sqlite("central.db").c_str(), &centralDb_), 0u);
    dbs_.push_back(centralDb_);
    TqDBTableScheme* table = nullptr;
    ASSERT_EQ(TqSchemeGetItemByIndex(scheme_, 0, &table, TQSCHEME_ITEMS_ALL), 0u);
    ASSERT_EQ(TqDBCreateTable(centralDb_, table), 0u);
    TqSchemeFreeTableScheme(table);
    TqReplServerHandle s = nullptr;
    ASSERT_EQ(TqReplServerCreateHandle(&s), 0u);
    servers_.push_back(s);
    ASSERT_EQ(TqReplServerBind(s, "ReplBLTSRights", central_, centralDb_, scheme_), 0u)
        << root().log();
  }
  void insert(int64_t id, const std::string& server, const std::string& stream,
              const Rights& rights) {
    TqDBTable* t = nullptr;
    ASSERT_EQ(TqDBOpenTableByName(centralDb_, "WorkstationRights", &t), 0u);
    TqDBRecord* rec = nullptr;
    ASSERT_EQ(TqDBNewRecord(t, &rec), 0u);
    int64_t act = 0;
    // A fixed binary field travels whole: the block padded to the field's size.
    std::vector<uint8_t> acl = aclBlock(rights);
    acl.resize(131072);
    TqDBSetField(rec, "id", &id, 8);
    TqDBSetField(rec, "rev", &id, 8);
    TqDBSetField(rec, "act", &act, 8);
    TqDBSetField(rec, "server", server.c_str(), server.size() + 1);
    TqDBSetField(rec, "stream", stream.c_str(), stream.size() + 1);
    TqDBSetField(rec, "ACL", acl.data(), acl.size());
    EXPECT_EQ(TqDBInsertRecord(rec), 0u);
    TqDBFreeRecord(rec);
    TqDBCloseTable(t);
  }
  // Drives every connection of the test until done holds.
  bool pumpUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      TqMessage* msg = nullptr;
      if (TqMQGetMsg(central_, &msg, 2) == 0 && msg) {
        TqReplServerProcessMessage(msg);
        TqMsgFreeMessage(msg);
      }
      TqReplServerProcessMessage(nullptr);
      for (TQMQ_CONN_HANDLE c : {host_, client_}) {
        if (!c) continue;
        msg = nullptr;
        if (TqMQGetMsg(c, &msg, 2) == 0 && msg) {
          if (!TqReplProcessMessage(c, msg)) TqReplServerProcessMessage(msg);
          TqMsgFreeMessage(msg);
        }
        TqReplProcessMessage(c, nullptr);
      }
    }
    return true;
  }
  // The ids of the rows the host's storage holds.
  std::set<int64_t> storedIds() {
    std::set<int64_t> ids;
    TqDBConnection* db = nullptr;
    if (TqDBOpenConnection(scheme_, sqlite("host.db").c_str(), &db) != 0) return ids;
    TqDBRecordset* rows = nullptr;
    if (TqDBSQLStatementToRecordset(db, "SELECT id FROM WorkstationRights", &rows, nullptr) == 0) {
      while (TqDBRecordsetFetchNext(rows) == 0) {
        int64_t id = 0;
        size_t size = sizeof id;
        int null = 0;
        TqDBGetFieldByIndexWithoutSchemeEx(reinterpret_cast<TqDBRecord*>(rows), 0, &id, &size,
                                           &null, "i", 8, 0);
        ids.insert(id);
      }
      TqDBFreeRecordset(rows);
    }
    TqDBCloseConnection(db);
    return ids;
  }
  TqErr openHost(const char* streams) {
    if (!hostState_.handle) {
      EXPECT_EQ(TqReplACLCreate(&hostState_.handle), 0u);
    }
    return TqReplACLOpen(hostState_.handle, host_, streams, sqlite("host.db").c_str(),
                         &Host::callback, &hostState_);
  }

  std::unique_ptr<tqtest::LogCapture> log_;
  tqtest::TempDir dir_{"tqaclrepl"};
  const std::string node_ = "ACL";
  std::unique_ptr<RouterTree> tree_;
  TQMQ_CONN_HANDLE central_ = 0, host_ = 0, client_ = 0;
  TqDBScheme* scheme_ = nullptr;
  TqDBConnection* centralDb_ = nullptr;
  std::vector<TqDBConnection*> dbs_;
  std::vector<TqReplServerHandle> servers_;
  Host hostState_;
};

const Rights kA = {{"userA", {"open"}}};
const Rights kStar = {{"nobody", {"see"}}};

TEST_F(ReplAclOnRouter, HostGetsTheAclsOfItsStreams) {
  const std::string n1 = root().name;
  insert(1, n1, "A", kA);
  insert(2, "OtherNode", "B", {{"x", {"y"}}});
  insert(3, n1, "C", {{"x", {"y"}}});
  // The host's own stream B, which gets B's ACL from the callback.
  TqDBConnection* hostDb = nullptr;
  ASSERT_EQ(TqDBOpenConnection(scheme_, sqlite("own.db").c_str(), &hostDb), 0u);
  dbs_.push_back(hostDb);
  TqDBTableScheme* table = nullptr;
  ASSERT_EQ(TqSchemeGetItemByIndex(scheme_, 0, &table, TQSCHEME_ITEMS_ALL), 0u);
  ASSERT_EQ(TqDBCreateTable(hostDb, table), 0u);
  TqSchemeFreeTableScheme(table);
  ASSERT_EQ(TqReplServerCreateHandle(&hostState_.ownServer), 0u);
  servers_.push_back(hostState_.ownServer);
  ASSERT_EQ(TqReplServerBind(hostState_.ownServer, "B", host_, hostDb, scheme_), 0u);

  ASSERT_EQ(openHost("A;B"), 0u);
  EXPECT_EQ(openHost("A;B"), TQERR_COMMON_ALREADY_DEFINED);
  ASSERT_TRUE(pumpUntil([&] { return hostState_.count(100) == 2; })) << root().log();
  EXPECT_EQ(TqReplACLGetTableState(hostState_.handle), TQREPLACL_TBL_VALID);
  ASSERT_EQ(hostState_.calls.size(), 2u);
  EXPECT_EQ(hostState_.calls[0].stream, "A");
  EXPECT_EQ(hostState_.calls[0].rights, kA);
  EXPECT_EQ(hostState_.calls[1].stream, "B");
  EXPECT_EQ(hostState_.calls[1].rights, Rights());  // no row of B for this node: deny all
  EXPECT_TRUE(tqtest::LogCapture::has({"No acl for stream B;Deny All"}));
  // The client let go of the ACL it handed over once its callbacks returned.
  ASSERT_EQ(hostState_.keptA.size(), 1u);
  EXPECT_EQ(references(hostState_.keptA[0]), 1);
  // Only the node's rows of A, B and "*" came.
  EXPECT_EQ(storedIds(), std::set<int64_t>({1}));

  // A "*" row posted online: 103 for each stream, B now with the common ACL.
  insert(4, n1, "*", kStar);
  ASSERT_EQ(TqReplServerPostOnlineFromRevInt(centralDb_, "WorkstationRights", 4), 0u);
  ASSERT_TRUE(pumpUntil([&] { return hostState_.count(103) == 2; })) << root().log();
  EXPECT_EQ(hostState_.calls.back().stream, "B");
  EXPECT_EQ(hostState_.calls.back().rights, kStar);
  EXPECT_EQ(hostState_.count(100), 2u);
  EXPECT_EQ(storedIds(), std::set<int64_t>({1, 4}));

  // The host's server refuses this node now: B's ACL does not grant it "open".
  client_ = connect("Cli");
  TqReplStream* stream = nullptr;
  ASSERT_EQ(TqReplCreateDatastream(&stream), 0u);
  static std::vector<std::pair<uint32_t, uint32_t>> notes;  // code, reason
  notes.clear();
  auto note = [](TqDBRecord*, size_t, TqMessage* m, void*) -> TqErr {
    uint32_t code = 0, reason = 0;
    size_t size = sizeof reason;
    if (m && TqMsgCopyFieldUINT32(m, "Tq_Type", &code) == 0) {
      TqMsgCopyBody(m, &reason, &size);
      notes.push_back({code, reason});
    }
    return 0;
  };
  ASSERT_EQ(TqReplOpenDatastream(stream, client_, "B", 0, note, nullptr, nullptr, nullptr, 0), 0u);
  ASSERT_TRUE(pumpUntil([&] { return !notes.empty(); })) << root().log();
  EXPECT_EQ(notes[0].first, uint32_t{TQREPL_CLIENT_NOTIF_OPEN_REJECTED});
  EXPECT_EQ(notes[0].second, TQERR_REPL_ACCESS_DENIED);
  TqReplFreeDatastream(stream);

  // Closed and opened again; a close inside callback 100 stops that round.
  ASSERT_EQ(TqReplACLClose(hostState_.handle), 0u);
  hostState_.calls.clear();
  hostState_.closeOnFirst = true;
  ASSERT_EQ(openHost("A;B"), 0u);
  ASSERT_TRUE(pumpUntil([&] { return hostState_.count(100) >= 1; })) << root().log();
  int rounds = 0;
  pumpUntil([&] { return ++rounds > 50; });
  EXPECT_EQ(hostState_.count(100), 1u);
  EXPECT_TRUE(tqtest::LogCapture::has({"state changes in user callback function"}));
  EXPECT_EQ(TqReplACLGetTableState(hostState_.handle), TQREPLACL_TBL_INVALID);

  // A free inside the callback: the handle goes once the callback returned.
  hostState_.calls.clear();
  hostState_.freeOnFirst = true;
  ASSERT_EQ(openHost("A;B"), 0u);
  ASSERT_TRUE(pumpUntil([&] { return hostState_.handle == nullptr; })) << root().log();
  EXPECT_EQ(hostState_.count(100), 1u);
}

}  // namespace
