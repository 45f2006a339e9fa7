/*
 * Answers statistics queries that arrive as MQ messages, from the query text to the posted reply.
 * A small lexer splits the text into tokens, and parseQuery turns them into a Query that selects
 * modules and, optionally, one statistic. listSelection then walks the registry's module map while
 * the registry's lock is held, appending one line per module or per statistic. processStatRequest
 * checks the category and the requester's access, runs the query, builds a reply whose addresses
 * are swapped from the request, and posts it through an IStatClient. The two extern "C" entry
 * points wrap that path for a message or for a serialized block.
 */
#include "core/mq/stat_query.h"

#include <strings.h>

#include <cstring>
#include <new>

namespace NS_TqSys::NS_Stat {

namespace {

using NS_TqMQ::COptionalLockGuard;

constexpr char kCategoryStat[] = "Tq_MQ_STAT";  // compared with its NUL (11 bytes)

// --------------------------------------------------------------------------------- lexer

enum class Tok { Get, Modules, Stats, Name, Number, Star, End, Error };

// The default kind is End, so Next returns a default Token once the text is used up.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // names and numbers
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// These characters may only follow the first letter, because Next starts an identifier only on a
// letter; "_x" therefore lexes as an Error token.
bool isIdentChar(char c) { return isLetter(c) || isDigit(c) || c == '$' || c == '@' || c == '_'; }

class Lexer {
 public:
  explicit Lexer(const char* text) : p_(text) {}

