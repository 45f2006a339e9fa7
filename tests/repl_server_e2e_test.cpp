// The replication server library against a real router: a one-node tree whose service directory
// and replica module take the stream that a program of this process binds over a SQLite file.
// The router accepts the fast link's greeting, another program resolves the stream name to the
// publisher, and the unbind withdraws both.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "TqDB.h"
#include "TqReplServer.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

constexpr auto kLimit = 60s;  // generous: never a speed assertion

class ReplServerOnRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TqMQStartup(), 0u);
    ASSERT_EQ(TqReplServerStartup(), 0u);
    tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, "", dir_.path());
    tree_->addRoot(node_);
    ASSERT_TRUE(tree_->start(root()));
    ASSERT_TRUE(RouterTree::waitForLog(root(), "Nodename '" + root().name + "' set", kLimit))
        << root().log();
    ASSERT_TRUE(RouterTree::waitForLog(root(), "lrpcq server 'TqRepl_FastLink_" + root().name + "'",
                                       kLimit))
        << root().log();
    publisher_ = connect("ReplPub");
    reader_ = connect("Reader");
  }
  void TearDown() override {
    if (server_) TqReplServerFreeHandle(server_);
    if (db_) TqDBCloseConnection(db_);
    TqSchemeFreeScheme(scheme_);
    if (publisher_) TqMQFreeConnection(publisher_);
    if (reader_) TqMQFreeConnection(reader_);
    if (tree_) tree_->stopAll();
    TqReplServerCleanup();
    TqMQCleanup();
  }
  RouterTree::Node& root() { return tree_->node(node_); }
  TQMQ_CONN_HANDLE connect(const std::string& app) {
    TQMQ_CONN_HANDLE conn = 0;
    EXPECT_EQ(TqMQCreateConnection(&conn), 0u);
    int fatal = 0;
    TqErr rc = 1;
    tqtest::waitUntil([&] { return (rc = TqMQConnectEx(conn, root().tcp(app).c_str(), 5000, &fatal)) == 0; },
                      kLimit);
    EXPECT_EQ(rc, 0u) << app;
    return conn;
  }
  std::string resolve(const char* service) {
    char address[257] = "";
    size_t size = sizeof address;
    TqErr e = TqMQServiceResolve(reader_, service, address, &size, nullptr, 0);
    return e == 0 ? std::string(address) : "error " + std::to_string(e);
  }

  tqtest::TempDir dir_{"tqreplsrve2e"};
  const std::string node_ = "RSE";
  std::unique_ptr<RouterTree> tree_;
  TQMQ_CONN_HANDLE publisher_ = 0;
  TQMQ_CONN_HANDLE reader_ = 0;
  TqDBScheme* scheme_ = nullptr;
  TqDBConnection* db_ = nullptr;
  TqReplServerHandle server_ = nullptr;
};

TEST_F(ReplServerOnRouter, BoundStreamIsAServiceWithAFastLink) {
  std::string ini = dir_.write(
      "s.ini",
      "[dbscheme:rs]\ntable=rt\n[table:rs:rt]\nfield=id,i8,rt.id\nfield=rev,i8,rt.rev\n"
      "field=act,i8,rt.act\nfield=val,c20,rt.val\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n");
  ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), "rs"), 0u);
  std::string connect = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;") + dir_.write("db.ini", "") +
                        ";" + dir_.file("r.db");
  ASSERT_EQ(TqDBOpenConnection(scheme_, connect.c_str(), &db_), 0u);
  ASSERT_EQ(TqDBExecute(db_, "CREATE TABLE rt (id bigint, rev bigint, act bigint, val varchar(20))"),
            0u);

  EXPECT_NE(resolve("E2EStream"), root().name + ".ReplPub");
  ASSERT_EQ(TqReplServerCreateHandle(&server_), 0u);
  ASSERT_EQ(TqReplServerBind(server_, "E2EStream", publisher_, db_, nullptr), 0u) << root().log();
  // The replica module took the greeting: it reads the channel of this application.
  EXPECT_TRUE(RouterTree::waitForLog(root(), "channelName 'ReplPub'", kLimit)) << root().log();
  EXPECT_EQ(resolve("E2EStream"), root().name + ".ReplPub");

  EXPECT_EQ(TqReplServerUnbind(server_), 0u);
  EXPECT_TRUE(RouterTree::waitForLog(root(), "Channel destroyed", kLimit)) << root().log();
  EXPECT_NE(resolve("E2EStream"), root().name + ".ReplPub");
}

}  // namespace
