// The channel's life: OPEN, the dispatch of the client's messages, the timers and every way a
// channel ends. The composition of its data is in composer.cpp.
#include "repl/server/channel.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <new>

#include "TqCrypt.h"
#include "TqSysExt.h"
#include "platform/tick_count.h"
#include "repl/shared/repl_bodies.h"
#include "repl/shared/repl_db_utils.h"

namespace nm_TqReplServer {

using namespace nm_TqReplWire;
using nm_TqReplShared::ReplS2CWriter;

namespace {

// Logs the code and text through the gated error log, then throws them as a tq_common_error, so
// every caller's failure both reaches the log and unwinds to the entry point.
[[noreturn]] void fail(TqErr code, const char* text) {
  TQLOG_GATED(TqLogErrorWithCodeEx, code, kLog, "%s", text);
  throw tq_common_error(code, text);
}

// A string field; false when the message has none (a null value counts as none).
bool readString(TqMessage* msg, const char* field, std::string* out, const char* failure) {
  const void* data = nullptr;
  size_t size = 0;
  // A missing field is not an error here: it yields false. Any other nonzero code throws with the
  // caller's failure text.
  TqErr e = TqMsgGetBinaryField(msg, field, &data, &size);
  if (e == TQERR_MSG_FIELD_NOT_FOUND) return false;
  if (e != 0) fail(e, failure);
  if (!data || size == 0) return false;
  // strnlen stops at the first NUL inside the field, so a block like "abc\0xyz" of size 7 gives
  // "abc". A field that starts with NUL leaves the string empty, and the function returns false as
  // if the field were absent.
  out->assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
  return !out->empty();
}

// Unlike readString, a missing field is a failure: the library's error code is thrown with the
// caller's text.
uint32_t readU32(TqMessage* msg, const char* field, const char* failure) {
  uint32_t value = 0;
  if (TqErr e = TqMsgCopyFieldUINT32(msg, field, &value)) fail(e, failure);
  return value;
}

// Takes a separate reference on the scheme through TqDBMakeNewPtrScheme. The channel frees it in
// its destructor with TqSchemeFreeScheme, independently of the server's own reference.
TqDBScheme* addRef(TqDBScheme* scheme) {
  TqDBScheme* held = nullptr;
  if (TqErr e = TqDBMakeNewPtrScheme(scheme, &held)) fail(e, "can't open channel");
  return held;
}

ReplServerRegistry& registry() { return ReplServerLibrary::instance().registry(); }

// The ids of unknown channels answered within the last second, with the tick of the answer;
// bounded, so that a flood of made-up ids cannot grow it. Guarded by the library lock.
constexpr uint32_t kUnknownAnswerPeriodMs = 1000;
constexpr size_t kUnknownAnswersMax = 1024;
std::map<uint64_t, uint32_t>& unknownAnswers() {
  static std::map<uint64_t, uint32_t> answered;
  return answered;
}

// Whether the unknown channel id may be answered now (and, when so, notes the answer).
bool mayAnswerUnknown(uint64_t id, uint32_t now) {
  std::map<uint64_t, uint32_t>& answered = unknownAnswers();
  // Expired entries are pruned on every call. The unsigned subtraction keeps the age right across
  // a tick wrap: an answer at 0xFFFFFF00 is 0x200 ms old at now 0x100.
  for (auto it = answered.begin(); it != answered.end();)
    it = now - it->second >= kUnknownAnswerPeriodMs ? answered.erase(it) : std::next(it);
  // An id already answered within the period is refused. When 1024 distinct ids are pending, every
  // new id is refused until older entries age out.
  if (answered.count(id) || answered.size() >= kUnknownAnswersMax) return false;
  answered[id] = now;
  return true;
}

// The bound server whose address (node and the connection's application) the message was
// sent to, or null.
CReplServer* addressedServer(TqMessage* msg) {
  std::string to;
  if (!readString(msg, kFieldTo, &to, "can't answer unknown channel; get to")) return nullptr;
  // Only bound servers whose connection reports an application name are compared. The address
  // "node.app" is matched without regard to case, and the first match in registry order wins.
  for (auto& [name, server] : registry().servers) {
    char app[257];
    size_t size = sizeof app;
    if (!server->bound() || TqMQGetAppName(server->connection(), app, &size) != 0) continue;
    std::string address = server->nodeName() + "." + app;
    if (strcasecmp(address.c_str(), to.c_str()) == 0) return server;
  }
  return nullptr;
}

// A channel id is all a client's message needs to act on a channel (its sender aside), so it
// must not be guessable from another one: 64 random bits, never 0 (no channel yet) nor all
// bits set (a client's "none"), and unique among the open channels.
uint64_t newChannelId() {
  for (;;) {
    uint64_t id = 0;
    if (TqErr e = TqCryptGetRandomBuf(&id, sizeof id)) fail(e, "can't open channel");
    // Each rejected draw simply draws again, so the loop ends only on an id that is valid and
    // unused or on a random-source failure.
    if (id != 0 && id != ~uint64_t{0} && registry().channels.count(id) == 0) return id;
  }
}

}  // namespace

ReplChannel::ReplChannel(CReplServer* server, const std::string& address) : server_(server) {
  wire_.address = address;
  // The server pointer is kept as a number only so it can be published as the "ReplServer handler"
  // statistic.
  statServer_ = reinterpret_cast<uintptr_t>(server);
  stat_.SetOwner(this);
}

ReplChannel::~ReplChannel() {
  // The statistics are unregistered first, since their items point into this object's members
  // (address, name, state, statServer_). The filter programs and the three scheme references are
  // released afterwards.
  stat_.Unregister();
  freeFilters();
  if (clientScheme_) TqSchemeFreeScheme(clientScheme_);
  if (filterScheme_) TqSchemeFreeScheme(filterScheme_);
  if (scheme_) TqSchemeFreeScheme(scheme_);
}

ReplChannel* ReplChannel::Find(uint64_t id) {
  auto found = registry().channels.find(id);
  return found == registry().channels.end() ? nullptr : found->second;
}

void ReplChannel::Open(TqMessage* msg) {
  std::string name;
  if (!readString(msg, kFieldServiceTo, &name, "can't create channel; get name"))
    fail(TQERR_REPL_NO_SERVICE, "can't create channel; name is null");
  auto found = registry().servers.find(name);
  if (found == registry().servers.end())
    fail(TQERR_REPL_NO_SERVICE, "can't create channel; no server");
  CReplServer* server = found->second;
  std::string from;
  if (!readString(msg, kFieldFrom, &from, "can't create new channel; get from"))
    fail(TQERR_MSG_FIELD_NOT_FOUND, "can't create new channel; from is null");
  // The unique_ptr destroys the half-built channel on any throw up to the release below, so a
  // failed OPEN leaves nothing in the registry or the server's set.
  std::unique_ptr<ReplChannel> channel(new (std::nothrow) ReplChannel(server, from));
  if (!channel) fail(TQERR_COMMON_NO_MEMORY, "can't create new channel");
  channel->wire_.name = name;
  ReplS2CWriter& writer = server->output().writer();

  uint32_t version = readU32(msg, kFieldVersion, "can't create new channel; get ver");
  channel->wire_.version = version;
  const char* refusal = nullptr;
  // A version outside [kVersionMin, kVersionFastLink] is refused, as is the fast-link version
  // itself while the library refuses the new protocol. In either case the client gets an OPEN
  // failure answer on a best-effort basis before the throw.
  if (version < kVersionMin || version > kVersionFastLink) refusal = "protocol mismatch";
  else if (version == kVersionFastLink && ReplServerLibrary::instance().refuseNewProtocol())
    refusal = "new protocol rejected";
  if (refusal) {
    try {
      writer.openFailAns(msg, channel->wire_, TQERR_REPL_PROTOCOL_VERSION_MISMATCH);
    } catch (const tq_common_error&) {
    }
    fail(TQERR_REPL_PROTOCOL_VERSION_MISMATCH, refusal);
  }

  char node[256];
  size_t size = sizeof node;
  // The node name is derived from the client's sender address. It is what the ACL is checked
  // against and what GetFrom reports later.
  if (TqErr e = TqMQGetNodeNameFromAddr(from.c_str(), node, &size))
    fail(e, "can't get node name from address");
  channel->node_ = node;
  channel->limits_ = server->limits;

  // With an ACL, the general "open" right is checked first, then the per-stream right: for stream
  // "quotes" that is "open_quotes". Only when both calls succeed and deny is the client answered
  // with ACCESS_DENIED. An ACL lookup error is thrown with its own code and no answer.
  if (TqACL* acl = server->acl()) {
    int32_t allowed = 0;
    TqErr e = TqACLCheckRight(acl, node, "open", &allowed);
    if (e == 0 && !allowed) {
      std::string right = "open_" + name;
      e = TqACLCheckRight(acl, node, right.c_str(), &allowed);
    }
    if (e == 0 && !allowed) {
      e = TQERR_REPL_ACCESS_DENIED;
      try {
        writer.openFailAns(msg, channel->wire_, e);
      } catch (const tq_common_error&) {
      }
    }
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "access denied datatream %s appname %s",
                  name.c_str(), from.c_str());
      throw tq_common_error(e, "access denied");
    }
  }
  // accept sends OPEN_ANS and registers statistics. The channel joins the registry only after
  // that, so a failing accept never leaves a reachable channel.
  channel->accept(msg);
  ReplChannel* c = channel.release();
  try {
    // If either insertion throws, the channel is taken out of the server's set (harmless if it
    // never got in) and deleted before the exception continues.
    server->channels().insert(c);
    registry().channels[c->id()] = c;
  } catch (...) {
    server->channels().erase(c);
    delete c;
    throw;
  }
  server->ChannelOpened(c);
}

