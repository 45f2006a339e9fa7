/*
 * Checks the local password table against records from the local password tool and hand-built
 * ones, and checks FindOption against a table of option strings. toolRecord runs the tool through
 * popen and picks the record out of its output. drawRecord builds a record byte by byte so that
 * the length and padding can vary. The fixture writes an INI file into a temporary directory,
 * opens it and loads the table, then closes the file in TearDown.
 */
#include "router/modules/crypto/local_passwords.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "router/modules/crypto/find_option.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using NS_RouterCrypto::FindOption;
using NS_RouterCrypto::LocalPasswordTable;

// The record that the local password tool prints for a data string.
std::string toolRecord(const std::string& data) {
  // The data goes to the tool as one single-quoted shell argument.
  std::string command = std::string(TQ_LOCPWDSUTIL_PATH " '") + data + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) pclose(pipe);
  // The record is the one hexadecimal word of the output.
  std::string record;
  // Keeps the longest run of hex digits that is at least 26 characters long; with none, record
  // stays empty and the callers' assertions fail. i = j + 1 steps past the character that ended
  // the run.
  for (size_t i = 0; i < out.size();) {
    size_t j = i;
    while (j < out.size() && std::isxdigit(static_cast<unsigned char>(out[j]))) ++j;
    if (j - i > record.size() && j - i >= 26) record = out.substr(i, j - i);
    i = j + 1;
  }
  return record;
}

class LocalPasswords : public tqtest::ProcessLogTest {
 protected:
  // Each load writes a fresh INI with the [AS:Local] header in front of the given lines and
  // asserts that opening and loading both return 0.
  void load(const std::string& section) {
    path_ = tmp_.write("router.ini", "[AS:Local]\n" + section);
    ASSERT_EQ(TqIniCustOpen(&ini_, path_.c_str()), 0u);
    ASSERT_EQ(table_.Load(ini_), 0u);
  }
  void TearDown() override {
    if (ini_) TqIniCustClose(ini_);
    tqtest::ProcessLogTest::TearDown();
  }
  size_t countLines(const std::string& piece) {
    size_t n = 0;
    for (const std::string& line : tqtest::LogCapture::lines())
      n += line.find(piece) != std::string::npos ? 1 : 0;
    return n;
  }
  tqtest::TempDir tmp_{"crypto_lp"};
  std::string path_;
  CIniImpl* ini_ = nullptr;
  LocalPasswordTable table_;
};

// Lower-cased hex unscrambles to the same password. The record text itself is refused as a
// password, which shows it was unscrambled and not taken raw.
TEST_F(LocalPasswords, ToolRecordsReadBackInEitherCase) {
  std::string record = toolRecord("secret");
  ASSERT_FALSE(record.empty());
  std::string lower = record;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  load("Upper=" + record + "\nLower=" + lower + "\n");
  for (const char* app : {"Upper", "Lower"}) {
    EXPECT_EQ(table_.Check(app, "secret", false), 0u) << app;
    EXPECT_EQ(table_.Check(app, record.c_str(), false), TQERR_MQCRYPT_BAD_AUTH_INFO) << app;
  }
  EXPECT_FALSE(tqtest::LogCapture::anyHolds("Not encrypted local password used"));
}

