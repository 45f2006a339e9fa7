// The server's ACL: the svr_ACL loaders over a SQLite table and a table-library table, which
// row wins and what a failing load leaves; the OPEN check against the ACL; a server VM filter
// that reads it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "TqSysExt.h"
#include "TqTbl.h"
#include "repl/server/repl_server.h"
#include "repl/server/testing/channel_client.h"
#include "repl/server/testing/server_fixture.h"
#include "repl/server/testing/table_rows.h"

namespace {

using namespace nm_TqReplWire;
using replservertest::ChannelClient;

using Rights = std::map<std::string, std::set<std::string>>;

// A compiled ACL granting the rights.
TqACL* makeAcl(const Rights& rights) {
  // The admin object exists only for the build: each user is added, each right granted, the ACL
  // compiled, then the admin is freed; the returned ACL belongs to the caller, and every test
  // frees it right after handing it to a server.
  TqACLAdm* adm = nullptr;
  TqACLAdmCreate(&adm);
  for (const auto& user : rights) {
    TqACLAdmAddUser(adm, user.first.c_str());
    for (const auto& right : user.second) TqACLAdmUserGrantRight(adm, user.first.c_str(), right.c_str());
  }
  TqACL* acl = nullptr;
  // EXPECT rather than ASSERT because gtest's fatal assertions need a void function; a failed
  // compile is recorded and the returned pointer stays null.
  EXPECT_EQ(TqACLCreateFromAdm(adm, &acl), 0u);
  TqACLAdmFree(adm);
  return acl;
}

// Saves a compiled ACL through a binary composer and copies the bytes into the vector before
// TqSysFreeComposer, so nothing returned points into the composer's buffer; the temporary ACL is
// freed too.
std::vector<uint8_t> blockOf(const Rights& rights) {
  TqACL* acl = makeAcl(rights);
  ITqSysComposer* c = nullptr;
  TqSysCreateBinaryComposer(&c);
  EXPECT_EQ(TqACLSaveToBlock(acl, c), 0u);
  void* data = nullptr;
  size_t size = 0;
  TqSysComposeGetBuffer(c, &data);
  TqSysComposeGetSize(c, &size);
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  TqSysFreeComposer(c);
  TqACLFree(acl);
  return bytes;
}

// Turns an ACL back into a user-to-rights map by enumeration, so a loaded ACL can be compared with
// kStreamAcl, kCommonAcl or kOldAcl; a null ACL gives an empty map.
Rights rightsOf(TqACL* acl) {
  Rights out;
  if (!acl) return out;
  // Captureless, so the lambda converts to the plain callback pointer; the map travels through the
  // context argument.
  auto proc = [](const char* user, const char* right, void* ctx) -> TqErr {
    (*static_cast<Rights*>(ctx))[user].insert(right);
    return 0;
  };
  EXPECT_EQ(TqACLEnumRights(acl, nullptr, nullptr, proc, &out), 0u);
  return out;
}

// Each ACL has one user, so the map read back shows which source won: userS the stream row, userC
// the common row, userO the ACL set before the load.
const Rights kStreamAcl = {{"userS", {"see"}}};
const Rights kCommonAcl = {{"userC", {"see"}}};
const Rights kOldAcl = {{"userO", {"see"}}};

// One svr_ACL row; server "N" stands for the test's node, acl "bad" for a corrupt block.
struct AclRow {
  // act 0 marks a live row; the cases with act 3 and 4 stand for deleted rows.
  int64_t id, rev, act;
  std::string server, stream, acl;
};

class ReplAclTables : public replservertest::StreamFixture {
 protected:
  void TearDown() override {
    tbl_.reset();
    StreamFixture::TearDown();
  }

  nm_TqReplServer::CReplServer* object() {
    return reinterpret_cast<nm_TqReplServer::CReplServer*>(server_);
  }

  // "bad" gives 40 filler bytes standing for a corrupt block; "S" and "C" give the stream and
  // common ACLs, and any other letter the old one.
  std::vector<uint8_t> aclBytes(const std::string& which) {
    if (which == "bad") return std::vector<uint8_t>(40, 0x5A);
    return blockOf(which == "S" ? kStreamAcl : which == "C" ? kCommonAcl : kOldAcl);
  }
  // "N" becomes this test's node, so those rows address the fixture's servers; other names stay
  // literal, which leaves "OtherNode" rows matching no server here.
  std::string serverOf(const AclRow& r) { return r.server == "N" ? node_ : r.server; }

