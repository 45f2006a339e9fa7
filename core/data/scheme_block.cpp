// Scheme block: the binary form of a scheme, written with the binary composer and read with
// the binary parser (binary_codec.h gives the value encodings).
//
// Layout, versions 4 and 5. c is a text: u32 length counting the NUL, the characters, the
// NUL (a null text is the length 0xFFFFFFFF alone); i1 one byte; i4/u4 four bytes LE.
//
//   header      i1 version (4, 5) | c scheme name | u4 item count N | u4 life number
//   N items     i1 kind (1 table, 2 view) | c item name | i4 field count F
//               | i4 index count X | v5 only: i4 custom field count C
//     F fields    c name | c type text (only its letter is read) | u4 size
//                 | u4 scale (the i32's bit pattern)
//     X indexes   c name | i1 unique (0, 1) | i4 index field count K
//       K fields    c name | i1 desc (1 descending, 0 ascending)
//     v5: C       c key | c value   (keys ascending byte-wise, equal keys in insertion order)
//
// Not carried: primary table (read back as the item's name), primary key (empty), field
// sources (the item's name and the field's name), defaults (empty), index table names (the
// item's name). Bytes after the last item are not read.
//
// The reader bounds every count by the bytes left before it loops or sizes anything by it,
// and every name by its array before copying it.
#include <cstring>

#include "core/data/scheme_objects.h"

namespace NS_TqSysScheme {
namespace {

// Fewest bytes each element can take (every text at least its length word).
constexpr size_t kMinItemV4 = 1 + 4 + 4 + 4;
constexpr size_t kMinItemV5 = kMinItemV4 + 4;
constexpr size_t kMinField = 4 + 4 + 4 + 4;
constexpr size_t kMinIndex = 4 + 1 + 4;
constexpr size_t kMinIndexField = 4 + 1;
constexpr size_t kMinCustom = 4 + 4;

size_t bytesLeft(const ParseState* ps) { return ps->size - ps->offset; }

// A count of elements of minSize bytes that the rest of the block can hold.
bool countFits(const ParseState* ps, int64_t count, size_t minSize) {
  return count <= 0 || static_cast<uint64_t>(count) <= bytesLeft(ps) / minSize;
}

// A name read from the block: 2 when null, 7 when longer than the arrays hold.
TqErr checkName(const char* name) {
  if (!name) return TQERR_COMMON_WRONG_ARGUMENTS;
  return std::strlen(name) > kNameChars ? TQERR_COMMON_BUFFER_TOO_SMALL : TQERR_OK;
}

TqErr composeItem(ComposeBuffer* b, const TqDBTableScheme* item, uint32_t flags, bool v5) {
  const bool repl = (flags & TQSCHEME_BLOCK_REPL) != 0;
  if (repl && item->indexes.size() < 2) return TQERR_DB_WRONG_ITEM_TYPE;
  const int kind = (flags & TQSCHEME_BLOCK_ALL_TABLES) ? 1 : item->kind;
  const int fieldCount = static_cast<int>(item->fields.size());
  const int indexCount = repl ? 2 : static_cast<int>(item->indexes.size());
  TqErr err = v5 ? TqMsgCompose(b, "i1ci4i4i4", kind, item->name, fieldCount, indexCount,
                                static_cast<int>(item->custom.size()))
                 : TqMsgCompose(b, "i1ci4i4", kind, item->name, fieldCount, indexCount);
  if (err != TQERR_OK) return err;
  for (const TqDBField* f : item->fields) {
    err = TqMsgCompose(b, "ccu4u4", f->name, f->type, f->size, f->scale);
    if (err != TQERR_OK) return err;
  }
  for (int i = 0; i < indexCount; ++i) {
    const TqDBIndex* index = item->indexes[static_cast<size_t>(i)];
    err = TqMsgCompose(b, "ci1i4", index->name, static_cast<int>(index->unique),
                       static_cast<int>(index->fields.size()));
    for (size_t k = 0; err == TQERR_OK && k < index->fields.size(); ++k)
      err = TqMsgCompose(b, "ci1", index->fields[k].name, index->fields[k].desc);
    if (err != TQERR_OK) return err;
  }
  if (v5) {
    for (const auto& entry : item->custom) {
      err = TqMsgCompose(b, "cc", entry.first.c_str(), entry.second.c_str());
      if (err != TQERR_OK) return err;
    }
  }
  return TQERR_OK;
}

TqErr composeScheme(ComposeBuffer* b, const TqDBScheme* scheme, uint32_t flags) {
  const bool v5 = (flags & TQSCHEME_BLOCK_V5) != 0;
  TqErr err = TqMsgCompose(b, "i1cu4u4", v5 ? 5 : 4, scheme->name,
                           static_cast<uint32_t>(scheme->items.size()), scheme->LifeNum());
  for (size_t i = 0; err == TQERR_OK && i < scheme->items.size(); ++i)
    err = composeItem(b, scheme->items[i], flags, v5);
  return err;
}

TqErr readFields(ParseState* ps, TqDBTableScheme* table, int32_t count) {
  if (!countFits(ps, count, kMinField)) return TQERR_MSG_BAD_PARSE_BLOCK;
  for (int32_t i = 0; i < count; ++i) {
    const char* name = nullptr;
    const char* type = nullptr;
    uint32_t size = 0, scale = 0;
    TqErr err = TqMsgParseGetPointer(ps, "ccu4u4", &name, &type, &size, &scale);
    if (err != TQERR_OK) return err;
    TqDBField* field;
    err = TqDBField::Create(name, type, size, static_cast<int32_t>(scale), table->name,
                            name ? name : "", &field);
    if (err != TQERR_OK) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                  "Error in db field block;tbl-name \"%s\",field name \"%s\"", table->name,
                  name ? name : "");
      return err;
    }
    try {
      table->AddField(field);
    } catch (...) {
      field->Release();
      return TQERR_COMMON_NO_MEMORY;
    }
    field->Release();
  }
  return TQERR_OK;
}

