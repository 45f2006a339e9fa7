/*
 * Drives the crypto objects of both link sides through the cryptotest support types (Pair, Side,
 * Server) and checks their states, the bytes each link writes, the dispatcher calls and the
 * captured log lines. Most tests attach, open and pump a Pair, then send data through IConnCrypto
 * and compare the wire with what the handshake and stream formats require. Byte-exact stream
 * checks run the openssl command-line program for SHA-1 and Blowfish CFB, so that program must be
 * on the path. Helpers build handshake packets (u4, cat, str, hello) or unpack and forge the
 * server's tokens (sessionOf, lyingAnswer) with the same TqMsg and TqCrypt calls.
 */
#include "router/modules/crypto/conn_crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "router/modules/crypto/crypto_test_support.h"
#include "testing/log_capture.h"
#include "testing/shifted_clock.h"
#include "testing/temp_dir.h"

namespace {

using namespace cryptotest;
using NS_RouterAsNs::stAuthenticated;
using NS_RouterAsNs::stConnectType;
using NS_RouterAsNs::stReady;
using NS_RouterAsNs::stRejected;
using NS_RouterAsNs::stWaitTokens;

// Little-endian, low byte first: u4(4) gives 04 00 00 00, the form of both packet length prefixes
// and the raw reject and local-answer codes the tests look for on the wire.
Bytes u4(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Joins the parts in the order given, e.g. a connection type followed by a framed hello, so one
// chunk can hold several packets.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// With nul true the terminating zero is appended, as connection types are sent: str("Normal",
// true) is 7 bytes.
Bytes str(const std::string& s, bool nul = false) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

// A hello as an initiator composes it, framed by its length.
Bytes hello(uint8_t cryptRequest, uint32_t algo, uint32_t mode, const char* node = "NODEI") {
  // The fields follow the format string in order: a version word, the crypt request byte,
  // algorithm, mode, the node name as a C string, a fixed nonce and a final byte.
  ComposeBuffer c{};
  TqMsgInitCompose(&c);
  EXPECT_EQ(TqMsgCompose(&c, "u4u1u4u4cu8u1", 0x01000000, cryptRequest, algo, mode, node,
                         uint64_t{0x1122334455667788}, 0),
            0u);
  Bytes packet(c.data, c.data + c.length);
  TqMsgFreeCompose(&c);
  // The prefix counts only the composed packet, not its own four bytes.
  return cat({u4(static_cast<uint32_t>(packet.size())), packet});
}

// SHA-1 of the bytes by the openssl program.
Bytes opensslSha1(const Bytes& data, const tqtest::TempDir& dir) {
  // openssl reads a file, so the bytes go to the temp directory first; -binary makes it print the
  // 20 raw digest bytes instead of hex.
  std::string in = dir.file("frame.bin");
  FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  std::string command = "openssl dgst -sha1 -binary " + in;
  FILE* pipe = popen(command.c_str(), "r");
  Bytes digest(20);
  // When popen fails, n stays 0: the expectation fails and the returned 20 zero bytes will not
  // match any real digest either.
  size_t n = pipe ? std::fread(digest.data(), 1, digest.size(), pipe) : 0;
  if (pipe) pclose(pipe);
  EXPECT_EQ(n, 20u);
  return digest;
}

// A local program's check as the authentication service answers it: "App" with "right";
// an unlisted program from this machine without a password.
struct LocalCheck : IAuthService {
  TqErr ReadAuthData() override { return 0; }
  TqErr Login(const char*, uint32_t, ILoginCallback*) override { return 0; }
  void Logout(ILogoutCallback*) override {}
  TqErr CreateConnCrypto(IConnHandler**, IConnCrypto**, IConnection*, ICryptoConnHandler*,
                         bool) override {
    return 5;
  }
  void GetConnHandler(IConnHandler*, ICryptoConnHandler**) override {}
  // "App" passes only with password "right"; any other name passes only when same is true and the
  // password is empty; every refusal answers 0x7002, which LocalGreetings expects to see raw on
  // the wire.
  TqErr CheckLocalPassword(const char* app, const char* password, bool same) override {
    if (std::strcmp(app, "App") == 0) return std::strcmp(password, "right") == 0 ? 0 : 0x7002;
    return same && !*password ? 0 : 0x7002;
  }
  TqErr CheckServiceProvider(const char*, const char*) override { return 0; }
};

class Handshake : public CryptoTest {
 protected:
  // The log goes to logDir_ for the whole test, so logged() and LogCapture::lines() see every line
  // the crypto objects write; TearDown closes it before the base class tears down.
  void SetUp() override {
    CryptoTest::SetUp();
    ASSERT_EQ(tqtest::LogCapture::open(logDir_, false, &logIni_), 0u);
  }
  void TearDown() override {
    tqtest::LogCapture::close(&logIni_);
    CryptoTest::TearDown();
  }
  static bool logged(std::initializer_list<std::string> pieces) {
    return tqtest::LogCapture::has(pieces);
  }
  tqtest::TempDir logDir_{"crypto_log"};
  CIniImpl* logIni_ = nullptr;
};

// pump(7) moves at most 7 bytes per delivery, so every handshake packet must be gathered across
// several OnDataReceived calls on both sides.
TEST_F(Handshake, RoutersAuthenticateAndExchangeEncryptedData) {
  Pair p;
  p.attach();
  p.open();
  p.pump(7);  // small chunks: every packet arrives in pieces
  ASSERT_EQ(p.initiator.state(), stReady);
  ASSERT_EQ(p.acceptor.state(), stReady);
  EXPECT_EQ(p.initiator.dispatcher->peerName, "NODEA");
  EXPECT_EQ(p.acceptor.dispatcher->peerName, "NODEI");
  EXPECT_FALSE(p.acceptor.dispatcher->isLocal);
  EXPECT_EQ(p.server.requests, 1);
  EXPECT_EQ(p.acceptor.host.user.sentTo, "SRV.AuthServer");
  ASSERT_EQ(p.initiator.host.router.adminLists.size(), 1u);
  EXPECT_EQ(p.initiator.host.router.adminLists[0], "OPER1,OPER2");
  // The initiator's first bytes are its connection type with the terminating zero, 7 bytes in all.
  EXPECT_EQ(text(Bytes(p.initiator.link->wire.begin(), p.initiator.link->wire.begin() + 7)),
            std::string("Normal", 7));

  const std::string message = "a message from the initiator";
  size_t before = p.initiator.link->wire.size();
  ASSERT_EQ(p.initiator.crypto->SendData(message.data(), static_cast<uint32_t>(message.size()), 0, nullptr), 0u);
  Bytes onWire(p.initiator.link->wire.begin() + before, p.initiator.link->wire.end());
  // The 28-byte message is shorter than a frame, so no digest follows it yet, and the encryption
  // keeps its length.
  EXPECT_EQ(onWire.size(), message.size());
  EXPECT_NE(text(onWire), message);  // encrypted
  const std::string answer = "and the acceptor's answer";
  ASSERT_EQ(p.acceptor.crypto->SendData(answer.data(), static_cast<uint32_t>(answer.size()), 0, nullptr), 0u);
  p.pump(5);
  EXPECT_EQ(text(p.acceptor.dispatcher->received), message);
  EXPECT_EQ(text(p.initiator.dispatcher->received), answer);
  // A second Connect on a ready link is refused and logged, and neither link is closed by it.
  EXPECT_EQ(p.initiator.crypto->Connect(nullptr), TQERR_MQCRYPT_ALREADY_CONNECTED);
  EXPECT_TRUE(logged({"Already connected; conn_crypt 0x"}));
  EXPECT_TRUE(p.initiator.link->closes.empty());
  EXPECT_TRUE(p.acceptor.link->closes.empty());
}

// What a real answer hands the acceptor: its token continues the CFB stream that the
// request's inner part was sealed with (key "apw", IV the acceptor's nonce), and holds the
// initiator's name, the time mark, the session key's blob and an empty field.
struct Session {
  // The session context blob as the acceptor's token carries it, the nonce that served as IV, and
  // the time mark bytes.
  Bytes blob;
  uint64_t acceptorNonce = 0;
  Bytes mark;
};

// Decrypts the request's inner part and then the second token with one context, so the second
// decryption continues the CFB stream exactly where the first stopped; swapping the two calls
// would garble both. The first token is not looked at.
Session sessionOf(const Bytes& request, const Bytes& tokens) {
  ParseState ps;
  TqMsgInitParse(&ps, request.data(), request.size());
  uint32_t version, algo, mode;
  const char* acceptor;
  uint64_t nonce;
  const void* sealed;
  size_t sealedSize;
  EXPECT_EQ(TqMsgParseGetPointer(&ps, "u4u4u4cu8b", &version, &algo, &mode, &acceptor, &nonce,
                                 &sealed, &sealedSize),
            0u);
  TqCryptContext a = nullptr;
  EXPECT_EQ(TqCryptContextCreate(&a, 8, 128, 3, 0), 0u);
  // The array zero-fills the 21 bytes after "apw", so the full 24 bytes handed to the key
  // attribute are defined.
  char key[24] = "apw";
  EXPECT_EQ(TqCryptContextSetAttr(a, TQCRYPT_ATTR_IV, &nonce, 8), 0u);
  EXPECT_EQ(TqCryptContextSetAttr(a, TQCRYPT_ATTR_KEY, key, 24), 0u);
  Bytes inner(static_cast<const uint8_t*>(sealed), static_cast<const uint8_t*>(sealed) + sealedSize);
  int32_t n = static_cast<int32_t>(inner.size());
  EXPECT_EQ(TqCryptDecrypt(a, inner.data(), &n), 0u);
  ParseState ts;
  TqMsgInitParse(&ts, tokens.data(), tokens.size());
  const void *first, *second;
  size_t firstSize, secondSize;
  EXPECT_EQ(TqMsgParseGetPointer(&ts, "bb", &first, &firstSize, &second, &secondSize), 0u);
  Bytes token(static_cast<const uint8_t*>(second), static_cast<const uint8_t*>(second) + secondSize);
  n = static_cast<int32_t>(token.size());
  EXPECT_EQ(TqCryptDecrypt(a, token.data(), &n), 0u);
  TqCryptContextFree(a);
  ParseState as;
  TqMsgInitParse(&as, token.data(), token.size());
  uint32_t tokenVersion;
  const char* name;
  const void *mark, *blob, *extra;
  size_t markSize, blobSize, extraSize;
  EXPECT_EQ(TqMsgParseGetPointer(&as, "u4cbbb", &tokenVersion, &name, &mark, &markSize, &blob,
                                 &blobSize, &extra, &extraSize),
            0u);
  // Name and the extra field are parsed only so the layout is checked; the session keeps blob,
  // nonce and mark.
  Session out;
  out.blob.assign(static_cast<const uint8_t*>(blob), static_cast<const uint8_t*>(blob) + blobSize);
  out.acceptorNonce = nonce;
  out.mark.assign(static_cast<const uint8_t*>(mark), static_cast<const uint8_t*>(mark) + markSize);
  return out;
}

// Lower-case hex for the openssl -K and -iv arguments.
std::string hexOf(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// Bytes encrypted by the openssl program with Blowfish in CFB mode.
Bytes opensslBfCfb(const Bytes& plain, const Bytes& key, const Bytes& iv, const tqtest::TempDir& dir) {
  std::string in = dir.file("plain.bin");
  FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(plain.data(), 1, plain.size(), f);
  std::fclose(f);
  std::string command = "openssl enc -provider legacy -provider default -bf-cfb -K " + hexOf(key) +
                        " -iv " + hexOf(iv) + " -in " + in;
  FILE* pipe = popen(command.c_str(), "r");
  Bytes out(plain.size() + 64);
  size_t n = pipe ? std::fread(out.data(), 1, out.size(), pipe) : 0;
  if (pipe) pclose(pipe);
  out.resize(n);
  return out;
}

// The answer function passes the real node table's answer on unchanged and only records the
// session it carries.
TEST_F(Handshake, ProtectedFrameMatchesOpensslBlowfishCfbUnderTheSessionKey) {
  Pair p;
  Session session;
  p.server.answer = [&](const Bytes& request, Bytes* tokens) {
    uint32_t code = p.server.nodes.Answer(request.data(), request.size(), p.server.admins, tokens);
    session = sessionOf(request, *tokens);
    return code;
  };
  p.attach();
  p.open();
  p.pump();
  ASSERT_EQ(p.initiator.state(), stReady);
  ASSERT_EQ(p.acceptor.state(), stReady);
  // The blob (crypt/context_blob.cpp): mode at 16, key length K at 20, the key, IV length V,
  // the IV, V again, the feedback block, the position in it.
  const Bytes& blob = session.blob;
  // Worked layout for k 16 and v 8: key at 24..40, V at 40, IV at 44..52, V again at 52, feedback
  // block at 56..64, position at 64, so 68 bytes, which is 36 + k + 2v.
  ASSERT_GE(blob.size(), 28u);
  auto le32 = [&](size_t at) {
    return uint32_t(blob[at]) | uint32_t(blob[at + 1]) << 8 | uint32_t(blob[at + 2]) << 16 |
           uint32_t(blob[at + 3]) << 24;
  };
  EXPECT_EQ(le32(16), 3u);  // CFB
  uint32_t k = le32(20);
  ASSERT_EQ(k, 16u);
  uint32_t v = le32(24 + k);
  ASSERT_EQ(v, 8u);
  ASSERT_EQ(blob.size(), 36u + k + 2 * v);
  EXPECT_EQ(le32(32 + k + 2 * v), 0u);  // a fresh stream
  Bytes key(blob.begin() + 24, blob.begin() + 24 + k);
  Bytes iv(blob.begin() + 28 + k, blob.begin() + 28 + k + v);

  // The initiator's stream began with its proof (the acceptor's nonce and the time mark, as
  // the handshake composes them); one whole frame follows.
  ComposeBuffer proof{};
  TqMsgInitCompose(&proof);
  ASSERT_EQ(TqMsgCompose(&proof, "u8b", session.acceptorNonce, session.mark.data(),
                         session.mark.size()),
            0u);
  // openssl starts from the blob's IV, so the proof that went out first under the same stream has
  // to be encrypted in front of the frame; only the last 1024 bytes of its output are the frame's
  // ciphertext.
  Bytes stream(proof.data, proof.data + proof.length);
  TqMsgFreeCompose(&proof);
  Bytes frame(1024);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + 5);
  size_t before = p.initiator.link->wire.size();
  ASSERT_EQ(p.initiator.crypto->SendData(frame.data(), 1024, 0, nullptr), 0u);
  Bytes wire(p.initiator.link->wire.begin() + static_cast<long>(before), p.initiator.link->wire.end());
  // 1024 frame bytes plus a 20-byte SHA-1 digest.
  ASSERT_EQ(wire.size(), 1044u);
  // The frame's bytes are encrypted; its digest (of the plain bytes) follows in the clear.
  Bytes expected = opensslBfCfb(cat({stream, frame}), key, iv, logDir_);
  ASSERT_EQ(expected.size(), stream.size() + 1024);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 1024), Bytes(expected.end() - 1024, expected.end()));
  EXPECT_EQ(Bytes(wire.begin() + 1024, wire.end()), opensslSha1(frame, logDir_));
  p.pump();
  EXPECT_EQ(p.acceptor.dispatcher->received, frame);
}

