// The data buffer's attachment to a datastream, its subscription and sink, and the event
// handlers that fill and empty the buffered tables by the buffer state (data_buffer.h).
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "clientgate/data_buffer.h"
#include "clientgate/data_stream.h"
#include "clientgate/gate_holders.h"
#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/record.h"

namespace tqcg {
namespace {

// Row convention of the replicated tables.
constexpr size_t kRevisionOffset = 8;
// Index 0 is used for lookups by replID and index 1 for ranges by replRev, so each replicated
// table's indexes must come in that order (the test scheme lists q_id, then q_rev).
constexpr size_t kIdIndex = 0;
constexpr size_t kRevisionIndex = 1;

// The seven events AttachToStream subscribes, in order.
constexpr CTqDataBuffer::Event kSubscribed[] = {
    CTqDataBuffer::kStateChanged, CTqDataBuffer::kDataInserted, CTqDataBuffer::kDataUpdated,
    CTqDataBuffer::kDataDeleted,  CTqDataBuffer::kDatumDeleted, CTqDataBuffer::kDataBegin,
    CTqDataBuffer::kDataEnd};

// Cancels at the first row visited, so TqTBLEnumRecs returning TQERR_COMMON_CANCEL_ENUM tells
// insertLocked that a row with the key exists.
uint32_t stopAtFirst(uint32_t, void*, void*) { return TQERR_COMMON_CANCEL_ENUM; }

// Appends each visited row's revision to the std::vector<int64_t> passed as context; returning 0
// lets the walk go on to the next row.
uint32_t collectRevision(uint32_t, void* row, void* list) {
  int64_t revision = 0;
  // memcpy reads the replRev field, which follows the 8-byte replID, without assuming the row
  // pointer is aligned for int64_t.
  std::memcpy(&revision, static_cast<const uint8_t*>(row) + kRevisionOffset, sizeof revision);
  static_cast<std::vector<int64_t>*>(list)->push_back(revision);
  return 0;
}

// Returns the object's IUnknown identity with one reference owned by the caller, or null for a
// null object; different interface pointers of one stream give the same pointer, which is how
// subscriptions are matched.
IUnknown* unknownOf(IUnknown* object) {
  IUnknown* identity = nullptr;
  if (object) object->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(&identity));
  return identity;  // one reference
}

}  // namespace

// ------------------------------------------------------------------------------ the sink

template <class Fn>
HRESULT CTqDataBufferSink::dispatch(CTqDataBuffer::Event event, Fn fn) {
  // The lock stays held while the buffer's handler runs, so anything else that takes link_->lock
  // waits until the forwarded call returns.
  std::lock_guard<std::mutex> g(link_->lock);
  CTqDataBuffer* buffer = link_->buffer;
  // A link with no buffer acknowledges the event with S_FALSE and delivers it nowhere.
  if (!buffer) return S_FALSE;
  const auto* record = static_cast<const CTqDataBuffer::Subscription*>(record_);
  // Only events marked in the record are forwarded; the tests see StreamLifeNumChanged and
  // StreamDBWillBeDeleted answer S_FALSE through the advised sink, since AttachToStream never
  // subscribes them.
  if (!record->slots[event]) return S_FALSE;
  return fn(static_cast<ITqDataStreamEvents*>(buffer));
}

