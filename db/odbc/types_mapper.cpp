/*
 * Fills two lookups and answers queries from them. rows_ is indexed by Row and maps a field type
 * to its ODBC binding and column text. reverse_ is keyed by SQL type and maps a result column back
 * to a field type. LoadDefaults or LoadFromIni fills rows_ first, because applyRowOverride and
 * parseReverse both read it, and then rebuilds reverse_. MapFieldType picks a row with chooseRow
 * and resolves its size tokens with Resolver. MapSqlType resolves DB tokens first and then buffer
 * tokens. GetColumnType puts the resolved values into the column text and copies it out.
 */
#include "types_mapper.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace NS_TqDBODBC {
namespace {

constexpr const char* kCategory = "tqdb-odbc";
constexpr const char* kTqToSql = "tqdbodbc:tq_to_sql";
constexpr const char* kSqlToTq = "tqdbodbc:sql_to_tq";

// One forward row. key is its INI key under tq_to_sql. typeText is what mapped entries carry, so
// the long rows bl, cl, zl and wl report their base letter.
struct BuiltInRow {
  const char* key;
  const char* typeText;
  SQLSMALLINT cType;
  int32_t cBufferSize;
  SQLSMALLINT sqlType;
  int32_t dbColumnSize;
  int32_t dbDigits;
  const char* ddl;
};

// In the order of TypesMapper::Row.
const BuiltInRow kRows[] = {
    {"i1", "i1", SQL_C_STINYINT, 1, SQL_SMALLINT, 0, 0, "smallint"},
    {"i2", "i2", SQL_C_SSHORT, 2, SQL_SMALLINT, 0, 0, "smallint"},
    {"i4", "i4", SQL_C_SLONG, 4, SQL_INTEGER, 0, 0, "int"},
    {"i8", "i8", SQL_C_SBIGINT, 8, SQL_BIGINT, 0, 0, "bigint"},
    {"u1", "u1", SQL_C_UTINYINT, 1, SQL_SMALLINT, 0, 0, "smallint"},
    {"u2", "u2", SQL_C_USHORT, 2, SQL_INTEGER, 0, 0, "int"},
    {"u4", "u4", SQL_C_ULONG, 4, SQL_NUMERIC, 10, 0, "numeric(%DBN%,%DBM%)"},
    {"u8", "u8", SQL_C_UBIGINT, 8, SQL_NUMERIC, 20, 0, "numeric(%DBN%,%DBM%)"},
    {"c", "c", SQL_C_CHAR, kTokenNPlus1, SQL_VARCHAR, kTokenTqN, 0, "varchar(%DBN%)"},
    {"b", "b", SQL_C_BINARY, kTokenTqN, SQL_VARBINARY, kTokenTqN, 0, "varbinary(%DBN%)"},
    {"bl", "b", SQL_C_BINARY, kTokenTqN, SQL_LONGVARBINARY, kTokenTqN, 0, "image"},
    {"d", "d", SQL_C_NUMERIC, 19, SQL_NUMERIC, kTokenTqN, kTokenTqM, "numeric(%DBN%,%DBM%)"},
    {"s", "s", SQL_C_NUMERIC, 19, SQL_NUMERIC, kTokenTqN, kTokenTqM, "numeric(%DBN%,%DBM%)"},
    {"t", "t", SQL_C_TYPE_TIMESTAMP, 16, SQL_TYPE_TIMESTAMP, 23, 3, "datetime"},
    {"f", "f", SQL_C_DOUBLE, 8, SQL_FLOAT, 0, 0, "float"},
    {"a", "a", SQL_C_CHAR, 1, SQL_CHAR, 1, 0, "char(%DBN%)"},
    {"cl", "c", SQL_C_CHAR, kTokenNPlus1, SQL_LONGVARCHAR, kTokenTqN, 0, "text"},
    {"z", "z", SQL_C_BINARY, kTokenTqN, SQL_VARBINARY, kTokenTqN, 0, "varbinary(%DBN%)"},
    {"zl", "z", SQL_C_BINARY, kTokenTqN, SQL_LONGVARBINARY, kTokenTqN, 0, "image"},
    {"w", "w", SQL_C_WCHAR, kToken2NPlus2, SQL_WVARCHAR, kTokenTqN, 0, "nvarchar(%DBN%)"},
    {"wl", "w", SQL_C_WCHAR, kToken2NPlus2, SQL_WLONGVARCHAR, kTokenTqN, 0, "ntext"},
};

// Type names accepted as the first piece of a tq_to_sql override. They are compared with
// upper-cased text, so the INI may use any case.
struct SqlTypeName {
  const char* name;
  SQLSMALLINT sqlType;
  const char* ddl;
};

// A name sets both the SQL type and the default column text. Only these spellings match, so
// c=NVARCHAR fails while c=WVARCHAR would not.
const SqlTypeName kSqlNames[] = {
    {"CHAR", SQL_CHAR, "char(%DBN%)"},
    {"VARCHAR", SQL_VARCHAR, "varchar(%DBN%)"},
    {"WCHAR", SQL_WCHAR, "nchar(%DBN%)"},
    {"WVARCHAR", SQL_WVARCHAR, "nvarchar(%DBN%)"},
    {"DECIMAL", SQL_DECIMAL, "decimal(%DBN%,%DBM%)"},
    {"NUMERIC", SQL_NUMERIC, "numeric(%DBN%,%DBM%)"},
    {"SMALLINT", SQL_SMALLINT, "smallint"},
    {"INTEGER", SQL_INTEGER, "int"},
    {"REAL", SQL_REAL, "real"},
    {"FLOAT", SQL_FLOAT, "float"},
    {"BIT", SQL_BIT, "bit"},
    {"TINYINT", SQL_TINYINT, "tinyint"},
    {"BIGINT", SQL_BIGINT, "bigint"},
    {"BINARY", SQL_BINARY, "binary(%DBN%)"},
    {"VARBINARY", SQL_VARBINARY, "varbinary(%DBN%)"},
    {"LONGVARBINARY", SQL_LONGVARBINARY, "image"},
    {"TIMESTAMP", SQL_TYPE_TIMESTAMP, "datetime"},
    {"LONGVARCHAR", SQL_LONGVARCHAR, "text"},
    {"WLONGVARCHAR", SQL_WLONGVARCHAR, "ntext"},
};

struct ReverseDefault {
  const char* key;
  SQLSMALLINT sqlType;
  const char* value;
};

// Defaults for sql_to_tq. Each key is the INI key, and its value is parsed by parseReverse exactly
// as an INI value would be.
const ReverseDefault kReverse[] = {
    {"CHAR", SQL_CHAR, "c%dbN%"},
    {"VARCHAR", SQL_VARCHAR, "c%dbN%"},
    {"WCHAR", SQL_WCHAR, "w%dbN%"},
    {"WVARCHAR", SQL_WVARCHAR, "w%dbN%"},
    {"DECIMAL", SQL_DECIMAL, "s%dbN%.%dbM%"},
    {"NUMERIC", SQL_NUMERIC, "s%dbN%.%dbM%"},
    {"SMALLINT", SQL_SMALLINT, "i2"},
    {"INTEGER", SQL_INTEGER, "i4"},
    {"REAL", SQL_REAL, "f"},
    {"FLOAT", SQL_FLOAT, "f"},
    {"BIT", SQL_BIT, "u1"},
    {"TINYINT", SQL_TINYINT, "i1"},
    {"BIGINT", SQL_BIGINT, "i8"},
    {"BINARY", SQL_BINARY, "b%dbN%"},
    {"VARBINARY", SQL_VARBINARY, "b%dbN%"},
    {"LONGVARBINARY", SQL_LONGVARBINARY, "b%dbN%"},
    {"TIMESTAMP", SQL_TYPE_TIMESTAMP, "t"},
    {"LONGVARCHAR", SQL_LONGVARCHAR, "c%dbN%"},
    {"LONGWVARCHAR", SQL_WLONGVARCHAR, "w%dbN%"},
};

// Strips only spaces and tabs. A blank string gives an empty one.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A size piece: a decimal number or a token. False when it is neither.
bool parseSize(const std::string& piece, int32_t* value) {
  // Tokens are tried first and case-insensitively, so "%tqn%" gives kTokenTqN.
  static const struct {
    const char* text;
    int32_t token;
  } kTokens[] = {{"%TQN%", kTokenTqN}, {"%TQM%", kTokenTqM}, {"%DBN%", kTokenDbN},
                 {"%DBM%", kTokenDbM}};
  for (const auto& t : kTokens) {
    if (strcasecmp(piece.c_str(), t.text) == 0) {
      *value = t.token;
      return true;
    }
  }
  // An empty piece, such as the text after a trailing comma, is rejected.
  if (piece.empty()) return false;
  for (char ch : piece)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  *value = static_cast<int32_t>(std::strtol(piece.c_str(), nullptr, 10));
  return true;
}

// What the tokens stand for when a row is applied; allowed says which tokens may occur.
struct Resolver {
  uint32_t n = 0;
  int32_t m = 0;
  uint32_t dbN = 0;
  int32_t dbM = 0;
  bool fieldTokens = false;  // %TQN%, %TQM%
  bool dbTokens = false;     // %DBN%, %DBM%
  bool bufferTokens = false; // N+1, 2N+2