void ReplChannel::accept(TqMessage* msg) {
  // A channel is accepted only once, straight from the created state.
  if (state_ != kChannelCreated) fail(TQERR_REPL_PROTOCOL_ERROR, "can't OPEN from this state");
  wire_.id = newChannelId();
  // Starting lastReceived_ now gives the client the full dead timeout to send its first message.
  lastReceived_ = platform::tickCount();
  ds_ = server_->dataSource();
  dsCookie_ = server_->dataSourceCookie();
  scheme_ = addRef(server_->scheme());
  filterScheme_ = addRef(server_->filterScheme());
  size_t blockSize = 0;
  // The first call, with a null buffer, only obtains the block size. The second writes the whole
  // scheme, all tables included, which OPEN_ANS then carries to the client.
  TqSchemeSaveSchemeToBlock2(scheme_, nullptr, &blockSize, TQSCHEME_BLOCK_ALL_TABLES);
  std::vector<uint8_t> block(blockSize);
  if (TqErr e = TqSchemeSaveSchemeToBlock2(scheme_, block.data(), &blockSize,
                                            TQSCHEME_BLOCK_ALL_TABLES))
    fail(e, "can't open channel");
  server_->output().writer().openAns(msg, wire_, block.data(), blockSize,
                                     server_->token.c_str());
  lastSent_ = platform::tickCount();
  state_ = kChannelOpened;
  // The items hold pointers into this channel's members, so they reflect live values such as
  // state_. They must be unregistered before the channel is freed, as both Drop and the destructor
  // do.
  const tq::StatItemDesc items[] = {
      {"Client address", TQSTAT_TYPE_STRING, wire_.address.c_str(), wire_.address.size() + 1},
      {"Service name", TQSTAT_TYPE_STRING, wire_.name.c_str(), wire_.name.size() + 1},
      {"Channel state", TQSTAT_TYPE_UINT32, &state_, sizeof state_},
      {"ReplServer handler", TQSTAT_TYPE_UINT64, &statServer_, sizeof statServer_},
      {nullptr, 0, nullptr, 0},
  };
  if (TqErr e = stat_.Register(items)) fail(e, "Can't register repl channel statistic");
}

