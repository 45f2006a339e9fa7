// Scheme objects: construction, references, copies and the getters of the C API.
#include "core/data/scheme_objects.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/data/type_codes.h"
#include "core/data/typed_text.h"

namespace NS_TqSysScheme {

// Counts of live schemes, tables and fields are raised in each constructor and lowered in each
// destructor. Relaxed order is enough because they are only counts, compared before and after in
// tests.
std::atomic<int32_t> g_openSchemes{0};
std::atomic<int32_t> g_openTables{0};
std::atomic<int32_t> g_openFields{0};

// Copies text with its terminator only when the text has at most capacity characters, so dest
// needs capacity + 1 bytes. On null or over-long text it returns false and leaves dest untouched.
bool copyName(char* dest, size_t capacity, const char* text) {
  if (!text) return false;
  size_t n = std::strlen(text);
  if (n > capacity) return false;
  std::memcpy(dest, text, n + 1);
  return true;
}

// The required size, terminator included, is always written back, even on failure, so a caller can
// ask with a null buffer and retry. For "abc" *size becomes 4, and a buffer of 3 gives
// BUFFER_TOO_SMALL. text must not be null.
TqErr copyTextOut(const char* text, char* buffer, size_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t need = std::strlen(text) + 1;
  size_t room = *size;
  *size = need;
  if (!buffer || room < need) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text, need);
  return TQERR_OK;
}

// Unlike copyTextOut, a null buffer returns REAL_SIZE_RETURNED rather than BUFFER_TOO_SMALL. A
// zero length copies nothing, so data may then be null.
TqErr copyBytesOut(const void* data, size_t length, void* buffer, size_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t room = *size;
  *size = length;
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (room < length) return TQERR_COMMON_BUFFER_TOO_SMALL;
  if (length) std::memcpy(buffer, data, length);
  return TQERR_OK;
}

// Wraps name in double quotes and doubles each embedded quote, so a"b becomes "a""b".
void appendQuotedName(std::string* out, const char* name) {
  out->push_back('"');
  for (const char* p = name; *p; ++p) {
    if (*p == '"') out->push_back('"');
    out->push_back(*p);
  }
  out->push_back('"');
}

// ------------------------------------------------------------------ TqDBField

TqDBField::TqDBField() { g_openFields.fetch_add(1, std::memory_order_relaxed); }

// The count goes down here and up in the constructor above, so g_openFields tracks live fields.
TqDBField::~TqDBField() { g_openFields.fetch_sub(1, std::memory_order_relaxed); }

// The type text is rebuilt in canonical form from the first letter of typeText plus the size and
// scale, so "c20.0" is stored as "c20" and "d16" as "d16.0". All checks run before allocation, and
// *out is cleared first, so a failure leaves *out null. defValue is not set here.
TqErr TqDBField::Create(const char* fieldName, const char* typeText, uint32_t fieldSize,
                        int32_t fieldScale, const char* srcTable, const char* srcField,
                        TqDBField** out) {
  *out = nullptr;
  if (!fieldName || !typeText || !srcTable || !srcField) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Lengths are checked up front, which is why the copyName results further down can be ignored.
  if (std::strlen(fieldName) > kNameChars || std::strlen(srcTable) > kSourceChars ||
      std::strlen(srcField) > kSourceChars)
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  // Zero-filling lets the whole buffer be copied into type without carrying stray bytes past the
  // terminator.
  char text[64] = {};
  // The scale is signed: a block may carry any 32-bit pattern.
  TqErr err = NS_TqSys::canonicalTypeText(typeText[0], fieldSize, fieldScale, text, sizeof text);
  if (err != TQERR_OK) return err;
  TqDBField* field = new TqDBField();
  if (!field) return TQERR_COMMON_NO_MEMORY;
  std::memcpy(field->type, text, sizeof text);
  copyName(field->name, kNameChars, fieldName);
  copyName(field->sourceTable, kSourceChars, srcTable);
  copyName(field->sourceField, kSourceChars, srcField);
  field->size = fieldSize;
  field->scale = fieldScale;
  *out = field;
  return TQERR_OK;
}

