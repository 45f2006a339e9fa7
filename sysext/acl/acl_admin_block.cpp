// The ACL admin block (AclAdmBlock), composed with the binary composer, integers
// little-endian, names with letter c (u32 length + NUL, text, NUL). No header.
//   u32 R, R right names in name order (a right's index is its position, from 0)
//   u32 O, O role names in name order (likewise indexed)
//   u32 O again, then one body per role in that order
//   u32 U, then per user in name order: its name and a body
// Body: u32 n, n times (u32 right index, u8 flag: 1 grant, 0 deny); u32 m, m times u32 role
// index. Entries inside a body follow object identity: their order means nothing.
// Names over 128 characters are written but refused when read (c128).
#include <memory>

#include "sysext/acl/acl_admin_block.h"

namespace NS_TqACL {

namespace {

constexpr size_t kMaxName = 128;

TqErr composeBody(const CRole& holder, ITqSysComposer* c) {
  if (TqErr rc = TqSysCompose(c, "u4", static_cast<uint32_t>(holder.rights.size()))) return rc;
  for (const auto& [right, grant] : holder.rights)
    if (TqErr rc = TqSysCompose(c, "u4u1", right->index, grant ? 1 : 0)) return rc;
  if (TqErr rc = TqSysCompose(c, "u4", static_cast<uint32_t>(holder.roles.size()))) return rc;
  for (const CRole* role : holder.roles)
    if (TqErr rc = TqSysCompose(c, "u4", role->index)) return rc;
  return 0;
}

TqErr parseBody(ITqSysParser* p, CRole& holder, const platform::AreaVector<CRight*>& rights,
                const platform::AreaVector<CRole*>& roles) {
  uint32_t n = 0;
  if (TqErr rc = TqSysParse(p, "u4", &n)) return rc;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t index = 0;
    uint8_t flag = 0;
    if (TqErr rc = TqSysParse(p, "u4u1", &index, &flag)) return rc;
    if (index >= rights.size() || holder.rights.contains(rights[index]))
      return TQERR_ACL_BAD_BLOCK;
    holder.rights.set(rights[index], flag != 0);
  }
  uint32_t m = 0;
  if (TqErr rc = TqSysParse(p, "u4", &m)) return rc;
  for (uint32_t i = 0; i < m; ++i) {
    uint32_t index = 0;
    if (TqErr rc = TqSysParse(p, "u4", &index)) return rc;
    if (index >= roles.size() || !holder.roles.insert(roles[index])) return TQERR_ACL_BAD_BLOCK;
  }
  return 0;
}

}  // namespace

TqErr saveAdminBlock(TqACLAdm& admin, ITqSysComposer* c) {
  uint32_t i = 0;
  if (TqErr rc = TqSysCompose(c, "u4", static_cast<uint32_t>(admin.rights.size()))) return rc;
  for (auto& [name, right] : admin.rights) {
    right->index = i++;
    if (TqErr rc = TqSysCompose(c, "c", name.c_str())) return rc;
  }
  i = 0;
  if (TqErr rc = TqSysCompose(c, "u4", static_cast<uint32_t>(admin.roles.size()))) return rc;
  for (auto& [name, role] : admin.roles) {
    role->index = i++;
    if (TqErr rc = TqSysCompose(c, "c", name.c_str())) return rc;
  }
  if (TqErr rc = TqSysCompose(c, "u4", static_cast<uint32_t>(admin.roles.size()))) return rc;
  for (auto& entry : admin.roles)
    if (TqErr rc = composeBody(*entry.second, c)) return rc;
  if (TqErr rc = TqSysCompose(c, "u4", static_cast<uint32_t>(admin.users.size()))) return rc;
  for (auto& [name, user] : admin.users) {
    if (TqErr rc = TqSysCompose(c, "c", name.c_str())) return rc;
    if (TqErr rc = composeBody(*user, c)) return rc;
  }
  return 0;
}

TqErr readAdminBlock(ITqSysParser* p, TqACLAdm** out) {
  std::unique_ptr<TqACLAdm> admin(new TqACLAdm);
  char name[kMaxName + 1];
  uint32_t count = 0;

  platform::AreaVector<CRight*> rights;  // block order; the maps hold the references
  if (TqErr rc = TqSysParse(p, "u4", &count)) return rc;
  for (uint32_t i = 0; i < count; ++i) {
    if (TqErr rc = TqSysParse(p, "c128", name)) return rc;
    CRight* right = admin->rights.add(Name(name));
    if (!right) return TQERR_ACL_BAD_BLOCK;
    rights.push_back(right);
  }
  platform::AreaVector<CRole*> roles;
  if (TqErr rc = TqSysParse(p, "u4", &count)) return rc;
  for (uint32_t i = 0; i < count; ++i) {
    if (TqErr rc = TqSysParse(p, "c128", name)) return rc;
    CRole* role = admin->roles.add(Name(name));
    if (!role) return TQERR_ACL_BAD_BLOCK;
    roles.push_back(role);
  }
  if (TqErr rc = TqSysParse(p, "u4", &count)) return rc;
  if (count > roles.size()) return TQERR_ACL_BAD_BLOCK;
  for (uint32_t i = 0; i < count; ++i)
    if (TqErr rc = parseBody(p, *roles[i], rights, roles)) return rc;
  if (TqErr rc = TqSysParse(p, "u4", &count)) return rc;
  for (uint32_t i = 0; i < count; ++i) {
    if (TqErr rc = TqSysParse(p, "c128", name)) return rc;
    CUser* user = admin->users.add(Name(name));
    if (!user) return TQERR_ACL_BAD_BLOCK;
    if (TqErr rc = parseBody(p, *user, rights, roles)) return rc;
  }
  *out = admin.release();
  return 0;
}

}  // namespace NS_TqACL
