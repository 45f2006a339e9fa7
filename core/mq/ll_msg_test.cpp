/*
 * Checks the LLMsg wire layouts and builders against literal byte images. Covered are the header
 * image and its receive checks, local-queue packet framing, operation numbering and size limits,
 * block messages built whole or around a separately passed body, result parsing, the greeting's
 * length and separator rules, and the router status read back from a decoded block. Expected
 * messages are spelled as lists of u32 words turned into bytes, followed by any payload bytes.
 * Most tests own their buffers and messages and free them before returning.
 */
#include "core/mq/ll_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/data/message_block.h"
#include "platform/area.h"
#include "testing/bytes.h"

namespace {

using namespace NS_TqSys;

// Shorthand used to turn a list of u32 words into the expected little-endian byte vectors below.
constexpr auto Le32 = &tqtest::le32;

// The empty message's block, as the block format draws it.
const std::vector<uint8_t> kEmptyBlock = [] {
  std::vector<uint8_t> v = {5, 0, 0, 0, 'Z', 'O', 'R', 'K', 0, 1, 0, 0, 0};
  v.resize(33, 0);
  v.resize(57, 0xFF);
  return v;
}();

TEST(LLMsgHeader, WireImage) {
  LLMsgHeader h;
  // Flags 0x0D03 sets both low bits and puts 0x0D in bits 8..15, so Priority() reads 0x0D and
  // header byte 17 is 0x0D; size 0x1234 appears as bytes 0x34, 0x12.
  h.Init(LLT_SEND_SYNC, 0x1234, 0x0D03);
  uint8_t bytes[20];
  storeLLMsgHeader(h, bytes);
  const uint8_t expected[20] = {';', '-', ')', ')', 1, 0, 0, 0, 0x34, 0x12, 0, 0,
                                0x0A, 0x40, 0, 0, 0x03, 0x0D, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, 20), 0);
  EXPECT_EQ(h.Priority(), 0x0D);
  LLMsgHeader back;
  // Loading from a plain byte array shows the header can be read from unaligned bytes.
  loadLLMsgHeader(expected, &back);
  EXPECT_EQ(back.sign, 0x29292D3Bu);
  EXPECT_EQ(back.type, 0x400Au);
  EXPECT_EQ(back.size, 0x1234u);
}

// Exactly 0x1000000 passes and one byte more fails; a bad signature wins over an oversize body
// because the signature is checked first.
TEST(LLMsgHeader, Checks) {
  struct Case {
    uint32_t sign, ver, size;
    TqErr tcp;
  } cases[] = {
      {kLLSign, 1, 0, TQERR_OK},
      {kLLSign, 1, 0x1000000, TQERR_OK},
      {kLLSign, 1, 0x1000001, TQERR_MQ_LL_SIZE_TOOBIG},
      {kLLSign, 2, 16, TQERR_OK},  // the version is not examined
      {0x29292D3A, 1, 16, TQERR_MQ_LL_BAD_SIGNATURE},
      {0x29292D3A, 1, 0xFFFFFFFF, TQERR_MQ_LL_BAD_SIGNATURE},  // signature checked first
  };
  for (const Case& c : cases) {
    LLMsgHeader h{c.sign, c.ver, c.size, LLT_POST, 0};
    EXPECT_EQ(checkLLMsgHeaderMQ(h), c.tcp) << std::hex << c.sign << " " << c.size;
  }
}

