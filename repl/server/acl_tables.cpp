// The server's ACL: set directly, or loaded from the rows of a replicated svr_ACL table (in a
// database or a table-library table) for the server's node and stream. A row of stream "*"
// holds the node's common ACL, a row of the stream's name the stream-specific one; of each
// kind only the newest row counts, and a newest row that is deleted leaves that kind absent.
// The stream-specific ACL wins; with neither the server has no ACL and the OPEN check lets
// every node in. A load builds its ACL aside and installs it only when the whole load
// succeeded, so a failure keeps the ACL that was in force.
#include <cstring>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "common/sql_names.h"
#include "TqSysExt.h"
#include "TqTbl.h"
#include "repl/shared/db_holders.h"
#include "repl/server/repl_server.h"
#include "repl/server/server_library.h"
#include "repl/server/tbl_rows.h"
#include "repl/shared/acl_scheme.h"
#include "repl/shared/repl_db_utils.h"

using nm_TqReplServer::CReplServer;
using nm_TqReplServer::kLog;
using nm_TqReplServer::runLocked;

namespace nm_TqReplServer {

namespace {


constexpr size_t kMaxAclSize = 131072;     // TQREPL_MAX_ACL_SIZE
constexpr size_t kAclConditionSize = 1024;  // the row condition's buffer, NUL included
constexpr size_t kStreamFieldSize = 1024;

// Scheme svr_ACL: form 1 keeps the block in a fixed binary field, form 2 in a counted one.
TqErr aclScheme(TqDBScheme** out, bool counted) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return nm_TqReplShared::createAclScheme("svr_ACL", "ACL", counted, out);
}

// An ACL from the bytes of a compiled-ACL block (trailing bytes are not read).
TqErr aclFromBlock(const void* data, size_t size, TqACL** out) {
  ITqSysParser* parser = nullptr;
  TqSysCreateBinaryParser(&parser);
  if (!parser) return TQERR_COMMON_NO_MEMORY;
  TqErr e = TqSysInitParser(parser, data, size);
  if (e == 0) e = TqACLCreateFromBlock(out, parser);
  TqSysFreeParser(parser);
  return e;
}

// The state of one load: the newest row of each kind decides it.
class AclSearch {
 public:
  AclSearch(std::string node, std::string stream)
      : node_(std::move(node)), stream_(std::move(stream)) {}
  ~AclSearch() {
    if (common_) TqACLFree(common_);
    if (specific_) TqACLFree(specific_);
  }
  AclSearch(const AclSearch&) = delete;
  AclSearch& operator=(const AclSearch&) = delete;

  const std::string& node() const { return node_; }
  const std::string& stream() const { return stream_; }

  // Whether a row of this kind still counts (no row of the kind seen yet).
  bool wants(bool common) const {
    return common ? !common_ && !commonDeleted_ : !specific_ && !streamDeleted_;
  }
  // A deleted newest row of the kind.
  void deleted(bool common) {
    if (common) {
      TQLOG_GATED(TqLogWarningEx, kLog, "there is common server acl with act != 0");
      commonDeleted_ = true;
    } else {
      TQLOG_GATED(TqLogWarningEx, kLog, "there is stream-specific server acl with act != 0");
      streamDeleted_ = true;
    }
  }
  // The live newest row of the kind.
  TqErr found(bool common, const void* block, size_t size) {
    TqACL* acl = nullptr;
    if (TqErr e = aclFromBlock(block, size, &acl)) return e;
    if (common) {
      common_ = acl;
      TQLOG_GATED(TqLogInfoEx, kLog, "we've got common server acl for stream %s", stream_.c_str());
    } else {
      specific_ = acl;
      TQLOG_GATED(TqLogInfoEx, kLog, "we've got stream-specific acl for stream %s", stream_.c_str());
    }
    return 0;
  }
  bool done() const { return specific_ || (commonDeleted_ && streamDeleted_); }
  bool specific() const { return specific_ != nullptr; }
  // The winning ACL with its reference (null: none); the other one is released.
  TqACL* take() {
    TqACL* winner = specific_ ? specific_ : common_;
    if (specific_ && common_) TqACLFree(common_);
    specific_ = common_ = nullptr;
    return winner;
  }

