/*
 * Walks one table of a data buffer in ascending revision order for Next and Skip, and also serves
 * as its own _NewEnum collection. Init takes the table handle and builds a zeroed key row. Each
 * walk writes the cursor into that row's revision field and lets the table library call
 * collectRecord once per row from there. collectRecord copies rows into new CTqRecord objects
 * until the wanted count is reached, then stops the walk and keeps the last revision. walk moves
 * the cursor past that revision; Next hands the gathered records to the caller's array, and Skip
 * only counts rows.
 */
#include "clientgate/record_enum.h"

#include <cstring>
#include <new>
#include <vector>

#include "clientgate/application.h"
#include "clientgate/gate_holders.h"
#include "clientgate/record.h"

namespace tqcg {
namespace {

using TableSchemeHolder = Holder<TqDBTableScheme*, &TqSchemeFreeTableScheme>;

// Byte offset of replRev in a replicated row (replID before it), and the index on it.
constexpr size_t kRevisionOffset = 8;
constexpr size_t kRevisionIndex = 1;

// A failed step with a system code: logged with the code (a trace gate per step), reported.
#define TQCG_RECORDS_FAIL(text, code)                                                                   \
  do {                                                                                                  \
    const TqErr failCode_ = (code);                                                                     \
    TQLOG_GATED(TqLogErrorWithCodeEx, failCode_, kLogCategory, text);                                   \
    return reportGateError(ids::CLSID_CTqRecordEnum, text, IEnumVARIANT::iid, hresultFromTqErr(failCode_)); \
  } while (0)

HRESULT busy() {
  return reportGateErrorCode(ids::CLSID_CTqRecordEnum, TQERR_COMMON_OBJECT_BUSY, IEnumVARIANT::iid);
}

}  // namespace

// One Next or Skip: what the walk gathers and where it stopped.
struct CTqRecordEnum::Walk {
  uint32_t wanted = 0;
  bool skipOnly = false;
  TqDBTableScheme* scheme = nullptr;  // for the records made (Next only)
  size_t recordSize = 0;
  std::vector<IUnknown*> records;  // one reference each
  uint32_t visited = 0;
  int64_t stopRevision = 0;  // 0 until the wanted count was reached
  TqErr failure = 0;         // the step that ended the walk with 3
  ~Walk() {
    for (IUnknown* r : records) r->Release();
  }
};

CTqRecordEnum::~CTqRecordEnum() {
  if (table_) TqTBLCloseTable(table_);
  // Drops the application reference that FinalConstruct's StartUp recorded in referenced_.
  if (referenced_) CTqApplication::SinkRelease("CTqRecordEnum");
}

HRESULT CTqRecordEnum::FinalConstruct() { return CTqApplication::StartUp("CTqRecordEnum", &referenced_); }

TqErr CTqRecordEnum::Init(TqTblTable* table) {
  if (cursor_ != 0 || table_ || key_) return TQERR_COMMON_ALREADY_INITIALIZED;
  uint64_t size = 0;
  TqErr e = TqTBLGetTableRecSize(table, &size);
  if (e != 0) return e;
  // The key row must hold the 8-byte revision at offset 8, so a record shorter than 16 bytes is
  // refused.
  if (size < kRevisionOffset + sizeof(int64_t)) return TQERR_COMMON_WRONG_ARGUMENTS;  // no replRev to key on
  // The buffer is value-initialized, so every field except the revision written before each walk
  // stays zero.
  std::unique_ptr<uint8_t[]> key(new (std::nothrow) uint8_t[size]());
  if (!key) return TQERR_COMMON_NO_MEMORY;
  key_ = std::move(key);
  recordSize_ = static_cast<size_t>(size);
  table_ = table;
  cursor_ = 0;
  return 0;
}

// The table library calls this once per row, starting from the key, and any nonzero return ends
// the walk. Returning TQERR_COMMON_CANCEL_ENUM after the wanted row is how a walk stops early, and
// walk treats that code as success.
uint32_t CTqRecordEnum::collectRecord(uint32_t, void* row, void* context) {
  auto* w = static_cast<Walk*>(context);
  if (!w->skipOnly) {
    tqauto::ComPtr<ITqRecord> record;
    HRESULT hr = tqauto::createInstance<CTqRecord>(nullptr, ITqRecord::iid, record.putVoid());
    if (FAILED(hr)) {
      w->failure = TQERR_COMMON_INTERNAL_ERROR;
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    // The record gets its own copy of the row image, so it stays readable after the walk and after
    // the row is changed or deleted.
    TqErr e = static_cast<CTqRecord*>(record.get())->AttachRowCopy(row, w->recordSize, w->scheme);
    IUnknown* unknown = nullptr;
    if (e == 0 && FAILED(record->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(&unknown)))) e = 3;
    if (e != 0) {
      w->failure = e;
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    w->records.push_back(unknown);
  }
  // Skip counts rows as well, so Skip(n) moves the cursor exactly as Next(n) would.
  if (++w->visited == w->wanted) {
    std::memcpy(&w->stopRevision, static_cast<const uint8_t*>(row) + kRevisionOffset, sizeof w->stopRevision);
    return TQERR_COMMON_CANCEL_ENUM;
  }
  return 0;
}

TqErr CTqRecordEnum::walk(Walk* w) {
  std::memcpy(key_.get() + kRevisionOffset, &cursor_, sizeof cursor_);
  TqErr e = TqTBLEnumRecs(table_, kRevisionIndex, 0, key_.get(), nullptr, &CTqRecordEnum::collectRecord, w);
  // On failure the cursor stays where it was. Example: with revisions 5, 7 and 9 and cursor 0,
  // Next(2) stops at 7 and the cursor becomes 8. The following Next(2) takes 9 and runs out with
  // stopRevision still 0, so the cursor becomes 1.
  if (e != 0 && e != TQERR_COMMON_CANCEL_ENUM) return e;
  // A walk that ran out of rows starts over from the first row next time.
  cursor_ = w->stopRevision + 1;
  return 0;
}

HRESULT CTqRecordEnum::Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) {
  if (!rgVar) return reportGateErrorCode(ids::CLSID_CTqRecordEnum, TQERR_COMMON_WRONG_ARGUMENTS, IEnumVARIANT::iid);
  // This is set before the lock, so even a refused or failed call leaves the first slot marked
  // VT_EMPTY.
  rgVar[0].vt = VT_EMPTY;
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  if (celt == 0) {
    if (pCeltFetched) *pCeltFetched = 0;
    return S_OK;
  }
  if (!table_) return reportGateErrorCode(ids::CLSID_CTqRecordEnum, TQERR_COMMON_NOT_INITIALIZED, IEnumVARIANT::iid);
  Walk w;
  TableSchemeHolder scheme;
  TqErr e = TqTBLGetSchemeFromTable(table_, scheme.put());
  if (e != 0) TQCG_RECORDS_FAIL("Couldn't get table scheme", e);
  uint64_t size = 0;
  e = TqTBLGetTableRecSize(table_, &size);
  if (e != 0) TQCG_RECORDS_FAIL("Couldn't get record size", e);
  w.wanted = celt;
  w.scheme = scheme.get();
  w.recordSize = static_cast<size_t>(size);
  e = walk(&w);
  if (e != 0) TQCG_RECORDS_FAIL("Couldn't enum records", e);
  const ULONG fetched = static_cast<ULONG>(w.records.size());
  for (ULONG i = 0; i < fetched; ++i) {
    VariantInit(&rgVar[i]);
    rgVar[i].vt = VT_UNKNOWN;
    rgVar[i].punkVal = w.records[i];
  }
  // Walk's destructor releases whatever stays in records, so clearing it here keeps the references
  // now handed out. On the failure returns above, the destructor releases every record gathered.
  w.records.clear();  // the array owns them now
  if (pCeltFetched) *pCeltFetched = fetched;
  // S_FALSE means the table ran out before celt rows were taken.
  return fetched == celt ? S_OK : S_FALSE;
}

HRESULT CTqRecordEnum::Skip(ULONG celt) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  if (celt == 0) return S_OK;
  if (!table_) return reportGateErrorCode(ids::CLSID_CTqRecordEnum, TQERR_COMMON_NOT_INITIALIZED, IEnumVARIANT::iid);
  Walk w;
  w.wanted = celt;
  // A skip needs no scheme or record size, because collectRecord makes no records when skipOnly is
  // set.
  w.skipOnly = true;
  TqErr e = walk(&w);
  if (e != 0) TQCG_RECORDS_FAIL("Couldn't enum records", e);
  return S_OK;
}

HRESULT CTqRecordEnum::Reset() { return E_NOTIMPL; }

HRESULT CTqRecordEnum::Clone(IEnumVARIANT** ppEnum) {
  if (ppEnum) *ppEnum = nullptr;
  return E_NOTIMPL;
}

HRESULT CTqRecordEnum::_NewEnum(IUnknown** ppIEnum) {
  if (!ppIEnum)
    return reportGateErrorCode(ids::CLSID_CTqRecordEnum, TQERR_COMMON_WRONG_ARGUMENTS, ITqTableRecords::iid);
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  HRESULT hr = static_cast<IEnumVARIANT*>(this)->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(ppIEnum));
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't query interface; HRESULT %H", static_cast<uint32_t>(hr));
    return reportGateError(ids::CLSID_CTqRecordEnum, "Couldn't query interface", ITqTableRecords::iid, hr);
  }
  return S_OK;
}

}  // namespace tqcg
