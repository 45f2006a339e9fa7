/*
 * TqSys: the core library every program of the system links.
 *
 * Runtime (errors, printf, time values, decimals, INI access, logging), schemes, records and
 * messages, and the client side of the router protocol. Every function is a plain C function;
 * unless a section says otherwise it returns a TqErr, 0 for success. Handles are opaque;
 * memory that the library hands out is freed through the library's own functions.
 */
#ifndef TQSYS_H
#define TQSYS_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <wchar.h>

#if defined(__GNUC__)
#define TQSYS_API __attribute__((visibility("default")))
#else
#define TQSYS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================== Library */

/* The library's build text: what follows the second '.' of its FileVersion (then its
   SpecialBuild, if any), e.g. "193". *out points into the library (valid until unload).
   0x15 when the version cannot be had (then for every later call too), 0x7 when the
   library's path is too long, 0x1 without memory. Exported with C++ linkage. */
#ifdef __cplusplus
extern "C++" {
TQSYS_API uint32_t TqGetVersion(const char** out);
}
#endif

/* ===================================================================== Errors */

/* facility << 12 | index; 0 is success. TqErrGetDescrStr gives each code its text. */
typedef uint32_t TqErr;

TQSYS_API const char* TqErrGetDescrStr(TqErr code);

#define TQERR_FACILITY_COMMON 0
#define TQERR_FACILITY_MSG 1
#define TQERR_FACILITY_CONN 2
#define TQERR_FACILITY_ROUTE 3
#define TQERR_FACILITY_INI 4
#define TQERR_FACILITY_LOG 5
#define TQERR_FACILITY_MQ 6
#define TQERR_FACILITY_MQCRYPT 7
#define TQERR_FACILITY_DB 8
#define TQERR_FACILITY_SERV 9
#define TQERR_FACILITY_REPL 10
#define TQERR_FACILITY_CRYPT 11
#define TQERR_FACILITY_ASNS 12
#define TQERR_FACILITY_VM 13
#define TQERR_FACILITY_MQASNS 14
#define TQERR_FACILITY_ACL 15
#define TQERR_FACILITY_MQSTAT 16
#define TQERR_FACILITY_BL 17
#define TQERR_FACILITY_TQSVC 18
#define TQERR_FACILITY_PARSE 19
#define TQERR_FACILITY_TEST 20
#define TQERR_FACILITY_ISAMSM 21
#define TQERR_FACILITY_LRPCQ 22

#define TQERR_OK                                         0x0U /* "OK!" */
#define TQERR_COMMON_NO_MEMORY                           0x1U /* "COMMON:NO MEMORY" */
#define TQERR_COMMON_WRONG_ARGUMENTS                     0x2U /* "COMMON:WRONG_ARGUMENTS" */
#define TQERR_COMMON_INTERNAL_ERROR                      0x3U /* "COMMON:INTERNAL_ERROR" */
#define TQERR_COMMON_SYSCALL_FAILED                      0x4U /* "COMMON:SYSCALL_FAILED" */
#define TQERR_COMMON_NOT_IMPLEMENTED                     0x5U /* "COMMON:NOT_IMPLEMENTED" */
#define TQERR_COMMON_OBJECT_NOT_INITED                   0x6U /* "COMMON:OBJECT_NOT_INITED" */
#define TQERR_COMMON_BUFFER_TOO_SMALL                    0x7U /* "COMMON:BUFFER_TOO_SMALL" */
#define TQERR_COMMON_BUFFER_TOO_LARGE                    0x8U /* "COMMON:BUFFER_TOO_LARGE" */
#define TQERR_COMMON_MESSAGE_WAS_INTERCEPTED             0x9U /* "COMMON:MESSAGE_WAS_INTERCEPTED" */
#define TQERR_COMMON_INVALID_INTERFACE_VERSION           0xAU /* "COMMON:INVALID_INTERFACE_VERSION" */
#define TQERR_COMMON_BAD_STRING                          0xBU /* "COMMON:BAD_STRING" */
#define TQERR_COMMON_CANCEL_ENUM                         0xCU /* "COMMON:CANCEL_ENUM" */
#define TQERR_COMMON_EXITCODE_FATAL                      0xDU /* "COMMON:EXITCODE_FATAL" */
#define TQERR_COMMON_OVERFLOW                            0xEU /* "COMMON:OVERFLOW" */
#define TQERR_COMMON_REAL_SIZE_RETURNED                  0xFU /* "COMMON:REAL_SIZE_RETURNED" */
#define TQERR_COMMON_NOT_SUPPORTED                       0x10U /* "COMMON:NOT_SUPPORTED" */
#define TQERR_COMMON_ALREADY_INITIALIZED                 0x11U /* "COMMON:ALREADY_INITIALIZED" */
#define TQERR_COMMON_WRONG_BUILD                         0x12U /* "COMMON:WRONG_BUILD" */
#define TQERR_COMMON_ALREADY_DEFINED                     0x13U /* "COMMON:ALREADY_DEFINED" */
#define TQERR_COMMON_EXITCODE_TERMINATED                 0x14U /* "COMMON:EXITCODE_TERMINATED" */
#define TQERR_NOT_OK                                     0x15U /* "NOT_OK!" */
#define TQERR_COMMON_BUFFER_SIZES_MISMATCH               0x16U /* "COMMON:BUFFER_SIZES_MISMATCH" */
#define TQERR_COMMON_WRONG_INI_PARAMETER                 0x17U /* "COMMON:WRONG_INI_PARAMETER" */
#define TQERR_COMMON_NOT_INITIALIZED                     0x18U /* "COMMON:NOT_INITIALIZED" */
#define TQERR_COMMON_TIMEOUT                             0x19U /* "COMMON:TIMEOUT" */
#define TQERR_COMMON_OPEN_FILE_MAPPING_FAILED            0x1AU /* "COMMON:OPEN_FILE_MAPPING_FAILED" */
#define TQERR_COMMON_INVALID_OBJECT_STATE                0x1BU /* "COMMON:INVALID_OBJECT_STATE" */
#define TQERR_COMMON_NO_FREE_OBJECTS                     0x1CU /* "COMMON:NO_FREE_OBJECTS" */
#define TQERR_COMMON_OBJECT_BUSY                         0x1DU /* "COMMON:OBJECT_BUSY" */
#define TQERR_COMMON_EXIT_EVENT_RECEIVED                 0x1EU /* "COMMON:EXIT_EVENT_RECEIVED" */
#define TQERR_COMMON_HANDLE_EOF                          0x1FU /* "COMMON:HANDLE_EOF" */
#define TQERR_COMMON_NO_SUCH_ITEM                        0x20U /* "COMMON:NO_SUCH_ITEM" */

#define TQERR_MSG_FIELD_NOT_FOUND                        0x1000U /* "MSG:FIELD_NOT_FOUND" */
#define TQERR_MSG_BAD_MESSAGE_SIGNATURE                  0x1001U /* "MSG:BAD_MESSAGE_SIGNATURE" */
#define TQERR_MSG_WRONG_OFFSETS_IN_MESSAGE               0x1002U /* "MSG:WRONG_OFFSETS_IN_MESSAGE" */
#define TQERR_MSG_SHIT_HAPPENS                           0x1003U /* "MSG:SHIT_HAPPENS" */
#define TQERR_MSG_BAD_PARSE_BLOCK                        0x1004U /* "MSG:BAD_PARSE_BLOCK" */

#define TQERR_CONN_SOCK_CREATE                           0x2000U /* "CONN:SOCK_CREATE" */
#define TQERR_CONN_SOCK_BIND                             0x2001U /* "CONN:SOCK_BIND" */
#define TQERR_CONN_SOCK_MAKEADDR                         0x2002U /* "CONN:SOCK_MAKEADDR" */
#define TQERR_CONN_SOCK_CONNECT                          0x2003U /* "CONN:SOCK_CONNECT" */
#define TQERR_CONN_SOCK_EVTSELECT                        0x2004U /* "CONN:SOCK_EVTSELECT" */
#define TQERR_CONN_SOCK_LISTEN                           0x2005U /* "CONN:SOCK_LISTEN" */
#define TQERR_CONN_SOCK_ERROR                            0x2006U /* "CONN:SOCK_ERROR" */
#define TQERR_CONN_WINSOCK_INIT                          0x2007U /* "CONN:WINSOCK_INIT" */
#define TQERR_CONN_SOCK_CLOSED                           0x2008U /* "CONN:SOCK_CLOSED" */
#define TQERR_CONN_SOCK_TIMEOUT                          0x2009U /* "CONN:SOCK_TIMEOUT" */
#define TQERR_CONN_THREAD_START                          0x200AU /* "CONN:THREAD_START" */
#define TQERR_CONN_IOCP_CREATE                           0x200BU /* "CONN:IOCP_CREATE" */
#define TQERR_CONN_IOCP_ASSOCDEV                         0x200CU /* "CONN:IOCP_ASSOCDEV" */
#define TQERR_CONN_IOCP_STATPOST                         0x200DU /* "CONN:IOCP_STATPOST" */
#define TQERR_CONN_IOCP_STATGET                          0x200EU /* "CONN:IOCP_STATGET" */
#define TQERR_CONN_OBJ_IS_DEAD                           0x200FU /* "CONN:OBJ_IS_DEAD" */
#define TQERR_CONN_INVSTATE_LISTENER                     0x2010U /* "CONN:INVSTATE_LISTENER" */
#define TQERR_CONN_INVSTATE_CONNECTION                   0x2011U /* "CONN:INVSTATE_CONNECTION" */
#define TQERR_CONN_INVSTATE_ENCRYPTOR                    0x2012U /* "CONN:INVSTATE_ENCRYPTOR" */
#define TQERR_CONN_INVSTATE_MSGCONNECTION                0x2013U /* "CONN:INVSTATE_MSGCONNECTION" */
#define TQERR_CONN_NO_FREE_KEYS                          0x2014U /* "CONN:NO_FREE_KEYS" */
#define TQERR_CONN_INVALID_KEY                           0x2015U /* "CONN:INVALID_KEY" */
#define TQERR_CONN_THSTART_LISTENER                      0x2016U /* "CONN:THSTART_LISTENER" */
#define TQERR_CONN_LL_INVALID_SYS_TYPE                   0x2017U /* "CONN:LL_INVALID_SYS_TYPE" */
#define TQERR_CONN_LL_SIZE_TOOBIG                        0x2018U /* "CONN:LL_SIZE_TOOBIG" */
#define TQERR_CONN_LL_BAD_SIGNATURE                      0x2019U /* "CONN:LL_BAD_SIGNATURE" */
#define TQERR_CONN_LL_WITHOUT_BODY                       0x201AU /* "CONN:LL_WITHOUT_BODY" */
#define TQERR_CONN_INI_NO_REQ_VALUE                      0x201BU /* "CONN:INI_NO_REQ_VALUE" */
#define TQERR_CONN_INI_INVALID_VALUE                     0x201CU /* "CONN:INI_INVALID_VALUE" */

#define TQERR_ROUTE_NO_ROUTE                             0x3000U /* "ROUTE:NO_ROUTE" */
#define TQERR_ROUTE_INVALID_ADDRESS                      0x3001U /* "ROUTE:INVALID_ADDRESS" */
#define TQERR_ROUTE_POSTED_TO_FOREIGN_ADDRESS            0x3002U /* "ROUTE:POSTED_TO_FOREIGN_ADDRESS" */
#define TQERR_ROUTE_ME_ITSELF                            0x3003U /* "ROUTE:ME_ITSELF" */
#define TQERR_ROUTE_NODE_NAME_YET_ASSIGNED               0x3004U /* "ROUTE:NODE_NAME_YET_ASSIGNED" */
#define TQERR_ROUTE_NO_FLAG_TO_ROUTE                     0x3005U /* "ROUTE:NO_FLAG_TO_ROUTE" */

#define TQERR_INI_ALREADY_STARTED                        0x4000U /* "INI:ALREADY_STARTED" */
#define TQERR_INI_NOT_STARTED                            0x4001U /* "INI:NOT_STARTED" */
#define TQERR_INI_WRITE_ERROR                            0x4002U /* "INI:WRITE_ERROR" */
#define TQERR_INI_VALUE_TRUNCATED                        0x4003U /* "INI:VALUE_TRUNCATED" */
#define TQERR_INI_FILE_NOT_FOUND                         0x4004U /* "INI:FILE_NOT_FOUND" */
#define TQERR_INI_INVALID_INI_HANDLE                     0x4005U /* "INI:INVALID_INI_HANDLE" */

#define TQERR_LOG_ALREADY_OPENED                         0x5000U /* "LOG:ALREADY_OPENED" */
#define TQERR_LOG_NOT_OPENED_YET                         0x5001U /* "LOG:NOT_OPENED_YET" */
#define TQERR_LOG_INVALID_INI_VALUE                      0x5002U /* "LOG:INVALID_INI_VALUE" */
#define TQERR_LOG_INVALID_LOG_HANDLE                     0x5003U /* "LOG:INVALID_LOG_HANDLE" */

#define TQERR_MQ_ALREADY_INITIALIZED                     0x6000U /* "MQ:ALREADY_INITIALIZED" */
#define TQERR_MQ_NOT_INITIALIZED_YET                     0x6001U /* "MQ:NOT_INITIALIZED_YET" */
#define TQERR_MQ_ALREADY_CONNECTED                       0x6002U /* "MQ:ALREADY_CONNECTED" */
#define TQERR_MQ_NOT_CONNECTED_YET                       0x6003U /* "MQ:NOT_CONNECTED_YET" */
#define TQERR_MQ_TIMEOUT                                 0x6004U /* "MQ:TIMEOUT" */
#define TQERR_MQ_INCORRECT_LLMSG                         0x6005U /* "MQ:INCORRECT_LLMSG" */
#define TQERR_MQ_PROTOCOL_ERROR                          0x6006U /* "MQ:PROTOCOL_ERROR" */
#define TQERR_MQ_ORIGMSG_NOT_SEND                        0x6007U /* "MQ:ORIGMSG_NOT_SEND" */
#define TQERR_MQ_ORIGMSG_BAD_ADDR_FROM                   0x6008U /* "MQ:ORIGMSG_BAD_ADDR_FROM" */
#define TQERR_MQ_INVALID_CONNECTION                      0x6009U /* "MQ:INVALID_CONNECTION" */
#define TQERR_MQ_INVALID_CONN_HANDLE                     0x600AU /* "MQ:INVALID_CONN_HANDLE" */
#define TQERR_MQ_SOCK_CREATE                             0x600BU /* "MQ:SOCK_CREATE" */
#define TQERR_MQ_SOCK_BIND                               0x600CU /* "MQ:SOCK_BIND" */
#define TQERR_MQ_SOCK_MAKEADDR                           0x600DU /* "MQ:SOCK_MAKEADDR" */
#define TQERR_MQ_SOCK_CONNECT                            0x600EU /* "MQ:SOCK_CONNECT" */
#define TQERR_MQ_SOCK_ERROR                              0x600FU /* "MQ:SOCK_ERROR" */
#define TQERR_MQ_WINSOCK_INIT                            0x6010U /* "MQ:WINSOCK_INIT" */
#define TQERR_MQ_SOCK_CLOSED                             0x6011U /* "MQ:SOCK_CLOSED" */
#define TQERR_MQ_LL_INVALID_SYS_TYPE                     0x6012U /* "MQ:LL_INVALID_SYS_TYPE" */
#define TQERR_MQ_LL_SIZE_TOOBIG                          0x6013U /* "MQ:LL_SIZE_TOOBIG" */
#define TQERR_MQ_LL_BAD_SIGNATURE                        0x6014U /* "MQ:LL_BAD_SIGNATURE" */
#define TQERR_MQ_INVALID_DESTINATION                     0x6015U /* "MQ:INVALID_DESTINATION" */
#define TQERR_MQ_CONNECTION_BUSY                         0x6016U /* "MQ:CONNECTION_BUSY" */
#define TQERR_MQ_MULTGET_ABORTED                         0x6017U /* "MQ:MULTGET_ABORTED" */
#define TQERR_MQ_ORIG_MSG_NOT_FOUND                      0x6018U /* "MQ:ORIG_MSG_NOT_FOUND" */
#define TQERR_MQ_NODE_NAME_CHANGED                       0x6019U /* "MQ:NODE_NAME_CHANGED" */
#define TQERR_MQ_UNEXPECTED_GRNT_CONF                    0x601AU /* "MQ:UNEXPECTED_GRNT_CONF" */
#define TQERR_MQ_GRNT_NOT_EXISTS                         0x601BU /* "MQ:GRNT_NOT_EXISTS" */
#define TQERR_MQ_ACCESS_DENY                             0x601CU /* "MQ:ACCESS_DENY" */
#define TQERR_MQ_NOT_ALL_POSTED                          0x601DU /* "MQ:NOT_ALL_POSTED" */

#define TQERR_MQCRYPT_ALREADY_CONNECTED                  0x7000U /* "MQCRYPT:ALREADY_CONNECTED" */
#define TQERR_MQCRYPT_CONN_NOT_READY                     0x7001U /* "MQCRYPT:CONN_NOT_READY" */
#define TQERR_MQCRYPT_BAD_AUTH_INFO                      0x7002U /* "MQCRYPT:BAD_AUTH_INFO" */
#define TQERR_MQCRYPT_NO_AUTH_INFO                       0x7003U /* "MQCRYPT:NO_AUTH_INFO" */
#define TQERR_MQCRYPT_ALREADY_LOGED_IN                   0x7004U /* "MQCRYPT:ALREADY_LOGED_IN" */
#define TQERR_MQCRYPT_LOGIN_ABORTED                      0x7005U /* "MQCRYPT:LOGIN_ABORTED" */
#define TQERR_MQCRYPT_AS_NAME_NOT_SET                    0x7006U /* "MQCRYPT:AS_NAME_NOT_SET" */
#define TQERR_MQCRYPT_ASDLL_NAME_NOT_SET                 0x7007U /* "MQCRYPT:ASDLL_NAME_NOT_SET" */
#define TQERR_MQCRYPT_LOAD_ASDLL                         0x7008U /* "MQCRYPT:LOAD_ASDLL" */
#define TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD               0x7009U /* "MQCRYPT:NOT_ENCRYPTED_OR_BAD" */
#define TQERR_MQCRYPT_NOT_HEX_STRING                     0x700AU /* "MQCRYPT:NOT_HEX_STRING" */
#define TQERR_MQCRYPT_LOGOUT_NOT_BY_OWNER                0x700BU /* "MQCRYPT:LOGOUT_NOT_BY_OWNER" */
#define TQERR_MQCRYPT_LOGIN_NOT_PERMITTED                0x700CU /* "MQCRYPT:LOGIN_NOT_PERMITTED" */

#define TQERR_DB_OPEN_ERROR                              0x8000U /* "DB:OPEN_ERROR" */
#define TQERR_DB_DRIVER_ERROR                            0x8001U /* "DB:DRIVER_ERROR" */
#define TQERR_DB_NO_SUCH_FIELD                           0x8002U /* "DB:NO_SUCH_FIELD" */
#define TQERR_DB_NO_SUCH_TABLE                           0x8003U /* "DB:NO_SUCH_TABLE" */
#define TQERR_DB_NOT_SUPPORTED_BY_DRIVER                 0x8004U /* "DB:NOT_SUPPORTED_BY_DRIVER" */
#define TQERR_DB_BAD_RECORDSET                           0x8005U /* "DB:BAD_RECORDSET" */
#define TQERR_DB_EOF                                     0x8006U /* "DB:EOF" */
#define TQERR_DB_EMPTY_SCHEME                            0x8007U /* "DB:EMPTY_SCHEME" */
#define TQERR_DB_WRONG_DB_SCHEME                         0x8008U /* "DB:WRONG_DB_SCHEME" */
#define TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME             0x8009U /* "DB:CANT_BE_DONE_WITHOUT_SCHEME" */
#define TQERR_DB_INVALID_TYPE                            0x800AU /* "DB:INVALID_TYPE" */
#define TQERR_DB_NO_RECORDSET_RETURNED                   0x800BU /* "DB:NO_RECORDSET_RETURNED" */
#define TQERR_DB_CANT_INSERT_EMPTY_RECORD                0x800CU /* "DB:CANT_INSERT_EMPTY_RECORD" */
#define TQERR_DB_CANT_CLOSE_WITH_ACTIVE_OBJECTS          0x800DU /* "DB:CANT_CLOSE_WITH_ACTIVE_OBJECTS" */
#define TQERR_DB_RECORD_NOT_FETCHED                      0x800EU /* "DB:RECORD_NOT_FETCHED" */
#define TQERR_DB_CANT_BE_DONE_WITH_SCHEME                0x800FU /* "DB:CANT_BE_DONE_WITH_SCHEME" */
#define TQERR_DB_NO_RECORD                               0x8010U /* "DB:NO_RECORD" */
#define TQERR_DB_COMMIT_WITHOUT_TRANSACTION              0x8011U /* "DB:COMMIT_WITHOUT_TRANSACTION" */
#define TQERR_DB_COMMIT_AFTER_ROLLBACK                   0x8012U /* "DB:COMMIT_AFTER_ROLLBACK" */
#define TQERR_DB_ROLLBACK_WITHOUT_TRANSACTION            0x8013U /* "DB:ROLLBACK_WITHOUT_TRANSACTION" */
#define TQERR_DB_NESTED_TRANSACTION_AFTER_ROLLBACK       0x8014U /* "DB:NESTED_TRANSACTION_AFTER_ROLLBACK" */
#define TQERR_DB_READONLY_RECORD                         0x8015U /* "DB:READONLY_RECORD" */
#define TQERR_DB_KEY_FIELD_NOT_SET                       0x8016U /* "DB:KEY_FIELD_NOT_SET" */
#define TQERR_DB_FIELD_NOT_SET                           0x8017U /* "DB:FIELD_NOT_SET" */
#define TQERR_DB_DUPLICATE_KEYS                          0x8018U /* "DB:DUPLICATE_KEYS" */
#define TQERR_DB_FIELD_IS_NULL                           0x8019U /* "DB:FIELD_IS_NULL" */
#define TQERR_DB_BUSY                                    0x801AU /* "DB:BUSY" */
#define TQERR_DB_NOT_CONNECTED                           0x801BU /* "DB:NOT_CONNECTED" */
#define TQERR_DB_ALREADY_CONNECTED                       0x801CU /* "DB:ALREADY_CONNECTED" */
#define TQERR_DB_NO_SUCH_ITEM                            0x801DU /* "DB:NO_SUCH_ITEM" */
#define TQERR_DB_WRONG_ITEM_TYPE                         0x801EU /* "DB:WRONG_ITEM_TYPE" */
#define TQERR_DB_NO_SUCH_VIEW                            0x801FU /* "DB:NO_SUCH_VIEW" */
#define TQERR_DB_NO_SUCH_INDEX                           0x8020U /* "DB:NO_SUCH_INDEX" */
#define TQERR_DB_DATABASE_IS_CORRUPTED                   0x8021U /* "DB:DATABASE_IS_CORRUPTED" */
#define TQERR_DB_NON_UNIQUE_INDEX_VALUE                  0x8022U /* "DB:NON_UNIQUE_INDEX_VALUE" */
#define TQERR_DB_UNIQUE_INDEX_REQUIRED                   0x8023U /* "DB:UNIQUE_INDEX_REQUIRED" */
#define TQERR_DB_CANT_TRUNCATE_IN_TRANSACTION            0x8024U /* "DB:CANT_TRUNCATE_IN_TRANSACTION" */
#define TQERR_DB_CANT_CHANGE_UNDER_ENUM                  0x8025U /* "DB:CANT_CHANGE_UNDER_ENUM" */
#define TQERR_DB_CANT_BE_DONE_WITHOUT_INDEX              0x8026U /* "DB:CANT_BE_DONE_WITHOUT_INDEX" */
#define TQERR_DB_CANT_SAVE_IN_TRANSACTION                0x8027U /* "DB:CANT_SAVE_IN_TRANSACTION" */
#define TQERR_DB_WRONG_TQTIME_DATA_FORMAT                0x8028U /* "DB:WRONG_TQTIME_DATA_FORMAT" */
#define TQERR_DB_CANT_LOAD_IN_TRANSACTION                0x8029U /* "DB:CANT_LOAD_IN_TRANSACTION" */
#define TQERR_DB_BUSY_NO_ROLLBACK                        0x802AU /* "DB:BUSY_NO_ROLLBACK" */
#define TQERR_DB_ROLLBACK_REQUIRED                       0x802BU /* "DB:ROLLBACK_REQUIRED" */
#define TQERR_DB_NESTED_TRANSACTION                      0x802CU /* "DB:NESTED_TRANSACTION" */
#define TQERR_DB_CANT_SET_OPTIONS_IN_TRANSACTION         0x802DU /* "DB:CANT_SET_OPTIONS_IN_TRANSACTION" */
#define TQERR_DB_TRANSACTION_REQUIRED                    0x802EU /* "DB:TRANSACTION_REQUIRED" */
#define TQERR_DB_INVALID_FIELD_DEFAULT_VALUE             0x802FU /* "DB:INVALID_FIELD_DEFAULT_VALUE" */
#define TQERR_DB_INVALID_SCHEME_URL                      0x8030U /* "DB:INVALID_SCHEME_URL" */
#define TQERR_DB_TABLE_ALREADY_EXIST                     0x8031U /* "DB:TABLE_ALREADY_EXIST" */
#define TQERR_DB_DATABASE_ALREADY_EXIST                  0x8032U /* "DB:DATABASE_ALREADY_EXIST" */
#define TQERR_DB_NO_NATIVE_BUFFER                        0x8033U /* "DB:NO_NATIVE_BUFFER" */
#define TQERR_DB_LOAD_TRUNCATE_REQUIRED                  0x8034U /* "DB:LOAD_TRUNCATE_REQUIRED" */

