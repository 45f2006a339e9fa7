#include "router/core/links/received_body.h"

#include <gtest/gtest.h>

#include <string>

namespace conn {
namespace {

using NS_TqSys::LLMsgHeader;

LLMsgHeader headerOf(uint32_t size) {
  LLMsgHeader h;
  h.Init(0x4004, size, 0);
  return h;
}

std::string bytes(IBytesWLen* b) {
  return std::string(reinterpret_cast<const char*>(b->GetData()), b->GetLength());
}

// Which posts take the offered block: one whose part lies inside the body and covers at least
// half of it, the first only, and only while the offer lasts on this thread.
TEST(ReceivedBodyTest, OnlyTheFirstPostOfMostOfTheBodyTakesTheBlock) {
  constexpr uint32_t kSize = 1000;
  const struct {
    int32_t offset;
    uint32_t len;
    bool taken;
  } cases[] = {
      {0, kSize, true},        {500, 500, true},   {501, 499, false},
      {-1, kSize, false},      {1, kSize, false},  {kSize, 0, false},
      {0, kSize / 2 - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
    uint8_t* body = AllocBody(kSize);
    ASSERT_NE(body, nullptr);
    CBodyOffer offer(body, kSize);
    IBytesWLenPriority* b = CBodyOffer::Take(headerOf(c.len), body + c.offset, 0);
    EXPECT_EQ(b != nullptr, c.taken);
    if (b) {
      EXPECT_EQ(CBodyOffer::Take(headerOf(c.len), body + c.offset, 0), nullptr);
      b->Release();
    }
  }
  uint8_t body[8] = {};
  EXPECT_EQ(CBodyOffer::Take(headerOf(8), body, 0), nullptr);  // nothing offered
}

// A taken part behind a prefix, as a program's post behind its operation number: the LLMsg is
// the header, then the part; growing it for frame digests and assigning its own bytes keep
// the content; a drain meeting it while held gets a copy with the same bytes.
TEST(ReceivedBodyTest, TakenPartReadsAsItsLLMsgAndKeepsItThroughResizes) {
  const std::string body = "ABCD" + std::string(4000, 'x') + "tail";
  uint8_t* block = AllocBody(static_cast<uint32_t>(body.size()));
  ASSERT_NE(block, nullptr);
  body.copy(reinterpret_cast<char*>(block), body.size());
  const LLMsgHeader h = headerOf(static_cast<uint32_t>(body.size() - 4));
  std::string expected(20, '\0');
  NS_TqSys::storeLLMsgHeader(h, &expected[0]);
  expected += body.substr(4);

  IBytesWLenPriority* b = nullptr;
  {
    CBodyOffer offer(block, static_cast<uint32_t>(body.size()));
    b = CBodyOffer::Take(h, block + 4, 7);
    ASSERT_NE(b, nullptr);
    // While held the block still holds what the module reads; a drain takes a copy.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 4), "ABCD");
    b->AddRef();
    IBytesWLenPriority* copy = CReceivedBody::Settle(b);
    ASSERT_NE(copy, b);
    EXPECT_EQ(bytes(copy), expected);
    EXPECT_EQ(copy->GetPriority(), 7);
    copy->Release();
  }
  EXPECT_EQ(bytes(b), expected);
  b->AddRef();
  EXPECT_EQ(CReceivedBody::Settle(b), b);  // let go: the block itself goes out
  b->Release();
  ASSERT_EQ(b->Resize(b->GetLength() + 100), 0u);
  EXPECT_EQ(bytes(b).substr(0, expected.size()), expected);
  ASSERT_EQ(b->Assign(b->GetData() + 20, 10), 0u);
  EXPECT_EQ(bytes(b), expected.substr(20, 10));
  ASSERT_EQ(b->Resize(0), 0u);
  EXPECT_EQ(b->GetLength(), 0u);
  b->Release();
}

}  // namespace
}  // namespace conn
