// A replication server stand-in for the client's tests: one datastream with one channel that
// answers OPEN and SCHEME with repl/shared's writers, serves a snapshot of the rows it was given
// in revision order with the server's default limits (DATA bodies up to 64 KiB, ACK asked every
// 256 KiB and awaited), then online changes; and lets a test send any message of its own.
//
// The stand-in speaks through a sink (repl/shared's IReplServerSink): answering a request,
// posting, and, for protocol 12, writing fast-link records. It is fed the client's messages with
// handle(). Its binding to a real router is MqServerStandIn (mq_server_stand_in.h); the client's
// in-process tests bind it to the client library directly. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TqSys.h"
#include "repl/shared/repl_codec.h"
#include "repl/shared/repl_s2c_writer.h"

namespace tqrepltest {

using Bytes = std::vector<uint8_t>;

// One row of a published table: the C form of each field (see repl/shared/repl_codec.h), its
// null flags, and whether it is deleted (act not 0).
struct StandInRow {
  std::vector<Bytes> values;
  std::vector<bool> nulls;
  bool deleted = false;
  int64_t revision() const;
};

// C forms of field values.
Bytes i8(int64_t v);
Bytes i4(int32_t v);
Bytes i2(int16_t v);
Bytes u1(uint8_t v);
Bytes f8(double v);
Bytes text(const std::string& s, size_t n);   // cN: the characters, NUL, N + 1 bytes
Bytes binary(const std::string& s, size_t n); // bN
Bytes blob(const std::string& s);             // zN: u32 length and the bytes
Bytes time(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
           uint8_t second, uint16_t msec);
// A live replicated row: id, rev, act 0, then the further fields.
StandInRow row(int64_t id, int64_t rev, std::vector<Bytes> further);

class ReplServerStandIn {
 public:
  // The published scheme (a reference is taken), the protocol version it speaks (10 or 12) and
  // the compression of its DATA bodies.
  ReplServerStandIn(nm_TqReplShared::IReplServerSink* sink, TqDBScheme* scheme, uint32_t version,
                    uint32_t compression);
  ~ReplServerStandIn();
  ReplServerStandIn(const ReplServerStandIn&) = delete;
  ReplServerStandIn& operator=(const ReplServerStandIn&) = delete;

  // Rows of the snapshot of a table (any order; served in revision order).
  void addRows(uint32_t table, std::vector<StandInRow> rows);

  // What OPEN and SCHEME are answered with: OPEN_FAIL_ANS with the code when it is not 0, the
  // version OPEN_ANS states (0: the stand-in's), the token; SCHEME_ANS's result.
  uint32_t openFailCode = 0;
  uint32_t answerVersion = 0;
  std::string token;
  uint32_t schemeResult = 0;
  // Limits of the snapshot.
  size_t dataLimit = 64 * 1024;
  size_t ackEvery = 256 * 1024;
  // Whether requests are answered at once (false: the test sends what it wants).
  bool serveSnapshot = true;

  // Handles one message of the client (Tq_Category "Tq_Replication_C2S").
  void handle(TqMessage* msg);

  // One DATA of online changes with the rows of one table.
  void postOnline(uint32_t table, std::vector<StandInRow> rows);
  // A DATA built by the test: body records of the tables given (each table's rows, entries with
  // end-of-table as given), flags and compression as given.
  struct TablePart {
    uint32_t table;
    std::vector<StandInRow> rows;
    bool endOfTable = true;
    int64_t reached = 0;  // 0: the largest revision of the rows
  };
  void postData(const std::vector<TablePart>& parts, uint32_t flags, uint32_t compression);
  // The fields of such a DATA, without sending it.
  void composeData(const std::vector<TablePart>& parts, uint32_t flags, uint32_t compression,
                   Bytes* dataInfo, Bytes* rdi2, Bytes* nullFields, Bytes* body);

  nm_TqReplShared::ReplS2CWriter& writer() { return writer_; }
  nm_TqReplShared::ReplChannelState& channel() { return channel_; }

  // What the client sent, by type, in order; the revisions of its last COMBINE or ACK; its
  // filters of SCHEME; the last CLOSE's reason.
  std::vector<uint32_t> received;
  std::vector<int64_t> lastRevisions;
  uint32_t lastFlags = 0;
  Bytes lastFilter;
  bool hadFilter = false;
  uint32_t closeReason = UINT32_MAX;
  size_t dataSent = 0;

 private:
  void onOpen(TqMessage* msg);
  void onScheme(TqMessage* msg);
  void onRequest(TqMessage* msg, bool online);
  void continueSnapshot();

  nm_TqReplShared::ReplS2CWriter writer_;
  nm_TqReplShared::ReplChannelState channel_;
  TqDBScheme* scheme_ = nullptr;
  uint32_t compression_;
  std::vector<std::vector<nm_TqReplShared::FieldCodec>> codecs_;
  std::vector<std::vector<StandInRow>> rows_;
  // The snapshot in progress: per table the position of the next row to send.
  bool snapshotting_ = false;
  bool waitingAck_ = false;
  std::vector<size_t> next_;
  std::vector<int64_t> from_;
};

}  // namespace tqrepltest
