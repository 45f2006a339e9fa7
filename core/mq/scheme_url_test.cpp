/*
 * Checks scheme URLs from end to end: parsing, loading from an INI file and from the process INI,
 * writing the life number back, and the repository path. The INI fixtures write a small scheme S
 * to a fresh temporary file. The repository fixture installs fakeResolve, fakeSend and
 * fakeAsyncSend with setSchemaRepositoryMq and restores the previous set afterwards. The fakes
 * record each request into g_repo and build replies from its fields. Asynchronous cases keep the
 * reply callback in g_repo and call it by hand, so completion happens on the test's own thread.
 */
#include "core/mq/scheme_url.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "testing/scope_guard.h"
#include "testing/temp_dir.h"

namespace NS_TqSys {
namespace {

// Each case gives the expected result, kind and both strings; a failure must also clear the
// record, which the preset kind 99 reveals.
TEST(SchemeUrl, Parse) {
  std::string name70(70, 'n');
  std::string location300(300, 'L');
  // The second bar lies beyond the 261 characters searched, so this URL is malformed even though
  // it has enough bars.
  std::string word300 = "|" + std::string(300, 'F') + "|x|S";
  struct Case {
    std::string url;
    TqErr result;
    int32_t kind;
    std::string location;
    std::string name;
  } cases[] = {
      {"deals_scheme", 0, kSchemeUrlProcessIni, "", "deals_scheme"},
      {"|file|C:\\cfg\\a.ini|S", 0, kSchemeUrlIniFile, "C:\\cfg\\a.ini", "S"},
      {"|FILE||S", 0, kSchemeUrlProcessIni, "", "S"},
      {"|Mq|quotes_svc|Q", 0, kSchemeUrlRepository, "quotes_svc", "Q"},
      {"|MQ|svc|a|b", 0, kSchemeUrlRepository, "svc", "a|b"},  // further bars are the name's
      {"|MQ|svc|" + name70, 0, kSchemeUrlRepository, "svc", name70.substr(0, 64)},
      {name70, 0, kSchemeUrlProcessIni, "", name70.substr(0, 64)},
      {"|FILE|" + location300 + "|S", 0, kSchemeUrlIniFile, location300.substr(0, 260), "S"},
      {"|MQ||S", TQERR_DB_INVALID_SCHEME_URL, 0, "", ""},
      {"|XYZ|x|S", TQERR_DB_INVALID_SCHEME_URL, 0, "", ""},
      {"|FILE|a.ini", TQERR_DB_INVALID_SCHEME_URL, 0, "", ""},
      {"|FILE|a.ini|", TQERR_DB_INVALID_SCHEME_URL, 0, "", ""},
      {"|FILES|a.ini|S", TQERR_DB_INVALID_SCHEME_URL, 0, "", ""},
      {"|", TQERR_DB_INVALID_SCHEME_URL, 0, "", ""},
      {"|FILE", TQERR_DB_INVALID_SCHEME_URL, 0, "", ""},
      {word300, TQERR_DB_INVALID_SCHEME_URL, 0, "", ""},
      {"", TQERR_DB_INVALID_SCHEME_URL, 0, "", ""},
  };
  for (const Case& c : cases) {
    SchemeUrl url;
    url.kind = 99;
    EXPECT_EQ(parseSchemeUrl(c.url.c_str(), &url), c.result) << c.url;
    EXPECT_EQ(url.kind, c.kind) << c.url;
    EXPECT_EQ(std::string(url.location), c.location) << c.url;
    EXPECT_EQ(std::string(url.name), c.name) << c.url;
  }
  SchemeUrl url;
  EXPECT_EQ(parseSchemeUrl(nullptr, &url), TQERR_COMMON_WRONG_ARGUMENTS);
}

// Scheme S with one table T, two fields and a unique index IX over a.
constexpr const char* kSchemeIni =
    "[dbscheme:S]\ntable=T\n[table:S:T]\nfield=a,u4\nfield=b,c20\nindex=IX,unique,a\n";

class SchemeUrlIni : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/schemes.ini";
    // Each test writes its own file in a fresh temporary directory.
    std::ofstream(path_) << kSchemeIni;
  }
  tqtest::TempDir tmp_{"tqschemeurl"};
  std::string dir_, path_;
};

