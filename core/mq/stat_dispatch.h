// Where the MQ client hands the statistics queries (category "Tq_MQ_STAT") that arrive on a
// connection. The statistics engine answers them by posting a reply on the connection.
#pragma once

#include <cstdint>

#include "TqSys.h"

namespace NS_TqSys::NS_TqMQ {

// Answers the query that came on the connection connId. Returns true when the query was
// answered. The caller keeps its reference on the message and releases it afterwards in any
// case; the query never reaches the application.
bool dispatchStatQuery(uint64_t connId, TqMessage* query);

}  // namespace NS_TqSys::NS_TqMQ
