// Scheme block reader over arbitrary bytes. A block that reads must write back in every form,
// and its version-5 block must read back to an equal scheme.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "TqSys.h"

namespace {

std::vector<uint8_t> save(TqDBScheme* s, uint32_t flags, TqErr* err) {
  size_t size = 0;
  *err = TqSchemeSaveSchemeToBlock2(s, nullptr, &size, flags);
  if (*err != TQERR_COMMON_REAL_SIZE_RETURNED) return {};
  std::vector<uint8_t> out(size);
  *err = TqSchemeSaveSchemeToBlock2(s, out.data(), &size, flags);
  return out;
}

TqErr ignoreRow(uintptr_t, uint32_t, const char*, const char*, const char*) { return 0; }

TqErr texts(TqDBTableScheme* t, void*) {
  char buf[512];
  for (auto fn : {TqDBGetTableCreationSQL, TqDBGetTableDeleteSQL, TqDBGetRecordsetCreationSQL}) {
    size_t size = sizeof buf;
    fn(t, buf, &size, nullptr);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: any read past the input is a read past this allocation.
  std::vector<uint8_t> bytes(data, data + size);
  TqDBScheme* s = nullptr;
  if (TqSchemeCreateSchemeFromBlock(bytes.data(), bytes.size(), &s) != TQERR_OK) {
    if (s) std::abort();
    return 0;
  }
  IntCheckScheme(s);
  TqErr err;
  for (uint32_t flags : {0u, 1u, 4u}) {
    save(s, flags, &err);
    if (err != TQERR_OK && !(flags == 4 && err == TQERR_DB_WRONG_ITEM_TYPE)) std::abort();
  }
  std::vector<uint8_t> v5 = save(s, TQSCHEME_BLOCK_V5, &err);
  if (err != TQERR_OK) std::abort();
  TqDBScheme* back = nullptr;
  if (TqSchemeCreateSchemeFromBlock(v5.data(), v5.size(), &back) != TQERR_OK ||
      TqSchemeEqualSchemesEx(s, back, TQSCHEME_EQ_ALL) != 1)
    std::abort();
  TqDBScheme* repl = nullptr;
  TqSchemeCreateReplScheme(s, &repl);
  TqSchemeEnumItemsFromScheme(s, texts, nullptr, 0);
  CbkSaveToDb(s, 0, ignoreRow);
  TqSchemeFreeScheme(repl);
  TqSchemeFreeScheme(back);
  TqSchemeFreeScheme(s);
  return 0;
}
