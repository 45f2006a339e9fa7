// SQL texts of table schemes (CREATE TABLE with its indexes, DROP TABLE, the SELECT of a view
// or recordset layout), the built-in schemes of the scheme-storage tables and the walk that
// turns a scheme into the rows of such a table.
//
// Every name goes into the texts as an SQL identifier in double quotes with embedded double
// quotes doubled: names come from INI files and from blocks received off the wire, and must
// never be able to end the identifier and append SQL of their own.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "core/data/scheme_objects.h"
#include "common/db_driver.h"

namespace NS_TqSysScheme {
namespace {

TqErr buildCreateText(const TqDBTableScheme* table, TqDBConnection* connection,
                      std::string* text) {
  text->assign("CREATE TABLE ");
  appendQuotedName(text, table->name);
  text->append(" (");
  bool first = true;
  for (const TqDBField* f : table->fields) {
    if (!first) text->push_back(',');
    first = false;
    appendQuotedName(text, f->name);
    text->push_back(' ');
    if (!connection) {
      text->append(f->type);
      continue;
    }
    char columnType[64] = {};
    size_t columnSize = sizeof columnType;
    TqErr err = connection->GetColumnType(f->type, f->size, f->scale, columnType, &columnSize);
    if (err != TQERR_OK) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Couldn't convert type; field '%s'.'%s'",
                  table->name, f->name);
      return err;
    }
    columnType[sizeof columnType - 1] = '\0';  // a driver's text is taken at most 63 long
    text->append(columnType);
  }
  text->append(");");
  for (const TqDBIndex* index : table->indexes) {
    text->append(index->unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
    appendQuotedName(text, index->name);
    text->append(" on ");
    appendQuotedName(text, table->name);
    text->append(" (");
    for (size_t k = 0; k < index->fields.size(); ++k) {
      if (k) text->append(", ");
      appendQuotedName(text, index->fields[k].name);
      text->append(index->fields[k].desc ? " desc" : " asc");
    }
    text->append(");");
  }
  return TQERR_OK;
}

// The table section of a built-in scheme: the field lines, ended by a null key.
constexpr SchemeTextPair kSchemeFieldsV1[] = {{"field", "id,u4"},
                                              {"field", "name,c64"},
                                              {"field", "section,c64"},
                                              {"field", "key,c64"},
                                              {"field", "value,c1024"},
                                              {nullptr, nullptr}};
constexpr SchemeTextPair kSchemeFieldsV2[] = {
    {"field", "name,c64"}, {"field", "value,b65535"}, {nullptr, nullptr}};

TqErr builtInScheme(TqDBScheme** out, const char* schemeName, const char* tableName,
                    const SchemeTextPair* fields) {
  if (!out || !schemeName) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!tableName) tableName = "";
  try {
    const std::string schemeSection = std::string("dbscheme:") + schemeName;
    const std::string tableSection = std::string("table:") + schemeName + ":" + tableName;
    const SchemeTextPair items[] = {{"table", tableName}, {nullptr, nullptr}};
    const SchemeTextSection sections[] = {
        {schemeSection.c_str(), items}, {tableSection.c_str(), fields}, {nullptr, nullptr}};
    const SchemeTextSection* first = sections;
    return TqSchemeCreateSchemeFromStruct(out, &first, schemeName);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// Numbers rows as the stored form wants them: see CbkSaveToDb.
struct RowWalk {
  uintptr_t user;
  TqSchemeRowProc proc;
  uint32_t counter = 10;

  // Takes the counter, then advances it.
  TqErr Next(const std::string& section, const char* key, const char* value) {
    TqErr err = proc(user, counter, section.c_str(), key, value);
    counter += 10;
    return err;
  }
};

TqErr walkItem(RowWalk* walk, const TqDBScheme* scheme, const TqDBTableScheme* item) {
  const char* kindKey = item->kind == 1 ? "table" : "view";
  TqErr err = walk->Next(std::string("dbscheme:") + scheme->name, kindKey, item->name);
  if (err != TQERR_OK) return err;
  const std::string section = std::string(kindKey) + ":" + scheme->name + ":" + item->name;
  for (const TqDBField* f : item->fields) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, ",%c%u.%d,", f->type[0], f->size, f->scale);
    std::string value = std::string(f->name) + prefix + f->sourceTable + "." + f->sourceField;
    if ((err = walk->Next(section, "field", value.c_str())) != TQERR_OK) return err;
  }
  for (const TqDBIndex* index : item->indexes) {
    std::string value = std::string(index->name) + "," + (index->unique ? "UNIQUE," : "");
    for (size_t k = 0; k < index->fields.size(); ++k) {
      if (k) value += ", ";
      value += index->fields[k].name;
      value += index->fields[k].desc ? ", desc" : ", asc";
    }
    if ((err = walk->Next(section, "index", value.c_str())) != TQERR_OK) return err;
  }
  if ((err = walk->Next(section, "primary_table", item->primaryTable)) != TQERR_OK) return err;
  // The key row shares its number with the row after it; custom rows advance first.
  if (item->primaryKey[0]) {
    err = walk->proc(walk->user, walk->counter, section.c_str(), "primary_key", item->primaryKey);
    if (err != TQERR_OK) return err;
  }
  for (const auto& entry : item->custom) {
    walk->counter += 10;
    err = walk->proc(walk->user, walk->counter, section.c_str(), entry.first.c_str(),
                     entry.second.c_str());
    if (err != TQERR_OK) return err;
  }
  return TQERR_OK;
}

}  // namespace
}  // namespace NS_TqSysScheme

