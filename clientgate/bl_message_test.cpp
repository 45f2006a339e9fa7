// Business messages and their factory without a router: field conversions in both directions,
// definitions and their defaults, empty messages, the bodies the two composers make. Each test
// runs in a fresh process (the gate stays started once a test started it).
#include "clientgate/bl_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clientgate/bl_message_factory.h"
#include "clientgate/gate_build.h"
#include "clientgate/testing/gate_testing.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using tqauto::ComPtr;
using tqcgtest::Bstr;
using tqcgtest::errorDescription;
using tqcgtest::putField;
using tqcgtest::invoke;
using tqcgtest::text;
using tqtest::LogCapture;

// Definitions: one of every field type Field knows (and b, which it refuses), one with a P1 body
// and a local-time field, one without any body the empty text can make.
const char kStructure[] =
    "[dbscheme:message]\n"
    "table=ALL\ntable=P1MSG\ntable=BINMSG\n"
    "[table:message:ALL]\n"
    "field=ca,a\n"
    "field=cc,c20,ALL.cc,dflt\n"
    "field=ce,c8\n"
    "field=cw,w10\n"
    "field=ci1,i1\nfield=ci2,i2\nfield=ci4,i4,ALL.ci4,7\nfield=ci8,i8\n"
    "field=cu1,u1\nfield=cu2,u2\nfield=cu4,u4\nfield=cu8,u8\n"
    "field=cf,f\nfield=cd,d16.5\nfield=ct,t\nfield=cb,b8\n"
    "[table:message:P1MSG]\n"
    "field=n,i4,P1MSG.n,258\nfield=s,c10,P1MSG.s,ab\nfield=when,t\n"
    "parserType=1\nLocalTimeField=when\n"
    "[table:message:BINMSG]\n"
    "field=n,i4,BINMSG.n,258\nfield=s,c10,BINMSG.s,ab\n";


VARIANT vt(VARTYPE type) {
  VARIANT v;
  VariantInit(&v);
  v.vt = type;
  return v;
}
VARIANT vtI8(int64_t x) {
  VARIANT v = vt(VT_I8);
  v.llVal = x;
  return v;
}
VARIANT vtUI8(uint64_t x) {
  VARIANT v = vt(VT_UI8);
  v.ullVal = x;
  return v;
}
VARIANT vtR4(float x) {
  VARIANT v = vt(VT_R4);
  v.fltVal = x;
  return v;
}
VARIANT vtR8(double x) {
  VARIANT v = vt(VT_R8);
  v.dblVal = x;
  return v;
}
VARIANT vtDecimal(uint64_t magnitude, uint8_t scale, bool negative) {
  VARIANT v;
  VariantInit(&v);
  v.decVal.scale = scale;
  v.decVal.sign = negative ? DECIMAL_NEG : 0;
  v.decVal.Lo64 = magnitude;
  v.vt = VT_DECIMAL;
  return v;
}

// The gate started in this process with a factory on the structure file.
class Definitions {
 public:
  Definitions() : dir_("tqcgmsg") {
    EXPECT_EQ(gate_.app()->CreateTqBLMessageFactory(factory_.put()), S_OK);
    EXPECT_EQ(factory_->Init(Bstr(dir_.write("msg.ini", kStructure)), Bstr("")), S_OK);
  }
  ComPtr<ITqBLMessage> make(const char* name) {
    ComPtr<ITqBLMessage> m;
    EXPECT_EQ(factory_->CreateMessageByName(Bstr(name), m.put()), S_OK) << name;
    return m;
  }
  ITqBLMessageFactory* factory() { return factory_.get(); }
  ITqApplication* app() { return gate_.app(); }
  const tqtest::TempDir& dir() const { return dir_; }

 private:
  tqcgtest::StartedGate gate_;
  tqtest::TempDir dir_;
  ComPtr<ITqBLMessageFactory> factory_;
};


// Field (get) as a script reads it: through IDispatch::Invoke.
HRESULT getField(ITqBLMessage* m, const char* name, VARIANT* out) {
  VariantInit(out);
  return invoke(m, 5, DISPATCH_PROPERTYGET, {tqcgtest::vtStr(name)}, out);
}
std::string fieldText(ITqBLMessage* m, const char* name) {
  VARIANT v;
  EXPECT_EQ(getField(m, name, &v), S_OK) << name;
  std::string out = v.vt == VT_BSTR ? text(v.bstrVal) : "<vt " + std::to_string(v.vt) + ">";
  VariantClear(&v);
  return out;
}

