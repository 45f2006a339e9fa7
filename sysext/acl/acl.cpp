/*
 * Compiles the editable ACL into the read-only TqACL and answers lookups against it. For each
 * user, compile gathers every role reachable through role membership, starts from the user's own
 * grant and deny flags, and folds in each role's flags so that any deny wins. It then stores only
 * the granted right names under the user's name. check looks up that user name, then the right
 * name, in the resulting sets.
 */
#include "sysext/acl/acl.h"

#include <memory>
#include <string_view>

namespace NS_TqACL {

namespace {

// Lets unique_ptr drop the new ACL's reference instead of deleting it, so a throw while filling it
// frees it.
struct Releaser {
  void operator()(TqACL* acl) const { acl->Release(); }
};

// The roles a user reaches: its own, and recursively their members, each once.
void closeRoles(const CRole& from, platform::AreaVector<const CRole*>& closure,
                std::set<const CRole*, std::less<const CRole*>,
                         platform::AreaAllocator<const CRole*>>& seen) {
  for (CRole* role : from.roles) {
    // An insert that fails means the role was already reached, which is what stops cycles and
    // shared sub-roles from looping or repeating.
    if (!seen.insert(role).second) continue;
    closure.push_back(role);
    closeRoles(*role, closure, seen);
  }
}

}  // namespace

TqACL* TqACL::compile(const TqACLAdm& admin) {
  std::unique_ptr<TqACL, Releaser> acl(new TqACL);
  for (const auto& [userName, user] : admin.users) {
    platform::AreaVector<const CRole*> closure;
    std::set<const CRole*, std::less<const CRole*>, platform::AreaAllocator<const CRole*>> seen;
    closeRoles(*user, closure, seen);

    platform::AreaMap<const CRight*, bool> effective(user->rights.begin(), user->rights.end());
    for (const CRole* role : closure) {
      for (const auto& [right, grant] : role->rights) {
        auto [it, added] = effective.try_emplace(right, grant);
        // A deny overrides any earlier grant, and a later grant never restores it: user grants X,
        // role A denies X, role B grants X gives false.
        if (!added && !grant) it->second = false;
      }
    }
    NameSet& held = acl->users[userName];
    for (const auto& [right, grant] : effective)
      if (grant) held.insert(right->name);
  }
  return acl.release();
}

bool TqACL::check(const char* user, const char* right) const {
  auto it = users.find(std::string_view(user));
  return it != users.end() && it->second.find(std::string_view(right)) != it->second.end();
}

}  // namespace NS_TqACL
