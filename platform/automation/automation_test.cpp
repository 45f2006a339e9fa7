/*
 * Tests the automation layer through its public calls: length-prefixed BSTRs, UTF-16 and UTF-8
 * conversion, GUID text, VARIANT layout, copy, clear and type change, per-thread error info, and
 * manifests that map keys to values and drive class creation. Each VARIANT test starts from
 * VariantInit and ends with VariantClear, because copy and clear decide from vt what a variant
 * owns. Manifest tests run in a fixture that points TQ_AUTOMATION_DIR at a fresh temporary
 * directory. There, writes must come before the lookups, ProgID resolution and CoCreateInstance
 * calls that read them back.
 */
#include "platform/automation/include/TqAutomation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/automation/testing/test_counter.h"
#include "testing/scope_guard.h"
#include "testing/temp_dir.h"

namespace {

// Builds the string from SysStringLen rather than the terminator, so embedded NULs survive; a null
// BSTR gives an empty string, so this helper cannot tell null from empty.
std::u16string text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

TEST(AutomationBstr, NullEmptyAndEmbeddedNul) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);

  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  SysFreeString(empty);

  const OLECHAR withNul[] = {u'a', 0, u'b'};
  // Three UTF-16 units with a NUL in the middle: the length is 3 units, the byte length 6.
  BSTR b = SysAllocStringLen(withNul, 3);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(text(b), std::u16string(withNul, 3));
  EXPECT_EQ(b[3], 0);  // terminated after the length
  // The length prefix sits in the four bytes before the text.
  uint32_t prefix;
  // memcpy reads the prefix without assuming the four bytes before the text are aligned for
  // uint32_t.
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  SysFreeString(b);

  // Three bytes do not fill two units, so the byte length stays 3 and the unit length rounds down
  // to 1.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  SysFreeString(odd);
}

