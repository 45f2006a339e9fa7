#include "router/core/engine/bytes_buffers.h"

#include <algorithm>
#include <cstring>

#include "platform/area.h"

// ----------------------------------------------------------------------------- CDataWLen

template <class T>
TqErr CDataWLen<T>::AssignData(const T* data, uint32_t length) {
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

template <class T>
TqErr CDataWLen<T>::ResizeData(uint32_t length) {
  size_t bytes = static_cast<size_t>(length) * sizeof(T);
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

template <class T>
void CDataWLen<T>::FreeData() {
  platform::areaFree(data_);
  data_ = nullptr;
  length_ = 0;
}

template class CDataWLen<unsigned char>;

// ----------------------------------------------------------------------------- CBytesWLen*I

namespace {

TqErr copyFrom(IBytesWLen* to, const IBytesWLen* source) {
  if (!source) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The interface's getters are not const; reading does not change the source.
  auto* s = const_cast<IBytesWLen*>(source);
  return to->Assign(s->GetData(), s->GetLength());
}

}  // namespace

TqErr CBytesWLenPriorityI::CopyFrom(const IBytesWLen* source) { return copyFrom(this, source); }
TqErr CBytesWLenPriorityI::Assign(const void* data, uint32_t length) {
  return AssignData(static_cast<const unsigned char*>(data), length);
}

TqErr CBytesWLenI::CopyFrom(const IBytesWLen* source) { return copyFrom(this, source); }
TqErr CBytesWLenI::Assign(const void* data, uint32_t length) {
  return AssignData(static_cast<const unsigned char*>(data), length);
}

// ----------------------------------------------------------------------------- CLLMsgBuffer

TqErr CLLMsgBuffer::CopyFrom(const IBytesWLen* source) { return copyFrom(this, source); }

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
  if (old && old != inline_ && old != data_) platform::areaFree(old);
  return err;
}

TqErr CLLMsgBuffer::Resize(uint32_t length) {
  uint8_t* old = data_;
  uint32_t oldLength = length_;
  TqErr err = takeStorage(length);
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
  return copyFrom(this, source);
}

uint8_t* CComposerAsIBytesWLenPriority::GetData() { return own_ ? own_ : compose_.data; }

uint32_t CComposerAsIBytesWLenPriority::GetLength() {
  return own_ ? ownLength_ : static_cast<uint32_t>(compose_.length);
}

TqErr CComposerAsIBytesWLenPriority::Resize(uint32_t length) {
  if (length == 0) return 0;
  if (own_) {
    void* block = platform::areaRealloc(own_, length);
    if (!block) return TQERR_COMMON_NO_MEMORY;
    own_ = static_cast<uint8_t*>(block);
  } else {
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
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, "CLLMsgComposer",
                "Incorrect use of CSendMsgComposerClass");
    return nullptr;
  }
  return &compose_;
}