TEST(LLMsgHeader, LocalQueuePacketHoldsExactlyOneMessage) {
  // A 23-byte packet whose size word is 3: accepted, then cut to 19 bytes (shorter than a header),
  // to 22 bytes and extended to 24 bytes (size no longer equals length minus 20), and finally with
  // a signature word other than kLLSign.
  std::vector<uint8_t> packet = Le32({kLLSign, 1, 3, LLT_MESSAGE, 0});
  packet.insert(packet.end(), {1, 2, 3});
  LLMsgHeader h;
  EXPECT_EQ(checkLLPacket(packet.data(), packet.size(), &h), TQERR_OK);
  EXPECT_EQ(h.type, 0x4004u);
  EXPECT_EQ(checkLLPacket(packet.data(), 19, &h), TQERR_MQ_PROTOCOL_ERROR);
  EXPECT_EQ(checkLLPacket(packet.data(), packet.size() - 1, &h), TQERR_MQ_PROTOCOL_ERROR);
  packet.push_back(4);
  EXPECT_EQ(checkLLPacket(packet.data(), packet.size(), &h), TQERR_MQ_PROTOCOL_ERROR);
  std::vector<uint8_t> badSign = Le32({0x292D3B29, 1, 0, LLT_MESSAGE, 0});
  EXPECT_EQ(checkLLPacket(badSign.data(), badSign.size(), &h), TQERR_MQ_PROTOCOL_ERROR);
}

