// Channels against a scripted client on the router peer: OPEN and its refusals, the states a
// message may come in, the timers, the snapshot and START_ONLINE, and the sender rule.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <snappy-c.h>

#include <string>
#include <vector>

#include "TqReplServer.h"
#include "repl/server/channel.h"
#include "repl/server/repl_db.h"
#include "repl/server/server_library.h"
#include "repl/server/testing/channel_client.h"
#include "repl/server/testing/handing_source.h"
#include "repl/server/testing/server_fixture.h"
#include "testing/shifted_clock.h"

namespace {

using namespace nm_TqReplWire;
using replservertest::ChannelClient;
using replservertest::Received;

using ReplChannelTest = replservertest::StreamFixture;
using replservertest::kClientScheme;
using replservertest::registered;
using Row = replservertest::StreamFixture::Row;

// Versions 9 and 13 are refused with OPEN_FAIL_ANS, carrying no channel triple and registering no
// channel. Versions 10 to 12 are accepted: the answer repeats the version and carries a channel
// and a scheme block.
TEST_F(ReplChannelTest, OpenAnswersByProtocolVersion) {
  bindStream({});
  struct {
    uint32_t version;
    bool accepted;
  } cases[] = {{9, false}, {13, false}, {10, true}, {11, true}, {12, true}};
  for (auto c : cases) {
    size_t before = client_->got.size();
    size_t channels = registered();
    client_->open("S", c.version);
    ASSERT_TRUE(client_->waitCount(before + 1)) << c.version;
    const Received& r = client_->got.back();
    if (!c.accepted) {
      EXPECT_EQ(r.type, OPEN_FAIL_ANS) << c.version;
      EXPECT_EQ(r.body, (std::vector<uint8_t>{0x07, 0xa0, 0x00, 0x00})) << c.version;
      EXPECT_FALSE(r.hasChan) << c.version;
      EXPECT_EQ(registered(), channels);
      continue;
    }
    EXPECT_EQ(r.type, OPEN_ANS) << c.version;
    EXPECT_EQ(r.version, c.version);
    ASSERT_TRUE(r.hasChan);
    ASSERT_GE(r.body.size(), 4u);
    TqDBScheme* sent = nullptr;
    // The body starts with a little-endian u32 length, and the scheme block follows those 4 bytes.
    ASSERT_EQ(TqSchemeCreateSchemeFromBlock(r.body.data() + 4, tq::loadLE32(r.body.data()), &sent), 0u);
    TqSchemeFreeScheme(sent);
    EXPECT_EQ(registered(), channels + 1);
  }
  // Ids follow no pattern that one of them would give away: distinct, never 0, and neither a
  // shared half nor a counter in one half (a chance of about 2^-32 each to fail wrongly).
  for (int i = 0; i < 5; ++i) {
    size_t before = client_->got.size();
    client_->open("S", 10);
    ASSERT_TRUE(client_->waitCount(before + 1));
  }
  std::vector<Received> answers = ofType(OPEN_ANS);
  // 3 accepted versions plus 5 further opens give 8 answers.
  ASSERT_EQ(answers.size(), 8u);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_NE(answers[i].chan.id, 0u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(answers[i].chan.id, answers[j].chan.id);
  }
  // Neighbouring ids must differ in both halves, and the high half must not step up by exactly
  // one.
  for (size_t i = 1; i < answers.size(); ++i) {
    uint64_t a = answers[i - 1].chan.id, b = answers[i].chan.id;
    EXPECT_NE(a & 0xFFFFFFFFu, b & 0xFFFFFFFFu);
    EXPECT_NE(a >> 32, b >> 32);
    EXPECT_NE((a >> 32) + 1, b >> 32);
  }

  // An unknown stream gets no answer: the OPEN after it is answered first.
  size_t before = client_->got.size();
  // "Nobody" has no bound server and gets no answer, so the next reply is the OPEN_ANS for "S".
  client_->open("Nobody", 10);
  client_->open("S", 10);
  ASSERT_TRUE(client_->waitCount(before + 1));
  EXPECT_EQ(client_->got[before].type, OPEN_ANS);
  EXPECT_TRUE(logged({"can't create channel; no server"}));
}

// After a restart with futuo_novus_tabula=1, version 12 is refused while version 10 is still
// accepted.
TEST_F(ReplChannelTest, NewProtocolRefusedWhileTheOptionIsSet) {
  // The option is read at the first start: start again with it in the process INI.
  ASSERT_EQ(TqReplServerCleanup(), 0u);
  openIni(replservertest::replSchemeIni() + kClientScheme + "[options:tqrepl]\nfutuo_novus_tabula=1\n");
  ASSERT_EQ(TqReplServerStartup(), 0u);
  bindStream({}, "", true);
  for (uint32_t version : {12u, 10u}) {
    size_t before = client_->got.size();
    client_->open("S", version);
    ASSERT_TRUE(client_->waitCount(before + 1));
    EXPECT_EQ(client_->got.back().type, version == 12 ? OPEN_FAIL_ANS : OPEN_ANS);
  }
  // got[0] is the refusal of version 12, the first message sent after the restart.
  EXPECT_EQ(client_->got[0].u4(), TQERR_REPL_PROTOCOL_VERSION_MISMATCH);
  EXPECT_TRUE(logged({"new protocol rejected"}));
}

// Each case opens a fresh channel and may send a valid SCHEME first, expecting code 0. It then
// sends the offending message and expects an optional SCHEME_ANS, then exactly one CLOSE with the
// given code, after which the channel is gone.
TEST_F(ReplChannelTest, MessagesInTheWrongStateCloseTheChannel) {
  bindStream({{1, 0, 0, "a"}});
  struct {
    const char* name;
    std::function<void(ChannelClient&, uint64_t)> send;
    bool schemeFirst;
    uint32_t answer;  // SCHEME_ANS expected first, or 0xFFFFFFFF
    // The code carried by the CLOSE.
    uint32_t close;
  } cases[] = {
      {"second SCHEME", [this](ChannelClient& c, uint64_t id) { c.scheme(id, schemeFromIni("cs")); },
       true, 0xFFFFFFFF, TQERR_REPL_PROTOCOL_ERROR},
      {"type 5", [](ChannelClient& c, uint64_t id) { c.post(ChannelClient::message(5, id)); }, true,
       0xFFFFFFFF, TQERR_REPL_PROTOCOL_ERROR},
      {"ACK in state 2", [](ChannelClient& c, uint64_t id) { c.revisions(ACK, id, 0, {0}); }, true,
       0xFFFFFFFF, TQERR_REPL_PROTOCOL_ERROR},
      {"COMBINE in state 1", [](ChannelClient& c, uint64_t id) { c.revisions(COMBINE, id, 1, {0}); },
       false, 0xFFFFFFFF, TQERR_REPL_PROTOCOL_ERROR},
      {"mismatching scheme", [this](ChannelClient& c, uint64_t id) { c.scheme(id, schemeFromIni("bad")); },
       false, TQERR_DB_WRONG_DB_SCHEME, TQERR_DB_WRONG_DB_SCHEME},
      // A filter for client table 1 of a one-table scheme (an empty filter block).
      {"filter beyond the scheme",
       [this](ChannelClient& c, uint64_t id) {
         std::vector<uint8_t> filter = {1, 0, 0, 0, 0, 0, 0, 0};
         c.scheme(id, schemeFromIni("cs"), &filter);
       },
       false, TQERR_COMMON_WRONG_ARGUMENTS, TQERR_COMMON_WRONG_ARGUMENTS},
  };
  for (auto& c : cases) {
    size_t before = client_->got.size();
    client_->open("S", 10);
    ASSERT_TRUE(client_->waitCount(before + 1)) << c.name;
    uint64_t id = client_->got.back().chan.id;
    if (c.schemeFirst) {
      client_->scheme(id, schemeFromIni("cs"));
      ASSERT_TRUE(client_->waitCount(before + 2)) << c.name;
      EXPECT_EQ(client_->got.back().u4(), 0u) << c.name;
    }
    size_t mark = client_->got.size();
    c.send(*client_, id);
    // Waits only for a CLOSE that arrives after mark, not for one left from an earlier case.
    ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(CLOSE, mark).empty(); })) << c.name;
    std::vector<Received> after(client_->got.begin() + static_cast<std::ptrdiff_t>(mark), client_->got.end());
    size_t at = 0;
    if (c.answer != 0xFFFFFFFF) {
      ASSERT_EQ(after[0].type, SCHEME_ANS) << c.name;
      EXPECT_EQ(after[0].u4(), c.answer) << c.name;
      at = 1;
    }
    // Nothing else may arrive besides the optional SCHEME_ANS and the CLOSE.
    ASSERT_EQ(after.size(), at + 1) << c.name;
    EXPECT_EQ(after[at].type, CLOSE) << c.name;
    EXPECT_EQ(after[at].u4(), c.close) << c.name;
    EXPECT_EQ(nm_TqReplServer::ReplChannel::Find(id), nullptr) << c.name;
  }
}

