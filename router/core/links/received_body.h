// The body of a received LLMsg, handed on to a send queue without a copy.
//
// A body that does not arrive whole in one chunk is gathered in a block of the private heap.
// Such a block keeps kBodyHeadroom bytes in front of the body:
//
//   | headroom (20 bytes, an LLMsgHeader's room) | body (the announced size) |
//   ^ block                                      ^ body pointer (what the modules see)
//
// While a thread delivers such a body to the modules it offers the block (CBodyOffer). The
// first post made on that thread during the delivery whose body is the offered body, or a
// part of it covering at least half of it, takes the block over instead of copying: the post's
// LLMsg is the 20 bytes in front of the part and the part itself. Wire bytes are the same as
// those of a copy.
//
// The modules keep reading the body until their call returns, so the block stays as it was
// until then: the new header is kept in the buffer object and written into the block only
// when the deliverer lets go (the bytes it covers, headroom or bytes the module read before
// the part, are read by nobody after that). A drain of the send queue that meets the buffer
// while the deliverer still holds it (a pool thread, or a send on another thread) sends a copy
// instead (Settle), so a cipher that works in place, or a resize that adds frame digests,
// never touches bytes a module may still read.
//
// Threads: the offer belongs to the delivering thread (thread-local); Settle may run on any
// thread. The hold flag is the only state shared while both may look at the buffer.
#pragma once

#include <atomic>
#include <cstdint>

#include "TqSys.h"
#include "common/rc.h"
#include "common/router_module.h"
#include "core/mq/ll_msg.h"
#include "platform/area_allocator.h"
#include "router/common/live_counter.h"

namespace conn {

constexpr uint32_t kBodyHeadroom = NS_TqSys::kLLHeaderSize;

// Blocks of received bodies, named by their body pointer. ReallocBody keeps the body's bytes
// up to the smaller size (body null: a new block); on failure null, the old block unchanged.
uint8_t* AllocBody(uint32_t size);
uint8_t* ReallocBody(uint8_t* body, uint32_t size);
void FreeBody(const uint8_t* body);

extern tq::LiveCounter kLiveCReceivedBody;  // "CReceivedBody"

// An LLMsg buffer over a received body's block, taken over from the block's offer.
class CReceivedBody final : public tq::RefCounted<IBytesWLenPriority>,
                            public platform::AreaObject {
 public:
  // block: from AllocBody (less the headroom), owned from now on; the LLMsg starts at
  // block + offset and is length bytes long, its first 20 bytes given as header. Held.
  CReceivedBody(uint8_t* block, uint32_t offset, uint32_t length,
                const NS_TqSys::LLMsgHeader& header, uint8_t priority);
  ~CReceivedBody() override { Free(); }

  // The deliverer lets go: the header goes into the block and the buffer is the send path's.
  void LetGo();
  bool Held() const { return held_.load(std::memory_order_acquire); }

  // What a drain queues in place of a popped buffer (the reference is handed on): the buffer
  // itself, or, for a received body still held, a copy of its LLMsg (null without memory;
  // the popped reference is released then too).
  static IBytesWLenPriority* Settle(IBytesWLenPriority* buffer);

  TqErr CopyFrom(const IBytesWLen* source) override;
  TqErr Assign(const void* data, uint32_t length) override;
  TqErr Assign2(const void* data, uint32_t length) override { return Assign(data, length); }
  uint8_t* GetData() override { return block_ ? block_ + offset_ : nullptr; }
  uint32_t GetLength() override { return length_; }
  TqErr Alloc(uint32_t length) override { return Resize(length); }
  void Free() override;
  // Content kept up to the smaller length; 0x1 with the content unchanged on failure.
  TqErr Resize(uint32_t length) override;
  uint8_t GetPriority() override { return priority_; }
  void SetPriority(uint8_t priority) override { priority_ = priority; }

 private:
  uint8_t* block_;   // private heap; null once freed
  uint32_t offset_;  // where the LLMsg starts in the block
  uint32_t length_;
  uint8_t priority_;
  uint8_t header_[NS_TqSys::kLLHeaderSize];  // written into the block by LetGo
  std::atomic<bool> held_{true};
  tq::LiveMark<kLiveCReceivedBody> live_;
};

// The offer of one received body for the time of its delivery on this thread. Offers nest
// (a delivery inside a delivery offers its own body; the outer one is offered again after).
class CBodyOffer {
 public:
  // body: from AllocBody, owned by the offer (null: nothing offered); size: the body's size.
  CBodyOffer(uint8_t* body, uint32_t size);
  // Frees the body when no post took it; else lets the taker go.
  ~CBodyOffer();
  CBodyOffer(const CBodyOffer&) = delete;
  CBodyOffer& operator=(const CBodyOffer&) = delete;

  // For a post on this thread of the LLMsg header + part: the offered block as its buffer
  // (one reference, for the caller), when part lies in the body offered here and covers at
  // least half of it, and no post took the block yet; else null (the caller copies).
  static IBytesWLenPriority* Take(const NS_TqSys::LLMsgHeader& header, const void* part,
                                  uint8_t priority);

 private:
  uint8_t* body_;
  uint32_t size_;
  CReceivedBody* taken_ = nullptr;  // one reference while the offer lasts
  CBodyOffer* outer_;
};

}  // namespace conn
