/*
 * Tests the module's globals and its registration. The masks must be drawn from 16-bit generator
 * lanes, the blob lengths must hold, and deferred calls must run per connection in post order.
 * DllRegisterServer and DllUnregisterServer must write and remove the manifest keys in a temporary
 * automation directory, and creation by ProgID must reach the registered file. Child-process
 * probes load both builds, register them together, and use them and then end in two ways.
 */
#include "clientgate/gate_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clientgate/gate_build.h"
#include "clientgate/testing/gate_testing.h"
#include "platform/dynlib.h"
#include "testing/child_process.h"
#include "testing/scope_guard.h"
#include "testing/temp_dir.h"

// Declared with C linkage so the test calls the same unmangled entry points that are looked up by
// name.
extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllUnregisterServer();
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);

namespace {

TEST(GateGlobals, MasksAreLanesOfSuccessiveValuesInOrder) {
  // Two generators with the same seed yield the same sequence, so reference replays, one value at
  // a time, what drawMask consumed in groups of four.
  platform::Rand15 drawn(4711), reference(4711);
  uint64_t masks[4];
  for (uint64_t& m : masks) m = tqcg::drawMask(drawn);  // connection, datastream, record, table set
  // Lanes are checked from 3 down because drawMask shifts earlier values up: values r1..r4 give
  // r1<<48 | r2<<32 | r3<<16 | r4.
  for (int mask = 0; mask < 4; ++mask)
    for (int lane = 3; lane >= 0; --lane)
      EXPECT_EQ((masks[mask] >> (16 * lane)) & 0xFFFF, static_cast<uint64_t>(reference.next()))
          << "mask " << mask << " lane " << lane;

  // The process's own masks come from a time-seeded generator, so only their range can be checked:
  // each 16-bit lane is at most 0x7FFF.
  const tqcg::ClassMasks& own = tqcg::classMasks();
  for (uint64_t m : {own.connection, own.dataStream, own.record, own.tableSet})
    for (int lane = 0; lane < 4; ++lane) EXPECT_LE((m >> (16 * lane)) & 0xFFFF, 0x7FFFu);
  EXPECT_EQ(tqcg::blobSignatureLength(), 9u);
  // The header length is the signature length plus 4: 9 + 4 = 13.
  EXPECT_EQ(tqcg::blobHeaderLength(), 13u);
}

// Stands in for a call on connection 202, so a count of 0 shows that running 101 left it queued.
void bump(void* counter) { ++*static_cast<int*>(counter); }

TEST(GateGlobals, DeferredCallsRunPerConnectionInOrder) {
  std::vector<int> order;
  struct Step {
    std::vector<int>* order;
    int id;
  };
  Step one{&order, 1}, two{&order, 2};
  // Capture-less, so it converts to the DeferredFn pointer; the Step passed as the argument
  // carries the state.
  auto record = [](void* arg) {
    auto* s = static_cast<Step*>(arg);
    s->order->push_back(s->id);
  };
  int other = 0;
  // The two connections are interleaved, so runDeferredCalls(101) must pick out only the calls for
  // 101, in the order they were posted.
  tqcg::postDeferredCall(101, record, &one);
  tqcg::postDeferredCall(202, bump, &other);
  tqcg::postDeferredCall(101, record, &two);
  EXPECT_EQ(tqcg::runDeferredCalls(101), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(other, 0);
  // A call that posts another for its connection: the new one runs in the same pass, after it.
  struct Repost {
    int runs = 0;
  } repost;
  auto again = [](void* arg) {
    // On its first run it posts a second call to the same connection. The unary plus turns the
    // capture-less lambda into a plain function pointer.
    if (++static_cast<Repost*>(arg)->runs == 1) tqcg::postDeferredCall(101, +[](void* a) { ++static_cast<Repost*>(a)->runs; }, arg);
  };
  tqcg::postDeferredCall(101, again, &repost);
  // Both calls run in one pass because runDeferredCalls looks the key up again after each call.
  EXPECT_EQ(tqcg::runDeferredCalls(101), 2u);
  EXPECT_EQ(repost.runs, 2);
  // Connection 101's queue is now empty, so nothing runs and the count stays 2.
  EXPECT_EQ(tqcg::runDeferredCalls(101), 0u);
  EXPECT_EQ(repost.runs, 2);
  // The bump call for 202 is dropped unrun, and it has no drop function. A later run for 202 then
  // finds nothing.
  EXPECT_EQ(tqcg::dropDeferredCalls(202), 1u);
  EXPECT_EQ(tqcg::runDeferredCalls(202), 0u);
}

// Points TQ_AUTOMATION_DIR at a fresh directory for one test.
class GateRegistration : public ::testing::Test {
 protected:
  static std::string lookup(const std::string& key, const char* name = nullptr) {
    char buf[1024];
    return TqManifestLookup(key.c_str(), name, buf, sizeof buf) == S_OK ? buf : "<none>";
  }
  // The buffer holds the 38 characters of a braced GUID plus the terminator.
  static std::string text(const GUID& g) {
    char t[39];
    TqGuidToString(&g, t);
    return t;
  }
  tqtest::TempDir dir_{"tqcgreg"};
  // Declared after dir_, so it is built from a path that already exists.
  tqtest::ScopedEnv env_{"TQ_AUTOMATION_DIR", dir_.path()};
};

struct ClassCase {
  const char* progId;
  const char* independent;
  CLSID clsid;
  const char* friendly;
};

// The expected ProgIDs per build: the free-threaded build adds the MTA suffix to both words.
// Record, TableEnum and RecordEnum are missing because the class map marks them not creatable.
std::vector<ClassCase> creatableClasses() {
#if TQCG_FREE_THREADED
  namespace ids = TqClientGateMTA;
  return {
      {"TqClientGateMTA.TqConnectionMTA.1", "TqClientGateMTA.TqConnectionMTA", ids::CLSID_CTqConnection, "CTqConnection Object"},
      {"TqClientGateMTA.TqBLMessageMTA.1", "TqClientGateMTA.TqBLMessageMTA", ids::CLSID_CTqBLMessage, "CTqBLMessage Object"},
      {"TqClientGateMTA.TqBLMessageFactoryMTA.1", "TqClientGateMTA.TqBLMessageFactoryMTA", ids::CLSID_CTqBLMessageFactory,
       "CTqBLMessageFactory Object"},
      {"TqClientGateMTA.TqTableSetMTA.1", "TqClientGateMTA.TqTableSetMTA", ids::CLSID_CTqTableSet, "CTqTableSet Object"},
      {"TqClientGateMTA.TqDataStreamMTA.1", "TqClientGateMTA.TqDataStreamMTA", ids::CLSID_CTqDataStream, "CTqDataStream Object"},
      {"TqClientGateMTA.TqDataBufferMTA.1", "TqClientGateMTA.TqDataBufferMTA", ids::CLSID_CTqDataBuffer, "CTqDataBuffer Object"},
      {"TqClientGateMTA.TqApplicationMTA.1", "TqClientGateMTA.TqApplicationMTA", ids::CLSID_CTqApplication,
       "CTqApplication Object"},
  };
#else
  namespace ids = TqClientGate;
  return {
      {"TqClientGate.TqConnection.1", "TqClientGate.TqConnection", ids::CLSID_CTqConnection, "CTqConnection Object"},
      {"TqClientGate.TqBLMessage.1", "TqClientGate.TqBLMessage", ids::CLSID_CTqBLMessage, "CTqBLMessage Object"},
      {"TqClientGate.TqBLMessageFactory.1", "TqClientGate.TqBLMessageFactory", ids::CLSID_CTqBLMessageFactory,
       "CTqBLMessageFactory Object"},
      {"TqClientGate.TqTableSet.1", "TqClientGate.TqTableSet", ids::CLSID_CTqTableSet, "CTqTableSet Object"},
      {"TqClientGate.TqDataStream.1", "TqClientGate.TqDataStream", ids::CLSID_CTqDataStream, "CTqDataStream Object"},
      {"TqClientGate.TqDataBuffer.1", "TqClientGate.TqDataBuffer", ids::CLSID_CTqDataBuffer, "CTqDataBuffer Object"},
      {"TqClientGate.TqApplication.1", "TqClientGate.TqApplication", ids::CLSID_CTqApplication, "CTqApplication Object"},
  };
#endif
}

// Widens byte by byte, which is enough only for ASCII text such as these ProgIDs.
std::u16string wide(const char* s) {
  std::u16string w;
  while (*s) w.push_back(static_cast<char16_t>(*s++));
  return w;
}

TEST_F(GateRegistration, RegisterWritesTheKeysAndUnregisterKeepsTheAppId) {
  ASSERT_EQ(DllRegisterServer(), S_OK);
  const std::string appId = text(tqcg::ids::LIBID);
  EXPECT_EQ(lookup("AppID\\" + appId), "TqClientGate");
  EXPECT_EQ(lookup("AppID\\TqClientGate.DLL", "AppID"), appId);
  for (const ClassCase& c : creatableClasses()) {
    SCOPED_TRACE(c.progId);
    CLSID found{};
    // Both the versioned and the version-independent ProgID must resolve, and the independent
    // one's CurVer must name the versioned one.
    ASSERT_EQ(CLSIDFromProgID(wide(c.progId).c_str(), &found), S_OK);
    EXPECT_EQ(found, c.clsid);
    ASSERT_EQ(CLSIDFromProgID(wide(c.independent).c_str(), &found), S_OK);
    EXPECT_EQ(lookup(std::string(c.independent) + "\\CurVer"), c.progId);
    EXPECT_EQ(lookup(c.progId), c.friendly);
    const std::string clsidKey = "CLSID\\" + text(c.clsid);
    EXPECT_EQ(lookup(clsidKey), c.friendly);
    EXPECT_EQ(lookup(clsidKey, "AppID"), appId);
    EXPECT_EQ(lookup(clsidKey + "\\VersionIndependentProgID"), c.independent);
    // The threading model follows the build flag: "free" for the MTA build, "apartment" otherwise.
    EXPECT_EQ(lookup(clsidKey + "\\InprocServer32", "ThreadingModel"), TQCG_FREE_THREADED ? "free" : "apartment");
    EXPECT_EQ(lookup(clsidKey + "\\TypeLib"), text(tqcg::ids::LIBID));
    LPOLESTR prog = nullptr;
    // The versioned ProgID comes back in task memory, so it is freed with CoTaskMemFree.
    ASSERT_EQ(ProgIDFromCLSID(c.clsid, &prog), S_OK);
    EXPECT_EQ(std::u16string(prog), wide(c.progId));
    CoTaskMemFree(prog);
  }
  // The classes without a ProgID write nothing.
  LPOLESTR none = nullptr;
  // Record is not creatable, so registration writes no keys for it and the lookup reports it as
  // not registered.
  EXPECT_EQ(ProgIDFromCLSID(tqcg::ids::CLSID_CTqRecord, &none), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(lookup("Interface\\" + text(ITqConnection::iid)), "ITqConnection");

  // After unregistration no ProgID resolves and the interface key is gone, while both AppID keys
  // remain.
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  CLSID found{};
  for (const ClassCase& c : creatableClasses())
    EXPECT_EQ(CLSIDFromProgID(wide(c.progId).c_str(), &found), CO_E_CLASSSTRING) << c.progId;
  EXPECT_EQ(lookup("Interface\\" + text(ITqConnection::iid)), "<none>");
  EXPECT_EQ(lookup("AppID\\" + appId), "TqClientGate");
  EXPECT_EQ(lookup("AppID\\TqClientGate.DLL", "AppID"), appId);
}

TEST_F(GateRegistration, CreationByProgIdReachesTheRegisteredLibrary) {
  // The built library of this build registers itself; creation by ProgID loads it and asks its
  // DllGetClassObject, which hands out the class objects of the classes built into it.
  const char* path = TQCG_FREE_THREADED ? TQCG_LIBRARY_MTA : TQCG_LIBRARY_STA;
  // Loads the built library file and calls its own DllRegisterServer, so InprocServer32 names that
  // file rather than this test binary.
  void* library = platform::dynlibLoad(path, nullptr);
  ASSERT_NE(library, nullptr);
  auto reg = reinterpret_cast<HRESULT (*)()>(platform::dynlibSymbol(library, "DllRegisterServer", nullptr));
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(reg(), S_OK);
  for (const ClassCase& c : creatableClasses()) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(wide(c.progId).c_str(), &clsid), S_OK);
    IClassFactory* factory = nullptr;
    const HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IClassFactory::iid,
                                        reinterpret_cast<void**>(&factory));
    // Only failures caused by missing registration or a missing file count here; other results
    // from the class object are accepted.
    EXPECT_NE(hr, REGDB_E_CLASSNOTREG) << c.progId;
    EXPECT_NE(hr, CO_E_DLLNOTFOUND) << c.progId;
    if (factory) factory->Release();
  }
  IClassFactory* none = nullptr;
  // Calls this binary's own export: Record is in the class map but not creatable, so no class
  // object is handed out.
  EXPECT_EQ(DllGetClassObject(tqcg::ids::CLSID_CTqRecord, IClassFactory::iid, reinterpret_cast<void**>(&none)),
            CLASS_E_CLASSNOTAVAILABLE);
  // The library stays loaded: the runtime keeps what it loaded for classes.
}

