// The exports of the replication client library over the replication DB utilities, and the
// library's identity in its process.
#include "TqReplClient.h"
#include "common/module_identity.h"
#include "repl/shared/repl_db_utils.h"

TQ_MODULE_IDENTITY("TqReplClient");

extern "C" TQREPLCLIENT_API TqErr TqReplClientGetNextTableRevision(TqDBConnection* connection,
                                                                   TqDBTableScheme* table,
                                                                   int64_t* next) {
  return nm_TqReplShared::replGetNextRevision(connection, table, next);
}

extern "C" TQREPLCLIENT_API TqErr TqReplClientClearOldRev(TqDBConnection* connection,
                                                          TqDBTableScheme* table, int64_t bound) {
  return nm_TqReplShared::replClearOldRevisions(connection, table, bound);
}

extern "C" TQREPLCLIENT_API TqErr TqReplClientInsertOrUpdatePreparedRecord(
    TqDBConnection* connection, TqDBRecord* record, TqDBRecord* insertRecord,
    TqDBRecord* updateRecord, int64_t* revision, char* tableName, bool deletePhysically,
    uint32_t mode) {
  return nm_TqReplShared::replInsertOrUpdatePreparedRecord(
      connection, record, insertRecord, updateRecord, revision, tableName, deletePhysically, mode);
}
