/*
 * Tests the reference-counted byte buffers and the intrusive queue that carries them. Each case
 * runs under LoggedTest, so logged errors can be counted through LogCapture. The queue cases check
 * order, the refusal of an element already queued, and moving a whole queue. The buffer cases
 * check Assign, Resize, Alloc, Free and CopyFrom on four buffer kinds, and where their bytes live:
 * behind the object, inline, or in a separate block. They also check that the per-class live
 * counters and the live-object report follow each object from creation to final Release.
 */
#include "router/core/engine/bytes_buffers.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "router/core/engine/testing/engine.h"
#include "router/core/engine/queue_man.h"

namespace {

using enginetest::LogCapture;
using enginetest::LoggedTest;

class BuffersTest : public LoggedTest {};

// Byte i holds i*7+1 cut to 8 bits (1, 8, 15, ...; i=37 gives 260, stored as 4), so a shifted or
// zeroed copy fails memcmp.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

// The end is exclusive, so a pointer just past the object counts as outside; this tells inline
// storage from a separate block.
bool insideObject(const void* object, size_t size, const void* p) {
  auto* b = static_cast<const uint8_t*>(object);
  auto* q = static_cast<const uint8_t*>(p);
  return q >= b && q < b + size;
}

TEST_F(BuffersTest, QueueKeepsOrderAndRefusesAnElementThatIsQueuedAlready) {
  CQueueMan<IBytesWLenPriority> q;
  auto* a = new CBytesWLenPriorityI(uint8_t{1});
  auto* b = new CBytesWLenPriorityI(uint8_t{2});
  q.Push(false, a);  // the queue now owns the creation references
  q.Push(true, b);
  EXPECT_EQ(q.Count(), 2u);

  // This extra reference is handed over twice below: the refused TryPush leaves it with the
  // caller, and the following Push drops it.
  a->AddRef();
  EXPECT_FALSE(q.TryPush(a));
  EXPECT_EQ(q.Count(), 2u);
  // A second Push is logged and does not link the element again; the reference handed over
  // is dropped, the queue keeps its own.
  q.Push(a);
  EXPECT_EQ(LogCapture::count({";CQueueMan;error;tqerr 3=0x3 - 'COMMON:INTERNAL_ERROR';Push called for element already existed;0x"}),
            1)
      << LogCapture::all();
  EXPECT_EQ(q.Count(), 2u);

  IBytesWLenPriority* first = q.Pop();
  EXPECT_EQ(first, a);
  // A popped element's link is back to 0, which is what lets the later TryPush accept it again.
  EXPECT_EQ(first->queueLink, 0u);
  IBytesWLenPriority* second = q.Pop();
  EXPECT_EQ(second, b);
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Count(), 0u);
  // Popped elements may be queued again.
  EXPECT_TRUE(q.TryPush(first));
  EXPECT_TRUE(q.TryPush(second));
  EXPECT_EQ(q.Count(), 2u);
  // Both elements are down to the one reference the queue holds, so Clear must lower the live
  // counter by exactly 2.
  const uint32_t live = engine::kLiveCBytesWLenPriorityI.count.load();
  q.Clear();
  EXPECT_EQ(engine::kLiveCBytesWLenPriorityI.count.load(), live - 2);
}

// Moving every element of a queue appends them in order behind what the target holds; the
// source is empty and takes new elements.
TEST_F(BuffersTest, QueueMovesAllItsElementsInOrderBehindTheTargets) {
  CQueueMan<IBytesWLenPriority> from, to;
  std::vector<IBytesWLenPriority*> made;
  for (uint8_t i = 0; i < 5; ++i) made.push_back(new CBytesWLenPriorityI(i));
  to.Push(made[0]);
  // made[1..3] queue in the source behind made[0] already in the target, so the target ends up
  // holding made in index order.
  for (size_t i = 1; i < 4; ++i) from.Push(made[i]);
  from.MoveAllTo(&to);
  EXPECT_EQ(from.Count(), 0u);
  EXPECT_EQ(from.Pop(), nullptr);
  EXPECT_EQ(to.Count(), 4u);
  from.MoveAllTo(&to);  // nothing to move
  EXPECT_EQ(to.Count(), 4u);
  from.Push(made[4]);
  from.MoveAllTo(&to);
  for (IBytesWLenPriority* expected : made) {
    IBytesWLenPriority* got = to.Pop(false);
    EXPECT_EQ(got, expected);
    // Each popped element carries the only reference it had, the one the queue held.
    if (got) got->Release();
  }
  EXPECT_EQ(to.Pop(), nullptr);
}

