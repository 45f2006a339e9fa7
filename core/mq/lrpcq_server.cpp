/*
 * Implements the local-queue connect handshake on both sides, plus the exported C entry points for
 * it. The client side is lrpcqConnect: makeChannelName picks a name, ChannelParts gathers the
 * closed event and both rings, and requestChannel posts the request and waits for C_Opened. On the
 * server side, Listen reads one request, checks it with lrpcqRequestChannelName, opens the same
 * objects with the ring roles swapped, and signals C_Opened. Both sides unlink every channel name
 * once the request has been dealt with. A ChannelParts that is still holding objects marks its
 * rings closed when it is destroyed; HandOver moves ownership to the LrpcqChannel.
 */
#include "core/mq/lrpcq_server.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "core/mq/lrpcq_channel.h"
#include "core/mq/lrpcq_ring.h"
#include "core/mq/mq_clock.h"
#include "platform/named_event.h"
#include "platform/random.h"
#include "platform/shared_memory.h"

namespace NS_TqSys {

namespace {

constexpr const char* kGlobalPrefix = "Global\\";
constexpr const char* kLocalPrefix = "Local\\";
// Size of the throwaway mapping used only to test whether the global namespace will accept a
// create.
constexpr size_t kNamespaceTestSize = 0x10000;

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

uint32_t randomU32() {
  uint32_t v = 0;
  // Names must not be guessable by whoever wants to take them first.
  platform::randomBytes(&v, sizeof v);
  return v;
}

// The objects a handshake has made or opened so far. Whatever is still held when it ends is
// given up: rings with their closed field set, so that a peer that holds them too stops.
struct ChannelParts {
  std::string name;
  platform::NamedEvent closed;
  LrpcqRing* writeRing = nullptr;
  LrpcqRing* readRing = nullptr;

  // Each ring still held is marked closed before it is deleted, so a peer that mapped the same
  // ring sees the channel end.
  ~ChannelParts() {
    for (LrpcqRing* ring : {writeRing, readRing}) {
      if (!ring) continue;
      ring->MarkClosed();
      delete ring;
    }
    platform::namedEventClose(&closed);
  }
  // The fields are emptied after Attach so that the destructor does not close or delete what the
  // channel now owns.
  void HandOver(LrpcqChannel* channel, const std::string& serverName) {
    channel->Attach(name, serverName, closed, writeRing, readRing);
    closed = platform::NamedEvent();
    writeRing = readRing = nullptr;
  }
};

void unlinkChannelNames(const std::string& name) {
  platform::namedEventUnlink((name + "_Closed").c_str());
  platform::namedEventUnlink((name + "_Opened").c_str());
  LrpcqRing::UnlinkNames(name + "_WriteBuf");
  LrpcqRing::UnlinkNames(name + "_ReadBuf");
}

std::string makeChannelName() {
  uint64_t counter = static_cast<uint64_t>(NS_TqMQ::counterNow());
  char text[kLrpcqRequestNameSize];
  // Example: counter 0x100000002 and random 0xab give "Global\0" "1" "2" "ab", i.e.
  // "Global\012ab". At most 7+1+24 characters, which fits the 40-byte field with its NUL.
  std::snprintf(text, sizeof text, "%s0%x%x%x", kGlobalPrefix,
                static_cast<unsigned>(counter >> 32), static_cast<unsigned>(counter),
                randomU32());
  std::string name = text;
  // Where the global namespace is closed to us, the channel lives in the local one.
  platform::SharedMemory probe;
  bool existed = false;
  int err = platform::sharedMemoryCreate(name.c_str(), kNamespaceTestSize, &probe, &existed);
  // The probe succeeded, so it is closed and unlinked at once and only the name is kept. Errors
  // other than EACCES also leave the global name in place.
  if (err == 0) {
    platform::sharedMemoryClose(&probe);
    platform::sharedMemoryUnlink(name.c_str());
  } else if (err == EACCES) {
    // Strips "Global\" and keeps the same hexadecimal tail.
    std::string local = name.substr(std::strlen(kGlobalPrefix));
    TQLOG_GATED(TqLogWarningEx, "lrpcq",
                "Insufficient rights for file mapping %s, trying to use local file mapping %s",
                name.c_str(), local.c_str());
    name = local;
  }
  return name;
}

// Runs the client's part once the objects exist; 0 when the server has opened them.
TqErr requestChannel(const ChannelParts& parts, const char* serverName, uint32_t bufferSize,
                     platform::NamedEvent* opened, uint32_t timeoutMs) {
  platform::MailslotWriter slot;
  int err = platform::mailslotOpen(serverName, &slot);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_LRPCQ_NO_SERVER, "lrpcq",
                "Couldn't connect to server; %r", err);
    return TQERR_LRPCQ_NO_SERVER;
  }
  uint8_t request[kLrpcqRequestSize] = {};
  // The array is zero-filled, and the name is always shorter than 40 bytes, so the field ends
  // NUL-padded.
  std::memcpy(request, parts.name.c_str(), parts.name.size());
  tq::storeLE32(request + kLrpcqRequestNameSize, kLrpcqRequestVersion);
  tq::storeLE32(request + kLrpcqRequestNameSize + 4, bufferSize);
  size_t written = 0;
  err = platform::mailslotWrite(&slot, request, sizeof request, &written, timeoutMs);
  platform::mailslotCloseWriter(&slot);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "lrpcq",
                "Cannot write to mail slot;ch %s", parts.name.c_str());
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  if (written != sizeof request) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "lrpcq",
                "Cannot write to mail slot(wrong bytes count);ch %s", parts.name.c_str());
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  platform::NamedEvent* events[1] = {opened};
  int which = platform::waitForEvents(events, 1, timeoutMs);
  // The only waited event is index 0, so 0 means C_Opened was set. Any other non-timeout result
  // counts as a syscall failure.
  if (which == 0) return 0;
  return which == platform::kWaitTimeout ? TQERR_LRPCQ_TIMEOUT : TQERR_COMMON_SYSCALL_FAILED;
}

}  // namespace