  // A value of zero or more is literal. A negative value is a token, and it resolves only when its
  // group's flag is set; otherwise it returns false and the caller fails. Example: with n=20,
  // kTokenNPlus1 gives 21 and kToken2NPlus2 gives 42.
  bool resolve(int32_t stored, int64_t* out) const {
    if (stored >= 0) {
      *out = stored;
      return true;
    }
    switch (stored) {
      case kTokenTqN:
        if (!fieldTokens) return false;
        *out = n;
        return true;
      case kTokenTqM:
        if (!fieldTokens) return false;
        *out = m;
        return true;
      case kTokenDbN:
        if (!dbTokens) return false;
        *out = dbN;
        return true;
      case kTokenDbM:
        if (!dbTokens) return false;
        *out = dbM;
        return true;
      case kTokenNPlus1:
        if (!bufferTokens) return false;
        *out = n ? int64_t(n) + 1 : 0;
        return true;
      case kToken2NPlus2:
        if (!bufferTokens) return false;
        *out = n ? 2 * int64_t(n) + 2 : 0;
        return true;
      default:
        return false;
    }
  }
};

}  // namespace

TypesMapper::TypesMapper() = default;

// Replaces every row with the built-ins and appends the suffix after a space. For example,
// "varchar(%DBN%)" with "NOT NULL" becomes "varchar(%DBN%) NOT NULL".
void TypesMapper::loadBuiltInRows(const std::string& suffix) {
  rows_.clear();
  for (const BuiltInRow& r : kRows) {
    MappedType t;
    t.typeText = r.typeText;
    t.cType = r.cType;
    t.cBufferSize = r.cBufferSize;
    t.sqlType = r.sqlType;
    t.dbColumnSize = r.dbColumnSize;
    t.dbDigits = r.dbDigits;
    t.ddl = std::string(r.ddl) + " " + suffix;
    rows_.push_back(t);
  }
}

