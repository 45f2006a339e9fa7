/*
 * Turns a scheme URL into a TqDBScheme, either from an INI file or the process INI, or by asking
 * the schema repository service over MQ. parseSchemeUrl fills a SchemeUrl, and the exported entry
 * points branch on its kind. The repository path resolves the service name to an address, builds a
 * request, sends it synchronously or asynchronously, and decodes the reply with
 * readRepositoryReply. The MQ functions it uses are replaceable: they live in g_mq under g_mqLock,
 * and each request copies them once at its start.
 */
#include "core/mq/scheme_url.h"

#include <strings.h>

#include <mutex>
#include <cstring>
#include <new>

namespace NS_TqSys {

namespace {

// These limits match SchemeUrl's buffers, location[261] and name[65], leaving room for the NUL.
constexpr size_t kLocationMax = 260;
constexpr size_t kNameMax = 64;
// Capacity of the stack buffer that receives a resolved address; it is also passed to resolve as
// the available size.
constexpr size_t kAddressCapacity = 1024;

// Copies at most max characters and always terminates, so out must hold max + 1 bytes. Longer text
// is cut silently; for example, a 70-character name keeps its first 64.
void copyCut(const char* text, size_t length, size_t max, char* out) {
  size_t n = length < max ? length : max;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// Clears the whole record before reporting a malformed URL, so callers never see a half-filled
// kind or location.
TqErr invalid(SchemeUrl* out) {
  *out = SchemeUrl{};
  return TQERR_DB_INVALID_SCHEME_URL;
}

// Declared here and defined further down, next to the MQ wrapper it uses.
SchemaRepositoryMq defaultMq();

// The operations in use (the library's own unless a test replaced them); guarded by g_mqLock.
std::mutex g_mqLock;
// Stays false until setSchemaRepositoryMq is first called; until then g_mq is ignored and the
// library's own functions are used.
bool g_mqReplaced = false;
SchemaRepositoryMq g_mq{};

// Returns a copy taken under the lock, so the MQ calls that follow run without holding it.
SchemaRepositoryMq currentMq() {
  std::lock_guard<std::mutex> guard(g_mqLock);
  return g_mqReplaced ? g_mq : defaultMq();
}

}  // namespace

// Three forms are accepted. Text without a leading bar is a process-INI scheme name.
// |FILE|path|name names an INI file, and an empty path falls back to the process INI.
// |MQ|service|name asks the repository and requires a service. The word is case-insensitive, and
// everything after the third bar, further bars included, is the name.
TqErr parseSchemeUrl(const char* url, SchemeUrl* out) {
  *out = SchemeUrl{};
  // A null url is an argument error, while an empty one is a malformed URL.
  if (!url) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!*url) return TQERR_DB_INVALID_SCHEME_URL;
  if (url[0] != '|') {
    out->kind = kSchemeUrlProcessIni;
    copyCut(url, std::strlen(url), kNameMax, out->name);
    return 0;
  }
  const char* word = url + 1;
  // The word is looked for within 260 characters.
  const char* second =
      static_cast<const char*>(std::memchr(word, '|', strnlen(word, kLocationMax + 1)));
  // The search for the second bar covers at most 261 characters, so a 300-character word has no
  // second bar found and is rejected.
  if (!second) return invalid(out);
  size_t wordLength = static_cast<size_t>(second - word);
  int32_t kind;
  if (wordLength == 4 && strncasecmp(word, "FILE", 4) == 0)
    kind = kSchemeUrlIniFile;
  else if (wordLength == 2 && strncasecmp(word, "MQ", 2) == 0)
    kind = kSchemeUrlRepository;
  else
    return invalid(out);
  const char* location = second + 1;
  // The location is not bounded here; copyCut trims it to 260 characters below.
  const char* third = std::strchr(location, '|');
  if (!third) return invalid(out);
  size_t locationLength = static_cast<size_t>(third - location);
  // |MQ||name has no service to resolve and is rejected, while |FILE||name becomes the process-INI
  // kind with an empty location.
  if (locationLength == 0) {
    if (kind == kSchemeUrlRepository) return invalid(out);
    kind = kSchemeUrlProcessIni;
  }
  const char* name = third + 1;
  // A name is required after the third bar, so |FILE|a.ini| is malformed.
  if (!*name) return invalid(out);
  out->kind = kind;
  copyCut(location, locationLength, kLocationMax, out->location);
  copyCut(name, std::strlen(name), kNameMax, out->name);
  return 0;
}

// On any failure the partly built message is freed and *out stays null; on success the caller owns
// the message.
TqErr buildRepositoryRequest(const char* address, const char* schemeName, TqMessage** out) {
  *out = nullptr;
  TqMessage* msg = nullptr;
  TqErr err = TqMsgCreateMessage(&msg);
  if (err) return err;
  if (!msg) return TQERR_COMMON_NO_MEMORY;
  err = TqMsgSetFieldStr(msg, "Tq_To", address);
  if (!err) err = TqMsgSetFieldUINT32(msg, "Tq_Type", 0);
  if (!err) err = TqMsgSetFieldStr(msg, "Tq_Category", kRepositoryCategory);
  // The length counts the NUL, so the name is stored with its terminator.
  if (!err) err = TqMsgSetField(msg, "schema_name", schemeName, std::strlen(schemeName) + 1);
  if (err) {
    TqMsgFreeMessage(msg);
    return err;
  }
  *out = msg;
  return 0;
}

// Checks run in order. The MQ client's time-out notice (type 0, with category exactly Tq_System
// including its NUL) gives TQERR_MQ_TIMEOUT. Any type other than 10 gives an internal error,
// error_code 1 an empty scheme, and any other nonzero code an internal error. Only then is
// schema_data parsed.
TqErr readRepositoryReply(TqMessage* reply, TqDBScheme** out) {
  if (!reply) return TQERR_COMMON_NO_MEMORY;
  uint32_t type = 0;
  TqErr err = TqMsgCopyFieldUINT32(reply, "Tq_Type", &type);
  if (err) return err;
  const void* category = nullptr;
  size_t categorySize = 0;
  err = TqMsgGetBinaryField(reply, "Tq_Category", &category, &categorySize);
  if (err) return err;
  if (!category) return TQERR_MSG_FIELD_NOT_FOUND;
  if (type == 0 && categorySize == sizeof "Tq_System" &&
      std::memcmp(category, "Tq_System", sizeof "Tq_System") == 0)
    return TQERR_MQ_TIMEOUT;
  if (type != kRepositoryReplyType) return TQERR_COMMON_INTERNAL_ERROR;
  uint32_t code = 0;
  err = TqMsgCopyFieldUINT32(reply, "error_code", &code);
  if (err) return err;
  if (code == 1) return TQERR_DB_EMPTY_SCHEME;
  if (code != 0) return TQERR_COMMON_INTERNAL_ERROR;
  const void* data = nullptr;
  size_t size = 0;
  err = TqMsgGetBinaryField(reply, "schema_data", &data, &size);
  if (err) return err;
  // A block of 0xFFFFFFFF bytes or more is refused before it reaches
  // TqSchemeCreateSchemeFromBlock.
  if (size > 0xFFFFFFFEu) return TQERR_COMMON_BUFFER_TOO_LARGE;
  err = TqSchemeCreateSchemeFromBlock(data, size, out);
  if (err) return err;
  // *out already holds the built scheme here, so when IntCheckScheme fails the caller gets both
  // the error and a scheme to free.
  return IntCheckScheme(*out);
}

// Returns the set that was in effect before, which is the library's defaults if nothing was set,
// so a test can restore it.
SchemaRepositoryMq setSchemaRepositoryMq(const SchemaRepositoryMq& mq) {
  std::lock_guard<std::mutex> guard(g_mqLock);
  SchemaRepositoryMq previous = g_mqReplaced ? g_mq : defaultMq();
  g_mq = mq;
  g_mqReplaced = true;
  return previous;
}

namespace {

// Adapts TqMQServiceResolve to the four-argument resolve signature by passing null and 0 as its
// last two arguments.
TqErr mqResolve(TQMQ_CONN_HANDLE conn, const char* service, char* address, size_t* size) {
  return TqMQServiceResolve(conn, service, address, size, nullptr, 0);
}

SchemaRepositoryMq defaultMq() {
  return SchemaRepositoryMq{mqResolve, TqMQSendMsg, TqMQAsyncSendMsg};
}

TqErr resolveService(const SchemaRepositoryMq& mq, TQMQ_CONN_HANDLE conn, const char* service,
                     char* address) {
  // size starts as the buffer's capacity; resolve may update it, but the value is not read
  // afterwards.
  size_t size = kAddressCapacity;
  return mq.resolve(conn, service, address, &size);
}

// The reply is read only when the send succeeded, and both request and reply are passed to
// TqMsgFreeMessage after the send in every case.
TqErr requestScheme(TqDBScheme** out, const SchemeUrl& url, TQMQ_CONN_HANDLE conn,
                    uint32_t timeoutMs) {
  // A null connection or a zero time-out is rejected before any MQ call.
  if (!conn || timeoutMs == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  SchemaRepositoryMq mq = currentMq();
  char address[kAddressCapacity];
  TqErr err = resolveService(mq, conn, url.location, address);
  if (err) return err;
  TqMessage* request = nullptr;
  err = buildRepositoryRequest(address, url.name, &request);
  if (err) return err;
  TqMessage* reply = nullptr;
  err = mq.send(conn, request, &reply, timeoutMs);
  if (!err) err = readRepositoryReply(reply, out);
  TqMsgFreeMessage(request);
  TqMsgFreeMessage(reply);
  return err;
}

struct AsyncContext {
  TqSchemeUrlCallback callback;
  void* user;
};

// Decodes the reply, forwards the result and scheme to the user's callback, then deletes the
// context that requestSchemeAsync allocated.
void repositoryReplied(TqMessage* reply, void* user) {
  auto* context = static_cast<AsyncContext*>(user);
  TqDBScheme* scheme = nullptr;
  TqErr err = readRepositoryReply(reply, &scheme);
  context->callback(err, scheme, context->user);
  delete context;
}

TqErr requestSchemeAsync(const SchemeUrl& url, TQMQ_CONN_HANDLE conn, uint32_t timeoutMs,
                         TqSchemeUrlCallback callback, void* user) {
  if (!conn || timeoutMs == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  SchemaRepositoryMq mq = currentMq();
  char address[kAddressCapacity];
  TqErr err = resolveService(mq, conn, url.location, address);
  // Resolve and build failures reach the user through the callback while the call itself returns
  // 0, so the user sees each outcome in one place.
  if (err) {
    callback(err, nullptr, user);
    return 0;
  }
  TqMessage* request = nullptr;
  err = buildRepositoryRequest(address, url.name, &request);
  if (err) {
    callback(err, nullptr, user);
    return 0;
  }
  // The context must outlive this call because repositoryReplied frees it; nothrow turns an
  // allocation failure into an error code.
  auto* context = new (std::nothrow) AsyncContext{callback, user};
  if (!context) {
    TqMsgFreeMessage(request);
    return TQERR_COMMON_NO_MEMORY;
  }
  err = mq.asyncSend(conn, request, timeoutMs, repositoryReplied, context);
  // On a send error the context is deleted here and the error is returned, without calling the
  // user's callback.
  if (err) delete context;
  TqMsgFreeMessage(request);
  return err;
}

// An INI-file URL reads from its path; the process-INI kind uses only the scheme name.
TqErr loadFromIni(TqDBScheme** out, const SchemeUrl& url) {
  if (url.kind == kSchemeUrlIniFile)
    return TqSchemeCreateSchemeFromIni2(out, url.location, url.name);
  return TqSchemeCreateSchemeFromIni(out, url.name);
}

}  // namespace

}  // namespace NS_TqSys

using NS_TqSys::SchemeUrl;

// The URL is parsed before out is checked, so a malformed URL reports its own error even when out
// is null. std::bad_alloc is turned into TQERR_COMMON_NO_MEMORY so no exception leaves the C entry
// point.
extern "C" TQSYS_API TqErr TqSchemeCreateSchemeFromUrl(TqDBScheme** out, const char* url,
                                                       TQMQ_CONN_HANDLE conn,
                                                       uint32_t timeoutMs, uint32_t reserved) {
  (void)reserved;
  SchemeUrl parsed;
  TqErr err = NS_TqSys::parseSchemeUrl(url, &parsed);
  if (err) return err;
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    if (parsed.kind == NS_TqSys::kSchemeUrlRepository)
      return NS_TqSys::requestScheme(out, parsed, conn, timeoutMs);
    return NS_TqSys::loadFromIni(out, parsed);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// INI URLs complete through the callback before this returns, and repository URLs complete later,
// from the reply. Parse errors and a null callback are returned without any callback.
extern "C" TQSYS_API TqErr TqSchemeCreateSchemeFromUrlAsync(const char* url,
                                                            TQMQ_CONN_HANDLE conn,
                                                            uint32_t timeoutMs, uint32_t reserved,
                                                            TqSchemeUrlCallback callback,
                                                            void* user) {
  (void)reserved;
  SchemeUrl parsed;
  TqErr err = NS_TqSys::parseSchemeUrl(url, &parsed);
  if (err) return err;
  if (!callback) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    if (parsed.kind == NS_TqSys::kSchemeUrlRepository)
      return NS_TqSys::requestSchemeAsync(parsed, conn, timeoutMs, callback, user);
    TqDBScheme* scheme = nullptr;
    err = NS_TqSys::loadFromIni(&scheme, parsed);
    callback(err, scheme, user);
    return 0;
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// Only local URLs can be written: repository URLs are refused, and the process-INI kind writes to
// the INI the process opened.
extern "C" TQSYS_API TqErr TqSchemeSetLifeNumToLocalUrl(const char* url, TqDBScheme* scheme,
                                                        uint32_t lifeNum) {
  SchemeUrl parsed;
  TqErr err = NS_TqSys::parseSchemeUrl(url, &parsed);
  if (err) return err;
  if (parsed.kind == NS_TqSys::kSchemeUrlRepository) return TQERR_COMMON_NOT_SUPPORTED;
  if (!scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (parsed.kind == NS_TqSys::kSchemeUrlIniFile)
    return TqSchemeSetLifeNumToIni2(parsed.location, scheme, lifeNum);
  return TqSchemeSetLifeNumToIni(scheme, lifeNum);
}
