// The scheme objects behind the TqDBScheme, TqDBTableScheme, TqDBField and TqDBIndex handles,
// and the helpers that the scheme loaders, writers and comparisons share.
//
// Ownership: every object is reference counted (IRc, count starts at 1); a scheme holds one
// reference on each item, a table scheme one on each field and index. Objects live in the
// library's private heap because their handles are handed to callers.
//
// Threads: objects are built by one thread and only read once shared, except the scheme's
// life number (atomic) and a table's custom fields (TqSchemeSetCustomField, not synchronised
// against readers of the same table). Reference counts are atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TqSys.h"
#include "common/rc.h"
#include "core/data/binary_codec.h"

namespace NS_TqSysScheme {

constexpr size_t kNameChars = 63;     // names of schemes, items, fields and indexes
constexpr size_t kSourceChars = 64;   // each half of a field's source
constexpr size_t kDefaultChars = 128; // a field's default value

// Log category of everything scheme code writes.
constexpr const char* kLogCategory = "Scheme";

// Live-object counters, read only by CheckOpenedSchemeHandles (diagnostics).
extern std::atomic<int32_t> g_openSchemes;
extern std::atomic<int32_t> g_openTables;
extern std::atomic<int32_t> g_openFields;

// The IRc implementation shared by the four classes.
class CSchemeRc : public tq::RefCounted<IRc>, public NS_TqSys::CAreaObject {};

class TqDBField final : public CSchemeRc {
 public:
  // The only way to make a field: 2 for a null name, type text, source table or source
  // field; 7 for a name over 63 or a source part over 64 characters; 0x800A DB:INVALID_TYPE
  // for a type letter (typeText[0]) outside a b c d f i s t u w z. The stored type text is
  // rebuilt from the letter, size and scale. 1 when memory runs out.
  static TqErr Create(const char* name, const char* typeText, uint32_t size, int32_t scale,
                      const char* sourceTable, const char* sourceField, TqDBField** out);
  // A new field with every member of other (sources and default included).
  static TqDBField* CopyOf(const TqDBField& other);
  ~TqDBField() override;

  char name[kNameChars + 1] = {};
  char type[64] = {};
  uint32_t size = 0;
  int32_t scale = 0;
  char sourceField[kSourceChars + 1] = {};
  char sourceTable[kSourceChars + 1] = {};
  char defValue[kDefaultChars + 1] = {};

 private:
  TqDBField();
};

struct TqDBIndex final : public CSchemeRc {
  char name[kNameChars + 1] = {};
  char tableName[kNameChars + 1] = {};
  std::vector<IndexFieldInfo> fields;
  uint8_t unique = 0;
};

struct TqDBTableScheme final : public CSchemeRc {
  // A name of at most 63 characters goes into name and primary table; a longer one (or
  // null) leaves both empty.
  TqDBTableScheme(const char* tableName, int32_t itemKind);
  ~TqDBTableScheme() override;

  // Appends with one reference taken; the name map then points the field's name at it.
  // Both may throw std::bad_alloc (the reference is then not taken).
  void AddField(TqDBField* field);
  void AddIndex(TqDBIndex* index);
  // Position of the field of that name (the later one of two of one name), or false.
  bool FindField(const char* fieldName, size_t* position) const;

  char name[kNameChars + 1] = {};
  char primaryTable[kNameChars + 1] = {};
  char primaryKey[kNameChars + 1] = {};
  std::vector<TqDBField*> fields;
  std::vector<TqDBIndex*> indexes;
  std::map<std::string, size_t> fieldNames;
  // Keys ordered byte-wise; equal keys keep their insertion order (multimap inserts at the
  // upper bound of the key).
  std::multimap<std::string, std::string> custom;
  int32_t kind = 0;  // 1 table, 2 view, 0 a recordset layout or a copy
};

class TqDBScheme final : public CSchemeRc {
 public:
  explicit TqDBScheme(const char* schemeName);
  ~TqDBScheme() override;

  uint32_t LifeNum() const { return lifeNum_.load(std::memory_order_acquire); }
  void SetLifeNum(uint32_t value) { lifeNum_.exchange(value, std::memory_order_acq_rel); }
  // IntAddTable: 0x801E for a kind other than 1 or 2; may throw std::bad_alloc.
  TqErr AddItem(TqDBTableScheme* item);

  char name[kNameChars + 1] = {};
  std::vector<TqDBTableScheme*> items;  // one reference each
  std::vector<size_t> tables;           // positions into items of kind 1
  std::vector<size_t> views;            // positions into items of kind 2

 private:
  std::atomic<uint32_t> lifeNum_{0};
};

// Copies text into a fixed array of capacity + 1 bytes when it fits; false (array untouched)
// when it is null or longer than capacity characters.
bool copyName(char* dest, size_t capacity, const char* text);

// Copy-out of a text: needed size (length + 1) stored; 0 after the copy when a buffer of at
// least that size is given, else 7 (also without buffer); 2 for a null size.
TqErr copyTextOut(const char* text, char* buffer, size_t* size);
// Copy-out of bytes: needed size stored; 0xF without buffer, 7 for a smaller one, else 0.
TqErr copyBytesOut(const void* data, size_t length, void* buffer, size_t* size);

// The per-item step of IntCheckScheme, with its error lines: 0x8008 for an item without
// fields, 0x8002 for an index field the item lacks.
TqErr checkTableScheme(const TqDBTableScheme* table);

// Reads a scheme block into an empty scheme (name, life number, items); the reading steps
// behind TqSchemeCreateSchemeFromBlock and TqSchemeCreateReplScheme.
TqErr readSchemeBlock(TqDBScheme* scheme, const void* block, size_t size);

// A name as an SQL identifier: in double quotes, each embedded double quote doubled, so that
// no name can end the identifier early.
void appendQuotedName(std::string* out, const char* name);

}  // namespace NS_TqSysScheme