 private:
  std::string node_;
  std::string stream_;
  TqACL* common_ = nullptr;
  TqACL* specific_ = nullptr;
  bool commonDeleted_ = false;
  bool streamDeleted_ = false;
};

// The router node name of the server's connection.
TqErr nodeNameOf(CReplServer* server, std::string* out) {
  char node[257] = {0};
  size_t size = sizeof node;
  if (TqErr e = TqMQGetNodeName(server->connection(), node, &size)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "can't get node name");
    return e;
  }
  out->assign(node);
  return 0;
}

bool aclBound(CReplServer* server) { return server->connection() && server->bound(); }

TqErr loadFromDb(CReplServer* server, TqDBConnection* db, TqDBTable* table) {
  if (!aclBound(server)) return TQERR_REPL_WRONG_STATE;
  std::string node;
  if (TqErr e = nodeNameOf(server, &node)) return e;
  AclSearch search(node, server->streamName());
  std::string condition = "(\"server\" = " + tq::sqlLiteral(node) +
                          ") AND ( (\"stream\" = '*') OR (\"stream\" = " +
                          tq::sqlLiteral(search.stream()) + ") )";
  if (condition.size() >= kAclConditionSize) {
    TQLOG_GATED(TqLogErrorEx, kLog, "ACL row condition too long; server %s, stream name %s",
                node.c_str(), search.stream().c_str());
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  nm_TqReplShared::SelectedRows rows;
  if (TqErr e = rows.open(db, table, condition.c_str(), "rev DESC")) return e;
  std::vector<uint8_t> block(kMaxAclSize);
  TqDBRecord* row = nullptr;
  TqErr e = 0;
  while (!search.done() && rows.next(&row, &e)) {
    int64_t act = 0;
    size_t size = sizeof act;
    if ((e = TqDBGetFieldByIndex(row, 2, &act, &size))) return e;
    char stream[kStreamFieldSize] = {0};
    size = sizeof stream;
    if ((e = TqDBGetField(row, "stream", stream, &size))) return e;
    bool common = std::strcmp(stream, "*") == 0;
    if (!common && search.stream() != stream) continue;  // the condition admits no other
    if (!search.wants(common)) continue;
    if (act != 0) {
      search.deleted(common);
      continue;
    }
    size = block.size();
    if ((e = TqDBGetField(row, "ACL", block.data(), &size))) return e;
    if ((e = search.found(common, block.data(), size))) return e;
    int64_t id = 0, rev = 0;
    size = sizeof id;
    TqErr ie = TqDBGetFieldByIndex(row, 0, &id, &size);
    if (ie != 0)
      TQLOG_GATED(TqLogErrorWithCodeEx, ie, kLog, "can't get acl record id field for trace");
    size = sizeof rev;
    TqErr re = TqDBGetFieldByIndex(row, 1, &rev, &size);
    if (re != 0)
      TQLOG_GATED(TqLogErrorWithCodeEx, re, kLog, "can't get rev acl record field for trace");
    if (ie == 0 && re == 0)
      TQLOG_GATED(TqLogInfoEx, kLog, "ACL record id %I64d, rev %I64d", id, rev);
  }
  if (e != 0) return e;
  TqACL* acl = search.take();
  if (acl)
    TQLOG_GATED(TqLogInfoEx, kLog, "ACL was set; server %s, stream name %s", node.c_str(),
                search.stream().c_str());
  else
    TQLOG_GATED(TqLogInfoEx, kLog, "There is no ACL for server %s and stream %s", node.c_str(),
                search.stream().c_str());
  server->InstallACL(acl);
  return 0;
}

TqErr loadFromIsam(CReplServer* server, TqTblTable* table) {
  if (!aclBound(server)) return TQERR_REPL_WRONG_STATE;
  AclSearch search(server->nodeName(), server->streamName());
  std::vector<uint8_t> block(kMaxAclSize + 8);  // a counted field reads with its length word
  TqErr e = walkNewestFirst(table, [&](TqDBRecord* row) -> TqErr {
    char server[257] = {0};
    char stream[65] = {0};
    int64_t act = 0;
    size_t size = sizeof server;
    TqErr e = TqRecordGetField(row, "server", server, &size);
    if (e == 0) {
      size = sizeof stream;
      e = TqRecordGetField(row, "stream", stream, &size);
    }
    if (e == 0) {
      size = sizeof act;
      e = TqRecordGetFieldByIndex(row, 2, &act, &size);
    }
    if (e != 0) return e;
    if (search.node() != server) return 0;
    bool common = std::strcmp(stream, "*") == 0;
    if (!common && search.stream() != stream) return 0;
    if (!search.wants(common)) return 0;
    if (act != 0) {
      search.deleted(common);
    } else {
      size = block.size();
      if ((e = TqRecordGetField(row, "ACL", block.data(), &size))) return e;
      if ((e = search.found(common, block.data(), size))) return e;
    }
    return search.done() ? TQERR_COMMON_CANCEL_ENUM : 0;
  });
  if (e != 0) return e;
  const char* node = search.node().c_str();
  const char* stream = search.stream().c_str();
  const bool specific = search.specific();
  TqACL* acl = search.take();
  if (specific)
    TQLOG_GATED(TqLogInfoEx, kLog, "ACL was set (stream-specific); server %s, stream name %s",
                node, stream);
  else if (acl)
    TQLOG_GATED(TqLogInfoEx, kLog, "ACL was set (common-server); server %s, stream name %s",
                node, stream);
  else
    TQLOG_GATED(TqLogInfoEx, kLog, "No acl for stream; server %s, stream name %s", node, stream);
  server->InstallACL(acl);
  return 0;
}

}  // namespace

