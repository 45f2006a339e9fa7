#include "core/mq/stat_query.h"

namespace NS_TqSys::NS_Stat {

namespace {

// The statistics engine's view of the library's MQ connections.
class CMqStatClient final : public IStatClient {
 public:
  bool IsAdmin(TQMQ_CONN_HANDLE conn, const char* node) override {
    (void)conn;
    (void)node;
    return false;
  }
  TqErr GetNodeName(TQMQ_CONN_HANDLE conn, char* buffer, size_t* size) override {
    (void)conn;
    (void)buffer;
    (void)size;
    return TQERR_MQ_INVALID_CONN_HANDLE;
  }
  TqErr PostReply(TQMQ_CONN_HANDLE conn, TqMessage* request, TqMessage* reply) override {
    (void)conn;
    (void)request;
    (void)reply;
    return TQERR_MQ_INVALID_CONN_HANDLE;
  }
};

}  // namespace

IStatClient& mqStatClient() {
  static CMqStatClient client;
  return client;
}

}  // namespace NS_TqSys::NS_Stat
