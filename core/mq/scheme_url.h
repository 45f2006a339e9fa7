// Scheme URLs: where a scheme's description lives (the process INI, an INI file or the schema
// repository), and the schema repository's request and reply as the client sends and reads
// them.
//
// Repository request (a TqMessage): "Tq_To" the address that the service name resolves to,
// "Tq_Type" 0 (u32), "Tq_Category" "_SchemaRepository_", custom field "schema_name" the scheme
// name (a string with its NUL).
// Repository reply: "Tq_Type" 10 (u32); custom field "error_code" (u32: 0 success, 1 no such
// scheme, other values a failure); custom field "schema_data" (blob) the scheme block when
// error_code is 0. A reply of category "Tq_System" with type 0 is the MQ client's notice that
// no answer came in time.
#pragma once

#include <cstdint>

#include "TqSys.h"

namespace NS_TqSys {

enum SchemeUrlKind : int32_t {
  kSchemeUrlNone = 0,     // cleared (a URL that did not parse)
  kSchemeUrlProcessIni = 1,
  kSchemeUrlIniFile = 2,
  kSchemeUrlRepository = 3,
};

struct SchemeUrl {
  int32_t kind = kSchemeUrlNone;
  char location[261] = {};  // the INI path or the service name, at most 260 characters
  char name[65] = {};       // the scheme name, at most 64 characters
};

// Parses a URL: 0x2 for none, 0x8030 DB:INVALID_SCHEME_URL for a malformed one (the record is
// then cleared).
TqErr parseSchemeUrl(const char* url, SchemeUrl* out);

constexpr const char* kRepositoryCategory = "_SchemaRepository_";
constexpr uint32_t kRepositoryReplyType = 10;

// The request for a scheme, addressed to the resolved address; *out receives the message.
TqErr buildRepositoryRequest(const char* address, const char* schemeName, TqMessage** out);

// Reads a repository reply into *out (which keeps a built scheme also when its check fails).
TqErr readRepositoryReply(TqMessage* reply, TqDBScheme** out);

// The MQ operations the repository request uses; the library's TqMQ API by default.
struct SchemaRepositoryMq {
  TqErr (*resolve)(TQMQ_CONN_HANDLE conn, const char* service, char* address, size_t* size);
  TqErr (*send)(TQMQ_CONN_HANDLE conn, TqMessage* request, TqMessage** reply,
                uint32_t timeoutMs);
  TqErr (*asyncSend)(TQMQ_CONN_HANDLE conn, TqMessage* request, uint32_t timeoutMs,
                     AsyncReplyCallback callback, void* user);
};

// Replaces the MQ operations (tests); returns the previous ones.
SchemaRepositoryMq setSchemaRepositoryMq(const SchemaRepositoryMq& mq);

}  // namespace NS_TqSys
