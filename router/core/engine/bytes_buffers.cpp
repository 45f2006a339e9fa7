/*
 * Implements the router's byte buffers: CBytesWLenI forwards to its CBytesWLen block; CLLMsgBuffer
 * moves between a 256-byte inline array and a private-heap block through takeStorage; the composer
 * buffer serves the core library's compose bytes until its first Alloc, Assign or Resize copies
 * them into its own block.
 */
#include "router/core/engine/bytes_buffers.h"

#include <algorithm>
#include <cstring>

#include "platform/area.h"

// ----------------------------------------------------------------------------- CBytesWLen*I

TqErr CBytesWLenI::CopyFrom(const IBytesWLen* source) { return tq::copyBytesFrom(this, source); }
TqErr CBytesWLenI::Assign(const void* data, uint32_t length) {
  return AssignData(static_cast<const unsigned char*>(data), length);
}

// ----------------------------------------------------------------------------- CLLMsgBuffer

TqErr CLLMsgBuffer::CopyFrom(const IBytesWLen* source) { return tq::copyBytesFrom(this, source); }

// 100 bytes use inline_, 300 take a heap block, and 0 leaves data_ null; an earlier heap block is
// left for the caller to free after copying.
TqErr CLLMsgBuffer::takeStorage(uint32_t length) {
  if (length == 0) {
    data_ = nullptr;
  } else if (length <= kInline) {
    data_ = inline_;
  } else {
    data_ = static_cast<uint8_t*>(platform::areaMalloc(length));
    if (!data_) {
      length_ = 0;
      return TQERR_COMMON_NO_MEMORY;
    }
  }
  length_ = length;
  return 0;
}

TqErr CLLMsgBuffer::Alloc(uint32_t length) {
  Free();
  return takeStorage(length);
}

TqErr CLLMsgBuffer::Assign(const void* data, uint32_t length) {
  // The source may be this buffer's own bytes: take the new storage before freeing the old.
  uint8_t* old = data_;
  TqErr err = takeStorage(length);
  if (!err && data && length > 0) std::memmove(data_, data, length);
  // The old heap block is freed after the copy, also when takeStorage failed, which leaves the
  // buffer empty.
  if (old && old != inline_ && old != data_) platform::areaFree(old);
  return err;
}

TqErr CLLMsgBuffer::Resize(uint32_t length) {
  uint8_t* old = data_;
  uint32_t oldLength = length_;
  TqErr err = takeStorage(length);
  // Keeps the shorter length: 200 inline bytes grown to 400 move into a new heap block; a 400-byte
  // block shrunk to 100 copies 100 bytes into inline_ and is then freed.
  if (!err && old && data_) std::memmove(data_, old, std::min(oldLength, length));
  if (old && old != inline_) platform::areaFree(old);
  return err;
}

void CLLMsgBuffer::Free() {
  if (data_ && data_ != inline_) platform::areaFree(data_);
  data_ = nullptr;
  length_ = 0;
}

// ----------------------------------------------------------------------------- composer buffer

CComposerAsIBytesWLenPriority::CComposerAsIBytesWLenPriority() { TqMsgInitCompose(&compose_); }

TqErr CComposerAsIBytesWLenPriority::CopyFrom(const IBytesWLen* source) {
  return tq::copyBytesFrom(this, source);
}

uint8_t* CComposerAsIBytesWLenPriority::GetData() { return own_ ? own_ : compose_.data; }

uint32_t CComposerAsIBytesWLenPriority::GetLength() {
  return own_ ? ownLength_ : static_cast<uint32_t>(compose_.length);
}

TqErr CComposerAsIBytesWLenPriority::Resize(uint32_t length) {
  // A zero length changes nothing: no own copy is taken and no bytes are freed.
  if (length == 0) return 0;
  if (own_) {
    void* block = platform::areaRealloc(own_, length);
    if (!block) return TQERR_COMMON_NO_MEMORY;
    own_ = static_cast<uint8_t*>(block);
  } else {
    // The first resize copies up to length composer bytes into a private-heap block and frees the
    // composer's; from then on GetComposeBuffer gives null.
    auto* copy = static_cast<uint8_t*>(platform::areaMalloc(length));
    if (!copy) return TQERR_COMMON_NO_MEMORY;
    size_t keep = std::min(compose_.length, static_cast<size_t>(length));
    if (keep && compose_.data) std::memcpy(copy, compose_.data, keep);
    TqMsgFreeCompose(&compose_);
    compose_.length = 0;
    compose_.capacity = 0;
    own_ = copy;
  }
  ownLength_ = length;
  return 0;
}

TqErr CComposerAsIBytesWLenPriority::Alloc(uint32_t length) {
  if (length == 0) return 0;
  return Resize(length);
}

TqErr CComposerAsIBytesWLenPriority::Assign(const void* data, uint32_t length) {
  TqErr err = Alloc(length);
  if (err) return err;
  // For length 0 no copy was taken, so own_ may still be null.
  if (data && length > 0) std::memmove(own_, data, length);
  return 0;
}

void CComposerAsIBytesWLenPriority::Free() {
  if (own_) {
    platform::areaFree(own_);
    own_ = nullptr;
    ownLength_ = 0;
  } else {
    TqMsgFreeCompose(&compose_);
  }
  // The composer keeps its length after freeing; the buffer is empty now.
  compose_.length = 0;
  compose_.capacity = 0;
}

ComposeBuffer* CComposerAsIBytesWLenPriority::GetComposeBuffer() {
  if (own_) {
    // Bytes composed now would not reach what GetData returns, so the request is refused.
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, "CLLMsgComposer",
                "Incorrect use of CSendMsgComposerClass");
    return nullptr;
  }
  return &compose_;
}
