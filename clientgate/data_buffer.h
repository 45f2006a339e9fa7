// CTqDataBuffer: an automation client's local copy of a datastream. Attached to a stream
// (AttachToStream), it keeps every table of the stream's scheme as an in-memory table of the
// ":TQISAM:" driver, filled and emptied by the stream's events; the client counts tables and
// rows, enumerates the table names and the rows of one table (as ITqRecord objects, in revision
// order) and empties tables.
//
// The store: one table connection and one entry per table of its scheme (the table handle, a
// row buffer of the record size and an in-memory record over that buffer), in a map ordered by
// the UTF-16 name unit by unit. The buffer state says what the store holds:
//
//   0  no valid data (new, attached to a closed stream, dropped by DS_STATE_REOPEN)
//   1  the stream is in its local snapshot: rows arrive as inserts copied field by field;
//      updates are inserts, deletes are ignored
//   2  the stream has reached its remote snapshot: rows are applied by structure copy (inserts,
//      upserts for a stream without DB storage, updates and deletes by replID, range deletes by
//      replRev)
//
// The store is made by the first row event that needs it (from the scheme of the stream's table
// set) and dropped by DS_STATE_LOCAL_SNAPSHOT and DS_STATE_REOPEN; detaching keeps it, so the
// queries go on answering from the last data. A store whose making fails is dropped whole, so
// the next event makes it again.
//
// Rows follow the replicated convention: replID at byte offset 0 and replRev at offset 8 (both
// signed 64-bit), index 0 the unique index on replID, index 1 the unique index on replRev.
//
// Events reach the buffer through a sink of its own (class __Impl_ITqDataStreamEvents, one per
// subscribed stream) advised on the stream's ITqDataStreamEvents connection point; a sink's
// event without a handler in its slot answers S_FALSE.
//
// Threads: the queries, AttachToStream and DetachFromStream take the owner-thread word in the
// free-threaded build (a second thread is refused with 0x8004001D while the first is inside); the
// handlers do not. Apart from it, storeLock_ guards the store, the state and the attached stream,
// taken by every query and handler, so a query on one thread and an event rebuilding the tables on
// another never meet. Lock order: a stream's object lock (held while it raises), then a sink's
// link lock, then storeLock_; the buffer never calls into a stream while it holds storeLock_.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TqClientGate.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "clientgate/gate_conventions.h"
#include "clientgate/gate_types.h"
#include "platform/automation/object_layer.h"

namespace tqcg {

const tqauto::TypeDesc* dataBufferClassType();
class CTqDataBufferSink;
struct DataBufferLink;

// IDispatch of ITqDataBuffer: its member table, and the accessor's own name "get_TableRecords"
// for TableRecords (dispid 4).
class DataBufferDispatch : public tqauto::DispatchImpl<ITqDataBuffer> {
 public:
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
};

class CTqDataBuffer : public tqauto::ObjectRoot<CTqDataBuffer, OwnerWordPolicy>,
                      public DataBufferDispatch,
                      public tqauto::DispatchImpl<ITqDataStreamEvents>,
                      public tqauto::SupportErrorInfoImpl<ITqDataBuffer>,
                      public tqauto::ProvideClassInfo2Impl<&dataBufferClassType> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqDataBuffer, ITqDataStreamEvents, ISupportErrorInfo, IProvideClassInfo2>;

  // The events in dispid order, less one (the slot of a subscription record).
  enum Event : int {
    kStateChanged = 0, kDataInserted, kDataUpdated, kDataDeleted, kDatumDeleted,
    kDBWillBeDeleted, kLifeNumChanged, kDataBegin, kDataEnd, kEventCount
  };

  CTqDataBuffer();
  ~CTqDataBuffer();
  HRESULT FinalConstruct();
  void FinalRelease();

