// The intermediary's ISAM stores, filter stream and ACL stream on a real two-node tree (root R,
// node C below it), with the upstreams published by central servers of this process from SQLite
// files: a data table (scheme rs, table rt), the replicated filter table (svr_filters) and the
// replicated ACL table (svr_acl). The stream manager of this process, connected to R, runs as
// the intermediary's worker does; client datastreams on R and C read its out-streams.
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
  std::map<int64_t, std::string> vals;  // live rows by id
  std::vector<std::pair<uint32_t, uint32_t>> notes;
  static TqErr callback(TqDBRecord* record, size_t, TqMessage* msg, void* user) {
    auto* self = static_cast<Client*>(user);
    if (record) {
      int64_t id = 0;
      size_t size = sizeof id;
      TqRecordGetFieldByIndex(record, 0, &id, &size);
      int64_t act = 0;
      size = sizeof act;
      TqRecordGetFieldByIndex(record, 2, &act, &size);
      char val[21] = {};
      size = sizeof val;
      TqRecordGetFieldByIndex(record, 3, val, &size);
      self->ids.insert(id);
      if (act == 0) {
        self->vals[id] = val;
      } else {
        self->vals.erase(id);
      }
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

class ReplInterIsam : public ::testing::Test {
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
      // The worker's order when its router connection ends.
      man_->CloseAll(true);
      if (man_->ACLStream()) man_->ACLStream()->Stop();
      man_->Clear();
      man_.reset();
    }
    if (central_server_) TqReplServerFreeHandle(central_server_);
    for (TqReplServerHandle server : dataServers_) TqReplServerFreeHandle(server);
    if (filterServer_) TqReplServerFreeHandle(filterServer_);
    if (filterDb_) TqDBCloseConnection(filterDb_);
    if (filterScheme_) TqSchemeFreeScheme(filterScheme_);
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
    return std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + dir_.file(file);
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
  // The upstream of the in-streams: table rt of scheme rs in a SQLite file with rows 1..count
  // (val "a" for odd ids, "b" for even ones), bound under each name.
  void publishData(int64_t count, std::initializer_list<const char*> names) {
    ASSERT_EQ(TqSchemeCreateSchemeFromIni(&dataScheme_, "rs"), 0u);
    ASSERT_EQ(TqDBOpenConnection(dataScheme_, sqlite("data.db").c_str(), &dataDb_), 0u);
    TqDBTableScheme* table = nullptr;
    ASSERT_EQ(TqSchemeGetTableByIndex(dataScheme_, 0, &table), 0u);
    ASSERT_EQ(TqDBCreateTable(dataDb_, table), 0u);
    TqSchemeFreeTableScheme(table);
    ASSERT_EQ(TqDBBeginTransaction(dataDb_), 0u);
    for (int64_t id = 1; id <= count; ++id) writeData(id, id, id % 2 ? "a" : "b", true);
    ASSERT_EQ(TqDBCommit(dataDb_), 0u);
    for (const char* name : names) {
      TqReplServerHandle server = nullptr;
      ASSERT_EQ(TqReplServerCreateHandle(&server), 0u);
      dataServers_.push_back(server);
      ASSERT_EQ(TqReplServerBind(server, name, central_, dataDb_, dataScheme_), 0u) << name;
    }
  }
  // A row of rt written as it stands (insert) or over its id.
  void writeData(int64_t id, int64_t rev, const char* val, bool insert) {
    TqDBTable* t = nullptr;
    ASSERT_EQ(TqDBOpenTableByName(dataDb_, "rt", &t), 0u);
    TqDBRecord* rec = nullptr;
    ASSERT_EQ(TqDBNewRecord(t, &rec), 0u);
    int64_t act = 0;
    TqDBSetField(rec, "id", &id, 8);
    TqDBSetField(rec, "rev", &rev, 8);
    TqDBSetField(rec, "act", &act, 8);
    TqDBSetField(rec, "val", val, std::strlen(val) + 1);
    EXPECT_EQ(insert ? TqDBInsertRecord(rec) : TqReplServerUpdateRecord(dataDb_, rec), 0u);
    TqDBFreeRecord(rec);
    TqDBCloseTable(t);
  }
  // The filter table: svr_filters in a SQLite file, bound as "F".
  void publishFilters() {
    ASSERT_EQ(TqReplServerGetFilterTableScheme(&filterScheme_), 0u);
    ASSERT_EQ(TqDBOpenConnection(filterScheme_, sqlite("filters.db").c_str(), &filterDb_), 0u);
    TqDBTableScheme* table = nullptr;
    ASSERT_EQ(TqSchemeGetTableByIndex(filterScheme_, 0, &table), 0u);
    ASSERT_EQ(TqDBCreateTable(filterDb_, table), 0u);
    TqSchemeFreeTableScheme(table);
    ASSERT_EQ(TqReplServerCreateHandle(&filterServer_), 0u);
    ASSERT_EQ(TqReplServerBind(filterServer_, "F", central_, filterDb_, filterScheme_), 0u);
  }
  // Row 1 of the filter table: the filter of table rt of the out-stream, inserted or replaced
  // (a fresh revision, posted to the clients).
  void writeFilter(const std::string& svr, const std::vector<uint8_t>& code, bool insert) {
    TqDBTable* t = nullptr;
    ASSERT_EQ(TqDBOpenTableByName(filterDb_, "filter", &t), 0u);
    TqDBRecord* rec = nullptr;
    ASSERT_EQ(TqDBNewRecord(t, &rec), 0u);
    int64_t one = 1, act = 0;
    TqDBSetField(rec, "id", &one, 8);
    TqDBSetField(rec, "rev", &one, 8);
    TqDBSetField(rec, "act", &act, 8);
    TqDBSetField(rec, "svr_name", svr.c_str(), svr.size() + 1);
    TqDBSetField(rec, "tbl_name", "rt", 3);
    TqDBSetField(rec, "code", code.data(), code.size());
    EXPECT_EQ(insert ? TqDBInsertRecord(rec) : TqReplServerUpdateRecord(filterDb_, rec), 0u);
    TqDBFreeRecord(rec);
    TqDBCloseTable(t);
  }
  // The byte code of a source as the filter table's code field carries it: a fixed binary
  // field travels whole, so the block is padded to the field's 7000 bytes.
  static std::vector<uint8_t> vmBlock(const char* source) {
    CVmProgram* program = nullptr;
    EXPECT_EQ(TqVMCreateFromSource(&program, source), 0u);
    uint64_t size = 0;
    TqVMSaveToBlock(program, nullptr, &size);
    std::vector<uint8_t> block(size);
    EXPECT_EQ(TqVMSaveToBlock(program, block.data(), &size), 0u);
    TqVMFree(program);
    block.resize(7000);
    return block;
  }
  // The intermediary's process INI (the streams' text, then scheme rs) and its load.
  void loadInter(const std::string& streams) {
    ASSERT_EQ(TqIniOpen(dir_.write("inter.ini",
                                   streams +
                                       "\n[dbscheme:rs]\ntable=rt\nlifenumber=0\n[table:rs:rt]\n"
                                       "field=id,i8,rt.id\nfield=rev,i8,rt.rev\n"
                                       "field=act,i8,rt.act\nfield=val,c20,rt.val\n"
                                       "index=ix_id,unique,id\nindex=ix_rev,unique,rev\n"
                                       "cache_type=WRITETHROUGH\n")
                             .c_str()),
              0u);
    iniOpen_ = true;
    man_ = std::make_unique<nm_TqReplInter::CStreamMan>();
    ASSERT_EQ(man_->LoadFromIni(500), 0u) << trace();
  }
  // Whether the service resolves from both nodes.
  bool resolves(const char* name) {
    for (TQMQ_CONN_HANDLE conn : {near_.conn, far_.conn}) {
      char address[257] = "";
      size_t size = sizeof address;
      if (TqMQServiceResolve(conn, name, address, &size, nullptr, 0) != 0) return false;
    }
    return true;
  }
  // The publisher's rows as a client keeps them.
  std::map<int64_t, std::string> published(const std::function<bool(int64_t, const std::string&)>& keep) {
    std::map<int64_t, std::string> rows;
    TqDBRecordset* rs = nullptr;
    if (TqDBSQLStatementToRecordset(dataDb_, "SELECT id, val FROM rt WHERE act = 0", &rs, nullptr) != 0)
      return rows;
    while (TqDBRecordsetFetchNext(rs) == 0) {
      int64_t id = 0;
      char val[64] = {};
      size_t size = sizeof id;
      int null = 0;
      TqDBGetFieldByIndexWithoutSchemeEx(reinterpret_cast<TqDBRecord*>(rs), 0, &id, &size, &null,
                                         "i", 8, 0);
      size = sizeof val;
      TqDBGetFieldByIndexWithoutSchemeEx(reinterpret_cast<TqDBRecord*>(rs), 1, val, &size, &null,
                                         "c", 20, 0);
      if (keep(id, val)) rows[id] = val;
    }
    TqDBFreeRecordset(rs);
    return rows;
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
  void open(Client& cl, const char* name = "Out") {
    cl.notes.clear();
    cl.ids.clear();
    cl.vals.clear();
    if (cl.stream) TqReplFreeDatastream(cl.stream);
    cl.stream = nullptr;
    ASSERT_EQ(TqReplCreateDatastream(&cl.stream), 0u);
    ASSERT_EQ(TqReplOpenDatastream(cl.stream, cl.conn, name, TQREPL_OPEN_ONLINE,
                                   &Client::callback, &cl, nullptr, nullptr, 0),
              0u);
  }

  // The lines of the intermediary, the ACL client, the bind machine and every error, for a
  // failure's message.
  static std::string trace() {
    std::string text;
    for (const std::string& line : tqtest::LogCapture::lines())
      for (const char* part : {";tqrepl-inter;", ";tqacl_repl;", ";BindSM;", ";error;", "ilter"})
        if (line.find(part) != std::string::npos) {
          text += line + "\n";
          break;
        }
    return text;
  }

  std::unique_ptr<tqtest::LogCapture> log_;
  tqtest::TempDir dir_{"replinterisam"};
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
  std::vector<TqReplServerHandle> dataServers_;
  TqDBScheme* filterScheme_ = nullptr;
  TqDBConnection* filterDb_ = nullptr;
  TqReplServerHandle filterServer_ = nullptr;
  std::unique_ptr<nm_TqReplInter::CStreamMan> man_;
};

TEST_F(ReplInterIsam, OutStreamIsPublishedOnlyWithItsACL) {
  RouterTree::Node& r = tree_->node("R");
  RouterTree::Node& c = tree_->node("C");
  publishACLTable();
  insertACL(1, r.name, "Out", {r.name});

  loadInter("[streams]\nACL=ReplBLTSRights;;" + sqlite("acl.db") + "\nistream=S;;" +
            "TqReplIsamCache.dll;" + sqlite("s.db") + "\n[stream:S]\nstream=Out\n");
  ASSERT_NE(man_->ACLStream(), nullptr);
  EXPECT_TRUE(log_->has({"ACL replication initialized for streams Out; "}));
  nm_TqReplInter::CStream& in = *man_->Streams()[0];
  publishData(3, {"S"});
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

  // The router connection ends: the ACL stream is stopped and opens again at the next cycle,
  // which brings the ACL once more.
  man_->ACLStream()->Stop();
  EXPECT_TRUE(man_->ACLStream()->MustOpen());
  log_->clear();
  man_->ACLStream()->Start(inter_);
  EXPECT_FALSE(man_->ACLStream()->MustOpen());
  ASSERT_TRUE(pumpUntil([&] { return log_->has({"we've got stream-specific acl for stream Out"}); }))
      << trace();
  EXPECT_TRUE(out.Bound());
}

namespace isam_relay {
int exitRequested = -1;
void onExit(int code) { exitRequested = code; }
}  // namespace isam_relay

TEST_F(ReplInterIsam, IsamStoresRelayAndTheFilterTableFiltersTheOutStreams) {
  isam_relay::exitRequested = -1;
  const auto previous = nm_TqReplInter::SetOutStreamExitRequest(&isam_relay::onExit);
  const std::vector<uint8_t> onlyA = vmBlock("(= (field rec val) \"a\")");
  const std::vector<uint8_t> onlyB = vmBlock("(= (field rec val) \"b\")");
  publishFilters();
  writeFilter("OutI", onlyA, true);
  loadInter("[streams]\ndefault_out_stream=0\nfilter=F;;" + sqlite("f.db") +
            "\nistream=D;;TqReplIsamCache.dll;" + sqlite("i.db") +
            "\nostream=DO;;TqReplIsamCache.dll;" + sqlite("o.db") +
            "\n[stream:D]\nstream=OutI\n[stream:DO]\nstream=OutO\n");
  publishData(1000, {"D", "DO"});
  ASSERT_EQ(man_->Streams().size(), 3u);
  nm_TqReplInter::CStream& d = *man_->Streams()[1];
  nm_TqReplInter::CStream& online = *man_->Streams()[2];
  nm_TqReplInter::OutStreamBind& outI = *d.OutStreams()[0];
  nm_TqReplInter::OutStreamBind& outO = *online.OutStreams()[0];
  auto filterOf = [&]() -> std::vector<uint8_t> {
    auto it = outI.Filters().find("rt");
    if (it == outI.Filters().end()) return {1};  // none yet
    return it->second.code;
  };
  // Both in-streams online and published (no ACL configured); the filter row reached OutI.
  ASSERT_TRUE(pumpUntil([&] {
    return outI.Bound() && outO.Bound() && filterOf() == onlyA && resolves("OutI") &&
           resolves("OutO");
  })) << trace();
  EXPECT_TRUE(log_->has({"Online server's table 'rt'  next revision was set to 1001"})) << trace();

  // The istream's client gets the matching rows of the snapshot, the online server's none.
  open(near_, "OutI");
  open(far_, "OutO");
  auto isA = [](int64_t, const std::string& val) { return val == "a"; };
  ASSERT_TRUE(pumpUntil([&] {
    return near_.state() == TQREPL_STATE_ONLINE && far_.state() == TQREPL_STATE_ONLINE &&
           near_.vals.size() == 500;
  })) << near_.vals.size() << trace();
  EXPECT_EQ(near_.vals, published(isA));
  EXPECT_TRUE(far_.vals.empty());

  // Online changes reach both: ids 1 to 10 become "a".
  ASSERT_EQ(TqDBBeginTransaction(dataDb_), 0u);
  for (int64_t id = 1; id <= 10; ++id) writeData(id, 0, "a", false);
  ASSERT_EQ(TqDBCommit(dataDb_), 0u);
  ASSERT_TRUE(pumpUntil([&] { return near_.vals.size() == 505 && far_.vals.size() == 10; }))
      << near_.vals.size() << " " << far_.vals.size() << trace();
  EXPECT_EQ(near_.vals, published(isA));
  EXPECT_EQ(far_.vals, published([](int64_t id, const std::string&) { return id <= 10; }));

  // A changed filter row applies online: a client opened now gets the "b" rows.
  writeFilter("OutI", onlyB, false);
  ASSERT_TRUE(pumpUntil([&] { return filterOf() == onlyB; })) << trace();
  open(near_, "OutI");
  auto isB = [](int64_t, const std::string& val) { return val == "b"; };
  ASSERT_TRUE(pumpUntil([&] {
    return near_.state() == TQREPL_STATE_ONLINE && near_.vals.size() == published(isB).size();
  })) << near_.vals.size() << trace();
  EXPECT_EQ(near_.vals, published(isB));

  // Byte code the servers could not load reaches no out-stream: the program goes on and OutI
  // keeps serving with the filter it had.
  std::vector<uint8_t> bad(7000, 0x5A);
  writeFilter("OutI", bad, false);
  ASSERT_TRUE(pumpUntil([&] {
    return log_->has({"Filter bytecode refused;filter 'F';out-stream 'OutI';tbl_name 'rt'"});
  })) << trace();
  EXPECT_EQ(isam_relay::exitRequested, -1);
  EXPECT_TRUE(outI.Bound());
  EXPECT_EQ(filterOf(), onlyB);
  open(near_, "OutI");
  ASSERT_TRUE(pumpUntil([&] {
    return near_.state() == TQREPL_STATE_ONLINE && near_.vals.size() == published(isB).size();
  })) << near_.vals.size() << trace();
  EXPECT_EQ(near_.vals, published(isB));

  // The online server restarts: its quick start takes the upstream's next revision again, and
  // the changes after it reach a client of the restarted out-stream.
  online.Close(false);
  ASSERT_TRUE(pumpUntil([&] { return outO.Bound() && resolves("OutO"); })) << trace();
  open(far_, "OutO");
  ASSERT_TRUE(pumpUntil([&] { return far_.state() == TQREPL_STATE_ONLINE; })) << trace();
  ASSERT_EQ(TqDBBeginTransaction(dataDb_), 0u);
  for (int64_t id = 11; id <= 15; ++id) writeData(id, 0, "c", false);
  ASSERT_EQ(TqDBCommit(dataDb_), 0u);
  ASSERT_TRUE(pumpUntil([&] { return far_.vals.size() == 5; })) << far_.vals.size() << trace();
  EXPECT_EQ(far_.vals, published([](int64_t, const std::string& val) { return val == "c"; }));
  EXPECT_EQ(isam_relay::exitRequested, -1);
  nm_TqReplInter::SetOutStreamExitRequest(previous);
}

// An online server over an empty upstream table goes online at once: the publisher answers its
// START_ONLINE with the end of an empty snapshot, the quick start takes next revision 1 and the
// out-stream serves the first rows written afterwards.
TEST_F(ReplInterIsam, AnOnlineServerOverAnEmptyUpstreamGoesOnlineAtOnce) {
  loadInter("[streams]\ndefault_out_stream=0\nostream=DO;;TqReplIsamCache.dll;" + sqlite("o.db") +
            "\n[stream:DO]\nstream=OutO\n");
  publishData(0, {"DO"});
  ASSERT_EQ(man_->Streams().size(), 1u);
  nm_TqReplInter::OutStreamBind& outO = *man_->Streams()[0]->OutStreams()[0];
  ASSERT_TRUE(pumpUntil([&] { return outO.Bound() && resolves("OutO"); })) << trace();
  EXPECT_TRUE(log_->has({"Online server's table 'rt'  next revision was set to 1"})) << trace();

  open(far_, "OutO");
  ASSERT_TRUE(pumpUntil([&] { return far_.state() == TQREPL_STATE_ONLINE; })) << trace();
  // New rows: fresh ids and revisions from the publisher, posted to the clients.
  TqDBTable* t = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(dataDb_, "rt", &t), 0u);
  ASSERT_EQ(TqDBBeginTransaction(dataDb_), 0u);
  for (int i = 0; i < 3; ++i) {
    TqDBRecord* rec = nullptr;
    ASSERT_EQ(TqDBNewRecord(t, &rec), 0u);
    TqDBSetField(rec, "val", "c", 2);
    EXPECT_EQ(TqReplServerInsertRecord(dataDb_, rec), 0u);
    TqDBFreeRecord(rec);
  }
  ASSERT_EQ(TqDBCommit(dataDb_), 0u);
  TqDBCloseTable(t);
  ASSERT_TRUE(pumpUntil([&] { return far_.vals.size() == 3; })) << far_.vals.size() << trace();
  EXPECT_EQ(far_.vals, published([](int64_t, const std::string&) { return true; }));
}

}  // namespace
