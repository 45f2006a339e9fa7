/*
 * Tests for reading an ACL from an INI section and for dumping an ACL to the log, with log lines
 * captured by the LogCapture base. fromIni writes the text to a file, builds the ACL from one
 * named section and closes the INI file again. messages() strips each captured line down to its
 * message, so checks compare only the logged text. The dump cache is reset before every test,
 * because each fixture can configure the log differently.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TqSysExt.h"
#include "sysext/acl/acl.h"
#include "sysext/testing/acl.h"
#include "sysext/testing/vm.h"

namespace {

using acltest::Content;
using acltest::contentOf;

class AclIni : public vmtest::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    // g_dumpGate keeps one trace-switch answer for the whole process; without this reset a 1
    // cached by an earlier test would let AclDumpGateOff dump.
    NS_TqACL::forgetDumpGate();  // the switch of this test's log, not an earlier one's
  }
  TqACL* fromIni(const std::string& text, const char* name) {
    CIniImpl* ini = nullptr;
    std::string path = dir_.write("acl.ini", text);
    EXPECT_EQ(TqIniCustOpen(&ini, path.c_str()), 0u);
    TqACL* acl = nullptr;
    EXPECT_EQ(TqACLCreateFromIni(ini, name, &acl), 0u);
    TqIniCustClose(ini);
    return acl;
  }
  // The message part of the lines logged since the last clear(): after "tqacl;" and the
  // severity.
  static std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      size_t at = line.find(";tqacl;");
      if (at == std::string::npos) continue;
      // The search starts at at + 7, just past ";tqacl;", so it finds the semicolon that ends the
      // severity.
      size_t msg = line.find(';', at + 7);
      out.push_back(line.substr(msg + 1));
    }
    return out;
  }
};

TEST_F(AclIni, SectionLinesGrantRightsToUsers) {
  TqACL* acl = fromIni(
      "[ACL:streams]\n"
      "open=nodeA, nodeB;nodeC\n"
      "open =x\n"
      "read=nodeA\tnodeA,,;nodeD\n"
      "read=nodeA\n"
      "noequals\n"
      "[ACL:other]\n"
      "open=nodeZ\n",
      "streams");
  // Separators are spaces, tabs, commas and semicolons. A user already added is tolerated,
  // "noequals" gives nothing, and the key "open " keeps its space. Lines under [ACL:other] are not
  // read.
  EXPECT_EQ(contentOf(acl), (Content{{"nodeA", {"open", "read"}},
                                     {"nodeB", {"open"}},
                                     {"nodeC", {"open"}},
                                     {"nodeD", {"read"}},
                                     {"x", {"open "}}}));
  int32_t result = 0;
  ASSERT_EQ(TqACLCheckRight(acl, "nodeC", "open", &result), 0u);
  EXPECT_EQ(result, 1);
  TqACLFree(acl);

  // A missing section enumerates no keys, so the result is an empty ACL rather than an error.
  acl = fromIni("[ACL:other]\nopen=a\n", "missing");
  EXPECT_TRUE(contentOf(acl).empty());
  TqACLFree(acl);
  TqACL* out = nullptr;
  EXPECT_EQ(TqACLCreateFromIni(TQINI_PROCESS, nullptr, &out), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqACLCreateFromIni(TQINI_PROCESS, "x", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(AclIni, DumpByUserByRightAndAsIni) {
  TqACLAdm* adm = nullptr;
  TqACLAdmCreate(&adm);
  TqACLAdmAddUser(adm, "b");
  TqACLAdmAddUser(adm, "a");
  TqACLAdmUserGrantRight(adm, "b", "r2");
  TqACLAdmUserGrantRight(adm, "b", "r1");
  TqACLAdmUserGrantRight(adm, "b", "r0");
  TqACL* acl = nullptr;
  ASSERT_EQ(TqACLCreateFromAdm(adm, &acl), 0u);
  TqACLAdmFree(adm);

  clear();
  ASSERT_EQ(TqACLDumpACL(acl, 1), 0u);
  auto m = messages();
  // The header line, one line per user in name order, then the totals.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].rfind("Dump of ACL 0x", 0), 0u) << m[0];
  // "a; Rights:" ends in ':', and text.back() turns it into a space. For b the trailing ',' after
  // r2 is turned into the space instead.
  EXPECT_EQ(m[1], "User a; Rights ");
  EXPECT_EQ(m[2], "User b; Rights: r0, r1, r2 ");
  EXPECT_EQ(m[3], "ACL dump; UserCount 2; total rights 3");

  clear();
  ASSERT_EQ(TqACLDumpACL(acl, 2), 0u);
  m = messages();
  // The header plus one line for each of r0, r1 and r2.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1], "Right r0; Users: b ");
  EXPECT_EQ(m[3], "Right r2; Users: b ");

  clear();
  ASSERT_EQ(TqACLDumpACL(acl, 4), TQERR_COMMON_WRONG_ARGUMENTS);
  m = messages();
  // The header is logged before the order is checked, so a bad order still yields two lines.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], "The order didn't set properly");
  EXPECT_NE(lines().back().find(";tqacl;error;"), std::string::npos);

  // Order 3 written into an INI file reads back as the same ACL (less users without rights).
  clear();
  ASSERT_EQ(TqACLDumpACL(acl, 3), 0u);
  m = messages();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1], "[ACL:section]");
  EXPECT_EQ(m[2], "r0=b");
  std::string ini;
  for (size_t i = 1; i < m.size(); ++i) ini += m[i] + "\n";
  TqACL* back = fromIni(ini, "section");
  // User a holds no right, so it appears in no "right=users" line; both sides list only users
  // holding rights.
  EXPECT_EQ(contentOf(back), contentOf(acl));
  TqACLFree(back);
  EXPECT_EQ(TqACLDumpACL(nullptr, 1), TQERR_COMMON_WRONG_ARGUMENTS);
  TqACLFree(acl);
}

// With the header line's trace switch off nothing is dumped, whatever the order.
class AclDumpGateOff : public AclIni {
 protected:
  // Turning this switch off makes dumpAcl return 0 before the order is looked at, so even order 4
  // succeeds.
  std::string iniExtra() const override { return "[tqsyslog:trace:tqacl]\nDump of ACL 0x%p:=0\n"; }
};

TEST_F(AclDumpGateOff, LogsNothing) {
  TqACL* acl = nullptr;
  ASSERT_EQ(TqACLCreate(&acl), 0u);
  clear();
  for (int order : {1, 2, 3, 4}) EXPECT_EQ(TqACLDumpACL(acl, order), 0u) << order;
  EXPECT_TRUE(messages().empty());
  TqACLFree(acl);
}

}  // namespace
