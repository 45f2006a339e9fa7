// TqMQAuthServer end to end: the program connects to a router stand-in on loopback, and a
// second program asks it for the tokens of a link as an accepting router does. The request
// and the tokens are sealed and opened here with the crypto library, from the formats drawn
// in common/wire/handshake_wire.h.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TqCrypt.h"
#include "TqSys.h"
#include "testing/temp_dir.h"
#include "testing/test_router_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Timeout in milliseconds for every wait here: the router peer's client wait, the connect and each
// request's reply.
constexpr uint32_t kWait = 10000;

// Owns one crypt context keyed with a password and an 8-byte nonce as IV; encrypt and decrypt work
// in place on a byte vector, and the context that sealed a request is later used again to open the
// reply's acceptor token.
struct Ctx {
  TqCryptContext ctx = nullptr;
  Ctx(const char* password, uint64_t nonce) {
    EXPECT_EQ(TqCryptContextCreate(&ctx, 8, 128, 3, 0), 0u);
    EXPECT_EQ(TqCryptContextSetAttr(ctx, TQCRYPT_ATTR_IV, &nonce, 8), 0u);
    // The key length given is the password's length times 8, e.g. 24 for "apw".
    EXPECT_EQ(TqCryptContextSetAttr(ctx, TQCRYPT_ATTR_KEY, password,
                                    static_cast<int32_t>(std::strlen(password) * 8)),
              0u);
  }
  ~Ctx() { TqCryptContextFree(ctx); }
  void encrypt(Bytes* b) {
    int32_t n = static_cast<int32_t>(b->size());
    EXPECT_EQ(TqCryptEncrypt(ctx, b->data(), &n), 0u);
  }
  void decrypt(Bytes* b) {
    int32_t n = static_cast<int32_t>(b->size());
    EXPECT_EQ(TqCryptDecrypt(ctx, b->data(), &n), 0u);
  }
};

// Copies the composed bytes out and frees the compose buffer, which is why ask can init and
// compose into the same ComposeBuffer a second time.
Bytes composed(ComposeBuffer* c) {
  Bytes b(c->data, c->data + c->length);
  TqMsgFreeCompose(c);
  return b;
}

class AuthServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both libraries must be started before the password is scrambled or a connection made;
    // TearDown cleans them up in reverse order.
    ASSERT_EQ(TqCryptStartup(), 0u);
    ASSERT_EQ(TqMQStartup(), 0u);
    char scrambled[256];
    uint32_t size = sizeof scrambled;
    // NODEI's password goes into the INI scrambled and NODEA's as plain "apw", so the server reads
    // both forms of entry; size starts at the buffer's 256 bytes.
    ASSERT_EQ(TqSysScrambleLocalPassword(scrambled, &size, "ipw", 3), 0u);
    std::string ini = dir_.write(
        "authserver.ini",
        "[TqMQAuthServer]\nCONNECT=APPNAME=AuthServer;PORT=" + std::to_string(peer_.port()) +
            ";HOST=127.0.0.1\nAUTH_SERVICE_NAME=ASNS\nADMINS=OPER1,OPER2\n"
            "[TqMQAuthServer:Nodes]\nNODEA=apw\nNODEI=" + scrambled +
            "\n[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogfile=" + dir_.file("server.log") +
            "\n");
    // The server runs as a child on the written INI; if exec fails the child leaves with 127 at
    // once, without running any of the parent's test code.
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      execl(TQ_AUTHSERVER_PATH, TQ_AUTHSERVER_PATH, ini.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The server must reach the router peer before the test's own "Acceptor" connection sends it
    // anything.
    ASSERT_TRUE(peer_.WaitClient("AuthServer", kWait));
    int fatal = 0;
    ASSERT_EQ(TqMQCreateConnection(&conn_), 0u);
    ASSERT_EQ(TqMQConnect(conn_, "Acceptor", peer_.port(), kWait, "127.0.0.1", nullptr, &fatal), 0u);
  }
  void TearDown() override {
    if (conn_) TqMQFreeConnection(conn_);
    // SIGTERM must end the server with exit status 0; a failed exec shows here as status 127.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      int status = 0;
      waitpid(server_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    TqMQCleanup();
    TqCryptCleanup();
  }

  // Sends an acceptor's request for a link from NODEI; returns the reply (the caller frees it).
  TqMessage* ask(const char* acceptor, const char* acceptorPassword, Ctx** sealer) {
    ComposeBuffer c{};
    TqMsgInitCompose(&c);
    // Inner part: two u4 values, the initiator's name, its nonce and the 4-byte time mark, then
    // sealed with the acceptor's password and nonce.
    EXPECT_EQ(TqMsgCompose(&c, "u4u4cu8b", 0x01000000, 0x0100007F, "NODEI", initiatorNonce_,
                           &timeMark_, size_t{4}),
              0u);
    Bytes inner = composed(&c);
    *sealer = new Ctx(acceptorPassword, acceptorNonce_);
    (*sealer)->encrypt(&inner);
    TqMsgInitCompose(&c);
    // Outer body: three u4 values, the acceptor's name, the acceptor's nonce and the sealed inner
    // bytes as a blob; the sealer goes to the caller, who must delete it.
    EXPECT_EQ(TqMsgCompose(&c, "u4u4u4cu8b", 0x01000000, 8, 3, acceptor, acceptorNonce_,
                           inner.data(), inner.size()),
              0u);
    Bytes body = composed(&c);
    TqMessage* request = nullptr;
    TqMsgCreateMessage(&request);
    TqMsgSetFieldStr(request, "Tq_To", (peer_.nodeName() + ".AuthServer").c_str());
    TqMsgSetFieldStr(request, "Tq_Category", "Tq_AUTH_NS");
    TqMsgSetBody(request, body.data(), body.size());
    TqMessage* reply = nullptr;
    // The request is freed whether or not a reply came; a missing reply is caught by each caller's
    // ASSERT_NE.
    EXPECT_EQ(TqMQSendMsg(conn_, request, &reply, kWait), 0u);
    TqMsgFreeMessage(request);
    return reply;
  }

  tqtest::TestRouterPeer peer_;
  tqtest::TempDir dir_{"authserver"};
  pid_t server_ = -1;
  TQMQ_CONN_HANDLE conn_ = 0;
  // Fixed values so the tokens can be checked: the initiator token must echo initiatorNonce_, and
  // the acceptor token the 4 bytes of timeMark_.
  uint64_t acceptorNonce_ = 0x0102030405060708;
  uint64_t initiatorNonce_ = 0xA1A2A3A4A5A6A7A8;
  uint32_t timeMark_ = 1700000000;
};