TEST_F(SchemeUrlIni, LoadsAndWritesBack) {
  std::string url = "|file|" + path_ + "|S";
  TqDBScheme* scheme = nullptr;
  // conn and timeout are 0 because INI URLs never reach the MQ argument checks.
  ASSERT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, url.c_str(), 0, 0, 0), 0u);
  ASSERT_NE(scheme, nullptr);
  EXPECT_EQ(TqSchemeSetLifeNumToLocalUrl(url.c_str(), scheme, 17), 0u);
  CIniImpl* ini = nullptr;
  ASSERT_EQ(TqIniCustOpen(&ini, path_.c_str()), 0u);
  EXPECT_EQ(TqIniCustGetInt(ini, "dbscheme:S", "lifenumber", -1), 17);
  TqIniCustClose(ini);

  EXPECT_EQ(TqSchemeSetLifeNumToLocalUrl("|MQ|svc|S", scheme, 18), TQERR_COMMON_NOT_SUPPORTED);
  EXPECT_EQ(TqSchemeSetLifeNumToLocalUrl(url.c_str(), nullptr, 18), TQERR_COMMON_WRONG_ARGUMENTS);
  // |FILE|x lacks its third bar, so the parse error is returned even though scheme is valid.
  EXPECT_EQ(TqSchemeSetLifeNumToLocalUrl("|FILE|x", scheme, 18), TQERR_DB_INVALID_SCHEME_URL);
  TqSchemeFreeScheme(scheme);

  EXPECT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, "|XYZ|x|S", 0, 0, 0),
            TQERR_DB_INVALID_SCHEME_URL);
}

// The block of a scheme: equal blocks, equal schemes.
std::string blockOf(TqDBScheme* scheme) {
  // A first call with a null buffer reports the size needed, and the second call writes the block.
  size_t size = 0;
  TqSchemeSaveSchemeToBlock(scheme, nullptr, &size);
  std::string block(size, '\0');
  EXPECT_EQ(TqSchemeSaveSchemeToBlock(scheme, block.data(), &size), 0u);
  return block;
}

// Both a bare name and |FILE||S must read the process INI opened by TqIniOpen and give a scheme
// byte-equal to one loaded from the file directly.
TEST_F(SchemeUrlIni, ProcessIni) {
  TqDBScheme* direct = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&direct, path_.c_str(), "S"), 0u);
  const std::string expected = blockOf(direct);
  TqSchemeFreeScheme(direct);

  ASSERT_EQ(TqIniOpen(path_.c_str()), 0u);
  // Closes the process INI even when an assertion ends the test early.
  tqtest::ScopeExit closeIni([] { TqIniClose(); });
  for (const char* url : {"S", "|FILE||S"}) {
    TqDBScheme* scheme = nullptr;
    EXPECT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, url, 0, 0, 0), 0u) << url;
    ASSERT_NE(scheme, nullptr) << url;
    // The scheme S of the process INI's file, not just some scheme.
    EXPECT_EQ(blockOf(scheme), expected) << url;
    TqSchemeFreeScheme(scheme);
  }
}

// calls counts invocations, so a test can tell a completion during the call from one that comes
// later.
struct Completion {
  int calls = 0;
  TqErr result = 0;
  TqDBScheme* scheme = nullptr;
};

void complete(TqErr result, TqDBScheme* scheme, void* user) {
  auto* c = static_cast<Completion*>(user);
  ++c->calls;
  c->result = result;
  // Frees the scheme of an earlier call before keeping the new one, so a reused Completion holds
  // only the latest; the test frees that last one.
  TqSchemeFreeScheme(c->scheme);
  c->scheme = scheme;
}