// Columns: initiator's up_crypt_use, acceptor's down_crypt_use and down_crypt_loyal, then whether
// the acceptor gets ready and whether data is encrypted. The rows show a refusal only when the
// request differs from down and loyal is false; a ready link encrypts exactly when the initiator
// asked.
TEST_F(Handshake, CryptPolicy) {
  struct Case {
    bool up, down, loyal;
    bool ready;
    bool encrypted;
  } cases[] = {
      {true, true, false, true, true},   {false, true, false, false, false},
      {false, true, true, true, false},  {true, false, true, true, true},
      {true, false, false, false, false}, {false, false, false, true, false},
  };
  for (const Case& c : cases) {
    Pair p;
    p.initiator.driver.up_crypt_use = c.up;
    p.acceptor.driver.down_crypt_use = c.down;
    p.acceptor.driver.down_crypt_loyal = c.loyal;
    p.attach();
    p.open();
    p.pump();
    SCOPED_TRACE(testing::Message() << c.up << c.down << c.loyal);
    EXPECT_EQ(p.acceptor.state() == stReady, c.ready);
    if (!c.ready) {
      // A politics refusal happens before the authentication server is asked and closes the
      // acceptor's link once.
      EXPECT_EQ(p.acceptor.object()->lastError(), TQERR_MQASNS_CRYPT_POLITICS);
      EXPECT_EQ(p.server.requests, 0);
      ASSERT_EQ(p.acceptor.link->closes.size(), 1u);
      continue;
    }
    const std::string m = "plain or not";
    size_t before = p.initiator.link->wire.size();
    ASSERT_EQ(p.initiator.crypto->SendData(m.data(), static_cast<uint32_t>(m.size()), 0, nullptr), 0u);
    // The wire holds the plain message exactly when the case expects no encryption.
    EXPECT_EQ(text(Bytes(p.initiator.link->wire.begin() + before, p.initiator.link->wire.end())) == m,
              !c.encrypted);
    p.pump();
    EXPECT_EQ(text(p.acceptor.dispatcher->received), m);
  }
  // This line comes from the second row: the acceptor wants encryption, is not loyal, and the
  // initiator did not ask.
  EXPECT_TRUE(logged({"Crypt politics mismatch; conn_crypt 0x", "down_crypt true; down_crypt_loyal false; incoming_crypt_request false"}));
}

