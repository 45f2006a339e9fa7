// The datastream against the replication server stand-in (repl/testing/) as a program of a real
// router (testing/router_tree.h): the gate's connection pumps the router's messages into the
// replication client, which calls the stream back. Each test runs in a fresh process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "clientgate/data_stream.h"
#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/resume_blob.h"
#include "clientgate/testing/gate_testing.h"
#include "clientgate/testing/stream_on_router.h"
#include "repl/testing/mq_server_stand_in.h"
#include "testing/child_process.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"
#include "testing/router_tree.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace {

using tqauto::ComPtr;
using tqcgtest::Bstr;
using tqcgtest::text;
using tqtest::RouterTree;
using namespace std::chrono_literals;

using tqcgtest::kLimit;
using tqcgtest::kSchemeIni;
using tqcgtest::quoteRow;
using tqcgtest::Receiver;
using tqcgtest::Sink;
using tqcgtest::StreamOnRouter;

using Events = std::vector<std::string>;

TEST(GateDataStreamOnRouter, SnapshotOnlineChangesAndTheBlob) {
  tqtest::runInFreshProcess([] {
    StreamOnRouter t;
    t.server().addRows(0, {quoteRow(2, 2, 20), quoteRow(1, 1, 10)});
    Sink* sink = nullptr;
    ComPtr<ITqDataStream> s = t.stream(&sink, RT_COMBINED_DYNAMIC);
    ASSERT_EQ(s->Open(t.conn()), S_OK);
    ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_ONLINE; }))
        << StreamOnRouter::trace(sink);
    t.server().postOnline(0, {quoteRow(3, 3, 30), quoteRow(1, 4, 0, true)});
    ASSERT_TRUE(t.run([&] { return sink->events.size() >= 7; }));
    EXPECT_EQ(sink->events, (Events{"state 1", "state 2", "ins quote 1 10", "ins quote 2 20", "state 3",
                                    "ins quote 3 30", "del quote 1 0"}));

    // The blob as text and as a file hold the same resume data.
    BSTR blob = nullptr;
    ASSERT_EQ(s->get_blob(&blob), S_OK);
    const std::string encoded = text(blob);
    SysFreeString(blob);
    const std::string file = t.dir().file("blob.bin");
    ASSERT_EQ(s->SaveBlob(Bstr(file)), S_OK);
    std::vector<uint8_t> fromText, fromFile;
    ASSERT_TRUE(tqcg::decodeBlobText(encoded.data(), encoded.size(), &fromText));
    ASSERT_EQ(tqcg::readBlobFile(file.c_str(), &fromFile), S_OK);
    EXPECT_EQ(fromText, fromFile);
    ASSERT_EQ(tqcg::unpackBlob(&fromText), S_OK);
    EXPECT_FALSE(fromText.empty());

    // Closed; then resumed from the file: only later changes arrive.
    ASSERT_EQ(s->Close(), S_OK);
    EXPECT_EQ(sink->states.back(), DS_STATE_CLOSE);
    ASSERT_TRUE(t.run([&] { return t.server().closeReason != UINT32_MAX; }));
    sink->events.clear();
    ASSERT_EQ(s->ResumeFromFile(t.conn(), Bstr(file)), S_OK);
    ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_ONLINE; }))
        << StreamOnRouter::trace(sink);
    t.server().postOnline(0, {quoteRow(5, 5, 50)});
    ASSERT_TRUE(t.run([&] { return sink->events.size() >= 4; }));
    EXPECT_EQ(sink->events, (Events{"state 1", "state 2", "state 3", "ins quote 5 50"}));
  });
}