// A record drawn by hand: salt byte s, the length field, the payload, pad bytes, CRC-32 of
// the scrambled part; key is the 6-byte key taken from a record of the tool.
std::string drawRecord(const uint8_t key[6], uint8_t s, uint32_t lengthField,
                       const std::string& payload, size_t pad) {
  // r begins with the salt and three fixed bytes. The CRC covers only the scrambled length and
  // payload, since it is taken before the pad is appended. For length 6 with "secret" and one pad
  // byte, the record is 4 + 10 + 1 + 4 = 19 bytes, or 38 hex digits.
  std::vector<uint8_t> r = {s, 0x11, 0x22, 0x33};
  std::vector<uint8_t> plain = {static_cast<uint8_t>(lengthField), static_cast<uint8_t>(lengthField >> 8),
                                static_cast<uint8_t>(lengthField >> 16),
                                static_cast<uint8_t>(lengthField >> 24)};
  plain.insert(plain.end(), payload.begin(), payload.end());
  for (size_t k = 0; k < plain.size(); ++k) r.push_back(plain[k] ^ s ^ key[k % 6]);
  uLong crc = crc32(0L, r.data() + 4, static_cast<uInt>(r.size() - 4));
  r.insert(r.end(), pad, 0x5A);
  // The CRC is appended lowest byte first.
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  std::string hex;
  char two[3];
  for (uint8_t b : r) {
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  return hex;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Reads two digits at a time; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(LocalPasswords, BrokenRecordsAreTheTextItself) {
  std::string good = toolRecord("secret");
  ASSERT_GE(good.size(), 26u);
  // The key, from the tool's record of a known password: bytes 4..9 hold the length 6 and
  // "se", scrambled.
  std::vector<uint8_t> b = fromHex(good);
  const uint8_t plain[6] = {6, 0, 0, 0, 's', 'e'};
  uint8_t key[6];
  // XOR undoes itself, so scrambled byte ^ salt ^ known plain byte gives back key[j].
  for (int j = 0; j < 6; ++j) key[j] = b[4 + j] ^ b[0] ^ plain[j];
  std::string flipped = good;
  // Hex character 18 is the high digit of byte 9, inside the scrambled part.
  flipped[18] = flipped[18] == '0' ? '1' : '0';  // a byte of the scrambled password
  const std::string cases[] = {
      flipped,
      std::string(24, 'A'),                          // 12 bytes
      drawRecord(key, 7, 0, "", 5),                  // length 0
      drawRecord(key, 7, 6, "secret", 0),            // no pad byte
      "not-hex",
  };
  // Drawn, with one pad byte, is the control showing that drawRecord builds a record the table
  // accepts.
  std::string section = "Drawn=" + drawRecord(key, 7, 6, "secret", 1) + "\n";
  for (size_t i = 0; i < 5; ++i) section += "App" + std::to_string(i) + "=" + cases[i] + "\n";
  load(section);
  EXPECT_EQ(table_.Check("Drawn", "secret", false), 0u);  // the drawing is right
  for (size_t i = 0; i < 5; ++i) {
    std::string app = "App" + std::to_string(i);
    // Each broken record is taken as the password text itself. Because the application is listed,
    // "secret" fails even from this machine.
    EXPECT_EQ(table_.Check(app.c_str(), cases[i].c_str(), false), 0u) << app;
    EXPECT_EQ(table_.Check(app.c_str(), "secret", true), TQERR_MQCRYPT_BAD_AUTH_INFO) << app;
    EXPECT_TRUE(logged({"Not encrypted local password used;app '" + app + "'"})) << app;
  }
}

TEST_F(LocalPasswords, LastLineForOneApplicationCountsAndWarnsOnce) {
  // Both lines name App; only the second password counts, and the warning appears exactly once.
  load("App=" + toolRecord("first") + "\nApp=" + toolRecord("second") + "\n");
  EXPECT_EQ(table_.Check("App", "second", false), 0u);
  EXPECT_EQ(table_.Check("App", "first", false), TQERR_MQCRYPT_BAD_AUTH_INFO);
  EXPECT_EQ(countLines("Many local passwords are set for one application. Last password used.;app 'App'"),
            1u);
}

TEST_F(LocalPasswords, CheckRules) {
  // Empty has an empty value, so it is listed with an empty password: an empty or null password
  // passes, and "x" fails even from this machine.
  load("Listed=" + toolRecord("pw") + "\nEmpty=\n");
  struct Case {
    const char* app;
    const char* password;
    bool sameMachine;
    TqErr expected;
  } cases[] = {
      {"Listed", "pw", false, 0},
      {"Listed", "PW", true, TQERR_MQCRYPT_BAD_AUTH_INFO},
      {"Listed", nullptr, true, TQERR_MQCRYPT_BAD_AUTH_INFO},
      {"Empty", "", false, 0},
      {"Empty", nullptr, false, 0},
      {"Empty", "x", true, TQERR_MQCRYPT_BAD_AUTH_INFO},
      {"Unlisted", "", true, 0},
      {"Unlisted", nullptr, true, 0},
      {"Unlisted", "any", true, TQERR_MQCRYPT_BAD_AUTH_INFO},
      {"Unlisted", "", false, TQERR_MQCRYPT_BAD_AUTH_INFO},
      {"listed", "pw", false, TQERR_MQCRYPT_BAD_AUTH_INFO},  // names are case-sensitive
  };
  for (const Case& c : cases)
    EXPECT_EQ(table_.Check(c.app, c.password, c.sameMachine), c.expected)
        << c.app << " " << (c.password ? c.password : "(null)") << " " << c.sameMachine;
  EXPECT_EQ(table_.Check(nullptr, "pw", true), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST(FindOption, Table) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;  // null: absent
  } cases[] = {
      {"APPNAME=app;password = secret;x=1", "PASSWORD", "secret"},
      {"a=1, Password=  two words  ,b=2", "PASSWORD", "two words  "},
      {"APPNAME=app;PASSWORD;x=1", "PASSWORD", ""},
      {"APPNAME=app;PASSWORD=", "PASSWORD", ""},
      {"APPNAME=app;PASSWORD", "PASSWORD", nullptr},
      {"APPNAMES=wrong;APPNAME=right", "APPNAME", "right"},
      {"APPNAMES=wrong", "APPNAME", nullptr},
      {"\t APPNAME \t= x", " APPNAME ", "x"},
      {"A=1;A=2", "A", "1"},
      {"", "A", nullptr},
      {"A=1", "", nullptr},
  };
  for (const Case& c : cases) {
    // length starts at 99 so that the absent cases show FindOption resetting it to 0.
    uint32_t length = 99;
    const char* found = FindOption(c.text, &length, c.name);
    if (!c.value) {
      EXPECT_EQ(found, nullptr) << c.text;
      EXPECT_EQ(length, 0u);
      continue;
    }
    ASSERT_NE(found, nullptr) << c.text;
    EXPECT_EQ(std::string(found, length), c.value) << c.text;
  }
}

}  // namespace