// calls rises to 1 during the first call and to 2 for a missing scheme, whose error arrives in the
// callback with a null scheme. A null callback and a malformed URL come back as return values,
// with no callback.
TEST_F(SchemeUrlIni, AsyncIniCompletesBeforeReturning) {
  std::string url = "|FILE|" + path_ + "|S";
  Completion c;
  EXPECT_EQ(TqSchemeCreateSchemeFromUrlAsync(url.c_str(), 0, 0, 0, complete, &c), 0u);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.result, 0u);
  EXPECT_NE(c.scheme, nullptr);
  std::string missing = "|FILE|" + path_ + "|Nope";
  EXPECT_EQ(TqSchemeCreateSchemeFromUrlAsync(missing.c_str(), 0, 0, 0, complete, &c), 0u);
  EXPECT_EQ(c.calls, 2);
  EXPECT_NE(c.result, 0u);
  EXPECT_EQ(c.scheme, nullptr);
  EXPECT_EQ(TqSchemeCreateSchemeFromUrlAsync(url.c_str(), 0, 0, 0, nullptr, &c),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSchemeCreateSchemeFromUrlAsync("|MQ||S", 1, 100, 0, complete, &c),
            TQERR_DB_INVALID_SCHEME_URL);
  EXPECT_EQ(c.calls, 2);
}

// ----------------------------------------------------------------------- repository

// A scheme block made from INI text, or from the given table lines without a check.
std::string blockOf(const char* tableLines) {
  // Builds scheme S by feeding each key=value line to table T through IntAddTextCbk, then
  // serializes it without IntCheckScheme. Blocks that the check rejects can therefore still be
  // sent as replies.
  TqDBScheme* scheme = IntCreateScheme("S");
  TqDBTableScheme* table = IntCreateTableScheme("T", 1);
  std::string lines = tableLines;
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(pos, end - pos);
    // Each line is split at its first '='; the key comes before it and the value after it.
    size_t eq = line.find('=');
    EXPECT_EQ(IntAddTextCbk("table:S:T", line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(),
                            table),
              0u)
        << line;
    // end + 1 skips the newline; after the last line it passes the end of the text and ends the
    // loop.
    pos = end + 1;
  }
  EXPECT_EQ(IntAddTable(scheme, table), 0u);
  TqSchemeFreeTableScheme(table);
  size_t size = 0;
  TqSchemeSaveSchemeToBlock(scheme, nullptr, &size);
  std::string block(size, '\0');
  EXPECT_EQ(TqSchemeSaveSchemeToBlock(scheme, block.data(), &size), 0u);
  TqSchemeFreeScheme(scheme);
  return block;
}

// The repository service as the fake MQ client sees it.
struct Repository {
  // A nonzero value makes the fake resolve or send fail with that code.
  TqErr resolveResult = 0;
  TqErr sendResult = 0;
  // Taken from the most recent request.
  std::string lastTo, lastCategory, lastName;
  int32_t lastType = -1;
  // What the reply holds.
  const char* category = "_SchemaRepository_";
  // The defaults describe a successful scheme reply of type 10.
  uint32_t type = 10;
  // When false, error_code is left out of the reply.
  bool hasCode = true;
  uint32_t code = 0;
  std::string block;
  // A pending asynchronous request.
  AsyncReplyCallback callback = nullptr;
  // Kept by fakeAsyncSend so the test can deliver the reply later.
  void* user = nullptr;
} g_repo;

// Resolves any service to NODE.<service> and checks that the caller offered at least the 1024-byte
// buffer.
TqErr fakeResolve(TQMQ_CONN_HANDLE, const char* service, char* address, size_t* size) {
  if (g_repo.resolveResult) return g_repo.resolveResult;
  std::string a = std::string("NODE.") + service;
  EXPECT_GE(*size, 1024u);
  std::memcpy(address, a.c_str(), a.size() + 1);
  *size = a.size() + 1;
  return 0;
}

