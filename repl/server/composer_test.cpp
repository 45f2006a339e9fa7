// Records into DATA: values read from the record's native buffers (a binary value shorter than
// its field travels zero-padded to the field's size) with their null flags, the scratch copy
// that filtered records go through, and records without native buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TqReplServer.h"
#include "repl/server/channel.h"
#include "repl/server/repl_db.h"
#include "repl/server/testing/channel_client.h"
#include "repl/server/testing/filter_codes.h"
#include "repl/server/testing/handing_source.h"
#include "repl/server/testing/server_fixture.h"

namespace {

using namespace nm_TqReplWire;
using replservertest::HandingSource;
using replservertest::Received;

// A replicated table with a b8 field; the scheme serves the server and the client alike.
const char* kBinaryIni =
    "[dbscheme:rb]\ntable=rb\nlifenumber=0\n[table:rb:rb]\nfield=id,i8,rb.id\n"
    "field=rev,i8,rb.rev\nfield=act,i8,rb.act\nfield=bin,b8,rb.bin\n"
    "index=ix_id,unique,id\nindex=ix_rev,unique,rev\n";

class ReplComposer : public replservertest::StreamFixture {
 protected:
  // The table rb with its rows written through SQL: a 1-byte value, a whole one and a NULL.
  void binaryRows() {
    openIni(kBinaryIni);
    connect();
    scheme_ = schemeFromIni("rb");
    db_ = openDb(scheme_, "rb.db");
    ASSERT_EQ(TqDBExecute(db_, "CREATE TABLE rb (id bigint, rev bigint, act bigint, bin blob)"), 0u);
    ASSERT_EQ(TqDBExecute(db_, "INSERT INTO rb VALUES (1,1,0,X'41')"), 0u);
    ASSERT_EQ(TqDBExecute(db_, "INSERT INTO rb VALUES (2,2,0,X'0102030405060708')"), 0u);
    ASSERT_EQ(TqDBExecute(db_, "INSERT INTO rb VALUES (3,3,0,NULL)"), 0u);
    client_ = std::make_unique<replservertest::ChannelClient>(peer_->port(), conn_, node_);
  }
  // A stream over a source that hands the DB source's rows as mode says; *bound, when given,
  // is the source, which lives while the stream is bound.
  TqReplServerHandle bindHanding(const char* stream, HandingSource::Mode mode,
                                 HandingSource** bound = nullptr) {
    TqDBConnection* copy = nullptr;
    EXPECT_EQ(TqDBDuplicateConnectionHandle(db_, &copy), 0u);
    auto* source = new HandingSource(new nm_TqReplUtils::TqReplDB(copy), mode);
    TqReplServerHandle s = newServer();
    EXPECT_EQ(TqReplServerBindWithDSInt(s, stream, conn_, source, scheme_, nullptr), 0u);
    if (bound) *bound = source;
    source->Release();
    return s;
  }
  // COMBINE from revision 0 on a new channel of the stream; what came after it until a DATA or
  // a CLOSE.
  std::vector<Received> snapshot(const char* stream, const char* clientScheme) {
    uint64_t id = openChannel(10, clientScheme, stream);
    size_t mark = client_->got.size();
    client_->revisions(COMBINE, id, 1, {0});
    EXPECT_TRUE(client_->pumpUntil(
        [&] { return !ofType(DATA, mark).empty() || !ofType(CLOSE, mark).empty(); }));
    return std::vector<Received>(client_->got.begin() + static_cast<std::ptrdiff_t>(mark),
                                 client_->got.end());
  }
};

TEST_F(ReplComposer, ShortBinaryValuesTravelZeroPadded) {
  binaryRows();
  ASSERT_EQ(TqReplServerBind(newServer(), "Db", conn_, db_, scheme_), 0u);
  // The scratch copy of a filtered record: raw from native buffers, and field by field; and
  // one that a filter changes, writing bin's empty value (a NULL stays NULL).
  const std::vector<uint8_t> passAll = replservertest::vmCode("(>= (field rec id) 0)");
  const std::vector<uint8_t> emptyBin = replservertest::vmCode("(seq1 (empty rec bin))");
  HandingSource* changedSource = nullptr;
  const struct {
    TqReplServerHandle server;
    const std::vector<uint8_t>& filter;
  } filtered[] = {
      {bindHanding("Raw", HandingSource::kWatched), passAll},
      {bindHanding("Fields", HandingSource::kUnbuffered), passAll},
      {bindHanding("Changed", HandingSource::kWatched, &changedSource), emptyBin},
  };
  for (const auto& f : filtered) {
    ASSERT_EQ(TqReplServerSetFilter(f.server, "rb", f.filter.data(),
                                    static_cast<uint32_t>(f.filter.size())),
              0u);
  }
  // The b8 of rows 1 and 2 as u32 8 and its 8 bytes.
  const std::vector<uint8_t> one = {8, 0, 0, 0, 0x41, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> whole = {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> empty = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* stream;
    const std::vector<uint8_t>& first;
    const std::vector<uint8_t>& second;
  } cases[] = {
      {"Db", one, whole}, {"Raw", one, whole}, {"Fields", one, whole}, {"Changed", empty, empty}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    std::vector<Received> got = snapshot(c.stream, "rb");
    ASSERT_FALSE(got.empty());
    const Received& d = got.back();
    ASSERT_EQ(d.type, DATA);
    ASSERT_EQ(tq::loadLE32(d.dataInfo.data() + 8), 0u);  // uncompressed
    // Three records of id, rev, act and the b8.
    ASSERT_EQ(d.body.size(), 3u * 36u);
    EXPECT_EQ(std::vector<uint8_t>(d.body.begin() + 24, d.body.begin() + 36), c.first);
    EXPECT_EQ(std::vector<uint8_t>(d.body.begin() + 60, d.body.begin() + 72), c.second);
    // A null-flag byte a record: bin (field 3) of row 3 only.
    EXPECT_EQ(d.nullFields, (std::vector<uint8_t>{0, 0, 0x08}));
  }
  // The filter changed the copy only: the source's records came back as they were handed.
  ASSERT_NE(changedSource, nullptr);
  EXPECT_FALSE(changedSource->handed.empty());
  EXPECT_EQ(changedSource->changed, 0);
}

TEST_F(ReplComposer, RecordWithoutNativeBuffersFailsUnlessFiltered) {
  binaryRows();
  bindHanding("Fields", HandingSource::kUnbuffered);
  std::vector<Received> got = snapshot("Fields", "rb");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().type, CLOSE);
  EXPECT_EQ(got.back().u4(), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_TRUE(logged({"kernel panic"}));
  EXPECT_TRUE(logged({"Couldn't compose record 1,1 stream Fields ch ", " table 0 field 0 for "}));
}

}  // namespace
