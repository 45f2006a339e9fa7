/*
 * Checks ReplS2CWriter against a recording sink: the exact bytes of fast-link records, which
 * channel header fields each protocol version gets, how BAD DATA and DATA move the channel
 * counter, that a refused version-9 OPEN carries only category, type and code, that a failed
 * fast-link write throws lrpcq_error, and how FastLinkBuffer grows. Each test builds its channel
 * with channel(), calls one writer method and reads back what reached the sink; log lines are
 * checked through logged() of the ProcessLogTest base.
 */
#include "repl/shared/repl_s2c_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "repl/shared/repl_codec.h"
#include "testing/bytes.h"
#include "testing/log_capture.h"

namespace nm_TqReplShared {
namespace {

using namespace nm_TqReplWire;
using tqtest::Bytes;
using tqtest::hex;
using tqtest::toHex;

// Records instead of sending. Reply duplicates the handle because the reply stays the caller's,
// while Post keeps the message itself because the sink takes the reference; the destructor frees
// both lists. A non-zero failWrite makes FastLinkWrite return that code and record nothing.
struct Sink : IReplServerSink {
  std::vector<TqMessage*> posted;
  std::vector<TqMessage*> replies;
  std::vector<Bytes> records;
  int flushes = 0;
  TqErr failWrite = 0;
  ~Sink() override {
    for (TqMessage* m : posted) TqMsgFreeMessage(m);
    for (TqMessage* m : replies) TqMsgFreeMessage(m);
  }
  TqErr Reply(TqMessage*, TqMessage* reply) override {
    TqMessage* dup = nullptr;
    TqMsgDuplicateMessageHandle(reply, &dup);
    replies.push_back(dup);
    return 0;
  }
  TqErr Post(uint64_t, TqMessage* msg) override {
    posted.push_back(msg);
    return 0;
  }
  TqErr Flush(uint64_t) override {
    ++flushes;
    return 0;
  }
  TqErr FastLinkWrite(const uint8_t* record, size_t size) override {
    if (failWrite) return failWrite;
    records.emplace_back(record, record + size);
    return 0;
  }
};

// Asks for presence only: both outputs are null, and a return of 0 means the field exists.
bool hasField(TqMessage* msg, const char* name) {
  return TqMsgGetBinaryField(msg, name, nullptr, nullptr) == 0;
}

// On a missing or wrong-sized channel field the EXPECTs fail and an empty ChannelInfo comes back,
// so the test goes on instead of loading from a short block.
ChannelInfo chanOf(TqMessage* msg) {
  const void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(TqMsgGetBinaryField(msg, kFieldChan, &data, &size), 0u);
  EXPECT_EQ(size, kChannelInfoSize);
  return size == kChannelInfoSize ? loadChannelInfo(static_cast<const uint8_t*>(data))
                                  : ChannelInfo{};
}

class ReplS2CWriterTest : public tqtest::ProcessLogTest {
 protected:
  // The id 0x0000000100000002 shows in log lines as 100000002; the counter is left at 0 for each
  // test to set.
  ReplChannelState channel(uint32_t version) {
    ReplChannelState ch;
    ch.id = 0x0000000100000002ull;
    ch.version = version;
    ch.session = 0x55;
    ch.address = "N2.cli";
    ch.name = "stream";
    return ch;
  }
  Sink sink_;
  ReplS2CWriter writer_{&sink_};
};

TEST_F(ReplS2CWriterTest, FastLinkCloseIsTheDrawnBytes) {
  writer_.close(channel(12), 40968, "");
  ASSERT_EQ(sink_.records.size(), 1u);
  Bytes want = hex("02000d000000 030004000000 08a00000 010007000000 4e322e636c6900 0400 "
                   "0200000001000000 0000000000000000 0000");
  EXPECT_EQ(want.size(), 49u);
  EXPECT_EQ(toHex(sink_.records[0]), toHex(want));
  EXPECT_TRUE(logged({"->CLOSE/lrpcq ch 100000002, addr N2.cli, reason", "redirect to ''"}));
}

TEST_F(ReplS2CWriterTest, BadDataSkipsOneCounterValue) {
  // Each version gets a fresh channel at counter 4: BAD DATA carries 5 and DATA 6, and the next
  // value is 7, so 4 itself is never sent. Version 11 ends up in posted, version 12 in records.
  for (uint32_t version : {11u, 12u}) {
    ReplChannelState ch = channel(version);
    ch.counter = 4;
    writer_.badData(&ch);
    writer_.data(&ch, Bytes(12, 0), {}, {}, {});
    EXPECT_EQ(ch.counter, 7u);
  }
  ASSERT_EQ(sink_.posted.size(), 2u);
  EXPECT_EQ(chanOf(sink_.posted[0]).counter, 5u);
  EXPECT_EQ(chanOf(sink_.posted[1]).counter, 6u);
  EXPECT_EQ(sink_.flushes, 1);  // BAD DATA goes at once, DATA waits in the post buffer
  ASSERT_EQ(sink_.records.size(), 2u);
  // Fast link: type 9, then Tq_To and ChannelInfo {id, session, 5}.
  EXPECT_EQ(toHex(sink_.records[0]),
            toHex(hex("020009000000 010007000000 4e322e636c6900 0400 0200000001000000 55000000 "
                      "05000000 0000")));
  // DATA: type, body, data info, TqRDI2; null flags left out when empty.
  EXPECT_EQ(toHex(sink_.records[1]),
            toHex(hex("020009000000 030000000000 05000c000000 000000000000000000000000 "
                      "060000000000 010007000000 4e322e636c6900 0400 0200000001000000 55000000 "
                      "06000000 0000")));
}

TEST_F(ReplS2CWriterTest, Versions10And11CarryChannelInfoOnly) {
  // Both versions get id, session and counter packed into the one channel field, and none of the
  // three separate fields.
  for (uint32_t version : {10u, 11u}) {
    ReplChannelState ch = channel(version);
    ch.counter = 3;
    writer_.data(&ch, Bytes(12, 0), {}, {}, {});
  }
  for (TqMessage* msg : sink_.posted) {
    EXPECT_FALSE(hasField(msg, kFieldChannel));
    EXPECT_FALSE(hasField(msg, kFieldSession));
    EXPECT_FALSE(hasField(msg, kFieldCount));
    ChannelInfo c = chanOf(msg);
    EXPECT_EQ(c.id, 0x0000000100000002ull);
    EXPECT_EQ(c.session, 0x55u);
    EXPECT_EQ(c.counter, 3u);
    const void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(TqMsgGetBinaryField(msg, kFieldNullFields, &data, &size), 0u);  // always on MQ DATA
    EXPECT_EQ(size, 0u);
  }
  EXPECT_TRUE(logged({"->DATA ch 100000002/55/3"}));
}

TEST_F(ReplS2CWriterTest, RefusingVersion9SendsCategoryTypeAndCodeOnly) {
  ReplChannelState ch;
  // A default channel: id 0, empty address, session 0.
  ch.version = 9;  // no channel id assigned
  TqMessage* request = nullptr;
  ASSERT_EQ(TqMsgCreateMessage(&request), 0u);
  writer_.openFailAns(request, ch, TQERR_REPL_PROTOCOL_VERSION_MISMATCH);
  TqMsgFreeMessage(request);
  ASSERT_EQ(sink_.replies.size(), 1u);
  TqMessage* reply = sink_.replies[0];
  char category[32] = {};
  size_t size = sizeof category;
  ASSERT_EQ(TqMsgCopyField(reply, kFieldCategory, category, &size), 0u);
  EXPECT_STREQ(category, "Tq_Replication_S2C");
  uint32_t type = 99;
  ASSERT_EQ(TqMsgCopyFieldUINT32(reply, kFieldType, &type), 0u);
  EXPECT_EQ(type, static_cast<uint32_t>(OPEN_FAIL_ANS));
  const void* body = nullptr;
  size_t bodySize = 0;
  ASSERT_EQ(TqMsgGetBody(reply, &body, &bodySize), 0u);
  EXPECT_EQ(toHex(static_cast<const uint8_t*>(body), bodySize), "07a00000");
  // None of the channel or destination fields may appear, not even zeroed.
  for (const char* f : {kFieldChan, kFieldChannel, kFieldSession, kFieldCount, kFieldTo})
    EXPECT_FALSE(hasField(reply, f)) << f;
  // The message's block holds nothing else: a reply built here with the three fields alone has
  // the same size.
  TqMessage* bare = nullptr;
  ASSERT_EQ(TqMsgCreateMessage(&bare), 0u);
  TqMsgSetFieldStr(bare, kFieldCategory, kCategoryS2C);
  TqMsgSetFieldUINT32(bare, kFieldType, OPEN_FAIL_ANS);
  TqMsgSetBody(bare, body, bodySize);
  size_t a = 0, b = 0;
  TqMsgGetMessageBlockSize(reply, &a);
  TqMsgGetMessageBlockSize(bare, &b);
  EXPECT_EQ(a, b);
  TqMsgFreeMessage(bare);
  EXPECT_TRUE(logged({"->OPEN_FAIL_ANS error a007"}));
}

TEST_F(ReplS2CWriterTest, BelowVersion10TheHeaderUsesSeparateFields) {
  // Version 9 gets id, session and counter as three separate fields and no packed channel field;
  // the counter value 8 is carried as it stands.
  ReplChannelState ch = channel(9);
  ch.counter = 8;
  writer_.countedPing(&ch);
  ASSERT_EQ(sink_.posted.size(), 1u);
  TqMessage* msg = sink_.posted[0];
  EXPECT_FALSE(hasField(msg, kFieldChan));
  uint64_t id = 0;
  uint32_t session = 0, count = 0;
  EXPECT_EQ(TqMsgCopyFieldUINT64(msg, kFieldChannel, &id), 0u);
  EXPECT_EQ(TqMsgCopyFieldUINT32(msg, kFieldSession, &session), 0u);
  EXPECT_EQ(TqMsgCopyFieldUINT32(msg, kFieldCount, &count), 0u);
  EXPECT_EQ(id, ch.id);
  EXPECT_EQ(session, 0x55u);
  EXPECT_EQ(count, 8u);
}

TEST_F(ReplS2CWriterTest, FailedFastLinkWriteThrowsLrpcqError) {
  // The sink's non-zero return is turned into an lrpcq_error after the writer logs its step and
  // channel.
  sink_.failWrite = TQERR_COMMON_INTERNAL_ERROR;
  ReplChannelState ch = channel(12);
  EXPECT_THROW(writer_.reconnect(ch, true), lrpcq_error);
  EXPECT_TRUE(logged({"RECONNECT/lrpcq: can't write; ch 100000002"}));
}

// Traced: 6 bytes held plus 8198 needed come to 8204, above the capacity 8198 but not above twice
// it, so it triples to 24594; then 60006 more bring the total to 68210, above twice 24594, so the
// capacity becomes 24594 + 60006 + 8192.
TEST(FastLinkBuffer, GrowsThreefoldOrByTheNeedAnd8192) {
  FastLinkBuffer b;
  ASSERT_EQ(b.writeType(9), 0u);  // from nothing: 0 + 6 + 8192
  EXPECT_EQ(b.capacity(), 8198u);
  std::vector<uint8_t> big(8192);
  ASSERT_EQ(b.writeBytes(kFlBody, big.data(), big.size()), 0u);  // 6 + 8198 short: three times
  EXPECT_EQ(b.capacity(), 3u * 8198);
  std::vector<uint8_t> huge(60000);
  // The need in the formula is the bytes this write adds, 6 + 60000, not the buffer's new total.
  ASSERT_EQ(b.writeBytes(kFlBody, huge.data(), huge.size()), 0u);  // above twice: cap + need + 8192
  EXPECT_EQ(b.capacity(), 3u * 8198 + 60006 + 8192);
}

}  // namespace
}  // namespace nm_TqReplShared
