// A scripted replication client for the server library's tests: a second MQ connection
// ("Cli") on the same router peer as the server's, which sends the client's messages built by
// hand and keeps everything the server sends it (replies and posts) in arrival order. pump()
// drives both sides from the test's thread: the server's messages go to
// TqReplServerProcessMessage, the client's are kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "TqReplServer.h"
#include "TqSys.h"
#include "common/bytes.h"
#include "common/wire/repl_protocol.h"
#include "repl/server/server_library.h"
#include "repl/server/testing/server_fixture.h"

namespace replservertest {

// One received message, copied out.
struct Received {
  uint32_t type = 0xFFFFFFFF;
  std::vector<uint8_t> body;
  bool hasChan = false;
  nm_TqReplWire::ChannelInfo chan;
  std::string redirect;
  std::vector<uint8_t> dataInfo, rdi2, nullFields;
  uint32_t version = 0;
  bool hasToken = false;
  uint32_t u4() const { return body.size() == 4 ? tq::loadLE32(body.data()) : 0xFFFFFFFF; }
};

inline std::vector<uint8_t> bytesOf(TqMessage* m, const char* field) {
  const void* data = nullptr;
  size_t size = 0;
  if (TqMsgGetBinaryField(m, field, &data, &size) != 0 || !data) return {};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

inline Received receivedOf(TqMessage* m) {
  Received r;
  TqMsgCopyFieldUINT32(m, "Tq_Type", &r.type);
  const void* body = nullptr;
  size_t size = 0;
  if (TqMsgGetBody(m, &body, &size) == 0 && body)
    r.body.assign(static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + size);
  std::vector<uint8_t> chan = bytesOf(m, "Tq_Repl_Chan");
  if (chan.size() == 16) {
    r.hasChan = true;
    r.chan = nm_TqReplWire::loadChannelInfo(chan.data());
  }
  std::vector<uint8_t> redirect = bytesOf(m, "Tq_Redirect_Address");
  if (!redirect.empty()) r.redirect = reinterpret_cast<const char*>(redirect.data());
  r.dataInfo = bytesOf(m, "Tq_Repl_DataInfo");
  r.rdi2 = bytesOf(m, "TqRDI2");
  r.nullFields = bytesOf(m, "Tq_Repl_Null_Fields");
  TqMsgCopyFieldUINT32(m, "Tq_Repl_Ver", &r.version);
  r.hasToken = !bytesOf(m, "Tq_Repl_Token").empty();
  return r;
}

class ChannelClient {
 public:
  ChannelClient(uint16_t port, TQMQ_CONN_HANDLE server, const std::string& node,
                const std::string& app = "Cli")
      : server_(server), serverAddress_(node + ".ReplSrv"), address_(node + "." + app) {
    int fatal = 0;
    EXPECT_EQ(TqMQCreateConnection(&conn_), 0u);
    EXPECT_EQ(TqMQConnect(conn_, app.c_str(), port, 10000, "127.0.0.1", nullptr, &fatal), 0u);
  }
  ~ChannelClient() { TqMQFreeConnection(conn_); }

  const std::string& address() const { return address_; }
  TQMQ_CONN_HANDLE connection() const { return conn_; }

  // A client message of the type with the channel field when id is not 0.
  static TqMessage* message(uint32_t type, uint64_t id) {
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_Category", "Tq_Replication_C2S");
    TqMsgSetFieldUINT32(m, "Tq_Type", type);
    if (id) TqMsgSetFieldUINT64(m, "Tq_Repl_Channel", id);
    return m;
  }
  // Sends a request (OPEN, SCHEME) whose reply is kept like any message.
  void request(TqMessage* m) {
    TqMsgSetFieldStr(m, "Tq_To", serverAddress_.c_str());
    EXPECT_EQ(TqMQAsyncSendMsg(conn_, m, 30000, &ChannelClient::onReply, this), 0u);
    TqMsgFreeMessage(m);
  }
  void post(TqMessage* m) {
    TqMsgSetFieldStr(m, "Tq_To", serverAddress_.c_str());
    EXPECT_EQ(TqMQPostMsg(conn_, m), 0u);
    TqMsgFreeMessage(m);
  }
  void open(const char* stream, uint32_t version) {
    TqMessage* m = message(nm_TqReplWire::OPEN, 0);
    TqMsgSetFieldStr(m, "Tq_Service_To", stream);
    TqMsgSetFieldUINT32(m, "Tq_Repl_Ver", version);
    request(m);
  }
  void scheme(uint64_t id, TqDBScheme* scheme, const std::vector<uint8_t>* filter = nullptr) {
    size_t size = 0;
    TqSchemeSaveSchemeToBlock2(scheme, nullptr, &size, 0);
    std::vector<uint8_t> body(4 + size);
    TqSchemeSaveSchemeToBlock2(scheme, body.data() + 4, &size, 0);
    tq::storeLE32(body.data(), static_cast<uint32_t>(size));
    TqMessage* m = message(nm_TqReplWire::SCHEME, id);
    TqMsgSetBody(m, body.data(), body.size());
    if (filter) TqMsgSetField(m, "Tq_Repl_Filter", filter->data(), filter->size());
    request(m);
  }
  // COMBINE (or ACK) with one revision per table.
  void revisions(uint32_t type, uint64_t id, uint32_t session, const std::vector<int64_t>& revs,
                 uint32_t flags = 0) {
    TqMessage* m = message(type, id);
    TqMsgSetFieldUINT32(m, "Tq_Repl_Session", session);
    if (type == nm_TqReplWire::ACK) TqMsgSetFieldUINT32(m, "Tq_Repl_Count", 0);
    if (flags) TqMsgSetFieldUINT32(m, "Tq_Repl_Flags", flags);
    std::vector<uint8_t> body(8 * revs.size());
    for (size_t i = 0; i < revs.size(); ++i)
      tq::storeLE64(body.data() + 8 * i, static_cast<uint64_t>(revs[i]));
    TqMsgSetBody(m, body.empty() ? nullptr : body.data(), body.size());
    post(m);
  }

  // Drives both connections until pred holds; false after the time limit.
  bool pumpUntil(const std::function<bool()>& pred, uint32_t limitMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pumpOnce();
    }
    return true;
  }
  void pumpOnce() {
    TqMessage* m = nullptr;
    if (TqMQGetMsg(server_, &m, 2) == 0 && m) {
      TqReplServerProcessMessage(m);
      TqMsgFreeMessage(m);
    }
    m = nullptr;
    if (TqMQGetMsg(conn_, &m, 2) == 0 && m) {
      got.push_back(receivedOf(m));
      TqMsgFreeMessage(m);
    }
  }
  // Waits for n messages in all.
  bool waitCount(size_t n) {
    return pumpUntil([&] { return got.size() >= n; });
  }

  std::vector<Received> got;

 private:
  static void onReply(TqMessage* reply, void* user) {
    static_cast<ChannelClient*>(user)->got.push_back(receivedOf(reply));
  }

  TQMQ_CONN_HANDLE conn_ = 0;
  TQMQ_CONN_HANDLE server_;
  std::string serverAddress_;
  std::string address_;
};

inline const char* kClientScheme =
    "[dbscheme:cs]\ntable=rt\n[table:cs:rt]\nfield=id,i8,rt.id\nfield=rev,i8,rt.rev\n"
    "field=act,i8,rt.act\nfield=val,c20,rt.val\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n"
    "[dbscheme:bad]\ntable=rt\n[table:bad:rt]\nfield=id,i8,rt.id\nfield=rev,i8,rt.rev\n"
    "field=act,i8,rt.act\nfield=val,c10,rt.val\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n";

inline size_t registered() { return nm_TqReplServer::ReplServerLibrary::instance().registry().channels.size(); }

// A stream "S" bound over a SQLite table and a scripted client on the same router peer.
class StreamFixture : public ServerFixture {
 public:
  using Row = std::tuple<int64_t, int64_t, int64_t, std::string>;

