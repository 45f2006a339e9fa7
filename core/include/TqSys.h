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

/* ===================================================================== Decimal numbers */

/* Exact decimal: the type word (precision << 8 | scale) followed by the base-100 digit bytes.
   At most 32 digit bytes follow the type (precision 63); shorter values use fewer. */
typedef struct TqBCDII {
  uint16_t type;
  uint8_t digits[32];
} TqBCDII;

/* ===================================================================== Printf engine */

/* ===================================================================== INI access */

/* ===================================================================== Type codes */

/* ===================================================================== Logging */

/* ===================================================================== Binary composer and parser */

/* ===================================================================== Messages */

/* ===================================================================== Local passwords */

#ifdef __cplusplus
}
#endif

#endif /* TQSYS_H */
