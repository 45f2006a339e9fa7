/*
 * Writes and reads the small replication message bodies as little-endian fields. Each compose
 * function sizes its output before storing into it. Each parse function checks the body's length
 * before reading it and builds its result in a local vector, which is swapped into the output only
 * on success, so a refused body leaves the caller's output as it was.
 */
#include "repl/shared/repl_bodies.h"

namespace nm_TqReplShared {

using namespace nm_TqReplWire;

void composeU4(uint32_t value, Bytes* out) {
  out->assign(4, 0);
  tq::storeLE32(out->data(), value);
}

TqErr parseU4(const uint8_t* body, size_t size, uint32_t* value) {
  if (!body || size != 4) return TQERR_MSG_BAD_PARSE_BLOCK;
  *value = tq::loadLE32(body);
  return 0;
}

TqErr composeClearDeleted(const std::vector<TableRevision>& pairs, Bytes* out) {
  // The count is stored in 4 bytes, so it must fit a u32; 0xFFFFFFFF itself is refused as well.
  if (pairs.size() >= 0xFFFFFFFFu) return TQERR_COMMON_BUFFER_TOO_LARGE;
  out->assign(4 + kTableRevisionSize * pairs.size(), 0);
  tq::storeLE32(out->data(), static_cast<uint32_t>(pairs.size()));
  for (size_t i = 0; i < pairs.size(); ++i)
    storeTableRevision(out->data() + 4 + kTableRevisionSize * i, pairs[i]);
  return 0;
}

TqErr parseClearDeleted(const uint8_t* body, size_t size, std::vector<TableRevision>* out) {
  if (!body || size < 4) return TQERR_MSG_BAD_PARSE_BLOCK;
  uint32_t n = tq::loadLE32(body);
  // Dividing the remaining bytes by the pair size, instead of multiplying n by it, cannot
  // overflow. For example, a 16-byte body claiming n = 0xFFFFFFFF gives 12 / 12 = 1 < n and is
  // refused. Bytes after the last pair are ignored.
  if ((size - 4) / kTableRevisionSize < n) return TQERR_MSG_BAD_PARSE_BLOCK;
  std::vector<TableRevision> pairs(n);
  for (uint32_t i = 0; i < n; ++i) pairs[i] = loadTableRevision(body + 4 + kTableRevisionSize * i);
  out->swap(pairs);
  return 0;
}

void composeRevisionList(const std::vector<int64_t>& revisions, Bytes* out) {
  out->assign(8 * revisions.size(), 0);
  for (size_t i = 0; i < revisions.size(); ++i)
    tq::storeLE64(out->data() + 8 * i, static_cast<uint64_t>(revisions[i]));
}

TqErr parseRevisionList(const uint8_t* body, size_t size, size_t tableCount,
                        std::vector<int64_t>* out) {
  // A null or empty body is not an error: every table gets revision 0.
  if (!body || size == 0) {
    out->assign(tableCount, 0);
    return 0;
  }
  // A body longer than tableCount values is accepted and its tail is ignored.
  if (size / 8 < tableCount) return TQERR_MSG_BAD_PARSE_BLOCK;
  std::vector<int64_t> list(tableCount);
  for (size_t i = 0; i < tableCount; ++i) list[i] = static_cast<int64_t>(tq::loadLE64(body + 8 * i));
  out->swap(list);
  return 0;
}

void composeFilters(const std::vector<TableFilter>& filters, Bytes* out) {
  out->clear();
  for (const TableFilter& f : filters) {
    size_t at = out->size();
    // The output is resized before the stores because resizing may move data().
    out->resize(at + 8 + f.code.size());
    tq::storeLE32(out->data() + at, f.table);
    tq::storeLE32(out->data() + at + 4, static_cast<uint32_t>(f.code.size()));
    if (!f.code.empty()) std::copy(f.code.begin(), f.code.end(), out->begin() + at + 8);
  }
}

TqErr parseFilters(const uint8_t* data, size_t size, std::vector<TableFilter>* out) {
  std::vector<TableFilter> list;
  size_t pos = 0;
  while (pos < size) {
    // Each entry needs its 8-byte header before its code length can be read; pos never passes
    // size, so size - pos cannot wrap.
    if (size - pos < 8) return TQERR_MSG_BAD_PARSE_BLOCK;
    uint32_t table = tq::loadLE32(data + pos);
    uint32_t n = tq::loadLE32(data + pos + 4);
    pos += 8;
    if (size - pos < n) return TQERR_MSG_BAD_PARSE_BLOCK;
    list.push_back({table, Bytes(data + pos, data + pos + n)});
    pos += n;
  }
  out->swap(list);
  return 0;
}

}  // namespace nm_TqReplShared