void ReplChannel::Dispatch(TqMessage* msg) {
  uint32_t type = readU32(msg, kFieldType, "HM:TQMSG_PROP_TYPE");
  switch (type) {
    case SCHEME:
      onScheme(msg);
      return;
    case START_ONLINE: {
      // A new session restarts the message counter at 0.
      wire_.session = readU32(msg, kFieldSession, "HM:TQREPL_PROP_SESSION_ID");
      wire_.counter = 0;
      TQLOG_GATED(TqLogInfoEx, kLog, "<-START_ONLINE ch %I64x/%x", id(), wire_.session);
      startOnline();
      return;
    }
    case COMBINE: {
      uint32_t session = readU32(msg, kFieldSession, "HM:TQREPL_PROP_SESSION_ID");
      wire_.counter = 0;
      wire_.session = session;
      const void* body = nullptr;
      size_t size = 0;
      TqErr e = TqMsgGetBody(msg, &body, &size);
      if (e != 0) fail(e, "HM:TQMSG_PROP_BODY");
      uint32_t flags = 0;
      e = TqMsgCopyFieldUINT32(msg, kFieldFlags, &flags);
      // The flags field is optional: when absent, the request flags are 0. Any other read error
      // throws.
      if (e != 0 && e != TQERR_MSG_FIELD_NOT_FOUND) fail(e, "HM:TQREPL_PROP_FLAGS");
      requestFlags_ = e == 0 ? flags : 0;
      TQLOG_GATED(TqLogInfoEx, kLog, "<-COMBINE ch %I64x/%x", id(), wire_.session);
      // A channel that already has an agreed scheme is re-evaluated by its group before the
      // combine starts, because the new request flags may change which group fits it.
      if (state_ >= kChannelSchemeAgreed) server_->groups().Reevaluate(this);
      startCombine(static_cast<const uint8_t*>(body), size);
      return;
    }
    case ACK: {
      // The count is read only so that a message without it fails. Its value is not used here.
      readU32(msg, kFieldCount, "HM:TQREPL_PROP_ORDER_COUNT");
      uint32_t session = readU32(msg, kFieldSession, "HM:TQREPL_PROP_SESSION_ID");
      // An ACK that carries another session's id belongs to an earlier session and is ignored,
      // without refreshing the receive timer.
      if (session != wire_.session) {
        TQLOG_GATED(TqLogInfoEx, kLog, "<-ACK  ch %I64x/%x, skipping", id(), session);
        return;
      }
      const void* body = nullptr;
      size_t size = 0;
      if (TqErr e = TqMsgGetBody(msg, &body, &size)) fail(e, "HM:TQMSG_PROP_BODY");
      TQLOG_GATED(TqLogInfoEx, kLog, "<-ACK ch %I64x/%x", id(), session);
      continueSnapshot(static_cast<const uint8_t*>(body), size);
      return;
    }
    case PING: {
      uint32_t session = 0;
      // A PING may omit the session. A PING naming another session is logged and does not refresh
      // lastReceived_, so such pings alone let the channel time out.
      TqErr e = TqMsgCopyFieldUINT32(msg, kFieldSession, &session);
      if (e == TQERR_MSG_FIELD_NOT_FOUND) {
        TQLOG_GATED(TqLogInfoEx, kLog, "<-PING ch %I64x", id());
      } else if (e != 0) {
        fail(e, "HM:TQREPL_PROP_SESSION_ID");
      } else if (session != wire_.session) {
        TQLOG_GATED(TqLogInfoEx, kLog, "<-PING ch %I64x/%x, session %x skipped, wrong session id",
                    id(), wire_.session, session);
        return;
      } else {
        TQLOG_GATED(TqLogInfoEx, kLog, "<-PING ch %I64x/%x", id(), session);
      }
      lastReceived_ = platform::tickCount();
      return;
    }
    case CLOSE:
      TQLOG_GATED(TqLogInfoEx, kLog, "<-CLOSE ch %I64x", id());
      // The client asked to close, so the channel is dropped without sending a CLOSE back.
      Drop(this);
      return;
    default:
      TQLOG_GATED(TqLogInfoEx, kLog, "<-???? %x, ch %I64x closed", type, id());
      // Any unknown message type ends the channel with a PROTOCOL_ERROR close.
      Close(this, TQERR_REPL_PROTOCOL_ERROR, std::string());
      return;
  }
}

