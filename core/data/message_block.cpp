// Message blocks: writer, reader, in-place field reads and the Tq_SendId patch (layout in
// message_block.h).
#include "core/data/message_block.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "core/data/message.h"
#include "platform/area.h"

namespace NS_TqSys {

namespace {

constexpr char kSignature[5] = {'Z', 'O', 'R', 'K', '\0'};
constexpr size_t kMaxBlockInput = 0xFFFFFFFEu;

// A read position in a block; every step checks the bytes left before touching them.
struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t off;

  size_t left() const { return size - off; }

  bool u32(uint32_t* v) {
    if (left() < 4) return false;
    *v = tq::loadLE32(data + off);
    off += 4;
    return true;
  }

  bool fixed(void* out, size_t n) {
    if (left() < n) return false;
    std::memcpy(out, data + off, n);
    off += n;
    return true;
  }

  // A blob: null marker gives null and 0.
  TqErr blob(const uint8_t** p, size_t* n) {
    uint32_t len;
    if (!u32(&len)) return TQERR_MSG_BAD_PARSE_BLOCK;
    if (len == kBlockNull) {
      *p = nullptr;
      *n = 0;
      return TQERR_OK;
    }
    if (len > left()) return TQERR_MSG_BAD_PARSE_BLOCK;
    *p = data + off;
    *n = len;
    off += len;
    return TQERR_OK;
  }

