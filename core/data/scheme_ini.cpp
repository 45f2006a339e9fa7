// Scheme INI form: the loaders that build schemes and recordset layouts from INI sections
// (a file, the process INI or a compiled-in text table), the field and index description
// parsers, and the writers of the life number.
//
//   [dbscheme:S]            table=T / view=V (any case, in item order), lifenumber=<u32>
//   [table:S:T]             field=name,type[,srctable.srcfield[,default]]
//                           index=name[,unique],field[,desc|asc],...
//                           primary_key=field  primary_table=table  <any other key>=custom
//
// A field description is split at its first three commas, pieces taken verbatim (the default
// keeps any further commas); an index description is split at every comma and each piece
// trimmed of blanks.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/data/scheme_objects.h"

namespace NS_TqSysScheme {
namespace {

// Callback of a section walk; a non-zero result stops the walk and becomes its result.
using TextItemProc = TqErr (*)(const char* section, const char* key, const char* value,
                               void* context);

// A source of key=value lines by section name.
class EnumTextItems {
 public:
  // Enum calls proc once for each key=value line of the named section, and returns the first
  // non-zero result of proc.
  virtual ~EnumTextItems() = default;
  virtual TqErr Enum(const char* section, TextItemProc proc, void* context) = 0;
};

// Walks a section of an INI through TqIniCustEnumKeys. A stack Thunk carries proc and context into
// the library callback for the duration of one Enum call.
class EnumTextItemsFromIni final : public EnumTextItems {
 public:
  explicit EnumTextItemsFromIni(CIniImpl* ini) : ini_(ini) {}
  TqErr Enum(const char* section, TextItemProc proc, void* context) override {
    Thunk thunk{proc, context};
    return TqIniCustEnumKeys(ini_, section, Forward, &thunk);
  }

 private:
  struct Thunk {
    TextItemProc proc;
    void* context;
  };
  // Adapts the library callback, whose value is non-const, to TextItemProc.
  static TqErr Forward(const char* section, const char* key, char* value, void* context) {
    Thunk* t = static_cast<Thunk*>(context);
    return t->proc(section, key, value, t->context);
  }
  CIniImpl* ini_;
};

// Walks a compiled-in table: an array of sections ended by a null name, each with pairs ended by a
// null key.
class EnumTextItemsFromStrings final : public EnumTextItems {
 public:
  explicit EnumTextItemsFromStrings(const SchemeTextSection* first) : first_(first) {}
  TqErr Enum(const char* section, TextItemProc proc, void* context) override {
    for (const SchemeTextSection* s = first_; s && s->name; ++s) {
      // Section names match without regard to case.
      if (strcasecmp(s->name, section) != 0) continue;
      for (const SchemeTextPair* p = s->pairs; p && p->key; ++p) {
        TqErr err = proc(section, p->key, p->value, context);
        if (err != TQERR_OK) return err;
      }
      // Only the first section with the name is walked.
      return TQERR_OK;
    }
    // An absent section is not an error. Its item is then built from no lines and is refused later
    // only if some check requires content.
    return TQERR_OK;
  }

