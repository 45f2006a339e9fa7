// The exports of the library frame: start and stop, the library lock, server objects and their
// options, and the entry for the program's messages. The bind exports are in bind_exports.cpp.
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "TqReplServer.h"
#include "common/module_identity.h"
#include "common/wire/repl_protocol.h"
#include "repl/server/channel.h"
#include "repl/server/custom_ds.h"
#include "repl/server/repl_server.h"
#include "repl/server/server_library.h"

TQ_MODULE_IDENTITY("TqReplServer");

using nm_TqReplServer::CReplServer;
using nm_TqReplServer::kLog;
using nm_TqReplServer::LibraryLock;
using nm_TqReplServer::ReplServerLibrary;
using nm_TqReplServer::runLocked;

namespace {

using nm_TqReplServer::ReplChannel;

// Dispatches a client message to its channel and handles what the channel throws.
void dispatch(TqMessage* msg, ReplChannel* channel) {
  // The id is read before dispatch because handling can close and free the channel. Each handler
  // looks the channel up again by id and does nothing when it is gone.
  uint64_t id = channel->id();
  try {
    channel->Dispatch(msg);
  } catch (const nm_TqReplServer::lrpcq_error& e) {
    // A fast-link queue error is treated as a failure of the channel's server link rather than of
    // this channel alone.
    if (ReplChannel* still = ReplChannel::Find(id))
      ReplChannel::FastLinkFailure(still->server(), e.code(), e.what());
  } catch (const nm_TqReplServer::tq_common_error& e) {
    ReplChannel* still = ReplChannel::Find(id);
    if (!still) return;
    // Busy errors leave the channel open and send a bad-data notice instead. A failure of that
    // send is caught here so it cannot escape the dispatch.
    if (e.code() == TQERR_DB_BUSY || e.code() == TQERR_DB_BUSY_NO_ROLLBACK) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e.code(), kLog, "Error message sending; ch %I64x ", id);
      try {
        still->server()->output().writer().badData(&still->wire());
      } catch (const nm_TqReplServer::lrpcq_error& le) {
        ReplChannel::FastLinkFailure(still->server(), le.code(), le.what());
      } catch (const nm_TqReplServer::tq_common_error&) {
      }
      return;
    }
    // Any other common error closes the channel with that error's code.
    TQLOG_GATED(TqLogErrorWithCodeEx, e.code(), kLog, "Channel closed; channel %I64x", id);
    ReplChannel::Close(still, e.code(), std::string());
  } catch (const std::bad_alloc&) {
    if (ReplChannel* still = ReplChannel::Find(id))
      ReplChannel::Close(still, TQERR_COMMON_NO_MEMORY, std::string());
  }
}

// Returns 0 only when the message is not a client-to-server replication message, that is, when
// this library does not claim it. Every claimed message returns 1, even when it is dropped.
int32_t processMessage(TqMessage* msg) {
  using namespace nm_TqReplWire;
  const void* category = nullptr;
  size_t size = 0;
  // The category must equal kCategoryC2S byte for byte, size included, so a differently cased
  // category is not claimed.
  if (TqMsgGetBinaryField(msg, kFieldCategory, &category, &size) != 0 || !category ||
      size != sizeof kCategoryC2S || std::memcmp(category, kCategoryC2S, size) != 0)
    return 0;
  uint32_t type = 0;
  // A claimed message without a type is dropped.
  if (TqMsgCopyFieldUINT32(msg, kFieldType, &type) != 0) return 1;
  const void* from = nullptr;
  size_t fromSize = 0;
  TqErr fromError = TqMsgGetBinaryField(msg, kFieldFrom, &from, &fromSize);
  std::string sender;
  if (fromError == 0 && from)
    sender.assign(static_cast<const char*>(from), strnlen(static_cast<const char*>(from), fromSize));
  // OPEN carries no channel id and is refused without a sender.
  if (type == OPEN) {
    if (fromError != 0 || !from) return 1;
    TQLOG_GATED(TqLogInfoEx, kLog, "<-OPEN;from %s", sender.c_str());
    ReplChannel::Open(msg);
    return 1;
  }
  uint64_t id = 0;
  if (TqMsgCopyFieldUINT64(msg, kFieldChannel, &id) != 0) return 1;
  ReplChannel* channel = ReplChannel::Find(id);
  if (!channel) {
    // A client still talking to a channel that this process does not have (it was restarted,
    // or dropped the channel) is told so, and opens again; its own CLOSE needs no answer.
    if (type != CLOSE) ReplChannel::CloseUnknown(msg, id, sender);
    return 1;
  }
  // The router stamps Tq_From: a message for a channel counts only from that channel's client.
  if (sender != channel->address()) {
    TQLOG_GATED(TqLogWarningEx, kLog, "Message type %u for ch %I64x from '%s' ignored; client '%s'",
                type, id, sender.c_str(), channel->address().c_str());
    return 1;
  }
  dispatch(msg, channel);
  return 1;
}

}  // namespace

