/*
 * Exercises CLLMsgDispatch and the header and text helpers under LoggedTest, whose LogCapture
 * collects the log lines so each test can count what a call wrote. Proc records every raw or
 * buffer call, answers a chosen result, and may run a hook mid-call. StackProc counts its calls
 * and answers a chosen result. Headers come from makeHeader. The expected strings pin down both
 * text formats and which lines appear for each outcome.
 */
#include "router/core/host/llmsg_dispatch.h"

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "router/core/engine/bytes_buffers.h"
#include "router/core/host/testing/host.h"

namespace {

using enginetest::LogCapture;
using enginetest::LoggedTest;
using hosttest::FakeLink;
using module::CLLMsgDispatch;
using NS_TqSys::LLMsgHeader;

class LLMsgDispatchTest : public LoggedTest {};

// Init sets the signature and version, which the expected texts show as sign:0x3B2D2929 and
// ver:0x1.
LLMsgHeader makeHeader(uint32_t type, uint32_t size, uint32_t flags = 0) {
  LLMsgHeader h;
  h.Init(type, size, flags);
  return h;
}

// A type processor that records what it got and answers a set result.
struct Proc : ILLMsgTypeProc {
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link) override {
    ++raw;
    lastType = header->type;
    lastHeader = header;
    // Copies header->size bytes, so a body must hold that many; a null body records an empty
    // string.
    lastBody = body ? std::string(static_cast<const char*>(body), header->size) : "";
    lastLink = link;
    if (hook) hook();
    return result;
  }
  TqErr ProcessLLMsgBuffer(IBytesWLenPriority* buffer, IMsgConnection* link) override {
    ++buffers;
    lastBuffer = buffer;
    LLMsgHeader h;
    // The header is copied out of the buffer, and the body is whatever follows it up to the buffer
    // length.
    std::memcpy(&h, buffer->GetData(), sizeof h);
    lastType = h.type;
    lastBody.assign(reinterpret_cast<const char*>(buffer->GetData()) + sizeof h,
                    buffer->GetLength() - sizeof h);
    lastPriority = buffer->GetPriority();
    lastLink = link;
    return result;
  }
  int raw = 0;
  int buffers = 0;
  uint32_t lastType = 0;
  const LLMsgHeader* lastHeader = nullptr;
  IBytesWLenPriority* lastBuffer = nullptr;
  std::string lastBody;
  uint8_t lastPriority = 0;
  IMsgConnection* lastLink = nullptr;
  TqErr result = 0;
  // Runs inside ProcessLLMsg, before the result is returned to the dispatcher.
  std::function<void()> hook;
};

struct StackProc : ILLMsgStackProc {
  TqErr ProcessStack(const LLMsgHeader*, const void*, IMsgConnection*) override {
    ++calls;
    return result;
  }
  int calls = 0;
  TqErr result = 0;
};

TEST_F(LLMsgDispatchTest, HeaderCheckTakesTheSignatureBeforeTheSize) {
  FakeLink link(0x1234567800000042ull);
  struct Case {
    char first;
    uint32_t size;
    TqErr want;
  } cases[] = {
      {';', 0x1000000, 0},
      {';', 0, 0},
      {';', 0x1000001, 8216},
      {'X', 0x1000001, 8217},
      {'X', 5, 8217},
  };
  // 0x1000000 is exactly the 16 MiB limit and passes. One byte more gives 8216, and a bad first
  // sign byte gives 8217 even with that size.
  for (const Case& c : cases) {
    LogCapture::clear();
    LLMsgHeader h = makeHeader(0x4005, c.size);
    // Overwrites only the first signature byte.
    reinterpret_cast<char*>(&h)[0] = c.first;
    EXPECT_EQ(module::checkLLMsgHeader(&link, &h), c.want) << c.first << " " << c.size;
    // The failure names the link and the low half of its LUID (0x42 = 66).
    EXPECT_EQ(LogCapture::count({";datadisp;error;", "Received LL-message with incorrect header;iMsgConn 0x",
                                 ";LUID 66"}),
              c.want ? 1 : 0)
        << LogCapture::all();
  }
}

