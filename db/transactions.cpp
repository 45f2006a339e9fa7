// Nested transactions for drivers: only the outermost level reaches the database, and the
// first rollback at any depth rolls the whole transaction back at once. Until the outermost
// level has been left, a further begin answers DB:NESTED_TRANSACTION_AFTER_ROLLBACK and each
// commit DB:COMMIT_AFTER_ROLLBACK while it still counts the depth down. The driver calls these
// under its connection lock with its own depth and flag.
#include "TqDB.h"
#include "common/db_driver.h"

TQDB_API TqErr PrvBeginTransaction(TqDBConnection* connection, uint32_t* depth, bool* rolledBack) {
  if (!connection || !depth || !rolledBack) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (*depth > 0) {
    if (*rolledBack) return TQERR_DB_NESTED_TRANSACTION_AFTER_ROLLBACK;
    ++*depth;
    return 0;
  }
  *rolledBack = false;
  TqErr rc = TqDBExecute(connection, "BEGIN TRANSACTION");
  if (rc == 0) *depth = 1;
  return rc;
}

TQDB_API TqErr PrvCommit(TqDBConnection* connection, uint32_t* depth, bool* rolledBack) {
  if (!connection || !depth || !rolledBack) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (*depth == 0) return TQERR_DB_COMMIT_WITHOUT_TRANSACTION;
  --*depth;
  if (*rolledBack) return TQERR_DB_COMMIT_AFTER_ROLLBACK;
  if (*depth > 0) return 0;
  return TqDBExecute(connection, "COMMIT TRANSACTION");
}

TQDB_API TqErr PrvRollback(TqDBConnection* connection, uint32_t* depth, bool* rolledBack) {
  if (!connection || !depth || !rolledBack) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (*depth == 0) return TQERR_DB_ROLLBACK_WITHOUT_TRANSACTION;
  --*depth;
  if (*rolledBack) return 0;
  *rolledBack = true;
  return TqDBExecute(connection, "ROLLBACK TRANSACTION");
}
