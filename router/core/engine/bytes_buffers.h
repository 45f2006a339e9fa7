// Counted byte buffers of the router: the bytes of LLMsgs on their way between links, modules
// and send queues. Every block lives in the router's private heap.
//
//   CDataWLen, CBytesWLenPriorityI  a length-prefixed block and its IBytesWLenPriority
//                                   (router/common/bytes_wlen.h, shared with the modules)
//   CBytesWLenI                     IBytesWLen over a CBytesWLen
//   CLLMsgBuffer                    IBytesWLenPriority keeping up to 256 bytes inside the
//                                   object (small messages need no heap block), a block above
//   CComposerAsIBytesWLenPriority   IBytesWLenPriority over a compose buffer of the core
//                                   library's composer: a module composes straight into it;
//                                   the first resize takes an own copy
//
// Buffers are not locked: one thread fills a buffer before it is shared, shared buffers are
// only read. Counts start at 1 and change atomically; each class counts its live objects.
#pragma once

#include <cstdint>

#include "TqSys.h"
#include "common/rc.h"
#include "common/router_module.h"
#include "platform/area_allocator.h"
#include "router/common/bytes_wlen.h"
#include "router/core/engine/live_counter.h"

class CBytesWLenI final : public tq::RefCounted<IBytesWLen>,
                          public CBytesWLen,
                          public platform::AreaObject {
 public:
  CBytesWLenI() = default;

  TqErr CopyFrom(const IBytesWLen* source) override;
  TqErr Assign(const void* data, uint32_t length) override;
  TqErr Assign2(const void* data, uint32_t length) override { return Assign(data, length); }
  uint8_t* GetData() override { return Data(); }
  uint32_t GetLength() override { return Length(); }
  TqErr Alloc(uint32_t length) override { return ResizeData(length); }
  void Free() override { FreeData(); }
  TqErr Resize(uint32_t length) override { return ResizeData(length); }

 private:
  engine::LiveMark<engine::kLiveCBytesWLenI> live_;
};

class CLLMsgBuffer final : public tq::RefCounted<IBytesWLenPriority>,
                           public platform::AreaObject {
 public:
  static constexpr uint32_t kInline = 256;

  CLLMsgBuffer() = default;
  ~CLLMsgBuffer() override { Free(); }

  TqErr CopyFrom(const IBytesWLen* source) override;
  // Fresh storage of the length (content not kept); a heap block held before is freed.
  TqErr Alloc(uint32_t length) override;
  TqErr Assign(const void* data, uint32_t length) override;
  TqErr Assign2(const void* data, uint32_t length) override { return Assign(data, length); }
  uint8_t* GetData() override { return data_; }
  uint32_t GetLength() override { return length_; }
  void Free() override;
  TqErr Resize(uint32_t length) override;
  uint8_t GetPriority() override { return 0; }
  void SetPriority(uint8_t) override {}

  bool IsInline() const { return data_ == inline_; }

 private:
  // Points data_ at storage for length bytes without touching an earlier heap block. On
  // failure the buffer is empty and 0x1 is returned.
  TqErr takeStorage(uint32_t length);

  uint8_t* data_ = nullptr;  // null, inline_, or a block in the private heap
  uint32_t length_ = 0;
  uint8_t inline_[kInline];
  engine::LiveMark<engine::kLiveCLLMsgBuffer> live_;
};

class CComposerAsIBytesWLenPriority final : public tq::RefCounted<IBytesWLenPriority>,
                                            public platform::AreaObject {
 public:
  CComposerAsIBytesWLenPriority();
  ~CComposerAsIBytesWLenPriority() override { Free(); }

  TqErr CopyFrom(const IBytesWLen* source) override;
  TqErr Assign(const void* data, uint32_t length) override;
  TqErr Assign2(const void* data, uint32_t length) override { return Assign(data, length); }
  uint8_t* GetData() override;
  uint32_t GetLength() override;
  TqErr Alloc(uint32_t length) override;
  void Free() override;
  TqErr Resize(uint32_t length) override;
  uint8_t GetPriority() override { return 0; }
  void SetPriority(uint8_t) override {}

  // The compose buffer to compose into, while the bytes are still there; null (and an error
  // line) once the buffer holds its own copy.
  ComposeBuffer* GetComposeBuffer();

 private:
  ComposeBuffer compose_{};    // the composer's bytes, in the core library's heap
  uint8_t* own_ = nullptr;     // own copy in the private heap, null until taken
  uint32_t ownLength_ = 0;
  engine::LiveMark<engine::kLiveCComposerAsIBytesWLenPriority> live_;
};
