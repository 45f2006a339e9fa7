// The data buffer's object, store and queries; the attachment and the event handlers are in
// data_buffer_events.cpp.
#include "clientgate/data_buffer.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "clientgate/application.h"
#include "clientgate/data_stream.h"
#include "clientgate/gate_holders.h"
#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/record_enum.h"
#include "clientgate/table_enum.h"
#include "clientgate/table_set.h"

namespace tqcg {
namespace {

using TableSchemeHolder = Holder<TqDBTableScheme*, &TqSchemeFreeTableScheme>;

constexpr char kTableDriver[] = ":TQISAM:";
constexpr size_t kNameBuffer = 64;  // a table name and its terminator

unsigned addressOf(const void* object) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(object)); }

}  // namespace

const tqauto::TypeDesc* dataBufferClassType() { return findType("CTqDataBuffer"); }

// When the first name is "get_TableRecords" (matched by tqauto::sameName), only that name is
// swapped for "TableRecords" in a copy of the array, so the base member table resolves it to the
// property's dispid. Any other name, or a non-null riid, passes through unchanged. The local
// property array outlives the base call that reads it.
HRESULT DataBufferDispatch::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
  if (riid == IID_NULL && names && ids && count >= 1 && tqauto::sameName(names[0], "get_TableRecords")) {
    OLECHAR property[] = u"TableRecords";
    std::vector<LPOLESTR> renamed(names, names + count);
    renamed[0] = property;
    return DispatchImpl<ITqDataBuffer>::GetIDsOfNames(riid, renamed.data(), count, lcid, ids);
  }
  return DispatchImpl<ITqDataBuffer>::GetIDsOfNames(riid, names, count, lcid, ids);
}

// Each raw handle is moved with std::exchange, so the moved-from entry's destructor frees nothing.
// buildTableMap depends on this when it moves its local entry into tables_ with emplace.
CTqDataBuffer::TableEntry::TableEntry(TableEntry&& o) noexcept
    : table(std::exchange(o.table, nullptr)),
      buffer(std::move(o.buffer)),
      size(o.size),
      record(std::exchange(o.record, nullptr)) {}

// Only non-null handles are freed, so an entry left half built by a failed step in buildTableMap
// cleans up whatever it got. The buffer member is released after this body runs.
CTqDataBuffer::TableEntry::~TableEntry() {
  if (table) TqTBLCloseTable(table);
  // The record reads the buffer: it goes first.
  if (record) TqRecordFree(record);
}

CTqDataBuffer::StoreSource::~StoreSource() {
  if (scheme) TqSchemeFreeScheme(scheme);
}

// The link exists before any sink does. Sinks reach the buffer only through link_->buffer.
CTqDataBuffer::CTqDataBuffer() : link_(std::make_shared<DataBufferLink>()) { link_->buffer = this; }

// Clearing link_->buffer under the link's lock first means a sink that takes the lock afterwards
// finds no buffer. The store and the stream are then taken under storeLock_, and the stream
// reference is released only after that lock is dropped.
CTqDataBuffer::~CTqDataBuffer() {
  {
    // A sink in the middle of an event holds the link's lock: the buffer goes after it.
    std::lock_guard<std::mutex> g(link_->lock);
    link_->buffer = nullptr;
  }
  tqauto::ComPtr<ITqDataStream> stream;
  {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    stream = std::move(stream_);
    tables_.clear();
    TqTBLFreeConnection(std::exchange(connection_, nullptr));
  }
  subscriptions_.clear();
  stream.reset();
  // This balances CTqApplication::StartUp only when FinalConstruct recorded a reference in
  // referenced_.
  if (referenced_) CTqApplication::SinkRelease("CTqDataBuffer");
}

// StartUp sets referenced_, and its HRESULT becomes the construction result.
HRESULT CTqDataBuffer::FinalConstruct() { return CTqApplication::StartUp("CTqDataBuffer", &referenced_); }

// stream_ is only read under storeLock_. DetachFromStream is called after the lock is released,
// because detaching calls into the stream.
void CTqDataBuffer::FinalRelease() {
  bool attached;
  {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    attached = static_cast<bool>(stream_);
  }
  if (attached) static_cast<ITqDataBuffer*>(this)->DetachFromStream();
}

uint32_t CTqDataBuffer::bufferState() {
  std::lock_guard<std::recursive_mutex> g(storeLock_);
  return bufferState_;
}

// ------------------------------------------------------------------------------ report forms

HRESULT CTqDataBuffer::argumentForm(TqErr code) {
  // The argument form reports the code through reportGateErrorCode and writes no log line of its
  // own.
  return reportGateErrorCode(ids::CLSID_CTqDataBuffer, code, ITqDataBuffer::iid);
}