using namespace NS_TqSysScheme;

extern "C" TQSYS_API TqErr TqDBGetTableCreationSQL(TqDBTableScheme* table, char* buffer,
                                                   size_t* size, TqDBConnection* connection) {
  if (!size || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    std::string text;
    TqErr err = buildCreateText(table, connection, &text);
    if (err != TQERR_OK) return err;
    return copyTextOut(text.c_str(), buffer, size);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqDBGetTableDeleteSQL(TqDBTableScheme* table, char* buffer,
                                                 size_t* size, TqDBConnection* connection) {
  if (!size || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    std::string text = "DROP TABLE ";
    appendQuotedName(&text, table->name);
    return copyTextOut(text.c_str(), buffer, size);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqDBGetRecordsetCreationSQL(TqDBTableScheme* table, char* buffer,
                                                       size_t* size, TqDBConnection* connection) {
  if (!size || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    std::string text = "SELECT ";
    std::set<std::string> sourceTables;  // byte-wise ascending, each once
    for (size_t i = 0; i < table->fields.size(); ++i) {
      const TqDBField* f = table->fields[i];
      if (i) text += ", ";
      appendQuotedName(&text, f->sourceTable);
      text += '.';
      appendQuotedName(&text, f->sourceField);
      sourceTables.insert(f->sourceTable);
    }
    text += " FROM ";
    bool first = true;
    for (const std::string& t : sourceTables) {
      if (!first) text += ", ";
      first = false;
      appendQuotedName(&text, t.c_str());
    }
    text += ' ';
    return copyTextOut(text.c_str(), buffer, size);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqSchemeGetSchemeScheme(TqDBScheme** out, const char* schemeName,
                                                   const char* tableName) {
  return builtInScheme(out, schemeName, tableName, kSchemeFieldsV1);
}

extern "C" TQSYS_API TqErr TqSchemeGetSchemeSchemeV2(TqDBScheme** out, const char* schemeName,
                                                     const char* tableName) {
  return builtInScheme(out, schemeName, tableName, kSchemeFieldsV2);
}

// Rows: per item its "table"/"view" row in "dbscheme:S", then in its own section the field,
// index and "primary_table" rows (each takes the counter, then advances it by 10), the
// "primary_key" row when set (takes the counter without advancing) and the custom rows (each
// advances, then takes). The counter starts at 10.
extern "C" TQSYS_API TqErr CbkSaveToDb(TqDBScheme* scheme, uintptr_t user, TqSchemeRowProc proc) {
  if (!scheme || !proc) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    RowWalk walk{user, proc};
    for (const TqDBTableScheme* item : scheme->items) {
      if (item->kind != 1 && item->kind != 2) return TQERR_DB_WRONG_ITEM_TYPE;
      TqErr err = walkItem(&walk, scheme, item);
      if (err != TQERR_OK) return err;
    }
    return TQERR_OK;
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}
