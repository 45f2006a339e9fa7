// The ACL exports (TqSysExt.h).
#include <memory>
#include <string_view>

#include "TqSysExt.h"
#include "sysext/acl/acl.h"
#include "sysext/acl/acl_admin_block.h"

using NS_TqACL::aclGuarded;
using NS_TqACL::CRole;
using NS_TqACL::Name;

namespace {

// Builds a Name from the C string for the lookup; null when nothing has that name.
template <class Holder>
Holder* findIn(const NS_TqACL::CStrRcPtrMap<Holder>& map, const char* name) {
  return map.find(Name(name));
}

// Any non-null admin gives NOT_IMPLEMENTED, whatever the other arguments are.
TqErr notImplemented(TqACLAdm* admin) {
  return admin ? TQERR_COMMON_NOT_IMPLEMENTED : TQERR_COMMON_WRONG_ARGUMENTS;
}

}  // namespace

extern "C" {

TQSYSEXT_API TqErr TqACLAdmCreate(TqACLAdm** admin) {
  // The output pointer is checked before the guard; if allocation throws, aclGuarded returns NO
  // MEMORY and *admin is left as it was.
  if (!admin) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&] {
    *admin = new TqACLAdm;
    return TqErr(0);
  });
}

TQSYSEXT_API TqErr TqACLAdmFree(TqACLAdm* admin) {
  // Deleting null does nothing, so a null admin also returns 0; the destructor breaks membership
  // cycles before releasing the maps.
  delete admin;
  return 0;
}

TQSYSEXT_API TqErr TqACLAdmAddRole(TqACLAdm* admin, const char* role) {
  if (!admin || !role) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&] {
    // add returns null for a taken name, which becomes ALREADY_EXISTS and leaves the existing role
    // unchanged; users live in a separate map, so a user may share a role's name.
    return admin->roles.add(Name(role)) ? TqErr(0) : TQERR_ACL_ROLE_ALREADY_EXISTS;
  });
}

TQSYSEXT_API TqErr TqACLAdmAddUser(TqACLAdm* admin, const char* user) {
  if (!admin || !user) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&] {
    return admin->users.add(Name(user)) ? TqErr(0) : TQERR_ACL_USER_ALREADY_EXISTS;
  });
}

// what selects the action: 1 grants, 0 denies, any negative value revokes; revoking a right the
// holder lacks gives UNKNOWN_RIGHT.
static TqErr roleRight(TqACLAdm* admin, const char* role, const char* right, int what) {
  if (!admin || !role || !right) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&]() -> TqErr {
    CRole* holder = findIn(admin->roles, role);
    if (!holder) return TQERR_ACL_UNKNOWN_ROLE;
    return what < 0 ? admin->revokeRight(holder, right) : admin->setRight(holder, right, what);
  });
}

static TqErr userRight(TqACLAdm* admin, const char* user, const char* right, int what) {
  if (!admin || !user || !right) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&]() -> TqErr {
    CRole* holder = findIn(admin->users, user);
    if (!holder) return TQERR_ACL_UNKNOWN_USER;
    return what < 0 ? admin->revokeRight(holder, right) : admin->setRight(holder, right, what);
  });
}

TQSYSEXT_API TqErr TqACLAdmRoleGrantRight(TqACLAdm* admin, const char* role, const char* right) {
  return roleRight(admin, role, right, 1);
}
TQSYSEXT_API TqErr TqACLAdmRoleDenyRight(TqACLAdm* admin, const char* role, const char* right) {
  return roleRight(admin, role, right, 0);
}
TQSYSEXT_API TqErr TqACLAdmRoleRevokeRight(TqACLAdm* admin, const char* role, const char* right) {
  return roleRight(admin, role, right, -1);
}
TQSYSEXT_API TqErr TqACLAdmUserGrantRight(TqACLAdm* admin, const char* user, const char* right) {
  return userRight(admin, user, right, 1);
}
TQSYSEXT_API TqErr TqACLAdmUserDenyRight(TqACLAdm* admin, const char* user, const char* right) {
  return userRight(admin, user, right, 0);
}
TQSYSEXT_API TqErr TqACLAdmUserRevokeRight(TqACLAdm* admin, const char* user, const char* right) {
  return userRight(admin, user, right, -1);
}

