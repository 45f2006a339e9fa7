/*
 * Tests the loader in two ways: against FakePlugin, which is registered under "Fake" in this
 * binary's registry and whose handshake answer each case sets through g_answer, and against
 * plug-in libraries built next to the test binary. Globals count service objects and GetService
 * calls, so each test can check that FreeService ran. Log lines are checked through the captured
 * process log or, for library failures, through captured standard output.
 */
#include "common/service_driver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/log_capture.h"

namespace tq {
namespace {

// An in-process plug-in whose handshake answer the test sets.
struct Answer {
  // The defaults answer exactly the wanted {9, 1}, build 'r' and result 0, so a test that does not
  // touch g_answer is accepted.
  int32_t major = 9;
  int32_t minor = 1;
  char build = 'r';
  TqErr result = 0;
};
Answer g_answer;
// Not reset in SetUp: each test must free every FakePlugin it made, or the next test's g_live
// checks fail.
int g_live = 0;
int g_getCalls = 0;
bool g_getFails = false;
int32_t g_hostMajorSeen = 0;
int32_t g_hostMinorSeen = 0;

struct FakePlugin final : IMQPlugin {
  FakePlugin() { ++g_live; }
  ~FakePlugin() { --g_live; }
  TqErr CheckVersion(int32_t hostMajor, int32_t hostMinor, int32_t* major, int32_t* minor,
                     char, char* build) override {
    // Recorded so that a test can check that GetService passes hostVersion ({15, 1}) and not the
    // wanted version.
    g_hostMajorSeen = hostMajor;
    g_hostMinorSeen = hostMinor;
    *major = g_answer.major;
    *minor = g_answer.minor;
    *build = g_answer.build;
    return g_answer.result;
  }
};

bool fakeGet(IModuleServices*, void** service) {
  ++g_getCalls;
  if (g_getFails) return false;
  *service = static_cast<IMQPlugin*>(new FakePlugin);
  return true;
}
void fakeFree(void* service) { delete static_cast<FakePlugin*>(static_cast<IMQPlugin*>(service)); }
// Frees nothing, so if this entry were used, g_live would stay 1 after Unload.
void otherFree(void*) {}

class ServiceDriverTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    registerStaticService({&fakeGet, &fakeFree}, "Fake");
    g_answer = Answer{};
    g_getCalls = 0;
    g_getFails = false;
  }
  static std::string plugin(const char* name) { return std::string(TQ_BINARY_DIR "/bin/") + name; }
};

TEST_F(ServiceDriverTest, RegistryNamesSitBetweenTheColons) {
  // A second registration under "Fake" with otherFree; the check at the g_live line below shows
  // that fakeFree, from the first registration, ran.
  registerStaticService({&fakeGet, &otherFree}, "Fake");  // the first entry stays
  struct Case {
    std::string name;
    bool loads;
  } cases[] = {
      {":Fake:", true},          {":Fake:tail", true},  {":Fake", false},
      {"::", false},             {":fake:", false},     {":Missing:", false},
      {":" + std::string(260, 'x') + ":", false},
  };
  // ":Fake" fails because its last ':' is its first character (length 0); "::" gives length 1;
  // ":fake:" fails because the lookup is case-sensitive; 260 x's give 260 characters, one more
  // than kMaxRegistryName.
  for (const Case& c : cases) {
    CServiceDriver driver;
    EXPECT_EQ(driver.Load(c.name.c_str()), c.loads) << c.name;
    EXPECT_EQ(driver.inProcess(), c.loads) << c.name;
    if (c.loads) {
      ASSERT_NE(driver.GetServiceAs<IMQPlugin>(nullptr, {15, 1}, {9, 1}), nullptr);
      driver.Unload();
      EXPECT_EQ(g_live, 0) << "the first registration's FreeService ran";
    }
  }
  EXPECT_TRUE(tqtest::LogCapture::lines().empty()) << "a missing entry logs nothing";
  // 259 characters is the longest name accepted: the length up to the last ':' is 260, and 260 - 1
  // = 259.
  registerStaticService({&fakeGet, &fakeFree}, std::string(259, 'y').c_str());
  CServiceDriver longest;
  EXPECT_TRUE(longest.Load((":" + std::string(259, 'y') + ":").c_str()));
  longest.Unload();
}

TEST_F(ServiceDriverTest, HandshakeAcceptsTheWantedMajorAndAtLeastTheMinor) {
  struct Case {
    Answer answer;
    bool accepted;
    const char* line;
  } cases[] = {
      {{9, 1, 'r', 0}, true, nullptr},
      {{9, 2, 'r', 0}, true, nullptr},
      {{9, 0, 'r', 0}, false, "Version mismatch: we want module v.09.01, was loaded v.09.00"},
      {{10, 1, 'r', 0}, false, "Version mismatch: we want module v.09.01, was loaded v.10.01"},
      {{9, 1, 'r', TQERR_COMMON_INVALID_INTERFACE_VERSION}, false,
       "Version mismatch: we want module v.09.01, was loaded v.09.01"},
      {{9, 1, 'd', TQERR_COMMON_WRONG_BUILD}, false,
       "Build mismatch: we want core build 'r', was loaded 'd'"},
      {{9, 1, 'r', 5}, false, "Unknown load error: 0x00000005"},
  };
  // Each case gets a new holder, and the log is cleared so that logged() sees only this case's
  // line.
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    g_answer = c.answer;
    CServiceDriver driver;
    ASSERT_TRUE(driver.Load(":Fake:"));
    IMQPlugin* service = driver.GetServiceAs<IMQPlugin>(nullptr, {15, 1}, {9, 1});
    EXPECT_EQ(g_hostMajorSeen, 15);
    EXPECT_EQ(g_hostMinorSeen, 1);
    EXPECT_EQ(service != nullptr, c.accepted) << c.answer.major << "." << c.answer.minor;
    if (c.accepted) {
      EXPECT_EQ(g_live, 1);
      driver.Unload();
    } else {
      EXPECT_TRUE(logged({c.line})) << c.line;
      EXPECT_FALSE(driver.loaded()) << "a refused plug-in is unloaded";
    }
    // A refused plug-in is freed by the Unload inside GetService, so g_live is back to 0 in both
    // branches.
    EXPECT_EQ(g_live, 0);
  }
}

