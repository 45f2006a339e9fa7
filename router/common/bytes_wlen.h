// The router's plain counted LLMsg buffer, shared by the runtime layer and the modules that
// make buffers of their own (the splitter's fragments): a length-prefixed block in the
// router's private heap behind IBytesWLenPriority, with a priority byte.
//
//   CDataWLen<T>           a block of T and its length; CBytesWLen is its byte form
//   CBytesWLenPriorityI    IBytesWLenPriority over a CBytesWLen
//
// Not locked: one thread fills a buffer before it is shared; shared buffers are only read.
// The count starts at 1 and changes atomically; live objects are counted by class.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "TqSys.h"
#include "common/rc.h"
#include "common/router_module.h"
#include "platform/area.h"
#include "platform/area_allocator.h"
#include "router/common/live_counter.h"

template <class T>
class CDataWLen {
 public:
  CDataWLen() = default;
  virtual ~CDataWLen() { FreeData(); }
  CDataWLen(const CDataWLen&) = delete;
  CDataWLen& operator=(const CDataWLen&) = delete;

  // Length 0 frees the block. 0x2 for null data with a length above 0; 0x1 when the block
  // cannot grow (the buffer is then unchanged).
  TqErr AssignData(const T* data, uint32_t length) {
    if (length == 0) {
      FreeData();
      return 0;
    }
    if (!data) return TQERR_COMMON_WRONG_ARGUMENTS;
    TqErr err = ResizeData(length);
    if (err) return err;
    std::memmove(data_, data, static_cast<size_t>(length) * sizeof(T));
    return 0;
  }
  // Content kept up to the smaller length; 0x1 with the buffer unchanged on failure.
  TqErr ResizeData(uint32_t length) {
    size_t bytes = static_cast<size_t>(length) * sizeof(T);
    if (inRoom_) return MoveOutOfRoom(length);
    void* block = platform::areaRealloc(data_, bytes);
    if (!block) {
      if (length > 0) return TQERR_COMMON_NO_MEMORY;
      // A zero-size realloc may free and give null: the buffer is then empty.
      data_ = nullptr;
      length_ = 0;
      return 0;
    }
    data_ = static_cast<T*>(block);
    length_ = length;
    return 0;
  }
  void FreeData() {
    if (!inRoom_) platform::areaFree(data_);
    inRoom_ = false;
    data_ = nullptr;
    length_ = 0;
  }

  T* Data() const { return data_; }
  uint32_t Length() const { return length_; }

 protected:
  // The data in room that the derived object's own allocation holds behind it (length items),
  // so that a buffer of a known size takes one block, not two. A new length moves the data
  // to a block of its own.
  void UseRoom(T* room, uint32_t length) {
    data_ = room;
    length_ = length;
    inRoom_ = true;
  }

 private:
  TqErr MoveOutOfRoom(uint32_t length) {
    T* block = nullptr;
    if (length > 0) {
      block = static_cast<T*>(platform::areaMalloc(static_cast<size_t>(length) * sizeof(T)));
      if (!block) return TQERR_COMMON_NO_MEMORY;
      std::memcpy(block, data_, static_cast<size_t>(std::min(length, length_)) * sizeof(T));
    }
    data_ = block;
    length_ = length;
    inRoom_ = false;
    return 0;
  }

  T* data_ = nullptr;  // block in the private heap (or the room behind the object), null when empty
  uint32_t length_ = 0;
  bool inRoom_ = false;
};

typedef CDataWLen<unsigned char> CBytesWLen;

namespace tq {

inline LiveCounter kLiveCBytesWLenPriorityI{"CBytesWLenPriorityI"};

// CopyFrom of the buffer classes: the source's bytes assigned to the target.
inline TqErr copyBytesFrom(IBytesWLen* to, const IBytesWLen* source) {
  if (!source) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The interface's getters are not const; reading does not change the source.
  auto* s = const_cast<IBytesWLen*>(source);
  return to->Assign(s->GetData(), s->GetLength());
}

}  // namespace tq

class CBytesWLenPriorityI final : public tq::RefCounted<IBytesWLenPriority>,
                                  public CBytesWLen,
                                  public platform::AreaObject {
 public:
  explicit CBytesWLenPriorityI(uint8_t priority = 0) : priority_(priority) {}
  // Takes the source's priority, not its bytes (CopyFrom copies those).
  explicit CBytesWLenPriorityI(IBytesWLenPriority* source)
      : priority_(source ? source->GetPriority() : 0) {}
  // A buffer of length bytes (not cleared) in one block with the object; null without memory.
  static CBytesWLenPriorityI* WithRoom(uint8_t priority, uint32_t length) {
    void* block = platform::areaMalloc(sizeof(CBytesWLenPriorityI) + length);
    if (!block) return nullptr;
    auto* b = ::new (block) CBytesWLenPriorityI(priority);
    if (length > 0) b->UseRoom(reinterpret_cast<unsigned char*>(b + 1), length);
    return b;
  }

  TqErr CopyFrom(const IBytesWLen* source) override { return tq::copyBytesFrom(this, source); }
  TqErr Assign(const void* data, uint32_t length) override {
    return AssignData(static_cast<const unsigned char*>(data), length);
  }
  TqErr Assign2(const void* data, uint32_t length) override { return Assign(data, length); }
  uint8_t* GetData() override { return Data(); }
  uint32_t GetLength() override { return Length(); }
  TqErr Alloc(uint32_t length) override { return ResizeData(length); }
  void Free() override { FreeData(); }
  TqErr Resize(uint32_t length) override { return ResizeData(length); }
  uint8_t GetPriority() override { return priority_; }
  void SetPriority(uint8_t priority) override { priority_ = priority; }

 private:
  uint8_t priority_;
  tq::LiveMark<tq::kLiveCBytesWLenPriorityI> live_;
};
