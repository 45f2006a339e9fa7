/*
 * Walks a table's records through one reusable in-memory record. walkNewestFirst creates the
 * record over a local image of the scheme's struct size. TqTBLEnumRecs then calls onRow with each
 * row's image, and onRow reloads the record from it and passes it to visit. If visit returns the
 * cancel code, the walk reports 0; a failure stored by onRow takes priority over the enumeration's
 * code.
 */
#include "repl/server/tbl_rows.h"

#include <vector>

#include "repl/shared/db_holders.h"

namespace nm_TqReplServer {

namespace {

struct Walk {
  const std::function<TqErr(TqDBRecord*)>* visit;
  TqDBRecord* row;
  size_t imageSize;
  TqErr error = 0;
};

uint32_t onRow(uint32_t, void* image, void* user) {
  Walk* walk = static_cast<Walk*>(user);
  size_t size = walk->imageSize;
  // size is copied for each row, because the reload takes it by pointer.
  TqErr e = TqRecordReloadBufferInMemory(walk->row, &size, image);
  if (e == 0) e = (*walk->visit)(walk->row);
  // The cancel code is passed back without being stored, so it is not reported as a failure.
  if (e == TQERR_COMMON_CANCEL_ENUM) return e;
  return walk->error = e;
}

}  // namespace

TqErr walkNewestFirst(TqTblTable* table, const std::function<TqErr(TqDBRecord*)>& visit) {
  TqDBTableScheme* scheme = nullptr;
  if (TqErr e = TqTBLGetSchemeFromTable(table, &scheme)) return e;
  Walk walk{&visit, nullptr, 0};
  TqErr e = TqRecordGetStructSize(scheme, &walk.imageSize);
  std::vector<uint8_t> image;
  if (e == 0) {
    image.resize(walk.imageSize);
    e = TqRecordCreateInMemoryEx(&walk.row, scheme, nullptr, &walk.imageSize, image.data());
  }
  // The scheme is freed once the record exists or has failed, before the early return below.
  TqSchemeFreeTableScheme(scheme);
  // The record goes into the holder before the error check, so it is held on every return path.
  nm_TqReplShared::RecordHolder row;
  row.record = walk.row;
  if (e != 0) return e;
  e = TqTBLEnumRecs(table, 1, 1, nullptr, nullptr, &onRow, &walk);
  // A failure from the reload or from visit takes priority over what the enumeration returned.
  if (walk.error != 0) return walk.error;
  return e == TQERR_COMMON_CANCEL_ENUM ? 0 : e;
}

}  // namespace nm_TqReplServer
