// The table set on schemes loaded from INI files, each test in a fresh process (the gate stays
// started once a test started it).
#include "clientgate/table_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/testing/gate_testing.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using tqauto::ComPtr;
using tqcgtest::Bstr;
using tqcgtest::text;
using tqtest::LogCapture;

// Two tables of the replicated form, a view and the life number 7.
const char kSchemeIni[] =
    "[dbscheme:CustReplScheme]\n"
    "table=isin\n"
    "table=Quote\n"
    "view=isin_view\n"
    "lifenumber=7\n"
    "[table:CustReplScheme:isin]\n"
    "field=replID,i8\n"
    "field=replRev,i8\n"
    "field=replAct,i8\n"
    "field=isin_id,i4\n"
    "[table:CustReplScheme:Quote]\n"
    "field=replID,i8\n"
    "field=replRev,i8\n"
    "field=replAct,i8\n"
    "field=price,d16.5\n"
    "field=name,c20\n"
    "[view:CustReplScheme:isin_view]\n"
    "field=isin_id,i4,isin.isin_id\n";

ComPtr<ITqTableSet> makeTableSet() {
  ComPtr<ITqTableSet> ts;
  EXPECT_EQ(tqauto::createInstance<tqcg::CTqTableSet>(nullptr, ITqTableSet::iid, ts.putVoid()), S_OK);
  return ts;
}

// The description of the thread's error object.
std::string errorText() {
  ComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the thread's error object and clears it, so each call reads one error
  // once and a second call finds none unless a member set a new one.
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return "";
  BSTR d = nullptr;
  info->GetDescription(&d);
  std::string s = text(d);
  SysFreeString(d);
  return s;
}

TEST(GateTableSet, FreshTableSetWithoutScheme) {
  tqtest::runInFreshProcess([] {
    tqcgtest::StartedGate gate;
    ComPtr<ITqTableSet> ts = makeTableSet();
    ASSERT_TRUE(ts);
    LONG value = 0;
    EXPECT_EQ(ts->get_Count(&value), TQ_HR(0x80040002));
    EXPECT_EQ(ts->get_LifeNum(&value), TQ_HR(0x80040002));
    // The text read here is from get_LifeNum's error object, which replaced the one get_Count set
    // just before.
    EXPECT_EQ(errorText(), "Couldn't get life num scheme");
    EXPECT_EQ(ts->put_LifeNum(3), TQ_HR(0x80040002));
    EXPECT_EQ(ts->SetLifeNumToIni(Bstr(gate.dir().file("x.ini"))), TQ_HR(0x80040002));
    // A non-null starting value shows that get_FieldList and get_FieldTypes write null without a
    // scheme rather than leave the out pointer untouched.
    BSTR out = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(ts->get_FieldList(Bstr("isin"), &out), S_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ts->get_FieldTypes(Bstr("isin"), &out), S_OK);
    EXPECT_EQ(out, nullptr);
    // Null out pointers of Count and LifeNum are refused, not written through.
    EXPECT_EQ(ts->get_Count(nullptr), TQ_HR(0x80040002));
    EXPECT_EQ(ts->get_LifeNum(nullptr), TQ_HR(0x80040002));
    // Revisions need no scheme.
    EXPECT_EQ(ts->put_rev(Bstr("anything"), 42), S_OK);
    LONGLONG rev = 0;
    EXPECT_EQ(ts->get_rev(Bstr("anything"), &rev), S_OK);
    EXPECT_EQ(rev, 42);
    // Not implemented, without an error object.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(ts->InitFromDB(Bstr("x"), Bstr("y")), TQ_HR(0x80040005));
    EXPECT_EQ(ts->AddTable(Bstr("x"), Bstr("a,b"), 1), TQ_HR(0x80040005));
    EXPECT_EQ(ts->DeleteTable(Bstr("x")), TQ_HR(0x80040005));
    EXPECT_EQ(errorText(), "");
    // Without a scheme the table names are an empty enumeration (table_enum_test.cpp).
    EXPECT_EQ(ts->_NewEnum(nullptr), TQ_HR(0x80040002));
    EXPECT_EQ(ts->_NewEnumBug(nullptr), TQ_HR(0x80040002));
  });
}

