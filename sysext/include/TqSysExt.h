/* TqSysExt: the system extensions library. */
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "TqSys.h"

#if defined(__GNUC__)
#define TQSYSEXT_API __attribute__((visibility("default")))
#else
#define TQSYSEXT_API
#endif

/* ===================================================================== P1 composer and parser */

/* P1 bodies: a flat little-endian form without length prefixes for texts, without absent
   values, with packed decimals and times to the hundredth (drawn in sysext/p1/p1_format.h).
   The objects are driven by the core's calls (TqSysCompose ... TqSysFreeParser, and the record
   glue TqSysComposeFromRecord / TqSysParseToRecord) and freed by TqSysFreeComposer /
   TqSysFreeParser. Composer: option bit 0 (SetOption) permits i8 (written as 4 bytes, 0 to
   4294967295). Parser: c, w, b and z need their size in the format (b and z a non-zero one):
   it is the size of the caller's buffer; b's second argument is a uint32_t*. Neither object
   logs; one thread at a time uses an object.
   Codes: 1 no memory, 2 bad format, argument or too little data, 6 parser not bound, 8 a size
   that cannot be represented, and the packed-decimal conversion's codes (14 does not fit). */
#ifdef __cplusplus
extern "C++" {
struct ITqSysP1Composer : ITqSysComposer {};
struct ITqSysP1Parser : ITqSysParser {};
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 0, 1 when the object cannot be allocated, 2 for a null out. Reference count 1. */
TQSYSEXT_API TqErr TqSysCreateP1Composer(ITqSysComposer** out);
TQSYSEXT_API TqErr TqSysCreateP1Parser(ITqSysParser** out);

#ifdef __cplusplus
}
#endif

/* ===================================================================== Local RPC (LRPC) */

/* A server process offers numbered functions to a client process of the same user through a
   named shared area. The area is described by a scheme: its name names the area's objects
   (in /dev/shm, mode 0600, names "<scheme>_mapping", "<scheme>_mem_sync_mutex", ...; a scheme
   name with '/' is refused with 2), table i is call i and its struct image is the call's
   parameter block. The objects live while any process has the area open; the last one to
   close it removes them.

   Handles are reference-counted objects; the Close calls release one reference (null is
   accepted). Codes: 1 no memory, 2 wrong arguments, 3 internal error (also a damaged area),
   4 system call failed, 6 not created or no server, 8 too large, 16 not supported,
   17 already initialised, 19 already defined, 24 not initialised, 25 time-out, 27 invalid
   object state, 28 no free objects, 0x8003 no such table, 0x8008 wrong scheme. Failures are
   logged under "tqlrpc".

   Waiting: TqLRPCServerGetWaitHandle and TqLRPCAsyncCall hand out a wait handle owned by the
   area (valid while it is open; never close it). Wait on it with
   platform::semaphoreWait(handle, timeoutMs) (platform/named_semaphore.h): 0 when it was
   signalled (the wait takes one count), ETIMEDOUT otherwise. The server's loop: wait on the
   server handle, then call TqLRPCServerProcessIncomingCall once. */
#ifdef __cplusplus
namespace platform { struct Semaphore; }
typedef platform::Semaphore* TqLRPCWaitHandle;
#else
typedef struct TqLRPCWaitHandle_* TqLRPCWaitHandle;
#endif
typedef struct TqLRPCArea TqLRPCArea;         /* server or client area */
typedef struct TqLRPCCall TqLRPCCall;
typedef struct TqLRPCCallPool TqLRPCCallPool;
/* Runs on the server with the parameter block (in the server's view) and the registered
   context; its code is only logged. Handlers of different calls may run in parallel. */
typedef TqErr (*TqLRPCHandler)(void* parameters, void* context);