// A fresh field with every fixed array copied whole, including defValue. Its reference count and
// the live counter are the new object's own.
TqDBField* TqDBField::CopyOf(const TqDBField& other) {
  TqDBField* field = new TqDBField();
  if (!field) return nullptr;
  std::memcpy(field->name, other.name, sizeof name);
  std::memcpy(field->type, other.type, sizeof type);
  field->size = other.size;
  field->scale = other.scale;
  std::memcpy(field->sourceField, other.sourceField, sizeof sourceField);
  std::memcpy(field->sourceTable, other.sourceTable, sizeof sourceTable);
  std::memcpy(field->defValue, other.defValue, sizeof defValue);
  return field;
}

// ------------------------------------------------------------------ TqDBTableScheme

TqDBTableScheme::TqDBTableScheme(const char* tableName, int32_t itemKind) : kind(itemKind) {
  // The primary table defaults to the table's own name, but only when the name fit. The copy
  // functions pass null and fill both names themselves.
  g_openTables.fetch_add(1, std::memory_order_relaxed);
  if (copyName(name, kNameChars, tableName)) std::memcpy(primaryTable, name, sizeof name);
}

// Fields and indexes may be shared with copies of this table, so each one gets one Release here
// rather than a delete.
TqDBTableScheme::~TqDBTableScheme() {
  fieldNames.clear();
  custom.clear();
  for (TqDBField* f : fields) f->Release();
  for (TqDBIndex* i : indexes) i->Release();
  g_openTables.fetch_sub(1, std::memory_order_relaxed);
}

// The vector and the name map are kept in step: if the map insert throws, the push is undone
// before rethrowing. AddRef comes last, so a failed add takes no reference. A repeated name points
// the map at the newest field; the older one stays in fields but can no longer be found by name.
void TqDBTableScheme::AddField(TqDBField* field) {
  fields.push_back(field);
  try {
    fieldNames[field->name] = fields.size() - 1;
  } catch (...) {
    fields.pop_back();
    throw;
  }
  field->AddRef();
}

// If push_back throws, no reference has been taken yet, so nothing needs undoing.
void TqDBTableScheme::AddIndex(TqDBIndex* index) {
  indexes.push_back(index);
  index->AddRef();
}

// A null name or a miss returns false and leaves *position untouched.
bool TqDBTableScheme::FindField(const char* fieldName, size_t* position) const {
  if (!fieldName) return false;
  auto it = fieldNames.find(fieldName);
  if (it == fieldNames.end()) return false;
  *position = it->second;
  return true;
}

// ------------------------------------------------------------------ TqDBScheme

TqDBScheme::TqDBScheme(const char* schemeName) {
  // A null name (as used by TqSchemeCopyScheme) makes copyName fail and leaves the name as
  // constructed.
  g_openSchemes.fetch_add(1, std::memory_order_relaxed);
  copyName(name, kNameChars, schemeName);
}

TqDBScheme::~TqDBScheme() {
  for (TqDBTableScheme* t : items) t->Release();
  g_openSchemes.fetch_sub(1, std::memory_order_relaxed);
}

// Only kind 1 (table) and kind 2 (view) are accepted, so kind 0 recordset layouts cannot join a
// scheme. The position recorded is the slot the item is about to take in items, and it is popped
// again if that push throws.
TqErr TqDBScheme::AddItem(TqDBTableScheme* item) {
  std::vector<size_t>* list;
  if (item->kind == 1)
    list = &tables;
  else if (item->kind == 2)
    list = &views;
  else
    return TQERR_DB_WRONG_ITEM_TYPE;
  list->push_back(items.size());
  try {
    items.push_back(item);
  } catch (...) {
    list->pop_back();
    throw;
  }
  item->AddRef();
  return TQERR_OK;
}

// ------------------------------------------------------------------ checks

