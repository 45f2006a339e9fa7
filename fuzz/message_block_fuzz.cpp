// Message block reader: decoding, the in-place reads and the Tq_SendId patch over arbitrary
// bytes. A decoded message must encode to a block that decodes to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TqSys.h"

namespace {

std::vector<uint8_t> encode(TqMessage* m) {
  size_t size = 0;
  if (TqMsgGetMessageBlockSize(m, &size) != TQERR_OK) std::abort();
  std::vector<uint8_t> out(size);
  if (TqMsgSaveMessageToBlock(m, out.data(), size) != TQERR_OK) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: any read past the input is a read past this allocation.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* p = bytes.empty() ? reinterpret_cast<const uint8_t*>("") : bytes.data();

  int32_t type;
  uint64_t sendId, replyId;
  const char *from, *to, *category;
  const void* body;
  size_t bodySize;
  TqMsgGetStandartFieldsFromBlock(p, size, &type, &sendId, &replyId, &from, &to, &category, &body,
                                  &bodySize);
  for (const char* name : {"Tq_To", "Tq_From", "Tq_Category", "Tq_Body", "Tq_SendId", "Tq_GrntId",
                           "Tq_Flags"}) {
    const void* field;
    size_t fieldSize;
    if (TqMsgGetBinaryFieldFromBlock(p, size, name, &field, &fieldSize) == TQERR_OK && field) {
      auto f = static_cast<const uint8_t*>(field);
      if (f < p || f + fieldSize > p + size) std::abort();
    }
    uint32_t u32;
    TqMsgCopyFieldFromBlockUINT32(p, size, name, &u32);
  }

  TqMessage* m = nullptr;
  size_t consumed = 0;
  if (TqMsgCreateMessageFromBlock(p, size, &m, &consumed) == TQERR_OK) {
    if (consumed > size) std::abort();
    std::vector<uint8_t> once = encode(m);
    TqMessage* again = nullptr;
    if (TqMsgCreateMessageFromBlock(once.data(), once.size(), &again, &consumed) != TQERR_OK ||
        consumed != once.size() || encode(again) != once)
      std::abort();
    TqMsgFreeMessage(again);
    TqMsgFreeMessage(m);
  }

  uint64_t stamp = 0x0123456789ABCDEFull;
  TqMsgSetStandartFieldToBlock(bytes.empty() ? nullptr : bytes.data(), size, "Tq_SendId", &stamp,
                               sizeof stamp);
  return 0;
}