HRESULT CTqDataBuffer::report(const char* text, HRESULT hr) {
  return reportGateError(ids::CLSID_CTqDataBuffer, text, ITqDataBuffer::iid, hr);
}

// checkState() has written its line.
HRESULT CTqDataBuffer::stateForm() {
  // The state form uses one fixed code and text whatever state checkState found.
  TQCG_CODE_FORM(TQERR_COMMON_INTERNAL_ERROR, "Couldn't check data buffer connection state");
}

// ------------------------------------------------------------------------------ the store

TqErr CTqDataBuffer::checkState() {
  // Only states 1 and 2 pass. State 0, including a store whose making failed, makes every query
  // that checks it report the state form.
  if (bufferState_ == 1 || bufferState_ == 2) return 0;
  TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong Data Buffer stateobject 0x%X; state %d", addressOf(this),
              static_cast<int>(bufferState_));
  return TQERR_COMMON_INTERNAL_ERROR;
}

// stream_ is copied under storeLock_, and every call into the stream and its table set happens
// outside it. A failed TqDBMakeNewPtrScheme leaves source->scheme null without setting failure.
void CTqDataBuffer::readStoreSource(StoreSource* source) {
  tqauto::ComPtr<ITqDataStream> stream;
  {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    stream = stream_;
  }
  ObjectRef<CTqDataStream> streamObject;
  // When no stream is attached, hr is kWrongArguments, which takes the logged failure path below.
  HRESULT hr = stream ? objectFromInterface(stream.get(), classMasks().dataStream, &streamObject) : kWrongArguments;
  tqauto::ComPtr<ITqTableSet> tableSet;
  if (SUCCEEDED(hr)) {
    source->hasDb = streamObject->hasDbConnString();
    tableSet.attach(streamObject->tableSet());
    ObjectRef<CTqTableSet> tableSetObject;
    hr = tableSet ? objectFromInterface(tableSet.get(), classMasks().tableSet, &tableSetObject) : kWrongArguments;
    TqDBScheme* scheme = SUCCEEDED(hr) ? tableSetObject->scheme() : nullptr;
    // A reference of the buffer's own: the table set may load another scheme meanwhile.
    if (scheme && TqDBMakeNewPtrScheme(scheme, &source->scheme) != 0) source->scheme = nullptr;
  }
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get scheme handle; object 0x%X; error %H ", addressOf(this),
                static_cast<uint32_t>(hr));
    source->failure = TQERR_COMMON_INTERNAL_ERROR;
  }
}

// upsertOnInsert_ follows the stream's DB flag even when making the store fails. connection_ is
// set only after every table entry is built, so a failure leaves both connection_ and tables_
// empty.
TqErr CTqDataBuffer::createStore(const StoreSource& source) {
  if (source.failure != 0) return source.failure;
  upsertOnInsert_ = !source.hasDb;
  TqTblConnection* connection = nullptr;
  TqErr e = TqTBLCreateConnection(kTableDriver, &connection);
  if (e != 0) return e;
  e = TqTBLConnect(connection, source.scheme, nullptr);
  if (e == 0) {
    // Entries of any earlier store are dropped so the map holds only this connection's tables.
    tables_.clear();
    e = buildTableMap(connection);
  }
  if (e != 0) {
    // Dropped whole: the next event that needs the store makes it again.
    tables_.clear();
    TqTBLFreeConnection(connection);
    return e;
  }
  connection_ = connection;
  return 0;
}

// This does nothing when a store exists. A failure sets the state to 0, so queries are refused
// until a later event makes the store.
TqErr CTqDataBuffer::ensureStore(const StoreSource& source) {
  if (connection_) return 0;
  TqErr e = createStore(source);
  if (e != 0) bufferState_ = 0;
  return e;
}

// keepState lets a caller drop the tables and connection while the state stays as it was.
void CTqDataBuffer::resetStore(bool keepState) {
  tables_.clear();
  TqTBLFreeConnection(std::exchange(connection_, nullptr));
  if (!keepState) bufferState_ = 0;
}

