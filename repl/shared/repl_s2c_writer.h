// The server-to-client writers: every message a server channel sends, composed once here, as an
// MQ message or, for a protocol-12 channel, as a fast-link record (layouts in
// common/wire/repl_protocol.h). The writers reach the server through a small sink that the
// server implements: answering a request, adding a message to the post buffer, flushing a
// channel's posted messages and writing one fast-link record.
//
// A failing step is logged with its text and thrown: tq_common_error for a message or composer
// call, lrpcq_error for a failed fast-link write. Callers decide whether the channel closes. One
// thread uses a writer and its channel at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "TqSys.h"
#include "common/wire/repl_protocol.h"

namespace nm_TqReplShared {

class tq_common_error : public std::runtime_error {
 public:
  tq_common_error(TqErr code, const char* what) : std::runtime_error(what), code_(code) {}
  TqErr code() const { return code_; }

 private:
  TqErr code_;
};

// A fast-link write that failed: the record did not reach the router.
class lrpcq_error : public tq_common_error {
 public:
  using tq_common_error::tq_common_error;
};

class IReplServerSink {
 public:
  virtual ~IReplServerSink() = default;
  // Answers the request with the reply (TqMQPostReplyMsg); the reply stays the caller's.
  virtual TqErr Reply(TqMessage* request, TqMessage* reply) = 0;
  // Adds a message for the channel to the post buffer; the sink takes the reference.
  virtual TqErr Post(uint64_t channel, TqMessage* msg) = 0;
  // Sends the channel's messages of the post buffer now.
  virtual TqErr Flush(uint64_t channel) = 0;
  // Writes one whole fast-link record as one LRPCQ write.
  virtual TqErr FastLinkWrite(const uint8_t* record, size_t size) = 0;
};

// What the writers need of a server channel.
struct ReplChannelState {
  uint64_t id = 0;
  uint32_t version = 0;    // the client's protocol version
  uint32_t session = 0;    // of the client's last START_ONLINE or COMBINE
  uint32_t counter = 0;    // the next counter value
  std::string address;     // the client's address (Tq_To)
  std::string name;        // the datastream's name, for log lines
};

// The buffer of fast-link records: grows to three times its capacity, or, when the need exceeds
// twice the capacity, to the capacity plus the need plus 8192 bytes.
class FastLinkBuffer {
 public:
  void clear() { data_.clear(); }
  TqErr writeType(uint32_t type);
  TqErr writeChan(const nm_TqReplWire::ChannelInfo& chan);
  TqErr writeBytes(uint16_t id, const void* data, size_t size);
  TqErr writeString(uint16_t id, const char* text);  // with its NUL
  TqErr writeEnd();
  const std::vector<uint8_t>& bytes() const { return data_; }
  size_t capacity() const { return data_.capacity(); }

 private:
  TqErr reserve(size_t need);
  std::vector<uint8_t> data_;
};

class ReplS2CWriter {
 public:
  explicit ReplS2CWriter(IReplServerSink* sink) : sink_(sink) {}

  // Tq_Category, Tq_Type and the channel header for the channel's version. counter: the value to
  // carry, or null for a message without one.
  void fillHeader(TqMessage* msg, const ReplChannelState& ch, uint32_t type, bool withSession,
                  const uint32_t* counter);

  void openAns(TqMessage* request, const ReplChannelState& ch, const void* schemeBlock,
               size_t blockSize, const char* token);
  void openFailAns(TqMessage* request, const ReplChannelState& ch, TqErr code);
  void schemeAns(TqMessage* request, const ReplChannelState& ch, TqErr code);
  void data(ReplChannelState* ch, const std::vector<uint8_t>& dataInfo,
            const std::vector<uint8_t>& rdi2, const std::vector<uint8_t>& nullFields,
            const std::vector<uint8_t>& body);
  void badData(ReplChannelState* ch);
  void ping(const ReplChannelState& ch);
  void countedPing(ReplChannelState* ch);
  void clearDeleted(ReplChannelState* ch, const std::vector<nm_TqReplWire::TableRevision>& pairs);
  void reconnect(const ReplChannelState& ch, bool clear);
  void close(const ReplChannelState& ch, TqErr reason, const char* redirect);

  const FastLinkBuffer& fastLinkBuffer() const { return fastLink_; }

 private:
  TqMessage* newMessage(const char* failure);
  void postAndFlush(const ReplChannelState& ch, TqMessage* msg, const char* failure);
  // Writes the destination part (Tq_To, Tq_Repl_Chan), the end marker and the record.
  void finishRecord(const ReplChannelState& ch, uint32_t session, uint32_t counter,
                    const char* name);

  IReplServerSink* sink_;
  FastLinkBuffer fastLink_;
};

}  // namespace nm_TqReplShared