  // A string must carry its NUL as its last byte, so that readers that measure it with strlen
  // never leave its length.
  TqErr str(const char** s) {
    const uint8_t* p;
    size_t n;
    TqErr e = blob(&p, &n);
    if (e != TQERR_OK) return e;
    if (p != nullptr && (n == 0 || p[n - 1] != 0)) return TQERR_MSG_BAD_PARSE_BLOCK;
    *s = reinterpret_cast<const char*>(p);
    return TQERR_OK;
  }
};

// Signature and version; leaves the cursor on Tq_Type.
TqErr readSignature(Cursor& c) {
  uint32_t sigLen;
  if (!c.u32(&sigLen)) return TQERR_MSG_BAD_PARSE_BLOCK;
  const uint8_t* sig = nullptr;
  if (sigLen != kBlockNull) {
    if (sigLen > c.left()) return TQERR_MSG_BAD_PARSE_BLOCK;
    sig = c.data + c.off;
    c.off += sigLen;
  }
  uint32_t version;
  if (!c.u32(&version)) return TQERR_MSG_BAD_PARSE_BLOCK;
  if (sig == nullptr || sigLen < sizeof kSignature ||
      std::memcmp(sig, kSignature, sizeof kSignature) != 0 || version != kBlockVersion)
    return TQERR_MSG_BAD_MESSAGE_SIGNATURE;
  return TQERR_OK;
}

TqErr readHeader(Cursor& c, BlockHeader* h) {
  TqErr e = readSignature(c);
  if (e != TQERR_OK) return e;
  if (!c.fixed(&h->type, 4)) return TQERR_MSG_BAD_PARSE_BLOCK;
  h->sendIdOffset = c.off;
  if (!c.fixed(&h->sendId, 8) || !c.fixed(&h->replyId, 8)) return TQERR_MSG_BAD_PARSE_BLOCK;
  if ((e = c.str(&h->from)) != TQERR_OK || (e = c.str(&h->to)) != TQERR_OK ||
      (e = c.blob(&h->body, &h->bodySize)) != TQERR_OK || (e = c.str(&h->category)) != TQERR_OK)
    return e;
  h->customOffset = c.off;
  return TQERR_OK;
}

// Walks the custom entries from the cursor to the end words. *count gets the number of
// entries (the end not counted); the cursor ends after the end words.
TqErr skipCustom(Cursor& c, size_t* count) {
  size_t n = 0;
  for (;;) {
    const char* name;
    const uint8_t* value;
    size_t valueSize;
    TqErr e = c.str(&name);
    if (e == TQERR_OK) e = c.blob(&value, &valueSize);
    if (e != TQERR_OK) return e;
    if (name == nullptr) break;
    ++n;
  }
  *count = n;
  return TQERR_OK;
}

inline uint8_t* putU32(uint8_t* p, uint32_t v) {
  tq::storeLE32(p, v);
  return p + 4;
}

inline uint8_t* putBytes(uint8_t* p, const void* data, size_t n) {
  p = putU32(p, static_cast<uint32_t>(n));
  if (n > 0) std::memcpy(p, data, n);
  return p + n;
}

inline uint8_t* putStr(uint8_t* p, const char* s) {
  return s == nullptr ? putU32(p, kBlockNull) : putBytes(p, s, std::strlen(s) + 1);
}

inline uint8_t* putBlob(uint8_t* p, const void* data, size_t n) {
  return data == nullptr ? putU32(p, kBlockNull) : putBytes(p, data, n);
}

inline size_t strElemSize(const char* s) { return s == nullptr ? 4 : 4 + std::strlen(s) + 1; }

// Makes room for need more bytes after the composed length, growing by the composer's rule
// (by twice the capacity when that is enough, else by need + 512). Unlike the composer's own
// values, a message block is written even in measure-only mode.
TqErr composeReserve(ComposeBuffer* b, size_t need) {
  size_t cap = b->data != nullptr ? b->capacity : 0;
  if (cap >= b->length && cap - b->length >= need) return TQERR_OK;
  if (need > SIZE_MAX / 4 || cap > SIZE_MAX / 4 || b->length > SIZE_MAX / 4)
    return TQERR_COMMON_NO_MEMORY;
  size_t grown = 2 * cap >= need ? cap + 2 * cap : cap + need + 512;
  // A buffer left by measuring has a length but no bytes; never write past what we own.
  grown = std::max(grown, b->length + need);
  void* p = platform::areaRealloc(b->data, grown);
  if (p == nullptr) return TQERR_COMMON_NO_MEMORY;
  b->data = static_cast<uint8_t*>(p);
  b->capacity = grown;
  return TQERR_OK;
}

TqErr appendBlock(ComposeBuffer* b, TqMessage* m) {
  size_t size = msgBlockSize(m);
  TqErr e = composeReserve(b, size);
  if (e != TQERR_OK) return e;
  msgWriteBlock(m, b->data + b->length);
  b->length += size;
  return TQERR_OK;
}

TqErr copyFieldFromBlock(const void* block, size_t size, const char* name, void* buffer,
                         size_t* bufferSize) {
  if (block == nullptr || name == nullptr || buffer == nullptr || bufferSize == nullptr)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  if (size > kMaxBlockInput) return TQERR_COMMON_BUFFER_TOO_LARGE;
  const void* data;
  size_t n;
  TqErr e = lookupBlockField(static_cast<const uint8_t*>(block), size, name, &data, &n);
  if (e != TQERR_OK) return e;
  size_t room = *bufferSize;
  *bufferSize = n;
  if (n > room) return TQERR_COMMON_BUFFER_TOO_SMALL;
  if (n > 0) std::memcpy(buffer, data, n);
  return TQERR_OK;
}

TqErr copyFieldFromBlockTyped(const void* block, size_t size, const char* name, void* value,
                              size_t width) {
  if (value == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  return copyFieldFromBlock(block, size, name, value, &width);
}

}  // namespace

TqErr readBlockHeader(const uint8_t* block, size_t size, BlockHeader* header) {
  Cursor c{block, size, 0};
  return readHeader(c, header);
}

TqErr lookupBlockField(const uint8_t* block, size_t size, const char* name, const void** data,
                       size_t* dataSize) {
  Cursor c{block, size, 0};
  BlockHeader h;
  TqErr e = readHeader(c, &h);
  if (e != TQERR_OK) return e;
  const void* p = nullptr;
  size_t n = 0;
  const char* text = nullptr;
  switch (findStdField(name)) {
    case MsgStdField::Type: p = block + h.sendIdOffset - 4; n = 4; break;
    case MsgStdField::SendId: p = block + h.sendIdOffset; n = 8; break;
    case MsgStdField::ReplyId: p = block + h.sendIdOffset + 8; n = 8; break;
    case MsgStdField::From: text = h.from; break;
    case MsgStdField::To: text = h.to; break;
    case MsgStdField::Category: text = h.category; break;
    case MsgStdField::Body: p = h.body; n = h.bodySize; break;
    case MsgStdField::None: break;
  }
  if (text != nullptr) {
    p = text;
    n = std::strlen(text) + 1;  // bounded: the reader checked the NUL ends the element
  }
  if (p == nullptr) {
    for (;;) {
      if (c.left() == 0) return TQERR_MSG_FIELD_NOT_FOUND;
      const char* entryName;
      const uint8_t* value;
      size_t valueSize;
      if ((e = c.str(&entryName)) != TQERR_OK || (e = c.blob(&value, &valueSize)) != TQERR_OK)
        return e;
      if (entryName == nullptr) return TQERR_MSG_FIELD_NOT_FOUND;
      if (std::strcmp(entryName, name) == 0) {
        p = value;
        n = valueSize;
        break;
      }
    }
  }
  if (data != nullptr) *data = p;
  if (dataSize != nullptr) *dataSize = n;
  return TQERR_OK;
}

size_t msgBlockSize(const TqMessage* m) {
  size_t size = 33 + strElemSize(m->from) + strElemSize(m->to) +
                (m->body != nullptr ? 4 + m->bodySize : 4) + strElemSize(m->category) + 8;
  for (size_t i = 0; i < m->customCount; ++i) {
    const TqMsgCustomField& f = m->custom[i];
    size += strElemSize(f.name) + (f.data != nullptr ? 4 + f.size : 4);
  }
  return size;
}

namespace {

// Writes the block; without withBody the body's bytes are left out (its length word stays)
// and *bodyAt receives the offset where they belong.
void writeBlock(const TqMessage* m, uint8_t* out, bool withBody, size_t* bodyAt) {
  uint8_t* p = putBytes(out, kSignature, sizeof kSignature);
  p = putU32(p, kBlockVersion);
  std::memcpy(p, &m->type, 4);
  std::memcpy(p + 4, &m->sendId, 8);
  std::memcpy(p + 12, &m->replyId, 8);
  p += 20;
  p = putStr(p, m->from);
  p = putStr(p, m->to);
  if (withBody || m->body == nullptr) {
    p = putBlob(p, m->body, m->bodySize);
  } else {
    p = putU32(p, static_cast<uint32_t>(m->bodySize));
  }
  if (bodyAt != nullptr) *bodyAt = static_cast<size_t>(p - out);
  p = putStr(p, m->category);
  for (size_t i = 0; i < m->customCount; ++i) {
    const TqMsgCustomField& f = m->custom[i];
    p = putStr(p, f.name);
    p = putBlob(p, f.data, f.size);
  }
  p = putU32(p, kBlockNull);
  putU32(p, kBlockNull);
}

}  // namespace

void msgWriteBlock(const TqMessage* m, uint8_t* out) { writeBlock(m, out, true, nullptr); }

TqErr msgAppendBlockWithoutBody(ComposeBuffer* b, TqMessage* m, size_t* bodyAt) {
  size_t size = msgBlockSize(m) - m->bodySize;
  TqErr e = composeReserve(b, size);
  if (e != TQERR_OK) return e;
  size_t at = 0;
  writeBlock(m, b->data + b->length, false, &at);
  *bodyAt = b->length + at;
  b->length += size;
  return TQERR_OK;
}

namespace {

// The first walk over a block: checks it whole and finds its size and custom entries, so that
// only its own bytes are taken (a buffer of many blocks must not be copied once per message).
TqErr scanBlock(const uint8_t* block, size_t size, size_t* blockSize, size_t* customCount) {
  Cursor scan{block, size, 0};
  BlockHeader h;
  TqErr e = readHeader(scan, &h);
  if (e == TQERR_OK) e = skipCustom(scan, customCount);
  if (e == TQERR_OK) *blockSize = scan.off;
  return e;
}

// Points the fields of a fresh message into the block of blockSize bytes at block, which
// lies in the message's arena. The walk is as strictly bounded as the first.
TqErr decodeIntoMessage(TqMessage* m, const uint8_t* block, size_t blockSize,
                        size_t customCount) {
  TqErr e = customCount > 0 ? msgReserveCustom(m, customCount) : TQERR_OK;
  Cursor c{block, blockSize, 0};
  BlockHeader h;
  if (e == TQERR_OK) e = readHeader(c, &h);
  if (e != TQERR_OK) return e;
  m->type = h.type;
  m->sendId = h.sendId;
  m->replyId = h.replyId;
  m->from = const_cast<char*>(h.from);
  m->to = const_cast<char*>(h.to);
  m->body = const_cast<uint8_t*>(h.body);
  m->bodySize = h.bodySize;
  m->category = const_cast<char*>(h.category);
  for (;;) {
    const char* name;
    const uint8_t* value;
    size_t valueSize;
    if ((e = c.str(&name)) != TQERR_OK || (e = c.blob(&value, &valueSize)) != TQERR_OK) break;
    if (name == nullptr) break;
    if ((e = msgReserveCustom(m, m->customCount + 1)) != TQERR_OK) break;
    m->custom[m->customCount++] =
        TqMsgCustomField{const_cast<char*>(name), const_cast<uint8_t*>(value), valueSize};
  }
  return e;
}

}  // namespace

TqErr msgCreateFromBlock(const void* block, size_t size, TqMessage** out, size_t* consumed) {
  size_t blockSize = 0, customCount = 0;
  TqErr e = scanBlock(static_cast<const uint8_t*>(block), size, &blockSize, &customCount);
  if (e != TQERR_OK) return e;
  TqMessage* m;
  if ((e = TqMsgCreateMessage(&m)) != TQERR_OK) return e;
  e = msgAdoptArenaCopy(m, block, blockSize, std::max(blockSize, kMsgArenaSize));
  // Decode the copy, not the caller's bytes: they may be shared memory that changes under us,
  // and the copy is what the message keeps.
  if (e == TQERR_OK) e = decodeIntoMessage(m, m->arena, blockSize, customCount);
  if (e != TQERR_OK) {
    TqMsgFreeMessage(m);
    return e;
  }
  *out = m;
  if (consumed != nullptr) *consumed = blockSize;
  return TQERR_OK;
}

TqErr msgCreateOverBlock(uint8_t* owned, size_t capacity, size_t offset, TqMessage** out) {
  if (owned == nullptr || offset > capacity) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t blockSize = 0, customCount = 0;
  TqErr e = scanBlock(owned + offset, capacity - offset, &blockSize, &customCount);
  if (e != TQERR_OK) return e;
  TqMessage* m;
  if ((e = TqMsgCreateMessage(&m)) != TQERR_OK) return e;
  // The whole block is the arena and has no room left: values set later get blocks of their
  // own, as they do beside a full arena.
  m->arena = owned;
  m->arenaCapacity = capacity;
  m->arenaUsed = capacity;
  e = decodeIntoMessage(m, owned + offset, blockSize, customCount);
  if (e != TQERR_OK) {
    // The block stays the caller's: the message lets go of it and of every pointer into it.
    m->arena = nullptr;
    m->arenaCapacity = m->arenaUsed = 0;
    m->from = m->to = m->category = nullptr;
    m->body = nullptr;
    m->bodySize = 0;
    m->customCount = 0;
    TqMsgFreeMessage(m);
    return e;
  }
  *out = m;
  return TQERR_OK;
}

}  // namespace NS_TqSys

