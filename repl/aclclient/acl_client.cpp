/*
 * Keeps a replication datastream on the ACL table and turns its notifications into host callbacks
 * that carry each listed stream's ACL. Create makes the datastream, Open stores the host's
 * arguments, opens the datastream with the ACL scheme and filters it to the node's rows, and Close
 * and Free take it down; state_ moves between null, created, opened, online and error along the
 * way. OnCallback is the datastream's way in: on a table-valid or data-end notification, query
 * reads each stream's ACL with findStreamACL and passes it to the host. OnCallback counts nesting
 * in depth_, so a Free made inside a host callback only sets freePending_, and the object is
 * deleted when the outermost call returns.
 */
#include "repl/aclclient/acl_client.h"

#include <cstring>
#include <new>

#include "TqReplClient.h"
#include "common/sql_names.h"
#include "repl/shared/acl_scheme.h"
#include "repl/shared/db_holders.h"
#include "repl/shared/repl_db_utils.h"

namespace nm_TqACLReplClient {

namespace {

using nm_TqReplShared::ConnectionHolder;
using nm_TqReplShared::SelectedRows;
using nm_TqReplShared::TableHolder;

constexpr size_t kMaxAclSize = 131072;
constexpr size_t kConditionSize = 1024;  // the row condition's buffer, NUL included

// Scoped releases of the parser and ACL handles; each frees only what was set.
struct ParserHold {
  ITqSysParser* p = nullptr;
  ~ParserHold() {
    if (p) TqSysFreeParser(p);
  }
};
struct AclHold {
  TqACL* p = nullptr;
  ~AclHold() {
    if (p) TqACLFree(p);
  }
  TqACL* release() {
    TqACL* a = p;
    p = nullptr;
    return a;
  }
};

// A text between double quotes of the filter language, '"' and '\' escaped.
std::string filterString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The ACL of a row's "ACL" field.
TqErr aclFromRow(TqDBRecord* row, TqACL** out) {
  // size goes in as this buffer's capacity and comes back as the field's length, which then bounds
  // the parser's input.
  std::vector<uint8_t> block(kMaxAclSize);
  size_t size = block.size();
  if (TqErr e = TqDBGetField(row, "ACL", block.data(), &size)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "DBGetField 'acl' from recv rec failed");
    return e;
  }
  ParserHold parser;
  TqSysCreateBinaryParser(&parser.p);
  if (!parser.p) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, kLog, "CreateBinaryParser failed");
    return TQERR_COMMON_NO_MEMORY;
  }
  if (TqErr e = TqSysInitParser(parser.p, block.data(), size)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "SysInitParser failed");
    return e;
  }
  if (TqErr e = TqACLCreateFromBlock(out, parser.p)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "TqACLCreateFromBlock failed");
    return e;
  }
  return 0;
}

}  // namespace

const char* stateName(int32_t state) {
  static const char* const kNames[] = {"state_null", "state_created", "state_opened",
                                       "state_online", "state_error"};
  return state >= 0 && state <= kStateError ? kNames[state] : "state_unknown";
}

std::vector<std::string> splitStreams(const char* list) {
  std::vector<std::string> out;
  std::string piece;
  // Walks up to and including the NUL; each ';' or the end closes a piece, and empty pieces are
  // dropped. Example: "A;;B" gives A and B, and ";" gives nothing.
  for (const char* p = list;; ++p) {
    if (*p == ';' || *p == '\0') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
      if (*p == '\0') break;
    } else {
      piece += *p;
    }
  }
  return out;
}

std::string buildFilterText(const std::string& node, const std::vector<std::string>& streams) {
  if (streams.empty()) return std::string();
  std::vector<std::string> names = streams;
  bool star = false;
  for (const std::string& s : names) star = star || s == "*";
  // The "*" rows are always selected, and "*" is added only when the list lacks it. Example: {A,B}
  // becomes A, B, *.
  if (!star) names.push_back("*");
  std::string condition;
  // A single name is possible only when the list was just "*". Two or more names become "or "
  // followed by one parenthesised equality for each name.
  if (names.size() == 1) {
    condition = "=(field rec stream) " + filterString(names[0]);
  } else {
    condition = "or ";
    for (const std::string& s : names) condition += "(=(field rec stream) " + filterString(s) + ")";
  }
  return "(if\t(and\t\t(=(field rec server) " + filterString(node) + ")       (" + condition +
         ")   )(set res 1)(set res 0))";
}

