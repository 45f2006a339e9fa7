// Binds over a SQLite file database and the router peer: the section keys, the choice of the
// schemes, the checks of a bind, the fast-link connect and its greeting, and what an unbind,
// a second bind and a life-number change leave behind.
#include <gtest/gtest.h>

#include <string>

#include "TqReplServer.h"
#include "repl/server/repl_server.h"
#include "repl/server/testing/server_fixture.h"

namespace {

using nm_TqReplServer::CReplServer;
using replservertest::replSchemeIni;

CReplServer* object(TqReplServerHandle s) { return reinterpret_cast<CReplServer*>(s); }

uint32_t lifeNumOf(TqDBScheme* scheme) {
  uint32_t n = 0;
  EXPECT_EQ(TqSchemeGetLifeNum(scheme, &n), 0u);
  return n;
}

class ReplServerBind : public replservertest::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    openIni(replSchemeIni("rs") + replSchemeIni("rs7", 7) + replSchemeIni("rs3", 3) +
            replSchemeIni("rsnu", 0, "i8", "ix_rev,rev") + replSchemeIni("rsi4", 0, "i4") +
            // a view over a table that the data source lacks
            "[dbscheme:rsv]\ntable=rt\nview=vx\n"
            "[table:rsv:rt]\nfield=id,i8,rt.id\nfield=rev,i8,rt.rev\nfield=act,i8,rt.act\n"
            "index=ix_id,unique,id\nindex=ix_rev,unique,rev\n"
            "[view:rsv:vx]\nfield=id,i8,zz.id\nfield=rev,i8,zz.rev\nfield=act,i8,zz.act\n"
            "primary_table=zz\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n"
            "[repl:plain]\nname=S1\n"
            "[repl:noname]\nscheme=rs\n"
            "[repl:empty]\nname=\n"
            "[repl:life]\nname=S2\nscheme=rs3\n"
            "[repl:snap]\nname=S3\nsnapshot_size=1\n"
            "[repl:view]\nname=S8\nfilterscheme=rsv\n"
            "[repl:full]\nname=S9\nmsg_max_size=8\nmax_unacked_size=16\ncompression_type=2\n"
            "snapshot_timeout=10\ntoken_id=tok\nlrpcq_link_buffer_size=64\n"
            "[repl:negmsg]\nname=S4\nmsg_max_size=-1\n"
            "[repl:bigunacked]\nname=S5\nmax_unacked_size=4194304\n"
            "[repl:negsnap]\nname=S6\nsnapshot_size=-2\n"
            "[repl:negbuf]\nname=S7\nlrpcq_link_buffer_size=-1\n"
            "[repl:bigbuf]\nname=S7\nlrpcq_link_buffer_size=4194304\n");
  }
  TqDBConnection* db(const char* scheme = "rs", const std::string& file = "r.db") {
    return openDb(schemeFromIni(scheme), file);
  }
};

TEST_F(ReplServerBind, SectionKeysAndTheirChecks) {
  connect();
  TqDBConnection* d = db();
  struct {
    const char* section;
    TqErr result;
  } refused[] = {
      {"noname", 2},     {"empty", 2},    {"missing", 2},   {"negmsg", 23},
      {"bigunacked", 23}, {"negsnap", 23}, {"negbuf", 23},   {"bigbuf", 23},
  };
  for (auto c : refused) {
    TqReplServerHandle s = newServer();
    EXPECT_EQ(TqReplServerBindFromSection(s, conn_, d, c.section), c.result) << c.section;
    EXPECT_FALSE(object(s)->bound()) << c.section;
  }
  EXPECT_EQ(registrations(), 0u);  // nothing was announced
  TqReplServerHandle s = newServer();
  EXPECT_EQ(TqReplServerBindFromSection(s, conn_, d, std::string(123, 's').c_str()), 2u);
  EXPECT_EQ(TqReplServerBindFromSection(s, conn_, nullptr, "plain"), 2u);
  EXPECT_EQ(TqReplServerBindFromSectionWithDSInt(s, conn_, nullptr, "plain", 0), 2u);

  ASSERT_EQ(TqReplServerBindFromSection(s, conn_, d, "full"), 0u);
  CReplServer* server = object(s);
  EXPECT_EQ(server->streamName(), "S9");
  EXPECT_EQ(server->nodeName(), node_);
  EXPECT_EQ(server->limits.maxMsgSize, 8u * 1024);
  EXPECT_EQ(server->limits.maxUnackedSize, 16u * 1024);
  EXPECT_EQ(server->limits.compressionType, 2);
  EXPECT_EQ(server->limits.snapshotComposeTimeout, 1000u);  // below 50 ms
  EXPECT_EQ(server->limits.snapshotLimitOn, 0u);
  EXPECT_EQ(server->token, "tok");
  EXPECT_EQ(server->fastLinkBufferSize, 65536u);
  EXPECT_EQ(registrations(), 1u);
}

