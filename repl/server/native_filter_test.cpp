// Native filter plug-ins against the fixture library (testing/native_filter_plugin.cpp, built
// with and without the channel functions): loading and refusals, the library's lifetime over
// its tables, the per-record function in a snapshot, the channel and ACL notices, and online
// records routed by the library's Enumerate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "TqSysExt.h"
#include "platform/dynlib.h"
#include "repl/server/channel.h"
#include "repl/server/native_filter.h"
#include "repl/server/repl_db.h"
#include "repl/server/repl_server.h"
#include "repl/server/testing/channel_client.h"
#include "repl/server/testing/filter_codes.h"
#include "repl/server/testing/handing_source.h"
#include "repl/server/testing/server_fixture.h"

// Must match the field order of the counters structure in the fixture library, because the test
// reads them through the pointer the library returns.
struct NativeFilterTestCounters {
  int init, deinit, calls, addChannel, deleteChannel, changeACL, enumerate, channels, failInit;
};

namespace {

using namespace nm_TqReplWire;
using replservertest::ChannelClient;
using replservertest::Received;
using replservertest::nativeDescription;
using replservertest::vmCode;

// The fixture library as the test sees it: the same instance the server loads (the test holds
// its own reference, so the counters outlive the server's unloads).
class Plugin {
 public:
  // suffix selects the fixture build, "Aware" or "Plain"; the file name must match what the
  // descriptions name, because the server loads the same instance from its plug-in directory.
  explicit Plugin(const char* suffix) {
    std::string path = std::string(TQ_BINARY_DIR "/bin/ReplTestNatFlt") + suffix + ".dll";
    module_ = platform::dynlibLoad(path.c_str(), nullptr);
    EXPECT_NE(module_, nullptr) << path;
    auto counters = reinterpret_cast<NativeFilterTestCounters* (*)()>(
        platform::dynlibSymbol(module_, "NativeFilterTest_Counters", nullptr));
    // The counters live in the library, so they are zeroed here to make every test start its
    // counts at zero.
    c = counters();
    *c = NativeFilterTestCounters{};
    // Sets which node the library's Enumerate routes online records to.
    setNode_ = reinterpret_cast<void (*)(const char*)>(
        platform::dynlibSymbol(module_, "NativeFilterTest_SetNode", nullptr));
  }
  // Releases only the test's reference; the server's entries keep their own.
  ~Plugin() { platform::dynlibFree(module_); }
  void setNode(const std::string& node) { setNode_(node.c_str()); }
  void* module() const { return module_; }
  NativeFilterTestCounters* c = nullptr;