HRESULT CTqDataBufferSink::StreamStateChanged(ITqDataStream* stream, TDataStreamState newState) {
  // Each method below only names its slot and passes its arguments unchanged to the buffer's
  // handler of the same name.
  return dispatch(CTqDataBuffer::kStateChanged, [&](ITqDataStreamEvents* b) { return b->StreamStateChanged(stream, newState); });
}
HRESULT CTqDataBufferSink::StreamDataInserted(ITqDataStream* stream, BSTR tableName, ITqRecord* rec) {
  return dispatch(CTqDataBuffer::kDataInserted,
                  [&](ITqDataStreamEvents* b) { return b->StreamDataInserted(stream, tableName, rec); });
}
HRESULT CTqDataBufferSink::StreamDataUpdated(ITqDataStream* stream, BSTR tableName, LONGLONG Id, ITqRecord* rec) {
  return dispatch(CTqDataBuffer::kDataUpdated,
                  [&](ITqDataStreamEvents* b) { return b->StreamDataUpdated(stream, tableName, Id, rec); });
}
HRESULT CTqDataBufferSink::StreamDataDeleted(ITqDataStream* stream, BSTR tableName, LONGLONG Id, ITqRecord* rec) {
  return dispatch(CTqDataBuffer::kDataDeleted,
                  [&](ITqDataStreamEvents* b) { return b->StreamDataDeleted(stream, tableName, Id, rec); });
}
HRESULT CTqDataBufferSink::StreamDatumDeleted(ITqDataStream* stream, BSTR tableName, LONGLONG rev) {
  return dispatch(CTqDataBuffer::kDatumDeleted,
                  [&](ITqDataStreamEvents* b) { return b->StreamDatumDeleted(stream, tableName, rev); });
}
HRESULT CTqDataBufferSink::StreamDBWillBeDeleted(ITqDataStream* stream) {
  return dispatch(CTqDataBuffer::kDBWillBeDeleted, [&](ITqDataStreamEvents* b) { return b->StreamDBWillBeDeleted(stream); });
}
HRESULT CTqDataBufferSink::StreamLifeNumChanged(ITqDataStream* stream, LONG LifeNum) {
  return dispatch(CTqDataBuffer::kLifeNumChanged,
                  [&](ITqDataStreamEvents* b) { return b->StreamLifeNumChanged(stream, LifeNum); });
}
HRESULT CTqDataBufferSink::StreamDataBegin(ITqDataStream* stream) {
  return dispatch(CTqDataBuffer::kDataBegin, [&](ITqDataStreamEvents* b) { return b->StreamDataBegin(stream); });
}
HRESULT CTqDataBufferSink::StreamDataEnd(ITqDataStream* stream) {
  return dispatch(CTqDataBuffer::kDataEnd, [&](ITqDataStreamEvents* b) { return b->StreamDataEnd(stream); });
}

// ------------------------------------------------------------------------------ subscription

HRESULT CTqDataBuffer::subscribe(ITqDataStream* stream, Event event) {
  // The key is the identity pointer, so a stream reached through another interface still finds its
  // record.
  tqauto::ComPtr<IUnknown> source;
  source.attach(unknownOf(stream));
  Subscription* record = nullptr;
  tqauto::ComPtr<IDispatch> toAdvise;
  {
    std::lock_guard<std::mutex> g(link_->lock);
    // A record of this stream whose slot for the event is still free is reused, so the seven
    // events of one attach share one record and one sink; if every record already has the slot, a
    // new record is made.
    for (auto& s : subscriptions_)
      if (s->source.get() == source.get() && !s->slots[event]) {
        record = s.get();
        break;
      }
    if (!record) {
      auto made = std::make_unique<Subscription>();
      made->source = source;
      record = made.get();
      subscriptions_.push_back(std::move(made));
    }
    // count is the number of marked slots; unsubscribe unadvises only when it drops back to zero.
    record->slots[event] = true;
    ++record->count;
    // Already advised: the new slot takes effect at once, because dispatch reads the slots on
    // every call.
    if (record->cookie != 0) return S_OK;
    // One sink per record, bound to the shared link and to this record, whose slots dispatch
    // reads.
    if (!record->sink) {
      tqauto::ComPtr<ITqDataStreamEvents> sink;
      HRESULT hr = tqauto::createInstance<CTqDataBufferSink>(nullptr, ITqDataStreamEvents::iid, sink.putVoid());
      if (FAILED(hr)) return hr;
      static_cast<CTqDataBufferSink*>(sink.get())->bind(link_, record);
      record->sink = tqauto::ComPtr<IDispatch>(sink.get());
    }
    // The reference taken under the lock keeps the sink alive while Advise runs without the lock.
    toAdvise = record->sink;
  }
  // Outside the link's lock: the stream's connection point has its own.
  tqauto::ComPtr<IConnectionPointContainer> container;
  HRESULT hr = stream->QueryInterface(IConnectionPointContainer::iid, container.putVoid());
  tqauto::ComPtr<IConnectionPoint> point;
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(ITqDataStreamEvents::iid, point.put());
  DWORD cookie = 0;
  if (SUCCEEDED(hr)) hr = point->Advise(toAdvise.get(), &cookie);
  // The cookie is stored only after a successful Advise; otherwise it stays 0 and the next
  // subscribe on this record advises again.
  if (SUCCEEDED(hr)) {
    std::lock_guard<std::mutex> g(link_->lock);
    record->cookie = cookie;
  }
  return hr;
}

