// The channel's data composition: records into DATA bodies, the snapshot that COMBINE starts
// and ACK continues, START_ONLINE, clear-deleted notices and the online composition that the
// posting code drives through IComposable::Compose. Wire forms in common/wire/repl_protocol.h.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "TqSysExt.h"
#include "platform/tick_count.h"
#include "repl/server/channel.h"
#include "repl/shared/repl_bodies.h"

namespace nm_TqReplServer {

using namespace nm_TqReplWire;

namespace {

// Logs the error under the kLog gate, then throws it as tq_common_error. Every caller in this file
// reports and unwinds the same way, and nothing after a fail call runs.
[[noreturn]] void fail(TqErr code, const char* text) {
  TQLOG_GATED(TqLogErrorWithCodeEx, code, kLog, "%s", text);
  throw tq_common_error(code, text);
}

// Frees a table scheme from filterTable or TqSchemeGetItemByIndex when the scope ends, including
// when fail throws out of that scope. A null table is left alone.
struct TableHold {
  TqDBTableScheme* table = nullptr;
  ~TableHold() {
    if (table) TqSchemeFreeTableScheme(table);
  }
};

// Whether a filter's result lets the record pass.
bool vmResultTrue(const TqVMVariant* v, const char* which) {
  // Types 1 to 4 are read through the i32, i64, u32 and u64 members, and any nonzero value passes.
  // A null result or any other type throws. For example, a result of type 7 from the client filter
  // fails with "Invalid client VM result type 7".
  switch (v ? v->type : 0) {
    case 1: return v->v.i32 != 0;
    case 2: return v->v.i64 != 0;
    case 3: return v->v.u32 != 0;
    case 4: return v->v.u64 != 0;
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "Invalid %s VM result type %d", which,
                    v ? static_cast<int>(v->type) : 0);
      fail(TQERR_COMMON_INTERNAL_ERROR, text);
    }
  }
}

// Releases the VM environment at scope exit, both on a normal return and when a filter step
// throws.
struct EnvHold {
  TqVMEnvironment* env = nullptr;
  ~EnvHold() { TqVMFreeEnvironment(env); }
};

}  // namespace

// Starts a new, empty body and tells the composer whether reduced-deleted mode was requested.
// Clearing tableOpen_ makes the next record or table entry write a fresh table header.
void ReplChannel::resetComposer() {
  composer_.reset((requestFlags_ & kCombineFlagReducedDeleted) != 0);
  tableOpen_ = false;
}

// Maps the client table through clientToServer_ to a server item and fetches that item's scheme
// from the filter scheme. The caller must free the returned scheme, which every caller here does
// with TableHold.
TqDBTableScheme* ReplChannel::filterTable(uint32_t clientTable) {
  TqDBTableScheme* table = nullptr;
  if (TqErr e = TqSchemeGetItemByIndex(filterScheme_, clientToServer_[clientTable], &table,
                                       TQSCHEME_ITEMS_ALL))
    fail(e, "can't get snapshot table scheme");
  return table;
}

