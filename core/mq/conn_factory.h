// Connection factories: the registry of named factories (TqMQRegisterConnectionFactory) and
// the making of a connection object from a connection string (conn_string.h).
//
// The choice: CONNFACTORY naming a registered factory (exact name) lets that factory make the
// object; otherwise ("DEFAULT", any case, or empty) PORT selects the TCP connection and
// LRPCQ_PORT the local-queue connection with the NOLOCK (default) or LOCK policy. The
// transports register their makers for the built-in choice at start-up
// (setBuiltinConnectionMaker); a kind without a maker fails with 0x5 COMMON:NOT_IMPLEMENTED.
//
// Locking: the registry and the built-in makers are guarded by the client lock, which the
// handle table of the TqMQ API shares; factories run with it held.
#pragma once

#include <cstdint>

#include "TqSys.h"
#include "core/mq/mq_connection.h"
#include "core/mq/optional_lock.h"

namespace NS_TqSys::NS_TqMQ {

// The one lock of the MQ client's process-wide tables.
COptionalLock& mqClientLock();

enum class BuiltinConnection { Tcp, LrpcqNoLock, LrpcqLock };
// Makes a built-in connection object with one reference; 0x1 without memory.
using BuiltinConnectionMaker = TqErr (*)(uint64_t connId, IMQConnection** out);
// Installs the maker of one kind (null removes it); returns the previous one.
BuiltinConnectionMaker setBuiltinConnectionMaker(BuiltinConnection kind,
                                                 BuiltinConnectionMaker maker);

// Makes the connection object that the string asks for (the handle's connection id connId).
// 0x2 for a null argument, an unknown factory name, neither or both of PORT and LRPCQ_PORT,
// or a THREAD_POLICY other than LOCK and NOLOCK; a factory's or maker's own error; 0xA when a
// factory's object does not answer GetVersion with 1. *out is set only on success.
TqErr createConnectionFromString(IMQConnection** out, const char* connStr, uint64_t connId);

}  // namespace NS_TqSys::NS_TqMQ
