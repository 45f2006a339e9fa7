/*
 * Runs the replication-delay machine of one in-stream: each upstream event (DATA_BEGIN, DATA_END,
 * a record, an idle check, a phase check, CLEAR_DELETED) reads state_ and either hands a begin,
 * commit or rollback to the store or error-closes through the host. With delay_ 0 the machine
 * state is bypassed, and the store's own InTransaction flag is the only check. A state moves
 * forward only after its store call succeeds, so a failed begin or commit leaves state 1 for the
 * host's close to see. Start sets the tick that delayPassed measures from, and OnOpened puts the
 * machine into 5 before the first bracket.
 */
#include "tools/replinter/stream_delay.h"

#include <cinttypes>

#include "TqReplClient.h"
#include "common/bytes.h"
#include "platform/tick_count.h"

namespace nm_TqReplInter {

namespace {

constexpr TqErr kInvalidState = TQERR_COMMON_INVALID_OBJECT_STATE;
// One entry of a CLEAR_DELETED body: u32 table index, i64 revision.
constexpr size_t kClearEntrySize = 12;

}  // namespace

// Logs an invalid-state line with COMMON:INVALID_OBJECT_STATE and error-closes. A macro so that
// every line keeps a trace gate of its own.
#define DELAY_FAIL(...)                                                                 \
  do {                                                                                  \
    TQLOG_GATED(TqLogErrorWithCodeEx, kInvalidState, kLog, __VA_ARGS__);                \
    errorClose();                                                                       \
  } while (0)

// A null clock falls back to the platform tick count; the tests pass a fixed clock instead.
CStreamDelay::CStreamDelay(IWrapper* storage, IDelayHost* host, Clock clock)
    : storage_(storage), host_(host), clock_(clock ? clock : &platform::tickCount) {}

void CStreamDelay::Start() { lastCommit_ = clock_(); }

// Example: lastCommit_ 0xFFFFFF00 and now 0x300 give an unsigned difference of 0x400 (1024), which
// passes a delay of 1000 although now is numerically smaller.
bool CStreamDelay::delayPassed() const {
  // Unsigned difference: right across the wrap of the tick count.
  return clock_() - lastCommit_ >= static_cast<uint32_t>(delay_);
}

// The state is set before the host is called, so the close sees state 1 and not the state that
// failed.
void CStreamDelay::errorClose() {
  state_ = kError;
  host_->CloseUpstream();
}

// lastCommit_ advances only on a successful commit, so the next delay is measured from the last
// commit that reached the store.
void CStreamDelay::commitOnline(const char* context) {
  if (storage_->Commit(context) != 0) {
    errorClose();
    return;
  }
  state_ = kNotInTransOnline;
  lastCommit_ = clock_();
}

void CStreamDelay::OnDataBegin() {
  const char* name = host_->DelayName();
  // Without a delay, a failed begin closes directly through the host; state_ is not touched.
  if (delay_ == 0) {
    if (storage_->InTransaction()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, kInvalidState, kLog,
                  "Couldn't begin transaction for process received data - nested transaction;name "
                  "'%s'",
                  name);
      // The store has just been closed: the begin does not go to it.
      host_->CloseUpstream();
      return;
    }
    if (storage_->BeginTransaction() != 0) host_->CloseUpstream();
    return;
  }
  switch (state_) {
    case kError:
      // The state is already 1 here, so this closes without going through errorClose and logs no
      // error code.
      TQLOG_GATED(TqLogErrorWithCodeEx, 0, kLog,
                  "Invalid state for DATA_BEGIN event - rdsError;name '%s'", name);
      host_->CloseUpstream();
      return;
    case kInTransOnline:
      return;  // the delayed transaction goes on
    case kNotInTransOnline:
      if (storage_->BeginTransaction() != 0) {
        errorClose();
        return;
      }
      state_ = kInTransOnline;
      return;
    // A begin while a snapshot transaction is open means the previous snapshot bracket never
    // ended; its data is dropped.
    case kInTransSnapshot:
      storage_->Rollback("on DATA_BEGIN event in rdsInTransSnapshot state");
      errorClose();
      return;
    case kNotInTransSnapshot:
      if (storage_->BeginTransaction() != 0) {
        errorClose();
        return;
      }
      state_ = kInTransSnapshot;
      return;
    // This also covers state 0, before OnOpened or after Reset.
    default:
      DELAY_FAIL("Invalid replDelayState for DATA_BEGIN event - %d;name '%s'", state_, name);
      return;
  }
}