#define TQERR_SERV_ALREADY_REGISTERED                    0x9000U /* "SERV:ALREADY_REGISTERED" */
#define TQERR_SERV_INCORRECT_EXCLUDE_ADDR                0x9001U /* "SERV:INCORRECT_EXCLUDE_ADDR" */
#define TQERR_SERV_NO_SERVICE                            0x9002U /* "SERV:NO_SERVICE" */

#define TQERR_REPL_WRONG_STATE                           0xA000U /* "REPL:WRONG_STATE" */
#define TQERR_REPL_SCHEME_ALREADY_SET                    0xA001U /* "REPL:SCHEME_ALREADY_SET" */
#define TQERR_REPL_OBJECT_CHANGED                        0xA002U /* "REPL:OBJECT_CHANGED__" */
#define TQERR_REPL_SERVICE_WAS_UNREGISTERED              0xA003U /* "REPL:SERVICE_WAS_UNREGISTERED" */
#define TQERR_REPL_PROTOCOL_ERROR                        0xA004U /* "REPL:PROTOCOL_ERROR" */
#define TQERR_REPL_UNUSED_0                              0xA005U /* "REPL:UNUSED_0" */
#define TQERR_REPL_CHANNEL_DISCONNECT_ON_TIMEOUT         0xA006U /* "REPL:CHANNEL_DISCONNECT_ON_TIMEOUT" */
#define TQERR_REPL_PROTOCOL_VERSION_MISMATCH             0xA007U /* "REPL:PROTOCOL_VERSION_MISMATCH" */
#define TQERR_REPL_SERVER_SHUTDOWN                       0xA008U /* "REPL:SERVER_SHUTDOWN" */
#define TQERR_REPL_ACCESS_DENIED                         0xA009U /* "REPL:ACCESS_DENIED" */
#define TQERR_REPL_LIFE_NUMBER_MISMATCH                  0xA00AU /* "REPL:LIFE_NUMBER_MISMATCH" */
#define TQERR_REPL_RECONNECT                             0xA00BU /* "REPL:RECONNECT" */
#define TQERR_REPL_WRONG_SCHEME                          0xA00CU /* "REPL:WRONG_SCHEME" */
#define TQERR_REPL_NO_SERVICE                            0xA00DU /* "REPL:NO_SERVICE" */
#define TQERR_REPL_TIMEOUT                               0xA00EU /* "REPL:TIMEOUT" */
#define TQERR_REPL_REDIRECT_TO_SNAPSHOT_SERVER           0xA00FU /* "REPL:REDIRECT_TO_SNAPSHOT_SERVER" */
#define TQERR_REPL_INCORRECT_REVISION                    0xA010U /* "REPL:INCORRECT_REVISION" */
#define TQERR_REPL_CLIENT_INCORRECT_REVISION             0xA011U /* "REPL:CLIENT_INCORRECT_REVISION" */

#define TQERR_CRYPT_NOTAVAIL                             0xB000U /* "CRYPT:NOTAVAIL" */
#define TQERR_CRYPT_NOT_INITED                           0xB001U /* "CRYPT:NOT_INITED" */
#define TQERR_CRYPT_NOT_EXITING                          0xB002U /* "CRYPT:NOT_EXITING" */
#define TQERR_CRYPT_POINTER                              0xB003U /* "CRYPT:POINTER" */
#define TQERR_CRYPT_ERROR                                0xB004U /* "CRYPT:ERROR" */
#define TQERR_CRYPT_RANDOM                               0xB005U /* "CRYPT:RANDOM" */
#define TQERR_CRYPT_UNKNOWN_CTX_TYPE                     0xB006U /* "CRYPT:UNKNOWN_CTX_TYPE" */
#define TQERR_CRYPT_UNSUPPORTED_CTX_VERSION              0xB007U /* "CRYPT:UNSUPPORTED_CTX_VERSION" */
#define TQERR_CRYPT_INVALID_CTX                          0xB008U /* "CRYPT:INVALID_CTX" */
#define TQERR_CRYPT_OKSPECIAL                            0xB009U /* "CRYPT:OKSPECIAL" */

#define TQERR_ASNS_INTERNAL                              0xC000U /* "ASNS:INTERNAL" */
#define TQERR_ASNS_PROTOCOL_VERSION_MISMATCH             0xC001U /* "ASNS:PROTOCOL_VERSION_MISMATCH" */
#define TQERR_ASNS_CRYPT_ALGO                            0xC002U /* "ASNS:CRYPT_ALGO" */
#define TQERR_ASNS_CRYPT_MODE                            0xC003U /* "ASNS:CRYPT_MODE" */
#define TQERR_ASNS_BAD_AUTHREQUEST                       0xC004U /* "ASNS:BAD_AUTHREQUEST" */
#define TQERR_ASNS_INITIATOR_UNKNOWN                     0xC005U /* "ASNS:INITIATOR_UNKNOWN" */
#define TQERR_ASNS_INITIATOR_BAD                         0xC006U /* "ASNS:INITIATOR_BAD" */
#define TQERR_ASNS_ACCEPTOR_UNKNOWN                      0xC007U /* "ASNS:ACCEPTOR_UNKNOWN" */
#define TQERR_ASNS_ACCEPTOR_BAD                          0xC008U /* "ASNS:ACCEPTOR_BAD" */
#define TQERR_ASNS_IP_BLOCKED                            0xC009U /* "ASNS:IP_BLOCKED" */
#define TQERR_ASNS_TOO_LONG_KEY                          0xC00AU /* "ASNS:TOO_LONG_KEY" */
#define TQERR_ASNS_TOO_SHORT_KEY                         0xC00BU /* "ASNS:TOO_SHORT_KEY" */
#define TQERR_ASNS_CORRUPTED_KEY                         0xC00CU /* "ASNS:CORRUPTED_KEY" */

#define TQERR_VM_WRONG_LEXEME                            0xD000U /* "VM:WRONG_LEXEME" */
#define TQERR_VM_SYNTAX_ERROR                            0xD001U /* "VM:SYNTAX_ERROR" */
#define TQERR_VM_NUMERIC_OVERFLOW                        0xD002U /* "VM:NUMERIC_OVERFLOW" */
#define TQERR_VM_ILLEGAL_OPCODE                          0xD003U /* "VM:ILLEGAL_OPCODE" */
#define TQERR_VM_VARIABLE_NOT_SET                        0xD004U /* "VM:VARIABLE_NOT_SET" */
#define TQERR_VM_STACK_UNDERFLOW                         0xD005U /* "VM:STACK_UNDERFLOW" */
#define TQERR_VM_WRONG_VARIABLE_TYPE                     0xD006U /* "VM:WRONG_VARIABLE_TYPE" */
#define TQERR_VM_WRONG_BLOCK_FORMAT                      0xD007U /* "VM:WRONG_BLOCK_FORMAT" */
#define TQERR_VM_OPERATION_NOT_ALLOWED                   0xD008U /* "VM:OPERATION_NOT_ALLOWED" */
#define TQERR_VM_VAR_ZERO                                0xD009U /* "VM:VAR_ZERO" */
#define TQERR_VM_DLL_NOT_FOUND                           0xD00AU /* "VM:DLL_NOT_FOUND" */
#define TQERR_VM_FUNCTION_NOT_FOUND                      0xD00BU /* "VM:FUNCTION_NOT_FOUND" */
#define TQERR_VM_DUPLICATED_EXT_FUNC                     0xD00CU /* "VM:DUPLICATED_EXT_FUNC" */
#define TQERR_VM_STACK_BOUNDS_EXCEEDED                   0xD00DU /* "VM:STACK_BOUNDS_EXCEEDED" */
#define TQERR_VM_FUNCTION_EXEC_ERROR                     0xD00EU /* "VM:FUNCTION_EXEC_ERROR" */
#define TQERR_VM_LAST                                    0xD00FU /* "VM:LAST" */

#define TQERR_MQASNS_PROTOCOL_VERSION_MISMATCH           0xE000U /* "MQASNS:PROTOCOL_VERSION_MISMATCH" */
#define TQERR_MQASNS_CRYPT_POLITICS                      0xE001U /* "MQASNS:CRYPT_POLITICS" */
#define TQERR_MQASNS_CRYPT_ALGO                          0xE002U /* "MQASNS:CRYPT_ALGO" */
#define TQERR_MQASNS_CRYPT_MODE                          0xE003U /* "MQASNS:CRYPT_MODE" */
#define TQERR_MQASNS_RANDOM_NUMBER                       0xE004U /* "MQASNS:RANDOM_NUMBER" */
#define TQERR_MQASNS_TIME_MARK                           0xE005U /* "MQASNS:TIME_MARK" */
#define TQERR_MQASNS_TOKEN                               0xE006U /* "MQASNS:TOKEN" */
#define TQERR_MQASNS_CRYPTO_PACKET                       0xE007U /* "MQASNS:CRYPTO_PACKET" */
#define TQERR_MQASNS_STATE_CHANGED                       0xE008U /* "MQASNS:STATE_CHANGED" */
#define TQERR_MQASNS_STATE_INVALID                       0xE009U /* "MQASNS:STATE_INVALID" */
#define TQERR_MQASNS_CRC                                 0xE00AU /* "MQASNS:CRC" */
#define TQERR_MQASNS_TOKEN_EXPIRED                       0xE00BU /* "MQASNS:TOKEN_EXPIRED" */
#define TQERR_MQASNS_INVALID_IP                          0xE00CU /* "MQASNS:INVALID_IP" */

#define TQERR_ACL_ROLE_ALREADY_EXISTS                    0xF000U /* "ACL:ROLE_ALREADY_EXISTS" */
#define TQERR_ACL_USER_ALREADY_EXISTS                    0xF001U /* "ACL:USER_ALREADY_EXISTS" */
#define TQERR_ACL_UNKNOWN_ROLE                           0xF002U /* "ACL:UNKNOWN_ROLE" */
#define TQERR_ACL_UNKNOWN_RIGHT                          0xF003U /* "ACL:UNKNOWN_RIGHT" */
#define TQERR_ACL_UNKNOWN_USER                           0xF004U /* "ACL:UNKNOWN_USER" */
#define TQERR_ACL_BAD_BLOCK                              0xF005U /* "ACL:BAD_BLOCK" */
#define TQERR_ACL_LZO_INIT                               0xF006U /* "ACL:LZO_INIT" */
#define TQERR_ACL_LZO_COMPRESS                           0xF007U /* "ACL:LZO_COMPRESS" */
#define TQERR_ACL_VERSION_MISMATCH                       0xF008U /* "ACL:VERSION_MISMATCH" */
#define TQERR_ACL_BAD_SIGNATURE                          0xF009U /* "ACL:BAD_SIGNATURE" */

#define TQERR_MQSTAT_ALREADY_REGISTERED                  0x10000U /* "MQSTAT:ALREADY_REGISTERED" */
#define TQERR_MQSTAT_NOT_REGISTERED                      0x10001U /* "MQSTAT:NOT_REGISTERED" */
#define TQERR_MQSTAT_ALREADY_ANNOUNCED                   0x10002U /* "MQSTAT:ALREADY_ANNOUNCED" */
#define TQERR_MQSTAT_NOT_ANNOUNCED                       0x10003U /* "MQSTAT:NOT_ANNOUNCED" */
#define TQERR_MQSTAT_LAME_STATISTIC                      0x10004U /* "MQSTAT:LAME_STATISTIC" */
#define TQERR_MQSTAT_INVALID_QUERY                       0x10005U /* "MQSTAT:INVALID_QUERY" */
#define TQERR_MQSTAT_INVALID_NAME                        0x10006U /* "MQSTAT:INVALID_NAME" */

#define TQERR_BL_UNKNOWN_MESSAGE                         0x11000U /* "BL:UNKNOWN_MESSAGE" */
#define TQERR_BL_CAN_NOT_ADD_GROUP_AREA                  0x11001U /* "BL:CAN_NOT_ADD_GROUP_AREA" */
#define TQERR_BL_UNKNOWN_GROUP_AREA                      0x11002U /* "BL:UNKNOWN_GROUP_AREA" */
#define TQERR_BL_INDEX_DOES_NOT_EXIST                    0x11003U /* "BL:INDEX_DOES_NOT_EXIST" */
#define TQERR_BL_REPLICATION_SCHEME_IS_NOT_SPECIFIED     0x11004U /* "BL:REPLICATION_SCHEME_IS_NOT_SPECIFIED" */
#define TQERR_BL_CAN_NOT_CREATE_TIMER                    0x11005U /* "BL:CAN_NOT_CREATE_TIMER" */
#define TQERR_BL_ARRAY_OUT_OF_BOUNDS                     0x11006U /* "BL:ARRAY_OUT_OF_BOUNDS" */

#define TQERR_TQSVC_LOGIN_FAILED                         0x12000U /* "TQSVC:LOGIN_FAILED" */
#define TQERR_TQSVC_LOGIN_TIMEOUT                        0x12001U /* "TQSVC:LOGIN_TIMEOUT" */

#define TQERR_PARSE_NULL_NOT_ALLOWED                     0x13000U /* "PARSE:NULL_NOT_ALLOWED" */

#define TQERR_TEST_TIMEOUT                               0x14000U /* "TEST:TIMEOUT" */
#define TQERR_TEST_ERROR                                 0x14001U /* "TEST:ERROR" */

#define TQERR_ISAMSM_CANNOT_CREATE_FILE_TO_MAP           0x15000U /* "ISAMSM:CANNOT_CREATE_FILE_TO_MAP" */
#define TQERR_ISAMSM_FILE_MAPPING_FAILED                 0x15001U /* "ISAMSM:FILE_MAPPING_FAILED" */
#define TQERR_ISAMSM_CANNOT_MAP_VIEW                     0x15002U /* "ISAMSM:CANNOT_MAP_VIEW" */
#define TQERR_ISAMSM_NESTED_TRANSACTIONS                 0x15003U /* "ISAMSM:NESTED_TRANSACTIONS" */
#define TQERR_ISAMSM_FREE_MEM_TIMEOUT                    0x15004U /* "ISAMSM:FREE_MEM_TIMEOUT" */
#define TQERR_ISAMSM_CREATE_EVENT_FAILED                 0x15005U /* "ISAMSM:CREATE_EVENT_FAILED" */
#define TQERR_ISAMSM_OPEN_EVENT_FAILED                   0x15006U /* "ISAMSM:OPEN_EVENT_FAILED" */
#define TQERR_ISAMSM_CANNOT_START_THREAD                 0x15007U /* "ISAMSM:CANNOT_START_THREAD" */
#define TQERR_ISAMSM_REPL_PROCESS_FAILED                 0x15008U /* "ISAMSM:REPL_PROCESS_FAILED" */
#define TQERR_ISAMSM_EOF                                 0x15009U /* "ISAMSM:EOF" */
#define TQERR_ISAMSM_ROLLBACK_REQUIRED                   0x1500AU /* "ISAMSM:ROLLBACK_REQUIRED" */
#define TQERR_ISAMSM_TRANSACTION_REQUIRED                0x1500BU /* "ISAMSM:TRANSACTION_REQUIRED" */
#define TQERR_ISAMSM_OPERATION_NOT_ALLOWED               0x1500CU /* "ISAMSM:OPERATION_NOT_ALLOWED" */
#define TQERR_ISAMSM_LOAD_TRUNCATE_REQUIRED              0x1500DU /* "ISAMSM:LOAD_TRUNCATE_REQUIRED" */
#define TQERR_ISAMSM_FILE_VERSION_MISMATCH               0x1500EU /* "ISAMSM:FILE_VERSION_MISMATCH" */
#define TQERR_ISAMSM_ISAM_PROCESS_FAILED                 0x1500FU /* "ISAMSM:ISAM_PROCESS_FAILED" */

#define TQERR_LRPCQ_WRITE_ALREADY                        0x16000U /* "LRPCQ:WRITE_ALREADY" */
#define TQERR_LRPCQ_CLOSED                               0x16001U /* "LRPCQ:CLOSED" */
#define TQERR_LRPCQ_TIMEOUT                              0x16002U /* "LRPCQ:TIMEOUT" */
#define TQERR_LRPCQ_WRITE_NOT_STARTED                    0x16003U /* "LRPCQ:WRITE_NOT_STARTED" */
#define TQERR_LRPCQ_NOWRITEABLE                          0x16004U /* "LRPCQ:NOWRITEABLE" */
#define TQERR_LRPCQ_NOREADABLE                           0x16005U /* "LRPCQ:NOREADABLE" */
#define TQERR_LRPCQ_CORRUPTED                            0x16006U /* "LRPCQ:CORRUPTED" */
#define TQERR_LRPCQ_NO_SERVER                            0x16007U /* "LRPCQ:NO_SERVER" */
#define TQERR_LRPCQ_VERSION_MISMATCH                     0x16008U /* "LRPCQ:VERSION_MISMATCH" */
#define TQERR_LRPCQ_ALREADY_CONNECTED                    0x16009U /* "LRPCQ:ALREADY_CONNECTED" */
#define TQERR_LRPCQ_PEER_NOT_ALIVE                       0x1600AU /* "LRPCQ:PEER_NOT_ALIVE" */

/* ===================================================================== Printf engine */

/* The library's own printf: the C conversions (d i u o x X p f e E g G s c n %), sizes "l"
   (32 bits), "ll"/"I64" (64 bits) and "I32", plus the system's own conversions:
     %q  string with every ' doubled        %Q  as %q, enclosed in '' (null: NULL)
     %R  TqErr as 0x6004-'MQ:TIMEOUT'        %r  system error code with its message text
     %t  TqTIME* (precision = parts shown;   '#': time parts only)
     %b  base-100 digit bytes + int decimal type     %B  TqBCDII*
     %z  %Z  byte dump of precision bytes (default 16; '#': hex pairs)
     %H  u32 as 0x hex   %P  u64 decimal   %w  NUL-terminated UTF-16 text (written as UTF-8)
   An unknown conversion appends "???" and ends the text. Thread-safe; no shared state. */

/* Formats into a new text of the library's heap (*out; null when an allocation failed,
   freed with TqSysFreePrintfMemory). Returns the characters stored. */
TQSYS_API int TqSysMPrintf(char** out, const char* format, ...);
TQSYS_API int TqSysVMPrintf(char** out, const char* format, va_list args);
/* Frees a text of TqSysMPrintf/TqSysVMPrintf; null does nothing. Returns 0. */
TQSYS_API TqErr TqSysFreePrintfMemory(char* text);
/* Formats into buffer (size bytes, at least 1), always NUL-terminated; a text that does not fit
   is cut and the result is then size - 1. Returns the characters stored (0 for a null buffer). */
TQSYS_API int TqSysSNPrintf(char* buffer, int size, const char* format, ...);
TQSYS_API int TqSysVSNPrintf(char* buffer, int size, const char* format, va_list args);
/* Formats and writes the text unchanged to standard output; returns its length. */
TQSYS_API int TqSysPrintf(const char* format, ...);
TQSYS_API int TqSysVPrintf(const char* format, va_list args);

/* ===================================================================== Time values */

/* Local date-time to the millisecond, 10 bytes; all fields 0 is the null time. */
typedef struct TqTIME {
  uint16_t year;    /* 1900..9999 */
  uint8_t month;    /* 1..12 */
  uint8_t day;      /* 1..days of the month */
  uint8_t hour;     /* 0..23 */
  uint8_t minute;   /* 0..59 */
  uint8_t second;   /* 0..59 */
  uint8_t reserved; /* not interpreted */
  uint16_t msec;    /* 0..999 */
} TqTIME;