TEST_F(LLMsgDispatchTest, TextFormsFollowTheHeaderAndShowAtMostSixteenBodyBytes) {
  const char body40[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
  char text[300];
  struct Case {
    uint32_t type, size, flags;
    const void* body;
    const char* want;
  } cases[] = {
      {0x4005, 10, 0x200, body40,
       "{type:0x4005,sign:0x3B2D2929,ver:0x1,size:10,flags:0x200,body:30 31 32 33 34 35 36 37 38 39"},
      {0x3000, 40, 0, body40,
       "{type:0x3000,sign:0x3B2D2929,ver:0x1,size:40,flags:0x0,body:30 31 32 33 34 35 36 37 38 39 "
       "41 42 43 44 45 46"},
      // No body, or an empty one: the short form.
      {0x1005, 0, 0, body40, "{type:0x1005,sign:0x3B2D2929,ver:0x1,size:0,flags:0x0"},
      {0x4004, 12, 3, nullptr, "{type:0x4004,sign:0x3B2D2929,ver:0x1,size:12,flags:0x3"},
      // A login's body holds the password: never printed.
      {0x4001, 40, 0, body40, "{type:0x4001,sign:0x3B2D2929,ver:0x1,size:40,flags:0x0"},
  };
  // The first case shows all 10 bytes. The 40-byte body stops after 16 bytes, the hex of '0' to
  // 'F'.
  for (const Case& c : cases) {
    LLMsgHeader h = makeHeader(c.type, c.size, c.flags);
    EXPECT_EQ(module::LLMsgToText(&h, c.body, text, sizeof text), text);
    EXPECT_STREQ(text, c.want);
  }

  // The header form always ends with ",body:" and never shows a login's bytes either.
  LLMsgHeader empty = makeHeader(0x1005, 0);
  EXPECT_STREQ(module::LLMsgHeaderToText(&empty, nullptr, text, sizeof text),
               "{type:0x1005,sign:0x3B2D2929,ver:0x1,size:0,flags:0x0,body:");
  LLMsgHeader login = makeHeader(0x4001, 40);
  EXPECT_STREQ(module::LLMsgHeaderToText(&login, body40, text, sizeof text),
               "{type:0x4001,sign:0x3B2D2929,ver:0x1,size:40,flags:0x0,body:");

  // A negative sign byte is widened as a signed byte.
  LLMsgHeader odd = makeHeader(1, 0);
  // 0x80 as a signed byte is -128 and prints as FFFFFF80, while the other three bytes print as two
  // digits each.
  reinterpret_cast<unsigned char*>(&odd)[0] = 0x80;
  EXPECT_STREQ(module::LLMsgToText(&odd, nullptr, text, sizeof text),
               "{type:0x1,sign:0xFFFFFF802D2929,ver:0x1,size:0,flags:0x0");

  // A text that would be cut is left empty.
  LLMsgHeader h = makeHeader(0x4005, 10);
  // Filling with 'x' shows that the empty result is written rather than left over.
  std::memset(text, 'x', sizeof text);
  // 20 bytes cannot hold the long form, so the text is emptied instead of cut.
  EXPECT_STREQ(module::LLMsgToText(&h, body40, text, 20), "");
  std::memset(text, 'x', sizeof text);
  EXPECT_STREQ(module::LLMsgHeaderToText(&h, body40, text, 20), "");
}

TEST_F(LLMsgDispatchTest, RegistrationRefusesBadRangesAndKeepsTheEarlierOverlap) {
  CLLMsgDispatch d;
  Proc wide, narrow, other;
  // Reversed bounds and a null processor are refused with 2 on both lists and log no registration
  // line.
  EXPECT_EQ(d.AddTypeProc(0x5000, 0x4FFF, &wide), 2u);
  EXPECT_EQ(d.AddBufferTypeProc(0x5000, 0x4FFF, &wide), 2u);
  EXPECT_EQ(d.AddTypeProc(0x5000, 0x5000, nullptr), 2u);
  EXPECT_EQ(LogCapture::count({"LLMsg type processor added"}), 0);

  EXPECT_EQ(d.AddTypeProc(0x1000, 0x1FFF, &wide), 0u);
  // Placed after the wide range, because insertion stops only at a range starting above 0x1000.
  EXPECT_EQ(d.AddTypeProc(0x1000, 0x1000, &narrow), 0u);
  EXPECT_EQ(d.AddTypeProc(0x4001, 0x400F, &other), 0u);
  EXPECT_EQ(LogCapture::count({";datadisp;;LLMsg type processor added;type_from 0x1000;type_to 0x1FFF;iproc 0x"}), 1)
      << LogCapture::all();

  // 0x1000 and 0x1FFF are the two ends of the wide range; 0x4005 falls in other's range.
  for (uint32_t type : {0x1000u, 0x1FFFu, 0x4005u}) EXPECT_EQ(d.ProcessLLMsgRaw(type, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(wide.raw, 2);
  // Zero calls shows that the earlier overlapping range won 0x1000.
  EXPECT_EQ(narrow.raw, 0);
  EXPECT_EQ(other.raw, 1);

  // The refused range added nothing: its types reach no processor.
  LogCapture::clear();
  EXPECT_EQ(d.ProcessLLMsgRaw(0x5000, nullptr, 0, nullptr, 0), 3u);
  // 0x4010 and 0x4011 lie just past other's upper bound 0x400F.
  for (uint32_t type : {0x4010u, 0x4011u}) EXPECT_EQ(d.ProcessLLMsgRaw(type, nullptr, 0, nullptr, 0), 3u);
  // Each unrouted type writes a fatal line and an error line. The second count checks the error
  // text of one of them.
  EXPECT_EQ(LogCapture::count({";datadisp;fatal;Error in LLMsgTypeProc ("}), 3) << LogCapture::all();
  EXPECT_EQ(LogCapture::count({";datadisp;error;", "tqerr 3=0x3 - 'COMMON:INTERNAL_ERROR';", "Error in processing LLMsg;iconn 0x",
                               "msg {type:0x4010,"}),
            1)
      << LogCapture::all();
}

TEST_F(LLMsgDispatchTest, KeepAliveIsNotLoggedOnArrivalButStillDispatched) {
  CLLMsgDispatch d;
  Proc route;
  d.AddTypeProc(0x1000, 0x1FFF, &route);
  // The LUID, host, port, outgoing and default values appear unchanged in the received line below.
  FakeLink link(0x10000000Aull, "peer.example", 4001, true, true);
  // 0x1005 is the keep-alive here: it is dispatched, but no arrival line is written.
  EXPECT_EQ(d.ProcessLLMsgRaw(0x1005, nullptr, 0, &link, 0), 0u);
  EXPECT_EQ(route.raw, 1);
  EXPECT_EQ(route.lastLink, &link);
  EXPECT_EQ(LogCapture::count({"LLMsg received"}), 0);

  const char body[] = "abc";
  EXPECT_EQ(d.ProcessLLMsgRaw(0x1001, body, 3, &link, 0), 0u);
  // The received line prints the full 64-bit LUID, unlike the header check's low half, and the
  // three body bytes as hex.
  EXPECT_EQ(LogCapture::count({";datadisp;;LLMsg received;iconn 0x", ";LUID 0x10000000A;outgoing 1;is_def 1;host 'peer.example';port 4001;msg {type:0x1001,sign:0x3B2D2929,ver:0x1,size:3,flags:0x0,body:61 62 63"}),
            1)
      << LogCapture::all();

  // An error of a keep-alive is logged like any other.
  route.result = 0x17;
  // With a null link, every link field logs as zero or empty.
  EXPECT_EQ(d.ProcessLLMsgRaw(0x1005, nullptr, 0, nullptr, 0), 0x17u);
  EXPECT_EQ(LogCapture::count({"Error in processing LLMsg;iconn 0x", ";LUID 0x0;outgoing 0;is_def 0;host '';port 0;msg {type:0x1005"}), 1)
      << LogCapture::all();
}

TEST_F(LLMsgDispatchTest, LoginPasswordNeverReachesTheLog) {
  CLLMsgDispatch d;
  Proc user;
  // A failing result forces the error line, which embeds the message text as well.
  user.result = 0x700C;
  d.AddTypeProc(0x4001, 0x400F, &user);
  const char body[] = "\x01\x00\x00\x00USERNAME=N1;PASSWORD=secret";
  EXPECT_EQ(d.ProcessLLMsgRaw(0x4001, body, sizeof body - 1, nullptr, 0), 0x700Cu);
  // The arrival line is still written, but in the short form.
  EXPECT_EQ(LogCapture::count({"LLMsg received", "msg {type:0x4001,sign:0x3B2D2929,ver:0x1,size:"}), 1);
  EXPECT_EQ(LogCapture::count({"Error in processing LLMsg"}), 1);
  for (const std::string& line : LogCapture::lines()) {
    // No line may contain body: at all, so both the received and the error text left out the login
    // body.
    EXPECT_EQ(line.find("body:"), std::string::npos) << line;
    EXPECT_EQ(line.find("73 65 63"), std::string::npos) << line;  // "sec"
  }
}

TEST_F(LLMsgDispatchTest, StackResultsAndTheTwoSuccessExceptions) {
  struct Case {
    TqErr stack, proc, want;
    int procCalls;
  } cases[] = {
      {0, 0, 0, 1},
      {9, 0, 0, 0},                // taken by the stack
      {0x3002, 0, 0x3002, 0},      // a stack processor's 0x3002 is an error
      {0x17, 0, 0x17, 0},
      {0, 0x3002, 0, 1},           // a type processor's 0x3002 is success
      {0, 9, 9, 1},                // a type processor's 9 is an error
  };
  for (const Case& c : cases) {
    LogCapture::clear();
    CLLMsgDispatch d;
    StackProc first, second;
    Proc proc;
    first.result = c.stack;
    proc.result = c.proc;
    d.AddStackProc(&first);
    d.AddStackProc(&second);
    d.AddTypeProc(0x3000, 0x3FFF, &proc);
    EXPECT_EQ(d.ProcessLLMsgRaw(0x3000, nullptr, 0, nullptr, 0), c.want) << c.stack << " " << c.proc;
    // The second stack processor runs only when the first returned 0; 9 returns early and other
    // codes break the loop.
    EXPECT_EQ(second.calls, c.stack == 0 ? 1 : 0);
    EXPECT_EQ(proc.raw, c.procCalls);
    // One error line per failure, and none for interception or for a type processor's 0x3002.
    EXPECT_EQ(LogCapture::count({"Error in processing LLMsg"}), c.want ? 1 : 0) << LogCapture::all();
  }
  LogCapture::clear();
  CLLMsgDispatch d;
  d.AddStackProc(nullptr);
  EXPECT_EQ(LogCapture::count({";datadisp;warning;Zero LLMsg stack processor skipped"}), 1) << LogCapture::all();
}

TEST_F(LLMsgDispatchTest, RawAndBufferEntriesCrossToTheOtherListOnlyWhenNeeded) {
  CLLMsgDispatch d;
  Proc rawProc, bufProc;
  d.AddTypeProc(0x6000, 0x6FFF, &rawProc);
  d.AddBufferTypeProc(0x9000, 0x9FFF, &bufProc);
  const char body[] = "fragment";
  FakeLink link(7);

  // A raw message for a buffer processor: copied once into a buffer with the header's
  // priority (header byte 17), released after the call.
  EXPECT_EQ(d.ProcessLLMsgRaw(0x9001, body, 8, &link, 0x0501), 0u);
  EXPECT_EQ(bufProc.buffers, 1);
  EXPECT_EQ(bufProc.lastType, 0x9001u);
  EXPECT_EQ(bufProc.lastBody, "fragment");
  EXPECT_EQ(bufProc.lastPriority, 5);
  EXPECT_EQ(bufProc.lastLink, &link);
  // No live buffer remains, so the copy was released after the call.
  EXPECT_EQ(engine::kLiveCBytesWLenPriorityI.count.load(), 0u);
  EXPECT_EQ(LogCapture::count({";!!!;;Message was LLProcessed by worst way;type_from 0x9001"}), 1) << LogCapture::all();

  // A buffer message: the buffer processor gets the buffer itself, a raw processor pointers
  // into it.
  auto* buffer = new CBytesWLenPriorityI();
  std::string bytes(20, '\0');
  LLMsgHeader h = makeHeader(0x6001, 8);
  std::memcpy(bytes.data(), &h, 20);
  bytes += "fragment";
  ASSERT_EQ(buffer->Assign(bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
  EXPECT_EQ(d.ProcessLLMsgBuffer(buffer, &link), 0u);
  EXPECT_EQ(rawProc.raw, 1);
  // The raw processor gets a pointer into the buffer itself; nothing is copied in this direction.
  EXPECT_EQ(static_cast<const void*>(rawProc.lastHeader), buffer->GetData());
  EXPECT_EQ(rawProc.lastBody, "fragment");

  h = makeHeader(0x9000, 8);
  // Rewriting the header in place retargets the same buffer to the buffer processor.
  std::memcpy(buffer->GetData(), &h, 20);
  EXPECT_EQ(d.ProcessLLMsgBuffer(buffer, &link), 0u);
  EXPECT_EQ(bufProc.buffers, 2);
  EXPECT_EQ(bufProc.lastBuffer, buffer);
  // Still one worst-way line: the buffer processor got the caller's buffer, not a copy.
  EXPECT_EQ(LogCapture::count({"worst way"}), 1);

  // A buffer whose header claims more body than it holds reaches nobody.
  h = makeHeader(0x6001, 9);
  std::memcpy(buffer->GetData(), &h, 20);
  EXPECT_EQ(d.ProcessLLMsgBuffer(buffer, &link), 2u);
  // 19 bytes is less than a header, so the buffer is refused before its header is read.
  ASSERT_EQ(buffer->Resize(19), 0u);
  EXPECT_EQ(d.ProcessLLMsgBuffer(buffer, &link), 2u);
  EXPECT_EQ(rawProc.raw, 1);
  buffer->Release();
}

TEST_F(LLMsgDispatchTest, AProcessorMayRegisterFurtherRangesWhileItRuns) {
  CLLMsgDispatch d;
  Proc first, later;
  // From another thread: the registry's lock must not be held during the call.
  first.hook = [&] {
    // A separate thread registers the range, so the join would hang if lock_ were held across the
    // call.
    std::thread([&] { EXPECT_EQ(d.AddTypeProc(0x7000, 0x7001, &later), 0u); }).join();
  };
  d.AddTypeProc(0x6000, 0x6FFF, &first);
  EXPECT_EQ(d.ProcessLLMsgRaw(0x6000, nullptr, 0, nullptr, 0), 0u);
  // The range added during the first call is already in force.
  EXPECT_EQ(d.ProcessLLMsgRaw(0x7001, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(later.raw, 1);
}

}  // namespace