void CStreamDelay::OnDataEnd() {
  const char* name = host_->DelayName();
  if (delay_ == 0) {
    if (!storage_->InTransaction()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, kInvalidState, kLog,
                  "Couldn't process end of data - there is no transaction;name '%s'", name);
      host_->CloseUpstream();
      return;
    }
    if (storage_->Commit("on DATA_END event") != 0) host_->CloseUpstream();
    return;
  }
  switch (state_) {
    case kError:
      TQLOG_GATED(TqLogErrorWithCodeEx, 0, kLog,
                  "Invalid state for DATA_END event - rdsError;name '%s'", name);
      errorClose();
      return;
    case kInTransOnline:
      // If the delay has not passed, the transaction stays open for later brackets. Example: last
      // commit at 1000 with a delay of 1000: a DATA_END at 1900 leaves state 2, and one at 2000
      // commits and moves to 3.
      if (delayPassed()) commitOnline("in online state on DATA_END event");
      return;
    case kNotInTransOnline:
      DELAY_FAIL("Invalid state on DATA_END event - rdsNotInTransOnline;name '%s'", name);
      return;
    case kInTransSnapshot:
      // Snapshot data is committed at once; the delay's clock is left alone.
      if (storage_->Commit("on DATA_END event") != 0) {
        errorClose();
        return;
      }
      state_ = kNotInTransSnapshot;
      return;
    case kNotInTransSnapshot:
      DELAY_FAIL("Invalid state on DATA_END event - rdsNotInTransSnapshot;name '%s'", name);
      return;
    default:
      DELAY_FAIL("Invalid replDelayState - %d;name '%s'", state_, name);
      return;
  }
}

// The store sees every record whatever the state; the state is consulted only when the store
// refuses one.
bool CStreamDelay::OnRecord(TqDBRecord* record, uint32_t tableIndex) {
  if (storage_->ProcessRecord(record, tableIndex)) return true;
  const char* name = host_->DelayName();
  if (delay_ == 0) {
    if (storage_->InTransaction()) {
      storage_->Rollback("on bad record processing");
    } else {
      TQLOG_GATED(TqLogErrorWithCodeEx, kInvalidState, kLog,
                  "There is no transaction while processing record;name '%s'", name);
    }
    host_->CloseUpstream();
    return false;
  }
  // In state 2 the rollback also drops the delayed online changes of earlier brackets that were
  // not yet committed.
  if (state_ == kInTransOnline || state_ == kInTransSnapshot) {
    storage_->Rollback("on sending remainder on error");
    errorClose();
  } else {
    DELAY_FAIL("Invalid replDelayState while processing record - %d;name '%s'", state_, name);
  }
  return false;
}

// Nothing happens before the delay has passed. States 3, 5 and 0 then return quietly, so only an
// open transaction or the error state acts.
void CStreamDelay::OnIdle() {
  if (delay_ == 0 || !delayPassed()) return;
  const char* name = host_->DelayName();
  switch (state_) {
    case kError:
      DELAY_FAIL("Invalid state - rdsError;name '%s'", name);
      return;
    case kInTransOnline:
      commitOnline("on idle with exceeded timeout");
      return;
    // A snapshot transaction still open after a whole delay means its DATA_END never arrived.
    case kInTransSnapshot:
      storage_->Rollback("on idle in rdsInTransSnapshot state");
      DELAY_FAIL("Invalid state - rdsInTransSnapshot;name '%s'", name);
      return;
    default:
      return;
  }
}

void CStreamDelay::CheckPhase() {
  if (delay_ == 0) return;
  int32_t upstream = 0;
  if (TqErr err = host_->UpstreamState(&upstream)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot get stream state;stream 0x%" PRIXPTR,
                reinterpret_cast<uintptr_t>(host_));
    errorClose();
    return;
  }
  // Other upstream states, such as OPENED, leave the phase alone; comparing with online_ makes
  // repeated calls in the same phase a no-op.
  if (upstream != TQREPL_STATE_SNAPSHOT && upstream != TQREPL_STATE_ONLINE) return;
  const bool toOnline = upstream == TQREPL_STATE_ONLINE;
  if (toOnline == online_) return;
  const char* name = host_->DelayName();
  if (state_ == kError) {
    DELAY_FAIL("Invalid state while checking online - rdsError;name %s", name);
    return;
  }
  if (state_ == kInTransSnapshot) {
    storage_->Rollback("on checking online in rdsInTransSnapshot state");
    DELAY_FAIL("Invalid state for checking online - rdsInTransSnapshot;name %s", name);
    return;
  }
  // Snapshot to online is accepted only from 5, so no store transaction spans the switch.
  if (toOnline) {
    switch (state_) {
      case kNotInTransSnapshot:
        online_ = true;
        state_ = kNotInTransOnline;
        return;
      case kInTransOnline:
        storage_->Rollback("on checking online in rdsInReplDBTransOnline state");
        DELAY_FAIL("Invalid state while checking online - rdsInReplDBTransOnline;name %s", name);
        return;
      case kNotInTransOnline:
        DELAY_FAIL("Invalid state for snapshot-to-online event - rdsNotInTransOnline;name %s",
                   name);
        return;
      default:
        DELAY_FAIL("Unknown replDelayState %d;name %s", state_, name);
        return;
    }
  }
  // Online to snapshot: from 2 the delayed changes are committed first, then both 2 and 3 reach 5
  // with the phase cleared.
  switch (state_) {
    case kInTransOnline:
      // The online changes collected so far go to the clients before the new snapshot; a
      // commit that fails would lose them for the clients, so it closes the in-stream.
      if (storage_->Commit("on online-to-snapshot event") != 0) {
        errorClose();
        return;
      }
      [[fallthrough]];
    case kNotInTransOnline:
      state_ = kNotInTransSnapshot;
      online_ = false;
      return;
    case kNotInTransSnapshot:
      DELAY_FAIL("Invalid state for online-to-snapshot event - rdsNotInTransSnapshot;name %s",
                 name);
      return;
    default:
      DELAY_FAIL("Unknown replDelayState %d;name %s", state_, name);
      return;
  }
}

