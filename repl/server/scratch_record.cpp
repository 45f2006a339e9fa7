#include "repl/server/scratch_record.h"

#include <cstring>

namespace nm_TqReplServer {
namespace {

// Bytes of a decimal of precision P and scale S: the type word and the digit bytes.
uint32_t decimalBytes(uint32_t precision, int32_t scale) {
  if (precision == 0) return 0;
  return 2 + precision / 2 + ((precision % 2 != 0 || scale % 2 != 0) ? 1 : 0);
}

}  // namespace

TqErr ScratchRecord::StorageSize(const FieldInfo& field, uint32_t* size) {
  switch (field.type[0]) {
    case 'a': *size = 1; return 0;
    case 'b':
    case 'i':
    case 'u': *size = field.size; return 0;
    case 'c': *size = field.size + 1; return 0;
    case 'd':
    case 's': *size = decimalBytes(field.size, field.scale); return 0;
    case 'f': *size = 8; return 0;
    case 't': *size = 10; return 0;
    case 'w': *size = 2 * field.size + 2; return 0;
    case 'z': *size = (field.size + 3) / 4 * 4 + 4; return 0;
    default: return TQERR_COMMON_WRONG_ARGUMENTS;
  }
}

TqErr ScratchRecord::SetDefault(const FieldInfo& field, uint8_t* buffer, uint32_t size) {
  uint32_t need = 0;
  TqErr e = StorageSize(field, &need);
  if (e != 0) return e;
  char letter = field.type[0];
  if (letter == 'c' || letter == 'w') {
    std::memset(buffer, 0, size);
    return 0;
  }
  if (size < need) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memset(buffer, 0, need);
  if ((letter == 'd' || letter == 's') && need >= 2) {
    uint16_t type = TQBCDII_TYPE(field.size, field.scale);
    std::memcpy(buffer, &type, 2);
    TqBCDIISetZeroTL(buffer + 2, type);
  } else if (letter == 't') {
    TqTimeSetNULL(reinterpret_cast<TqTIME*>(buffer));
  }
  // f: 0.0 is zero bytes, like the integers and binaries.
  return 0;
}

TqErr ScratchRecord::Build(TqDBTableScheme* table) {
  size_t count = 0;
  TqErr e = TqSchemeGetFieldCount(table, &count);
  if (e != 0) return e;
  std::vector<FieldInfo> fields(count);
  std::vector<uint32_t> offsets(count), sizes(count);
  uint32_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    e = TqSchemeGetFieldInfoByIndex(table, i, &fields[i]);
    if (e != 0) return e;
    e = StorageSize(fields[i], &sizes[i]);
    if (e != 0) return e;
    offsets[i] = total;
    total += sizes[i];
  }
  std::vector<uint8_t> data(total);
  for (size_t i = 0; i < count; ++i) {
    e = SetDefault(fields[i], data.data() + offsets[i], sizes[i]);
    if (e != 0) return e;
  }
  data_.swap(data);
  nulls_.assign(count, 0);
  offsets_.swap(offsets);
  sizes_.swap(sizes);
  fields_.swap(fields);
  return 0;
}

}  // namespace nm_TqReplServer