TEST(GateTableSet, SchemeTextsCountAndLifeNumber) {
  tqtest::runInFreshProcess([] {
    tqcgtest::StartedGate gate;
    const std::string ini = gate.dir().write("scheme.ini", kSchemeIni);
    ComPtr<ITqTableSet> ts = makeTableSet();
    // InitFromIni takes "CustReplScheme"; its second argument is not used (null included).
    ASSERT_EQ(ts->InitFromIni(Bstr(ini), nullptr), S_OK);
    LONG count = 0;
    ASSERT_EQ(ts->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);  // the view is not counted

    struct Case {
      const char* table;
      const char* list;
      const char* types;
    };
    // Each case pairs the comma list of names with the name=type pairs, both in the INI's field
    // order for that table.
    for (const Case& c : {Case{"isin", "replID,replRev,replAct,isin_id", "replID=i8,replRev=i8,replAct=i8,isin_id=i4"},
                          Case{"Quote", "replID,replRev,replAct,price,name",
                               "replID=i8,replRev=i8,replAct=i8,price=d16.5,name=c20"}}) {
      BSTR list = nullptr, types = nullptr;
      ASSERT_EQ(ts->get_FieldList(Bstr(c.table), &list), S_OK) << c.table;
      ASSERT_EQ(ts->get_FieldTypes(Bstr(c.table), &types), S_OK) << c.table;
      EXPECT_EQ(text(list), c.list);
      EXPECT_EQ(text(types), c.types);
      // The returned strings belong to the caller, so each round frees both.
      SysFreeString(list);
      SysFreeString(types);
    }
    // Unknown names, names in another case and views: DB:NO_SUCH_TABLE, logged; the lookup
    // refuses an empty name as a wrong argument.
    struct Miss {
      const char* name;
      HRESULT hr;
    };
    for (const Miss& m : {Miss{"ISIN", TQ_HR(0x80048003)}, Miss{"isin_view", TQ_HR(0x80048003)},
                          Miss{"nothing", TQ_HR(0x80048003)}, Miss{"", TQ_HR(0x80040002)}}) {
      const char* name = m.name;
      LogCapture::clear();
      BSTR out = nullptr;
      EXPECT_EQ(ts->get_FieldList(Bstr(name), &out), m.hr) << name;
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(errorText(), "Couldn't get table scheme") << name;
      EXPECT_TRUE(LogCapture::anyHolds("Couldn't get table scheme")) << name;
    }
    BSTR out = nullptr;
    EXPECT_EQ(ts->get_FieldTypes(nullptr, &out), TQ_HR(0x80040002));
    EXPECT_EQ(ts->get_FieldTypes(Bstr("isin"), nullptr), TQ_HR(0x80040002));

    // The life number: read, set (any 32-bit value), written to an INI that loads it again.
    LONG life = 0;
    ASSERT_EQ(ts->get_LifeNum(&life), S_OK);
    EXPECT_EQ(life, 7);
    // A negative value round-trips, so the life number is kept as a full signed 32-bit value.
    ASSERT_EQ(ts->put_LifeNum(-5), S_OK);
    ASSERT_EQ(ts->get_LifeNum(&life), S_OK);
    EXPECT_EQ(life, -5);
    ASSERT_EQ(ts->put_LifeNum(12), S_OK);
    // The copy holds the whole scheme, so after SetLifeNumToIni writes 12 a second table set
    // loaded from it reads 12 rather than the INI's 7.
    const std::string copy = gate.dir().write("copy.ini", kSchemeIni);
    ASSERT_EQ(ts->SetLifeNumToIni(Bstr(copy)), S_OK);
    ComPtr<ITqTableSet> again = makeTableSet();
    ASSERT_EQ(again->InitFromIni2(Bstr(copy), Bstr("CustReplScheme")), S_OK);
    ASSERT_EQ(again->get_LifeNum(&life), S_OK);
    EXPECT_EQ(life, 12);

    // A failed load leaves no scheme.
    const HRESULT failed = ts->InitFromIni2(Bstr(ini), Bstr("NoSuchScheme"));
    // Only the upper 16 bits of the failure code are checked; the test leaves the lower word free.
    EXPECT_EQ(static_cast<uint32_t>(failed) & 0xFFFF0000u, 0x80040000u);
    EXPECT_TRUE(FAILED(failed));
    EXPECT_EQ(errorText(), "Couldn't create DB scheme from INI");
    // The scheme held before the failed load is gone: Count answers with the same code as on a
    // fresh table set.
    EXPECT_EQ(ts->get_Count(&count), TQ_HR(0x80040002));
    EXPECT_EQ(ts->InitFromIni2(nullptr, Bstr("CustReplScheme")), TQ_HR(0x80040002));
    EXPECT_EQ(errorText(), "COMMON:WRONG_ARGUMENTS");
  });
}