void CReplServer::InstallACL(TqACL* acl) {
  if (acl_) TqACLFree(acl_);
  acl_ = acl;
  natives_.AnnounceACL(acl_);
}

}  // namespace nm_TqReplServer

extern "C" {

TQREPLSERVER_API TqErr TqReplServerGetACLTableScheme(TqDBScheme** out) {
  return nm_TqReplServer::aclScheme(out, false);
}

TQREPLSERVER_API TqErr TqReplServerGetACLTableScheme2(TqDBScheme** out) {
  return nm_TqReplServer::aclScheme(out, true);
}

TQREPLSERVER_API TqErr TqReplServerSetACL(TqReplServerHandle server, TqACL* acl) {
  if (!server || !acl) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    if (!nm_TqReplServer::aclBound(server)) return TQERR_REPL_WRONG_STATE;
    TqACL* copy = nullptr;
    if (TqErr e = TqACLCopyACL(&copy, acl)) return e;
    server->InstallACL(copy);
    std::string node;
    if (TqErr e = nm_TqReplServer::nodeNameOf(server, &node)) return e;
    TQLOG_GATED(TqLogInfoEx, kLog, "ACL was set; server %s, stream name %s", node.c_str(),
                server->streamName().c_str());
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerSetACLFromTable(TqReplServerHandle server, TqDBConnection* db,
                                                   TqDBTable* table) {
  if (!server || !db || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() { return nm_TqReplServer::loadFromDb(server, db, table); });
}

TQREPLSERVER_API TqErr TqReplServerSetACLFromTableISAM(TqReplServerHandle server,
                                                       TqTblTable* table) {
  if (!server || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() { return nm_TqReplServer::loadFromIsam(server, table); });
}

TQREPLSERVER_API TqErr TqReplServerSetACLFromTableISAM2(TqReplServerHandle server,
                                                        TqTblTable* table) {
  if (!server || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() { return nm_TqReplServer::loadFromIsam(server, table); });
}

}  // extern "C"
