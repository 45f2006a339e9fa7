// CTqRecordEnum: the rows of one table of a data buffer as ITqRecord objects, in ascending
// revision order; also the collection object (ITqTableRecords) that the buffer's TableRecords
// returns, whose _NewEnum hands out the same object, so every loop over it shares one cursor.
//
// The enumerator owns its own handle of the table and a key row whose only written field is the
// revision (the signed 64-bit field at byte offset 8: replRev after replID in the replicated
// schemes). The cursor is the revision the next walk starts from; each Next or Skip walks the
// table through index 1 (the unique index on replRev) from the cursor, and afterwards the cursor
// is one past the revision of the last row taken, or 1 when the table ran out of rows: the next
// call starts from the first row again. Each call sees the table as it is then: rows inserted
// behind the cursor are missed, rows whose revision grew past it come again, deleted rows are
// gone. A Record handed out holds its own copy of the row and keeps its values.
//
// Next(0) and Skip(0) fetch nothing, answer S_OK and leave the cursor. Reset and Clone answer
// E_NOTIMPL: a client starts over with a new TableRecords object.
//
// Threads: in the free-threaded build Next, Skip and _NewEnum take the owner-thread word (a second
// thread is refused with 0x8004001D). The walk itself runs under the table library's own guard,
// which refuses changes of the table while it runs.
#pragma once

#include <cstdint>
#include <memory>

#include "TqClientGate.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "clientgate/gate_conventions.h"
#include "clientgate/gate_types.h"
#include "platform/automation/object_layer.h"

namespace tqcg {

class CTqRecordEnum : public tqauto::ObjectRoot<CTqRecordEnum, OwnerWordPolicy>,
                      public IEnumVARIANT,
                      public tqauto::DispatchImpl<ITqTableRecords>,
                      public tqauto::SupportErrorInfoImpl<IEnumVARIANT, ITqTableRecords> {
 public:
  using Interfaces = tqauto::InterfaceList<IEnumVARIANT, ITqTableRecords, ISupportErrorInfo>;

  CTqRecordEnum() = default;
  ~CTqRecordEnum();
  HRESULT FinalConstruct();

  HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumVARIANT** ppEnum) override;
  HRESULT _NewEnum(IUnknown** ppIEnum) override;

  // Takes over the table handle (on success only; on failure it stays the caller's): 17
  // (COMMON:ALREADY_INITIALIZED) on an enumerator already given a table, the record size's code,
  // or 1 (COMMON:NO_MEMORY) without memory for the key row.
  TqErr Init(TqTblTable* table);

 private:
  struct Walk;
  static uint32_t collectRecord(uint32_t ordinal, void* row, void* walk);
  // Walks from the cursor for up to wanted rows; moves the cursor on success.
  TqErr walk(Walk* w);

  // Touched by the owner of the guard only.
  int64_t cursor_ = 0;
  TqTblTable* table_ = nullptr;  // own handle, closed at destruction
  std::unique_ptr<uint8_t[]> key_;  // the key row: only its revision is written
  size_t recordSize_ = 0;
  bool referenced_ = false;  // holds a reference on the application singleton
};

}  // namespace tqcg