TqErr TypesMapper::LoadDefaults() {
  defColNc_ = "NOT NULL";
  maxBinarySize_ = 8000;
  maxCharSize_ = 8000;
  loadBuiltInRows(defColNc_);
  reverse_.clear();
  for (const ReverseDefault& r : kReverse) {
    TqErr rc = parseReverse(r.key, r.sqlType, r.value);
    if (rc != 0) return rc;
  }
  return 0;
}

TqErr TypesMapper::LoadFromIni(CIniImpl* ini) {
  // When these keys are absent, 8000 is used. They set the point at which chooseRow switches to
  // the long rows.
  maxBinarySize_ = static_cast<uint32_t>(TqIniCustGetInt(ini, "tqdbodbc:driver", "max_binary_size", 8000));
  maxCharSize_ = static_cast<uint32_t>(TqIniCustGetInt(ini, "tqdbodbc:driver", "max_char_size", 8000));
  char value[256] = {};
  TqIniCustGetStr(ini, value, sizeof value, kTqToSql, "def_col_nc", "NOT NULL");
  defColNc_ = value;
  // Rows are reset before overrides, so each override starts from the built-in sizes and not from
  // a previous load.
  loadBuiltInRows(defColNc_);
  for (int row = 0; row < kRowCount; ++row) {
    char entry[256] = {};
    TqIniCustGetStr(ini, entry, sizeof entry, kTqToSql, kRows[row].key, "");
    // An empty entry keeps the built-in row.
    if (!entry[0]) continue;
    TqErr rc = applyRowOverride(row, kRows[row].key, entry, defColNc_);
    if (rc != 0) return rc;
  }
  // Each reverse key defaults to its built-in value, so a missing key keeps the default. The first
  // error stops the load and leaves reverse_ partly filled.
  reverse_.clear();
  for (const ReverseDefault& r : kReverse) {
    char entry[128] = {};
    TqIniCustGetStr(ini, entry, sizeof entry, kSqlToTq, r.key, r.value);
    TqErr rc = parseReverse(r.key, r.sqlType, entry);
    if (rc != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kCategory,
                  "Couldn't parse sql-to-tqtype ini entry;section '%s';key '%s'", kSqlToTq, r.key);
      return rc;
    }
  }
  return 0;
}

