// The exports of the replication client library over the replication DB utilities, and the
// library's identity in its process.
#include "TqReplClient.h"
#include "common/module_identity.h"
#include "platform/version_note.h"
#include "repl/shared/repl_db_utils.h"

TQ_VERSION_NOTE(TQ_VERSION_ENTRY("/StringFileInfo/040904b0/FileVersion", TQSYS_FILE_VERSION));

namespace {
__attribute__((init_priority(101))) tq::ModuleLoadGuards g_guards{"TqReplClient"};
__attribute__((init_priority(102))) tq::BinaryModuleRegistration g_registration;
}  // namespace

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
