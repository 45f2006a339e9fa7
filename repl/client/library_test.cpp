/*
 * Tests how the client library hands received messages to registered streams, how the stream
 * registry counts references, how counted start-up and clean-up behave, and how the busy-retry
 * options check their arguments. FakeStream records each offer, tick, close and reference change
 * the library makes. Drain empties the registry when a test ends, so no entry outlives a fake on
 * the stack. StartupTest installs StepLog's counting steps through setStartupSteps in SetUp and
 * puts the previous steps back in TearDown.
 */
#include "repl/client/library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repl/client/stream_registry.h"

namespace nm_TqReplClient {
namespace {

// A registered stream that records what the library asks of it; it takes messages from one
// sender only.
class FakeStream final : public IRegisteredStream {
 public:
  // An empty sender name makes a stream that never takes a message, because Offer requires takes_
  // to be non-empty.
  explicit FakeStream(std::string takes = "") : takes_(std::move(takes)) {}
  // References are only counted here. refs starts at 1 for the test's own hold, so each registry
  // entry shows up as one more.
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override { return --refs; }
  // Records every offer with its sender and channel id. Answers true, meaning taken, only when the
  // sender equals the name given at construction.
  bool Offer(IReplLLMsg*, const char* from, uint64_t channel) override {
    offers.push_back(from);
    lastChannel = channel;
    return !takes_.empty() && takes_ == from;
  }
  void Tick() override { ++ticks; }
  TqErr Close() override {
    ++closes;
    return 0;
  }

  int refs = 1;
  int ticks = 0;
  int closes = 0;
  uint64_t lastChannel = 0;
  std::vector<std::string> offers;

 private:
  std::string takes_;
};

// Builds a TqMessage with only the category and sender fields, and the caller frees it. Failed
// field sets are reported without stopping the test.
TqMessage* message(const char* category, const char* from) {
  TqMessage* msg = nullptr;
  EXPECT_EQ(TqMsgCreateMessage(&msg), 0u);
  EXPECT_EQ(TqMsgSetFieldStr(msg, "Tq_Category", category), 0u);
  EXPECT_EQ(TqMsgSetFieldStr(msg, "Tq_From", from), 0u);
  return msg;
}

// The fakes live on the test's stack: empty the registry before they go.
struct Drain {
  // Each test declares Drain after its fakes, so this runs before they are destroyed. Releasing
  // every taken entry returns each fake to its own count.
  ~Drain() {
    for (IRegisteredStream* s : registryTakeAll()) s->Release();
  }
};

class DispatchTest : public ::testing::Test {};

TEST_F(DispatchTest, EveryStreamOfTheConnectionTicksAndOneTakesAServerMessage) {
  FakeStream first("N1.srv"), second("N1.srv"), other;
  Drain drain;
  // Two streams share connection 7 and one sits on connection 8. Dispatch must keep them apart.
  registryInsert(7, &first);
  registryInsert(7, &second);
  registryInsert(8, &other);
  // Inserting a stream adds one reference.
  EXPECT_EQ(first.refs, 2);

  struct Case {
    const char* what;
    const char* category;  // null: no message
    const char* from;
    int result;
    size_t firstOffers, secondOffers;
  } cases[] = {
      {"idle tick", nullptr, "", 0, 0, 0},
      {"taken by the first stream", "Tq_Replication_S2C", "N1.srv", 1, 1, 0},
      {"claimed by none", "Tq_Replication_S2C", "N9.x", 1, 1, 1},
      {"category with more characters", "Tq_Replication_S2Cx", "N1.srv", 0, 0, 0},
      {"another category", "Tq_System", "N1.srv", 0, 0, 0},
  };
  // Offers stop at the first stream that takes the message. From "N1.srv" the first stream takes
  // it, so the second sees no offer; from "N9.x" both are offered. Any category other than the
  // exact server one, including one with an extra trailing character, is offered to no stream and
  // answers 0. Every call, even one with no message, ticks both streams of connection 7 once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    first.offers.clear();
    second.offers.clear();
    // Both streams tick once per call, so first's count also serves as the base for second.
    int ticks = first.ticks;
    TqMessage* msg = c.category ? message(c.category, c.from) : nullptr;
    EXPECT_EQ(TqReplProcessMessage(7, msg), c.result);
    TqMsgFreeMessage(msg);
    EXPECT_EQ(first.offers.size(), c.firstOffers);
    EXPECT_EQ(second.offers.size(), c.secondOffers);
    EXPECT_EQ(first.ticks, ticks + 1);
    EXPECT_EQ(second.ticks, ticks + 1);
  }
  // The stream on connection 8 is never ticked by dispatch on connection 7.
  EXPECT_EQ(other.ticks, 0);
  // No channel header: the id is all bits set, which no stream has.
  EXPECT_EQ(first.lastChannel, UINT64_MAX);
  // Offering messages leaves the reference count where insertion put it.
  EXPECT_EQ(first.refs, 2);
  // The internal entry takes the connection as a pointer-sized value. Calling it for connection 8
  // with no message ticks only the stream there.
  EXPECT_EQ(TqReplProcessMessageInternal(reinterpret_cast<void*>(8), nullptr), 0);
  EXPECT_EQ(other.ticks, 1);
}

TEST_F(DispatchTest, AStreamHasOneEntryAndRemovalDropsItsReference) {
  FakeStream s;
  Drain drain;
  registryInsert(3, &s);
  // A second insert of the same stream adds neither an entry nor a reference, so a single removal
  // brings refs back to 1.
  registryInsert(3, &s);
  EXPECT_EQ(registryCount(), 1u);
  EXPECT_TRUE(registryRemove(&s));
  // The entry is already gone, so the second removal answers false.
  EXPECT_FALSE(registryRemove(&s));
  EXPECT_EQ(s.refs, 1);
}

// Counts the calls of each start-up step; registerHandler fails while failRegister is set.
struct StepLog {
  // These counters are static and persist across tests, so StartupTest::SetUp resets them.
  static inline int lzo, mqStart, mqStop, registers, unregisters;
  static inline bool failRegister;
  static bool initLzo() { return ++lzo, true; }
  static TqErr mqStartup() { return ++mqStart, 0; }
  static void mqCleanup() { ++mqStop; }
  // Every call must be for the fast-link message type 0x12001. A null handler counts as an
  // unregistration and succeeds; only a registration can fail, and only while failRegister is set.
  static TqErr registerHandler(uint32_t type, LLMsgHandler handler) {
    EXPECT_EQ(type, 0x12001u);
    if (!handler) return ++unregisters, 0;
    ++registers;
    return failRegister ? TQERR_CONN_LL_INVALID_SYS_TYPE : 0;
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StepLog::lzo = StepLog::mqStart = StepLog::mqStop = StepLog::registers =
        StepLog::unregisters = 0;
    StepLog::failRegister = false;
    // setStartupSteps answers the steps it replaces. They are kept here so TearDown can restore
    // them.
    previous_ = setStartupSteps(&steps_);
  }
  void TearDown() override { setStartupSteps(previous_); }