// Runs the native filter, then the server VM filter, then this channel's client filter, and stops
// at the first one that rejects. With no filters it returns true and copies nothing. Otherwise
// *copied points at the scratch record the filters saw, even when false is returned, so the caller
// can encode what the filters left.
bool ReplChannel::passesFilters(TqDBRecord* record, const void* image, const uint8_t* nulls,
                                uint32_t serverTable, ScratchRecord** copied) {
  *copied = nullptr;
  const NativeFilter* native = server_->nativeFilter(serverTable);
  TqReplNativeFilterFunc nativeFn = native ? native->filter : nullptr;
  CVmProgram* serverFilter = server_->serverFilter(serverTable);
  auto own = clientFilters_.find(serverTable);
  CVmProgram* clientFilter = own == clientFilters_.end() ? nullptr : own->second;
  if (!nativeFn && !serverFilter && !clientFilter) return true;
  // Filters read the server's scratch copy of the record, never the data source's own record,
  // which may be a table's live row.
  ScratchRecord* scratch = server_->scratchRecord(serverTable);
  // A missing scratch record counts as an internal error, so filters never fall back to the
  // source's own record.
  TqErr ce = scratch ? scratch->CopyFrom(record, image, nulls) : TQERR_COMMON_INTERNAL_ERROR;
  if (ce != 0) fail(ce, "can't copy record");
  *copied = scratch;
  TqDBRecord* rec = scratch->record();
  if (nativeFn) {
    int32_t pass = 0;
    if (nativeFn(rec, server_->acl(), node_.c_str(), &pass) != 0)
      fail(TQERR_COMMON_INTERNAL_ERROR, "native filter exec failed");
    // A native rejection skips both VM filters, so no VM environment is created for that record.
    if (!pass) return false;
  }
  if (!serverFilter && !clientFilter) return true;
  // Both VM programs run in this one environment. rec is the scratch record, from is the node
  // name, and acl is bound only when the server has one.
  EnvHold env;
  if (TqErr e = TqVMCreateEnvironment(&env.env)) fail(e, "can't create VM environmer");
  TqErr e = TqVMEnvironmentSetVarREC(env.env, "rec", rec);
  if (e == 0) e = TqVMEnvironmentSetVarSTR(env.env, "from", node_.c_str());
  if (e == 0 && server_->acl()) e = TqVMEnvironmentSetVarACL(env.env, "acl", server_->acl());
  if (e != 0) fail(e, "can't set VM variable");
  const struct {
    CVmProgram* program;
    const char* which;
    const char* failure;
  } runs[] = {{serverFilter, "server", "can't execute server VM filter"},
              {clientFilter, "client", "can't execute client VM filter"}};
  for (const auto& run : runs) {
    if (!run.program) continue;
    TqVMVariant* result = nullptr;
    // An execution error fails the whole composition. Otherwise the result is freed before the
    // pass decision takes effect, so no result outlives its run.
    if (TqErr xe = TqVMExecute(run.program, env.env, &result)) fail(xe, run.failure);
    bool pass = false;
    // vmResultTrue throws on a bad result type. The result is freed before rethrowing so the throw
    // does not leave it allocated.
    try {
      pass = vmResultTrue(result, run.which);
    } catch (...) {
      TqVMVariantFree(result);
      throw;
    }
    TqVMVariantFree(result);
    if (!pass) return false;
  }
  return true;
}