TqErr findStreamACL(TqDBConnection* db, TqDBTable* table, const std::string& node,
                    const std::string& stream, TqACL** out) {
  // Matches the node's rows for this stream or for "*". Each value goes through tq::sqlLiteral, so
  // a name such as Q'x stays one literal.
  std::string condition = "(\"server\" = " + tq::sqlLiteral(node) + ") AND ( (\"stream\" = " +
                          tq::sqlLiteral(stream) + ") OR (\"stream\" = '*') )";
  // The condition is refused rather than cut short, and *out is left untouched; the limit counts
  // the NUL.
  if (condition.size() >= kConditionSize) {
    TQLOG_GATED(TqLogErrorEx, kLog, "acl row condition too long; stream %s", stream.c_str());
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  SelectedRows rows;
  // Newest revision first, so the first row seen of each kind is the current one.
  if (TqErr e = rows.open(db, table, condition.c_str(), "rev DESC")) return e;
  AclHold common, specific;
  bool commonDone = false, specificDone = false;
  TqDBRecord* row = nullptr;
  TqErr e = 0;
  // Stops once a stream row has given an ACL, since it wins outright, once both kinds are decided,
  // or at the end of the rows; next() reports a read failure in e.
  while (!specific.p && !(commonDone && specificDone) && rows.next(&row, &e)) {
    int64_t act = 0;
    size_t size = sizeof act;
    // The act column is read by position: index 2 follows the table's id, rev, act order.
    if ((e = TqDBGetFieldByIndex(row, 2, &act, &size))) return e;
    char name[1024] = {0};
    size = sizeof name;
    if ((e = TqDBGetField(row, "stream", name, &size))) return e;
    bool isCommon = std::strcmp(name, "*") == 0;
    bool& done = isCommon ? commonDone : specificDone;
    // Only the newest row of each kind counts, because done is set even when act is non-zero.
    // Example: for A, the rows rev 3 (A, act 5), rev 2 (*, act 0) and rev 1 (A, act 0) give the
    // "*" ACL, and rev 1 is never read.
    if (done) continue;
    done = true;
    if (act != 0) {
      TQLOG_GATED(TqLogWarningEx, kLog, isCommon ? "there is common server acl with act != 0"
                                                 : "there is stream-specific server acl with act != 0");
      continue;
    }
    if ((e = aclFromRow(row, isCommon ? &common.p : &specific.p))) return e;
    if (isCommon)
      TQLOG_GATED(TqLogInfoEx, kLog, "we've got common server acl for stream %s", stream.c_str());
    else
      TQLOG_GATED(TqLogInfoEx, kLog, "we've got stream-specific acl for stream %s", stream.c_str());
  }
  if (e != 0) return e;
  // A stream row's ACL beats the "*" one; the ACL that is not released is freed by its AclHold.
  if (specific.p) {
    *out = specific.release();
  } else if (common.p) {
    *out = common.release();
  } else {
    // With no usable row, a freshly created ACL is returned, and it grants nobody anything.
    if (TqErr e = TqACLCreate(out)) return e;
    TQLOG_GATED(TqLogInfoEx, kLog, "No acl for stream %s;Deny All", stream.c_str());
  }
  return 0;
}

// ------------------------------------------------------------------------------------ object

CReplACLClient::~CReplACLClient() {
  if (stream_) TqReplFreeDatastream(stream_);
}

void CReplACLClient::setState(int32_t next) {
  TQLOG_GATED(TqLogInfoEx, kLog, "State %s --> %s", stateName(state_), stateName(next));
  state_ = next;
}

TqErr CReplACLClient::Create() {
  if (TqErr e = TqReplCreateDatastream(&stream_)) return e;
  setState(kStateCreated);
  return 0;
}

TqErr CReplACLClient::GetScheme(TqDBScheme** out) {
  return nm_TqReplShared::createAclScheme("svr_acl", tableName(), false, out);
}

TqErr CReplACLClient::nodeName(std::string* out) {
  char node[257] = {0};
  size_t size = sizeof node;
  if (TqErr e = TqMQGetNodeName(conn_, node, &size)) return e;
  out->assign(node);
  return 0;
}

TqErr CReplACLClient::setFilter() {
  std::string node;
  if (TqErr e = nodeName(&node)) return e;
  std::string text = buildFilterText(node, streams_);
  // An empty stream list sets no filter, and the datastream is left unfiltered.
  if (text.empty()) return 0;
  const size_t index = 0;
  const char* source = text.c_str();
  // One filter, for table index 0, given as filter-language source.
  return TqReplSetFilter(stream_, 1, &index, &source);
}

TqErr CReplACLClient::Open(TQMQ_CONN_HANDLE conn, const char* streams, const char* dbConnect,
                           TqDBConnection* db, TqReplACLCallback callback, void* user) {
  if (!callback || !conn || !streams || !dbConnect) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Only the created state goes on. Null needs Create first; opened, online and error need Close
  // first.
  switch (state_) {
    case kStateNull:
      TQLOG_GATED(TqLogErrorEx, kLog, "You should call Create before Open");
      return TQERR_COMMON_WRONG_ARGUMENTS;
    case kStateOpened:
    case kStateOnline:
      TQLOG_GATED(TqLogWarningEx, kLog, "Calling Open  in opened state.You need to close before");
      return TQERR_COMMON_ALREADY_DEFINED;
    case kStateError:
      TQLOG_GATED(TqLogWarningEx, kLog, "Calling Open  in error state.You need to close before");
      return TQERR_COMMON_INTERNAL_ERROR;
    default:
      break;
  }
  // The arguments are stored before the open is tried, so a failed Open still leaves callback_ and
  // the stream list in place.
  dbConnect_ = dbConnect;
  conn_ = conn;
  db_ = db;
  callback_ = callback;
  user_ = user;
  streams_ = splitStreams(streams);
  TqDBScheme* scheme = nullptr;
  if (TqErr e = GetScheme(&scheme)) return e;
  std::string name = streamName();
  const uint32_t flags = TQREPL_OPEN_ONLINE | TQREPL_OPEN_DELETE_DELETED;
  // With a host connection, the datastream uses it; otherwise it opens the storage from the
  // connection string. Either way, OnCallback gets this object as user.
  TqErr e = db ? TqReplOpenDatastreamDBConn(stream_, conn, name.c_str(), flags, db, &OnCallback,
                                            this, scheme)
               : TqReplOpenDatastreamDB(stream_, conn, name.c_str(), flags, dbConnect, &OnCallback,
                                        this, scheme);
  if (e == 0) {
    e = setFilter();
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Set filter failed.Couldn't open");
      // A datastream that opened but could not take its filter is closed again, and the state
      // stays created.
      TqReplCloseDatastream(stream_);
    }
  }
  TqSchemeFreeScheme(scheme);
  if (e != 0) return e;
  setState(kStateOpened);
  return 0;
}