TEST_F(ServiceDriverTest, GetServiceIsCalledOncePerLoad) {
  CServiceDriver driver;
  // With nothing loaded, GetService returns null before it calls fakeGet, so g_getCalls stays 0.
  EXPECT_EQ(driver.GetServiceAs<IMQPlugin>(nullptr, {15, 1}, {9, 1}), nullptr) << "empty holder";
  ASSERT_TRUE(driver.Load(":Fake:"));
  IMQPlugin* first = driver.GetServiceAs<IMQPlugin>(nullptr, {15, 1}, {9, 1});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(driver.GetServiceAs<IMQPlugin>(nullptr, {15, 1}, {9, 1}), first);
  EXPECT_EQ(g_getCalls, 1);

  // Loading again releases the first service and starts over; the count stays at 1.
  ASSERT_TRUE(driver.Load(":Fake:"));
  EXPECT_EQ(g_live, 0);
  EXPECT_EQ(driver.loadCount(), 1);
  // When GetService fails, the holder is not unloaded; only the explicit Unload below frees it.
  g_getFails = true;
  EXPECT_EQ(driver.GetServiceAs<IMQPlugin>(nullptr, {15, 1}, {9, 1}), nullptr);
  EXPECT_TRUE(tqtest::LogCapture::lines().empty()) << "a failing GetService logs nothing";
  EXPECT_TRUE(driver.loaded());
  driver.Unload();
  EXPECT_FALSE(driver.loaded());
}

TEST_F(ServiceDriverTest, SharedHolderUnloadsWithItsLastOwner) {
  CServiceDriver driver;
  ASSERT_TRUE(driver.Load(":Fake:"));
  ASSERT_NE(driver.GetServiceAs<IMQPlugin>(nullptr, {15, 1}, {9, 1}), nullptr);
  driver.AddLoad();
  driver.Unload();
  EXPECT_TRUE(driver.loaded());
  EXPECT_EQ(g_live, 1);
  driver.Unload();
  EXPECT_FALSE(driver.loaded());
  EXPECT_EQ(g_live, 0);
  // The third Unload finds an empty holder and returns before it touches the count, so the count
  // stays at 0 and does not go to -1.
  driver.Unload();  // empty: nothing happens, the count does not move
  EXPECT_EQ(driver.loadCount(), 0);
}

bool libraryResident(const std::string& file) {
  // RTLD_NOLOAD returns a handle only for a library already in memory; dlclose drops the reference
  // this call added.
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST_F(ServiceDriverTest, LoadsPluginLibrariesByTheirDllName) {
  // Both names resolve to libTqTestPlugin.so.
  for (const char* name : {"TqTestPlugin.dll", "TqTestPlugin"}) {
    CServiceDriver driver;
    ASSERT_TRUE(driver.Load(plugin(name).c_str())) << name;
    EXPECT_FALSE(driver.inProcess());
    ASSERT_NE(driver.GetServiceAs<IMQPlugin>(nullptr, {15, 1}, {9, 1}), nullptr);
    void* self = dlopen(plugin("libTqTestPlugin.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    auto live = reinterpret_cast<int (*)()>(dlsym(self, "TestPluginLive"));
    ASSERT_NE(live, nullptr);
    // Exactly one CTestPlugin is alive inside the library while the holder holds its service.
    EXPECT_EQ(live(), 1);
    dlclose(self);
    driver.Unload();
    EXPECT_FALSE(libraryResident(plugin("libTqTestPlugin.so"))) << "FreeLibrary ran";
  }
}

TEST_F(ServiceDriverTest, LibraryFailuresGoToTheSystemLog) {
  CServiceDriver missing;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(missing.Load(plugin("NoSuchPlugin.dll").c_str()));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Couldn't load library '" + plugin("NoSuchPlugin.dll") + "' : '"),
            std::string::npos)
      << out;
  EXPECT_FALSE(missing.loaded());

  CServiceDriver noFree;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(noFree.Load(plugin("TqTestPluginNoFree.dll").c_str()));
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Couldn't get 'FreeService' address in dynamic library '" +
                     plugin("TqTestPluginNoFree.dll") + "': "),
            std::string::npos)
      << out;
  EXPECT_TRUE(libraryResident(plugin("libTqTestPluginNoFree.so"))) << "kept until Unload";
  // Null because Load left freeService_ unset, which fails GetService's first check.
  EXPECT_EQ(noFree.GetServiceAs<IMQPlugin>(nullptr, {15, 1}, {9, 1}), nullptr);
  // The library is still held (count 1), so this Unload reaches releaseHeld and frees it.
  noFree.Unload();
  EXPECT_FALSE(libraryResident(plugin("libTqTestPluginNoFree.so")));
}

}  // namespace
}  // namespace tq
