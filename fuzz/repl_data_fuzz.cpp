// A whole DATA as a client reads it, over arbitrary bytes: the input is
//   u32 n, n bytes of Tq_Repl_DataInfo; u32 n, n bytes of TqRDI2; u32 n, n bytes of
//   Tq_Repl_Null_Fields; the rest is the body as sent (possibly compressed)
// read against a client scheme of two tables: one field of every type letter, and a replicated
// table (id, rev, act, c8). Head, entries, revision list, decompression, the null cursor and the
// records of each entry must all stay inside what they were given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "repl/shared/repl_codec.h"
#include "repl/shared/repl_compression.h"

namespace {

using namespace nm_TqReplShared;

std::vector<FieldCodec> table(std::initializer_list<const char*> types) {
  std::vector<FieldCodec> out;
  for (const char* t : types) {
    FieldCodec f;
    if (fieldCodecOf(t, &f) != 0) std::abort();
    out.push_back(f);
  }
  return out;
}

// Checks that each value fits the field it was read for.
struct Target : IFieldTarget {
  const std::vector<FieldCodec>* fields = nullptr;
  TqErr SetField(uint32_t index, const void* value, size_t size) override {
    if (index >= fields->size() || size > (*fields)[index].largest) std::abort();
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < size; ++i) sink = sink ^ static_cast<const uint8_t*>(value)[i];
    return 0;
  }
  TqErr SetNull(uint32_t index) override { return index < fields->size() ? 0 : 1; }
};

bool take(const uint8_t** p, size_t* left, std::vector<uint8_t>* out) {
  if (*left < 4) return false;
  uint32_t n = tq::loadLE32(*p);
  if (*left - 4 < n) return false;
  out->assign(*p + 4, *p + 4 + n);
  *p += 4 + n;
  *left -= 4 + size_t{n};
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<FieldCodec> tables[2] = {
      table({"a", "i1", "u2", "i4", "u8", "f", "t", "d9.3", "s5.2", "c10", "w4", "b3", "z8"}),
      table({"i8", "i8", "i8", "c8"})};
  std::vector<uint8_t> info, rdi2, nulls;
  const uint8_t* p = data;
  size_t left = size;
  if (!take(&p, &left, &info) || !take(&p, &left, &rdi2) || !take(&p, &left, &nulls)) return 0;
  std::vector<uint8_t> sent(p, p + left);

  DataInfo parsed;
  if (parseDataInfo(info.data(), info.size(), 2, &parsed) != 0) return 0;
  std::vector<nm_TqReplWire::TableRevision> revisions;
  parseRevisions(rdi2.data(), rdi2.size(), &revisions);
  std::vector<uint8_t> body;
  if (parsed.head.size == 0) return 0;
  if (decompressBody(sent.data(), sent.size(), parsed.head.compression, parsed.head.size, &body))
    return 0;
  bool reduced = (parsed.head.flags & nm_TqReplWire::kDataReducedDeleted) != 0;
  for (const nm_TqReplWire::ReplTableEntry& e : parsed.entries) {
    if (e.recordsOffset > body.size() || e.nullOffset > nulls.size()) continue;
    Cursor bc{body.data(), body.size(), e.recordsOffset};
    Cursor nc{nulls.data(), nulls.size(), e.nullOffset};
    Target target;
    target.fields = &tables[e.table];
    for (uint32_t r = 0; r < e.records; ++r) {
      if (bc.pos > bc.size) std::abort();
      RecordRead read;
      if (readRecord(tables[e.table], reduced, &bc, nulls.empty() ? nullptr : &nc, &target, &read))
        break;
      if (bc.pos > bc.size || nc.pos > nc.size) std::abort();
    }
  }
  return 0;
}
