// The message object behind a TqMessage* handle.
//
// CTqMessage is laid out as: interface pointer, message part, reference count. The handle that
// the C API passes around is the address of the message part (struct TqMessage), one pointer
// past the start of the object; only this library steps back from a handle to its object.
//
// Field values (strings, body, custom names and values) are copies owned by the message. A
// value goes into the message's arena (one 2048-byte or larger block of the private heap,
// handed out front to back and never reused) when the field held no value or one outside the
// arena and the value fits the arena's rest; otherwise it gets its own heap block, freed when
// the field is replaced or cleared and when the message dies. A message decoded from a block
// uses its copy of the block as its arena, so reading a message costs one copy and no
// allocation per field; one decoded from a block that the library received and owns takes
// that block itself as its arena (msgCreateOverBlock), without the copy.
//
// Threads: only the reference count is atomic. One thread changes a message at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TqSys.h"
#include "common/rc.h"

// One custom field: name and value are owned by the message (arena or own heap block).
struct TqMsgCustomField {
  char* name;     // NUL-terminated
  uint8_t* data;  // null for a null value
  size_t size;    // 0 for a null value; at most 0xFFFFFFFE
};

// The message part: the object a TqMessage* handle points at.
struct TqMessage {
  uint8_t* arena;          // null until the first value is stored
  size_t arenaCapacity;
  size_t arenaUsed;
  int32_t type;            // Tq_Type
  uint64_t sendId;         // Tq_SendId
  uint64_t replyId;        // Tq_ReplyId
  char* from;              // Tq_From, NUL-terminated or null
  char* to;                // Tq_To
  uint8_t* body;           // Tq_Body, null when absent
  size_t bodySize;
  char* category;          // Tq_Category
  size_t customCapacity;   // entries allocated at custom
  size_t customCount;      // entries in use, in the order first set
  TqMsgCustomField* custom;
};

namespace NS_TqSys {

// Largest size of one value (its length must fit the block's u32 length words, and
// 0xFFFFFFFF is the null marker).
constexpr size_t kMsgMaxValueSize = 0xFFFFFFFEu;
constexpr size_t kMsgArenaSize = 2048;
constexpr size_t kMsgCustomFirst = 16;
constexpr size_t kMsgCustomGrowth = 8;

class CTqMessage final : public IRc {
 public:
  // A new empty message with count 1 from the private heap; null when out of memory.
  static CTqMessage* Create();
  // The object of a handle (the handle must come from this library).
  static CTqMessage* FromHandle(TqMessage* handle);

  int32_t AddRef() override;
  int32_t Release() override;

  TqMessage* Handle() { return &part_; }

 private:
  CTqMessage();
  ~CTqMessage() override;
  void FreeValues();

  TqMessage part_;
  tq::RefCount refs_;
};

// Standard fields in lookup order.
enum class MsgStdField { From, To, Body, Type, SendId, ReplyId, Category, None };
MsgStdField findStdField(const char* name);

// A field's value as a pointer and a size; a standard field that holds null is not found.
// Standard fields are looked up first, then the custom fields in order. Returns 0 or 0x1000.
TqErr msgLookupField(const TqMessage* m, const char* name, const void** data, size_t* size);

// Gives the message an arena of capacity bytes holding a copy of bytes [0, used). The message
// must have no arena yet. 0x1 when it cannot be allocated.
TqErr msgAdoptArenaCopy(TqMessage* m, const void* bytes, size_t used, size_t capacity);
// Makes room for at least count custom entries (16, then steps of 8). 0x1 on failure.
TqErr msgReserveCustom(TqMessage* m, size_t count);

}  // namespace NS_TqSys