  // ITqDataBuffer (data_buffer.cpp; the attachment in data_buffer_events.cpp).
  HRESULT AttachToStream(ITqDataStream* stream) override;
  HRESULT DetachFromStream() override;
  HRESULT CountTables(LONG* tblCnt) override;
  HRESULT get_TableRecords(BSTR tableName, ITqTableRecords** pTable) override;
  HRESULT Count(BSTR tableName, LONG* tblCnt) override;
  HRESULT Clear(BSTR tableName) override;
  HRESULT ClearAll() override;
  HRESULT _NewEnum(IUnknown** ppIEnum) override;

  // ITqDataStreamEvents: the handlers (data_buffer_events.cpp).
  HRESULT StreamStateChanged(ITqDataStream* stream, TDataStreamState newState) override;
  HRESULT StreamDataInserted(ITqDataStream* stream, BSTR tableName, ITqRecord* rec) override;
  HRESULT StreamDataUpdated(ITqDataStream* stream, BSTR tableName, LONGLONG Id, ITqRecord* rec) override;
  HRESULT StreamDataDeleted(ITqDataStream* stream, BSTR tableName, LONGLONG Id, ITqRecord* rec) override;
  HRESULT StreamDatumDeleted(ITqDataStream* stream, BSTR tableName, LONGLONG rev) override;
  HRESULT StreamDBWillBeDeleted(ITqDataStream* stream) override;
  HRESULT StreamLifeNumChanged(ITqDataStream* stream, LONG LifeNum) override;
  HRESULT StreamDataBegin(ITqDataStream* stream) override;
  HRESULT StreamDataEnd(ITqDataStream* stream) override;

  // For tests: the buffer state.
  uint32_t bufferState();

 private:
  struct TableEntry {
    TqTblTable* table = nullptr;
    std::unique_ptr<uint8_t[]> buffer;  // one record structure
    uint32_t size = 0;
    TqDBRecord* record = nullptr;  // over buffer
    TableEntry() = default;
    TableEntry(TableEntry&& o) noexcept;
    TableEntry& operator=(TableEntry&&) = delete;
    ~TableEntry();
  };
  // What making a store needs of the attached stream, read before storeLock_ is taken.
  struct StoreSource {
    TqErr failure = 0;         // 3: the stream or its table set could not be reached
    bool hasDb = false;
    TqDBScheme* scheme = nullptr;  // one reference
    ~StoreSource();
  };
  // One subscribed stream (kept, and reused by a later Subscribe for the same stream).
  struct Subscription {
    tqauto::ComPtr<IUnknown> source;  // the stream's identity
    bool slots[kEventCount] = {};
    int count = 0;
    DWORD cookie = 0;
    tqauto::ComPtr<IDispatch> sink;  // the advised sink; null while not advised
  };
  friend class CTqDataBufferSink;

  // The four report forms.
  HRESULT argumentForm(TqErr code);
  // The error object of the code and HRESULT forms (their lines are written at the call site,
  // TQCG_CODE_FORM and TQCG_HRESULT_FORM, so each has its own trace gate).
  HRESULT report(const char* text, HRESULT hr);
  HRESULT stateForm();

  // The store; each runs under storeLock_.
  TqErr checkState();
  TqErr createStore(const StoreSource& source);
  TqErr ensureStore(const StoreSource& source);
  void resetStore(bool keepState);
  TqErr buildTableMap(TqTblConnection* connection);
  TableEntry* findTableEntry(BSTR tableName);
  TqErr openTableCopy(BSTR tableName, TqTblTable** out);

  // Reads the attached stream's DB flag and its table set's scheme (outside storeLock_).
  void readStoreSource(StoreSource* source);
  // The row handlers' common start: the arguments, the attached stream, the state and the store.
  // Takes storeLock_ into *held on success.
  HRESULT rowPrologue(bool argumentMissing, std::unique_lock<std::recursive_mutex>* held);
  // The row behind a record of this gate, or the HRESULT form.
  HRESULT rowOf(ITqRecord* rec, TqDBRecord** row, tqauto::ComPtr<IUnknown>* keep);
  HRESULT insertLocked(BSTR tableName, ITqRecord* rec);
  HRESULT truncateAll();