// Encodes one record into the open body for clientTable and returns false when a filter rejects
// it. It reads the revision from field 1, runs the filters, then points each sent value at its
// field's storage in the native buffers. Those are the scratch copy's buffers when filtering
// happened. It hands the pointer, size and null arrays to the composer and throws through fail on
// any error.
bool ReplChannel::composeRecord(TqDBRecord* record, uint32_t clientTable) {
  uint32_t serverTable = clientToServer_[clientTable];
  // The server table's field layout: the scratch record of its item has the same image layout
  // as every record the data source gives for it.
  const ScratchRecord* layout = server_->scratchRecord(serverTable);
  void* image = nullptr;
  uint8_t* nulls = nullptr;
  TqErr be = TqRecordGetBuffers(record, &image, &nulls);
  // A record without native buffers is not an error at this point. Its pointers are cleared, and
  // the code fails later only if values would have to be read from them.
  if (be == TQERR_DB_NO_NATIVE_BUFFER) {
    image = nullptr;
    nulls = nullptr;
  } else if (be != 0) {
    fail(be, "can't get rec buffers");
  }
  // Without a layout the offsets and sizes cannot be used, so the buffers are ignored and reads go
  // through the record's getter.
  if (!layout || !layout->record()) image = nullptr;  // no layout to read the buffers by
  const uint32_t* offsets = layout ? layout->offsets().data() : nullptr;
  const uint32_t* sizes = layout ? layout->sizes().data() : nullptr;
  const size_t layoutFields = layout ? layout->offsets().size() : 0;
  // An i8 straight from the buffers (the record's own getter without them).
  auto readInt64 = [&](TqDBRecord* rec, const void* base, uint32_t field, int64_t* out) -> TqErr {
    if (base && field < layoutFields && sizes[field] == 8) {
      std::memcpy(out, static_cast<const uint8_t*>(base) + offsets[field], 8);
      return 0;
    }
    return TqRecordGetFieldByIndexINT64(rec, field, out);
  };
  // currentRevision_ is updated even for records the filters reject. A table entry closed
  // afterwards therefore carries the revision of the last record reached, not only of the last one
  // sent.
  if (TqErr e = readInt64(record, image, 1, &currentRevision_)) fail(e, "can't get rev field");
  ScratchRecord* copied = nullptr;
  if (!passesFilters(record, image, nulls, serverTable, &copied)) return false;
  // The record to encode: the scratch copy when the filters ran on it (a filter may change it).
  TqDBRecord* encoded = record;
  if (copied) {
    encoded = copied->record();
    // From here on, values and null flags come from the scratch copy, since a filter may have
    // changed it.
    image = const_cast<uint8_t*>(copied->data());
    nulls = const_cast<uint8_t*>(copied->nulls());
  }
  const std::vector<uint32_t>& fields = fieldLists_[clientTable];
  const std::vector<nm_TqReplShared::FieldCodec>& codecs = codecs_[clientTable];
  size_t count = fields.size();
  // The value arrays only grow and are reused across records. Only the first count entries belong
  // to the current record.
  if (valuePtrs_.size() < count) {
    valuePtrs_.resize(count);
    valueSizes_.resize(count);
  }
  if (valueCapacity_ < count) {
    valueNulls_.reset(new bool[count]);
    valueCapacity_ = count;
  }
  // The client field at position 2 is read as act, and a nonzero act is passed to addRecord. With
  // two fields or fewer, act stays 0.
  int64_t act = 0;
  if (count > 2) {
    if (TqErr e = readInt64(encoded, image, fields[2], &act)) fail(e, "can't get rev field");
  }
  int64_t recordId = 0;
  // The id is used only in the log messages below. With no fields, field 0 is read.
  readInt64(encoded, image, fields.empty() ? 0 : fields[0], &recordId);
  bool reduced = (requestFlags_ & kCombineFlagReducedDeleted) != 0 && act != 0;
  // In reduced-deleted mode, a record with nonzero act sends only its first kReducedDeletedFields
  // values. All other records send every listed field.
  size_t sent = reduced && count > kReducedDeletedFields ? kReducedDeletedFields : count;
  auto composeFailed = [&](TqErr e, size_t field) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog,
                "Couldn't compose record %I64d,%I64d stream %s ch %I64x table %d field %P for %s",
                recordId, currentRevision_, wire_.name.c_str(), id(),
                static_cast<int>(clientTable), field, wire_.address.c_str());
    fail(e, "can't compose field");
  };
  // With at least one value to send and no image, the composition ends with an internal error.
  // This is the "kernel panic" path that RecordWithoutNativeBuffersFailsUnlessFiltered expects for
  // unfiltered records.
  if (sent > 0 && !image) {
    // Values are read from the record's native buffers only.
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog, "kernel panic");
    composeFailed(TQERR_COMMON_INTERNAL_ERROR, 0);
  }
  const uint8_t* base = static_cast<const uint8_t*>(image);
  // Every value is its field's whole storage: a short binary value travels zero-padded to its
  // declared size, as the record keeps it.
  for (size_t i = 0; i < sent; ++i) {
    uint32_t field = fields[i];
    if (field >= layoutFields) composeFailed(TQERR_DB_WRONG_DB_SCHEME, i);
    valuePtrs_[i] = base + offsets[field];
    valueSizes_[i] = sizes[field];
    valueNulls_[i] = nulls && nulls[field] != 0;
  }
  // The table header is written on the first record that passes the filters. A table whose records
  // are all rejected gets its header only from closeTableEntry.
  if (!tableOpen_) {
    composer_.beginTable(clientTable);
    tableOpen_ = true;
  }
  if (TqErr e = composer_.addRecord(codecs, valuePtrs_.data(), valueSizes_.data(),
                                    valueNulls_.get(), act != 0)) {
    // Every failure other than a too-small buffer is reported as a scheme mismatch, with the count
    // of sent values as the field.
    composeFailed(e == TQERR_COMMON_BUFFER_TOO_SMALL ? e : TQERR_DB_WRONG_DB_SCHEME, sent);
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Compose record %I64d,%I64d stream %s ch %I64x table %P for %s",
              recordId, currentRevision_, wire_.name.c_str(), id(), size_t{clientTable},
              wire_.address.c_str());
  return true;
}

