// The objects of the local RPC: areas (server and client side), the call event list of an
// area, calls and call pools. The area's byte format and allocator are in area_format.h.
//
// Named objects of an area whose scheme is named N (platform/shared_memory.h names them; all
// created 0600 and exclusively, opened only when owned by our user):
//   N_mapping            the shared area (area_format.h)
//   N_mem_sync_mutex     robust mutex: every allocation and release of a block
//   N_call_sync_mutex    robust mutex: the call-to-execute list, the event busy bytes and the
//                        open-time checks
//   N_server_semaphore   count 0, maximum m_callCount: posted calls not yet taken; the
//                        server's wait handle
//   N_client_semaphore   count and maximum m_callCount: free call slots
//   N_call_event<i>      i = 0 .. m_callCount - 1: count 0, maximum 2: completion of the call
//                        holding event i (0 pending or unused, 2 completed, 1 waited)
// Every process that has the area open holds a shared flock on its descriptor of N_mapping;
// the last one to close (or a creator that finds a mapping nobody holds) removes every name,
// so a pair of processes that died leaves nothing behind that a new server would re-open.
//
// Locks: each area object has its own mutex (create, open, posting and processing on that
// object); between processes the memory and call-sync mutexes, each waited for at most
// 1000 ms. Order: call -> client area -> call-sync mutex -> event list; call -> pool on
// return, pool -> call on get.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "TqSysExt.h"
#include "common/rc.h"
#include "platform/area_allocator.h"
#include "platform/named_mutex.h"
#include "platform/named_semaphore.h"
#include "platform/shared_memory.h"
#include "sysext/lrpc/area_format.h"

// The opaque handle types of TqSysExt.h.
struct TqLRPCArea : IRc {};
struct TqLRPCCall : IRc {};
struct TqLRPCCallPool : IRc {};

namespace NS_TqLRPC {

constexpr uint32_t kSyncWaitMs = 1000;

// The object names of an area.
struct AreaNames {
  platform::AreaString mapping, memMutex, callMutex, serverSemaphore, clientSemaphore, eventPrefix;
  platform::AreaString event(int i) const { return eventPrefix + std::to_string(i).c_str(); }
  // 2 for a name that cannot name objects ('/' or empty).
  TqErr build(TqDBScheme* scheme);
  // Removes every name the area may have made (the mapping's too unless told otherwise).
  void unlinkAll(bool withMapping = true) const;
};

// The completion semaphores of an area's calls and their busy bytes (the events block).
class CCallEventList {
 public:
  ~CCallEventList() { destroy(); }
  // Server: creates the events (count 0, maximum 2) and clears the busy bytes.
  TqErr create(const AreaNames& names, int32_t count, uint8_t* busy);
  // Client, and a server re-opening an area: opens them and uses the busy bytes as they are.
  TqErr open(const AreaNames& names, int32_t count, uint8_t* busy);
  void destroy();
  // Takes a free event: busy byte 0 and count 0 or 1 (a completion nobody waited for, count
  // 2, is skipped). Caller holds the call-sync mutex. 1 when none is free.
  TqErr pickFree(int32_t* index, platform::Semaphore** handle);
  // 3 for an index outside the list.
  platform::Semaphore* get(int32_t index);
  TqErr clearBusy(int32_t index);
  int32_t size() const { return static_cast<int32_t>(events_.size()); }

 private:
  std::mutex lock_;
  platform::AreaVector<platform::Semaphore> events_;  // guarded by lock_
  uint8_t* busy_ = nullptr;                  // in the area; guarded by the call-sync mutex
  bool initialised_ = false;
};

class CArea : public tq::RefCounted<TqLRPCArea>, public platform::AreaObject {
 public:
  virtual bool isServer() const = 0;

  // Allocator entries under the memory mutex (area_format.h for the codes).
  TqErr allocate(uint32_t size, int32_t callIndex, uint32_t* payload);
  TqErr freePayload(uint32_t payload);
  TqErr freeInfo(uint32_t* total, uint32_t* largest);

  // The call-sync mutex, waited for up to 1000 ms: 25 on time-out, 3 on another failure
  // (an abandoned mutex is made consistent and released first), each logged with what.
  TqErr lockCallSync();
  void unlockCallSync();

  bool mapped() const { return view_.base != nullptr; }
  const AreaView& view() const { return view_; }
  CCallEventList& events() { return events_; }
  platform::Semaphore& serverSemaphore() { return serverSemaphore_; }
  platform::Semaphore& clientSemaphore() { return clientSemaphore_; }
  std::mutex& lock() { return lock_; }
  // The parameter-block size of a call index (the struct image of the scheme's table);
  // false beyond the scheme's tables.
  bool blockSize(uint32_t index, uint64_t* size) const;

