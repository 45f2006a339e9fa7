// The record object over in-memory records of a scheme with one field of each type, each test in
// a fresh process (the gate stays started once a test started it).
#include "clientgate/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/testing/gate_testing.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"

namespace {

using tqauto::ComPtr;
using tqcgtest::Bstr;
using tqcgtest::text;

// Field order fixes the indices used by the fixture's set() calls and by the index tests: replID,
// replRev and replAct are 0 to 2, txt 3, big 4, none 5, i4v 6, u2v 7, i8v 8, tv 9, bv 10, dv 11,
// huge 12, i1v 13, u4v 14, fv 15 and av 16. That makes 17 fields, so index 17 is one past the end.
const char kIni[] =
    "[dbscheme:R]\n"
    "table=t\n"
    "[table:R:t]\n"
    "field=replID,i8\n"
    "field=replRev,i8\n"
    "field=replAct,i8\n"
    "field=txt,c20\n"
    "field=big,c20\n"
    "field=none,c20\n"
    "field=i4v,i4\n"
    "field=u2v,u2\n"
    "field=i8v,i8\n"
    "field=tv,t\n"
    "field=bv,b4\n"
    "field=dv,d20.2\n"
    "field=huge,d30.0\n"
    "field=i1v,i1\n"
    "field=u4v,u4\n"
    "field=fv,f\n"
    "field=av,a\n";

// Returns the description of the thread's current COM error object, or "" when none is set.
// GetErrorInfo takes that object away, so each failure can be read only once.
std::string errorText() {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return "";
  BSTR d = nullptr;
  info->GetDescription(&d);
  std::string s = text(d);
  SysFreeString(d);
  return s;
}

// A record of table t with every field set, wrapped by a record object (borrowed).
class RecordFixture {
 public:
  // gate_ is the first member, so the gate is already started before the scheme, table and row are
  // made here. The row is only lent to the record object by AttachRecord; the fixture keeps
  // ownership of it.
  RecordFixture() {
    const std::string ini = gate_.dir().write("r.ini", kIni);
    EXPECT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), "R"), 0u);
    EXPECT_EQ(TqSchemeGetTableByName(scheme_, "t", &table_), 0u);
    EXPECT_EQ(TqRecordCreateInMemory(&row_, table_), 0u);
    // These are the three replication ids at indices 0 to 2, each eight bytes.
    int64_t ids[3] = {5, 6, 0};
    for (uint32_t i = 0; i < 3; ++i) set(i, &ids[i], 8);
    // The leading blanks and the trailing letters show how text converts to a number: GetValAsLong
    // yields -42.
    setText(3, "  -42abc");
    // This is above the LONG range. GetValAsLong gives 2147483647, and GetValAsShort gives -1, the
    // low 16 bits 0xFFFF of 0x7FFFFFFF.
    setText(4, "99999999999");
    setText(5, "");
    // As a SHORT this becomes 70000 - 65536 = 4464.
    int32_t i4 = 70000;
    set(6, &i4, 4);
    uint16_t u2 = 65535;
    set(7, &u2, 2);
    // 2^32 + 1 reads back as the LONG 1, its low 32 bits, and as the text 4294967297.
    int64_t i8 = (int64_t(1) << 32) + 1;
    set(8, &i8, 8);
    TqTIME t{2024, 3, 5, 13, 7, 9, 0, 45};
    set(9, &t, sizeof t);
    uint8_t b[4] = {1, 2, 3, 4};
    set(10, b, 4);
    TqBCDII d;
    TqBCDIIInit(&d, TQBCDII_TYPE(20, 2));
    TqBCDIIGetFromStr(&d, "5000000000.25");
    set(11, &d, 12);  // 2 + 20/2
    // This value does not fit a LONG, so both the long and the short reads fail with 0x8004000E.
    TqBCDII h;
    TqBCDIIInit(&h, TQBCDII_TYPE(30, 0));
    TqBCDIIGetFromStr(&h, "123456789012345678901234567");
    set(12, &h, 17);  // 2 + 30/2
    int8_t i1 = -3;
    set(13, &i1, 1);
    // 3000000000 is 0xB2D05E00. As a LONG it is 3000000000 - 2^32 = -1294967296, and as a SHORT it
    // is the low 16 bits, 0x5E00.
    uint32_t u4 = 3000000000u;
    set(14, &u4, 4);
    double f = 1.5;
    set(15, &f, 8);
    char a = 'Q';
    set(16, &a, 1);
    // The instance is created with no outer object. AttachRecord borrows row_ without copying it.
    EXPECT_EQ(tqauto::createInstance<tqcg::CTqRecord>(nullptr, ITqRecord::iid, rec_.putVoid()), S_OK);
    object()->AttachRecord(row_);
  }
  // The record object is released before the row it borrows is freed. gate_ is the first member,
  // so it is destroyed last.
  ~RecordFixture() {
    rec_.reset();
    TqRecordFree(row_);
    TqSchemeFreeTableScheme(table_);
    TqSchemeFreeScheme(scheme_);
  }
  ITqRecord* rec() { return rec_.get(); }
  tqcg::CTqRecord* object() { return static_cast<tqcg::CTqRecord*>(rec_.get()); }
  TqDBRecord* row() { return row_; }
  TqDBTableScheme* table() { return table_; }

 private:
  // The field index is streamed into the failure message, so a failing field can be identified.
  void set(uint32_t i, const void* v, size_t n) { EXPECT_EQ(TqRecordSetFieldByIndex(row_, i, v, n), 0u) << i; }
  // The length passed includes the terminating NUL.
  void setText(uint32_t i, const char* s) { set(i, s, std::strlen(s) + 1); }

  tqcgtest::StartedGate gate_;
  TqDBScheme* scheme_ = nullptr;
  TqDBTableScheme* table_ = nullptr;
  TqDBRecord* row_ = nullptr;
  ComPtr<ITqRecord> rec_;
};