HRESULT CTqDataBuffer::unsubscribe(ITqDataStream* stream, Event event) {
  tqauto::ComPtr<IUnknown> source;
  source.attach(unknownOf(stream));
  Subscription* record = nullptr;
  DWORD cookie = 0;
  {
    std::lock_guard<std::mutex> g(link_->lock);
    // The record holding this event's slot for this stream; if there is none, the event was never
    // subscribed and E_FAIL is returned.
    for (auto& s : subscriptions_)
      if (s->source.get() == source.get() && s->slots[event]) {
        record = s.get();
        break;
      }
    if (!record) return E_FAIL;
    record->slots[event] = false;
    --record->count;
    // If other events still use the sink, or it was never advised, only the slot is cleared.
    if (record->count != 0 || record->cookie == 0) return S_OK;
    cookie = record->cookie;
  }
  tqauto::ComPtr<IConnectionPointContainer> container;
  HRESULT hr = stream->QueryInterface(IConnectionPointContainer::iid, container.putVoid());
  tqauto::ComPtr<IConnectionPoint> point;
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(ITqDataStreamEvents::iid, point.put());
  if (SUCCEEDED(hr)) hr = point->Unadvise(cookie);
  if (SUCCEEDED(hr)) {
    tqauto::ComPtr<IDispatch> sink;
    {
      std::lock_guard<std::mutex> g(link_->lock);
      // The sink is moved into a local, so its last reference is released after the lock is let
      // go.
      sink = std::move(record->sink);
      record->cookie = 0;
    }
  }
  return hr;
}

// ------------------------------------------------------------------------------ attachment

