/*
 * Tests how createConnectionFromString chooses between registered factories and the built-in
 * makers, swapping the three makers for recording stubs in a fixture that restores the previous
 * ones afterwards. One table-driven test covers transport and policy choice; the others cover
 * registration rules, exact-name lookup, unregistration, the release of failed or wrong-version
 * objects, and the masking of the string in the creation log. The tests communicate through global
 * counters and records that each check resets before use.
 */
#include "core/mq/conn_factory.h"

#include <gtest/gtest.h>

#include "core/mq/conn_string.h"
#include "core/testing/mq.h"

namespace {

using namespace mqtest;

// The built-in makers, recording which kind was asked for.
BuiltinConnection g_lastKind;
// Reset for each case; failing cases expect 0, which shows argument errors are found before any
// maker runs.
int g_made = 0;
// One instantiation per kind, so g_lastKind tells which slot createConnection chose.
template <BuiltinConnection kind>
TqErr recordingMaker(uint64_t connId, IMQConnection** out) {
  g_lastKind = kind;
  ++g_made;
  *out = new ScriptedConnection<CBaseMqConnectionNoLock>(connId, std::make_shared<Link>());
  return TQERR_OK;
}

class BuiltinMakers : public ::testing::Test {
 protected:
  // saved_ indices follow the enum order used in TearDown.
  void SetUp() override {
    saved_[0] = setBuiltinConnectionMaker(BuiltinConnection::Tcp,
                                          recordingMaker<BuiltinConnection::Tcp>);
    saved_[1] = setBuiltinConnectionMaker(BuiltinConnection::LrpcqNoLock,
                                          recordingMaker<BuiltinConnection::LrpcqNoLock>);
    saved_[2] = setBuiltinConnectionMaker(BuiltinConnection::LrpcqLock,
                                          recordingMaker<BuiltinConnection::LrpcqLock>);
  }
  // Also restores the Tcp slot that the test body sets to null.
  void TearDown() override {
    setBuiltinConnectionMaker(BuiltinConnection::Tcp, saved_[0]);
    setBuiltinConnectionMaker(BuiltinConnection::LrpcqNoLock, saved_[1]);
    setBuiltinConnectionMaker(BuiltinConnection::LrpcqLock, saved_[2]);
  }
  BuiltinConnectionMaker saved_[3];
};

TEST_F(BuiltinMakers, TransportAndPolicyChoice) {
  // Among the cases below, the comma separator works like ';', "PORT=4001 ;LRPCQ_PORT=" has an
  // empty LRPCQ_PORT that counts as absent, "CONNFACTORY=default" falls back to the built-in
  // choice, and the policy value is matched without case.
  struct Case {
    const char* text;
    TqErr result;
    BuiltinConnection kind;
  } cases[] = {
      {"APPNAME=a,LRPCQ_PORT=3", 0, BuiltinConnection::LrpcqNoLock},
      {"APPNAME=a;LRPCQ_PORT=3;THREAD_POLICY=NOLOCK", 0, BuiltinConnection::LrpcqNoLock},
      {"APPNAME=a;LRPCQ_PORT=3;THREAD_POLICY=lock", 0, BuiltinConnection::LrpcqLock},
      {"APPNAME=a;PORT=4001;THREAD_POLICY=NOLOCK", 0, BuiltinConnection::Tcp},  // warned only
      {"APPNAME=a;PORT=4001 ;LRPCQ_PORT=", 0, BuiltinConnection::Tcp},
      {"APPNAME=a;CONNFACTORY=default;PORT=1", 0, BuiltinConnection::Tcp},
      {"APPNAME=a;LRPCQ_PORT=3;THREAD_POLICY=SHARED", TQERR_COMMON_WRONG_ARGUMENTS, {}},
      {"APPNAME=a;PORT=1;LRPCQ_PORT=2", TQERR_COMMON_WRONG_ARGUMENTS, {}},
      {"APPNAME=a", TQERR_COMMON_WRONG_ARGUMENTS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g_made = 0;
    IMQConnection* conn = nullptr;
    // Connection id 3 is passed to every case; the recording maker forwards it to the object.
    EXPECT_EQ(createConnectionFromString(&conn, c.text, 3), c.result);
    if (c.result == 0) {
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(g_lastKind, c.kind);
      conn->Release();
    } else {
      // On failure createConnection leaves *out untouched, so it is still the null set before the
      // call.
      EXPECT_EQ(conn, nullptr);
      EXPECT_EQ(g_made, 0);
    }
  }
  // A transport that has not registered its maker.
  setBuiltinConnectionMaker(BuiltinConnection::Tcp, nullptr);
  IMQConnection* conn = nullptr;
  // With the Tcp slot empty, makeBuiltin reports NOT_IMPLEMENTED instead of making an object.
  EXPECT_EQ(createConnectionFromString(&conn, "APPNAME=a;PORT=1", 3),
            TQERR_COMMON_NOT_IMPLEMENTED);
  // The null out pointer is rejected before the lock is taken or the string is read.
  EXPECT_EQ(createConnectionFromString(nullptr, "APPNAME=a;PORT=1", 3),
            TQERR_COMMON_WRONG_ARGUMENTS);
}

// Factories of the registry tests.
int g_factoryCalls = 0;
uint64_t g_factoryConnId = 0;
std::string g_factoryString;
// Records the id and the string it was given, so the test can check what createConnection
// forwards.
TqErr goodFactory(uint64_t connId, const char* s, IMQConnection** out) {
  ++g_factoryCalls;
  g_factoryConnId = connId;
  g_factoryString = s;
  *out = new ScriptedConnection<CBaseMqConnectionLock>(connId, std::make_shared<Link>());
  return TQERR_OK;
}
// Atomic count of destroyed CountedConnection objects, including the VersionTwo subclass.
std::atomic<int> g_released{0};
struct CountedConnection : ScriptedConnection<CBaseMqConnectionNoLock> {
  using ScriptedConnection::ScriptedConnection;
  ~CountedConnection() override { ++g_released; }
};
// Returns an error yet still hands back an object, which createConnection must release.
TqErr failingFactory(uint64_t connId, const char*, IMQConnection** out) {
  *out = new CountedConnection(connId, std::make_shared<Link>());
  return TQERR_MQ_ACCESS_DENY;
}
struct VersionTwo : CountedConnection {
  using CountedConnection::CountedConnection;
  // Any version other than 1 makes createConnection release the object and fail.
  int32_t GetVersion() override { return 2; }
};
TqErr versionTwoFactory(uint64_t connId, const char*, IMQConnection** out) {
  *out = new VersionTwo(connId, std::make_shared<Link>());
  return TQERR_OK;
}

TEST(ConnFactory, Registry) {
  EXPECT_EQ(TqMQRegisterConnectionFactory(nullptr, goodFactory), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMQRegisterConnectionFactory("x", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  // Lower-case "default" is refused as well, since the reserved-name check ignores case.
  EXPECT_EQ(TqMQRegisterConnectionFactory("default", goodFactory), TQERR_COMMON_ALREADY_DEFINED);
  ASSERT_EQ(TqMQRegisterConnectionFactory("Mine", goodFactory), 0u);
  EXPECT_EQ(TqMQRegisterConnectionFactory("Mine", goodFactory), TQERR_COMMON_ALREADY_DEFINED);

  IMQConnection* conn = nullptr;
  g_factoryCalls = 0;
  EXPECT_EQ(createConnectionFromString(&conn, "APPNAME=a;CONNFACTORY=mine", 9),
            TQERR_COMMON_WRONG_ARGUMENTS);  // names are exact
  EXPECT_EQ(g_factoryCalls, 0);
  // The success path forwards connection id 9 and the unchanged string, HOST included.
  ASSERT_EQ(createConnectionFromString(&conn, "APPNAME=a;CONNFACTORY=Mine;HOST=h", 9), 0u);
  EXPECT_EQ(g_factoryCalls, 1);
  EXPECT_EQ(g_factoryConnId, 9u);
  EXPECT_EQ(g_factoryString, "APPNAME=a;CONNFACTORY=Mine;HOST=h");
  EXPECT_EQ(conn->GetVersion(), 1);
  conn->Release();

  EXPECT_EQ(TqMQUnRegisterConnectionFactory("Mine"), 0u);
  // Unregistering a name that is already gone still succeeds.
  EXPECT_EQ(TqMQUnRegisterConnectionFactory("Mine"), 0u);
  EXPECT_EQ(TqMQUnRegisterConnectionFactory(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  conn = nullptr;
  // After unregistration the name is unknown, so the call fails with wrong arguments and leaves
  // conn null.
  EXPECT_EQ(createConnectionFromString(&conn, "APPNAME=a;CONNFACTORY=Mine", 9),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(conn, nullptr);
}

TEST(ConnFactory, FailedOrWrongObjectsAreReleased) {
  ASSERT_EQ(TqMQRegisterConnectionFactory("Failing", failingFactory), 0u);
  ASSERT_EQ(TqMQRegisterConnectionFactory("V2", versionTwoFactory), 0u);
  g_released = 0;
  IMQConnection* conn = nullptr;
  EXPECT_EQ(createConnectionFromString(&conn, "APPNAME=a;CONNFACTORY=Failing", 1),
            TQERR_MQ_ACCESS_DENY);
  EXPECT_EQ(createConnectionFromString(&conn, "APPNAME=a;CONNFACTORY=V2", 1),
            TQERR_COMMON_INVALID_INTERFACE_VERSION);
  EXPECT_EQ(conn, nullptr);
  // A count of 2 shows that both rejected objects, the failing factory's and the version-2 one,
  // were destroyed.
  EXPECT_EQ(g_released, 2);
  TqMQUnRegisterConnectionFactory("Failing");
  TqMQUnRegisterConnectionFactory("V2");
}

// splitConnectEx2Keys first strips TIMEOUT and LOCALTIMEOUT, so the string passed on keeps
// APPNAME, CONNFACTORY and PASSWORD, and the log then shows PASSWORD as ***.
TEST(ConnFactory, CreationLogShowsTheStringWithoutSecretsOrConnectKeys) {
  LogCapture log;
  ASSERT_EQ(TqMQRegisterConnectionFactory("Logged", goodFactory), 0u);
  ConnectEx2Keys keys;
  splitConnectEx2Keys("APPNAME=a;TIMEOUT=0;CONNFACTORY=Logged;PASSWORD=s3cret;LOCALTIMEOUT=9",
                      &keys);
  IMQConnection* conn = nullptr;
  ASSERT_EQ(createConnectionFromString(&conn, keys.rest.c_str(), 12), 0u);
  conn->Release();
  TqMQUnRegisterConnectionFactory("Logged");
  EXPECT_TRUE(LogCapture::logged(
      {"tqmq-cli", "Connection connID 12 created; conn str APPNAME=a;CONNFACTORY=Logged;PASSWORD=***"}));
  for (const std::string& line : LogCapture::lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    // The search for "TIMEOUT" also catches LOCALTIMEOUT, since it is a substring.
    EXPECT_EQ(line.find("TIMEOUT"), std::string::npos) << line;
  }
}

}  // namespace
