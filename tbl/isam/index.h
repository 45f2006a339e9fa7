// The index interface of the in-memory engine and what its three kinds share: the key-field
// list read from the index scheme, positions, ranges and the choice of kind.
//
// Kinds: CUniqI64Index (unique, one ascending "i8" field), CUniqIndex (every other unique
// index), both in tbl/uniq_index.h; CIndex (non-unique) in tbl/nonuniq_index.h.
//
// Ranges are inclusive at both ends and open where an end is null; DB:EOF (0x8006) reports an
// empty range, the end of an enumeration and a key not found. Indexes have no lock: the table
// calls them under its connection's lock. CheckInsert and PrepareUpdate leave state (key hash,
// insertion place) for the following Insert or Update of the same index; no other change of
// that index may come between. A position stays valid only while its index does not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "core/include/TqSys.h"
#include "tbl/isam/area_alloc.h"
#include "tbl/isam/key_functions.h"
#include "tbl/isam/transaction_log.h"

namespace NS_TqISAM {

// Positions handed out by GetFirst (forward) and GetLast (reverse). They live in storage the
// caller provides (PosStorage) and are ended through the virtual destructor, which frees
// nothing.
class IPos {
 public:
  virtual ~IPos() = default;
};
class IPosC {
 public:
  virtual ~IPosC() = default;
};
class IPosRevC {
 public:
  virtual ~IPosRevC() = default;
};

// Room for the largest position of the three kinds.
struct alignas(16) PosStorage {
  unsigned char bytes[64];
};
inline IPosC* AsPosC(PosStorage* s) { return std::launder(reinterpret_cast<IPosC*>(s->bytes)); }
inline IPosRevC* AsPosRevC(PosStorage* s) {
  return std::launder(reinterpret_cast<IPosRevC*>(s->bytes));
}

class IIndex : public AreaObject {
 public:
  virtual ~IIndex() = default;
  virtual uint32_t GetIndexNum() const = 0;
  virtual const char* GetName() const = 0;
  virtual bool IsUnique() const = 0;
  virtual TqErr GetRecsCount(uint64_t* count) = 0;
  // Bytes this index needs in every record slot.
  virtual uint64_t GetExtSize(uint64_t startOffset) = 0;
  virtual TqErr Init(TqDBIndex* indexScheme, const std::vector<TableFieldInfo>& fields) = 0;
  virtual void Clear(uint64_t extOffset) = 0;
  virtual TqErr CheckInsert(const void* record) = 0;
  virtual TqErr Insert(void* record, void* ext, TransactionLog* log) = 0;
  virtual TqErr PrepareUpdate(void* ext, bool* changed, TransactionLog* log, void* record,
                              const void* newContent) = 0;
  virtual TqErr Update(void* record, void* ext, TransactionLog* log) = 0;
  virtual TqErr Delete(void* record, void* ext, TransactionLog* log) = 0;
  // The last record of the range; a reverse position is built in pos when given, the bound's
  // key hash filled in when given.
  virtual TqErr GetLast(void** out, PosStorage* pos, const void* from, const void* to,
                        CRecDescr* bound) = 0;
  virtual TqErr GetFirst(void** out, PosStorage* pos, const void* from, const void* to,
                         CRecDescr* bound) = 0;
  virtual TqErr GetPrev(void** out, CRecDescr* bound, IPosRevC* pos) = 0;
  virtual TqErr GetNext(void** out, CRecDescr* bound, IPosC* pos) = 0;
  // Key fields in, the whole stored record out (structure-size bytes).
  virtual TqErr GetRec(void* keyRecord) = 0;
  virtual TqErr GetRecPtr(const void* keyRecord, void** out) = 0;
};

// The key-field list every composite kind reads from its index scheme.
class CIndexFieldInfo {
 public:
  std::vector<IndexKeyField> keys;
  uint32_t indexNumber = 0;
  std::string name;
  bool unique = true;

  // Reads the unique flag, the name and the key fields (tbl/index.cpp).
  TqErr ReadKeyFields(TqDBIndex* indexScheme, const std::vector<TableFieldInfo>& fields);
};

class CStupidIndexFieldInfo : public CIndexFieldInfo {};

// Makes and initialises the index object for a scheme index: the kind by the unique flag and
// the key fields. 1 when no memory; Init's and the scheme readers' codes otherwise.
TqErr CreateIndex(size_t structSize, uint32_t indexNumber, TqDBIndex* indexScheme,
                  const std::string& tableName, const std::vector<TableFieldInfo>& fields,
                  IIndex** out);

// The position of a kind: the interface, then one iterator of the index's container.
template <class Interface, class Iterator>
class CPos_ final : public Interface {
 public:
  explicit CPos_(Iterator it) : it(it) {}
  Iterator it;
};

}  // namespace NS_TqISAM
