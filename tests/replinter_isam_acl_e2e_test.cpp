// The intermediary's ACL stream (acl_mode 0) over an ISAM store, on a real two-node tree: a
// central server of this process publishes the replicated ACL table (svr_acl in a SQLite file)
// as "ReplBLTSRights"; the stream manager of this process, connected to the root R, keeps an
// istream's store in the ISAM cache and publishes it through its out-stream only once the ACL
// stream has brought the out-stream its ACL. A client on R, whose node the ACL grants "open", is
// served the store's rows; one on the node C below is refused until a changed ACL grants it too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqSysExt.h"
#include "testing/log_capture.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"
#include "tools/replinter/stream_man.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

constexpr auto kLimit = 60s;  // generous: never a speed assertion

// A compiled ACL block granting each node the right "open".
std::vector<uint8_t> aclBlock(const std::vector<std::string>& nodes) {
  TqACLAdm* adm = nullptr;
  TqACLAdmCreate(&adm);
  for (const std::string& n : nodes) {
    TqACLAdmAddUser(adm, n.c_str());
    TqACLAdmUserGrantRight(adm, n.c_str(), "open");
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

// What a client datastream got: rows of table 0 by id, notifications with their reason.
struct Client {
  TQMQ_CONN_HANDLE conn = 0;
  TqReplStream* stream = nullptr;
  std::set<int64_t> ids;
  std::vector<std::pair<uint32_t, uint32_t>> notes;
  static TqErr callback(TqDBRecord* record, size_t, TqMessage* msg, void* user) {
    auto* self = static_cast<Client*>(user);
    if (record) {
      int64_t id = 0;
      size_t size = sizeof id;
      TqRecordGetFieldByIndex(record, 0, &id, &size);
      self->ids.insert(id);
      return 0;
    }
    uint32_t code = 0, reason = 0;
    size_t size = sizeof reason;
    if (msg && TqMsgCopyFieldUINT32(msg, "Tq_Type", &code) == 0) {
      TqMsgCopyBody(msg, &reason, &size);
      self->notes.push_back({code, reason});
    }
    return 0;
  }
  bool rejected() const {
    for (const auto& n : notes)
      if (n.first == TQREPL_CLIENT_NOTIF_OPEN_REJECTED && n.second == TQERR_REPL_ACCESS_DENIED)
        return true;
    return false;
  }
  int32_t state() const {
    int32_t v = -1;
    TqReplGetDatastreamState(stream, &v);
    return v;
  }
};

class ReplInterIsamACL : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<tqtest::LogCapture>();
    tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
    RouterTree::Node& r = tree_->addRoot("R");
    RouterTree::Node& c = tree_->addServer("C", "R");
    ASSERT_TRUE(tree_->start(r));
    ASSERT_TRUE(RouterTree::waitForLog(r, "Nodename '" + r.name + "' set", kLimit)) << r.log();
    ASSERT_TRUE(tree_->startAuthServer());
    ASSERT_TRUE(tree_->start(c));
    ASSERT_TRUE(RouterTree::waitForLog(r, "lrpcq server 'TqRepl_FastLink_" + r.name + "'", kLimit));
    ASSERT_TRUE(RouterTree::waitForLog(c, "lrpcq server 'TqRepl_FastLink_" + c.name + "'", kLimit));
    ASSERT_EQ(TqMQStartup(), 0u);
    ASSERT_EQ(TqDBStartup(), 0u);
    ASSERT_EQ(TqReplServerStartup(), 0u);
    ASSERT_EQ(TqReplStartup(), 0u);
    started_ = true;
    central_ = connect(r, "Central");
    inter_ = connect(r, "Inter");
    near_.conn = connect(r, "Near");
    far_.conn = connect(c, "Far");
  }
  void TearDown() override {
    for (Client* cl : {&near_, &far_})
      if (cl->stream) TqReplFreeDatastream(cl->stream);
    if (man_) {
      man_->CloseAll(true);
      man_->Clear();
      man_.reset();
    }
    if (central_server_) TqReplServerFreeHandle(central_server_);
    if (dataServer_) TqReplServerFreeHandle(dataServer_);
    if (dataDb_) TqDBCloseConnection(dataDb_);
    if (dataScheme_) TqSchemeFreeScheme(dataScheme_);
    if (centralDb_) TqDBCloseConnection(centralDb_);
    if (aclScheme_) TqSchemeFreeScheme(aclScheme_);
    for (TQMQ_CONN_HANDLE conn : {far_.conn, near_.conn, inter_, central_})
      if (conn) TqMQFreeConnection(conn);
    if (iniOpen_) TqIniClose();
    if (started_) {
      TqReplCleanup();
      TqReplServerCleanup();
      TqDBCleanup();
      TqMQCleanup();
    }
    if (tree_) tree_->stopAll();
    log_.reset();
  }
  TQMQ_CONN_HANDLE connect(RouterTree::Node& node, const char* app) {
    TQMQ_CONN_HANDLE conn = 0;
    EXPECT_EQ(TqMQCreateConnection(&conn), 0u);
    int fatal = 0;
    TqErr rc = 1;
    tqtest::waitUntil(
        [&] {
          if ((rc = TqMQConnectEx(conn, node.tcp(app).c_str(), 5000, &fatal)) == 0) return true;
          TqMQDisconnect(conn);
          return false;
        },
        kLimit);
    EXPECT_EQ(rc, 0u) << app;
    return conn;
  }
  std::string sqlite(const std::string& file) const {
    return std::string(TQ_BINARY_DIR) + "/bin/TqDBSQLite3;;" + dir_.file(file);
  }
  // The central server: svr_acl's table WorkstationRights in a SQLite file.
  void publishACLTable() {
    const std::string ini = dir_.write(
        "central.ini",
        "[dbscheme:svr_acl]\ntable=WorkstationRights\n[table:svr_acl:WorkstationRights]\n"
        "field=id,i8,WorkstationRights.id\nfield=rev,i8,WorkstationRights.rev\n"
        "field=act,i8,WorkstationRights.act\nfield=server,c256,WorkstationRights.server\n"
        "field=stream,c64,WorkstationRights.stream\nfield=ACL,b131072,WorkstationRights.ACL\n"
        "index=IDX_id_ACL,unique,id\nindex=IDX_rev_ACL,unique,rev\n"
        "index=IDX_server_ACL,server\nindex=IDX_stream_ACL,stream\n");
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&aclScheme_, ini.c_str(), "svr_acl"), 0u);
    ASSERT_EQ(TqDBOpenConnection(aclScheme_, sqlite("central.db").c_str(), &centralDb_), 0u);
    TqDBTableScheme* table = nullptr;
    ASSERT_EQ(TqSchemeGetItemByIndex(aclScheme_, 0, &table, TQSCHEME_ITEMS_ALL), 0u);
    ASSERT_EQ(TqDBCreateTable(centralDb_, table), 0u);
    TqSchemeFreeTableScheme(table);
    ASSERT_EQ(TqReplServerCreateHandle(&central_server_), 0u);
    ASSERT_EQ(TqReplServerBind(central_server_, "ReplBLTSRights", central_, centralDb_, aclScheme_),
              0u);
  }
  // The upstream of the in-stream: table rt of scheme rs in a SQLite file, three rows, bound as
  // the stream "S".
  void publishData() {
    ASSERT_EQ(TqSchemeCreateSchemeFromIni(&dataScheme_, "rs"), 0u);
    ASSERT_EQ(TqDBOpenConnection(dataScheme_, sqlite("data.db").c_str(), &dataDb_), 0u);
    TqDBTableScheme* table = nullptr;
    ASSERT_EQ(TqSchemeGetTableByIndex(dataScheme_, 0, &table), 0u);
    ASSERT_EQ(TqDBCreateTable(dataDb_, table), 0u);
    TqSchemeFreeTableScheme(table);
    TqDBTable* t = nullptr;
    ASSERT_EQ(TqDBOpenTableByName(dataDb_, "rt", &t), 0u);
    for (int64_t id = 1; id <= 3; ++id) {
      TqDBRecord* rec = nullptr;
      ASSERT_EQ(TqDBNewRecord(t, &rec), 0u);
      int64_t act = 0;
      TqDBSetField(rec, "id", &id, 8);
      TqDBSetField(rec, "rev", &id, 8);
      TqDBSetField(rec, "act", &act, 8);
      TqDBSetField(rec, "val", "v", 2);
      EXPECT_EQ(TqDBInsertRecord(rec), 0u);
      TqDBFreeRecord(rec);
    }
    TqDBCloseTable(t);
    ASSERT_EQ(TqReplServerCreateHandle(&dataServer_), 0u);
    ASSERT_EQ(TqReplServerBind(dataServer_, "S", central_, dataDb_, dataScheme_), 0u);
  }
  void insertACL(int64_t id, const std::string& server, const std::string& stream,
                 const std::vector<std::string>& nodes) {
    TqDBTable* t = nullptr;
    ASSERT_EQ(TqDBOpenTableByName(centralDb_, "WorkstationRights", &t), 0u);
    TqDBRecord* rec = nullptr;
    ASSERT_EQ(TqDBNewRecord(t, &rec), 0u);
    int64_t act = 0;
    std::vector<uint8_t> acl = aclBlock(nodes);
    acl.resize(131072);  // a fixed binary field travels whole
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
  // Every connection's loop (the worker's: the ACL stream's start, then both libraries) until
  // the check holds.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (man_) man_->OnTick(inter_);
      if (man_ && man_->ACLStream() && aclStarts_) man_->ACLStream()->Start(inter_);
      for (TQMQ_CONN_HANDLE c : {central_, inter_, near_.conn, far_.conn}) {
        TqMessage* msg = nullptr;
        if (TqMQGetMsg(c, &msg, 2) == 0 && msg) {
          if (!TqReplProcessMessage(c, msg)) TqReplServerProcessMessage(msg);
          TqMsgFreeMessage(msg);
        }
        TqReplProcessMessage(c, nullptr);
      }
      TqReplServerProcessMessage(nullptr);
      if (man_) man_->OnIdle();
    }
    return true;
  }
  void open(Client& cl) {
    cl.notes.clear();
    cl.ids.clear();
    if (cl.stream) TqReplFreeDatastream(cl.stream);
    cl.stream = nullptr;
    ASSERT_EQ(TqReplCreateDatastream(&cl.stream), 0u);
    ASSERT_EQ(TqReplOpenDatastream(cl.stream, cl.conn, "Out", TQREPL_OPEN_ONLINE,
                                   &Client::callback, &cl, nullptr, nullptr, 0),
              0u);
  }

  // The lines of the intermediary, the ACL client, the bind machine and every error, for a
  // failure's message.
  static std::string trace() {
    std::string text;
    for (const std::string& line : tqtest::LogCapture::lines())
      for (const char* part : {";tqrepl-inter;", ";tqacl_repl;", ";BindSM;", ";error;"})
        if (line.find(part) != std::string::npos) {
          text += line + "\n";
          break;
        }
    return text;
  }

  std::unique_ptr<tqtest::LogCapture> log_;
  tqtest::TempDir dir_{"replinterisamacl"};
  std::unique_ptr<RouterTree> tree_;
  bool started_ = false;
  bool iniOpen_ = false;
  bool aclStarts_ = false;  // the worker starts the ACL stream
  TQMQ_CONN_HANDLE central_ = 0, inter_ = 0;
  Client near_, far_;
  TqDBScheme* aclScheme_ = nullptr;
  TqDBConnection* centralDb_ = nullptr;
  TqReplServerHandle central_server_ = nullptr;
  TqDBScheme* dataScheme_ = nullptr;
  TqDBConnection* dataDb_ = nullptr;
  TqReplServerHandle dataServer_ = nullptr;
  std::unique_ptr<nm_TqReplInter::CStreamMan> man_;
};

