/*
 * Keeps a process-wide registry of named connection factories and three slots for built-in
 * transport makers, both guarded by the one lock that mqClientLock returns.
 * createConnectionFromString takes that lock, reads PORT, LRPCQ_PORT, THREAD_POLICY and
 * CONNFACTORY from the string, and then either calls the registered factory or picks a built-in
 * slot by transport and policy. Each path that gets an object back together with an error, or a
 * factory object whose GetVersion is not 1, releases it before returning, so *out is written only
 * on success.
 */
#include "core/mq/conn_factory.h"

#include <strings.h>

#include <map>
#include <new>
#include <string>

#include "core/mq/conn_string.h"

namespace NS_TqSys::NS_TqMQ {

namespace {

// Log category of every line this file writes.
constexpr const char* kCategory = "tqmq-cli";

struct FactoryTables {
  COptionalLock lock;
  std::map<std::string, MQConnectionFactory> factories;  // guarded by lock
  // Indexed by the BuiltinConnection value: Tcp 0, LrpcqNoLock 1, LrpcqLock 2, so the size 3 must
  // match the enum's count.
  BuiltinConnectionMaker builtin[3] = {};                 // guarded by lock
};

FactoryTables& tables() {
  // Never deleted, so calls made while other statics are being destroyed still find the tables.
  static FactoryTables* t = new FactoryTables();  // outlives every static destructor
  return *t;
}

// Case-insensitive, so "default" and "Default" also count as the reserved name.
bool isDefaultName(const std::string& name) { return strcasecmp(name.c_str(), "DEFAULT") == 0; }

// Reads the slot without locking; its only caller runs under the client lock taken by
// createConnectionFromString.
TqErr makeBuiltin(BuiltinConnection kind, uint64_t connId, IMQConnection** out) {
  BuiltinConnectionMaker maker = tables().builtin[static_cast<int>(kind)];
  if (maker == nullptr) return TQERR_COMMON_NOT_IMPLEMENTED;
  IMQConnection* made = nullptr;
  TqErr e = maker(connId, &made);
  if (e != TQERR_OK) {
    // A maker that fails but still handed back an object gets it released here, so nothing leaks.
    if (made != nullptr) made->Release();
    return e;
  }
  // A maker that reports success without an object is treated as out of memory.
  if (made == nullptr) return TQERR_COMMON_NO_MEMORY;
  *out = made;
  return TQERR_OK;
}

}  // namespace

COptionalLock& mqClientLock() { return tables().lock; }

BuiltinConnectionMaker setBuiltinConnectionMaker(BuiltinConnection kind,
                                                 BuiltinConnectionMaker maker) {
  COptionalLockGuard g(mqClientLock());
  BuiltinConnectionMaker& slot = tables().builtin[static_cast<int>(kind)];
  // Returning the old maker lets a caller put it back later, as the test fixture does in TearDown.
  BuiltinConnectionMaker previous = slot;
  slot = maker;
  return previous;
}

namespace {

// Precondition: the client lock is held and out and connStr are not null.
TqErr createConnection(IMQConnection** out, const char* connStr, uint64_t connId) {
  std::string port = connStrLookup(connStr, "PORT");
  std::string lrpcqPort = connStrLookup(connStr, "LRPCQ_PORT");
  std::string policy = connStrLookup(connStr, "THREAD_POLICY");
  std::string factoryName = connStrLookup(connStr, "CONNFACTORY");
  IMQConnection* made = nullptr;

  // An empty CONNFACTORY, or "DEFAULT" in any case, takes the built-in branch; any other value
  // must match a registered name exactly, with case ("Mine" is found, "mine" is not).
  if (!factoryName.empty() && !isDefaultName(factoryName)) {
    auto it = tables().factories.find(factoryName);
    if (it == tables().factories.end()) {
      TQLOG_GATED(TqLogErrorEx, kCategory, "Incorrect name for connection factory '%s'",
                  factoryName.c_str());
      return TQERR_COMMON_WRONG_ARGUMENTS;
    }
    // The factory receives the whole string unchanged, CONNFACTORY included, and runs with the
    // client lock held.
    TqErr e = it->second(connId, connStr, &made);
    if (e != TQERR_OK) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                  "Connection factory '%s' can't create connection", factoryName.c_str());
      if (made != nullptr) made->Release();
      return e;
    }
    if (made == nullptr) return TQERR_COMMON_NO_MEMORY;
    if (made->GetVersion() != 1) {
      made->Release();
      return TQERR_COMMON_INVALID_INTERFACE_VERSION;
    }
  } else {
    // Exactly one of PORT and LRPCQ_PORT must be non-empty; a key written with an empty value
    // counts as absent.
    if (!port.empty() && !lrpcqPort.empty()) {
      TQLOG_GATED(TqLogInfoEx, kCategory,
                  "Incorrect connection str; both PORT and LRPCQ_PORT are not empty");
      return TQERR_COMMON_WRONG_ARGUMENTS;
    }
    if (port.empty() && lrpcqPort.empty()) {
      TQLOG_GATED(TqLogInfoEx, kCategory,
                  "Incorrect connection str; both PORT and LRPCQ_PORT are empty");
      return TQERR_COMMON_WRONG_ARGUMENTS;
    }
    // An empty policy leaves both flags false, which later selects LrpcqNoLock as the default.
    bool lock = strcasecmp(policy.c_str(), "LOCK") == 0;
    bool noLock = strcasecmp(policy.c_str(), "NOLOCK") == 0;
    if (!policy.empty() && !lock && !noLock) {
      TQLOG_GATED(TqLogErrorEx, kCategory, "Incorrect value for THREAD_POLICY parameter '%s'",
                  policy.c_str());
      return TQERR_COMMON_WRONG_ARGUMENTS;
    }
    TqErr e;
    if (!port.empty()) {
      // TCP ignores the policy: NOLOCK is only warned about and still gives a Tcp connection.
      if (!policy.empty() && !lock)
        TQLOG_GATED(TqLogWarningEx, kCategory,
                    "Socket connection doesn't support THREAD_POLICY '%s'", policy.c_str());
      e = makeBuiltin(BuiltinConnection::Tcp, connId, &made);
    } else {
      e = makeBuiltin(lock ? BuiltinConnection::LrpcqLock : BuiltinConnection::LrpcqNoLock,
                      connId, &made);
    }
    if (e != TQERR_OK) return e;
  }
  // The string may carry a password: the log shows it masked.
  TQLOG_GATED(TqLogInfoEx, kCategory, "Connection connID %d created; conn str %s",
              static_cast<int>(connId), connStrForLog(connStr).c_str());
  *out = made;
  return TQERR_OK;
}

}  // namespace

