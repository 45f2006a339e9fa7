/*
 * Checks how a received LLMsg is built from bytes or from a private-heap block, which types come
 * out decoded into a TqMessage and which stay raw, and how reply ids and header dumps are read
 * from it. It also checks the MQ clock's millisecond and tick conversions and the CTimeBudget
 * countdown. The mqtest helpers build the inputs: llMsg makes an LLMsg of a given type around a
 * body, and blockOf serializes a TqMessage made by makeMsg. After a successful
 * receivedLLMsgFromBlock the ReceivedLLMsg owns the block; after a refused call the caller still
 * owns it and frees it.
 */
#include "core/mq/received_llmsg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "core/mq/mq_clock.h"
#include "core/testing/mq.h"
#include "platform/area.h"

namespace {

using namespace mqtest;

TEST(ReceivedLLMsg, FromBytes) {
  ReceivedLLMsg m;
  // A keep-alive: header only, kept raw.
  Bytes keepAlive = llMsg(LLT_KEEPALIVE, {});
  ASSERT_EQ(receivedLLMsgFromBytes(keepAlive.data(), keepAlive.size(), &m), 0u);
  ASSERT_NE(m.raw, nullptr);
  EXPECT_EQ(m.message, nullptr);
  // A keep-alive with an empty body is exactly the 20-byte header, so the raw copy must match it
  // byte for byte.
  EXPECT_EQ(Bytes(m.raw, m.raw + 20), keepAlive);

  // Application messages arrive decoded; failure notices and results raw.
  TqMessage* msg = makeMsg({.category = "cat", .type = 4, .body = "hello"});
  Bytes block = blockOf(msg);
  TqMsgFreeMessage(msg);
  // Each of these types must come out decoded, with message set and raw cleared; the category is
  // compared as a whole string, so the prefix "ca" does not match.
  for (uint32_t type : {0x4004u, 0x4005u, 0x4007u, 0x4008u, 0x400Bu, 0x4010u, 0x10001u}) {
    Bytes bytes = llMsg(type, block);
    ASSERT_EQ(receivedLLMsgFromBytes(bytes.data(), bytes.size(), &m), 0u) << type;
    ASSERT_NE(m.message, nullptr) << type;
    EXPECT_EQ(m.raw, nullptr);
    EXPECT_EQ(bodyText(m.message), "hello");
    EXPECT_TRUE(hasCategory(m, "cat"));
    EXPECT_FALSE(hasCategory(m, "ca"));
  }
  // The same block under these types stays raw, and header.size still gives the body length.
  // hasCategory is false here because there is no decoded message to look in.
  for (uint32_t type : {0x4009u, 0x400Cu, 0x4011u, 0x5001u, 0x5002u, 0x12001u}) {
    Bytes bytes = llMsg(type, block);
    ASSERT_EQ(receivedLLMsgFromBytes(bytes.data(), bytes.size(), &m), 0u) << type;
    EXPECT_EQ(m.message, nullptr);
    ASSERT_NE(m.raw, nullptr);
    EXPECT_EQ(m.header.size, block.size());
    EXPECT_FALSE(hasCategory(m, "cat"));
  }

  // Malformed bytes.
  Bytes bad = llMsg(LLT_POST, {1, 2, 3});
  // 19 bytes are one short of the 20-byte header. bad.size() - 1 cuts the body, so the header's
  // declared length disagrees with what arrived.
  EXPECT_EQ(receivedLLMsgFromBytes(bad.data(), 19, &m), TQERR_MQ_PROTOCOL_ERROR);
  EXPECT_EQ(receivedLLMsgFromBytes(bad.data(), bad.size() - 1, &m), TQERR_MQ_PROTOCOL_ERROR);
  // Changing the first byte breaks the header's signature.
  bad[0] = ':';
  EXPECT_EQ(receivedLLMsgFromBytes(bad.data(), bad.size(), &m), TQERR_MQ_PROTOCOL_ERROR);
  // A 0x1000001-byte body is one over the limit. Dropping the last byte and clearing byte 8 turns
  // the declared length from 0x1000001 into 0x1000000, which is accepted.
  Bytes big = llMsg(LLT_KEEPALIVE, Bytes(0x1000001));
  EXPECT_EQ(receivedLLMsgFromBytes(big.data(), big.size(), &m), TQERR_MQ_PROTOCOL_ERROR);
  big.pop_back();
  big[8] = 0;  // size 0x1000000: allowed
  EXPECT_EQ(receivedLLMsgFromBytes(big.data(), big.size(), &m), 0u);
  Bytes notABlock = llMsg(LLT_MESSAGE, {1, 2, 3, 4});
  // A body that is not a serialized message fails for a type that must be decoded, and the failed
  // call leaves m empty.
  EXPECT_NE(receivedLLMsgFromBytes(notABlock.data(), notABlock.size(), &m), 0u);
  EXPECT_TRUE(m.empty());
}

// A whole LLMsg in a private-heap block, as the TCP reader makes it.
uint8_t* heapCopy(const Bytes& bytes) {
  // The block is allocated with areaMalloc so that receivedLLMsgFromBlock may keep it on success,
  // and the caller can release it with areaFree on refusal.
  auto* p = static_cast<uint8_t*>(platform::areaMalloc(bytes.size()));
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

// On success receivedLLMsgFromBlock clears the caller's pointer. It then either keeps the block as
// raw or decodes a message whose body is read inside that same memory.
TEST(ReceivedLLMsg, FromBlockTakesTheBlockOver) {
  TqMessage* msg = makeMsg({.category = "cat", .type = 4, .body = "hello"});
  Bytes block = blockOf(msg);
  TqMsgFreeMessage(msg);
  struct Case {
    uint32_t type;
    bool decoded;
  } cases[] = {{0x4004, true}, {0x400B, true}, {0x10001, true}, {0x4009, false},
               {0x5001, false}, {0x12001, false}, {LLT_KEEPALIVE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Bytes bytes = llMsg(c.type, c.type == LLT_KEEPALIVE ? Bytes{} : block);
    uint8_t* given = heapCopy(bytes);
    uint8_t* slot = given;
    ReceivedLLMsg m;
    // slot is taken by reference and set to null on success, so the test must not free given
    // afterwards.
    ASSERT_EQ(receivedLLMsgFromBlock(slot, &m), 0u);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(m.header.type, c.type);
    if (c.decoded) {
      ASSERT_NE(m.message, nullptr);
      EXPECT_EQ(m.raw, nullptr);
      EXPECT_EQ(bodyText(m.message), "hello");
      // Read in place: the body lies inside the block that was given.
      const void* body = nullptr;
      size_t bodySize = 0;
      ASSERT_EQ(TqMsgGetBody(m.message, &body, &bodySize), 0u);
      // The comparison is strictly greater because the body follows the header and never starts at
      // the block's first byte.
      EXPECT_GT(static_cast<const uint8_t*>(body), given);
      EXPECT_LT(static_cast<const uint8_t*>(body), given + bytes.size());
      EXPECT_TRUE(hasCategory(m, "cat"));
    } else {
      EXPECT_EQ(m.message, nullptr);
      EXPECT_EQ(m.raw, given);
    }
  }

  // Refused blocks stay the caller's, unchanged.
  Bytes badSign = llMsg(LLT_MESSAGE, block);
  // Both the bad signature and the non-message body are refused; each block comes back unchanged
  // and is freed here.
  badSign[0] = ':';
  Bytes notABlock = llMsg(LLT_MESSAGE, {1, 2, 3, 4});
  for (const Bytes& bytes : {badSign, notABlock}) {
    uint8_t* slot = heapCopy(bytes);
    ReceivedLLMsg m;
    EXPECT_NE(receivedLLMsgFromBlock(slot, &m), 0u);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(Bytes(slot, slot + bytes.size()), bytes);
    platform::areaFree(slot);
  }
  uint8_t* none = nullptr;
  ReceivedLLMsg m;
  // A null block is refused with a protocol error.
  EXPECT_EQ(receivedLLMsgFromBlock(none, &m), TQERR_MQ_PROTOCOL_ERROR);
}

// For a sync reply, replyIdOf reads the id from the decoded message. For a failed sync reply it
// reads the first 8 bytes of the raw body. A body shorter than 8 bytes, or any other type, gives
// 0.
TEST(ReceivedLLMsg, ReplyIds) {
  ReceivedLLMsg m;
  TqMessage* reply = makeMsg({.replyId = 0x1122334455667788ull});
  Bytes bytes = llMsg(LLT_SYNC_REPLY, blockOf(reply));
  TqMsgFreeMessage(reply);
  ASSERT_EQ(receivedLLMsgFromBytes(bytes.data(), bytes.size(), &m), 0u);
  EXPECT_EQ(replyIdOf(m), 0x1122334455667788ull);

  Bytes failed;
  put64(&failed, 42);
  bytes = llMsg(LLT_SYNC_REPLY_FAILED, failed);
  ASSERT_EQ(receivedLLMsgFromBytes(bytes.data(), bytes.size(), &m), 0u);
  EXPECT_EQ(replyIdOf(m), 42u);
  bytes = llMsg(LLT_SYNC_REPLY_FAILED, {1, 2, 3, 4});
  ASSERT_EQ(receivedLLMsgFromBytes(bytes.data(), bytes.size(), &m), 0u);
  EXPECT_EQ(replyIdOf(m), 0u);  // too short: no id
  bytes = llMsg(LLT_OPER_RESULT, failed);
  ASSERT_EQ(receivedLLMsgFromBytes(bytes.data(), bytes.size(), &m), 0u);
  EXPECT_EQ(replyIdOf(m), 0u);
}

// A buffer shorter than the header is reported by its length instead of being read; a full one
// prints each header field and then the body label.
TEST(ReceivedLLMsg, HeaderDump) {
  Bytes bytes = llMsg(LLT_SEND_SYNC, {9, 9});
  EXPECT_EQ(formatLLMsgHeader(bytes.data(), 19), "Block with length 19<LLMsgHdr");
  EXPECT_EQ(formatLLMsgHeader(bytes.data(), bytes.size()),
            "type 0x400A;ver 0x1;len 2;flags 0x0;sign 0x3B2D2929;body ");
}

TEST(MqClock, Conversions) {
  const int64_t f = counterFrequency();
  EXPECT_EQ(msToTicks(1000), f);  // a second is the counter's frequency
  EXPECT_EQ(msToTicks(0), 0);
  EXPECT_GT(msToTicks(0xFFFFFFFFu), 0);  // about 49.7 days fits
  // Too many milliseconds saturate at the largest tick count instead of overflowing.
  EXPECT_EQ(msToTicks(std::numeric_limits<uint64_t>::max()), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ticksToMs(msToTicks(1500)), 1500u);
  // With a frequency of 10,000,000, f/2000 is 5,000 ticks, or 0.5 ms, which rounds up to 1; 4,999
  // ticks rounds down to 0.
  EXPECT_EQ(ticksToMs(f / 2000), 1u);       // half a millisecond rounds up
  EXPECT_EQ(ticksToMs(f / 2000 - 1), 0u);
  EXPECT_EQ(ticksToMs(-1), 0xFFFFFFFFu);    // no limit
  EXPECT_EQ(ticksToMs(std::numeric_limits<int64_t>::max()), 0xFFFFFFFFu);

  // A budget subtracts elapsed ticks from *remaining on CountDown and stops at 0; a budget that
  // starts at 0 stays at 0.
  int64_t remaining = 0;
  CTimeBudget zero(&remaining);
  zero.CountDown();
  EXPECT_EQ(remaining, 0);
  remaining = 1;
  CTimeBudget small(&remaining);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  small.CountDown();
  EXPECT_EQ(remaining, 0);  // stops at 0

  // A callee that counted its own stretch down is not counted again, by either kind of budget
  // (and starts the count of one that counts from the first wait).
  for (bool fromFirstWait : {false, true}) {
    SCOPED_TRACE(fromFirstWait);
    // Each run starts with 60 s so that the 2 ms sleeps cannot exhaust the budget.
    remaining = msToTicks(60000);
    std::optional<CTimeBudget> shared;
    if (fromFirstWait)
      shared.emplace(&remaining, CTimeBudget::kFromFirstWait);
    else
      shared.emplace(&remaining);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // This plays a callee that counted its own time. The next CountDown sees remaining already
    // lowered and leaves it, and only the following stretch is subtracted.
    remaining -= 1000;
    shared->CountDown();
    EXPECT_EQ(remaining, msToTicks(60000) - 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    shared->CountDown();
    EXPECT_LE(remaining, msToTicks(60000) - 1000 - msToTicks(2));
  }

  // Counting from the first wait: nothing before Start, everything after it.
  remaining = msToTicks(60000);
  CTimeBudget lazy(&remaining, CTimeBudget::kFromFirstWait);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  lazy.CountDown();
  EXPECT_EQ(remaining, msToTicks(60000));
  lazy.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  lazy.CountDown();
  EXPECT_LE(remaining, msToTicks(60000) - msToTicks(2));
}

}  // namespace
