// What a benchmark's replication client does with a snapshot-only datastream (open flags 0):
// its callback reads each row's id (the first field) and counts the rows; the run is over at
// notification 11 (the server closed the finished snapshot) or failed at a notification that
// ends the stream otherwise.
#pragma once

#include <cstdint>

#include "TqReplClient.h"
#include "repl_bench_programs.h"

namespace tqbench {

struct SnapshotCount {
  int64_t rows = 0;
  int64_t sum = 0;  // of the ids, so that the reads are not optimised away
  bool done = false;
  uint32_t failure = 0;  // the notification that ended the stream otherwise
};

// The TqReplCallback; user: the SnapshotCount.
inline TqErr countSnapshotRow(TqDBRecord* record, size_t, TqMessage* msg, void* user) {
  auto* run = static_cast<SnapshotCount*>(user);
  if (msg) {
    uint32_t code = 0;
    TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
    if (code == TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE)
      run->done = true;
    else if (tqreplbench::isFailure(code))
      run->failure = code;
    return 0;
  }
  if (!record) return 0;
  int64_t id = 0;
  TqRecordGetFieldByIndexINT64(record, 0, &id);
  run->sum += id;
  ++run->rows;
  return 0;
}

}  // namespace tqbench