HRESULT CTqDataBuffer::AttachToStream(ITqDataStream* stream) {
  TQCG_BUFFER_GUARD();
  if (!stream) return argumentForm(TQERR_COMMON_WRONG_ARGUMENTS);
  // Only a live datastream of this gate is followed: the buffer reaches its data by its id.
  ObjectRef<CTqDataStream> streamObject;
  // The stream must resolve to a live CTqDataStream of this gate; the test's WrongIdStream is
  // refused here and the buffer stays unattached.
  if (FAILED(objectFromInterface(stream, classMasks().dataStream, &streamObject)))
    return argumentForm(TQERR_COMMON_WRONG_ARGUMENTS);
  tqauto::ComPtr<ITqDataStreamEvents> events;
  {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    // One stream at a time: a second attach answers ALREADY_INITIALIZED (0x80040011 in the test)
    // until DetachFromStream.
    if (stream_) return argumentForm(TQERR_COMMON_ALREADY_INITIALIZED);
    resetStore(false);
    HRESULT hr = static_cast<ITqDataBuffer*>(this)->QueryInterface(ITqDataStreamEvents::iid, events.putVoid());
    if (FAILED(hr)) TQCG_HRESULT_FORM(hr, "Couldn't query DataBuffer DataStreamEvents COM interface");
    // stream_ is set before the replay because rowPrologue answers NOT_INITIALIZED to every row
    // handler while stream_ is null.
    stream_ = tqauto::ComPtr<ITqDataStream>(stream);
  }
  // The replay calls the handlers directly, before any subscription exists; they take the store's
  // lock themselves.
  HRESULT hr = streamObject->ReplayToSink(events.get());
  // A failed replay clears stream_ again; the local takes the reference so it is released after
  // storeLock_ is let go.
  if (FAILED(hr)) {
    tqauto::ComPtr<ITqDataStream> dropped;
    {
      std::lock_guard<std::recursive_mutex> g(storeLock_);
      dropped = std::move(stream_);
    }
    TQCG_HRESULT_FORM(hr, "Couldn't link Data Buffer to Data Stream");
  }
  // The first call creates the record and advises the sink, and the other six reuse both, so the
  // test counts one sink on the stream.
  for (size_t i = 0; i < std::size(kSubscribed); ++i) {
    hr = subscribe(stream, kSubscribed[i]);
    if (FAILED(hr)) {
      // A buffer that reports attached and never hears of the stream again helps nobody: undone.
      for (size_t k = 0; k <= i; ++k) unsubscribe(stream, kSubscribed[k]);
      tqauto::ComPtr<ITqDataStream> dropped;
      {
        std::lock_guard<std::recursive_mutex> g(storeLock_);
        dropped = std::move(stream_);
      }
      TQCG_HRESULT_FORM(hr, "Couldn't advise DataBuffer to DataStream events");
    }
  }
  return S_OK;
}

HRESULT CTqDataBuffer::DetachFromStream() {
  TQCG_BUFFER_GUARD();
  tqauto::ComPtr<ITqDataStream> stream;
  {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    // stream_ is copied under the lock, and the unsubscribes run without it so the stream's
    // connection point is never called under storeLock_.
    stream = stream_;
  }
  if (!stream) return argumentForm(TQERR_COMMON_NOT_INITIALIZED);
  // Unsubscribe results are not checked; stream_ is cleared either way, and the buffered rows stay
  // for queries (the test counts them after detach).
  for (Event event : kSubscribed) unsubscribe(stream.get(), event);
  {
    // Our reference goes with the local one, outside the store's lock.
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    stream_.reset();
  }
  return S_OK;
}

// ------------------------------------------------------------------------------ handlers

HRESULT CTqDataBuffer::rowPrologue(bool argumentMissing, std::unique_lock<std::recursive_mutex>* held) {
  // This is the common opening of the row handlers: on success the store lock is moved into *held,
  // and the caller keeps it for the rest of the handler.
  if (argumentMissing) return argumentForm(TQERR_COMMON_WRONG_ARGUMENTS);
  std::unique_lock<std::recursive_mutex> lock(storeLock_);
  if (!stream_) return argumentForm(TQERR_COMMON_NOT_INITIALIZED);
  if (checkState() != 0) return stateForm();
  if (!connection_) {
    // The stream is asked outside the store's lock (lock order: the stream's first).
    lock.unlock();
    StoreSource source;
    readStoreSource(&source);
    lock.lock();
    // Checked again because a detach or a state change may have arrived while the lock was
    // released.
    if (!stream_) return argumentForm(TQERR_COMMON_NOT_INITIALIZED);
    if (checkState() != 0) return stateForm();
    // ensureStore builds the store from the source read above; the test shows a failure here, with
    // a table set that lost its scheme, leaving buffer state 0.
    TqErr e = ensureStore(source);
    if (e != 0) TQCG_CODE_FORM(e, "Couldn't check data buffer connection handle");
  }
  *held = std::move(lock);
  return S_OK;
}

