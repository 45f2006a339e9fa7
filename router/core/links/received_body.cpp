#include "router/core/links/received_body.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "platform/area.h"
#include "router/common/bytes_wlen.h"

namespace conn {

tq::LiveCounter kLiveCReceivedBody("CReceivedBody");

namespace {

using NS_TqSys::kLLHeaderSize;
using NS_TqSys::LLMsgHeader;

// The offer of the delivery running on this thread (innermost first).
thread_local CBodyOffer* t_offer = nullptr;

}  // namespace

// --------------------------------------------------------------------------- body blocks

uint8_t* AllocBody(uint32_t size) {
  auto* block = static_cast<uint8_t*>(platform::areaMalloc(size_t{kBodyHeadroom} + size));
  return block ? block + kBodyHeadroom : nullptr;
}

uint8_t* ReallocBody(uint8_t* body, uint32_t size) {
  uint8_t* block = body ? body - kBodyHeadroom : nullptr;
  auto* grown = static_cast<uint8_t*>(platform::areaRealloc(block, size_t{kBodyHeadroom} + size));
  return grown ? grown + kBodyHeadroom : nullptr;
}

void FreeBody(const uint8_t* body) {
  if (body) platform::areaFree(const_cast<uint8_t*>(body) - kBodyHeadroom);
}

// --------------------------------------------------------------------------- CReceivedBody

CReceivedBody::CReceivedBody(uint8_t* block, uint32_t offset, uint32_t length,
                             const LLMsgHeader& header, uint8_t priority)
    : block_(block), offset_(offset), length_(length), priority_(priority) {
  NS_TqSys::storeLLMsgHeader(header, header_);
}

void CReceivedBody::LetGo() {
  std::memcpy(block_ + offset_, header_, kLLHeaderSize);
  held_.store(false, std::memory_order_release);
}

IBytesWLenPriority* CReceivedBody::Settle(IBytesWLenPriority* buffer) {
  // Every drained buffer passes here: a type compare, not a walk of the hierarchy.
  if (!buffer || typeid(*buffer) != typeid(CReceivedBody)) return buffer;
  auto* r = static_cast<CReceivedBody*>(buffer);
  if (!r->Held()) return buffer;
  // The deliverer may be writing the header into the block right now: the copy takes the
  // header from the object and only the bytes behind it from the block.
  auto* copy = new CBytesWLenPriorityI(r->priority_);
  if (copy->Alloc(r->length_) != 0) {
    copy->Release();
    buffer->Release();
    return nullptr;
  }
  std::memcpy(copy->GetData(), r->header_, kLLHeaderSize);
  std::memcpy(copy->GetData() + kLLHeaderSize, r->block_ + r->offset_ + kLLHeaderSize,
              r->length_ - kLLHeaderSize);
  buffer->Release();
  return copy;
}

TqErr CReceivedBody::CopyFrom(const IBytesWLen* source) { return tq::copyBytesFrom(this, source); }

TqErr CReceivedBody::Assign(const void* data, uint32_t length) {
  if (length == 0) {
    Free();
    return 0;
  }
  if (!data) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The source may lie in this block: the new block is filled before the old one goes.
  auto* fresh = static_cast<uint8_t*>(platform::areaMalloc(length));
  if (!fresh) return TQERR_COMMON_NO_MEMORY;
  std::memcpy(fresh, data, length);
  platform::areaFree(block_);
  block_ = fresh;
  offset_ = 0;
  length_ = length;
  return 0;
}

void CReceivedBody::Free() {
  platform::areaFree(block_);
  block_ = nullptr;
  offset_ = 0;
  length_ = 0;
}

TqErr CReceivedBody::Resize(uint32_t length) {
  if (length == 0) {
    Free();
    return 0;
  }
  if (block_ && offset_ != 0) {
    std::memmove(block_, block_ + offset_, std::min(length_, length));
    offset_ = 0;
  }
  void* grown = platform::areaRealloc(block_, length);
  if (!grown) return TQERR_COMMON_NO_MEMORY;
  block_ = static_cast<uint8_t*>(grown);
  length_ = length;
  return 0;
}

// ------------------------------------------------------------------------------ CBodyOffer

CBodyOffer::CBodyOffer(uint8_t* body, uint32_t size) : body_(body), size_(size), outer_(t_offer) {
  t_offer = this;
}

CBodyOffer::~CBodyOffer() {
  t_offer = outer_;
  if (taken_) {
    taken_->LetGo();
    taken_->Release();
  } else {
    FreeBody(body_);
  }
}

IBytesWLenPriority* CBodyOffer::Take(const LLMsgHeader& header, const void* part,
                                     uint8_t priority) {
  CBodyOffer* o = t_offer;
  if (!o || !o->body_ || o->taken_ || header.size == 0) return nullptr;
  const auto* p = static_cast<const uint8_t*>(part);
  // Pointers of other objects are compared as addresses.
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto start = reinterpret_cast<uintptr_t>(o->body_);
  if (at < start || at - start > o->size_ || header.size > o->size_ - (at - start)) return nullptr;
  // A small part of a large body would hold the whole block while its queue counts the part.
  if (uint64_t{header.size} * 2 < o->size_) return nullptr;
  uint8_t* block = o->body_ - kBodyHeadroom;
  const auto offset = static_cast<uint32_t>(at - start);
  o->taken_ = new CReceivedBody(block, offset, header.size + kLLHeaderSize, header, priority);
  o->taken_->AddRef();
  o->body_ = nullptr;
  return o->taken_;
}

}  // namespace conn