// After 60 s idle, an uncombined channel gets a PING with 0. Once combined under session 7, it
// gets COUNTED_PING carrying session 7.
TEST_F(ReplChannelTest, PingsWhenIdleAndDiesWithoutValidMessages) {
  bindStream({{1, 0, 0, "a"}});
  tqtest::ShiftedClock clock;
  uint64_t id = openChannel(10);
  size_t mark = client_->got.size();
  clock.advance(std::chrono::milliseconds(60000));
  TqReplServerProcessMessage(nullptr);
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(PING, mark).empty(); }));
  EXPECT_EQ(ofType(PING, mark)[0].u4(), 0u);

  // Combined: the pings are counted.
  client_->revisions(COMBINE, id, 7, {0});
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
  mark = client_->got.size();
  clock.advance(std::chrono::milliseconds(60000));
  TqReplServerProcessMessage(nullptr);
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(COUNTED_PING, mark).empty(); }));
  EXPECT_EQ(ofType(COUNTED_PING, mark)[0].chan.session, 7u);

  // A PING of another session does not keep the channel alive.
  TqMessage* ping = ChannelClient::message(PING, id);
  // Session 8 is not the combined session 7, so this PING does not count as a valid message.
  TqMsgSetFieldUINT32(ping, "Tq_Repl_Session", 8);
  client_->post(ping);
  ASSERT_TRUE(client_->pumpUntil([&] { return logged({"session 8 skipped, wrong session id"}); }));
  // The clock stands at 241,000 ms, 181,000 ms after the COMBINE at 60,000 ms.
  clock.advance(std::chrono::milliseconds(121000));  // past 180000 since the COMBINE
  mark = client_->got.size();
  TqReplServerProcessMessage(nullptr);
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(CLOSE, mark).empty(); }));
  EXPECT_EQ(ofType(CLOSE, mark)[0].u4(), TQERR_REPL_CHANNEL_DISCONNECT_ON_TIMEOUT);
  EXPECT_TRUE(logged({"Chan ", " died"}));
  EXPECT_EQ(nm_TqReplServer::ReplChannel::Find(id), nullptr);
}

