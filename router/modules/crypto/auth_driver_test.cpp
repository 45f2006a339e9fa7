/*
 * Tests the driver's INI reading, its credential handling and the registry's
 * one-driver-per-process rule. The Driver fixture writes each set of "AS:NS" lines into a fresh
 * file in a temporary directory, opens it, points the driver at it and calls ReadConfig.
 * ProcessLogTest supplies logged() and lines() for checking the captured log output. The registry
 * test loads the module twice through CServiceDriver and checks that Instance() and the crypto
 * library follow the first driver's lifetime.
 */
#include "router/modules/crypto/auth_driver.h"

#include <gtest/gtest.h>

#include <string>

#include "TqCrypt.h"
#include "common/service_driver.h"
#include "testing/log_capture.h"
#include "testing/router_doubles.h"
#include "testing/temp_dir.h"

namespace {

using NS_RouterAsNs::CAuthDriver;

class Driver : public tqtest::ProcessLogTest {
 protected:
  // A driver reading the given lines of "AS:NS".
  TqErr read(const std::string& lines, char* name = nullptr, uint32_t size = 0) {
    // Closing the previous file lets one test call read several times with the same driver.
    if (ini_) TqIniCustClose(ini_);
    std::string path = tmp_.write("router.ini", "[AS:NS]\n" + lines);
    EXPECT_EQ(TqIniCustOpen(&ini_, path.c_str()), 0u);
    driver_.setIni(ini_);
    char local[1025];
    // Without a caller buffer a local 1025-byte one is passed, so the node-name copy still runs.
    return driver_.ReadConfig(name ? name : local, name ? size : sizeof local);
  }
  void TearDown() override {
    if (ini_) TqIniCustClose(ini_);
    tqtest::ProcessLogTest::TearDown();
  }
  tqtest::TempDir tmp_{"crypto_drv"};
  CIniImpl* ini_ = nullptr;
  tqtest::NullModuleServices host_;
  CAuthDriver driver_{&host_};
};

TEST_F(Driver, Defaults) {
  char name[1025] = "x";
  // An empty section yields every default, and the name buffer, preset to "x", comes back empty
  // because USERNAME is empty.
  ASSERT_EQ(read("", name, sizeof name), 0u);
  EXPECT_STREQ(name, "");
  // 103 is the id of the default CRC_ALGO "SHA".
  EXPECT_EQ(driver_.crc_algo, 103);
  EXPECT_EQ(driver_.crc_frame_size, 1024u);
  EXPECT_TRUE(driver_.up_crypt_use);
  EXPECT_TRUE(driver_.down_crypt_use);
  EXPECT_FALSE(driver_.down_crypt_loyal);
  EXPECT_EQ(driver_.peer_reply_timeout, 15000);
  EXPECT_EQ(driver_.server_reply_timeout, 15000);
  EXPECT_EQ(driver_.server_resolve_timeout, 15000);
  EXPECT_EQ(driver_.tokens_lifetime, -1);
  EXPECT_STREQ(driver_.auth_service_name, "ASNS");
  // With no USERNAME there are no credentials to hand out.
  EXPECT_EQ(driver_.GetCredentials(nullptr, nullptr), TQERR_MQCRYPT_NO_AUTH_INFO);
}

TEST_F(Driver, FrameSizeAlgorithmAndFlags) {
  struct Case {
    std::string lines;
    uint32_t frame;
    int32_t algo;
  } cases[] = {
      {"CRC_FRAME_SIZE=5\n", 32, 103},     {"CRC_FRAME_SIZE=100000\n", 16384, 103},
      {"CRC_FRAME_SIZE=-7\n", 1024, 103},  {"CRC_FRAME_SIZE=0\n", 0, 103},
      {"CRC_FRAME_SIZE=32\n", 32, 103},    {"CRC_ALGO=md5\n", 1024, 102},
      {"CRC_ALGO=Sha2\n", 1024, 105},      {"CRC_ALGO=crc32\n", 1024, 0},
      {"CRC_ALGO=NONE\n", 1024, 0},
  };
  // Each case rereads the whole section, and ReadConfig rewrites both checked fields, so an
  // earlier case cannot leak into a later one.
  for (const Case& c : cases) {
    ASSERT_EQ(read(c.lines), 0u) << c.lines;
    EXPECT_EQ(driver_.crc_frame_size, c.frame) << c.lines;
    EXPECT_EQ(driver_.crc_algo, c.algo) << c.lines;
  }
  // Only 1 enables a flag, so 2 switches UP_CRYPT_USE off while DOWN_CRYPT_LOYAL=1 switches that
  // flag on.
  ASSERT_EQ(read("UP_CRYPT_USE=2\nDOWN_CRYPT_USE=0\nDOWN_CRYPT_LOYAL=1\n"), 0u);
  EXPECT_FALSE(driver_.up_crypt_use);
  EXPECT_FALSE(driver_.down_crypt_use);
  EXPECT_TRUE(driver_.down_crypt_loyal);
}

TEST_F(Driver, PasswordAndNodeNameLimits) {
  // 256 characters is one more than kMaxPassword allows.
  EXPECT_EQ(read("PASSWORD=" + std::string(256, 'p') + "\nUSERNAME=N\nCRC_FRAME_SIZE=64\n"),
            TQERR_COMMON_EXITCODE_FATAL);
  EXPECT_TRUE(logged({"AuthDriver", "Exceed length of password in section AS:NS"}));
  EXPECT_NE(driver_.crc_frame_size, 64u);  // nothing after it was read

  char name[1025];
  // 255 characters is the longest password accepted, and a 255-character name fits the 1025-byte
  // buffer.
  ASSERT_EQ(read("PASSWORD=" + std::string(255, 'p') + "\nUSERNAME=" + std::string(255, 'n') + "\n",
                 name, sizeof name),
            0u);
  EXPECT_EQ(std::string(name), std::string(255, 'n'));
  // A size of 100 leaves no room for the terminator of a 100-character name.
  EXPECT_EQ(read("USERNAME=" + std::string(100, 'n') + "\n", name, 100),
            TQERR_COMMON_BUFFER_TOO_SMALL);
  // A node name the splitter's fragments cannot carry (255 characters at most) stops the start.
  for (size_t length : {256u, 1024u, 1025u}) {
    EXPECT_EQ(read("USERNAME=" + std::string(length, 'n') + "\nCRC_FRAME_SIZE=64\n", name, sizeof name),
              TQERR_COMMON_EXITCODE_FATAL)
        << length;
    EXPECT_EQ(driver_.GetCredentials(nullptr, nullptr), TQERR_MQCRYPT_NO_AUTH_INFO);
    EXPECT_NE(driver_.crc_frame_size, 64u);
  }
  EXPECT_TRUE(logged({"AuthDriver", "Invalid INI value;section 'AS:NS';key 'USERNAME';value 'nnnn",
                      "longer than 255 characters"}));
  // No log line carries the password.
  for (const std::string& line : lines()) EXPECT_EQ(line.find("ppppp"), std::string::npos) << line;
}

TEST_F(Driver, SetAndClearCredentials) {
  char name[1025] = "x";
  // The option string mixes spaces and key case, and the expected result relies on OptionValue
  // accepting both.
  std::string both = "USERNAME = NODE1; password=pw1";
  ASSERT_EQ(driver_.SetCredentials(both.c_str(), static_cast<uint32_t>(both.size()), name, sizeof name), 0u);
  EXPECT_STREQ(name, "NODE1");
  std::string user;
  NS_RouterCrypto::Secret password;
  ASSERT_EQ(driver_.GetCredentials(&user, &password), 0u);
  EXPECT_EQ(user, "NODE1");
  EXPECT_STREQ(password.c_str(), "pw1");

  std::string alone = "PASSWORD=pw2;USERNAME=IGNORED";  // length cuts the name off
  // A length of 12 covers only "PASSWORD=pw2", so no user name is found and nodeName is left
  // empty.
  EXPECT_EQ(driver_.SetCredentials(alone.c_str(), 12, name, sizeof name), TQERR_MQCRYPT_BAD_AUTH_INFO);
  EXPECT_STREQ(name, "");
  driver_.ClearCredentials();
  std::string again = "USERNAME=N2";
  ASSERT_EQ(driver_.SetCredentials(again.c_str(), static_cast<uint32_t>(again.size()), name, sizeof name), 0u);
  ASSERT_EQ(driver_.GetCredentials(&user, &password), 0u);
  // With no PASSWORD option, the password comes back empty.
  EXPECT_STREQ(password.c_str(), "");

  EXPECT_EQ(driver_.SetCredentials(alone.c_str(), 12, name, sizeof name), TQERR_MQCRYPT_BAD_AUTH_INFO);
  // A size of 3 cannot hold "NODE1" plus its terminator, so the name is dropped and no credentials
  // remain.
  ASSERT_EQ(driver_.SetCredentials(both.c_str(), static_cast<uint32_t>(both.size()), name, 3),
            TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(driver_.GetCredentials(nullptr, nullptr), TQERR_MQCRYPT_NO_AUTH_INFO);
  // A null authInfo is rejected before anything is changed.
  EXPECT_EQ(driver_.SetCredentials(nullptr, 0, name, sizeof name), TQERR_COMMON_WRONG_ARGUMENTS);
  std::string tooLong = "USERNAME=" + std::string(256, 'n') + ";PASSWORD=pw3";
  EXPECT_EQ(driver_.SetCredentials(tooLong.c_str(), static_cast<uint32_t>(tooLong.size()), name,
                                   sizeof name),
            TQERR_MQCRYPT_BAD_AUTH_INFO);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(driver_.GetCredentials(nullptr, nullptr), TQERR_MQCRYPT_NO_AUTH_INFO);
}

TEST(DriverRegistry, OneDriverPerProcess) {
  tqtest::NullModuleServices host;
  tq::CServiceDriver first;
  tq::CServiceDriver second;
  ASSERT_TRUE(first.Load(":RouterAsNS:"));
  IAuthDriver* driver = first.GetServiceAs<IAuthDriver>(&host, {15, 1}, {2, 0});
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(static_cast<IAuthDriver*>(CAuthDriver::Instance()), driver);
  ASSERT_TRUE(second.Load(":RouterAsNS:"));
  // The second load cannot create a service while the first driver is still published.
  EXPECT_EQ(second.GetServiceAs<IAuthDriver>(&host, {15, 1}, {2, 0}), nullptr);
  first.Unload();
  // Unload runs freeDriver, which withdraws the published driver.
  EXPECT_EQ(CAuthDriver::Instance(), nullptr);
  // The crypto library went with the driver.
  EXPECT_EQ(TqCryptGetRandomBuf(nullptr, 0), TQERR_CRYPT_NOT_INITED);
}

}  // namespace