bool lrpcqRequestChannelName(const uint8_t (&field)[kLrpcqRequestNameSize], std::string* name) {
  const char* text = reinterpret_cast<const char*>(field);
  // A field without a NUL within its 40 bytes reads as length 40 and is refused.
  size_t length = strnlen(text, kLrpcqRequestNameSize);
  if (length == kLrpcqRequestNameSize) return false;
  size_t start = 0;
  for (const char* prefix : {kGlobalPrefix, kLocalPrefix}) {
    size_t n = std::strlen(prefix);
    // At most one prefix is stripped. "Local\abc" gives start 6, and "abc" gives start 0.
    if (length > n && std::memcmp(text, prefix, n) == 0) {
      start = n;
      break;
    }
  }
  // This refuses an empty field, and also a prefix with nothing after it.
  if (start == length) return false;
  for (size_t i = start; i < length; ++i)
    if (!isNameChar(text[i])) return false;
  name->assign(text, length);
  return true;
}

TqErr lrpcqConnect(LrpcqChannel* channel, const char* serverName, uint32_t timeoutMs) {
  // A channel that already has a server name is treated as connected and is not reconnected.
  if (channel->HasServerName()) return TQERR_LRPCQ_ALREADY_CONNECTED;
  ChannelParts parts;
  parts.name = makeChannelName();
  const std::string& c = parts.name;
  bool existed = false;
  int err = platform::namedEventCreate((c + "_Closed").c_str(), true, false, &parts.closed,
                                       &existed);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "lrpcq", "%s: win error %r",
                "Couldn't create event (hClosedEvent)", err);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  TqErr result = 0;
  platform::NamedEvent opened;
  bool haveOpened = false;
  // Both rings share parts.closed, so marking either one closed is seen through the same event.
  // The loop stops at the first ring that fails; parts still owns any ring already made.
  for (auto [suffix, ring] : {std::pair{"_WriteBuf", &parts.writeRing},
                              std::pair{"_ReadBuf", &parts.readRing}}) {
    std::string ringName = c + suffix;
    result = LrpcqRing::Create(ringName, channel->bufferSize(), &parts.closed, ring);
    if (result) {
      TQLOG_GATED(TqLogErrorWithCodeEx, result, "lrpcq", "Cannot create shmem buf %s",
                  ringName.c_str());
      break;
    }
  }
  if (!result) {
    // C_Opened is created last, only once every other object exists, because the server opens it
    // first.
    if (platform::namedEventCreate((c + "_Opened").c_str(), true, false, &opened, &existed) == 0)
      haveOpened = true;
    else
      result = TQERR_COMMON_SYSCALL_FAILED;
  }
  // The request is sent only after every object exists, since the server opens them as soon as it
  // reads the request.
  if (!result) result = requestChannel(parts, serverName, channel->bufferSize(), &opened, timeoutMs);
  if (haveOpened) platform::namedEventClose(&opened);
  // Success or not, nobody needs to find these objects by name any more.
  unlinkChannelNames(c);
  // On failure, returning here runs ~ChannelParts.
  if (result) return result;  // parts gives up what it holds, rings marked closed
  parts.HandOver(channel, serverName);
  return 0;
}