// A CLOSE from another client address is ignored and logged with the owner's address, so the
// channel stays. The owner's CLOSE removes it.
TEST_F(ReplChannelTest, MessagesForAChannelCountOnlyFromItsClient) {
  bindStream({{1, 0, 0, "a"}});
  uint64_t id = openChannel(10);
  ChannelClient other(peer_->port(), conn_, node_, "Other");
  other.post(ChannelClient::message(CLOSE, id));
  ASSERT_TRUE(client_->pumpUntil([&] { return logged({"ignored; client '" + client_->address() + "'"}); }));
  EXPECT_NE(nm_TqReplServer::ReplChannel::Find(id), nullptr);
  client_->post(ChannelClient::message(CLOSE, id));
  ASSERT_TRUE(client_->pumpUntil([&] { return nm_TqReplServer::ReplChannel::Find(id) == nullptr; }));
}

// A client that still talks to a channel this process does not have (its server was restarted)
// is told the channel is lost, once a second per id and for at most 1,024 ids a second, so that
// it opens again; its own CLOSE of such a channel gets no answer.
TEST_F(ReplChannelTest, UnknownChannelIsAnsweredWithCloseOnceASecond) {
  bindStream({{1, 0, 0, "a"}});
  tqtest::ShiftedClock clock;
  uint64_t dropped = openChannel(10);
  client_->post(ChannelClient::message(CLOSE, dropped));
  ASSERT_TRUE(client_->pumpUntil([&] { return registered() == 0; }));

  // Counts the CLOSE answers for one id; each must carry the disconnect-on-timeout code.
  auto closesOf = [&](uint64_t id) {
    size_t n = 0;
    for (const Received& r : ofType(CLOSE))
      if (r.hasChan && r.chan.id == id) {
        EXPECT_EQ(r.u4(), TQERR_REPL_CHANNEL_DISCONNECT_ON_TIMEOUT);
        ++n;
      }
    return n;
  };
  // An id that was never opened is treated like the dropped one.
  const uint64_t made = 0x5eed0000beef0001ull;
  for (uint64_t id : {dropped, made}) {
    SCOPED_TRACE(id);
    client_->post(ChannelClient::message(PING, id));
    ASSERT_TRUE(client_->pumpUntil([&] { return closesOf(id) == 1; }));
    // Within the second: the ACK and the client's CLOSE go unanswered (the marker's CLOSE
    // comes after them).
    client_->revisions(ACK, id, 1, {0});
    client_->post(ChannelClient::message(CLOSE, id));
    // The marker is another unknown id. Its answer shows that the ACK and CLOSE before it were
    // processed without getting an answer.
    const uint64_t marker = id + 1;
    client_->post(ChannelClient::message(PING, marker));
    ASSERT_TRUE(client_->pumpUntil([&] { return closesOf(marker) == 1; }));
    EXPECT_EQ(closesOf(id), 1u);
    // One second later the same id is answered again, which makes its second CLOSE.
    clock.advance(std::chrono::milliseconds(1000));
    client_->revisions(ACK, id, 1, {0});
    ASSERT_TRUE(client_->pumpUntil([&] { return closesOf(id) == 2; }));
  }
  EXPECT_TRUE(logged({"Message for unknown ch ", "answered with CLOSE"}));
  EXPECT_EQ(registered(), 0u);

  // 1,025 made-up ids within one second, the clock held: the last goes unanswered. The DATA of
  // a channel's snapshot, asked for after them, comes after every answer they got.
  clock.advance(std::chrono::milliseconds(1000));  // the answers above no longer count
  // With the clock held, all 1,025 PINGs fall into the same second.
  clock.hold();
  uint64_t open = openChannel(10);
  const uint64_t flood = 0x5eed000100000000ull;
  const size_t mark = client_->got.size();
  for (uint64_t i = 0; i < 1025; ++i) client_->post(ChannelClient::message(PING, flood + i));
  client_->revisions(COMBINE, open, 1, {0});
  auto floodCloses = [&] {
    size_t n = 0;
    for (size_t i = mark; i < client_->got.size(); ++i) {
      const Received& r = client_->got[i];
      // Unsigned subtraction wraps ids below flood to large values, so one comparison checks the
      // range flood to flood+1024.
      n += r.type == CLOSE && r.hasChan && r.chan.id - flood < 1025;
    }
    return n;
  };
  // The snapshot DATA is queued after the PINGs, so once it arrives every CLOSE they will get has
  // been counted.
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
  EXPECT_EQ(floodCloses(), 1024u);
}

