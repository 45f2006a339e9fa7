// One in-memory table (NS_TqISAM::CTable): built from its table scheme when the connection
// connects, with the C-structure layout of its records, its indexes and its record storage.
//
// Record structure: the scheme's fields in order, each at the next multiple of its alignment
// (sizes and alignments of TqSysTypeGetSizeAndAlign); the structure size is the end of the last
// field rounded up to the largest alignment. This is the layout of the table's TqDBRecord rows.
//
// A table holds the connection's shared block (lock, corrupted flag) and a plain pointer to its
// connection, which the connection clears when it disconnects (detach); afterwards the table
// answers DB:NOT_CONNECTED. The connection pointer is read only under the lock.
#pragma once

#include <string>
#include <vector>

#include "common/rc.h"
#include "common/tbl_driver.h"
#include "tbl/isam/conn_shared.h"
#include "tbl/isam/index.h"
#include "tbl/isam/records.h"

namespace NS_TqISAM {

class CDataBase;

class CTable final : public tq::RefCounted<TqISAMTblTable>, public AreaObject {
 public:
  CTable(CDataBase* connection, CConnShared* shared, size_t tableNumber);
  ~CTable() override;

  // Builds the layout, the indexes and the storage; the scheme readers' codes, 0x8007 for a
  // table without fields, 2 for a field type without key functions, 1 without memory. A failure
  // leaves the half-built table to be released by the caller.
  TqErr Build(TqDBTableScheme* tableScheme);
  // Called by the connection under its lock when it disconnects or goes.
  void Detach() { connection_ = nullptr; }

  // TqTblTable
  TqErr Truncate() override;
  TqErr GetScheme(TqDBTableScheme** out) override;
  TqErr GetRec(void* record, size_t indexNumber) override;
  TqErr GetRecsCount(uint64_t* count) override;
  TqErr EnumRecs(size_t indexNumber, uint32_t flags, TqTblEnumProc callback, void* user,
                 const void* from, const void* to) override;
  TqErr GetRecMin(void* out, size_t indexNumber, const void* from, const void* to) override;
  TqErr GetRecMax(void* out, size_t indexNumber, const void* from, const void* to) override;
  TqErr Insert(const void* record) override;
  TqErr Update(size_t indexNumber, const void* record) override;
  TqErr Delete(size_t indexNumber, const void* keyRecord) override;
  TqErr GetRecSize(uint64_t* size) override;
  TqErr Load() override;
  TqErr Save() override;
  TqErr PostPrepared(const void* record) override;
  TqErr GetTableInfo(uint64_t* tableNumber, TqTblConnection** connection) override;
  TqErr ClearOldRev(uint64_t revision) override;
  TqErr ClearDeleted() override;
  TqErr GetLatestTableIdRevision(uint64_t* lastId, uint64_t* lastRevision) override;
  TqErr PostPreparedEx(const void* record, uint32_t flags) override;
  TqErr ClearOldRev2(uint64_t revision, uint32_t flags) override;
  // TqISAMTblTable
  TqErr GetRecPtr(size_t indexNumber, const void* keyRecord, void** out) override;

  // Load and save with a DB connection the caller opened (tbl/load_save.cpp); the caller holds
  // the lock. LoadFrom replaces the table's records by the database table's rows, SaveTo the
  // database table's rows by the table's records (in one DB transaction).
  TqErr LoadFrom(TqDBConnection* db);
  TqErr SaveTo(TqDBConnection* db);

  const std::string& Name() const { return name_; }
  size_t StructSize() const { return structSize_; }
  size_t MaxAlign() const { return maxAlign_; }
  const std::vector<TableFieldInfo>& Fields() const { return fields_; }
  const std::vector<IIndex*>& Indexes() const { return indexes_; }
  CRecords& Storage() { return storage_; }

 private:
  void* extOf(void* slot, size_t index) const;
  // The Insert/Update/Delete checks after the lock: detached, corrupted, under enumeration.
  TqErr checkChange() const;
  // Runs body(log, undo mark, own transaction?) as one change (tbl/table.cpp).
  template <class Body>
  TqErr runChange(Body body);
  // The Update/Delete checks and the stored slot found by a unique index.
  TqErr findForChange(size_t indexNumber, const void* keyRecord, void** slot);
  TqErr rangeEnd(void* out, size_t indexNumber, const void* from, const void* to, bool last);
  // Walks a range of an index and calls back for every record (EnumRecs and Save).
  static TqErr walk(IIndex* index, bool reverse, const void* from, const void* to,
                    TqTblEnumProc callback, void* user);
  // The DB connection of one Load or Save call, from the connection's scheme and string.
  TqErr openDb(TqDBConnection** db, const char* failure);

  CDataBase* connection_;  // null once detached; guarded by shared_->cs
  CConnShared* shared_;    // one reference
  TqDBTableScheme* scheme_ = nullptr;
  std::string name_ = "???";
  size_t maxAlign_ = 1;
  size_t structSize_ = 0;
  std::vector<TableFieldInfo> fields_;
  std::vector<IIndex*> indexes_;
  CRecords storage_;
  uint32_t enumDepth_ = 0;  // guarded by shared_->cs
  size_t tableNumber_;
  std::vector<IIndex*> updateList_;
};

}  // namespace NS_TqISAM