// A type-0 reply with two blobs, the initiator's token then the acceptor's; both must carry the
// same key bytes, and those bytes must import as a crypt context.
TEST_F(AuthServer, HandsOutTwoTokensOfOneSessionKey) {
  Ctx* sealer = nullptr;
  TqMessage* reply = ask("NODEA", "apw", &sealer);
  ASSERT_NE(reply, nullptr);
  int32_t type = -1;
  ASSERT_EQ(TqMsgCopyFieldINT32(reply, "Tq_Type", &type), 0u);
  ASSERT_EQ(type, 0);
  const void* body = nullptr;
  size_t size = 0;
  ASSERT_EQ(TqMsgGetBody(reply, &body, &size), 0u);
  ParseState ps;
  TqMsgInitParse(&ps, body, size);
  const void* it;
  size_t itSize;
  const void* at;
  size_t atSize;
  ASSERT_EQ(TqMsgParseGetPointer(&ps, "bb", &it, &itSize, &at, &atSize), 0u);

  // The acceptor's token continues the stream that sealed the request.
  Bytes acceptorToken(static_cast<const uint8_t*>(at), static_cast<const uint8_t*>(at) + atSize);
  // This decrypt is the sealer's last use, so it is deleted right after.
  sealer->decrypt(&acceptorToken);
  delete sealer;
  ParseState as;
  TqMsgInitParse(&as, acceptorToken.data(), acceptorToken.size());
  uint32_t version;
  const char* initiator;
  const void* mark;
  size_t markSize;
  const void* key;
  size_t keySize;
  const void* unused;
  size_t unusedSize;
  ASSERT_EQ(TqMsgParseGetPointer(&as, "u4cbbb", &version, &initiator, &mark, &markSize, &key,
                                 &keySize, &unused, &unusedSize),
            0u);
  EXPECT_STREQ(initiator, "NODEI");
  ASSERT_EQ(markSize, 4u);
  // The mark is compared as the raw bytes of timeMark_, in this host's byte order.
  EXPECT_EQ(std::memcmp(mark, &timeMark_, 4), 0);
  Bytes acceptorKey(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + keySize);

  // The initiator's token opens under its own password (stored scrambled at the server).
  Bytes initiatorToken(static_cast<const uint8_t*>(it), static_cast<const uint8_t*>(it) + itSize);
  // A fresh context from "ipw", the plain form of the password SetUp scrambled into the INI, with
  // the initiator's nonce.
  Ctx opener("ipw", initiatorNonce_);
  opener.decrypt(&initiatorToken);
  ParseState is;
  TqMsgInitParse(&is, initiatorToken.data(), initiatorToken.size());
  const char* acceptor;
  uint64_t nonce;
  const char* admins;
  ASSERT_EQ(TqMsgParseGetPointer(&is, "u4cu8bbbc", &version, &acceptor, &nonce, &key, &keySize,
                                 &mark, &markSize, &unused, &unusedSize, &admins),
            0u);
  EXPECT_STREQ(acceptor, "NODEA");
  EXPECT_EQ(nonce, initiatorNonce_);
  EXPECT_EQ(Bytes(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + keySize),
            acceptorKey);
  EXPECT_STREQ(admins, "OPER1,OPER2");
  TqCryptContext session = nullptr;
  EXPECT_EQ(TqCryptContextImport(&session, acceptorKey.data(), static_cast<uint32_t>(acceptorKey.size())), 0u);
  TqCryptContextFree(session);
  TqMsgFreeMessage(reply);
}

// An unknown acceptor and a wrong acceptor password each get a reply whose Tq_Type is the listed
// code instead of 0; no token is opened, so the sealer is deleted at once.
TEST_F(AuthServer, RefusesWithAsnsCodes) {
  struct Case {
    const char* acceptor;
    const char* password;
    int32_t code;
  } cases[] = {{"NODEZ", "apw", 0xC007}, {"NODEA", "not-apw", 0xC008}};
  for (const Case& c : cases) {
    Ctx* sealer = nullptr;
    TqMessage* reply = ask(c.acceptor, c.password, &sealer);
    delete sealer;
    ASSERT_NE(reply, nullptr);
    int32_t type = -1;
    EXPECT_EQ(TqMsgCopyFieldINT32(reply, "Tq_Type", &type), 0u);
    EXPECT_EQ(type, c.code) << c.acceptor;
    TqMsgFreeMessage(reply);
  }
}

}  // namespace