TqMessage* makeReply() {
  TqMessage* reply = nullptr;
  TqMsgCreateMessage(&reply);
  TqMsgSetFieldStr(reply, "Tq_Category", g_repo.category);
  TqMsgSetFieldUINT32(reply, "Tq_Type", g_repo.type);
  if (g_repo.hasCode) TqMsgSetFieldUINT32(reply, "error_code", g_repo.code);
  // An empty block leaves schema_data out of the reply entirely.
  if (!g_repo.block.empty())
    TqMsgSetField(reply, "schema_data", g_repo.block.data(), g_repo.block.size());
  return reply;
}

void recordRequest(TqMessage* request) {
  const void* data = nullptr;
  size_t size = 0;
  TqMsgGetBinaryField(request, "Tq_To", &data, &size);
  g_repo.lastTo = static_cast<const char*>(data);
  TqMsgGetBinaryField(request, "Tq_Category", &data, &size);
  g_repo.lastCategory = static_cast<const char*>(data);
  TqMsgCopyFieldINT32(request, "Tq_Type", &g_repo.lastType);
  // An ASSERT here returns only from this void helper; the fields read before it are already
  // recorded.
  ASSERT_EQ(TqMsgGetBinaryField(request, "schema_name", &data, &size), 0u);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(static_cast<const char*>(data)[size - 1], '\0');  // stored with its NUL
  g_repo.lastName = static_cast<const char*>(data);
}

// Records the request even when the send then fails, so failing sends are checked too.
TqErr fakeSend(TQMQ_CONN_HANDLE, TqMessage* request, TqMessage** reply, uint32_t) {
  recordRequest(request);
  if (g_repo.sendResult) return g_repo.sendResult;
  *reply = makeReply();
  return 0;
}

TqErr fakeAsyncSend(TQMQ_CONN_HANDLE, TqMessage* request, uint32_t, AsyncReplyCallback callback,
                    void* user) {
  recordRequest(request);
  if (g_repo.sendResult) return g_repo.sendResult;
  g_repo.callback = callback;
  g_repo.user = user;
  return 0;
}

class SchemaRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_repo = Repository{};
    // previous_ keeps whatever set was active, so TearDown can put it back.
    previous_ = setSchemaRepositoryMq(SchemaRepositoryMq{fakeResolve, fakeSend, fakeAsyncSend});
  }
  void TearDown() override { setSchemaRepositoryMq(previous_); }
  SchemaRepositoryMq previous_{};
};