// Ends the current table's entry with the revision reached. If no record opened the table, the
// header is written first, so the client still gets the revision. A negative currentClient_ means
// no table is current, and nothing is written.
void ReplChannel::closeTableEntry(bool end) {
  if (currentClient_ < 0) return;
  if (!tableOpen_) composer_.beginTable(static_cast<uint32_t>(currentClient_));
  composer_.endTable(end, currentRevision_);
  tableOpen_ = false;
}

// Finishes the body into the out buffers, posts it, and starts a new body. An empty body is
// skipped unless force is set, and in that case nothing is reset. Reduced-deleted channels always
// add kDataReducedDeleted to the flags.
void ReplChannel::sendComposed(uint32_t flags, bool force) {
  if (requestFlags_ & kCombineFlagReducedDeleted) flags |= kDataReducedDeleted;
  if (composer_.rawBody().empty() && !force) return;
  uint32_t method = static_cast<uint32_t>(limits_.compressionType);
  const char* failure = nullptr;
  TqErr e = composer_.finish(flags, method, &outInfo_, &outRdi2_, &outNulls_, &outBody_, &failure);
  if (e != 0) fail(e, failure ? failure : "can't compress data");
  if (size_t raw = composer_.rawBody().size()) {
    size_t packed = outBody_.size();
    // The method actually used is read from little-endian bytes 8 to 11 of the info block and may
    // differ from the requested one. It only chooses the log format.
    switch (tq::loadLE32(outInfo_.data() + 8)) {
      case kCompressionNone:
        TQLOG_GATED(TqLogInfoEx, kLog, "COMPRESS None %d->%d", static_cast<int>(raw),
                    static_cast<int>(packed));
        break;
      case kCompressionLZO:
        TQLOG_GATED(TqLogInfoEx, kLog, "COMPRESS %P->%P", raw, packed);
        break;
      default:
        TQLOG_GATED(TqLogInfoEx, kLog, "COMPRESS %d->%d", static_cast<int>(raw),
                    static_cast<int>(packed));
        break;
    }
  }
  postData(flags);
  // The reset comes after posting, so the out buffers are not touched before they are written. An
  // allocation failure in the reset is turned into this file's error form.
  try {
    resetComposer();
  } catch (const std::bad_alloc&) {
    fail(TQERR_COMMON_NO_MEMORY, "can't init composer");
  }
}

// An online channel hands its data to the server's groups to fan out. In any other state the data
// goes to this channel alone.
void ReplChannel::postData(uint32_t) {
  if (state_ == kChannelOnline) {
    server_->groups().FanOut(this);
    return;
  }
  SendDataAlone(0);
}

void ReplChannel::SendDataAlone(uint32_t) {
  // The counter is taken before the write, so the log shows its value at sending time.
  uint32_t counter = wire_.counter;
  server_->output().writer().data(&wire_, outInfo_, outRdi2_, outNulls_, outBody_);
  if (wire_.version >= kVersionFastLink)
    TQLOG_GATED(TqLogInfoEx, kLog, "->DATA/lrpcq; ch %I64x/%x/%u", id(), wire_.session, counter);
}

void ReplChannel::flushOwn(const char* failure) {
  if (TqErr e = server_->output().Flush(id())) fail(e, failure);
}

// Returns true only when the body has reached maxMsgSize and the bytes sent since the last pass
// start have reached maxUnackedSize. The body then goes with kDataAckWanted, the current table is
// cleared and output is flushed. A body sent without needing an ACK returns false, and composing
// goes on in a new body. For example, with maxMsgSize 1000 and maxUnackedSize 3000, the third
// 1000-byte body asks for the ACK.
bool ReplChannel::checkPackSize(bool closeTable) {
  size_t length = composer_.rawBody().size();
  if (limits_.maxMsgSize == 0xFFFFFFFFu || length < limits_.maxMsgSize) return false;
  if (closeTable) closeTableEntry(false);
  unacked_ += static_cast<uint32_t>(length);
  bool ack = unacked_ >= limits_.maxUnackedSize;
  sendComposed(ack ? uint32_t{kDataAckWanted} : 0u, false);
  if (!ack) return false;
  currentClient_ = -1;
  currentServer_ = -1;
  flushOwn(" snapshot pack oversized but couldn't flush");
  return true;
}

