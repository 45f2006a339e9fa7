/*
 * Maps the wait's index onto ChannelWake: 0 and 1 are the read and closed events in array order, 2
 * is the stop descriptor listed after them, and anything else means failure.
 */
#include "router/modules/replica/channel_wait.h"

#include "platform/named_event.h"
#include "platform/wait_event.h"

namespace NS_RouterReplica {

ChannelWake waitChannel(LrpcqWaitHandle read, LrpcqWaitHandle closed, int stopFd) {
  if (platform::descriptorReady(stopFd)) return ChannelWake::Stop;
  platform::NamedEvent* const events[2] = {read, closed};
  switch (platform::waitForEventsOrReadable(events, 2, platform::kWaitInfinite, &stopFd, 1)) {
    case 0: return ChannelWake::Read;
    case 1: return ChannelWake::Closed;
    case 2: return ChannelWake::Stop;
    default: return ChannelWake::Failed;
  }
}

}  // namespace NS_RouterReplica