TEST_F(ReplInterIsamACL, OutStreamIsPublishedOnlyWithItsACL) {
  RouterTree::Node& r = tree_->node("R");
  RouterTree::Node& c = tree_->node("C");
  publishACLTable();
  insertACL(1, r.name, "Out", {r.name});

  const std::string store = "TqReplIsamCache.dll;" + sqlite("s.db");
  ASSERT_EQ(TqIniOpen(dir_.write("inter.ini",
                                 "[streams]\nACL=ReplBLTSRights;;" + sqlite("acl.db") +
                                     "\nistream=S;;" + store +
                                     "\n[stream:S]\nstream=Out\n"
                                     "[dbscheme:rs]\ntable=rt\nlifenumber=0\n[table:rs:rt]\n"
                                     "field=id,i8,rt.id\nfield=rev,i8,rt.rev\n"
                                     "field=act,i8,rt.act\nfield=val,c20,rt.val\n"
                                     "index=ix_id,unique,id\nindex=ix_rev,unique,rev\n"
                                     "cache_type=WRITETHROUGH\n")
                           .c_str()),
            0u);
  iniOpen_ = true;
  man_ = std::make_unique<nm_TqReplInter::CStreamMan>();
  ASSERT_EQ(man_->LoadFromIni(500), 0u) << trace();
  ASSERT_NE(man_->ACLStream(), nullptr);
  EXPECT_TRUE(log_->has({"ACL replication initialized for streams Out; "}));
  nm_TqReplInter::CStream& in = *man_->Streams()[0];
  publishData();
  // The in-stream relays the snapshot into its ISAM store and goes online; its out-stream has no
  // ACL yet and stays unpublished until the ACL stream brings one.
  nm_TqReplInter::OutStreamBind& out = *in.OutStreams()[0];
  ASSERT_TRUE(pumpUntil([&] { return in.OutStreamsOnline(); })) << trace();
  EXPECT_TRUE(log_->has({"Creating database; name 'S'"}));
  EXPECT_EQ(out.Context().State(), nm_TqReplInter::BindState::Open);
  EXPECT_FALSE(out.Bound());
  aclStarts_ = true;
  // The ACL stream opens at the first cycle and brings the out-stream its ACL: bound.
  ASSERT_TRUE(pumpUntil([&] { return out.Bound(); })) << trace();
  EXPECT_FALSE(man_->ACLStream()->MustOpen());
  EXPECT_EQ(out.Context().State(), nm_TqReplInter::BindState::OpenHasACL);

  // The client of R is served the store's rows; the one of C is refused.
  ASSERT_TRUE(pumpUntil([&] {
    char address[257] = "";
    size_t size = sizeof address;
    return TqMQServiceResolve(far_.conn, "Out", address, &size, nullptr, 0) == 0;
  })) << c.log();
  open(near_);
  open(far_);
  ASSERT_TRUE(pumpUntil([&] { return near_.state() == TQREPL_STATE_ONLINE && far_.rejected(); }))
      << near_.state() << " " << far_.state() << trace();
  EXPECT_EQ(near_.ids, (std::set<int64_t>{1, 2, 3}));
  EXPECT_TRUE(far_.ids.empty());

  // A changed ACL (103) grants C too: it reaches the bound server, and C is served.
  insertACL(2, r.name, "Out", {r.name, c.name});
  ASSERT_EQ(TqReplServerPostOnlineFromRevInt(centralDb_, "WorkstationRights", 2), 0u);
  ASSERT_TRUE(pumpUntil([&] {
    int32_t granted = 0;
    return out.ACL() && TqACLCheckRight(out.ACL(), c.name.c_str(), "open", &granted) == 0 &&
           granted;
  })) << trace();
  EXPECT_TRUE(out.Bound());
  open(far_);
  ASSERT_TRUE(pumpUntil([&] { return far_.state() == TQREPL_STATE_ONLINE || far_.rejected(); }))
      << trace();
  EXPECT_FALSE(far_.rejected());
  EXPECT_EQ(far_.ids, (std::set<int64_t>{1, 2, 3}));

  // The router connection ends: the ACL stream is stopped and opens again at the next cycle.
  man_->ACLStream()->Stop();
  EXPECT_TRUE(man_->ACLStream()->MustOpen());
  man_->ACLStream()->Start(inter_);
  EXPECT_FALSE(man_->ACLStream()->MustOpen());
}

}  // namespace
