/*
 * Exercises the shared gate conventions: the TqErr-to-HRESULT mapping, the error object's
 * description, and the exact sizing and rejection rules of both text conversions. It also covers
 * the owner-thread lock on a probe connection object, the live-object id table, and
 * DllCanUnloadNow's view of live objects. description() reads the thread's error object, so each
 * check follows the call that set it. CProbe implements ITqConnection with only get_Status and
 * GetObjID doing work; every other member returns E_NOTIMPL.
 */
#include "clientgate/gate_conventions.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "clientgate/gate_identity.h"
#include "clientgate/gate_types.h"
#include "clientgate/gate_module.h"
#include "testing/log_capture.h"

extern "C" HRESULT DllCanUnloadNow();

namespace {

using tqauto::ComPtr;

// GetErrorInfo hands over the thread's error object and clears it, so each call reads one report.
// The wide description is narrowed one unit at a time, which keeps only ASCII text intact.
std::string description() {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK) return "<none>";
  BSTR d = nullptr;
  info->GetDescription(&d);
  std::string out;
  for (UINT i = 0; i < SysStringLen(d); ++i) out.push_back(static_cast<char>(d[i]));
  SysFreeString(d);
  return out;
}

TEST(GateConventions, SystemCodesBecomeHresults) {
  // Only the low 16 bits survive, so 0x10003 becomes 0x0003 and maps to the same HRESULT as
  // kConversionFailed.
  EXPECT_EQ(static_cast<uint32_t>(tqcg::hresultFromTqErr(0x10003)), 0x80040003u);  // the facility is lost
  EXPECT_EQ(static_cast<uint32_t>(tqcg::hresultFromTqErr(TQERR_COMMON_OBJECT_BUSY)), 0x8004001Du);
  // An hr of 0 is swapped for DISP_E_EXCEPTION while the text still becomes the description.
  EXPECT_EQ(tqcg::reportGateError(tqcg::ids::CLSID_CTqConnection, "step failed", ITqConnection::iid, 0),
            DISP_E_EXCEPTION);
  EXPECT_EQ(description(), "step failed");
  EXPECT_EQ(static_cast<uint32_t>(tqcg::reportGateErrorCode(tqcg::ids::CLSID_CTqConnection, TQERR_COMMON_WRONG_ARGUMENTS,
                                                            ITqConnection::iid)),
            0x80040002u);
  EXPECT_EQ(description(), TqErrGetDescrStr(TQERR_COMMON_WRONG_ARGUMENTS));
}

TEST(GateConventions, IncomingTextIsSizedExactlyAndChecked) {
  // out starts non-empty so the empty case shows that old content is replaced, not appended to.
  std::string out = "x";
  EXPECT_EQ(static_cast<uint32_t>(tqcg::textFromBstr(nullptr, &out, tqcg::ids::CLSID_CTqBLMessage, ITqBLMessage::iid)),
            0x80040002u);
  EXPECT_EQ(description(), TqErrGetDescrStr(TQERR_COMMON_WRONG_ARGUMENTS));

  BSTR empty = SysAllocString(u"");
  EXPECT_EQ(tqcg::textFromBstr(empty, &out, tqcg::ids::CLSID_CTqBLMessage, ITqBLMessage::iid), S_OK);
  EXPECT_EQ(out, "");
  SysFreeString(empty);

  // Ten euro signs: three bytes each, more than "two bytes per character plus two".
  BSTR euros = SysAllocString(u"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac");
  EXPECT_EQ(tqcg::textFromBstr(euros, &out, tqcg::ids::CLSID_CTqBLMessage, ITqBLMessage::iid), S_OK);
  // The measuring pass gives 3 bytes for each of the ten units, 30 in all, and assign sizes the
  // string to exactly that.
  EXPECT_EQ(out.size(), 30u);
  EXPECT_EQ(out.substr(0, 3), "\xE2\x82\xAC");
  SysFreeString(euros);

  // 0xD83D is a high surrogate with no low surrogate after it, so the measuring pass fails.
  const OLECHAR lone[] = {u'a', 0xD83D, u'b'};
  BSTR broken = SysAllocStringLen(lone, 3);
  EXPECT_EQ(static_cast<uint32_t>(tqcg::textFromBstr(broken, &out, tqcg::ids::CLSID_CTqBLMessage, ITqBLMessage::iid)),
            0x80040003u);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  GUID g;
  info->GetGUID(&g);
  EXPECT_EQ(g, ITqBLMessage::iid);
  // GetErrorInfo cleared the thread's object, so it is put back for description() to read.
  SetErrorInfo(0, info.get());
  EXPECT_EQ(description(), "Couldn't convert wide to string");
  SysFreeString(broken);

  BSTR back = nullptr;
  EXPECT_EQ(tqcg::bstrFromText("caf\xC3\xA9", &back, tqcg::ids::CLSID_CTqBLMessage, ITqBLMessage::iid), S_OK);
  EXPECT_EQ(std::u16string(back, SysStringLen(back)), u"caf\u00e9");
  SysFreeString(back);
  // A lone lead byte of a two-byte UTF-8 sequence is reported as a conversion failure, not as out
  // of memory.
  EXPECT_EQ(static_cast<uint32_t>(tqcg::bstrFromText("\xC3", &back, tqcg::ids::CLSID_CTqBLMessage, ITqBLMessage::iid)),
            0x80040003u);
  EXPECT_EQ(description(), "Couldn't convert string to wide");
}