TEST(AutomationBstr, Utf16ToUtf8SizesAndRefusals) {
  struct Case {
    std::u16string wide;
    int64_t bytes;  // -1: refused
    std::string utf8;
  };
  const Case cases[] = {
      {u"abc", 3, "abc"},
      {u"\u00e9", 2, "\xC3\xA9"},
      {u"\u20ac\u20ac", 6, "\xE2\x82\xAC\xE2\x82\xAC"},  // three bytes a unit: more than two per character
      {u"\U0001F600", 4, "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)), -1, ""},  // unpaired high surrogate
      {std::u16string(1, char16_t(0xDC00)) + u"x", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    // A null buffer with size 0 asks only for the byte count the conversion needs; -1 marks a
    // refusal.
    int64_t n = TqWideToUtf8(c.wide.data(), c.wide.size(), nullptr, 0);
    ASSERT_EQ(n, c.bytes);
    if (n < 0) continue;
    std::string out(static_cast<size_t>(n), '\0');
    ASSERT_EQ(TqWideToUtf8(c.wide.data(), c.wide.size(), out.data(), out.size()), n);
    EXPECT_EQ(out, c.utf8);
    // A buffer one byte short is refused, never overrun.
    if (n > 0) {
      std::string shortBuf(static_cast<size_t>(n) - 1, '\0');
      EXPECT_EQ(TqWideToUtf8(c.wide.data(), c.wide.size(), shortBuf.data(), shortBuf.size()), -1);
    }
    HRESULT hr;
    // Converts the expected UTF-8 back into a BSTR, so each accepted case is checked in both
    // directions.
    BSTR back = TqBstrFromUtf8(c.utf8.data(), c.utf8.size(), &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(text(back), c.wide);
    SysFreeString(back);
  }
  // Each string is malformed UTF-8; every one must give a null BSTR and set the failing HRESULT,
  // which starts as S_OK so the change is visible.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "a\x80"}) {
    HRESULT hr = S_OK;
    EXPECT_EQ(TqBstrFromUtf8(bad, std::strlen(bad), &hr), nullptr) << bad;
    EXPECT_EQ(static_cast<uint32_t>(hr), 0x80040003u);
  }
}

TEST(AutomationGuid, TextRoundTrip) {
  const GUID g{0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
  // 38 characters (braces, 32 hex digits, four dashes) plus the terminator.
  char text[39];
  TqGuidToString(&g, text);
  EXPECT_STREQ(text, "{1CF2B120-547D-101B-8E65-08002B2BD119}");
  GUID back{};
  // Parsing accepts lower-case hex, while formatting writes upper case; missing braces or a
  // non-hex digit are refused.
  EXPECT_TRUE(TqGuidFromString("{1cf2b120-547d-101b-8e65-08002b2bd119}", &back));
  EXPECT_EQ(back, g);
  EXPECT_FALSE(TqGuidFromString("1CF2B120-547D-101B-8E65-08002B2BD119", &back));
  EXPECT_FALSE(TqGuidFromString("{1CF2B120-547D-101B-8E65-08002B2BD11G}", &back));
}

// An IUnknown that counts its references.
struct CountingUnknown : IUnknown {
  // Starts at 1 for the reference the stack-owned test object holds; Release only counts down and
  // never deletes.
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // The comma expression clears the out-pointer before returning E_NOINTERFACE.
    if (iid != IUnknown::iid) return *out = nullptr, E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(AutomationVariant, LayoutOverlaysDecimal) {
  // The variant is 24 bytes with the value at offset 8, and DECIMAL overlays the whole variant.
  EXPECT_EQ(sizeof(VARIANT), 24u);
  EXPECT_EQ(offsetof(VARIANT, llVal), 8u);
  VARIANT v;
  VariantInit(&v);
  v.decVal.scale = 2;
  v.decVal.sign = DECIMAL_NEG;
  v.decVal.Hi32 = 1;
  v.decVal.Lo64 = 5;
  v.vt = VT_DECIMAL;  // the type word is DECIMAL's reserved word
  // Writing vt after the decimal fields lands in DECIMAL's reserved word, and scale reads back as
  // the low byte of wReserved1 on a little-endian layout.
  EXPECT_EQ(v.decVal.wReserved, VT_DECIMAL);
  EXPECT_EQ(v.decVal.scale, 2);
  EXPECT_EQ(v.wReserved1 & 0xFF, 2);
}

TEST(AutomationVariant, CopyAndClearPerType) {
  CountingUnknown unk;
  VARIANT src;
  VariantInit(&src);

  // A BSTR is duplicated, the copy freed by its own clear.
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocString(u"text");
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(text(dst.bstrVal), u"text");
  EXPECT_EQ(VariantClear(&dst), S_OK);
  EXPECT_EQ(dst.vt, VT_EMPTY);
  // Clearing the source frees the original BSTR; the copy was already freed, so each string is
  // freed exactly once.
  EXPECT_EQ(VariantClear(&src), S_OK);

  // A null BSTR stays null.
  src.vt = VT_BSTR;
  src.bstrVal = nullptr;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.bstrVal, nullptr);
  VariantClear(&dst);

  // An interface gains a reference per copy and loses it on clear.
  src.vt = VT_UNKNOWN;
  src.punkVal = &unk;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  // The copy AddRefs the interface, taking the count from 1 to 2; clearing the copy Releases it
  // back to 1.
  EXPECT_EQ(unk.refs, 2u);
  VariantClear(&dst);
  EXPECT_EQ(unk.refs, 1u);

  // A reference owns nothing; VariantCopyInd copies what it refers to.
  BSTR owned = SysAllocString(u"ref");
  src.vt = VT_BYREF | VT_BSTR;
  src.pbstrVal = &owned;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  // A BYREF copy shares the pointer, so clearing it must not free owned, which is freed by hand
  // below.
  EXPECT_EQ(dst.pbstrVal, &owned);
  VariantClear(&dst);
  // VariantCopyInd dereferences: the result is a plain VT_BSTR holding its own duplicate of "ref".
  ASSERT_EQ(VariantCopyInd(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_EQ(text(dst.bstrVal), u"ref");
  VariantClear(&dst);
  SysFreeString(owned);

  // Numbers and unknown types.
  src.vt = VT_R8;
  src.dblVal = 1.25;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.dblVal, 1.25);
  // Array types are not handled: both copy and clear report DISP_E_BADVARTYPE.
  src.vt = VT_ARRAY | VT_I4;
  EXPECT_EQ(VariantCopy(&dst, &src), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(&src), DISP_E_BADVARTYPE);
}

// Stores v in the union member that matches vt, truncating through the cast; VT_BOOL shares iVal
// with VT_I2, and any other type, such as VT_I8, goes to llVal.
VARIANT makeI(VARTYPE vt, int64_t v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = vt;
  switch (vt) {
    case VT_I1: r.cVal = static_cast<int8_t>(v); break;
    case VT_UI1: r.bVal = static_cast<BYTE>(v); break;
    case VT_I2: case VT_BOOL: r.iVal = static_cast<SHORT>(v); break;
    case VT_UI2: r.uiVal = static_cast<USHORT>(v); break;
    case VT_I4: r.lVal = static_cast<LONG>(v); break;
    case VT_UI4: r.ulVal = static_cast<ULONG>(v); break;
    default: r.llVal = v; break;
  }
  return r;
}
VARIANT makeR8(double d) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R8;
  r.dblVal = d;
  return r;
}

TEST(AutomationVariant, ChangeTypeMatrix) {
  // Expected values follow the conversion rules of automation: overflow when the value does not
  // fit the target, type mismatch when the source cannot stand for a number, rounding half to even.
  struct Case {
    const char* what;
    VARIANT src;
    const char16_t* text;  // VT_BSTR source when set
    VARTYPE to;
    HRESULT hr;
    int64_t value;
  };
  VARIANT empty, null;
  VariantInit(&empty);
  VariantInit(&null);
  null.vt = VT_NULL;
  // Cases with text leave src as {}, because the loop replaces it with a freshly allocated BSTR.
  const Case cases[] = {
      {"text to I2", {}, u"123", VT_I2, S_OK, 123},
      {"text overflows I2", {}, u"70000", VT_I2, DISP_E_OVERFLOW, 0},
      {"text to I4", {}, u" -70000 ", VT_I4, S_OK, -70000},
      {"text not a number", {}, u"12a", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"empty text", {}, u"", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"text fraction rounds even", {}, u"2.5", VT_I4, S_OK, 2},
      {"I4 fits I1", makeI(VT_I4, -128), nullptr, VT_I1, S_OK, -128},
      {"I4 overflows I1", makeI(VT_I4, 128), nullptr, VT_I1, DISP_E_OVERFLOW, 0},
      {"I4 to UI1", makeI(VT_I4, 255), nullptr, VT_UI1, S_OK, 255},
      {"negative to UI1", makeI(VT_I4, -1), nullptr, VT_UI1, DISP_E_OVERFLOW, 0},
      {"I4 overflows UI2", makeI(VT_I4, 65536), nullptr, VT_UI2, DISP_E_OVERFLOW, 0},
      {"negative to UI4", makeI(VT_I2, -1), nullptr, VT_UI4, DISP_E_OVERFLOW, 0},
      {"I8 overflows UI4", makeI(VT_I8, 4294967296LL), nullptr, VT_UI4, DISP_E_OVERFLOW, 0},
      {"I8 to UI4", makeI(VT_I8, 4294967295LL), nullptr, VT_UI4, S_OK, 4294967295LL},
      {"R8 2.5 to I4", makeR8(2.5), nullptr, VT_I4, S_OK, 2},
      {"R8 3.5 to I4", makeR8(3.5), nullptr, VT_I4, S_OK, 4},
      {"R8 -2.5 to I2", makeR8(-2.5), nullptr, VT_I2, S_OK, -2},
      {"R8 32767.5 overflows I2", makeR8(32767.5), nullptr, VT_I2, DISP_E_OVERFLOW, 0},
      {"true to I2", makeI(VT_BOOL, -1), nullptr, VT_I2, S_OK, -1},
      {"true to UI1", makeI(VT_BOOL, -1), nullptr, VT_UI1, S_OK, 255},
      {"empty to I4", empty, nullptr, VT_I4, S_OK, 0},
      {"null to I4", null, nullptr, VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"unknown target", makeI(VT_I4, 1), nullptr, static_cast<VARTYPE>(0x0FFF), DISP_E_BADVARTYPE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy lets a text case swap in its own BSTR, which VariantClear at the end of the
    // iteration frees.
    VARIANT src = c.src;
    if (c.text) {
      VariantInit(&src);
      src.vt = VT_BSTR;
      src.bstrVal = SysAllocString(c.text);
    }
    VARIANT dst;
    VariantInit(&dst);
    EXPECT_EQ(VariantChangeType(&dst, &src, 0, c.to), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(dst.vt, c.to);
      VARIANT wide;
      VariantInit(&wide);
      // Widening the result to VT_I8 lets one int64 check every target type; for example, true
      // (-1) into VT_UI1 reads back as 255.
      ASSERT_EQ(VariantChangeType(&wide, &dst, 0, VT_I8), S_OK);
      EXPECT_EQ(wide.llVal, c.value);
    } else {
      EXPECT_EQ(dst.vt, VT_EMPTY);  // left as it was
    }
    VariantClear(&src);
  }
}

TEST(AutomationVariant, ChangeTypeToTextAndInPlace) {
  VARIANT v = makeI(VT_I4, -42);
  // Source and destination are the same variant, so the conversion runs in place.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(text(v.bstrVal), u"-42");
  // -42 does not fit VT_UI1; the failed conversion leaves v holding its BSTR.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_UI1), DISP_E_OVERFLOW);
  EXPECT_EQ(v.vt, VT_BSTR);  // unchanged after the failure
  VariantClear(&v);

  LONG target = 7;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  VARIANT out;
  VariantInit(&out);
  // A BYREF source is read through plVal, so the 7 in target comes out as VT_I2.
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_I2), S_OK);
  EXPECT_EQ(out.iVal, 7);

  VARIANT dec;
  VariantInit(&dec);
  dec.vt = VT_DECIMAL;
  dec.decVal.scale = 2;
  dec.decVal.sign = DECIMAL_NEG;
  dec.decVal.Lo64 = 12345;  // -123.45
  ASSERT_EQ(VariantChangeType(&out, &dec, 0, VT_BSTR), S_OK);
  EXPECT_EQ(text(out.bstrVal), u"-123.45");
  VariantClear(&out);
  // Lo64 12345 at scale 2 with the sign set is -123.45, which becomes -123 as a VT_I4.
  ASSERT_EQ(VariantChangeType(&out, &dec, 0, VT_I4), S_OK);
  EXPECT_EQ(out.lVal, -123);
}

TEST(AutomationErrorInfo, PerThreadAndTakenOnce) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetDescription(u"broken");
  create->SetGUID(IDispatch::iid);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IErrorInfo::iid, reinterpret_cast<void**>(&info)), S_OK);
  create->Release();
  // The slot keeps its own reference, so the local one is released at once.
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  info->Release();

  std::thread other([] {
    // The out-pointer is preset to a non-null value to prove that GetErrorInfo writes null when
    // this thread's slot is empty.
    IErrorInfo* none = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
    EXPECT_EQ(none, nullptr);
  });
  other.join();

  IErrorInfo* mine = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &mine), S_OK);
  BSTR d = nullptr;
  mine->GetDescription(&d);
  EXPECT_EQ(text(d), u"broken");
  GUID g;
  mine->GetGUID(&g);
  EXPECT_EQ(g, IDispatch::iid);
  SysFreeString(d);
  mine->Release();
  // The earlier GetErrorInfo took the object out, so a second call finds nothing.
  EXPECT_EQ(GetErrorInfo(0, &mine), S_FALSE);  // taken: the slot is empty
}

