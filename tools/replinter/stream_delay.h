// CStreamDelay: the data transactions of one in-stream. The replication client brackets what
// it delivers with DATA_BEGIN and DATA_END; each bracket becomes a transaction of the store
// (IWrapper), whose commit is also when the out-streams' servers send the collected online
// changes to their clients.
//
// Without a delay (repldelay 0) every bracket is one store transaction, committed at its
// DATA_END. With a delay, online data is committed at most every `delay` ms: the store
// transaction stays open across upstream transactions and is committed at the first DATA_END or
// idle check after the delay has passed since the last commit. Snapshot data is always
// committed at its DATA_END. The delayed mode keeps the replication delay state:
//
//   0 none            set when the upstream closes
//   1 rdsError        an error was met; the in-stream has been or is being closed
//   2 rdsInReplDBTransOnline   online data, store transaction open (commit delayed)
//   3 rdsNotInTransOnline      online data, no store transaction
//   4 rdsInTransSnapshot       snapshot data, store transaction open
//   5 rdsNotInTransSnapshot    snapshot data, no store transaction; set when the upstream opens
//
// and the phase it has taken (delayOnline: clear for snapshot, set for online). Every
// combination the machine does not expect is logged with COMMON:INVALID_OBJECT_STATE (27) and
// closes the in-stream ("error-close": state 1, then the host's close, which rolls an open
// transaction back and resets the state to 0); the in-stream is reopened at a later tick. After
// an error-close the event that caused it is not handed to the closed store.
//
// CLEAR_DELETED body, as the upstream sends it (little-endian):
//
//   offset  size  field
//   0       4     u32 count of entries
//   4       12*n  entries: u32 table index, i64 revision (delete the table's rows below it)
//
// A body shorter than 4 bytes closes the in-stream; a body whose count promises more entries
// than it holds clears the complete ones, logs the parse error and leaves the in-stream open.
//
// Worker thread only; the clock is injected so that tests can fix the ticks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"
#include "tools/replinter/wrapper.h"

namespace nm_TqReplInter {

// The in-stream as its data transactions see it.
class IDelayHost {
 public:
  virtual ~IDelayHost() = default;
  // The name the log lines show (the upstream name).
  virtual const char* DelayName() const = 0;
  // Closes the in-stream, not for good (CStream::Close(false)).
  virtual void CloseUpstream() = 0;
  // The replication client's state of the upstream datastream (TQREPL_STATE_...).
  virtual TqErr UpstreamState(int32_t* state) = 0;
  // Online-server mode: at a snapshot's CLEAR_DELETED the store is emptied first.
  virtual bool OnlineServerMode() const = 0;
  virtual TqErr TruncateAll() = 0;
};

class CStreamDelay {
 public:
  enum State : int {
    kNone = 0,
    kError = 1,
    kInTransOnline = 2,
    kNotInTransOnline = 3,
    kInTransSnapshot = 4,
    kNotInTransSnapshot = 5,
  };
  // Flags of ClearDeleted in online-server mode during a snapshot (the store was truncated).
  static constexpr uint32_t kClearTruncated = 2;

  using Clock = uint32_t (*)();
  // clock: milliseconds, wrapping (platform::tickCount by default).
  CStreamDelay(IWrapper* storage, IDelayHost* host, Clock clock = nullptr);

  // repldelay in ms; 0 turns the delay off.
  void SetDelay(int32_t ms) { delay_ = ms; }
  int32_t Delay() const { return delay_; }
  // Last commit = now (the in-stream's start).
  void Start();

  // The upstream reports it is opened: snapshot, no transaction.
  void OnOpened() { state_ = kNotInTransSnapshot; }
  void OnDataBegin();
  void OnDataEnd();
  // A record of the upstream; false when it was refused (the in-stream is then closed).
  bool OnRecord(TqDBRecord* record, uint32_t tableIndex);
  // After every receive cycle of the worker.
  void OnIdle();
  // Before every notification (the delay part of CheckOnline): a change of phase between
  // snapshot and online.
  void CheckPhase();
  void OnClearDeleted(const void* body, size_t size);

  // An upstream error: the pending delayed transaction is committed (state 2) or rolled back
  // (state 4), then state 1.
  void FinishPending();
  // The upstream closes: an open delayed transaction is rolled back, then state 1.
  void RollbackOnClose();
  // The upstream has closed: no state, snapshot phase.
  void Reset() {
    state_ = kNone;
    online_ = false;
  }

  int state() const { return state_; }
  bool online() const { return online_; }
  uint32_t lastCommit() const { return lastCommit_; }

 private:
  bool delayPassed() const;
  // Commit of the delayed online transaction: state 3 and a new last commit, else error-close.
  void commitOnline(const char* context);
  // State 1, then the host's close (not for good).
  void errorClose();

  IWrapper* storage_;
  IDelayHost* host_;
  Clock clock_;
  int32_t delay_ = 0;
  int state_ = kNone;
  bool online_ = false;
  uint32_t lastCommit_ = 0;
};

}  // namespace nm_TqReplInter