TEST(GateDataStreamOnRouter, DbStreamStoresItsSchemeAndReportsStoredRowsAsUpdated) {
  tqtest::runInFreshProcess([] {
    StreamOnRouter t;
    t.server().addRows(0, {quoteRow(1, 1, 10), quoteRow(2, 2, 20)});
    const std::string file = t.dir().file("q.db");
    const std::string db = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + file;
    Sink* sink = nullptr;
    ComPtr<ITqDataStream> s = t.stream(&sink, RT_COMBINED_DYNAMIC, db);
    ASSERT_EQ(s->Open(t.conn()), S_OK);
    ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_ONLINE; }))
        << StreamOnRouter::trace(sink);
    t.server().postOnline(0, {quoteRow(1, 3, 11)});
    ASSERT_TRUE(t.run([&] { return sink->events.size() >= 6; }));
    EXPECT_EQ(sink->events, (Events{"state 1", "state 2", "ins quote 1 10", "ins quote 2 20", "state 3",
                                    "upd quote 1 11"}));
    // The scheme is stored under the stream's name; the rows are in the file.
    EXPECT_NE(tqtest::sqlite3(file, "SELECT count(*) FROM TqReplDbScheme WHERE name='QuotesSvc';"), "0");
    EXPECT_EQ(tqtest::sqlite3(file, "SELECT replID, replRev, price FROM quote ORDER BY replRev;"), "2|2|20\n1|3|11");

    // A receiver brought up to date on the online stream: its stored rows between the local
    // snapshot and the current state, through the receiver's vtable.
    {
      ComPtr<ITqDataStreamEvents> receiver;
      ASSERT_EQ(tqauto::createInstance<Receiver>(nullptr, ITqDataStreamEvents::iid, receiver.putVoid()), S_OK);
      auto* r = static_cast<Receiver*>(receiver.get());
      ULONGLONG id = 0;
      ASSERT_EQ(s->GetObjID(&id), S_OK);
      tqcg::ObjectRef<tqcg::CTqDataStream> stream;
      ASSERT_EQ(tqcg::objectFromId(id, tqcg::classMasks().dataStream, &stream), S_OK);
      ASSERT_EQ(stream->ReplayToSink(receiver.get()), S_OK);
      EXPECT_EQ(r->events, (Events{"state 1", "ins quote 2 20", "ins quote 1 11", "state 3"}));
    }

    // Reopened: the stored rows first, in revision order.
    ASSERT_EQ(s->Close(), S_OK);
    sink->events.clear();
    ASSERT_EQ(s->Open(t.conn()), S_OK);
    ASSERT_GE(sink->events.size(), 3u);
    EXPECT_EQ(Events(sink->events.begin(), sink->events.begin() + 3),
              (Events{"state 1", "ins quote 2 20", "ins quote 1 11"}));
    ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_ONLINE; }))
        << StreamOnRouter::trace(sink);
    ASSERT_EQ(s->Close(), S_OK);
  });
}

const char kTwoTables[] =
    "[dbscheme:S]\n"
    "table=quote\n"
    "table=deal\n"
    "[table:S:quote]\n"
    "field=replID,i8\n"
    "field=replRev,i8\n"
    "field=replAct,i8\n"
    "field=price,i4\n"
    "index=id_idx,unique,replID\n"
    "index=rev_idx,unique,replRev\n"
    "[table:S:deal]\n"
    "field=replID,i8\n"
    "field=replRev,i8\n"
    "field=replAct,i8\n"
    "field=price,i4\n"
    "index=deal_id_idx,unique,replID\n"
    "index=deal_rev_idx,unique,replRev\n";

TEST(GateDataStreamOnRouter, DeletedRowsAreListedInOrder) {
  tqtest::runInFreshProcess([] {
    StreamOnRouter t(kTwoTables);
    t.server().addRows(0, {quoteRow(1, 1, 10)});
    t.server().addRows(1, {quoteRow(1, 1, 10)});
    Sink* sink = nullptr;
    ComPtr<ITqDataStream> s = t.stream(&sink, RT_COMBINED_DYNAMIC);
    ASSERT_EQ(s->Open(t.conn()), S_OK);
    ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_ONLINE; })) << StreamOnRouter::trace(sink);
    sink->events.clear();
    t.server().writer().clearDeleted(&t.server().channel(), {{0, 5}, {1, 9}});
    ASSERT_TRUE(t.run([&] { return sink->events.size() >= 2; })) << StreamOnRouter::trace(sink);
    EXPECT_EQ(sink->events, (Events{"datum quote 5", "datum deal 9"}));
  });
}