TEST_F(ReplServerBind, SchemesChosenAndChecked) {
  connect();
  TqDBConnection* d = db();
  TqDBScheme* dsScheme = nullptr;
  ASSERT_EQ(TqDBGetSchemeFromConnection(d, &dsScheme), 0u);

  // No scheme keys: both schemes are the data source's object.
  TqReplServerHandle plain = newServer();
  ASSERT_EQ(TqReplServerBindFromSection(plain, conn_, d, "plain"), 0u);
  EXPECT_EQ(object(plain)->scheme(), dsScheme);
  EXPECT_EQ(object(plain)->filterScheme(), dsScheme);
  EXPECT_EQ(object(plain)->limits.maxMsgSize, 65536u);  // the section's defaults
  EXPECT_EQ(object(plain)->limits.maxUnackedSize, 262144u);
  // Every item of the filter scheme has its index and scratch record; rt and rv both read rt.
  const auto& byName = object(plain)->streamTablesByName();
  ASSERT_EQ(byName.count("rt"), 1u);
  EXPECT_EQ(byName.at("rt").size(), 2u);
  EXPECT_EQ(object(plain)->tableIndexByName().at("rv"), 1);
  ASSERT_EQ(object(plain)->scratchRecords().size(), 2u);
  EXPECT_EQ(object(plain)->scratchRecords()[0].sizes(),
            (std::vector<uint32_t>{8, 8, 8, 21, 7, 10}));  // i8 x3, c20, d10.2, t
  TqSchemeFreeScheme(dsScheme);

  // Only a filter scheme: the server scheme is the filter scheme; its view reads a table the
  // data source lacks.
  TqReplServerHandle view = newServer();
  EXPECT_EQ(TqReplServerBindFromSection(view, conn_, d, "view"), TQERR_DB_NO_SUCH_ITEM);
  EXPECT_FALSE(object(view)->bound());

  // Schemes that cannot be published.
  struct {
    const char* scheme;
    TqErr result;
    const char* log;
  } cases[] = {
      {"rsnu", TQERR_REPL_WRONG_SCHEME, "Wrong REVISION index contents"},
      {"rsi4", TQERR_REPL_WRONG_SCHEME, nullptr},
  };
  for (auto c : cases) {
    TqReplServerHandle s = newServer();
    EXPECT_EQ(TqReplServerBind(s, "Bad", conn_, db(c.scheme, std::string(c.scheme) + ".db"), nullptr),
              c.result)
        << c.scheme;
    if (c.log) {
      EXPECT_TRUE(logged({c.log, "not unique"})) << ::testing::PrintToString(lines());
    }
    EXPECT_FALSE(object(s)->bound());
  }
  EXPECT_EQ(withdrawals(), 3u);  // each failed bind withdrew its service
}