TqErr checkTableScheme(const TqDBTableScheme* table) {
  // A table needs at least one field, and every field named by an index must exist. The index
  // check returns NO_SUCH_FIELD, but IntCheckScheme turns any failure into WRONG_DB_SCHEME.
  if (table->fields.empty()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_WRONG_DB_SCHEME, kLogCategory,
                "Empty table scheme;tbl-name \"%s\"", table->name);
    return TQERR_DB_WRONG_DB_SCHEME;
  }
  for (const TqDBIndex* index : table->indexes) {
    for (const IndexFieldInfo& f : index->fields) {
      size_t position;
      if (!table->FindField(f.name, &position)) {
        TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NO_SUCH_FIELD, kLogCategory,
                    "Cannot get table field info;tbl-name \"%s\",index \"%s\",field name \"%s\"",
                    table->name, index->name, f.name);
        return TQERR_DB_NO_SUCH_FIELD;
      }
    }
  }
  return TQERR_OK;
}

}  // namespace NS_TqSysScheme

using namespace NS_TqSysScheme;

namespace {

// Kind 0 means all items, 1 tables and 2 views.
bool validKind(SchemeItemKind kind) { return kind >= 0 && kind <= 2; }

// The list of positions of a kind; null for kind 0 (all items).
const std::vector<size_t>* kindList(const TqDBScheme* scheme, SchemeItemKind kind) {
  return kind == 1 ? &scheme->tables : kind == 2 ? &scheme->views : nullptr;
}

size_t kindCount(const TqDBScheme* scheme, SchemeItemKind kind) {
  const std::vector<size_t>* list = kindList(scheme, kind);
  return list ? list->size() : scheme->items.size();
}

// position is not checked here; each caller checks it against kindCount first. For kind 1 with
// tables {1, 2}, position 0 maps to items[1].
TqDBTableScheme* kindItem(const TqDBScheme* scheme, SchemeItemKind kind, size_t position) {
  const std::vector<size_t>* list = kindList(scheme, kind);
  return scheme->items[list ? (*list)[position] : position];
}

// A null table and an out-of-range position both give WRONG_ARGUMENTS, which the field getters
// pass on.
TqErr fieldAt(TqDBTableScheme* table, size_t position, TqDBField** out) {
  if (!table || position >= table->fields.size()) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = table->fields[position];
  return TQERR_OK;
}

// The name and type arrays are copied whole at the size of the FieldInfo arrays.
void fillFieldInfo(const TqDBField* f, size_t position, FieldInfo* info) {
  info->index = static_cast<uint32_t>(position);
  std::memcpy(info->name, f->name, sizeof info->name);
  std::memcpy(info->type, f->type, sizeof info->type);
  info->size = f->size;
  info->scale = f->scale;
}

}  // namespace

// ------------------------------------------------------------------ building

extern "C" TQSYS_API TqDBScheme* IntCreateScheme(const char* name) { return new TqDBScheme(name); }

extern "C" TQSYS_API TqDBTableScheme* IntCreateTableScheme(const char* name, int32_t kind) {
  return new TqDBTableScheme(name, kind);
}