TEST_F(BuffersTest, DataWLenAssignResizeAndFree) {
  auto* buf = new CBytesWLenPriorityI(uint8_t{9});
  auto data = pattern(100);
  EXPECT_EQ(buf->Assign(nullptr, 5), TQERR_COMMON_WRONG_ARGUMENTS);
  ASSERT_EQ(buf->Assign(data.data(), 100), 0u);
  // Growing from 100 to 150 keeps the first 100 bytes; only they are compared, since the 50 added
  // bytes are not checked.
  ASSERT_EQ(buf->Resize(150), 0u);
  EXPECT_EQ(buf->GetLength(), 150u);
  EXPECT_EQ(std::memcmp(buf->GetData(), data.data(), 100), 0);
  ASSERT_EQ(buf->Resize(10), 0u);
  EXPECT_EQ(std::memcmp(buf->GetData(), data.data(), 10), 0);
  // A zero length empties the buffer, and its data pointer becomes null rather than an empty
  // block.
  EXPECT_EQ(buf->Assign(data.data(), 0), 0u);
  EXPECT_EQ(buf->GetLength(), 0u);
  EXPECT_EQ(buf->GetData(), nullptr);

  // A copy takes the priority of its source, and its bytes through CopyFrom.
  ASSERT_EQ(buf->Assign(data.data(), 30), 0u);
  // The constructor from a source takes only its priority (9); the length stays 0 until CopyFrom
  // copies the 30 bytes.
  auto* copy = new CBytesWLenPriorityI(static_cast<IBytesWLenPriority*>(buf));
  EXPECT_EQ(copy->GetPriority(), 9);
  EXPECT_EQ(copy->GetLength(), 0u);
  ASSERT_EQ(copy->CopyFrom(buf), 0u);
  EXPECT_EQ(copy->GetLength(), 30u);
  EXPECT_EQ(std::memcmp(copy->GetData(), data.data(), 30), 0);
  copy->Release();
  buf->Release();

  auto* plain = new CBytesWLenI;
  // Alloc sets the length without writing any bytes; Free brings it back to 0 before the final
  // Release.
  ASSERT_EQ(plain->Alloc(12), 0u);
  EXPECT_EQ(plain->GetLength(), 12u);
  plain->Free();
  EXPECT_EQ(plain->GetLength(), 0u);
  plain->Release();
}