void ReplChannel::onScheme(TqMessage* msg) {
  TQLOG_GATED(TqLogInfoEx, kLog, "<-SCHEME");
  // SCHEME is accepted only right after OPEN, so a scheme cannot be renegotiated once agreed.
  if (state_ != kChannelOpened) fail(TQERR_REPL_PROTOCOL_ERROR, "can't SET SCHEME in this state");
  lastReceived_ = platform::tickCount();
  ReplS2CWriter& writer = server_->output().writer();
  try {
    setScheme(msg);
    setFilters(msg);
    if (!server_->groups().Add(this))
      fail(TQERR_COMMON_INTERNAL_ERROR, "Adding channel to group failed");
  } catch (const lrpcq_error&) {
    throw;
  } catch (const tq_common_error& e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e.code(), kLog, "%s", e.what());
    try {
      writer.schemeAns(msg, wire_, e.code());
    } catch (const tq_common_error&) {
    }
    TQLOG_GATED(TqLogErrorWithCodeEx, e.code(), kLog, "scheme negotiation failed");
    // The entry point closes the channel with the code.
    throw;
  }
  lastSent_ = platform::tickCount();
  // The state becomes "scheme agreed" before the success answer is written, so the channel is
  // already in that state when SCHEME_ANS 0 is sent.
  state_ = kChannelSchemeAgreed;
  writer.schemeAns(msg, wire_, 0);
}

