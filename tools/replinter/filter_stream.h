// CFilterStream: an in-stream of type "filter" whose upstream carries the replicated filter
// table (svr_filters, table "filter": id, rev, act, svr_name c64, tbl_name c64, code b7000).
// Like every in-stream it stores what it receives (a DB store that only stores and removes
// deleted rows); whenever a batch of rows is complete, and whenever an in-stream goes online,
// it reads the stored rows back and hands each one, as a FilterEntry, to the out-streams, which
// keep the filter of their table and pass it to their replication server. It compiles nothing:
// the code is used as received.
//
// A batch (DATA_BEGIN or a new scheme ... DATA_END or online) sets capture; the first row of
// table 0 of the batch fixes the saved revision, and the pass at the batch's end reads the rows
// from it on. A reading pass while capture is still set (the batch has no row yet) clears it and
// reads nothing.
//
// A row whose code is above 7000 bytes, or whose byte code the extension library refuses to
// load, reaches no out-stream (an entry with empty names); its error names the row's out-stream
// and table. A read failure ends the pass and closes the upstream, which is reopened later;
// entries handed on before stay applied.
//
// Worker thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "tools/replinter/out_stream.h"
#include "tools/replinter/stream.h"

namespace nm_TqReplInter {

// The largest filter code a row may carry (the code field of the filter table).
constexpr uint32_t kMaxFilterCode = sizeof(FilterEntry::code);

class CFilterStream : public CStream {
 public:
  using CStream::CStream;
  ~CFilterStream() override = default;

  // Every stored row to the out-streams of the target (an in-stream that has gone online,
  // possibly this one). True.
  bool ApplyFilters(CStream* target) override;
  // The in-stream's handling, then: a new scheme or a batch begins (capture), or a batch ends
  // or the upstream is online (the rows from the saved revision to every out-stream).
  void OnNotify(uint32_t code, const ReplNotify& notify) override;
  // The first row of table 0 of a batch fixes the saved revision; then the in-stream's handling.
  void OnRecord(TqDBRecord* record, uint32_t tableIndex) override;
  // The negotiation; once the data is requested, every stored row to every out-stream.
  void OnSetScheme(TQMQ_CONN_HANDLE mq) override;

  uint64_t SavedRevision() const { return savedRevision_; }
  bool Capture() const { return capture_; }

  // Reads the stored rows from the revision on and hands each entry on before the next is
  // read. Nothing while capture is set (cleared) or the store is closed; a failure ends the
  // pass and closes the upstream (not for good).
  void ReadRows(int64_t revision, const std::function<void(const FilterEntry&)>& sink);

 private:
  // One stored row as an entry; false (logged) when a field cannot be read.
  bool readEntry(TqDBRecord* record, FilterEntry* entry);
  // Every row from the revision to every out-stream of every in-stream.
  void applyToAll(int64_t revision);

  uint64_t savedRevision_ = 0;
  bool capture_ = false;
};

}  // namespace nm_TqReplInter