  // One FieldValues per row, in field order id, rev, act, server, stream, ACL, with the ACL field
  // holding the block bytes.
  std::vector<replservertest::FieldValues> fieldsOf(const std::vector<AclRow>& rows) {
    using namespace replservertest;
    std::vector<FieldValues> out;
    for (const AclRow& r : rows)
      out.push_back({{"id", i8Value(r.id)},
                     {"rev", i8Value(r.rev)},
                     {"act", i8Value(r.act)},
                     {"server", textValue(serverOf(r))},
                     {"stream", textValue(r.stream)},
                     {"ACL", aclBytes(r.acl)}});
    return out;
  }

  // The rows in a SQLite table of svr_ACL form 1.
  TqDBTable* dbTable(const std::vector<AclRow>& rows) {
    // The SQLite file and its scheme are made on the first call and kept in aclDb_ and aclScheme_;
    // later calls pass create=false so writeDbRows writes into the same database.
    bool create = !aclDb_;
    if (create) {
      TqDBScheme* scheme = nullptr;
      EXPECT_EQ(TqReplServerGetACLTableScheme(&scheme), 0u);
      schemes_.push_back(scheme);
      aclDb_ = openDb(scheme, "acl.db");
      aclScheme_ = scheme;
    }
    // The table comes back open; each caller closes it with TqDBCloseTable after the load.
    return replservertest::writeDbRows(aclDb_, aclScheme_, create, fieldsOf(rows));
  }

  // The rows in an in-memory table-library table of svr_ACL form 1 or 2.
  TqTblTable* tblTable(const std::vector<AclRow>& rows, int form) {
    // Made on first use; TearDown resets it before the base fixture's teardown.
    if (!tbl_) tbl_ = std::make_unique<replservertest::TblRows>();
    TqDBScheme* scheme = nullptr;
    // Forms 1 and 2 take different schemes; ArgumentsAndBinding shows they differ in the type of
    // field 5, the ACL column.
    EXPECT_EQ(form == 1 ? TqReplServerGetACLTableScheme(&scheme) : TqReplServerGetACLTableScheme2(&scheme), 0u);
    schemes_.push_back(scheme);
    return tbl_->write(scheme, fieldsOf(rows));
  }