TqErr TypesMapper::applyRowOverride(int row, const char* key, const char* value,
                                    const std::string& suffix) {
  // A leading ';' means there is no type name, so the entry is rejected with wrong arguments,
  // which is code 2 in the tests.
  if (value[0] == ';') {
    TQLOG_GATED(TqLogErrorEx, kCategory, "Incorrect tqtype-to-sql ini entry;section '%s';key '%s'",
                kTqToSql, key);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  std::string text = value;
  std::string ddl;
  // Only the first ';' splits. The part after it is column text kept verbatim. The part before it
  // is upper-cased and split on commas. For example, "varchar , 50" gives the pieces "VARCHAR" and
  // "50".
  size_t semicolon = text.find(';');
  if (semicolon != std::string::npos) {
    ddl = text.substr(semicolon + 1);
    text.resize(semicolon);
  }
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    pieces.push_back(trim(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const SqlTypeName* name = nullptr;
  for (const SqlTypeName& n : kSqlNames)
    if (pieces[0] == n.name) name = &n;
  // Pieces that are left out keep the row's current values. For d=DECIMAL, the row keeps kTokenTqN
  // and kTokenTqM, so d18.6 maps to size 18 and digits 6.
  int32_t size = rows_[row].dbColumnSize;
  int32_t digits = rows_[row].dbDigits;
  bool ok = name && pieces.size() <= 3;
  // Any token is accepted here. A DB token stored in a forward row fails later in MapFieldType,
  // which does not allow DB tokens.
  if (ok && pieces.size() > 1) ok = parseSize(pieces[1], &size);
  if (ok && pieces.size() > 2) ok = parseSize(pieces[2], &digits);
  if (!ok) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_INVALID_TYPE, kCategory,
                "Couldn't parse tqtype-to-sql ini entry;section '%s';key '%s'", kTqToSql, key);
    return TQERR_DB_INVALID_TYPE;
  }
  MappedType& r = rows_[row];
  r.sqlType = name->sqlType;
  // The column text follows the new SQL name plus the suffix. A non-blank custom text replaces it
  // entirely, with no suffix added.
  r.ddl = std::string(name->ddl) + " " + suffix;
  r.dbColumnSize = size;
  r.dbDigits = digits;
  if (!trim(ddl).empty()) r.ddl = ddl;
  return 0;
}

// The first letter picks the row and the rest gives the size. For example, "s%dbN%.%dbM%" selects
// kS and stores n=kTokenDbN and m=kTokenDbM, which are resolved later in MapSqlType.
TqErr TypesMapper::parseReverse(const char* key, SQLSMALLINT sqlType, const char* value) {
  std::string text = trim(value ? value : "");
  if (text.empty()) return TQERR_DB_INVALID_TYPE;
  char letter = text[0];
  std::string rest = text.substr(1);
  int row = -1;
  int32_t n = 0;
  int32_t m = 0;
  switch (letter) {
    case 'a':
    case 'f':
    case 't':
      // a, f and t take no size. Anything after the letter other than blanks is an error.
      if (!trim(rest).empty()) return TQERR_DB_INVALID_TYPE;
      row = letter == 'a' ? kA : letter == 'f' ? kF : kT;
      break;
    case 'i':
    case 'u': {
      static const int kSigned[] = {kI1, kI2, kI4, kI8};
      static const int kUnsigned[] = {kU1, kU2, kU4, kU8};
      const int* rows = letter == 'i' ? kSigned : kUnsigned;
      // The rest is compared untrimmed, so only "1", "2", "4" and "8" directly after the letter
      // are accepted.
      if (rest == "1") row = rows[0], n = 1;
      else if (rest == "2") row = rows[1], n = 2;
      else if (rest == "4") row = rows[2], n = 4;
      else if (rest == "8") row = rows[3], n = 8;
      else return TQERR_DB_INVALID_TYPE;
      break;
    }
    case 'b':
    case 'c':
    case 'w':
    case 'z':
      if (!parseSize(trim(rest), &n)) return TQERR_COMMON_WRONG_ARGUMENTS;
      // A zero size is rejected, so "c0" fails. A token is negative and passes this check.
      if (n == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
      row = letter == 'b' ? kB : letter == 'c' ? kC : letter == 'w' ? kW : kZ;
      break;
    case 'd':
    case 's': {
      size_t dot = rest.find('.');
      // Both sides of the dot are trimmed, so "d %dbN% . 2" gives n=kTokenDbN and m=2.
      if (dot == std::string::npos) return TQERR_COMMON_WRONG_ARGUMENTS;
      if (!parseSize(trim(rest.substr(0, dot)), &n) || !parseSize(trim(rest.substr(dot + 1)), &m))
        return TQERR_COMMON_WRONG_ARGUMENTS;
      if (n == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
      row = letter == 'd' ? kD : kS;
      break;
    }
    default:
      return TQERR_DB_INVALID_TYPE;
  }
  (void)key;
  // reverse_ is cleared before each load, so this check only matters for repeated SQL types within
  // one load.
  if (reverse_.count(sqlType)) return 0;  // the first entry of an SQL type stays
  MappedType entry;
  // typeText comes from rows_ once they are loaded. cType and the buffer size always come from the
  // built-in row.
  entry.typeText = rows_.empty() ? kRows[row].typeText : rows_[row].typeText;
  entry.cType = kRows[row].cType;
  entry.cBufferSize = kRows[row].cBufferSize;
  // A negative token survives the unsigned store. MapSqlType casts it back to int32_t before
  // resolving it.
  entry.n = static_cast<uint32_t>(n);  // may hold a DB token until applied
  entry.m = m;
  entry.sqlType = sqlType;
  reverse_[sqlType] = entry;
  return 0;
}

// Only the first letter of typeText is read, and the size comes from n. For example, c8000 gives
// kC and c8001 gives kCl under the 8000 limit. For w, n is doubled: w4000 gives 8000, which is not
// over the limit, so kW; w4001 gives kWl. The 64-bit product cannot overflow.
TqErr TypesMapper::chooseRow(const char* typeText, uint32_t n, int* row) const {
  if (!typeText || !typeText[0]) return TQERR_DB_INVALID_TYPE;
  switch (typeText[0]) {
    case 'i':
    case 'u': {
      int base = typeText[0] == 'i' ? kI1 : kU1;
      switch (n) {
        case 1: *row = base; return 0;
        case 2: *row = base + 1; return 0;
        case 4: *row = base + 2; return 0;
        case 8: *row = base + 3; return 0;
        default: return TQERR_DB_INVALID_TYPE;
      }
    }
    case 'c': *row = n > maxCharSize_ ? kCl : kC; return 0;
    case 'b': *row = n > maxBinarySize_ ? kBl : kB; return 0;
    case 'z': *row = n > maxBinarySize_ ? kZl : kZ; return 0;
    case 'w': *row = uint64_t(n) * 2 > maxCharSize_ ? kWl : kW; return 0;
    case 'd': *row = kD; return 0;
    case 's': *row = kS; return 0;
    case 't': *row = kT; return 0;
    case 'f': *row = kF; return 0;
    case 'a': *row = kA; return 0;
    default: return TQERR_DB_INVALID_TYPE;
  }
}

// Field and buffer tokens are allowed here, but DB tokens are not. Before any load, rows_ is empty
// and every type is invalid. Example: c20 resolves its buffer size N+1 to 21 and its column size
// %TQN% to 20.
TqErr TypesMapper::MapFieldType(MappedType* out, const char* typeText, uint32_t n,
                                int32_t m) const {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (rows_.empty()) return TQERR_DB_INVALID_TYPE;
  int row = 0;
  TqErr rc = chooseRow(typeText, n, &row);
  if (rc != 0) return rc;
  const MappedType& r = rows_[row];
  Resolver resolver;
  resolver.n = n;
  resolver.m = m;
  resolver.fieldTokens = true;
  resolver.bufferTokens = true;
  int64_t buffer = 0, size = 0, digits = 0;
  if (!resolver.resolve(r.cBufferSize, &buffer) || !resolver.resolve(r.dbColumnSize, &size) ||
      !resolver.resolve(r.dbDigits, &digits))
    return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = r;
  out->n = n;
  out->m = m;
  out->cBufferSize = static_cast<int32_t>(buffer);
  out->dbColumnSize = static_cast<int32_t>(size);
  out->dbDigits = static_cast<int32_t>(digits);
  return 0;
}

// Resolution happens in two steps. The entry's n and m may be DB tokens, resolved from columnSize
// and digits. The buffer size may then use N+1 or 2N+2 of that resolved n. Example: WLONGVARCHAR
// with size 7 gives n=7 and buffer 16. An entry with a fixed size, such as i1, keeps n=1 whatever
// columnSize is.
TqErr TypesMapper::MapSqlType(MappedType* out, SQLSMALLINT sqlType, uint32_t columnSize,
                              int32_t digits) const {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  auto found = reverse_.find(sqlType);
  if (found == reverse_.end()) return TQERR_DB_INVALID_TYPE;
  const MappedType& e = found->second;
  Resolver db;
  db.dbN = columnSize;
  db.dbM = digits;
  db.dbTokens = true;
  int64_t n = 0, m = 0;
  if (!db.resolve(static_cast<int32_t>(e.n), &n) || !db.resolve(e.m, &m))
    return TQERR_COMMON_WRONG_ARGUMENTS;
  Resolver all = db;
  all.n = static_cast<uint32_t>(n);
  all.m = static_cast<int32_t>(m);
  all.fieldTokens = true;
  all.bufferTokens = true;
  int64_t buffer = 0;
  if (!all.resolve(e.cBufferSize, &buffer)) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = e;
  out->n = static_cast<uint32_t>(n);
  out->m = static_cast<int32_t>(m);
  out->cBufferSize = static_cast<int32_t>(buffer);
  // The column's own size and digits are returned as given, not taken from the entry.
  out->dbColumnSize = static_cast<int32_t>(columnSize);
  out->dbDigits = digits;
  return 0;
}

// Any five characters starting at '%' that match a token, in any case, are replaced by its value
// printed unsigned. Any other '%' is copied as it is. Example: u4 gives "numeric(%DBN%,%DBM%) NOT
// NULL" with 10 and 0, which becomes "numeric(10,0) NOT NULL".
TqErr TypesMapper::GetColumnType(const char* typeText, uint32_t n, int32_t m, char* buffer,
                                 size_t* length) const {
  if (!length) return TQERR_COMMON_WRONG_ARGUMENTS;
  MappedType t;
  TqErr rc = MapFieldType(&t, typeText, n, m);
  if (rc != 0) return rc;
  std::string text;
  if (t.ddl.find('%') == std::string::npos) {
    text = t.ddl;
  } else {
    const std::string& d = t.ddl;
    for (size_t i = 0; i < d.size();) {
      if (d[i] == '%' && i + 5 <= d.size()) {
        std::string token = d.substr(i, 5);
        const char* names[] = {"%TQN%", "%TQM%", "%DBN%", "%DBM%"};
        uint32_t values[] = {t.n, static_cast<uint32_t>(t.m), static_cast<uint32_t>(t.dbColumnSize),
                             static_cast<uint32_t>(t.dbDigits)};
        bool replaced = false;
        for (int k = 0; k < 4; ++k) {
          if (strcasecmp(token.c_str(), names[k]) == 0) {
            text += std::to_string(values[k]);
            i += 5;
            replaced = true;
            break;
          }
        }
        if (replaced) continue;
      }
      text += d[i++];
    }
  }
  // *length is set to the size including the terminating NUL before the buffer checks. A null
  // buffer returns only that size, and a short buffer is left unwritten.
  size_t needed = text.size() + 1;
  size_t given = *length;
  *length = needed;
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (given < needed) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text.c_str(), needed);
  return 0;
}

}  // namespace NS_TqDBODBC