TqErr readIndex(ParseState* ps, TqDBIndex* index) {
  const char* name = nullptr;
  int8_t unique = 0;
  int32_t count = 0;
  TqErr err = TqMsgParseGetPointer(ps, "ci1i4", &name, &unique, &count);
  if (err != TQERR_OK) return err;
  if ((err = checkName(name)) != TQERR_OK) return err;
  copyName(index->name, kNameChars, name);
  index->unique = static_cast<uint8_t>(unique);
  if (count < 0 || !countFits(ps, count, kMinIndexField)) return TQERR_MSG_BAD_PARSE_BLOCK;
  index->fields.resize(static_cast<size_t>(count));
  for (IndexFieldInfo& f : index->fields) {
    const char* fieldName = nullptr;
    int8_t desc = 0;
    if ((err = TqMsgParseGetPointer(ps, "ci1", &fieldName, &desc)) != TQERR_OK) return err;
    if ((err = checkName(fieldName)) != TQERR_OK) return err;
    if (desc != 0 && desc != 1) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_WRONG_DB_SCHEME, kLogCategory,
                  "Wrong sort order value in schema block;index \"%s\"", index->name);
      return TQERR_DB_WRONG_DB_SCHEME;
    }
    copyName(f.name, kNameChars, fieldName);
    f.desc = desc;
  }
  return TQERR_OK;
}

TqErr readIndexes(ParseState* ps, TqDBTableScheme* table, int32_t count) {
  if (!countFits(ps, count, kMinIndex)) return TQERR_MSG_BAD_PARSE_BLOCK;
  for (int32_t i = 0; i < count; ++i) {
    TqDBIndex* index = new TqDBIndex();
    if (!index) return TQERR_COMMON_NO_MEMORY;
    TqErr err;
    try {
      err = readIndex(ps, index);
      if (err == TQERR_OK) {
        std::memcpy(index->tableName, table->name, sizeof index->tableName);
        table->AddIndex(index);
      }
    } catch (...) {
      err = TQERR_COMMON_NO_MEMORY;
    }
    index->Release();
    if (err != TQERR_OK) return err;
  }
  return TQERR_OK;
}

TqErr readCustomFields(ParseState* ps, TqDBTableScheme* table, int32_t count) {
  if (!countFits(ps, count, kMinCustom)) return TQERR_MSG_BAD_PARSE_BLOCK;
  for (int32_t i = 0; i < count; ++i) {
    const char* key = nullptr;
    const char* value = nullptr;
    TqErr err = TqMsgParseGetPointer(ps, "cc", &key, &value);
    if (err != TQERR_OK) return err;
    if (!key || !value) return TQERR_COMMON_WRONG_ARGUMENTS;
    try {
      table->custom.emplace(key, value);
    } catch (...) {
      return TQERR_COMMON_NO_MEMORY;
    }
  }
  return TQERR_OK;
}