using namespace NS_TqSys;

// ------------------------------------------------------------------------- writing

extern "C" TQSYS_API TqErr TqMsgGetMessageBlockSize(TqMessage* msg, size_t* size) {
  if (msg == nullptr || size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *size = msgBlockSize(msg);
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgSaveMessageToBlock(TqMessage* msg, void* buffer, size_t size) {
  if (msg == nullptr || buffer == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (size > kMaxBlockInput) return TQERR_COMMON_BUFFER_TOO_LARGE;
  if (msgBlockSize(msg) > size) return TQERR_COMMON_BUFFER_TOO_SMALL;
  msgWriteBlock(msg, static_cast<uint8_t*>(buffer));
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgSaveMessageToComposer(ComposeBuffer* buffer, TqMessage* msg) {
  if (buffer == nullptr || msg == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  return appendBlock(buffer, msg);
}

extern "C" TQSYS_API TqErr TqMsgSaveMessageToComposerWithLength(ComposeBuffer* buffer,
                                                                TqMessage* msg) {
  if (buffer == nullptr || msg == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t start = buffer->length;
  size_t size = msgBlockSize(msg);
  TqErr e = size > kMaxBlockInput ? TQERR_COMMON_BUFFER_TOO_LARGE : composeReserve(buffer, 4);
  if (e == TQERR_OK) {
    tq::storeLE32(buffer->data + start, static_cast<uint32_t>(size));
    buffer->length += 4;
    e = appendBlock(buffer, msg);
  }
  if (e != TQERR_OK) buffer->length = start;
  return e;
}

// ------------------------------------------------------------------------- reading

extern "C" TQSYS_API TqErr TqMsgCreateMessageFromBlock(const void* block, size_t size,
                                                       TqMessage** msg, size_t* consumed) {
  if (block == nullptr || msg == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (size > kMaxBlockInput) return TQERR_COMMON_BUFFER_TOO_LARGE;
  return msgCreateFromBlock(block, size, msg, consumed);
}

extern "C" TQSYS_API TqErr TqMsgCreateMessageFromParser(ParseState* state, TqMessage** msg) {
  if (state == nullptr || state->data == nullptr || msg == nullptr)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  // The offset may have been set anywhere; past the size nothing is left to read.
  if (state->offset > state->size) return TQERR_MSG_BAD_PARSE_BLOCK;
  size_t left = state->size - state->offset;
  if (left > kMaxBlockInput) return TQERR_COMMON_BUFFER_TOO_LARGE;
  size_t consumed;
  TqErr e = msgCreateFromBlock(state->data + state->offset, left, msg, &consumed);
  if (e == TQERR_OK) state->offset += consumed;
  return e;
}

extern "C" TQSYS_API TqErr TqMsgGetStandartFieldsFromBlock(const void* block, size_t size,
                                                           int32_t* type, uint64_t* sendId,
                                                           uint64_t* replyId, const char** from,
                                                           const char** to, const char** category,
                                                           const void** body, size_t* bodySize) {
  if (block == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (size > kMaxBlockInput) return TQERR_COMMON_BUFFER_TOO_LARGE;
  BlockHeader h;
  TqErr e = readBlockHeader(static_cast<const uint8_t*>(block), size, &h);
  if (e != TQERR_OK) return e;
  if (type != nullptr) *type = h.type;
  if (sendId != nullptr) *sendId = h.sendId;
  if (replyId != nullptr) *replyId = h.replyId;
  if (from != nullptr) *from = h.from;
  if (to != nullptr) *to = h.to;
  if (category != nullptr) *category = h.category;
  if (body != nullptr && bodySize != nullptr) {
    *body = h.body;
    *bodySize = h.bodySize;
  }
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgGetBinaryFieldFromBlock(const void* block, size_t size,
                                                        const char* name, const void** data,
                                                        size_t* dataSize) {
  if (block == nullptr || name == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (size > kMaxBlockInput) return TQERR_COMMON_BUFFER_TOO_LARGE;
  return lookupBlockField(static_cast<const uint8_t*>(block), size, name, data, dataSize);
}

extern "C" TQSYS_API TqErr TqMsgCopyFieldFromBlock(const void* block, size_t size,
                                                   const char* name, void* buffer,
                                                   size_t* bufferSize) {
  return copyFieldFromBlock(block, size, name, buffer, bufferSize);
}

#define TQ_MSG_BLOCK_COPY_TYPED(Suffix, T)                                                   \
  extern "C" TQSYS_API TqErr TqMsgCopyFieldFromBlock##Suffix(const void* block, size_t size, \
                                                             const char* name, T* value) {   \
    return copyFieldFromBlockTyped(block, size, name, value, sizeof *value);                 \
  }

TQ_MSG_BLOCK_COPY_TYPED(UINT64, uint64_t)
TQ_MSG_BLOCK_COPY_TYPED(INT64, int64_t)
TQ_MSG_BLOCK_COPY_TYPED(UINT32, uint32_t)
TQ_MSG_BLOCK_COPY_TYPED(INT32, int32_t)
TQ_MSG_BLOCK_COPY_TYPED(UINT16, uint16_t)
TQ_MSG_BLOCK_COPY_TYPED(INT16, int16_t)
TQ_MSG_BLOCK_COPY_TYPED(UINT8, uint8_t)
TQ_MSG_BLOCK_COPY_TYPED(INT8, int8_t)
#undef TQ_MSG_BLOCK_COPY_TYPED

// ------------------------------------------------------------------------- patching

extern "C" TQSYS_API TqErr TqMsgSetStandartFieldToBlock(void* block, size_t size, const char* name,
                                                        const void* value, size_t valueSize) {
  if (name == nullptr || value == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (findStdField(name) != MsgStdField::SendId) return TQERR_COMMON_NOT_SUPPORTED;
  if (valueSize != 8) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (block == nullptr) return TQERR_MSG_BAD_PARSE_BLOCK;
  // Only what lies before Tq_SendId is walked: the router stamps blocks it does not decode.
  Cursor c{static_cast<const uint8_t*>(block), size, 0};
  TqErr e = readSignature(c);
  if (e != TQERR_OK) return e;
  if (c.left() < 4 + 8) return TQERR_MSG_BAD_PARSE_BLOCK;
  std::memcpy(static_cast<uint8_t*>(block) + c.off + 4, value, 8);
  return TQERR_OK;
}