  // Reads one token and leaves p_ just past it. A quoted name leaves p_ on its closing quote, and
  // the next call skips that quote through afterName_.
  Token Next() {
    // A name's closing quote (or a quote right after an unquoted name) is passed over here.
    if (afterName_ && *p_ == '"') ++p_;
    afterName_ = false;
    while (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n') ++p_;
    Token t;
    char c = *p_;
    if (c == '\0') return t;
    if (isLetter(c)) {
      const char* start = p_;
      while (isIdentChar(*p_)) ++p_;
      size_t n = static_cast<size_t>(p_ - start);
      // Keywords are matched by prefix and in this order, so "Gets" is Get, "Modules2" is Modules
      // and "GETSTATS" is Get rather than a name.
      if (n >= 3 && strncasecmp(start, "GET", 3) == 0) {
        t.kind = Tok::Get;
      } else if (n >= 7 && strncasecmp(start, "MODULES", 7) == 0) {
        t.kind = Tok::Modules;
      } else if (n >= 5 && strncasecmp(start, "STATS", 5) == 0) {
        t.kind = Tok::Stats;
      } else {
        t.kind = Tok::Name;
        t.text.assign(start, n);
        afterName_ = true;
      }
      return t;
    }
    // Quoted text runs to the next double quote with no escapes and may hold blanks or be empty. A
    // missing closing quote makes an Error token.
    if (c == '"') {
      const char* close = std::strchr(p_ + 1, '"');
      if (!close) {
        t.kind = Tok::Error;
        return t;
      }
      t.kind = Tok::Name;
      t.text.assign(p_ + 1, static_cast<size_t>(close - p_ - 1));
      p_ = close;
      afterName_ = true;
      return t;
    }
    if (isDigit(c)) {
      const char* start = p_;
      while (isDigit(*p_)) ++p_;
      t.kind = Tok::Number;
      t.text.assign(start, static_cast<size_t>(p_ - start));
      return t;
    }
    // Any other character is used up as one byte, so "#" yields an Error token and the parser then
    // refuses the query.
    ++p_;
    t.kind = c == '*' ? Tok::Star : Tok::Error;
    return t;
  }

 private:
  const char* p_;
  // Set after a name so that a double quote right behind it is skipped, which lets "\"A\"\"B\""
  // read as the two names A and B.
  bool afterName_ = false;
};

// --------------------------------------------------------------------------------- parser

enum class Select { All, ByName, ByIndex };

// The defaults describe GET MODULES for every module; parseQuery only sets the fields its tokens
// ask for.
struct Query {
  bool stats = false;
  Select modules = Select::All;
  std::string moduleName;
  uintptr_t moduleIndex = 0;
  bool oneStat = false;
  std::string statName;
};

// A decimal number of pointer width; a value beyond it stays at the largest one.
uintptr_t parseIndex(const std::string& digits) {
  // Example on 64 bits: with v = 1844674407370955161 and d = 6, the limit (UINTPTR_MAX - 6) / 10
  // is 1844674407370955160, so the value clamps to UINTPTR_MAX; with d = 5 it becomes exactly
  // UINTPTR_MAX.
  uintptr_t v = 0;
  for (char c : digits) {
    uintptr_t d = static_cast<uintptr_t>(c - '0');
    if (v > (UINTPTR_MAX - d) / 10) return UINTPTR_MAX;
    v = v * 10 + d;
  }
  return v;
}

bool setModuleSelector(const Token& t, Query* q) {
  switch (t.kind) {
    case Tok::End:
    case Tok::Star:
      q->modules = Select::All;
      return true;
    case Tok::Name:
      q->modules = Select::ByName;
      q->moduleName = t.text;
      return true;
    case Tok::Number:
      q->moduleIndex = parseIndex(t.text);
      // Index 0 means every module, so "GET MODULES 0" lists the same as "GET MODULES".
      q->modules = q->moduleIndex == 0 ? Select::All : Select::ByIndex;
      return true;
    default:
      return false;
  }
}

// Returns false at the first token that does not fit the grammar. Whatever follows a complete
// query is never read.
bool parseQuery(const char* text, Query* q) {
  Lexer lex(text);
  if (lex.Next().kind != Tok::Get) return false;
  Token what = lex.Next();
  if (what.kind == Tok::Modules) return setModuleSelector(lex.Next(), q);
  if (what.kind != Tok::Stats) return false;
  q->stats = true;
  Token sel = lex.Next();
  if (!setModuleSelector(sel, q)) return false;
  // A query that ends after STATS stops here, so the End token is not read a second time.
  if (sel.kind == Tok::End) return true;
  Token stat = lex.Next();
  // A number in the statistic position falls through to the Name check and makes the query
  // invalid, as in "GET STATS 5 6".
  if (stat.kind == Tok::End || stat.kind == Tok::Star) return true;
  if (stat.kind != Tok::Name) return false;
  q->oneStat = true;
  q->statName = stat.text;
  return true;
}

// --------------------------------------------------------------------------------- listing

void appendModulePart(const StatModule& m, std::string* out) {
  char buf[64];
  out->append(m.name);
  // The owner is printed as 16 hex digits and the handle in decimal. A negative return from the
  // formatter appends nothing.
  int n = TqSysSNPrintf(buf, sizeof buf, "; 0x%016I64X; %I64u",
                        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m.owner)),
                        m.handle);
  out->append(buf, static_cast<size_t>(n > 0 ? n : 0));
}

void listStatistics(const StatModule& m, const Query& q, std::string* out) {
  char buf[48];
  for (StatItem* s : m.statistics) {
    if (!s) continue;
    // The statistic name is compared exactly, byte for byte. A name that matches nothing leaves
    // only the header.
    if (q.oneStat && q.statName != s->name) continue;
    appendModulePart(m, out);
    out->append("; ");
    out->append(s->name);
    int n = TqSysSNPrintf(buf, sizeof buf, "; %u; %d; ", s->index, s->type);
    out->append(buf, static_cast<size_t>(n > 0 ? n : 0));
    // The line is ended even when appendStatValue reports false. In that case no later statistic
    // of this module is listed.
    bool made = appendStatValue(*s, q.oneStat, out);
    out->push_back('\n');
    if (!made) return;
  }
}

void listModule(const StatModule& m, const Query& q, std::string* out) {
  if (q.stats) {
    listStatistics(m, q, out);
    return;
  }
  appendModulePart(m, out);
  out->push_back('\n');
}

void listSelection(const CMQStat::ModuleMap& modules, const Query& q, std::string* out) {
  // A name selects every module registered under it, in the order the map's list holds them. An
  // unknown name lists nothing.
  if (q.modules == Select::ByName) {
    auto it = modules.find(q.moduleName);
    if (it == modules.end()) return;
    for (StatModule* m : it->second) listModule(*m, q, out);
    return;
  }
  for (const auto& entry : modules) {
    for (StatModule* m : entry.second) {
      // The first module whose handle equals the index is listed and the walk stops there. No
      // match lists nothing.
      if (q.modules == Select::ByIndex) {
        if (m->handle != q.moduleIndex) continue;
        listModule(*m, q, out);
        return;
      }
      listModule(*m, q, out);
    }
  }
}

// --------------------------------------------------------------------------------- messages

// A string field of a message; an absent or null field is an error.
TqErr readText(TqMessage* msg, const char* name, const char** text) {
  // Fails with the field's own error when the field is absent. It also fails, with
  // TQERR_MSG_FIELD_NOT_FOUND, when the data is empty or does not end in a NUL, so callers can
  // treat *text as a C string.
  const void* data = nullptr;
  size_t size = 0;
  TqErr err = TqMsgGetBinaryField(msg, name, &data, &size);
  if (err) return err;
  if (!data || size == 0 || static_cast<const char*>(data)[size - 1] != '\0')
    return TQERR_MSG_FIELD_NOT_FOUND;
  *text = static_cast<const char*>(data);
  return 0;
}

bool isStatCategory(const char* category) {
  // sizeof includes the terminator, so "Tq_MQ_STATX" differs at byte 11 and only the exact
  // category matches.
  return std::memcmp(category, kCategoryStat, sizeof kCategoryStat) == 0;
}

}  // namespace