TQSYSEXT_API TqErr TqACLAdmRoleAddRole(TqACLAdm* admin, const char* role, const char* member) {
  if (!admin || !role || !member) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&]() -> TqErr {
    CRole* holder = findIn(admin->roles, role);
    CRole* added = findIn(admin->roles, member);
    // A missing holder and a missing member both report UNKNOWN_ROLE; adding a role already
    // included returns 0 with no change, and self-inclusion or cycles are accepted because
    // compile's closure visits each role once.
    if (!holder || !added) return TQERR_ACL_UNKNOWN_ROLE;
    holder->roles.insert(added);
    return 0;
  });
}

TQSYSEXT_API TqErr TqACLAdmUserAddRole(TqACLAdm* admin, const char* user, const char* role) {
  if (!admin || !user || !role) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&]() -> TqErr {
    // The user is looked up first, so when both names are missing the result is UNKNOWN_USER.
    CRole* holder = findIn(admin->users, user);
    if (!holder) return TQERR_ACL_UNKNOWN_USER;
    CRole* added = findIn(admin->roles, role);
    if (!added) return TQERR_ACL_UNKNOWN_ROLE;
    holder->roles.insert(added);
    return 0;
  });
}

TQSYSEXT_API TqErr TqACLAdmAddRoleCopy(TqACLAdm* admin, ...) { return notImplemented(admin); }
TQSYSEXT_API TqErr TqACLAdmAddUserCopy(TqACLAdm* admin, ...) { return notImplemented(admin); }
TQSYSEXT_API TqErr TqACLAdmDelRole(TqACLAdm* admin, ...) { return notImplemented(admin); }
TQSYSEXT_API TqErr TqACLAdmDelUser(TqACLAdm* admin, ...) { return notImplemented(admin); }
TQSYSEXT_API TqErr TqACLAdmRoleDelRole(TqACLAdm* admin, ...) { return notImplemented(admin); }
TQSYSEXT_API TqErr TqACLAdmRoleRename(TqACLAdm* admin, ...) { return notImplemented(admin); }
TQSYSEXT_API TqErr TqACLAdmUserDelRole(TqACLAdm* admin, ...) { return notImplemented(admin); }
TQSYSEXT_API TqErr TqACLAdmUserRename(TqACLAdm* admin, ...) { return notImplemented(admin); }

TQSYSEXT_API TqErr TqACLAdmSaveToBlock(TqACLAdm* admin, ITqSysComposer* composer) {
  if (!admin || !composer) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Saving rewrites each right's and role's index member, so the admin object is changed by this
  // call.
  return aclGuarded([&] { return NS_TqACL::saveAdminBlock(*admin, composer); });
}

TQSYSEXT_API TqErr TqACLAdmCreateFromBlock(TqACLAdm** admin, ITqSysParser* parser) {
  if (!admin || !parser) return TQERR_COMMON_WRONG_ARGUMENTS;
  // readAdminBlock sets *admin only on success.
  return aclGuarded([&] { return NS_TqACL::readAdminBlock(parser, admin); });
}

TQSYSEXT_API TqErr TqACLCreate(TqACL** acl) {
  if (!acl) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&] {
    *acl = new TqACL;
    return TqErr(0);
  });
}

TQSYSEXT_API TqErr TqACLCreateFromAdm(TqACLAdm* admin, TqACL** acl) {
  if (!admin || !acl) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&] {
    *acl = TqACL::compile(*admin);
    return TqErr(0);
  });
}

TQSYSEXT_API TqErr TqACLCreateFromBlock(TqACL** acl, ITqSysParser* parser) {
  if (!acl || !parser) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&] { return NS_TqACL::readAclBlock(parser, acl); });
}

