#include "repl/testing/mq_server_stand_in.h"

#include <chrono>
#include <cstring>

#include "common/bytes.h"
#include "common/wire/repl_protocol.h"

namespace tqrepltest {

MqServerStandIn::MqServerStandIn(const std::string& connection, const std::string& app,
                                 const std::string& service, TqDBScheme* scheme,
                                 uint32_t version, uint32_t compression)
    : server_(new ReplServerStandIn(this, scheme, version, compression)), service_(service) {
  // Each step runs only after the previous one succeeded, so status_ ends as the first failing
  // step's code.
  int fatal = 0;
  status_ = TqMQCreateConnection(&conn_);
  if (status_ == 0) status_ = TqMQConnectEx(conn_, connection.c_str(), 5000, &fatal);
  if (status_ == 0) status_ = TqMQServiceRegister(conn_, service.c_str(), 0);
  // Below the fast-link version no LRPCQ channel is made and fastLink_ stays null.
  if (status_ != 0 || version < nm_TqReplWire::kVersionFastLink) return;
  char node[256];
  size_t size = sizeof node;
  status_ = TqMQGetNodeName(conn_, node, &size);
  if (status_ == 0) status_ = TqLRPCQCreate(&fastLink_);
  std::string name = std::string(nm_TqReplWire::kFastLinkChannelPrefix) + node;
  if (status_ == 0) status_ = TqLRPCQConnect(fastLink_, name.c_str(), 5000);
  // The greeting: the application name with its NUL, then the version, as two packets.
  if (status_ == 0) status_ = TqLRPCQWrite(fastLink_, app.c_str(), app.size() + 1, 5000);
  uint8_t word[4];
  tq::storeLE32(word, nm_TqReplWire::kFastLinkGreetingVersion);
  if (status_ == 0) status_ = TqLRPCQWrite(fastLink_, word, sizeof word, 5000);
}

MqServerStandIn::~MqServerStandIn() {
  if (fastLink_) TqLRPCQFree(fastLink_);
  if (conn_) {
    TqMQServiceUnregister(conn_, service_.c_str());
    TqMQFreeConnection(conn_);
  }
}

int MqServerStandIn::pump(uint32_t ms) {
  int handled = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    TqMessage* msg = nullptr;
    // A 20 ms wait that yields nothing goes back to the deadline check.
    if (TqMQGetMsg(conn_, &msg, 20) != 0 || !msg) continue;
    const void* category = nullptr;
    size_t size = 0;
    if (TqMsgGetBinaryField(msg, "Tq_Category", &category, &size) == 0 &&
        size == sizeof nm_TqReplWire::kCategoryC2S &&
        std::memcmp(category, nm_TqReplWire::kCategoryC2S, size) == 0) {
      try {
        // A writer error ends only this request; the message still counts as handled.
        server_->handle(msg);
      } catch (const nm_TqReplShared::tq_common_error&) {
      }
      ++handled;
    }
    // Every message taken is freed, replication or not.
    TqMsgFreeMessage(msg);
  }
  return handled;
}

TqErr MqServerStandIn::Reply(TqMessage* request, TqMessage* reply) {
  return TqMQPostReplyMsg(conn_, request, reply);
}

TqErr MqServerStandIn::Post(uint64_t, TqMessage* msg) {
  TqErr err = TqMQPostMsg(conn_, msg);
  // Freed whatever the result, since the sink owns the reference it was given.
  TqMsgFreeMessage(msg);
  return err;
}

TqErr MqServerStandIn::FastLinkWrite(const uint8_t* record, size_t size) {
  // Below the fast-link version there is no link, and the write fails with this code.
  if (!fastLink_) return TQERR_COMMON_INVALID_OBJECT_STATE;
  return TqLRPCQWrite(fastLink_, record, static_cast<uint32_t>(size), 5000);
}

}  // namespace tqrepltest