TqErr runStatQuery(CMQStat* registry, const char* query, std::string* out,
                   int64_t requestNumber) {
  Query q;
  // An invalid query is logged with its request number and answered with a fixed text and no
  // header. The lock is not taken for it.
  if (!parseQuery(query, &q)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQSTAT_INVALID_QUERY, kStatCategory,
                "Query parsed with errors; id %I64d", requestNumber);
    out->append("Invalid query... \n");
    return TQERR_MQSTAT_INVALID_QUERY;
  }
  // The header and the listing are produced under the lock, so the module map cannot change while
  // it is walked.
  COptionalLockGuard guard(registry->lock());
  if (q.stats)
    out->append(
        "<ModuleName>; <pModule>; <ModuleIndex>; <StatName>; <StatIdx>; <StatType>; "
        "<StatVal>\n");
  else
    out->append("<ModuleName>; <pModule>; <ModuleIndex>\n");
  listSelection(registry->modules(), q, out);
  return 0;
}

TqErr statQueryFromMessage(CMQStat* registry, TqMessage* request, std::string* out,
                           int64_t* requestNumber) {
  const char* category = nullptr;
  if (readText(request, "Tq_Category", &category) != 0) {
    // assign replaces any text already in out; the caller sends this text in the reply.
    out->assign("Invalid query");
    return kStatNoCategory;
  }
  if (!isStatCategory(category)) {
    out->assign("Invalid query");
    return TQERR_MQSTAT_INVALID_QUERY;
  }
  const void* body = nullptr;
  size_t size = 0;
  TqErr err = TqMsgGetBody(request, &body, &size);
  // When the body cannot be read, or is empty or unterminated, out is left as it was, so the reply
  // text stays empty.
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStatCategory, "Couldn't extract query");
    return err;
  }
  if (!body || size == 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, 0, kStatCategory, "Invalid query (empty)");
    return TQERR_MQSTAT_INVALID_QUERY;
  }
  const char* query = static_cast<const char*>(body);
  if (query[size - 1] != '\0') {
    TQLOG_GATED(TqLogErrorWithCodeEx, 0, kStatCategory, "Invalid query (unterminated string)");
    return TQERR_MQSTAT_INVALID_QUERY;
  }
  // A request number is drawn only for a body that passed every check; until then *requestNumber
  // keeps its value.
  int64_t id = registry->NextRequestNumber();
  if (requestNumber) *requestNumber = id;
  TQLOG_GATED(TqLogInfoEx, kStatCategory, "Request received; query '%s'; id %I64d", query, id);
  return runStatQuery(registry, query, out, id);
}

TqErr composeStatReply(TqMessage* request, TqMessage** reply, uint32_t code, std::string text,
                       int64_t requestNumber) {
  *reply = nullptr;
  TqMessage* msg = nullptr;
  TqErr err = TqMsgCreateMessage(&msg);
  if (err || !msg) {
    err = err ? err : TQERR_COMMON_NO_MEMORY;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStatCategory, "Couldn't create reply-message; id %I64d",
                requestNumber);
    return err;
  }
  // Names the step in progress, so the failure log can say which field could not be set.
  const char* field = "Tq_Category";
  err = TqMsgSetFieldStr(msg, "Tq_Category", kCategoryStat);
  if (!err) {
    field = "Tq_ReplyId";
    uint64_t sendId = 0;
    err = TqMsgCopyFieldUINT64(request, "Tq_SendId", &sendId);
    if (!err) err = TqMsgSetFieldUINT64(msg, "Tq_ReplyId", sendId);
  }
  if (!err) {
    field = "Tq_To";
    const char* from = nullptr;
    // The request's sender becomes the reply's receiver and the request's receiver becomes its
    // sender.
    err = readText(request, "Tq_From", &from);
    if (!err) err = TqMsgSetFieldStr(msg, "Tq_To", from);
  }
  if (!err) {
    field = "Tq_From";
    const char* to = nullptr;
    err = readText(request, "Tq_To", &to);
    if (!err) err = TqMsgSetFieldStr(msg, "Tq_From", to);
  }
  if (!err) {
    field = "Tq_Type";
    err = TqMsgSetFieldUINT32(msg, "Tq_Type", code);
  }
  if (!err) {
    field = "Tq_Body";
    // text is a by-value copy, so appending the description leaves the caller's string untouched.
    if (code != 0) {
      const char* description = TqErrGetDescrStr(code);
      text += "; ";
      text += description && *description ? description : "<NO DESCRIPTION>";
    }
    // The body includes the terminating NUL, that is text.size() + 1 bytes.
    err = TqMsgSetBody(msg, text.c_str(), text.size() + 1);
  }
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStatCategory,
                "Reply composing error; field %s; id %I64d", field, requestNumber);
  *reply = msg;
  return err;
}