/* Time units of the *Ex operations. */
#define TQTIME_UNIT_MSEC 0
#define TQTIME_UNIT_SECOND 1
#define TQTIME_UNIT_MINUTE 2
#define TQTIME_UNIT_HOUR 3
#define TQTIME_UNIT_DAY 4
#define TQTIME_UNIT_MONTH 5

/* Only TqTimeCheck and TqTimeGetFromStr report errors (TQERR_COMMON_WRONG_ARGUMENTS); the other
   operations take their input as valid and compute without range checks. All of them may run on any
   thread. */
TQSYS_API TqErr TqTimeSetNULL(TqTIME* time);
TQSYS_API int TqTimeIsNULL(const TqTIME* time);
TQSYS_API TqErr TqTimeSetMin(TqTIME* time);
TQSYS_API TqErr TqTimeSetMax(TqTIME* time);
/* Sets the unit (0..4) and every smaller unit to its minimum; other units change nothing. */
TQSYS_API TqErr TqTimeSetMinEx(TqTIME* time, int unit);
/* 0 when valid (the null time included), else TQERR_COMMON_WRONG_ARGUMENTS. */
TQSYS_API TqErr TqTimeCheck(const TqTIME* time);
/* a - b of the first unequal field (year .. msec); 0 when equal. */
TQSYS_API int TqTimeCmp(const TqTIME* a, const TqTIME* b);
/* As TqTimeCmp down to the unit (4 day .. 1 second); any other unit compares everything. */
TQSYS_API int TqTimeCmpEx(const TqTIME* a, const TqTIME* b, int unit);
/* Shifts the time in place by amount units (0..5), carrying into the larger units. */
TQSYS_API TqErr TqTimeAddEx(TqTIME* time, int unit, int32_t amount);
/* Compares a with b shifted by amount units, at the granularity of TqTimeCmpEx; a null value
   orders first. */
TQSYS_API int TqTimeDiffCmpEx(const TqTIME* a, const TqTIME* b, int unit, int32_t amount);
/* a - b counted in the unit (0..4), each value cut down to that unit; 0 for other units.
   32-bit wrapping arithmetic. */
TQSYS_API int32_t TqTimeDiffEx(const TqTIME* a, const TqTIME* b, int unit);
/* Parses "year/month/day[ hour:minute[:second[.msec]]]" with blanks around the parts. */
TQSYS_API TqErr TqTimeGetFromStr(TqTIME* time, const char* text);
/* 0 = Sunday .. 6 = Saturday. */
TQSYS_API int TqTimeGetWDay(const TqTIME* time);
/* 364 for a common year, 365 for a leap year. */
TQSYS_API int TqTimeGetDaysInYear(int year);
/* The current local time; the pad byte is left as it is. */
TQSYS_API void TqTimeGetCurrent(TqTIME* time);

/* ===================================================================== Decimal numbers */

/* Exact decimal: the type word (precision << 8 | scale) followed by the base-100 digit bytes.
   At most 32 digit bytes follow the type (precision 63); shorter values use fewer.

   Type word: precision p = type >> 8 (1..63), scale s = (int8_t)(type & 0xFF) (-62..62), the
   digits after the point (a negative scale: the value is a multiple of 10^-s). Integer digits
   i = p - s. Digit bytes: n = ((s + 1) >> 1) + ((i + 1) >> 1) (arithmetic shifts), two decimal
   digits per byte (0..99, tens digit first), most significant byte first, aligned on the point:
   an odd i leaves one digit (0..9) in the first byte, an odd s a units digit 0 in the last.
   Bit 7 of the first byte is the sign (zero has it clear); a first byte of 101 is NaN (any
   first byte whose low 7 bits are 100 or more counts as NaN). 123.45 of precision 5 scale 2 is
   the bytes 1, 23, 45.

   The plain form takes a TqBCDII (only its 2 + n bytes are touched); the TL form takes the digit
   bytes and the type word apart, so digits can be used where they lie in a record. Only
   TqBCDIICheckTypeTL and TqBCDIICheck judge the type; the other operations take it as valid.
   Nothing allocates; every function may run on any thread on memory of its caller. */
typedef struct TqBCDII {
  uint16_t type;
  uint8_t digits[32];
} TqBCDII;

#define TQBCDII_TYPE(precision, scale) \
  ((uint16_t)((((unsigned)(precision)) << 8) | (((unsigned)(scale)) & 0xFFU)))

/* Result flags of the decimal operations (bits combine): 0 success and positive, 2 zero,
   4 negative, 64 digits were dropped (68 negative, 66 rounded to zero), 17 overflow (the
   destination is NaN), 21 overflow of a directed rounding or of a negative integer converted
   in, 32 invalid value or type, 48 text without a number, 160 the value is NaN, 176 an operand
   is NaN (a decimal destination is set to NaN). Only 0 and the bits 2, 4, 64 mean success. */
#define TQBCDII_FAILED 0x01U
#define TQBCDII_ZERO 0x02U
#define TQBCDII_NEGATIVE 0x04U
#define TQBCDII_OVERFLOW 0x10U
#define TQBCDII_INVALID 0x20U
#define TQBCDII_INEXACT 0x40U
#define TQBCDII_NAN 0x80U

/* Rounding modes; any other value acts as 0. Mode 0 looks at the first dropped digit only. */
#define TQBCDII_ROUND_HALF_UP 0   /* half away from zero */
#define TQBCDII_ROUND_CEILING 1   /* toward plus infinity */
#define TQBCDII_ROUND_FLOOR 2     /* toward minus infinity */
#define TQBCDII_ROUND_UP 3        /* away from zero */
#define TQBCDII_ROUND_DOWN 4      /* toward zero (truncate) */

/* Setters and inspectors. */
/* Writes the type word and the NaN byte. */
TQSYS_API void TqBCDIIInit(TqBCDII* value, uint16_t type);
TQSYS_API uint16_t TqBCDIIGetType(const TqBCDII* value);
/* 1 when 256 <= type <= 16383 and the scale is -62..62, else 0. */
TQSYS_API int TqBCDIICheckTypeTL(uint16_t type);
/* 32 for an invalid type or digit bytes (a first byte beyond 9 for an odd i or 99 otherwise,
   a later byte of 100 or more, an odd scale's last byte not a multiple of 10, a negative
   zero); 160 for the NaN byte 101; 2 zero; 4 negative; 0 positive. */
TQSYS_API uint32_t TqBCDIICheck(const TqBCDII* value);
TQSYS_API uint32_t TqBCDIICheckTL(const uint8_t* digits, uint16_t type);
TQSYS_API void TqBCDIISetZero(TqBCDII* value);
TQSYS_API void TqBCDIISetZeroTL(uint8_t* digits, uint16_t type);
TQSYS_API void TqBCDIISetNAN(TqBCDII* value);
TQSYS_API void TqBCDIISetNANTL(uint8_t* digits);
/* 1 when the first byte's low 7 bits are 100 or more, else 0. */
TQSYS_API int TqBCDIIIsNAN(const TqBCDII* value);
TQSYS_API int TqBCDIIIsNANTL(const uint8_t* digits);
/* -1 when the sign bit is set, else 1 when any digit byte is not zero, else 0. */
TQSYS_API int TqBCDIISign(const TqBCDII* value);
TQSYS_API int TqBCDIISignTL(const uint8_t* digits, uint16_t type);
/* The type's extreme values: every digit position 9, negative for the minimum. */
TQSYS_API void TqBCDIISetMin(TqBCDII* value);
TQSYS_API void TqBCDIISetMinTL(uint8_t* digits, uint16_t type);
TQSYS_API void TqBCDIISetMax(TqBCDII* value);
TQSYS_API void TqBCDIISetMaxTL(uint8_t* digits, uint16_t type);
/* The decimal digit at a position (0 units, 1 tens, -1 the first after the point); 0 for a
   position at or above i or below -s. */
TQSYS_API int TqBCDIIGetDigit(const TqBCDII* value, int position);
TQSYS_API int TqBCDIIGetDigitTL(const uint8_t* digits, uint16_t type, int position);
/* Writes the source's value into the destination's type, rounding with mode (plain: mode 0):
   176 NaN source, 2 zero, 17 overflow (destination NaN), else 0/4, 64/68/66 when rounded.
   Source and destination may be the same memory. */
TQSYS_API uint32_t TqBCDIICopy(TqBCDII* destination, const TqBCDII* source);
TQSYS_API uint32_t TqBCDIICopyTL(uint8_t* dstDigits, uint16_t dstType, const uint8_t* srcDigits,
                                 uint16_t srcType, int mode);
/* Ex: the type of the value's significant digits, precision H - L + 1 and scale -L (H, L the
   positions of the highest and lowest non-zero digit), 0 for zero and NaN; 1200 gives
   precision 2 scale -2. The plain form normalises: zero and NaN 256, a negative scale folded
   into the precision (1200: precision 4 scale 0), a precision below the scale raised to it
   (0.001: precision 3 scale 3). */
TQSYS_API uint16_t TqBCDIIGetValueTypeEx(const TqBCDII* value);
TQSYS_API uint16_t TqBCDIIGetValueTypeExTL(const uint8_t* digits, uint16_t type);
TQSYS_API uint16_t TqBCDIIGetValueType(const TqBCDII* value);
TQSYS_API uint16_t TqBCDIIGetValueTypeTL(const uint8_t* digits, uint16_t type);

/* Conversions into a decimal write into the destination's own type and return flags. */
/* |x| x 10^s rounded half up as a double; 2 zero (below half a unit), 17 overflow (NaN), 4 for
   a negative x; never 64. A NaN or infinite x gives NaN and 17. */
TQSYS_API uint32_t TqBCDIIGetFromDouble(TqBCDII* value, double x);
TQSYS_API uint32_t TqBCDIIGetFromDoubleTL(uint8_t* digits, uint16_t type, double x);
/* 176 NaN (out unchanged), 2 zero (+0.0), 4 negative, else 0. */
TQSYS_API uint32_t TqBCDII2Double(double* out, const TqBCDII* value);
TQSYS_API uint32_t TqBCDII2DoubleTL(double* out, const uint8_t* digits, uint16_t type);
/* A type holding 17 significant digits of the double (1.0: precision 17 scale 16). */
TQSYS_API uint16_t TqBCDIITypeForDouble(double x);
/* v x 10^-scale, truncated into the type: 0, 2, 64, 66 (truncated to zero) or 17 (NaN). A
   negative v adds 4 (68; an overflow gives 21 and a NaN byte with the sign bit), except that a
   value truncated to zero stays an unsigned zero (66). */
TQSYS_API uint32_t TqBCDIIGetFromInt64(TqBCDII* value, int64_t v, int scale);
TQSYS_API uint32_t TqBCDIIGetFromInt64TL(uint8_t* digits, uint16_t type, int64_t v, int scale);
TQSYS_API uint32_t TqBCDIIGetFromUInt64(TqBCDII* value, uint64_t v, int scale);
TQSYS_API uint32_t TqBCDIIGetFromUInt64TL(uint8_t* digits, uint16_t type, uint64_t v, int scale);
/* *out = the value x 10^scale rounded with mode (plain: mode 0): 176 NaN (out unchanged),
   17 out of range or (unsigned) negative, 2 zero, else 0, 4, 64, 68. */
TQSYS_API uint32_t TqBCDII2Int64(int64_t* out, const TqBCDII* value, int scale);
TQSYS_API uint32_t TqBCDII2Int64TL(int64_t* out, const uint8_t* digits, uint16_t type, int scale,
                                   int mode);
TQSYS_API uint32_t TqBCDII2UInt64(uint64_t* out, const TqBCDII* value, int scale);
TQSYS_API uint32_t TqBCDII2UInt64TL(uint64_t* out, const uint8_t* digits, uint16_t type,
                                    int scale, int mode);
/* Text: blanks (tab, LF, CR, space), one optional sign, digits, optionally '.' or ',' and
   fraction digits; no exponent, and what follows is not looked at. *end (optional) receives
   the first character not read. 48 no number (NaN), 17 too many integer digits (NaN), 2 zero,
   64 extra decimals rounded with mode (plain: mode 0). */
TQSYS_API uint32_t TqBCDIIGetFromStr(TqBCDII* value, const char* text);
TQSYS_API uint32_t TqBCDIIGetFromStrEx(TqBCDII* value, const char* text, int mode,
                                       const char** end);
TQSYS_API uint32_t TqBCDIIGetFromStrTL(uint8_t* digits, uint16_t type, const char* text, int mode,
                                       const char** end);
/* The same over UTF-16 text. */
TQSYS_API uint32_t TqBCDIIGetFromWStr(TqBCDII* value, const uint16_t* text);
TQSYS_API uint32_t TqBCDIIGetFromWStrEx(TqBCDII* value, const uint16_t* text, int mode,
                                        const uint16_t** end);
TQSYS_API uint32_t TqBCDIIGetFromWStrTL(uint8_t* digits, uint16_t type, const uint16_t* text,
                                        int mode, const uint16_t** end);

/* Format flags of TqBCDIIFormat. */
#define TQBCDII_FMT_PLUS_NONZERO 0x01 /* '+' before a positive value (not zero) */
#define TQBCDII_FMT_PLUS 0x03         /* '+' before a positive value and zero */
#define TQBCDII_FMT_NO_LEAD_ZERO 0x04 /* no "0" before the point of a value below 1 */
#define TQBCDII_FMT_ZERO_FILL 0x08    /* integer part zero-filled to i digits (alone in 0x0C) */
#define TQBCDII_FMT_RIGHT 0x10        /* integer part right-aligned in i positions */
#define TQBCDII_FMT_BLANK 0x20        /* a blank where no sign is written */
#define TQBCDII_FMT_POINT 0x40        /* '.' also without decimals */
#define TQBCDII_FMT_POINT2 0x80       /* as 0x40; for a negative scale it cancels 0x40 */
/* Text of the value with `decimals` digits after the point (-1: the type's scale, 0 for a negative
   one), rounded with mode (plain: mode 0), NUL-terminated. 0; TQERR_COMMON_WRONG_ARGUMENTS for NaN
   and TQERR_COMMON_OVERFLOW when the value does not fit the rescaled type (both write an empty
   text). The text with its NUL takes at most max(i, 1) + d + 3 bytes (d the decimals shown; i
   counts the zeros of a negative scale): p + 3 for d = s when s < p, but s + 4 when the type has no
   integer digit. Decimals that would need a type beyond precision 255 or scale 127 give
   TQERR_COMMON_OVERFLOW. */
TQSYS_API TqErr TqBCDIIFormat(char* out, const TqBCDII* value, int decimals, uint32_t flags);
TQSYS_API TqErr TqBCDIIFormatTL(char* out, const uint8_t* digits, uint16_t type, uint32_t flags,
                                int decimals, int mode);
TQSYS_API TqErr TqBCDIIWFormat(uint16_t* out, const TqBCDII* value, int decimals, uint32_t flags);
TQSYS_API TqErr TqBCDIIWFormatTL(uint16_t* out, const uint8_t* digits, uint16_t type,
                                 uint32_t flags, int decimals, int mode);

/* Packed BCD. Descriptor: digit count D << 16 | 0x8000 for the signed form | scale r. The (D + 1) /
   2 bytes hold N = value x 10^r, high nibble first (an odd D leaves the last low nibble 0); the
   signed form stores N + 8 x 10^(D-1), so the bytes sort like the numbers. Results are TqErr: 0,
   TQERR_COMMON_OVERFLOW (does not fit; never rounded), TQERR_COMMON_WRONG_ARGUMENTS (a nibble
   beyond 9). */
#define TQBCDII_BCD_DESCRIPTOR(digits, scale, isSigned) \
  ((uint32_t)(((uint32_t)(digits) << 16) | ((isSigned) ? 0x8000U : 0U) | ((uint32_t)(scale) & 0x7FFFU)))
TQSYS_API TqErr TqBCDII2BCD(uint8_t* out, uint32_t descriptor, const TqBCDII* value);
TQSYS_API TqErr TqBCDII2BCDTL(uint8_t* out, uint32_t descriptor, const uint8_t* digits,
                              uint16_t type);
TQSYS_API TqErr TqBCDIIGetFromBCD(TqBCDII* value, const uint8_t* bytes, uint32_t descriptor);
TQSYS_API TqErr TqBCDIIGetFromBCDTL(uint8_t* digits, uint16_t type, const uint8_t* bytes,
                                    uint32_t descriptor);

/* The ODBC SQL_NUMERIC_STRUCT, byte for byte (19 bytes). */
typedef struct TqSqlNumeric {
  uint8_t precision;
  int8_t scale;
  uint8_t sign;    /* 1 positive, 0 negative */
  uint8_t val[16]; /* little-endian unsigned 128-bit magnitude of value x 10^scale */
} TqSqlNumeric;
/* To: 176 NaN, 17 more than 128 bits (only val written), else val, sign, precision p and
   scale s with 0/4 (2 for zero). From: val read as the unscaled integer of the destination's
   type (the structure's precision and scale are not read); 17 (NaN) when it has more digits
   than the precision, 2 zero, 4 negative (sign 0). */
TQSYS_API uint32_t TqBCDII2SqlNumericStruct(TqSqlNumeric* out, const TqBCDII* value);
TQSYS_API uint32_t TqBCDII2SqlNumericStructTL(TqSqlNumeric* out, const uint8_t* digits,
                                              uint16_t type);
TQSYS_API uint32_t TqBCDIIGetFromSqlNumericStruct(TqBCDII* value, const TqSqlNumeric* numeric);
TQSYS_API uint32_t TqBCDIIGetFromSqlNumericStructTL(uint8_t* digits, uint16_t type,
                                                    const TqSqlNumeric* numeric);

/* The OLE DECIMAL, byte for byte (16 bytes; it overlays a VARIANT, whose type word is the
   reserved field). */
typedef struct TqOleDecimal {
  uint16_t reserved; /* never written */
  uint8_t scale;
  uint8_t sign;  /* 0x80 negative */
  uint32_t hi32; /* bits 64..95 of the magnitude */
  uint64_t lo64; /* bits 0..63 */
} TqOleDecimal;
/* To: 176 NaN; the unscaled integer into the 96-bit magnitude (written also when it overflows:
   17, sign and scale untouched); else sign, scale = the type's low byte, 0/2/4. From: the
   magnitude is the unscaled integer of the destination's type (the DECIMAL's scale is not
   read): 17 (NaN) overflow, 2 zero, 4 when sign is exactly 0x80. */
TQSYS_API uint32_t TqBCDII2DECIMAL(TqOleDecimal* out, const TqBCDII* value);
TQSYS_API uint32_t TqBCDII2DECIMALTL(TqOleDecimal* out, const uint8_t* digits, uint16_t type);
TQSYS_API uint32_t TqBCDIIGetFromDECIMAL(TqBCDII* value, const TqOleDecimal* decimal);
TQSYS_API uint32_t TqBCDIIGetFromDECIMALTL(uint8_t* digits, uint16_t type,
                                           const TqOleDecimal* decimal);

/* Arithmetic: exact until the final rounding into the result's own type with mode (plain:
   mode 0; Ex forms take it). Flags: 176 NaN operand (result NaN), 17 overflow or division by
   zero (result NaN), 2 zero, 0/4 exact, 64/68/66 rounded. Operands and result may have any
   types and may share memory. */
TQSYS_API uint32_t TqBCDIIAdd(TqBCDII* result, const TqBCDII* a, const TqBCDII* b);
TQSYS_API uint32_t TqBCDIIAddTL(uint8_t* rDigits, uint16_t rType, const uint8_t* aDigits,
                                uint16_t aType, const uint8_t* bDigits, uint16_t bType, int mode);
TQSYS_API uint32_t TqBCDIISub(TqBCDII* result, const TqBCDII* a, const TqBCDII* b);
TQSYS_API uint32_t TqBCDIISubTL(uint8_t* rDigits, uint16_t rType, const uint8_t* aDigits,
                                uint16_t aType, const uint8_t* bDigits, uint16_t bType, int mode);
TQSYS_API uint32_t TqBCDIIMul(TqBCDII* result, const TqBCDII* a, const TqBCDII* b);
TQSYS_API uint32_t TqBCDIIMulEx(TqBCDII* result, const TqBCDII* a, const TqBCDII* b, int mode);
TQSYS_API uint32_t TqBCDIIMulTL(uint8_t* rDigits, uint16_t rType, const uint8_t* aDigits,
                                uint16_t aType, const uint8_t* bDigits, uint16_t bType, int mode);
TQSYS_API uint32_t TqBCDIIDiv(TqBCDII* result, const TqBCDII* a, const TqBCDII* b);
TQSYS_API uint32_t TqBCDIIDivEx(TqBCDII* result, const TqBCDII* a, const TqBCDII* b, int mode);
TQSYS_API uint32_t TqBCDIIDivTL(uint8_t* rDigits, uint16_t rType, const uint8_t* aDigits,
                                uint16_t aType, const uint8_t* bDigits, uint16_t bType, int mode);
/* a - trunc(a / b) x b (the sign of a), the quotient limited to 31 integer digits. 17 for a
   zero divisor (result NaN), and for a NaN operand or a quotient beyond the limit (result left
   as it was). */
TQSYS_API uint32_t TqBCDIIMod(TqBCDII* result, const TqBCDII* a, const TqBCDII* b);
TQSYS_API uint32_t TqBCDIIModTL(uint8_t* rDigits, uint16_t rType, const uint8_t* aDigits,
                                uint16_t aType, const uint8_t* bDigits, uint16_t bType, int mode);
/* In place: 176 NaN, 2 zero (unchanged), else 4 or 0 for the new sign. */
TQSYS_API uint32_t TqBCDIINeg(TqBCDII* value);
TQSYS_API uint32_t TqBCDIINegTL(uint8_t* digits, uint16_t type);
/* In place, keeping the type: every digit below position -scale becomes 0, the kept ones
   rounded with mode. 176 NaN, 2 zero, 0/4 nothing dropped, 64/68/66 rounded, 17 (21 for modes
   1 and 2) when the rounded value does not fit the type (NaN). */
TQSYS_API uint32_t TqBCDIIRound(TqBCDII* value, int scale, int mode);
TQSYS_API uint32_t TqBCDIIRoundTL(uint8_t* digits, uint16_t type, int scale, int mode);
/* 1 when the value has no non-zero digit below position -scale; a value without decimals
   (zero and NaN included) counts as round only for scale >= 0. */