TEST(LLOper, OperationMessageNumbersStartAtOne) {
  uint32_t counter = 0;
  uint8_t* msg = nullptr;
  size_t size = 0;
  uint32_t num = 0;
  // The counter starts at 0, so the first number is 1; the body size 8 is the 4-byte oper_num plus
  // the 4 payload bytes.
  ASSERT_EQ(buildLLOperMsg(&counter, LLT_LOGIN, "user", 4, &msg, &size, &num), TQERR_OK);
  EXPECT_EQ(num, 1u);
  std::vector<uint8_t> expected = Le32({kLLSign, 1, 8, 0x4001, 0, 1});
  expected.insert(expected.end(), {'u', 's', 'e', 'r'});
  EXPECT_EQ(std::vector<uint8_t>(msg, msg + size), expected);
  platform::areaFree(msg);

  uint64_t grntId = 0x0102030405060708ull;
  ASSERT_EQ(buildLLOperMsg(&counter, LLT_GRNT_CONFIRM, &grntId, 8, &msg, &size), TQERR_OK);
  // The u64 payload is stored little-endian, so its low word 0x05060708 comes before 0x01020304;
  // the body size is 4 + 8 = 12.
  expected = Le32({kLLSign, 1, 12, 0x8002, 0, 2, 0x05060708, 0x01020304});
  EXPECT_EQ(std::vector<uint8_t>(msg, msg + size), expected);
  platform::areaFree(msg);

  ASSERT_EQ(buildLLOperMsg(&counter, LLT_LOGOUT, nullptr, 0, &msg, &size), TQERR_OK);
  // No payload: the body is oper_num alone, size 4, and a null payload with size 0 is accepted.
  EXPECT_EQ(std::vector<uint8_t>(msg, msg + size), Le32({kLLSign, 1, 4, 0x4002, 0, 3}));
  platform::areaFree(msg);

  // Too large: refused before a number is taken (the payload is never read).
  EXPECT_EQ(buildLLOperMsg(&counter, LLT_LOGIN, "x", 0xFFFFFFFBull, &msg, &size),
            TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(counter, 3u);
}

TEST(LLOper, BlockMessages) {
  TqMessage* m;
  ASSERT_EQ(TqMsgCreateMessage(&m), TQERR_OK);
  ComposeBuffer cb;
  TqMsgInitCompose(&cb);
  // The counter starts at 6, so the first operation below takes number 7.
  uint32_t counter = 6, num = 0;

  ASSERT_EQ(composeLLOperBlockMsg(&cb, &counter, LLT_SEND_SYNC, m, 30000, &num), TQERR_OK);
  EXPECT_EQ(num, 7u);
  // LLT_SEND_SYNC carries the reply timeout, so the body is 4 (oper_num) + 4 (timeout) + 57
  // (block).
  std::vector<uint8_t> expected = Le32({kLLSign, 1, 4 + 4 + 57, 0x400A, 0, 7, 30000});
  expected.insert(expected.end(), kEmptyBlock.begin(), kEmptyBlock.end());
  EXPECT_EQ(std::vector<uint8_t>(cb.data, cb.data + cb.length), expected);

  // The buffer is reused: its old contents are dropped.
  ASSERT_EQ(composeLLOperBlockMsg(&cb, &counter, LLT_POST, m, 30000, &num), TQERR_OK);
  // LLT_POST has no timeout word: the body is 4 + 57, and only the new message remains in the
  // reused buffer.
  expected = Le32({kLLSign, 1, 4 + 57, 0x4003, 0, 8});
  expected.insert(expected.end(), kEmptyBlock.begin(), kEmptyBlock.end());
  EXPECT_EQ(std::vector<uint8_t>(cb.data, cb.data + cb.length), expected);

  // The direct post has no oper_num: the body is the block alone, flags are 3, and the counter
  // stays at 8.
  ASSERT_EQ(composeLLBlockMsg(&cb, LLT_MESSAGE, kLLFlagsDirectPost, m), TQERR_OK);
  expected = Le32({kLLSign, 1, 57, 0x4004, 3});
  expected.insert(expected.end(), kEmptyBlock.begin(), kEmptyBlock.end());
  EXPECT_EQ(std::vector<uint8_t>(cb.data, cb.data + cb.length), expected);
  EXPECT_EQ(counter, 8u);

  TqMsgFreeCompose(&cb);
  TqMsgFreeMessage(m);
}

// A sender that passes the body from the message puts the same bytes on the wire as one that
// composes the whole LLMsg.
TEST(LLOper, BlockMessageAroundItsBodyIsTheSameLLMsg) {
  const std::string large(70000, 'L');
  struct Case {
    uint32_t type;
    const char* body;  // null: no body
    size_t size;
  } cases[] = {{LLT_POST, nullptr, 0},        {LLT_POST, "", 0},
               {LLT_SEND_SYNC, "abc", 3},     {LLT_POST, large.data(), large.size()},
               {LLT_SEND, large.data(), large.size()}};
  // Both builders start from counter 4 with the same message. The split form writes everything
  // except the body and reports where the body belongs. Inserting the body bytes at that offset
  // must give the bytes of the whole form. The cases cover no body, an empty one, a short one, and
  // 70000 bytes with and without a reply timeout.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << " " << std::dec << c.size);
    TqMessage* m = nullptr;
    ASSERT_EQ(TqMsgCreateMessage(&m), TQERR_OK);
    TqMsgSetFieldStr(m, "Tq_To", "NODE.app");
    TqMsgSetFieldStr(m, "Tq_Category", "Cat");
    if (c.body != nullptr) TqMsgSetBody(m, c.body, c.size);
    TqMsgSetFieldStr(m, "Custom", "after the body");
    ComposeBuffer whole, around;
    TqMsgInitCompose(&whole);
    TqMsgInitCompose(&around);
    uint32_t counter1 = 4, counter2 = 4, num1 = 0, num2 = 0;
    ASSERT_EQ(composeLLOperBlockMsg(&whole, &counter1, c.type, m, 2500, &num1), TQERR_OK);
    size_t bodyAt = 0;
    ASSERT_EQ(startLLOperBlockMsg(&around, &counter2, c.type, 2500, &num2), TQERR_OK);
    ASSERT_EQ(msgAppendBlockWithoutBody(&around, m, &bodyAt), TQERR_OK);
    // c.size is the body length that will follow the buffer's bytes on the wire, so the size word
    // already counts it.
    ASSERT_EQ(finishLLMsgSize(&around, c.size), TQERR_OK);
    EXPECT_EQ(num2, num1);
    EXPECT_EQ(counter2, counter1);
    ASSERT_LE(bodyAt, around.length);
    std::vector<uint8_t> spliced(around.data, around.data + bodyAt);
    if (c.size > 0) spliced.insert(spliced.end(), c.body, c.body + c.size);
    spliced.insert(spliced.end(), around.data + bodyAt, around.data + around.length);
    EXPECT_EQ(spliced, std::vector<uint8_t>(whole.data, whole.data + whole.length));
    TqMsgFreeCompose(&whole);
    TqMsgFreeCompose(&around);
    TqMsgFreeMessage(m);
  }
  // The size word of the header cannot count past 0xFFFFFFFE bytes.
  ComposeBuffer cb;
  TqMsgInitCompose(&cb);
  uint32_t counter = 0, num = 0;
  // After the start, the buffer holds the 20-byte header and oper_num. Extra bytes that bring the
  // total to exactly 0xFFFFFFFE are accepted, while one byte more is refused.
  ASSERT_EQ(startLLOperBlockMsg(&cb, &counter, LLT_POST, 0, &num), TQERR_OK);
  EXPECT_EQ(finishLLMsgSize(&cb, 0xFFFFFFFEu - cb.length), TQERR_OK);
  EXPECT_EQ(finishLLMsgSize(&cb, 0xFFFFFFFFu - cb.length), TQERR_COMMON_BUFFER_TOO_LARGE);
  TqMsgFreeCompose(&cb);
}