 protected:
  // The stream "S" over a SQLite table rt with rows (id, rev, act, val).
  void bindStream(const std::vector<std::tuple<int64_t, int64_t, int64_t, std::string>>& rows,
                  const std::string& extraIni = "", bool iniOpen = false) {
    if (!iniOpen) openIni(replservertest::replSchemeIni() + kClientScheme + extraIni);
    connect();
    scheme_ = schemeFromIni("rs");
    db_ = openDb(scheme_, dbFile_);
    for (const auto& r : rows) insert(std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r));
    server_ = newServer();
    if (linkBufferKb_) {
      ASSERT_EQ(TqReplServerSetLrpcqLinkBufferSize(server_, linkBufferKb_), 0u);
    }
    ASSERT_EQ(TqReplServerBind(server_, "S", conn_, db_, scheme_), 0u) << ::testing::PrintToString(lines());
    client_ = std::make_unique<ChannelClient>(peer_->port(), conn_, node_);
  }
  std::string dbFile_ = "r.db";
  uint32_t linkBufferKb_ = 0;  // the fast link's buffer for the bind; 0 the default
  void insert(int64_t id, int64_t rev, int64_t act, const std::string& val) {
    std::string sql = "INSERT INTO rt VALUES (" + std::to_string(id) + "," + std::to_string(rev) +
                      "," + std::to_string(act) + ",'" + val + "','1.50','2020-01-02 03:04:05.006')";
    ASSERT_EQ(TqDBExecute(db_, sql.c_str()), 0u);
  }
  // OPEN of a stream and SCHEME on protocol version; the channel id.
  uint64_t openChannel(uint32_t version, const char* clientScheme = "cs", const char* stream = "S") {
    size_t before = client_->got.size();
    client_->open(stream, version);
    EXPECT_TRUE(client_->waitCount(before + 1));
    const Received& ans = client_->got.back();
    EXPECT_EQ(ans.type, nm_TqReplWire::OPEN_ANS);
    uint64_t id = ans.chan.id;
    client_->scheme(id, schemeFromIni(clientScheme));
    EXPECT_TRUE(client_->waitCount(before + 2));
    return id;
  }
  // Messages of a type received from index from on.
  std::vector<Received> ofType(uint32_t type, size_t from = 0) {
    std::vector<Received> out;
    for (size_t i = from; i < client_->got.size(); ++i)
      if (client_->got[i].type == type) out.push_back(client_->got[i]);
    return out;
  }

  TqDBScheme* scheme_ = nullptr;
  TqDBConnection* db_ = nullptr;
  TqReplServerHandle server_ = nullptr;
  std::unique_ptr<ChannelClient> client_;
};

}  // namespace replservertest