  const StartupSteps steps_{&StepLog::initLzo, &StepLog::mqStartup, &StepLog::mqCleanup,
                            &StepLog::registerHandler};
  const StartupSteps* previous_ = nullptr;
};

TEST_F(StartupTest, OnlyTheLastCleanupStopsAndStreamsAreClosed) {
  EXPECT_EQ(TqReplStartup(), 0u);
  // Start-up is counted, so the second call runs no start-up step again; mqStart stays 1.
  EXPECT_EQ(TqReplStartup(), 0u);
  EXPECT_TRUE(libraryStarted());
  EXPECT_EQ(StepLog::mqStart, 1);
  FakeStream open;
  Drain drain;
  registryInsert(1, &open);

  // The first clean-up only lowers the count. The library stays started and open streams are not
  // closed.
  EXPECT_EQ(TqReplCleanup(), 0u);
  EXPECT_TRUE(libraryStarted());
  EXPECT_EQ(open.closes, 0);

  // The last clean-up closes each registered stream, drops the registry's reference, stops the MQ
  // client and unregisters the handler once.
  EXPECT_EQ(TqReplCleanup(), 0u);
  EXPECT_FALSE(libraryStarted());
  EXPECT_EQ(open.closes, 1);
  EXPECT_EQ(open.refs, 1);
  EXPECT_EQ(registryCount(), 0u);
  EXPECT_EQ(StepLog::mqStop, 1);
  EXPECT_EQ(StepLog::unregisters, 1);
  EXPECT_EQ(TqReplCleanup(), 0u);  // not started: nothing to do
  EXPECT_EQ(StepLog::mqStop, 1);
}

// A failed start still raises the start count. The next start repeats only the registration
// (registers 2, mqStart 1), and two clean-ups are then needed to stop.
TEST_F(StartupTest, AFailedStartLeavesTheLibraryStoppedAndTheNextRunsOnlyWhatIsMissing) {
  StepLog::failRegister = true;
  EXPECT_EQ(TqReplStartup(), TQERR_CONN_LL_INVALID_SYS_TYPE);
  EXPECT_FALSE(libraryStarted());
  StepLog::failRegister = false;
  EXPECT_EQ(TqReplStartup(), 0u);  // the failed start still counts: this is the second
  EXPECT_TRUE(libraryStarted());
  EXPECT_EQ(StepLog::mqStart, 1);
  EXPECT_EQ(StepLog::registers, 2);

  EXPECT_EQ(TqReplCleanup(), 0u);
  EXPECT_TRUE(libraryStarted());
  EXPECT_EQ(TqReplCleanup(), 0u);
  EXPECT_FALSE(libraryStarted());
  EXPECT_EQ(StepLog::mqStop, 1);
  EXPECT_EQ(StepLog::unregisters, 1);
}

// A clean-up after only failed starts stops the MQ client that did start. It does not unregister a
// handler that never registered.
TEST_F(StartupTest, ACleanupAfterOnlyFailedStartsUndoesOnlyWhatSucceeded) {
  StepLog::failRegister = true;
  EXPECT_NE(TqReplStartup(), 0u);
  EXPECT_EQ(TqReplCleanup(), 0u);
  EXPECT_EQ(StepLog::mqStop, 1);      // the MQ client had started
  EXPECT_EQ(StepLog::unregisters, 0);  // the handler never was registered
}

// A zero retry count or a zero pause is refused, and the values read before the calls remain in
// force.
TEST(BusyRetryOptions, AZeroArgumentChangesNothing) {
  uint32_t count = busyRetryCount(), pause = busyRetryPause();
  EXPECT_EQ(setBusyRetryOptions(0, 100), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(setBusyRetryOptions(3, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(busyRetryCount(), count);
  EXPECT_EQ(busyRetryPause(), pause);
}

}  // namespace
}  // namespace nm_TqReplClient