// Per-record callback of EnumRecords, with the channel as context. It returns
// TQERR_COMMON_CANCEL_ENUM to stop when an ACK is needed or time runs out, and turns exceptions
// into codes so they never cross the data source.
TqErr ReplChannel::snapshotRecord(TqDBRecord* record, void* context) {
  ReplChannel* c = static_cast<ReplChannel*>(context);
  try {
    if (c->checkPackSize(true)) return TQERR_COMMON_CANCEL_ENUM;
    // The clock is read only once every kComposeCheckEvery records. snapshotPass sets the
    // countdown and composeStart_.
    if (--c->countdown_ == 0) {
      c->countdown_ = kComposeCheckEvery;
      if (platform::tickCount() - c->composeStart_ >= c->limits_.snapshotComposeTimeout) {
        TQLOG_GATED(TqLogWarningEx, kLog, "Enum overtimed; ch %I64x", c->id());
        c->closeTableEntry(false);
        // An empty body still goes, so that the client is asked for its ACK.
        c->sendComposed(kDataAckWanted, true);
        c->currentClient_ = -1;
        c->currentServer_ = -1;
        c->flushOwn("snapshot composing timed out but couldn't flush");
        return TQERR_COMMON_CANCEL_ENUM;
      }
    }
    c->composeRecord(record, c->enumTable_);
    return 0;
  } catch (const lrpcq_error& e) {
    // A fast-link failure must not cross the data source: kept and raised after the enumeration.
    c->enumLrpcq_ = true;
    // The code and text are kept so composeTable can rethrow them as lrpcq_error after EnumRecords
    // returns.
    c->enumError_ = e.code();
    c->enumText_ = e.what();
    return e.code();
  } catch (const tq_common_error& e) {
    // Other errors are logged here, and their code makes EnumRecords fail so composeTable raises
    // it.
    TQLOG_GATED(TqLogErrorWithCodeEx, e.code(), kLog, "%s", e.what());
    return e.code();
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// Enumerates one table from revision from into the current body. It returns false on cancellation,
// by which point the body has already been sent. Otherwise it closes the entry and may still send
// a full body, returning false if that body needs an ACK. The current table is cleared on every
// return path.
bool ReplChannel::composeTable(uint32_t clientTable, int64_t from) {
  currentClient_ = static_cast<int32_t>(clientTable);
  currentServer_ = static_cast<int32_t>(clientToServer_[clientTable]);
  tableOpen_ = false;
  currentRevision_ = 0;
  TableHold table{filterTable(clientTable)};
  enumTable_ = clientTable;
  enumLrpcq_ = false;
  TqErr e = ds_->EnumRecords(dsCookie_, server_->acl(), node_.c_str(), table.table, from, 0, 0,
                             &ReplChannel::snapshotRecord, this);
  // Checked before e, so a fast-link failure inside the callback surfaces as its own exception
  // type.
  if (enumLrpcq_) throw lrpcq_error(enumError_, enumText_.c_str());
  if (e == TQERR_COMMON_CANCEL_ENUM) {
    currentClient_ = -1;
    currentServer_ = -1;
    return false;
  }
  if (e != 0) {
    char text[80];
    std::snprintf(text, sizeof text, "can't compose snapshot data %" PRIx64, id());
    fail(e, text);
  }
  int64_t next = 0;
  if (TqErr ne = ds_->GetNextRevision(dsCookie_, table.table, &next))
    fail(ne, "can't get table next rev");
  // After a full enumeration the entry carries next - 1 even if the last records were filtered
  // out; for example, next 42 gives 41. When next is 0, the last enumerated revision stays.
  if (next != 0) currentRevision_ = next - 1;
  closeTableEntry(true);
  bool stopped = checkPackSize(false);
  currentClient_ = -1;
  currentServer_ = -1;
  return !stopped;
}

// Composes the tables starting at resumeTable_ and wrapping around. A pass cut short for an ACK
// therefore resumes in the table where it stopped, from the revisions the client reports.
// END_OF_SNAPSHOT is sent, and the channel goes online, only after every table completes.
void ReplChannel::snapshotPass(const uint8_t* body, size_t size,
                               const std::vector<int64_t>* bounds) {
  if (state_ != kChannelSnapshot) return;
  std::vector<int64_t> revisions;
  if (TqErr e = nm_TqReplShared::parseRevisionList(body, size, clientTables_, &revisions))
    fail(e, "can't parse data req");
  TQLOG_GATED(TqLogInfoEx, kLog, "Client revs ch %I64x; count %P", id(), revisions.size());
  for (size_t i = 0; i < revisions.size(); ++i) {
    TQLOG_GATED(TqLogInfoEx, kLog, "%ctbl_idx %P; cur_rev %I64d", ' ', i, revisions[i]);
    // With bounds given, a client revision below the table's lower bound is raised to it. For
    // example, client 5 with bound 20 gives 20.
    if (bounds && revisions[i] < (*bounds)[i]) revisions[i] = (*bounds)[i];
  }
  // Each pass restarts the unacked count, the timeout clock and the check countdown.
  unacked_ = 0;
  composeStart_ = platform::tickCount();
  countdown_ = kComposeCheckEvery;
  resetComposer();
  uint32_t n = clientTables_;
  // With n 3 and resumeTable_ 2, the order is 2, 0, 1. A resumeTable_ at or past n starts at 0.
  uint32_t h = resumeTable_ >= n ? 0 : resumeTable_;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t i = (h + k) % n;
    if (!composeTable(i, revisions[i])) {
      resumeTable_ = i;
      return;
    }
  }
  sendComposed(kDataEndOfSnapshot, true);
  flushOwn("can't flush when snapshot");
  state_ = kChannelOnline;
}

// Gives one bound per client table. An online table uses its first online revision. Otherwise
// reduced-deleted mode uses the first live revision, and any other case uses the minimum revision.
std::vector<int64_t> ReplChannel::lowerBounds() {
  std::vector<int64_t> bounds(clientTables_, 0);
  for (uint32_t i = 0; i < clientTables_; ++i) {
    TableHold table{filterTable(i)};
    uint8_t online = 0;
    if (TqErr e = ds_->IsOnlineServerTable(dsCookie_, table.table, &online))
      fail(e, "can't process online server table");
    TqErr e;
    if (online) {
      e = ds_->GetFirstOnlineRevision(dsCookie_, table.table, &bounds[i]);
      if (e) fail(e, "can't get first online table revision");
    } else if (requestFlags_ & kCombineFlagReducedDeleted) {
      e = ds_->GetFirstLiveRevision(dsCookie_, table.table, &bounds[i]);
      if (e) fail(e, "can't post personal clear");
    } else {
      e = ds_->GetMinRevision(dsCookie_, table.table, &bounds[i]);
      if (e) fail(e, "can't post personal clear");
    }
  }
  return bounds;
}

void ReplChannel::sendClearDeleted(const std::vector<int64_t>& bounds) {
  std::vector<TableRevision> pairs;
  // Pairs each client table index with its bound so all tables go in one notice.
  for (uint32_t i = 0; i < bounds.size(); ++i) pairs.push_back({i, bounds[i]});
  server_->output().writer().clearDeleted(&wire_, pairs);
}

// Closes the channel with a redirect and returns false when an online table has first online
// revision 0. It does the same when the client's revision is below the table's minimum, unless
// that minimum is INT64_MAX. Callers must not use the channel after false. Only online tables
// within the revisions list are checked.
bool ReplChannel::onlineTablesServe(const std::vector<int64_t>& revisions) {
  for (uint32_t i = 0; i < clientTables_ && i < revisions.size(); ++i) {
    TableHold table{filterTable(i)};
    uint8_t online = 0;
    if (TqErr e = ds_->IsOnlineServerTable(dsCookie_, table.table, &online))
      fail(e, "can't process online server table");
    if (!online) continue;
    // The name starts empty and is used only in the log messages.
    char name[65] = "";
    size_t nameSize = sizeof name;
    TqSchemeGetTableName(table.table, name, &nameSize);
    int64_t min = 0, first = 0;
    if (TqErr e = ds_->GetMinRevision(dsCookie_, table.table, &min))
      fail(e, "couldn't get first table revision");
    if (TqErr e = ds_->GetFirstOnlineRevision(dsCookie_, table.table, &first))
      fail(e, "can't get first online table revision");
    if (first == 0) {
      TQLOG_GATED(TqLogErrorEx, kLog,
                  "Channel ch %I64x/%x closed, because online server table '%s' has unknown min "
                  "revision",
                  id(), wire_.session, name);
    } else if (revisions[i] < min && min != std::numeric_limits<int64_t>::max()) {
      TQLOG_GATED(TqLogErrorEx, kLog,
                  "Channel ch %I64x/%x closed, because online server table '%s' has no revs "
                  "before %I64d for client with rev %I64d",
                  id(), wire_.session, name, min, revisions[i]);
    } else {
      continue;
    }
    Close(this, TQERR_REPL_REDIRECT_TO_SNAPSHOT_SERVER, limits_.snapshotServerName);
    return false;
  }
  return true;
}

// Sums (next revision - client revision) × record struct size over the tables, counting negative
// client revisions as 0. For example, next 1001, client 1 and 200-byte records give 200000. It
// returns true only when the sum exceeds snapshotLimit.
bool ReplChannel::snapshotTooLarge(const uint8_t* body, size_t size) {
  std::vector<int64_t> revisions;
  if (TqErr e = nm_TqReplShared::parseRevisionList(body, size, clientTables_, &revisions))
    fail(e, "can't parse data req");
  int64_t estimate = 0;
  for (uint32_t i = 0; i < clientTables_; ++i) {
    TableHold table{filterTable(i)};
    int64_t client = revisions[i] < 0 ? 0 : revisions[i];
    int64_t next = 0;
    size_t recordSize = 0;
    TqErr e = ds_->GetNextRevision(dsCookie_, table.table, &next);
    if (e == 0) e = TqRecordGetStructSize(table.table, &recordSize);
    if (e != 0) fail(e, "can't calc req snapshot size");
    if (client < next) estimate += (next - client) * static_cast<int64_t>(recordSize);
  }
  if (estimate <= limits_.snapshotLimit) return false;
  TQLOG_GATED(TqLogInfoEx, kLog,
              "Channel ch %I64x/%x closed, because snapshot size %I64dK > snapshot limit %I64dK",
              id(), wire_.session, estimate / 1024, limits_.snapshotLimit / 1024);
  return true;
}

// Handles COMBINE, which needs at least kChannelSchemeAgreed. An oversized snapshot is redirected.
// The lower bounds are computed before the online check but sent only if the channel stays open,
// and the first pass then applies them.
void ReplChannel::startCombine(const uint8_t* body, size_t size) {
  if (state_ < kChannelSchemeAgreed) fail(TQERR_REPL_PROTOCOL_ERROR, "wrong state for START COMBINE");
  if (limits_.snapshotLimitOn && snapshotTooLarge(body, size)) {
    Close(this, TQERR_REPL_REDIRECT_TO_SNAPSHOT_SERVER, limits_.snapshotServerName);
    return;  // the channel is gone
  }
  lastReceived_ = platform::tickCount();
  state_ = kChannelSnapshot;
  std::vector<int64_t> bounds = lowerBounds();
  std::vector<int64_t> revisions;
  if (TqErr e = nm_TqReplShared::parseRevisionList(body, size, clientTables_, &revisions))
    fail(e, "can't parse data req");
  if (!onlineTablesServe(revisions)) return;  // closed
  sendClearDeleted(bounds);
  snapshotPass(body, size, &bounds);
  lastSent_ = platform::tickCount();
  countedPing_ = true;
}

// Handles an ACK during a snapshot. Its revision list tells where to continue, and the COMBINE
// lower bounds are not applied again.
void ReplChannel::continueSnapshot(const uint8_t* body, size_t size) {
  if (state_ != kChannelSnapshot) fail(TQERR_REPL_PROTOCOL_ERROR, "can't ACK data in this state");
  lastReceived_ = platform::tickCount();
  std::vector<int64_t> revisions;
  if (TqErr e = nm_TqReplShared::parseRevisionList(body, size, clientTables_, &revisions))
    fail(e, "can't parse data req");
  if (!onlineTablesServe(revisions)) return;  // closed
  snapshotPass(body, size, nullptr);
  lastSent_ = platform::tickCount();
}

// Handles START_ONLINE without sending records. Each table whose next revision is above 1 gets an
// empty entry carrying next - 1. END_OF_SNAPSHOT then goes, and the channel turns online.
void ReplChannel::startOnline() {
  if (state_ < kChannelSchemeAgreed)
    fail(TQERR_REPL_PROTOCOL_ERROR, "SOX: wrong state for START ONLINE");
  lastReceived_ = platform::tickCount();
  state_ = kChannelSnapshot;
  std::vector<int64_t> bounds = lowerBounds();
  for (size_t i = 0; i < bounds.size(); ++i)
    TQLOG_GATED(TqLogInfoEx, kLog, "  clear_del rev: tbl %P, rev %I64d", i, bounds[i]);
  sendClearDeleted(bounds);
  resetComposer();
  for (uint32_t i = 0; i < clientTables_; ++i) {
    TqDBTableScheme* raw = nullptr;
    if (TqErr e = TqSchemeGetItemByIndex(filterScheme_, clientToServer_[i], &raw,
                                         TQSCHEME_ITEMS_ALL))
      fail(e, "SOX: can't get table schema");
    TableHold table{raw};
    int64_t next = 0;
    if (TqErr e = ds_->GetNextRevision(dsCookie_, table.table, &next))
      fail(e, "SOX: couldn't get next table revision");
    TQLOG_GATED(TqLogInfoEx, kLog, "  next rev: tbl %P, rev %I64d", size_t{i}, next);
    if (next > 1) {
      currentClient_ = static_cast<int32_t>(i);
      currentRevision_ = next - 1;
      tableOpen_ = false;
      // With tableOpen_ false, this writes a header and ends it at once, giving an entry with no
      // records.
      closeTableEntry(false);
    }
  }
  currentClient_ = -1;
  currentServer_ = -1;
  sendComposed(kDataEndOfSnapshot, true);
  flushOwn("SOX: can't flush");
  state_ = kChannelOnline;
  lastSent_ = platform::tickCount();
  countedPing_ = true;
}

// Forwards one clear-deleted pair under the client's table index. It is ignored outside the
// snapshot and online states, and for server tables this channel does not map.
void ReplChannel::ClearDeletedNotice(uint32_t serverTable, int64_t revision) {
  if (state_ != kChannelSnapshot && state_ != kChannelOnline) return;
  int32_t client = clientTableOf(serverTable);
  if (client < 0) return;
  server_->output().writer().clearDeleted(&wire_, {{static_cast<uint32_t>(client), revision}});
}

// Composes one record during online posting. Errors are stored in composeError_ instead of thrown,
// so later records are skipped until FinishComposeOnline raises the error. Fast-link errors still
// propagate. A change of server table closes the previous entry first, and a body that reaches
// maxMsgSize is sent mid-stream.
void ReplChannel::Compose(TqDBRecord* record, uint32_t serverTableIndex) {
  if (composeError_ != 0 || state_ != kChannelOnline) return;
  try {
    if (static_cast<int32_t>(serverTableIndex) != currentServer_) {
      closeTableEntry(false);
      currentServer_ = static_cast<int32_t>(serverTableIndex);
      currentClient_ = clientTableOf(serverTableIndex);
      tableOpen_ = false;
    }
    // An unmapped server table still becomes current, so its later records return here without
    // reopening anything.
    if (currentClient_ < 0) return;
    composeRecord(record, static_cast<uint32_t>(currentClient_));
    if (limits_.maxMsgSize != 0xFFFFFFFFu && composer_.rawBody().size() >= limits_.maxMsgSize) {
      closeTableEntry(false);
      sendComposed(kDataOnline, false);
    }
  } catch (const lrpcq_error&) {
    throw;
  } catch (const tq_common_error& e) {
    composeError_ = e.code();
  } catch (const std::bad_alloc&) {
    composeError_ = TQERR_COMMON_NO_MEMORY;
  }
}

// On a stored error, drops the partial body and throws. Otherwise it closes the last entry and
// sends the body, which is skipped if empty.
void ReplChannel::FinishComposeOnline() {
  if (composeError_ != 0) {
    TqErr e = composeError_;
    composeError_ = 0;
    currentClient_ = -1;
    currentServer_ = -1;
    resetComposer();
    throw tq_common_error(e, "online composition failed");
  }
  closeTableEntry(false);
  currentClient_ = -1;
  currentServer_ = -1;
  sendComposed(kDataOnline, false);
  // sendComposed does not reset when it skips an empty body, so this reset makes the next
  // composition start clean in every case.
  resetComposer();
}

}  // namespace nm_TqReplServer