TqErr CReplACLClient::Close() {
  if (state_ == kStateNull || state_ == kStateCreated) return 0;
  int32_t streamState = 0;
  if (TqErr e = TqReplGetDatastreamState(stream_, &streamState)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, " Could'nt get datastream state");
    return e;
  }
  // Only a datastream not yet closed is closed. Either way the object returns to created, from
  // which Open works again.
  if (streamState != TQREPL_STATE_CLOSED) {
    if (TqErr e = TqReplCloseDatastream(stream_)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, " Could'n close datastream");
      return e;
    }
  }
  setState(kStateCreated);
  return 0;
}

TqErr CReplACLClient::Free() {
  TqErr result = 0;
  if (state_ != kStateNull) {
    // Close's result is ignored, so the datastream is released even when closing fails; Free
    // returns only the release result.
    if (state_ == kStateOpened || state_ == kStateOnline || state_ == kStateError) Close();
    result = TqReplFreeDatastream(stream_);
    stream_ = nullptr;
    setState(kStateNull);
  }
  // Inside a callback (depth_ > 0), deletion waits for OnCallback. Otherwise the object is gone
  // here, and the caller must not touch it again.
  if (depth_ > 0) freePending_ = true;
  else delete this;
  return result;
}

TqErr CReplACLClient::TableState() {
  switch (state_) {
    case kStateOnline:
      return TQREPLACL_TBL_VALID;
    case kStateNull:
    case kStateCreated:
    case kStateOpened:
      return TQREPLACL_TBL_INVALID;
    case kStateError:
      return TQREPLACL_TBL_ERROR;
    default:
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog, "GetAclTblState()");
      return TQREPLACL_TBL_INVALID;
  }
}