TEST(GateBLMessage, FieldPutConvertsEachTypeOrRefusesIt) {
  tqtest::runInFreshProcess([] {
    Definitions d;
    ComPtr<ITqBLMessage> m = d.make("ALL");
    // What ChangeType itself answers for text beyond 16 bits.
    VARIANT big = tqcgtest::vtStr("70000"), small;
    VariantInit(&small);
    const HRESULT overflow = VariantChangeType(&small, &big, 0, VT_I2);
    VariantClear(&big);
    ASSERT_TRUE(FAILED(overflow));

    struct Case {
      const char* field;
      VARIANT value;
      HRESULT hr;
      const char* readBack;  // Field (get) as text; null: not read
      const char* logged;    // a line the refusal logged
    };
    VARIANT dispatch = vt(VT_DISPATCH);
    dispatch.pdispVal = nullptr;
    VARIANT nullText = vt(VT_BSTR);  // a string without its text
    nullText.bstrVal = nullptr;
    const Case cases[] = {
        {"cc", vt(VT_ERROR), DISP_E_PARAMNOTFOUND, nullptr, nullptr},
        {"cc", tqcgtest::vtI4(5), TQ_HR(0x80040002), nullptr, nullptr},
        {"cc", tqcgtest::vtStr("hello"), S_OK, "hello", nullptr},
        {"ce", vt(VT_EMPTY), S_OK, "", nullptr},
        {"cw", tqcgtest::vtStr("wide \xD0\xB6"), S_OK, "wide \xD0\xB6", nullptr},
        {"ca", tqcgtest::vtStr("xyz"), S_OK, "x", nullptr},
        {"ca", tqcgtest::vtI4(7), S_OK, "7", nullptr},
        {"ci2", tqcgtest::vtStr("70000"), overflow, nullptr, nullptr},
        {"cd", vtR4(3.5f), S_OK, "3.50000", nullptr},
        {"cd", vtDecimal(35, 1, true), S_OK, "-3.50000", nullptr},
        {"cd", tqcgtest::vtStr("12.345678"), S_OK, "12.34568", nullptr},
        {"cd", tqcgtest::vtStr("123456789012"), TQ_HR(0x8004000E), nullptr, nullptr},
        {"cd", dispatch, TQ_HR(0x80040002), nullptr, "Wrong var type for BCD; var type 9"},
        {"ct", vtI8(20240131235959999), S_OK, "2024/01/31 23:59:59.999", nullptr},
        {"ct", vtI8(18991231000000000), TQ_HR(0x80040002), nullptr,
         "Wrong TqTIME LONGLONG value 18991231000000000"},
        {"ct", vtI8(20241331000000000), TQ_HR(0x80040002), nullptr, nullptr},  // month 13
        {"ct", tqcgtest::vtStr("2024/02/29 10:11:12.013"), S_OK, "2024/02/29 10:11:12.013", nullptr},
        {"cf", vtR8(1.5), S_OK, "1.500000", nullptr},
        {"cf", tqcgtest::vtStr("-0.25"), S_OK, "-0.250000", nullptr},
        {"cf", nullText, TQ_HR(0x80040003), nullptr, nullptr},
        {"ca", nullText, TQ_HR(0x80040003), nullptr, nullptr},
        {"cc", nullText, S_OK, "", nullptr},
        {"cb", tqcgtest::vtStr("00"), TQ_HR(0x80040003), nullptr, "Wrong field type; field cb; type b8"},
        {"nosuch", tqcgtest::vtI4(1), TQ_HR(0x80048002), nullptr, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.field) + " case " + std::to_string(&c - cases));
      LogCapture::clear();
      EXPECT_EQ(putField(m.get(), c.field, c.value), c.hr);
      if (c.logged) {
        EXPECT_TRUE(LogCapture::anyHolds(c.logged));
      }
      if (FAILED(c.hr) && c.hr != TQ_HR(0x80048002)) {
        EXPECT_NE(errorDescription().find("onvert variant to field"), std::string::npos);
      }
      if (c.readBack) {
        EXPECT_EQ(fieldText(m.get(), c.field), c.readBack);
      }
    }
    EXPECT_EQ(m->put_Field(nullptr, tqcgtest::vtI4(1)), TQ_HR(0x80040002));
  });
}

