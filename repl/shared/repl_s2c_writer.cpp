/*
 * Builds server-to-client replication messages for one channel and hands them to sink_. Each
 * sender chooses the wire form by channel version. From kVersionFastLink up, it builds a flat
 * FastLinkBuffer record written via sink_->FastLinkWrite. Below that, it builds a TqMessage whose
 * header comes from fillHeader, which is then posted or sent as a reply. Every failure is logged
 * and thrown; fast-link write failures throw lrpcq_error, all others tq_common_error. Counted
 * messages take the channel's current counter and advance it before anything is sent, so a throw
 * still consumes the number.
 */
#include "repl/shared/repl_s2c_writer.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "repl/shared/repl_bodies.h"

namespace nm_TqReplShared {

using namespace nm_TqReplWire;

namespace {

constexpr char kLog[] = "TqReplServer";

// Logs, then throws, and never returns, so each "if (err) fail(...)" acts as an early exit.
[[noreturn]] void fail(TqErr err, const char* text) {
  TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "%s", text);
  throw tq_common_error(err, text);
}

// Releases a message the writer still holds when a step throws.
struct MessageHold {
  // Reply paths pass msg without releasing it, so the hold frees the message after the reply.
  TqMessage* msg = nullptr;
  ~MessageHold() { TqMsgFreeMessage(msg); }
  // Called right before Post, so the destructor no longer frees a message handed to the sink.
  TqMessage* release() {
    TqMessage* m = msg;
    msg = nullptr;
    return m;
  }
};

}  // namespace

