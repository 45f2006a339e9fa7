// Key compare and key hash functions of the in-memory indexes, chosen per field by type letter
// and size when a table is built, and the two-stage comparison of record descriptors.
//
// A key hash maps a value to an unsigned 64-bit number whose order agrees with the compare
// function: where two hashes differ, they alone decide the order; where they are equal, the
// compare function decides, unless the field's integer-hash flag says the hash holds the whole
// value. Log category "tqisam".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/include/TqSys.h"

namespace NS_TqISAM {

// Compare two values of one field (pointers to the values, the field's byte size in the
// record): negative, 0 or positive.
typedef int32_t (*KeyCmpFunc)(const void* a, const void* b, size_t size);
// Key hash of one value (pointer to the value, the field's byte size).
typedef uint64_t (*KeyHashFunc)(const void* value, size_t size);

// One field of a table's record structure (tbl/table.cpp computes the layout).
struct TableFieldInfo {
  uint32_t number = 0;  // position in the table scheme
  std::string name;
  size_t align = 1;
  size_t size = 0;    // byte size in the record
  size_t offset = 0;  // offset in the record structure
  bool isChar = false;   // type letter 'c'
  bool intHash = false;  // the key hash alone decides order and equality
  std::string type;      // type text as the scheme gives it ("i8", "c20", "d16.5")
  KeyCmpFunc cmp = nullptr;
  KeyHashFunc hash = nullptr;
};

// The compare function for a type letter and the scheme's size number (N of "iN", "cN" ...).
// Unknown letters and "i"/"u" of another width: logs "Couldn't get cmp-function for unknown
// type;tqtype %c;tqsize %u" and answers 2.
TqErr GetKeyCmpFunc(char letter, size_t schemeSize, KeyCmpFunc* out);
// The hash function and integer-hash flag; "Couldn't get hash-function for unknown
// type;tqtype %c;tqsize %u" and 2 for the same cases.
TqErr GetKeyHashFunc(char letter, size_t schemeSize, KeyHashFunc* out, bool* intHash);

// A key field of an index: the table field and its direction (+1 ascending, -1 descending).
struct IndexKeyField {
  const TableFieldInfo* field;
  int32_t direction;
};

// The record descriptor kept by the composite indexes: the key hash of the record's first key
// field, then the record. Also the bound of an index range.
struct CRecDescr {
  uint64_t hash = 0;
  const void* rec = nullptr;
};

// Key hash of a record for an index (its first key field); 0 for a null record.
inline uint64_t RecordKeyHash(const IndexKeyField* keys, const void* rec) {
  if (!rec) return 0;
  const TableFieldInfo* f = keys[0].field;
  return f->hash(static_cast<const char*>(rec) + f->offset, f->size);
}

// Two-stage comparison over count key fields: hashes first, then the fields (skipping the first
// when its hash is an integer hash), each negated for a descending field.
int32_t CompareDescr(const IndexKeyField* keys, size_t count, const CRecDescr& a,
                     const CRecDescr& b);
// The same walk answering a < b.
bool LessDescr(const IndexKeyField* keys, size_t count, const CRecDescr& a, const CRecDescr& b);

}  // namespace NS_TqISAM