// A gate-style object: owner-thread word, live-object table, GetObjID.
class CProbe : public tqauto::ObjectRoot<CProbe, tqcg::OwnerWordPolicy>, public tqauto::DispatchImpl<ITqConnection> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqConnection>;
  // Every probe enters the live-object table on construction and leaves it on destruction; the
  // identity and unload tests depend on this.
  CProbe() { tqcg::LiveObjects<CProbe>::add(this); }
  ~CProbe() { tqcg::LiveObjects<CProbe>::remove(this); }

  std::function<void()> inside;
  HRESULT get_Status(LONG* pVal) override {
    // lockMethod takes the owner-thread word in the free-threaded build; in the apartment build
    // the policy is NoLock and nothing is taken.
    auto guard = lockMethod();
    if (FAILED(guard.hr)) return tqcg::reportGateErrorCode(tqcg::ids::CLSID_CTqConnection, TQERR_COMMON_OBJECT_BUSY, ITqConnection::iid);
    // The hook is cleared before it runs, so the nested get_Status call made inside it does not
    // run it again.
    if (inside) std::exchange(inside, nullptr)();
    *pVal = CS_CONNECTION_CONNECTED;
    return S_OK;
  }
  HRESULT GetObjID(ULONGLONG* pID) override {
    *pID = tqcg::objectId(this, tqcg::classMasks().connection);
    return S_OK;
  }
  HRESULT get_AppName(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_AppName(BSTR) override { return E_NOTIMPL; }
  HRESULT get_NodeName(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_Host(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_Host(BSTR) override { return E_NOTIMPL; }
  HRESULT get_Port(ULONG*) override { return E_NOTIMPL; }
  HRESULT put_Port(ULONG) override { return E_NOTIMPL; }
  HRESULT put_Password(BSTR) override { return E_NOTIMPL; }
  HRESULT get_Timeout(ULONG*) override { return E_NOTIMPL; }
  HRESULT put_Timeout(ULONG) override { return E_NOTIMPL; }
  HRESULT get_LoginStr(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_LoginStr(BSTR) override { return E_NOTIMPL; }
  HRESULT Connect(ULONG*) override { return E_NOTIMPL; }
  HRESULT Disconnect() override { return E_NOTIMPL; }
  HRESULT Login() override { return E_NOTIMPL; }
  HRESULT Logout() override { return E_NOTIMPL; }
  HRESULT ProcessMessage(ULONG*, ULONG) override { return E_NOTIMPL; }
  HRESULT RegisterReceiver(ITqMessageReceiver*, ULONG*) override { return E_NOTIMPL; }
  HRESULT UnRegisterReceiver(ULONG) override { return E_NOTIMPL; }
  HRESULT ResolveService(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT ProcessMessage2(ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Connect2(BSTR, ULONG*) override { return E_NOTIMPL; }
  HRESULT ProcessMessage3(ULONG, ULONG*) override { return E_NOTIMPL; }
};

ComPtr<ITqConnection> makeProbe() {
  ComPtr<ITqConnection> p;
  EXPECT_EQ(tqauto::createInstance<CProbe>(nullptr, ITqConnection::iid, p.putVoid()), S_OK);
  return p;
}

class GateOwnerWord : public tqtest::ProcessLogTest {};

// The outer call holds the lock while the hook runs. A nested call on the same thread re-enters. A
// call from a new thread finds the word owned by another thread and is refused with 0x8004001D,
// but only in the free-threaded build.
TEST_F(GateOwnerWord, SecondThreadRefusedInTheFreeThreadedBuildSameThreadReEnters) {
  ComPtr<ITqConnection> probe = makeProbe();
  auto* obj = static_cast<CProbe*>(probe.get());
  HRESULT nested = E_FAIL, other = E_FAIL;
  obj->inside = [&] {
    LONG s = 0;
    nested = probe->get_Status(&s);
    std::thread([&] {
      LONG t = 0;
      other = probe->get_Status(&t);
    }).join();
  };
  LONG status = 0;
  EXPECT_EQ(probe->get_Status(&status), S_OK);
  EXPECT_EQ(nested, S_OK);
  if (tqcg::kFreeThreaded) {
    EXPECT_EQ(static_cast<uint32_t>(other), 0x8004001Du);
    EXPECT_TRUE(logged({"Couldn't lock from thread 0x", "; Locked by thread 0x"}));
  } else {
    EXPECT_EQ(other, S_OK);  // the apartment build has no word
  }
  // Taking the error object clears the refusal report so it does not carry into later tests.
  ComPtr<IErrorInfo> clear;
  GetErrorInfo(0, clear.put());
}

TEST(GateIdentity, IdsTurnBackOnlyIntoLiveObjectsOfTheClass) {
  ComPtr<ITqConnection> a = makeProbe(), b = makeProbe();
  ULONGLONG idA = 0, idB = 0, again = 0;
  a->GetObjID(&idA);
  b->GetObjID(&idB);
  a->GetObjID(&again);
  EXPECT_EQ(idA, again);
  // XOR cancels whatever the class mask contributes, leaving only the difference between the two
  // addresses.
  EXPECT_EQ(idA ^ idB, reinterpret_cast<uintptr_t>(a.get()) ^ reinterpret_cast<uintptr_t>(b.get()));

  tqcg::ObjectRef<CProbe> found;
  // The id of a live object, read with its own class's mask, leads back to the very same object.
  ASSERT_EQ(tqcg::objectFromInterface(a.get(), tqcg::classMasks().connection, &found), S_OK);
  EXPECT_EQ(static_cast<ITqConnection*>(found.get()), a.get());
  found.reset();
  // The mask of another class, a null interface, an id of nothing.
  EXPECT_EQ(static_cast<uint32_t>(tqcg::objectFromInterface(a.get(), tqcg::classMasks().dataStream, &found)), 0x80040002u);
  EXPECT_EQ(static_cast<uint32_t>(tqcg::objectFromInterface<CProbe, ITqConnection>(nullptr, 0, &found)), 0x80040002u);
  EXPECT_EQ(static_cast<uint32_t>(tqcg::objectFromId<CProbe>(12345, tqcg::classMasks().connection, &found)), 0x80040002u);
  // A released object is no longer found, though its id is remembered.
  b.reset();
  EXPECT_EQ(static_cast<uint32_t>(tqcg::objectFromId<CProbe>(idB, tqcg::classMasks().connection, &found)), 0x80040002u);
  EXPECT_EQ(found.get(), nullptr);
}

TEST(GateModule, CanUnloadOnlyWithoutLiveObjects) {
  ComPtr<ITqConnection> probe = makeProbe();
  // S_FALSE while a probe is alive; releasing it empties the table, so unloading is allowed.
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  probe.reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
