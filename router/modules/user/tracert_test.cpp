/*
 * Runs the user module's tracert handling end to end through the UserTest fixture. The tests build
 * probes byte by byte with cText, probe and record, and deliver them either over the router link
 * nextHop or over a program link. They then check two things: the reports the router posts, which
 * reports() decodes and records() reads back, and the probe forwarded to nextHop. Ping requests
 * and trace starts go in as program traffic instead, and the captured log shows which path refused
 * a message. A test that decodes messages frees them itself.
 */
#include <gtest/gtest.h>

#include "router/modules/user/testing/user.h"
#include "testing/log_capture.h"

namespace {

using namespace usertest;
using namespace NS_TqSys;

// A probe as the wire drawing in tracert.cpp has it, built field by field.
std::string cText(const std::string& s) {
  // The length counts the terminating null, so cText("N1") is le32(3) followed by 'N', '1', '\0':
  // seven bytes in all.
  return le32(static_cast<uint32_t>(s.size() + 1)) + s + '\0';
}
std::string probe(const std::string& to, const std::string& from, uint32_t id, uint32_t hops,
                  uint32_t ttl, uint32_t flags, const std::string& records = "") {
  // Fields follow in fixed order with no padding, and already-encoded records go after flags
  // verbatim, so an empty records string yields a bare header.
  return cText(to) + cText(from) + le32(id) + le32(hops) + le32(ttl) + le32(flags) + records;
}
// One hop record with a zero time (9 bytes), as a router before us wrote it.
std::string record(const std::string& node, uint32_t hops, uint8_t direction) {
  // For node "N7" that is 9 + 7 + 4 + 1 = 21 bytes: time, node text, hops, direction byte.
  return std::string(9, '\0') + cText(node) + le32(hops) + std::string(1, char(direction));
}

// One decoded hop record; node is the text without its terminating null.
struct Record {
  std::string node;
  uint32_t hops;
  uint8_t direction;
};

// Reads the "tcu4u1" records of a report body.
std::vector<Record> records(const std::string& body) {
  // Expects the body to hold only whole records laid out as record() writes them; an empty body
  // gives an empty vector.
  std::vector<Record> out;
  size_t at = 0;
  while (at < body.size()) {
    // Skips the 9-byte time, which no test inspects.
    at += 9;
    uint32_t n = u32At(body, at);
    at += 4;
    Record r;
    // n includes the null, so n - 1 characters form the name.
    r.node.assign(body, at, n - 1);
    at += n;
    r.hops = u32At(body, at);
    // The direction is the byte right after the 4-byte hops; both are then stepped over.
    r.direction = static_cast<uint8_t>(body[at + 4]);
    at += 5;
    out.push_back(r);
  }
  return out;
}

class Trace : public UserTest {
 protected:
  // A probe as it arrives from the router before us.
  TqErr probeIn(uint32_t type, const std::string& body) { return deliver(type, body, nextHop); }
  // The reports posted so far (router posts of LLT_MESSAGE).
  std::vector<TqMessage*> reports() {
    // Every router post is expected to be a report, and each is decoded into a message the caller
    // must free.
    std::vector<TqMessage*> out;
    for (const RouterPost& p : host.router.posts) {
      EXPECT_EQ(p.type, LLT_MESSAGE);
      out.push_back(decode(p.body));
    }
    return out;
  }
  static uint32_t u32Field(TqMessage* m, const char* name) {
    // Starts at all ones so that an absent field cannot pass an expectation of 0.
    uint32_t v = 0xFFFFFFFF;
    TqMsgCopyFieldUINT32(m, name, &v);
    return v;
  }
  // Captures log output so tests can check, through LogCapture::has, which path handled a message.
  tqtest::LogCapture log;
};

// Type 2 in Tq_System to a .router address is a ping. Its reply comes from N1.router to N2.prog,
// echoes the send id as Tq_ReplyId and has no body. It also carries a 10-byte receive time no
// earlier than the time taken before delivery.
TEST_F(Trace, PingIsAnsweredWithTheReceiveTime) {
  TqMessage* m = nullptr;
  makeBlock({"N1.router", "N2.prog", "Tq_System", 2, ""}, &m);
  TqMsgSetFieldUINT64(m, "Tq_SendId", 0x300000077ull);
  std::string block = blockOf(m);
  TqMsgFreeMessage(m);
  TqTIME before{};
  TqTimeGetCurrent(&before);
  ASSERT_EQ(deliverRequest(block, 3), 0u);
  ASSERT_EQ(host.reply.replies.size(), 1u);
  EXPECT_EQ(host.reply.replies[0].sendId, 0x300000077ull);
  TqMessage* r = decode(host.reply.replies[0].block);
  EXPECT_EQ(tqtest::textField(r, "Tq_From"), "N1.router");
  EXPECT_EQ(tqtest::textField(r, "Tq_To"), "N2.prog");
  EXPECT_EQ(tqtest::textField(r, "Tq_Category"), "Tq_System");
  uint64_t replyId = 0;
  EXPECT_EQ(TqMsgCopyFieldUINT64(r, "Tq_ReplyId", &replyId), 0u);
  EXPECT_EQ(replyId, 0x300000077ull);
  size_t bodySize = 1;
  const void* body = nullptr;
  TqMsgGetBody(r, &body, &bodySize);
  EXPECT_EQ(body, nullptr);
  TqTIME recv{};
  size_t size = sizeof recv;
  ASSERT_EQ(TqMsgCopyField(r, "TqMQPing_RecvTime", &recv, &size), 0u);
  EXPECT_EQ(size, 10u);
  EXPECT_GE(TqTimeCmp(&recv, &before), 0);
  TqMsgFreeMessage(r);
}

TEST_F(Trace, PingBodyComesBackAndATraceSentAsRequestIsRefused) {
  TqMessage* m = nullptr;
  makeBlock({"N1.router", "N2.prog", "Tq_System", 2, "abc"}, &m);
  TqMsgSetFieldUINT64(m, "Tq_SendId", 0x400000077ull);
  std::string ping = blockOf(m);
  TqMsgFreeMessage(m);
  ASSERT_EQ(deliverRequest(ping, 3), 0u);
  TqMessage* r = decode(host.reply.replies.at(0).block);
  EXPECT_EQ(tqtest::bodyText(r), "abc");
  TqMsgFreeMessage(r);

  // Type 3 is a trace start, which a request may not carry: it is refused, and no second reply is
  // made.
  std::string start = makeBlock({"N1.router", "N2.prog", "Tq_System", 3, ""});
  EXPECT_EQ(deliverRequest(start, 3), TQERR_COMMON_NOT_SUPPORTED);
  EXPECT_EQ(host.reply.replies.size(), 1u);
}

TEST_F(Trace, StartSendsTheFirstProbeTowardsTheTarget) {
  TqMessage* m = nullptr;
  makeBlock({"N3.router", "N1.app", "Tq_System", 3, ""}, &m);
  TqMsgSetFieldUINT32(m, "TqMQTRACERT_Id", 12);
  TqMsgSetFieldUINT32(m, "TqMQTRACERT_Flags", 3);
  // le32(1) is the oper_num; the operation result echoes it and carries the result code at offset
  // 4.
  ASSERT_EQ(deliver(LLT_POST, le32(1) + blockOf(m)), 0u);
  EXPECT_EQ(u32At(link->sent.at(0).body, 4), 0u);
  EXPECT_EQ(host.router.routes, std::vector<std::string>{"N3.router"});
  ASSERT_EQ(nextHop->posted.size(), 1u);
  EXPECT_EQ(nextHop->posted[0].type, 0x7000u);
  // The first probe is posted as 0x7000 after a route to the target was asked for. It starts with
  // hops 0 and TTL 15 and keeps the request's id and flags.
  EXPECT_EQ(nextHop->posted[0].body, probe("N3.router", "N1.app", 12, 0, 15, 3));

  // Flags above 3 are refused.
  TqMsgSetFieldUINT32(m, "TqMQTRACERT_Flags", 4);
  ASSERT_EQ(deliver(LLT_POST, le32(2) + blockOf(m)), 0u);
  TqMsgFreeMessage(m);
  // The second post's result is WRONG_ARGUMENTS, and no second probe leaves.
  EXPECT_EQ(u32At(link->sent.at(1).body, 4), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_TRUE(tqtest::LogCapture::has({"Incorrect tracert flag(s) set"}));
  EXPECT_EQ(nextHop->posted.size(), 1u);
}

TEST_F(Trace, ProbeWithTTLZeroReportsOnceAndStops) {
  // A probe arriving with TTL 0 still gets this node's record (hops 0 + 1 = 1, direction 1) in a
  // type-4 report addressed to the probe's from address, but it is not forwarded.
  ASSERT_EQ(probeIn(0x7000, probe("N3.router", "N0.app", 5, 0, 0, 0)), 0u);
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(tqtest::textField(r[0], "Tq_To"), "N0.app");
  EXPECT_EQ(tqtest::textField(r[0], "Tq_From"), "N1");
  EXPECT_EQ(u32Field(r[0], "Tq_Type"), 4u);
  EXPECT_EQ(u32Field(r[0], "TqMQTRACERT_Id"), 5u);
  EXPECT_EQ(u32Field(r[0], "TqMQTRACERT_Flags"), 0u);
  auto recs = records(tqtest::bodyText(r[0]));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].node, "N1");
  EXPECT_EQ(recs[0].hops, 1u);
  EXPECT_EQ(recs[0].direction, 1);
  for (TqMessage* m : r) TqMsgFreeMessage(m);
  EXPECT_TRUE(nextHop->posted.empty());
  EXPECT_TRUE(tqtest::LogCapture::has({"Tracert message TTL expired"}));
}