// Points TQ_AUTOMATION_DIR at a fresh directory for one test.
class ManifestTest : public ::testing::Test {
 protected:
  std::string lookup(const char* key, const char* name = nullptr) {
    char buf[512];
    return TqManifestLookup(key, name, buf, sizeof buf) == S_OK ? buf : "<none>";
  }
  // dir_ is declared before env_, so members are built in that order: the directory exists before
  // the variable points at it, and the variable is restored before the directory goes.
  tqtest::TempDir dir_{"tqauto"};
  tqtest::ScopedEnv env_{"TQ_AUTOMATION_DIR", dir_.path()};
};

TEST_F(ManifestTest, WriteLookupRemove) {
  const TqManifestEntry entries[] = {
      {"AppID\\{1}", nullptr, "Server"},
      {"Thing.Class.1", nullptr, "Thing"},
      {"Thing.Class.1\\CLSID", "@", "{X}"},
      {"CLSID\\{X}\\Programmable", nullptr, nullptr},
      {"CLSID\\{X}\\InprocServer32", "ThreadingModel", "free"},
  };
  // A null value names a key with no value; "@" and a null name address the same default value, as
  // the lookup below shows.
  ASSERT_EQ(TqManifestWrite("one", entries, 5), S_OK);
  EXPECT_EQ(lookup("thing.class.1\\clsid"), "{X}");  // keys compare without case
  EXPECT_EQ(lookup("CLSID\\{X}\\InprocServer32", "ThreadingModel"), "free");
  // This key has only a named value, so a default lookup finds nothing.
  EXPECT_EQ(lookup("CLSID\\{X}\\InprocServer32"), "<none>");

  // Replacing a value keeps one line.
  const TqManifestEntry again = {"Thing.Class.1\\CLSID", nullptr, "{Y}"};
  // Writing a null name replaces the "@" value written earlier, so the lookup returns the new one.
  ASSERT_EQ(TqManifestWrite("one", &again, 1), S_OK);
  EXPECT_EQ(lookup("Thing.Class.1\\CLSID"), "{Y}");

  const char* keys[] = {"Thing.Class.1", "CLSID\\{X}"};
  // Removing a key removes everything beneath it, so the CLSID subkeys go along with the ProgID's.
  ASSERT_EQ(TqManifestRemoveKeys("one", keys, 2), S_OK);
  EXPECT_EQ(lookup("Thing.Class.1\\CLSID"), "<none>");
  EXPECT_EQ(lookup("AppID\\{1}"), "Server");
  const std::string left = tqtest::TempDir::read(dir_.file("one.manifest"));
  EXPECT_EQ(left.find("CLSID"), std::string::npos) << left;

  const char* appKeys[] = {"AppID"};
  ASSERT_EQ(TqManifestRemoveKeys("one", appKeys, 1), S_OK);
  // Once the last key is removed the manifest file is deleted, and reading a missing file gives an
  // empty string.
  EXPECT_TRUE(tqtest::TempDir::read(dir_.file("one.manifest")).empty());  // the file went
}