  // The subscription (data_buffer_events.cpp); records under the link's lock.
  HRESULT subscribe(ITqDataStream* stream, Event event);
  HRESULT unsubscribe(ITqDataStream* stream, Event event);

  std::recursive_mutex storeLock_;
  TqTblConnection* connection_ = nullptr;  // guarded by storeLock_
  std::map<std::u16string, TableEntry> tables_;  // guarded by storeLock_
  uint32_t bufferState_ = 0;                     // guarded by storeLock_
  bool upsertOnInsert_ = false;                  // guarded by storeLock_
  tqauto::ComPtr<ITqDataStream> stream_;         // guarded by storeLock_; set and cleared under the guard word

  // Shared with the sinks: the buffer (null once it goes) and the lock that guards it and the
  // records' slots.
  std::shared_ptr<DataBufferLink> link_;
  std::vector<std::unique_ptr<Subscription>> subscriptions_;  // slots under link_->lock
  bool referenced_ = false;  // holds a reference on the application singleton
};

// What a sink shares with its buffer.
struct DataBufferLink {
  std::mutex lock;
  CTqDataBuffer* buffer = nullptr;  // guarded by lock; null once the buffer is destroyed
};

// The sink advised on a stream for one subscription record: each event calls the buffer's
// handler when the record's slot names one, else answers S_FALSE.
class CTqDataBufferSink : public tqauto::ObjectRoot<CTqDataBufferSink, tqauto::NoLock>,
                          public tqauto::DispatchImpl<ITqDataStreamEvents> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqDataStreamEvents>;

  void bind(std::shared_ptr<DataBufferLink> link, const void* record) {
    link_ = std::move(link);
    record_ = record;
  }

  HRESULT StreamStateChanged(ITqDataStream* stream, TDataStreamState newState) override;
  HRESULT StreamDataInserted(ITqDataStream* stream, BSTR tableName, ITqRecord* rec) override;
  HRESULT StreamDataUpdated(ITqDataStream* stream, BSTR tableName, LONGLONG Id, ITqRecord* rec) override;
  HRESULT StreamDataDeleted(ITqDataStream* stream, BSTR tableName, LONGLONG Id, ITqRecord* rec) override;
  HRESULT StreamDatumDeleted(ITqDataStream* stream, BSTR tableName, LONGLONG rev) override;
  HRESULT StreamDBWillBeDeleted(ITqDataStream* stream) override;
  HRESULT StreamLifeNumChanged(ITqDataStream* stream, LONG LifeNum) override;
  HRESULT StreamDataBegin(ITqDataStream* stream) override;
  HRESULT StreamDataEnd(ITqDataStream* stream) override;

 private:
  template <class Fn>
  HRESULT dispatch(CTqDataBuffer::Event event, Fn fn);

  std::shared_ptr<DataBufferLink> link_;
  const void* record_ = nullptr;  // the buffer's Subscription, read under the link's lock
};

}  // namespace tqcg

// The code form (the code and the text logged) and the HRESULT form (the text and the HRESULT
// logged) of a data buffer member's failure: the line, then the error object; returns.
#define TQCG_CODE_FORM(code, text)                                    \
  do {                                                                \
    const TqErr formCode_ = (code);                                   \
    TQLOG_GATED(TqLogErrorWithCodeEx, formCode_, kLogCategory, text); \
    return report(text, hresultFromTqErr(formCode_));                 \
  } while (0)
// The owner-thread word of a query or of the attachment; refused: the argument form of 29.
#define TQCG_BUFFER_GUARD()    \
  auto guard = lockMethod();   \
  if (FAILED(guard.hr)) return argumentForm(TQERR_COMMON_OBJECT_BUSY)
#define TQCG_HRESULT_FORM(hr, text)                                                            \
  do {                                                                                         \
    const HRESULT formHr_ = (hr);                                                              \
    TQLOG_GATED(TqLogErrorEx, kLogCategory, text "; HRESULT %H", static_cast<uint32_t>(formHr_)); \
    return report(text, formHr_);                                                              \
  } while (0)