TqErr LrpcqServer::Create(const char* name) {
  int err = platform::mailslotCreate(name, &mailslot_);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "lrpcq",
                "Cannot create mailslot; %r", err);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  name_ = name;
  return 0;
}

TqErr LrpcqServer::Listen(LrpcqChannel** out, uint32_t timeoutMs) {
  // The mailslot takes the time-out with each read here; remembering it keeps the contract
  // that a changed time-out applies from this call on.
  readTimeout_ = timeoutMs;
  // The extra 16 bytes let an over-long message show up as more than 48 received bytes and be
  // refused, instead of fitting exactly.
  uint8_t request[kLrpcqRequestSize + 16];
  size_t received = 0;
  uint32_t client = 0;
  if (platform::mailslotRead(&mailslot_, request, sizeof request, &received, readTimeout_,
                             &client) != 0)
    return TQERR_LRPCQ_TIMEOUT;
  if (received != kLrpcqRequestSize) return TQERR_COMMON_INTERNAL_ERROR;
  uint32_t version = tq::loadLE32(request + kLrpcqRequestNameSize);
  uint32_t bufferSize = tq::loadLE32(request + kLrpcqRequestNameSize + 4);
  if (version != kLrpcqRequestVersion) {
    TQLOG_GATED(TqLogWarningEx, "lrpcq", "Version mismatch");
    // A refused request returns success with *out untouched, so a bad client does not end the
    // caller's listening.
    return 0;
  }
  uint8_t field[kLrpcqRequestNameSize];
  std::memcpy(field, request, sizeof field);
  ChannelParts parts;
  if (!lrpcqRequestChannelName(field, &parts.name)) {
    TQLOG_GATED(TqLogWarningEx, "lrpcq", "Couldn't open channel; %s", "bad channel name");
    return 0;
  }
  const std::string& c = parts.name;
  // Whatever happens below, nobody needs to find the channel's objects by name once this
  // request has been taken: the client removes the names too when it sees C_Opened or gives
  // up, but a client killed while it waits never does. (Only this user can write to the
  // mailslot, and only this user's objects can be removed.)
  platform::NamedEvent opened;
  // C_Opened is opened first. Without it the client cannot be told of success, so the names are
  // unlinked and nothing more is opened.
  if (int err = platform::namedEventOpen((c + "_Opened").c_str(), &opened)) {
    unlinkChannelNames(c);
    TQLOG_GATED(TqLogWarningEx, "lrpcq", "Couldn't open channel; %r", err);
    return 0;
  }
  // nothrow allocation: a failure becomes TQERR_COMMON_NO_MEMORY, and the names are still unlinked
  // below.
  LrpcqChannel* channel = new (std::nothrow) LrpcqChannel();
  TqErr err = channel ? 0 : TQERR_COMMON_NO_MEMORY;
  if (!err) {
    // Both channel locks are held while the objects are attached.
    LrpcqBothLocks locks(channel);
    if (platform::namedEventOpen((c + "_Closed").c_str(), &parts.closed) != 0)
      err = TQERR_COMMON_SYSCALL_FAILED;
    // Roles cross here: the client's ReadBuf is where the server writes, and its WriteBuf is where
    // the server reads. The size comes from the request.
    if (!err) err = LrpcqRing::Open(c + "_ReadBuf", bufferSize, &parts.closed, &parts.writeRing);
    if (!err) err = LrpcqRing::Open(c + "_WriteBuf", bufferSize, &parts.closed, &parts.readRing);
    if (!err) {
      parts.HandOver(channel, name_);
      channel->SetPeerProcessId(client);
    }
  }
  // Runs on success and on failure alike, as the comment above C_Opened requires.
  unlinkChannelNames(c);
  if (err) {
    delete channel;
    platform::namedEventClose(&opened);
    TQLOG_GATED(TqLogErrorWithCodeEx, err, "lrpcq", "Couldn't open channel");
    return 0;
  }
  *out = channel;
  // C_Opened is set only after the channel is fully attached and stored in *out. The client
  // unblocks at this point and may start using the rings.
  if (platform::namedEventSet(&opened) != 0) {
    platform::namedEventClose(&opened);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  TQLOG_GATED(TqLogInfoEx, "lrpcq", "Server succesfully opened channel %s size %d", c.c_str(),
              bufferSize);
  platform::namedEventClose(&opened);
  return 0;
}

}  // namespace NS_TqSys

