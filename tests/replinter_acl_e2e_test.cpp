// The intermediary's local ACL (acl_mode 2) on a real two-node tree: the stream manager of this
// process, connected to the root R, publishes an in-stream's store (a SQLite file) through its
// out-stream once the in-stream is online; a client datastream on R opens it, one on the node C
// below R is refused by the replication server, since only R's node holds the right "open".
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "testing/log_capture.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"
#include "tools/replinter/stream_man.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

constexpr auto kLimit = 60s;  // generous: never a speed assertion

// The notifications a client datastream got: code and the reason its body holds.
struct Notes {
  std::vector<std::pair<uint32_t, uint32_t>> got;
  bool has(uint32_t code, uint32_t reason) const {
    for (const auto& n : got)
      if (n.first == code && n.second == reason) return true;
    return false;
  }
};

TqErr callback(TqDBRecord*, size_t, TqMessage* msg, void* user) {
  if (!msg) return 0;
  uint32_t code = 0, reason = 0;
  TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
  const void* body = nullptr;
  size_t size = 0;
  if (TqMsgGetBody(msg, &body, &size) == 0 && body && size == 4) std::memcpy(&reason, body, 4);
  static_cast<Notes*>(user)->got.emplace_back(code, reason);
  return 0;
}

TQMQ_CONN_HANDLE connect(RouterTree::Node& node, const char* app) {
  TQMQ_CONN_HANDLE conn = 0;
  EXPECT_EQ(TqMQCreateConnection(&conn), 0u);
  int fatal = 0;
  TqErr rc = 1;
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while ((rc = TqMQConnectEx(conn, node.tcp(app).c_str(), 5000, &fatal)) != 0 &&
         std::chrono::steady_clock::now() < end)
    TqMQDisconnect(conn);
  EXPECT_EQ(rc, 0u) << app;
  return conn;
}