namespace {

// Copies a name into a host buffer: 7 with the needed size when it does not fit.
TqErr copyName(const std::string& name, char* buffer, size_t* size) {
  // need counts the NUL. Example: "ReplBLTSRights" (14 characters) with *size 14 gives need 15, so
  // the buffer gets "" and *size becomes 15. With *size 0, nothing is written.
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t need = name.size() + 1;
  if (*size < need) {
    if (*size >= 1) buffer[0] = '\0';
    *size = need;
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, name.c_str(), need);
  *size = need;
  return 0;
}

}  // namespace

TqErr CReplACLClient::GetParameters(char* stream, size_t* streamSize, char* table,
                                    size_t* tableSize) {
  // A null buffer skips its part without looking at its size. A failing stream part returns before
  // the table part is touched.
  if (stream)
    if (TqErr e = copyName(streamName(), stream, streamSize)) return e;
  if (table)
    if (TqErr e = copyName(tableName(), table, tableSize)) return e;
  return 0;
}

void CReplACLClient::SetParameters(const char* stream, const char* table) {
  // A null argument leaves its name as it is; an empty one brings back the default through
  // streamName() or tableName().
  if (table) {
    tableName_ = table;
    TQLOG_GATED(TqLogInfoEx, kLog, " acl tbl name set to %s", table);
  }
  if (stream) {
    streamName_ = stream;
    TQLOG_GATED(TqLogInfoEx, kLog, " acl stream name set to %s", stream);
  }
}

// --------------------------------------------------------------------------- notifications

TqErr CReplACLClient::OnCallback(TqDBRecord* record, size_t, TqMessage* notification, void* user) {
  CReplACLClient* self = static_cast<CReplACLClient*>(user);
  if (!self) return 0;
  // depth_ is raised before any host callback can run, so a Free made inside one only sets
  // freePending_.
  ++self->depth_;
  if (record) {
    // A replicated row is only checked and logged; the ACLs are read on notifications.
    self->checkRecord(record);
  } else if (notification) {
    uint32_t code = 0;
    TqErr e = TqMsgCopyFieldUINT32(notification, "Tq_Type", &code);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Couldn't get notif code");
    } else {
      self->onNotification(code);
    }
  }
  // The outermost return of a freed object deletes it, and self is not used after this.
  if (--self->depth_ == 0 && self->freePending_) delete self;
  return 0;
}

void CReplACLClient::callback(uint32_t code, const char* stream, TqACL* acl) {
  if (callback_) callback_(code, stream, acl, user_);
}

void CReplACLClient::queryFailed(TqErr e) {
  // After a Free inside the query's callbacks, the object only waits for deletion: there is no
  // state change and no error callback.
  if (freePending_) return;  // freed by the host inside the failing round
  TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Query to acl table failed.");
  setState(kStateError);
  callback(TQREPLACL_ERROR, nullptr, nullptr);
}

