// The exported local-RPC functions: argument checks, object creation and the side checks of
// the area handles. No exception leaves them.
#include <new>

#include "sysext/lrpc/lrpc_log.h"
#include "sysext/lrpc/lrpc_objects.h"

using namespace NS_TqLRPC;

namespace {

// The plain casts do no checking; the side-checking helpers below return null for a null area or
// one of the wrong side, and callers turn that into TQERR_COMMON_WRONG_ARGUMENTS.
CArea* asArea(TqLRPCArea* area) { return static_cast<CArea*>(area); }
CServerArea* asServer(TqLRPCArea* area) {
  return area && asArea(area)->isServer() ? static_cast<CServerArea*>(asArea(area)) : nullptr;
}
CClientArea* asClient(TqLRPCArea* area) {
  return area && !asArea(area)->isServer() ? static_cast<CClientArea*>(asArea(area)) : nullptr;
}
CCall* asCall(TqLRPCCall* call) { return static_cast<CCall*>(call); }
CCallPool* asPool(TqLRPCCallPool* pool) { return static_cast<CCallPool*>(pool); }

// No exception crosses the extern "C" boundary: bad_alloc becomes TQERR_COMMON_NO_MEMORY and
// anything else TQERR_COMMON_INTERNAL_ERROR.
template <class F>
TqErr guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  } catch (...) {
    return TQERR_COMMON_INTERNAL_ERROR;
  }
}

// Drops one reference; a null object is accepted and still gives TQERR_OK.
TqErr release(IRc* object) {
  if (object) object->Release();
  return TQERR_OK;
}

}  // namespace

extern "C" {

// These hooks do no work; areas need no global setup.
TQSYSEXT_API TqErr TqLRPCStartup(void) { return TQERR_OK; }
TQSYSEXT_API TqErr TqLRPCCleanup(void) { return TQERR_OK; }
TQSYSEXT_API TqErr TqLRPCServerStartup(void) { return TQERR_OK; }
TQSYSEXT_API TqErr TqLRPCServerCleanup(void) { return TQERR_OK; }

// Arguments are checked outside guarded. If create fails, the new object is released and *area is
// left unchanged.
TQSYSEXT_API TqErr TqLRPCServerCreateAreaEx(uint32_t areaSize, TqDBScheme* scheme,
                                            uint32_t callCount, TqLRPCArea** area) {
  if (!scheme || !area) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    CServerArea* made = new CServerArea();
    const TqErr err = made->create(areaSize, scheme, callCount);
    if (err != TQERR_OK) {
      made->Release();
      return err;
    }
    *area = made;
    return TQERR_OK;
  });
}

TQSYSEXT_API TqErr TqLRPCServerCreateArea(uint32_t areaSize, TqDBScheme* scheme, TqLRPCArea** area) {
  // The plain variant fixes the number of concurrent calls at 10.
  return TqLRPCServerCreateAreaEx(areaSize, scheme, 10, area);
}

TQSYSEXT_API TqErr TqLRPCOpenAreaEx(TqDBScheme* scheme, uint32_t callTimeoutMs, TqLRPCArea** area) {
  if (!scheme || !area) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    CClientArea* made = new CClientArea();
    const TqErr err = made->open(scheme, callTimeoutMs);
    if (err != TQERR_OK) {
      made->Release();
      return err;
    }
    *area = made;
    return TQERR_OK;
  });
}

// The first argument is ignored.
TQSYSEXT_API TqErr TqLRPCOpenArea(uint32_t, TqDBScheme* scheme, uint32_t callTimeoutMs,
                                  TqLRPCArea** area) {
  return TqLRPCOpenAreaEx(scheme, callTimeoutMs, area);
}

// Closing only drops the caller's reference; the client and server variants behave the same.
TQSYSEXT_API TqErr TqLRPCCloseArea(TqLRPCArea* area) { return release(area); }
TQSYSEXT_API TqErr TqLRPCServerCloseArea(TqLRPCArea* area) { return release(area); }
TQSYSEXT_API TqErr TqLRPCCloseCall(TqLRPCCall* call) { return release(call); }
TQSYSEXT_API TqErr TqLRPCCloseCallPool(TqLRPCCallPool* pool) { return release(pool); }

TQSYSEXT_API TqErr TqLRPCServerRegisterHandlerByIndex(TqLRPCArea* area, uint32_t callIndex,
                                                      TqLRPCHandler handler, void* context) {
  CServerArea* server = asServer(area);
  // A client area passed here gets null from asServer and is refused.
  if (!server || !handler) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] { return server->registerHandler(callIndex, handler, context); });
}

TQSYSEXT_API TqErr TqLRPCServerGetWaitHandle(TqLRPCArea* area, TqLRPCWaitHandle* handle) {
  CServerArea* server = asServer(area);
  if (!server || !handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] { return server->waitHandle(handle); });
}

TQSYSEXT_API TqErr TqLRPCServerProcessIncomingCall(TqLRPCArea* area) {
  CServerArea* server = asServer(area);
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] { return server->processIncomingCall(); });
}

TQSYSEXT_API TqErr TqLRPCCreateCall(TqLRPCArea* area, uint32_t callIndex, TqLRPCCall** call) {
  CClientArea* client = asClient(area);
  if (!client || !call) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    CCall* made = new CCall();
    const TqErr err = made->create(client, callIndex);
    // The trace is written whether or not create succeeded.
    LRPC_TRACE("Created call;idx %d", static_cast<int>(callIndex));
    if (err != TQERR_OK) {
      made->Release();
      return err;
    }
    *call = made;
    return TQERR_OK;
  });
}