// Runs each reply shape through both the synchronous call and the asynchronous call with a
// hand-delivered reply, and expects the same result and the same presence of a scheme from both.
TEST_F(SchemaRepositoryTest, RequestAndReplies) {
  std::string good = blockOf("field=a,u4\nfield=b,c20\nindex=IX,unique,a");
  std::string badIndex = blockOf("field=a,u4\nindex=IX,unique,zz");
  // A table with no fields already fails when its block is read, so no scheme comes back. The bad
  // index fails only in the later check, so a scheme is returned.
  std::string noFields = blockOf("primary_table=T");
  struct Case {
    const char* what;
    const char* category;
    uint32_t type;
    bool hasCode;
    uint32_t code;
    std::string block;
    TqErr result;
    bool scheme;
  } cases[] = {
      {"scheme", "_SchemaRepository_", 10, true, 0, good, 0, true},
      {"no such scheme", "_SchemaRepository_", 10, true, 1, "", TQERR_DB_EMPTY_SCHEME, false},
      {"failure code", "_SchemaRepository_", 10, true, 5, "", TQERR_COMMON_INTERNAL_ERROR, false},
      {"time-out notice", "Tq_System", 0, false, 0, "", TQERR_MQ_TIMEOUT, false},
      {"other type", "_SchemaRepository_", 11, true, 0, good, TQERR_COMMON_INTERNAL_ERROR, false},
      {"no error_code", "_SchemaRepository_", 10, false, 0, good, TQERR_MSG_FIELD_NOT_FOUND, false},
      {"no schema_data", "_SchemaRepository_", 10, true, 0, "", TQERR_MSG_FIELD_NOT_FOUND, false},
      {"table without fields", "_SchemaRepository_", 10, true, 0, noFields,
       TQERR_DB_WRONG_DB_SCHEME, false},
      // The check fails after the block was read: the scheme is handed out all the same.
      {"index over a missing field", "_SchemaRepository_", 10, true, 0, badIndex,
       TQERR_DB_WRONG_DB_SCHEME, true},
  };
  for (const Case& c : cases) {
    g_repo.category = c.category;
    g_repo.type = c.type;
    g_repo.hasCode = c.hasCode;
    g_repo.code = c.code;
    g_repo.block = c.block;
    TqDBScheme* scheme = nullptr;
    // 7 is only a nonzero handle; the fakes ignore it.
    EXPECT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, "|MQ|schemes|Deals", 7, 5000, 0), c.result)
        << c.what;
    EXPECT_EQ(scheme != nullptr, c.scheme) << c.what;
    TqSchemeFreeScheme(scheme);

    Completion done;
    EXPECT_EQ(TqSchemeCreateSchemeFromUrlAsync("|MQ|schemes|Deals", 7, 5000, 0, complete, &done),
              0u);
    // The fake only stored the completion, so nothing has been called back yet.
    EXPECT_EQ(done.calls, 0) << c.what;
    ASSERT_NE(g_repo.callback, nullptr);
    TqMessage* reply = makeReply();
    // This runs repositoryReplied, which frees its context; the reply stays the test's to free.
    g_repo.callback(reply, g_repo.user);
    TqMsgFreeMessage(reply);
    EXPECT_EQ(done.calls, 1) << c.what;
    EXPECT_EQ(done.result, c.result) << c.what;
    EXPECT_EQ(done.scheme != nullptr, c.scheme) << c.what;
    TqSchemeFreeScheme(done.scheme);
  }
  // Only the last request is kept, and every case sent the same one.
  EXPECT_EQ(g_repo.lastTo, "NODE.schemes");
  EXPECT_EQ(g_repo.lastCategory, "_SchemaRepository_");
  EXPECT_EQ(g_repo.lastType, 0);
  EXPECT_EQ(g_repo.lastName, "Deals");
}

// Argument checks come before any MQ call, and a resolve failure is returned before any send.
TEST_F(SchemaRepositoryTest, ArgumentsAndSendFailures) {
  TqDBScheme* scheme = nullptr;
  EXPECT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, "|MQ|schemes|Deals", 0, 5000, 0),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, "|MQ|schemes|Deals", 7, 0, 0),
            TQERR_COMMON_WRONG_ARGUMENTS);
  g_repo.sendResult = TQERR_MQ_TIMEOUT;
  EXPECT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, "|MQ|schemes|Deals", 7, 5000, 0),
            TQERR_MQ_TIMEOUT);
  // sendResult still holds the time-out, but the resolve failure is returned first.
  g_repo.resolveResult = 0x6011;
  EXPECT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, "|MQ|schemes|Deals", 7, 5000, 0), 0x6011u);
  // scheme stays null after the failures.
  EXPECT_EQ(scheme, nullptr);

  Completion done;
  // The zero time-out is refused as a return value before the resolve, and the callback is not
  // called.
  EXPECT_EQ(TqSchemeCreateSchemeFromUrlAsync("|MQ|schemes|Deals", 7, 0, 0, complete, &done),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(done.calls, 0);
  // A service that does not resolve: the callback hears it, the call succeeds.
  EXPECT_EQ(TqSchemeCreateSchemeFromUrlAsync("|MQ|schemes|Deals", 7, 5000, 0, complete, &done),
            0u);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, 0x6011u);
  // A send that fails: its error, and the callback is not called.
  g_repo.resolveResult = 0;
  EXPECT_EQ(TqSchemeCreateSchemeFromUrlAsync("|MQ|schemes|Deals", 7, 5000, 0, complete, &done),
            TQERR_MQ_TIMEOUT);
  EXPECT_EQ(done.calls, 1);
}

}  // namespace
}  // namespace NS_TqSys
