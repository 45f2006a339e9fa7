/*
 * Tests the fast-link reader through handleFastLinkMessage with a recording dispatch, and tests
 * the TqMessage view directly. Body writes the little-endian layout: the destination's length and
 * address, the sender, then the given field bytes. record copies the sender, type and channel
 * counter from whatever view it receives into a Seen. FastLinkReader clears the captured log
 * before each call, so each check sees only that call's lines.
 */
#include "repl/client/repl_llmsg.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/bytes.h"
#include "testing/log_capture.h"

namespace nm_TqReplClient {
namespace {

using tqtest::Bytes;

// A ReplLLMsg body: destination, sender, then the field bytes given.
struct Body : tqtest::ByteWriter<Body> {
  // The length word counts the destination's NUL, and both addresses are written with their NULs.
  Body& head(const char* to = "N2.router", const char* from = "N1.srv") {
    u32(static_cast<uint32_t>(strlen(to) + 1));
    raw(to, strlen(to) + 1);
    return raw(from, strlen(from) + 1);
  }
  Body& type(uint32_t t) { return u16(2).u32(t); }
  // Id 4 is followed by a 16-byte value made of the id, the session and the counter.
  Body& chan(uint64_t id, uint32_t session, uint32_t counter) {
    return u16(4).u64(id).u32(session).u32(counter);
  }
  // For ids whose value carries its own 32-bit length.
  Body& lengthField(uint16_t id, const std::string& value) {
    return u16(id).u32(static_cast<uint32_t>(value.size())).raw(value.data(), value.size());
  }
};

struct Seen {
  int calls = 0;
  uint32_t type = 0;
  uint32_t counter = 0;
  std::string from;
};

TqErr record(TQMQ_CONN_HANDLE, IReplLLMsg* view, void* user) {
  auto* seen = static_cast<Seen*>(user);
  ++seen->calls;
  const char* from = nullptr;
  if (view->GetFrom(&from) == 0) seen->from = from;
  // The result is ignored, so type stays 0 when the field is absent.
  view->GetType(&seen->type);
  const uint8_t* chan = nullptr;
  // The counter is at offset 12 of the channel value, after the 8-byte id and the 4-byte session.
  if (view->GetChan(&chan) == 0) seen->counter = tq::loadLE32(chan + 12);
  return 0;
}

class FastLinkReader : public tqtest::ProcessLogTest {
 protected:
  Seen handle(const Bytes& body) {
    Seen seen;
    tqtest::LogCapture::clear();
    handleFastLinkMessage(1, body.data(), static_cast<uint32_t>(body.size()), &record, &seen);
    return seen;
  }
};

TEST_F(FastLinkReader, AddressesThatDoNotFitAreLoggedAndDropped) {
  Body pastEnd;
  // The destination length of 100 points far past this 6-byte body.
  pastEnd.u32(100).raw("N2", 2);
  Body senderEndsBody;
  senderEndsBody.head();  // the sender's NUL is the body's last byte
  // Bytes{1, 0} is shorter than the 4-byte length word.
  for (const Bytes& body : {pastEnd.v, senderEndsBody.v, Bytes{1, 0}}) {
    EXPECT_EQ(handle(body).calls, 0);
    EXPECT_TRUE(logged({"Incorrect CReplLLMsg format"}));
  }
}

TEST_F(FastLinkReader, FieldTable) {
  struct Case {
    const char* what;
    Bytes fields;
    int calls;
    uint32_t type;
    uint32_t counter;
  } cases[] = {
      {"id 14", Body().type(9).u16(14).u32(0).v, 0, 0, 0},
      {"value past the end", Body().type(9).u16(3).u32(10).u8(1).v, 0, 0, 0},
      {"fixed value cut", Body().type(9).u16(4).u64(1).v, 0, 0, 0},
      {"half an id", Body().type(9).u8(2).v, 0, 0, 0},
      {"channel twice: the second", Body().type(9).chan(1, 2, 3).chan(1, 2, 4).u16(0).v, 1, 9, 4},
      {"after the end field", Body().type(12).u16(0).u16(14).u8(0xFF).v, 1, 12, 0},
      {"named field skipped", Body().u16(0xFFFF).u32(3).raw("abc", 3).u32(1).u8(7).type(11).v, 1, 11, 0},
      {"no end field", Body().type(13).chan(5, 0, 0).v, 1, 13, 0},
      {"reader-only fields", Body().u16(9).u32(12).u16(13).u32(2).u16(1).type(15).v, 1, 15, 0},
  };
  // Each case follows a valid head, so only the field bytes decide. "channel twice" shows that a
  // repeated id keeps its last value. Bytes after the end field are not read, even an id the
  // reader would refuse.
  for (const Case& c : cases) {
    Body body;
    body.head().raw(c.fields.data(), c.fields.size());
    Seen seen = handle(body.v);
    EXPECT_EQ(seen.calls, c.calls) << c.what;
    EXPECT_EQ(seen.type, c.type) << c.what;
    EXPECT_EQ(seen.counter, c.counter) << c.what;
    if (c.calls) {
      EXPECT_EQ(seen.from, "N1.srv") << c.what;
    }
    EXPECT_TRUE(lines().empty()) << c.what;  // malformed fields are dropped without a line
  }
}

TEST_F(FastLinkReader, MissingFieldsAndTextsWithoutTheirNul) {
  Body body;
  // The redirect address is stored as 6 bytes without its NUL, and the body as 2 bytes.
  body.head().lengthField(8, std::string("N3.srv", 6)).lengthField(3, "xy").u16(0);
  CReplLLMsg view;
  ASSERT_EQ(view.Read(body.v.data(), body.v.size()), CReplLLMsg::Parse::kOk);
  const char* text = nullptr;
  // The field is present, but without its NUL the getter answers not found.
  EXPECT_EQ(view.GetRedirectAddress(&text), TQERR_MSG_FIELD_NOT_FOUND);
  const void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(view.GetBody(&data, &size), 0u);
  EXPECT_EQ(size, 2u);
  uint32_t type = 0;
  // No type field was written, so the type reads as not found.
  EXPECT_EQ(view.GetType(&type), TQERR_MSG_FIELD_NOT_FOUND);
  EXPECT_EQ(view.GetDataInfo(&data, &size), TQERR_MSG_FIELD_NOT_FOUND);
  // A fast-link view always reports a server message and is never null.
  EXPECT_TRUE(view.IsReplS2C());
  EXPECT_FALSE(view.IsNull());
}

TEST(ReplMsgAsTqMsg, CategoryAndTextFields) {
  TqMessage* msg = nullptr;
  ASSERT_EQ(TqMsgCreateMessage(&msg), 0u);
  CReplLLMsg_AsTqMsg view(msg);
  ASSERT_EQ(TqMsgSetFieldStr(msg, "Tq_Category", "Tq_Replication_S2C"), 0u);
  EXPECT_TRUE(view.IsReplS2C());
  ASSERT_EQ(TqMsgSetFieldStr(msg, "Tq_Category", "Tq_Replication_S2Cx"), 0u);
  EXPECT_FALSE(view.IsReplS2C());
  // A redirect address without its NUL inside the field counts as missing.
  ASSERT_EQ(TqMsgSetField(msg, "Tq_Redirect_Address", "N3.srv", 6), 0u);
  const char* text = nullptr;
  EXPECT_EQ(view.GetRedirectAddress(&text), TQERR_MSG_FIELD_NOT_FOUND);
  // With 7 bytes the NUL is inside the value, so the address reads back.
  ASSERT_EQ(TqMsgSetField(msg, "Tq_Redirect_Address", "N3.srv", 7), 0u);
  ASSERT_EQ(view.GetRedirectAddress(&text), 0u);
  EXPECT_STREQ(text, "N3.srv");
  const uint8_t* chan = nullptr;
  EXPECT_EQ(view.GetChan(&chan), TQERR_MSG_FIELD_NOT_FOUND);
  // A 5-byte channel value is present but has the wrong length.
  ASSERT_EQ(TqMsgSetField(msg, "Tq_Repl_Chan", "short", 5), 0u);
  EXPECT_EQ(view.GetChan(&chan), TQERR_MSG_BAD_PARSE_BLOCK);
  TqMsgFreeMessage(msg);
  // A view over no message is null, and every lookup in it answers not found, so it is not a
  // server message either.
  CReplLLMsg_AsTqMsg none(nullptr);
  EXPECT_TRUE(none.IsNull());
  EXPECT_FALSE(none.IsReplS2C());
}

}  // namespace
}  // namespace nm_TqReplClient
