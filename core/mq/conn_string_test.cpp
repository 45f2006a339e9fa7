#include "core/mq/conn_string.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace NS_TqSys::NS_TqMQ;

TEST(ConnString, Lookup) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"APPNAME=a;port = 4001", "PORT", "4001"},           // any case, blanks around '='
      {"APPNAME=a;PORT=4001 ;LRPCQ_PORT=", "PORT", "4001 "},  // blanks at the end are kept
      {"APPNAME=a;PORT=4001 ;LRPCQ_PORT=", "LRPCQ_PORT", ""},
      {"APPNAME=a;PORT=1;PORT=2", "PORT", "1"},            // the first pair wins
      {"APPNAME=a,LRPCQ_PORT=3", "LRPCQ_PORT", "3"},       // ',' separates like ';'
      {"PORTX=1;PORT=2", "PORT", "2"},                     // a longer key is another key
      {"PORT;APPNAME=x", "PORT", ""},                      // a key without '=' is empty
      {"PORT;APPNAME=x", "APPNAME", "x"},
      {" \tAPPNAME =\t a b ;x=1", " APPNAME\t", "a b "},  // the sought key is trimmed
      {"APPNAME=a", "", ""},
      {"APPNAME=a", "HOST", ""},
      {"APPNAME", "APPNAME", ""},  // the key runs into the end of the text: not this pair
  };
  for (const Case& c : cases)
    EXPECT_EQ(connStrLookup(c.text, c.key), c.value) << c.text << " / " << c.key;
}

TEST(ConnString, AtolRules) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"4001 ", 4001}, {"  42abc", 42}, {"-7", -7}, {"+8", 8},   {"abc", 0},
               {"", 0},         {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(connStrAtol(c.text), c.value) << c.text;
}

TEST(ConnString, ConnectEx2TakesItsKeysOut) {
  ConnectEx2Keys k;
  splitConnectEx2Keys("APPNAME=a;TIMEOUT=0;PORT=4001", &k);
  EXPECT_EQ(k.rest, "APPNAME=a;PORT=4001");
  EXPECT_EQ(k.timeoutMs, 0u);  // present: 0 counts
  EXPECT_FALSE(k.noDelay);
  EXPECT_EQ(k.localTimeoutMs, 0u);

  splitConnectEx2Keys("TCP_NODELAY=1,APPNAME=a;TIMEOUT=;LOCALTIMEOUT=500;PORT=1", &k);
  EXPECT_EQ(k.rest, "APPNAME=a;PORT=1");
  EXPECT_EQ(k.timeoutMs, 3000u);  // empty reads as missing
  EXPECT_TRUE(k.noDelay);
  EXPECT_EQ(k.localTimeoutMs, 500u);

  splitConnectEx2Keys("APPNAME=a;TCP_NODELAY=0", &k);
  EXPECT_EQ(k.rest, "APPNAME=a;");
  EXPECT_FALSE(k.noDelay);
}

TEST(ConnString, ConnectBuildsTheString) {
  std::string s;
  ASSERT_EQ(buildConnectString("app", 4001, nullptr, nullptr, &s), 0u);
  EXPECT_EQ(s, "APPNAME=app;PORT=4001");
  ASSERT_EQ(buildConnectString("app", 65535, "", "", &s), 0u);
  EXPECT_EQ(s, "APPNAME=app;PORT=65535");
  ASSERT_EQ(buildConnectString("app", 1, "router1", "pw", &s), 0u);
  EXPECT_EQ(s, "APPNAME=app;PORT=1;HOST=router1;PASSWORD=pw");

  EXPECT_EQ(buildConnectString(nullptr, 1, nullptr, nullptr, &s), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(buildConnectString("", 1, nullptr, nullptr, &s), TQERR_COMMON_WRONG_ARGUMENTS);
  // A value cannot hold a separator: it would add pairs of its own.
  EXPECT_EQ(buildConnectString("app", 1, "h;LRPCQ_PORT=1", nullptr, &s),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(buildConnectString("app", 1, nullptr, "a,b", &s), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST(ConnString, LoggedFormHidesSecrets) {
  EXPECT_EQ(connStrForLog("APPNAME=a;PASSWORD=secret,DbPwd = x;HOST=h;password="),
            "APPNAME=a;PASSWORD=***,DbPwd =***;HOST=h;password=***");
  EXPECT_EQ(connStrForLog("APPNAME=a;PORT=1"), "APPNAME=a;PORT=1");
}

}  // namespace
