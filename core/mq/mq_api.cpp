// The exported TqMQ functions: counted start and stop, the handle table, connect, and one
// export per slot of IMQConnection (mq_connection.h), plus the wait over several connections
// and the address helpers.
//
// Handles are the values 1, 2, 3 ... of a 64-bit counter, never reused while the library is
// loaded. The table maps each to its connection object (null until the handle is first
// connected) and holds one reference on it. Every export resolves the handle, takes a
// reference, calls the slot without any global lock and drops the reference, so a slow call
// blocks only its own connection.
//
// Locks, in this order: the client lock (conn_factory.h: start/stop, the factory registry,
// the making of connection objects, the LLMsg handler table; held for the whole of
// TqMQCleanup), then connection locks, then the table lock. The table lock is a leaf: it
// guards only the counter and the map and is never held while a connection is called, so a
// lookup made from inside a connection's call (the statistics engine posting its reply, the
// completion of TqMQAsyncSendMsgNoLock) cannot deadlock against a connect or a clean-up.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "TqSys.h"
#include "core/mq/conn_factory.h"
#include "core/mq/conn_string.h"
#include "core/mq/mq_connection.h"
#include "core/mq/tcp_connection.h"
#include "platform/socket.h"

namespace NS_TqSys::NS_TqMQ {

namespace {

constexpr const char* kCategory = "tqmq-cli";

struct ClientGlobals {
  std::atomic<uint32_t> startCount{0};
  bool started = false;                          // guarded by mqClientLock()
  std::map<uint32_t, LLMsgHandler> llHandlers;  // guarded by mqClientLock()

  std::mutex tableLock;
  uint64_t lastHandle = 0;                       // guarded by tableLock
  std::map<uint64_t, IMQConnection*> handles;    // guarded by tableLock; one reference each