#ifdef __cplusplus
extern "C" {
#endif

TQSYSEXT_API TqErr TqLRPCStartup(void);
TQSYSEXT_API TqErr TqLRPCCleanup(void);
TQSYSEXT_API TqErr TqLRPCServerStartup(void);
TQSYSEXT_API TqErr TqLRPCServerCleanup(void);

/* Creates the area of the scheme, or re-opens one that a previous server left open with a
   client (with its pending calls). callCount 1..54; areaSize at least the scheme block's size
   + callCount + 129. */
TQSYSEXT_API TqErr TqLRPCServerCreateAreaEx(uint32_t areaSize, TqDBScheme* scheme,
                                            uint32_t callCount, TqLRPCArea** area);
TQSYSEXT_API TqErr TqLRPCServerCreateArea(uint32_t areaSize, TqDBScheme* scheme,
                                          TqLRPCArea** area);
/* Opens the server's area; the scheme must equal the area's (0x8008). 6 when there is none.
   callTimeoutMs bounds TqLRPCSyncCall. */
TQSYSEXT_API TqErr TqLRPCOpenAreaEx(TqDBScheme* scheme, uint32_t callTimeoutMs,
                                    TqLRPCArea** area);
TQSYSEXT_API TqErr TqLRPCOpenArea(uint32_t unused, TqDBScheme* scheme, uint32_t callTimeoutMs,
                                  TqLRPCArea** area);
TQSYSEXT_API TqErr TqLRPCCloseArea(TqLRPCArea* area);
TQSYSEXT_API TqErr TqLRPCServerCloseArea(TqLRPCArea* area);

/* Server side. */
TQSYSEXT_API TqErr TqLRPCServerRegisterHandlerByIndex(TqLRPCArea* area, uint32_t callIndex,
                                                      TqLRPCHandler handler, void* context);
TQSYSEXT_API TqErr TqLRPCServerGetWaitHandle(TqLRPCArea* area, TqLRPCWaitHandle* handle);
/* Takes the first posted call, runs its handler and completes it; 3 when none is posted. */
TQSYSEXT_API TqErr TqLRPCServerProcessIncomingCall(TqLRPCArea* area);

/* Client side. A call owns a parameter block in the area for its whole life and can be
   posted again once its previous posting completed and was waited for. */
TQSYSEXT_API TqErr TqLRPCCreateCall(TqLRPCArea* area, uint32_t callIndex, TqLRPCCall** call);
TQSYSEXT_API TqErr TqLRPCGetCallParametersPointer(TqLRPCCall* call, void** parameters);
/* Posts and waits up to the area's call time-out (25; the call stays pending). */
TQSYSEXT_API TqErr TqLRPCSyncCall(TqLRPCCall* call);
/* Posts; the caller waits on *event for the completion. */
TQSYSEXT_API TqErr TqLRPCAsyncCall(TqLRPCCall* call, TqLRPCWaitHandle* event);
TQSYSEXT_API TqErr TqLRPCCloseCall(TqLRPCCall* call);

/* Pools of ready calls of one index. A call handed out holds its pool; give it back with
   TqLRPCReturnCallToPool (not TqLRPCCloseCall). */
TQSYSEXT_API TqErr TqLRPCCreateCallPool(TqLRPCArea* area, uint32_t callIndex, uint32_t capacity,
                                        TqLRPCCallPool** pool);
TQSYSEXT_API TqErr TqLRPCGetCallFromPoolEx(TqLRPCCallPool* pool, uint32_t timeoutMs,
                                           TqLRPCCall** call);
TQSYSEXT_API TqErr TqLRPCGetCallFromPool(TqLRPCCallPool* pool, TqLRPCCall** call);
TQSYSEXT_API TqErr TqLRPCReturnCallToPool(TqLRPCCall* call);
TQSYSEXT_API TqErr TqLRPCCloseCallPool(TqLRPCCallPool* pool);

/* Free-form blocks of the area (either side); pointers are valid in this process only. */
TQSYSEXT_API TqErr TqLRPCAllocBuffer(TqLRPCArea* area, uint32_t size, void** buffer);
TQSYSEXT_API TqErr TqLRPCServerAllocBuffer(TqLRPCArea* area, uint32_t size, void** buffer);
TQSYSEXT_API TqErr TqLRPCFreeBuffer(TqLRPCArea* area, void* buffer);
TQSYSEXT_API TqErr TqLRPCServerFreeBuffer(TqLRPCArea* area, void* buffer);
TQSYSEXT_API TqErr TqLRPCGetFreeMemoryInfo(TqLRPCArea* area, uint32_t* totalFree,
                                           uint32_t* largestFree);
TQSYSEXT_API TqErr TqLRPCServerGetFreeMemoryInfo(TqLRPCArea* area, uint32_t* totalFree,
                                                 uint32_t* largestFree);
/* The view's base address in this process; null for a null or wrong-side handle. */
TQSYSEXT_API void* TqLRPCGetBaseAddress(TqLRPCArea* area);
TQSYSEXT_API void* TqLRPCServerGetBaseAddress(TqLRPCArea* area);

#ifdef __cplusplus
}
#endif