TEST(GateBLMessage, FieldGetAndFieldAsLONGLONGReadEachType) {
  tqtest::runInFreshProcess([] {
    Definitions d;
    ComPtr<ITqBLMessage> m = d.make("ALL");
    // Defaults of the definition; the 'c' rule gives an empty c field its empty default, other
    // fields without one stay unset.
    EXPECT_EQ(fieldText(m.get(), "cc"), "dflt");
    EXPECT_EQ(fieldText(m.get(), "ce"), "");
    LONGLONG n = 0;
    ASSERT_EQ(m->get_FieldAsLONGLONG(Bstr("ci4"), &n), S_OK);
    EXPECT_EQ(n, 7);
    VARIANT v;
    EXPECT_TRUE(FAILED(getField(m.get(), "ci2", &v)));

    struct Put {
      const char* field;
      VARIANT value;
    } puts[] = {{"ci1", tqcgtest::vtI4(-1)},          {"cu1", tqcgtest::vtI4(255)},
                {"ci2", tqcgtest::vtStr("-300")},     {"cu2", tqcgtest::vtI4(65535)},
                {"cu4", tqcgtest::vtStr("4000000000")}, {"ci8", tqcgtest::vtStr("  -123456789012x")},
                {"cu8", vtUI8(18446744073709551615ull)}, {"ct", vtI8(20240131235959999)},
                {"cf", vtR8(-2.75)},                   {"cd", tqcgtest::vtStr("-12.5")},
                {"ca", tqcgtest::vtStr("A")}};
    for (Put& p : puts) {
      ASSERT_EQ(putField(m.get(), p.field, p.value), S_OK) << p.field;
    }
    // Integers come back at their own width and sign.
    struct Read {
      const char* field;
      VARTYPE type;
      int64_t value;
    } reads[] = {{"ci1", VT_I1, -1}, {"cu1", VT_UI1, 255}, {"ci2", VT_I2, -300}, {"cu2", VT_UI2, 65535},
                 {"cu4", VT_UI4, 4000000000}, {"ci8", VT_I8, -123456789012}, {"ci4", VT_I4, 7}};
    for (const Read& r : reads) {
      SCOPED_TRACE(r.field);
      ASSERT_EQ(getField(m.get(), r.field, &v), S_OK);
      EXPECT_EQ(v.vt, r.type);
      const int64_t got = r.type == VT_I1 ? v.cVal : r.type == VT_UI1 ? v.bVal : r.type == VT_I2 ? v.iVal
                          : r.type == VT_UI2 ? v.uiVal : r.type == VT_UI4 ? int64_t{v.ulVal} : r.type == VT_I4 ? v.lVal : v.llVal;
      EXPECT_EQ(got, r.value);
      ASSERT_EQ(m->get_FieldAsLONGLONG(Bstr(r.field), &n), S_OK);
      EXPECT_EQ(n, r.value);
    }
    ASSERT_EQ(getField(m.get(), "cu8", &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI8);
    EXPECT_EQ(v.ullVal, 18446744073709551615ull);

    struct AsInt {
      const char* field;
      HRESULT hr;
      int64_t value;
    } asInts[] = {{"ct", S_OK, 20240131235959999}, {"cf", S_OK, -2}, {"cd", S_OK, -13},  // half away from 0
                  {"ca", S_OK, 'A'}, {"cc", TQ_HR(0x80040003), 0}, {"cw", TQ_HR(0x80040003), 0}};
    for (const AsInt& a : asInts) {
      SCOPED_TRACE(a.field);
      n = 0;
      EXPECT_EQ(m->get_FieldAsLONGLONG(Bstr(a.field), &n), a.hr);
      if (SUCCEEDED(a.hr)) {
        EXPECT_EQ(n, a.value);
      }
    }
    EXPECT_EQ(fieldText(m.get(), "cd"), "-12.50000");  // a decimal keeps its scale as text
    EXPECT_EQ(m->get_FieldAsLONGLONG(Bstr("ci4"), nullptr), TQ_HR(0x80040002));
    EXPECT_EQ(m->get_Field(nullptr, &v), TQ_HR(0x80040002));

    // Name, Id and Version.
    BSTR s = nullptr;
    ASSERT_EQ(m->get_Name(&s), S_OK);
    EXPECT_EQ(text(s), "ALL");
    SysFreeString(s);
    ULONG id = 9;
    ASSERT_EQ(m->get_Id(&id), S_OK);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(m->get_Version(&s), S_OK);
    EXPECT_EQ(text(s), "");
    SysFreeString(s);
  });
}

TEST(GateBLMessage, AnEmptyMessageHasOnlySystemFields) {
  tqtest::runInFreshProcess([] {
    Definitions d;
    ComPtr<ITqBLMessage> m;
    ASSERT_EQ(d.app()->CreateTqBLMessage(m.put()), S_OK);
    ComPtr<ITqConnection> conn;
    ASSERT_EQ(d.app()->CreateTqConnection(conn.put()), S_OK);
    // With no field set there is no message: nothing can be sent or posted.
    EXPECT_EQ(m->Post(conn.get()), TQ_HR(0x80040002));
    EXPECT_EQ(errorDescription(), "Couldn't set \"TO\" message field");
    ComPtr<ITqBLMessage> reply;
    EXPECT_EQ(m->Send(conn.get(), 100, reply.put()), TQ_HR(0x80040002));
    EXPECT_EQ(errorDescription(), "Couldn't set \"TO\" message field");
    EXPECT_EQ(reply.get(), nullptr);

    // A system field makes the message; any other name is no field of it, Tq_To included.
    VARIANT v = tqcgtest::vtI4(5);
    ASSERT_EQ(invoke(m.get(), 5, DISPATCH_PROPERTYPUT, {tqcgtest::vtStr("Tq_Type"), v}, nullptr), S_OK);
    ASSERT_EQ(getField(m.get(), "Tq_Type", &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI4);
    EXPECT_EQ(v.ulVal, 5u);
    ASSERT_EQ(putField(m.get(), "Tq_Category", tqcgtest::vtStr("ORD")), S_OK);
    EXPECT_EQ(fieldText(m.get(), "Tq_Category"), "ORD");
    VARIANT prio = tqcgtest::vtI4(3);
    ASSERT_EQ(putField(m.get(), "Tq_Priority", prio), S_OK);
    LONGLONG n = 0;
    ASSERT_EQ(m->get_FieldAsLONGLONG(Bstr("Tq_Priority"), &n), S_OK);
    EXPECT_EQ(n, 3);
    for (const char* name : {"Tq_To", "price"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(putField(m.get(), name, tqcgtest::vtStr("x")), TQ_HR(0x80041000));
      EXPECT_EQ(errorDescription(), "Field not found");
    }
    LogCapture::clear();
    EXPECT_EQ(getField(m.get(), "price", &v), TQ_HR(0x80041000));
    EXPECT_TRUE(LogCapture::logged({"Field not found; field 'price'; cat 'ORD'; type '5'"}));
    EXPECT_EQ(m->get_FieldAsLONGLONG(Bstr("price"), &n), TQ_HR(0x80041000));
    BSTR s = nullptr;
    ASSERT_EQ(m->get_Name(&s), S_OK);
    EXPECT_EQ(text(s), "");
    SysFreeString(s);
    EXPECT_EQ(m->put_DestAddr(nullptr), TQ_HR(0x80040002));
  });
}

// Bodies as the two formats draw them: binary (i4 little endian; c as u32 length with the NUL,
// the text, the NUL) and P1 (i4 little endian; c as the text and its NUL; t as 8 bytes).
TEST(GateBLMessage, BodiesComposeWithTheDefinitionsCodec) {
  tqtest::runInFreshProcess([] {
    Definitions d;
    auto body = [](ITqBLMessage* m) {
      auto* object = static_cast<tqcg::CTqBLMessage*>(m);
      EXPECT_EQ(object->BuildBody(), 0u);
      const void* data = nullptr;
      size_t size = 0;
      EXPECT_EQ(TqMsgGetBody(object->message(), &data, &size), 0u);
      return std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    };
    ComPtr<ITqBLMessage> bin = d.make("BINMSG");
    EXPECT_EQ(body(bin.get()), (std::vector<uint8_t>{2, 1, 0, 0, 3, 0, 0, 0, 'a', 'b', 0}));
    ComPtr<ITqBLMessage> p1 = d.make("P1MSG");
    std::vector<uint8_t> got = body(p1.get());
    ASSERT_EQ(got.size(), 4u + 3u + 8u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 7), (std::vector<uint8_t>{2, 1, 0, 0, 'a', 'b', 0}));
    // The local-time field got the time of the composition.
    TqTIME now;
    TqTimeGetCurrent(&now);
    EXPECT_EQ(got[7] | (got[8] << 8), now.year);
    // Without "parserType" the application's ParserType decides.
    ASSERT_EQ(d.app()->put_ParserType(1), S_OK);
    EXPECT_EQ(body(bin.get()), (std::vector<uint8_t>{2, 1, 0, 0, 'a', 'b', 0}));
  });
}

TEST(GateBLMessageFactory, DefinitionsByNameAndTheirReloads) {
  tqtest::runInFreshProcess([] {
    tqcgtest::StartedGate gate;
    tqtest::TempDir dir("tqcgfac");
    ComPtr<ITqBLMessageFactory> f;
    ASSERT_EQ(gate.app()->CreateTqBLMessageFactory(f.put()), S_OK);
    ComPtr<ITqBLMessage> m;
    EXPECT_EQ(f->CreateMessageByName(Bstr("ALL"), m.put()), TQ_HR(0x80040002));  // before Init
    EXPECT_EQ(errorDescription(), "Couldn't create BL message by name");
    EXPECT_EQ(f->Init(nullptr, nullptr), TQ_HR(0x80040002));
    ASSERT_EQ(f->Init(Bstr(dir.write("a.ini", kStructure)), nullptr), S_OK);
    EXPECT_EQ(f->CreateMessageByName(Bstr(""), m.put()), TQ_HR(0x80040002));
    EXPECT_EQ(f->CreateMessageByName(Bstr("NOSUCH"), m.put()), TQ_HR(0x80048003));
    EXPECT_EQ(errorDescription(), "Couldn't create BL message by name");
    EXPECT_EQ(m.get(), nullptr);
    EXPECT_EQ(f->CreateMessageByName(Bstr("ALL"), nullptr), TQ_HR(0x80040002));
    ITqBLMessage* byId = reinterpret_cast<ITqBLMessage*>(1);
    EXPECT_EQ(f->CreateMessageById(5, &byId), TQ_HR(0x80004021));
    EXPECT_EQ(byId, nullptr);
    EXPECT_EQ(f->CreateMessageById(5, nullptr), TQ_HR(0x80040002));

    ComPtr<ITqBLMessage> before;
    ASSERT_EQ(f->CreateMessageByName(Bstr("BINMSG"), before.put()), S_OK);
    // A file without the "message" scheme fails and keeps the definitions.
    EXPECT_TRUE(FAILED(f->Init(Bstr(dir.write("b.ini", "[dbscheme:other]\ntable=X\n[table:other:X]\nfield=a,i4\n")), nullptr)));
    EXPECT_EQ(errorDescription(), "Couldn't create BL message scheme from ini");
    ASSERT_EQ(f->CreateMessageByName(Bstr("ALL"), m.put()), S_OK);
    // A second Init: later messages get the new definition, earlier ones keep theirs.
    ASSERT_EQ(f->Init(Bstr(dir.write("c.ini", "[dbscheme:message]\ntable=BINMSG\n[table:message:BINMSG]\nfield=other,u2\n")),
                      nullptr),
              S_OK);
    ComPtr<ITqBLMessage> after;
    ASSERT_EQ(f->CreateMessageByName(Bstr("BINMSG"), after.put()), S_OK);
    EXPECT_EQ(putField(before.get(), "n", tqcgtest::vtI4(1)), S_OK);
    EXPECT_EQ(putField(after.get(), "n", tqcgtest::vtI4(1)), TQ_HR(0x80048002));
    EXPECT_EQ(putField(after.get(), "other", tqcgtest::vtI4(1)), S_OK);
    EXPECT_EQ(f->CreateMessageByName(Bstr("ALL"), m.put()), TQ_HR(0x80048003));

    // A message keeps its factory alive.
    f.reset();
    EXPECT_EQ(putField(before.get(), "s", tqcgtest::vtStr("kept")), S_OK);
    EXPECT_EQ(fieldText(before.get(), "s"), "kept");
  });
}

TEST(GateBLMessage, ASecondThreadIsRefusedWhileTheFirstIsInside) {
  if (!tqcg::kFreeThreaded) GTEST_SKIP() << "the apartment build has no owner-thread word";
  tqtest::runInFreshProcess([] {
    Definitions d;
    ComPtr<ITqBLMessage> m = d.make("BINMSG");
    auto* object = static_cast<tqcg::CTqBLMessage*>(m.get());
    // The first thread holds the word as a member does for its duration.
    auto held = object->lockMethod();
    ASSERT_EQ(held.hr, S_OK);
    HRESULT other = S_OK;
    std::thread([&] { other = putField(m.get(), "n", tqcgtest::vtI4(1)); }).join();
    EXPECT_EQ(other, TQ_HR(0x8004001D));
    // The same thread re-enters.
    EXPECT_EQ(putField(m.get(), "n", tqcgtest::vtI4(2)), S_OK);
    EXPECT_TRUE(LogCapture::logged({"Couldn't lock from thread 0x"}));
  });
}

}  // namespace