TEST_F(ReplChannelTest, SnapshotOfThreeRows) {
  // Rows are id, rev, act, val.
  bindStream({{1, 4, 0, "a"}, {2, 5, 0, "b"}, {3, 6, 0, "c"}});
  uint64_t id = openChannel(10);
  size_t mark = client_->got.size();
  client_->revisions(COMBINE, id, 3, {0});
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
  std::vector<Received> after(client_->got.begin() + static_cast<std::ptrdiff_t>(mark), client_->got.end());
  ASSERT_EQ(after.size(), 2u);
  ASSERT_EQ(after[0].type, CLEAR_DELETED);
  // n = 1, {table 0, revision 4}: the minimum revision.
  EXPECT_EQ(after[0].body, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  // CLEAR_DELETED takes counter 0 and the DATA counter 1.
  EXPECT_EQ(after[0].chan.counter, 0u);
  const Received& data = after[1];
  EXPECT_EQ(data.chan.session, 3u);
  EXPECT_EQ(data.chan.counter, 1u);
  // A 12-byte header, then one 17-byte entry per table sent.
  ASSERT_EQ(data.dataInfo.size(), 12u + 17u);
  EXPECT_EQ(tq::loadLE32(data.dataInfo.data()), kDataEndOfSnapshot);
  EXPECT_EQ(tq::loadLE32(data.dataInfo.data() + 4), data.body.size());
  // The third header word is 0, which the compression test reads as an uncompressed body.
  EXPECT_EQ(tq::loadLE32(data.dataInfo.data() + 8), 0u);
  EXPECT_EQ(std::vector<uint8_t>(data.dataInfo.begin() + 12, data.dataInfo.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // TqRDI2: table 0 reached revision 6 (next 7, minus 1).
  EXPECT_EQ(data.rdi2, (std::vector<uint8_t>{0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}));
  // Records: id, rev, act, then "a" as u32 2, 'a', NUL: 8 + 8 + 8 + 6 bytes each.
  ASSERT_EQ(data.body.size(), 3u * 30u);
  EXPECT_EQ(tq::loadLE64(data.body.data()), 1u);
  EXPECT_EQ(tq::loadLE64(data.body.data() + 8), 4u);
  EXPECT_EQ(std::vector<uint8_t>(data.body.begin() + 24, data.body.begin() + 30),
            (std::vector<uint8_t>{2, 0, 0, 0, 'a', 0}));
  EXPECT_EQ(data.nullFields, (std::vector<uint8_t>{0, 0, 0}));
  // State 4 is the same state that START_ONLINE reaches in its own test.
  EXPECT_EQ(nm_TqReplServer::ReplChannel::Find(id)->state(), 4u);
}

// With limits 1000 and 3000 and no compression, three DATA of 1000 to 1099 bytes go out, and only
// the third asks for an ACK.
TEST_F(ReplChannelTest, SnapshotStopsForAckAtTheLimits) {
  std::vector<std::tuple<int64_t, int64_t, int64_t, std::string>> rows;
  for (int i = 0; i < 200; ++i) rows.emplace_back(i + 1, i, 0, "v" + std::to_string(i));
  bindStream(rows);
  ASSERT_EQ(TqReplServerSetLimits(server_, 1000, 3000), 0u);
  ASSERT_EQ(TqReplServerSetCompressionType(server_, 0), 0u);
  uint64_t id = openChannel(10);
  size_t mark = client_->got.size();
  client_->revisions(COMBINE, id, 1, {0});
  ASSERT_TRUE(client_->pumpUntil([&] { return ofType(DATA, mark).size() >= 3; }));
  // Twenty more pumps show that nothing is sent until an ACK comes.
  for (int i = 0; i < 20; ++i) client_->pumpOnce();  // nothing more comes before the ACK
  std::vector<Received> data = ofType(DATA, mark);
  ASSERT_EQ(data.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(data[i].body.size(), 1000u);
    EXPECT_LT(data[i].body.size(), 1100u);
    EXPECT_EQ(tq::loadLE32(data[i].dataInfo.data()), i == 2 ? kDataAckWanted : 0u) << i;
  }
  // An ACK of an old session is skipped; the right ones continue to the end.
  auto ack = [&](uint32_t session) {
    Received last = ofType(DATA, mark).back();
    int64_t reached = static_cast<int64_t>(tq::loadLE64(last.rdi2.data() + 4));
    client_->revisions(ACK, id, session, {reached + 1});
  };
  // The session 9 ACK is skipped and logged with "skipping"; the session 1 ACK continues the pass.
  ack(9);
  ack(1);
  size_t seen = 3;
  auto flagsOf = [](const Received& r) { return tq::loadLE32(r.dataInfo.data()); };
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(client_->pumpUntil([&] {
      auto d = ofType(DATA, mark);
      return d.size() > seen && (flagsOf(d.back()) & (kDataAckWanted | kDataEndOfSnapshot));
    }));
    auto d = ofType(DATA, mark);
    seen = d.size();
    if (flagsOf(d.back()) & kDataEndOfSnapshot) break;
    ack(1);
  }
  EXPECT_TRUE(logged({"skipping"}));
  size_t records = 0;
  for (const Received& d : ofType(DATA, mark))
    if (d.dataInfo.size() > 12) records += tq::loadLE32(d.dataInfo.data() + 16);
  EXPECT_EQ(records, 200u);
}

TEST_F(ReplChannelTest, BodiesFromFiveHundredBytesAreCompressed) {
  // A row takes 29 bytes and its text: 15 rows of "a" (30 bytes each) and one of 20
  // characters (49) make 499 bytes; 14 of "a", one of "aa" and one of 20 characters make 500.
  const std::string twenty(20, 'z');
  struct {
    std::vector<std::string> texts;
    int32_t method;
    uint32_t expected;
    uint32_t size;
  } cases[] = {
      {std::vector<std::string>(15, "a"), 1, 0, 499},
      {std::vector<std::string>(14, "a"), 1, 1, 500},
      {std::vector<std::string>(14, "a"), 2, 2, 500},
  };
  cases[0].texts.push_back(twenty);
  for (int i = 1; i < 3; ++i) {
    cases[i].texts.push_back("aa");
    cases[i].texts.push_back(twenty);
  }
  int round = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Each case gets a fresh fixture and its own database file.
    TearDown();
    SetUp();
    dbFile_ = "r" + std::to_string(round++) + ".db";
    std::vector<Row> rows;
    for (size_t i = 0; i < c.texts.size(); ++i)
      rows.emplace_back(static_cast<int64_t>(i) + 1, static_cast<int64_t>(i), 0, c.texts[i]);
    bindStream(rows);
    ASSERT_EQ(TqReplServerSetCompressionType(server_, c.method), 0u);
    uint64_t id = openChannel(10);
    size_t mark = client_->got.size();
    client_->revisions(COMBINE, id, 1, {0});
    ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
    Received d = ofType(DATA, mark)[0];
    // The second header word holds the uncompressed size.
    uint32_t size = tq::loadLE32(d.dataInfo.data() + 4);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(tq::loadLE32(d.dataInfo.data() + 8), c.expected);
    std::vector<uint8_t> raw(size);
    if (c.expected == 1) {
      lzo_uint out = size;
      ASSERT_EQ(lzo1x_decompress_safe(d.body.data(), d.body.size(), raw.data(), &out, nullptr), LZO_E_OK);
      EXPECT_EQ(out, size);
    } else if (c.expected == 2) {
      size_t out = size;
      ASSERT_EQ(snappy_uncompress(reinterpret_cast<const char*>(d.body.data()), d.body.size(),
                                  reinterpret_cast<char*>(raw.data()), &out), SNAPPY_OK);
      EXPECT_EQ(out, size);
    } else {
      raw = d.body;
    }
    // The last record's text ends the body: u32 21, twenty 'z', NUL.
    ASSERT_EQ(raw.size(), size);
    EXPECT_EQ(std::string(raw.end() - 21, raw.end() - 1), twenty);
    // The length word comes 25 bytes before the end: 4 bytes of length, then 21 bytes of text and
    // NUL.
    EXPECT_EQ(tq::loadLE32(raw.data() + size - 25), 21u);
    // Each DATA's compression is logged with the sizes before and after.
    std::string line = c.expected == 0 ? "COMPRESS None 499->499"
                                       : "COMPRESS 500->" + std::to_string(d.body.size());
    EXPECT_TRUE(logged({line})) << ::testing::PrintToString(lines());
  }
}

TEST_F(ReplChannelTest, ReducedDeletedRowsUnderRequestFlagTwo) {
  bindStream({{1, 0, 0, "a"}, {2, 1, 2, "gone"}});
  uint64_t id = openChannel(10);
  size_t mark = client_->got.size();
  // The trailing 2 is the request flag sent with the COMBINE.
  client_->revisions(COMBINE, id, 1, {0}, 2);
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
  Received d = ofType(DATA, mark)[0];
  EXPECT_EQ(tq::loadLE32(d.dataInfo.data()), kDataEndOfSnapshot | kDataReducedDeleted);
  // The live row whole (30 bytes), the deleted one as id, rev, act (24 bytes), one null byte each.
  ASSERT_EQ(d.body.size(), 54u);
  // Offset 30 starts the deleted record, and 30+16 is its act word, 2.
  EXPECT_EQ(tq::loadLE64(d.body.data() + 30 + 16), 2u);
  EXPECT_EQ(d.nullFields.size(), 2u);
  // CLEAR_DELETED carries the first live revision.
  Received clear = ofType(CLEAR_DELETED, mark)[0];
  // 0 is the revision of the live row.
  EXPECT_EQ(tq::loadLE64(clear.body.data() + 8), 0u);
}

TEST_F(ReplChannelTest, SnapshotAboveTheLimitIsRedirected) {
  std::vector<std::tuple<int64_t, int64_t, int64_t, std::string>> rows;
  for (int i = 0; i < 100; ++i) rows.emplace_back(i + 1, i, 0, "a");
  bindStream(rows);
  // With this snapshot-size setting, the 100 rows are refused: the client is redirected to
  // "S_SNAPSHOT" and gets no DATA.
  ASSERT_EQ(TqReplServerSetSnapshotSize(server_, 1, 1024), 0u);
  uint64_t id = openChannel(10);
  size_t mark = client_->got.size();
  client_->revisions(COMBINE, id, 1, {0});
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(CLOSE, mark).empty(); }));
  Received close = ofType(CLOSE, mark)[0];
  EXPECT_EQ(close.u4(), TQERR_REPL_REDIRECT_TO_SNAPSHOT_SERVER);
  EXPECT_EQ(close.redirect, "S_SNAPSHOT");
  EXPECT_TRUE(ofType(DATA, mark).empty());
}