// A buffer made with its room takes one block; a new length moves the bytes to a block of
// their own, keeping what the shorter length holds (the leak checker watches both blocks).
TEST_F(BuffersTest, BufferWithRoomKeepsItsBytesBehindTheObjectUntilANewLength) {
  auto data = pattern(200);
  auto room = [](CBytesWLenPriorityI* b) {
    // The address just past the object, where WithRoom puts the buffer's bytes in the same block.
    return reinterpret_cast<uint8_t*>(b) + sizeof(CBytesWLenPriorityI);
  };
  // A room of 0 gives a buffer with a null data pointer, not a pointer to empty room.
  auto* empty = CBytesWLenPriorityI::WithRoom(3, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetData(), nullptr);
  EXPECT_EQ(empty->GetLength(), 0u);
  empty->Release();

  struct Case {
    const char* what;
    std::function<TqErr(CBytesWLenPriorityI*)> change;
    uint32_t length;  // after the change; the first min(100, length) bytes are kept
  } cases[] = {
      {"grown", [](CBytesWLenPriorityI* b) { return b->Resize(150); }, 150},
      {"shrunk", [](CBytesWLenPriorityI* b) { return b->Resize(10); }, 10},
      {"freed", [](CBytesWLenPriorityI* b) { b->Free(); return TqErr{0}; }, 0},
      {"emptied", [](CBytesWLenPriorityI* b) { return b->Resize(0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh 100-byte buffer in its room, so each change is checked on its
    // own.
    auto* buf = CBytesWLenPriorityI::WithRoom(7, 100);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->GetPriority(), 7);
    EXPECT_EQ(buf->GetLength(), 100u);
    ASSERT_EQ(buf->GetData(), room(buf));
    std::memcpy(buf->GetData(), data.data(), 100);
    ASSERT_EQ(c.change(buf), 0u);
    EXPECT_EQ(buf->GetLength(), c.length);
    if (c.length == 0) {
      EXPECT_EQ(buf->GetData(), nullptr);
    } else {
      // Any nonzero new length, even the shorter 10, leaves the room for a separate block.
      EXPECT_NE(buf->GetData(), room(buf));
      EXPECT_EQ(std::memcmp(buf->GetData(), data.data(), std::min(100u, c.length)), 0);
    }
    // A new fill after the move: the buffer's own block again.
    ASSERT_EQ(buf->Assign(data.data(), 200), 0u);
    EXPECT_EQ(std::memcmp(buf->GetData(), data.data(), 200), 0);
    buf->Release();
  }
}

TEST_F(BuffersTest, LLMsgBufferKeeps256BytesInlineAndMovesBackInlineWhenShrunk) {
  auto data = pattern(300);
  struct Case {
    uint32_t length;
    bool isInline;
  } cases[] = {{0, false}, {1, true}, {256, true}, {257, false}, {300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto* buf = new CLLMsgBuffer;
    ASSERT_EQ(buf->Assign(data.data(), c.length), 0u);
    EXPECT_EQ(buf->GetLength(), c.length);
    EXPECT_EQ(buf->IsInline(), c.isInline);
    EXPECT_EQ(insideObject(buf, sizeof *buf, buf->GetData()), c.isInline);
    if (c.length) {
      EXPECT_EQ(std::memcmp(buf->GetData(), data.data(), c.length), 0);
    }
    EXPECT_EQ(buf->GetPriority(), 0);
    // This buffer kind keeps priority 0: SetPriority(5) leaves it unchanged.
    buf->SetPriority(5);
    EXPECT_EQ(buf->GetPriority(), 0);
    buf->Release();
  }

  auto* buf = new CLLMsgBuffer;
  ASSERT_EQ(buf->Assign(data.data(), 300), 0u);
  // Shrinking from 300 to 100 brings the bytes back inside the object, with the first 100 copied
  // over.
  ASSERT_EQ(buf->Resize(100), 0u);
  EXPECT_TRUE(buf->IsInline());
  EXPECT_EQ(buf->GetLength(), 100u);
  EXPECT_EQ(std::memcmp(buf->GetData(), data.data(), 100), 0);
  ASSERT_EQ(buf->Resize(280), 0u);  // and out again, keeping the first 100 bytes
  EXPECT_FALSE(buf->IsInline());
  EXPECT_EQ(std::memcmp(buf->GetData(), data.data(), 100), 0);
  // A second fill of a buffer that holds a heap block frees that block (the leak checker of
  // the sanitizer build watches this).
  ASSERT_EQ(buf->Alloc(400), 0u);
  ASSERT_EQ(buf->Assign(data.data(), 290), 0u);
  buf->Release();
}

TEST_F(BuffersTest, ComposerBufferKeepsItsBytesAfterALargerResize) {
  auto* buf = new CComposerAsIBytesWLenPriority;
  ComposeBuffer* cb = buf->GetComposeBuffer();
  ASSERT_NE(cb, nullptr);
  // The format yields 6 bytes, and the expected bytes below hold each value least significant byte
  // first.
  ASSERT_EQ(TqMsgCompose(cb, "u4u2", 0x11223344, 0x5566), 0u);
  EXPECT_EQ(buf->GetLength(), 6u);
  const uint8_t composed[] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55};
  EXPECT_EQ(std::memcmp(buf->GetData(), composed, 6), 0);

  // Growing to 64 keeps the 6 composed bytes at the front.
  ASSERT_EQ(buf->Resize(64), 0u);
  EXPECT_EQ(buf->GetLength(), 64u);
  EXPECT_EQ(std::memcmp(buf->GetData(), composed, 6), 0);
  EXPECT_EQ(buf->Resize(0), 0u);  // does nothing
  EXPECT_EQ(buf->GetLength(), 64u);
  // After the resizes GetComposeBuffer gives null, and the composer has logged exactly one error.
  EXPECT_EQ(buf->GetComposeBuffer(), nullptr);
  EXPECT_EQ(LogCapture::count({";CLLMsgComposer;error;tqerr 2=0x2 - 'COMMON:WRONG_ARGUMENTS';Incorrect use of CSendMsgComposerClass"}),
            1)
      << LogCapture::all();
  // Assign still works on this buffer, replacing its 64 bytes with 3.
  ASSERT_EQ(buf->Assign("abc", 3), 0u);
  EXPECT_EQ(buf->GetLength(), 3u);
  EXPECT_EQ(std::memcmp(buf->GetData(), "abc", 3), 0);
  buf->Free();
  EXPECT_EQ(buf->GetLength(), 0u);
  EXPECT_EQ(buf->GetData(), nullptr);
  buf->Release();
}

TEST_F(BuffersTest, LiveCountersFollowTheObjects) {
  struct Case {
    engine::LiveCounter* counter;
    IBytesWLen* (*make)();
  } cases[] = {
      {&engine::kLiveCBytesWLenPriorityI, [] { return static_cast<IBytesWLen*>(new CBytesWLenPriorityI(uint8_t{0})); }},
      {&engine::kLiveCBytesWLenI, [] { return static_cast<IBytesWLen*>(new CBytesWLenI); }},
      {&engine::kLiveCLLMsgBuffer, [] { return static_cast<IBytesWLen*>(new CLLMsgBuffer); }},
      {&engine::kLiveCComposerAsIBytesWLenPriority,
       [] { return static_cast<IBytesWLen*>(new CComposerAsIBytesWLenPriority); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter->name);
    uint32_t before = c.counter->count.load();
    IBytesWLen* b = c.make();
    EXPECT_EQ(c.counter->count.load(), before + 1);
    // Release returns the count left (1, then 0), and the class counter is back to its earlier
    // value only after the last one.
    b->AddRef();
    EXPECT_EQ(b->Release(), 1);
    EXPECT_EQ(b->Release(), 0);
    EXPECT_EQ(c.counter->count.load(), before);
  }
}

}  // namespace

namespace {

TEST_F(BuffersTest, LiveObjectsAreReportedByClassNameAfterTheFact) {
  auto* leaked = new CLLMsgBuffer;
  auto* other = new CBytesWLenI;
  // A buffer released before the report must not appear in it; only the live CLLMsgBuffer is
  // reported, with a count of 1.
  other->Release();
  engine::logLiveObjects();
  EXPECT_EQ(LogCapture::count({";IRC;;class CLLMsgBuffer, cnt 1"}), 1) << LogCapture::all();
  EXPECT_EQ(LogCapture::count({"class CBytesWLenI,"}), 0);
  leaked->Release();
  // Clearing the captured log first makes the zero count cover only the second report.
  LogCapture::clear();
  engine::logLiveObjects();
  EXPECT_EQ(LogCapture::count({"class "}), 0) << LogCapture::all();
}

}  // namespace