// Resolves rec to this gate's CTqRecord and its raw row; keep holds a reference on the record
// while the caller uses *row.
HRESULT CTqDataBuffer::rowOf(ITqRecord* rec, TqDBRecord** row, tqauto::ComPtr<IUnknown>* keep) {
  ObjectRef<CTqRecord> object;
  // An ITqRecord of another kind that only copies a gate record's id is refused here with
  // wrong-arguments.
  HRESULT hr = objectFromInterface(rec, classMasks().record, &object);
  if (SUCCEEDED(hr)) {
    *row = object->record();
    // A record lent by an event that has returned holds no row any more.
    if (!*row) hr = hresultFromTqErr(TQERR_COMMON_NOT_INITIALIZED);
  }
  if (FAILED(hr)) TQCG_HRESULT_FORM(hr, "Couldn't get DB record handle");
  keep->attach(unknownOf(rec));
  return S_OK;
}

// Takes storeLock_ directly instead of calling rowPrologue, so state changes are applied even
// before any store exists.
HRESULT CTqDataBuffer::StreamStateChanged(ITqDataStream* stream, TDataStreamState newState) {
  if (!stream) return argumentForm(TQERR_COMMON_WRONG_ARGUMENTS);
  std::lock_guard<std::recursive_mutex> g(storeLock_);
  if (!stream_) return argumentForm(TQERR_COMMON_NOT_INITIALIZED);
  switch (newState) {
    case DS_STATE_LOCAL_SNAPSHOT:
      // Local snapshot: state 1, and the store is reset so the snapshot rows rebuild it.
      bufferState_ = 1;
      resetStore(true);
      break;
    case DS_STATE_REMOTE_SNAPSHOT:
      // Remote snapshot: state 2 and the store is kept, so the server's rows land on top of the
      // local ones.
      bufferState_ = 2;
      break;
    case DS_STATE_REOPEN:
      // Reopen resets the store without setting the state here; the test reads bufferState 0
      // afterwards.
      resetStore(false);
      break;
    case DS_STATE_ONLINE:
      // Online straight from the local snapshot (a replay onto an online stream, a stream that
      // goes online without a snapshot): the rows that follow are the server's, applied as in
      // the remote snapshot. Left in 1, every later update of a buffered row would fail as a
      // second insert and every delete would be ignored.
      if (bufferState_ == 1) bufferState_ = 2;
      break;
    default:
      break;
  }
  return S_OK;
}

// Runs with storeLock_ already held by the handler's rowPrologue; both paths write through
// entry->buffer, the table's scratch row.
HRESULT CTqDataBuffer::insertLocked(BSTR tableName, ITqRecord* rec) {
  TableEntry* entry = findTableEntry(tableName);
  if (!entry) TQCG_CODE_FORM(TQERR_DB_NO_SUCH_TABLE, "Couldn't get table info");
  TqDBRecord* row = nullptr;
  tqauto::ComPtr<IUnknown> keep;
  HRESULT hr = rowOf(rec, &row, &keep);
  if (FAILED(hr)) return hr;
  // State 1 blind-copies the row into the entry's record and inserts it with no existence check.
  if (bufferState_ == 1) {
    TqErr e = TqRecordBlindCopyRecord(entry->record, row);
    if (e != 0) TQCG_CODE_FORM(e, "Couldn't copy record to record in memory");
    e = TqTBLInsertRecord(entry->table, entry->buffer.get());
    if (e != 0) TQCG_CODE_FORM(e, "Couldn't insert record");
    return S_OK;
  }
  size_t size = entry->size;
  TqErr e = TqRecordCopyToStruct(row, entry->buffer.get(), &size);
  if (e != 0) TQCG_CODE_FORM(e, "Couldn't copy record to struct");
  if (upsertOnInsert_) {
    // The from and to keys are the same buffer, so the walk covers only rows with the new row's
    // replID. The tests show upsert for a stream without DB storage; on a SQLite stream a second
    // insert of replID 1 fails.
    e = TqTBLEnumRecs(entry->table, kIdIndex, 0, entry->buffer.get(), entry->buffer.get(), &stopAtFirst, nullptr);
    // The cancel code means the replID is already buffered, so the row is replaced by replID
    // instead of inserted.
    if (e == TQERR_COMMON_CANCEL_ENUM) {
      e = TqTBLUpdateRecord(entry->table, kIdIndex, entry->buffer.get());
      if (e != 0) TQCG_CODE_FORM(e, "Couldn't update existing record");
      return S_OK;
    }
    if (e != 0) TQCG_CODE_FORM(e, "Couldn't check record existence");
  }
  e = TqTBLInsertRecord(entry->table, entry->buffer.get());
  if (e != 0) TQCG_CODE_FORM(e, "Couldn't insert record");
  return S_OK;
}