TEST(GateDataStreamOnRouter, RedirectToTheSnapshotServerAndBack) {
  tqtest::runInFreshProcess([] {
    StreamOnRouter t;
    // The stream's own server answers the open and then sends the stream to its snapshot server.
    t.server().serveSnapshot = false;
    t.server().addRows(0, {quoteRow(1, 1, 10), quoteRow(2, 2, 20), quoteRow(3, 3, 30)});
    tqrepltest::MqServerStandIn& snapshot = t.addServer("Snap", "QuotesSvc_SNAPSHOT");
    snapshot.server().addRows(0, {quoteRow(1, 1, 10), quoteRow(2, 2, 20)});
    Sink* sink = nullptr;
    ComPtr<ITqDataStream> s = t.stream(&sink, RT_COMBINED_DYNAMIC);
    ASSERT_EQ(s->Open(t.conn()), S_OK);
    ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_REMOTE_SNAPSHOT; }))
        << StreamOnRouter::trace(sink);
    t.server().serveSnapshot = true;
    t.server().writer().close(t.server().channel(), 40975, "QuotesSvc_SNAPSHOT");
    ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_ONLINE; })) << StreamOnRouter::trace(sink);
    // The snapshot server's rows, then the own server's later one; online on the stream's name.
    EXPECT_EQ(sink->events, (Events{"state 1", "state 2", "ins quote 1 10", "ins quote 2 20", "ins quote 3 30",
                                    "state 3"}))
        << StreamOnRouter::trace(sink);
    EXPECT_GE(snapshot.server().received.size(), 1u);
    // The revisions reached on the snapshot server went into the stream's own table set.
    ITqTableSet* own = nullptr;
    ASSERT_EQ(s->get_TableSet(&own), S_OK);
    ASSERT_NE(own, nullptr);
    LONGLONG rev = 0;
    EXPECT_EQ(own->get_rev(Bstr("quote"), &rev), S_OK);
    EXPECT_GT(rev, 0);
    own->Release();
  });
}

// Back from the snapshot server with a "TqReplRevs" field that covers only the first of the two
// tables: the first table's revision is taken, the second's stays, with a warning, and the
// stream goes on to its own server.
TEST(GateDataStreamOnRouter, AShortRevisionsFieldChangesOnlyTheTablesItCovers) {
  tqtest::runInFreshProcess([] {
    StreamOnRouter t(kTwoTables);
    t.server().serveSnapshot = false;
    tqrepltest::MqServerStandIn& snapshot = t.addServer("Snap", "QuotesSvc_SNAPSHOT");
    snapshot.server().serveSnapshot = false;  // the stream stays on the snapshot server
    Sink* sink = nullptr;
    ComPtr<ITqDataStream> s = t.stream(&sink, RT_COMBINED_DYNAMIC);
    ASSERT_EQ(s->Open(t.conn()), S_OK);
    ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_REMOTE_SNAPSHOT; }))
        << StreamOnRouter::trace(sink);
    t.server().writer().close(t.server().channel(), 40975, "QuotesSvc_SNAPSHOT");
    ASSERT_TRUE(t.run([&] { return !snapshot.server().received.empty(); })) << StreamOnRouter::trace(sink);

    ITqTableSet* own = nullptr;
    ASSERT_EQ(s->get_TableSet(&own), S_OK);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(own->put_rev(Bstr("deal"), 5), S_OK);

    ULONGLONG id = 0;
    ASSERT_EQ(s->GetObjID(&id), S_OK);
    tqcg::ObjectRef<tqcg::CTqDataStream> stream;
    ASSERT_EQ(tqcg::objectFromId(id, tqcg::classMasks().dataStream, &stream), S_OK);
    TqMessage* online = nullptr;
    ASSERT_EQ(TqMsgCreateMessage(&online), 0u);
    TqMsgSetFieldStr(online, "Tq_Category", "Tq_Replication_C2S");
    TqMsgSetFieldUINT32(online, "Tq_Type", TQREPL_CLIENT_NOTIF_ONLINE);
    const uint8_t revs[8] = {77, 0, 0, 0, 0, 0, 0, 0};  // one i8: 77 for the first table
    ASSERT_EQ(TqMsgSetField(online, "TqReplRevs", revs, sizeof revs), 0u);
    tqcg::CTqDataStream::replCallback(nullptr, 0, online, stream.get());
    TqMsgFreeMessage(online);

    LONGLONG quote = 0, deal = -1;
    EXPECT_EQ(own->get_rev(Bstr("quote"), &quote), S_OK);
    EXPECT_EQ(own->get_rev(Bstr("deal"), &deal), S_OK);
    own->Release();
    EXPECT_EQ(quote, 77);
    EXPECT_EQ(deal, 5);
    EXPECT_TRUE(tqtest::LogCapture::anyHolds("Short TqReplRevs field; 1 of 2 tables; stream 'QuotesSvc'"))
        << StreamOnRouter::trace(sink);
    // The stream reopens on its own server.
    t.server().serveSnapshot = true;
    ASSERT_TRUE(t.run([&] { return StreamOnRouter::state(s.get()) == DS_STATE_ONLINE; }))
        << StreamOnRouter::trace(sink);
    ASSERT_EQ(s->Close(), S_OK);
  });
}

}  // namespace
