#include "core/mq/stat_query.h"

namespace NS_TqSys::NS_Stat {

namespace {

// The statistics engine's view of the library's MQ connections: the TqMQ API.
class CMqStatClient final : public IStatClient {
 public:
  bool IsAdmin(TQMQ_CONN_HANDLE conn, const char* node) override {
    return TqMQIsAdmin(node, conn) != 0;
  }
  TqErr GetNodeName(TQMQ_CONN_HANDLE conn, char* buffer, size_t* size) override {
    return TqMQGetNodeName(conn, buffer, size);
  }
  TqErr PostReply(TQMQ_CONN_HANDLE conn, TqMessage* request, TqMessage* reply) override {
    return TqMQPostReplyMsg(conn, request, reply);
  }
};

}  // namespace

IStatClient& mqStatClient() {
  static CMqStatClient client;
  return client;
}

}  // namespace NS_TqSys::NS_Stat