 private:
  void* module_ = nullptr;
  void (*setNode_)(const char*) = nullptr;
};

class ReplNativeFilter : public replservertest::StreamFixture {
 protected:
  // Three records with values "a", "x" and "c"; the PassByVal filter lets "a" and "c" through.
  void bind() { bindStream({{1, 1, 0, "a"}, {2, 2, 0, "x"}, {3, 3, 0, "c"}}); }
  nm_TqReplServer::CReplServer* object() {
    return reinterpret_cast<nm_TqReplServer::CReplServer*>(server_);
  }
  TqErr setFilter(const char* table, const std::vector<uint8_t>& code) {
    return TqReplServerSetFilter(server_, table, code.data(), static_cast<uint32_t>(code.size()));
  }
  TqErr clearFilter(const char* table) { return TqReplServerSetFilter(server_, table, nullptr, 0); }
  // Opens a channel, sends the scheme and a COMBINE request from revision 1, and waits until the
  // server reports the channel online, so that online posts reach it.
  uint64_t onlineChannel(ChannelClient* c) {
    size_t before = c->got.size();
    c->open("S", 10);
    EXPECT_TRUE(c->waitCount(before + 1));
    uint64_t id = c->got.back().chan.id;
    c->scheme(id, schemeFromIni("cs"));
    EXPECT_TRUE(c->waitCount(before + 2));
    c->revisions(COMBINE, id, 1, {0});
    EXPECT_TRUE(c->pumpUntil([&] {
      auto* ch = nm_TqReplServer::ReplChannel::Find(id);
      return ch && ch->state() == nm_TqReplServer::kChannelOnline;
    }));
    return id;
  }
  // The snapshot DATA a new channel receives.
  Received snapshotData() {
    // A new channel each time, so the snapshot reflects the filter currently set.
    uint64_t id = openChannel(10);
    size_t mark = client_->got.size();
    client_->revisions(COMBINE, id, 3, {0});
    EXPECT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
    auto all = ofType(DATA, mark);
    // A default Received is returned when no DATA arrived, which keeps the caller's comparisons
    // well-defined after a failed wait.
    return all.empty() ? Received() : all.back();
  }
  static std::string vals(const Received& d) {
    std::string out;
    // Records are 30 bytes each, with the one-character value at byte 28; a 60-byte body gives the
    // characters at offsets 28 and 58.
    for (size_t at = 0; at + 30 <= d.body.size(); at += 30) out += static_cast<char>(d.body[at + 28]);
    return out;
  }
};

// Every description fails before Init, so neither library is initialised and table 0 never gains a
// filter function.
TEST_F(ReplNativeFilter, DescriptionsThatLoadNothing) {
  bind();
  Plugin aware("Aware"), plain("Plain");
  struct {
    const char* what;
    std::vector<uint8_t> code;
    TqErr result;
    const char* line;
  } cases[] = {
      {"another category", nativeDescription("ReplTestNatFltAware.dll", "PassByVal", 0, "TqRepl_1"),
       TQERR_COMMON_NOT_SUPPORTED, "Native filter invalid category ('TqRepl_1');tbl-name rt;svr_name S"},
      {"a path", nativeDescription("../bin/ReplTestNatFltAware.dll", "PassByVal"),
       TQERR_COMMON_WRONG_ARGUMENTS, "Filter library name is not a file name"},
      {"no such library", nativeDescription("NoSuchFilter.dll", "PassByVal"),
       TQERR_COMMON_SYSCALL_FAILED, "Couldn't load filter: '"},
      {"no such function", nativeDescription("ReplTestNatFltAware.dll", "Nothing"),
       TQERR_COMMON_SYSCALL_FAILED, "Couldn't get proc address; dll: '"},
      {"enumerative without the channel functions",
       nativeDescription("ReplTestNatFltPlain.dll", "PassByVal", 2), TQERR_COMMON_OBJECT_NOT_INITED,
       "Couldn't get fn ptrs for enumerative filter; dll: '"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setFilter("rt", c.code), c.result) << c.what;
    EXPECT_TRUE(logged({c.line})) << c.what << ::testing::PrintToString(lines());
    EXPECT_EQ(object()->nativeFilter(0) ? object()->nativeFilter(0)->filter : nullptr, nullptr);
  }
  EXPECT_EQ(aware.c->init + plain.c->init, 0);
  // A failing Init: 6, nothing kept.
  plain.c->failInit = 1;
  EXPECT_EQ(setFilter("rt", nativeDescription("ReplTestNatFltPlain.dll", "PassByVal")),
            TQERR_COMMON_OBJECT_NOT_INITED);
  EXPECT_TRUE(logged({"Couldn't init filter; dll: '"}));
}

TEST_F(ReplNativeFilter, OneInitPerLibraryAndDeinitWithItsLastTable) {
  bind();
  Plugin plain("Plain");
  // Two tables on one library: Init runs once and the table count reaches 2.
  ASSERT_EQ(setFilter("rt", nativeDescription("ReplTestNatFltPlain.dll", "PassByVal")), 0u);
  ASSERT_EQ(setFilter("rv", nativeDescription("ReplTestNatFltPlain.dll", "PassNone", 1)), 0u);
  EXPECT_EQ(plain.c->init, 1);
  EXPECT_EQ(object()->nativeFilter(0)->properties, 0u);  // no properties word
  EXPECT_EQ(object()->nativeFilter(1)->properties, 1u);
  EXPECT_TRUE(logged({"Native filter was set;tbl-name rv,svr_name S; props 0x0001"}));
  EXPECT_TRUE(logged({"Filter library loaded; tblIdx: 0; dll: '", "ReplTestNatFltPlain.dll'"}));
  // An enumerative description on the library already loaded: 6, the old filter stays.
  EXPECT_EQ(setFilter("rt", nativeDescription("ReplTestNatFltPlain.dll", "PassNone", 2)),
            TQERR_COMMON_OBJECT_NOT_INITED);
  // The refused enumerative load left table 0 on PassByVal, which still passes "a" and "c".
  EXPECT_EQ(vals(snapshotData()), "ac");
  ASSERT_EQ(clearFilter("rt"), 0u);
  // rv still uses the library, so clearing rt does not finish it.
  EXPECT_EQ(plain.c->deinit, 0);
  ASSERT_EQ(clearFilter("rv"), 0u);
  EXPECT_EQ(plain.c->deinit, 1);
  // A VM filter replaces a native one.
  ASSERT_EQ(setFilter("rt", nativeDescription("ReplTestNatFltPlain.dll", "PassByVal")), 0u);
  ASSERT_EQ(setFilter("rt", vmCode("(= (field rec val) \"c\")")), 0u);
  // Replacing the native filter unloads it, and the library, now without tables, is finished a
  // second time.
  EXPECT_EQ(plain.c->deinit, 2);
  EXPECT_EQ(vals(snapshotData()), "c");
}

TEST_F(ReplNativeFilter, RecordsPassByTheFunction) {
  bind();
  Plugin plain("Plain");
  ASSERT_EQ(setFilter("rt", nativeDescription("ReplTestNatFltPlain.dll", "PassByVal")), 0u);
  EXPECT_EQ(vals(snapshotData()), "ac");
  // One call per record of the snapshot.
  EXPECT_EQ(plain.c->calls, 3);
  // Nothing passes: DATA without records, the revision still advancing to 3.
  ASSERT_EQ(setFilter("rt", nativeDescription("ReplTestNatFltPlain.dll", "PassNone")), 0u);
  Received none = snapshotData();
  EXPECT_EQ(none.type, DATA);
  EXPECT_TRUE(none.body.empty());
  // The revision fields still carry 3 although no record passed.
  EXPECT_EQ(none.rdi2, (std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  // A failing function closes the channel.
  ASSERT_EQ(setFilter("rt", nativeDescription("ReplTestNatFltPlain.dll", "Fail")), 0u);
  uint64_t id = openChannel(10);
  size_t mark = client_->got.size();
  client_->revisions(COMBINE, id, 3, {0});
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(CLOSE, mark).empty(); }));
  // After the filter fails the channel is closed and no longer registered.
  EXPECT_EQ(nm_TqReplServer::ReplChannel::Find(id), nullptr);
  EXPECT_TRUE(logged({"native filter exec failed"}));
}