// For each table index i, it reads the table's scheme and name, opens table i, and gets its record
// size. It then allocates a zeroed row buffer (at least 1 byte when the size is 0) and an
// in-memory record over it. The first error ends the loop; entries already added stay until
// createStore clears them.
TqErr CTqDataBuffer::buildTableMap(TqTblConnection* connection) {
  SchemeHolder scheme;
  TqErr e = TqTBLGetSchemeFromConnection(connection, scheme.put());
  size_t count = 0;
  if (e == 0) e = TqSchemeGetTableCount(scheme.get(), &count);
  for (size_t i = 0; e == 0 && i < count; ++i) {
    TableSchemeHolder tableScheme;
    e = TqSchemeGetTableByIndex(scheme.get(), i, tableScheme.put());
    char name[kNameBuffer] = {};
    size_t nameSize = sizeof name;
    if (e == 0) e = TqSchemeGetTableName(tableScheme.get(), name, &nameSize);
    TableEntry entry;
    if (e == 0) e = TqTBLOpenTableByIndex(connection, i, &entry.table);
    uint64_t size = 0;
    if (e == 0) e = TqTBLGetTableRecSize(entry.table, &size);
    if (e == 0) {
      // The record size is stored as 32 bits. imageSize passes that size to
      // TqRecordCreateInMemoryEx.
      entry.size = static_cast<uint32_t>(size);
      entry.buffer.reset(new (std::nothrow) uint8_t[size ? size : 1]());
      if (!entry.buffer) e = TQERR_COMMON_NO_MEMORY;
    }
    size_t imageSize = entry.size;
    if (e == 0) e = TqRecordCreateInMemoryEx(&entry.record, tableScheme.get(), nullptr, &imageSize, entry.buffer.get());
    if (e != 0) break;
    // strnlen caps the length at the 64-byte buffer even if no terminator was written.
    const size_t length = strnlen(name, sizeof name);
    // The first conversion, with no output, yields the UTF-16 unit count; for example, "Quotes"
    // gives 6. An empty name gives -1 and becomes an internal error.
    const int64_t units = length ? TqUtf8ToWide(name, length, nullptr, 0) : -1;
    if (units <= 0) {
      e = TQERR_COMMON_INTERNAL_ERROR;
      break;
    }
    std::u16string wide(static_cast<size_t>(units), u'\0');
    TqUtf8ToWide(name, length, wide.data(), wide.size());
    // std::map::emplace keeps an existing key. A second table with the same name is not added, and
    // its entry is destroyed, which closes that table.
    tables_.emplace(std::move(wide), std::move(entry));
  }
  return e;
}

CTqDataBuffer::TableEntry* CTqDataBuffer::findTableEntry(BSTR tableName) {
  // The key is built from SysStringLen, so embedded nulls count. Matching is exact, unit by unit.
  auto found = tables_.find(std::u16string(tableName, SysStringLen(tableName)));
  return found == tables_.end() ? nullptr : &found->second;
}

// This opens a second handle on the same table through its index and connection, so a row
// enumeration gets its own handle apart from entry->table, which the handlers use. The caller owns
// *out.
TqErr CTqDataBuffer::openTableCopy(BSTR tableName, TqTblTable** out) {
  TableEntry* entry = findTableEntry(tableName);
  if (!entry) return TQERR_DB_NO_SUCH_TABLE;
  uint64_t position = 0;
  TblConnectionHolder connection;
  TqErr e = TqTBLGetTableInfo(entry->table, &position, connection.put());
  if (e == 0) e = TqTBLOpenTableByIndex(connection.get(), static_cast<size_t>(position), out);
  return e;
}

// ------------------------------------------------------------------------------ queries

HRESULT CTqDataBuffer::CountTables(LONG* tblCnt) {
  TQCG_BUFFER_GUARD();
  if (!tblCnt) return argumentForm(TQERR_COMMON_WRONG_ARGUMENTS);
  std::lock_guard<std::recursive_mutex> g(storeLock_);
  if (checkState() != 0) return stateForm();
  *tblCnt = connection_ ? static_cast<LONG>(tables_.size()) : 0;
  return S_OK;
}

HRESULT CTqDataBuffer::Count(BSTR tableName, LONG* tblCnt) {
  TQCG_BUFFER_GUARD();
  if (!tableName || !tblCnt) return argumentForm(TQERR_COMMON_WRONG_ARGUMENTS);
  std::lock_guard<std::recursive_mutex> g(storeLock_);
  if (checkState() != 0) return stateForm();
  // With no store, every table counts as 0, even a name that never existed.
  if (!connection_) {
    *tblCnt = 0;
    return S_OK;
  }
  TableEntry* entry = findTableEntry(tableName);
  if (!entry) TQCG_CODE_FORM(TQERR_DB_NO_SUCH_TABLE, "Coudn't get table info");
  uint64_t count = 0;
  TqErr e = TqTBLGetRecsCount(entry->table, &count);
  if (e != 0) TQCG_CODE_FORM(e, "Couldn't get table recs count");
  *tblCnt = static_cast<LONG>(count);
  return S_OK;
}

