/*
 * Implements the server's output sink. MQ messages wait in entries_ with their channel, in the
 * order they were made. Flush posts one channel's messages in a single multi-post call and then
 * drops them. FlushAll posts everything in batches bounded by size and reports the channels that
 * failed. Discard frees a channel's messages without sending them. FastLinkWrite sends one record
 * with one waited retry after a timeout, and WriteGroupRecord throws that failure with the text of
 * the last attempt.
 */
#include "repl/server/server_output.h"

#include <algorithm>
#include <map>

#include "repl/server/server_library.h"

namespace nm_TqReplServer {

ServerOutput::~ServerOutput() {
  for (Entry& e : entries_) TqMsgFreeMessage(e.msg);
}

TqErr ServerOutput::Reply(TqMessage* request, TqMessage* reply) {
  return TqMQPostReplyMsg(conn_, request, reply);
}

TqErr ServerOutput::Post(uint64_t channel, TqMessage* msg) {
  try {
    // If the entry cannot be stored, the message is freed here, so the caller does not keep it
    // after a failed Post.
    entries_.push_back({msg, channel});
  } catch (const std::bad_alloc&) {
    TqMsgFreeMessage(msg);
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

TqErr ServerOutput::Flush(uint64_t channel) {
  std::vector<TqMessage*> msgs;
  for (const Entry& e : entries_)
    if (e.channel == channel) msgs.push_back(e.msg);
  if (msgs.empty()) return 0;
  std::vector<uint32_t> results(msgs.size(), 0);
  TqErr e = TqMQPostMultipleMsgs(conn_, msgs.data(), static_cast<uint32_t>(msgs.size()),
                                 results.data());
  TQLOG_GATED(TqLogInfoEx, kLog, "Flush buffer for channel %I64x size %P", channel, msgs.size());
  // When only some messages were posted, the returned code becomes the first nonzero result of a
  // single message.
  if (e == TQERR_MQ_NOT_ALL_POSTED) {
    for (uint32_t r : results) {
      if (r != 0) {
        e = r;
        break;
      }
    }
  }
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Couldn't post packets from buffer for channel %I64x",
                channel);
  }
  // The channel's messages are freed whether or not the post succeeded.
  Discard(channel);
  return e;
}

void ServerOutput::Discard(uint64_t channel) {
  // Moves this channel's entries to the end and keeps the order of the others.
  auto kept = std::stable_partition(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.channel != channel; });
  for (auto it = kept; it != entries_.end(); ++it) TqMsgFreeMessage(it->msg);
  entries_.erase(kept, entries_.end());
}

std::vector<std::pair<uint64_t, TqErr>> ServerOutput::FlushAll() {
  std::vector<std::pair<uint64_t, TqErr>> failed;
  if (entries_.empty()) return failed;
  std::vector<TqMessage*> msgs;
  msgs.reserve(entries_.size());
  for (const Entry& e : entries_) msgs.push_back(e.msg);
  std::vector<uint32_t> results(msgs.size(), 0);
  TqErr e = 0;
  size_t begin = 0;
  while (begin < msgs.size()) {
    size_t end = begin, bytes = 0;
    // A batch closes only after its bytes exceed the limit, so the message that crosses it stays
    // in the batch. Example: sizes 600000, 600000 and 10 give a batch of the first two, and the
    // third starts the next batch.
    while (end < msgs.size() && bytes <= kBatchBytes) {
      size_t size = 0;
      e = TqMsgGetMessageBlockSize(msgs[end], &size);
      if (e != 0) break;
      bytes += size;
      ++end;
    }
    if (e != 0) break;
    e = TqMQPostMultipleMsgs(conn_, msgs.data() + begin, static_cast<uint32_t>(end - begin),
                             results.data() + begin);
    // A partial post goes on to the next batch; any other error stops the loop, and messages in
    // unsent batches keep result 0.
    if (e != 0 && e != TQERR_MQ_NOT_ALL_POSTED) break;
    begin = end;
  }
  bool partial = std::any_of(results.begin(), results.end(), [](uint32_t r) { return r != 0; });
  // On a fatal error, every channel with a waiting message is reported once with that code,
  // including channels whose messages were already posted.
  if (e != 0 && e != TQERR_MQ_NOT_ALL_POSTED) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, " Fatal error in TqMQPostMultipleMsgs. Close channels.");
    std::map<uint64_t, bool> seen;
    for (const Entry& entry : entries_)
      if (seen.emplace(entry.channel, true).second) failed.push_back({entry.channel, e});
  } else if (partial) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQ_NOT_ALL_POSTED, kLog,
                " Errors in some msgs in TqMQPostMultipleMsgs. Close channels with errors.");
    std::map<uint64_t, bool> seen;
    for (size_t i = 0; i < entries_.size(); ++i)
      if (results[i] != 0 && seen.emplace(entries_[i].channel, true).second)
        failed.push_back({entries_[i].channel, results[i]});
  }
  // Every message is freed after the attempt, whether or not it was sent.
  for (Entry& entry : entries_) {
    if (TqMsgFreeMessage(entry.msg) != 0) TQLOG_GATED(TqLogErrorEx, kLog, "Couldn't free message");
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Flush buffer: size %d", static_cast<int>(entries_.size()));
  entries_.clear();
  return failed;
}

TqErr ServerOutput::FastLinkWrite(const uint8_t* record, size_t size) {
  LrpcqChannel* channel = fastLink_->channel();
  // The LRPCQ length is 32 bits, so a larger record is refused.
  if (size > 0xFFFFFFFFu) return TQERR_COMMON_BUFFER_TOO_LARGE;
  // The first attempt does not wait.
  TqErr e = TqLRPCQWrite(channel, record, static_cast<uint32_t>(size), 0);
  lastWriteText_ = "WriteComposerX";
  if (e == TQERR_LRPCQ_TIMEOUT) {
    lastWriteText_ = "WriteComposerX with timeout";
    TQLOG_GATED(TqLogWarningEx, kLog, "LRPCQ timeout detected");
    e = TqLRPCQWrite(channel, record, static_cast<uint32_t>(size), kRetryMs);
    if (e != 0)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "TqLRPCQWrite() failed with timeout (%u)", kRetryMs);
  } else if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "TqLRPCQWrite() failed");
  }
  return e;
}

void ServerOutput::WriteGroupRecord() {
  const std::vector<uint8_t>& record = groupRecord_.bytes();
  TqErr e = FastLinkWrite(record.data(), record.size());
  if (e != 0) throw lrpcq_error(e, lastWriteText_);
}

}  // namespace nm_TqReplServer