 private:
  const SchemeTextSection* first_;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Trims spaces and tabs only: " id \t" becomes "id".
std::string trimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Decimal digits at p, as far as they go; false when the number does not fit limit.
bool readDigits(const char* p, uint64_t limit, uint64_t* value) {
  uint64_t v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

void logFieldDescription(TqErr code, const char* tableName, const char* text) {
  TQLOG_GATED(TqLogErrorWithCodeEx, code, kLogCategory,
              "Error in db field description;tbl-name \"%s\",text \"%s\"", tableName, text);
}

void logFieldSource(TqErr code, const char* tableName, const char* text) {
  TQLOG_GATED(TqLogErrorWithCodeEx, code, kLogCategory,
              "Error in db field source description;tbl-name \"%s\",text \"%s\"", tableName,
              text);
}

void logWrongIndex(const char* text) {
  TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLogCategory,
              "wrong index: %s", text);
}

// field=name,type[,source[,default]]
TqErr parseFieldDescription(const char* tableName, const char* text, TqDBField** out) {
  *out = nullptr;
  if (!text) return TQERR_COMMON_WRONG_ARGUMENTS;
  const char* c1 = std::strchr(text, ',');
  // Without a comma there is no type; the result is TQERR_DB_INVALID_TYPE, and nothing is logged.
  if (!c1) return TQERR_DB_INVALID_TYPE;
  const std::string name(text, c1);
  const char* typeBegin = c1 + 1;
  const char* c2 = std::strchr(typeBegin, ',');
  const std::string type = c2 ? std::string(typeBegin, c2) : std::string(typeBegin);
  std::string source, def;
  bool hasDefault = false;
  if (c2) {
    const char* c3 = std::strchr(c2 + 1, ',');
    source = c3 ? std::string(c2 + 1, c3) : std::string(c2 + 1);
    if (c3) {
      hasDefault = true;
      def = c3 + 1;
    }
  }
  // Quotes are stripped only when the default begins and ends with one. A lone quote is refused,
  // and an unquoted default is kept as written.
  if (hasDefault && !def.empty() && def[0] == '"') {
    if (def.size() < 2 || def.back() != '"') return TQERR_DB_INVALID_FIELD_DEFAULT_VALUE;
    def = def.substr(1, def.size() - 2);
  }

  // Size up to the point, scale after it; numbers that do not fit make the type invalid
  // rather than silently becoming another size.
  uint64_t size = 0, scale = 0;
  bool numbersFit = true;
  if (!type.empty()) {
    // The first character is the type letter, and the size is read from the next character on.
    // "u4" gives 4, "c64" gives 64, and "d16.5" gives size 16 with scale 5. A letter followed by
    // no digits gives size 0.
    numbersFit = readDigits(type.c_str() + 1, UINT32_MAX, &size);
    size_t point = type.find('.');
    // The scale is limited to INT32_MAX because it is stored as an int32_t.
    if (numbersFit && point != std::string::npos)
      numbersFit = readDigits(type.c_str() + point + 1, INT32_MAX, &scale);
  }
  TqDBField* field = nullptr;
  // The field starts with its own table and field name as its source; a given source overwrites
  // both.
  TqErr err = numbersFit ? TqDBField::Create(name.c_str(), type.c_str(), static_cast<uint32_t>(size),
                                             static_cast<int32_t>(scale), tableName, name.c_str(),
                                             &field)
                         : TQERR_DB_INVALID_TYPE;
  if (err != TQERR_OK) {
    logFieldDescription(err, tableName, text);
    return err;
  }

  // An empty source piece, as in "id,u4,", keeps that default. A source without a point is
  // refused.
  if (!source.empty()) {
    size_t point = source.find('.');
    if (point == std::string::npos) {
      logFieldSource(TQERR_DB_WRONG_DB_SCHEME, tableName, text);
      field->Release();
      return TQERR_DB_WRONG_DB_SCHEME;
    }
    const std::string srcTable = source.substr(0, point);
    const std::string srcField = source.substr(point + 1);
    if (!copyName(field->sourceTable, kSourceChars, srcTable.c_str()) ||
        !copyName(field->sourceField, kSourceChars, srcField.c_str())) {
      logFieldSource(TQERR_COMMON_BUFFER_TOO_SMALL, tableName, text);
      field->Release();
      return TQERR_COMMON_BUFFER_TOO_SMALL;
    }
  }
  // A default too long for kDefaultChars is refused without a log line.
  if (!copyName(field->defValue, kDefaultChars, def.c_str())) {
    field->Release();
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  *out = field;
  return TQERR_OK;
}

// index=name[,unique],field[,desc|asc],...  Every failure answers 2.
TqErr parseIndexDescription(const char* text, TqDBIndex** out) {
  *out = nullptr;
  if (!text) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::vector<std::string> pieces;
  const size_t length = std::strlen(text);
  size_t begin = 0;
  // Example: "IX,unique,id,p,desc" gives IX, unique, id, p and desc. Two commas in a row give an
  // empty piece, which is refused below as a field name.
  for (;;) {
    const char* comma = std::strchr(text + begin, ',');
    size_t end = comma ? static_cast<size_t>(comma - text) : length;
    pieces.push_back(trimBlanks(std::string(text + begin, end - begin)));
    if (!comma) break;
    begin = end + 1;
    if (begin == length) break;  // a comma at the very end adds no piece
  }
  // A name and at least one more piece are needed.
  if (pieces.size() < 2) {
    logWrongIndex(text);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }

  TqDBIndex* index = new TqDBIndex();
  if (!index) return TQERR_COMMON_NO_MEMORY;
  copyName(index->name, kNameChars, pieces[0].c_str());
  size_t i = 1;
  // "unique" matches in any case, but "desc" and "asc" below must be lower case.
  if (strcasecmp(pieces[1].c_str(), "unique") == 0) {
    index->unique = 1;
    i = 2;
  }
  try {
    while (i < pieces.size()) {
      const std::string& fieldName = pieces[i];
      if (fieldName.empty()) {
        logWrongIndex(text);
        index->Release();
        return TQERR_COMMON_WRONG_ARGUMENTS;
      }
      IndexFieldInfo info = {};
      if (!copyName(info.name, kNameChars, fieldName.c_str())) {
        TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_BUFFER_TOO_SMALL, kLogCategory,
                    "wrong field: %s; index: %s;", fieldName.c_str(), text);
        index->Release();
        return TQERR_COMMON_WRONG_ARGUMENTS;
      }
      ++i;
      // An order word counts only right after a field name. In "IX,desc", desc is taken as the
      // field name, and a field with no order word is ascending.
      if (i < pieces.size() && (pieces[i] == "desc" || pieces[i] == "asc")) {
        info.desc = pieces[i] == "desc" ? 1 : 0;
        ++i;
      }
      index->fields.push_back(info);
    }
  } catch (...) {
    index->Release();
    return TQERR_COMMON_NO_MEMORY;
  }
  // "IX,unique" alone leaves no fields and is refused.
  if (index->fields.empty()) {
    logWrongIndex(text);
    index->Release();
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  *out = index;
  return TQERR_OK;
}

// The "lifenumber" value: blanks, an optional sign, digits; a minus negates modulo 2^32 and
// a number above 4294967295 saturates. Anything after the number: 2.
TqErr parseLifeNumber(const char* text, uint32_t* value) {
  const char* p = text;
  if (!*p) {
    *value = 0;
    return TQERR_OK;
  }
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint64_t v = 0;
  bool saturated = false;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    // Once saturated, digits stop accumulating, so a long digit string cannot overflow v.
    if (!saturated) v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) saturated = true;
  }
  if (*p) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (saturated)
    *value = UINT32_MAX;
  else
    *value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v))
                      : static_cast<uint32_t>(v);
  return TQERR_OK;
}