HRESULT CTqDataBuffer::get_TableRecords(BSTR tableName, ITqTableRecords** pTable) {
  TQCG_BUFFER_GUARD();
  if (!tableName || !pTable) return argumentForm(TQERR_COMMON_WRONG_ARGUMENTS);
  *pTable = nullptr;
  std::lock_guard<std::recursive_mutex> g(storeLock_);
  // Here "not initialized" is checked before the state, so a missing store is reported as such
  // even in state 0.
  if (!connection_) return argumentForm(TQERR_COMMON_NOT_INITIALIZED);
  if (checkState() != 0) return stateForm();
  TqTblTable* copy = nullptr;
  TqErr e = openTableCopy(tableName, &copy);
  if (e != 0) TQCG_CODE_FORM(e, "Coudn't get table info");
  tqauto::ComPtr<IEnumVARIANT> made;
  HRESULT hr = tqauto::createInstance<CTqRecordEnum>(nullptr, IEnumVARIANT::iid, made.putVoid());
  if (FAILED(hr)) {
    // The copied table handle is closed here because the enum has not received it yet.
    TqTBLCloseTable(copy);
    TQCG_HRESULT_FORM(hr, "Conldn't create table records COM object");
  }
  auto* records = static_cast<CTqRecordEnum*>(made.get());
  e = records->Init(copy);
  if (e != 0) {
    TqTBLCloseTable(copy);
    TQCG_CODE_FORM(e, "Couldn't init table records object");
  }
  // The caller's reference comes from QueryInterface; made drops its own reference on return.
  hr = made->QueryInterface(ITqTableRecords::iid, reinterpret_cast<void**>(pTable));
  if (FAILED(hr)) TQCG_HRESULT_FORM(hr, "Couldn't query table records COM interface");
  return S_OK;
}

HRESULT CTqDataBuffer::Clear(BSTR tableName) {
  TQCG_BUFFER_GUARD();
  if (!tableName) return argumentForm(TQERR_COMMON_WRONG_ARGUMENTS);
  std::lock_guard<std::recursive_mutex> g(storeLock_);
  if (!connection_) return argumentForm(TQERR_COMMON_NOT_INITIALIZED);
  if (checkState() != 0) return stateForm();
  TableEntry* entry = findTableEntry(tableName);
  if (!entry) TQCG_CODE_FORM(TQERR_DB_NO_SUCH_TABLE, "Couldn't get table info");
  // Truncating uses the buffer's own table handle, the same one the row handlers write through.
  TqErr e = TqTBLTruncateTable(entry->table);
  if (e != 0) TQCG_CODE_FORM(e, "Couldn't truncate table");
  return S_OK;
}

HRESULT CTqDataBuffer::ClearAll() {
  TQCG_BUFFER_GUARD();
  std::lock_guard<std::recursive_mutex> g(storeLock_);
  if (!connection_) return argumentForm(TQERR_COMMON_NOT_INITIALIZED);
  if (checkState() != 0) return stateForm();
  // Tables are truncated in name order, and the first failure stops the loop. Tables truncated
  // before it stay empty.
  for (auto& [name, entry] : tables_) {
    TqErr e = TqTBLTruncateTable(entry.table);
    if (e != 0) TQCG_CODE_FORM(e, "Couldn't truncate tables");
  }
  return S_OK;
}

HRESULT CTqDataBuffer::_NewEnum(IUnknown** ppIEnum) {
  TQCG_BUFFER_GUARD();
  if (!ppIEnum) return argumentForm(TQERR_COMMON_WRONG_ARGUMENTS);
  *ppIEnum = nullptr;
  std::lock_guard<std::recursive_mutex> g(storeLock_);
  if (!connection_) return argumentForm(TQERR_COMMON_NOT_INITIALIZED);
  if (checkState() != 0) return stateForm();
  tqauto::ComPtr<IEnumVARIANT> made;
  HRESULT hr = tqauto::createInstance<CTqTableEnum>(nullptr, IEnumVARIANT::iid, made.putVoid());
  if (FAILED(hr)) TQCG_HRESULT_FORM(hr, "Couldn't create tables enum COM object");
  SchemeHolder scheme;
  // The enum is filled from the live connection's scheme, not from the names held in tables_.
  TqErr e = TqTBLGetSchemeFromConnection(connection_, scheme.put());
  if (e != 0) TQCG_CODE_FORM(e, "Couldn't get table scheme");
  // The fill's result is not looked at.
  static_cast<CTqTableEnum*>(made.get())->Init(scheme.get());
  // The enumerator is handed back as IUnknown, as _NewEnum's signature requires.
  hr = made->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(ppIEnum));
  if (FAILED(hr)) TQCG_HRESULT_FORM(hr, "Couldn't get tables enum COM interface");
  return S_OK;
}

}  // namespace tqcg