TEST(GateTableSet, RevisionsAreCaseSensitiveAndSurviveReloads) {
  tqtest::runInFreshProcess([] {
    tqcgtest::StartedGate gate;
    const std::string ini = gate.dir().write("scheme.ini", kSchemeIni);
    ComPtr<ITqTableSet> ts = makeTableSet();
    // "isin" and "ISIN" are separate keys, and both are stored before any scheme is loaded.
    ASSERT_EQ(ts->put_rev(Bstr("isin"), 17), S_OK);
    ASSERT_EQ(ts->put_rev(Bstr("ISIN"), 3), S_OK);
    // Two loads in a row show that a reload neither clears nor resets revisions stored earlier.
    ASSERT_EQ(ts->InitFromIni2(Bstr(ini), Bstr("CustReplScheme")), S_OK);
    ASSERT_EQ(ts->InitFromIni2(Bstr(ini), Bstr("CustReplScheme")), S_OK);
    struct Case {
      const char* name;
      HRESULT hr;
      LONGLONG rev;
    };
    // "Quote" is a table of the scheme but has no revision: get_rev answers from the map alone,
    // fails, and leaves rev at -1, as it does for "Isin", which differs from "isin" only in case.
    for (const Case& c : {Case{"isin", S_OK, 17}, Case{"ISIN", S_OK, 3}, Case{"Quote", TQ_HR(0x80048003), -1},
                          Case{"Isin", TQ_HR(0x80048003), -1}}) {
      LONGLONG rev = -1;
      EXPECT_EQ(ts->get_rev(Bstr(c.name), &rev), c.hr) << c.name;
      EXPECT_EQ(rev, c.rev) << c.name;
      if (FAILED(c.hr)) {
        EXPECT_EQ(errorText(), "DB:NO_SUCH_TABLE") << c.name;
      }
    }
    // Overwritten in place; through IDispatch as an automation client puts it.
    VARIANT result;
    VariantInit(&result);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I8;
    // 9000000000 is above 2147483647, so it comes back whole only if all 64 bits are kept.
    value.llVal = 9000000000LL;
    // invoke clears its argument VARIANTs, including the string vtStr made; the VT_I8 result owns
    // nothing to free.
    ASSERT_EQ(tqcgtest::invoke(ts.get(), 5, DISPATCH_PROPERTYPUT, {tqcgtest::vtStr("isin"), value}, nullptr), S_OK);
    ASSERT_EQ(tqcgtest::invoke(ts.get(), 5, DISPATCH_PROPERTYGET, {tqcgtest::vtStr("isin")}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I8);
    EXPECT_EQ(result.llVal, 9000000000LL);
    LONGLONG rev = 0;
    EXPECT_EQ(ts->get_rev(nullptr, &rev), TQ_HR(0x80040002));
    EXPECT_EQ(ts->put_rev(nullptr, 1), TQ_HR(0x80040002));
  });
}

TEST(GateTableSet, ObjectIdAndSecondThreadRefused) {
  tqtest::runInFreshProcess([] {
    tqcgtest::StartedGate gate;
    ComPtr<ITqTableSet> ts = makeTableSet();
    ULONGLONG id1 = 0, id2 = 0;
    ASSERT_EQ(ts->GetObjID(&id1), S_OK);
    ASSERT_EQ(ts->GetObjID(&id2), S_OK);
    EXPECT_EQ(id1, id2);
    // The id is the ITqTableSet pointer XORed with the table set's class mask, so it stays the
    // same on every call.
    EXPECT_EQ(id1 ^ tqcg::classMasks().tableSet, reinterpret_cast<uintptr_t>(ts.get()));
    EXPECT_EQ(ts->GetObjID(nullptr), TQ_HR(0x80040002));
    tqcg::ObjectRef<tqcg::CTqTableSet> found;
    // Given the same mask, objectFromInterface maps the interface back to the CTqTableSet behind
    // it.
    ASSERT_EQ(tqcg::objectFromInterface(ts.get(), tqcg::classMasks().tableSet, &found), S_OK);
    EXPECT_EQ(static_cast<ITqTableSet*>(found.get()), ts.get());

    // Only the free-threaded build has the owner-word guard, so the apartment build skips the
    // thread checks.
    if (!tqcg::kFreeThreaded) return;
    // This thread holds the owner word, as it would inside a member.
    auto* object = static_cast<tqcg::CTqTableSet*>(ts.get());
    // held keeps the owner word until the lambda returns, so the second thread's calls arrive
    // while it is taken.
    auto held = object->lockMethod();
    ASSERT_EQ(held.hr, S_OK);
    std::atomic<HRESULT> second{S_OK}, notImplemented{S_OK};
    std::thread t([&] {
      LONG count = 0;
      second = ts->get_Count(&count);
      // InitFromDB is one of the members that skip the guard, so it still answers its
      // not-implemented code while get_Count is refused.
      notImplemented = ts->InitFromDB(nullptr, nullptr);
    });
    t.join();
    EXPECT_EQ(second.load(), TQ_HR(0x8004001D));
    EXPECT_EQ(notImplemented.load(), TQ_HR(0x80040005));
    // A refused thread also leaves a line in the process log.
    EXPECT_TRUE(LogCapture::anyHolds("Couldn't lock from thread 0x"));
  });
}

}  // namespace