  // Pending completions of TqMQAsyncSendMsgNoLock by id (the callback's user pointer).
  std::mutex noLockLock;
  uint64_t lastNoLockId = 0;                     // guarded by noLockLock
  struct NoLockRecord {
    AsyncReplyCallback callback;
    void* user;
    TQMQ_CONN_HANDLE handle;
  };
  std::map<uint64_t, NoLockRecord> noLock;       // guarded by noLockLock
};

// Created with the library and never destroyed: connection objects still in the table at
// unload are not released (TqMQCleanup is the orderly way).
ClientGlobals& globals() {
  static ClientGlobals* g = new ClientGlobals();
  return *g;
}

// Drops a reference when it goes out of scope.
struct ConnRef {
  IMQConnection* p = nullptr;
  explicit ConnRef(IMQConnection* c) : p(c) {}
  ~ConnRef() {
    if (p != nullptr) p->Release();
  }
  ConnRef(const ConnRef&) = delete;
  ConnRef& operator=(const ConnRef&) = delete;
};

// 0x600A for an unknown handle (0 is none), 0x6003 for one never connected; else *conn is
// its object with one added reference.
TqErr lookup(TQMQ_CONN_HANDLE handle, IMQConnection** conn) {
  *conn = nullptr;
  if (handle == 0) return TQERR_MQ_INVALID_CONN_HANDLE;
  ClientGlobals& g = globals();
  std::lock_guard<std::mutex> l(g.tableLock);
  auto it = g.handles.find(handle);
  if (it == g.handles.end()) return TQERR_MQ_INVALID_CONN_HANDLE;
  if (it->second == nullptr) return TQERR_MQ_NOT_CONNECTED_YET;
  it->second->AddRef();
  *conn = it->second;
  return TQERR_OK;
}

// Runs f on the handle's object; exceptions end at this boundary.
template <class F>
TqErr withConnection(TQMQ_CONN_HANDLE handle, F f) {
  try {
    IMQConnection* c = nullptr;
    TqErr e = lookup(handle, &c);
    if (e != TQERR_OK) return e;
    ConnRef ref(c);
    return f(c);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  } catch (...) {
    return TQERR_COMMON_INTERNAL_ERROR;
  }
}

TqErr connectHandle(TQMQ_CONN_HANDLE handle, const char* connStr, uint32_t timeoutMs,
                    int* fatal) {
  int fatalLocal = 0;
  if (fatal == nullptr) fatal = &fatalLocal;
  ClientGlobals& g = globals();
  IMQConnection* obj = nullptr;
  {
    COptionalLockGuard cl(mqClientLock());
    *fatal = 1;
    if (handle == 0) return TQERR_MQ_INVALID_CONN_HANDLE;
    IMQConnection* current = nullptr;
    {
      std::lock_guard<std::mutex> l(g.tableLock);
      auto it = g.handles.find(handle);
      if (it == g.handles.end()) return TQERR_MQ_INVALID_CONN_HANDLE;
      current = it->second;
      if (current != nullptr) current->AddRef();
    }
    ConnRef currentRef(current);
    if (current != nullptr && current->IsSameConnection(connStr)) {
      obj = current;
      obj->AddRef();
    } else {
      // A connected object keeps its handle; one that is not connected may be replaced.
      if (current != nullptr && current->GetStatus() != 1) return TQERR_MQ_ALREADY_CONNECTED;
      IMQConnection* made = nullptr;
      TqErr e = createConnectionFromString(&made, connStr, handle);
      if (e != TQERR_OK) return e;
      IMQConnection* old = nullptr;
      {
        std::lock_guard<std::mutex> l(g.tableLock);
        auto it = g.handles.find(handle);
        if (it != g.handles.end()) {
          old = it->second;
          it->second = made;  // the table's reference
          made->AddRef();     // this call's
          obj = made;
        }
      }
      if (obj == nullptr) {  // freed meanwhile
        made->Release();
        return TQERR_MQ_INVALID_CONN_HANDLE;
      }
      if (old != nullptr) old->Release();
    }
    for (const auto& [type, handler] : g.llHandlers) obj->SetLLMsgHandler(type, handler);
  }
  ConnRef objRef(obj);
  *fatal = 0;
  TqErr e = obj->Connect(connStr, timeoutMs, fatal);
  if (e != TQERR_OK) return e;
  TQLOG_GATED(TqLogInfoEx, kCategory, "Connection 0x%p connected; connID %x",
              static_cast<void*>(obj), static_cast<unsigned>(handle));
  return TQERR_OK;
}

// The completion of TqMQAsyncSendMsgNoLock: the reply reaches the application's callback
// through the connection's queued completions, after the receive call left the connection.
// The record is taken out on the first call: a peek that offers the reply before the get that
// consumes it must not run the application's callback twice.
void noLockTrampoline(TqMessage* reply, void* user) {
  ClientGlobals& g = globals();
  ClientGlobals::NoLockRecord record;
  {
    std::lock_guard<std::mutex> l(g.noLockLock);
    auto it = g.noLock.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)));
    if (it == g.noLock.end()) return;
    record = it->second;
    g.noLock.erase(it);
  }
  IMQConnection* c = nullptr;
  if (lookup(record.handle, &c) != TQERR_OK) return;  // freed: the callback is not called
  ConnRef ref(c);
  c->QueueCompletion(reply, record.callback, record.user);
}

