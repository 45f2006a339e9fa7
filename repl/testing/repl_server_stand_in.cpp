/*
 * Builds the C forms of field values and serves one channel for the client's tests. The
 * constructor takes a scheme reference and builds each table's field codecs; handle() dispatches
 * on Tq_Type. COMBINE starts a snapshot from the client's revisions, and continueSnapshot()
 * composes DATA messages of at most about dataLimit bytes each, asks for an ACK once ackEvery
 * bytes have gone out, and stops until handle() gets that ACK. START_ONLINE gets one empty
 * end-of-snapshot DATA. Tests build extra DATA with composeData or postData, which share the same
 * channel and counter.
 */
#include "repl/testing/repl_server_stand_in.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "repl/shared/repl_bodies.h"

namespace tqrepltest {

using namespace nm_TqReplWire;
using nm_TqReplShared::FieldCodec;

// The second value is rev, read as little-endian 64 bits; a row with fewer than two values has
// revision 0.
int64_t StandInRow::revision() const {
  return values.size() > 1 ? static_cast<int64_t>(tq::loadLE64(values[1].data())) : 0;
}

// Integers are stored little-endian, at the width their name gives.
Bytes i8(int64_t v) {
  Bytes b(8);
  tq::storeLE64(b.data(), static_cast<uint64_t>(v));
  return b;
}
Bytes i4(int32_t v) {
  Bytes b(4);
  tq::storeLE32(b.data(), static_cast<uint32_t>(v));
  return b;
}
Bytes i2(int16_t v) {
  Bytes b(2);
  tq::storeLE16(b.data(), static_cast<uint16_t>(v));
  return b;
}
Bytes u1(uint8_t v) { return Bytes{v}; }
// The double's own in-memory bytes, not converted.
Bytes f8(double v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
// Zero-filled and n + 1 long, so longer text is cut to n characters and a NUL always ends it:
// text("abc", 5) gives a, b, c and three zero bytes.
Bytes text(const std::string& s, size_t n) {
  Bytes b(n + 1, 0);
  std::memcpy(b.data(), s.data(), std::min(s.size(), n));
  return b;
}
// Zero-padded to n bytes, without the extra NUL of text.
Bytes binary(const std::string& s, size_t n) {
  Bytes b(n, 0);
  std::memcpy(b.data(), s.data(), std::min(s.size(), n));
  return b;
}
// blob("hi") gives 6 bytes: the length 2 as little-endian 32 bits, then h and i.
Bytes blob(const std::string& s) {
  Bytes b(4 + s.size());
  tq::storeLE32(b.data(), static_cast<uint32_t>(s.size()));
  std::memcpy(b.data() + 4, s.data(), s.size());
  return b;
}
// The struct's bytes as laid out in memory, with the field before msec set to 0.
Bytes time(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
           uint8_t second, uint16_t msec) {
  TqTIME t{year, month, day, hour, minute, second, 0, msec};
  Bytes b(sizeof t);
  std::memcpy(b.data(), &t, sizeof t);
  return b;
}

// act 0 marks the row live; every field starts non-null.
StandInRow row(int64_t id, int64_t rev, std::vector<Bytes> further) {
  StandInRow r;
  r.values = {i8(id), i8(rev), i8(0)};
  for (Bytes& b : further) r.values.push_back(std::move(b));
  r.nulls.assign(r.values.size(), false);
  return r;
}

// The channel id is fixed; session and counter are set anew by each COMBINE or START_ONLINE.
// codecs_ and rows_ are indexed by table number.
ReplServerStandIn::ReplServerStandIn(nm_TqReplShared::IReplServerSink* sink, TqDBScheme* scheme,
                                     uint32_t version, uint32_t compression)
    : writer_(sink), compression_(compression) {
  TqDBMakeNewPtrScheme(scheme, &scheme_);
  channel_.id = 0x5151000000000001ull;
  channel_.version = version;
  channel_.name = "stand-in";
  size_t tables = 0;
  TqSchemeGetTableCount(scheme_, &tables);
  codecs_.resize(tables);
  rows_.resize(tables);
  for (size_t t = 0; t < tables; ++t) {
    TqDBTableScheme* table = nullptr;
    TqSchemeGetTableByIndex(scheme_, t, &table);
    nm_TqReplShared::buildFieldCodecs(table, static_cast<uint32_t>(t), &codecs_[t]);
    TqSchemeFreeTableScheme(table);
  }
}

ReplServerStandIn::~ReplServerStandIn() { TqSchemeFreeScheme(scheme_); }

// Re-sorted on every call, so rows may come in any order and over several calls; the stable sort
// keeps equal revisions in the order they were added.
void ReplServerStandIn::addRows(uint32_t table, std::vector<StandInRow> rows) {
  for (StandInRow& r : rows) rows_.at(table).push_back(std::move(r));
  std::stable_sort(rows_[table].begin(), rows_[table].end(),
                   [](const StandInRow& a, const StandInRow& b) {
                     return a.revision() < b.revision();
                   });
}

// A message without Tq_Type stays at UINT32_MAX and falls to default, but is still recorded in
// received.
void ReplServerStandIn::handle(TqMessage* msg) {
  uint32_t type = UINT32_MAX;
  TqMsgCopyFieldUINT32(msg, kFieldType, &type);
  received.push_back(type);
  switch (type) {
    case OPEN:
      onOpen(msg);
      break;
    case SCHEME:
      onScheme(msg);
      break;
    case COMBINE:
      onRequest(msg, false);
      break;
    case START_ONLINE:
      onRequest(msg, true);
      break;
    case ACK: {
      const void* body = nullptr;
      size_t size = 0;
      if (TqMsgGetBody(msg, &body, &size) == 0)
        nm_TqReplShared::parseRevisionList(static_cast<const uint8_t*>(body), size, rows_.size(),
                                           &lastRevisions);
      waitingAck_ = false;
      if (snapshotting_ && serveSnapshot) continueSnapshot();
      break;
    }
    case CLOSE: {
      const void* body = nullptr;
      size_t size = 0;
      if (TqMsgGetBody(msg, &body, &size) == 0)
        nm_TqReplShared::parseU4(static_cast<const uint8_t*>(body), size, &closeReason);
      snapshotting_ = false;
      break;
    }
    default:
      break;
  }
}

// The address is cut at the field's size with strnlen, so a field without a NUL still yields a
// bounded string.
void ReplServerStandIn::onOpen(TqMessage* msg) {
  const char* from = nullptr;
  const void* data = nullptr;
  size_t size = 0;
  if (TqMsgGetBinaryField(msg, kFieldFrom, &data, &size) == 0) from = static_cast<const char*>(data);
  channel_.address = from ? std::string(from, strnlen(from, size)) : std::string();
  if (openFailCode) {
    writer_.openFailAns(msg, channel_, openFailCode);
    return;
  }
  size_t blockSize = 0;
  // A first call with a null buffer asks for the size, and the second writes the block.
  TqSchemeSaveSchemeToBlock2(scheme_, nullptr, &blockSize, TQSCHEME_BLOCK_REPL);
  Bytes block(blockSize);
  TqSchemeSaveSchemeToBlock2(scheme_, block.data(), &blockSize, TQSCHEME_BLOCK_REPL);
  nm_TqReplShared::ReplChannelState answer = channel_;
  if (answerVersion) answer.version = answerVersion;
  writer_.openAns(msg, answer, block.data(), blockSize, token.empty() ? nullptr : token.c_str());
}

void ReplServerStandIn::onScheme(TqMessage* msg) {
  const void* data = nullptr;
  size_t size = 0;
  // Set afresh on each SCHEME; without a filter field, lastFilter keeps the earlier filter.
  hadFilter = TqMsgGetBinaryField(msg, kFieldFilter, &data, &size) == 0;
  if (hadFilter) lastFilter.assign(static_cast<const uint8_t*>(data),
                                   static_cast<const uint8_t*>(data) + size);
  writer_.schemeAns(msg, channel_, schemeResult);
}

void ReplServerStandIn::onRequest(TqMessage* msg, bool online) {
  uint32_t session = 0;
  TqMsgCopyFieldUINT32(msg, kFieldSession, &session);
  channel_.session = session;
  // The counter restarts at 0 with each COMBINE or START_ONLINE.
  channel_.counter = 0;
  lastFlags = 0;
  // Preset to 0 so a request without flags reads as 0.
  TqMsgCopyFieldUINT32(msg, kFieldFlags, &lastFlags);
  const void* body = nullptr;
  size_t size = 0;
  lastRevisions.clear();
  if (!online && TqMsgGetBody(msg, &body, &size) == 0)
    nm_TqReplShared::parseRevisionList(static_cast<const uint8_t*>(body), size, rows_.size(),
                                       &lastRevisions);
  // START_ONLINE, or any request while serveSnapshot is false, starts no snapshot; the empty
  // end-of-snapshot DATA goes only when serving.
  if (online || !serveSnapshot) {
    snapshotting_ = false;
    if (online && serveSnapshot) postData({}, kDataEndOfSnapshot, compression_);
    return;
  }
  from_ = lastRevisions;
  // Tables the client did not list start from revision 0.
  from_.resize(rows_.size(), 0);
  next_.assign(rows_.size(), 0);
  // Skips rows below the client's revision: with revisions 3, 5, 7 and a start of 5, next_ becomes
  // 1 and rows 5 and 7 are sent.
  for (size_t t = 0; t < rows_.size(); ++t)
    while (next_[t] < rows_[t].size() && rows_[t][next_[t]].revision() < from_[t]) ++next_[t];
  snapshotting_ = true;
  waitingAck_ = false;
  continueSnapshot();
}

// sinceAck is local, so it counts from zero again after each ACK resumes the snapshot.
void ReplServerStandIn::continueSnapshot() {
  size_t sinceAck = 0;
  while (snapshotting_ && !waitingAck_) {
    nm_TqReplShared::DataComposer composer;
    size_t bytes = 0;
    bool any = false;
    // Tables are scanned in order until the body reaches dataLimit; since the limit is checked
    // before each row, a message can pass it by one record.
    for (uint32_t t = 0; t < rows_.size() && bytes < dataLimit; ++t) {
      // A table completed in an earlier message is marked -1 in from_ and skipped; an empty table
      // still gets one entry the first time, ended with reached 0.
      if (next_[t] >= rows_[t].size() && from_[t] < 0) continue;
      composer.beginTable(t);
      int64_t reached = 0;
      while (next_[t] < rows_[t].size() && bytes < dataLimit) {
        const StandInRow& r = rows_[t][next_[t]++];
        std::vector<const void*> values;
        std::vector<size_t> sizes;
        for (const Bytes& v : r.values) {
          values.push_back(v.data());
          sizes.push_back(v.size());
        }
        std::unique_ptr<bool[]> nulls(new bool[r.values.size()]);
        for (size_t i = 0; i < r.values.size(); ++i) nulls[i] = i < r.nulls.size() && r.nulls[i];
        size_t before = composer.rawBody().size();
        composer.addRecord(codecs_[t], values.data(), sizes.data(), nulls.get(), r.deleted);
        // Measured on the uncompressed body: with the defaults, each full message holds at least
        // 64 KiB, so one of every four full messages at most asks for an ACK.
        bytes += composer.rawBody().size() - before;
        reached = r.revision();
        any = true;
      }
      bool done = next_[t] >= rows_[t].size();
      composer.endTable(done, reached);
      if (done) from_[t] = -1;  // the table is complete
    }
    bool last = true;
    for (uint32_t t = 0; t < rows_.size(); ++t)
      if (next_[t] < rows_[t].size()) last = false;
    sinceAck += bytes;
    uint32_t flags = 0;
    if (last) flags |= kDataEndOfSnapshot;
    // The last message never asks for an ACK; the one that does stops the loop until the ACK
    // arrives.
    if (!last && sinceAck >= ackEvery) {
      flags |= kDataAckWanted;
      waitingAck_ = true;
    }
    (void)any;
    Bytes info, rdi2, nulls, body;
    composer.finish(flags, compression_, &info, &rdi2, &nulls, &body);
    writer_.data(&channel_, info, rdi2, nulls, body);
    ++dataSent;
    // The loop ends here or at an ACK request; with no tables at all the first message is already
    // the last.
    if (last) snapshotting_ = false;
  }
}

void ReplServerStandIn::composeData(const std::vector<TablePart>& parts, uint32_t flags,
                                    uint32_t compression, Bytes* dataInfo, Bytes* rdi2,
                                    Bytes* nullFields, Bytes* body) {
  // The reduced-deleted flag also selects how the composer writes deleted records.
  nm_TqReplShared::DataComposer composer((flags & kDataReducedDeleted) != 0);
  for (const TablePart& p : parts) {
    composer.beginTable(p.table);
    int64_t reached = p.reached;
    for (const StandInRow& r : p.rows) {
      std::vector<const void*> values;
      std::vector<size_t> sizes;
      for (const Bytes& v : r.values) {
        values.push_back(v.data());
        sizes.push_back(v.size());
      }
      std::unique_ptr<bool[]> nulls(new bool[r.values.size()]);
      for (size_t i = 0; i < r.values.size(); ++i) nulls[i] = i < r.nulls.size() && r.nulls[i];
      // at() throws for a table number the scheme does not have.
      composer.addRecord(codecs_.at(p.table), values.data(), sizes.data(), nulls.get(),
                         r.deleted);
      // A non-zero reached is used as given; 0 means the largest revision among the rows, or 0
      // when there are none.
      if (!p.reached) reached = std::max(reached, r.revision());
    }
    composer.endTable(p.endOfTable, reached);
  }
  composer.finish(flags, compression, dataInfo, rdi2, nullFields, body);
}

void ReplServerStandIn::postData(const std::vector<TablePart>& parts, uint32_t flags,
                                 uint32_t compression) {
  Bytes info, rdi2, nulls, body;
  composeData(parts, flags, compression, &info, &rdi2, &nulls, &body);
  writer_.data(&channel_, info, rdi2, nulls, body);
  ++dataSent;
}

void ReplServerStandIn::postOnline(uint32_t table, std::vector<StandInRow> rows) {
  // Not marked end-of-table, flagged online, with reached taken from the rows.
  postData({TablePart{table, std::move(rows), false, 0}}, kDataOnline, compression_);
}

}  // namespace tqrepltest