// The probe loads the MTA build and then the STA build. Both claim the same name in the load
// guard, so the message must appear exactly once and the STA build must still load.
TEST(GateLoad, BothBuildsLoadAndTheSecondIsReportedOnce) {
  tqtest::TempDir dir("tqcgload");
  tqtest::ChildProcess probe;
  ASSERT_TRUE(probe.start(TQCG_LOAD_PROBE, {TQCG_LIBRARY_MTA, TQCG_LIBRARY_STA}, dir.file("out.txt")));
  ASSERT_EQ(probe.wait(std::chrono::seconds(60)), 0) << probe.output();
  const std::string out = probe.output();
  const std::string line = "TqClientGate: Module has already been loaded";
  size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  // Searching again after the first hit checks that the line is not repeated.
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("loaded " TQCG_LIBRARY_STA), std::string::npos) << out;
}

// A host that loads both builds with RTLD_GLOBAL shares their exported names. Each build still
// registers its own file as its in-process server, so creation by its ProgID reaches it,
// whichever build was loaded first.
TEST(GateLoad, EachBuildRegistersItsOwnFileWhenBothAreLoadedGlobally) {
  // Pairs a library file with a ProgID of its own classes.
  struct Build {
    const char* library;
    const char* progId;
  };
  const Build mta{TQCG_LIBRARY_MTA, "TqClientGateMTA.TqConnectionMTA.1"};
  const Build sta{TQCG_LIBRARY_STA, "TqClientGate.TqConnection.1"};
  // Runs both load orders, so each build is checked as both the first and the second one loaded.
  for (const auto& order : {std::vector<Build>{mta, sta}, std::vector<Build>{sta, mta}}) {
    SCOPED_TRACE(std::string("first ") + order[0].library);
    tqtest::TempDir dir("tqcgglobal");
    // The first object of a build starts its gate with the default INI of the current directory.
    dir.write("TqClientGate.ini", tqcgtest::quietLogIni());
    // The probe takes --register and then library and ProgID pairs, in load order.
    std::vector<std::string> args{"--register"};
    for (const Build& b : order) args.insert(args.end(), {b.library, b.progId});
    tqtest::ChildProcess probe;
    // Runs in the temporary directory, with the automation directory pointed there, so the
    // registrations go to a fresh manifest and the INI written above is found.
    ASSERT_TRUE(probe.start(TQCG_LOAD_PROBE, args, dir.file("out.txt"), dir.path(), {{"TQ_AUTOMATION_DIR", dir.path()}}));
    EXPECT_EQ(probe.wait(std::chrono::seconds(60)), 0) << probe.output();
    for (const Build& b : order) {
      // Canonicalises the path so it can be compared with the path of the file the probe reports.
      char* own = realpath(b.library, nullptr);
      ASSERT_NE(own, nullptr) << b.library;
      // Each ProgID's line must name that build's own file and the result 0x00000000 (S_OK),
      // whichever build was loaded first.
      EXPECT_NE(probe.output().find(std::string(b.progId) + " " + own + " 0x00000000"), std::string::npos)
          << probe.output();
      // realpath with a null buffer allocates with malloc, so the result is released with
      // std::free.
      std::free(own);
    }
  }
}

// A client that uses the library through its class object and then ends: once with its
// application kept in its own static storage until exit (released after the library's static
// destructors ran), once releasing everything and unloading the library first. Each build.
TEST(GateLoad, UsedThenUnloadedOrKeptToExitEndsCleanly) {
  // Each build is run once with the application kept until exit and once unloaded first.
  for (const char* library : {TQCG_LIBRARY_MTA, TQCG_LIBRARY_STA}) {
    for (const char* hold : {"exit", "unload"}) {
      SCOPED_TRACE(std::string(library) + " " + hold);
      tqtest::TempDir dir("tqcguse");
      // Turns off console and syslog logging and sends the log to a file, so the probe's output is
      // checked only for its own "ERROR" lines.
      const std::string ini = dir.write("gate.ini", "[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogfile=" +
                                                        dir.file("gate.log") + "\n");
      tqtest::ChildProcess probe;
      ASSERT_TRUE(probe.start(TQCG_LOAD_PROBE, {"--use", library, ini, hold}, dir.file("out.txt")));
      EXPECT_EQ(probe.wait(std::chrono::seconds(60)), 0) << probe.output();
      EXPECT_EQ(probe.output().find("ERROR"), std::string::npos) << probe.output();
    }
  }
}

}  // namespace