TQSYS_API int TqBCDIIIsRound(const TqBCDII* value, int scale);
TQSYS_API int TqBCDIIIsRoundTL(const uint8_t* digits, uint16_t type, int scale);
/* Negative, 0 or positive as a is below, equal to or above b (only the sign counts). NaN is
   not treated specially. FastCmpTL: both of one type, a byte comparison. */
TQSYS_API int TqBCDIICmp(const TqBCDII* a, const TqBCDII* b);
TQSYS_API int TqBCDIICmpTL(const uint8_t* aDigits, uint16_t aType, const uint8_t* bDigits,
                           uint16_t bType);
TQSYS_API int TqBCDIIFastCmpTL(const uint8_t* aDigits, const uint8_t* bDigits, uint16_t type);
/* Order-preserving key for values of one type: compared as unsigned 64-bit numbers, hashes
   order like the values (zero is 0x8000000000000000); values that agree in their first 16 or
   17 significant digits collide. */
TQSYS_API uint64_t TqBCDIICalcHash(const TqBCDII* value);
TQSYS_API uint64_t TqBCDIICalcHashTL(const uint8_t* digits, uint16_t type);

/* ===================================================================== INI access */

/* An INI handle is an object pointer; TQINI_PROCESS ((CIniImpl*)-1) is the process INI that
   TqIniOpen opens (with a count of opens). Every other handle comes from TqIniCustOpen and
   stays valid until TqIniCustClose. Any thread may call any of these functions. */
#ifdef __cplusplus
namespace NS_TqSysIni { class CIniImpl; }
typedef NS_TqSysIni::CIniImpl CIniImpl;
#else
typedef struct CIniImpl CIniImpl;
#endif
#define TQINI_PROCESS ((CIniImpl*)(intptr_t)-1)

/* Enumeration callbacks: a non-zero result stops the walk and becomes its result
   (TQERR_COMMON_CANCEL_ENUM when the callback only wants to stop). */
typedef TqErr (*TqIniSectionEnumProc)(const char* section, void* context);
typedef TqErr (*TqIniKeyEnumProc)(const char* section, const char* key, char* value,
                                  void* context);

/* Process INI. A second TqIniOpen with the same path text only counts; another text gives
   TQERR_COMMON_ALREADY_DEFINED. TqIniClose without an open gives TQERR_COMMON_NOT_INITIALIZED. */
TQSYS_API TqErr TqIniOpen(const char* path);
TQSYS_API TqErr TqIniClose(void);
TQSYS_API uint32_t TqIniIsOpened(void);
/* 0: an INI file must exist at open; 1: a missing file and its directories are created. */
TQSYS_API TqErr TqIniSetOpt(uint32_t option);
TQSYS_API TqErr TqIniGetOpt(int32_t* option);
/* Full path of the handle's file; needed size (with the NUL) always stored back,
   TQERR_COMMON_REAL_SIZE_RETURNED without a buffer, TQERR_COMMON_BUFFER_TOO_SMALL when the buffer
   is too small. */
TQSYS_API TqErr TqIniGetFileName(CIniImpl* ini, char* buffer, size_t* size);

TQSYS_API TqErr TqIniCustOpen(CIniImpl** ini, const char* path);
/* TQINI_PROCESS acts as TqIniClose; an unknown handle is ignored. */
TQSYS_API TqErr TqIniCustClose(CIniImpl* ini);
/* Value with its "//" comment cut ("////" is a literal "//") and blanks trimmed, or the
   default (null = ""); size counts the NUL. Returns the length stored. */
TQSYS_API size_t TqIniCustGetStr(CIniImpl* ini, char* buffer, size_t size, const char* section,
                                 const char* key, const char* def);
/* strtol rules in base 10, clamped to 32 bits; an empty or missing value gives the default. */
TQSYS_API int32_t TqIniCustGetInt(CIniImpl* ini, const char* section, const char* key,
                                  int32_t def);
/* A null value deletes the key. The value reads back as given (its "//" are kept). */
TQSYS_API TqErr TqIniCustWriteStr(CIniImpl* ini, const char* section, const char* key,
                                  const char* value);
TQSYS_API TqErr TqIniCustWriteInt(CIniImpl* ini, const char* section, const char* key,
                                  int32_t value);
/* lines: "key=value" texts, each NUL-terminated, the list ended by one more NUL. */
TQSYS_API TqErr TqIniCustWriteSection(CIniImpl* ini, const char* section, const char* lines);
/* Lines of the section in the same list form, comments cut and blank lines removed;
   *size is the buffer's capacity in and the list's length without the final NUL out. */
TQSYS_API TqErr TqIniCustGetSection(CIniImpl* ini, char* buffer, size_t* size,
                                    const char* section);
TQSYS_API TqErr TqIniCustEnumSections(CIniImpl* ini, TqIniSectionEnumProc proc, void* context);
TQSYS_API TqErr TqIniCustEnumKeys(CIniImpl* ini, const char* section, TqIniKeyEnumProc proc,
                                  void* context);

/* ===================================================================== Local passwords */

/* The scrambled hexadecimal text that the router keeps per application in section "AS:Local".
   Scrambling is obfuscation with a key shared by every program, not encryption. The key is 6 bytes;
   the environment variable TQ_LOCAL_PASSWORD_KEY (exactly 12 hexadecimal digits) replaces the
   built-in one. The key and the random generator (seeded with the time in seconds) are set up once
   per process, on the first call of either function; a malformed TQ_LOCAL_PASSWORD_KEY makes every
   call fail with TQERR_COMMON_BAD_STRING. Any thread. */

/* Scrambles length bytes of data (which should hold no NUL: the reader stops at the first one)
   into text, *size characters of room. 0: text holds the digits and a NUL, *size is their count
   + 1. 2: null text, size or data. 7: *size is set to the room needed (2 x (length + 18) + 1
   before the record is drawn, 2 x record length + 1 after). 8: length is beyond any room that a
   32-bit size can express. */
TQSYS_API TqErr TqSysScrambleLocalPassword(char* text, uint32_t* size, const void* data,
                                           uint32_t length);

/* Reads the text back into data, *size bytes of room; no NUL is added. 0: *size is the data's
   length (an empty text is the empty password). 2: null text or size, or null data with room for
   the password. TQERR_MQCRYPT_NOT_HEX_STRING: an odd count or a non-hexadecimal character.
   TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD: not a valid record (too short, length 0, no pad byte, CRC
   mismatch). 7: *size is set to the length needed. 1: no memory. */
TQSYS_API TqErr TqSysUnscrambleLocalPassword(const char* text, void* data, uint32_t* size);

/* ===================================================================== Logging */

/* A log writes one text line per call:
     <time stamp>;<category>;<severity word>;<message>[;thread 0x<id>]
   The severity word is empty for info (0, and any unknown value), else "warning" (1), "error"
   (2) or "fatal" (3). A line is at most 16384 characters; a cut line ends in "..>". Each log is
   configured by one INI section (default "tqsyslog") read at open; lines go to the log file
   (numbered generations or one file per day or hour), the console, the system log (fatal
   lines) and optionally a remote syslog receiver over UDP, synchronously or through the log's
   writer thread ("logasync").
   TQLOG_PROCESS is the process log (opened with a count of opens); other handles come from
   TqLogCustOpen and stay valid until TqLogCustClose. An unknown handle is refused with
   TQERR_LOG_INVALID_LOG_HANDLE where a call has a result and ignored where it has none. Any thread
   may call any function here, also from inside a writer. */
#ifdef __cplusplus
namespace NS_TqSysLog { class TqLogImpl; }
typedef NS_TqSysLog::TqLogImpl TqLogImpl;
#else
typedef struct TqLogImpl TqLogImpl;
#endif
#define TQLOG_PROCESS ((TqLogImpl*)(intptr_t)-1)

#define TQLOG_INFO 0
#define TQLOG_WARNING 1
#define TQLOG_ERROR 2
#define TQLOG_FATAL 3

/* What a writer gets besides the line: local time of formatting and the severity. */
typedef struct LogRecord {
  TqTIME time;
  int32_t severity;
} LogRecord;

/* Where finished lines go, and what a flush does. The log passed is TQLOG_PROCESS for the
   process log. Writers run on the caller's thread or on the log's writer thread. */
typedef uint32_t (*LogWriter)(TqLogImpl* log, const LogRecord* record, int32_t severity,
                              const char* line);
typedef uint32_t (*LogFlusher)(TqLogImpl* log);

/* Overrides of the integer keys for TqLogOpenWithOption; the table ends with a null key.
   force 1: value (decimal text) is used and the INI not read; else value is the INI default. */
typedef struct LogOption {
  const char* key;
  const char* value;
  uint32_t force;
} LogOption;

/* Process log. Only the first open of a period reads the INI (section null or "" means
   "tqsyslog"); later opens count. A failed first open leaves the count at 0. TqLogClose
   releases one open; the last one closes the log. */
TQSYS_API TqErr TqLogOpen(const char* section);
TQSYS_API TqErr TqLogOpenEx(const char* section, CIniImpl* ini);
TQSYS_API TqErr TqLogOpenWithOption(const char* section, CIniImpl* ini, const LogOption* options);
TQSYS_API void TqLogClose(void);
TQSYS_API uint32_t TqLogIsOpened(void);

/* Custom logs. TqLogCustClose of TQLOG_PROCESS acts as TqLogClose; null or unknown: ignored. */
TQSYS_API TqErr TqLogCustOpen(TqLogImpl** log, const char* section);
TQSYS_API TqErr TqLogCustOpenEx(TqLogImpl** log, const char* section, CIniImpl* ini);
TQSYS_API void TqLogCustClose(TqLogImpl* log);
/* Install a writer or flusher (after the open: an open resets them) and return the previous
   one; a null argument or an unknown log changes nothing and gives null. */
TQSYS_API LogWriter TqLogCustSetWriter(TqLogImpl* log, LogWriter writer);
TQSYS_API LogFlusher TqLogCustSetFlusher(TqLogImpl* log, LogFlusher flusher);
/* Returns once everything logged before has reached the writer and the flusher has run. */
TQSYS_API TqErr TqLogCustFlush(TqLogImpl* log);

/* Log calls: no result, failures are silent, a log that is not open writes nothing. Formats are
   those of the library's printf. The WithCode calls put "tqerr <code>=0x<CODE> - '<text>';" in
   front of the message. Fatal calls in the asynchronous mode return once the line is written. */
TQSYS_API void TqLog(const char* format, ...);
TQSYS_API void TqLogInfo(const char* format, ...);
TQSYS_API void TqLogWarning(const char* format, ...);
TQSYS_API void TqLogError(const char* format, ...);
TQSYS_API void TqLogFatal(const char* format, ...);
TQSYS_API void TqLogEx(int32_t severity, const char* category, const char* format, ...);
TQSYS_API void TqLogInfoEx(const char* category, const char* format, ...);
TQSYS_API void TqLogWarningEx(const char* category, const char* format, ...);
TQSYS_API void TqLogErrorEx(const char* category, const char* format, ...);
TQSYS_API void TqLogFatalEx(const char* category, const char* format, ...);
TQSYS_API void TqLogErrorWithCode(TqErr code, const char* format, ...);
TQSYS_API void TqLogFatalWithCode(TqErr code, const char* format, ...);
TQSYS_API void TqLogErrorWithCodeEx(TqErr code, const char* category, const char* format, ...);
TQSYS_API void TqLogFatalWithCodeEx(TqErr code, const char* category, const char* format, ...);

TQSYS_API void TqLogCust(TqLogImpl* log, const char* format, ...);
TQSYS_API void TqLogCustInfo(TqLogImpl* log, const char* format, ...);
TQSYS_API void TqLogCustWarning(TqLogImpl* log, const char* format, ...);
TQSYS_API void TqLogCustError(TqLogImpl* log, const char* format, ...);
TQSYS_API void TqLogCustFatal(TqLogImpl* log, const char* format, ...);
TQSYS_API void TqLogCustEx(TqLogImpl* log, int32_t severity, const char* category,
                           const char* format, ...);
TQSYS_API void TqLogCustExv(TqLogImpl* log, int32_t severity, const char* category,
                            const char* format, va_list args);
TQSYS_API void TqLogCustInfoEx(TqLogImpl* log, const char* category, const char* format, ...);
TQSYS_API void TqLogCustWarningEx(TqLogImpl* log, const char* category, const char* format, ...);
TQSYS_API void TqLogCustErrorEx(TqLogImpl* log, const char* category, const char* format, ...);
TQSYS_API void TqLogCustFatalEx(TqLogImpl* log, const char* category, const char* format, ...);
TQSYS_API void TqLogCustErrorWithCode(TqLogImpl* log, TqErr code, const char* format, ...);
TQSYS_API void TqLogCustFatalWithCode(TqLogImpl* log, TqErr code, const char* format, ...);
TQSYS_API void TqLogCustErrorWithCodeEx(TqLogImpl* log, TqErr code, const char* category,
                                        const char* format, ...);
TQSYS_API void TqLogCustFatalWithCodeEx(TqLogImpl* log, TqErr code, const char* category,
                                        const char* format, ...);
TQSYS_API void TqLogCustWithCodeExv(TqLogImpl* log, TqErr code, int32_t severity,
                                    const char* category, const char* format, va_list args);

/* Info line "Started <program> (<n> arguments); PID <pid>" on the process log. */
TQSYS_API void TqLogCurrentProcessInfo(void);

/* One system-log entry (source "TqSysLog") with the category and the formatted message:
   severity 1 a warning, 2 and 3 an error, else information. With console set the message and
   a line feed also go to standard output and the result is 0, or -1 when that failed;
   otherwise nonzero when the entry was reported. */
TQSYS_API int32_t TqSystemLogEx(int32_t severity, const char* category, int32_t console,
                                const char* format, ...);
TQSYS_API int32_t TqSystemLogExv(int32_t severity, const char* category, int32_t console,
                                 const char* format, va_list args);

/* Trace gates. A gate belongs to one call site: (log section, category, format text). Its state
   lives in a table in shared memory that other processes of the user can open by name to
   switch it while the program runs; the trace INI (the log's "traceini", else its own INI)
   holds the switches in sections "<log section>:trace[:<category>]":
     <format text>=0 off, 2 on, 1 as the section's severity key ("info", "warning", "error");
   a missing key is written back with the call site's default. Fatal lines are never gated.
   For each log call X below there are:
     trcheckEx_X_  / trcheckEx_X_0   register the gate (default on / off), write the line when
                                     it is on or could not be registered; return the pointer to
                                     the gate's state (null: not registered, try again later)
     trcheck_X_    / trcheck_X_0     read the state from the trace INI only; write the line
                                     when on; return 1 written, 0 not
   Use TQLOG_GATED / TQLOG_GATED0 at call sites. */
