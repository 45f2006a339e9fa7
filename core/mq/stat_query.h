// Statistics queries (category "Tq_MQ_STAT") and their replies.
//
// Query language (case-insensitive keywords; blanks, tabs, CR and LF separate tokens):
//   GET MODULES [* | name | number]
//   GET STATS [(* | name | number) [* | name]]
// A name is an identifier (a letter, then letters, digits, '$', '@', '_') or any text in
// double quotes; a number selects the module whose handle has that value (0: every module).
// An identifier whose first 3, 7 or 5 characters read GET, MODULES or STATS is that keyword.
// Tokens after a complete query are ignored.
//
// Reply texts, one line feed after each line:
//   MODULES  "<ModuleName>; <pModule>; <ModuleIndex>"
//            then "<name>; 0x<owner, 16 upper-case hex digits>; <handle, unsigned decimal>"
//   STATS    "<ModuleName>; <pModule>; <ModuleIndex>; <StatName>; <StatIdx>; <StatType>; <StatVal>"
//            then the module part, "; <stat name>; <index>; <type>; <value text>"
// Modules in name byte order, those of one name in registration order, statistics by index.
// An invalid query answers "Invalid query... " and a line feed.
//
// Access rule of a request: the requester's node (the text of "Tq_From" before its first
// '.') must be an administrator of the router or the router's own node; a node of 1024
// characters or more is refused without being copied.
#pragma once

#include <cstdint>
#include <string>

#include "TqSys.h"
#include "core/mq/stat_registry.h"

namespace NS_TqSys::NS_Stat {

// The result of a request without category (beyond the MQSTAT error texts).
constexpr TqErr kStatNoCategory = 0x10007;
// Nodes are compared in buffers of this many characters (the NUL included).
constexpr size_t kStatNodeCapacity = 1024;

// Runs a query text against the registry and appends the reply text. 0 for a valid query
// (also when it selects nothing), 0x10005 for an invalid one. The registry's lock is held
// while the selection is listed.
TqErr runStatQuery(CMQStat* registry, const char* query, std::string* out,
                   int64_t requestNumber);

// Takes the query of a request message and runs it: 0x10007 without category, 0x10005 for
// another category, an empty or unterminated body or an invalid query, the error of reading
// the body, else 0. *requestNumber receives the request's number when it got that far.
TqErr statQueryFromMessage(CMQStat* registry, TqMessage* request, std::string* out,
                           int64_t* requestNumber);

// Builds the reply to a request: "Tq_Category" "Tq_MQ_STAT", "Tq_ReplyId" the request's
// "Tq_SendId", "Tq_To" its "Tq_From", "Tq_From" its "Tq_To", "Tq_Type" code, and the text
// (with "; " and the code's description appended when code is not 0) and its NUL as body.
// The first failure ends the composition with its code; *reply then holds the message as far
// as it was built (null when not even the message could be made). The caller frees it.
TqErr composeStatReply(TqMessage* request, TqMessage** reply, uint32_t code, std::string text,
                       int64_t requestNumber);

// The requester's node of an address: false when it has kStatNodeCapacity characters or more.
bool requesterNode(const char* from, std::string* node);

// What the client path needs of the MQ connection a request came on.
struct IStatClient {
  virtual bool IsAdmin(TQMQ_CONN_HANDLE conn, const char* node) = 0;
  virtual TqErr GetNodeName(TQMQ_CONN_HANDLE conn, char* buffer, size_t* size) = 0;
  virtual TqErr PostReply(TQMQ_CONN_HANDLE conn, TqMessage* request, TqMessage* reply) = 0;

 protected:
  ~IStatClient() = default;
};

// The library's MQ client (stat_client.cpp).
IStatClient& mqStatClient();

// TqMQStatProcessMsg over the given client.
TqErr processStatRequest(IStatClient& client, TQMQ_CONN_HANDLE conn, TqMessage* request);

}  // namespace NS_TqSys::NS_Stat
