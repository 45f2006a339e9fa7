// A counted reference to a router link (IMsgConnection, common/router_module.h) held by a
// module's table or task: the holder adds one reference when it takes the link and releases it
// when it lets go. Not locked: the owner of the holder guards it.
#pragma once

#include "common/rc.h"
#include "common/router_module.h"

namespace tq {

using LinkRef = RcRef<IMsgConnection>;

}  // namespace tq
