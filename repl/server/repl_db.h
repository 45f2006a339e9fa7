// nm_TqReplUtils::TqReplDB: the server library's own data source, over a DB connection whose
// tables are replicated tables (id, rev, act first). It owns one reference of the connection
// handle, so IsSameSource recognises the handle a program posts its changes under (a
// duplicated handle is the same handle). No lock of its own: the server library calls it
// under its lock; the reference count is atomic.
#pragma once

#include "common/rc.h"
#include "common/repl_ds.h"
#include "TqDB.h"

namespace nm_TqReplUtils {

class TqReplDB final : public tq::RefCounted<ITqReplDS>, public ITqReplDSVersion {
 public:
  // Takes over one reference of the connection.
  explicit TqReplDB(TqDBConnection* connection) : connection_(connection) {}

  TqErr AttachServer(TqDBScheme* streamScheme, uintptr_t* cookie) override;
  TqErr DetachServer(uintptr_t cookie) override;
  TqErr GetServiceDriver(tq::CServiceDriver** holder) override;
  TqErr GetScheme(TqDBScheme** scheme) override;
  bool IsSameSource(const void* key) override;
  TqErr EnumRecords(uintptr_t cookie, TqACL* acl, const char* clientNode, TqDBTableScheme* table,
                    int64_t low, int64_t high, uint32_t flags, TqReplDSEnumProc proc,
                    void* context) override;
  TqErr GetMinRevision(uintptr_t cookie, TqDBTableScheme* table, int64_t* out) override;
  TqErr GetFirstLiveRevision(uintptr_t cookie, TqDBTableScheme* table, int64_t* out) override;
  TqErr IsOnlineServerTable(uintptr_t cookie, TqDBTableScheme* table, uint8_t* out) override;
  TqErr GetFirstOnlineRevision(uintptr_t cookie, TqDBTableScheme* table, int64_t* out) override;
  TqErr GetNextRevision(uintptr_t cookie, TqDBTableScheme* table, int64_t* out) override;
  TqErr SetNextRevision(uintptr_t cookie, TqDBTableScheme* table, int64_t revision) override;

  TqDBConnection* connection() const { return connection_; }

 private:
  ~TqReplDB() override;

  TqDBConnection* connection_;
};

}  // namespace nm_TqReplUtils