TEST(ReplInterLocalACL, OnlyClientsOfTheOwnNodeOpenTheOutStreams) {
  tqtest::LogCapture log;
  tqtest::TempDir dir("replinteracl");
  RouterTree tree(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir.path());
  RouterTree::Node& r = tree.addRoot("R");
  RouterTree::Node& c = tree.addServer("C", "R");
  ASSERT_TRUE(tree.start(r));
  ASSERT_TRUE(RouterTree::waitForLog(r, "Nodename '" + r.name + "' set", kLimit)) << r.log();
  ASSERT_TRUE(tree.startAuthServer());
  ASSERT_TRUE(tree.start(c));
  ASSERT_TRUE(RouterTree::waitForLog(r, "lrpcq server 'TqRepl_FastLink_" + r.name + "'", kLimit));
  ASSERT_TRUE(RouterTree::waitForLog(c, "lrpcq server 'TqRepl_FastLink_" + c.name + "'", kLimit));
  ASSERT_EQ(TqMQStartup(), 0u);
  ASSERT_EQ(TqDBStartup(), 0u);
  ASSERT_EQ(TqReplServerStartup(), 0u);
  ASSERT_EQ(TqReplStartup(), 0u);

  const std::string store = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + dir.file("s.db");
  ASSERT_EQ(TqIniOpen(dir.write("inter.ini",
                                "[streams]\nacl_mode=2\nstream=S;;" + store +
                                    "\n[stream:S]\nstream=LocalOut\n"
                                    "[dbscheme:rs]\ntable=rt\n[table:rs:rt]\nfield=id,i8,rt.id\n"
                                    "field=rev,i8,rt.rev\nfield=act,i8,rt.act\n"
                                    "field=val,c20,rt.val\nindex=ix_id,unique,id\n"
                                    "index=ix_rev,unique,rev\n")
                          .c_str()),
            0u);
  TQMQ_CONN_HANDLE inter = connect(r, "Inter");
  TQMQ_CONN_HANDLE near = connect(r, "Near");
  TQMQ_CONN_HANDLE far = connect(c, "Far");
  TqReplStream* nearStream = nullptr;
  TqReplStream* farStream = nullptr;
  {
    auto man = std::make_unique<nm_TqReplInter::CStreamMan>();
    ASSERT_EQ(man->LoadFromIni(500), 0u) << ::testing::PrintToString(log.lines());
    nm_TqReplInter::CStream& in = *man->Streams()[0];
    // The upstream is not part of this test: the in-stream is never opened, the worker's tick
    // only hands the manager its router connection.
    in.SetState(0);
    man->OnTick(inter);
    // The store as the scheme negotiation leaves it; then the in-stream goes online.
    TqDBScheme* scheme = nullptr;
    ASSERT_EQ(TqSchemeCreateSchemeFromIni(&scheme, "rs"), 0u);
    ASSERT_EQ(in.Storage()->Recreate(scheme, false), 0u) << ::testing::PrintToString(log.lines());
    TqSchemeFreeScheme(scheme);
    man->ApplyACLMode(&in);
    nm_TqReplInter::OutStreamBind& out = *in.OutStreams()[0];
    ASSERT_EQ(out.Context().State(), nm_TqReplInter::BindState::ClosedHasACL)
        << ::testing::PrintToString(log.lines());
    ASSERT_EQ(out.Snap2Online(inter, in.Storage()), 0u) << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(out.Bound());

    // The worker's loop and both clients' loops, until the check holds.
    auto run = [&](const std::function<bool()>& done) {
      const auto end = std::chrono::steady_clock::now() + kLimit;
      while (!done() && std::chrono::steady_clock::now() < end) {
        TqMessage* msg = nullptr;
        if (TqMQGetMsg(inter, &msg, 5) == 0 && msg) {
          TqReplServerProcessMessage(msg);
          TqMsgFreeMessage(msg);
        }
        TqReplServerProcessMessage(nullptr);
        for (TQMQ_CONN_HANDLE client : {near, far}) {
          msg = nullptr;
          if (TqMQGetMsg(client, &msg, 5) == 0) {
            TqReplProcessMessage(client, msg);
            TqMsgFreeMessage(msg);
          }
          TqReplProcessMessage(client, nullptr);
        }
      }
      return done();
    };
    ASSERT_TRUE(run([&] {
      char address[257] = "";
      size_t size = sizeof address;
      return TqMQServiceResolve(far, "LocalOut", address, &size, nullptr, 0) == 0;
    })) << c.log();

    Notes nearNotes, farNotes;
    ASSERT_EQ(TqReplCreateDatastream(&nearStream), 0u);
    ASSERT_EQ(TqReplCreateDatastream(&farStream), 0u);
    ASSERT_EQ(TqReplOpenDatastream(nearStream, near, "LocalOut", TQREPL_OPEN_ONLINE, &callback,
                                   &nearNotes, nullptr, nullptr, 0),
              0u);
    ASSERT_EQ(TqReplOpenDatastream(farStream, far, "LocalOut", TQREPL_OPEN_ONLINE, &callback,
                                   &farNotes, nullptr, nullptr, 0),
              0u);
    auto state = [](TqReplStream* s) {
      int32_t v = -1;
      TqReplGetDatastreamState(s, &v);
      return v;
    };
    EXPECT_TRUE(run([&] {
      return state(nearStream) == TQREPL_STATE_ONLINE &&
             farNotes.has(TQREPL_CLIENT_NOTIF_OPEN_REJECTED, TQERR_REPL_ACCESS_DENIED);
    })) << state(nearStream) << " " << state(farStream) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(nearNotes.has(TQREPL_CLIENT_NOTIF_OPEN_REJECTED, TQERR_REPL_ACCESS_DENIED));
    EXPECT_TRUE(log.has({"access denied datatream LocalOut appname " + c.name + ".Far"}))
        << ::testing::PrintToString(log.lines());

    TqReplCloseDatastream(nearStream);
    TqReplCloseDatastream(farStream);
    man->CloseAll(true);
    man->Clear();
  }
  TqReplFreeDatastream(nearStream);
  TqReplFreeDatastream(farStream);
  for (TQMQ_CONN_HANDLE conn : {far, near, inter}) TqMQFreeConnection(conn);
  TqIniClose();
  TqReplCleanup();
  TqReplServerCleanup();
  TqDBCleanup();
  TqMQCleanup();
  tree.stopAll();
}

}  // namespace