TEST_F(ReplNativeFilter, FiltersGetTheServersCopyOfTheRecord) {
  bind();
  Plugin plain("Plain");
  auto lastRecord = reinterpret_cast<TqDBRecord* (*)()>(
      platform::dynlibSymbol(plain.module(), "NativeFilterTest_LastRecord", nullptr));
  ASSERT_NE(lastRecord, nullptr);
  // A stream whose source hands its own records and sees whether they come back changed.
  TqDBConnection* copy = nullptr;
  // A separate connection for the source, so the records it hands out can be tracked apart from
  // the fixture's own.
  ASSERT_EQ(TqDBDuplicateConnectionHandle(db_, &copy), 0u);
  auto* source = new replservertest::HandingSource(new nm_TqReplUtils::TqReplDB(copy),
                                                   replservertest::HandingSource::kWatched);
  // The source is released rather than deleted once the test ends.
  std::unique_ptr<replservertest::HandingSource, void (*)(replservertest::HandingSource*)> hold(
      source, [](replservertest::HandingSource* s) { s->Release(); });
  TqReplServerHandle watched = newServer();
  ASSERT_EQ(TqReplServerBindWithDSInt(watched, "W", conn_, source, scheme_, nullptr), 0u);
  const std::vector<uint8_t> scribble = nativeDescription("ReplTestNatFltPlain.dll", "Scribble");
  ASSERT_EQ(TqReplServerSetFilter(watched, "rt", scribble.data(),
                                  static_cast<uint32_t>(scribble.size())),
            0u);
  // The channel is opened on the second server, "W", whose table rt carries the Scribble filter.
  uint64_t id = openChannel(10, "cs", "W");
  size_t mark = client_->got.size();
  client_->revisions(COMBINE, id, 3, {0});
  ASSERT_TRUE(client_->pumpUntil([&] { return !ofType(DATA, mark).empty(); }));
  EXPECT_EQ(plain.c->calls, 3);
  // The filter wrote into what it was given: the server's scratch record of the table, never
  // one of the source's records, which come back as they were handed.
  ASSERT_EQ(source->handed.size(), 1u);
  // lastRecord is the pointer the filter last received; it must not be one of the records the
  // source handed out.
  EXPECT_EQ(source->handed.count(lastRecord()), 0u);
  auto* object = reinterpret_cast<nm_TqReplServer::CReplServer*>(watched);
  ASSERT_NE(object->scratchRecord(0), nullptr);
  // The filter received the server's scratch record for table 0.
  EXPECT_EQ(lastRecord(), object->scratchRecord(0)->record());
  EXPECT_EQ(source->changed, 0);
}