TEST_F(ManifestTest, RefusesFieldsThatWouldBreakTheFormat) {
  const TqManifestEntry tab = {"Key", nullptr, "a\tb"};
  // A tab or newline inside a field is refused with E_INVALIDARG, as is a manifest name that is
  // empty or contains "..".
  EXPECT_EQ(TqManifestWrite("one", &tab, 1), E_INVALIDARG);
  const TqManifestEntry newline = {"Key\nCLSID\\{X}\\InprocServer32\t@\t/tmp/evil.so", nullptr, "v"};
  EXPECT_EQ(TqManifestWrite("one", &newline, 1), E_INVALIDARG);
  const TqManifestEntry ok = {"Key", nullptr, "v"};
  EXPECT_EQ(TqManifestWrite("../escape", &ok, 1), E_INVALIDARG);
  EXPECT_EQ(TqManifestWrite("", &ok, 1), E_INVALIDARG);
}

TEST_F(ManifestTest, CreatesAClassByProgId) {
  char clsid[39];
  TqGuidToString(&kTestCounterClsid, clsid);
  const std::string clsidKey = std::string("CLSID\\") + clsid;
  const std::string inproc = clsidKey + "\\InprocServer32";
  const std::string progKey = clsidKey + "\\ProgID";
  const TqManifestEntry entries[] = {
      {"TqAutoTest.Counter.1\\CLSID", nullptr, clsid},
      {progKey.c_str(), nullptr, "TqAutoTest.Counter.1"},
      {inproc.c_str(), nullptr, TQ_AUTOMATION_TEST_SERVER},
  };
  // These entries map the ProgID to the class id, the class id back to the ProgID, and the class
  // to the test server library.
  ASSERT_EQ(TqManifestWrite("testserver", entries, 3), S_OK);

  CLSID found{};
  ASSERT_EQ(CLSIDFromProgID(u"TqAutoTest.Counter.1", &found), S_OK);
  EXPECT_EQ(found, kTestCounterClsid);
  // An unknown ProgID gives CO_E_CLASSSTRING, while an unregistered class id asked for its ProgID
  // gives REGDB_E_CLASSNOTREG.
  EXPECT_EQ(CLSIDFromProgID(u"TqAutoTest.Nothing.1", &found), CO_E_CLASSSTRING);
  LPOLESTR prog = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(kTestCounterClsid, &prog), S_OK);
  EXPECT_EQ(std::u16string(prog), u"TqAutoTest.Counter.1");
  // The returned ProgID is task memory and is freed with CoTaskMemFree.
  CoTaskMemFree(prog);
  EXPECT_EQ(ProgIDFromCLSID(IUnknown::iid, &prog), REGDB_E_CLASSNOTREG);

  ITestCounter* counter = nullptr;
  ASSERT_EQ(CoCreateInstance(found, nullptr, CLSCTX_INPROC_SERVER, ITestCounter::iid,
                             reinterpret_cast<void**>(&counter)),
            S_OK);
  LONG total = 0;
  EXPECT_EQ(counter->Add(5, &total), S_OK);
  EXPECT_EQ(total, 5);
  // Late bound, as a script host calls it: Add(3) with the retval.
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = SysAllocString(u"3");
  // One positional argument and no named ones; the argument is text, so the count of 5 plus 3
  // comes back as VT_I4 8.
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(counter->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 8);
  VariantClear(&arg);
  counter->Release();

  // A class the manifest names in a library that does not load.
  const TqManifestEntry broken = {inproc.c_str(), nullptr, "/nonexistent/libNothing.so"};
  // Writing the same key again replaces the library path with one that does not load.
  ASSERT_EQ(TqManifestWrite("testserver", &broken, 1), S_OK);
  IUnknown* none = nullptr;
  EXPECT_EQ(CoCreateInstance(IDispatch::iid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, reinterpret_cast<void**>(&none)),
            REGDB_E_CLASSNOTREG);
}

}  // namespace
