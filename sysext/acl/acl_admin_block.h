// Saving an admin object as an admin block and reading one (layout in acl_admin_block.cpp).
#pragma once

#include "sysext/acl/acl_admin.h"

namespace NS_TqACL {

// Also stores each right's and role's position in its index member.
TqErr saveAdminBlock(TqACLAdm& admin, ITqSysComposer* composer);
// On success *out is a new admin object; on failure nothing is left behind.
TqErr readAdminBlock(ITqSysParser* parser, TqACLAdm** out);

}  // namespace NS_TqACL
