// The stream manager's load from the section "streams", the in-streams' sections, and an
// in-stream's open and close without a router: the process INI of each case is written afresh,
// the stores are SQLite files through the SQLite3 driver.
#include "tools/replinter/stream_man.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "testing/log_capture.h"
#include "tools/replinter/db_wrapper.h"
#include "tools/replinter/testing/stream_man_fixture.h"

namespace nm_TqReplInter {
namespace {

class StreamManTest : public tqtest::ProcessLogTest, public StreamManFixture {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_TRUE(startLibraries());
  }
  void TearDown() override {
    stopAll();
    ProcessLogTest::TearDown();
  }
  // A DB connection string on a file of the scratch directory.
  std::string db(const std::string& name) {
    return std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + dir_.file(name + ".db");
  }
  // Writes the process INI (the text's "@DB" stands for a DB connection string) and loads it.
  TqErr load(std::string text, uint32_t msgTimeout = 500) {
    for (size_t at; (at = text.find("@DB")) != std::string::npos;) text.replace(at, 3, db("s"));
    return loadIni(dir_.write("p.ini", text), msgTimeout);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : man_->Streams()) out.push_back(s->Name());
    return out;
  }
};

TEST_F(StreamManTest, LoadFailuresNameTheirEntry) {
  struct Case {
    std::string ini;
    TqErr code;
    std::string line;
  };
  const std::string s = "[streams]\nACL=\n";
  const Case cases[] = {
      {"[streams]\nacl_mode=3\nstream=A;;@DB\n", 2, "Wrong ACL mode 3"},
      {"[streams]\nacl_mode=-1\nstream=A;;@DB\n", 2, "Wrong ACL mode -1"},
      {s + "stream=s;;\n", 2, "Couldn't get stream db-connect string;ini-value 's;;'"},
      {s + "streamSI=;x;y\n", 2, "Couldn't get streamSI name;ini-value ';x;y'"},
      {s + "terminator=T\n", 2, "Couldn't get terminator name;ini-value 'T'"},
      {s + "stream=A;x\n", 2, "Incorrect stream parameters entry;ini-value 'A;x'"},
      {s + "stream=A;NoSuchScheme;@DB\n", 2,
       "Couldn't load stream custom scheme from INI;ini-value 'A;NoSuchScheme;"},
      {"[streams]\n", 2, "There are no up-stream(s) loaded"},
      {s + "stream=" + std::string(64, 'n') + ";;@DB\n", 2, "Too long stream name"},
      {s + "stream=A;;@DB\n[stream:A]\nstream=;x\n", 2, "Couldn't get out-stream name;ini-value ';x'"},
      {s + "stream=A;;@DB\n[stream:A]\nstream=[]\n", 2, "Couldn't bind repl server from section '[]'"},
      // An ACL stream without a DB connection string would never bring an ACL.
      {"[streams]\nACL=acl;;\nstream=A;;@DB\n", 23, "Create ACL replication stream failed; ini acl;;"},
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    EXPECT_EQ(load(c.ini), c.code) << c.ini;
    EXPECT_TRUE(logged({"tqrepl-inter", c.line})) << c.ini << ::testing::PrintToString(lines());
  }
}

TEST_F(StreamManTest, TypesAreMadeInTheirOrderEachInFileOrder) {
  ASSERT_EQ(load("[streams]\nlocal_mode=257\ndefault_out_stream=0\n"
                 "terminator=T1;;@DB\nStream=S1;;@DB\nSTREAMSI=SI1;;@DB\nstream=S2;;@DB\n"),
            0u)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(names(), (std::vector<std::string>{"S1", "S2", "SI1", "T1"}));
  EXPECT_EQ(man_->LocalMode(), 1);  // only the low byte counts
  // No ACL key in mode 0: published without access control.
  EXPECT_TRUE(logged({"ini str for ACL stream is empty; no ACLs using"}));
  EXPECT_EQ(man_->AclMode(), 3);
  // Without out-streams every in-stream only stores.
  for (const auto& stream : man_->Streams())
    EXPECT_TRUE(static_cast<CDBWrapper*>(stream->Storage())->StoreOnly()) << stream->Name();
  EXPECT_EQ(man_->GetOutStreamNames(), "");
  // Filters come first; one that would have to publish (the default out-stream) stops the load
  // before any stream.
  EXPECT_EQ(load("[streams]\ndefault_out_stream=0\nstream=S1;;@DB\nfilter=F1;;@DB\n"), 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"F1", "S1"}));
  EXPECT_EQ(load("[streams]\nstream=S1;;@DB\nfilter=F1;;@DB\n"), 2u);
  EXPECT_TRUE(man_->Streams().empty());
}