// When room is short, capacity triples, unless need exceeds twice the capacity; then it grows to
// capacity + need + 8192. Examples: capacity 1000, size 990, need 20 gives 3000; capacity 0, need
// 6 gives 8198. Allocation exceptions become TQERR_COMMON_NO_MEMORY.
TqErr FastLinkBuffer::reserve(size_t need) {
  size_t cap = data_.capacity();
  if (cap - data_.size() >= need) return 0;
  size_t grown = need > 2 * cap ? cap + need + 8192 : 3 * cap;
  try {
    data_.reserve(grown);
  } catch (const std::exception&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

// Appends a kFlType tag as 2 little-endian bytes, then the message type as 4 little-endian bytes.
TqErr FastLinkBuffer::writeType(uint32_t type) {
  if (TqErr err = reserve(kFlTypeFieldSize)) return err;
  uint8_t b[kFlTypeFieldSize];
  tq::storeLE16(b, kFlType);
  tq::storeLE32(b + 2, type);
  data_.insert(data_.end(), b, b + sizeof b);
  return 0;
}

// Appends a kFlChan tag followed by the channel info block.
TqErr FastLinkBuffer::writeChan(const ChannelInfo& chan) {
  if (TqErr err = reserve(kFlChanFieldSize)) return err;
  uint8_t b[kFlChanFieldSize];
  tq::storeLE16(b, kFlChan);
  storeChannelInfo(b + 2, chan);
  data_.insert(data_.end(), b, b + sizeof b);
  return 0;
}

// Appends a field as a 2-byte id, a 4-byte little-endian length and the payload; a 3-byte payload
// adds 9 bytes. A size of 0 writes only the header and never reads data, and sizes that don't fit
// 32 bits are refused.
TqErr FastLinkBuffer::writeBytes(uint16_t id, const void* data, size_t size) {
  if (size >= 0xFFFFFFFFu) return TQERR_COMMON_NO_MEMORY;
  if (TqErr err = reserve(6 + size)) return err;
  uint8_t b[6];
  tq::storeLE16(b, id);
  tq::storeLE32(b + 2, static_cast<uint32_t>(size));
  data_.insert(data_.end(), b, b + sizeof b);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (size) data_.insert(data_.end(), p, p + size);
  return 0;
}

TqErr FastLinkBuffer::writeString(uint16_t id, const char* text) {
  // The terminating NUL is included in the length, so "abc" is stored with length 4.
  return writeBytes(id, text, std::strlen(text) + 1);
}

// Two zero bytes close the record.
TqErr FastLinkBuffer::writeEnd() {
  if (TqErr err = reserve(kFlEndSize)) return err;
  data_.push_back(0);
  data_.push_back(0);
  return 0;
}

TqMessage* ReplS2CWriter::newMessage(const char* failure) {
  TqMessage* msg = nullptr;
  if (TqErr err = TqMsgCreateMessage(&msg)) fail(err, failure);
  return msg;
}

// Category and type are always set. From kVersionMin up, id, session and counter go into one
// packed kFieldChan block, and nothing is added when the id is 0. Older versions get separate
// fields, each only when it applies. An absent session or counter is packed as 0.
void ReplS2CWriter::fillHeader(TqMessage* msg, const ReplChannelState& ch, uint32_t type,
                               bool withSession, const uint32_t* counter) {
  auto check = [](TqErr err) {
    if (err) fail(err, "can't fill msg");
  };
  check(TqMsgSetFieldStr(msg, kFieldCategory, kCategoryS2C));
  check(TqMsgSetFieldUINT32(msg, kFieldType, type));
  if (ch.version >= kVersionMin) {
    if (ch.id == 0) return;
    uint8_t chan[kChannelInfoSize];
    storeChannelInfo(chan, {ch.id, withSession ? ch.session : 0u, counter ? *counter : 0u});
    check(TqMsgSetField(msg, kFieldChan, chan, sizeof chan));
    return;
  }
  if (ch.id != 0) check(TqMsgSetFieldUINT64(msg, kFieldChannel, ch.id));
  if (withSession) check(TqMsgSetFieldUINT32(msg, kFieldSession, ch.session));
  if (counter) check(TqMsgSetFieldUINT32(msg, kFieldCount, *counter));
}

void ReplS2CWriter::openAns(TqMessage* request, const ReplChannelState& ch,
                            const void* schemeBlock, size_t blockSize, const char* token) {
  static constexpr char kFailure[] = "can't answer to OPEN";
  MessageHold m{newMessage(kFailure)};
  fillHeader(m.msg, ch, OPEN_ANS, false, nullptr);
  // The body is a 4-byte little-endian block size followed by the block; a 100-byte scheme block
  // gives a 104-byte body starting with 100.
  std::vector<uint8_t> body(4 + blockSize);
  tq::storeLE32(body.data(), static_cast<uint32_t>(blockSize));
  if (blockSize) std::memcpy(body.data() + 4, schemeBlock, blockSize);
  TqErr err = TqMsgSetFieldUINT32(m.msg, kFieldVersion, ch.version);
  if (!err && token) err = TqMsgSetFieldStr(m.msg, kFieldToken, token);
  if (!err) err = TqMsgSetBody(m.msg, body.data(), body.size());
  if (!err) err = sink_->Reply(request, m.msg);
  if (err) fail(err, kFailure);
  TQLOG_GATED(TqLogInfoEx, kLog, "->OPEN_ANS ch %I64x; name %s", ch.id, ch.name.c_str());
}

// The body is the error code packed as a 4-byte value by composeU4.
void ReplS2CWriter::openFailAns(TqMessage* request, const ReplChannelState& ch, TqErr code) {
  static constexpr char kFailure[] = "can't answer to OPEN";
  MessageHold m{newMessage(kFailure)};
  fillHeader(m.msg, ch, OPEN_FAIL_ANS, false, nullptr);
  std::vector<uint8_t> body;
  composeU4(code, &body);
  TqErr err = TqMsgSetBody(m.msg, body.data(), body.size());
  if (!err) err = sink_->Reply(request, m.msg);
  if (err) fail(err, kFailure);
  TQLOG_GATED(TqLogInfoEx, kLog, "->OPEN_FAIL_ANS error %x", code);
}

void ReplS2CWriter::schemeAns(TqMessage* request, const ReplChannelState& ch, TqErr code) {
  static constexpr char kFailure[] = "can't post scheme ans";
  MessageHold m{newMessage(kFailure)};
  fillHeader(m.msg, ch, SCHEME_ANS, false, nullptr);
  std::vector<uint8_t> body;
  composeU4(code, &body);
  TqErr err = TqMsgSetBody(m.msg, body.data(), body.size());
  if (!err) err = sink_->Reply(request, m.msg);
  if (err) fail(err, kFailure);
  TQLOG_GATED(TqLogInfoEx, kLog, "->SCHEME_ANS ch %I64x, err %x", ch.id, code);
}

// Posts, then flushes the channel, so the message goes out at once rather than waiting in the
// sink.
void ReplS2CWriter::postAndFlush(const ReplChannelState& ch, TqMessage* msg, const char* failure) {
  if (TqErr err = sink_->Post(ch.id, msg)) fail(err, failure);
  if (TqErr err = sink_->Flush(ch.id)) fail(err, failure);
}

// Finishes the buffer with destination address, channel info (only for a non-zero id) and end
// marker, then writes it in one call. Messages are cut to 160 characters by snprintf.
void ReplS2CWriter::finishRecord(const ReplChannelState& ch, uint32_t session, uint32_t counter,
                                 const char* name) {
  auto step = [&](TqErr err, const char* words) {
    if (!err) return;
    char text[160];
    std::snprintf(text, sizeof text, "%s/lrpcq: %s; ch %llx", name, words,
                  static_cast<unsigned long long>(ch.id));
    fail(err, text);
  };
  step(fastLink_.writeString(kFlTo, ch.address.c_str()), "can't compose prop_to");
  if (ch.id != 0) step(fastLink_.writeChan({ch.id, session, counter}), "can't compose ChannelInfo");
  step(fastLink_.writeEnd(), "can't compose end");
  const std::vector<uint8_t>& record = fastLink_.bytes();
  if (TqErr err = sink_->FastLinkWrite(record.data(), record.size())) {
    char text[160];
    std::snprintf(text, sizeof text, "%s/lrpcq: can't write; ch %llx", name,
                  static_cast<unsigned long long>(ch.id));
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "%s", text);
    throw lrpcq_error(err, text);
  }
}

void ReplS2CWriter::data(ReplChannelState* ch, const std::vector<uint8_t>& dataInfo,
                         const std::vector<uint8_t>& rdi2, const std::vector<uint8_t>& nullFields,
                         const std::vector<uint8_t>& body) {
  // The message carries the value before the increment: a counter of 5 sends 5 and leaves 6.
  uint32_t counter = ch->counter++;
  if (ch->version >= kVersionFastLink) {
    fastLink_.clear();
    TqErr err = fastLink_.writeType(DATA);
    if (!err) err = fastLink_.writeBytes(kFlBody, body.data(), body.size());
    if (!err) err = fastLink_.writeBytes(kFlDataInfo, dataInfo.data(), dataInfo.size());
    if (!err) err = fastLink_.writeBytes(kFlRDI2, rdi2.data(), rdi2.size());
    // Null fields are added only when present; the other three fields are always written, even
    // when empty.
    if (!err && !nullFields.empty())
      err = fastLink_.writeBytes(kFlNullFields, nullFields.data(), nullFields.size());
    if (err) {
      char text[96];
      std::snprintf(text, sizeof text, "CommonPart composing failed; ch %llx",
                    static_cast<unsigned long long>(ch->id));
      fail(err, text);
    }
    finishRecord(*ch, ch->session, counter, "DATA");
    return;
  }
  MessageHold m{newMessage("can't post data; create message")};
  fillHeader(m.msg, *ch, DATA, true, &counter);
  static const uint8_t kEmpty = 0;
  // Empty vectors are passed as a pointer to kEmpty with size 0 rather than a null pointer; an
  // empty body, by contrast, goes in as nullptr.
  auto bytesOf = [](const std::vector<uint8_t>& v) { return v.empty() ? &kEmpty : v.data(); };
  if (TqErr err = TqMsgSetBody(m.msg, body.empty() ? nullptr : body.data(), body.size()))
    fail(err, "can't post data; set body");
  if (TqErr err = TqMsgSetFieldStr(m.msg, kFieldTo, ch->address.c_str()))
    fail(err, "can't post data; set prop_to");
  if (TqErr err = TqMsgSetField(m.msg, kFieldDataInfo, bytesOf(dataInfo), dataInfo.size()))
    fail(err, "can't post data; set data info");
  if (TqErr err = TqMsgSetField(m.msg, kFieldRDI2, bytesOf(rdi2), rdi2.size()))
    fail(err, "can't post data; set data info");
  if (TqErr err = TqMsgSetField(m.msg, kFieldNullFields, bytesOf(nullFields), nullFields.size()))
    fail(err, "can't post data; set null fields");
  // DATA is posted without a flush, unlike the protocol messages below.
  if (TqErr err = sink_->Post(ch->id, m.release())) fail(err, "can't post data");
  TQLOG_GATED(TqLogInfoEx, kLog, "->DATA ch %I64x/%x/%d", ch->id, ch->session,
              static_cast<int>(counter));
}

void ReplS2CWriter::badData(ReplChannelState* ch) {
  // Skips one number: a counter of 5 sends 6 and leaves 7. The fast-link form carries only the
  // DATA type, with no body.
  uint32_t counter = ch->counter + 1;
  ch->counter += 2;
  if (ch->version >= kVersionFastLink) {
    fastLink_.clear();
    if (TqErr err = fastLink_.writeType(DATA)) fail(err, "BAD DATA/lrpcq: can't compose type");
    finishRecord(*ch, ch->session, counter, "BAD DATA");
    TQLOG_GATED(TqLogInfoEx, kLog, "->BAD DATA/lrpcq ch %I64x/%x/%d", ch->id, ch->session,
                static_cast<int>(counter));
    return;
  }
  MessageHold m{newMessage("can't post protocol msg")};
  fillHeader(m.msg, *ch, DATA, true, &counter);
  if (TqErr err = TqMsgSetFieldStr(m.msg, kFieldTo, ch->address.c_str()))
    fail(err, "can't post protocol msg");
  postAndFlush(*ch, m.release(), "can't post protocol msg");
  TQLOG_GATED(TqLogInfoEx, kLog, "->BAD DATA ch %I64x/%x/%d", ch->id, ch->session,
              static_cast<int>(counter));
}

// Uncounted: no counter is consumed, and the legacy message form is used whatever the channel
// version.
void ReplS2CWriter::ping(const ReplChannelState& ch) {
  MessageHold m{newMessage("can't post PING")};
  fillHeader(m.msg, ch, PING, true, nullptr);
  std::vector<uint8_t> body;
  composeU4(0, &body);
  if (TqErr err = TqMsgSetBody(m.msg, body.data(), body.size())) fail(err, "can't post PING");
  if (TqErr err = TqMsgSetFieldStr(m.msg, kFieldTo, ch.address.c_str()))
    fail(err, "can't post PING");
  postAndFlush(ch, m.release(), "can't post PING");
  TQLOG_GATED(TqLogInfoEx, kLog, "->PING ch %I64x/%x", ch.id, ch.session);
}

void ReplS2CWriter::countedPing(ReplChannelState* ch) {
  uint32_t counter = ch->counter++;
  std::vector<uint8_t> body;
  composeU4(0, &body);
  if (ch->version >= kVersionFastLink) {
    fastLink_.clear();
    if (TqErr err = fastLink_.writeType(COUNTED_PING)) fail(err, "PING/lrpcq: can't compose type");
    if (TqErr err = fastLink_.writeBytes(kFlBody, body.data(), body.size()))
      fail(err, "PING/lrpcq: can't compose body");
    finishRecord(*ch, ch->session, counter, "PING");
    TQLOG_GATED(TqLogInfoEx, kLog, "->PING/lrpcq; ch %I64x/%x/%u", ch->id, ch->session, counter);
    return;
  }
  MessageHold m{newMessage("can't post PING")};
  fillHeader(m.msg, *ch, COUNTED_PING, true, &counter);
  if (TqErr err = TqMsgSetBody(m.msg, body.data(), body.size())) fail(err, "can't post PING");
  if (TqErr err = TqMsgSetFieldStr(m.msg, kFieldTo, ch->address.c_str()))
    fail(err, "can't post PING");
  postAndFlush(*ch, m.release(), "can't post PING");
  TQLOG_GATED(TqLogInfoEx, kLog, "->PING ch %I64x/%x/%u", ch->id, ch->session, counter);
}

void ReplS2CWriter::clearDeleted(ReplChannelState* ch, const std::vector<TableRevision>& pairs) {
  std::vector<uint8_t> body;
  // The body is composed before the counter is taken, so a composing failure consumes no number.
  if (TqErr err = composeClearDeleted(pairs, &body))
    fail(err, "can't send cleared; Wrong rev count value");
  uint32_t counter = ch->counter++;
  if (ch->version >= kVersionFastLink) {
    fastLink_.clear();
    if (TqErr err = fastLink_.writeType(CLEAR_DELETED))
      fail(err, "CLEAR_DELETED/lrpcq: can't compose type");
    if (TqErr err = fastLink_.writeBytes(kFlBody, body.data(), body.size()))
      fail(err, "CLEAR_DELETED/lrpcq: can't compose body");
    finishRecord(*ch, ch->session, counter, "CLEAR_DELETED");
    TQLOG_GATED(TqLogInfoEx, kLog, "->CLEAR_DELETED/lrpcq; ch %I64x/%x/%u", ch->id, ch->session,
                counter);
    return;
  }
  MessageHold m{newMessage("can't send cleared")};
  fillHeader(m.msg, *ch, CLEAR_DELETED, true, &counter);
  if (TqErr err = TqMsgSetBody(m.msg, body.data(), body.size())) fail(err, "can't send cleared");
  if (TqErr err = TqMsgSetFieldStr(m.msg, kFieldTo, ch->address.c_str()))
    fail(err, "can't send cleared");
  postAndFlush(*ch, m.release(), "can't send cleared");
}

// The body is one byte, 1 when clear is set and 0 otherwise. The fast-link channel info carries
// session 0 and counter 0, and the legacy header has no session.
void ReplS2CWriter::reconnect(const ReplChannelState& ch, bool clear) {
  uint8_t flag = clear ? 1 : 0;
  if (ch.version >= kVersionFastLink) {
    fastLink_.clear();
    if (TqErr err = fastLink_.writeType(RECONNECT)) fail(err, "RECONNECT/lrpcq: can't compose type");
    if (TqErr err = fastLink_.writeBytes(kFlBody, &flag, 1))
      fail(err, "RECONNECT/lrpcq: can't compose body");
    finishRecord(ch, 0, 0, "RECONNECT");
    TQLOG_GATED(TqLogInfoEx, kLog, "->RECONNECT/lrpcq ch %I64x, clear %u", ch.id,
                static_cast<unsigned>(flag));
    return;
  }
  MessageHold m{newMessage("can't post RECONNECT")};
  fillHeader(m.msg, ch, RECONNECT, false, nullptr);
  if (TqErr err = TqMsgSetBody(m.msg, &flag, 1)) fail(err, "can't post RECONNECT");
  if (TqErr err = TqMsgSetFieldStr(m.msg, kFieldTo, ch.address.c_str()))
    fail(err, "can't post RECONNECT");
  postAndFlush(ch, m.release(), "can't post RECONNECT");
  TQLOG_GATED(TqLogInfoEx, kLog, "->RECONNECT ch %I64x, clear %u", ch.id,
              static_cast<unsigned>(flag));
}

void ReplS2CWriter::close(const ReplChannelState& ch, TqErr reason, const char* redirect) {
  std::vector<uint8_t> body;
  composeU4(reason, &body);
  // A redirect is sent only when the string is non-null and non-empty; the reason code travels as
  // a 4-byte body.
  bool redirecting = redirect && *redirect;
  if (ch.version >= kVersionFastLink) {
    fastLink_.clear();
    if (TqErr err = fastLink_.writeType(CLOSE)) fail(err, "CLOSE/lrpcq: can't compose type");
    if (TqErr err = fastLink_.writeBytes(kFlBody, body.data(), body.size()))
      fail(err, "CLOSE/lrpcq: can't compose body");
    if (redirecting)
      if (TqErr err = fastLink_.writeString(kFlRedirect, redirect))
        fail(err, "CLOSE/lrpcq: can't compose redirect_addr");
    finishRecord(ch, 0, 0, "CLOSE");
    TQLOG_GATED(TqLogInfoEx, kLog,
                "->CLOSE/lrpcq ch %I64x, addr %s, reason %s, name %s, redirect to '%s'", ch.id,
                ch.address.c_str(), TqErrGetDescrStr(reason), ch.name.c_str(),
                redirecting ? redirect : "");
    return;
  }
  MessageHold m{newMessage("can't post CLOSE")};
  fillHeader(m.msg, ch, CLOSE, false, nullptr);
  if (TqErr err = TqMsgSetBody(m.msg, body.data(), body.size())) fail(err, "can't post CLOSE");
  if (TqErr err = TqMsgSetFieldStr(m.msg, kFieldTo, ch.address.c_str()))
    fail(err, "can't post CLOSE");
  if (redirecting)
    if (TqErr err = TqMsgSetFieldStr(m.msg, kFieldRedirect, redirect)) fail(err, "can't post CLOSE");
  postAndFlush(ch, m.release(), "can't post CLOSE");
  if (redirecting)
    TQLOG_GATED(TqLogInfoEx, kLog, "->CLOSE ch %I64x,addr %s,err %s,name %s,redirect to %s", ch.id,
                ch.address.c_str(), TqErrGetDescrStr(reason), ch.name.c_str(), redirect);
  else
    TQLOG_GATED(TqLogInfoEx, kLog, "->CLOSE ch %I64x,addr %s,err %s,name %s", ch.id,
                ch.address.c_str(), TqErrGetDescrStr(reason), ch.name.c_str());
}

}  // namespace nm_TqReplShared
