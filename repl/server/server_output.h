// The output of a server object: the post buffer of its MQ messages and its fast-link writes,
// behind the sink of the server-to-client writers (repl/shared/repl_s2c_writer.h).
//
// Post buffer: the messages for channels below protocol 12, each with the channel it is for, in
// the order they were made. DATA waits here until its channel's snapshot pass stops or ends, or
// until the end of an online posting (FlushAll); every other message is added and its channel's
// messages are sent at once (Flush), so a channel's messages always leave in order.
//
// Fast link: one record a write, with the server's LRPCQ channel (fast_link.h). A write that
// finds no room at once is logged "LRPCQ timeout detected" and tried once more with a wait of
// kRetryMs; a failure comes back as its code, which the writer throws as lrpcq_error.
//
// Used under the library lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "TqSys.h"
#include "repl/server/fast_link.h"
#include "repl/shared/repl_s2c_writer.h"

namespace nm_TqReplServer {

class ServerOutput final : public nm_TqReplShared::IReplServerSink {
 public:
  static constexpr uint32_t kRetryMs = 1000;
  // A batch of FlushAll is closed once its messages exceed this many bytes.
  static constexpr size_t kBatchBytes = 1048576;

  explicit ServerOutput(FastLink* fastLink) : fastLink_(fastLink), writer_(this) {}
  ~ServerOutput() override;
  ServerOutput(const ServerOutput&) = delete;
  ServerOutput& operator=(const ServerOutput&) = delete;

  void setConnection(TQMQ_CONN_HANDLE conn) { conn_ = conn; }

  TqErr Reply(TqMessage* request, TqMessage* reply) override;
  TqErr Post(uint64_t channel, TqMessage* msg) override;
  TqErr Flush(uint64_t channel) override;
  TqErr FastLinkWrite(const uint8_t* record, size_t size) override;

  // Sends everything in batches and empties the buffer. The channels whose messages were not
  // posted come back with their result (each once), for the caller to drop.
  std::vector<std::pair<uint64_t, TqErr>> FlushAll();
  // Forgets a channel's waiting messages (the channel is being dropped).
  void Discard(uint64_t channel);
  size_t waiting() const { return entries_.size(); }

  nm_TqReplShared::ReplS2CWriter& writer() { return writer_; }
  // The buffer of a record to several destinations (a group's DATA).
  nm_TqReplShared::FastLinkBuffer& groupRecord() { return groupRecord_; }
  // Writes the group record (its end marker already written); throws lrpcq_error.
  void WriteGroupRecord();

 private:
  struct Entry {
    TqMessage* msg;
    uint64_t channel;
  };
  FastLink* fastLink_;
  TQMQ_CONN_HANDLE conn_ = 0;
  std::vector<Entry> entries_;
  nm_TqReplShared::ReplS2CWriter writer_;
  nm_TqReplShared::FastLinkBuffer groupRecord_;
  const char* lastWriteText_ = "WriteComposerX";  // of the last failed write
};

}  // namespace nm_TqReplServer
