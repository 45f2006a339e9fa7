#include "clientgate/application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "clientgate/connection.h"
#include "clientgate/gate_build.h"
#include "clientgate/testing/gate_testing.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);

namespace {

using tqauto::ComPtr;
using tqcg::CTqApplication;
using tqcgtest::Bstr;
using tqcgtest::invoke;

ComPtr<ITqApplication> makeApplication() {
  ComPtr<ITqApplication> app;
  EXPECT_EQ(tqauto::createInstance<CTqApplication>(nullptr, ITqApplication::iid, app.putVoid()), S_OK);
  return app;
}

std::string processIniPath() {
  char path[4096];
  size_t size = sizeof path;
  if (TqIniGetFileName(TQINI_PROCESS, path, &size) != 0) return {};
  return path;
}

bool mqStarted() {
  TQMQ_CONN_HANDLE h = 0;
  if (TqMQCreateConnection(&h) != 0) return false;
  TqMQFreeConnection(h);
  return true;
}

TEST(GateApplication, StartUpAnswersAndRetries) {
  tqtest::runInFreshProcess([] {
    tqtest::LogCapture log;
    tqtest::TempDir dir("tqcgapp");
    const std::string ini = dir.write("gate.ini", tqcgtest::quietLogIni() + "[TqClientGate]\ntcp_nodelay=2\n");
    const std::string other = dir.write("other.ini", tqcgtest::quietLogIni());
    ComPtr<ITqApplication> app = makeApplication();
    auto* object = static_cast<CTqApplication*>(app.get());
    EXPECT_EQ(CTqApplication::singleton(), object);

    // Refused names leave the gate unstarted.
    EXPECT_EQ(app->StartUp(nullptr), TQ_HR(0x80040003));
    EXPECT_EQ(app->StartUp(Bstr("")), TQ_HR(0x80040002));  // the INI library refuses it
    EXPECT_FALSE(object->started());
    // The process INI already open under another path: 0x80040013, still unstarted; once it
    // is closed, the next StartUp runs every step again.
    ASSERT_EQ(TqIniOpen(other.c_str()), 0u);
    EXPECT_EQ(app->StartUp(Bstr(ini)), TQ_HR(0x80040013));
    EXPECT_FALSE(object->started());
    ASSERT_EQ(TqIniClose(), 0u);

    // Through Invoke (dispid 1), as a script starts it.
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(invoke(app.get(), 1, DISPATCH_METHOD, {tqcgtest::vtStr(ini)}, &result), S_OK);
    EXPECT_TRUE(object->started());
    EXPECT_EQ(processIniPath(), ini);
    EXPECT_TRUE(mqStarted());
    EXPECT_FALSE(CTqApplication::tcpNoDelay());  // only exactly 1 switches it on

    // A second StartUp answers S_OK and opens nothing; CleanUp stops nothing.
    EXPECT_EQ(app->StartUp(Bstr(dir.file("absent.ini"))), S_OK);
    EXPECT_EQ(processIniPath(), ini);
    EXPECT_EQ(app->CleanUp(), S_OK);
    EXPECT_TRUE(mqStarted());

    // The last release stops the libraries.
    app.reset();
    EXPECT_EQ(CTqApplication::singleton(), nullptr);
    EXPECT_FALSE(mqStarted());
    EXPECT_EQ(TqIniIsOpened(), 0u);
  });
}

TEST(GateApplication, ParserTypeAndNullOutPointers) {
  tqtest::runInFreshProcess([] {
    ComPtr<ITqApplication> app = makeApplication();
    ULONG kind = 0;
    ASSERT_EQ(app->get_ParserType(&kind), S_OK);
    EXPECT_EQ(kind, 2u);
    struct Case {
      ULONG put;
      HRESULT hr;
      ULONG after;
    };
    for (const Case& c : {Case{0, TQ_HR(0x80040002), 2}, Case{3, TQ_HR(0x80040002), 2}, Case{1, S_OK, 1},
                          Case{2, S_OK, 2}}) {
      EXPECT_EQ(invoke(app.get(), 3, DISPATCH_PROPERTYPUT, {tqcgtest::vtUI4(c.put)}, nullptr), c.hr) << c.put;
      ASSERT_EQ(app->get_ParserType(&kind), S_OK);
      EXPECT_EQ(kind, c.after) << c.put;
    }
    EXPECT_EQ(CTqApplication::singletonParserType(), 2u);
    // Null out pointers are refused as every other getter refuses them.
    EXPECT_EQ(app->get_ParserType(nullptr), TQ_HR(0x80040002));
    EXPECT_EQ(app->CreateTqConnection(nullptr), TQ_HR(0x80040002));
    EXPECT_EQ(app->CreateTqBLMessage(nullptr), TQ_HR(0x80040002));
    EXPECT_EQ(app->CreateTqTableSet(nullptr), TQ_HR(0x80040002));
  });
}

TEST(GateApplication, AGateObjectFirstStartsWithTheDefaultIniAndKeepsItStarted) {
  tqtest::runInFreshProcess([] {
    tqtest::LogCapture log;
    tqtest::TempDir dir("tqcgimplicit");
    std::filesystem::current_path(dir.path());

    // Without "TqClientGate.ini" the object is not made and the gate stays unstarted.
    ComPtr<ITqConnection> conn;
    EXPECT_TRUE(FAILED(tqauto::createInstance<tqcg::CTqConnection>(nullptr, ITqConnection::iid, conn.putVoid())));
    EXPECT_EQ(conn.get(), nullptr);
    EXPECT_EQ(CTqApplication::singleton(), nullptr);
    EXPECT_EQ(TqIniIsOpened(), 0u);

    dir.write("TqClientGate.ini", tqcgtest::quietLogIni() + "[TqClientGate]\ntcp_nodelay=1\n");
    ASSERT_EQ(tqauto::createInstance<tqcg::CTqConnection>(nullptr, ITqConnection::iid, conn.putVoid()), S_OK);
    CTqApplication* singleton = CTqApplication::singleton();
    ASSERT_NE(singleton, nullptr);
    EXPECT_TRUE(singleton->started());
    EXPECT_TRUE(std::filesystem::equivalent(processIniPath(), dir.file("TqClientGate.ini")));
    EXPECT_TRUE(CTqApplication::tcpNoDelay());
    // Released again: the start keeps the singleton, and the libraries, for the process.
    conn.reset();
    EXPECT_EQ(CTqApplication::singleton(), singleton);
    EXPECT_TRUE(singleton->started());
    EXPECT_TRUE(mqStarted());

    // The application object COM hands out afterwards is not the singleton: its ParserType is
    // not the one business messages read.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(tqcg::ids::CLSID_CTqApplication, IClassFactory::iid, factory.putVoid()), S_OK);
    ComPtr<ITqApplication> fromCom;
    ASSERT_EQ(factory->CreateInstance(nullptr, ITqApplication::iid, fromCom.putVoid()), S_OK);
    EXPECT_NE(static_cast<CTqApplication*>(fromCom.get()), singleton);
    ASSERT_EQ(fromCom->put_ParserType(1), S_OK);
    EXPECT_EQ(CTqApplication::singletonParserType(), 2u);

    // Another application object goes: the singleton stays the one the gate objects hold.
    ComPtr<ITqApplication> another = makeApplication();
    another.reset();
    EXPECT_EQ(CTqApplication::singleton(), singleton);
    ASSERT_EQ(tqauto::createInstance<tqcg::CTqConnection>(nullptr, ITqConnection::iid, conn.putVoid()), S_OK);
    EXPECT_TRUE(singleton->started());
  });
}

}  // namespace