TqErr getFromMultiple(size_t* count, const TQMQ_CONN_HANDLE* handles, TqMessage** out,
                      uint32_t timeoutMs, bool peek) {
  if (count == nullptr || *count == 0 || handles == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::vector<IMQConnection*> objs;
  struct Refs {
    std::vector<IMQConnection*>& v;
    ~Refs() {
      for (IMQConnection* c : v) c->Release();
    }
  } refs{objs};
  try {
    objs.reserve(*count);
    for (size_t i = 0; i < *count; ++i) {
      IMQConnection* c = nullptr;
      TqErr e = lookup(handles[i], &c);
      if (e != TQERR_OK) {
        *count = i;
        return e;
      }
      objs.push_back(c);
    }
    size_t index = SIZE_MAX;
    TqErr e = waitOnConnections(objs.data(), objs.size(), out, timeoutMs, peek, &index);
    *count = index;
    return e;
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// Copy-out of the n bytes at text with a NUL: *size is the size needed; 0xF without buffer,
// 0x7 for a smaller one.
TqErr copyOut(const char* text, size_t n, char* buffer, size_t* size) {
  size_t room = *size;
  *size = n + 1;
  if (buffer == nullptr) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (room < n + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return TQERR_OK;
}

// A word the connection reports; before the first Connect the handle answers notConnected
// with success.
TqErr getConnWord(TQMQ_CONN_HANDLE conn, uint32_t* out, uint32_t (IMQConnection::*get)(),
                  uint32_t notConnected) {
  if (out == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr e = withConnection(conn, [&](IMQConnection* c) {
    *out = (c->*get)();
    return TQERR_OK;
  });
  if (e == TQERR_MQ_NOT_CONNECTED_YET) {
    *out = notConnected;
    return TQERR_OK;
  }
  return e;
}

}  // namespace

}  // namespace NS_TqSys::NS_TqMQ

using namespace NS_TqSys::NS_TqMQ;

// ------------------------------------------------------------------------- start and stop

extern "C" TQSYS_API TqErr TqMQStartup(void) {
  ClientGlobals& g = globals();
  if (g.startCount.fetch_add(1) + 1 != 1) return TQERR_OK;
  COptionalLockGuard cl(mqClientLock());
  if (g.started) return TQERR_MQ_ALREADY_INITIALIZED;
  int e = platform::socketStartup();
  if (e != 0) {
    TQLOG_GATED(TqLogErrorEx, kCategory, "Couldn't initialize WinSock library;error %r", e);
    return TQERR_MQ_WINSOCK_INIT;
  }
  g.started = true;
  TQLOG_GATED(TqLogInfoEx, kCategory, "MQ library started.");
  return TQERR_OK;
}

extern "C" TQSYS_API void TqMQCleanup(void) {
  ClientGlobals& g = globals();
  uint32_t n = g.startCount.load();
  do {
    if (n == 0) return;
  } while (!g.startCount.compare_exchange_weak(n, n - 1));
  if (n != 1) return;

  COptionalLockGuard cl(mqClientLock());
  // Handle by handle: disconnect while the handle still resolves (pending asynchronous
  // requests then reach their callbacks), then erase it.
  uint64_t next = 0;
  for (;;) {
    uint64_t handle;
    IMQConnection* obj;
    {
      std::lock_guard<std::mutex> l(g.tableLock);
      auto it = g.handles.lower_bound(next);
      if (it == g.handles.end()) break;
      handle = it->first;
      obj = it->second;
      if (obj != nullptr) obj->AddRef();
    }
    next = handle + 1;
    if (obj != nullptr) {
      obj->Disconnect();
      obj->Release();
    }
    IMQConnection* held = nullptr;
    {
      std::lock_guard<std::mutex> l(g.tableLock);
      auto it = g.handles.find(handle);
      if (it != g.handles.end()) {
        held = it->second;
        g.handles.erase(it);
      }
    }
    if (held != nullptr) held->Release();
  }
  platform::socketCleanup();
  g.started = false;
  TQLOG_GATED(TqLogInfoEx, kCategory, "MQ library stopped");
}

// ------------------------------------------------------------------------- handles

extern "C" TQSYS_API TqErr TqMQCreateConnection(TQMQ_CONN_HANDLE* out) {
  if (out == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  ClientGlobals& g = globals();
  uint64_t handle;
  try {
    COptionalLockGuard cl(mqClientLock());
    if (!g.started) return TQERR_MQ_NOT_INITIALIZED_YET;
    std::lock_guard<std::mutex> l(g.tableLock);
    handle = g.lastHandle + 1;
    g.handles.emplace(handle, nullptr);
    g.lastHandle = handle;
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  *out = static_cast<TQMQ_CONN_HANDLE>(handle);
  TQLOG_GATED(TqLogInfoEx, kCategory, "New connection created;mq-conn 0x%X",
              static_cast<uint32_t>(handle));
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMQFreeConnection(TQMQ_CONN_HANDLE conn) {
  ClientGlobals& g = globals();
  IMQConnection* obj = nullptr;
  {
    std::lock_guard<std::mutex> l(g.tableLock);
    auto it = g.handles.find(conn);
    if (conn == 0 || it == g.handles.end()) return TQERR_MQ_INVALID_CONN_HANDLE;
    obj = it->second;
    g.handles.erase(it);
  }
  TQLOG_GATED(TqLogInfoEx, kCategory, "Connection erased;mq-conn 0x%X",
              static_cast<uint32_t>(conn));
  if (obj != nullptr) {
    obj->Disconnect();
    obj->Release();
    TQLOG_GATED(TqLogInfoEx, kCategory, "Connection released;mq-conn 0x%X",
                static_cast<uint32_t>(conn));
  }
  return TQERR_OK;
}

// ------------------------------------------------------------------------- connect

extern "C" TQSYS_API TqErr TqMQConnect(TQMQ_CONN_HANDLE conn, const char* appName, uint16_t port,
                                       uint32_t timeoutMs, const char* host,
                                       const char* password, int* fatal) {
  try {
    std::string connStr;
    TqErr e = buildConnectString(appName, port, host, password, &connStr);
    if (e != TQERR_OK) {
      if (fatal != nullptr) *fatal = 1;
      return e;
    }
    return connectHandle(conn, connStr.c_str(), timeoutMs, fatal);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqMQConnectEx(TQMQ_CONN_HANDLE conn, const char* connStr,
                                         uint32_t timeoutMs, int* fatal) {
  if (connStr == nullptr) {
    if (fatal != nullptr) *fatal = 1;
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  try {
    return connectHandle(conn, connStr, timeoutMs, fatal);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqMQConnectEx2(TQMQ_CONN_HANDLE conn, const char* connStr, int* fatal) {
  if (connStr == nullptr) {
    if (fatal != nullptr) *fatal = 1;
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  try {
    ConnectEx2Keys keys;
    splitConnectEx2Keys(connStr, &keys);
    TqErr e = connectHandle(conn, keys.rest.c_str(), keys.timeoutMs, fatal);
    if (e != TQERR_OK) return e;
    if (keys.noDelay) {
      e = TqMQSetOpt(conn, 1);
      if (e != TQERR_OK) return e;
    }
    if (keys.localTimeoutMs != 0) return TqMQSetLocalTimeout(conn, keys.localTimeoutMs);
    return TQERR_OK;
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqMQDisconnect(TQMQ_CONN_HANDLE conn) {
  TqErr e = withConnection(conn, [](IMQConnection* c) {
    c->Disconnect();
    return TQERR_OK;
  });
  return e == TQERR_MQ_NOT_CONNECTED_YET ? TQERR_OK : e;
}

// ------------------------------------------------------------------------- operations

extern "C" TQSYS_API TqErr TqMQLogin(TQMQ_CONN_HANDLE conn, const char* text, int* loginId) {
  return withConnection(conn, [&](IMQConnection* c) { return c->Login(text, loginId); });
}

extern "C" TQSYS_API TqErr TqMQLogout(TQMQ_CONN_HANDLE conn) {
  return withConnection(conn, [](IMQConnection* c) { return c->Logout(); });
}

extern "C" TQSYS_API TqErr TqMQPostMsg(TQMQ_CONN_HANDLE conn, TqMessage* msg) {
  return withConnection(conn, [&](IMQConnection* c) { return c->PostMsg(msg); });
}

extern "C" TQSYS_API TqErr TqMQPostMultipleMsgs(TQMQ_CONN_HANDLE conn, TqMessage** msgs,
                                                uint32_t count, uint32_t* results) {
  return withConnection(conn,
                        [&](IMQConnection* c) { return c->PostMultipleMsgs(msgs, count, results); });
}

extern "C" TQSYS_API TqErr TqMQAsyncSendMsg(TQMQ_CONN_HANDLE conn, TqMessage* msg,
                                            uint32_t replyTimeoutMs, AsyncReplyCallback callback,
                                            void* user) {
  return withConnection(conn, [&](IMQConnection* c) {
    return c->AsyncSendMsg(msg, replyTimeoutMs, callback, user, nullptr);
  });
}

extern "C" TQSYS_API TqErr TqMQAsyncSendMsgNoLock(TQMQ_CONN_HANDLE conn, TqMessage* msg,
                                                  uint32_t replyTimeoutMs,
                                                  AsyncReplyCallback callback, void* user) {
  if (callback == nullptr) return TqMQAsyncSendMsg(conn, msg, replyTimeoutMs, nullptr, user);
  ClientGlobals& g = globals();
  uint64_t id;
  try {
    std::lock_guard<std::mutex> l(g.noLockLock);
    id = ++g.lastNoLockId;
    g.noLock.emplace(id, ClientGlobals::NoLockRecord{callback, user, conn});
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  TqErr e = TqMQAsyncSendMsg(conn, msg, replyTimeoutMs, noLockTrampoline,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  if (e != TQERR_OK) {
    std::lock_guard<std::mutex> l(g.noLockLock);
    g.noLock.erase(id);
  }
  return e;
}

extern "C" TQSYS_API TqErr TqMQSendMsg(TQMQ_CONN_HANDLE conn, TqMessage* msg, TqMessage** reply,
                                       uint32_t replyTimeoutMs) {
  return withConnection(
      conn, [&](IMQConnection* c) { return c->SendMsg(msg, reply, replyTimeoutMs, nullptr); });
}

extern "C" TQSYS_API TqErr TqMQPostReplyMsg(TQMQ_CONN_HANDLE conn, TqMessage* request,
                                            TqMessage* reply) {
  return withConnection(conn, [&](IMQConnection* c) { return c->PostReplyMsg(request, reply); });
}

extern "C" TQSYS_API TqErr TqMQGetMsg(TQMQ_CONN_HANDLE conn, TqMessage** out, uint32_t timeoutMs) {
  return withConnection(conn, [&](IMQConnection* c) { return c->GetMsg(out, timeoutMs); });
}

extern "C" TQSYS_API TqErr TqMQPeekMsg(TQMQ_CONN_HANDLE conn, TqMessage** out,
                                       uint32_t timeoutMs) {
  return withConnection(conn, [&](IMQConnection* c) { return c->PeekMsg(out, timeoutMs); });
}

extern "C" TQSYS_API TqErr TqMQGetMsgFromMultiple(size_t* count, const TQMQ_CONN_HANDLE* conns,
                                                  TqMessage** out, uint32_t timeoutMs) {
  return getFromMultiple(count, conns, out, timeoutMs, false);
}

extern "C" TQSYS_API TqErr TqMQPeekMsgFromMultiple(size_t* count, const TQMQ_CONN_HANDLE* conns,
                                                   TqMessage** out, uint32_t timeoutMs) {
  return getFromMultiple(count, conns, out, timeoutMs, true);
}

// ------------------------------------------------------------------------- settings and state

extern "C" TQSYS_API TqErr TqMQSetLocalTimeout(TQMQ_CONN_HANDLE conn, uint32_t timeoutMs) {
  return withConnection(conn, [&](IMQConnection* c) {
    c->SetLocalTimeout(timeoutMs);
    return TQERR_OK;
  });
}

extern "C" TQSYS_API TqErr TqMQGetStatus(TQMQ_CONN_HANDLE conn, uint32_t* status) {
  return getConnWord(conn, status, &IMQConnection::GetStatus, 1);
}

extern "C" TQSYS_API TqErr TqMQGetLastLoginId(TQMQ_CONN_HANDLE conn, uint32_t* id) {
  return getConnWord(conn, id, &IMQConnection::GetLastLoginId, 0);
}

extern "C" TQSYS_API TqErr TqMQGetStateLoginId(TQMQ_CONN_HANDLE conn, uint32_t* id) {
  return getConnWord(conn, id, &IMQConnection::GetStateLoginId, 0);
}

extern "C" TQSYS_API TqErr TqMQGetNodeName(TQMQ_CONN_HANDLE conn, char* buffer, size_t* size) {
  return withConnection(conn, [&](IMQConnection* c) { return c->GetNodeName(buffer, size); });
}

extern "C" TQSYS_API TqErr TqMQGetAppName(TQMQ_CONN_HANDLE conn, char* buffer, size_t* size) {
  return withConnection(conn, [&](IMQConnection* c) { return c->GetAppName(buffer, size); });
}

extern "C" TQSYS_API TqErr TqMQSetOpt(TQMQ_CONN_HANDLE conn, uint32_t options) {
  return withConnection(conn, [&](IMQConnection* c) { return c->SetOpt(options); });
}

extern "C" TQSYS_API TqErr TqMQGetOpt(TQMQ_CONN_HANDLE conn, uint32_t* options) {
  if (options == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr e = withConnection(conn, [&](IMQConnection* c) { return c->GetOpt(options); });
  if (e == TQERR_MQ_NOT_CONNECTED_YET) {
    *options = 0;
    return TQERR_OK;
  }
  return e;
}

// ------------------------------------------------------------------------- services

extern "C" TQSYS_API TqErr TqMQServiceRegister(TQMQ_CONN_HANDLE conn, const char* service,
                                               int flag) {
  return withConnection(conn, [&](IMQConnection* c) {
    return c->ServiceRegister(service, static_cast<uint8_t>(flag != 0 ? 1 : 0));
  });
}

extern "C" TQSYS_API TqErr TqMQServiceRegister2(TQMQ_CONN_HANDLE conn, const char* service,
                                                int flag) {
  return withConnection(conn, [&](IMQConnection* c) {
    return c->ServiceRegister(service, static_cast<uint8_t>(flag));
  });
}

extern "C" TQSYS_API TqErr TqMQServiceUnregister(TQMQ_CONN_HANDLE conn, const char* service) {
  return withConnection(conn, [&](IMQConnection* c) { return c->ServiceUnregister(service); });
}

extern "C" TQSYS_API TqErr TqMQServiceResolve(TQMQ_CONN_HANDLE conn, const char* service,
                                              char* buffer, size_t* size, const char** excludes,
                                              uint32_t count) {
  return withConnection(conn, [&](IMQConnection* c) {
    return c->ServiceResolve(service, buffer, size, excludes, count);
  });
}

extern "C" TQSYS_API int TqMQIsAdmin(const char* appName, TQMQ_CONN_HANDLE conn) {
  int admin = 0;
  withConnection(conn, [&](IMQConnection* c) {
    admin = c->IsAdmin(appName) ? 1 : 0;
    return TQERR_OK;
  });
  return admin;
}

extern "C" TQSYS_API TqErr TqMQRegisterTimeSync(TQMQ_CONN_HANDLE conn) {
  return withConnection(conn, [](IMQConnection* c) {
    c->SetTimeSync(true);
    return TQERR_OK;
  });
}

extern "C" TQSYS_API TqErr TqMQUnRegisterTimeSync(TQMQ_CONN_HANDLE conn) {
  return withConnection(conn, [](IMQConnection* c) {
    c->SetTimeSync(false);
    return TQERR_OK;
  });
}

extern "C" TQSYS_API TqErr TqMQRegisterLLMsgHandler(uint32_t type, LLMsgHandler handler) {
  if (type < NS_TqSys::LLT_APP_FIRST || type > NS_TqSys::LLT_APP_LAST)
    return TQERR_CONN_LL_INVALID_SYS_TYPE;
  ClientGlobals& g = globals();
  try {
    COptionalLockGuard cl(mqClientLock());
    if (handler == nullptr)
      g.llHandlers.erase(type);
    else
      g.llHandlers[type] = handler;
    std::vector<IMQConnection*> objs;
    {
      std::lock_guard<std::mutex> l(g.tableLock);
      for (const auto& [handle, obj] : g.handles) {
        if (obj == nullptr) continue;
        obj->AddRef();
        objs.push_back(obj);
      }
    }
    for (IMQConnection* obj : objs) {
      obj->SetLLMsgHandler(type, handler);
      obj->Release();
    }
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMQGetIMQConnectionInterface(TQMQ_CONN_HANDLE conn,
                                                         IMQConnection** out) {
  if (out == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  // The reference lookup takes becomes the caller's.
  return lookup(conn, out);
}

// ------------------------------------------------------------------------- addresses

extern "C" TQSYS_API TqErr TqMQGetNodeNameFromAddr(const char* address, char* buffer,
                                                   size_t* size) {
  if (address == nullptr || size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  const char* dot = std::strchr(address, '.');
  size_t n = dot != nullptr ? static_cast<size_t>(dot - address) : std::strlen(address);
  return copyOut(address, n, buffer, size);
}

extern "C" TQSYS_API TqErr TqMQGetAppNameFromAddr(const char* address, char* buffer,
                                                  size_t* size) {
  if (address == nullptr || size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  const char* dot = std::strchr(address, '.');
  if (dot == nullptr) {
    // No application part: nothing to write.
    *size = 0;
    return buffer == nullptr ? TQERR_COMMON_REAL_SIZE_RETURNED : TQERR_OK;
  }
  return copyOut(dot + 1, std::strlen(dot + 1), buffer, size);
}

extern "C" TQSYS_API TqErr TqMQAddrCompose(const char* node, const char* app, char* buffer,
                                           size_t* size) {
  if (node == nullptr || app == nullptr || size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t nodeLen = std::strlen(node);
  size_t appLen = std::strlen(app);
  size_t room = *size;
  *size = nodeLen + appLen + 2;
  if (buffer == nullptr) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (room < nodeLen + appLen + 2) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, node, nodeLen);
  buffer[nodeLen] = '.';
  std::memcpy(buffer + nodeLen + 1, app, appLen);
  buffer[nodeLen + 1 + appLen] = '\0';
  return TQERR_OK;
}