TEST_F(ReplServerBind, LifeNumberOfTheDataSource) {
  connect();
  TqDBConnection* d7 = db("rs7", "r7.db");
  TqReplServerHandle s = newServer();
  EXPECT_EQ(TqReplServerBindFromSection2(s, conn_, d7, "life", 0), TQERR_REPL_LIFE_NUMBER_MISMATCH);
  EXPECT_FALSE(object(s)->bound());
  ASSERT_EQ(TqReplServerBindFromSection2(s, conn_, d7, "life", 1), 0u);
  EXPECT_EQ(lifeNumOf(object(s)->scheme()), 7u);
  EXPECT_EQ(object(s)->lifeNum(), 7u);

  // A new life number: both schemes, the statistic; the data source's scheme stays.
  EXPECT_EQ(TqReplServerSetLifeNum(s, 9), 0u);
  EXPECT_EQ(lifeNumOf(object(s)->scheme()), 9u);
  EXPECT_EQ(lifeNumOf(object(s)->filterScheme()), 9u);
  EXPECT_EQ(object(s)->lifeNum(), 9u);
  TqDBScheme* dsScheme = nullptr;
  ASSERT_EQ(TqDBGetSchemeFromConnection(d7, &dsScheme), 0u);
  EXPECT_EQ(lifeNumOf(dsScheme), 7u);
  TqSchemeFreeScheme(dsScheme);

  TqReplServerHandle same = newServer();
  ASSERT_EQ(TqReplServerBind(same, "Same", conn_, d7, nullptr), 0u);
  ASSERT_EQ(object(same)->scheme(), object(same)->filterScheme());
  EXPECT_EQ(TqReplServerSetLifeNum(same, 11), 0u);
  EXPECT_EQ(object(same)->scheme(), object(same)->filterScheme());  // still one object
  EXPECT_EQ(lifeNumOf(object(same)->scheme()), 11u);
}

TEST_F(ReplServerBind, LimitsAndSnapshotName) {
  connect();
  TqDBConnection* d = db();
  TqReplServerHandle s = newServer();
  ASSERT_EQ(TqReplServerBindFromSection(s, conn_, d, "snap"), 0u);
  EXPECT_EQ(object(s)->limits.snapshotLimitOn, 1u);
  EXPECT_EQ(object(s)->limits.snapshotLimit, 1024);
  EXPECT_EQ(object(s)->limits.snapshotServerName, "S3_SNAPSHOT");
  EXPECT_EQ(object(s)->limits.maxMsgSize, 65536u);

  TqReplServerHandle two = newServer();
  ASSERT_EQ(TqReplServerBind2(two, "Two", conn_, d, nullptr, nullptr), 0u);
  EXPECT_EQ(object(two)->limits.maxMsgSize, 131072u);
  EXPECT_EQ(object(two)->limits.maxUnackedSize, 524288u);

  // The DB data source is the handle given, another connection to the file is not.
  EXPECT_TRUE(object(two)->dataSource()->IsSameSource(d));
  TqDBConnection* other = db("rs", "r.db");
  EXPECT_FALSE(object(two)->dataSource()->IsSameSource(other));
}

