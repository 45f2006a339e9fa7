/*
 * Converts table records between their in-memory C form and the replication wire form.
 * fieldCodecOf turns one scheme type string into a FieldCodec: the read kind, the largest wire
 * size, and a fixed width for integers and doubles. buildFieldCodecs does this for every field of
 * a table. DataComposer gathers records table by table into a body, a null-flag block, table
 * entries and reached revisions, and finish then compresses the body and encodes the entries.
 * readRecord walks the same layout back, handing each value to an IFieldTarget. On a little-endian
 * host, fixed-width values are copied as they stand.
 */
#include "repl/shared/repl_codec.h"

#include <bit>
#include <cstring>
#include <utility>

#include "repl/shared/repl_compression.h"

namespace nm_TqReplShared {

using namespace nm_TqReplWire;

TqErr fieldCodecOf(const char* type, FieldCodec* out) {
  if (!type || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t consumed = 0, size = 0, scale = 0;
  // The type string is parsed into size and scale; a parse that consumes nothing is refused as
  // well.
  if (TqSysGetNextType(type, &consumed, &size, &scale) != 0 || consumed == 0)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  FieldCodec f;
  f.letter = type[0];
  f.n = static_cast<uint32_t>(size);
  f.scale = static_cast<uint32_t>(scale);
  switch (f.letter) {
    // largest is the biggest value form for the type. A string holds n characters plus a
    // terminator ("c64" gives 65). A wide string holds 2 bytes per unit plus a 2-byte terminator.
    // A counted 'z' blob puts a 4-byte count ahead of up to n bytes.
    case 'c': f.kind = kReadString; f.largest = uint64_t{f.n} + 1; break;
    case 'w': f.kind = kReadWString; f.largest = 2 * uint64_t{f.n} + 2; break;
    case 'b': f.kind = kReadBinary; f.largest = f.n; break;
    case 'z': f.kind = kReadBlob; f.largest = uint64_t{f.n} + 4; break;
    // An 'a' field is always one byte, whatever size the type string gave.
    case 'a': f.kind = kRead1; f.n = 1; f.largest = 1; break;
    case 't': f.kind = kReadTime; f.largest = kTimeMemorySize; break;
    case 'f': f.kind = kReadDouble; f.largest = 8; break;
    case 'd':
    case 's': {
      size_t cSize = 0, align = 0;
      if (TqSysTypeGetSizeAndAlign(f.letter, size, scale, &cSize, &align) != 0)
        return TQERR_COMMON_WRONG_ARGUMENTS;
      f.kind = kReadDecimal;
      f.largest = cSize;
      break;
    }
    case 'i':
    case 'u':
      // Only integer widths of 1, 2, 4 and 8 are accepted.
      switch (size) {
        case 1: f.kind = kRead1; break;
        case 2: f.kind = kRead2; break;
        case 4: f.kind = kRead4; break;
        case 8: f.kind = kRead8; break;
        default: return TQERR_COMMON_WRONG_ARGUMENTS;
      }
      f.largest = size;
      break;
    default:
      return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // fixed stays 0 for every other kind, which sends those fields through the kind switch in the
  // writers and readers.
  if (f.kind >= kRead1 && f.kind <= kRead8) f.fixed = static_cast<uint32_t>(f.largest);
  if (f.kind == kReadDouble) f.fixed = 8;
  *out = f;
  return 0;
}

TqErr buildFieldCodecs(TqDBTableScheme* table, uint32_t tableIndex, std::vector<FieldCodec>* out) {
  out->clear();
  size_t count = 0;
  if (TqErr err = TqSchemeGetFieldCount(table, &count)) return err;
  for (size_t i = 0; i < count; ++i) {
    FieldInfo info{};
    if (TqErr err = TqSchemeGetFieldInfoByIndex(table, i, &info)) return err;
    FieldCodec f;
    // On a bad type the error is logged and the partial list is cleared, so the caller never sees
    // codecs for only some fields.
    if (fieldCodecOf(info.type, &f) != 0) {
      TQLOG_GATED(TqLogErrorEx, "TqReplClient", "Bad type; table %d; field %d; type %s; size %d",
                  static_cast<int>(tableIndex), static_cast<int>(i), info.type,
                  static_cast<int>(info.size));
      out->clear();
      return TQERR_COMMON_WRONG_ARGUMENTS;
    }
    out->push_back(f);
  }
  return 0;
}

namespace {

// Writes one field's wire form at out, which holds at least f.largest + 4 bytes (no wire form is
// longer); *written receives its length.
TqErr writeFieldAt(const FieldCodec& f, const uint8_t* v, size_t size, uint8_t* out,
                   size_t* written) {
  // The copy-through path needs a value; a null integer or double falls into the switch below,
  // which writes zeros.
  if (std::endian::native == std::endian::little && f.fixed && v) {
    // Integers and doubles: the C form is the wire form.
    if (size < f.fixed) return TQERR_COMMON_BUFFER_TOO_SMALL;
    std::memcpy(out, v, f.fixed);
    *written = f.fixed;
    return 0;
  }
  switch (f.kind) {
    case kRead1:
    case kRead2:
    case kRead4:
    case kRead8:
    case kReadDouble: {
      size_t width = f.kind == kReadDouble ? 8 : f.largest;
      if (!v) {
        std::memset(out, 0, width);
      } else {
        if (size < width) return TQERR_COMMON_BUFFER_TOO_SMALL;
        switch (width) {
          case 1: out[0] = v[0]; break;
          case 2: { uint16_t x; std::memcpy(&x, v, 2); tq::storeLE16(out, x); break; }
          case 4: { uint32_t x; std::memcpy(&x, v, 4); tq::storeLE32(out, x); break; }
          default: { uint64_t x; std::memcpy(&x, v, 8); tq::storeLE64(out, x); break; }
        }
      }
      *written = width;
      return 0;
    }
    case kReadTime: {
      // The time is zeroed first, so a null time goes out as all zeros. The layout fills bytes
      // 0–8: year in 0–1, month to second one byte each, and msec in 7–8.
      std::memset(out, 0, kTimeWireSize);
      if (v) {
        if (size < kTimeMemorySize) return TQERR_COMMON_BUFFER_TOO_SMALL;
        TqTIME t;
        std::memcpy(&t, v, sizeof t);
        tq::storeLE16(out, t.year);
        out[2] = t.month;
        out[3] = t.day;
        out[4] = t.hour;
        out[5] = t.minute;
        out[6] = t.second;
        tq::storeLE16(out + 7, t.msec);
      }
      *written = kTimeWireSize;
      return 0;
    }
    case kReadDecimal: {
      // For a null value, the type word comes from the declared precision and scale. Otherwise the
      // value's own first 2 bytes are the type word, and it decides how many digit bytes follow.
      uint16_t type = TQBCDII_TYPE(f.n, f.scale);
      if (v) {
        if (size < 2) return TQERR_COMMON_BUFFER_TOO_SMALL;
        std::memcpy(&type, v, 2);
      }
      size_t total = decimalValueSize(type);
      // The size must cover at least the type word, fit the field's largest size, and, for a given
      // value, lie within the bytes supplied.
      if (total < 2 || total > f.largest || (v && total > size)) return TQERR_COMMON_BUFFER_TOO_SMALL;
      tq::storeLE16(out, type);
      // At most 32 digit bytes: a plain loop beats a call to a general copy here.
      for (size_t i = 2; i < total; ++i) out[i] = v ? v[i] : 0;
      *written = total;
      return 0;
    }
    case kReadString: {
      size_t n = 1;
      if (v) {
        // The terminator is searched only within both the supplied size and the field's largest
        // size. For "ab\0", n = 3, and 7 bytes go out: count 3, then 'a', 'b', 0. A null string
        // goes out as count 1 with a single zero byte.
        size_t limit = size < f.largest ? size : f.largest;
        const void* nul = std::memchr(v, 0, limit);
        if (!nul) return TQERR_COMMON_BUFFER_TOO_SMALL;
        n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - v) + 1;
        std::memcpy(out + 4, v, n);
      } else {
        out[4] = 0;
      }
      tq::storeLE32(out, static_cast<uint32_t>(n));
      *written = 4 + n;
      return 0;
    }
    case kReadWString: {
      size_t n = 2;
      if (v) {
        // Counts 2-byte units up to the first all-zero unit. If no terminator unit is found within
        // the limit, the value is refused. n includes the terminator's 2 bytes.
        size_t limit = (size < f.largest ? size : f.largest) / 2;
        size_t units = 0;
        while (units < limit && (v[2 * units] | v[2 * units + 1])) ++units;
        if (units == limit) return TQERR_COMMON_BUFFER_TOO_SMALL;
        n = 2 * units + 2;
        std::memcpy(out + 4, v, n);
      } else {
        out[4] = out[5] = 0;
      }
      tq::storeLE32(out, static_cast<uint32_t>(n));
      *written = 4 + n;
      return 0;
    }
    case kReadBinary: {
      // A binary field always sends its full declared n bytes behind a count of n; a null value
      // sends n zeros.
      if (v && size < f.n) return TQERR_COMMON_BUFFER_TOO_SMALL;
      tq::storeLE32(out, f.n);
      if (v) std::memcpy(out + 4, v, f.n);
      else std::memset(out + 4, 0, f.n);
      *written = 4 + size_t{f.n};
      return 0;
    }
    case kReadBlob: {
      // The blob's C form begins with its own 4-byte count. That count must not exceed the
      // declared n or the bytes supplied after it. A null blob sends a count of 0 and no bytes.
      uint32_t n = 0;
      if (v) {
        if (size < 4) return TQERR_COMMON_BUFFER_TOO_SMALL;
        std::memcpy(&n, v, 4);
        if (n > f.n || n > size - 4) return TQERR_COMMON_BUFFER_TOO_SMALL;
        std::memcpy(out + 4, v + 4, n);
      }
      tq::storeLE32(out, n);
      *written = 4 + size_t{n};
      return 0;
    }
  }
  // Reached only for a kind that none of the cases above handles.
  return TQERR_DB_WRONG_DB_SCHEME;
}

}  // namespace

TqErr writeField(const FieldCodec& f, const void* value, size_t size, Bytes* out) {
  size_t at = out->size(), written = 0;
  // Room is reserved for the worst case, then trimmed to what was written. On an error it is cut
  // back to its old size, so out is unchanged.
  out->resize(at + f.largest + 4);
  TqErr err = writeFieldAt(f, static_cast<const uint8_t*>(value), size, out->data() + at, &written);
  out->resize(err ? at : at + written);
  return err;
}

void writeNullFlags(const bool* nulls, size_t count, Bytes* out) {
  size_t at = out->size();
  // Each field's flag is bit i % 8 of byte i / 8. For example, field 9 sets bit 1 of the second
  // byte. A null nulls pointer leaves every flag clear.
  out->resize(at + nullBytesFor(count), 0);
  for (size_t i = 0; i < count; ++i)
    if (nulls && nulls[i]) (*out)[at + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

namespace {

// Reads one field's value into the target. The scratch holds the C form where it differs from
// the wire form (integers on a big-endian host, time).
TqErr readField(const FieldCodec& f, uint32_t index, Cursor* c, IFieldTarget* target,
                int64_t* asInt) {
  const uint8_t* p = c->data + c->pos;
  switch (f.kind) {
    case kRead1:
    case kRead2:
    case kRead4:
    case kRead8:
    case kReadDouble: {
      size_t width = f.kind == kReadDouble ? 8 : f.largest;
      if (c->left() < width) return TQERR_MSG_BAD_PARSE_BLOCK;
      // On a little-endian host, SetField receives a pointer into the body itself, not a copy.
      if constexpr (std::endian::native == std::endian::little) {
        // The wire form is the C form: handed over in place.
        if (asInt && width == 8) *asInt = static_cast<int64_t>(tq::loadLE64(p));
        c->pos += width;
        return target->SetField(index, p, width);
      }
      uint8_t value[8];
      switch (width) {
        case 1: value[0] = p[0]; break;
        case 2: { uint16_t v = tq::loadLE16(p); std::memcpy(value, &v, 2); break; }
        case 4: { uint32_t v = tq::loadLE32(p); std::memcpy(value, &v, 4); break; }
        default: {
          uint64_t v = tq::loadLE64(p);
          std::memcpy(value, &v, 8);
          if (asInt) *asInt = static_cast<int64_t>(v);
          break;
        }
      }
      c->pos += width;
      return target->SetField(index, value, width);
    }
    case kReadTime: {
      if (c->left() < kTimeWireSize) return TQERR_MSG_BAD_PARSE_BLOCK;
      TqTIME t{};
      t.year = tq::loadLE16(p);
      t.month = p[2];
      t.day = p[3];
      t.hour = p[4];
      t.minute = p[5];
      t.second = p[6];
      t.msec = tq::loadLE16(p + 7);
      c->pos += kTimeWireSize;
      return target->SetField(index, &t, sizeof t);
    }
    case kReadDecimal: {
      if (c->left() < 2) return TQERR_MSG_BAD_PARSE_BLOCK;
      uint16_t type = tq::loadLE16(p);
      size_t total = decimalValueSize(type);
      // A type word whose size is 0 is malformed input. A size beyond the field's largest is
      // reported as too small for the field instead.
      if (total == 0) return TQERR_MSG_BAD_PARSE_BLOCK;
      if (total > f.largest) return TQERR_COMMON_BUFFER_TOO_SMALL;
      if (c->left() < total) return TQERR_MSG_BAD_PARSE_BLOCK;
      if constexpr (std::endian::native == std::endian::little) {
        // The type word and the digits are the C form of the value: handed over in place.
        c->pos += total;
        return target->SetField(index, p, total);
      }
      uint8_t value[sizeof(TqBCDII)];
      std::memcpy(value, &type, 2);
      std::memcpy(value + 2, p + 2, total - 2);
      c->pos += total;
      return target->SetField(index, value, total);
    }
    case kReadString:
    case kReadWString:
    case kReadBinary:
    case kReadBlob: {
      if (c->left() < 4) return TQERR_MSG_BAD_PARSE_BLOCK;
      uint32_t n = tq::loadLE32(p);
      // A blob's largest size includes its 4-byte count, so the count is compared with the
      // remainder.
      uint64_t largest = f.kind == kReadBlob ? f.largest - 4 : f.largest;
      if (n > largest) return TQERR_COMMON_BUFFER_TOO_SMALL;
      // left() is at least 4 here, so the subtraction cannot wrap.
      if (c->left() - 4 < n) return TQERR_MSG_BAD_PARSE_BLOCK;
      const uint8_t* v = p + 4;
      // A string must end with its terminator inside its own n bytes. A wide string must have an
      // even length ending in a zero unit.
      if (f.kind == kReadString && (n == 0 || v[n - 1] != 0)) return TQERR_MSG_BAD_PARSE_BLOCK;
      if (f.kind == kReadWString && (n < 2 || n % 2 || v[n - 1] != 0 || v[n - 2] != 0))
        return TQERR_MSG_BAD_PARSE_BLOCK;
      c->pos += 4 + size_t{n};
      // A blob is handed over with its count prefix, the same C form that writeFieldAt reads.
      if (f.kind == kReadBlob) return target->SetField(index, p, 4 + size_t{n});
      return target->SetField(index, v, n);
    }
  }
  return TQERR_DB_WRONG_DB_SCHEME;
}

}  // namespace

TqErr readRecord(const std::vector<FieldCodec>& fields, bool reducedDeleted, Cursor* body,
                 Cursor* nulls, IFieldTarget* target, RecordRead* out) {
  *out = RecordRead{};
  const size_t count = fields.size();
  const FieldCodec* f = fields.data();
  size_t read = 0;
  bool deleted = false;
  for (; read < count; ++read) {
    int64_t act = 0;
    const uint32_t index = static_cast<uint32_t>(read);
    TqErr err;
    // The fast path reads integers and doubles without the kind switch; all other fields go
    // through readField.
    if (std::endian::native == std::endian::little && f[read].fixed) {
      // Integers and doubles are handed over in place, without the kind switch.
      const uint32_t width = f[read].fixed;
      if (body->size - body->pos < width) {
        err = TQERR_MSG_BAD_PARSE_BLOCK;
      } else {
        const uint8_t* p = body->data + body->pos;
        // The field at index 2 is treated as act; its 8-byte value marks the record as deleted
        // when it is nonzero.
        if (read == 2 && width == 8) act = static_cast<int64_t>(tq::loadLE64(p));
        body->pos += width;
        err = target->SetField(index, p, width);
      }
    } else {
      err = readField(f[read], index, body, target, read == 2 ? &act : nullptr);
    }
    if (err) {
      // On a failure, fields counts the fields already handed over and failedField names the one
      // that failed.
      out->fields = read;
      out->failedField = index;
      return err;
    }
    if (read == 2 && f[2].kind == kRead8 && act != 0) {
      deleted = true;
      if (reducedDeleted) {
        // With reducedDeleted, a deleted record's body ends after act. Setting read to 3 makes
        // fields and the null-flag count cover just those three fields, because break skips the
        // loop's increment.
        read = 3;
        break;
      }
    }
  }
  out->fields = read;
  out->deleted = deleted;
  if (nulls) {
    // Null flags are read only for the fields actually read. failedField is set before each
    // SetNull, so a failing SetNull is reported against its field.
    size_t bytes = nullBytesFor(read);
    if (nulls->left() < bytes) return TQERR_MSG_BAD_PARSE_BLOCK;
    const uint8_t* flags = nulls->data + nulls->pos;
    nulls->pos += bytes;
    for (size_t b = 0; b < bytes; ++b) {
      if (!flags[b]) continue;
      for (size_t i = 8 * b; i < read && i < 8 * b + 8; ++i) {
        if (flags[b] & (1u << (i % 8))) {
          out->failedField = static_cast<uint32_t>(i);
          if (TqErr err = target->SetNull(static_cast<uint32_t>(i))) return err;
        }
      }
    }
  }
  return 0;
}

void composeDataInfo(const DataInfo& info, Bytes* out) {
  out->assign(kDataHeadSize + kTableEntrySize * info.entries.size(), 0);
  storeDataHead(out->data(), info.head);
  uint8_t* p = out->data() + kDataHeadSize;
  for (const ReplTableEntry& e : info.entries) {
    storeTableEntry(p, e);
    p += kTableEntrySize;
  }
}

TqErr parseDataInfo(const uint8_t* data, size_t size, uint32_t tableCount, DataInfo* out) {
  if (!data || size < kDataHeadSize) return TQERR_MSG_BAD_PARSE_BLOCK;
  DataInfo info;
  info.head = loadDataHead(data);
  // Entries follow the head without a count of their own. A trailing partial entry is malformed
  // input. A table index outside the client's tables is a protocol error.
  for (size_t pos = kDataHeadSize; pos < size; pos += kTableEntrySize) {
    if (size - pos < kTableEntrySize) return TQERR_MSG_BAD_PARSE_BLOCK;
    ReplTableEntry e = loadTableEntry(data + pos);
    if (e.table >= tableCount) return TQERR_REPL_PROTOCOL_ERROR;
    info.entries.push_back(e);
  }
  *out = std::move(info);
  return 0;
}

void composeRevisions(const std::vector<TableRevision>& list, Bytes* out) {
  out->assign(kTableRevisionSize * list.size(), 0);
  for (size_t i = 0; i < list.size(); ++i)
    storeTableRevision(out->data() + kTableRevisionSize * i, list[i]);
}

TqErr parseRevisions(const uint8_t* data, size_t size, std::vector<TableRevision>* out) {
  // The size must be a whole number of pairs; a size of zero gives an empty list.
  if (size % kTableRevisionSize) return TQERR_MSG_BAD_PARSE_BLOCK;
  std::vector<TableRevision> list(size / kTableRevisionSize);
  for (size_t i = 0; i < list.size(); ++i) list[i] = loadTableRevision(data + kTableRevisionSize * i);
  out->swap(list);
  return 0;
}

void DataComposer::reset(bool reducedDeleted) {
  reduced_ = reducedDeleted;
  body_.clear();
  nulls_.clear();
  entries_.clear();
  revisions_.clear();
}

void DataComposer::beginTable(uint32_t clientTable) {
  current_ = ReplTableEntry{};
  current_.table = clientTable;
  // The table's starting offsets in the body and null blocks are recorded, so a reader can find
  // its records.
  current_.recordsOffset = static_cast<uint32_t>(body_.size());
  current_.nullOffset = static_cast<uint32_t>(nulls_.size());
}

TqErr DataComposer::addRecord(const std::vector<FieldCodec>& fields, const void* const* values,
                              const size_t* sizes, const bool* nulls, bool deleted) {
  size_t count = fields.size();
  // A reduced deleted record keeps only its first kReducedDeletedFields fields; the rest are left
  // out of both the body and the null flags.
  if (reduced_ && deleted && count > kReducedDeletedFields) count = kReducedDeletedFields;
  size_t bound = 0;
  // Reserving the worst case once keeps body_ from moving while fields are written into it; it is
  // trimmed to the bytes used afterwards.
  for (size_t i = 0; i < count; ++i) bound += fields[i].largest + 4;
  size_t at = body_.size(), pos = at;
  body_.resize(at + bound);
  for (size_t i = 0; i < count; ++i) {
    bool isNull = nulls && nulls[i];
    // The fast copy needs at least the fixed width from the caller. Otherwise writeFieldAt
    // decides, and it reports the short value.
    if (std::endian::native == std::endian::little && fields[i].fixed && !isNull &&
        sizes[i] >= fields[i].fixed) {
      std::memcpy(body_.data() + pos, values[i], fields[i].fixed);
      pos += fields[i].fixed;
      continue;
    }
    size_t written = 0;
    if (TqErr err = writeFieldAt(fields[i], isNull ? nullptr : static_cast<const uint8_t*>(values[i]),
                                 isNull ? 0 : sizes[i], body_.data() + pos, &written)) {
      // A failed field removes the whole record from the body and writes no null flags, so the
      // body holds only complete records.
      body_.resize(at);
      return err;
    }
    pos += written;
  }
  body_.resize(pos);
  // Each record's flags start on a byte boundary, taking nullBytesFor(count) bytes.
  writeNullFlags(nulls, count, &nulls_);
  ++current_.records;
  return 0;
}

void DataComposer::endTable(bool endOfTable, int64_t reachedRevision) {
  current_.endOfTable = endOfTable ? 1 : 0;
  // A table with no records gets no entry, but its reached revision is always recorded.
  if (current_.records) entries_.push_back(current_);
  revisions_.push_back({current_.table, reachedRevision});
  current_ = ReplTableEntry{};
}

TqErr DataComposer::finish(uint32_t flags, uint32_t method, Bytes* dataInfo, Bytes* rdi2,
                           Bytes* nullFields, Bytes* body, const char** failure) {
  // The uncompressed size is checked before compressing, because the head stores it in 32 bits.
  if (body_.size() > kMaxUncompressedSize) {
    if (failure) *failure = "Wrong 'unpacked size' for PostData to channel";
    return TQERR_COMMON_BUFFER_TOO_LARGE;
  }
  DataInfo info;
  info.head.flags = flags;
  info.head.size = static_cast<uint32_t>(body_.size());
  uint32_t used = kCompressionNone;
  // The method actually used, reported through used, goes into the head and may differ from the
  // one requested.
  if (TqErr err = compressBody(body_.data(), body_.size(), method, body, &used, failure))
    return err;
  info.head.compression = used;
  info.entries = entries_;
  composeDataInfo(info, dataInfo);
  composeRevisions(revisions_, rdi2);
  *nullFields = nulls_;
  return 0;
}

}  // namespace nm_TqReplShared
