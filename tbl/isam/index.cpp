/*
 * Reads an index scheme into a key-field list and picks the index kind for it. ReadKeyFields maps
 * each scheme key field to the table field of the same name and its sort direction, filling the
 * object only when every step succeeds. CreateIndex reads the unique flag and, for unique indexes,
 * the key fields as well, to choose between the single-i8 kind and the composite kind. It then
 * hands the scheme and fields to the chosen object's Init.
 */
#include "tbl/isam/index.h"

#include <cstring>

#include "tbl/isam/nonuniq_index.h"
#include "tbl/isam/uniq_index.h"

namespace NS_TqISAM {

TqErr CIndexFieldInfo::ReadKeyFields(TqDBIndex* indexScheme,
                                     const std::vector<TableFieldInfo>& fields) {
  // Copied to unsigned only for the log messages.
  unsigned num = indexNumber;
  uint32_t uniqueFlag = 0;
  TqErr rc = TqSchemeGetIndexInfo(indexScheme, &uniqueFlag);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get index info from scheme;index %u", num);
    return rc;
  }
  char buffer[256];
  size_t size = sizeof buffer;
  rc = TqSchemeGetIndexName(indexScheme, buffer, &size);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get index name from scheme;index %u", num);
    return rc;
  }
  size_t count = 0;
  rc = TqSchemeGetIndexFieldCount(indexScheme, &count);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get index fields count from scheme;index %u",
                num);
    return rc;
  }
  // An index with no key fields is a scheme error, not an empty key.
  if (count == 0) {
    TQLOG_GATED(TqLogErrorEx, "tqisam", "Incorrect index scheme - no fields;index %u", num);
    return TQERR_DB_WRONG_DB_SCHEME;
  }
  std::vector<IndexKeyField> list;
  for (size_t i = 0; i < count; ++i) {
    IndexFieldInfo info{};
    rc = TqSchemeGetIndexFieldInfo(indexScheme, i, &info);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get field info from index scheme;index %u;field %u",
                  num, static_cast<unsigned>(i));
      return rc;
    }
    int32_t direction;
    // desc 0 means ascending (+1) and 1 means descending (-1); any other value is refused.
    if (info.desc == 0) {
      direction = 1;
    } else if (info.desc == 1) {
      direction = -1;
    } else {
      TQLOG_GATED(TqLogErrorEx, "tqisam",
                  "Unknown field sort order type in index scheme;index %u;field %u;type %d", num,
                  static_cast<unsigned>(i), static_cast<int>(info.desc));
      return TQERR_DB_WRONG_DB_SCHEME;
    }
    const TableFieldInfo* field = nullptr;
    // A table field whose name has sizeof info.name chars or more never matches: strncmp stops at
    // that length, and the length test rejects such a name.
    for (const TableFieldInfo& f : fields) {
      if (std::strncmp(f.name.c_str(), info.name, sizeof info.name) == 0 &&
          f.name.size() < sizeof info.name) {
        field = &f;
        break;
      }
    }
    if (!field) {
      // The scheme's name may fill the array with no terminator, so one is forced before printing.
      info.name[sizeof info.name - 1] = 0;
      TQLOG_GATED(TqLogErrorEx, "tqisam",
                  "Couldn't find index field in table by name;index %u;field %u;field_name '%s'", num,
                  static_cast<unsigned>(i), info.name);
      return TQERR_DB_WRONG_DB_SCHEME;
    }
    list.push_back({field, direction});
  }
  // Members are set only here, after every field has resolved, so a failure leaves them as they
  // were.
  unique = uniqueFlag != 0;
  name = buffer;
  keys = std::move(list);
  return 0;
}

TqErr CreateIndex(size_t structSize, uint32_t indexNumber, TqDBIndex* indexScheme,
                  const std::string& tableName, const std::vector<TableFieldInfo>& fields,
                  IIndex** out) {
  unsigned num = indexNumber;
  try {
    uint32_t uniqueFlag = 0;
    TqErr rc = TqSchemeGetIndexInfo(indexScheme, &uniqueFlag);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get index info from scheme; table %s; index %u",
                  tableName.c_str(), num);
      return rc;
    }
    IIndex* index;
    if (uniqueFlag) {
      TQLOG_GATED(TqLogInfoEx, "tqisam", "Unique index; table %s; index %u", tableName.c_str(), num);
      CIndexFieldInfo list;
      list.indexNumber = indexNumber;
      rc = list.ReadKeyFields(indexScheme, fields);
      if (rc) return rc;
      // Only a single ascending i8 key gets the dedicated kind; a descending i8 key or any
      // multi-field key goes to the general unique kind.
      if (list.keys.size() == 1 && list.keys[0].direction == 1 && list.keys[0].field->type == "i8") {
        TQLOG_GATED(TqLogInfoEx, "tqisam", "Unique i8 index; index %u", num);
        index = new CUniqI64Index(indexNumber, structSize);
      } else {
        TQLOG_GATED(TqLogInfoEx, "tqisam", "Unique not i8 index; index %u", num);
        index = new CUniqIndex<CStupidIndexFieldInfo, CRecDescr>(indexNumber, structSize);
      }
    } else {
      TQLOG_GATED(TqLogInfoEx, "tqisam", "Non-unique index; table %s; index %u", tableName.c_str(), num);
      index = new CIndex(indexNumber, structSize);
    }
    // If Init fails, the half-made object is deleted and *out is left untouched.
    rc = index->Init(indexScheme, fields);
    if (rc) {
      delete index;
      return rc;
    }
    *out = index;
    return 0;
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

}  // namespace NS_TqISAM