TQSYSEXT_API TqErr TqLRPCGetCallParametersPointer(TqLRPCCall* call, void** parameters) {
  if (!call || !parameters) return TQERR_COMMON_WRONG_ARGUMENTS;
  // There is no side check here: any handle is cast to CCall.
  return guarded([&] { return asCall(call)->parameters(parameters); });
}

TQSYSEXT_API TqErr TqLRPCSyncCall(TqLRPCCall* call) {
  if (!call) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] { return asCall(call)->sync(); });
}

// On success *event receives the completion semaphore, which the caller waits on itself.
TQSYSEXT_API TqErr TqLRPCAsyncCall(TqLRPCCall* call, TqLRPCWaitHandle* event) {
  if (!call || !event) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] { return asCall(call)->post(event); });
}

TQSYSEXT_API TqErr TqLRPCCreateCallPool(TqLRPCArea* area, uint32_t callIndex, uint32_t capacity,
                                        TqLRPCCallPool** pool) {
  CClientArea* client = asClient(area);
  if (!client || !pool) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    CCallPool* made = new CCallPool();
    const TqErr err = made->create(client, callIndex, capacity);
    // The info line is logged even when creation failed, with the pointer of the object about to
    // be released.
    LRPC_INFO("Created call pool;pool 0x%p,call idx %d,capacity %d", static_cast<void*>(made),
              static_cast<int>(callIndex), static_cast<int>(capacity));
    if (err != TQERR_OK) {
      made->Release();
      return err;
    }
    *pool = made;
    return TQERR_OK;
  });
}

TQSYSEXT_API TqErr TqLRPCGetCallFromPoolEx(TqLRPCCallPool* pool, uint32_t timeoutMs, TqLRPCCall** call) {
  if (!pool || !call) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    CCall* got = nullptr;
    const TqErr err = asPool(pool)->get(timeoutMs, &got);
    // *call is written only on success.
    if (err == TQERR_OK) *call = got;
    return err;
  });
}

TQSYSEXT_API TqErr TqLRPCGetCallFromPool(TqLRPCCallPool* pool, TqLRPCCall** call) {
  // With a timeout of 0, the pool's wait returns at once, and TQERR_COMMON_NO_FREE_OBJECTS comes
  // back when no call is free.
  return TqLRPCGetCallFromPoolEx(pool, 0, call);
}

TQSYSEXT_API TqErr TqLRPCReturnCallToPool(TqLRPCCall* call) {
  if (!call) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] { return asCall(call)->returnToPool(); });
}

TQSYSEXT_API TqErr TqLRPCAllocBuffer(TqLRPCArea* area, uint32_t size, void** buffer) {
  if (!area || !buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    CArea* a = asArea(area);
    uint32_t payload = 0;
    // Either side may allocate. The callIndex of -1 marks the block as a plain buffer, so
    // processIncomingCall rejects it should it ever head the call list.
    const TqErr err = a->allocate(size, -1, &payload);
    if (err == TQERR_OK) *buffer = a->view().base + payload;
    return err;
  });
}

TQSYSEXT_API TqErr TqLRPCServerAllocBuffer(TqLRPCArea* area, uint32_t size, void** buffer) {
  return TqLRPCAllocBuffer(area, size, buffer);
}

TQSYSEXT_API TqErr TqLRPCFreeBuffer(TqLRPCArea* area, void* buffer) {
  if (!area || !buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    CArea* a = asArea(area);
    if (!a->mapped()) return TQERR_COMMON_OBJECT_NOT_INITED;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    const uint8_t* base = a->view().base;
    // Only a coarse range check on this process's mapping happens here; a pointer inside the area
    // that is not an allocated block's payload is left to freePayload.
    if (p < base + kHeaderSize || p >= base + a->view().size) {
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid block to free pointer");
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    // The difference is below the area size, so it fits in 32 bits.
    return a->freePayload(static_cast<uint32_t>(p - base));
  });
}

TQSYSEXT_API TqErr TqLRPCServerFreeBuffer(TqLRPCArea* area, void* buffer) {
  return TqLRPCFreeBuffer(area, buffer);
}

TQSYSEXT_API TqErr TqLRPCGetFreeMemoryInfo(TqLRPCArea* area, uint32_t* totalFree, uint32_t* largestFree) {
  if (!area || !totalFree || !largestFree) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] { return asArea(area)->freeInfo(totalFree, largestFree); });
}

TQSYSEXT_API TqErr TqLRPCServerGetFreeMemoryInfo(TqLRPCArea* area, uint32_t* totalFree,
                                                 uint32_t* largestFree) {
  return TqLRPCGetFreeMemoryInfo(area, totalFree, largestFree);
}

TQSYSEXT_API void* TqLRPCGetBaseAddress(TqLRPCArea* area) {
  CClientArea* client = asClient(area);
  // An area of the wrong side gives null rather than an error code.
  return client ? client->baseAddress() : nullptr;
}

TQSYSEXT_API void* TqLRPCServerGetBaseAddress(TqLRPCArea* area) {
  CServerArea* server = asServer(area);
  return server ? server->baseAddress() : nullptr;
}

}  // extern "C"
