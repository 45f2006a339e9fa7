// The table-name enumerator, reached as a client reaches it: through the table set's _NewEnum
// (by its table slot and through IDispatch::Invoke). Each test runs in a fresh process (the gate
// stays started once a test started it).
#include "clientgate/table_enum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientgate/table_set.h"
#include "clientgate/testing/gate_testing.h"
#include "testing/fresh_process.h"

namespace {

using tqauto::ComPtr;
using tqcgtest::Bstr;
using tqcgtest::text;

const char kThreeTables[] =
    "[dbscheme:CustReplScheme]\ntable=A\ntable=B\ntable=C\nview=V\n"
    "[table:CustReplScheme:A]\nfield=replID,i8\nfield=replRev,i8\n"
    "[table:CustReplScheme:B]\nfield=replID,i8\nfield=replRev,i8\n"
    "[table:CustReplScheme:C]\nfield=replID,i8\nfield=replRev,i8\n"
    "[view:CustReplScheme:V]\nfield=replID,i8,A.replID\n";
const char kOtherTables[] =
    "[dbscheme:CustReplScheme]\ntable=X\n[table:CustReplScheme:X]\nfield=replID,i8\nfield=replRev,i8\n";

ComPtr<IEnumVARIANT> enumOf(ITqTableSet* ts, bool bug = false) {
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(bug ? ts->_NewEnumBug(unknown.put()) : ts->_NewEnum(unknown.put()), S_OK);
  ComPtr<IEnumVARIANT> e;
  if (unknown) {
    EXPECT_EQ(unknown->QueryInterface(IEnumVARIANT::iid, e.putVoid()), S_OK);
  }
  return e;
}

// Next(celt): the names fetched (the fetched count checked against them), and the result.
struct Fetch {
  HRESULT hr;
  std::vector<std::string> names;
};
Fetch next(IEnumVARIANT* e, ULONG celt) {
  std::vector<VARIANT> items(celt ? celt : 1);
  ULONG fetched = 99;
  Fetch f{e->Next(celt, items.data(), &fetched), {}};
  if (FAILED(f.hr)) return f;
  EXPECT_LE(fetched, celt);
  for (ULONG i = 0; i < fetched; ++i) {
    EXPECT_EQ(items[i].vt, VT_BSTR);
    f.names.push_back(text(items[i].bstrVal));
    VariantClear(&items[i]);
  }
  return f;
}

using Names = std::vector<std::string>;

TEST(GateTableEnum, NextSkipResetOverThreeNames) {
  tqtest::runInFreshProcess([] {
    tqcgtest::StartedGate gate;
    ComPtr<ITqTableSet> ts;
    ASSERT_EQ(gate.app()->CreateTqTableSet(ts.put()), S_OK);
    ASSERT_EQ(ts->InitFromIni(Bstr(gate.dir().write("s.ini", kThreeTables)), nullptr), S_OK);
    ComPtr<IEnumVARIANT> e = enumOf(ts.get());
    ASSERT_TRUE(e);
    // One walk, step by step (views are not tables).
    struct Step {
      const char* what;
      int skip;  // -1: Reset; otherwise Skip(skip) when next is 0
      ULONG next;
      HRESULT hr;
      Names names;
    };
    const Step steps[] = {
        {"Next(2)", 0, 2, S_OK, {"A", "B"}},
        {"Next(2) at the end", 0, 2, S_FALSE, {"C"}},
        {"Next(1) past the end", 0, 1, S_FALSE, {}},
        {"Reset", -1, 0, S_OK, {}},
        {"Next(3) after Reset", 0, 3, S_OK, {"A", "B", "C"}},
        {"Reset again", -1, 0, S_OK, {}},
        {"Next(0) leaves the cursor", 0, 0, S_OK, {}},
        {"Skip(1)", 1, 0, S_OK, {}},
        {"Next(1) after Skip(1)", 0, 1, S_OK, {"B"}},
        {"Skip(5) stops at the end", 5, 0, S_OK, {}},
        {"Next(1) after it", 0, 1, S_FALSE, {}},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.skip < 0) {
        EXPECT_EQ(e->Reset(), s.hr);
      } else if (s.next == 0 && s.skip > 0) {
        EXPECT_EQ(e->Skip(static_cast<ULONG>(s.skip)), s.hr);
      } else {
        Fetch f = next(e.get(), s.next);
        EXPECT_EQ(f.hr, s.hr);
        EXPECT_EQ(f.names, s.names);
      }
    }
    // The collection rules: no Clone; a null array is a missing argument; the fetched count may
    // be left out.
    IEnumVARIANT* clone = reinterpret_cast<IEnumVARIANT*>(1);
    EXPECT_EQ(e->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(e->Next(1, nullptr, nullptr), TQ_HR(0x80040002));
    EXPECT_EQ(tqcgtest::errorDescription(), "COMMON:WRONG_ARGUMENTS");
    ASSERT_EQ(e->Reset(), S_OK);
    VARIANT one;
    ASSERT_EQ(e->Next(1, &one, nullptr), S_OK);
    EXPECT_EQ(text(one.bstrVal), "A");
    VariantClear(&one);
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(e->QueryInterface(ISupportErrorInfo::iid, support.putVoid()), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IEnumVARIANT::iid), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(ITqTableSet::iid), S_FALSE);
  });
}

TEST(GateTableEnum, SnapshotsOfTheSchemeAndAnEmptyOneWithout) {
  tqtest::runInFreshProcess([] {
    tqcgtest::StartedGate gate;
    ComPtr<ITqTableSet> ts;
    ASSERT_EQ(gate.app()->CreateTqTableSet(ts.put()), S_OK);
    // Without a scheme: an empty enumeration.
    ComPtr<IEnumVARIANT> none = enumOf(ts.get());
    ASSERT_TRUE(none);
    EXPECT_EQ(next(none.get(), 1).hr, S_FALSE);
    EXPECT_EQ(none->Skip(2), S_OK);
    EXPECT_EQ(none->Reset(), S_OK);

    ASSERT_EQ(ts->InitFromIni(Bstr(gate.dir().write("s.ini", kThreeTables)), nullptr), S_OK);
    ComPtr<IEnumVARIANT> before = enumOf(ts.get());
    ComPtr<IEnumVARIANT> bug = enumOf(ts.get(), true);
    ASSERT_TRUE(before && bug);
    EXPECT_NE(before.get(), bug.get());
    EXPECT_EQ(next(bug.get(), 1).names, Names{"A"});  // independent cursors
    ASSERT_EQ(ts->InitFromIni(Bstr(gate.dir().write("o.ini", kOtherTables)), nullptr), S_OK);
    EXPECT_EQ(next(before.get(), 5).names, (Names{"A", "B", "C"}));
    EXPECT_EQ(next(enumOf(ts.get()).get(), 5).names, Names{"X"});

    // An automation client: _NewEnum through Invoke hands back an IUnknown.
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(tqcgtest::invoke(ts.get(), DISPID_NEWENUM, DISPATCH_METHOD, {}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_UNKNOWN);
    ComPtr<IEnumVARIANT> viaInvoke;
    ASSERT_EQ(result.punkVal->QueryInterface(IEnumVARIANT::iid, viaInvoke.putVoid()), S_OK);
    VariantClear(&result);
    EXPECT_EQ(next(viaInvoke.get(), 2).names, Names{"X"});
  });
}

}  // namespace
