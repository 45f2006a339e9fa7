// The ACL of an INI section "ACL:<name>" (lines right=users) and the dump of an ACL to the log.
#include <atomic>
#include <cstring>
#include <string_view>

#include "sysext/acl/acl.h"

namespace NS_TqACL {

namespace {

constexpr size_t kMaxAclName = 1019;   // "ACL:" and the name fill a 1024-byte section name
constexpr size_t kMaxUserName = 1039;  // a user name's buffer holds 1040 bytes

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

struct IniWalk {
  TqACLAdm* admin;
};

TqErr takeLine(const char*, const char* key, char* value, void* context) {
  auto* walk = static_cast<IniWalk*>(context);
  for (const char* p = value; *p;) {
    while (*p && isSeparator(*p)) ++p;
    const char* start = p;
    while (*p && !isSeparator(*p)) ++p;
    if (p == start) break;
    if (static_cast<size_t>(p - start) > kMaxUserName) return TQERR_COMMON_WRONG_ARGUMENTS;
    Name user(start, p);
    TqErr rc = TqACLAdmAddUser(walk->admin, user.c_str());
    if (rc && rc != TQERR_ACL_USER_ALREADY_EXISTS) return rc;
    if ((rc = TqACLAdmUserGrantRight(walk->admin, user.c_str(), key))) return rc;
  }
  return 0;
}

// The remembered answer of the header line's trace switch: -1 not known yet.
std::atomic<int> g_dumpGate{-1};

bool dumpGateOn() {
  int state = g_dumpGate.load(std::memory_order_relaxed);
  if (state < 0) {
    state = trcheck_TqLogCustExv_(TQLOG_PROCESS, TQLOG_INFO, "tqacl", "Dump of ACL 0x%p:");
    // Only a definite answer is kept; without an open log the next dump asks again.
    if (state == 0 || state == 1) g_dumpGate.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

// Right name to the users holding it, both in name order.
platform::AreaMap<Name, NameSet, std::less<>> byRight(const TqACL& acl) {
  platform::AreaMap<Name, NameSet, std::less<>> rights;
  for (const auto& [user, held] : acl.users)
    for (const Name& right : held) rights[right].insert(user);
  return rights;
}

}  // namespace

void forgetDumpGate() { g_dumpGate.store(-1, std::memory_order_relaxed); }

TqErr createFromIni(CIniImpl* ini, const char* name, TqACL** out) {
  if (!name || std::strlen(name) > kMaxAclName) return TQERR_COMMON_WRONG_ARGUMENTS;
  Name section("ACL:");
  section += name;
  TqACLAdm* admin = nullptr;
  if (TqErr rc = TqACLAdmCreate(&admin)) return rc;
  IniWalk walk{admin};
  TqErr rc = TqIniCustEnumKeys(ini, section.c_str(), &takeLine, &walk);
  if (!rc) rc = TqACLCreateFromAdm(admin, out);
  TqACLAdmFree(admin);
  return rc;
}

TqErr dumpAcl(const TqACL& acl, int32_t order) {
  if (!dumpGateOn()) return 0;
  TQLOG_GATED(TqLogInfoEx, "tqacl", "Dump of ACL 0x%p:", static_cast<const void*>(&acl));
  if (order == 1) {
    uint64_t total = 0;
    for (const auto& [user, rights] : acl.users) {
      Name text = user;
      text += "; Rights:";
      for (const Name& right : rights) {
        text += ' ';
        text += right;
        text += ',';
      }
      text.back() = ' ';
      total += rights.size();
      TQLOG_GATED(TqLogInfoEx, "tqacl", "User %s", text.c_str());
    }
    TQLOG_GATED(TqLogInfoEx, "tqacl", "ACL dump; UserCount %P; total rights %P",
                static_cast<uint64_t>(acl.users.size()), total);
  } else if (order == 2) {
    for (const auto& [right, users] : byRight(acl)) {
      Name text = right;
      text += "; Users:";
      for (const Name& user : users) {
        text += ' ';
        text += user;
        text += ',';
      }
      text.back() = ' ';
      TQLOG_GATED(TqLogInfoEx, "tqacl", "Right %s", text.c_str());
    }
  } else if (order == 3) {
    TQLOG_GATED(TqLogInfoEx, "tqacl", "%cACL:section%c", '[', ']');
    for (const auto& [right, users] : byRight(acl)) {
      Name list;
      for (const Name& user : users) {
        if (!list.empty()) list += ',';
        list += user;
      }
      TQLOG_GATED(TqLogInfoEx, "tqacl", "%s%c%s", right.c_str(), '=', list.c_str());
    }
  } else {
    TQLOG_GATED(TqLogErrorEx, "tqacl", "The order didn't set properly");
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  return 0;
}

}  // namespace NS_TqACL