TQSYS_API int* trcheckEx_TqLog_0(const char* format, ...);
TQSYS_API int* trcheckEx_TqLog_(const char* format, ...);
TQSYS_API int32_t trcheck_TqLog_0(const char* format, ...);
TQSYS_API int32_t trcheck_TqLog_(const char* format, ...);
TQSYS_API int* trcheckEx_TqLogInfo_0(const char* format, ...);
TQSYS_API int* trcheckEx_TqLogInfo_(const char* format, ...);
TQSYS_API int32_t trcheck_TqLogInfo_0(const char* format, ...);
TQSYS_API int32_t trcheck_TqLogInfo_(const char* format, ...);
TQSYS_API int* trcheckEx_TqLogWarning_0(const char* format, ...);
TQSYS_API int* trcheckEx_TqLogWarning_(const char* format, ...);
TQSYS_API int32_t trcheck_TqLogWarning_0(const char* format, ...);
TQSYS_API int32_t trcheck_TqLogWarning_(const char* format, ...);
TQSYS_API int* trcheckEx_TqLogError_0(const char* format, ...);
TQSYS_API int* trcheckEx_TqLogError_(const char* format, ...);
TQSYS_API int32_t trcheck_TqLogError_0(const char* format, ...);
TQSYS_API int32_t trcheck_TqLogError_(const char* format, ...);
TQSYS_API int* trcheckEx_TqLogEx_0(int32_t severity, const char* category, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogEx_(int32_t severity, const char* category, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogEx_0(int32_t severity, const char* category, const char* format,
                                    ...);
TQSYS_API int32_t trcheck_TqLogEx_(int32_t severity, const char* category, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogInfoEx_0(const char* category, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogInfoEx_(const char* category, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogInfoEx_0(const char* category, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogInfoEx_(const char* category, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogWarningEx_0(const char* category, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogWarningEx_(const char* category, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogWarningEx_0(const char* category, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogWarningEx_(const char* category, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogErrorEx_0(const char* category, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogErrorEx_(const char* category, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogErrorEx_0(const char* category, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogErrorEx_(const char* category, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCust_0(TqLogImpl* log, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCust_(TqLogImpl* log, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCust_0(TqLogImpl* log, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCust_(TqLogImpl* log, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustInfo_0(TqLogImpl* log, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustInfo_(TqLogImpl* log, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustInfo_0(TqLogImpl* log, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustInfo_(TqLogImpl* log, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustWarning_0(TqLogImpl* log, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustWarning_(TqLogImpl* log, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustWarning_0(TqLogImpl* log, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustWarning_(TqLogImpl* log, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustError_0(TqLogImpl* log, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustError_(TqLogImpl* log, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustError_0(TqLogImpl* log, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustError_(TqLogImpl* log, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustEx_0(TqLogImpl* log, int32_t severity, const char* category,
                                       const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustEx_(TqLogImpl* log, int32_t severity, const char* category,
                                      const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustEx_0(TqLogImpl* log, int32_t severity, const char* category,
                                        const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustEx_(TqLogImpl* log, int32_t severity, const char* category,
                                       const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustInfoEx_0(TqLogImpl* log, const char* category, const char* format,
                                           ...);
TQSYS_API int* trcheckEx_TqLogCustInfoEx_(TqLogImpl* log, const char* category, const char* format,
                                          ...);
TQSYS_API int32_t trcheck_TqLogCustInfoEx_0(TqLogImpl* log, const char* category,
                                            const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustInfoEx_(TqLogImpl* log, const char* category, const char* format,
                                           ...);
TQSYS_API int* trcheckEx_TqLogCustWarningEx_0(TqLogImpl* log, const char* category,
                                              const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustWarningEx_(TqLogImpl* log, const char* category,
                                             const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustWarningEx_0(TqLogImpl* log, const char* category,
                                               const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustWarningEx_(TqLogImpl* log, const char* category,
                                              const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustErrorEx_0(TqLogImpl* log, const char* category,
                                            const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustErrorEx_(TqLogImpl* log, const char* category, const char* format,
                                           ...);
TQSYS_API int32_t trcheck_TqLogCustErrorEx_0(TqLogImpl* log, const char* category,
                                             const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustErrorEx_(TqLogImpl* log, const char* category,
                                            const char* format, ...);
TQSYS_API int* trcheckEx_TqLogErrorWithCode_0(TqErr code, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogErrorWithCode_(TqErr code, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogErrorWithCode_0(TqErr code, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogErrorWithCode_(TqErr code, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogErrorWithCodeEx_0(TqErr code, const char* category,
                                                const char* format, ...);
TQSYS_API int* trcheckEx_TqLogErrorWithCodeEx_(TqErr code, const char* category, const char* format,
                                               ...);
TQSYS_API int32_t trcheck_TqLogErrorWithCodeEx_0(TqErr code, const char* category,
                                                 const char* format, ...);
TQSYS_API int32_t trcheck_TqLogErrorWithCodeEx_(TqErr code, const char* category,
                                                const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustErrorWithCode_0(TqLogImpl* log, TqErr code, const char* format,
                                                  ...);
TQSYS_API int* trcheckEx_TqLogCustErrorWithCode_(TqLogImpl* log, TqErr code, const char* format,
                                                 ...);
TQSYS_API int32_t trcheck_TqLogCustErrorWithCode_0(TqLogImpl* log, TqErr code, const char* format,
                                                   ...);
TQSYS_API int32_t trcheck_TqLogCustErrorWithCode_(TqLogImpl* log, TqErr code, const char* format,
                                                  ...);
TQSYS_API int* trcheckEx_TqLogCustErrorWithCodeEx_0(TqLogImpl* log, TqErr code,
                                                    const char* category, const char* format, ...);
TQSYS_API int* trcheckEx_TqLogCustErrorWithCodeEx_(TqLogImpl* log, TqErr code, const char* category,
                                                   const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustErrorWithCodeEx_0(TqLogImpl* log, TqErr code,
                                                     const char* category, const char* format, ...);
TQSYS_API int32_t trcheck_TqLogCustErrorWithCodeEx_(TqLogImpl* log, TqErr code,
                                                    const char* category, const char* format, ...);

/* Gate checks without a line: the trcheckEx_ pair returns the state pointer, the trcheck_ pair
   the state from the INI (1 on, 0 off, -1 bad format text, unknown log or bad trace value).
   Severity 3 is always on. */
TQSYS_API int* trcheckEx_TqLogCustExv_0(TqLogImpl* log, uint32_t severity, const char* category,
                                        const char* format);
TQSYS_API int* trcheckEx_TqLogCustExv_(TqLogImpl* log, uint32_t severity, const char* category,
                                       const char* format);
TQSYS_API int32_t trcheck_TqLogCustExv_0(TqLogImpl* log, uint32_t severity, const char* category,
                                         const char* format);
TQSYS_API int32_t trcheck_TqLogCustExv_(TqLogImpl* log, uint32_t severity, const char* category,
                                        const char* format);

/* Integer keys of a log's trace INI. The write returns 0, TQERR_COMMON_OBJECT_NOT_INITED for an
   unknown log, TQERR_INI_INVALID_INI_HANDLE or the INI's write error; the read returns the value,
   or -1 when missing or not readable. */
TQSYS_API TqErr trwrite_int_TqLogCust(TqLogImpl* log, const char* section, const char* key,
                                      int32_t value);
TQSYS_API int32_t trread_int_TqLogCust(TqLogImpl* log, const char* section, const char* key);

/* Cached gate of one call site: the first call registers it, later calls cost one load of the
   gate's state. TQLOG_GATED(TqLogErrorEx, "mq", "Connect failed;%R", err) is on by default,
   TQLOG_GATED0 off by default. Two threads meeting a new site at once may both register it
   and both write the line. */
#define TQLOG_GATED_SITE_(suffix, fn, ...)                                                     \
  do {                                                                                        \
    static int* tqGateState_;                                                                 \
    int* tqGate_ = __atomic_load_n(&tqGateState_, __ATOMIC_ACQUIRE);                          \
    if (!tqGate_)                                                                             \
      (void)__atomic_exchange_n(&tqGateState_, trcheckEx_##fn##suffix(__VA_ARGS__),           \
                                __ATOMIC_ACQ_REL);                                            \
    else if (__atomic_load_n(tqGate_, __ATOMIC_RELAXED))                                      \
      fn(__VA_ARGS__);                                                                        \
  } while (0)
#define TQLOG_GATED(fn, ...) TQLOG_GATED_SITE_(_, fn, __VA_ARGS__)
#define TQLOG_GATED0(fn, ...) TQLOG_GATED_SITE_(_0, fn, __VA_ARGS__)

#ifdef __cplusplus
} /* extern "C" */
/* The bodies behind the gate checks, exported with C++ linkage. def is the default state. */
TQSYS_API int* trcheckEx_TqLogCustExvDef(NS_TqSysLog::TqLogImpl* log, uint32_t severity,
                                         const char* category, const char* format, uint32_t def);
TQSYS_API int trcheck_TqLogCustExvDef(NS_TqSysLog::TqLogImpl* log, uint32_t severity,
                                      const char* category, const char* format, uint32_t def);
extern "C" {
#endif

/* ===================================================================== Type codes */

/* A type code (TqType) is a lower-case letter, for some letters followed by digits:
     a      one character                  1 byte,  align 1
     bN     N bytes of binary data         N,       align 1
     cN     at most N characters + NUL     N+1,     align 1
     wN     at most N 16-bit units + NUL   2N+2,    align 2
     zN     u32 length + at most N bytes   roundup(N,4)+4, align 4
     dP.S   TqBCDII of precision P, scale S: 2 + (P%256)/2 + (P or S odd), 0 when P%256 == 0;
     sP.S   align 1 (d and s are the same kind of value)
     f      double                         8,       align 4
     i1 i2 i4 i8 / u1 u2 u4 u8             1,2,4,8, align 1,2,4,4
     t      TqTIME                         10,      align 2
   Alignment never exceeds 4: record images are structures packed to 4 on every platform.
   A format string is a run of codes with no separators; N = 0 (no digits) means "no limit"
   to the composer and parser. */
typedef enum TqTypeLetter {
  TQTYPE_CHAR = 'a',
  TQTYPE_BINARY = 'b',
  TQTYPE_STRING = 'c',
  TQTYPE_WSTRING = 'w',
  TQTYPE_BLOB = 'z',
  TQTYPE_DECIMAL = 'd',
  TQTYPE_DECIMAL_S = 's',
  TQTYPE_DOUBLE = 'f',
  TQTYPE_INT = 'i',
  TQTYPE_UINT = 'u',
  TQTYPE_TIME = 't'
} TqTypeLetter;

/* Largest C alignment of any code. */
#define TQTYPE_MAX_ALIGN 4

/* Reads one code at the start of text. consumed receives the characters read (0 at the NUL that
   ends a format); size receives N, P, the integer width, 8 for f, 1 for a, 0 for t; scale receives
   S (0 otherwise). size and scale may be null. TQERR_COMMON_WRONG_ARGUMENTS for a null text or
   consumed, a d/s without digits or with P = 0, i/u not followed by 1, 2, 4 or 8, and any other
   character (blanks included). */
TQSYS_API TqErr TqSysGetNextType(const char* text, size_t* consumed, size_t* size, size_t* scale);
/* C alignment of a code (letter and N); TQERR_DB_INVALID_TYPE for an unknown letter or an i/u width
   other than 1, 2, 4, 8; TQERR_COMMON_WRONG_ARGUMENTS for a null out. */
TQSYS_API TqErr TqSysTypeGetAlign(char letter, size_t size, size_t* align);
/* C size and alignment of a code (letter, N or P, S). For i/u *cSize is set to size before the
   width is checked. TQERR_DB_INVALID_TYPE for an unknown letter or width;
   TQERR_COMMON_WRONG_ARGUMENTS for a null out. */
TQSYS_API TqErr TqSysTypeGetSizeAndAlign(char letter, size_t size, size_t scale, size_t* cSize,
                                         size_t* align);

/* ===================================================================== Typed value text */

/* A value of any field type to text and back. The type is its letter (the first character of
   type counts; see "Type codes"), N (length, width or precision) and S (scale). Values are in
   their C form: c with its NUL, w UTF-16 with its NUL, z the u32 length then the bytes, d/s a
   whole TqBCDII, t the ten bytes of TqTIME.
   Size protocol: *size is the buffer's size in and the text's or value's size out (a text's
   NUL counted); without a buffer the needed size is stored and TQERR_COMMON_REAL_SIZE_RETURNED
   returned; a small buffer gives TQERR_COMMON_BUFFER_TOO_SMALL with the needed size.
   Text forms: a the character; c the string; i/u decimal; f "%.12e"; t "%.7t"
   (2024/03/05 07:08:09.012); d/s the decimal with its own scale; w converted to the ANSI code
   page (UTF-8 in this build: the size asked for covers the converted text, which may exceed
   the UTF-16 byte size); b and z "%#.*Z" (hex pairs separated by blanks: 01 AB FF), or with
   TQTYPETEXT_HEX the pairs without separators (01ABFF). Text widths asked for (NUL included):
   i1 5, i2 7, i4 12, i8 21, u1 4, u2 6, u4 11, u8 21, f 23, t 24, a 2, d/s precision + 3 (a
   longer decimal text, -0.12 of d2.2, is refused with TQERR_COMMON_BUFFER_TOO_SMALL and its real
   size). Errors: TQERR_COMMON_WRONG_ARGUMENTS a null size, value or type, a value size that does
   not fit the type, a decimal of another type word or NaN, text without a number;
   TQERR_COMMON_BAD_STRING a c or w value without NUL in its size; TQERR_COMMON_OVERFLOW a decimal
   that overflows; TQERR_DB_INVALID_TYPE an unknown letter or i/u width;
   TQERR_DB_WRONG_TQTIME_DATA_FORMAT a bad time text. Nothing is
   allocated; any thread may call. */
#define TQTYPETEXT_HEX 1

TQSYS_API TqErr TqTypeToStr(char* text, size_t* size, const char* type, uint32_t n, uint32_t s,
                            const void* value, size_t valueSize, int flags);
/* A null text or "null" (any case) is the null value: *isNull = 1, size 0, and with a buffer
   the type's empty value is written (zero bytes; the zero decimal of N.S; the null time).
   Otherwise *isNull = 0 and the value is read: i/u of N 1, 2, 4 as a signed 32-bit number
   (saturating as strtol) whose low N bytes are stored, except that u4 reads 2147483648 up to
   4294967295 unsigned (saturating there); i8 signed and u8 unsigned 64-bit (saturating);
   f as atof; d/s rounded half up to S decimals; t "year/month/day[ hour[:minute[:second
   [.msec]]]]" with any one character between the parts ("0000..." is the null time); b/z hex
   pairs with TQTYPETEXT_HEX, else one byte per hex digit. isNull may be null. */
TQSYS_API TqErr TqStrToTqType(void* value, size_t* size, int* isNull, const char* type, uint32_t n,
                              uint32_t s, const char* text, int flags);

/* ===================================================================== Binary composer and parser */

/* Binary form of a format string's values: little endian, unaligned, no type tags.
     a, i1/u1 1 byte; i2/u2 2; i4/u4 4; i8/u8 8; f 8 (IEEE 754)
     bN  u32 length, bytes            composer args: const void*, size_t
     cN  u32 strlen+1, chars, NUL     composer arg: const char*
     wN  u32 2*(units+1), units, 0    composer arg: const uint16_t*
     zN  u32 length, bytes            composer arg: pointer to {u32 length, bytes}
     dP.S/sP.S  u16 type word (P<<8|S) then the digit bytes  composer arg: const TqBCDII*
     t   9 bytes "u2u1u1u1u1u1u2"     composer arg: const TqTIME*
   A null pointer of b (size 0), c, w, z is the length word TQ_NULL_LENGTH alone; a null
   TqBCDII composes the zero of the format's type, a null TqTIME nine zero bytes.
   Composer variadic arguments: integers up to 4 bytes as int, 8-byte integers as 64-bit,
   f as double, the rest as pointers (b: pointer, then size_t). */
#define TQ_NULL_LENGTH 0xFFFFFFFFU

/* Caller-owned; data belongs to the library's heap and is freed with TqMsgFreeCompose. */
typedef struct ComposeBuffer {
  uint8_t* data;       /* the composed bytes, null until something was allocated */
  size_t length;       /* bytes composed so far */
  size_t capacity;     /* bytes allocated at data */
  uint8_t measureOnly; /* set: nothing is allocated or written, only length advances */
} ComposeBuffer;

/* Caller-owned view of bytes to parse; the bytes are not owned. */
typedef struct ParseState {
  const uint8_t* data;
  size_t size;
  size_t offset; /* read position; a parse never reads beyond size */
} ParseState;

/* Parse modes: where a b, c, w, z, d, s value goes (other codes always store into the
   variable their argument points to).
     0 AUTO     arg is void**: preset pointer -> as COPY; else alloc callback -> as ALLOC;
                else as POINTER
     1 POINTER  arg is void**: receives a pointer into the parsed bytes (null for null)
     2 COPY     arg is void** holding a destination: value copied there (null: nothing)
     3 ALLOC    arg is void**: receives callback(size) with the value copied (null for null)
     4 INTO     arg is the destination buffer itself
   b takes a second argument, size_t* (may be null), that receives the value's length; z
   values are the whole counted blob. The copy modes (2, 4 and 0 acting as 2) need a length
   in the code (c20, b16 ...): it is the only bound of the caller's buffer, so a code
   without one is refused there with TQERR_COMMON_WRONG_ARGUMENTS. A null value in modes 2 and 4
   (and in mode 0 with a preset pointer) gives TQERR_COMMON_WRONG_ARGUMENTS. Errors:
   TQERR_MSG_BAD_PARSE_BLOCK for bytes missing, a c/w longer than N, a string without its NUL, an
   odd w length or a decimal of another type; TQERR_COMMON_WRONG_ARGUMENTS for a b/z longer than N,
   bad codes or arguments. Values before a failing one stay stored and consumed. */
#define TQPARSE_AUTO 0
#define TQPARSE_POINTER 1
#define TQPARSE_COPY 2
#define TQPARSE_ALLOC 3
#define TQPARSE_INTO 4

typedef void* (*TqParserAllocFn)(size_t size);

TQSYS_API TqErr TqMsgInitCompose(ComposeBuffer* buffer);
/* data and size > 0: a copy of exactly size bytes; else empty. An earlier allocation is not
   freed. */
TQSYS_API TqErr TqMsgInitComposeForAppend(ComposeBuffer* buffer, const void* data, size_t size);
/* Allocates max(size, minCapacity) bytes (TQERR_COMMON_NO_MEMORY on failure) and copies data when
   given; TQERR_COMMON_WRONG_ARGUMENTS for null data with size != 0. */
TQSYS_API TqErr TqMsgInitComposeForAppend2(ComposeBuffer* buffer, const void* data, size_t size,
                                           size_t minCapacity);
TQSYS_API TqErr TqMsgResetCompose(ComposeBuffer* buffer);
/* No data or size 0: length 0; else the buffer holds a copy of data (grown when needed). */
TQSYS_API TqErr TqMsgResetComposeForAppend(ComposeBuffer* buffer, const void* data, size_t size);
/* Frees data and nulls it (length and capacity stay; initialise again before reuse). */
TQSYS_API TqErr TqMsgFreeCompose(ComposeBuffer* buffer);
/* Appends one value per code. On error the values before the failing code stay.
   TQERR_COMMON_WRONG_ARGUMENTS bad code, argument or value longer than N;
   TQERR_COMMON_BUFFER_TOO_LARGE a value of 0xFFFFFFFF bytes or more; TQERR_COMMON_NO_MEMORY no
   memory. */
TQSYS_API TqErr TqMsgCompose(ComposeBuffer* buffer, const char* format, ...);
TQSYS_API TqErr TqMsgVCompose(ComposeBuffer* buffer, const char* format, va_list args);
/* Appends the unread rest of state and moves its offset to its size. */
TQSYS_API TqErr TqMsgComposeFromParser(ComposeBuffer* buffer, ParseState* state);

TQSYS_API TqErr TqMsgInitParse(ParseState* state, const void* data, size_t size);
TQSYS_API TqErr TqMsgResetParse(ParseState* state);
TQSYS_API TqErr TqMsgFreeParse(ParseState* state);
TQSYS_API TqErr TqMsgParseGetCurrentIndex(ParseState* state, size_t* offset);
/* Not checked against size; a later parse from beyond the size fails with
   TQERR_MSG_BAD_PARSE_BLOCK. */
TQSYS_API TqErr TqMsgParseSetCurrentIndex(ParseState* state, size_t offset);
TQSYS_API TqErr TqMsgParse(ParseState* state, TqParserAllocFn alloc, const char* format, ...);
TQSYS_API TqErr TqMsgParseGetPointer(ParseState* state, const char* format, ...);
TQSYS_API TqErr TqMsgParseCopy(ParseState* state, const char* format, ...);
TQSYS_API TqErr TqMsgParseAllocCopy(ParseState* state, TqParserAllocFn alloc, const char* format,
                                    ...);
TQSYS_API TqErr TqMsgVParse(ParseState* state, int mode, TqParserAllocFn alloc, const char* format,
                            va_list args);

/* Parser allocations (mode 3 with TqSysParserMemAlloc) live in the library's heap. */
TQSYS_API void* TqSysParserMemAlloc(size_t size);
TQSYS_API void TqSysParserMemFree(void* block);
TQSYS_API void* TqSysParserMemRealloc(void* block, size_t size);

/* Composer and parser objects. IRc: slot 0 deleting destructor, AddRef, Release (atomic
   count, starts at 1, each returns the new count). C programs see opaque handles. */
#ifdef __cplusplus
extern "C++" {
struct IRc {
  virtual ~IRc() {}
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
};

struct ITqSysComposer : IRc {
  virtual TqErr SetOption(uint32_t option) = 0;
  virtual TqErr Compose(const char* format, va_list args) = 0;
  /* Overwrites from index (below the composed size, else TQERR_COMMON_WRONG_ARGUMENTS); the size
     becomes the larger of the old size and the new end. */
  virtual TqErr ComposeAtIndex(size_t index, const char* format, va_list args) = 0;
  virtual TqErr GetBuffer(void** data) = 0;
  virtual TqErr GetSize(size_t* size) = 0;
  virtual TqErr Reset() = 0;
};

struct ITqSysParser : IRc {
  virtual TqErr SetOption(uint32_t option) = 0;
  virtual TqErr Init(const void* data, size_t size) = 0;
  virtual TqErr Reset() = 0;
  virtual TqErr Parse(const char* format, va_list args) = 0;
  virtual TqErr GetIndex(size_t* offset) = 0;
};
}
#else
typedef struct ITqSysComposer ITqSysComposer;
typedef struct ITqSysParser ITqSysParser;
#endif

/* The binary implementations (the parser parses in mode 4). Always 0; *out is null when the
   object could not be allocated. Freed with TqSysFreeComposer / TqSysFreeParser. */
TQSYS_API TqErr TqSysCreateBinaryComposer(ITqSysComposer** out);
TQSYS_API TqErr TqSysCreateBinaryParser(ITqSysParser** out);
/* Generic calls on any implementation; they check nothing. */
TQSYS_API TqErr TqSysCompose(ITqSysComposer* composer, const char* format, ...);
TQSYS_API TqErr TqSysComposeAtIndex(ITqSysComposer* composer, size_t index, const char* format,
                                    ...);
TQSYS_API TqErr TqSysComposeGetBuffer(ITqSysComposer* composer, void** data);
TQSYS_API TqErr TqSysComposeGetSize(ITqSysComposer* composer, size_t* size);
TQSYS_API TqErr TqSysResetComposer(ITqSysComposer* composer);
TQSYS_API TqErr TqSysFreeComposer(ITqSysComposer* composer);
TQSYS_API TqErr TqSysInitParser(ITqSysParser* parser, const void* data, size_t size);
TQSYS_API TqErr TqSysParse(ITqSysParser* parser, const char* format, ...);
TQSYS_API TqErr TqSysGetIndex(ITqSysParser* parser, size_t* offset);
TQSYS_API TqErr TqSysFreeParser(ITqSysParser* parser);

/* Debug-heap stubs (C++ names): they do nothing; Diff reports no difference (0). */
#ifdef __cplusplus
extern "C++" {
struct _CrtMemState;
TQSYS_API void TqParserMemCheckpoint(_CrtMemState* state);
TQSYS_API int TqParserMemDiff(_CrtMemState* diff, const _CrtMemState* oldState,
                              const _CrtMemState* newState);
TQSYS_API void TqParserMemDump(const _CrtMemState* state);
TQSYS_API void TqMsgMemCheckpoint(_CrtMemState* state);
TQSYS_API int TqMsgMemDiff(_CrtMemState* diff, const _CrtMemState* oldState,
                           const _CrtMemState* newState);
TQSYS_API void TqMsgMemDump(const _CrtMemState* state);
}
#endif

/* ===================================================================== Schemes */

/* A scheme (TqDBScheme) names a set of tables and views (TqDBTableScheme items: kind 1 table, 2
   view, 0 a recordset layout or a copy), each with its fields (TqDBField), indexes (TqDBIndex),
   primary key, primary table and custom key/value attributes, plus a u32 life number. Every object
   is reference counted (IRc); a handle an export hands out carries one reference, released with the
   matching Free call. Built objects are read-only except the life number (atomic) and the custom
   fields (TqSchemeSetCustomField, not synchronised with readers). Names hold at most 63 characters,
   field sources 64, default values 128. Copy-out of texts (names, sources, defaults, SQL texts):
   the needed size (length + 1) is always stored; 0 when a buffer of that size was given, else
   TQERR_COMMON_BUFFER_TOO_SMALL (also without buffer). Copy-out of blocks and custom fields:
   TQERR_COMMON_REAL_SIZE_RETURNED without buffer, TQERR_COMMON_BUFFER_TOO_SMALL for a small one. */
#ifdef __cplusplus
namespace NS_TqSysScheme {
class TqDBScheme;
struct TqDBTableScheme;
class TqDBField;
struct TqDBIndex;
}
typedef NS_TqSysScheme::TqDBScheme TqDBScheme;
typedef NS_TqSysScheme::TqDBTableScheme TqDBTableScheme;
typedef NS_TqSysScheme::TqDBField TqDBField;
typedef NS_TqSysScheme::TqDBIndex TqDBIndex;
struct TqDBConnection; /* the DB library's connection */
#else
typedef struct TqDBScheme TqDBScheme;
typedef struct TqDBTableScheme TqDBTableScheme;
typedef struct TqDBField TqDBField;
typedef struct TqDBIndex TqDBIndex;
typedef struct TqDBConnection TqDBConnection;
#endif

/* Item kinds of the item calls. */
typedef int32_t SchemeItemKind;
#define TQSCHEME_ITEMS_ALL 0
#define TQSCHEME_ITEMS_TABLES 1
#define TQSCHEME_ITEMS_VIEWS 2

typedef struct FieldInfo {
  uint32_t index; /* position in the table's fields */
  char name[64];
  char type[64]; /* type text: letter, size, ".scale" for d and s (c20, i4, d16.5, t) */
  uint32_t size;
  int32_t scale;
} FieldInfo;

typedef struct IndexFieldInfo {
  char name[64];
  int32_t desc; /* 1 descending, 0 ascending */
} IndexFieldInfo;

/* Item walk: a non-zero result stops the walk and becomes its result. */
typedef TqErr (*TqSchemeItemEnumProc)(TqDBTableScheme* item, void* user);

/* Building (loaders and the DB library's rebuild of stored schemes). The creators return a new
   object (one reference) or null when memory runs out; a name over 63 characters leaves the name
   (and the primary table) empty. IntAddTextCbk applies one key=value line of a table section
   (field, index, primary_key, primary_table, or a custom key) to the table scheme given as context;
   its signature serves as a section-walk callback. IntAddTable appends an item of kind 1 or 2
   (TQERR_DB_WRONG_ITEM_TYPE for another kind) and takes a reference. IntCheckScheme:
   TQERR_DB_EMPTY_SCHEME without items, TQERR_DB_WRONG_DB_SCHEME when an item has no field or an
   index names a field the item lacks (after an error line), else 0. */
TQSYS_API TqDBScheme* IntCreateScheme(const char* name);
TQSYS_API TqDBTableScheme* IntCreateTableScheme(const char* name, int32_t kind);
TQSYS_API TqErr IntAddTextCbk(const char* section, const char* key, const char* value,
                              void* tableScheme);
TQSYS_API TqErr IntAddTable(TqDBScheme* scheme, TqDBTableScheme* table);
TQSYS_API TqErr IntCheckScheme(TqDBScheme* scheme);

/* References. The Free calls accept null and always return 0. MakeNewPtr stores the object (adding
   a reference when not null) into *slot; TQERR_COMMON_WRONG_ARGUMENTS for a null slot. */
TQSYS_API TqErr TqSchemeFreeScheme(TqDBScheme* scheme);
TQSYS_API TqErr TqSchemeFreeTableScheme(TqDBTableScheme* table);
TQSYS_API TqErr TqSchemeFreeIndex(TqDBIndex* index);
TQSYS_API TqErr TqDBMakeNewPtrScheme(TqDBScheme* scheme, TqDBScheme** slot);
TQSYS_API TqErr TqDBMakeNewPtrTableScheme(TqDBTableScheme* table, TqDBTableScheme** slot);

/* Copies. A scheme copy shares its item objects with the original (name, life number and lists
   copied); a table scheme copy shares the field and index objects, copies names, key, field-name
   map and custom fields, and has kind 0. TQERR_COMMON_WRONG_ARGUMENTS null argument,
   TQERR_COMMON_NO_MEMORY no memory. */
TQSYS_API TqErr TqSchemeCopyScheme(TqDBScheme* scheme, TqDBScheme** out);
TQSYS_API TqErr TqSchemeCopySchemeWithNewLifeNum(TqDBScheme* scheme, TqDBScheme** out,
                                                 uint32_t lifeNum);
TQSYS_API TqErr TqSchemeCopyTableScheme(TqDBTableScheme* table, TqDBTableScheme** out);

/* Scheme getters; a null scheme gives TQERR_COMMON_WRONG_ARGUMENTS. Items handed out carry a
   reference. A kind above 2 gives TQERR_DB_NO_SUCH_ITEM (TQERR_COMMON_WRONG_ARGUMENTS for
   GetItemByName). Unknown names: TQERR_DB_NO_SUCH_ITEM (kind 0), TQERR_DB_NO_SUCH_TABLE (tables),
   TQERR_DB_NO_SUCH_VIEW (views). Positions beyond the kind's count:
   TQERR_COMMON_WRONG_ARGUMENTS. */
TQSYS_API TqErr TqSchemeGetSchemeName(TqDBScheme* scheme, char* buffer, size_t* size);
TQSYS_API TqErr TqSchemeGetLifeNum(TqDBScheme* scheme, uint32_t* lifeNum);
TQSYS_API TqErr TqSchemeSetLifeNum(TqDBScheme* scheme, uint32_t lifeNum);
TQSYS_API TqErr TqSchemeGetItemCount(TqDBScheme* scheme, size_t* count, SchemeItemKind kind);
TQSYS_API TqErr TqSchemeGetItemByIndex(TqDBScheme* scheme, size_t position,
                                       TqDBTableScheme** out, SchemeItemKind kind);
TQSYS_API TqErr TqSchemeGetItemByName(TqDBScheme* scheme, const char* name,
                                      TqDBTableScheme** out, SchemeItemKind kind);
/* The callback gets the items without an added reference. TQERR_COMMON_WRONG_ARGUMENTS for a null
   callback. */
TQSYS_API TqErr TqSchemeEnumItemsFromScheme(TqDBScheme* scheme, TqSchemeItemEnumProc proc,
                                            void* user, SchemeItemKind kind);
TQSYS_API TqErr TqSchemeGetTableCount(TqDBScheme* scheme, size_t* count);
TQSYS_API TqErr TqSchemeGetTableByIndex(TqDBScheme* scheme, size_t position,
                                        TqDBTableScheme** out);
TQSYS_API TqErr TqSchemeGetTableByName(TqDBScheme* scheme, const char* name,
                                       TqDBTableScheme** out);
TQSYS_API TqErr TqSchemeEnumTablesFromScheme(TqDBScheme* scheme, TqSchemeItemEnumProc proc,
                                             void* user);

/* Table scheme getters; null handles and outputs give TQERR_COMMON_WRONG_ARGUMENTS, field positions
   beyond the count TQERR_COMMON_WRONG_ARGUMENTS, index positions TQERR_DB_NO_SUCH_INDEX, unknown
   field names and custom keys TQERR_DB_NO_SUCH_FIELD. */
TQSYS_API TqErr TqSchemeGetTableName(TqDBTableScheme* table, char* buffer, size_t* size);
TQSYS_API TqErr TqSchemeGetPrimaryTableName(TqDBTableScheme* table, char* buffer, size_t* size);
/* Position of the primary-key field; 0 (and 0) when the table has no primary key. */
TQSYS_API TqErr TqSchemeGetPrimaryKey(TqDBTableScheme* table, size_t* position);
TQSYS_API TqErr TqSchemeGetFieldCount(TqDBTableScheme* table, size_t* count);
/* Names are looked up byte-wise; of two fields with one name the later one is found. */
TQSYS_API TqErr TqSchemeGetFieldIndexByName(TqDBTableScheme* table, const char* name,
                                            size_t* position);
TQSYS_API TqErr TqSchemeGetFieldInfoByIndex(TqDBTableScheme* table, size_t position,
                                            FieldInfo* info);
TQSYS_API TqErr TqSchemeGetFieldInfoByName(TqDBTableScheme* table, const char* name,
                                           FieldInfo* info);
/* Bytes of a value of the field's type (see "Type codes": c20 21, z10 16, d16.5 11, t 10). */
TQSYS_API TqErr TqSchemeGetFieldMaxSizeByIndex(TqDBTableScheme* table, size_t position,
                                               size_t* size);
TQSYS_API TqErr TqSchemeGetTypeSizeInfo(TqDBTableScheme* table, size_t position, uint32_t* size,
                                        int32_t* scale, char* letter);
/* "table.field", or with quoted non-zero "\"table\".\"field\"" (SQL identifiers: an embedded
   '"' is doubled). */
TQSYS_API TqErr TqSchemeGetFieldSource(TqDBTableScheme* table, size_t position, char* buffer,
                                       size_t* size, int32_t quoted);
TQSYS_API TqErr TqSchemeGetFieldDefValueByIndex(TqDBTableScheme* table, size_t position,
                                                char* buffer, size_t* size);
TQSYS_API TqErr TqSchemeGetFieldDefValueByName(TqDBTableScheme* table, const char* name,
                                               char* buffer, size_t* size);
TQSYS_API TqErr TqSchemeGetIndexCount(TqDBTableScheme* table, size_t* count);
TQSYS_API TqErr TqSchemeGetIndexByIndex(TqDBTableScheme* table, size_t position,
                                        TqDBIndex** out);
/* The first entry of the key (keys may repeat). Set replaces that entry's value or adds one. */
TQSYS_API TqErr TqSchemeGetCustomField(TqDBTableScheme* table, const char* key, char* buffer,
                                       size_t* size);
TQSYS_API TqErr TqSchemeSetCustomField(TqDBTableScheme* table, const char* key,
                                       const char* value);

/* Index getters. */
TQSYS_API TqErr TqSchemeGetIndexName(TqDBIndex* index, char* buffer, size_t* size);
TQSYS_API TqErr TqSchemeGetIndexTableName(TqDBIndex* index, char* buffer, size_t* size);
/* 1 unique, 0 not. */
TQSYS_API TqErr TqSchemeGetIndexInfo(TqDBIndex* index, uint32_t* unique);
TQSYS_API TqErr TqSchemeGetIndexFieldCount(TqDBIndex* index, size_t* count);
TQSYS_API TqErr TqSchemeGetIndexFieldInfo(TqDBIndex* index, size_t position,
                                          IndexFieldInfo* info);

/* INI form. Scheme S is section "dbscheme:S" with keys "table" and "view" (any case) naming
   the items in order and "lifenumber" (exactly so); each item is section
   "<key as written>:S:<name>" with lines
     field=name,type[,source_table.source_field[,default]]   ("..." quotes of a default removed)
     index=name[,unique],field[,desc|asc],...
     primary_key=field   primary_table=table   any other key: a custom field.
   The loaders store a checked scheme with one reference into *out, or nothing on failure
   (TQERR_DB_EMPTY_SCHEME no items, TQERR_DB_WRONG_DB_SCHEME a bad item, the line parsers' codes,
   the INI access's errors). */
TQSYS_API TqErr TqSchemeCreateSchemeFromIni(TqDBScheme** out, const char* schemeName);
TQSYS_API TqErr TqSchemeCreateSchemeFromIni2(TqDBScheme** out, const char* iniPath,
                                             const char* schemeName);
TQSYS_API TqErr TqSchemeCreateSchemeFromIni3(TqDBScheme** out, CIniImpl* ini,
                                             const char* schemeName);

/* The compiled-in form of an INI file: sections end with a null name, pairs with a null key;
   section names are matched without regard to case. The loader gets a pointer to a location
   holding the address of the first section. */
typedef struct SchemeTextPair {
  const char* key;
  const char* value;
} SchemeTextPair;
typedef struct SchemeTextSection {
  const char* name;
  const SchemeTextPair* pairs;
} SchemeTextSection;
TQSYS_API TqErr TqSchemeCreateSchemeFromStruct(TqDBScheme** out,
                                               const SchemeTextSection* const* sections,
                                               const char* schemeName);

/* A recordset layout (kind 0, no scheme) from the lines of one section; TQERR_DB_WRONG_DB_SCHEME
   without fields. */
TQSYS_API TqErr TqSchemeCreateRecordsetSchemeFromIni(const char* section, TqDBTableScheme** out);
TQSYS_API TqErr TqSchemeCreateRecordsetSchemeFromIni2(const char* iniPath, const char* section,
                                                      TqDBTableScheme** out);
/* Writes "lifenumber" into "dbscheme:<scheme name>"; the scheme itself is not changed. */
TQSYS_API TqErr TqSchemeSetLifeNumToIni(TqDBScheme* scheme, uint32_t lifeNum);
TQSYS_API TqErr TqSchemeSetLifeNumToIni2(const char* iniPath, TqDBScheme* scheme,
                                         uint32_t lifeNum);

/* Scheme block: the binary form (versions 4 and 5). Writer flags: */
#define TQSCHEME_BLOCK_ALL_TABLES 1 /* every item written as a table */
#define TQSCHEME_BLOCK_V5 2         /* version 5: with the custom fields */
#define TQSCHEME_BLOCK_REPL 4       /* replication form: the first two indexes of each item */
TQSYS_API TqErr TqSchemeSaveSchemeToBlock2(TqDBScheme* scheme, void* buffer, size_t* size,
                                           uint32_t flags);
TQSYS_API TqErr TqSchemeSaveSchemeToBlock(TqDBScheme* scheme, void* buffer, size_t* size);
/* *out is nulled first and receives the (unchecked) scheme only on success; a malformed block gives
   its parse error, TQERR_COMMON_BUFFER_TOO_SMALL, TQERR_DB_WRONG_ITEM_TYPE or
   TQERR_DB_WRONG_DB_SCHEME. */
TQSYS_API TqErr TqSchemeCreateSchemeFromBlock(const void* block, size_t size, TqDBScheme** out);
/* The scheme through a replication-form block round trip; TQERR_DB_WRONG_ITEM_TYPE when an item has
   fewer than two indexes. */
TQSYS_API TqErr TqSchemeCreateReplScheme(TqDBScheme* scheme, TqDBScheme** out);

/* SQL texts (copy-out of texts; TQERR_COMMON_WRONG_ARGUMENTS for a null size). Names are written in
   double quotes with an embedded '"' doubled. With a connection, CREATE TABLE asks it for each
   column type (its error is returned after an error line). The last argument of the delete and
   select texts is not used. */
TQSYS_API TqErr TqDBGetTableCreationSQL(TqDBTableScheme* table, char* buffer, size_t* size,
                                        TqDBConnection* connection);
TQSYS_API TqErr TqDBGetTableDeleteSQL(TqDBTableScheme* table, char* buffer, size_t* size,
                                      TqDBConnection* connection);
TQSYS_API TqErr TqDBGetRecordsetCreationSQL(TqDBTableScheme* table, char* buffer, size_t* size,
                                            TqDBConnection* connection);
/* The schemes of the scheme-storage tables: version 1 (id u4, name c64, section c64, key c64, value
   c1024) and version 2 (name c64, value b65535), one table. TQERR_COMMON_WRONG_ARGUMENTS for a null
   out or scheme name. */
TQSYS_API TqErr TqSchemeGetSchemeScheme(TqDBScheme** out, const char* schemeName,
                                        const char* tableName);
TQSYS_API TqErr TqSchemeGetSchemeSchemeV2(TqDBScheme** out, const char* schemeName,
                                          const char* tableName);
/* Walks the scheme as rows of its INI form (ordering numbers from 10 in steps of 10); the
   texts are valid during the call only. The first non-zero callback result is returned. */
typedef TqErr (*TqSchemeRowProc)(uintptr_t user, uint32_t id, const char* section,
                                 const char* key, const char* value);
TQSYS_API TqErr CbkSaveToDb(TqDBScheme* scheme, uintptr_t user, TqSchemeRowProc proc);

/* Comparison: 1 equal, 0 not (two null schemes are equal). Flags: */
#define TQSCHEME_EQ_INDEXES 1      /* compare indexes */
#define TQSCHEME_EQ_NO_LIFENUM 2   /* ignore the life number */
#define TQSCHEME_EQ_CUSTOM 4       /* compare custom fields */
#define TQSCHEME_EQ_ALL 8          /* indexes and custom fields */
TQSYS_API int32_t TqSchemeEqualSchemesEx(TqDBScheme* a, TqDBScheme* b, uint32_t flags);
TQSYS_API int32_t TqSchemeEqualSchemes(TqDBScheme* a, TqDBScheme* b);

/* Info lines of category "Scheme": the live-object counters, a whole scheme, one item. */
TQSYS_API void CheckOpenedSchemeHandles(void);
TQSYS_API void DumpScheme(TqDBScheme* scheme);
TQSYS_API void DumpTableScheme(TqDBTableScheme* table);

#ifdef __cplusplus
} /* extern "C" */
/* 1 when every client item has a server item of its name holding its fields (name, type,
   size, scale); *out (optional) then receives the matching part of the server scheme, in the
   client's field order. 0 when not, 2 for a null server scheme. C++ linkage. */
TQSYS_API int TqDBIsSchemeSubset(TqDBScheme* server, TqDBScheme* client, TqDBScheme** out);
extern "C" {
#endif

/* ===================================================================== Scheme URLs */

/* The MQ client's connection handle: 1 for the first handle, then 2, 3 ...; never reused while
   the library stays loaded. It is also the connection id that factories, LLMsg handlers and
   the statistics engine receive. */
typedef uintptr_t TQMQ_CONN_HANDLE;

/* A scheme URL names where a scheme lives:
     name                       the process INI
     |FILE|<ini path>|name      that INI file (an empty path: the process INI)
     |MQ|<service>|name         the schema repository registered under the service name
   FILE and MQ in any case; the location is cut to 260 characters, the name to 64. A malformed
   URL gives TQERR_DB_INVALID_SCHEME_URL (TQERR_COMMON_WRONG_ARGUMENTS for none). A repository reply
   with error_code 1 gives TQERR_DB_EMPTY_SCHEME, any other failure code
   TQERR_COMMON_INTERNAL_ERROR; no answer in time TQERR_MQ_TIMEOUT. */
/* Completion of an asynchronous load: the result, the scheme (owned by the callback, freed
   with TqSchemeFreeScheme; it may come with a non-zero result when it failed its check) or
   null, and the user pointer. */
typedef void (*TqSchemeUrlCallback)(TqErr result, TqDBScheme* scheme, void* user);

/* Loads synchronously; a repository URL needs a connection and a timeout in ms (else
   TQERR_COMMON_WRONG_ARGUMENTS). reserved is not used. *out may hold the scheme also when it failed
   its check. */
TQSYS_API TqErr TqSchemeCreateSchemeFromUrl(TqDBScheme** out, const char* url,
                                            TQMQ_CONN_HANDLE conn, uint32_t timeoutMs,
                                            uint32_t reserved);
/* 0 when the callback has run (INI URLs, before the call returns; a repository URL whose service
   does not resolve or whose request cannot be built) or will run (on the thread where the MQ client
   hands over replies). Without calling it: the URL's error, TQERR_COMMON_WRONG_ARGUMENTS for a null
   callback or a repository URL without connection or timeout, or the send's error. */
TQSYS_API TqErr TqSchemeCreateSchemeFromUrlAsync(const char* url, TQMQ_CONN_HANDLE conn,
                                                 uint32_t timeoutMs, uint32_t reserved,
                                                 TqSchemeUrlCallback callback, void* user);
/* Writes the life number where an INI URL points; TQERR_COMMON_NOT_SUPPORTED for a repository URL,
   TQERR_COMMON_WRONG_ARGUMENTS for a null scheme. */
TQSYS_API TqErr TqSchemeSetLifeNumToLocalUrl(const char* url, TqDBScheme* scheme,
                                             uint32_t lifeNum);

/* ===================================================================== Records */

/* A record is one row laid out by a table scheme: one value per field, each with a null flag.
   TqDBRecord is the record interface of every kind of record (the in-memory record below, the
   DB drivers' records and recordsets, the replication client's rows); the TqRecord* calls work
   on any of them through its slots, whose order is a binary contract and never changes.
   Field values travel in their C form (see "Type codes"): c the characters and NUL, w the
   16-bit units and NUL, z the u32 length then the bytes, d/s the TqBCDII image, t the ten
   bytes of TqTIME. A record is used by one thread at a time; only its count is atomic.

   Reading a field: the index must be below the field count (TQERR_DB_NO_SUCH_FIELD) and the
   field set (TQERR_DB_FIELD_NOT_SET). A null field reports *isNull 1, size 0, and writes the
   type's empty value when a buffer is given. A c value's size is strlen + 1, other values the
   size last written. No buffer: TQERR_COMMON_REAL_SIZE_RETURNED with the size; a small buffer:
   TQERR_COMMON_BUFFER_TOO_SMALL with the size. Writing: data required
   (TQERR_COMMON_WRONG_ARGUMENTS); a value longer than the field's C size gives
   TQERR_COMMON_BUFFER_TOO_LARGE; a shorter one is zero-filled to the C
   size. A failed write leaves the field as it was. Names are looked up in the record's scheme
   (TQERR_DB_NO_SUCH_FIELD when absent). */
#ifdef __cplusplus
extern "C++" {
struct TqDBRecord : IRc {
  virtual TqErr GetFieldsCount(size_t* count) = 0;
  /* For records without a scheme: the caller states the type (type text, size, scale). */
  virtual TqErr GetFieldByIndexWithoutScheme(uint32_t index, void* buffer, size_t* size,
                                             int* isNull, const char* type, uint32_t typeSize,
                                             uint32_t scale) = 0;
  virtual TqErr GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) = 0;
  virtual TqErr GetField(const char* name, void* buffer, size_t* size, int* isNull) = 0;
  virtual TqErr SetField(const char* name, const void* data, size_t size) = 0;
  virtual TqErr SetFieldByIndex(uint32_t index, const void* data, size_t size) = 0;
  virtual TqErr SetFieldNull(const char* name) = 0;
  virtual TqErr SetFieldNullByIndex(uint32_t index) = 0;
  virtual TqErr CopyToStruct(void* image, size_t* size) = 0;
  virtual TqErr CopyFromStruct(const void* image, size_t size) = 0;
  /* A new reference to the record's table scheme. */
  virtual TqErr GetScheme(TqDBTableScheme** out) = 0;
  /* Database operations (drivers' records; the in-memory record answers
     TQERR_DB_NOT_SUPPORTED_BY_DRIVER). */
  virtual TqErr Insert() = 0;
  virtual TqErr Update() = 0;
  virtual TqErr Delete() = 0;
  virtual TqErr PrepareForUpdate() = 0;
  virtual TqErr PrepareForInsert() = 0;
  virtual TqErr Clear() = 0;
  /* UPDATE of all fields with the fields listed as extra parameters (in list order). */
  virtual TqErr PrepareForUpdateEx(const uint32_t* fields, uint32_t count) = 0;
  /* The image and the null-flag array (one byte per field, 1 = null); each out optional. */
  virtual TqErr GetBuffers(void** image, uint8_t** nullFlags) = 0;
  virtual TqErr IsFieldNullByIndex(uint32_t index, int* isNull) = 0;
};
}
#else
typedef struct TqDBRecord TqDBRecord;
#endif

/* In-memory records keep the row as the C structure image of the scheme (fields in scheme order,
   each at the next multiple of its alignment, the size rounded up to the largest alignment), so a
   row moves to and from a program's structure in one copy. CreateInMemoryEx: fieldPointers
   (optional, one per field) receives each field's address in the image; imageSize (optional)
   receives the image size. With an external image (the caller's, never freed by the record)
   imageSize must hold exactly the image size (TQERR_COMMON_BUFFER_SIZES_MISMATCH) and every field
   counts as set from the image's bytes; without one the record owns its image and every field
   starts unset. TQERR_DB_EMPTY_SCHEME for a scheme without fields, TQERR_DB_INVALID_TYPE for a bad
   field type, TQERR_COMMON_NO_MEMORY no memory. */
TQSYS_API TqErr TqRecordCreateInMemoryEx(TqDBRecord** out, TqDBTableScheme* table,
                                         void** fieldPointers, size_t* imageSize,
                                         void* externalImage);
TQSYS_API TqErr TqRecordCreateInMemory(TqDBRecord** out, TqDBTableScheme* table);
/* Points an in-memory record at another caller-owned image of exactly the record's image size
   (TQERR_COMMON_BUFFER_SIZES_MISMATCH otherwise); every field becomes set, none null.
   TQERR_COMMON_WRONG_ARGUMENTS for another kind of record. */
TQSYS_API TqErr TqRecordReloadBufferInMemory(TqDBRecord* record, size_t* imageSize, void* image);
/* The image size of a table scheme; TQERR_DB_EMPTY_SCHEME without fields, TQERR_DB_INVALID_TYPE for
   a bad field type. */
TQSYS_API TqErr TqRecordGetStructSize(TqDBTableScheme* table, size_t* size);
/* Releases one reference; null is accepted; always 0. */
TQSYS_API TqErr TqRecordFree(TqDBRecord* record);

/* Calls on any record. Setters log their failures, getters theirs except
   TQERR_COMMON_REAL_SIZE_RETURNED (category "TqSysRecord"). */
TQSYS_API TqErr TqRecordGetFieldsCount(TqDBRecord* record, size_t* count);
TQSYS_API TqErr TqRecordGetFieldByIndex(TqDBRecord* record, uint32_t index, void* buffer,
                                        size_t* size);
TQSYS_API TqErr TqRecordGetFieldByIndexEx(TqDBRecord* record, uint32_t index, void* buffer,
                                          size_t* size, int* isNull);
TQSYS_API TqErr TqRecordGetField(TqDBRecord* record, const char* name, void* buffer,
                                 size_t* size);
TQSYS_API TqErr TqRecordGetFieldEx(TqDBRecord* record, const char* name, void* buffer,
                                   size_t* size, int* isNull);
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutScheme(TqDBRecord* record, uint32_t index,
                                                     void* buffer, size_t* size, const char* type,
                                                     uint32_t typeSize, uint32_t scale);
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeEx(TqDBRecord* record, uint32_t index,
                                                       void* buffer, size_t* size, int* isNull,
                                                       const char* type, uint32_t typeSize,
                                                       uint32_t scale);
TQSYS_API TqErr TqRecordSetFieldByIndex(TqDBRecord* record, uint32_t index, const void* data,
                                        size_t size);
TQSYS_API TqErr TqRecordSetField(TqDBRecord* record, const char* name, const void* data,
                                 size_t size);
TQSYS_API TqErr TqRecordSetFieldNullByIndex(TqDBRecord* record, uint32_t index);
TQSYS_API TqErr TqRecordSetFieldNull(TqDBRecord* record, const char* name);
/* TQERR_DB_FIELD_NOT_SET for a field never set. */
TQSYS_API TqErr TqRecordIsFieldNullByIndex(TqDBRecord* record, uint32_t index, int* isNull);
/* The whole image: no image gives TQERR_COMMON_REAL_SIZE_RETURNED with the size; a size other than
   the image size TQERR_COMMON_BUFFER_SIZES_MISMATCH; TQERR_DB_FIELD_NOT_SET until every field is
   set (null fields as their empty values). */
TQSYS_API TqErr TqRecordCopyToStruct(TqDBRecord* record, void* image, size_t* size);
/* Loads the whole image (exactly the image size, else TQERR_COMMON_BUFFER_SIZES_MISMATCH); every
   field set, none null. */
TQSYS_API TqErr TqRecordCopyFromStruct(TqDBRecord* record, const void* image, size_t size);
/* The record's table scheme with a reference (TqSchemeFreeTableScheme). */
TQSYS_API TqErr TqRecordGetSchemeFromRecord(TqDBRecord* record, TqDBTableScheme** out);
/* Zero-fills the image and clears the null flags; an owned image's fields become unset, an
   external image's stay set. */
TQSYS_API TqErr TqRecordClear(TqDBRecord* record);
TQSYS_API TqErr TqRecordGetBuffers(TqDBRecord* record, void** image, uint8_t** nullFlags);
TQSYS_API TqErr TqRecordGetBuffer(TqDBRecord* record, void** image);
/* Source a view, destination one of its tables: each view field whose source table is the
   destination is copied to the destination's field of the source's field name.
   TQERR_DB_WRONG_DB_SCHEME for a field source without a point. */
TQSYS_API TqErr TqRecordCopyRecord(TqDBRecord* destination, TqDBRecord* source);
/* Field n of the source to field n of the destination, for every field of the source. */
TQSYS_API TqErr TqRecordBlindCopyRecord(TqDBRecord* destination, TqDBRecord* source);

/* Typed reads: the value must be exactly the variable's width (TQERR_COMMON_BUFFER_TOO_SMALL when
   it is longer). */
TQSYS_API TqErr TqRecordGetFieldINT8(TqDBRecord* record, const char* name, int8_t* value);
TQSYS_API TqErr TqRecordGetFieldUINT8(TqDBRecord* record, const char* name, uint8_t* value);
TQSYS_API TqErr TqRecordGetFieldINT16(TqDBRecord* record, const char* name, int16_t* value);
TQSYS_API TqErr TqRecordGetFieldUINT16(TqDBRecord* record, const char* name, uint16_t* value);
TQSYS_API TqErr TqRecordGetFieldINT32(TqDBRecord* record, const char* name, int32_t* value);
TQSYS_API TqErr TqRecordGetFieldUINT32(TqDBRecord* record, const char* name, uint32_t* value);
TQSYS_API TqErr TqRecordGetFieldINT64(TqDBRecord* record, const char* name, int64_t* value);
TQSYS_API TqErr TqRecordGetFieldUINT64(TqDBRecord* record, const char* name, uint64_t* value);
TQSYS_API TqErr TqRecordGetFieldTqTIME(TqDBRecord* record, const char* name, TqTIME* value);
TQSYS_API TqErr TqRecordGetFieldByIndexINT8(TqDBRecord* record, uint32_t index, int8_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexUINT8(TqDBRecord* record, uint32_t index, uint8_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexINT16(TqDBRecord* record, uint32_t index, int16_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexUINT16(TqDBRecord* record, uint32_t index,
                                              uint16_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexINT32(TqDBRecord* record, uint32_t index, int32_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexUINT32(TqDBRecord* record, uint32_t index,
                                              uint32_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexINT64(TqDBRecord* record, uint32_t index, int64_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexUINT64(TqDBRecord* record, uint32_t index,
                                              uint64_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexTqTIME(TqDBRecord* record, uint32_t index, TqTIME* value);
/* As by index, stating the type "i1" .. "u8" with the width, or "t". */
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeINT8(TqDBRecord* record, uint32_t index,
                                                         int8_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeUINT8(TqDBRecord* record, uint32_t index,
                                                          uint8_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeINT16(TqDBRecord* record, uint32_t index,
                                                          int16_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeUINT16(TqDBRecord* record, uint32_t index,
                                                           uint16_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeINT32(TqDBRecord* record, uint32_t index,
                                                          int32_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeUINT32(TqDBRecord* record, uint32_t index,
                                                           uint32_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeINT64(TqDBRecord* record, uint32_t index,
                                                          int64_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeUINT64(TqDBRecord* record, uint32_t index,
                                                           uint64_t* value);
TQSYS_API TqErr TqRecordGetFieldByIndexWithoutSchemeTqTIME(TqDBRecord* record, uint32_t index,
                                                           TqTIME* value);

/* Struct composer and parser: ITqSysComposer / ITqSysParser whose output and input is the C
   structure image of a table scheme instead of a byte stream, driven by the generic TqSys* composer
   and parser calls. The n-th code of a format goes to the next field: its letter must be the
   field's (b and z match each other), i/u widths and decimal P.S the field's, and the length of b,
   c, w, z the field's N (the composer also takes no length); else TQERR_COMMON_WRONG_ARGUMENTS, as
   for more codes than fields. The composer's size is the offset of its next field, the image size
   once every field was composed; ComposeAtIndex takes the offset of a field's start. The parser
   needs TqSysInitParser over an image of exactly the scheme's image size
   (TQERR_COMMON_BUFFER_SIZES_MISMATCH otherwise). SetOption answers TQERR_COMMON_WRONG_ARGUMENTS.
   TQERR_DB_EMPTY_SCHEME for a scheme without fields, TQERR_COMMON_NO_MEMORY no memory. */
TQSYS_API TqErr TqSysCreateStructComposer(ITqSysComposer** out, TqDBTableScheme* table);
TQSYS_API TqErr TqSysCreateStructParser(ITqSysParser** out, TqDBTableScheme* table);
/* Composes field index of the record into any composer with the field's type text as the format; a
   null field composes its empty value and reports *isNull 1. TQERR_COMMON_BUFFER_TOO_LARGE for an
   index above 0xFFFFFFFE, TQERR_DB_WRONG_DB_SCHEME for a field type outside the alphabet. */
TQSYS_API TqErr TqSysComposeFieldEx(ITqSysComposer* composer, TqDBRecord* record, size_t index,
                                    int* isNull);
TQSYS_API TqErr TqSysComposeField(ITqSysComposer* composer, TqDBRecord* record, size_t index);
/* Every field in scheme order; stops at the first failure. */
TQSYS_API TqErr TqSysComposeFromRecord(ITqSysComposer* composer, TqDBRecord* record);
/* One value per field from any parser, in scheme order, stored into the record; stops at the first
   failure (fields stored before it stay set). TQERR_DB_WRONG_DB_SCHEME for a type outside the
   alphabet. */
TQSYS_API TqErr TqSysParseToRecord(ITqSysParser* parser, TqDBRecord* record);

/* ===================================================================== Messages */

/* A message: the standard fields "Tq_Type" (i32), "Tq_SendId" (u64), "Tq_ReplyId" (u64), "Tq_From",
   "Tq_To", "Tq_Category" (NUL-terminated strings, stored with their NUL), "Tq_Body" (bytes) and any
   number of named custom fields, kept in the order they were first set. A TqMessage* is an opaque,
   reference-counted handle: every message a function hands out (create, copy, from a block,
   TqMQGetMsg) belongs to the caller, who frees it with TqMsgFreeMessage once per reference. Only
   the reference count is thread-safe: one thread changes a message at a time; several may read a
   message that nobody changes. Pointers handed out into a message stay valid until that field is
   set again or the message is destroyed. A required argument that is null gives
   TQERR_COMMON_WRONG_ARGUMENTS; sizes of 0xFFFFFFFF or more give TQERR_COMMON_BUFFER_TOO_LARGE; a
   missing field (or one that holds null) gives TQERR_MSG_FIELD_NOT_FOUND. */
typedef struct TqMessage TqMessage;

TQSYS_API TqErr TqMsgCreateMessage(TqMessage** msg);
/* Adds a reference; *dup receives the same handle. */
TQSYS_API TqErr TqMsgDuplicateMessageHandle(TqMessage* msg, TqMessage** dup);
/* Drops a reference (null allowed); always 0. */
TQSYS_API TqErr TqMsgFreeMessage(TqMessage* msg);
/* A new, independent message with the same fields (through its message block). */
TQSYS_API TqErr TqMsgCopyMessage(TqMessage** copy, TqMessage* msg);

/* Body. Null data clears the body. */
TQSYS_API TqErr TqMsgSetBody(TqMessage* msg, const void* data, size_t size);
TQSYS_API TqErr TqMsgSetBodyStr(TqMessage* msg, const char* text);
/* Composes the values with the binary composer's format into the body. */
TQSYS_API TqErr TqMsgComposeBody(TqMessage* msg, const char* format, ...);
TQSYS_API TqErr TqMsgComposeBodyV(TqMessage* msg, const char* format, va_list args);
/* Both outputs required; a message without a body gives null and 0. */
TQSYS_API TqErr TqMsgGetBody(TqMessage* msg, const void** data, size_t* size);
TQSYS_API TqErr TqMsgGetBodySize(TqMessage* msg, size_t* size);
/* *size in: the buffer's size; out: the body size. No body: TQERR_COMMON_WRONG_ARGUMENTS; null
   buffer: TQERR_COMMON_REAL_SIZE_RETURNED; a buffer smaller than the body:
   TQERR_COMMON_BUFFER_TOO_SMALL. */
TQSYS_API TqErr TqMsgCopyBody(TqMessage* msg, void* buffer, size_t* size);
/* Parse the body with the binary parser: pointers into the body (mode 1) or copies into the
   arguments (mode 4). A message without a body gives TQERR_COMMON_WRONG_ARGUMENTS. */
TQSYS_API TqErr TqMsgParseBodyGetPointer(TqMessage* msg, const char* format, ...);
TQSYS_API TqErr TqMsgParseBodyCopy(TqMessage* msg, const char* format, ...);
TQSYS_API TqErr TqMsgParseBodyCopyV(TqMessage* msg, const char* format, va_list args);

/* Fields, standard or custom. The fixed fields take exactly their size (4, 8, 8) and non-null data,
   else TQERR_COMMON_WRONG_ARGUMENTS; "Tq_From", "Tq_To" and "Tq_Category" take a NUL-terminated
   string whose size counts the NUL; null data clears a string or body field and gives a custom
   field a null value. */
TQSYS_API TqErr TqMsgSetField(TqMessage* msg, const char* name, const void* data, size_t size);
TQSYS_API TqErr TqMsgSetFieldStr(TqMessage* msg, const char* name, const char* text);
TQSYS_API TqErr TqMsgSetFieldUINT64(TqMessage* msg, const char* name, uint64_t value);
TQSYS_API TqErr TqMsgSetFieldINT64(TqMessage* msg, const char* name, int64_t value);
TQSYS_API TqErr TqMsgSetFieldUINT32(TqMessage* msg, const char* name, uint32_t value);
TQSYS_API TqErr TqMsgSetFieldINT32(TqMessage* msg, const char* name, int32_t value);
TQSYS_API TqErr TqMsgSetFieldUINT16(TqMessage* msg, const char* name, uint16_t value);
TQSYS_API TqErr TqMsgSetFieldINT16(TqMessage* msg, const char* name, int16_t value);
TQSYS_API TqErr TqMsgSetFieldUINT8(TqMessage* msg, const char* name, uint8_t value);
TQSYS_API TqErr TqMsgSetFieldINT8(TqMessage* msg, const char* name, int8_t value);
/* A pointer to the value inside the message and its size (strings: strlen + 1); both outputs
   optional. */
TQSYS_API TqErr TqMsgGetBinaryField(TqMessage* msg, const char* name, const void** data,
                                    size_t* size);
/* *size in: the buffer's size; out: the value's size. A larger value gives
   TQERR_COMMON_BUFFER_TOO_SMALL and leaves *size unchanged. */
TQSYS_API TqErr TqMsgCopyField(TqMessage* msg, const char* name, void* buffer, size_t* size);
/* Typed copies take a field no wider than the variable and copy only its bytes; a wider field gives
   TQERR_COMMON_BUFFER_TOO_SMALL. */
TQSYS_API TqErr TqMsgCopyFieldUINT64(TqMessage* msg, const char* name, uint64_t* value);
TQSYS_API TqErr TqMsgCopyFieldINT64(TqMessage* msg, const char* name, int64_t* value);
TQSYS_API TqErr TqMsgCopyFieldUINT32(TqMessage* msg, const char* name, uint32_t* value);
TQSYS_API TqErr TqMsgCopyFieldINT32(TqMessage* msg, const char* name, int32_t* value);
TQSYS_API TqErr TqMsgCopyFieldUINT16(TqMessage* msg, const char* name, uint16_t* value);
TQSYS_API TqErr TqMsgCopyFieldINT16(TqMessage* msg, const char* name, int16_t* value);
TQSYS_API TqErr TqMsgCopyFieldUINT8(TqMessage* msg, const char* name, uint8_t* value);
TQSYS_API TqErr TqMsgCopyFieldINT8(TqMessage* msg, const char* name, int8_t* value);

/* Message blocks ("ZORK", version 1): the byte form of a message on every link and in storage.
   Every read is bounded by the size given: an element outside it gives TQERR_MSG_BAD_PARSE_BLOCK, a
   wrong signature or version TQERR_MSG_BAD_MESSAGE_SIGNATURE. */
TQSYS_API TqErr TqMsgGetMessageBlockSize(TqMessage* msg, size_t* size);
/* A block larger than the buffer gives TQERR_COMMON_BUFFER_TOO_SMALL and writes nothing. */
TQSYS_API TqErr TqMsgSaveMessageToBlock(TqMessage* msg, void* buffer, size_t size);
/* Append the block (WithLength: a u32 block size first) to a compose buffer, whatever its
   measure-only flag says. */
TQSYS_API TqErr TqMsgSaveMessageToComposer(ComposeBuffer* buffer, TqMessage* msg);
TQSYS_API TqErr TqMsgSaveMessageToComposerWithLength(ComposeBuffer* buffer, TqMessage* msg);
/* A new message from the block at the start of the bytes; *consumed (optional) receives the
   block's size. Bytes after the block are not looked at. */
TQSYS_API TqErr TqMsgCreateMessageFromBlock(const void* block, size_t size, TqMessage** msg,
                                            size_t* consumed);
/* Reads the block at the parse state's offset and advances the offset past it. */
TQSYS_API TqErr TqMsgCreateMessageFromParser(ParseState* state, TqMessage** msg);
/* In-place reads: the pointers point into the block (null for a null element); they allocate
   nothing. Every output is optional; body and bodySize are filled only when both are given. */
TQSYS_API TqErr TqMsgGetStandartFieldsFromBlock(const void* block, size_t size, int32_t* type,
                                                uint64_t* sendId, uint64_t* replyId,
                                                const char** from, const char** to,
                                                const char** category, const void** body,
                                                size_t* bodySize);
TQSYS_API TqErr TqMsgGetBinaryFieldFromBlock(const void* block, size_t size, const char* name,
                                             const void** data, size_t* dataSize);
/* *bufferSize in: the buffer's size; out: the field's size. A larger field gives
   TQERR_COMMON_BUFFER_TOO_SMALL. */
TQSYS_API TqErr TqMsgCopyFieldFromBlock(const void* block, size_t size, const char* name,
                                        void* buffer, size_t* bufferSize);
TQSYS_API TqErr TqMsgCopyFieldFromBlockUINT64(const void* block, size_t size, const char* name,
                                              uint64_t* value);
TQSYS_API TqErr TqMsgCopyFieldFromBlockINT64(const void* block, size_t size, const char* name,
                                             int64_t* value);
TQSYS_API TqErr TqMsgCopyFieldFromBlockUINT32(const void* block, size_t size, const char* name,
                                              uint32_t* value);
TQSYS_API TqErr TqMsgCopyFieldFromBlockINT32(const void* block, size_t size, const char* name,
                                             int32_t* value);
TQSYS_API TqErr TqMsgCopyFieldFromBlockUINT16(const void* block, size_t size, const char* name,
                                              uint16_t* value);
TQSYS_API TqErr TqMsgCopyFieldFromBlockINT16(const void* block, size_t size, const char* name,
                                             int16_t* value);
TQSYS_API TqErr TqMsgCopyFieldFromBlockUINT8(const void* block, size_t size, const char* name,
                                             uint8_t* value);
TQSYS_API TqErr TqMsgCopyFieldFromBlockINT8(const void* block, size_t size, const char* name,
                                            int8_t* value);
/* Patches a standard field in place; only "Tq_SendId" (8 bytes; other sizes
   TQERR_COMMON_WRONG_ARGUMENTS) is supported, any other name gives TQERR_COMMON_NOT_SUPPORTED. The
   caller needs exclusive access to the block. */
TQSYS_API TqErr TqMsgSetStandartFieldToBlock(void* block, size_t size, const char* name,
                                             const void* value, size_t valueSize);

/* ===================================================================== Local queue */

/* LRPCQ: a channel of two shared-memory rings (one per direction) between two processes of the same
   user on one machine. A client creates the channel's objects and asks a named server to open them
   (TqLRPCQConnect); the server side gets its channel from TqLRPCQListen. Both sides then write
   packets in batches and read them in place. Sizes and timeouts are u32, timeouts in milliseconds,
   0 = do not wait, 0xFFFFFFFF = no limit. Locks: a channel has a write lock and a read lock
   (recursive), so one thread may write while another reads; a waiting call holds its side's lock.
   Disconnect and Free take both. Everything a peer writes into the shared memory is checked against
   the mapping; a bad offset, size or marker gives TQERR_LRPCQ_CORRUPTED and closes the channel. */
#ifdef __cplusplus
namespace NS_TqSys { class LrpcqChannel; class LrpcqServer; }
namespace platform { struct NamedEvent; }
typedef NS_TqSys::LrpcqChannel LrpcqChannel;
typedef NS_TqSys::LrpcqServer LrpcqServer;
/* A wait handle: one of the channel's events, owned by the channel and valid until it is
   disconnected. Wait on it with the platform layer's waitForEvents, alone or together with
   other descriptors; never close it. */
typedef platform::NamedEvent* LrpcqWaitHandle;
#else
typedef struct LrpcqChannel LrpcqChannel;
typedef struct LrpcqServer LrpcqServer;
typedef struct LrpcqWaitHandle_* LrpcqWaitHandle;
#endif

/* A new unconnected channel; buffer size 0xA00000 (each ring's mapping, header included). */
TQSYS_API TqErr TqLRPCQCreate(LrpcqChannel** channel);
/* Disconnects (under both locks) and frees; 0. */
TQSYS_API TqErr TqLRPCQFree(LrpcqChannel* channel);
   /* Buffer size for the next TqLRPCQConnect: 1024 .. 0x7FFFFFFF, else
   TQERR_COMMON_WRONG_ARGUMENTS. */
TQSYS_API TqErr TqLRPCQSetBufferSize(LrpcqChannel* channel, uint32_t size);
/* Marks both rings closed, sets the closed event and releases everything; 0, also when
   unconnected. The channel may connect again afterwards. */
TQSYS_API TqErr TqLRPCQDisconnect(LrpcqChannel* channel);

/* Batches. StartWriting opens one (TQERR_LRPCQ_WRITE_ALREADY when one is open); Write appends a
   packet to it, or, with no batch open, writes and publishes one packet at once, waiting up to
   timeout for room (TQERR_LRPCQ_TIMEOUT when none came, TQERR_COMMON_OVERFLOW when the packet can
   never fit, TQERR_LRPCQ_PEER_NOT_ALIVE when the peer stopped reading for the peer-alive time);
   size 0 writes nothing. FinishWriting publishes the batch and wakes the reader; CancelWriting
   drops it. */
TQSYS_API TqErr TqLRPCQStartWriting(LrpcqChannel* channel);
TQSYS_API TqErr TqLRPCQWrite(LrpcqChannel* channel, const void* data, uint32_t size,
                             uint32_t timeout);
TQSYS_API TqErr TqLRPCQFinishWriting(LrpcqChannel* channel);
TQSYS_API TqErr TqLRPCQCancelWriting(LrpcqChannel* channel);
/* While on is nonzero the reader sets the write wait handle after every packet it releases. */
TQSYS_API TqErr TqLRPCQWriterNeedReadEventSignal(LrpcqChannel* channel, int on);

/* The next packet, in place: *data points into the shared mapping and stays valid until
   TqLRPCQFinishReading, which releases it (the peer may overwrite the bytes while they are read:
   copy what must not change). Reading again without a release returns the same packet.
   TQERR_LRPCQ_CLOSED once the peer closed and every published packet was read; TQERR_LRPCQ_TIMEOUT
   no packet in time. */
TQSYS_API TqErr TqLRPCQRead(LrpcqChannel* channel, const void** data, uint32_t* size,
                            uint32_t timeout);
TQSYS_API TqErr TqLRPCQFinishReading(LrpcqChannel* channel);
/* Reads the next packet into buffer (*size bytes of room) and releases it. A packet larger than
   *size stays unread: *size is set to its size and the result is
   TQERR_COMMON_REAL_SIZE_RETURNED. */
TQSYS_API TqErr TqLRPCQReadBuffer(LrpcqChannel* channel, void* buffer, uint32_t* size,
                                  uint32_t timeout);

/* Wait handles: data came (read), room came (write), the channel was closed by either side. */
TQSYS_API TqErr TqLRPCQGetReadWaitHandle(LrpcqChannel* channel, LrpcqWaitHandle* handle);
TQSYS_API TqErr TqLRPCQGetWriteWaitHandle(LrpcqChannel* channel, LrpcqWaitHandle* handle);
TQSYS_API TqErr TqLRPCQGetClosedWaitHandle(LrpcqChannel* channel, LrpcqWaitHandle* handle);
/* On a channel that TqLRPCQListen opened: the process id of the client that asked for it, as
   the kernel reported the writer of the request (a client cannot give another process's id);
   0 on a client's channel and on an unconnected one. */
TQSYS_API TqErr TqLRPCQGetPeerProcessId(LrpcqChannel* channel, uint32_t* pid);
/* Writes fail with TQERR_LRPCQ_PEER_NOT_ALIVE when published data has waited unread for ms; 0 turns
   it off. */
TQSYS_API TqErr TqLRPCQSetPeerAliveTimeout(LrpcqChannel* channel, uint32_t ms);

/* Client side: creates the channel's objects and asks the server serverName to open them, waiting
   up to timeout (TQERR_LRPCQ_TIMEOUT). TQERR_LRPCQ_NO_SERVER when no such server exists,
   TQERR_LRPCQ_ALREADY_CONNECTED when the channel is connected already. Server names are letters,
   digits, '_', '-' and '.' (at most 80); any other name finds no server. */
TQSYS_API TqErr TqLRPCQConnect(LrpcqChannel* channel, const char* serverName, uint32_t timeout);
/* Connects first (connectTimeout) when the channel is not connected, then writes as
   TqLRPCQWrite; a failed write leaves the channel disconnected. */
TQSYS_API TqErr TqLRPCQWriteAndConnectIfNeeded(LrpcqChannel* channel, const void* data,
                                               uint32_t size, uint32_t timeout,
                                               const char* serverName, uint32_t connectTimeout);

/* Server side. One thread listens per server. TqLRPCQListen waits up to timeout for one connect
   request (TQERR_LRPCQ_TIMEOUT when none came) and opens its channel into *channel, which the
   caller sets to null first: a refused request leaves it null and returns 0, so a listening loop
   simply goes on. The caller frees the channels it gets. */
TQSYS_API TqErr TqLRPCQCreateServer(const char* name, LrpcqServer** server);
TQSYS_API TqErr TqLRPCQFreeServer(LrpcqServer* server);
/* Copies the name with its NUL; TQERR_COMMON_BUFFER_TOO_SMALL when length is below the name's
   length + 1. */
TQSYS_API TqErr TqLRPCQGetServerName(LrpcqServer* server, char* buffer, uint32_t length);
TQSYS_API TqErr TqLRPCQListen(LrpcqServer* server, LrpcqChannel** channel, uint32_t timeout);

/* ===================================================================== Statistics */

/* The process's statistics registry. A publisher registers a module (a named group; several modules
   may share a name when their owners differ) and announces statistics in it: values in the
   publisher's own memory, read whenever a query lists them, or functors run on demand. Queries
   (category "Tq_MQ_STAT", e.g. "GET MODULES", "GET STATS <module> [<stat>]") arrive through the MQ
   client or the router and are answered from the registry. Handles: a StatModule* stays valid until
   TqMQStatUnregisterModule, a StatItem* until it is revoked, purged or its module unregistered. The
   publisher keeps the announced data alive and in place until then, and unregisters each of its
   modules when it shuts down or unloads. Names must not contain '"' (TQERR_MQSTAT_INVALID_NAME).
   Results: TQERR_COMMON_WRONG_ARGUMENTS a missing argument, TQERR_MQSTAT_ALREADY_REGISTERED the
   module of that name and owner exists, TQERR_MQSTAT_NOT_REGISTERED an unknown module handle or a
   type above 15, TQERR_MQSTAT_ALREADY_ANNOUNCED the statistic's name exists in the module,
   TQERR_MQSTAT_NOT_ANNOUNCED revoking an empty slot, TQERR_MQSTAT_LAME_STATISTIC a statistic beyond
   the module's or locking one that is not lockable, TQERR_COMMON_BUFFER_TOO_LARGE a size above
   0xFFFFFFFE, TQERR_COMMON_NO_MEMORY no memory; a failed call changes nothing. Any thread; a
   publisher must not call the registry while it holds a statistic's lock. */
typedef struct StatModule StatModule;
typedef struct StatItem StatItem;

/* Statistic types: the value's size in bytes and how a query shows it. */
#define TQSTAT_TYPE_NONE 0       /* size 0: nothing */
#define TQSTAT_TYPE_CHAR 1       /* 1: the byte as a character */
#define TQSTAT_TYPE_UCHAR 2      /* 1: the byte as a character */
#define TQSTAT_TYPE_UINT16 3     /* 2: unsigned decimal */
#define TQSTAT_TYPE_INT16 4      /* 2: signed decimal */
#define TQSTAT_TYPE_UINT32 5     /* 4: unsigned decimal */
#define TQSTAT_TYPE_INT32 6      /* 4: signed decimal */
#define TQSTAT_TYPE_UINT64 7     /* 8: unsigned decimal */
#define TQSTAT_TYPE_INT64 8      /* 8: signed decimal */
#define TQSTAT_TYPE_WORD 9       /* 2: unsigned decimal */
#define TQSTAT_TYPE_BYTES 10     /* size given: bytes below 0x20 as '.', others as they are */
#define TQSTAT_TYPE_STRING 11    /* size given: a NUL-terminated text, read within the size */
#define TQSTAT_TYPE_STRING_PTR 12 /* pointer: data is a char* variable holding the text */
#define TQSTAT_TYPE_TIME 13      /* 10: a TqTIME, date and time with milliseconds */
#define TQSTAT_TYPE_FUNCTOR 14   /* the text of the functor's Invoke, "NULL" for none */
#define TQSTAT_TYPE_ACTION 15    /* as 14, but only when a query names it; "***" in lists */

/* A statistic computed on demand. Invoke returns a new NUL-terminated text (or null), which
   the registry hands back to FreeResult. The registry keeps one reference while the
   statistic is announced. Invoke runs on the querying thread inside the registry's lock. */
#ifdef __cplusplus
extern "C++" {
struct IStatFunctor : IRc {
  virtual char* Invoke() = 0;
  virtual void FreeResult(char* text) = 0;
};
}
#else
typedef struct IStatFunctor IStatFunctor;
#endif

/* owner non-null (shown in replies as a pointer), name non-empty. */
TQSYS_API TqErr TqMQStatRegisterModule(const void* owner, const char* name, StatModule** module);
/* Purges the module's statistics, then removes it. */
TQSYS_API TqErr TqMQStatUnregisterModule(StatModule* module);
/* data: the publisher's memory (non-null); size counts only for types 10 and 11; lockable 1
   gives the statistic a lock of its own (any other value: none). stat may be null. */
TQSYS_API TqErr TqMQStatAnnounceStatisticForUserData(StatModule* module, const char* name,
                                                     uint32_t type, const void* data,
                                                     size_t size, int32_t lockable,
                                                     StatItem** stat);
/* Type 15 when hidden is 1, else 14. */
TQSYS_API TqErr TqMQStatAnnounceFunctor(StatModule* module, const char* name,
                                        IStatFunctor* functor, int32_t lockable, int32_t hidden,
                                        StatItem** stat);
/* A publisher that changes a value made of several fields holds the statistic's lock
   meanwhile; queries render a lockable statistic under the same lock. */
TQSYS_API TqErr TqMQStatLockStatisticData(StatModule* module, StatItem* stat);
TQSYS_API TqErr TqMQStatUnlockStatisticData(StatModule* module, StatItem* stat);
TQSYS_API TqErr TqMQStatRevokeStatisticData(StatModule* module, StatItem* stat);
/* Revokes every statistic of the module; the module stays registered. */
TQSYS_API TqErr TqMQStatPurgeStatistics(StatModule* module);
/* Registers the binary that contains the address binary (its module handle, or any address inside
   it) as a module "BinaryModule" with the statistics "Name" (its file path) and "Version"
   (FileVersion and SpecialBuild of its version note). *owner receives binary and *name
   "BinaryModule". The two buffers (sizes with the NUL) hold the values and must live until the
   module is unregistered. TQERR_NOT_OK when the path or the version note cannot be had (the module
   then stays registered without statistics), TQERR_COMMON_BUFFER_TOO_SMALL when the path is longer
   than 259 characters, else the result of announcing "Version". */
TQSYS_API TqErr TqMQStatSetBinaryModuleVersion(const void* binary, const void** owner,
                                               const char** name, StatModule** module,
                                               char* version, int32_t versionSize, char* path,
                                               int32_t pathSize);
/* A received request of category "Tq_MQ_STAT": answered with a reply posted on the connection when
   the requester's node is an administrator of the router or the router's own node. 1: answered,
   valid query; 0: not a statistics request (or a null argument), or an invalid query that was
   answered; TQERR_MQ_ACCESS_DENY: refused, no reply; the error of reading "Tq_From". */
TQSYS_API TqErr TqMQStatProcessMsg(TQMQ_CONN_HANDLE conn, TqMessage* msg);
/* 1 when the block's category is "Tq_MQ_STAT" (it is then processed as above, failures not
   reported); 0 otherwise. */
TQSYS_API TqErr TqMQStatProcessMsgFromBlock(TQMQ_CONN_HANDLE conn, const void* block,
                                            uint32_t size);

/* ===================================================================== MQ client */

/* A program reaches its router through a connection object made from a connection string:
   KEY=VALUE pairs separated by ';' or ',', without quoting. Keys (case-insensitive): APPNAME
   (required), PORT (TCP) or LRPCQ_PORT (local queue), HOST, THREAD_POLICY ("LOCK" or
   "NOLOCK"), CONNFACTORY (a registered factory; "DEFAULT" is the built-in one), BUFSZ,
   TIMEOUT, TCP_NODELAY, LOCALTIMEOUT, PASSWORD, MSG_TIMEOUT (TCP: milliseconds within which
   an incoming LLMsg whose first byte has arrived must be complete, default 5000; else the
   call answers TQERR_MQ_SOCK_ERROR and the connection is marked failed). The first pair of a key
   counts. An IMQConnection is the reference-counted object behind a connection (IRc); C code sees
   it opaque. */

#ifdef __cplusplus
namespace NS_TqSys { namespace NS_TqMQ { class IMQConnection; } }
typedef NS_TqSys::NS_TqMQ::IMQConnection IMQConnection;
#else
typedef struct IMQConnection IMQConnection;
#endif

/* Makes the connection object for a string naming CONNFACTORY=<name>. connId is the
   connection's handle value; *out receives the new object with one reference, which must
   answer GetVersion with 1. Called with the client lock held: it must not call the TqMQ API. */
typedef TqErr (*MQConnectionFactory)(uint64_t connId, const char* connStr, IMQConnection** out);
/* Receives the raw body of an application LLMsg (types 0x12000..0x12FFF) on the
   thread of a receive call, with no connection lock held; the body is valid during the call only.
   The result is ignored. */
typedef TqErr (*LLMsgHandler)(uint64_t connId, const void* body, uint32_t size);
/* Receives the reply of an asynchronous send, or a message of category "Tq_System", type 0
   whose Tq_ReplyId is the SendId when the request failed (reply may be null when even that
   could not be built). The message belongs to the library. */
typedef void (*AsyncReplyCallback)(TqMessage* reply, void* user);

/* Factory registry: names are compared exactly (case-sensitive). TQERR_COMMON_WRONG_ARGUMENTS for a
   null argument; TQERR_COMMON_ALREADY_DEFINED for a name already registered or equal to "DEFAULT"
   in any case. Unregistering a name that is not registered returns 0. Any thread. */
TQSYS_API TqErr TqMQRegisterConnectionFactory(const char* name, MQConnectionFactory factory);
TQSYS_API TqErr TqMQUnRegisterConnectionFactory(const char* name);

/* Start and stop are counted: the first TqMQStartup starts the client (TQERR_MQ_ALREADY_INITIALIZED
   when it already runs, TQERR_MQ_WINSOCK_INIT when the sockets cannot start; a failed first start
   stays counted and later calls return 0 until TqMQCleanup brought the count back to 0), the
   TqMQCleanup that brings the count to 0 disconnects and frees every handle. Any thread. */
TQSYS_API TqErr TqMQStartup(void);
TQSYS_API void TqMQCleanup(void);

/* Every call below that takes a handle answers TQERR_MQ_INVALID_CONN_HANDLE for an unknown handle
   (0 is never a handle) and TQERR_MQ_NOT_CONNECTED_YET for a handle that was never connected,
   unless its comment says otherwise. Calls on different handles run in parallel; calls on one
   handle are serialised by its connection (over TCP each call holds the connection for its whole
   duration, waits included). While a TqMQGetMsgFromMultiple owns a connection, its own calls answer
   TQERR_MQ_CONNECTION_BUSY. */

/* *out receives a new handle without connection. TQERR_COMMON_WRONG_ARGUMENTS null out;
   TQERR_MQ_NOT_INITIALIZED_YET before TqMQStartup. */
TQSYS_API TqErr TqMQCreateConnection(TQMQ_CONN_HANDLE* out);
/* Disconnects and releases the handle's connection; the handle is invalid afterwards. */
TQSYS_API TqErr TqMQFreeConnection(TQMQ_CONN_HANDLE conn);

/* Connects over TCP with the string APPNAME=appName;PORT=port[;HOST=host][;PASSWORD=password] (host
   "127.0.0.1" when null or empty). fatal (may be null) is set to 1 for failures that a retry cannot
   cure. TQERR_MQ_ALREADY_CONNECTED when the handle is connected (a handle that is not may be
   connected again, also over another transport); the transport's errors (TQERR_MQ_SOCK_MAKEADDR
   unknown host; TQERR_MQ_SOCK_ERROR refused, the socket's pending error once the connect has
   started; TQERR_MQ_SOCK_CONNECT a connect that fails at once; TQERR_MQ_TIMEOUT no answer in time);
   the router's refusal code as it came. */
TQSYS_API TqErr TqMQConnect(TQMQ_CONN_HANDLE conn, const char* appName, uint16_t port,
                            uint32_t timeoutMs, const char* host, const char* password,
                            int* fatal);
/* Connects with a connection string (see above); a TIMEOUT key in it is not read. */
TQSYS_API TqErr TqMQConnectEx(TQMQ_CONN_HANDLE conn, const char* connStr, uint32_t timeoutMs,
                              int* fatal);
/* As TqMQConnectEx, with the timeout taken from the string's TIMEOUT (default 3000 ms); after
   connecting, a nonzero TCP_NODELAY sets option 1 and a nonzero LOCALTIMEOUT the local
   timeout (a failure of these is returned; the connection stays connected). */
TQSYS_API TqErr TqMQConnectEx2(TQMQ_CONN_HANDLE conn, const char* connStr, int* fatal);
/* A handle never connected gives 0. */
TQSYS_API TqErr TqMQDisconnect(TQMQ_CONN_HANDLE conn);

TQSYS_API TqErr TqMQLogin(TQMQ_CONN_HANDLE conn, const char* text, int* loginId);
TQSYS_API TqErr TqMQLogout(TQMQ_CONN_HANDLE conn);

/* Sending. The connection sets Tq_From to its own address (node '.' application) in each message it
   sends. Operations wait up to the local timeout (30000 ms unless set) for the router's result:
   TQERR_MQ_TIMEOUT then, and the connection answers TQERR_MQ_INVALID_CONNECTION from then on until
   it is disconnected and connected again. */
TQSYS_API TqErr TqMQPostMsg(TQMQ_CONN_HANDLE conn, TqMessage* msg);
/* results[i] receives each message's result; TQERR_MQ_NOT_ALL_POSTED when some failed. */
TQSYS_API TqErr TqMQPostMultipleMsgs(TQMQ_CONN_HANDLE conn, TqMessage** msgs, uint32_t count,
                                     uint32_t* results);
/* The SendId is stored in msg as Tq_SendId. The callback (may be null) runs inside a later
   receive call on this connection, with the connection held: it must not call the API on it
   (use TqMQAsyncSendMsgNoLock for that). */
TQSYS_API TqErr TqMQAsyncSendMsg(TQMQ_CONN_HANDLE conn, TqMessage* msg, uint32_t replyTimeoutMs,
                                 AsyncReplyCallback callback, void* user);
/* As TqMQAsyncSendMsg, but the callback runs after the receive call has left the connection,
   with a copy of the reply, so it may call the API on the same connection. */
TQSYS_API TqErr TqMQAsyncSendMsgNoLock(TQMQ_CONN_HANDLE conn, TqMessage* msg,
                                       uint32_t replyTimeoutMs, AsyncReplyCallback callback,
                                       void* user);
/* Sends a request and waits for its reply (the router enforces replyTimeoutMs). *reply is the
   reply (Tq_ReplyId = the request's Tq_SendId), or, when the request failed or timed out, a
   message of category "Tq_System", Tq_Type 0, Tq_From "<node>.router"; both with result 0.
   The caller frees *reply with TqMsgFreeMessage. */
TQSYS_API TqErr TqMQSendMsg(TQMQ_CONN_HANDLE conn, TqMessage* msg, TqMessage** reply,
                            uint32_t replyTimeoutMs);
/* Answers a received request: Tq_ReplyId = its Tq_SendId (TQERR_MQ_ORIGMSG_NOT_SEND when it has
   none), Tq_To = its Tq_From (TQERR_MQ_ORIGMSG_BAD_ADDR_FROM when empty). */
TQSYS_API TqErr TqMQPostReplyMsg(TQMQ_CONN_HANDLE conn, TqMessage* request, TqMessage* reply);

/* Receiving. *out receives the next message for the application (the caller frees it), or null with
   result 0 when the call ended on something the library consumed (a reply taken by an asynchronous
   callback, an application LLMsg handed to its handler). TQERR_MQ_TIMEOUT when nothing came within
   timeoutMs (0: poll). Peek leaves the message queued: the next get returns it again (TCP
   connections only; others answer TQERR_COMMON_NOT_IMPLEMENTED). */
TQSYS_API TqErr TqMQGetMsg(TQMQ_CONN_HANDLE conn, TqMessage** out, uint32_t timeoutMs);
TQSYS_API TqErr TqMQPeekMsg(TQMQ_CONN_HANDLE conn, TqMessage** out, uint32_t timeoutMs);
/* Waits on up to 64 TCP connections at once. *count: in, the number of handles; out, the position
   of the connection that ended the wait (with a message or its error), or SIZE_MAX when the time
   ran out (TQERR_MQ_TIMEOUT). TQERR_COMMON_WRONG_ARGUMENTS for no handles or more than 64; an
   unknown or never connected handle gives TQERR_MQ_INVALID_CONN_HANDLE / TQERR_MQ_NOT_CONNECTED_YET
   with *count at its position; a connection owned by another such wait answers
   TQERR_MQ_CONNECTION_BUSY; a local-queue connection TQERR_COMMON_NOT_IMPLEMENTED; a socket error
   TQERR_MQ_SOCK_ERROR. */
TQSYS_API TqErr TqMQGetMsgFromMultiple(size_t* count, const TQMQ_CONN_HANDLE* conns,
                                       TqMessage** out, uint32_t timeoutMs);
TQSYS_API TqErr TqMQPeekMsgFromMultiple(size_t* count, const TQMQ_CONN_HANDLE* conns,
                                        TqMessage** out, uint32_t timeoutMs);

/* How long operations wait for the router's result. */
TQSYS_API TqErr TqMQSetLocalTimeout(TQMQ_CONN_HANDLE conn, uint32_t timeoutMs);
/* *status: 1 not connected (also for a handle never connected, result 0); else 2, + 4 when the
   connection failed, + 8 while a multi-connection wait owns it, ORed with the router state bits
   (TQERR_MQSTAT_ALREADY_REGISTERED .. 0x100000) of the last router status.
   TQERR_COMMON_WRONG_ARGUMENTS for a null status. */
TQSYS_API TqErr TqMQGetStatus(TQMQ_CONN_HANDLE conn, uint32_t* status);
/* The id of the last login / the login id of the last router status; 0 for a handle never
   connected. TQERR_COMMON_WRONG_ARGUMENTS for a null id. */
TQSYS_API TqErr TqMQGetLastLoginId(TQMQ_CONN_HANDLE conn, uint32_t* id);
TQSYS_API TqErr TqMQGetStateLoginId(TQMQ_CONN_HANDLE conn, uint32_t* id);
/* Copy-out of the router's node name / the application name: *size (with the NUL) is always set;
   TQERR_COMMON_REAL_SIZE_RETURNED without buffer, TQERR_COMMON_BUFFER_TOO_SMALL for a smaller
   one. */
TQSYS_API TqErr TqMQGetNodeName(TQMQ_CONN_HANDLE conn, char* buffer, size_t* size);
TQSYS_API TqErr TqMQGetAppName(TQMQ_CONN_HANDLE conn, char* buffer, size_t* size);
/* Option bit 0: TCP no-delay; other bits TQERR_COMMON_WRONG_ARGUMENTS. TQERR_MQ_INVALID_CONNECTION
   when the connection is not usable. */
TQSYS_API TqErr TqMQSetOpt(TQMQ_CONN_HANDLE conn, uint32_t options);
/* 0 with *options 0 for a handle never connected. */
TQSYS_API TqErr TqMQGetOpt(TQMQ_CONN_HANDLE conn, uint32_t* options);

/* Service directory. Register sends the flag reduced to 0 or 1, Register2 its low byte. */
TQSYS_API TqErr TqMQServiceRegister(TQMQ_CONN_HANDLE conn, const char* service, int flag);
TQSYS_API TqErr TqMQServiceRegister2(TQMQ_CONN_HANDLE conn, const char* service, int flag);
TQSYS_API TqErr TqMQServiceUnregister(TQMQ_CONN_HANDLE conn, const char* service);
/* The address of the service, excluding the count addresses given (null or empty ones are skipped);
   copy-out as above, TQERR_COMMON_WRONG_ARGUMENTS for *size below 2. */
TQSYS_API TqErr TqMQServiceResolve(TQMQ_CONN_HANDLE conn, const char* service, char* buffer,
                                   size_t* size, const char** excludes, uint32_t count);
/* 1 when the router lists appName (or "*") as an administrator, else 0 (also for an unknown
   or never connected handle). Not a TqErr. */
TQSYS_API int TqMQIsAdmin(const char* appName, TQMQ_CONN_HANDLE conn);
/* Whether time-sync notices are handed to the application. */
TQSYS_API TqErr TqMQRegisterTimeSync(TQMQ_CONN_HANDLE conn);
TQSYS_API TqErr TqMQUnRegisterTimeSync(TQMQ_CONN_HANDLE conn);
/* The handler of one application LLMsg type (0x12000..0x12FFF, else TQERR_CONN_LL_INVALID_SYS_TYPE)
   for every connection, present and future; null removes it. */
TQSYS_API TqErr TqMQRegisterLLMsgHandler(uint32_t type, LLMsgHandler handler);
/* *out receives the connection object with one added reference, which the caller releases.
   TQERR_COMMON_WRONG_ARGUMENTS null out; TQERR_MQ_INVALID_CONN_HANDLE unknown handle;
   TQERR_MQ_NOT_CONNECTED_YET (and *out null) never connected. */
TQSYS_API TqErr TqMQGetIMQConnectionInterface(TQMQ_CONN_HANDLE conn, IMQConnection** out);

/* Addresses: node name, '.', application name. Copy-out: *size (with the NUL) is always set;
   TQERR_COMMON_REAL_SIZE_RETURNED without buffer, TQERR_COMMON_BUFFER_TOO_SMALL for a smaller one;
   TQERR_COMMON_WRONG_ARGUMENTS for a null address, name or size. The node part of an address
   without '.' is the whole text; its application part is empty with *size 0 and result 0. */
TQSYS_API TqErr TqMQGetNodeNameFromAddr(const char* address, char* buffer, size_t* size);
TQSYS_API TqErr TqMQGetAppNameFromAddr(const char* address, char* buffer, size_t* size);
TQSYS_API TqErr TqMQAddrCompose(const char* node, const char* app, char* buffer, size_t* size);

#ifdef __cplusplus
}
#endif

#endif /* TQSYS_H */