TqErr createConnectionFromString(IMQConnection** out, const char* connStr, uint64_t connId) {
  if (out == nullptr || connStr == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    // The lock covers both the factory lookup and the factory call; std::bad_alloc from the string
    // copies becomes the no-memory error.
    COptionalLockGuard g(mqClientLock());
    return createConnection(out, connStr, connId);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

}  // namespace NS_TqSys::NS_TqMQ

using namespace NS_TqSys::NS_TqMQ;

extern "C" TQSYS_API TqErr TqMQRegisterConnectionFactory(const char* name,
                                                         MQConnectionFactory factory) {
  if (name == nullptr || factory == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string key(name);
  // The reserved name is refused before the lock is taken, whatever its case.
  if (isDefaultName(key)) return TQERR_COMMON_ALREADY_DEFINED;
  try {
    COptionalLockGuard g(mqClientLock());
    // emplace leaves the map unchanged and returns false for an exact duplicate name.
    if (!tables().factories.emplace(std::move(key), factory).second)
      return TQERR_COMMON_ALREADY_DEFINED;
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMQUnRegisterConnectionFactory(const char* name) {
  if (name == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard g(mqClientLock());
  // Erasing an unknown name does nothing and still returns success.
  tables().factories.erase(name);
  return TQERR_OK;
}
