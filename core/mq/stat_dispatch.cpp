#include "core/mq/stat_dispatch.h"

namespace NS_TqSys::NS_TqMQ {

// The statistics engine answers on the connection itself (stat_query.h); a refused or invalid
// query counts as not answered.
bool dispatchStatQuery(uint64_t connId, TqMessage* query) {
  return TqMQStatProcessMsg(static_cast<TQMQ_CONN_HANDLE>(connId), query) == 1;
}

}  // namespace NS_TqSys::NS_TqMQ