extern "C" {

TQREPLSERVER_API TqErr TqReplServerStartup(void) { return ReplServerLibrary::instance().startup(); }

TQREPLSERVER_API TqErr TqReplServerCleanup(void) { return ReplServerLibrary::instance().cleanup(); }

TQREPLSERVER_API void TqReplServerLockInt(void) { ReplServerLibrary::instance().lock(); }

TQREPLSERVER_API void TqReplServerUnlockInt(void) { ReplServerLibrary::instance().unlock(); }

TQREPLSERVER_API int32_t TqReplServerIsStartedInt(void) {
  return ReplServerLibrary::instance().started() ? 1 : 0;
}

TQREPLSERVER_API TqErr TqReplServerCreateHandle(TqReplServerHandle* out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Going by the tests, runLocked answers 24 with the "Need to call TqReplServerStartup() first"
  // log before the start, and otherwise runs the body under the library lock.
  return runLocked([&]() -> TqErr {
    *out = new CReplServer;
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerFreeHandle(TqReplServerHandle server) {
  return runLocked([&]() -> TqErr {
    // A null handle succeeds only once started: the start check in runLocked runs before this
    // line.
    if (!server) return 0;
    // A bound server withdraws its stream before it goes.
    server->Unbind();
    delete server;
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerGetOptions(TqReplServerHandle server, int32_t* options) {
  if (!server || !options) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    *options = server->options;
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerSetOptions(TqReplServerHandle server, int32_t options) {
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    server->options = options;
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerSetLimits(TqReplServerHandle server, uint32_t maxMsgSize,
                                             uint32_t maxUnackedSize) {
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    server->limits.maxMsgSize = maxMsgSize;
    server->limits.maxUnackedSize = maxUnackedSize;
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerSetCompressionType(TqReplServerHandle server, int32_t type) {
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    server->limits.compressionType = type;
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerSetSnapshotSize(TqReplServerHandle server, int32_t on,
                                                   int64_t limit) {
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    server->limits.snapshotLimitOn = static_cast<uint8_t>(on);
    // Only the low byte of on is kept, so 0x100 counts as off. When off, the earlier limit and
    // snapshot name are kept unchanged.
    if (server->limits.snapshotLimitOn != 0) {
      server->limits.snapshotLimit = limit;
      // The name is built from the stream name at the time of the call; before any bind this gives
      // just "_SNAPSHOT".
      server->limits.snapshotServerName = server->streamName() + "_SNAPSHOT";
    }
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerSetSnapshotComposeTimeout(TqReplServerHandle server,
                                                             uint32_t ms) {
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    // Anything below 50 ms, 0 included, stores the default: 49 gives 1000, while 50 stays 50.
    server->limits.snapshotComposeTimeout = ms >= 50 ? ms : 1000;
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerSetLrpcqLinkBufferSize(TqReplServerHandle server,
                                                          uint32_t kilobytes) {
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The product is computed in 64 bits so it cannot wrap. 4194304 KB is 2^32 bytes and is refused,
  // while 4194303 KB (4294966272 bytes) is the largest size accepted.
  uint64_t bytes = uint64_t{kilobytes} * 1024;
  if (bytes > UINT32_MAX) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    server->fastLinkBufferSize = static_cast<uint32_t>(bytes);
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerSetToken(TqReplServerHandle server, const char* token) {
  if (!server || !token) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    server->token = token;
    TQLOG_GATED(TqLogInfoEx, kLog, "Server token: '%s'", token);
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerGetToken(TqReplServerHandle server, char* buffer,
                                            uint32_t* size) {
  if (!server || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    // needed counts the NUL, so an empty token needs 1 byte. *size always receives needed, so a
    // caller can retry, and a short or null buffer is left untouched.
    uint32_t needed = static_cast<uint32_t>(server->token.size() + 1);
    bool fits = buffer && *size >= needed;
    *size = needed;
    if (!fits) return TQERR_COMMON_BUFFER_TOO_SMALL;
    std::memcpy(buffer, server->token.c_str(), needed);
    return 0;
  });
}

TQREPLSERVER_API int32_t TqReplServerProcessMessage(TqMessage* msg) {
  // Before the start this answers 0 without taking the lock.
  if (!nm_TqReplServer::checkStarted()) return 0;
  LibraryLock lock;
  // A null message runs the timer pass alone.
  if (!msg) {
    ReplChannel::TickAll();
    return 0;
  }
  // Whatever happens below, the timer pass runs before the lock is left.
  struct Sweep {
    ~Sweep() { ReplChannel::TickAll(); }
  } sweep;
  try {
    return processMessage(msg);
  } catch (const nm_TqReplServer::tq_common_error& e) {
    nm_TqReplServer::logCommonError(e);
    return 1;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

TQREPLSERVER_API TqErr TqReplServerCreateCustomDS(const char* driver, const char* section,
                                                  TqDBConnection* db, ITqReplDS** out) {
  // The arguments are checked before runLocked, so null arguments give wrong-arguments even before
  // the start.
  if (!driver || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() { return nm_TqReplServer::createCustomDataSource(driver, section, db, out); });
}

TQREPLSERVER_API TqErr TqReplServerFreeCustomDS(ITqReplDS* ds) {
  // Same order as above: a null data source is refused before the start check.
  if (!ds) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() { return nm_TqReplServer::releaseDataSource(ds); });
}

}  // extern "C"
