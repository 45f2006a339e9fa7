// The guaranteed-delivery store: the messages in flight and the identifiers already handled,
// kept in a database reached through the DB library (any TqDB driver; by default the embedded
// SQLite3 driver on the file "TqMQGrnt3.db").
//
// Scheme "Tq_grnt" (built from the static description in grnt_store.cpp), version 12:
//
//   grnt_db_ver     ver u4                               one row: the store version
//   grnt_msg        grnt_id u8 (unique), msg_state u1,   one row per message in flight
//                   addr_from c255, addr_to c255,
//                   block_size u4, expire_moment t,
//                   repeat_period u4, msg_flags u4,
//                   llmsg_flags u4 (always 0)
//   grnt_msg_block  grnt_id u8, part_num u4,             the message block in parts
//                   block_part b4096                     (unique on grnt_id, part_num)
//   grnt_msg_dup    grnt_id u8 (unique), expire_moment t identifiers that are done ("DUPS"),
//                                                        purged after expire_moment
//
// A block of n bytes is ceil(n / 4096) rows of grnt_msg_block numbered 0, 1, ... in order;
// every part but the last holds 4096 bytes, the last the rest; an empty block has no parts.
// A message row and its parts are always written in one transaction. Times are local times.
//
// Threads: one owner (the module, under its lock) uses the store at a time; transactions never
// overlap. Every failure is logged under "mqgrnt" with its code and returned.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "TqDB.h"
#include "TqSys.h"

namespace NS_RouterGRNT {

constexpr uint32_t kStoreVersion = 12;
constexpr uint32_t kBlockPartSize = 4096;
constexpr uint32_t kDupsKeepSeconds = 5184000;  // 60 days
constexpr TqErr kErrGrntNotExists = 0x601B;     // MQ:GRNT_NOT_EXISTS
constexpr TqErr kErrDbEof = 0x8006;             // DB:EOF

// The image of one "grnt_msg" row.
struct DbRec_Grnt_msg {
  uint64_t grnt_id = 0;
  uint8_t msg_state = 0;
  char addr_from[256] = {};
  char addr_to[256] = {};
  uint32_t block_size = 0;
  TqTIME expire_moment = {};
  uint32_t repeat_period = 0;
  uint32_t msg_flags = 0;
  uint32_t llmsg_flags = 0;
};

// Scheme "Tq_grnt" from its static description.
TqErr createGrntScheme(TqDBScheme** out);

class CGrntStore {
 public:
  CGrntStore() = default;
  ~CGrntStore() { Close(); }
  CGrntStore(const CGrntStore&) = delete;
  CGrntStore& operator=(const CGrntStore&) = delete;

  // Starts the DB library, opens the connection and checks the version table. The table
  // missing: the tables are created. A version table without a row or with another version:
  // with startOnly MQ:GRNT_NOT_EXISTS and the store is left as it is, else the tables are
  // dropped and created anew (*recreated). An error while looking for or reading the version
  // table is returned and the store is left as it is. A connection that cannot be opened gives
  // MQ:GRNT_NOT_EXISTS with startOnly (no log line). existingFile names the store's file when
  // it was there before the connection opened it: such a file without the version table is
  // not taken as a new store but refused with DB:WRONG_DB_SCHEME and a line naming it. On any
  // error nothing stays open.
  TqErr Open(const char* connectString, TqDBScheme* scheme, bool startOnly, bool* recreated,
             const char* existingFile = nullptr);
  // Opens the tables 1, 2 and 3 of the scheme.
  TqErr OpenTables(TqDBScheme* scheme);
  // Closes the tables and the connection and stops the DB library once.
  void Close();
  bool IsOpen() const { return connection_ != nullptr; }

  // Inserts the row and the parts of its block in one transaction.
  TqErr Insert(const DbRec_Grnt_msg& row, const void* block);
  // Puts the block of the message back together. *damaged (with 3) when parts are missing or
  // the parts add up to another size; other errors leave it clear.
  TqErr LoadBlock(const DbRec_Grnt_msg& row, std::vector<uint8_t>* block, bool* damaged);
  TqErr DeleteBlock(const DbRec_Grnt_msg& row);
  TqErr DeleteRow(const DbRec_Grnt_msg& row);
  TqErr UpdateState(const DbRec_Grnt_msg& row, uint8_t state);
  // Deletes the row and writes its id to DUPS, in the caller's transaction or in one of its own.
  TqErr MoveToDups(const DbRec_Grnt_msg& row, bool inTransaction);
  TqErr InDups(uint64_t grntId, bool* found);
  // Deletes the DUPS rows whose expire_moment lies before now's second.
  TqErr PurgeDups(const TqTIME& now);
  // Calls visit for every row of grnt_msg; a non-zero result of visit ends the walk with it.
  TqErr ForEachMessage(const std::function<TqErr(const DbRec_Grnt_msg&)>& visit);

  // Begin, commit, and a rollback when the guard ends with the transaction still open.
  class Transaction {
   public:
    explicit Transaction(CGrntStore& store) : store_(store) {}
    ~Transaction();
    TqErr Begin();
    TqErr Commit();

   private:
    CGrntStore& store_;
    bool open_ = false;
  };

  TqDBConnection* connection() const { return connection_; }

 private:
  TqErr createTables(TqDBScheme* scheme);
  TqErr dropIfExists(TqDBTableScheme* table);
  TqErr readVersion(TqDBScheme* scheme, uint32_t* version);
  TqErr whereFor(uint64_t grntId, TqDBClausePart** where);
  TqErr insertParts(const DbRec_Grnt_msg& row, const uint8_t* block);

  TqDBConnection* connection_ = nullptr;
  bool started_ = false;              // TqDBStartup done, TqDBCleanup owed
  TqDBTable* tables_[3] = {};         // grnt_msg, grnt_msg_block, grnt_msg_dup
};

// "...;grnt_id 0x..;addr_to '..';addr_from '..';state N" tails of the log lines.
#define GRNT_MSG_TAIL ";grnt_id 0x%I64X;addr_to '%s';addr_from '%s';state %u"
#define GRNT_MSG_ARGS(row)                                                           \
  static_cast<unsigned long long>((row).grnt_id), (row).addr_to, (row).addr_from,   \
      static_cast<unsigned>((row).msg_state)

}  // namespace NS_RouterGRNT
