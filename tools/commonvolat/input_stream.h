// The input datastreams of the volatility calculator: the six stream kinds with their fixed
// schemes, and CInputStream, one replication datastream with a DB storage.
//
// The INI names the streams: every key of the sections "opt_common_stream", "opt_info_stream",
// "fut_info_stream", "fut_common_stream", "volat_coeff_stream" and "position_stream" is one
// stream, the key its datastream name and the value its DB connection string (the text up to
// and including a first ';' is skipped). The replication client writes the received tables into
// that database; the calculators read them from there and see every record as it arrives (for
// FUT_COMMON and FUT_INFO also before it is stored: open flag 0x4000).
//
// A stream's life: NEW -> OPENED (the application's periodic pass opened it, or found it
// running) -> RECONNECTING (a failure notification, a failed record hand-over, a failed
// life-number change or a lost router connection: the datastream is closed at once) -> OPENED
// at the next pass. Close-on-complete (notification 11) makes it CLOSING; the next pass removes
// and frees it, and the last removal stops the program.
//
// A life-number change (notification 16) marks the stream; at the following SCHEME_IS_SET
// (notification 3) every table of the stream's database is truncated in one DB transaction and
// the server's life number is stored in the stream's scheme and in the process INI ("lifenumber"
// of "dbscheme:" plus the scheme's name), so that the next start opens with it.
//
// Log category "volat". Single thread: the application's main loop; the notification callback
// runs inside TqReplProcessMessage on that thread.
#pragma once

#include <cstdint>
#include <string>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqSys.h"
#include "tools/commonvolat/market_data.h"

namespace volat {

class CVolatApp;

enum InputStreamState : int32_t {
  NEW = 0,
  OPENED = 1,
  RECONNECTING = 2,
  CLOSING = 3,
};

// The tag of an INI section: the six stream sections have theirs, any other is NO_DATA (with a
// warning line naming the stream).
StreamTag tagOfSection(const char* section, const char* streamName);

// The fixed scheme of a stream kind (OptCommon, FutCommon, MISC, POS, FUTINFO, OPTINFO), built
// from its static INI-form description; the caller frees it. NO_DATA has none: 2.
TqErr buildInputScheme(StreamTag tag, TqDBScheme** out);

// The scheme of a stream section: the kind's scheme with the life number of its
// "dbscheme:<name>" section of the process INI set (when not 0). A section without a kind logs
// "no create sch fun for %s" and gives 2.
TqErr createStreamScheme(const char* section, TqDBScheme** out);

// The DB connection string of an INI value: the text after the first ';' when there is one,
// else the whole value.
std::string dbConnectStringOf(const char* value);

class CInputStream {
 public:
  // Takes over the datastream and the scheme reference (both freed with the stream).
  CInputStream(CVolatApp* app, TQMQ_CONN_HANDLE mq, TqReplStream* datastream, std::string name,
               uint32_t openFlags, TqDBScheme* scheme, std::string dbConnect, StreamTag tag);
  // Frees the own DB connection, the scheme and the datastream (which closes it when open).
  ~CInputStream();
  CInputStream(const CInputStream&) = delete;
  CInputStream& operator=(const CInputStream&) = delete;

  // Opens the datastream with the DB storage when the replication client has it closed, or
  // closes and reopens it when it reports an error; a running datastream is left alone.
  TqErr openIfNeeded();
  // RECONNECTING and CLOSING close the datastream at once; other states are only stored.
  void setState(InputStreamState state);
  InputStreamState state() const { return state_; }

  // A DB connection on the stream's database (the caller frees it) and the stream's scheme
  // (which stays the stream's). From SCHEME_SET on the storage's own connection; before, the
  // stream's own connection, opened on first need with every missing table created.
  TqErr getDbConnection(TqDBConnection** connection, TqDBScheme** scheme);

  // The callback of the replication client (user: the stream).
  static TqErr onReplNotify(TqDBRecord* record, size_t tableIndex, TqMessage* notification,
                            void* user);

  // At SCHEME_IS_SET after a life-number change: truncates the tables on the storage's
  // connection. Nothing to do without the mark.
  TqErr applyLifeNumChange();
  TqErr truncateCustomTables(TqDBConnection* connection);
  // Hands a received record to the calculators; the first failure is the result.
  TqErr processRecord(TqDBRecord* record, size_t tableIndex, bool preApply);

  const std::string& name() const { return name_; }
  const std::string& dbConnectString() const { return dbConnect_; }
  StreamTag tag() const { return tag_; }
  uint32_t openFlags() const { return flags_; }
  TqDBScheme* scheme() const { return scheme_; }
  TqReplStream* datastream() const { return datastream_; }
  bool lifeNumChanged() const { return lifeNumChanged_; }

 private:
  void onNotification(TqMessage* notification);
  TqErr openOwnConnection();

  CVolatApp* app_;
  TQMQ_CONN_HANDLE mq_;
  TqReplStream* datastream_;
  std::string name_;
  uint32_t flags_;
  TqDBScheme* scheme_;
  std::string dbConnect_;
  InputStreamState state_ = NEW;
  bool lifeNumChanged_ = false;
  StreamTag tag_;
  TqDBConnection* ownConnection_ = nullptr;
};

}  // namespace volat
