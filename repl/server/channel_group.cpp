/*
 * Sorts channels into groups, so that a DATA composed once can be sent to every equivalent
 * channel. Add, Reevaluate and RegroupAll all pass through assign. assign puts a channel into an
 * unfiltered group whose members share its client scheme (life numbers ignored) and its
 * reduced-deleted flag; otherwise it keeps the channel's one-member group or makes a new one.
 * membership_ maps each channel to a group id, or -1, and groups_ holds the groups; leave erases a
 * group once it is empty. FanOut writes the composer's last DATA once into a shared fast-link
 * record with one destination per fast-link member, and sends one writer message to each older
 * member; FinishAll finishes each group's representative and closes those that fail.
 */
#include "repl/server/channel_group.h"

#include <new>

#include "platform/tick_count.h"
#include "repl/server/channel.h"
#include "repl/server/repl_server.h"

namespace nm_TqReplServer {

using namespace nm_TqReplWire;

namespace {

// Ids only grow and the counter is file-wide, so an erased group's id is not handed out again by
// any ChannelGroups object while the counter has not wrapped.
int32_t nextGroupId = 0;  // guarded by the library lock

bool equivalent(ReplChannel* a, ReplChannel* b) {
  // Other request-flag bits are ignored: two channels that differ only in them still match.
  return TqSchemeEqualSchemesEx(a->clientScheme(), b->clientScheme(), TQSCHEME_EQ_NO_LIFENUM) == 1 &&
         (a->requestFlags() & kCombineFlagReducedDeleted) ==
             (b->requestFlags() & kCombineFlagReducedDeleted);
}

}  // namespace

bool ChannelById::operator()(const ReplChannel* a, const ReplChannel* b) const {
  // Members are ordered by channel id, not by address, so "the first member" that assign compares
  // with is the lowest-id channel.
  return a->id() < b->id();
}

// A channel is filtered if it has its own client filters, or if any server table it maps to has a
// server filter or a native filter with a filter set and bit 0 of its properties clear. Filtered
// channels never join another channel's group.
bool ChannelGroups::filtered(ReplChannel* channel) {
  if (channel->hasClientFilters()) return true;
  for (uint32_t serverTable : channel->clientToServer()) {
    if (server_->serverFilter(serverTable)) return true;
    const NativeFilter* native = server_->nativeFilter(serverTable);
    if (native && native->filter && !(native->properties & 1)) return true;
  }
  return false;
}

Group* ChannelGroups::GroupOf(ReplChannel* channel) {
  auto member = membership_.find(channel);
  // Returns null for channels never added, for channels still at -1, and for ids that no longer
  // name a group.
  if (member == membership_.end() || member->second < 0) return nullptr;
  auto group = groups_.find(member->second);
  return group == groups_.end() ? nullptr : &group->second;
}

bool ChannelGroups::Add(ReplChannel* channel) {
  if (!channel->clientScheme()) return false;
  // emplace keeps an existing entry, so a repeated Add reassigns the channel from its current
  // group instead of resetting it to -1.
  membership_.emplace(channel, -1);
  assign(channel);
  return true;
}

void ChannelGroups::Reevaluate(ReplChannel* channel) {
  if (membership_.count(channel)) assign(channel);
}

void ChannelGroups::RegroupAll() {
  TQLOG_GATED(TqLogInfoEx, kLog, "Regrouping channels started; %P channels in %P groups",
              membership_.size(), groups_.size());
  std::vector<ReplChannel*> all;
  for (auto& entry : membership_) all.push_back(entry.first);
  // Each assign sees the groups as the earlier ones left them, so the result can depend on this
  // order.
  for (ReplChannel* channel : all) assign(channel);
  TQLOG_GATED(TqLogInfoEx, kLog, "Regrouping channels finished; %P channels in %P groups",
              membership_.size(), groups_.size());
}

void ChannelGroups::leave(ReplChannel* channel, int32_t id) {
  auto group = groups_.find(id);
  if (group == groups_.end()) return;
  group->second.members.erase(channel);
  if (group->second.representative == channel) group->second.representative = nullptr;
  // A group is erased as soon as its last member leaves.
  if (group->second.members.empty()) groups_.erase(group);
}

void ChannelGroups::assign(ReplChannel* c) {
  bool isFiltered = filtered(c);
  // g0 is the current group id, or -1 before the first assignment.
  int32_t g0 = membership_[c];
  Group* target = nullptr;
  if (!isFiltered) {
    for (auto& entry : groups_) {
      Group& g = entry.second;
      if (g.filtered || g.members.empty()) continue;
      bool match = false;
      // In its own group the channel must match some other member; comparing it with itself would
      // always match. Another group is judged by its lowest-id member only.
      if (g.id == g0) {
        for (ReplChannel* m : g.members)
          if (m != c && equivalent(m, c)) match = true;
      } else {
        match = equivalent(*g.members.begin(), c);
      }
      // The first matching group in id order wins, so the oldest such group gathers new channels.
      if (match) {
        target = &g;
        break;
      }
    }
  }
  if (!target) {
    auto own = groups_.find(g0);
    // With no match, a channel that is alone keeps its group id and only the filtered mark is
    // updated. A channel in a shared group gets a new group, e.g. leaving group 3 with two members
    // creates group N and group 3 keeps the other member.
    if (own != groups_.end() && own->second.members.size() == 1) {
      if (own->second.filtered != (isFiltered ? 1 : 0)) {
        own->second.filtered = isFiltered ? 1 : 0;
        TQLOG_GATED(TqLogInfoEx, kLog, "Group %d changed status to '%s'", g0,
                    isFiltered ? "filtered" : "unfiltered");
      }
      return;
    }
    int32_t id = nextGroupId++;
    Group& g = groups_[id];
    g.id = id;
    g.filtered = isFiltered ? 1 : 0;
    g.members.insert(c);
    membership_[c] = id;
    if (g0 < 0) {
      TQLOG_GATED(TqLogInfoEx, kLog, "Channel %I64x assigned to group %d %s", c->id(), id,
                  isFiltered ? "(filtered)" : "");
    } else {
      // The old group is left only after membership_ points at the new id, and leave may then
      // erase it.
      leave(c, g0);
      TQLOG_GATED(TqLogInfoEx, kLog, "Channel %I64x moved from group %d to %d %s", c->id(), g0, id,
                  isFiltered ? "(filtered)" : "");
    }
    return;
  }
  // Already in the matching group: nothing changes and nothing is logged.
  if (target->id == g0) return;
  target->members.insert(c);
  membership_[c] = target->id;
  if (g0 < 0) {
    TQLOG_GATED(TqLogInfoEx, kLog, "Channel %I64x assigned to group %d", c->id(), target->id);
  } else {
    int32_t to = target->id;
    leave(c, g0);
    TQLOG_GATED(TqLogInfoEx, kLog, "Channel %I64x moved from group %d to %d", c->id(), g0, to);
  }
}

void ChannelGroups::Remove(ReplChannel* channel) {
  auto member = membership_.find(channel);
  if (member == membership_.end()) return;
  int32_t id = member->second;
  membership_.erase(member);
  // Erasing the entry is all a channel still at -1 needs.
  if (id < 0) return;
  TQLOG_GATED(TqLogInfoEx, kLog, "Channel %I64x removed from group %d", channel->id(), id);
  leave(channel, id);
}

void ChannelGroups::ClearRepresentatives() {
  for (auto& entry : groups_) entry.second.representative = nullptr;
}

void ChannelGroups::FanOut(ReplChannel* r) {
  Group* group = GroupOf(r);
  // A channel outside any group sends its own DATA with SendDataAlone(0).
  if (!group) {
    r->SendDataAlone(0);
    r->setLastSent(platform::tickCount());
    return;
  }
  int32_t groupId = group->id;
  ServerOutput& output = server_->output();
  nm_TqReplShared::FastLinkBuffer& record = output.groupRecord();
  // The record is cleared each time. Its common part is written only when the first online
  // fast-link member is reached, so a group with none writes no record.
  record.clear();
  uint32_t now = platform::tickCount();
  unsigned written = 0;
  // Iterates a copy, so the loop is not affected by changes to the group's set while it runs.
  std::vector<ReplChannel*> members(group->members.begin(), group->members.end());
  for (ReplChannel* m : members) {
    // Offline members are skipped and their last-sent time is not updated.
    if (m->state() != kChannelOnline) continue;
    try {
      if (m->version() >= kVersionFastLink) {
        if (record.bytes().empty()) {
          TqErr e = record.writeType(DATA);
          if (!e) e = record.writeBytes(kFlBody, r->lastBody().data(), r->lastBody().size());
          if (!e) e = record.writeBytes(kFlDataInfo, r->lastDataInfo().data(), r->lastDataInfo().size());
          if (!e) e = record.writeBytes(kFlRDI2, r->lastRdi2().data(), r->lastRdi2().size());
          if (!e && !r->lastNullFields().empty())
            e = record.writeBytes(kFlNullFields, r->lastNullFields().data(), r->lastNullFields().size());
          if (e) {
            TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog,
                        "ComposeDataMsg2Lrpcq_CommonPart() failed; grp: %d; ch %I64x", groupId,
                        r->id());
            throw tq_common_error(e, "ComposeDataMsg2Lrpcq_CommonPart() failed");
          }
        }
        nm_TqReplShared::ReplChannelState& w = m->wire();
        TqErr e = record.writeString(kFlTo, w.address.c_str());
        // words records which step failed, for both the log line and the exception text.
        const char* words = "can't compose prop_to";
        // A channel triple follows the address only when the member's wire id is nonzero.
        if (!e && w.id != 0) {
          e = record.writeChan({w.id, w.session, w.counter});
          words = "can't compose ChannelInfo";
        }
        if (e) {
          TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "%s/lrpcq; ch %I64x", words, m->id());
          throw tq_common_error(e, words);
        }
        // The counter advances only after this member's destination was written, e.g. 5 becomes 6.
        ++w.counter;
        ++written;
      } else {
        server_->output().writer().data(&m->wire(), r->lastDataInfo(), r->lastRdi2(),
                                        r->lastNullFields(), r->lastBody());
      }
      m->setLastSent(now);
    } catch (const lrpcq_error&) {
      throw;
    } catch (const tq_common_error& e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e.code(), kLog, "Error while composing msg; ch %I64x",
                  m->id());
      // A failure of the composer itself, or running out of memory, ends the whole fan-out. Any
      // other member that fails is closed with an internal error, and the loop goes on.
      if (m == r || e.code() == TQERR_COMMON_NO_MEMORY) throw;
      ReplChannel::Close(m, TQERR_COMMON_INTERNAL_ERROR, std::string());
    }
  }
  // The end marker and the write happen only if the common part was written.
  if (!record.bytes().empty()) {
    if (TqErr e = record.writeEnd()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "ComposeEndMarker() failed");
      throw tq_common_error(e, "ComposeEndMarker() failed");
    }
    output.WriteGroupRecord();
    // written counts fast-link destinations only; older members are not included.
    TQLOG_GATED(TqLogInfoEx, kLog, "->DATA/lrpcq; grp %d; ch_cnt: %u", groupId, written);
  }
}

void ChannelGroups::FinishAll(std::vector<int32_t>* failed) {
  std::vector<int32_t> ids;
  for (auto& entry : groups_) ids.push_back(entry.first);
  // Each id is looked up again, so a group erased during an earlier iteration is skipped.
  for (int32_t id : ids) {
    auto group = groups_.find(id);
    if (group == groups_.end() || !group->second.representative) continue;
    ReplChannel* rep = group->second.representative;
    TqErr code = 0;
    try {
      rep->FinishComposeOnline();
    } catch (const lrpcq_error&) {
      throw;
    } catch (const tq_common_error& e) {
      code = e.code();
    } catch (const std::bad_alloc&) {
      // bad_alloc is treated like the common out-of-memory error.
      code = TQERR_COMMON_NO_MEMORY;
    }
    if (code == 0) continue;
    failed->push_back(id);
    // The representative is cleared before its channel is closed, so the group no longer points at
    // it.
    group->second.representative = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, code, kLog, "Couldn't process channel %I64x", rep->id());
    ReplChannel::Close(rep, code, std::string());
  }
}

}  // namespace nm_TqReplServer