TEST_F(StreamManTest, InStreamSectionsMakeTheirOutStreams) {
  ASSERT_EQ(load("[streams]\ndefault_out_stream=0\nstream=A;;@DB\nstream=B;;@DB\n"
                 "terminator=C;;@DB\nstream=D;;@DB\n[stream:D]\nstream=D;S;\n"
                 "[dbscheme:S]\ntable=t\n[table:S:t]\nfield=id,i8\n"
                 "[stream:A]\nstream=OutA1;;\nSTREAM=[Sect]\nrepldelay=300\nother=1\n"
                 "[stream:B]\nrepldelay=700\n[repl:Sect]\nname=SectName\n",
                 500),
            0u)
      << ::testing::PrintToString(lines());
  const CStream& a = *man_->Streams()[0];
  ASSERT_EQ(a.OutStreams().size(), 2u);
  EXPECT_EQ(a.OutStreams()[0]->Name(), "OutA1");
  EXPECT_FALSE(a.OutStreams()[0]->FromSection());
  EXPECT_EQ(a.OutStreams()[1]->Section(), "Sect");
  EXPECT_EQ(a.ReplDelay(), 300);  // warned about and used
  EXPECT_TRUE(logged({"Repl delay(300) must exceed mq msg timeout(500);stream A"}));
  EXPECT_FALSE(logged({"Repl delay(700)"}));
  // Without out-streams an in-stream only stores.
  const CStream& b = *man_->Streams()[1];
  EXPECT_TRUE(b.OutStreams().empty());
  EXPECT_TRUE(static_cast<const CDBWrapper*>(const_cast<CStream&>(b).Storage())->StoreOnly());
  // A terminator removes deleted rows, so it cannot publish: one without out-streams loads.
  // A section-bound out-stream is named by its section's key "name".
  EXPECT_EQ(man_->GetOutStreamNames(), "OutA1;SectName;D;");
  // An out-stream's custom scheme is loaded with it.
  ASSERT_EQ(man_->Streams()[2]->OutStreams().size(), 1u);
  EXPECT_NE(man_->Streams()[2]->OutStreams()[0]->Scheme(), nullptr);
  // With the default out-stream, a terminator would have to publish: refused.
  EXPECT_EQ(load("[streams]\nterminator=C;;@DB\n"), 2u);
  EXPECT_TRUE(logged({"Couldn't initialize C;ini-value 'C;;"}));
}

TEST_F(StreamManTest, TickOpensWithinTheReopenDelayAndCloseStops) {
  ASSERT_EQ(load("[streams]\nreopen=3600000\nstream=A;;@DB\n"), 0u);
  CStream& a = *man_->Streams()[0];
  EXPECT_EQ(a.State(), 1);
  tqtest::LogCapture::clear();
  // No router connection: the open call fails, and is not tried again within the delay.
  EXPECT_FALSE(a.OnTick(0));
  EXPECT_TRUE(logged({"Couldn't start upstream opening;name 'A'"}));
  tqtest::LogCapture::clear();
  EXPECT_TRUE(a.OnTick(0));
  EXPECT_FALSE(logged({"Couldn't start upstream opening"}));
  EXPECT_EQ(a.State(), 1);
  a.Close(false);
  EXPECT_EQ(a.State(), 1);
  // Invalidated: the next tick stops it for good.
  a.SetState(4);
  man_->OnTick(0);
  EXPECT_EQ(a.State(), 0);
  EXPECT_TRUE(logged({"***TP***", "int1: 0.00 mcs"}));  // the closing report
  man_->CloseAll(false);
  EXPECT_EQ(a.State(), 0);  // a stopped stream stays stopped
}

