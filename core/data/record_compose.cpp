// Record composer and parser functions: a record's fields into any composer, and one value per
// field from any parser into a record, each field with its own type text as the format.
#include <cstring>

#include "core/data/record.h"
#include "core/data/type_codes.h"
#include "core/data/typed_text.h"

using namespace NS_TqSys;

namespace {

// Holds a table scheme reference for the length of a call.
struct SchemeRef {
  TqDBTableScheme* table = nullptr;
  ~SchemeRef() { TqSchemeFreeTableScheme(table); }
};

uint64_t loadLe(const uint8_t* in, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

// Bytes of the work area of one field's value: the value's C size. 0x8008 for a type that no
// composer or parser can carry.
TqErr valueAreaSize(const FieldInfo& info, size_t* size) {
  const char letter = info.type[0];
  const TypeFacts* facts = typeFacts(letter);
  if (!facts || (facts->length == TypeLength::Width && !isIntWidth(info.size)))
    return TQERR_DB_WRONG_DB_SCHEME;
  *size = typeValueSize(letter, info.size, static_cast<uint32_t>(info.scale));
  return TQERR_OK;
}

}  // namespace

extern "C" TQSYS_API TqErr TqSysComposeFieldEx(ITqSysComposer* composer, TqDBRecord* record,
                                               size_t index, int* isNull) {
  if (!composer || !record || !isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (index > 0xFFFFFFFEU) return TQERR_COMMON_BUFFER_TOO_LARGE;
  SchemeRef scheme;
  TqErr err = record->GetScheme(&scheme.table);
  if (err != TQERR_OK) return err;
  FieldInfo info;
  err = TqSchemeGetFieldInfoByIndex(scheme.table, index, &info);
  if (err != TQERR_OK) return err;
  size_t areaSize = 0;
  err = valueAreaSize(info, &areaSize);
  if (err != TQERR_OK) return err;

  CScratch area;
  if (!area.Prepare(areaSize)) return TQERR_COMMON_NO_MEMORY;
  uint8_t* value = area.data();
  size_t size = areaSize;
  int fieldNull = 0;
  err = record->GetFieldByIndex(static_cast<uint32_t>(index), value, &size, &fieldNull);
  if (err != TQERR_OK) return err;
  *isNull = fieldNull;

  // A null field composes as its empty value, which the read left in the area.
  const char* format = info.type;
  switch (format[0]) {
    case 'a':
      return TqSysCompose(composer, format, static_cast<int>(static_cast<char>(value[0])));
    case 'f': {
      double d;
      std::memcpy(&d, value, sizeof d);
      return TqSysCompose(composer, format, d);
    }
    case 'i':
    case 'u':
      if (info.size == 8)
        return TqSysCompose(composer, format, static_cast<long long>(loadLe(value, 8)));
      return TqSysCompose(composer, format, static_cast<int>(loadLe(value, info.size)));
    case 'b':
      return TqSysCompose(composer, format, static_cast<const void*>(value), size);
    case 'z':
      // The blob's length word comes from the record: it must stay inside the value read.
      if (loadLe(value, 4) > areaSize - 4) return TQERR_COMMON_WRONG_ARGUMENTS;
      return TqSysCompose(composer, format, static_cast<const void*>(value));
    default:
      return TqSysCompose(composer, format, static_cast<const void*>(value));
  }
}

extern "C" TQSYS_API TqErr TqSysComposeField(ITqSysComposer* composer, TqDBRecord* record,
                                             size_t index) {
  int isNull = 0;
  return TqSysComposeFieldEx(composer, record, index, &isNull);
}

extern "C" TQSYS_API TqErr TqSysComposeFromRecord(ITqSysComposer* composer, TqDBRecord* record) {
  if (!composer || !record) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t count = 0;
  TqErr err = record->GetFieldsCount(&count);
  for (size_t i = 0; err == TQERR_OK && i < count; ++i)
    err = TqSysComposeField(composer, record, i);
  return err;
}

extern "C" TQSYS_API TqErr TqSysParseToRecord(ITqSysParser* parser, TqDBRecord* record) {
  if (!parser || !record) return TQERR_COMMON_WRONG_ARGUMENTS;
  SchemeRef scheme;
  TqErr err = record->GetScheme(&scheme.table);
  if (err != TQERR_OK) return err;
  size_t count = 0;
  err = TqSchemeGetFieldCount(scheme.table, &count);
  if (err != TQERR_OK) return err;
  CScratch area;
  for (size_t i = 0; i < count; ++i) {
    FieldInfo info;
    err = TqSchemeGetFieldInfoByIndex(scheme.table, i, &info);
    if (err != TQERR_OK) return err;
    size_t areaSize = 0;
    err = valueAreaSize(info, &areaSize);
    if (err != TQERR_OK) return err;
    if (!area.Prepare(areaSize)) return TQERR_COMMON_NO_MEMORY;
    // Fixed types store their width, strings and blobs their whole area (zero-filled past
    // the parsed value), b the size parsed.
    size_t size = areaSize;
    if (info.type[0] == 'b')
      err = TqSysParse(parser, info.type, static_cast<void*>(area.data()), &size);
    else
      err = TqSysParse(parser, info.type, static_cast<void*>(area.data()));
    if (err != TQERR_OK) return err;
    err = record->SetFieldByIndex(static_cast<uint32_t>(i), area.data(), size);
    if (err != TQERR_OK) return err;
  }
  return TQERR_OK;
}
