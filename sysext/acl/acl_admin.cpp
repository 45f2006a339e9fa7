#include "sysext/acl/acl_admin.h"

using NS_TqACL::CRight;
using NS_TqACL::CRole;
using NS_TqACL::Name;

TqACLAdm::~TqACLAdm() {
  // Roles may include each other in cycles that their counts alone would keep alive.
  for (auto& entry : roles) entry.second->roles.clear();
  for (auto& entry : users) entry.second->roles.clear();
  users.clear();
  roles.clear();
  rights.clear();
}

TqErr TqACLAdm::setRight(CRole* holder, const char* right, bool grant) {
  CRight* r = rights.findOrAdd(Name(right));
  holder->rights.set(r, grant);
  return 0;
}

TqErr TqACLAdm::revokeRight(CRole* holder, const char* right) {
  Name name(right);
  CRight* r = rights.find(name);
  if (!r || !holder->rights.erase(r)) return TQERR_ACL_UNKNOWN_RIGHT;
  if (r->refs() == 1) rights.erase(name);  // only the rights map still holds it
  return 0;
}