using NS_TqSys::LrpcqBothLocks;
using NS_TqSys::NS_TqMQ::COptionalLockGuard;

extern "C" TQSYS_API TqErr TqLRPCQCreateServer(const char* name, LrpcqServer** server) {
  // An empty name is refused along with null pointers.
  if (!server || !name || !*name) return TQERR_COMMON_WRONG_ARGUMENTS;
  LrpcqServer* s = new (std::nothrow) LrpcqServer();
  if (!s) return TQERR_COMMON_NO_MEMORY;
  TqErr err = s->Create(name);
  if (err) {
    delete s;
    return err;
  }
  *server = s;
  return 0;
}

extern "C" TQSYS_API TqErr TqLRPCQFreeServer(LrpcqServer* server) {
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  delete server;
  return 0;
}

extern "C" TQSYS_API TqErr TqLRPCQGetServerName(LrpcqServer* server, char* buffer,
                                                uint32_t length) {
  if (!server || !buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  const std::string& name = server->name();
  if (name.empty()) return TQERR_COMMON_NOT_INITIALIZED;
  // The buffer must hold the terminating NUL too: the name "abc" needs length 4.
  if (length < name.size() + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return 0;
}

extern "C" TQSYS_API TqErr TqLRPCQListen(LrpcqServer* server, LrpcqChannel** channel,
                                         uint32_t timeout) {
  if (!server || !channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  return server->Listen(channel, timeout);
}

extern "C" TQSYS_API TqErr TqLRPCQConnect(LrpcqChannel* channel, const char* serverName,
                                          uint32_t timeout) {
  if (!channel || !serverName || !*serverName) return TQERR_COMMON_WRONG_ARGUMENTS;
  // lrpcqConnect requires both of the channel's locks, so they are taken here.
  LrpcqBothLocks locks(channel);
  return NS_TqSys::lrpcqConnect(channel, serverName, timeout);
}

extern "C" TQSYS_API TqErr TqLRPCQWriteAndConnectIfNeeded(LrpcqChannel* channel, const void* data,
                                                          uint32_t size, uint32_t timeout,
                                                          const char* serverName,
                                                          uint32_t connectTimeout) {
  if (!channel || !data || !serverName || !*serverName) return TQERR_COMMON_WRONG_ARGUMENTS;
  // A zero-size write succeeds at once, without connecting.
  if (size == 0) return 0;
  // The write lock is held across connect and write. The read lock is added only around the
  // connect and the disconnect, which change state the reader uses.
  COptionalLockGuard writeLock(channel->writeLock());
  if (!channel->HasWriteRing()) {
    COptionalLockGuard readLock(channel->readLock());
    TqErr err = NS_TqSys::lrpcqConnect(channel, serverName, connectTimeout);
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, "lrpcq", "Connect failed;server %s", serverName);
      return err;
    }
  }
  TqErr err = channel->Write(data, size, timeout);
  if (err) {
    COptionalLockGuard readLock(channel->readLock());
    // A failed write disconnects the channel under both locks.
    channel->Disconnect();
  }
  return err;
}