// An exception from a vector push inside AddItem is turned into NO_MEMORY, since none may cross
// the C boundary.
extern "C" TQSYS_API TqErr IntAddTable(TqDBScheme* scheme, TqDBTableScheme* table) {
  if (!scheme || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    return scheme->AddItem(table);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// Every item must be a table or a view and pass checkTableScheme; an empty scheme has its own
// code.
extern "C" TQSYS_API TqErr IntCheckScheme(TqDBScheme* scheme) {
  if (!scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (scheme->items.empty()) return TQERR_DB_EMPTY_SCHEME;
  for (const TqDBTableScheme* item : scheme->items) {
    if ((item->kind != 1 && item->kind != 2) || checkTableScheme(item) != TQERR_OK)
      return TQERR_DB_WRONG_DB_SCHEME;
  }
  return TQERR_OK;
}

// ------------------------------------------------------------------ references and copies

extern "C" TQSYS_API TqErr TqSchemeFreeScheme(TqDBScheme* scheme) {
  // Null is accepted and ignored; otherwise one reference is handed back via Release. The same
  // holds for the two functions below.
  if (scheme) scheme->Release();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSchemeFreeTableScheme(TqDBTableScheme* table) {
  if (table) table->Release();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSchemeFreeIndex(TqDBIndex* index) {
  if (index) index->Release();
  return TQERR_OK;
}

// The slot gets its own reference; a null scheme stores null and counts as success.
extern "C" TQSYS_API TqErr TqDBMakeNewPtrScheme(TqDBScheme* scheme, TqDBScheme** slot) {
  if (!slot) return TQERR_COMMON_WRONG_ARGUMENTS;
  *slot = scheme;
  if (scheme) scheme->AddRef();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqDBMakeNewPtrTableScheme(TqDBTableScheme* table,
                                                     TqDBTableScheme** slot) {
  if (!slot) return TQERR_COMMON_WRONG_ARGUMENTS;
  *slot = table;
  if (table) table->AddRef();
  return TQERR_OK;
}

// A shallow copy: the items are shared and each gets one more reference, while the name, life
// number and position lists are copied. If a copy throws, items is cleared before Release so the
// destructor does not release items that were never given a reference.
extern "C" TQSYS_API TqErr TqSchemeCopyScheme(TqDBScheme* scheme, TqDBScheme** out) {
  if (!scheme || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBScheme* copy = new TqDBScheme(nullptr);
  if (!copy) return TQERR_COMMON_NO_MEMORY;
  try {
    std::memcpy(copy->name, scheme->name, sizeof copy->name);
    copy->SetLifeNum(scheme->LifeNum());
    copy->items = scheme->items;
    copy->tables = scheme->tables;
    copy->views = scheme->views;
  } catch (...) {
    copy->items.clear();
    copy->Release();
    return TQERR_COMMON_NO_MEMORY;
  }
  // References are taken only after every copy has succeeded.
  for (TqDBTableScheme* item : copy->items) item->AddRef();
  *out = copy;
  return TQERR_OK;
}

// The new life number is set on the copy only, never on the source.
extern "C" TQSYS_API TqErr TqSchemeCopySchemeWithNewLifeNum(TqDBScheme* scheme, TqDBScheme** out,
                                                            uint32_t lifeNum) {
  TqErr err = TqSchemeCopyScheme(scheme, out);
  if (err != TQERR_OK) return err;
  (*out)->SetLifeNum(lifeNum);
  return TQERR_OK;
}

// The fields and indexes are shared with the source and each gets a reference once copying is
// done. On a throw both lists are cleared before Release, for the same reason as in
// TqSchemeCopyScheme.
extern "C" TQSYS_API TqErr TqSchemeCopyTableScheme(TqDBTableScheme* table, TqDBTableScheme** out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* copy = new TqDBTableScheme(nullptr, 0);
  if (!copy) return TQERR_COMMON_NO_MEMORY;
  try {
    std::memcpy(copy->name, table->name, sizeof copy->name);
    std::memcpy(copy->primaryTable, table->primaryTable, sizeof copy->primaryTable);
    std::memcpy(copy->primaryKey, table->primaryKey, sizeof copy->primaryKey);
    copy->fieldNames = table->fieldNames;
    copy->custom = table->custom;
    copy->fields = table->fields;
    copy->indexes = table->indexes;
  } catch (...) {
    copy->fields.clear();
    copy->indexes.clear();
    copy->Release();
    return TQERR_COMMON_NO_MEMORY;
  }
  for (TqDBField* f : copy->fields) f->AddRef();
  for (TqDBIndex* i : copy->indexes) i->AddRef();
  *out = copy;
  return TQERR_OK;
}

// ------------------------------------------------------------------ scheme getters

extern "C" TQSYS_API TqErr TqSchemeGetSchemeName(TqDBScheme* scheme, char* buffer, size_t* size) {
  // The name getters all follow copyTextOut's size protocol.
  if (!scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  return copyTextOut(scheme->name, buffer, size);
}

extern "C" TQSYS_API TqErr TqSchemeGetLifeNum(TqDBScheme* scheme, uint32_t* lifeNum) {
  if (!scheme || !lifeNum) return TQERR_COMMON_WRONG_ARGUMENTS;
  *lifeNum = scheme->LifeNum();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSchemeSetLifeNum(TqDBScheme* scheme, uint32_t lifeNum) {
  if (!scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  scheme->SetLifeNum(lifeNum);
  return TQERR_OK;
}

// An out-of-range kind gives NO_SUCH_ITEM, and kind 0 counts every item.
extern "C" TQSYS_API TqErr TqSchemeGetItemCount(TqDBScheme* scheme, size_t* count,
                                                SchemeItemKind kind) {
  if (!scheme || !count) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!validKind(kind)) return TQERR_DB_NO_SUCH_ITEM;
  *count = kindCount(scheme, kind);
  return TQERR_OK;
}

// position counts within the chosen kind. The item comes back with an added reference, which the
// caller frees with TqSchemeFreeTableScheme.
extern "C" TQSYS_API TqErr TqSchemeGetItemByIndex(TqDBScheme* scheme, size_t position,
                                                  TqDBTableScheme** out, SchemeItemKind kind) {
  if (!scheme || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!validKind(kind)) return TQERR_DB_NO_SUCH_ITEM;
  if (position >= kindCount(scheme, kind)) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* item = kindItem(scheme, kind, position);
  item->AddRef();
  *out = item;
  return TQERR_OK;
}

// Returns the first item of that kind whose name matches exactly, case included, with an added
// reference. Here an invalid kind or an empty name gives WRONG_ARGUMENTS, and the miss code
// depends on the kind.
extern "C" TQSYS_API TqErr TqSchemeGetItemByName(TqDBScheme* scheme, const char* name,
                                                 TqDBTableScheme** out, SchemeItemKind kind) {
  if (!scheme || !name || !*name || !out || !validKind(kind))
    return TQERR_COMMON_WRONG_ARGUMENTS;
  const size_t count = kindCount(scheme, kind);
  for (size_t i = 0; i < count; ++i) {
    TqDBTableScheme* item = kindItem(scheme, kind, i);
    if (std::strcmp(item->name, name) == 0) {
      item->AddRef();
      *out = item;
      return TQERR_OK;
    }
  }
  return kind == 1 ? TQERR_DB_NO_SUCH_TABLE : kind == 2 ? TQERR_DB_NO_SUCH_VIEW
                                                        : TQERR_DB_NO_SUCH_ITEM;
}

// The callback gets borrowed pointers with no added reference. A nonzero return stops the walk and
// is passed back to the caller.
extern "C" TQSYS_API TqErr TqSchemeEnumItemsFromScheme(TqDBScheme* scheme,
                                                       TqSchemeItemEnumProc proc, void* user,
                                                       SchemeItemKind kind) {
  if (!scheme || !proc) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!validKind(kind)) return TQERR_DB_NO_SUCH_ITEM;
  const size_t count = kindCount(scheme, kind);
  for (size_t i = 0; i < count; ++i) {
    TqErr err = proc(kindItem(scheme, kind, i), user);
    if (err != TQERR_OK) return err;
  }
  return TQERR_OK;
}

// These four wrappers fix the kind to 1 (tables).
extern "C" TQSYS_API TqErr TqSchemeGetTableCount(TqDBScheme* scheme, size_t* count) {
  return TqSchemeGetItemCount(scheme, count, 1);
}

extern "C" TQSYS_API TqErr TqSchemeGetTableByIndex(TqDBScheme* scheme, size_t position,
                                                   TqDBTableScheme** out) {
  return TqSchemeGetItemByIndex(scheme, position, out, 1);
}

extern "C" TQSYS_API TqErr TqSchemeGetTableByName(TqDBScheme* scheme, const char* name,
                                                  TqDBTableScheme** out) {
  return TqSchemeGetItemByName(scheme, name, out, 1);
}

extern "C" TQSYS_API TqErr TqSchemeEnumTablesFromScheme(TqDBScheme* scheme,
                                                        TqSchemeItemEnumProc proc, void* user) {
  return TqSchemeEnumItemsFromScheme(scheme, proc, user, 1);
}

// ------------------------------------------------------------------ table scheme getters

extern "C" TQSYS_API TqErr TqSchemeGetTableName(TqDBTableScheme* table, char* buffer,
                                                size_t* size) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return copyTextOut(table->name, buffer, size);
}

extern "C" TQSYS_API TqErr TqSchemeGetPrimaryTableName(TqDBTableScheme* table, char* buffer,
                                                       size_t* size) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return copyTextOut(table->primaryTable, buffer, size);
}

// An empty key reports position 0 with success, the same as a key naming the first field. A key
// naming no field gives NO_SUCH_FIELD.
extern "C" TQSYS_API TqErr TqSchemeGetPrimaryKey(TqDBTableScheme* table, size_t* position) {
  if (!table || !position) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!table->primaryKey[0]) {
    *position = 0;
    return TQERR_OK;
  }
  return table->FindField(table->primaryKey, position) ? TQERR_OK : TQERR_DB_NO_SUCH_FIELD;
}

extern "C" TQSYS_API TqErr TqSchemeGetFieldCount(TqDBTableScheme* table, size_t* count) {
  if (!table || !count) return TQERR_COMMON_WRONG_ARGUMENTS;
  *count = table->fields.size();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSchemeGetFieldIndexByName(TqDBTableScheme* table, const char* name,
                                                       size_t* position) {
  if (!table || !position) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->FindField(name, position) ? TQERR_OK : TQERR_DB_NO_SUCH_FIELD;
}

// Any failure, whether a null info, a null table or a bad position, gives WRONG_ARGUMENTS.
extern "C" TQSYS_API TqErr TqSchemeGetFieldInfoByIndex(TqDBTableScheme* table, size_t position,
                                                       FieldInfo* info) {
  TqDBField* f;
  if (!info || fieldAt(table, position, &f) != TQERR_OK) return TQERR_COMMON_WRONG_ARGUMENTS;
  fillFieldInfo(f, position, info);
  return TQERR_OK;
}

// An unknown name is NO_SUCH_FIELD before the lookup by index runs.
extern "C" TQSYS_API TqErr TqSchemeGetFieldInfoByName(TqDBTableScheme* table, const char* name,
                                                      FieldInfo* info) {
  if (!table || !info) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t position;
  if (!table->FindField(name, &position)) return TQERR_DB_NO_SUCH_FIELD;
  return TqSchemeGetFieldInfoByIndex(table, position, info);
}

extern "C" TQSYS_API TqErr TqSchemeGetFieldMaxSizeByIndex(TqDBTableScheme* table,
                                                          size_t position, size_t* size) {
  TqDBField* f;
  if (!size || fieldAt(table, position, &f) != TQERR_OK) return TQERR_COMMON_WRONG_ARGUMENTS;
  *size = NS_TqSys::typeValueSize(f->type[0], f->size, static_cast<uint32_t>(f->scale));
  return TQERR_OK;
}

// Each output is optional, and only the outputs given are written.
extern "C" TQSYS_API TqErr TqSchemeGetTypeSizeInfo(TqDBTableScheme* table, size_t position,
                                                   uint32_t* size, int32_t* scale,
                                                   char* letter) {
  TqDBField* f;
  if (fieldAt(table, position, &f) != TQERR_OK) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (size) *size = f->size;
  if (scale) *scale = f->scale;
  if (letter) *letter = f->type[0];
  return TQERR_OK;
}

// For field "id" from table "tbl" the plain form is tbl.id (size 7) and the quoted form is
// "tbl"."id". The string is built first and then sized through copyTextOut.
extern "C" TQSYS_API TqErr TqSchemeGetFieldSource(TqDBTableScheme* table, size_t position,
                                                  char* buffer, size_t* size, int32_t quoted) {
  TqDBField* f;
  if (fieldAt(table, position, &f) != TQERR_OK) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    std::string text;
    if (quoted) {
      // The quoted form is an SQL column reference.
      appendQuotedName(&text, f->sourceTable);
      text += '.';
      appendQuotedName(&text, f->sourceField);
    } else {
      text = f->sourceTable;
      text += '.';
      text += f->sourceField;
    }
    return copyTextOut(text.c_str(), buffer, size);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqSchemeGetFieldDefValueByIndex(TqDBTableScheme* table,
                                                           size_t position, char* buffer,
                                                           size_t* size) {
  TqDBField* f;
  // Unlike the name getters, a null size is rejected here before copyTextOut is reached.
  if (!size || fieldAt(table, position, &f) != TQERR_OK) return TQERR_COMMON_WRONG_ARGUMENTS;
  return copyTextOut(f->defValue, buffer, size);
}

extern "C" TQSYS_API TqErr TqSchemeGetFieldDefValueByName(TqDBTableScheme* table,
                                                          const char* name, char* buffer,
                                                          size_t* size) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t position;
  if (!table->FindField(name, &position)) return TQERR_DB_NO_SUCH_FIELD;
  return TqSchemeGetFieldDefValueByIndex(table, position, buffer, size);
}

extern "C" TQSYS_API TqErr TqSchemeGetIndexCount(TqDBTableScheme* table, size_t* count) {
  if (!table || !count) return TQERR_COMMON_WRONG_ARGUMENTS;
  *count = table->indexes.size();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSchemeGetIndexByIndex(TqDBTableScheme* table, size_t position,
                                                   TqDBIndex** out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  // An out-of-range position is NO_SUCH_INDEX, not WRONG_ARGUMENTS; the index comes back with an
  // added reference.
  if (position >= table->indexes.size()) return TQERR_DB_NO_SUCH_INDEX;
  TqDBIndex* index = table->indexes[position];
  index->AddRef();
  *out = index;
  return TQERR_OK;
}

// The value is returned with its terminator through copyBytesOut, so a null buffer yields
// REAL_SIZE_RETURNED plus the size. With Note=one then Note=two stored, "Note" gives "one" and a
// size of 4. Building a string from key may throw, hence the try.
extern "C" TQSYS_API TqErr TqSchemeGetCustomField(TqDBTableScheme* table, const char* key,
                                                  char* buffer, size_t* size) {
  if (!table || !key) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    // Of a repeated key the first entry inserted is wanted: find may land on any of them.
    auto it = table->custom.lower_bound(key);
    if (it == table->custom.end() || it->first != key) return TQERR_DB_NO_SUCH_FIELD;
    return copyBytesOut(it->second.c_str(), it->second.size() + 1, buffer, size);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// Overwrites the first entry of a repeated key and leaves the rest. A new key is inserted at the
// lower bound, and a null value is stored as empty text.
extern "C" TQSYS_API TqErr TqSchemeSetCustomField(TqDBTableScheme* table, const char* key,
                                                  const char* value) {
  if (!table || !key) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    auto it = table->custom.lower_bound(key);
    if (it != table->custom.end() && it->first == key)
      it->second = value ? value : "";
    else
      table->custom.emplace_hint(it, key, value ? value : "");
    return TQERR_OK;
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// ------------------------------------------------------------------ index getters

extern "C" TQSYS_API TqErr TqSchemeGetIndexName(TqDBIndex* index, char* buffer, size_t* size) {
  if (!index) return TQERR_COMMON_WRONG_ARGUMENTS;
  return copyTextOut(index->name, buffer, size);
}

extern "C" TQSYS_API TqErr TqSchemeGetIndexTableName(TqDBIndex* index, char* buffer,
                                                     size_t* size) {
  if (!index) return TQERR_COMMON_WRONG_ARGUMENTS;
  return copyTextOut(index->tableName, buffer, size);
}

extern "C" TQSYS_API TqErr TqSchemeGetIndexInfo(TqDBIndex* index, uint32_t* unique) {
  if (!index || !unique) return TQERR_COMMON_WRONG_ARGUMENTS;
  *unique = index->unique ? 1 : 0;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSchemeGetIndexFieldCount(TqDBIndex* index, size_t* count) {
  if (!index || !count) return TQERR_COMMON_WRONG_ARGUMENTS;
  *count = index->fields.size();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSchemeGetIndexFieldInfo(TqDBIndex* index, size_t position,
                                                     IndexFieldInfo* info) {
  if (!index || !info) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The field entry is copied by value into info; an out-of-range position is NO_SUCH_INDEX.
  if (position >= index->fields.size()) return TQERR_DB_NO_SUCH_INDEX;
  *info = index->fields[position];
  return TQERR_OK;
}