TQSYSEXT_API TqErr TqACLSaveToBlock(TqACL* acl, ITqSysComposer* composer) {
  if (!acl || !composer) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&] { return NS_TqACL::saveAclBlock(*acl, composer); });
}

// Produces an independent ACL by writing source as a block and parsing it back, unlike
// TqACLMakeNewPtr, which shares the same object.
TQSYSEXT_API TqErr TqACLCopyACL(TqACL** out, TqACL* source) {
  if (!out || !source) return TQERR_COMMON_WRONG_ARGUMENTS;
  ITqSysComposer* composer = nullptr;
  ITqSysParser* parser = nullptr;
  TqSysCreateBinaryComposer(&composer);
  TqSysCreateBinaryParser(&parser);
  // Creation results are judged by the pointers: if either is null the result is NO MEMORY.
  // Whatever exists is freed below on every path.
  TqErr rc = composer && parser ? TqACLSaveToBlock(source, composer) : TQERR_COMMON_NO_MEMORY;
  if (!rc) {
    void* data = nullptr;
    size_t size = 0;
    TqSysComposeGetBuffer(composer, &data);
    TqSysComposeGetSize(composer, &size);
    rc = TqSysInitParser(parser, data, size);
    if (!rc) rc = TqACLCreateFromBlock(out, parser);
  }
  if (composer) TqSysFreeComposer(composer);
  if (parser) TqSysFreeParser(parser);
  return rc;
}

TQSYSEXT_API TqErr TqACLCheckRight(TqACL* acl, const char* user, const char* right,
                                   int32_t* result) {
  if (!acl || !user || !right || !result) return TQERR_COMMON_WRONG_ARGUMENTS;
  *result = acl->check(user, right) ? 1 : 0;
  return 0;
}

TQSYSEXT_API TqErr TqACLEnumRights(TqACL* acl, const char* firstUser, const char* lastUser,
                                   TqACLEnumProc proc, void* context) {
  if (!acl || !proc) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Both bounds are inclusive and a null bound leaves that side open; with users a, b, c and both
  // bounds b, lower_bound and upper_bound enclose only b. Reversed bounds return 0 without calling
  // proc.
  if (firstUser && lastUser && std::string_view(lastUser) < std::string_view(firstUser)) return 0;
  auto it = firstUser ? acl->users.lower_bound(std::string_view(firstUser)) : acl->users.begin();
  auto end = lastUser ? acl->users.upper_bound(std::string_view(lastUser)) : acl->users.end();
  for (; it != end; ++it) {
    for (const Name& right : it->second) {
      TqErr rc = proc(it->first.c_str(), right.c_str(), context);
      // CANCEL_ENUM ends the walk as a success; any other nonzero code ends it and is returned.
      if (rc == TQERR_COMMON_CANCEL_ENUM) return 0;
      if (rc) return rc;
    }
  }
  return 0;
}

TQSYSEXT_API TqErr TqACLMakeNewPtr(TqACL* acl, TqACL** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  // A null acl yields a null *out and 0; otherwise *out is one more reference to the same object.
  if (acl) acl->AddRef();
  *out = acl;
  return 0;
}

TQSYSEXT_API TqErr TqACLFree(TqACL* acl) {
  // Drops one reference; null is accepted and returns 0.
  if (acl) acl->Release();
  return 0;
}

TQSYSEXT_API TqErr TqACLCreateFromIni(CIniImpl* ini, const char* name, TqACL** acl) {
  // ini is not checked here and is passed on as given.
  if (!acl || !name) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&] { return NS_TqACL::createFromIni(ini, name, acl); });
}

TQSYSEXT_API TqErr TqACLDumpACL(TqACL* acl, int32_t order) {
  if (!acl) return TQERR_COMMON_WRONG_ARGUMENTS;
  return aclGuarded([&] { return NS_TqACL::dumpAcl(*acl, order); });
}

}  // extern "C"