TEST_F(Trace, RoundTripTurnsAtTheTargetAndEndsAtTheSource) {
  // At the target (N1) with bit 0: not the last report; the probe goes back.
  ASSERT_EQ(probeIn(0x7000, probe("N1.router", "N0.app", 1, 2, 10, 1)), 0u);
  ASSERT_EQ(nextHop->posted.size(), 1u);
  EXPECT_EQ(nextHop->posted[0].type, 0x7001u);
  // Turned around: type 0x7001, addressed to the router of the from address's node, with hops 2 +
  // 1 = 3 and TTL 10 - 1 = 9.
  EXPECT_EQ(nextHop->posted[0].body, probe("N0.router", "N0.app", 1, 3, 9, 1));
  EXPECT_EQ(host.router.routes.back(), "N0.router");

  // Back at the source's router (N1 plays it now): the last report.
  host.router.node = "N0";
  ASSERT_EQ(probeIn(0x7001, probe("N0.router", "N0.app", 1, 5, 7, 1)), 0u);
  EXPECT_EQ(nextHop->posted.size(), 1u);
  auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(u32Field(r[0], "TqMQTRACERT_Flags"), 0u);
  // Only the report from the source's router carries 0x20000. Its record goes the return way
  // (direction 0) with hops 5 + 1 = 6, and nothing new is forwarded.
  EXPECT_EQ(u32Field(r[1], "TqMQTRACERT_Flags"), 0x20000u);
  auto recs = records(tqtest::bodyText(r[1]));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].direction, 0);
  EXPECT_EQ(recs[0].hops, 6u);
  for (TqMessage* m : r) TqMsgFreeMessage(m);
}

