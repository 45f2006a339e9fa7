// The receive thread's one wait: a channel's read and closed events together with the
// channel's own stop eventfd. Kept apart because the channel events' platform header and the
// eventfd header both name the wait constants.
#pragma once

#include "TqSys.h"

namespace NS_RouterReplica {

enum class ChannelWake { Read, Closed, Stop, Failed };

// Waits without a time limit; the stop descriptor is looked at first, so a channel that keeps
// signalling cannot hold a stop up.
ChannelWake waitChannel(LrpcqWaitHandle read, LrpcqWaitHandle closed, int stopFd);

}  // namespace NS_RouterReplica
