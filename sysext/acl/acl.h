// The compiled ACL (NS_TqACL::TqACL, TqSysExt.h): user name to the set of right names the user
// holds. Filled by the function that creates it and never changed after, so readers need no
// lock; shared through its atomic reference count.
#pragma once

#include <new>
#include <set>

#include "TqSysExt.h"
#include "common/rc.h"
#include "platform/area_allocator.h"
#include "sysext/acl/acl_admin.h"

namespace NS_TqACL {

using NameSet = std::set<Name, std::less<>, platform::AreaAllocator<Name>>;

class TqACL final : public tq::RefCounted<IRc>, public platform::AreaObject {
 public:
  // The users in name order, each with its rights in name order.
  platform::AreaMap<Name, NameSet, std::less<>> users;

  // Deny wins: a right is held when a grant of it reaches the user (its own entries or those
  // of any role in the closure of its roles) and no deny does. Cycles end the closure.
  static TqACL* compile(const TqACLAdm& admin);
  bool check(const char* user, const char* right) const;
};

// The compiled-ACL block (acl_block.cpp).
TqErr saveAclBlock(const TqACL& acl, ITqSysComposer* composer);
// On success *out is a new ACL with one reference.
TqErr readAclBlock(ITqSysParser* parser, TqACL** out);

}  // namespace NS_TqACL

namespace NS_TqACL {

// acl_ini.cpp
TqErr createFromIni(CIniImpl* ini, const char* name, TqACL** out);
TqErr dumpAcl(const TqACL& acl, int32_t order);
// The dump asks its header line's trace switch once per process; this makes the next dump ask
// again (for tests that switch it).
void forgetDumpGate();

// Runs body at the boundary of an export: running out of memory gives COMMON:NO MEMORY,
// anything else unexpected COMMON:INTERNAL_ERROR.
template <class Body>
TqErr aclGuarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  } catch (...) {
    return TQERR_COMMON_INTERNAL_ERROR;
  }
}

}  // namespace NS_TqACL
