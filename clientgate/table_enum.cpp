/*
 * Implements the table-name enumerator. Init reads each table's name from the scheme, widens it
 * from UTF-8 to UTF-16 and swaps the finished list in. Next, Skip and Reset then move one cursor
 * over that copy under the owner-thread guard. Next gives each name as a new BSTR and, when one
 * allocation fails, frees those it already made. FinalConstruct takes a reference on the
 * application, and the destructor gives it back only if it was taken.
 */
#include "clientgate/table_enum.h"

#include <algorithm>
#include <cstring>

#include "clientgate/application.h"
#include "clientgate/gate_holders.h"

namespace tqcg {
namespace {

using TableSchemeHolder = Holder<TqDBTableScheme*, &TqSchemeFreeTableScheme>;

// A scheme's names are held in 64 bytes (the terminator included).
constexpr size_t kNameBuffer = 64;

HRESULT busy() { return reportGateErrorCode(ids::CLSID_CTqTableEnum, TQERR_COMMON_OBJECT_BUSY, IEnumVARIANT::iid); }

}  // namespace

CTqTableEnum::~CTqTableEnum() {
  if (referenced_) CTqApplication::SinkRelease("CTqTableEnum");
}

HRESULT CTqTableEnum::FinalConstruct() { return CTqApplication::StartUp("CTqTableEnum", &referenced_); }

HRESULT CTqTableEnum::Init(TqDBScheme* scheme) {
  std::vector<std::u16string> names;
  size_t count = 0;
  TqErr e = TqSchemeGetTableCount(scheme, &count);
  for (size_t i = 0; e == 0 && i < count; ++i) {
    TableSchemeHolder table;
    e = TqSchemeGetTableByIndex(scheme, i, table.put());
    char name[kNameBuffer] = {};
    size_t size = sizeof name;
    if (e == 0) e = TqSchemeGetTableName(table.get(), name, &size);
    if (e != 0) break;
    // strnlen keeps the length inside the 64-byte buffer even when no terminator came back.
    const size_t length = strnlen(name, sizeof name);
    // A first call without output gives the UTF-16 length, and a second fills a string of exactly
    // that size; a negative length ends Init at once with kConversionFailed.
    const int64_t units = TqUtf8ToWide(name, length, nullptr, 0);
    if (units < 0) return kConversionFailed;
    std::u16string wide(static_cast<size_t>(units), u'\0');
    TqUtf8ToWide(name, length, wide.data(), wide.size());
    names.push_back(std::move(wide));
  }
  if (e != 0) return hresultFromTqErr(e);
  names_.swap(names);
  cursor_ = 0;
  return S_OK;
}

HRESULT CTqTableEnum::Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) {
  if (!rgVar) return reportGateErrorCode(ids::CLSID_CTqTableEnum, TQERR_COMMON_WRONG_ARGUMENTS, IEnumVARIANT::iid);
  // The first slot is emptied before the guard is taken, so even a refused call leaves it as an
  // empty VARIANT.
  rgVar[0].vt = VT_EMPTY;
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  ULONG fetched = 0;
  // Example: names A, B, C, cursor 1, celt 5. B and C are given, fetched is 2, the cursor moves to
  // 3 and the answer is S_FALSE. With celt 0 nothing is given and the answer is S_OK.
  for (size_t at = cursor_; fetched < celt && at < names_.size(); ++at, ++fetched) {
    BSTR copy = SysAllocStringLen(names_[at].data(), static_cast<UINT>(names_[at].size()));
    if (!copy) {
      // Nothing is handed out: the names allocated so far go back.
      while (fetched > 0) VariantClear(&rgVar[--fetched]);
      rgVar[0].vt = VT_EMPTY;
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't allocate string memmory; HRESULT %H",
                  static_cast<uint32_t>(E_OUTOFMEMORY));
      return reportGateError(ids::CLSID_CTqTableEnum, "Couldn't allocate string memmory", IEnumVARIANT::iid,
                             E_OUTOFMEMORY);
    }
    VariantInit(&rgVar[fetched]);
    rgVar[fetched].vt = VT_BSTR;
    rgVar[fetched].bstrVal = copy;
  }
  cursor_ += fetched;
  if (pCeltFetched) *pCeltFetched = fetched;
  return fetched == celt ? S_OK : S_FALSE;
}

HRESULT CTqTableEnum::Skip(ULONG celt) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  // Example: Skip(5) at cursor 1 of three names stops at 3 and still answers S_OK.
  cursor_ = std::min(cursor_ + celt, names_.size());
  return S_OK;
}

HRESULT CTqTableEnum::Reset() {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return busy();
  cursor_ = 0;
  return S_OK;
}

HRESULT CTqTableEnum::Clone(IEnumVARIANT** ppEnum) {
  if (ppEnum) *ppEnum = nullptr;
  return E_NOTIMPL;
}

}  // namespace tqcg
