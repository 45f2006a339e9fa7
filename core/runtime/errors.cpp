// The system-wide error table: one constant text for every TqErr code.
#include "TqSys.h"

#include <cstddef>
#include <cstdint>

namespace {

// Holds one facility's texts and how many there are; a code's index within the facility selects
// its text.
struct Facility {
  const char* const* texts;
  uint64_t count;
};

// Facility 0. Code index i reads entry i, so 0x0000 gives "OK!" and 0x0015 (21) gives "NOT_OK!".
// The 33 entries cover indexes 0 to 32, so 0x0021 reads "<COMMON>". Inserting or removing an entry
// moves the text of every later code.
const char* const kCommon[] = {
    "OK!",
    "COMMON:NO MEMORY",
    "COMMON:WRONG_ARGUMENTS",
    "COMMON:INTERNAL_ERROR",
    "COMMON:SYSCALL_FAILED",
    "COMMON:NOT_IMPLEMENTED",
    "COMMON:OBJECT_NOT_INITED",
    "COMMON:BUFFER_TOO_SMALL",
    "COMMON:BUFFER_TOO_LARGE",
    "COMMON:MESSAGE_WAS_INTERCEPTED",
    "COMMON:INVALID_INTERFACE_VERSION",
    "COMMON:BAD_STRING",
    "COMMON:CANCEL_ENUM",
    "COMMON:EXITCODE_FATAL",
    "COMMON:OVERFLOW",
    "COMMON:REAL_SIZE_RETURNED",
    "COMMON:NOT_SUPPORTED",
    "COMMON:ALREADY_INITIALIZED",
    "COMMON:WRONG_BUILD",
    "COMMON:ALREADY_DEFINED",
    "COMMON:EXITCODE_TERMINATED",
    "NOT_OK!",
    "COMMON:BUFFER_SIZES_MISMATCH",
    "COMMON:WRONG_INI_PARAMETER",
    "COMMON:NOT_INITIALIZED",
    "COMMON:TIMEOUT",
    "COMMON:OPEN_FILE_MAPPING_FAILED",
    "COMMON:INVALID_OBJECT_STATE",
    "COMMON:NO_FREE_OBJECTS",
    "COMMON:OBJECT_BUSY",
    "COMMON:EXIT_EVENT_RECEIVED",
    "COMMON:HANDLE_EOF",
    "COMMON:NO_SUCH_ITEM",
};

// Facility 1, indexes 0 to 4. As in every facility, the first entry is index 0, so 0x1000 reads
// "MSG:FIELD_NOT_FOUND".
const char* const kMsg[] = {
    "MSG:FIELD_NOT_FOUND",
    "MSG:BAD_MESSAGE_SIGNATURE",
    "MSG:WRONG_OFFSETS_IN_MESSAGE",
    "MSG:SHIT_HAPPENS",
    "MSG:BAD_PARSE_BLOCK",
};

// Facility 2, 29 entries; 0x2003 reads "CONN:SOCK_CONNECT".
const char* const kConn[] = {
    "CONN:SOCK_CREATE",
    "CONN:SOCK_BIND",
    "CONN:SOCK_MAKEADDR",
    "CONN:SOCK_CONNECT",
    "CONN:SOCK_EVTSELECT",
    "CONN:SOCK_LISTEN",
    "CONN:SOCK_ERROR",
    "CONN:WINSOCK_INIT",
    "CONN:SOCK_CLOSED",
    "CONN:SOCK_TIMEOUT",
    "CONN:THREAD_START",
    "CONN:IOCP_CREATE",
    "CONN:IOCP_ASSOCDEV",
    "CONN:IOCP_STATPOST",
    "CONN:IOCP_STATGET",
    "CONN:OBJ_IS_DEAD",
    "CONN:INVSTATE_LISTENER",
    "CONN:INVSTATE_CONNECTION",
    "CONN:INVSTATE_ENCRYPTOR",
    "CONN:INVSTATE_MSGCONNECTION",
    "CONN:NO_FREE_KEYS",
    "CONN:INVALID_KEY",
    "CONN:THSTART_LISTENER",
    "CONN:LL_INVALID_SYS_TYPE",
    "CONN:LL_SIZE_TOOBIG",
    "CONN:LL_BAD_SIGNATURE",
    "CONN:LL_WITHOUT_BODY",
    "CONN:INI_NO_REQ_VALUE",
    "CONN:INI_INVALID_VALUE",
};

// Facility 3, 6 entries.
const char* const kRoute[] = {
    "ROUTE:NO_ROUTE",
    "ROUTE:INVALID_ADDRESS",
    "ROUTE:POSTED_TO_FOREIGN_ADDRESS",
    "ROUTE:ME_ITSELF",
    "ROUTE:NODE_NAME_YET_ASSIGNED",
    "ROUTE:NO_FLAG_TO_ROUTE",
};

// Facility 4, 6 entries.
const char* const kIni[] = {
    "INI:ALREADY_STARTED",
    "INI:NOT_STARTED",
    "INI:WRITE_ERROR",
    "INI:VALUE_TRUNCATED",
    "INI:FILE_NOT_FOUND",
    "INI:INVALID_INI_HANDLE",
};

// Facility 5, 4 entries.
const char* const kLog[] = {
    "LOG:ALREADY_OPENED",
    "LOG:NOT_OPENED_YET",
    "LOG:INVALID_INI_VALUE",
    "LOG:INVALID_LOG_HANDLE",
};

// Facility 6, 30 entries covering indexes 0 to 29.
const char* const kMq[] = {
    "MQ:ALREADY_INITIALIZED",
    "MQ:NOT_INITIALIZED_YET",
    "MQ:ALREADY_CONNECTED",
    "MQ:NOT_CONNECTED_YET",
    "MQ:TIMEOUT",
    "MQ:INCORRECT_LLMSG",
    "MQ:PROTOCOL_ERROR",
    "MQ:ORIGMSG_NOT_SEND",
    "MQ:ORIGMSG_BAD_ADDR_FROM",
    "MQ:INVALID_CONNECTION",
    "MQ:INVALID_CONN_HANDLE",
    "MQ:SOCK_CREATE",
    "MQ:SOCK_BIND",
    "MQ:SOCK_MAKEADDR",
    "MQ:SOCK_CONNECT",
    "MQ:SOCK_ERROR",
    "MQ:WINSOCK_INIT",
    "MQ:SOCK_CLOSED",
    "MQ:LL_INVALID_SYS_TYPE",
    "MQ:LL_SIZE_TOOBIG",
    "MQ:LL_BAD_SIGNATURE",
    "MQ:INVALID_DESTINATION",
    "MQ:CONNECTION_BUSY",
    "MQ:MULTGET_ABORTED",
    "MQ:ORIG_MSG_NOT_FOUND",
    "MQ:NODE_NAME_CHANGED",
    "MQ:UNEXPECTED_GRNT_CONF",
    "MQ:GRNT_NOT_EXISTS",
    "MQ:ACCESS_DENY",
    "MQ:NOT_ALL_POSTED",
};

// Facility 7, 13 entries.
const char* const kMqcrypt[] = {
    "MQCRYPT:ALREADY_CONNECTED",
    "MQCRYPT:CONN_NOT_READY",
    "MQCRYPT:BAD_AUTH_INFO",
    "MQCRYPT:NO_AUTH_INFO",
    "MQCRYPT:ALREADY_LOGED_IN",
    "MQCRYPT:LOGIN_ABORTED",
    "MQCRYPT:AS_NAME_NOT_SET",
    "MQCRYPT:ASDLL_NAME_NOT_SET",
    "MQCRYPT:LOAD_ASDLL",
    "MQCRYPT:NOT_ENCRYPTED_OR_BAD",
    "MQCRYPT:NOT_HEX_STRING",
    "MQCRYPT:LOGOUT_NOT_BY_OWNER",
    "MQCRYPT:LOGIN_NOT_PERMITTED",
};

// Facility 8, 53 entries, so 0x8034 is the last DB code with its own text. The facility number
// comes from this table's place in kFacilities, not from its prefix.
const char* const kDb[] = {
    "DB:OPEN_ERROR",
    "DB:DRIVER_ERROR",
    "DB:NO_SUCH_FIELD",
    "DB:NO_SUCH_TABLE",
    "DB:NOT_SUPPORTED_BY_DRIVER",
    "DB:BAD_RECORDSET",
    "DB:EOF",
    "DB:EMPTY_SCHEME",
    "DB:WRONG_DB_SCHEME",
    "DB:CANT_BE_DONE_WITHOUT_SCHEME",
    "DB:INVALID_TYPE",
    "DB:NO_RECORDSET_RETURNED",
    "DB:CANT_INSERT_EMPTY_RECORD",
    "DB:CANT_CLOSE_WITH_ACTIVE_OBJECTS",
    "DB:RECORD_NOT_FETCHED",
    "DB:CANT_BE_DONE_WITH_SCHEME",
    "DB:NO_RECORD",
    "DB:COMMIT_WITHOUT_TRANSACTION",
    "DB:COMMIT_AFTER_ROLLBACK",
    "DB:ROLLBACK_WITHOUT_TRANSACTION",
    "DB:NESTED_TRANSACTION_AFTER_ROLLBACK",
    "DB:READONLY_RECORD",
    "DB:KEY_FIELD_NOT_SET",
    "DB:FIELD_NOT_SET",
    "DB:DUPLICATE_KEYS",
    "DB:FIELD_IS_NULL",
    "DB:BUSY",
    "DB:NOT_CONNECTED",
    "DB:ALREADY_CONNECTED",
    "DB:NO_SUCH_ITEM",
    "DB:WRONG_ITEM_TYPE",
    "DB:NO_SUCH_VIEW",
    "DB:NO_SUCH_INDEX",
    "DB:DATABASE_IS_CORRUPTED",
    "DB:NON_UNIQUE_INDEX_VALUE",
    "DB:UNIQUE_INDEX_REQUIRED",
    "DB:CANT_TRUNCATE_IN_TRANSACTION",
    "DB:CANT_CHANGE_UNDER_ENUM",
    "DB:CANT_BE_DONE_WITHOUT_INDEX",
    "DB:CANT_SAVE_IN_TRANSACTION",
    "DB:WRONG_TQTIME_DATA_FORMAT",
    "DB:CANT_LOAD_IN_TRANSACTION",
    "DB:BUSY_NO_ROLLBACK",
    "DB:ROLLBACK_REQUIRED",
    "DB:NESTED_TRANSACTION",
    "DB:CANT_SET_OPTIONS_IN_TRANSACTION",
    "DB:TRANSACTION_REQUIRED",
    "DB:INVALID_FIELD_DEFAULT_VALUE",
    "DB:INVALID_SCHEME_URL",
    "DB:TABLE_ALREADY_EXIST",
    "DB:DATABASE_ALREADY_EXIST",
    "DB:NO_NATIVE_BUFFER",
    "DB:LOAD_TRUNCATE_REQUIRED",
};

// Facility 9, 3 entries.
const char* const kServ[] = {
    "SERV:ALREADY_REGISTERED",
    "SERV:INCORRECT_EXCLUDE_ADDR",
    "SERV:NO_SERVICE",
};

// Facility 10, 18 entries. The unused entry at index 5 keeps every later REPL code on its own
// text.
const char* const kRepl[] = {
    "REPL:WRONG_STATE",
    "REPL:SCHEME_ALREADY_SET",
    "REPL:OBJECT_CHANGED__",
    "REPL:SERVICE_WAS_UNREGISTERED",
    "REPL:PROTOCOL_ERROR",
    "REPL:UNUSED_0",
    "REPL:CHANNEL_DISCONNECT_ON_TIMEOUT",
    "REPL:PROTOCOL_VERSION_MISMATCH",
    "REPL:SERVER_SHUTDOWN",
    "REPL:ACCESS_DENIED",
    "REPL:LIFE_NUMBER_MISMATCH",
    "REPL:RECONNECT",
    "REPL:WRONG_SCHEME",
    "REPL:NO_SERVICE",
    "REPL:TIMEOUT",
    "REPL:REDIRECT_TO_SNAPSHOT_SERVER",
    "REPL:INCORRECT_REVISION",
    "REPL:CLIENT_INCORRECT_REVISION",
};

// Facility 11, 10 entries.
const char* const kCrypt[] = {
    "CRYPT:NOTAVAIL",
    "CRYPT:NOT_INITED",
    "CRYPT:NOT_EXITING",
    "CRYPT:POINTER",
    "CRYPT:ERROR",
    "CRYPT:RANDOM",
    "CRYPT:UNKNOWN_CTX_TYPE",
    "CRYPT:UNSUPPORTED_CTX_VERSION",
    "CRYPT:INVALID_CTX",
    "CRYPT:OKSPECIAL",
};

// Facility 12, 13 entries.
const char* const kAsns[] = {
    "ASNS:INTERNAL",
    "ASNS:PROTOCOL_VERSION_MISMATCH",
    "ASNS:CRYPT_ALGO",
    "ASNS:CRYPT_MODE",
    "ASNS:BAD_AUTHREQUEST",
    "ASNS:INITIATOR_UNKNOWN",
    "ASNS:INITIATOR_BAD",
    "ASNS:ACCEPTOR_UNKNOWN",
    "ASNS:ACCEPTOR_BAD",
    "ASNS:IP_BLOCKED",
    "ASNS:TOO_LONG_KEY",
    "ASNS:TOO_SHORT_KEY",
    "ASNS:CORRUPTED_KEY",
};

// Facility 13, 16 entries. "VM:LAST" at index 15 is an ordinary text to the lookup, and later
// indexes read "<VM>".
const char* const kVm[] = {
    "VM:WRONG_LEXEME",
    "VM:SYNTAX_ERROR",
    "VM:NUMERIC_OVERFLOW",
    "VM:ILLEGAL_OPCODE",
    "VM:VARIABLE_NOT_SET",
    "VM:STACK_UNDERFLOW",
    "VM:WRONG_VARIABLE_TYPE",
    "VM:WRONG_BLOCK_FORMAT",
    "VM:OPERATION_NOT_ALLOWED",
    "VM:VAR_ZERO",
    "VM:DLL_NOT_FOUND",
    "VM:FUNCTION_NOT_FOUND",
    "VM:DUPLICATED_EXT_FUNC",
    "VM:STACK_BOUNDS_EXCEEDED",
    "VM:FUNCTION_EXEC_ERROR",
    "VM:LAST",
};

// Facility 14, 13 entries.
const char* const kMqasns[] = {
    "MQASNS:PROTOCOL_VERSION_MISMATCH",
    "MQASNS:CRYPT_POLITICS",
    "MQASNS:CRYPT_ALGO",
    "MQASNS:CRYPT_MODE",
    "MQASNS:RANDOM_NUMBER",
    "MQASNS:TIME_MARK",
    "MQASNS:TOKEN",
    "MQASNS:CRYPTO_PACKET",
    "MQASNS:STATE_CHANGED",
    "MQASNS:STATE_INVALID",
    "MQASNS:CRC",
    "MQASNS:TOKEN_EXPIRED",
    "MQASNS:INVALID_IP",
};

// Facility 15, 10 entries.
const char* const kAcl[] = {
    "ACL:ROLE_ALREADY_EXISTS",
    "ACL:USER_ALREADY_EXISTS",
    "ACL:UNKNOWN_ROLE",
    "ACL:UNKNOWN_RIGHT",
    "ACL:UNKNOWN_USER",
    "ACL:BAD_BLOCK",
    "ACL:LZO_INIT",
    "ACL:LZO_COMPRESS",
    "ACL:VERSION_MISMATCH",
    "ACL:BAD_SIGNATURE",
};

// Facility 16, 7 entries.
const char* const kMqstat[] = {
    "MQSTAT:ALREADY_REGISTERED",
    "MQSTAT:NOT_REGISTERED",
    "MQSTAT:ALREADY_ANNOUNCED",
    "MQSTAT:NOT_ANNOUNCED",
    "MQSTAT:LAME_STATISTIC",
    "MQSTAT:INVALID_QUERY",
    "MQSTAT:INVALID_NAME",
};

// Facility 17, 7 entries.
const char* const kBl[] = {
    "BL:UNKNOWN_MESSAGE",
    "BL:CAN_NOT_ADD_GROUP_AREA",
    "BL:UNKNOWN_GROUP_AREA",
    "BL:INDEX_DOES_NOT_EXIST",
    "BL:REPLICATION_SCHEME_IS_NOT_SPECIFIED",
    "BL:CAN_NOT_CREATE_TIMER",
    "BL:ARRAY_OUT_OF_BOUNDS",
};

// Facility 18, 2 entries.
const char* const kTqsvc[] = {
    "TQSVC:LOGIN_FAILED",
    "TQSVC:LOGIN_TIMEOUT",
};

// Facility 19 has one entry, so only 0x13000 has its own text and every other index reads
// "<PARSE>".
const char* const kParse[] = {
    "PARSE:NULL_NOT_ALLOWED",
};

// Facility 20, 2 entries.
const char* const kTest[] = {
    "TEST:TIMEOUT",
    "TEST:ERROR",
};

// Facility 21, 16 entries.
const char* const kIsamsm[] = {
    "ISAMSM:CANNOT_CREATE_FILE_TO_MAP",
    "ISAMSM:FILE_MAPPING_FAILED",
    "ISAMSM:CANNOT_MAP_VIEW",
    "ISAMSM:NESTED_TRANSACTIONS",
    "ISAMSM:FREE_MEM_TIMEOUT",
    "ISAMSM:CREATE_EVENT_FAILED",
    "ISAMSM:OPEN_EVENT_FAILED",
    "ISAMSM:CANNOT_START_THREAD",
    "ISAMSM:REPL_PROCESS_FAILED",
    "ISAMSM:EOF",
    "ISAMSM:ROLLBACK_REQUIRED",
    "ISAMSM:TRANSACTION_REQUIRED",
    "ISAMSM:OPERATION_NOT_ALLOWED",
    "ISAMSM:LOAD_TRUNCATE_REQUIRED",
    "ISAMSM:FILE_VERSION_MISMATCH",
    "ISAMSM:ISAM_PROCESS_FAILED",
};

// Facility 22 is the last one the lookup accepts; it has 11 entries.
const char* const kLrpcq[] = {
    "LRPCQ:WRITE_ALREADY",
    "LRPCQ:CLOSED",
    "LRPCQ:TIMEOUT",
    "LRPCQ:WRITE_NOT_STARTED",
    "LRPCQ:NOWRITEABLE",
    "LRPCQ:NOREADABLE",
    "LRPCQ:CORRUPTED",
    "LRPCQ:NO_SERVER",
    "LRPCQ:VERSION_MISMATCH",
    "LRPCQ:ALREADY_CONNECTED",
    "LRPCQ:PEER_NOT_ALIVE",
};

// A facility's position in this array is its number, code >> 12. The counts come from sizeof, so
// they follow the tables when entries are added. Reordering rows changes which codes map to which
// texts.
const Facility kFacilities[] = {
    {kCommon, sizeof(kCommon) / sizeof(kCommon[0])},
    {kMsg, sizeof(kMsg) / sizeof(kMsg[0])},
    {kConn, sizeof(kConn) / sizeof(kConn[0])},
    {kRoute, sizeof(kRoute) / sizeof(kRoute[0])},
    {kIni, sizeof(kIni) / sizeof(kIni[0])},
    {kLog, sizeof(kLog) / sizeof(kLog[0])},
    {kMq, sizeof(kMq) / sizeof(kMq[0])},
    {kMqcrypt, sizeof(kMqcrypt) / sizeof(kMqcrypt[0])},
    {kDb, sizeof(kDb) / sizeof(kDb[0])},
    {kServ, sizeof(kServ) / sizeof(kServ[0])},
    {kRepl, sizeof(kRepl) / sizeof(kRepl[0])},
    {kCrypt, sizeof(kCrypt) / sizeof(kCrypt[0])},
    {kAsns, sizeof(kAsns) / sizeof(kAsns[0])},
    {kVm, sizeof(kVm) / sizeof(kVm[0])},
    {kMqasns, sizeof(kMqasns) / sizeof(kMqasns[0])},
    {kAcl, sizeof(kAcl) / sizeof(kAcl[0])},
    {kMqstat, sizeof(kMqstat) / sizeof(kMqstat[0])},
    {kBl, sizeof(kBl) / sizeof(kBl[0])},
    {kTqsvc, sizeof(kTqsvc) / sizeof(kTqsvc[0])},
    {kParse, sizeof(kParse) / sizeof(kParse[0])},
    {kTest, sizeof(kTest) / sizeof(kTest[0])},
    {kIsamsm, sizeof(kIsamsm) / sizeof(kIsamsm[0])},
    {kLrpcq, sizeof(kLrpcq) / sizeof(kLrpcq[0])},
};

// Text for an index the facility's list does not reach.
const char* const kDefaults[] = {
    "<COMMON>",
    "<MSG>",
    "<CONN>",
    "<ROUTE>",
    "<INI>",
    "<LOG>",
    "<MQ>",
    "<MQCRYPT>",
    "<DB>",
    "<SERV>",
    "<REPL>",
    "<CRYPT>",
    "<ASNS>",
    "<VM>",
    "<MQASNS>",
    "<ACL>",
    "<MQSTAT>",
    "<BL>",
    "<TQSVC>",
    "<PARSE>",
    "<TEST>",
    "<ISAMSM>",
    "<LRPCQ>",
};

// Keeps kFacilities and kDefaults the same length, because TqErrGetDescrStr indexes kDefaults with
// a facility number checked only against kFacilities.
static_assert(sizeof(kFacilities) / sizeof(kFacilities[0]) == 23);
static_assert(sizeof(kDefaults) / sizeof(kDefaults[0]) == 23);

}  // namespace

// Splits the code into a facility (bits 12 and up) and a 12-bit index. 0x2003 is facility 2, index
// 3, and reads "CONN:SOCK_CONNECT". 0x2100 lies past kConn's 29 entries and reads "<CONN>".
// 0x17000 is facility 23 and reads "No description". Each result points to a static string
// literal, so callers must not free or modify it.
extern "C" TQSYS_API const char* TqErrGetDescrStr(TqErr code) {
  uint32_t facility = code >> 12;
  if (facility >= sizeof(kFacilities) / sizeof(kFacilities[0])) return "No description";
  uint32_t index = code & 0xFFF;
  if (index < kFacilities[facility].count) return kFacilities[facility].texts[index];
  return kDefaults[facility];
}