// Each case gets a fresh acceptor with down_crypt_use false and down_crypt_loyal true, so no crypt
// request can fail on politics and only the hello's own checks can refuse it.
TEST_F(Handshake, AcceptorReadsHellos) {
  struct Case {
    Bytes bytes;
    TqErr error;        // the acceptor's last error when refused, 0 when it asks the server
    const char* line;   // a log line of the refusal
  } cases[] = {
      // crypt request 2 is no encryption: algorithm and mode are not looked at
      {cat({str("Normal", true), hello(2, 99, 99)}), 0, nullptr},
      {cat({str("Normal", true), hello(1, 8, 3)}), 0, nullptr},
      {cat({str("Normal", true), hello(1, 9, 3)}), TQERR_MQASNS_CRYPT_ALGO, "Crypt algorithm mismatch"},
      {cat({str("Normal", true), hello(1, 8, 4)}), TQERR_MQASNS_CRYPT_MODE, "Crypt mode mismatch"},
      {cat({str("Normal", true), u4(8193)}), 0, "Received data exceeds maximum authentication length"},
      {cat({str("Normal", true), hello(1, 8, 3), str("x")}), 0,
       "Received data exceeds required authentication length"},
      {str("normal", true), 0, "Incorrect connection type; conn_crypt 0x"},
      {str("APPNAME=App;PASSWORD=secret", true), 0, "type APPNAME="},
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    Side a("NODEA", "apw");
    a.driver.down_crypt_use = false;
    a.driver.down_crypt_loyal = true;
    Server server;
    a.host.services.server = &server;
    a.attach(false);
    a.handler->OnAccepted(nullptr);
    // "Normal" arrives in two pieces.
    a.handler->OnDataReceived(c.bytes.data(), 3, nullptr);
    EXPECT_EQ(a.state(), NS_RouterAsNs::stConnected);
    a.handler->OnDataReceived(c.bytes.data() + 3, static_cast<uint32_t>(c.bytes.size() - 3), nullptr);
    bool refused = c.line != nullptr;
    SCOPED_TRACE(c.line ? c.line : "accepted");
    // An accepted hello starts exactly one lookup of the authentication service and holds the
    // link's reading until the server answers.
    EXPECT_EQ(a.host.services.resolves, refused ? 0 : 1);
    EXPECT_EQ(a.link->closes.size(), refused ? 1u : 0u);
    if (refused) {
      EXPECT_EQ(a.state(), stRejected);
      EXPECT_EQ(a.object()->lastError(), c.error);
      EXPECT_TRUE(logged({c.line}));
    } else {
      EXPECT_EQ(a.state(), stConnectType);
      EXPECT_EQ(a.link->holds, 1);  // reading held until the server answers
    }
    a.handler->OnClosed(0, true, nullptr);
    for (auto& t : a.host.tasks) t();  // the lookups release their callbacks
    for (const std::string& line : tqtest::LogCapture::lines())
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(Handshake, LocalGreetings) {
  struct Case {
    std::string greeting;
    bool accepted;
    Bytes answer;  // raw answer on the wire; empty when none is sent
    const char* name;
  } cases[] = {
      {std::string("APPNAME=App;PASSWORD=right") + '\0', true, u4(0), "App"},
      {std::string("APPNAME=App;PASSWORD=wrong") + '\0', false, u4(0x7002), nullptr},
      {std::string("PASSWORD=right") + '\0', false, u4(0x7002), nullptr},
      {std::string("Other") + '\0', true, u4(0), "Other"},  // an older client: the bare name
      {std::string("APPNAME=App;PASSWORD=right") + '\0' + "more", false, {}, nullptr},
  };
  LocalCheck check;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    Side a("NODEA", "apw");
    a.host.auth = &check;
    a.attach(false, "127.0.0.1", true);
    a.handler->OnAccepted(nullptr);
    Bytes bytes = cat({str("Local", true), str(c.greeting)});
    a.handler->OnDataReceived(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    // The answer is the check's result as a bare u4 without a length prefix; a greeting followed
    // by more bytes gets no answer and the link is closed.
    EXPECT_EQ(a.link->wire, c.answer);
    EXPECT_EQ(a.dispatcher->logins, c.accepted ? 1 : 0);
    EXPECT_EQ(a.link->closes.size(), c.accepted ? 0u : 1u);
    if (c.accepted) {
      EXPECT_TRUE(a.dispatcher->isLocal);
      EXPECT_EQ(a.dispatcher->peerName, c.name);
      // Completing the dispatcher's login moves the link to stReady; only then does data pass,
      // unchanged in both directions.
      a.dispatcher->completeLogin();
      EXPECT_EQ(a.state(), stReady);
      // A local link passes bytes unchanged both ways.
      Bytes data = str("raw bytes");
      a.handler->OnDataReceived(data.data(), static_cast<uint32_t>(data.size()), nullptr);
      EXPECT_EQ(a.dispatcher->received, data);
      ASSERT_EQ(a.crypto->SendData(data.data(), static_cast<uint32_t>(data.size()), 0, nullptr), 0u);
      EXPECT_EQ(Bytes(a.link->wire.end() - static_cast<long>(data.size()), a.link->wire.end()), data);
    }
    a.handler->OnClosed(0, true, nullptr);
  }
  for (const std::string& line : tqtest::LogCapture::lines())
    EXPECT_EQ(line.find("right"), std::string::npos) << line;  // no password in the log
}

TEST_F(Handshake, WrongInitiatorPasswordIsALoginFailure) {
  // The test's log line shows the server's answer then carries an initiator token that the
  // initiator fails to open, so its dispatcher sees one login failure and no admin list reaches
  // its router.
  Pair p("not-the-password");
  p.attach();
  p.open();
  p.pump();
  EXPECT_TRUE(logged({"Username and/or password not accepted - error during checking initiator's token; conn_crypt 0x"}));
  ASSERT_EQ(p.initiator.dispatcher->loginFailures.size(), 1u);
  EXPECT_EQ(p.initiator.dispatcher->logins, 0);
  EXPECT_TRUE(p.initiator.host.router.adminLists.empty());
}

TEST_F(Handshake, DataBehindTheWelcomeWaitsForTheLogin) {
  Pair p;
  p.attach();
  // Hold the welcome at the initiator until the acceptor has sent data behind it.
  p.acceptor.dispatcher->onLogin = [&p] { p.initiator.hold = true; };
  p.open();
  // The large chunk size delivers everything pending at once.
  p.pump(1 << 20, false);
  ASSERT_EQ(p.acceptor.state(), stAuthenticated);
  p.acceptor.dispatcher->completeLogin();
  const std::string early = "sent right after the welcome";
  ASSERT_EQ(p.acceptor.crypto->SendData(early.data(), static_cast<uint32_t>(early.size()), 0, nullptr), 0u);
  p.initiator.hold = false;
  p.pump(1 << 20, false);  // the welcome and the data in one chunk
  EXPECT_EQ(p.initiator.state(), stAuthenticated);
  EXPECT_EQ(p.initiator.dispatcher->logins, 1);
  // Data after the welcome waits until the initiator's own login is completed, then is delivered
  // as the remainder.
  EXPECT_TRUE(p.initiator.dispatcher->received.empty());
  p.initiator.dispatcher->completeLogin();
  EXPECT_EQ(p.initiator.state(), stReady);
  EXPECT_EQ(text(p.initiator.dispatcher->received), early);
  EXPECT_TRUE(logged({"Process data remainder...;conn_crypt 0x"}));
}

TEST_F(Handshake, NoWelcomeInTimeClosesGracefully) {
  Pair p;
  p.attach();
  // Holding the welcome leaves the initiator in stWaitAcceptorCP with its peer timer scheduled;
  // firing that job runs CPeerTimeoutTask.
  p.acceptor.dispatcher->onLogin = [&p] { p.initiator.hold = true; };
  p.open();
  p.pump();
  ASSERT_EQ(p.initiator.state(), NS_RouterAsNs::stWaitAcceptorCP);
  Job* timer = p.initiator.host.scheduler.jobs.back();
  EXPECT_EQ(timer->due, -10000LL * 15000);
  EXPECT_STREQ(timer->task()->GetName(), "CPeerTimeoutTask ");
  ASSERT_TRUE(p.initiator.host.scheduler.fireLast());
  EXPECT_TRUE(logged({"Peer disconnected due login timeout; conn_crypt 0x"}));
  ASSERT_EQ(p.initiator.link->closes.size(), 1u);
  // The time-out closes gracefully and does not mark the link dead.
  EXPECT_FALSE(p.initiator.link->closes[0].setDead);
  EXPECT_TRUE(p.initiator.link->closes[0].graceful);
  // Every earlier timer was removed when its packet arrived.
  EXPECT_EQ(p.initiator.host.scheduler.live(), 0u);
}

// Connect works only from the disconnected state; OnClosed returns the object there, so a second
// Connect reaches the link again.
TEST_F(Handshake, ConnectOnlyWhenDisconnected) {
  Side i("NODEI", "ipw");
  i.attach(true);
  EXPECT_EQ(i.crypto->Connect(nullptr), 0u);
  EXPECT_EQ(i.link->connects, 1);
  i.handler->OnConnected(nullptr);
  EXPECT_EQ(i.state(), stWaitTokens);
  EXPECT_EQ(i.crypto->Connect(nullptr), TQERR_MQCRYPT_ALREADY_CONNECTED);
  // Data before the handshake ended is refused, the link stays.
  EXPECT_EQ(i.crypto->SendData("x", 1, 0, nullptr), TQERR_MQCRYPT_CONN_NOT_READY);
  EXPECT_TRUE(i.link->closes.empty());
  i.handler->OnClosed(0, false, nullptr);
  EXPECT_EQ(i.crypto->Connect(nullptr), 0u);
  EXPECT_EQ(i.link->connects, 2);
}

// ----------------------------------------------------------------------------- the stream

class Buffer final : public tq::RefCounted<IBytesWLenPriority> {
 public:
  explicit Buffer(const Bytes& b) : data_(b) {}
  TqErr CopyFrom(const IBytesWLen*) override { return 5; }
  TqErr Assign(const void*, uint32_t) override { return 5; }
  TqErr Assign2(const void*, uint32_t) override { return 5; }
  uint8_t* GetData() override { return data_.data(); }
  uint32_t GetLength() override { return static_cast<uint32_t>(data_.size()); }
  TqErr Alloc(uint32_t) override { return 5; }
  void Free() override {}
  TqErr Resize(uint32_t length) override {
    data_.resize(length);
    return 0;
  }
  uint8_t GetPriority() override { return 0; }
  void SetPriority(uint8_t) override {}

 private:
  Bytes data_;
};

// Push takes a reference, Pop hands that reference to the caller, Clear and the destructor release
// what remains.
class Queue final : public IBytesPriorProtPtrList {
 public:
  ~Queue() { Clear(true); }
  IBytesWLenPriority* Pop(bool) override {
    if (items.empty()) return nullptr;
    IBytesWLenPriority* b = items.front();
    items.pop_front();
    return b;
  }
  void Clear(bool) override {
    for (auto* b : items) b->Release();
    items.clear();
  }
  void Push(IBytesWLenPriority* b, bool) override {
    b->AddRef();
    items.push_back(b);
  }
  std::deque<IBytesWLenPriority*> items;
};

// A ready pair whose stream is not encrypted (frame check on, F 1024).
struct PlainPair : Pair {
  PlainPair() {
    initiator.driver.up_crypt_use = false;
    acceptor.driver.down_crypt_use = false;
    attach();
    open();
    pump();
  }
  size_t sent() const { return initiator.link->wire.size(); }
};

TEST_F(Handshake, FramesAndDigests) {
  PlainPair p;
  ASSERT_EQ(p.acceptor.state(), stReady);
  Bytes frame(1024);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
  size_t before = p.sent();
  ASSERT_EQ(p.initiator.crypto->SendData(frame.data(), 1024, 0, nullptr), 0u);
  Bytes wire(p.initiator.link->wire.begin() + static_cast<long>(before), p.initiator.link->wire.end());
  ASSERT_EQ(wire.size(), 1044u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 1024), frame);
  EXPECT_EQ(Bytes(wire.begin() + 1024, wire.end()), opensslSha1(frame, logDir_));

  // The frame stays open across sends: 1000 bytes, then 24 that close it.
  ASSERT_EQ(p.initiator.crypto->SendData(frame.data(), 1000, 0, nullptr), 0u);
  ASSERT_EQ(p.initiator.crypto->SendData(frame.data() + 1000, 24, 0, nullptr), 0u);
  auto& sends = p.initiator.link->sends;
  ASSERT_GE(sends.size(), 3u);
  EXPECT_EQ(sends[sends.size() - 2], 1000u);
  EXPECT_EQ(sends.back(), 44u);
  p.pump(100);
  EXPECT_EQ(p.acceptor.dispatcher->received.size(), 2048u);
  EXPECT_TRUE(p.acceptor.link->closes.empty());

  // A queue of 15 buffers: 11 go out, 4 stay for the next call.
  Queue queue;
  for (int i = 0; i < 15; ++i) {
    auto* b = new Buffer(Bytes(100, static_cast<uint8_t>(i)));
    queue.Push(b, true);
    b->Release();
  }
  size_t calls = sends.size();
  ASSERT_EQ(p.initiator.crypto->SendQueue(&queue, nullptr), 0u);
  EXPECT_EQ(sends.size() - calls, 11u);
  EXPECT_EQ(queue.items.size(), 4u);
  auto* buffer = new Buffer(Bytes(2000, 1));
  // The 2000-byte buffer crosses frame boundaries, so it is protected in place and grows by the
  // digests.
  ASSERT_EQ(p.initiator.crypto->SendBuffer(buffer, nullptr), 0u);
  buffer->Release();
  ASSERT_EQ(p.initiator.crypto->SendQueue(&queue, nullptr), 0u);
  p.pump(333);
  EXPECT_EQ(p.acceptor.dispatcher->received.size(), 2048u + 1500 + 2000);
  EXPECT_TRUE(p.acceptor.link->closes.empty());
}

TEST_F(Handshake, CorruptedFramesAreFoundAfterTheirDigest) {
  // Offset 100 lies inside the frame, 1030 inside its digest, which starts at 1024.
  for (size_t at : {size_t{100}, size_t{1030}}) {  // a frame byte, a digest byte
    tqtest::LogCapture::clear();
    PlainPair p;
    // Holding the acceptor keeps the 1044 bytes in its inbox, so one can be flipped before
    // delivery.
    p.acceptor.hold = true;
    Bytes frame(1024, 0x42);
    ASSERT_EQ(p.initiator.crypto->SendData(frame.data(), 1024, 0, nullptr), 0u);
    Bytes& inbox = p.acceptor.link->inbox;
    ASSERT_EQ(inbox.size(), 1044u);
    inbox[at] ^= 0x01;
    p.acceptor.hold = false;
    p.pump();
    EXPECT_TRUE(p.acceptor.link->closes.empty()) << at;  // the digest is checked later
    // One more byte after the bad frame is what makes the acceptor report the mismatch, close once
    // and keep TQERR_MQASNS_CRC as its last error.
    ASSERT_EQ(p.initiator.crypto->SendData("!", 1, 0, nullptr), 0u);
    p.pump();
    ASSERT_EQ(p.acceptor.link->closes.size(), 1u) << at;
    EXPECT_EQ(p.acceptor.object()->lastError(), TQERR_MQASNS_CRC);
    EXPECT_TRUE(logged({"Error occured during receiving data; conn_crypt 0x", "0xE00A"})) << at;
  }
}

TEST_F(Handshake, SessionKeyLifetime) {
  // The shifted clock lets the test move time forward; after 3100 ms a tokens_lifetime of 2 has
  // run out for the acceptor.
  tqtest::ShiftedClock clock;
  Pair p;
  p.acceptor.driver.tokens_lifetime = 2;
  p.attach();
  p.open();
  p.pump();
  ASSERT_EQ(p.acceptor.state(), stReady);
  ASSERT_EQ(p.acceptor.crypto->SendData("ok", 2, 0, nullptr), 0u);
  // The initiator side never checks a lifetime; its CheckKeyLifetime answers 0.
  EXPECT_EQ(p.initiator.handler->CheckKeyLifetime(), 0u);
  clock.advance(std::chrono::milliseconds(3100));
  // The first send after expiry is refused, logged with the lifetime, and the link is closed
  // gracefully.
  EXPECT_EQ(p.acceptor.crypto->SendData("late", 4, 0, nullptr), TQERR_MQASNS_TOKEN_EXPIRED);
  EXPECT_TRUE(logged({"Session key expired; conn_crypt 0x", "lifetime 2"}));
  ASSERT_EQ(p.acceptor.link->closes.size(), 1u);
  EXPECT_TRUE(p.acceptor.link->closes[0].graceful);
}

// ----------------------------------------------------------------------------- the server

// The tokens of a server that names another initiator or another time mark than the request
// did, drawn here from the formats: the acceptor's token continues the CFB stream that the
// request's inner part was sealed with (key "apw", IV the acceptor's nonce).
uint32_t lyingAnswer(const Bytes& request, Bytes* tokens, const char* initiator,
                     uint32_t markDelta) {
  ParseState ps;
  TqMsgInitParse(&ps, request.data(), request.size());
  uint32_t version, algo, mode;
  const char* acceptor;
  uint64_t nonce;
  const void* sealed;
  size_t sealedSize;
  EXPECT_EQ(TqMsgParseGetPointer(&ps, "u4u4u4cu8b", &version, &algo, &mode, &acceptor, &nonce,
                                 &sealed, &sealedSize),
            0u);
  TqCryptContext a = nullptr;
  EXPECT_EQ(TqCryptContextCreate(&a, 8, 128, 3, 0), 0u);
  EXPECT_EQ(TqCryptContextSetAttr(a, TQCRYPT_ATTR_IV, &nonce, 8), 0u);
  EXPECT_EQ(TqCryptContextSetAttr(a, TQCRYPT_ATTR_KEY, "apw", 24), 0u);
  Bytes inner(static_cast<const uint8_t*>(sealed), static_cast<const uint8_t*>(sealed) + sealedSize);
  int32_t n = static_cast<int32_t>(inner.size());
  EXPECT_EQ(TqCryptDecrypt(a, inner.data(), &n), 0u);
  ParseState is;
  TqMsgInitParse(&is, inner.data(), inner.size());
  uint32_t iv, ip;
  const char* name;
  uint64_t inonce;
  const void* mark;
  size_t markSize;
  EXPECT_EQ(TqMsgParseGetPointer(&is, "u4u4cu8b", &iv, &ip, &name, &inonce, &mark, &markSize), 0u);
  EXPECT_EQ(ip, 0x0302010Au);  // 10.1.2.3, its bytes in network order
  uint32_t time = 0;
  // The first four mark bytes are read in host order; a delta of 1 makes the mark differ from the
  // one in the request.
  std::memcpy(&time, mark, 4);
  time += markDelta;
  TqCryptContext session = nullptr;
  // Random key and IV give an exportable context whose blob the acceptor can import.
  EXPECT_EQ(TqCryptContextCreate(&session, 8, 128, 3, TQCRYPT_FLAG_RANDOM_KEY | TQCRYPT_FLAG_RANDOM_IV), 0u);
  uint32_t blobSize = 256;
  Bytes blob(blobSize);
  EXPECT_EQ(TqCryptContextExport(session, 0, 256, blob.data(), &blobSize), 0u);
  blob.resize(blobSize);
  TqCryptContextFree(session);
  ComposeBuffer at{};
  TqMsgInitCompose(&at);
  EXPECT_EQ(TqMsgCompose(&at, "u4cbbb", 0x01000000, initiator ? initiator : name, &time, size_t{4},
                         blob.data(), blob.size(), blob.data(), size_t{0}),
            0u);
  n = static_cast<int32_t>(at.length);
  EXPECT_EQ(TqCryptEncrypt(a, at.data, &n), 0u);
  TqCryptContextFree(a);
  ComposeBuffer out{};
  TqMsgInitCompose(&out);
  Bytes initiatorToken(16, 0);  // never opened: the acceptor refuses first
  EXPECT_EQ(TqMsgCompose(&out, "bb", initiatorToken.data(), initiatorToken.size(), at.data,
                         static_cast<size_t>(at.length)),
            0u);
  tokens->assign(out.data, out.data + out.length);
  TqMsgFreeCompose(&at);
  TqMsgFreeCompose(&out);
  return 0;
}

// Each forced server code must end in stRejected; the columns say whether the acceptor closes its
// own link, whether its router's name is set once (to an empty name), and whether the initiator's
// dispatcher sees a login failure.
TEST_F(Handshake, ServerRefusals) {
  struct Case {
    int32_t code;
    bool acceptorCloses;
    bool routerLoggedOut;
    bool initiatorLoginFails;
  } cases[] = {
      {0xC007, false, true, false},
      {0xC008, false, true, false},
      {0xC009, true, false, false},
      {0xC005, true, false, true},
      {0xC004, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Pair p;
    p.server.forcedCode = c.code;
    p.attach();
    p.open();
    p.pump();
    EXPECT_EQ(p.acceptor.state(), stRejected);
    EXPECT_EQ(p.acceptor.link->closes.size(), c.acceptorCloses ? 1u : 0u);
    if (c.acceptorCloses) {
      EXPECT_TRUE(p.acceptor.link->closes[0].graceful);
    }
    // The reject packet went out before anything else happened.
    Bytes tail(p.acceptor.link->wire.end() - 8, p.acceptor.link->wire.end());
    // The last 8 bytes the acceptor wrote are the reject packet: length 4, then the code.
    EXPECT_EQ(tail, cat({u4(4), u4(static_cast<uint32_t>(c.code))}));
    auto& names = p.acceptor.host.router.namesSet;
    EXPECT_EQ(names.size(), c.routerLoggedOut ? 1u : 0u);
    if (c.routerLoggedOut) {
      EXPECT_EQ(names[0].first, "");
    }
    EXPECT_EQ(p.initiator.dispatcher->loginFailures.size(), c.initiatorLoginFails ? 1u : 0u);
    // When the initiator sees no login failure, its link is closed once instead.
    if (!c.initiatorLoginFails) {
      EXPECT_EQ(p.initiator.link->closes.size(), 1u);
    }
  }
}

// The server's own refusals, from what its node table holds.
TEST_F(Handshake, ServerKnowsTheNodes) {
  struct Case {
    const char* name;
    std::function<void(Server&)> edit;
    uint32_t code;
  } cases[] = {
      {"unknown acceptor", [](Server& s) { s.nodes.Clear(); s.nodes.Set("NODEI", "ipw"); }, 0xC007},
      {"acceptor's password", [](Server& s) { s.nodes.Set("NODEA", "other"); }, 0xC008},
      {"unknown initiator", [](Server& s) { s.nodes.Clear(); s.nodes.Set("NODEA", "apw"); }, 0xC005},
      {"initiator without password", [](Server& s) { s.nodes.Set("NODEI", ""); }, 0xC006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    c.edit(p.server);
    p.attach();
    p.open();
    p.pump();
    Bytes tail(p.acceptor.link->wire.end() - 4, p.acceptor.link->wire.end());
    EXPECT_EQ(tail, u4(c.code));
    EXPECT_EQ(p.initiator.dispatcher->logins, 0);
  }
}

// Every case ends rejected with one close and no router logout. A host name instead of a dotted
// address, or a failed service lookup, stops before any request; a shifted time mark, a foreign
// initiator name or a reply from another sender is found only in the answer.
TEST_F(Handshake, AcceptorChecksWhatTheServerAnswers) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> setup;
    int requests;
    const char* line;
  } cases[] = {
      {"not dotted", [](Pair& p) { p.attach("peer.example"); }, 0,
       "GetHost() has been return invalid ip; conn_crypt 0x"},
      {"time mark",
       [](Pair& p) {
         p.server.answer = [](const Bytes& r, Bytes* t) { return lyingAnswer(r, t, nullptr, 1); };
         p.attach();
       },
       1, "Attention! Intrusion warning! Invalid time mark received"},
      {"initiator",
       [](Pair& p) {
         p.server.answer = [](const Bytes& r, Bytes* t) { return lyingAnswer(r, t, "NODEX", 0); };
         p.attach();
       },
       1, "Attention! Intrusion warning! Invalid Initiator's name"},
      {"sender",
       [](Pair& p) {
         p.server.replyFrom = "OTHER.program";
         p.attach();
       },
       1, "Reply from another sender than the authentication server"},
      {"lookup",
       [](Pair& p) {
         p.server.resolveError = 0x6004;
         p.attach();
       },
       0, "Resolving authentication service failed; conn_crypt 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tqtest::LogCapture::clear();
    Pair p;
    c.setup(p);
    p.open();
    p.pump();
    EXPECT_EQ(p.server.requests, c.requests);
    EXPECT_TRUE(logged({c.line}));
    EXPECT_EQ(p.acceptor.state(), stRejected);
    EXPECT_EQ(p.acceptor.link->closes.size(), 1u);
    EXPECT_TRUE(p.acceptor.host.router.namesSet.empty());  // nobody logged this router out
    EXPECT_EQ(p.initiator.dispatcher->logins, 0);
  }
}

TEST_F(Handshake, LateLookupOnlyLogs) {
  Pair p;
  p.attach();
  p.open();
  // Deliver the hello; the lookup stays queued while the link closes.
  p.acceptor.handler->OnDataReceived(p.acceptor.link->inbox.data(),
                                     static_cast<uint32_t>(p.acceptor.link->inbox.size()), nullptr);
  p.acceptor.link->inbox.clear();
  // Closing before the lookup answers changes the state, so the failing lookup that pump then runs
  // finds the link moved on and only logs, with no close of its own.
  p.acceptor.handler->OnClosed(0, false, nullptr);
  p.server.resolveError = 0x6004;
  p.pump();
  EXPECT_TRUE(logged({"Resolving authentication service failed and state already changed; conn_crypt 0x"}));
  EXPECT_TRUE(p.acceptor.link->closes.empty());
}

}  // namespace