void ReplChannel::setScheme(TqMessage* msg) {
  const void* body = nullptr;
  size_t size = 0;
  if (TqErr e = TqMsgGetBody(msg, &body, &size)) fail(e, "can't SET SCHEME");
  // The body is "b": u32 n, then the block of n bytes.
  if (!body || size < 4) fail(TQERR_MSG_BAD_PARSE_BLOCK, "can't SET SCHEME");
  const uint8_t* p = static_cast<const uint8_t*>(body);
  uint32_t n = tq::loadLE32(p);
  // size is at least 4 here, so size - 4 cannot underflow. With size 10, n may be up to 6; n = 7
  // is refused.
  if (n > size - 4) fail(TQERR_MSG_BAD_PARSE_BLOCK, "can't SET SCHEME");
  TqDBScheme* client = nullptr;
  if (TqErr e = TqSchemeCreateSchemeFromBlock(p + 4, n, &client)) fail(e, "can't SET SCHEME");
  // Hold frees the client scheme on every throw below. Setting hold.s to null later hands
  // ownership to clientScheme_.
  struct Hold {
    TqDBScheme* s;
    ~Hold() {
      if (s) TqSchemeFreeScheme(s);
    }
  } hold{client};
  TQLOG_GATED(TqLogInfoEx, kLog, "SetScheme: received scheme");
  DumpScheme(client);
  TQLOG_GATED(TqLogInfoEx, kLog, "SetScheme: server scheme");
  DumpScheme(scheme_);
  size_t tables = 0;
  if (TqErr e = TqSchemeGetTableCount(client, &tables)) fail(e, "can't SET SCHEME");
  std::vector<uint32_t> map;
  std::vector<std::vector<uint32_t>> fields;
  // Both checks write into the same map and fields. What they hold afterwards is what the
  // filter-scheme check leaves.
  if (TqErr e = nm_TqReplShared::replCheckSchemeCompatibility(scheme_, client, &map, &fields))
    fail(e, "client scheme is incompatible with repl scheme");
  if (TqErr e = nm_TqReplShared::replCheckSchemeCompatibility(filterScheme_, client, &map, &fields))
    fail(e, "client scheme is incompatible with filter scheme");
  size_t items = 0;
  if (TqErr e = TqSchemeGetItemCount(filterScheme_, &items, TQSCHEME_ITEMS_ALL))
    fail(e, "couldn't get filter scheme items count");
  // reverse has one entry per filter-scheme item, -1 where no client table maps. For example, with
  // 3 items and map {2, 0}, reverse becomes {1, -1, 0}.
  std::vector<int32_t> reverse(items, -1);
  for (size_t i = 0; i < map.size(); ++i) reverse[map[i]] = static_cast<int32_t>(i);
  std::vector<std::vector<nm_TqReplShared::FieldCodec>> codecs(tables);
  for (size_t i = 0; i < tables; ++i) {
    TqDBTableScheme* table = nullptr;
    TqErr e = TqSchemeGetTableByIndex(client, i, &table);
    if (e == 0) {
      // Each client table gets its own codec list. A table that cannot be read or encoded fails
      // the whole SCHEME with WRONG_DB_SCHEME.
      e = nm_TqReplShared::buildFieldCodecs(table, static_cast<uint32_t>(i), &codecs[i]);
      TqSchemeFreeTableScheme(table);
    }
    if (e != 0) fail(TQERR_DB_WRONG_DB_SCHEME, "can't compose field");
  }
  // Every new value is swapped in only after all checks have passed, so a failed SCHEME leaves the
  // previous scheme, maps and codecs as they were.
  if (clientScheme_) TqSchemeFreeScheme(clientScheme_);
  clientScheme_ = client;
  hold.s = nullptr;
  clientTables_ = static_cast<uint32_t>(tables);
  clientToServer_.swap(map);
  fieldLists_.swap(fields);
  serverToClient_.swap(reverse);
  codecs_.swap(codecs);
}