bool requesterNode(const char* from, std::string* node) {
  // Example: "ADMIN.tool" gives "ADMIN", and "ADMIN" with no dot gives itself. The scan stops at
  // 1024 characters, so a node of 1024 or more characters is refused before it is copied.
  size_t n = strnlen(from, kStatNodeCapacity);
  const char* dot = static_cast<const char*>(std::memchr(from, '.', n));
  size_t length = dot ? static_cast<size_t>(dot - from) : n;
  if (length >= kStatNodeCapacity) return false;
  node->assign(from, length);
  return true;
}

TqErr processStatRequest(IStatClient& client, TQMQ_CONN_HANDLE conn, TqMessage* request) {
  // A missing connection or message, or a message of another category, is not a statistics
  // request; 0 tells the caller so.
  if (!conn || !request) return 0;
  const char* category = nullptr;
  if (readText(request, "Tq_Category", &category) != 0 || !isStatCategory(category)) return 0;
  CMQStat* registry = statRegistry();
  if (!registry) return TQERR_COMMON_NO_MEMORY;

  const char* from = nullptr;
  TqErr err = readText(request, "Tq_From", &from);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStatCategory, "Couldn't read field 'from'");
    return err;
  }
  std::string node;
  if (!requesterNode(from, &node)) return TQERR_MQ_ACCESS_DENY;
  if (!client.IsAdmin(conn, node.c_str())) {
    // Fallback for a requester that is not an administrator: its node must equal the router's own
    // node. A failed name lookup denies access.
    char own[kStatNodeCapacity];
    size_t size = sizeof own;
    if (client.GetNodeName(conn, own, &size) != 0 || node != own) return TQERR_MQ_ACCESS_DENY;
  }

  std::string text;
  int64_t id = 0;
  TqErr result = statQueryFromMessage(registry, request, &text, &id);
  TqMessage* reply = nullptr;
  // Tq_Type is always 0 here; a failed query shows only in the text of the body.
  if (composeStatReply(request, &reply, 0, std::move(text), id) != 0)
    TQLOG_GATED(TqLogErrorEx, kStatCategory, "Cat not create reply message to%s ", from);
  // A reply that could be built only in part is posted as far as it goes.
  if (reply) {
    // The result of posting is not looked at. The reply is freed after the post, so the client
    // must copy or duplicate it if it wants to keep it.
    client.PostReply(conn, request, reply);
    TqMsgFreeMessage(reply);
  }
  // 1 means the query was valid and answered. A statistics request with a failed query still gets
  // a reply but returns 0.
  return result == 0 ? 1 : 0;
}

}  // namespace NS_TqSys::NS_Stat

extern "C" TQSYS_API TqErr TqMQStatProcessMsg(TQMQ_CONN_HANDLE conn, TqMessage* msg) {
  // Turns an allocation failure into an error code, so no exception leaves the C interface.
  try {
    return NS_TqSys::NS_Stat::processStatRequest(NS_TqSys::NS_Stat::mqStatClient(), conn, msg);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqMQStatProcessMsgFromBlock(TQMQ_CONN_HANDLE conn, const void* block,
                                                      uint32_t size) {
  if (!block) return 0;
  const char* category = nullptr;
  // Only the category is read from the block before the message is built. A block whose standard
  // fields cannot be read, or whose category differs, returns 0.
  if (TqMsgGetStandartFieldsFromBlock(block, size, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &category, nullptr, nullptr) != 0 ||
      !category || std::strcmp(category, "Tq_MQ_STAT") != 0)
    return 0;
  TqMessage* msg = nullptr;
  if (TqMsgCreateMessageFromBlock(block, size, &msg, nullptr) == 0 && msg) {
    TqMQStatProcessMsg(conn, msg);
    TqMsgFreeMessage(msg);
  }
  // Every block of this category returns 1, whatever the outcome of processing, including a
  // refused requester or a block that could not be turned into a message.
  return 1;
}
