// Custom data sources on the plug-in loader: the test plug-in built per variant (version 1.0,
// version 2.0, refusing to create), what each failure logs, and who unloads the plug-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TqReplServer.h"
#include "repl/server/repl_server.h"
#include "repl/server/testing/custom_ds_counters.h"
#include "repl/server/testing/server_fixture.h"

namespace {

// The file name handed to the loader for one built variant; for example, suffix "10" gives the
// ReplTestDS10.dll path under the binary directory's bin folder.
std::string pluginName(const char* suffix) {
  return std::string(TQ_BINARY_DIR "/bin/ReplTestDS") + suffix + ".dll";
}

// Reads the process's own memory map, so the answer shows whether the shared object is mapped at
// this moment. This is how the tests see an unload.
bool pluginLoaded(const char* suffix) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(std::string("libReplTestDS") + suffix + ".so") != std::string::npos;
}

class ReplCustomDS : public replservertest::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The counters' address goes into the environment as a decimal string, set before any test
    // loads a plug-in.
    setenv("TQ_REPLDS_TEST_COUNTERS", std::to_string(reinterpret_cast<uintptr_t>(&counters_)).c_str(),
           1);
    openIni(replservertest::replSchemeIni("rs"));
  }
  void TearDown() override {
    ServerFixture::TearDown();
    // Unset only after the base teardown has run.
    unsetenv("TQ_REPLDS_TEST_COUNTERS");
  }
  CustomDSCounters counters_;
};

TEST_F(ReplCustomDS, CreatedAndReleasedByTheLastHolder) {
  TqDBConnection* db = openDb(schemeFromIni("rs"));
  ITqReplDS* ds = nullptr;
  std::string name = pluginName("10");
  ASSERT_EQ(TqReplServerCreateCustomDS(name.c_str(), "out1", db, &ds), 0u);
  EXPECT_TRUE(logged({"ds from driver " + name + " created"}));
  EXPECT_EQ(counters_.liveDataSources, 1);
  EXPECT_TRUE(pluginLoaded("10"));
  EXPECT_EQ(TqReplServerFreeCustomDS(ds), 0u);
  // The one free drops the only reference, so the data source is gone and the service is freed
  // exactly once.
  EXPECT_EQ(counters_.liveDataSources, 0);
  EXPECT_EQ(counters_.freeService, 1);
  EXPECT_FALSE(pluginLoaded("10"));
}

TEST_F(ReplCustomDS, FailuresLogAndUnload) {
  ITqReplDS* ds = nullptr;
  // A null driver and a null out are both refused before any load, with the same wrong-arguments
  // result 2 that a failed load returns.
  EXPECT_EQ(TqReplServerCreateCustomDS(nullptr, "s", nullptr, &ds), 2u);
  EXPECT_EQ(TqReplServerCreateCustomDS(pluginName("10").c_str(), "s", nullptr, nullptr), 2u);
  EXPECT_EQ(TqReplServerFreeCustomDS(nullptr), 2u);
  struct {
    const char* suffix;
    TqErr result;
    std::string log;
    int freeService;  // the service was made, so it is freed once
  } cases[] = {
      {"Missing", 2, "can't load DS dll " + pluginName("Missing"), 0},
      {"20", TQERR_DB_DRIVER_ERROR, "can't get DS driver " + pluginName("20"), 1},
      {"Fail", TQERR_DB_NOT_CONNECTED, "Cannot create custom DS;out-stream section 'sec'", 1},
  };
  for (const auto& c : cases) {
    // Each case starts from zeroed counters and an empty log, so only that case's counts and lines
    // are checked.
    counters_ = CustomDSCounters{};
    tqtest::LogCapture::clear();
    EXPECT_EQ(TqReplServerCreateCustomDS(pluginName(c.suffix).c_str(), "sec", nullptr, &ds), c.result)
        << c.suffix;
    // ds stays null on every failure, because createCustomDataSource writes out only on its
    // success path.
    EXPECT_EQ(ds, nullptr);
    EXPECT_TRUE(logged({c.log})) << ::testing::PrintToString(lines());
    // The missing plug-in never reaches its service, so it counts no free; the other two variants
    // do.
    EXPECT_EQ(counters_.freeService, c.freeService) << c.suffix;
    // Every failure path calls Unload, so no variant is left mapped.
    EXPECT_FALSE(pluginLoaded(c.suffix)) << c.suffix;
  }
}

TEST_F(ReplCustomDS, BoundServerKeepsThePluginLoaded) {
  connect();
  TqDBConnection* db = openDb(schemeFromIni("rs"));
  ITqReplDS* ds = nullptr;
  ASSERT_EQ(TqReplServerCreateCustomDS(pluginName("10").c_str(), "out1", db, &ds), 0u);
  TqReplServerHandle s = newServer();
  // Binding takes its own reference to the data source, which the attached count shows.
  ASSERT_EQ(TqReplServerBindWithDSInt(s, "Custom", conn_, ds, nullptr, nullptr), 0u);
  EXPECT_EQ(counters_.attached, 1);
  EXPECT_EQ(reinterpret_cast<nm_TqReplServer::CReplServer*>(s)->dataSourceCookie(),
            reinterpret_cast<uintptr_t>(ds));  // the data source's own cookie, pointer-sized
  // This release is not the last one, so releaseDataSource returns before Unload, and the plug-in
  // stays mapped with no service freed.
  EXPECT_EQ(TqReplServerFreeCustomDS(ds), 0u);  // the creator lets go
  EXPECT_TRUE(pluginLoaded("10"));
  EXPECT_EQ(counters_.freeService, 0);
  // The server's release is the final one, so this path unloads the plug-in and frees the service.
  EXPECT_EQ(TqReplServerUnbind(s), 0u);  // the server's was the last reference
  EXPECT_EQ(counters_.attached, 0);
  EXPECT_EQ(counters_.liveDataSources, 0);
  EXPECT_EQ(counters_.freeService, 1);
  EXPECT_FALSE(pluginLoaded("10"));
}

}  // namespace
