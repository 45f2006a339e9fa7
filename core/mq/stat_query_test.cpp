/*
 * Tests the statistics query path in three layers: runStatQuery against a local CMQStat,
 * processStatRequest with a FakeClient standing in for the MQ connection, and the extern "C" block
 * entry point. The fixture registers modules in a fixed order so that expected listings can be
 * built with row and modulePart from the same registry data. The request helpers build messages
 * with chosen category, sender and body, and FakeClient keeps a duplicate of the last posted
 * reply, so the tests can inspect it after processStatRequest has freed its own.
 */
#include "core/mq/stat_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/testing/stat.h"

namespace NS_TqSys::NS_Stat {
namespace {

using stattest::CountingFunctor;
using stattest::kModulesHeader;
using stattest::kStatsHeader;
using stattest::modulePart;

// Only the addresses of these are used, as the module owners printed in each row.
int ownerA, ownerB, ownerC;

// Three modules: two "BinaryModule" (registered B first, then A) and "Datastream@ReplClient".
class StatQueryTest : public stattest::ProcessLogFixture {
 protected:
  // "BinaryModule" is registered with B before A, and "Datastream@ReplClient" in between. The
  // listings then show name byte order first and registration order within one name.
  void SetUp() override {
    ProcessLogFixture::SetUp();
    ASSERT_EQ(stat_.RegisterModule(&ownerB, "BinaryModule", &binB_), 0u);
    ASSERT_EQ(stat_.RegisterModule(&ownerC, "Datastream@ReplClient", &stream_), 0u);
    ASSERT_EQ(stat_.RegisterModule(&ownerA, "BinaryModule", &binA_), 0u);
    // Statistics take indexes in the order they are announced per module, so "Name" is 0 and
    // "Version" is 1.
    announce(binB_, "Name", TQSTAT_TYPE_BYTES, pathB_, std::strlen(pathB_));
    announce(binB_, "Version", TQSTAT_TYPE_BYTES, versionB_, std::strlen(versionB_));
    announce(binA_, "Name", TQSTAT_TYPE_BYTES, pathA_, std::strlen(pathA_));
    announce(binA_, "Version", TQSTAT_TYPE_BYTES, versionA_, std::strlen(versionA_));
    announce(stream_, "Rows", TQSTAT_TYPE_UINT32, &rows_, 0);
  }
  void announce(StatModule* m, const char* name, uint32_t type, const void* data, size_t size) {
    ASSERT_EQ(stat_.AnnounceStatisticForUserData(m, name, type, data, size, false, nullptr), 0u);
  }
  TqErr run(const char* query, std::string* out) {
    out->clear();
    // Each query uses request number 42, which the invalid-query log line must show.
    return runStatQuery(&stat_, query, out, 42);
  }
  std::string valid(const char* query) {
    std::string out;
    EXPECT_EQ(run(query, &out), 0u) << query;
    return out;
  }
  // A handle is no address: the module's name comes from the registry's map.
  std::string row(StatModule* m, const void* owner, const char* rest) {
    std::string name;
    // Looks the name up by scanning every list for the entry whose handle equals m's value.
    for (const auto& [n, list] : stat_.modules())
      for (const StatModule* e : list)
        if (e->handle == reinterpret_cast<uintptr_t>(m)) name = n;
    return modulePart(name.c_str(), owner, m) + rest + "\n";
  }

