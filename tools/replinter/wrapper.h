// IWrapper: the local store of one in-stream of the intermediary, as the in-stream, its
// out-streams and the filter stream see it. The in-stream opens or rebuilds the store for the
// scheme its upstream announces, writes each received record inside a transaction, clears
// deleted rows, learns the revisions to resume from and binds replication-server handles to the
// store; it never touches the store otherwise.
//
// Every operation that returns a TqErr returns 0 on success. The slots are in this order; the
// implementations are CDBWrapper (db_wrapper.h) and the ISAM wrappers. A wrapper owns every
// handle it holds and is used from the worker thread alone.
#pragma once

#include <cstdint>
#include <vector>

#include "TqDB.h"
#include "TqReplServer.h"
#include "TqSys.h"

namespace nm_TqReplInter {

// The log category of every line of the program.
constexpr const char* kLog = "tqrepl-inter";

class IWrapper {
 public:
  // 0
  virtual ~IWrapper() = default;
  // 1: whether records are only stored, never posted to a replication server.
  virtual TqErr SetStoreOnly(bool storeOnly) = 0;
  // 2: whether an ISAM store is saved when it closes.
  virtual void SetSaveOnClose(bool save) = 0;
  // 3: before every open of the upstream.
  virtual void PreOpen() = 0;
  // 4: loads the scheme kept in the store and opens the store with it.
  virtual TqErr OpenWithStoredScheme() = 0;
  // 5: opens the store with the scheme the wrapper holds.
  virtual TqErr OpenWithCurrentScheme() = 0;
  // 6: empties (truncate) or deletes the store, then checks or creates it for the scheme.
  virtual TqErr Recreate(TqDBScheme* scheme, bool truncate) = 0;
  // 7: closes the store, rolling an open transaction back when asked.
  virtual void Close(bool rollback) = 0;
  // 8: stores one received record (and posts it unless store only); true on success.
  virtual bool ProcessRecord(TqDBRecord* record, uint32_t tableIndex) = 0;
  // 9, 10, 11: the replication transaction; the text names the context in log lines.
  virtual TqErr BeginTransaction() = 0;
  virtual TqErr Commit(const char* context) = 0;
  virtual TqErr Rollback(const char* context) = 0;
  // 12: deletes one table's rows below the revision and has the server post the clearing.
  virtual TqErr ClearDeleted(uint32_t tableIndex, int64_t revision, uint32_t flags) = 0;
  // 13: the current scheme (owned by the wrapper), null when there is none.
  virtual TqDBScheme* GetScheme() = 0;
  // 14
  virtual bool InTransaction() = 0;
  // 15: appends the next revision of every table, in table order.
  virtual TqErr GetNextRevisions(std::vector<int64_t>* revisions) = 0;
  // 16
  virtual bool IsOpen() = 0;
  // 17: drops the current scheme when the stored one is absent or differs.
  virtual TqErr CheckStoredScheme() = 0;
  // 18: binds a server handle from the INI section "repl:" + section over the store.
  virtual TqErr BindFromSection(TqReplServerHandle server, TQMQ_CONN_HANDLE mq,
                                const char* section) = 0;
  // 19: binds a server handle to the datastream name over the store.
  virtual TqErr Bind(TqReplServerHandle server, const char* name, TQMQ_CONN_HANDLE mq,
                     TqDBScheme* replScheme, TqDBScheme* filterScheme) = 0;
  // 20: the rows of the first table from the revision on, in revision order; the caller frees
  // the recordset (TqDBFreeRecordset).
  virtual TqErr OpenRevisionRecordset(int64_t revision, TqDBRecordset** recordset) = 0;
};

}  // namespace nm_TqReplInter
