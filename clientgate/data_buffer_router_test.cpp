// The data buffer on live datastreams: the replication server stand-in as a program of a real
// router, the gate's connection pumping its messages into the replication client (the fixture of
// clientgate/testing/stream_on_router.h). Each test runs in a fresh process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientgate/testing/gate_testing.h"
#include "clientgate/testing/stream_on_router.h"
#include "testing/fresh_process.h"

namespace {

using tqauto::ComPtr;
using tqcgtest::Bstr;
using tqcgtest::quoteRow;
using tqcgtest::Sink;
using tqcgtest::StreamOnRouter;
using Rows = std::vector<std::string>;

// The buffered rows of a table in revision order, as "id:rev:price".
Rows bufferRows(ITqDataBuffer* buffer, const char* table) {
  Rows out;
  ComPtr<ITqTableRecords> records;
  if (FAILED(buffer->get_TableRecords(Bstr(table), records.put()))) return {"no table " + std::string(table)};
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(records->_NewEnum(unknown.put()), S_OK);
  ComPtr<IEnumVARIANT> e;
  EXPECT_EQ(unknown->QueryInterface(IEnumVARIANT::iid, e.putVoid()), S_OK);
  for (;;) {
    VARIANT item;
    ULONG fetched = 0;
    // One at a time: the walk starts over after the last row.
    if (e->Next(1, &item, &fetched) != S_OK || fetched == 0) break;
    ComPtr<ITqRecord> rec;
    EXPECT_EQ(item.punkVal->QueryInterface(ITqRecord::iid, rec.putVoid()), S_OK);
    VariantClear(&item);
    LONG id = 0, rev = 0, price = 0;
    rec->GetValAsLong(Bstr("replID"), &id);
    rec->GetValAsLong(Bstr("replRev"), &rev);
    rec->GetValAsLong(Bstr("price"), &price);
    const std::string row = std::to_string(id) + ":" + std::to_string(rev) + ":" + std::to_string(price);
    if (!out.empty() && rev <= std::stol(out.back().substr(out.back().find(':') + 1))) break;
    out.push_back(row);
  }
  return out;
}

// A buffer attached before the open follows the stream through its snapshot and online changes.
void followLiveStream(bool db) {
  StreamOnRouter t;
  t.server().addRows(0, {quoteRow(2, 2, 20), quoteRow(1, 1, 10)});
  const std::string connect = db ? std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + t.dir().file("q.db") : "";
  Sink* sink = nullptr;
  ComPtr<ITqDataStream> s = t.stream(&sink, RT_COMBINED_DYNAMIC, connect);
  ComPtr<ITqDataBuffer> buffer;
  ASSERT_EQ(t.app()->CreateTqDataBuffer(buffer.put()), S_OK);
  ASSERT_EQ(buffer->AttachToStream(s.get()), S_OK);
  ASSERT_EQ(s->Open(t.conn()), S_OK);
  ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_ONLINE; })) << StreamOnRouter::trace(sink);
  EXPECT_EQ(bufferRows(buffer.get(), "quote"), (Rows{"1:1:10", "2:2:20"}));

  // An insert, an update and a delete, online.
  const size_t before = sink->events.size();
  t.server().postOnline(0, {quoteRow(3, 3, 30), quoteRow(1, 4, 11), quoteRow(2, 5, 0, true)});
  ASSERT_TRUE(t.run([&] { return sink->events.size() >= before + 3; })) << StreamOnRouter::trace(sink);
  EXPECT_EQ(bufferRows(buffer.get(), "quote"), (Rows{"3:3:30", "1:4:11"})) << StreamOnRouter::trace(sink);
  LONG n = 0;
  ASSERT_EQ(buffer->Count(Bstr("quote"), &n), S_OK);
  EXPECT_EQ(n, 2);

  // The server's deleted-rows notice: every row below revision 4 goes.
  t.server().writer().clearDeleted(&t.server().channel(), {{0, 4}});
  ASSERT_TRUE(t.run([&] { return sink->events.size() >= before + 4; })) << StreamOnRouter::trace(sink);
  EXPECT_EQ(bufferRows(buffer.get(), "quote"), (Rows{"1:4:11"}));
  ASSERT_EQ(buffer->DetachFromStream(), S_OK);
  ASSERT_EQ(s->Close(), S_OK);
}

TEST(GateDataBufferOnRouter, FollowsAStreamWithoutDbStorage) {
  tqtest::runInFreshProcess([] { followLiveStream(false); });
}

TEST(GateDataBufferOnRouter, FollowsAStreamWithSqliteStorage) {
  tqtest::runInFreshProcess([] { followLiveStream(true); });
}

// A buffer attached to a DB stream already online: the replay brings it up to date, and the
// online changes that follow apply to the replayed rows.
TEST(GateDataBufferOnRouter, ReplayBringsANewBufferUpToDate) {
  tqtest::runInFreshProcess([] {
    StreamOnRouter t;
    t.server().addRows(0, {quoteRow(1, 1, 10), quoteRow(2, 2, 20)});
    const std::string connect = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + t.dir().file("q.db");
    Sink* sink = nullptr;
    ComPtr<ITqDataStream> s = t.stream(&sink, RT_COMBINED_DYNAMIC, connect);
    ASSERT_EQ(s->Open(t.conn()), S_OK);
    ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_ONLINE; }))
        << StreamOnRouter::trace(sink);
    t.server().postOnline(0, {quoteRow(1, 3, 11)});
    ASSERT_TRUE(t.run([&] { return sink->events.size() >= 6; })) << StreamOnRouter::trace(sink);

    ComPtr<ITqDataBuffer> buffer;
    ASSERT_EQ(t.app()->CreateTqDataBuffer(buffer.put()), S_OK);
    ASSERT_EQ(buffer->AttachToStream(s.get()), S_OK);
    EXPECT_EQ(bufferRows(buffer.get(), "quote"), (Rows{"2:2:20", "1:3:11"}));

    t.server().postOnline(0, {quoteRow(1, 6, 12), quoteRow(2, 7, 0, true), quoteRow(4, 8, 40)});
    ASSERT_TRUE(t.run([&] { return sink->events.size() >= 9; })) << StreamOnRouter::trace(sink);
    EXPECT_EQ(bufferRows(buffer.get(), "quote"), (Rows{"1:6:12", "4:8:40"})) << StreamOnRouter::trace(sink);
    ASSERT_EQ(s->Close(), S_OK);
  });
}

}  // namespace