// Whether the compiled ACL grants the user the right.
bool grants(TqACL* acl, const char* user, const char* right) {
  int32_t has = 0;
  return acl && TqACLCheckRight(acl, user, right, &has) == 0 && has == 1;
}

TEST_F(StreamManTest, ACLModesPutTheirACLOnTheOutStreamsOfAStream) {
  struct Case {
    std::string keys;
    BindState state;  // of both out-stream after the mode's ACL (the in-stream is not online)
    bool hasACL;
    bool userA;  // the ACL grants userA "open"
    const char* line;
  };
  const Case cases[] = {
      {"acl_mode=1\n[ACL:streams]\nopen=userA userB\n", BindState::ClosedHasACL, true, true, ""},
      // A missing list compiles to an ACL without users: nobody opens.
      {"acl_mode=1\n", BindState::ClosedHasACL, true, false, ""},
      // The local ACL needs the router connection the worker hands the manager.
      {"acl_mode=2\n", BindState::Closed, false, false,
       "Can't create local ACL without valid connection handle"},
      // Mode 0 without an ACL stream becomes 3: no ACL at all.
      {"acl_mode=0\n", BindState::ClosedHasACL, false, false, "ini str for ACL stream is empty"},
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    ASSERT_EQ(load("[streams]\nstream=A;;@DB\n" + c.keys +
                   "[stream:A]\nstream=OutA\nstream=OutB\n"),
              0u)
        << c.keys << ::testing::PrintToString(lines());
    CStream& a = *man_->Streams()[0];
    man_->ApplyACLMode(&a);
    for (const auto& out : a.OutStreams()) {
      EXPECT_EQ(out->Context().State(), c.state) << c.keys << out->Name();
      EXPECT_EQ(out->ACL() != nullptr, c.hasACL) << c.keys;
      EXPECT_EQ(grants(out->ACL(), "userA", "open"), c.userA) << c.keys;
      EXPECT_FALSE(out->Bound());
    }
    EXPECT_TRUE(logged({c.line})) << c.keys << ::testing::PrintToString(lines());
  }
}

TEST_F(StreamManTest, AnOutStreamsACLGoesToEveryOutStreamOfThatName) {
  ASSERT_EQ(load("[streams]\nacl_mode=1\nstream=A;;@DB\nstream=B;;@DB\n"
                 "[stream:A]\nstream=Out\nstream=Other\n[stream:B]\nstream=Out\n"),
            0u)
      << ::testing::PrintToString(lines());
  TqACLAdm* adm = nullptr;
  ASSERT_EQ(TqACLAdmCreate(&adm), 0u);
  TqACLAdmAddUser(adm, "u");
  TqACLAdmUserGrantRight(adm, "u", "open");
  TqACL* acl = nullptr;
  ASSERT_EQ(TqACLCreateFromAdm(adm, &acl), 0u);
  TqACLAdmFree(adm);

  EXPECT_EQ(man_->SetOutStreamACL("Out", acl), 0u);
  const auto& a = man_->Streams()[0]->OutStreams();
  const auto& b = man_->Streams()[1]->OutStreams();
  EXPECT_TRUE(grants(a[0]->ACL(), "u", "open"));
  EXPECT_TRUE(grants(b[0]->ACL(), "u", "open"));
  EXPECT_EQ(a[1]->ACL(), nullptr);
  EXPECT_EQ(a[0]->Context().State(), BindState::ClosedHasACL);
  EXPECT_EQ(a[1]->Context().State(), BindState::Closed);
  // Names compare with case; a name nobody has is only a warning.
  EXPECT_EQ(man_->SetOutStreamACL("other", acl), 0u);
  EXPECT_TRUE(logged({"tqrepl-inter", "warning", "StreamMan couldn't find out stream other"}));
  EXPECT_EQ(a[1]->ACL(), nullptr);
  EXPECT_EQ(man_->SetOutStreamACL("Other", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  TqACLFree(acl);
}

}  // namespace
}  // namespace nm_TqReplInter