HRESULT CTqDataBuffer::StreamDataInserted(ITqDataStream* stream, BSTR tableName, ITqRecord* rec) {
  std::unique_lock<std::recursive_mutex> lock;
  // All three arguments are required; a missing one is refused before any lock is taken.
  HRESULT hr = rowPrologue(!stream || !tableName || !rec, &lock);
  if (FAILED(hr)) return hr;
  return insertLocked(tableName, rec);
}

// The Id argument is unused: the update is keyed by the replID inside the copied row.
HRESULT CTqDataBuffer::StreamDataUpdated(ITqDataStream* stream, BSTR tableName, LONGLONG, ITqRecord* rec) {
  std::unique_lock<std::recursive_mutex> lock;
  HRESULT hr = rowPrologue(!stream || !tableName || !rec, &lock);
  if (FAILED(hr)) return hr;
  // insertLocked still sees bufferState_ 1 and takes its blind-copy insert path.
  if (bufferState_ == 1) {
    // The local snapshot has no update-if-present: an update is an insert.
    hr = insertLocked(tableName, rec);
    if (FAILED(hr)) TQCG_HRESULT_FORM(hr, "Couldn't update record");
    return S_OK;
  }
  TableEntry* entry = findTableEntry(tableName);
  if (!entry) TQCG_CODE_FORM(TQERR_DB_NO_SUCH_TABLE, "Couldn't get table info");
  TqDBRecord* row = nullptr;
  tqauto::ComPtr<IUnknown> keep;
  hr = rowOf(rec, &row, &keep);
  if (FAILED(hr)) return hr;
  size_t size = entry->size;
  TqErr e = TqRecordCopyToStruct(row, entry->buffer.get(), &size);
  if (e != 0) TQCG_CODE_FORM(e, "Coulnd't copy record to struct");
  // Update only, no insert: a replID that was never buffered fails with the table's code
  // ("Couldn't update record" in the test).
  e = TqTBLUpdateRecord(entry->table, kIdIndex, entry->buffer.get());
  if (e != 0) TQCG_CODE_FORM(e, "Couldn't update record");
  return S_OK;
}

HRESULT CTqDataBuffer::StreamDataDeleted(ITqDataStream* stream, BSTR tableName, LONGLONG, ITqRecord* rec) {
  std::unique_lock<std::recursive_mutex> lock;
  HRESULT hr = rowPrologue(!stream || !tableName || !rec, &lock);
  if (FAILED(hr)) return hr;
  if (bufferState_ == 1) return S_OK;  // the local snapshot's deleted rows are not kept
  TableEntry* entry = findTableEntry(tableName);
  if (!entry) TQCG_CODE_FORM(TQERR_DB_NO_SUCH_TABLE, "Couldn't get table info");
  TqDBRecord* row = nullptr;
  tqauto::ComPtr<IUnknown> keep;
  hr = rowOf(rec, &row, &keep);
  if (FAILED(hr)) return hr;
  size_t size = entry->size;
  TqErr e = TqRecordCopyToStruct(row, entry->buffer.get(), &size);
  if (e != 0) TQCG_CODE_FORM(e, "Coulnd't copy record to struct");
  e = TqTBLDeleteRecord(entry->table, kIdIndex, entry->buffer.get());
  // A row never buffered is as good as deleted.
  if (e != 0 && e != TQERR_DB_EOF) TQCG_CODE_FORM(e, "Couldn't delete record");
  return S_OK;
}