TEST(LLOper, ResultBodies) {
  LLOperResult r;
  std::vector<uint8_t> body = Le32({9, TQERR_MQ_NOT_ALL_POSTED});
  // Seven bytes are below the 8-byte result head and are rejected; eight bytes give a result with
  // no data, so data is null.
  EXPECT_FALSE(parseLLOperResult(body.data(), 7, &r));
  ASSERT_TRUE(parseLLOperResult(body.data(), 8, &r));
  EXPECT_EQ(r.operNum, 9u);
  EXPECT_EQ(r.result, TQERR_MQ_NOT_ALL_POSTED);
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.dataSize, 0u);
  body = Le32({1, 0, 0x44332211});
  ASSERT_TRUE(parseLLOperResult(body.data(), body.size(), &r));
  // A 12-byte body leaves 4 bytes of data, pointing into the body at offset 8 rather than into a
  // copy.
  EXPECT_EQ(r.data, body.data() + 8);
  EXPECT_EQ(r.dataSize, 4u);
}

TEST(LocalGreeting, Texts) {
  char buf[kLocalGreetingBufferSize];
  size_t n = 0;
  ASSERT_EQ(formatLocalGreeting("abc", nullptr, buf, &n), TQERR_OK);
  // The literal's own NUL after "abc" is the greeting's final NUL, so sizeof is 6 + 8 + 3 + 1 =
  // 18, the length to send.
  const char plain[] = "Local\0APPNAME=abc";  // sizeof counts the final NUL
  ASSERT_EQ(n, sizeof plain);
  EXPECT_EQ(std::memcmp(buf, plain, n), 0);

  ASSERT_EQ(formatLocalGreeting("abc", "s3cret", buf, &n), TQERR_OK);
  const char withPassword[] = "Local\0APPNAME=abc;PASSWORD=s3cret";
  ASSERT_EQ(n, sizeof withPassword);
  EXPECT_EQ(std::memcmp(buf, withPassword, n), 0);

  // 1023 characters before the final NUL fit: 6 + 8 + 1009.
  std::string longest(1009, 'n');
  ASSERT_EQ(formatLocalGreeting(longest.c_str(), nullptr, buf, &n), TQERR_OK);
  EXPECT_EQ(n, 1024u);
  EXPECT_EQ(buf[1023], '\0');
  EXPECT_EQ(formatLocalGreeting((longest + "n").c_str(), nullptr, buf, &n), TQERR_COMMON_INTERNAL_ERROR);
  // A 1010-character password pushes the text far past 1023 (6 + 8 + 3 + 10 + 1010) and is refused
  // with the internal-error code.
  EXPECT_EQ(formatLocalGreeting("abc", std::string(1010, 'p').c_str(), buf, &n), TQERR_COMMON_INTERNAL_ERROR);
  // A value may not smuggle in further items.
  EXPECT_EQ(formatLocalGreeting("abc;PASSWORD=x", nullptr, buf, &n), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(formatLocalGreeting("abc", "a,APPNAME=b", buf, &n), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(formatLocalGreeting(nullptr, nullptr, buf, &n), TQERR_COMMON_WRONG_ARGUMENTS);
}

// A router status as the router builds it, sent as a block and decoded by the client.
struct StatusFixture : ::testing::Test {
  TqMessage* sent = nullptr;
  void SetUp() override {
    ASSERT_EQ(TqMsgCreateMessage(&sent), TQERR_OK);
    TqMsgSetFieldStr(sent, "Tq_Category", "Tq_System");
    TqMsgSetFieldUINT32(sent, "Tq_Type", 1);
    TqMsgSetFieldUINT32(sent, "Tq_RouterState", kRouterStConnected);
    TqMsgSetFieldStr(sent, "Tq_RouterName", "NODE7");
    TqMsgSetFieldUINT32(sent, "Tq_LoginId", 42);
    TqMsgSetFieldStr(sent, "Tq_ListAdmins", "adm1,adm2");
    TqMsgSetFieldStr(sent, "Tq_From", "NODE7.router");
  }
  void TearDown() override { TqMsgFreeMessage(sent); }

  // Saving the status to a block and decoding it again makes readRouterStatus see the fields as a
  // receiver would. The fixture itself is passed as the connection pointer, which is used only in
  // log lines. The decoded message is returned so the caller can free it, since the texts in info
  // point into it.
  TqErr Receive(RouterStatusInfo* info, TqMessage** received) {
    size_t size;
    TqMsgGetMessageBlockSize(sent, &size);
    std::vector<uint8_t> block(size);
    TqMsgSaveMessageToBlock(sent, block.data(), size);
    EXPECT_EQ(TqMsgCreateMessageFromBlock(block.data(), size, received, nullptr), TQERR_OK);
    return readRouterStatus(*received, this, info);
  }
};

TEST_F(StatusFixture, ReadsEveryField) {
  RouterStatusInfo info;
  TqMessage* r = nullptr;
  ASSERT_EQ(Receive(&info, &r), TQERR_OK);
  // 0x40000 is kRouterStConnected as set in SetUp.
  EXPECT_EQ(info.routerState, 0x40000u);
  EXPECT_STREQ(info.routerName, "NODE7");
  EXPECT_EQ(info.loginId, 42u);
  EXPECT_STREQ(info.listAdmins, "adm1,adm2");
  TqMsgFreeMessage(r);
}

TEST_F(StatusFixture, FaultsAndTheOptionalAdminList) {
  struct Case {
    const char* what;
    const char* field;
    const void* value;
    size_t size;
    TqErr expect;
  };
  // Each case overwrites one field of a fresh status. The cases named absent or no pass a null
  // value of size 0 and expect that field to be missing.
  uint32_t two = 2;
  const Case cases[] = {
      {"admins absent", "Tq_ListAdmins", nullptr, 0, TQERR_OK},
      {"type 2", "Tq_Type", &two, 4, TQERR_MQ_PROTOCOL_ERROR},
      {"statistics category", "Tq_Category", "Tq_MQ_STAT", 11, TQERR_MQ_PROTOCOL_ERROR},
      {"no category", "Tq_Category", nullptr, 0, TQERR_MSG_FIELD_NOT_FOUND},
      {"no login id", "Tq_LoginId", nullptr, 0, TQERR_MSG_FIELD_NOT_FOUND},
      {"no state", "Tq_RouterState", nullptr, 0, TQERR_MSG_FIELD_NOT_FOUND},
      {"name without NUL", "Tq_RouterName", "NODE", 4, TQERR_MQ_PROTOCOL_ERROR},
      {"state too wide", "Tq_RouterState", "12345678", 8, TQERR_COMMON_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    // TearDown frees the previous status and SetUp rebuilds it, so each case changes only its own
    // field.
    TearDown();  // a fresh status for each case
    SetUp();
    ASSERT_EQ(TqMsgSetField(sent, c.field, c.value, c.size), TQERR_OK) << c.what;
    RouterStatusInfo info;
    TqMessage* r = nullptr;
    EXPECT_EQ(Receive(&info, &r), c.expect) << c.what;
    if (c.expect == TQERR_OK) {
      // Only the missing admin list succeeds, and it must read as the empty text.
      EXPECT_STREQ(info.listAdmins, "");
    }
    TqMsgFreeMessage(r);
  }
}

}  // namespace