void ReplChannel::freeFilters() {
  for (auto& entry : clientFilters_) {
    if (TqVMFree(entry.second) != 0) TQLOG_GATED(TqLogErrorEx, kLog, "Error free byte code");
  }
  clientFilters_.clear();
}

void ReplChannel::setFilters(TqMessage* msg) {
  // The old filters are released first, so a SCHEME without a filter field leaves the channel with
  // no filters at all.
  freeFilters();
  const void* data = nullptr;
  size_t size = 0;
  TqErr e = TqMsgGetBinaryField(msg, kFieldFilter, &data, &size);
  if (e == TQERR_MSG_FIELD_NOT_FOUND) return;
  if (e != 0) fail(e, "can't SET FILTER. Error get filter field.");
  std::vector<nm_TqReplShared::TableFilter> filters;
  if (TqErr pe = nm_TqReplShared::parseFilters(static_cast<const uint8_t*>(data), size, &filters))
    fail(pe, "can't SET FILTER. Error parse filter data.");
  for (const auto& f : filters) {
    // An index beyond the client's tables names no server table: the scheme is refused.
    if (f.table >= clientToServer_.size())
      fail(TQERR_COMMON_WRONG_ARGUMENTS, "can't SET FILTER. Wrong table index.");
    // Filters are stored by server table index, as Compose looks them up.
    uint32_t serverTable = clientToServer_[f.table];
    auto old = clientFilters_.find(serverTable);
    // A later filter for the same table replaces an earlier one.
    if (old != clientFilters_.end()) {
      if (TqVMFree(old->second) != 0) fail(TQERR_COMMON_INTERNAL_ERROR, "can't free table filter");
      clientFilters_.erase(old);
    }
    // An empty code removes the table's filter without installing a new one.
    if (f.code.empty()) continue;
    CVmProgram* program = nullptr;
    if (TqErr ve = TqVMCreateFromBlock(&program, f.code.data(), f.code.size()))
      fail(ve, "Can't insert table filter");
    clientFilters_[serverTable] = program;
  }
}

bool ReplChannel::Tick(uint32_t now) {
  // Unsigned differences keep both timers correct across a tick wrap. After 180000 ms without a
  // message, a timeout CLOSE is attempted and true is returned; the caller does the drop.
  if (now - lastReceived_ > kDeadTimeoutMs) {
    try {
      server_->output().writer().close(wire_, TQERR_REPL_CHANNEL_DISCONNECT_ON_TIMEOUT, nullptr);
    } catch (const tq_common_error&) {
    }
    TQLOG_GATED(TqLogInfoEx, kLog, "Chan %I64x died", id());
    return true;
  }
  // A ping goes out when nothing has been sent for 60000 ms. The ping is counted or plain by
  // countedPing_, and send failures are ignored. lastSent_ moves on regardless, so a failing send
  // is retried only a period later.
  if (now - lastSent_ >= kPingPeriodMs) {
    try {
      if (countedPing_) server_->output().writer().countedPing(&wire_);
      else server_->output().writer().ping(wire_);
    } catch (const tq_common_error&) {
    }
    lastSent_ = now;
  }
  return false;
}