// START_ONLINE under session 5 without a COMBINE brings a header-only DATA with end-of-snapshot.
// Its rdi2 reports table 0 at revision 9, the highest revision of the two rows.
TEST_F(ReplChannelTest, StartOnlineReportsTheNextRevisions) {
  bindStream({{1, 0, 0, "a"}, {2, 9, 0, "b"}});
  uint64_t id = openChannel(10);
  size_t mark = client_->got.size();
  TqMessage* m = ChannelClient::message(START_ONLINE, id);
  TqMsgSetFieldUINT32(m, "Tq_Repl_Session", 5);
  client_->post(m);
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
  Received d = ofType(DATA, mark)[0];
  EXPECT_EQ(tq::loadLE32(d.dataInfo.data()), kDataEndOfSnapshot);
  EXPECT_EQ(d.dataInfo.size(), 12u);
  EXPECT_TRUE(d.body.empty());
  EXPECT_EQ(d.rdi2, (std::vector<uint8_t>{0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(nm_TqReplServer::ReplChannel::Find(id)->state(), 4u);
}

}  // namespace

namespace {

// Four replicated tables t0..t3, each id, rev, act, val.
std::string fourTables() {
  std::string ini = "[dbscheme:m4]\ntable=t0\ntable=t1\ntable=t2\ntable=t3\n";
  for (int t = 0; t < 4; ++t) {
    std::string n = "t" + std::to_string(t);
    // Each table gets id, rev, act, val and unique indexes on id and rev.
    ini += "[table:m4:" + n + "]\nfield=id,i8," + n + ".id\nfield=rev,i8," + n + ".rev\nfield=act,i8," + n +
           ".act\nfield=val,c20," + n + ".val\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n";
  }
  return ini;
}

TEST_F(ReplChannelTest, InterruptedPassResumesAtItsTable) {
  openIni(fourTables() + kClientScheme);
  connect();
  scheme_ = schemeFromIni("m4");
  db_ = openDb(scheme_, "m4.db");
  // The tables hold 2, 2, 12 and 1 rows, and limits of 300 stop the pass inside table 2.
  const int rows[] = {2, 2, 12, 1};
  for (int t = 0; t < 4; ++t) {
    std::string n = "t" + std::to_string(t);
    ASSERT_EQ(TqDBExecute(db_, ("CREATE TABLE " + n + " (id bigint, rev bigint, act bigint, val varchar(20))").c_str()), 0u);
    for (int r = 0; r < rows[t]; ++r)
      ASSERT_EQ(TqDBExecute(db_, ("INSERT INTO " + n + " VALUES (" + std::to_string(r + 1) + "," +
                                  std::to_string(r) + ",0,'a')").c_str()), 0u);
  }
  server_ = newServer();
  ASSERT_EQ(TqReplServerBind(server_, "S", conn_, db_, scheme_), 0u);
  ASSERT_EQ(TqReplServerSetLimits(server_, 300, 300), 0u);
  client_ = std::make_unique<ChannelClient>(peer_->port(), conn_, node_);
  uint64_t id = openChannel(10, "m4");
  size_t mark = client_->got.size();
  client_->revisions(COMBINE, id, 1, {0, 0, 0, 0});
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
  Received first = ofType(DATA, mark)[0];
  EXPECT_EQ(tq::loadLE32(first.dataInfo.data()), kDataAckWanted);
  auto tablesOf = [](const Received& d) {
    std::vector<uint32_t> t;
    for (size_t at = 0; at + 12 <= d.rdi2.size(); at += 12) t.push_back(tq::loadLE32(d.rdi2.data() + at));
    return t;
  };
  ASSERT_EQ(tablesOf(first), (std::vector<uint32_t>{0, 1, 2}));  // stopped inside table 2
  std::vector<int64_t> revs(4, 0);
  for (size_t at = 0; at < first.rdi2.size(); at += 12)
    revs[tq::loadLE32(first.rdi2.data() + at)] = static_cast<int64_t>(tq::loadLE64(first.rdi2.data() + at + 4)) + 1;
  client_->revisions(ACK, id, 1, revs);
  ASSERT_TRUE(client_->pumpUntil([&] { return ofType(DATA, mark).size() >= 2; }));
  Received last = ofType(DATA, mark)[1];
  EXPECT_EQ(tq::loadLE32(last.dataInfo.data()), kDataEndOfSnapshot);
  // The second pass starts again at table 2 and wraps round to tables 0 and 1.
  EXPECT_EQ(tablesOf(last), (std::vector<uint32_t>{2, 3, 0, 1}));
  // The rest of table 2 and table 3: 6 + 1 records.
  ASSERT_EQ(last.dataInfo.size(), 12u + 2 * 17u);
  EXPECT_EQ(tq::loadLE32(last.dataInfo.data() + 16), 6u);
  EXPECT_EQ(tq::loadLE32(last.dataInfo.data() + 12 + 17 + 4), 1u);
}

// A data source that lets 50 ms pass on the shifted clock with every row it gives.
class SlowSource final : public replservertest::ForwardingSource {
 public:
  SlowSource(ITqReplDS* inner, tqtest::ShiftedClock* clock) : ForwardingSource(inner), clock_(clock) {}
  TqErr EnumRecords(uintptr_t cookie, TqACL* acl, const char* node, TqDBTableScheme* table,
                    int64_t low, int64_t high, uint32_t flags, TqReplDSEnumProc proc,
                    void* context) override {
    // The callback is a captureless lambda passed as a plain function pointer, so the original
    // proc, its context and the clock travel through Slow.
    struct Slow {
      TqReplDSEnumProc proc;
      void* context;
      tqtest::ShiftedClock* clock;
    } slow{proc, context, clock_};
    return inner_->EnumRecords(cookie, acl, node, table, low, high, flags,
                               [](TqDBRecord* r, void* c) {
                                 auto* s = static_cast<Slow*>(c);
                                 s->clock->advance(std::chrono::milliseconds(50));
                                 return s->proc(r, s->context);
                               },
                               &slow);
  }

 private:
  // The destructor is private, so outside code cannot delete the source directly; the test gives
  // it up with Release.
  ~SlowSource() override = default;
  tqtest::ShiftedClock* clock_;
};

// 9,999 rows at 50 ms each take 499,950 ms on the shifted clock; the test expects the pass to stop
// there and ask for an ACK before the 10,000th row.
TEST_F(ReplChannelTest, SlowSourceStopsThePassForAnAck) {
  tqtest::ShiftedClock clock;
  bindStream({});
  ASSERT_EQ(TqDBBeginTransaction(db_), 0u);
  for (int i = 0; i < 10001; ++i) insert(i + 1, i, 0, "a");
  ASSERT_EQ(TqDBCommit(db_), 0u);
  TqDBConnection* copy = nullptr;
  ASSERT_EQ(TqDBDuplicateConnectionHandle(db_, &copy), 0u);
  auto* source = new SlowSource(new nm_TqReplUtils::TqReplDB(copy), &clock);
  TqReplServerHandle slow = newServer();
  ASSERT_EQ(TqReplServerBindWithDSInt(slow, "Slow", conn_, source, scheme_, nullptr), 0u);
  source->Release();
  // With both limits at the maximum, only the elapsed time can stop the pass.
  ASSERT_EQ(TqReplServerSetLimits(slow, 0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
  uint64_t id = openChannel(10, "cs", "Slow");
  size_t mark = client_->got.size();
  client_->revisions(COMBINE, id, 1, {0});
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
  Received d = ofType(DATA, mark)[0];
  EXPECT_EQ(tq::loadLE32(d.dataInfo.data()), kDataAckWanted);
  EXPECT_EQ(tq::loadLE32(d.dataInfo.data() + 16), 9999u);  // the 10000th row waits for the ACK
  EXPECT_TRUE(logged({"Enum overtimed; ch "}));
}

}  // namespace
