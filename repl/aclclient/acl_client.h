// CReplACLClient: the object behind a TqACLReplClient handle. It owns a datastream of the
// replication client, opened with a DB storage on the ACL table and filtered to the node's rows;
// on the storage's notifications it switches its state and reads the table back for the host.
//
// Lifetime: the host frees it with TqReplACLFree. The host may call Close or Free from inside
// its callback; the object counts the callbacks it is inside (depth_), and a Free made there only
// marks it: the datastream is released at once, the object when the outermost callback returns,
// and the round of callbacks in progress stops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TqACLReplClient.h"
#include "TqDB.h"
#include "TqSysExt.h"

namespace nm_TqACLReplClient {

constexpr char kLog[] = "tqacl_repl";

enum ReplACLState : int32_t {
  kStateNull = 0,
  kStateCreated = 1,
  kStateOpened = 2,
  kStateOnline = 3,
  kStateError = 4,
};
const char* stateName(int32_t state);

// The stream list of an open: the pieces between ';', empty ones dropped.
std::vector<std::string> splitStreams(const char* list);
// The filter-language text selecting the node's rows of the streams and of "*" ('"' and '\' in a
// name get a backslash). An empty list gives an empty text (no filter).
std::string buildFilterText(const std::string& node, const std::vector<std::string>& streams);
// The ACL of one stream from the table: its newest stream row, else its newest "*" row (each
// counts only when live), else an empty ACL that denies everyone. 2 when the row condition does
// not fit its 1024 bytes; the DB and ACL codes.
TqErr findStreamACL(TqDBConnection* db, TqDBTable* table, const std::string& node,
                    const std::string& stream, TqACL** out);

class CReplACLClient {
 public:
  CReplACLClient() = default;
  ~CReplACLClient();
  CReplACLClient(const CReplACLClient&) = delete;
  CReplACLClient& operator=(const CReplACLClient&) = delete;

  // Creates the datastream and switches to created.
  TqErr Create();
  // db null: the connection string opens the storage.
  TqErr Open(TQMQ_CONN_HANDLE conn, const char* streams, const char* dbConnect, TqDBConnection* db,
             TqReplACLCallback callback, void* user);
  TqErr Close();
  // Closes and frees the datastream; the object is destroyed now or, inside a callback, when the
  // outermost one returns. The datastream's release result.
  TqErr Free();
  TqErr TableState();
  TqErr GetScheme(TqDBScheme** out);
  TqErr GetParameters(char* stream, size_t* streamSize, char* table, size_t* tableSize);
  void SetParameters(const char* stream, const char* table);

  // The record and notification function given to the datastream (user: the object).
  static TqErr OnCallback(TqDBRecord* record, size_t tableIndex, TqMessage* notification,
                          void* user);

  int32_t state() const { return state_; }
  const std::vector<std::string>& streams() const { return streams_; }
  TqReplStream* datastream() const { return stream_; }
  std::string streamName() const { return streamName_.empty() ? "ReplBLTSRights" : streamName_; }
  std::string tableName() const { return tableName_.empty() ? "WorkstationRights" : tableName_; }

 private:
  void setState(int32_t next);
  void onNotification(uint32_t code);
  void checkRecord(TqDBRecord* record);
  // Reads every stream's ACL and calls the host with code (100 or 103).
  TqErr query(uint32_t code);
  // A failed query while online: state error and callback 104.
  void queryFailed(TqErr e);
  void callback(uint32_t code, const char* stream, TqACL* acl);
  TqErr nodeName(std::string* out);
  TqErr setFilter();

  TQMQ_CONN_HANDLE conn_ = 0;
  std::string dbConnect_;
  TqDBConnection* db_ = nullptr;  // the host's, not owned
  std::string streamName_;
  std::string tableName_;
  TqReplACLCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::vector<std::string> streams_;
  TqReplStream* stream_ = nullptr;
  int32_t state_ = kStateNull;
  int depth_ = 0;           // callbacks of the datastream in progress
  bool freePending_ = false;  // freed inside a callback: destroyed when depth_ returns to 0
};

}  // namespace nm_TqACLReplClient