TEST_F(ReplNativeFilter, ChannelAwareLibrariesHearOfChannelsAndTheAcl) {
  bind();
  Plugin aware("Aware");
  // Both channels are online before any library is loaded, so loading the library must announce
  // them.
  uint64_t first = onlineChannel(client_.get());
  ChannelClient second(peer_->port(), conn_, node_, "CliB");
  onlineChannel(&second);
  // Properties 3 mark the filter as the same for all clients and enumerative, which requires the
  // channel functions.
  ASSERT_EQ(setFilter("rt", nativeDescription("ReplTestNatFltAware.dll", "PassByVal", 3)), 0u);
  EXPECT_EQ(aware.c->addChannel, 2);  // the open channels, announced to the new library
  EXPECT_EQ(aware.c->changeACL, 1);
  ChannelClient third(peer_->port(), conn_, node_, "CliC");
  onlineChannel(&third);
  // The third channel was announced when it opened, giving three live channels inside the library.
  EXPECT_EQ(aware.c->channels, 3);
  TqACLAdm* adm = nullptr;
  TqACLAdmCreate(&adm);
  TqACL* acl = nullptr;
  ASSERT_EQ(TqACLCreateFromAdm(adm, &acl), 0u);
  TqACLAdmFree(adm);
  ASSERT_EQ(TqReplServerSetACL(server_, acl), 0u);
  TqACLFree(acl);
  // Setting the server's ACL passes it on to the library.
  EXPECT_EQ(aware.c->changeACL, 2);
  ASSERT_EQ(setFilter("rv", vmCode("(= 1 1)")), 0u);
  // Setting a filter on another table, even a VM one, announces the ACL to the library again.
  EXPECT_EQ(aware.c->changeACL, 3);
  // A second table on the library: no new announcement.
  ASSERT_EQ(setFilter("rv", nativeDescription("ReplTestNatFltAware.dll", "PassByVal")), 0u);
  // Still 3: two at load and one for the third channel; a second table on a loaded library does
  // not repeat the announcement.
  EXPECT_EQ(aware.c->addChannel, 3);
  ASSERT_EQ(TqReplServerReconnectClients(server_, 0), 0u);
  // Reconnecting closes all three channels, and each closure is withdrawn from the library.
  EXPECT_EQ(aware.c->channels, 0);
  EXPECT_EQ(aware.c->deleteChannel, 3);
  (void)first;
}

TEST_F(ReplNativeFilter, EnumerateRoutesOnlineRecords) {
  bind();
  Plugin aware("Aware");
  ASSERT_EQ(setFilter("rt", nativeDescription("ReplTestNatFltAware.dll", "PassByVal", 3)), 0u);
  onlineChannel(client_.get());
  struct {
    std::string node;
    bool delivered;
  } cases[] = {{"OtherNode", false}, {node_, true}};
  int64_t rev = 4;
  for (const auto& c : cases) {
    aware.setNode(c.node);
    size_t mark = client_->got.size();
    int before = aware.c->enumerate;
    insert(rev, rev, 0, "e");
    ASSERT_EQ(TqReplServerPostOnlineFromRevInt(db_, "rt", rev), 0u);
    // Exactly one Enumerate call per online post, whichever node it picks.
    EXPECT_EQ(aware.c->enumerate, before + 1);
    // The online records received since the mark.
    auto online = [&] {
      std::string out;
      for (const Received& d : ofType(DATA, mark))
        if (tq::loadLE32(d.dataInfo.data()) & kDataOnline) out += vals(d);
      return out;
    };
    if (c.delivered) {
      ASSERT_TRUE(client_->pumpUntil([&] { return !online().empty(); }));
      EXPECT_EQ(online(), "e");
    } else {
      // A bounded number of pumps stands in for waiting on an absence, since no message is
      // expected.
      for (int i = 0; i < 20; ++i) client_->pumpOnce();
      EXPECT_EQ(online(), "");
    }
    // Each case inserts under a new revision so that its post carries only its own record.
    ++rev;
  }
}

}  // namespace