TEST_F(ReplServerBind, SecondBindsChangeNothing) {
  connect();
  TqDBConnection* d = db();
  TqReplServerHandle first = newServer();
  ASSERT_EQ(TqReplServerBind(first, "Dup", conn_, d, nullptr), 0u);
  EXPECT_EQ(TqReplServerBind(first, "Other", conn_, d, nullptr), TQERR_REPL_WRONG_STATE);
  EXPECT_EQ(object(first)->streamName(), "Dup");

  TqReplServerHandle second = newServer();
  EXPECT_EQ(TqReplServerBind(second, "Dup", conn_, d, nullptr), TQERR_COMMON_ALREADY_DEFINED);
  EXPECT_FALSE(object(second)->bound());
  EXPECT_EQ(registrations(), 1u);  // the first registration stands
  EXPECT_EQ(withdrawals(), 0u);

  ITqReplDS* ds = object(first)->dataSource();
  EXPECT_EQ(TqReplServerBindWithDSInt(nullptr, "N", conn_, ds, nullptr, nullptr), 2u);
  EXPECT_EQ(TqReplServerBindWithDSInt(second, nullptr, conn_, ds, nullptr, nullptr), 2u);
  EXPECT_EQ(TqReplServerBindWithDSInt(second, "", conn_, ds, nullptr, nullptr), 2u);
  EXPECT_EQ(TqReplServerBindWithDSInt(second, "N", 0, ds, nullptr, nullptr), 2u);
  EXPECT_EQ(TqReplServerBindWithDSInt(second, "N", conn_, nullptr, nullptr, nullptr), 2u);
  EXPECT_EQ(TqReplServerBind2(second, "N", conn_, nullptr, nullptr, nullptr), 2u);

  // The name is free again once the first server went, and a bound server that is freed
  // withdraws its stream first.
  EXPECT_EQ(TqReplServerFreeHandle(first), 0u);
  servers_.erase(servers_.begin());
  EXPECT_EQ(withdrawals(), 1u);
  EXPECT_EQ(TqReplServerBind(second, "Dup", conn_, d, nullptr), 0u);
}

TEST_F(ReplServerBind, FastLinkGreetingAndDisconnect) {
  connect();
  TqDBConnection* d = db();
  TqReplServerHandle s = newServer();
  ASSERT_EQ(TqReplServerBind(s, "Fast", conn_, d, nullptr), 0u);
  EXPECT_EQ(object(s)->fastLink().serverName(), "TqRepl_FastLink_" + node_);
  std::vector<std::string> packets = fastLink_->waitPackets(2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], std::string("ReplSrv", 8));  // with its NUL
  EXPECT_EQ(packets[1], std::string("\x0c\x00\x00\x00", 4));
  EXPECT_TRUE(logged({"Successfully connected to lrpcq-server 'TqRepl_FastLink_" + node_ + "'"}));

  EXPECT_NE(object(s)->statistics().handle(), nullptr);
  EXPECT_EQ(TqReplServerUnbind(s), 0u);
  EXPECT_EQ(object(s)->statistics().handle(), nullptr);
  EXPECT_TRUE(logged({"Disconnected from lrpcq-server 'TqRepl_FastLink_" + node_ + "'"}));
  EXPECT_TRUE(fastLink_->waitClosed());
  EXPECT_EQ(withdrawals(), 1u);
  EXPECT_EQ(object(s)->dataSource(), nullptr);
  EXPECT_EQ(TqReplServerUnbind(s), 0u);  // an unbound server: nothing to do
  EXPECT_EQ(withdrawals(), 1u);
  EXPECT_EQ(TqReplServerReconnectClients(s, 1), 0u);

  // A statistics module that the registry no longer knows: the unbind says so and goes on.
  ASSERT_EQ(TqReplServerBind(s, "Fast", conn_, d, nullptr), 0u);
  ASSERT_EQ(TqMQStatUnregisterModule(object(s)->statistics().handle()), 0u);
  EXPECT_EQ(TqReplServerUnbind(s), 0u);
  EXPECT_TRUE(logged({"Cannot unregister statistics module"}));
  EXPECT_EQ(withdrawals(), 2u);
  EXPECT_EQ(object(s)->dataSource(), nullptr);
}

TEST_F(ReplServerBind, NoFastLinkServerFailsTheBind) {
  connect(false);
  TqDBConnection* d = db();
  TqReplServerHandle s = newServer();
  EXPECT_EQ(TqReplServerBind(s, "Slow", conn_, d, nullptr), TQERR_LRPCQ_NO_SERVER);
  EXPECT_TRUE(logged({"Couldn't connect to lrpcq-server 'TqRepl_FastLink_" + node_ + "'"}));
  EXPECT_FALSE(object(s)->bound());
  EXPECT_EQ(object(s)->statistics().handle(), nullptr);
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(withdrawals(), 1u);
}

}  // namespace
