// The message object and the TqMsg* exports that build and read a message.
#include "core/data/message.h"

#include <cassert>
#include <cstdarg>
#include <cstring>
#include <new>

#include "core/data/message_block.h"
#include "platform/area.h"

namespace NS_TqSys {

namespace {

// True when p lies anywhere in the arena's allocated bytes [arena, arena + arenaCapacity), not
// only in the used part. For a message built over an owned block the whole block counts, so
// pointers into it are never passed to areaFree one by one.
bool inArena(const TqMessage* m, const void* p) {
  if (m->arena == nullptr || p == nullptr) return false;
  auto q = static_cast<const uint8_t*>(p);
  return q >= m->arena && q < m->arena + m->arenaCapacity;
}

// Frees p only when it has a heap block of its own. Arena values are reclaimed all at once when
// the arena goes, and null is ignored.
void releaseValue(TqMessage* m, void* p) {
  if (p != nullptr && !inArena(m, p)) platform::areaFree(p);
}

// Copies size bytes of data (plus a NUL when terminate is set) into the arena or a heap block
// of its own, following the storage rule in message.h; *slot holds the field's current value
// on entry. The old value is released only after the copy, so data may point into it.
TqErr storeValue(TqMessage* m, void* slotValue, const void* data, size_t size, bool terminate,
                 void** out) {
  // need counts the NUL that will be appended: five bytes "hello" with terminate set need 6.
  size_t need = size + (terminate ? 1 : 0);
  // The arena is created lazily on the first non-empty value, and here it is always kMsgArenaSize
  // bytes. A zero-byte value never creates it.
  if (m->arena == nullptr && need > 0) {
    m->arena = static_cast<uint8_t*>(platform::areaMalloc(kMsgArenaSize));
    if (m->arena == nullptr) return TQERR_COMMON_NO_MEMORY;
    m->arenaCapacity = kMsgArenaSize;
    m->arenaUsed = 0;
  }
  uint8_t* dst;
  // A value that already lives in the arena is never rewritten in place, because arena space is
  // handed out front to back and never reused. Its replacement goes to the heap even when the
  // arena has room.
  bool oldOutside = slotValue == nullptr || !inArena(m, slotValue);
  // Example: a 2048-byte arena with 2045 bytes used takes a need of 3 at offset 2045 and becomes
  // full. A need of 4 would go to a heap block instead.
  if (oldOutside && need > 0 && need <= m->arenaCapacity - m->arenaUsed) {
    dst = m->arena + m->arenaUsed;
    m->arenaUsed += need;
  } else {
    // A present value of 0 bytes still needs a distinct non-null pointer.
    dst = static_cast<uint8_t*>(platform::areaMalloc(need > 0 ? need : 1));
    if (dst == nullptr) return TQERR_COMMON_NO_MEMORY;
  }
  // Copying happens before the old value is released below, because data may point into the very
  // value being replaced.
  if (size > 0) std::memcpy(dst, data, size);
  if (terminate) dst[size] = 0;
  // The failure returns above leave the slot's old value untouched and owned as before.
  releaseValue(m, slotValue);
  *out = dst;
  return TQERR_OK;
}

// A string field keeps no size: readers measure it, so the stored copy must end in a NUL
// even when the caller's bytes do not.
TqErr setStringField(TqMessage* m, char** slot, const void* data, size_t size) {
  // A null pointer clears the field whatever size was passed.
  if (data == nullptr) {
    releaseValue(m, *slot);
    *slot = nullptr;
    return TQERR_OK;
  }
  // Example: "ab" with size 2 is stored as three bytes with an added NUL, and "ab\0" with size 3
  // is stored as is. A non-null pointer with size 0 becomes the empty string.
  bool terminated = size > 0 && static_cast<const char*>(data)[size - 1] == '\0';
  void* out;
  TqErr e = storeValue(m, *slot, data, size, !terminated, &out);
  if (e == TQERR_OK) *slot = static_cast<char*>(out);
  return e;
}

TqErr setBody(TqMessage* m, const void* data, size_t size) {
  // The limit is checked before the null case, so an oversized size fails even when clearing.
  if (size > kMsgMaxValueSize) return TQERR_COMMON_BUFFER_TOO_LARGE;
  if (data == nullptr) {
    // No body has no size: a null pointer with a size would send readers past nothing.
    releaseValue(m, m->body);
    m->body = nullptr;
    m->bodySize = 0;
    return TQERR_OK;
  }
  void* out;
  TqErr e = storeValue(m, m->body, data, size, false, &out);
  if (e != TQERR_OK) return e;
  m->body = static_cast<uint8_t*>(out);
  m->bodySize = size;
  return TQERR_OK;
}

TqErr setCustomField(TqMessage* m, const char* name, const void* data, size_t size) {
  // The entry is found by exact name in a linear scan, so each name appears once. A new name is
  // appended, which keeps the first-set order that blocks are written in.
  TqMsgCustomField* entry = nullptr;
  for (size_t i = 0; i < m->customCount; ++i) {
    if (std::strcmp(m->custom[i].name, name) == 0) {
      entry = &m->custom[i];
      break;
    }
  }
  if (entry == nullptr) {
    // Room is reserved before the name is copied, so a failed reservation leaves no copy of the
    // name behind.
    TqErr e = msgReserveCustom(m, m->customCount + 1);
    if (e != TQERR_OK) return e;
    void* nameCopy;
    e = storeValue(m, nullptr, name, std::strlen(name) + 1, false, &nameCopy);
    if (e != TQERR_OK) return e;
    entry = &m->custom[m->customCount++];
    *entry = TqMsgCustomField{static_cast<char*>(nameCopy), nullptr, 0};
  }
  // A null value keeps the entry with null data and size 0. msgLookupField then reports the name
  // as not found, while a written block still carries the entry with the null marker.
  if (data == nullptr) {
    releaseValue(m, entry->data);
    entry->data = nullptr;
    entry->size = 0;
    return TQERR_OK;
  }
  void* out;
  // If this fails for a new entry, the entry stays in place holding a null value.
  TqErr e = storeValue(m, entry->data, data, size, false, &out);
  if (e != TQERR_OK) return e;
  entry->data = static_cast<uint8_t*>(out);
  entry->size = size;
  return TQERR_OK;
}

TqErr setField(TqMessage* m, const char* name, const void* data, size_t size) {
  // The size limit is checked for every field, including the fixed-width ones.
  if (m == nullptr || name == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (size > kMsgMaxValueSize) return TQERR_COMMON_BUFFER_TOO_LARGE;
  switch (findStdField(name)) {
    case MsgStdField::Type:
      // Fixed-width fields need exactly their width: Tq_Type takes 4 bytes, so an 8-byte value
      // gives TQERR_COMMON_WRONG_ARGUMENTS. Null cannot clear these fields.
      if (data == nullptr || size != sizeof m->type) return TQERR_COMMON_WRONG_ARGUMENTS;
      std::memcpy(&m->type, data, sizeof m->type);
      return TQERR_OK;
    case MsgStdField::SendId:
      if (data == nullptr || size != sizeof m->sendId) return TQERR_COMMON_WRONG_ARGUMENTS;
      std::memcpy(&m->sendId, data, sizeof m->sendId);
      return TQERR_OK;
    case MsgStdField::ReplyId:
      if (data == nullptr || size != sizeof m->replyId) return TQERR_COMMON_WRONG_ARGUMENTS;
      std::memcpy(&m->replyId, data, sizeof m->replyId);
      return TQERR_OK;
    case MsgStdField::From:
      return setStringField(m, &m->from, data, size);
    case MsgStdField::To:
      return setStringField(m, &m->to, data, size);
    case MsgStdField::Category:
      return setStringField(m, &m->category, data, size);
    case MsgStdField::Body:
      return setBody(m, data, size);
    // Any other name becomes a custom field, including one that starts with "Tq_", such as
    // "Tq_Foo".
    case MsgStdField::None:
      break;
  }
  return setCustomField(m, name, data, size);
}

TqErr copyField(TqMessage* m, const char* name, void* buffer, size_t* size) {
  if (m == nullptr || name == nullptr || buffer == nullptr || size == nullptr)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  // Here *size is the caller's buffer capacity, checked against the value limit before the lookup.
  if (*size > kMsgMaxValueSize) return TQERR_COMMON_BUFFER_TOO_LARGE;
  const void* data;
  size_t len;
  TqErr e = msgLookupField(m, name, &data, &len);
  if (e != TQERR_OK) return e;
  // When the buffer is too small, *size is left at the caller's capacity rather than set to the
  // needed length.
  if (len > *size) return TQERR_COMMON_BUFFER_TOO_SMALL;
  if (len > 0) std::memcpy(buffer, data, len);
  *size = len;
  return TQERR_OK;
}

// Typed copies: the field may be narrower than the variable; only its bytes are copied.
TqErr copyFieldTyped(TqMessage* m, const char* name, void* value, size_t width) {
  // Example: copying Tq_Type (4 bytes) into a uint64_t fills its first 4 bytes and leaves the rest
  // as they were. Copying Tq_SendId (8 bytes) into a uint32_t fails with
  // TQERR_COMMON_BUFFER_TOO_SMALL.
  if (value == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t size = width;
  return copyField(m, name, value, &size);
}

TqErr parseBody(TqMessage* m, int mode, const char* format, va_list args) {
  if (m == nullptr || format == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // A message with no body cannot be parsed, while a present body of 0 bytes is handed to the
  // parser.
  if (m->body == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  ParseState state;
  TqMsgInitParse(&state, m->body, m->bodySize);
  return TqMsgVParse(&state, mode, nullptr, format, args);
}

}  // namespace

// ------------------------------------------------------------------------- CTqMessage

CTqMessage::CTqMessage() : part_{} {}

CTqMessage::~CTqMessage() { FreeValues(); }

void CTqMessage::FreeValues() {
  TqMessage* m = &part_;
  releaseValue(m, m->from);
  releaseValue(m, m->to);
  releaseValue(m, m->body);
  releaseValue(m, m->category);
  // Values are released before the arena is freed, because releaseValue needs m->arena to tell
  // arena values from heap blocks.
  for (size_t i = 0; i < m->customCount; ++i) {
    releaseValue(m, m->custom[i].name);
    releaseValue(m, m->custom[i].data);
  }
  platform::areaFree(m->custom);
  // The arena goes with areaFree, including a block the message took over as its arena.
  platform::areaFree(m->arena);
  // Resetting the part leaves every pointer null and every count zero.
  part_ = TqMessage{};
}

CTqMessage* CTqMessage::Create() {
  // The object lives in the private heap, so Release destroys it by hand and frees it with
  // areaFree rather than delete.
  void* mem = platform::areaMalloc(sizeof(CTqMessage));
  if (mem == nullptr) return nullptr;
  auto obj = new (mem) CTqMessage();
  // Checks that stepping back from the handle lands on this object, that is, that part_ begins
  // exactly one pointer in.
  assert(FromHandle(obj->Handle()) == obj);
  return obj;
}

CTqMessage* CTqMessage::FromHandle(TqMessage* handle) {
  // The message part sits right after the interface pointer (see the class comment).
  static_assert(sizeof(void*) == alignof(TqMessage));
  // The static_assert makes TqMessage's alignment equal a pointer's size, so no padding can sit
  // between the interface pointer and part_, and the subtraction reaches the object's start.
  return reinterpret_cast<CTqMessage*>(reinterpret_cast<char*>(handle) - sizeof(void*));
}

int32_t CTqMessage::AddRef() { return refs_.increment(); }

// Made in place in a private-heap block (Create), so destroyed and freed the same way.
int32_t CTqMessage::Release() {
  // The object is destroyed only when the decrement reports zero; that reported count is returned.
  int32_t left = refs_.decrement();
  if (left == 0) {
    this->~CTqMessage();
    platform::areaFree(this);
  }
  return left;
}

// ------------------------------------------------------------------------- helpers

MsgStdField findStdField(const char* name) {
  // Every standard name starts with "Tq_"; compare the rest only for those.
  if (name[0] != 'T' || name[1] != 'q' || name[2] != '_') return MsgStdField::None;
  // The prefix test above stops at the first mismatch, so a name such as "T" is read only up to
  // its NUL.
  const char* r = name + 3;
  // Dispatching on the first character after the prefix keeps most lookups to one strcmp. 'T'
  // covers both Tq_To and Tq_Type.
  switch (r[0]) {
    case 'F':
      if (std::strcmp(r, "From") == 0) return MsgStdField::From;
      break;
    case 'T':
      if (std::strcmp(r, "To") == 0) return MsgStdField::To;
      if (std::strcmp(r, "Type") == 0) return MsgStdField::Type;
      break;
    case 'B':
      if (std::strcmp(r, "Body") == 0) return MsgStdField::Body;
      break;
    case 'S':
      if (std::strcmp(r, "SendId") == 0) return MsgStdField::SendId;
      break;
    case 'R':
      if (std::strcmp(r, "ReplyId") == 0) return MsgStdField::ReplyId;
      break;
    case 'C':
      if (std::strcmp(r, "Category") == 0) return MsgStdField::Category;
      break;
    default:
      break;
  }
  return MsgStdField::None;
}

TqErr msgLookupField(const TqMessage* m, const char* name, const void** data, size_t* size) {
  const void* p = nullptr;
  size_t n = 0;
  const char* text = nullptr;
  // text is set only for the string fields, whose size is measured rather than stored: Tq_From
  // "ab" reports 3 bytes including the NUL.
  switch (findStdField(name)) {
    case MsgStdField::Type: p = &m->type; n = sizeof m->type; break;
    case MsgStdField::SendId: p = &m->sendId; n = sizeof m->sendId; break;
    case MsgStdField::ReplyId: p = &m->replyId; n = sizeof m->replyId; break;
    case MsgStdField::From: p = text = m->from; break;
    case MsgStdField::To: p = text = m->to; break;
    case MsgStdField::Category: p = text = m->category; break;
    case MsgStdField::Body: p = m->body; n = m->bodySize; break;
    case MsgStdField::None: break;
  }
  if (text != nullptr) {
    n = std::strlen(text) + 1;
  } else if (p == nullptr) {
    // The custom entries are searched when the name is not standard, and also when a standard
    // string or body field holds null. In that case a custom entry of the same name is returned if
    // one exists.
    for (size_t i = 0; i < m->customCount; ++i) {
      if (std::strcmp(m->custom[i].name, name) == 0) {
        p = m->custom[i].data;
        n = m->custom[i].size;
        break;
      }
    }
  }
  // The outputs are written only on success, and either may be null to just test for presence.
  if (p == nullptr) return TQERR_MSG_FIELD_NOT_FOUND;
  if (data != nullptr) *data = p;
  if (size != nullptr) *size = n;
  return TQERR_OK;
}

TqErr msgAdoptArenaCopy(TqMessage* m, const void* bytes, size_t used, size_t capacity) {
  // The old arena pointer is overwritten without being freed, hence the precondition that the
  // message has none. capacity must be at least used.
  m->arena = static_cast<uint8_t*>(platform::areaMalloc(capacity));
  if (m->arena == nullptr) return TQERR_COMMON_NO_MEMORY;
  m->arenaCapacity = capacity;
  m->arenaUsed = used;
  if (used > 0) std::memcpy(m->arena, bytes, used);
  return TQERR_OK;
}

TqErr msgReserveCustom(TqMessage* m, size_t count) {
  if (count <= m->customCapacity) return TQERR_OK;
  // Example: from 0, a count of 1 gives 16. From 16, a count of 17 gives 24, and a count of 40
  // steps through 24, 32, 40.
  size_t capacity = m->customCapacity == 0 ? kMsgCustomFirst : m->customCapacity;
  while (capacity < count) capacity += kMsgCustomGrowth;
  void* grown = platform::areaRealloc(m->custom, capacity * sizeof(TqMsgCustomField));
  // On failure m->custom and customCapacity are left unchanged, so the existing entries stay
  // usable.
  if (grown == nullptr) return TQERR_COMMON_NO_MEMORY;
  m->custom = static_cast<TqMsgCustomField*>(grown);
  m->customCapacity = capacity;
  return TQERR_OK;
}

}  // namespace NS_TqSys

using namespace NS_TqSys;

// ------------------------------------------------------------------------- life

extern "C" TQSYS_API TqErr TqMsgCreateMessage(TqMessage** msg) {
  if (msg == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The new object starts with one reference, which the handle returned here carries.
  CTqMessage* obj = CTqMessage::Create();
  if (obj == nullptr) return TQERR_COMMON_NO_MEMORY;
  *msg = obj->Handle();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgDuplicateMessageHandle(TqMessage* msg, TqMessage** dup) {
  if (msg == nullptr || dup == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Both handles are the same pointer, and each must be freed once with TqMsgFreeMessage.
  CTqMessage::FromHandle(msg)->AddRef();
  *dup = msg;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgFreeMessage(TqMessage* msg) {
  // Freeing null is accepted. The object is destroyed only when its last reference goes.
  if (msg != nullptr) CTqMessage::FromHandle(msg)->Release();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgCopyMessage(TqMessage** copy, TqMessage* msg) {
  if (copy == nullptr || msg == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // A copy is made by writing the whole message as a block and decoding it, so the copy owns fresh
  // bytes for every value. Example: a 100-byte block decodes into a copy whose arena is 2048
  // bytes, with 100 of them used.
  size_t size = msgBlockSize(msg);
  if (size > kMsgMaxValueSize) return TQERR_COMMON_BUFFER_TOO_LARGE;
  auto block = static_cast<uint8_t*>(platform::areaMalloc(size));
  if (block == nullptr) return TQERR_COMMON_NO_MEMORY;
  msgWriteBlock(msg, block);
  TqErr e = msgCreateFromBlock(block, size, copy, nullptr);
  // The temporary block can be freed whatever the result, since the copy keeps its own arena copy
  // of the bytes.
  platform::areaFree(block);
  return e;
}

// ------------------------------------------------------------------------- body

extern "C" TQSYS_API TqErr TqMsgSetBody(TqMessage* msg, const void* data, size_t size) {
  if (msg == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  return setBody(msg, data, size);
}

extern "C" TQSYS_API TqErr TqMsgSetBodyStr(TqMessage* msg, const char* text) {
  if (msg == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // A string body includes its NUL, so "hi" is stored as 3 bytes. Null text clears the body.
  return setBody(msg, text, text != nullptr ? std::strlen(text) + 1 : 0);
}

extern "C" TQSYS_API TqErr TqMsgComposeBodyV(TqMessage* msg, const char* format, va_list args) {
  if (msg == nullptr || format == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  ComposeBuffer buffer;
  TqMsgInitCompose(&buffer);
  // setBody copies the composed bytes, so the compose buffer is freed on every path below.
  TqErr e = TqMsgVCompose(&buffer, format, args);
  if (e == TQERR_OK) {
    e = buffer.length > kMsgMaxValueSize ? TQERR_COMMON_BUFFER_TOO_LARGE
                                          : setBody(msg, buffer.data, buffer.length);
  }
  TqMsgFreeCompose(&buffer);
  return e;
}

extern "C" TQSYS_API TqErr TqMsgComposeBody(TqMessage* msg, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TqErr e = TqMsgComposeBodyV(msg, format, args);
  va_end(args);
  return e;
}

extern "C" TQSYS_API TqErr TqMsgGetBody(TqMessage* msg, const void** data, size_t* size) {
  // The returned pointer is borrowed: it stays valid only until the body is set again or the
  // message is freed. An absent body gives null and 0.
  if (msg == nullptr || data == nullptr || size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *data = msg->body;
  *size = msg->bodySize;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgGetBodySize(TqMessage* msg, size_t* size) {
  if (msg == nullptr || size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *size = msg->bodySize;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgCopyBody(TqMessage* msg, void* buffer, size_t* size) {
  // An absent body is an argument error here, while a present empty body copies nothing and
  // succeeds.
  if (msg == nullptr || size == nullptr || msg->body == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t room = *size;
  *size = msg->bodySize;
  // A null buffer only asks for the size. *size receives the body size even when the buffer is too
  // small: a 10-byte body with room 4 gives 10 and TQERR_COMMON_BUFFER_TOO_SMALL.
  if (buffer == nullptr) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (room < msg->bodySize) return TQERR_COMMON_BUFFER_TOO_SMALL;
  if (msg->bodySize > 0) std::memcpy(buffer, msg->body, msg->bodySize);
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgParseBodyGetPointer(TqMessage* msg, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The parse runs over the message's own body bytes in TQPARSE_POINTER mode.
  TqErr e = parseBody(msg, TQPARSE_POINTER, format, args);
  va_end(args);
  return e;
}

extern "C" TQSYS_API TqErr TqMsgParseBodyCopyV(TqMessage* msg, const char* format, va_list args) {
  // The va_list passes straight through; va_start and va_end stay with the caller.
  return parseBody(msg, TQPARSE_INTO, format, args);
}

extern "C" TQSYS_API TqErr TqMsgParseBodyCopy(TqMessage* msg, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TqErr e = parseBody(msg, TQPARSE_INTO, format, args);
  va_end(args);
  return e;
}

// ------------------------------------------------------------------------- fields

extern "C" TQSYS_API TqErr TqMsgSetField(TqMessage* msg, const char* name, const void* data,
                                         size_t size) {
  return setField(msg, name, data, size);
}

extern "C" TQSYS_API TqErr TqMsgSetFieldStr(TqMessage* msg, const char* name, const char* text) {
  // The length passed includes the NUL, so a custom field set from "abc" holds 4 bytes.
  return setField(msg, name, text, text != nullptr ? std::strlen(text) + 1 : 0);
}

// Each expansion defines a setter, which passes the address of its by-value copy and the type's
// width, and a typed copier. Tq_Type accepts only the 32-bit setters, and Tq_SendId and Tq_ReplyId
// only the 64-bit ones.
#define TQ_MSG_SET_TYPED(Suffix, T)                                                         \
  extern "C" TQSYS_API TqErr TqMsgSetField##Suffix(TqMessage* msg, const char* name, T value) { \
    return setField(msg, name, &value, sizeof value);                                       \
  }                                                                                         \
  extern "C" TQSYS_API TqErr TqMsgCopyField##Suffix(TqMessage* msg, const char* name, T* value) { \
    return copyFieldTyped(msg, name, value, sizeof *value);                                 \
  }

TQ_MSG_SET_TYPED(UINT64, uint64_t)
TQ_MSG_SET_TYPED(INT64, int64_t)
TQ_MSG_SET_TYPED(UINT32, uint32_t)
TQ_MSG_SET_TYPED(INT32, int32_t)
TQ_MSG_SET_TYPED(UINT16, uint16_t)
TQ_MSG_SET_TYPED(INT16, int16_t)
TQ_MSG_SET_TYPED(UINT8, uint8_t)
TQ_MSG_SET_TYPED(INT8, int8_t)
#undef TQ_MSG_SET_TYPED

extern "C" TQSYS_API TqErr TqMsgGetBinaryField(TqMessage* msg, const char* name, const void** data,
                                               size_t* size) {
  if (msg == nullptr || name == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // data and size may each be null. On success data points into the message itself, not into a
  // copy.
  return msgLookupField(msg, name, data, size);
}

extern "C" TQSYS_API TqErr TqMsgCopyField(TqMessage* msg, const char* name, void* buffer,
                                          size_t* size) {
  return copyField(msg, name, buffer, size);
}
