// The server stand-in (repl_server_stand_in.h) as a program of a real router: an MQ connection
// that registers the datastream's service, answers the client's requests as MQ replies, posts
// its messages for protocol 10, and for protocol 12 writes its messages as fast-link records to
// its router's replica module (LRPCQ server "TqRepl_FastLink_<node>", greeted with the
// application name and the version 12), which delivers them to the client as 0x12001.
//
// The test drives it: pump() receives for a while and hands the client's requests to the
// stand-in. One thread.
#pragma once

#include <memory>
#include <string>

#include "TqSys.h"
#include "repl/testing/repl_server_stand_in.h"

namespace tqrepltest {

class MqServerStandIn final : public nm_TqReplShared::IReplServerSink {
 public:
  // connection: the MQ connection string of the program; app: its application name.
  MqServerStandIn(const std::string& connection, const std::string& app,
                  const std::string& service, TqDBScheme* scheme, uint32_t version,
                  uint32_t compression);
  ~MqServerStandIn() override;

  // 0 once connected, registered and (protocol 12) linked; else the failing step's code.
  TqErr status() const { return status_; }
  ReplServerStandIn& server() { return *server_; }
  // Receives for up to ms, handing every replication request to the stand-in; the number of
  // requests handled.
  int pump(uint32_t ms);

  TqErr Reply(TqMessage* request, TqMessage* reply) override;
  TqErr Post(uint64_t channel, TqMessage* msg) override;
  TqErr Flush(uint64_t) override { return 0; }
  TqErr FastLinkWrite(const uint8_t* record, size_t size) override;

 private:
  TQMQ_CONN_HANDLE conn_ = 0;
  LrpcqChannel* fastLink_ = nullptr;
  std::unique_ptr<ReplServerStandIn> server_;
  std::string service_;
  TqErr status_ = 0;
};

}  // namespace tqrepltest