TqErr readItem(ParseState* ps, bool v5, TqDBTableScheme** out) {
  *out = nullptr;
  int8_t kind = 0;
  const char* name = nullptr;
  int32_t fieldCount = 0, indexCount = 0, customCount = 0;
  TqErr err = v5 ? TqMsgParseGetPointer(ps, "i1ci4i4i4", &kind, &name, &fieldCount, &indexCount,
                                        &customCount)
                 : TqMsgParseGetPointer(ps, "i1ci4i4", &kind, &name, &fieldCount, &indexCount);
  if (err != TQERR_OK) return err;
  if (kind != 1 && kind != 2) return TQERR_DB_WRONG_ITEM_TYPE;
  if ((err = checkName(name)) != TQERR_OK) return err;
  TqDBTableScheme* table = IntCreateTableScheme(name, kind);
  if (!table) return TQERR_COMMON_NO_MEMORY;

  if ((err = readFields(ps, table, fieldCount)) != TQERR_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Cannot parse table scheme fields; table name %s", table->name);
  } else if ((err = readIndexes(ps, table, indexCount)) != TQERR_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Cannot load table scheme indexes; tbl-name \"%s\"", table->name);
  } else if (v5 && (err = readCustomFields(ps, table, customCount)) != TQERR_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Cannot load table scheme custom fields; tbl-name \"%s\"", table->name);
  } else if (table->fields.empty()) {
    err = TQERR_DB_WRONG_DB_SCHEME;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Empty table scheme;tbl-name \"%s\"",
                table->name);
  }
  if (err != TQERR_OK) {
    table->Release();
    return err;
  }
  *out = table;
  return TQERR_OK;
}

}  // namespace

TqErr readSchemeBlock(TqDBScheme* scheme, const void* block, size_t size) {
  if (!block && size) return TQERR_COMMON_WRONG_ARGUMENTS;
  ParseState ps;
  TqMsgInitParse(&ps, block, size);
  int8_t version = 0;
  const char* name = nullptr;
  uint32_t itemCount = 0, lifeNum = 0;
  TqErr err = TqMsgParseGetPointer(&ps, "i1cu4u4", &version, &name, &itemCount, &lifeNum);
  if (err != TQERR_OK) return err;
  if (version != 4 && version != 5) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_WRONG_DB_SCHEME, kLogCategory,
                "Wrong db scheme version");
    return TQERR_DB_WRONG_DB_SCHEME;
  }
  if ((err = checkName(name)) != TQERR_OK) return err;
  copyName(scheme->name, kNameChars, name);
  scheme->SetLifeNum(lifeNum);
  const bool v5 = version == 5;
  if (!countFits(&ps, itemCount, v5 ? kMinItemV5 : kMinItemV4)) return TQERR_MSG_BAD_PARSE_BLOCK;
  for (uint32_t i = 0; i < itemCount; ++i) {
    TqDBTableScheme* item;
    if ((err = readItem(&ps, v5, &item)) != TQERR_OK) return err;
    try {
      err = scheme->AddItem(item);
    } catch (...) {
      err = TQERR_COMMON_NO_MEMORY;
    }
    item->Release();
    if (err != TQERR_OK) return err;
  }
  return TQERR_OK;
}

}  // namespace NS_TqSysScheme

using namespace NS_TqSysScheme;

extern "C" TQSYS_API TqErr TqSchemeSaveSchemeToBlock2(TqDBScheme* scheme, void* buffer,
                                                      size_t* size, uint32_t flags) {
  if (!scheme || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  ComposeBuffer b;
  TqMsgInitCompose(&b);
  TqErr err = composeScheme(&b, scheme, flags);
  if (err == TQERR_OK) err = copyBytesOut(b.data, b.length, buffer, size);
  TqMsgFreeCompose(&b);
  return err;
}

extern "C" TQSYS_API TqErr TqSchemeSaveSchemeToBlock(TqDBScheme* scheme, void* buffer,
                                                     size_t* size) {
  return TqSchemeSaveSchemeToBlock2(scheme, buffer, size, 0);
}

extern "C" TQSYS_API TqErr TqSchemeCreateSchemeFromBlock(const void* block, size_t size,
                                                         TqDBScheme** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  TqDBScheme* scheme = IntCreateScheme(nullptr);
  if (!scheme) return TQERR_COMMON_NO_MEMORY;
  TqErr err = readSchemeBlock(scheme, block, size);
  if (err != TQERR_OK) {
    scheme->Release();
    return err;
  }
  *out = scheme;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSchemeCreateReplScheme(TqDBScheme* scheme, TqDBScheme** out) {
  if (!scheme || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  TqDBScheme* repl = IntCreateScheme(nullptr);
  if (!repl) return TQERR_COMMON_NO_MEMORY;
  ComposeBuffer b;
  TqMsgInitCompose(&b);
  TqErr err = composeScheme(&b, scheme, TQSCHEME_BLOCK_REPL);
  if (err == TQERR_OK) err = readSchemeBlock(repl, b.data, b.length);
  TqMsgFreeCompose(&b);
  if (err != TQERR_OK) {
    repl->Release();
    return err;
  }
  *out = repl;
  return TQERR_OK;
}