  TqDBConnection* aclDb_ = nullptr;
  TqDBScheme* aclScheme_ = nullptr;
  std::unique_ptr<replservertest::TblRows> tbl_;
};

TEST_F(ReplAclTables, NewestRowOfEachKindDecidesAndStreamRowsWin) {
  bindStream({});
  // dbLine and tblLine are the log lines expected from the SQLite loader and from the two
  // table-library loaders; they differ while the chosen ACL does not.
  struct Case {
    const char* name;
    std::vector<AclRow> rows;
    const Rights* expected;  // null: no ACL
    const char* dbLine;
    const char* tblLine;
  } cases[] = {
      {"stream row older than the common one",
       {{1, 1, 0, "N", "S", "S"}, {2, 2, 0, "N", "*", "C"}},
       &kStreamAcl, "ACL was set; server ", "ACL was set (stream-specific); server "},
      {"stream row newer than the common one",
       {{1, 1, 0, "N", "*", "C"}, {2, 2, 0, "N", "S", "S"}},
       &kStreamAcl, "ACL was set; server ", "ACL was set (stream-specific); server "},
      {"newest stream row deleted: the common ACL, older stream rows unread",
       {{1, 1, 0, "N", "S", "S"}, {2, 2, 0, "N", "*", "C"}, {3, 3, 3, "N", "S", "S"}},
       &kCommonAcl, "there is stream-specific server acl with act != 0",
       "ACL was set (common-server); server "},
      {"both newest rows deleted: none",
       {{1, 1, 0, "N", "S", "S"}, {2, 2, 0, "N", "*", "C"}, {3, 3, 3, "N", "S", "S"},
        {4, 4, 4, "N", "*", "C"}},
       nullptr, "There is no ACL for server ", "No acl for stream; server "},
      {"other nodes' and other streams' rows ignored",
       {{1, 1, 0, "N", "*", "C"}, {2, 2, 0, "OtherNode", "S", "S"}, {3, 3, 0, "N", "T", "S"}},
       &kCommonAcl, "ACL was set; server ", "ACL was set (common-server); server "},
  };
  // Each case runs through all three loaders: form 0 SQLite, 1 the ISAM loader, 2 ISAM2. In the
  // third case the newest stream row (rev 3, act 3) is deleted, so the live stream row rev 1 is
  // not read and common row rev 2 applies.
  for (const Case& c : cases) {
    for (int form = 0; form <= 2; ++form) {
      SCOPED_TRACE(std::string(c.name) + " form " + std::to_string(form));
      // An ACL in force before: every load starts from nothing.
      TqACL* old = makeAcl(kOldAcl);
      ASSERT_EQ(TqReplServerSetACL(server_, old), 0u);
      TqACLFree(old);
      // Cleared so logged() sees only the lines of this load.
      tqtest::LogCapture::clear();
      if (form == 0) {
        TqDBTable* t = dbTable(c.rows);
        EXPECT_EQ(TqReplServerSetACLFromTable(server_, aclDb_, t), 0u);
        TqDBCloseTable(t);
      } else {
        TqTblTable* t = tblTable(c.rows, form);
        EXPECT_EQ(form == 1 ? TqReplServerSetACLFromTableISAM(server_, t)
                            : TqReplServerSetACLFromTableISAM2(server_, t),
                  0u);
      }
      // A null expectation shows that a load finding only deleted newest rows leaves no ACL, not
      // the one set before it.
      if (c.expected) {
        ASSERT_NE(object()->acl(), nullptr);
        EXPECT_EQ(rightsOf(object()->acl()), *c.expected);
      } else {
        EXPECT_EQ(object()->acl(), nullptr);
      }
      EXPECT_TRUE(logged({form == 0 ? c.dbLine : c.tblLine})) << ::testing::PrintToString(lines());
      // When the stream row wins, the common row must not be reported as set at all.
      if (c.expected == &kStreamAcl) {
        EXPECT_FALSE(logged({"ACL was set (common-server)"}));
      }
    }
  }
}

// The newest stream row holds a corrupt block: each loader must fail and the old ACL stays,
// without falling back to the valid stream row rev 1.
TEST_F(ReplAclTables, CorruptNewestBlockKeepsTheAclInForce) {
  bindStream({});
  std::vector<AclRow> rows = {{1, 1, 0, "N", "S", "S"}, {2, 2, 0, "N", "S", "bad"}};
  for (int form = 0; form <= 2; ++form) {
    SCOPED_TRACE(form);
    TqACL* old = makeAcl(kOldAcl);
    ASSERT_EQ(TqReplServerSetACL(server_, old), 0u);
    TqACLFree(old);
    TqErr e = 0;
    if (form == 0) {
      TqDBTable* t = dbTable(rows);
      e = TqReplServerSetACLFromTable(server_, aclDb_, t);
      TqDBCloseTable(t);
    } else {
      TqTblTable* t = tblTable(rows, form);
      e = form == 1 ? TqReplServerSetACLFromTableISAM(server_, t) : TqReplServerSetACLFromTableISAM2(server_, t);
    }
    EXPECT_NE(e, 0u);
    EXPECT_EQ(rightsOf(object()->acl()), kOldAcl);
  }
}

TEST_F(ReplAclTables, NamesEnterTheConditionAsLiterals) {
  bindStream({});
  // A stream whose name holds a quote: the row condition stays one literal.
  TqReplServerHandle quoted = newServer();
  // The stream name holds a quote and parentheses. If it were spliced into the row condition, rows
  // of stream S would match too, and the newer row 2 would give kCommonAcl instead of kStreamAcl.
  ASSERT_EQ(TqReplServerBind(quoted, "Q') OR ('1'='1", conn_, db_, scheme_), 0u);
  TqDBTable* t = dbTable({{1, 1, 0, "N", "Q') OR ('1'='1", "S"}, {2, 2, 0, "N", "S", "C"}});
  ASSERT_EQ(TqReplServerSetACLFromTable(quoted, aclDb_, t), 0u);
  EXPECT_EQ(rightsOf(reinterpret_cast<nm_TqReplServer::CReplServer*>(quoted)->acl()), kStreamAcl);
  // The other server sees only its own row.
  ASSERT_EQ(TqReplServerSetACLFromTable(server_, aclDb_, t), 0u);
  EXPECT_EQ(rightsOf(object()->acl()), kCommonAcl);
  TqDBCloseTable(t);
}

TEST_F(ReplAclTables, ArgumentsAndBinding) {
  TqDBScheme* scheme = nullptr;
  // The schemes can be fetched before any server or INI exists.
  ASSERT_EQ(TqReplServerGetACLTableScheme(&scheme), 0u);  // before anything is started
  TqDBTableScheme* table = nullptr;
  ASSERT_EQ(TqSchemeGetItemByIndex(scheme, 0, &table, TQSCHEME_ITEMS_ALL), 0u);
  FieldInfo info{};
  // Index 5 is the sixth field, the ACL column; the two forms' types are compared as strings.
  ASSERT_EQ(TqSchemeGetFieldInfoByIndex(table, 5, &info), 0u);
  EXPECT_STREQ(info.type, "b131072");
  TqSchemeFreeTableScheme(table);
  TqSchemeFreeScheme(scheme);
  ASSERT_EQ(TqReplServerGetACLTableScheme2(&scheme), 0u);
  ASSERT_EQ(TqSchemeGetItemByIndex(scheme, 0, &table, TQSCHEME_ITEMS_ALL), 0u);
  ASSERT_EQ(TqSchemeGetFieldInfoByIndex(table, 5, &info), 0u);
  EXPECT_STREQ(info.type, "z131072");
  TqSchemeFreeTableScheme(table);
  TqSchemeFreeScheme(scheme);

  openIni(replservertest::replSchemeIni());
  TqReplServerHandle s = newServer();
  TqACL* acl = makeAcl(kOldAcl);
  // Null handles or null arguments return 2, the wrong-arguments code the bind checks use.
  EXPECT_EQ(TqReplServerSetACL(nullptr, acl), 2u);
  EXPECT_EQ(TqReplServerSetACL(s, nullptr), 2u);
  EXPECT_EQ(TqReplServerSetACLFromTable(s, nullptr, nullptr), 2u);
  EXPECT_EQ(TqReplServerSetACLFromTableISAM(s, nullptr), 2u);
  EXPECT_EQ(TqReplServerSetACLFromTableISAM2(nullptr, nullptr), 2u);
  // A valid ACL on an unbound server is refused with the wrong-state code.
  EXPECT_EQ(TqReplServerSetACL(s, acl), TQERR_REPL_WRONG_STATE);
  TqACLFree(acl);
}

TEST_F(ReplAclTables, OpenNeedsTheRightOfTheStream) {
  bindStream({{1, 1, 0, "a"}});
  TqReplServerHandle other = newServer();
  ASSERT_EQ(TqReplServerBind(other, "B", conn_, db_, scheme_), 0u);
  // No ACL: everyone opens.
  client_->open("B", 10);
  ASSERT_TRUE(client_->waitCount(1));
  EXPECT_EQ(client_->got.back().type, OPEN_ANS);

  // The rights are granted to node_'s name: "open_S" opens only stream S, "open" opens both, and
  // rights held by another user open neither.
  struct {
    Rights rights;
    bool opensS, opensB;
  } cases[] = {
      {{{node_, {"open_S"}}}, true, false},
      {{{node_, {"open"}}}, true, true},
      {{{"someone", {"open"}}}, false, false},
  };
  for (const auto& c : cases) {
    TqACL* acl = makeAcl(c.rights);
    ASSERT_EQ(TqReplServerSetACL(server_, acl), 0u);
    // Both servers get the same ACL, so the two streams differ only in the right checked.
    ASSERT_EQ(TqReplServerSetACL(other, acl), 0u);
    TqACLFree(acl);
    for (const char* stream : {"S", "B"}) {
      bool opens = std::string(stream) == "S" ? c.opensS : c.opensB;
      size_t before = client_->got.size();
      client_->open(stream, 10);
      ASSERT_TRUE(client_->waitCount(before + 1));
      const auto& r = client_->got.back();
      EXPECT_EQ(r.type, opens ? OPEN_ANS : OPEN_FAIL_ANS) << stream;
      if (!opens) {
        // A refused open carries this fixed four-byte body.
        EXPECT_EQ(r.body, (std::vector<uint8_t>{0x09, 0xa0, 0x00, 0x00})) << stream;
      }
    }
  }
}

TEST_F(ReplAclTables, ServerFilterReadsTheAcl) {
  bindStream({{1, 1, 0, "a"}, {2, 2, 0, "b"}});
  CVmProgram* program = nullptr;
  // The filter program is compiled from source and saved to a block; the first save, with a null
  // buffer, yields the size to allocate.
  ASSERT_EQ(TqVMCreateFromSource(&program, "(check acl from \"see\")"), 0u);
  uint64_t size = 0;
  TqVMSaveToBlock(program, nullptr, &size);
  std::vector<uint8_t> code(size);
  ASSERT_EQ(TqVMSaveToBlock(program, code.data(), &size), 0u);
  TqVMFree(program);
  // Installed for table "rt".
  ASSERT_EQ(TqReplServerSetFilter(server_, "rt", code.data(), static_cast<uint32_t>(code.size())), 0u);
  for (bool sees : {true, false}) {
    // "open" lets the channel open in both rounds; only "see" or "look" decides what the filter
    // passes.
    TqACL* acl = makeAcl({{node_, {"open", sees ? "see" : "look"}}});
    ASSERT_EQ(TqReplServerSetACL(server_, acl), 0u);
    TqACLFree(acl);
    uint64_t id = openChannel(10);
    size_t mark = client_->got.size();
    client_->revisions(COMBINE, id, 3, {0});
    ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
    // With "see" both rows pass, 2 x 30 = 60 bytes; with "look" a DATA message still arrives,
    // empty.
    const auto data = ofType(DATA, mark).back();
    // Records of 30 bytes each (id, rev, act, "a").
    EXPECT_EQ(data.body.size(), sees ? 60u : 0u) << sees;
  }
}

}  // namespace
