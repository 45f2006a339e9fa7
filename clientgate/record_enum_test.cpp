// The record enumerator over a ":TQISAM:" table of its own (the data buffer hands it a second
// handle of a buffered table the same way), each test in a fresh process.
#include "clientgate/record_enum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TqTbl.h"
#include "clientgate/record.h"
#include "clientgate/testing/gate_testing.h"
#include "testing/fresh_process.h"

namespace {

using tqauto::ComPtr;
using tqcgtest::Bstr;

const char kQuoteIni[] =
    "[dbscheme:S]\ntable=quote\n[table:S:quote]\n"
    "field=replID,i8\nfield=replRev,i8\nfield=replAct,i8\nfield=price,i4\n"
    "index=id_idx,unique,replID\nindex=rev_idx,unique,replRev\n";

// The table's record structure of quote: fields in scheme order, the size not rounded up.
#pragma pack(push, 4)
struct Quote {
  int64_t id, rev, act;
  int32_t price;
};
#pragma pack(pop)

// A quote table in memory and an enumerator over a second handle of it.
struct Table {
  explicit Table(const tqcgtest::StartedGate& gate) {
    const std::string ini = gate.dir().write("s.ini", kQuoteIni);
    EXPECT_EQ(TqSchemeCreateSchemeFromIni2(&scheme, ini.c_str(), "S"), 0u);
    EXPECT_EQ(TqTBLCreateConnection(":TQISAM:", &connection), 0u);
    EXPECT_EQ(TqTBLConnect(connection, scheme, nullptr), 0u);
    EXPECT_EQ(TqTBLOpenTableByIndex(connection, 0, &table), 0u);
    uint64_t size = 0;
    EXPECT_EQ(TqTBLGetTableRecSize(table, &size), 0u);
    EXPECT_EQ(size, sizeof(Quote));
  }
  ~Table() {
    TqTBLCloseTable(table);
    TqTBLFreeConnection(connection);
    TqSchemeFreeScheme(scheme);
  }
  void insert(int64_t id, int64_t rev, int32_t price) {
    Quote q{id, rev, 0, price};
    EXPECT_EQ(TqTBLInsertRecord(table, &q), 0u);
  }
  void update(int64_t id, int64_t rev, int32_t price) {
    Quote q{id, rev, 0, price};
    EXPECT_EQ(TqTBLUpdateRecord(table, 0, &q), 0u);
  }
  // A new enumerator as TableRecords hands it out.
  ComPtr<ITqTableRecords> records() {
    ComPtr<IEnumVARIANT> e;
    EXPECT_EQ(tqauto::createInstance<tqcg::CTqRecordEnum>(nullptr, IEnumVARIANT::iid, e.putVoid()), S_OK);
    TqTblTable* copy = nullptr;
    EXPECT_EQ(TqTBLOpenTableByIndex(connection, 0, &copy), 0u);
    EXPECT_EQ(static_cast<tqcg::CTqRecordEnum*>(e.get())->Init(copy), 0u);
    ComPtr<ITqTableRecords> r;
    EXPECT_EQ(e->QueryInterface(ITqTableRecords::iid, r.putVoid()), S_OK);
    return r;
  }
  TqDBScheme* scheme = nullptr;
  TqTblConnection* connection = nullptr;
  TqTblTable* table = nullptr;
};

ComPtr<IEnumVARIANT> enumOf(ITqTableRecords* r) {
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(r->_NewEnum(unknown.put()), S_OK);
  ComPtr<IEnumVARIANT> e;
  EXPECT_EQ(unknown->QueryInterface(IEnumVARIANT::iid, e.putVoid()), S_OK);
  return e;
}

LONG field(ITqRecord* rec, const char* name) {
  LONG v = -1;
  EXPECT_EQ(rec->GetValAsLong(Bstr(name), &v), S_OK);
  return v;
}

// Next(celt): the revisions of the records fetched, and the result.
struct Fetch {
  HRESULT hr;
  std::vector<LONG> revisions;
  std::vector<ComPtr<ITqRecord>> records;
};
Fetch next(IEnumVARIANT* e, ULONG celt) {
  std::vector<VARIANT> items(celt ? celt : 1);
  ULONG fetched = 99;
  Fetch f{e->Next(celt, items.data(), &fetched), {}, {}};
  if (FAILED(f.hr)) return f;
  EXPECT_LE(fetched, celt);
  for (ULONG i = 0; i < fetched; ++i) {
    EXPECT_EQ(items[i].vt, VT_UNKNOWN);
    ComPtr<ITqRecord> rec;
    EXPECT_EQ(items[i].punkVal->QueryInterface(ITqRecord::iid, rec.putVoid()), S_OK);
    f.revisions.push_back(field(rec.get(), "replRev"));
    f.records.push_back(rec);
    VariantClear(&items[i]);
  }
  return f;
}

using Revs = std::vector<LONG>;

TEST(GateRecordEnum, WalksByRevisionAndWrapsToTheFirstRow) {
  tqtest::runInFreshProcess([] {
    tqcgtest::StartedGate gate;
    Table t(gate);
    t.insert(1, 9, 90);
    t.insert(2, 5, 50);
    t.insert(3, 7, 70);
    ComPtr<ITqTableRecords> records = t.records();
    ComPtr<IEnumVARIANT> e = enumOf(records.get());
    // _NewEnum is the object itself and leaves the cursor.
    ComPtr<IUnknown> a, b;
    ASSERT_EQ(records->QueryInterface(IUnknown::iid, a.putVoid()), S_OK);
    ASSERT_EQ(e->QueryInterface(IUnknown::iid, b.putVoid()), S_OK);
    EXPECT_EQ(a.get(), b.get());

    struct Step {
      const char* what;
      ULONG skip;  // Skip(skip) first when not 0
      ULONG next;
      HRESULT hr;
      Revs revisions;
    };
    const Step steps[] = {
        {"Next(2)", 0, 2, S_OK, {5, 7}},
        {"a second enumerator of the object shares the cursor", 0, 0, S_OK, {}},
        {"Next(2) at the end", 0, 2, S_FALSE, {9}},
        {"Next(1) starts over", 0, 1, S_OK, {5}},
        {"Next(0) leaves the cursor", 0, 0, S_OK, {}},
        {"Next(1) after Next(0)", 0, 1, S_OK, {7}},
        {"Skip past the end, then Next(1) starts over", 5, 1, S_OK, {5}},
        {"Skip(1), then Next(1)", 1, 1, S_OK, {9}},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.skip) {
        EXPECT_EQ(e->Skip(s.skip), S_OK);
      }
      IEnumVARIANT* walker = e.get();
      ComPtr<IEnumVARIANT> again;
      if (s.next == 0 && std::string(s.what).find("shares") != std::string::npos) {
        again = enumOf(records.get());
        walker = again.get();
      }
      Fetch f = next(walker, s.next);
      EXPECT_EQ(f.hr, s.hr);
      EXPECT_EQ(f.revisions, s.revisions);
    }
    EXPECT_EQ(e->Skip(0), S_OK);
    EXPECT_EQ(e->Reset(), E_NOTIMPL);
    IEnumVARIANT* clone = reinterpret_cast<IEnumVARIANT*>(1);
    EXPECT_EQ(e->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(e->Next(1, nullptr, nullptr), TQ_HR(0x80040002));
    EXPECT_EQ(records->_NewEnum(nullptr), TQ_HR(0x80040002));
  });
}

TEST(GateRecordEnum, ChangedRowsComeAgainAndRecordsKeepTheirCopies) {
  tqtest::runInFreshProcess([] {
    tqcgtest::StartedGate gate;
    Table t(gate);
    t.insert(1, 5, 50);
    t.insert(2, 7, 70);
    t.insert(3, 9, 90);
    ComPtr<IEnumVARIANT> e = enumOf(t.records().get());
    Fetch first = next(e.get(), 1);
    ASSERT_EQ(first.revisions, Revs{5});
    // The row handed out moves to revision 10 and a new price; the record taken keeps its copy.
    t.update(1, 10, 51);
    EXPECT_EQ(field(first.records[0].get(), "price"), 50);
    EXPECT_EQ(field(first.records[0].get(), "replRev"), 5);
    Fetch rest = next(e.get(), 5);
    EXPECT_EQ(rest.hr, S_FALSE);
    EXPECT_EQ(rest.revisions, (Revs{7, 9, 10}));
    EXPECT_EQ(field(rest.records[2].get(), "price"), 51);
    // A deleted row is gone from the walk; the record of it stays readable.
    Quote key{3, 9, 0, 0};
    ASSERT_EQ(TqTBLDeleteRecord(t.table, 0, &key), 0u);
    EXPECT_EQ(field(rest.records[1].get(), "price"), 90);
    EXPECT_EQ(next(e.get(), 5).revisions, (Revs{7, 10}));

    // An automation client: For Each asks _NewEnum through Invoke, then Next by the table slot.
    ComPtr<ITqTableRecords> records = t.records();
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(tqcgtest::invoke(records.get(), DISPID_NEWENUM, DISPATCH_METHOD, {}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_UNKNOWN);
    ComPtr<IEnumVARIANT> viaInvoke;
    ASSERT_EQ(result.punkVal->QueryInterface(IEnumVARIANT::iid, viaInvoke.putVoid()), S_OK);
    VariantClear(&result);
    EXPECT_EQ(next(viaInvoke.get(), 5).revisions, (Revs{7, 10}));
  });
}

TEST(GateRecordEnum, InitTakesOneTableOnly) {
  tqtest::runInFreshProcess([] {
    tqcgtest::StartedGate gate;
    Table t(gate);
    ComPtr<IEnumVARIANT> e;
    ASSERT_EQ(tqauto::createInstance<tqcg::CTqRecordEnum>(nullptr, IEnumVARIANT::iid, e.putVoid()), S_OK);
    auto* object = static_cast<tqcg::CTqRecordEnum*>(e.get());
    TqTblTable* one = nullptr;
    TqTblTable* two = nullptr;
    ASSERT_EQ(TqTBLOpenTableByIndex(t.connection, 0, &one), 0u);
    ASSERT_EQ(TqTBLOpenTableByIndex(t.connection, 0, &two), 0u);
    ASSERT_EQ(object->Init(one), 0u);
    EXPECT_EQ(object->Init(two), TQERR_COMMON_ALREADY_INITIALIZED);  // two stays the caller's
    TqTBLCloseTable(two);
  });
}

}  // namespace