TEST_F(Trace, RecordsAccumulateWithFlagBitOne) {
  // Two records as earlier routers wrote them; flags 2 sets bit 1, so they ride along.
  std::string carried = record("N7", 1, 1) + record("N8", 2, 1);
  ASSERT_EQ(probeIn(0x7000, probe("N3.router", "N0.app", 1, 2, 10, 2, carried)), 0u);
  // The third router's report holds three records, the probe it forwards the same three.
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  auto recs = records(tqtest::bodyText(r[0]));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].node, "N7");
  EXPECT_EQ(recs[1].node, "N8");
  // This router appends its own record after the carried ones, with hops 2 + 1 = 3.
  EXPECT_EQ(recs[2].node, "N1");
  EXPECT_EQ(recs[2].hops, 3u);
  TqMsgFreeMessage(r[0]);
  ASSERT_EQ(nextHop->posted.size(), 1u);
  const std::string& next = nextHop->posted[0].body;
  std::string head = probe("N3.router", "N0.app", 1, 3, 9, 2);
  // The forwarded probe's header must match exactly, and its records follow right after it.
  ASSERT_EQ(next.compare(0, head.size(), head), 0);
  EXPECT_EQ(records(next.substr(head.size())).size(), 3u);

  // Without bit 1 the forwarded probe carries no records.
  nextHop->posted.clear();
  ASSERT_EQ(probeIn(0x7000, probe("N3.router", "N0.app", 1, 2, 10, 0)), 0u);
  EXPECT_EQ(nextHop->posted.at(0).body, probe("N3.router", "N0.app", 1, 3, 9, 0));
}

TEST_F(Trace, BrokenProbeIsRefused) {
  // The to text parses, but the two bytes after it cannot hold from, id, hops, TTL and flags.
  EXPECT_EQ(probeIn(0x7000, cText("N3.router") + "xx"), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_TRUE(tqtest::LogCapture::has({"Couldn't parse tracert LLMsg"}));
  EXPECT_TRUE(host.router.posts.empty());
}

// A program's link (or no link at all) cannot inject a probe: no report is posted for it and
// nothing is passed on.
TEST_F(Trace, ProbesComeOnlyFromRouterLinks) {
  // Both probe types, from the program link (kind 8) and from no link at all, return 0 yet are
  // dropped.
  for (uint32_t type : {0x7000u, 0x7001u}) {
    for (IMsgConnection* from : {static_cast<IMsgConnection*>(link),
                                 static_cast<IMsgConnection*>(nullptr)}) {
      EXPECT_EQ(deliver(type, probe("N1.router", "X.victim", 1, 0, 5, 0), from), 0u);
    }
  }
  EXPECT_TRUE(tqtest::LogCapture::has(
      {"Tracert LLMsg from a link that is not a router link dropped;type:0x7001;kind 8"}));
  EXPECT_TRUE(host.router.posts.empty());
  EXPECT_TRUE(nextHop->posted.empty());
  // The same probe over the router link is accepted and reported, so the drops above came from the
  // link check alone.
  ASSERT_EQ(probeIn(0x7000, probe("N1.router", "X.victim", 1, 0, 5, 0)), 0u);
  EXPECT_EQ(host.router.posts.size(), 1u);
}

}  // namespace