 protected:
  ~CArea() override;
  // Opens the named objects of an existing area (the mapping whole). *absent: there is no
  // live area (no mapping, or one that nobody holds any more, which is then removed).
  TqErr openObjects(bool client, bool* absent);
  // The checks after opening: version, client pid, size (server), scheme block, events and
  // the call list. requestedSize 0: no size check.
  TqErr checkOpened(TqDBScheme* scheme, uint32_t requestedSize, TqDBScheme** areaScheme);
  void logHandles() const;
  // Fills the parameter-block sizes from scheme_.
  TqErr computeBlockSizes();
  // Closes every handle of this process; removes the names when this is the last user.
  void closeObjects();

  std::mutex lock_;
  AreaNames names_;
  platform::SharedMemory mapping_;
  platform::NamedMutex memMutex_, callMutex_;
  bool memMutexOpen_ = false, callMutexOpen_ = false;
  platform::Semaphore serverSemaphore_, clientSemaphore_;
  CCallEventList events_;
  AreaView view_;
  int32_t callCount_ = 0;
  TqDBScheme* scheme_ = nullptr;  // one reference
  platform::AreaVector<uint64_t> blockSizes_;
};

class CServerArea final : public CArea {
 public:
  bool isServer() const override { return true; }
  TqErr create(uint32_t areaSize, TqDBScheme* scheme, uint32_t callCount);
  TqErr registerHandler(uint32_t index, TqLRPCHandler handler, void* context);
  TqErr waitHandle(TqLRPCWaitHandle* handle);
  TqErr processIncomingCall();
  void* baseAddress() const { return view_.base; }

 private:
  ~CServerArea() override;
  TqErr createNew(uint32_t areaSize, TqDBScheme* scheme, uint32_t callCount);

  struct Handler {
    TqLRPCHandler function = nullptr;
    void* context = nullptr;
  };
  bool created_ = false;             // guarded by lock_
  platform::AreaVector<Handler> handlers_;    // guarded by lock_
};

class CClientArea final : public CArea {
 public:
  bool isServer() const override { return false; }
  TqErr open(TqDBScheme* scheme, uint32_t callTimeoutMs);
  bool isOpen() const { return opened_; }
  uint32_t callTimeout() const { return callTimeoutMs_; }
  void* baseAddress();

 private:
  ~CClientArea() override;
  uint32_t callTimeoutMs_ = 0;
  bool opened_ = false;
};

class CCallPool;

class CCall final : public tq::RefCounted<TqLRPCCall>, public platform::AreaObject {
 public:
  TqErr create(CClientArea* area, uint32_t index);
  TqErr parameters(void** out);
  // Posts the call; *handle receives its event.
  TqErr post(TqLRPCWaitHandle* handle);
  TqErr sync();
  // Pool hand-out and return (call_pool.cpp).
  TqErr attachPool(CCallPool* pool);
  TqErr returnToPool();

 private:
  friend class CCallPool;
  ~CCall() override;
  TqErr postLocked(TqLRPCWaitHandle* handle);

  std::mutex lock_;
  CClientArea* area_ = nullptr;  // one reference
  uint32_t payload_ = 0xFFFFFFFFu;
  uint32_t index_ = 0xFFFFFFFFu;
  bool initialised_ = false;
  CCallPool* pool_ = nullptr;    // one reference while handed out from a pool
};

class CCallPool final : public tq::RefCounted<TqLRPCCallPool>, public platform::AreaObject {
 public:
  TqErr create(CClientArea* area, uint32_t index, uint32_t capacity);
  TqErr get(uint32_t timeoutMs, CCall** out);
  // The call's lock is held by the caller.
  TqErr takeBack(CCall* call);
  // A used call that is being destroyed without having been returned.
  void forget(CCall* call);

 private:
  ~CCallPool() override;
  std::mutex lock_;
  platform::Semaphore semaphore_;  // count = free calls
  bool semaphoreMade_ = false;
  CClientArea* area_ = nullptr;
  uint32_t index_ = 0, capacity_ = 0;
  platform::AreaVector<CCall*> free_;  // one reference each; guarded by lock_
  platform::AreaVector<CCall*> used_;  // no reference; guarded by lock_
  bool initialised_ = false;
};

}  // namespace NS_TqLRPC
