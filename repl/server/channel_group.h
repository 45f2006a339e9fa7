// The channel groups of a server object. Channels whose clients asked for the same scheme with
// the same request flags (value 2), and whose data no per-channel filter changes, share a group:
// online data is composed once, by the group's representative, and the same DATA goes to every
// online member; protocol-12 members get it in one fast-link record with one destination pair
// each (the router copies it per client), the others as MQ messages.
//
// A channel joins a group at SCHEME, may move at each COMBINE and at a regrouping, and leaves
// when it is dropped. Group ids come from one counter of the process. Used under the library
// lock only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace nm_TqReplServer {

class CReplServer;
class ReplChannel;

struct ChannelById {
  bool operator()(const ReplChannel* a, const ReplChannel* b) const;
};

struct Group {
  std::set<ReplChannel*, ChannelById> members;
  uint8_t filtered = 0;
  int32_t id = 0;
  ReplChannel* representative = nullptr;  // set for one online posting
};

class ChannelGroups {
 public:
  explicit ChannelGroups(CReplServer* server) : server_(server) {}

  // After SCHEME: enters the channel and assigns it; false when it has no client scheme.
  bool Add(ReplChannel* channel);
  // After COMBINE: the request flags may have changed.
  void Reevaluate(ReplChannel* channel);
  // Assigns every channel again (the server's filters changed).
  void RegroupAll();
  // Part of dropping a channel.
  void Remove(ReplChannel* channel);

  Group* GroupOf(ReplChannel* channel);
  std::map<int32_t, Group>& groups() { return groups_; }

  // Sends the DATA that channel composed (its last DATA fields) to every online member of its
  // group. A failure for another member closes that member with 3; the composing channel's own
  // failure and fast-link failures are thrown.
  void FanOut(ReplChannel* composer);
  // Runs FinishComposeOnline on every group's representative; a failing group is appended to
  // failed, loses its representative and the channel is closed with the code.
  void FinishAll(std::vector<int32_t>* failed);
  // Sets every group's representative to none.
  void ClearRepresentatives();

 private:
  bool filtered(ReplChannel* channel);
  void assign(ReplChannel* channel);
  void leave(ReplChannel* channel, int32_t group);

  CReplServer* server_;
  std::map<int32_t, Group> groups_;
  std::map<ReplChannel*, int32_t> membership_;  // -1 while a channel has no group
};

}  // namespace nm_TqReplServer