void CReplACLClient::onNotification(uint32_t code) {
  // Taken before any setState below, so each case sees the state the notification arrived in.
  const int online = state_ == kStateOnline ? 1 : 0;
  switch (code) {
    case 1:
    case 3:
    case 13:
    case 17:
    case 18:
      break;
    case 5:
      TQLOG_GATED(TqLogInfoEx, kLog, " Notif %d recv; table valid", static_cast<int>(code));
      // Set online before the query, so a failing query moves on to error: state 4 and callback
      // TQREPLACL_ERROR.
      setState(kStateOnline);
      if (TqErr e = query(TQREPLACL_TABLE_VALID)) queryFailed(e);
      break;
    case 7:
      TQLOG_GATED(TqLogInfoEx, kLog, " Notif %d recv; restart required", static_cast<int>(code));
      setState(kStateCreated);
      callback(TQREPLACL_RESTART, nullptr, nullptr);
      break;
    case 2:
    case 4:
    case 8:
    case 9:
    case 10:
      TQLOG_GATED(TqLogInfoEx, kLog, " Notif %d recv; restart required", static_cast<int>(code));
      // Only an online client falls back to opened, but the restart callback is sent in every
      // state.
      if (online) setState(kStateOpened);
      callback(TQREPLACL_RESTART, nullptr, nullptr);
      break;
    case 11:
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                  " CLOSE_ON_COMPLETE receivied");
      setState(kStateError);
      callback(TQREPLACL_ERROR, nullptr, nullptr);
      break;
    case 12:
    case 16:
      TQLOG_GATED(TqLogInfoEx, kLog, " Notif %d recv; online(%d); table invalid",
                  static_cast<int>(code), online);
      // The table-invalid callback is sent only on leaving online, not while opened or created.
      if (online) {
        setState(kStateOpened);
        callback(TQREPLACL_TABLE_INVALID, nullptr, nullptr);
      }
      break;
    case 14:
      TQLOG_GATED(TqLogInfoEx, kLog, "Notif %d recv; online(%d); data end", static_cast<int>(code),
                  online);
      // Changes are read back only while online; before that, code 5's query sends the first full
      // set.
      if (online)
        if (TqErr e = query(TQREPLACL_CHANGED)) queryFailed(e);
      break;
    case 15:
      TQLOG_GATED(TqLogInfoEx, kLog, " Notif %d recv; online(%d); table invalid",
                  static_cast<int>(code), online);
      if (online) {
        TQLOG_GATED(TqLogInfoEx, kLog, " CLEAR_DELETED recv when online ");
        if (TqErr e = query(TQREPLACL_CHANGED)) queryFailed(e);
      }
      break;
    default:
      TQLOG_GATED(TqLogWarningEx, kLog, "Unknown  notif recv; notif %u", code);
      break;
  }
}

void CReplACLClient::checkRecord(TqDBRecord* record) {
  int64_t act = 0;
  char stream[65] = {0};   // c64
  char server[257] = {0};  // c256
  std::string node;
  size_t size = sizeof act;
  TqErr e = TqDBGetField(record, "act", &act, &size);
  if (e == 0) {
    size = sizeof stream;
    e = TqDBGetField(record, "stream", stream, &size);
  }
  if (e == 0) {
    size = sizeof server;
    e = TqDBGetField(record, "server", server, &size);
  }
  if (e == 0) e = nodeName(&node);
  if (e != 0) {
    TQLOG_GATED(TqLogWarningEx, kLog, "Couldn't check recv record");
    return;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, " recv rec for stream %s and act %d", stream,
              static_cast<int>(act));
  // Diagnostic only: a row outside "*" and the stream list, or a row for another server, is warned
  // about and never rejected.
  bool listed = std::strcmp(stream, "*") == 0;
  for (const std::string& s : streams_) listed = listed || s == stream;
  if (!listed)
    TQLOG_GATED(TqLogWarningEx, kLog, "warning because filtering: rec with stream %s recv", stream);
  if (node != server)
    TQLOG_GATED(TqLogWarningEx, kLog,
                "warning because filtering: rec with  server %s recv, our node is %s", server,
                node.c_str());
}

TqErr CReplACLClient::query(uint32_t code) {
  ConnectionHolder db;
  if (TqErr e = TqReplGetDBConnection(stream_, &db.connection)) return e;
  TableHolder table;
  if (TqErr e = TqDBOpenTableByName(db.connection, tableName().c_str(), &table.table)) return e;
  std::string node;
  if (TqErr e = nodeName(&node)) return e;
  struct Found {
    std::string stream;
    TqACL* acl;
  };
  std::vector<Found> found;
  TqErr e = 0;
  // Every stream's ACL is read before any callback, so one failing stream gives the caller an
  // error and the host no partial round.
  for (const std::string& stream : streams_) {
    TqACL* acl = nullptr;
    if ((e = findStreamACL(db.connection, table.table, node, stream, &acl))) break;
    found.push_back({stream, acl});
  }
  if (e == 0) {
    const int32_t before = state_;
    for (const Found& f : found) {
      callback(code, f.stream.c_str(), f.acl);
      if (state_ != before || freePending_) {
        TQLOG_GATED(TqLogWarningEx, kLog, "state changes in user callback function");
        // The round stops once the object is freed or closed. Other state changes only log a
        // warning, and the remaining streams are still sent.
        if (freePending_ || state_ == kStateNull || state_ == kStateCreated) break;
      }
    }
  }
  // Each ACL is freed after the round, so the host may use it only during its callback.
  for (const Found& f : found) TqACLFree(f.acl);
  return e;
}

}  // namespace nm_TqACLReplClient