void ReplChannel::TickAll() {
  uint32_t now = platform::tickCount();
  auto& channels = registry().channels;
  for (auto it = channels.begin(); it != channels.end();) {
    ReplChannel* channel = it->second;
    // The iterator is advanced before Tick, because Drop erases this channel's entry from the same
    // map.
    ++it;
    if (channel->Tick(now)) Drop(channel);
  }
}

void ReplChannel::Drop(ReplChannel* channel) {
  // The registry entry goes first, so Find no longer returns the channel. The server is notified,
  // and the channel is then removed from the server's set and its group, and its queued output is
  // discarded before the delete.
  registry().channels.erase(channel->id());
  if (TqErr e = channel->stat_.Unregister())
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Couldn't close channel %I64x", channel->id());
  CReplServer* server = channel->server_;
  server->ChannelDropped(channel);
  server->channels().erase(channel);
  server->groups().Remove(channel);
  server->output().Discard(channel->id());
  delete channel;
}

// The drop always happens: a send that fails is logged and the channel goes all the same.
void ReplChannel::Close(ReplChannel* channel, TqErr code, const std::string& redirect) {
  try {
    channel->server_->output().writer().close(channel->wire_, code, redirect.c_str());
  } catch (const tq_common_error& e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e.code(), kLog, "Couldn't close channel %I64x",
                channel->id());
  }
  Drop(channel);
}

void ReplChannel::Reconnect(ReplChannel* channel, bool clear) {
  try {
    channel->server_->output().writer().reconnect(channel->wire_, clear);
  } catch (const tq_common_error& e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e.code(), kLog, "Couldn't close channel %I64x",
                channel->id());
  }
  Drop(channel);
}

void ReplChannel::CloseAllOf(CReplServer* server) {
  // The set is copied because each Close erases the channel from server->channels() while the loop
  // runs.
  std::vector<ReplChannel*> all(server->channels().begin(), server->channels().end());
  for (ReplChannel* channel : all) Close(channel, TQERR_REPL_SERVER_SHUTDOWN, std::string());
}

void ReplChannel::CloseUnknown(TqMessage* msg, uint64_t id, const std::string& sender) {
  // Without a sender no answer is possible, and the rate limit allows at most one answer per id
  // per second.
  if (sender.empty() || !mayAnswerUnknown(id, platform::tickCount())) return;
  try {
    CReplServer* server = addressedServer(msg);
    if (!server) return;
    TQLOG_GATED(TqLogInfoEx, kLog, "Message for unknown ch %I64x from '%s'; answered with CLOSE",
                id, sender.c_str());
    // As an MQ message: the client's protocol is not known here, and every version reads it.
    nm_TqReplShared::ReplChannelState wire;
    wire.id = id;
    // One below the fast-link version, so the CLOSE is written as an MQ message that any client
    // version reads.
    wire.version = kVersionFastLink - 1;
    wire.address = sender;
    wire.name = server->streamName();
    server->output().writer().close(wire, TQERR_REPL_CHANNEL_DISCONNECT_ON_TIMEOUT, "");
  } catch (const tq_common_error&) {
  }
}

void ReplChannel::FastLinkFailure(CReplServer* server, TqErr code, const char* text) {
  TQLOG_GATED(TqLogErrorWithCodeEx, code, kLog, "lrpcq error occured; %s", text);
  // The fast link is reconnected first. Then every channel of the server is closed with
  // INTERNAL_ERROR, over a copy of the set because each Close removes one from it.
  server->ReconnectFastLink();
  std::vector<ReplChannel*> all(server->channels().begin(), server->channels().end());
  for (ReplChannel* channel : all) Close(channel, TQERR_COMMON_INTERNAL_ERROR, std::string());
}

}  // namespace nm_TqReplServer