// The results of the commit and the rollback are not looked at; the state becomes 1 either way.
void CStreamDelay::FinishPending() {
  if (state_ == kInTransOnline)
    storage_->Commit("on sending remainder on error");
  else if (state_ == kInTransSnapshot)
    storage_->Rollback("on sending remainder on error");
  state_ = kError;
}

// Unlike FinishPending, delayed online changes in state 2 are dropped here, not committed.
void CStreamDelay::RollbackOnClose() {
  if (state_ == kInTransOnline || state_ == kInTransSnapshot)
    storage_->Rollback("on sending remainder on error");
  state_ = kError;
}

void CStreamDelay::OnClearDeleted(const void* body, size_t size) {
  const char* name = host_->DelayName();
  // With a delay, pending online changes are committed before the clearing, so the clearings run
  // with no delayed transaction open; without a delay the state is not checked at all.
  if (delay_ != 0) {
    switch (state_) {
      case kError:
        TQLOG_GATED(TqLogErrorEx, kLog, "Invalid state for CLEAR_DELETED event - rdsError;name '%s'",
                    name);
        host_->CloseUpstream();
        return;
      case kInTransOnline:
        if (storage_->Commit("on CLEAR_DELETED event") != 0) {
          // The store has just been closed: the clearings do not go to it.
          errorClose();
          return;
        }
        state_ = kNotInTransOnline;
        break;
      case kNotInTransOnline:
      case kNotInTransSnapshot:
        break;
      case kInTransSnapshot:
        storage_->Rollback("on CLEAR_DELETED event in rdsInTransSnapshot state");
        DELAY_FAIL("Invalid state - rdsInTransSnapshot;name '%s'", name);
        return;
      default:
        TQLOG_GATED(TqLogErrorEx, kLog,
                    "Invalid state for CLEAR_DELETED event - rdsError;name '%s'", name);
        host_->CloseUpstream();
        return;
    }
  }
  // An empty body only warns; the in-stream stays open and nothing is cleared.
  if (!body || size == 0) {
    TQLOG_GATED(TqLogWarningEx, kLog, "CLEAR_DELETED with empty body received;name '%s'", name);
    return;
  }
  if (size < 4) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MSG_BAD_PARSE_BLOCK, kLog,
                "Couldn't parse clear deleted message body;name '%s'", name);
    host_->CloseUpstream();
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(body);
  const uint32_t count = tq::loadLE32(bytes);
  if (count == 0) {
    TQLOG_GATED(TqLogWarningEx, kLog, "Clear deleted request without table(s) received;name '%s'",
                name);
    return;
  }
  uint32_t flags = 0;
  // The store is truncated only when the upstream is in its snapshot, and only then do the
  // clearings get kClearTruncated. A failure to read the upstream state closes just as a failed
  // truncation does.
  if (host_->OnlineServerMode()) {
    int32_t upstream = 0;
    TqErr err = host_->UpstreamState(&upstream);
    if (err == 0 && upstream == TQREPL_STATE_SNAPSHOT) {
      err = host_->TruncateAll();
      if (err == 0) flags = kClearTruncated;
    }
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "online server couldn't prepare db connection for using");
      host_->CloseUpstream();
      return;
    }
  }
  // at never exceeds size: it starts at 4, which the check above guarantees, and grows only past
  // entries that fit. Example: count 3 with a 35-byte body clears the entries at 4 and 16, then at
  // 28 only 7 bytes remain and the loop stops.
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i, at += kClearEntrySize) {
    if (size - at < kClearEntrySize) {
      // The complete entries are cleared; the in-stream stays open.
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MSG_BAD_PARSE_BLOCK, kLog,
                  "Couldn't parse clear deleted message body;name '%s'", name);
      return;
    }
    const uint32_t table = tq::loadLE32(bytes + at);
    const auto revision = static_cast<int64_t>(tq::loadLE64(bytes + at + 4));
    // A failing clearing stops the remaining entries without a log line or a close.
    if (storage_->ClearDeleted(table, revision, flags) != 0) return;
  }
}

}  // namespace nm_TqReplInter
