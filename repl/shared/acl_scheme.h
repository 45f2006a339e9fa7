// The scheme of a replicated ACL table, as the replication server (svr_ACL, table ACL) and the
// ACL replication client (svr_acl, its configured table) create it: id, rev, act (i8), server
// (c256, a router node name), stream (c64, a stream name or "*"), ACL (the compiled-ACL block:
// b131072, or z131072 for the counted form); indexes IDX_id_ACL unique id, IDX_rev_ACL unique
// rev, IDX_server_ACL server, IDX_stream_ACL stream.
#pragma once

#include <string>

#include "TqSys.h"

namespace nm_TqReplShared {

// A new scheme in *out (null on failure: the scheme library's code).
inline TqErr createAclScheme(const std::string& schemeName, const std::string& tableName,
                             bool counted, TqDBScheme** out) {
  const SchemeTextPair scheme[] = {{"table", tableName.c_str()}, {nullptr, nullptr}};
  const SchemeTextPair table[] = {{"field", "id,i8"},
                                  {"field", "rev,i8"},
                                  {"field", "act,i8"},
                                  {"field", "server,c256"},
                                  {"field", "stream,c64"},
                                  {"field", counted ? "ACL,z131072" : "ACL,b131072"},
                                  {"index", "IDX_id_ACL,unique,id"},
                                  {"index", "IDX_rev_ACL,unique,rev"},
                                  {"index", "IDX_server_ACL,server"},
                                  {"index", "IDX_stream_ACL,stream"},
                                  {nullptr, nullptr}};
  const std::string schemeSection = "dbscheme:" + schemeName;
  const std::string tableSection = "table:" + schemeName + ":" + tableName;
  const SchemeTextSection sections[] = {{schemeSection.c_str(), scheme},
                                        {tableSection.c_str(), table},
                                        {nullptr, nullptr}};
  const SchemeTextSection* first = sections;
  *out = nullptr;
  return TqSchemeCreateSchemeFromStruct(out, &first, schemeName.c_str());
}

}  // namespace nm_TqReplShared
