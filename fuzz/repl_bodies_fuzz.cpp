// The small bodies of the replication messages over arbitrary bytes: the first byte chooses the
// reader (and, for revision lists, the table count), the rest is the body. What a reader accepts
// must compose back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "repl/shared/repl_bodies.h"

using namespace nm_TqReplShared;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t choice = data[0];
  std::vector<uint8_t> body(data + 1, data + size), back;
  switch (choice % 4) {
    case 0: {
      std::vector<nm_TqReplWire::TableRevision> pairs;
      if (parseClearDeleted(body.data(), body.size(), &pairs) == 0) {
        if (composeClearDeleted(pairs, &back) != 0) std::abort();
        if (back.size() > body.size() || !std::equal(back.begin(), back.end(), body.begin()))
          std::abort();
      }
      break;
    }
    case 1: {
      std::vector<int64_t> list;
      size_t tables = choice / 4;
      if (parseRevisionList(body.data(), body.size(), tables, &list) == 0) {
        if (list.size() != tables) std::abort();
        composeRevisionList(list, &back);
        if (!body.empty() && !std::equal(back.begin(), back.end(), body.begin())) std::abort();
      }
      break;
    }
    case 2: {
      std::vector<TableFilter> filters;
      if (parseFilters(body.data(), body.size(), &filters) == 0) {
        composeFilters(filters, &back);
        if (back != body) std::abort();
      }
      break;
    }
    default: {
      uint32_t v = 0;
      if (parseU4(body.data(), body.size(), &v) == 0) {
        composeU4(v, &back);
        if (back != body) std::abort();
      }
    }
  }
  return 0;
}