HRESULT CTqDataBuffer::StreamDatumDeleted(ITqDataStream* stream, BSTR tableName, LONGLONG rev) {
  std::unique_lock<std::recursive_mutex> lock;
  // No record is needed: this event carries only a revision bound.
  HRESULT hr = rowPrologue(!stream || !tableName, &lock);
  if (FAILED(hr)) return hr;
  TableEntry* entry = findTableEntry(tableName);
  if (!entry) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NO_SUCH_TABLE, kLogCategory, "Couldn't get table info; DataBuffer %p",
                static_cast<void*>(this));
    return report("Couldn't get table info", hresultFromTqErr(TQERR_DB_NO_SUCH_TABLE));
  }
  // Nothing lies below the smallest revision there is.
  if (rev == std::numeric_limits<int64_t>::min()) return S_OK;
  // rev - 1 is the inclusive upper bound of the revision walk. For rev 12 over rows 9 and 12 the
  // bound is 11, so 9 goes and 12 stays; the early return above keeps rev - 1 from overflowing.
  const int64_t below = rev - 1;
  std::memcpy(entry->buffer.get() + kRevisionOffset, &below, sizeof below);
  // Collected first, deleted afterwards: the table refuses changes while it is walked.
  std::vector<int64_t> revisions;
  // A null lower key starts the walk at the smallest revision and runs up to the bound in the
  // scratch row.
  TqErr e = TqTBLEnumRecs(entry->table, kRevisionIndex, 0, nullptr, entry->buffer.get(), &collectRevision, &revisions);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't enum deleted records; DataBuffer %p",
                static_cast<void*>(this));
    return report("Couldn't enum deleted records", hresultFromTqErr(e));
  }
  // Each revision is written back into the scratch row and deleted through the revision index; a
  // failure ends the loop, and the deletions already made stay.
  for (int64_t revision : revisions) {
    std::memcpy(entry->buffer.get() + kRevisionOffset, &revision, sizeof revision);
    e = TqTBLDeleteRecord(entry->table, kRevisionIndex, entry->buffer.get());
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't delete deleted record; DataBuffer %p",
                  static_cast<void*>(this));
      return report("Couldn't delete deleted record", hresultFromTqErr(e));
    }
  }
  return S_OK;
}

// Empties every buffered table; the first failing truncate ends the loop, and tables already
// truncated stay empty.
HRESULT CTqDataBuffer::truncateAll() {
  for (auto& [name, entry] : tables_) {
    TqErr e = TqTBLTruncateTable(entry.table);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't truncate tables; DataBuffer %p",
                  static_cast<void*>(this));
      return report("Couldn't truncate tables", hresultFromTqErr(e));
    }
  }
  return S_OK;
}

// Raised by the stream but not subscribed by AttachToStream: they run only when a client calls
// them on the buffer's own ITqDataStreamEvents.
HRESULT CTqDataBuffer::StreamDBWillBeDeleted(ITqDataStream* stream) {
  // These go through rowPrologue, so they need an attached stream and a valid state, and may build
  // the store only to empty it.
  std::unique_lock<std::recursive_mutex> lock;
  HRESULT hr = rowPrologue(!stream, &lock);
  if (FAILED(hr)) return hr;
  return truncateAll();
}

HRESULT CTqDataBuffer::StreamLifeNumChanged(ITqDataStream* stream, LONG) {
  std::unique_lock<std::recursive_mutex> lock;
  HRESULT hr = rowPrologue(!stream, &lock);
  if (FAILED(hr)) return hr;
  return truncateAll();
}

// Subscribed but inert: a batch's begin and end change nothing in the buffer.
HRESULT CTqDataBuffer::StreamDataBegin(ITqDataStream*) { return S_OK; }
HRESULT CTqDataBuffer::StreamDataEnd(ITqDataStream*) { return S_OK; }

}  // namespace tqcg