  CMQStat stat_;
  StatModule *binA_, *binB_, *stream_;
  char pathA_[16] = "/bin/a";
  char pathB_[16] = "/bin/b";
  char versionA_[16] = "1.49.193";
  char versionB_[16] = "2.0.7";
  // Announced with size 0; the listing shows it as "12" with type 5.
  uint32_t rows_ = 12;
};

TEST_F(StatQueryTest, ModulesListInNameOrderThenRegistrationOrder) {
  std::string all = std::string(kModulesHeader) + row(binB_, &ownerB, "") +
                    row(binA_, &ownerA, "") + row(stream_, &ownerC, "");
  EXPECT_EQ(valid("get modules"), all);
  EXPECT_EQ(valid("GET MODULES *"), all);
  EXPECT_EQ(valid("GET MODULES 0"), all);
  EXPECT_EQ(valid("Gets Modules2"), all);  // keywords are matched on their first letters
  EXPECT_EQ(valid("GET MODULES BinaryModule"),
            std::string(kModulesHeader) + row(binB_, &ownerB, "") + row(binA_, &ownerA, ""));
  // Tokens after a complete query are ignored, so the extra names change nothing.
  EXPECT_EQ(valid("GET MODULES BinaryModule b c"), valid("GET MODULES BinaryModule"));
  std::string index = "GET MODULES " + stattest::decimal(binA_);
  EXPECT_EQ(valid(index.c_str()), std::string(kModulesHeader) + row(binA_, &ownerA, ""));
  // No module has handle 1, so only the header is left.
  EXPECT_EQ(valid("GET MODULES 1"), kModulesHeader);
  EXPECT_EQ(valid("GET MODULES nobody"), kModulesHeader);
  // Tabs, CR and LF separate tokens like blanks, and whitespace at either end is skipped.
  EXPECT_EQ(valid("\t GET\r\nMODULES\n"), all);
}

TEST_F(StatQueryTest, StatsBySelectorAndName) {
  // Both modules named BinaryModule list their Version, B first; type 10 is the bytes type.
  EXPECT_EQ(valid("GET STATS BinaryModule Version"),
            std::string(kStatsHeader) + row(binB_, &ownerB, "; Version; 1; 10; 2.0.7") +
                row(binA_, &ownerA, "; Version; 1; 10; 1.49.193"));
  std::string stream = std::string(kStatsHeader) + row(stream_, &ownerC, "; Rows; 0; 5; 12");
  EXPECT_EQ(valid("GET STATS \"Datastream@ReplClient\" *"), stream);
  // '@' is an identifier character, so the name needs no quotes.
  EXPECT_EQ(valid("GET STATS Datastream@ReplClient"), stream);
  // Two quoted names with nothing between them still read as module and statistic.
  EXPECT_EQ(valid("GET STATS \"Datastream@ReplClient\"\"Rows\""), stream);
  std::string byIndex = "GET STATS " + stattest::decimal(stream_);
  EXPECT_EQ(valid(byIndex.c_str()), stream);
  // An omitted selector and an omitted statistic mean the same as 0 and *.
  EXPECT_EQ(valid("GET STATS"), valid("GET STATS 0 *"));
  EXPECT_EQ(valid("GET STATS"),
            std::string(kStatsHeader) + row(binB_, &ownerB, "; Name; 0; 10; /bin/b") +
                row(binB_, &ownerB, "; Version; 1; 10; 2.0.7") +
                row(binA_, &ownerA, "; Name; 0; 10; /bin/a") +
                row(binA_, &ownerA, "; Version; 1; 10; 1.49.193") +
                row(stream_, &ownerC, "; Rows; 0; 5; 12"));
  EXPECT_EQ(valid("GET STATS * NoSuchStat"), kStatsHeader);
}

TEST_F(StatQueryTest, InvalidQueriesAnswerTheSameText) {
  // Each one fails differently: no MODULES or STATS, a number as statistic, a first word other
  // than GET, an empty text, an open quote, a keyword as selector, a name starting with '_', a
  // query without GET, and an Error token as selector.
  for (const char* query : {"GET", "GET STATS 5 6", "GET STATS * 5", "LIST MODULES", "",
                            "GET STATS \"unterminated", "GET MODULES GET", "GET STATS * STATS",
                            "GET MODULES _x", "MODULES", "GET STATS #"}) {
    std::string out;
    EXPECT_EQ(run(query, &out), TQERR_MQSTAT_INVALID_QUERY) << query;
    EXPECT_EQ(out, "Invalid query... \n") << query;
  }
  EXPECT_TRUE(logged({";MQ_stat;error;", "0x10005", "Query parsed with errors; id 42"}));
}

TEST_F(StatQueryTest, ValueTextsByType) {
  StatModule* m;
  ASSERT_EQ(stat_.RegisterModule(&ownerA, "values", &m), 0u);
  char letter = 65;
  uint16_t all16 = 0xFFFF;
  int32_t minus = -5;
  // The largest and the smallest 64-bit values check that the full range is printed.
  uint64_t big = 18446744073709551615ull;
  int64_t small = -9223372036854775807ll - 1;
  // The expected "a.. z" shows each of the two control bytes printed as '.'.
  const char bytes[] = {'a', 0x01, 0x1F, ' ', 'z'};
  // Announced with size 3 and no NUL in the array; the expected text is the first three
  // characters, "abc".
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  const char* pointed = "pointed text";
  const char* nothing = nullptr;
  TqTIME time{};
  time.year = 2024;
  time.month = 3;
  time.day = 5;
  time.hour = 7;
  time.minute = 8;
  time.second = 9;
  time.msec = 12;
  struct Case {
    const char* name;
    uint32_t type;
    const void* data;
    size_t size;
    const char* text;
  } cases[] = {
      {"t0", TQSTAT_TYPE_NONE, &letter, 0, ""},
      {"t1", TQSTAT_TYPE_CHAR, &letter, 0, "A"},
      {"t2", TQSTAT_TYPE_UCHAR, &letter, 0, "A"},
      {"t3", TQSTAT_TYPE_UINT16, &all16, 0, "65535"},
      {"t4", TQSTAT_TYPE_INT16, &all16, 0, "-1"},
      {"t6", TQSTAT_TYPE_INT32, &minus, 0, "-5"},
      {"t7", TQSTAT_TYPE_UINT64, &big, 0, "18446744073709551615"},
      {"t8", TQSTAT_TYPE_INT64, &small, 0, "-9223372036854775808"},
      {"t9", TQSTAT_TYPE_WORD, &all16, 0, "65535"},
      {"t10", TQSTAT_TYPE_BYTES, bytes, sizeof bytes, "a.. z"},
      {"t11", TQSTAT_TYPE_STRING, unterminated, 3, "abc"},
      {"t12", TQSTAT_TYPE_STRING_PTR, &pointed, 0, "pointed text"},
      {"t12null", TQSTAT_TYPE_STRING_PTR, &nothing, 0, "(NULL)"},
      {"t13", TQSTAT_TYPE_TIME, &time, 0, "2024/03/05 07:08:09.012"},
  };
  for (const Case& c : cases)
    ASSERT_EQ(stat_.AnnounceStatisticForUserData(m, c.name, c.type, c.data, c.size, false,
                                                 nullptr),
              0u)
        << c.name;
  std::string all = valid("GET STATS values");
  uint32_t index = 0;
  // index follows the order of the announcements, and each row is only searched for in the
  // listing, so the test does not rely on the rows' order.
  for (const Case& c : cases) {
    std::string expect = row(m, &ownerA, ("; " + std::string(c.name) + "; " +
                                          std::to_string(index++) + "; " +
                                          std::to_string(c.type) + "; " + c.text)
                                             .c_str());
    EXPECT_NE(all.find(expect), std::string::npos) << expect << "\nin\n" << all;
  }
}

TEST_F(StatQueryTest, HiddenFunctorRunsOnlyWhenNamed) {
  StatModule* m;
  ASSERT_EQ(stat_.RegisterModule(&ownerA, "actions", &m), 0u);
  CountingFunctor action("done"), empty(nullptr), shown("value");
  // The expectations show that a functor announced this way is listed as "***" with type 15 and is
  // not called in a general listing.
  ASSERT_EQ(stat_.AnnounceFunctor(m, "disconnect", &action, false, true, nullptr), 0u);
  ASSERT_EQ(stat_.AnnounceFunctor(m, "none", &empty, false, true, nullptr), 0u);
  ASSERT_EQ(stat_.AnnounceFunctor(m, "shown", &shown, false, false, nullptr), 0u);

  // Only the shown functor runs during the listing, with type 14; its text is freed once.
  EXPECT_EQ(valid("GET STATS actions"),
            std::string(kStatsHeader) + row(m, &ownerA, "; disconnect; 0; 15; ***") +
                row(m, &ownerA, "; none; 1; 15; ***") + row(m, &ownerA, "; shown; 2; 14; value"));
  EXPECT_EQ(action.calls, 0);
  EXPECT_EQ(shown.calls, 1);
  EXPECT_EQ(shown.freed, 1);

  // Naming the hidden statistic calls it and prints its text.
  EXPECT_EQ(valid("GET STATS actions disconnect"),
            std::string(kStatsHeader) + row(m, &ownerA, "; disconnect; 0; 15; done"));
  EXPECT_EQ(action.calls, 1);
  EXPECT_EQ(action.freed, 1);
  // A functor that returns no text prints "NULL", and nothing is freed for it.
  EXPECT_EQ(valid("GET STATS actions none"),
            std::string(kStatsHeader) + row(m, &ownerA, "; none; 1; 15; NULL"));
  EXPECT_EQ(empty.freed, 0);
  // The module holding the local functors is unregistered before they go out of scope.
  stat_.UnregisterModule(m);
}

// ----------------------------------------------------------------------- request messages

struct FakeClient : IStatClient {
  bool IsAdmin(TQMQ_CONN_HANDLE, const char* node) override { return admins.count(node) != 0; }
  TqErr GetNodeName(TQMQ_CONN_HANDLE, char* buffer, size_t* size) override {
    // Follows the buffer protocol that processStatRequest uses: *size is the capacity in and the
    // length with NUL out.
    if (*size < nodeName.size() + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
    std::memcpy(buffer, nodeName.c_str(), nodeName.size() + 1);
    *size = nodeName.size() + 1;
    return 0;
  }
  TqErr PostReply(TQMQ_CONN_HANDLE conn, TqMessage* request, TqMessage* reply) override {
    ++posted;
    lastConn = conn;
    if (last) TqMsgFreeMessage(last);
    // processStatRequest frees its reply right after posting, so a duplicate handle keeps it
    // readable for the test.
    TqMsgDuplicateMessageHandle(reply, &last);
    return 0;
  }
  ~FakeClient() {
    if (last) TqMsgFreeMessage(last);
  }
  std::set<std::string> admins{"ADMIN"};
  std::string nodeName = "HOME";
  int posted = 0;
  TQMQ_CONN_HANDLE lastConn = 0;
  TqMessage* last = nullptr;
};

// A null category, sender or body leaves that part out of the message. Tq_To and Tq_SendId are
// always set, so a reply can swap the addresses and copy the id.
TqMessage* request(const char* from, const void* body, size_t size,
                   const char* category = "Tq_MQ_STAT") {
  TqMessage* m = nullptr;
  EXPECT_EQ(TqMsgCreateMessage(&m), 0u);
  if (category) TqMsgSetFieldStr(m, "Tq_Category", category);
  if (from) TqMsgSetFieldStr(m, "Tq_From", from);
  TqMsgSetFieldStr(m, "Tq_To", "HOME.prog");
  TqMsgSetFieldUINT64(m, "Tq_SendId", 0x1122334455667788ull);
  if (body) TqMsgSetBody(m, body, size);
  return m;
}

TqMessage* request(const char* from, const char* query) {
  // The NUL is counted into the body, as statQueryFromMessage requires.
  return request(from, query, std::strlen(query) + 1);
}

std::string text(TqMessage* m, const char* field) {
  const void* data = nullptr;
  size_t size = 0;
  if (TqMsgGetBinaryField(m, field, &data, &size) != 0 || !data) return "<none>";
  return std::string(static_cast<const char*>(data));
}

std::string body(TqMessage* m) {
  const void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(TqMsgGetBody(m, &data, &size), 0u);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(static_cast<const char*>(data)[size - 1], '\0');  // the NUL is part of the body
  return std::string(static_cast<const char*>(data), size - 1);
}

using StatRequestTest = stattest::ProcessLogFixture;

TEST_F(StatRequestTest, AdministratorGetsTheReply) {
  FakeClient client;
  StatModule* m;
  static int owner;
  // The global registration is used here, because processStatRequest reads the registry returned
  // by statRegistry().
  ASSERT_EQ(TqMQStatRegisterModule(&owner, "StatRequestTest", &m), 0u);
  TqMessage* req = request("ADMIN.tool", "GET MODULES StatRequestTest");
  // Connection 9 must come back in the post unchanged, and 1 means the query was answered.
  EXPECT_EQ(processStatRequest(client, 9, req), 1u);
  ASSERT_EQ(client.posted, 1);
  EXPECT_EQ(client.lastConn, 9u);
  TqMessage* reply = client.last;
  EXPECT_EQ(text(reply, "Tq_Category"), "Tq_MQ_STAT");
  EXPECT_EQ(text(reply, "Tq_To"), "ADMIN.tool");
  EXPECT_EQ(text(reply, "Tq_From"), "HOME.prog");
  uint64_t replyId = 0;
  EXPECT_EQ(TqMsgCopyFieldUINT64(reply, "Tq_ReplyId", &replyId), 0u);
  EXPECT_EQ(replyId, 0x1122334455667788ull);
  int32_t type = -1;
  EXPECT_EQ(TqMsgCopyFieldINT32(reply, "Tq_Type", &type), 0u);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(body(reply), std::string(kModulesHeader) + modulePart("StatRequestTest", &owner, m) +
                             "\n");
  EXPECT_TRUE(logged({";MQ_stat;;", "Request received; query 'GET MODULES StatRequestTest'; id "}));
  TqMsgFreeMessage(req);
  TqMQStatUnregisterModule(m);
}

TEST_F(StatRequestTest, AccessRule) {
  std::string node1023(1023, 'N'), node1024(1024, 'N');
  struct Case {
    std::string from;
    TqErr result;
  } cases[] = {
      {"ADMIN", 1},                       // no dot: the whole text is the node
      {"HOME.other", 1},                  // the router's own node
      {"HOMEX.tool", TQERR_MQ_ACCESS_DENY},
      {"home.tool", TQERR_MQ_ACCESS_DENY},  // compared byte for byte
      {"FOREIGN.tool", TQERR_MQ_ACCESS_DENY},
      {node1023 + ".tool", 1},
      // Too long for the comparison buffer: refused before anyone is asked.
      {node1024 + ".tool", TQERR_MQ_ACCESS_DENY},
  };
  for (const Case& c : cases) {
    FakeClient client;
    // Both long nodes count as administrators, so only the length limit can refuse the
    // 1024-character one.
    client.admins.insert(node1023);
    client.admins.insert(node1024);
    TqMessage* req = request(c.from.c_str(), "GET MODULES");
    EXPECT_EQ(processStatRequest(client, 1, req), c.result) << c.from.substr(0, 20);
    // A refused requester gets no reply at all.
    EXPECT_EQ(client.posted, c.result == 1 ? 1 : 0);
    TqMsgFreeMessage(req);
  }
}

TEST_F(StatRequestTest, BadRequests) {
  FakeClient client;
  // Not a statistics request: left alone.
  TqMessage* other = request("ADMIN.x", "GET MODULES", 12, "Tq_Other");
  EXPECT_EQ(processStatRequest(client, 1, other), 0u);
  TqMessage* none = request("ADMIN.x", "GET MODULES", 12, nullptr);
  // A message without any category is left alone just like one of another category.
  EXPECT_EQ(processStatRequest(client, 1, none), 0u);
  EXPECT_EQ(processStatRequest(client, 0, nullptr), 0u);
  EXPECT_EQ(client.posted, 0);

  // No sender: its error, no reply.
  TqMessage* anonymous = request(nullptr, "GET MODULES");
  // The missing field's error is returned as it is, and nothing is posted.
  EXPECT_EQ(processStatRequest(client, 1, anonymous), TQERR_MSG_FIELD_NOT_FOUND);
  EXPECT_TRUE(logged({";MQ_stat;error;", "Couldn't read field 'from'"}));
  EXPECT_EQ(client.posted, 0);

  // An invalid query is answered, with Tq_Type 0 on this path.
  TqMessage* invalid = request("ADMIN.x", "GET STATS * 5");
  // The return value is 0 because the query failed, even though a reply was posted.
  EXPECT_EQ(processStatRequest(client, 1, invalid), 0u);
  ASSERT_EQ(client.posted, 1);
  EXPECT_EQ(body(client.last), "Invalid query... \n");

  // A body without its NUL is answered with an empty text.
  TqMessage* unterminated = request("ADMIN.x", "GET", 3);
  // The body "GET" has no NUL, so the reply text stays empty.
  EXPECT_EQ(processStatRequest(client, 1, unterminated), 0u);
  ASSERT_EQ(client.posted, 2);
  EXPECT_EQ(body(client.last), "");
  EXPECT_TRUE(logged({";MQ_stat;error;", "Invalid query (unterminated string)"}));
  TqMessage* empty = request("ADMIN.x", nullptr, 0);
  // The message has no body at all, which reaches the empty-body check.
  EXPECT_EQ(processStatRequest(client, 1, empty), 0u);
  EXPECT_TRUE(logged({";MQ_stat;error;", "Invalid query (empty)"}));

  for (TqMessage* m : {other, none, anonymous, invalid, unterminated, empty}) TqMsgFreeMessage(m);
}

TEST_F(StatRequestTest, ReplyTextCarriesTheCodeDescription) {
  TqMessage* req = request("ADMIN.x", "GET");
  TqMessage* reply = nullptr;
  // A nonzero code is also written to Tq_Type, and its description is appended after "; ".
  ASSERT_EQ(composeStatReply(req, &reply, TQERR_MQSTAT_INVALID_QUERY, "Invalid query... \n", 3),
            0u);
  EXPECT_EQ(body(reply), "Invalid query... \n; MQSTAT:INVALID_QUERY");
  uint32_t type = 0;
  EXPECT_EQ(TqMsgCopyFieldUINT32(reply, "Tq_Type", &type), 0u);
  EXPECT_EQ(type, TQERR_MQSTAT_INVALID_QUERY);
  TqMsgFreeMessage(reply);

  // A request without Tq_To cannot give the reply its sender.
  TqMessage* noTo = nullptr;
  ASSERT_EQ(TqMsgCreateMessage(&noTo), 0u);
  TqMsgSetFieldStr(noTo, "Tq_From", "ADMIN.x");
  TqMsgSetFieldUINT64(noTo, "Tq_SendId", 5);
  // The request has no Tq_Category, which composeStatReply does not read; it fails at the step
  // that copies Tq_To into Tq_From.
  EXPECT_EQ(composeStatReply(noTo, &reply, 0, "", 4), TQERR_MSG_FIELD_NOT_FOUND);
  EXPECT_TRUE(logged({"Reply composing error; field Tq_From; id 4"}));
  // What was built before the failure is there.
  ASSERT_NE(reply, nullptr);
  // Tq_To was set before the failing step and is still in the returned message.
  EXPECT_EQ(text(reply, "Tq_To"), "ADMIN.x");
  EXPECT_EQ(text(reply, "Tq_From"), "<none>");
  TqMsgFreeMessage(reply);
  TqMsgFreeMessage(noTo);
  TqMsgFreeMessage(req);
}

TEST_F(StatRequestTest, FromBlockLooksAtTheCategoryOnly) {
  auto blockOf = [](TqMessage* m) {
    size_t size = 0;
    EXPECT_EQ(TqMsgGetMessageBlockSize(m, &size), 0u);
    std::string block(size, '\0');
    EXPECT_EQ(TqMsgSaveMessageToBlock(m, block.data(), size), 0u);
    return block;
  };
  // FOREIGN is neither an administrator nor the router's node, so this request is refused.
  TqMessage* stat = request("FOREIGN.x", "GET MODULES");
  TqMessage* other = request("ADMIN.x", "GET MODULES", 12, "Tq_Other");
  TqMessage* none = request("ADMIN.x", "GET MODULES", 12, nullptr);
  std::string statBlock = blockOf(stat), otherBlock = blockOf(other), noneBlock = blockOf(none);
  // Refused by the access rule, still a statistics request.
  EXPECT_EQ(TqMQStatProcessMsgFromBlock(1, statBlock.data(),
                                        static_cast<uint32_t>(statBlock.size())),
            1u);
  EXPECT_EQ(TqMQStatProcessMsgFromBlock(1, otherBlock.data(),
                                        static_cast<uint32_t>(otherBlock.size())),
            0u);
  EXPECT_EQ(TqMQStatProcessMsgFromBlock(1, noneBlock.data(),
                                        static_cast<uint32_t>(noneBlock.size())),
            0u);
  // A block cut to 20 bytes does not yield the category and returns 0.
  EXPECT_EQ(TqMQStatProcessMsgFromBlock(1, statBlock.data(), 20), 0u);
  for (TqMessage* m : {stat, other, none}) TqMsgFreeMessage(m);
}

}  // namespace
}  // namespace NS_TqSys::NS_Stat
