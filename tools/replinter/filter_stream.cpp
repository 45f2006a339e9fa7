#include "tools/replinter/filter_stream.h"

#include <cstdio>
#include <cstring>

#include "TqDB.h"
#include "TqSysExt.h"
#include "tools/replinter/stream_man.h"

namespace nm_TqReplInter {

namespace {

// A native filter description (the replication server's format) is no byte code: more than 4
// bytes that start with the magic "NFLT" (u32 0x544C464E, little-endian). The server checks it
// itself; the extension library's block check is for byte code only.
bool isNativeDescription(const uint8_t* code, size_t size) {
  static const uint8_t kMagic[4] = {'N', 'F', 'L', 'T'};
  return size > 4 && std::memcmp(code, kMagic, sizeof kMagic) == 0;
}

// Whether the extension library loads the byte code as a filter program (0) or refuses it.
TqErr checkByteCode(const uint8_t* code, size_t size) {
  if (isNativeDescription(code, size)) return 0;
  CVmProgram* program = nullptr;
  TqErr err = TqVMCreateFromBlock(&program, code, size);
  if (program) TqVMFree(program);
  return err;
}

void copyName(char (&to)[65], const char* from) { std::snprintf(to, sizeof to, "%s", from); }

}  // namespace

bool CFilterStream::ApplyFilters(CStream* target) {
  if (!target) return true;
  ReadRows(0, [target](const FilterEntry& entry) {
    for (const auto& out : target->OutStreams()) out->ApplyFilter(entry);
  });
  return true;
}

void CFilterStream::applyToAll(int64_t revision) {
  CStreamMan* man = TheStreamMan();
  if (!man) return;
  ReadRows(revision, [man](const FilterEntry& entry) { man->OfferFilterRow(entry); });
}

void CFilterStream::OnNotify(uint32_t code, const ReplNotify& notify) {
  CStream::OnNotify(code, notify);
  switch (code) {
    case TQREPL_CLIENT_NOTIF_SCHEME_IS_SET:
    case TQREPL_CLIENT_NOTIF_DATA_BEGIN:
      capture_ = true;
      break;
    case TQREPL_CLIENT_NOTIF_ONLINE:
    case TQREPL_CLIENT_NOTIF_DATA_END:
      applyToAll(static_cast<int64_t>(savedRevision_));
      break;
    default:
      break;
  }
}

void CFilterStream::OnRecord(TqDBRecord* record, uint32_t tableIndex) {
  if (tableIndex == 0 && capture_) {
    capture_ = false;
    uint64_t revision = 0;
    size_t size = sizeof revision;
    if (TqErr err = TqRecordGetFieldByIndex(record, 1, &revision, &size)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get record revision;filter '%s'",
                  Name());
      Close(false);
      return;
    }
    savedRevision_ = revision;
  }
  CStream::OnRecord(record, tableIndex);
}

void CFilterStream::OnSetScheme(TQMQ_CONN_HANDLE mq) {
  CStream::OnSetScheme(mq);
  if (State() == 3) applyToAll(0);
}

void CFilterStream::ReadRows(int64_t revision,
                             const std::function<void(const FilterEntry&)>& sink) {
  if (capture_) {
    capture_ = false;
    return;
  }
  IWrapper* store = Storage();
  if (!store || !store->IsOpen()) return;
  TqDBRecordset* rows = nullptr;
  if (store->OpenRevisionRecordset(revision, &rows) != 0) {
    if (rows) TqDBFreeRecordset(rows);
    Close(false);
    return;
  }
  bool failed = false;
  for (;;) {
    TqErr err = TqDBRecordsetFetchNext(rows);
    if (err == TQERR_DB_EOF) break;
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't fetch next record;filter '%s'",
                  Name());
      failed = true;
      break;
    }
    TqDBRecord* record = nullptr;
    if ((err = TqDBGetRecordFromRecordset(rows, &record))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get record;filter '%s'", Name());
      failed = true;
      break;
    }
    FilterEntry entry;
    const bool read = readEntry(record, &entry);
    TqRecordFree(record);
    if (!read) {
      failed = true;
      break;
    }
    sink(entry);
  }
  TqDBFreeRecordset(rows);
  if (failed) Close(false);
}

bool CFilterStream::readEntry(TqDBRecord* record, FilterEntry* entry) {
  char svr[65] = {};
  char tbl[65] = {};
  for (auto [field, buffer] : {std::pair<const char*, char*>{"svr_name", svr}, {"tbl_name", tbl}}) {
    size_t size = 65;
    if (TqErr err = TqRecordGetField(record, field, buffer, &size)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get field;filter '%s' field '%s'",
                  Name(), field);
      return false;
    }
  }
  int64_t action = 0;
  size_t size = sizeof action;
  if (TqErr err = TqRecordGetFieldByIndex(record, 2, &action, &size)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get record;filter '%s'", Name());
    return false;
  }
  std::memset(entry, 0, sizeof *entry);
  // A row that no out-stream may take: empty names match none.
  auto refuse = [entry]() {
    entry->svr_name[0] = entry->tbl_name[0] = '\0';
    entry->size = 0;
  };
  copyName(entry->svr_name, svr);
  copyName(entry->tbl_name, tbl);
  if (action != 0) return true;  // deleted: the table's filter is removed

  size = sizeof entry->code;
  TqErr err = TqRecordGetField(record, "code", entry->code, &size);
  // A code longer than the buffer comes back with its size; one longer than the record's
  // field is refused by the DB driver without it (shown as -1).
  if (err == TQERR_COMMON_BUFFER_TOO_SMALL || err == TQERR_COMMON_BUFFER_TOO_LARGE ||
      (!err && size > kMaxFilterCode)) {
    const int shown = err == TQERR_COMMON_BUFFER_TOO_LARGE ? -1 : static_cast<int>(size);
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Filter bytecode size too large %d more then %d", shown,
                static_cast<int>(kMaxFilterCode));
    refuse();
    return true;
  }
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get field;filter '%s' field '%s'",
                Name(), "code");
    return false;
  }
  entry->size = static_cast<uint32_t>(size);
  // Byte code the servers could not load would fail a bound out-stream's filter update and stop
  // the program: refused here, the out-stream keeps the filter it had.
  if (entry->size != 0) {
    if (TqErr check = checkByteCode(entry->code, entry->size)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, check, kLog,
                  "Filter bytecode refused;filter '%s';out-stream '%s';tbl_name '%s'", Name(), svr,
                  tbl);
      refuse();
    }
  }
  return true;
}

}  // namespace nm_TqReplInter