TEST(GateRecord, ConversionMatrix) {
  tqtest::runInFreshProcess([] {
    RecordFixture f;
    ITqRecord* r = f.rec();
    ULONG count = 0;
    ASSERT_EQ(r->get_Count(&count), S_OK);
    EXPECT_EQ(count, 17u);

    // Strings.
    struct TextCase {
      const char* field;
      const char* text;
    };
    // A float prints with six decimals, and a one-character field prints as that character.
    for (const TextCase& c : {TextCase{"txt", "  -42abc"}, TextCase{"none", ""}, TextCase{"i4v", "70000"},
                              TextCase{"u2v", "65535"}, TextCase{"i8v", "4294967297"}, TextCase{"i1v", "-3"},
                              TextCase{"u4v", "3000000000"}, TextCase{"dv", "5000000000.25"},
                              TextCase{"tv", "2024/03/05 13:07:09.045"}, TextCase{"fv", "1.500000"},
                              TextCase{"av", "Q"}}) {
      BSTR out = nullptr;
      ASSERT_EQ(r->GetValAsString(Bstr(c.field), &out), S_OK) << c.field;
      EXPECT_EQ(text(out), c.text) << c.field;
      SysFreeString(out);
    }

    // Longs and shorts.
    struct LongCase {
      const char* field;
      HRESULT hr;
      LONG value;
      SHORT shortValue;
    };
    // The expected SHORT is the low 16 bits of the long value. For dv the fraction is dropped:
    // 5000000000 gives 705032704 (0x2A05F200) as a LONG and 0xF200, which is -3536, as a SHORT.
    // Time, binary, float and char fields are refused, and both outputs stay 0.
    for (const LongCase& c : {LongCase{"txt", S_OK, -42, -42}, LongCase{"big", S_OK, 2147483647, -1},
                              LongCase{"none", S_OK, 0, 0}, LongCase{"i4v", S_OK, 70000, 4464},
                              LongCase{"u2v", S_OK, 65535, -1}, LongCase{"i8v", S_OK, 1, 1},
                              LongCase{"i1v", S_OK, -3, -3}, LongCase{"u4v", S_OK, -1294967296, 0x5E00},
                              LongCase{"dv", S_OK, static_cast<LONG>(5000000000LL & 0xFFFFFFFF),
                                       static_cast<SHORT>(5000000000LL & 0xFFFF)},
                              LongCase{"huge", TQ_HR(0x8004000E), 0, 0}, LongCase{"tv", TQ_HR(0x80040002), 0, 0},
                              LongCase{"fv", TQ_HR(0x80040002), 0, 0}, LongCase{"av", TQ_HR(0x80040002), 0, 0},
                              LongCase{"bv", TQ_HR(0x80040002), 0, 0}}) {
      LONG value = 0;
      SHORT s = 0;
      EXPECT_EQ(r->GetValAsLong(Bstr(c.field), &value), c.hr) << c.field;
      // Only the long call's error is read, because errorText consumes the error object.
      if (FAILED(c.hr)) {
        EXPECT_EQ(errorText(), "Couldn't convert field value") << c.field;
      }
      EXPECT_EQ(value, c.value) << c.field;
      EXPECT_EQ(r->GetValAsShort(Bstr(c.field), &s), c.hr) << c.field;
      EXPECT_EQ(s, c.shortValue) << c.field;
    }

    // VARIANTs.
    VARIANT v;
    VariantInit(&v);
    // The time packs the same digits as its text form, without separators, into a VT_UI8.
    ASSERT_EQ(r->GetValAsVariant(Bstr("tv"), &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI8);
    EXPECT_EQ(v.ullVal, 20240305130709045ull);
    ASSERT_EQ(r->GetValAsVariant(Bstr("u2v"), &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI2);
    EXPECT_EQ(v.uiVal, 65535);
    ASSERT_EQ(r->GetValAsVariant(Bstr("i1v"), &v), S_OK);
    EXPECT_EQ(v.vt, VT_I1);
    EXPECT_EQ(v.cVal, -3);
    // This is the first result that owns memory (a BSTR), so it is cleared before v is reused.
    ASSERT_EQ(r->GetValAsVariant(Bstr("none"), &v), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(text(v.bstrVal), "");
    VariantClear(&v);
    ASSERT_EQ(r->GetValAsVariant(Bstr("dv"), &v), S_OK);
    ASSERT_EQ(v.vt, VT_DECIMAL);
    VARIANT asText;
    VariantInit(&asText);
    // The decimal is checked by converting it back to text.
    ASSERT_EQ(VariantChangeType(&asText, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(text(asText.bstrVal), "5000000000.25");
    VariantClear(&asText);
    VariantClear(&v);
    // Index 10 is bv. A refusal leaves the VARIANT VT_EMPTY and writes the wrong-type log line.
    ASSERT_EQ(r->GetValAsVariantByIndex(10, &v), TQ_HR(0x80040002));  // b4
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(errorText(), "Couldn't convert field value");
    EXPECT_TRUE(tqtest::LogCapture::anyHolds("Wrong field type ; type b4"));
  });
}

TEST(GateRecord, LookupFailuresAndDetachedRows) {
  tqtest::runInFreshProcess([] {
    RecordFixture f;
    ITqRecord* r = f.rec();
    BSTR out = nullptr;
    EXPECT_EQ(r->GetValAsStringByIndex(17, &out), TQ_HR(0x80040002));
    EXPECT_EQ(errorText(), "Couldn't get field info");
    // An unknown name gives 0x80048002, which differs from the 0x80040002 given for a null name or
    // a null out pointer.
    EXPECT_EQ(r->GetValAsString(Bstr("missing"), &out), TQ_HR(0x80048002));
    EXPECT_EQ(r->GetValAsString(nullptr, &out), TQ_HR(0x80040002));
    EXPECT_EQ(r->GetValAsLong(Bstr("i4v"), nullptr), TQ_HR(0x80040002));
    ULONGLONG data = 0, id = 0;
    ASSERT_EQ(r->GetData(&data), S_OK);
    // GetData hands out the attached row's address as an integer.
    EXPECT_EQ(data, reinterpret_cast<uintptr_t>(f.row()));
    ASSERT_EQ(r->GetObjID(&id), S_OK);
    // The object id is the object's address XORed with the record class mask, so XORing again
    // recovers the address.
    EXPECT_EQ(id ^ tqcg::classMasks().record, reinterpret_cast<uintptr_t>(f.object()));

    // The event that lent the row returned: nothing reads it any more.
    f.object()->detach();
    // The sentinel 7 shows that a refused call leaves its output untouched.
    LONG value = 7;
    EXPECT_EQ(r->GetValAsLong(Bstr("i4v"), &value), TQ_HR(0x80040018));
    EXPECT_EQ(value, 7);
    ULONG count = 0;
    EXPECT_EQ(r->get_Count(&count), TQ_HR(0x80040018));
    EXPECT_EQ(errorText(), "COMMON:NOT_INITIALIZED");
    EXPECT_EQ(r->GetValAsStringByIndex(0, &out), TQ_HR(0x80040018));
    EXPECT_EQ(out, nullptr);
    SHORT s = 0;
    EXPECT_EQ(r->GetValAsShort(Bstr("i4v"), &s), TQ_HR(0x80040018));
    // It is not attached again.
    f.object()->AttachRecord(f.row());
    EXPECT_EQ(r->get_Count(&count), TQ_HR(0x80040018));

    // A row copy is the object's own: it stays readable.
    size_t size = 0;
    // The row is flattened into a struct image of the table's size.
    ASSERT_EQ(TqRecordGetStructSize(f.table(), &size), 0u);
    std::string image(size, '\0');
    ASSERT_EQ(TqRecordCopyToStruct(f.row(), image.data(), &size), 0u);
    ComPtr<ITqRecord> own;
    ASSERT_EQ(tqauto::createInstance<tqcg::CTqRecord>(nullptr, ITqRecord::iid, own.putVoid()), S_OK);
    auto* ownObject = static_cast<tqcg::CTqRecord*>(own.get());
    ASSERT_EQ(ownObject->AttachRowCopy(image.data(), image.size(), f.table()), 0u);
    // A second AttachRowCopy on the same object is refused with 0x11.
    EXPECT_EQ(ownObject->AttachRowCopy(image.data(), image.size(), f.table()), 0x11u);
    image.assign(image.size(), '\0');  // the object holds its own copy
    // Even after detach the object still holds its own copy, so the read below succeeds with
    // 70000.
    ownObject->detach();
    ASSERT_EQ(own->GetValAsLong(Bstr("i4v"), &value), S_OK);
    EXPECT_EQ(value, 70000);

    // A fresh object: nothing attached.
    ComPtr<ITqRecord> fresh;
    ASSERT_EQ(tqauto::createInstance<tqcg::CTqRecord>(nullptr, ITqRecord::iid, fresh.putVoid()), S_OK);
    // On an object with nothing attached, the not-initialized result is returned even for a null
    // pointer.
    EXPECT_EQ(fresh->get_Count(nullptr), TQ_HR(0x80040018));
    EXPECT_EQ(fresh->get_Count(&count), TQ_HR(0x80040018));
  });
}

TEST(GateRecord, SecondThreadRefusedWhileTheFirstIsInside) {
  if (!tqcg::kFreeThreaded) GTEST_SKIP() << "the apartment build has no owner-thread word";
  tqtest::runInFreshProcess([] {
    RecordFixture f;
    // held stays alive for the rest of the lambda, so the method lock is still taken while the
    // other thread calls.
    auto held = f.object()->lockMethod();
    ASSERT_EQ(held.hr, S_OK);
    // The same thread goes on (a nested call)...
    ULONG count = 0;
    EXPECT_EQ(f.rec()->get_Count(&count), S_OK);
    // ... another is refused at once.
    std::atomic<HRESULT> other{S_OK};
    // other is atomic because the second thread writes it. join() returning shows that the refusal
    // came at once rather than after waiting.
    std::thread t([&] { other = f.rec()->get_Count(&count); });
    t.join();
    EXPECT_EQ(other.load(), TQ_HR(0x8004001D));
  });
}

}  // namespace