// Keys match in any case. field, index, primary_key and primary_table have meanings, and every
// other key becomes a custom pair. A throw from AddField or AddIndex releases the new object and
// passes on to IntAddTextCbk.
TqErr addTableLine(TqDBTableScheme* table, const char* key, const char* value) {
  if (strcasecmp(key, "field") == 0) {
    TqDBField* field;
    TqErr err = parseFieldDescription(table->name, value, &field);
    if (err != TQERR_OK) return err;
    try {
      table->AddField(field);
    } catch (...) {
      field->Release();
      throw;
    }
    // Drops the parser's reference once the table has the field.
    field->Release();
    return TQERR_OK;
  }
  if (strcasecmp(key, "index") == 0) {
    TqDBIndex* index;
    TqErr err = parseIndexDescription(value, &index);
    if (err != TQERR_OK) return err;
    // The index takes the item's name as its table name.
    std::memcpy(index->tableName, table->name, sizeof index->tableName);
    try {
      table->AddIndex(index);
    } catch (...) {
      index->Release();
      throw;
    }
    index->Release();
    return TQERR_OK;
  }
  if (strcasecmp(key, "primary_key") == 0) {
    // An empty primary_key line is ignored and leaves the current key.
    if (!value || !*value) return TQERR_OK;
    return copyName(table->primaryKey, kNameChars, value) ? TQERR_OK
                                                          : TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  if (strcasecmp(key, "primary_table") == 0) {
    if (!value) return TQERR_COMMON_WRONG_ARGUMENTS;
    return copyName(table->primaryTable, kNameChars, value) ? TQERR_OK
                                                            : TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  // Keys not handled above, lifenumber included, become custom pairs; a null value is stored as
  // empty text.
  table->custom.emplace(key, value ? value : "");
  return TQERR_OK;
}

// Declared ahead because schemeLineProc passes it to the item-section walk.
TqErr tableLineProc(const char* section, const char* key, const char* value, void* context);

// One scheme load in progress.
struct SchemeLoad {
  TqDBScheme* scheme;
  EnumTextItems* source;
};

// Blank keys are skipped. "table" and "view" match in any case. Each such line creates an item and
// walks its section, named from the key as written, the scheme name and the item name, for example
// "table:S:T".
TqErr schemeLineProc(const char* section, const char* key, const char* value, void* context) {
  if (!key || !*key) return TQERR_OK;
  SchemeLoad* load = static_cast<SchemeLoad*>(context);
  int32_t kind = strcasecmp(key, "table") == 0 ? 1 : strcasecmp(key, "view") == 0 ? 2 : 0;
  if (kind) {
    if (!value) value = "";
    TqDBTableScheme* table = IntCreateTableScheme(value, kind);
    if (!table) return TQERR_COMMON_NO_MEMORY;
    TqErr err;
    try {
      std::string itemSection = std::string(key) + ":" + load->scheme->name + ":" + value;
      err = load->source->Enum(itemSection.c_str(), tableLineProc, table);
      // The item is added only if every line of its section succeeded. It is released either way,
      // and after a successful AddItem the scheme keeps it.
      if (err == TQERR_OK) err = load->scheme->AddItem(table);
    } catch (...) {
      err = TQERR_COMMON_NO_MEMORY;
    }
    table->Release();
    return err;
  }
  // Unlike table and view, lifenumber must be lower case; any other scheme key is ignored.
  if (std::strcmp(key, "lifenumber") == 0) {
    uint32_t lifeNum;
    TqErr err = parseLifeNumber(value ? value : "", &lifeNum);
    if (err != TQERR_OK) return err;
    load->scheme->SetLifeNum(lifeNum);
  }
  return TQERR_OK;
}

// Passes the item through as IntAddTextCbk's context.
TqErr tableLineProc(const char* section, const char* key, const char* value, void* context) {
  return IntAddTextCbk(section, key, value, context);
}

// Walks "dbscheme:<name>", then runs IntCheckScheme. On any failure the scheme is released and out
// is left unwritten.
TqErr loadScheme(EnumTextItems* source, const char* schemeName, TqDBScheme** out) {
  if (!out || !schemeName) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBScheme* scheme = IntCreateScheme(schemeName);
  if (!scheme) return TQERR_COMMON_NO_MEMORY;
  TqErr err;
  try {
    SchemeLoad load{scheme, source};
    err = source->Enum((std::string("dbscheme:") + schemeName).c_str(), schemeLineProc, &load);
  } catch (...) {
    err = TQERR_COMMON_NO_MEMORY;
  }
  if (err == TQERR_OK) err = IntCheckScheme(scheme);
  if (err != TQERR_OK) {
    scheme->Release();
    return err;
  }
  *out = scheme;
  return TQERR_OK;
}

// Builds a kind-0 item named after the section, directly from that section's lines. A layout with
// no field is logged and refused.
TqErr loadRecordsetLayout(EnumTextItems* source, const char* section, TqDBTableScheme** out) {
  if (!section || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* table = IntCreateTableScheme(section, 0);
  if (!table) return TQERR_COMMON_NO_MEMORY;
  TqErr err = source->Enum(section, tableLineProc, table);
  if (err == TQERR_OK && table->fields.empty()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_WRONG_DB_SCHEME, kLogCategory,
                "Empty table scheme;tbl-name \"%s\"", section);
    err = TQERR_DB_WRONG_DB_SCHEME;
  }
  if (err != TQERR_OK) {
    table->Release();
    return err;
  }
  *out = table;
  return TQERR_OK;
}

// Reads the scheme name into a buffer of kNameChars + 1 and writes the life number as decimal text
// under "dbscheme:<name>".
TqErr writeLifeNum(CIniImpl* ini, TqDBScheme* scheme, uint32_t lifeNum) {
  char name[kNameChars + 1];
  size_t size = sizeof name;
  TqErr err = TqSchemeGetSchemeName(scheme, name, &size);
  if (err != TQERR_OK) return err;
  try {
    std::string section = std::string("dbscheme:") + name;
    return TqIniCustWriteStr(ini, section.c_str(), "lifenumber", std::to_string(lifeNum).c_str());
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

}  // namespace
}  // namespace NS_TqSysScheme

using namespace NS_TqSysScheme;

// Lines with a null key are skipped, and any exception from a table line becomes
// TQERR_COMMON_NO_MEMORY.
extern "C" TQSYS_API TqErr IntAddTextCbk(const char* section, const char* key, const char* value,
                                         void* tableScheme) {
  if (!tableScheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!key) return TQERR_OK;
  try {
    return addTableLine(static_cast<TqDBTableScheme*>(tableScheme), key, value);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqSchemeCreateSchemeFromIni3(TqDBScheme** out, CIniImpl* ini,
                                                        const char* schemeName) {
  EnumTextItemsFromIni source(ini);
  return loadScheme(&source, schemeName, out);
}

// Loads from the process INI.
extern "C" TQSYS_API TqErr TqSchemeCreateSchemeFromIni(TqDBScheme** out, const char* schemeName) {
  return TqSchemeCreateSchemeFromIni3(out, TQINI_PROCESS, schemeName);
}

// The opened INI is closed whether or not loading succeeded.
extern "C" TQSYS_API TqErr TqSchemeCreateSchemeFromIni2(TqDBScheme** out, const char* iniPath,
                                                        const char* schemeName) {
  CIniImpl* ini = nullptr;
  TqErr err = TqIniCustOpen(&ini, iniPath);
  if (err != TQERR_OK) return err;
  err = TqSchemeCreateSchemeFromIni3(out, ini, schemeName);
  TqIniCustClose(ini);
  return err;
}

// Only the first element of sections is used; it points to the section array.
extern "C" TQSYS_API TqErr TqSchemeCreateSchemeFromStruct(TqDBScheme** out,
                                                          const SchemeTextSection* const* sections,
                                                          const char* schemeName) {
  if (!sections) return TQERR_COMMON_WRONG_ARGUMENTS;
  EnumTextItemsFromStrings source(*sections);
  return loadScheme(&source, schemeName, out);
}

extern "C" TQSYS_API TqErr TqSchemeCreateRecordsetSchemeFromIni(const char* section,
                                                                TqDBTableScheme** out) {
  EnumTextItemsFromIni source(TQINI_PROCESS);
  return loadRecordsetLayout(&source, section, out);
}

// The INI is closed only if the open call set it.
extern "C" TQSYS_API TqErr TqSchemeCreateRecordsetSchemeFromIni2(const char* iniPath,
                                                                 const char* section,
                                                                 TqDBTableScheme** out) {
  CIniImpl* ini = nullptr;
  TqErr err = TqIniCustOpen(&ini, iniPath);
  if (err == TQERR_OK) {
    EnumTextItemsFromIni source(ini);
    err = loadRecordsetLayout(&source, section, out);
  }
  if (ini) TqIniCustClose(ini);
  return err;
}

// Writes to the process INI.
extern "C" TQSYS_API TqErr TqSchemeSetLifeNumToIni(TqDBScheme* scheme, uint32_t lifeNum) {
  if (!scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  return writeLifeNum(TQINI_PROCESS, scheme, lifeNum);
}

// Opens the file only after the scheme check, and closes it after the write.
extern "C" TQSYS_API TqErr TqSchemeSetLifeNumToIni2(const char* iniPath, TqDBScheme* scheme,
                                                    uint32_t lifeNum) {
  if (!scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  CIniImpl* ini = nullptr;
  TqErr err = TqIniCustOpen(&ini, iniPath);
  if (err != TQERR_OK) return err;
  err = writeLifeNum(ini, scheme, lifeNum);
  TqIniCustClose(ini);
  return err;
}
