/* libTqReplClient.so: the replication client library.

   Start it with TqReplStartup, open datastreams on MQ connections and feed it every message
   the program receives (TqReplProcessMessage). The replication DB utilities for programs that keep replicated tables themselves (tables whose
   first fields are id, rev and act, each i8; a row whose act is not 0 is deleted), and the view
   through which the library reads a server's messages, whether they come as MQ messages or as
   fast-link messages (low-level type 0x12001).

   Names that the functions put into SQL text come from the schemes and are checked first: a
   table or field name that is empty, longer than 64 characters or holds '"' or a control
   character, or a field source whose table or column is not a plain identifier, answers 0x2
   (COMMON:WRONG_ARGUMENTS) and nothing runs. */
#ifndef TQREPLCLIENT_H
#define TQREPLCLIENT_H

#include "TqDB.h"

#if defined(__GNUC__)
#define TQREPLCLIENT_API __attribute__((visibility("default")))
#else
#define TQREPLCLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* Counted start and stop of the library. The first TqReplStartup starts it: LZO, the MQ client
   (TqMQStartup) and the handler of the fast-link messages 0x12001 (TqMQRegisterLLMsgHandler);
   0x11 (COMMON:ALREADY_INITIALIZED) when it finds the library started, else the first failing
   step's code. A start that failed still counts and is paired with one TqReplCleanup; while
   the library is not started, every later TqReplStartup runs the steps still missing and
   answers their result. The TqReplCleanup that brings the count to 0 closes every open
   datastream (CLOSE with reason 0, the storage's OnClose), undoes the steps that succeeded
   and stops; the others answer 0 at once. Any thread. */
TQREPLCLIENT_API TqErr TqReplStartup(void);
TQREPLCLIENT_API TqErr TqReplCleanup(void);

/* Feeds the library a message that the program's MQ loop received on connection, or null
   when none came (the idle tick). Every datastream opened on the connection runs its timers;
   a replication message from a server (Tq_Category "Tq_Replication_S2C") goes to the stream
   whose server and channel it comes from. Answers 1 when the message was a server's
   replication message (taken by a stream or dropped), else 0: the program then handles the
   message itself. Not a TqErr. The message stays the caller's. */
TQREPLCLIENT_API int TqReplProcessMessage(TQMQ_CONN_HANDLE connection, TqMessage* message);

/* The table's next revision: its greatest revision plus 1, 0 when it is empty. */
TQREPLCLIENT_API TqErr TqReplClientGetNextTableRevision(TqDBConnection* connection,
                                                        TqDBTableScheme* table, int64_t* next);
/* Deletes the rows whose revision is below the bound, at most 500000 revisions a statement. */
TQREPLCLIENT_API TqErr TqReplClientClearOldRev(TqDBConnection* connection, TqDBTableScheme* table,
                                               int64_t bound);
/* Writes a row by its id: mode 0 counts the rows of the id (two or more: 0x8018
   DB:DUPLICATE_KEYS, nothing written), otherwise bit 0x2 updates and its absence inserts.
   insertRecord and updateRecord (either may be null) are records of the table prepared for
   insert and update that the row is copied into. revision (may be null) receives the row's
   rev, tableName (65 bytes, may be null) the table's name. With deletePhysically a row whose
   act is not 0 is deleted (a missing one is left alone); without, a row arriving with act
   equal to its id changes only the id, rev and act columns. */
TQREPLCLIENT_API TqErr TqReplClientInsertOrUpdatePreparedRecord(
    TqDBConnection* connection, TqDBRecord* record, TqDBRecord* insertRecord,
    TqDBRecord* updateRecord, int64_t* revision, char* tableName, bool deletePhysically,
    uint32_t mode);

#ifdef __cplusplus
} /* extern "C" */

namespace nm_TqReplClient {

/* A received server message, read the same way whatever form it came in. Views live on the
   stack of the call that builds them and are not reference counted; pointers they hand out
   point into the message and stay valid for that call. Getters answer 0, or 0x1000
   (MSG:FIELD_NOT_FOUND) when the message lacks the field; a text field without its NUL inside
   the field counts as missing. */
class IReplLLMsg {
 public:
  virtual bool IsNull() = 0;
  /* A replication message from a server (Tq_Category "Tq_Replication_S2C"). */
  virtual bool IsReplS2C() = 0;
  virtual TqErr GetFrom(const char** from) = 0;
  /* The 16-byte channel header: u64 channel id, u32 session, u32 counter. */
  virtual TqErr GetChan(const uint8_t** chan) = 0;
  virtual TqErr GetType(uint32_t* type) = 0;
  virtual TqErr GetBody(const void** data, size_t* size) = 0;
  virtual TqErr GetRedirectAddress(const char** address) = 0;
  virtual TqErr GetDataInfo(const void** data, size_t* size) = 0;
  virtual TqErr GetRDI2(const void** data, size_t* size) = 0;
  virtual TqErr GetNullFields(const void** data, size_t* size) = 0;

 protected:
  ~IReplLLMsg() = default;
};

}  // namespace nm_TqReplClient

/* TqReplProcessMessage over any view of a received message (null: the idle tick); connection
   is the TQMQ_CONN_HANDLE as a pointer. C++ linkage. */
TQREPLCLIENT_API int TqReplProcessMessageInternal(void* connection,
                                                  nm_TqReplClient::IReplLLMsg* message);
#endif

#endif /* TQREPLCLIENT_H */
