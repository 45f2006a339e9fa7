// The datastream object without a replication server: its properties and state rule, the opens
// that need no router (local and refused ones, the stored scheme of a DB stream on SQLite), and
// the replication callback driven with scripted notifications and rows. Each test runs in a fresh
// process (the gate stays started once a test started it). Events are seen by a dispatch sink
// (ITqDataStreamEvents through IDispatch::Invoke) and a vtable sink (ITqDataStreamEvents2).
#include "clientgate/data_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TqDB.h"
#include "clientgate/connection.h"
#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/record.h"
#include "clientgate/table_set.h"
#include "clientgate/testing/gate_testing.h"
#include "common/bytes.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/thread_state.h"

namespace {

using tqauto::ComPtr;
using tqcg::CTqDataStream;
using tqcgtest::Bstr;
using tqcgtest::text;
using tqtest::LogCapture;

std::string errorText() {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return "";
  BSTR d = nullptr;
  info->GetDescription(&d);
  std::string s = text(d);
  SysFreeString(d);
  return s;
}

// What the sinks saw, in order: "D" for the dispatch sink, "V" for the vtable sink.
std::vector<std::string>& seen() {
  static std::vector<std::string> s;
  return s;
}

std::string rowText(ITqRecord* rec) {
  LONG id = -1;
  if (!rec || FAILED(rec->GetValAsLongByIndex(0, &id))) return "?";
  return std::to_string(id);
}

// A client's sink of both kinds; fail makes every call answer E_FAIL; records it was lent are
// kept (to read them after the event).
template <class Itf>
class SinkBase : public Itf {
 public:
  HRESULT StreamStateChanged(ITqDataStream*, TDataStreamState s) override {
    return note("state " + std::to_string(s));
  }
  HRESULT StreamDataInserted(ITqDataStream*, BSTR table, ITqRecord* rec) override {
    keep(rec);
    return note("ins " + text(table) + " " + rowText(rec));
  }
  HRESULT StreamDataUpdated(ITqDataStream*, BSTR table, LONGLONG id, ITqRecord* rec) override {
    keep(rec);
    return note("upd " + text(table) + " " + std::to_string(id) + " " + rowText(rec));
  }
  HRESULT StreamDataDeleted(ITqDataStream*, BSTR table, LONGLONG id, ITqRecord* rec) override {
    keep(rec);
    return note("del " + text(table) + " " + std::to_string(id) + " " + rowText(rec));
  }
  HRESULT StreamDatumDeleted(ITqDataStream*, BSTR table, LONGLONG rev) override {
    return note("datum " + text(table) + " " + std::to_string(rev));
  }
  HRESULT StreamDBWillBeDeleted(ITqDataStream*) override { return note("dbdel"); }
  HRESULT StreamLifeNumChanged(ITqDataStream*, LONG n) override { return note("life " + std::to_string(n)); }
  HRESULT StreamDataBegin(ITqDataStream*) override { return note("begin"); }
  HRESULT StreamDataEnd(ITqDataStream*) override { return note("end"); }

  bool fail = false;
  std::vector<ComPtr<ITqRecord>> records;
  std::function<void()> onEvent;

 protected:
  virtual const char* tag() const = 0;
  HRESULT note(const std::string& what) {
    seen().push_back(std::string(tag()) + ":" + what);
    if (onEvent) onEvent();
    return fail ? E_FAIL : S_OK;
  }
  void keep(ITqRecord* rec) { records.emplace_back(rec); }
};

class DispatchSink : public tqauto::ObjectRoot<DispatchSink, tqauto::NoLock>,
                     public SinkBase<tqauto::DispatchImpl<ITqDataStreamEvents>> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqDataStreamEvents>;

 protected:
  const char* tag() const override { return "D"; }
};

class VtableSink : public tqauto::ObjectRoot<VtableSink, tqauto::NoLock>, public SinkBase<ITqDataStreamEvents2> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqDataStreamEvents2>;

 protected:
  const char* tag() const override { return "V"; }
};

template <class T, class Itf>
ComPtr<Itf> make(T** object) {
  ComPtr<Itf> p;
  EXPECT_EQ(tqauto::createInstance<T>(nullptr, Itf::iid, p.putVoid()), S_OK);
  *object = static_cast<T*>(p.get());
  return p;
}

// A stream with one sink of each kind advised; the gate started in this process.
struct StreamFixture {
  StreamFixture() {
    seen().clear();
    stream = make<CTqDataStream, ITqDataStream>(&object);
    dispatch = make<DispatchSink, ITqDataStreamEvents>(&dispatchSink);
    vtable = make<VtableSink, ITqDataStreamEvents2>(&vtableSink);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(object->FindConnectionPoint(ITqDataStreamEvents::iid, point.put()), S_OK);
    EXPECT_EQ(point->Advise(dispatch.get(), &dispatchCookie), S_OK);
    EXPECT_EQ(stream->Attach(vtable.get(), &vtableCookie), S_OK);
  }
  TqMessage* note(uint32_t code, std::vector<uint8_t> body = {}, const char* category = "Tq_Replication_C2S") {
    TqMessage* msg = nullptr;
    EXPECT_EQ(TqMsgCreateMessage(&msg), 0u);
    if (category) TqMsgSetFieldStr(msg, "Tq_Category", category);
    TqMsgSetFieldUINT32(msg, "Tq_Type", code);
    if (!body.empty()) TqMsgSetBody(msg, body.data(), body.size());
    messages.push_back(msg);
    return msg;
  }
  void notify(TqMessage* msg) { CTqDataStream::replCallback(nullptr, 0, msg, object); }
  static std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> b(4);
    tq::storeLE32(b.data(), v);
    return b;
  }
  TDataStreamState state() {
    TDataStreamState s = DS_STATE_ERROR;
    EXPECT_EQ(stream->get_State(&s), S_OK);
    return s;
  }
  ULONG errorCode() {
    ULONG e = 1234;
    EXPECT_EQ(stream->get_ErrorCode(&e), S_OK);
    return e;
  }
  ~StreamFixture() {
    for (TqMessage* m : messages) TqMsgFreeMessage(m);
  }

  tqcgtest::StartedGate gate;
  CTqDataStream* object = nullptr;
  ComPtr<ITqDataStream> stream;
  DispatchSink* dispatchSink = nullptr;
  VtableSink* vtableSink = nullptr;
  ComPtr<ITqDataStreamEvents> dispatch;
  ComPtr<ITqDataStreamEvents2> vtable;
  DWORD dispatchCookie = 0;
  ULONG vtableCookie = 0;
  std::vector<TqMessage*> messages;
};

using Seen = std::vector<std::string>;

TEST(GateDataStream, PropertiesAndTheStateRule) {
  tqtest::runInFreshProcess([] {
    StreamFixture f;
    ITqDataStream* s = f.stream.get();
    // A fresh object.
    TRequestType type = RT_REMOTE_ONLINE;
    ASSERT_EQ(s->get_type(&type), S_OK);
    EXPECT_EQ(type, RT_LOCAL);
    EXPECT_EQ(f.state(), DS_STATE_CLOSE);
    EXPECT_EQ(f.errorCode(), 0u);
    BSTR b = nullptr;
    ASSERT_EQ(s->get_StreamName(&b), S_OK);
    EXPECT_EQ(text(b), "");
    SysFreeString(b);
    ITqTableSet* ts = reinterpret_cast<ITqTableSet*>(1);
    ASSERT_EQ(s->get_TableSet(&ts), S_OK);
    EXPECT_EQ(ts, nullptr);

    // The type: 0 to 8 kept (also the unnamed 5, 6, 7); 9 and above refused, the old value kept.
    struct TypeCase {
      int32_t put;
      HRESULT hr;
      int32_t after;
    };
    for (const TypeCase& c : {TypeCase{7, S_OK, 7}, TypeCase{9, TQ_HR(0x80040002), 7}, TypeCase{8, S_OK, 8},
                              TypeCase{-1, TQ_HR(0x80040002), 8}, TypeCase{0, S_OK, 0}}) {
      EXPECT_EQ(tqcgtest::invoke(s, 4, DISPATCH_PROPERTYPUT, {tqcgtest::vtI4(c.put)}, nullptr), c.hr) << c.put;
      ASSERT_EQ(s->get_type(&type), S_OK);
      EXPECT_EQ(type, c.after) << c.put;
    }
    ASSERT_EQ(s->put_StreamName(Bstr("Quotes")), S_OK);
    ASSERT_EQ(s->put_DBConnString(Bstr("TqDBSQLite3;;x.db")), S_OK);
    ASSERT_EQ(s->get_DBConnString(&b), S_OK);
    EXPECT_EQ(text(b), "TqDBSQLite3;;x.db");
    SysFreeString(b);
    EXPECT_TRUE(f.object->hasDbConnString());
    EXPECT_EQ(s->put_StreamName(nullptr), TQ_HR(0x80040002));
    for (HRESULT hr :
         {s->get_StreamName(nullptr), s->get_DBConnString(nullptr), s->get_type(nullptr), s->get_State(nullptr),
          s->get_ErrorCode(nullptr), s->get_TableSet(nullptr), s->GetObjID(nullptr)})
      EXPECT_EQ(hr, TQ_HR(0x80040002));
    EXPECT_EQ(errorText(), "COMMON:WRONG_ARGUMENTS");
    ULONGLONG id1 = 0, id2 = 0;
    ASSERT_EQ(s->GetObjID(&id1), S_OK);
    ASSERT_EQ(s->GetObjID(&id2), S_OK);
    EXPECT_EQ(id1, id2);
    EXPECT_EQ(id1 ^ tqcg::classMasks().dataStream, reinterpret_cast<uintptr_t>(f.object));

    // A table set put is given by the client; null clears it.
    tqcg::CTqTableSet* tsObject = nullptr;
    ComPtr<ITqTableSet> tableSet = make<tqcg::CTqTableSet, ITqTableSet>(&tsObject);
    ASSERT_EQ(s->put_TableSet(tableSet.get()), S_OK);
    ASSERT_EQ(s->get_TableSet(&ts), S_OK);
    EXPECT_EQ(ts, tableSet.get());
    ts->Release();
    ASSERT_EQ(s->put_TableSet(nullptr), S_OK);
    ASSERT_EQ(s->get_TableSet(&ts), S_OK);
    EXPECT_EQ(ts, nullptr);

    // Attach and Detach: vtable sinks only; a cookie never given is refused.
    ULONG cookie = 0;
    EXPECT_EQ(s->Attach(nullptr, &cookie), TQ_HR(0x80040002));
    EXPECT_EQ(s->Attach(f.vtable.get(), nullptr), TQ_HR(0x80040002));
    EXPECT_TRUE(FAILED(s->Attach(f.dispatch.get(), &cookie)));
    EXPECT_EQ(errorText(), "Couldn't advise Event sink for ITqDataStreamEvents2");
    EXPECT_TRUE(FAILED(s->Detach(9999)));
    EXPECT_EQ(errorText(), "Couldn't unadvise Event sink for ITqDataStreamEvents2");
    ASSERT_EQ(s->Attach(f.vtable.get(), &cookie), S_OK);
    ASSERT_EQ(s->Detach(cookie), S_OK);

    // The state rule: raised once per change, dispatch sink first; an error with code 0 warns.
    f.object->setState(DS_STATE_ONLINE, 0);
    f.object->setState(DS_STATE_ONLINE, 0);
    f.object->setState(DS_STATE_ERROR, 0);
    EXPECT_TRUE(LogCapture::anyHolds("Wrong errorCode '0' for state '6'"));
    f.object->setState(DS_STATE_ERROR, 40974);
    EXPECT_EQ(f.errorCode(), 40974u);
    f.object->setState(DS_STATE_CLOSE, 0);
    EXPECT_EQ(f.errorCode(), 0u);
    EXPECT_EQ(seen(), (Seen{"D:state 3", "V:state 3", "D:state 6", "V:state 6", "D:state 0", "V:state 0"}));
  });
}

// A connection whose GetObjID counts its calls.
class CountingConnection : public tqcg::CTqConnection {
 public:
  HRESULT GetObjID(ULONGLONG* id) override {
    ++calls;
    return tqcg::CTqConnection::GetObjID(id);
  }
  int calls = 0;
};

TEST(GateDataStream, OpensWithoutARouter) {
  tqtest::runInFreshProcess([] {
    StreamFixture f;
    ITqDataStream* s = f.stream.get();
    CountingConnection* connObject = nullptr;
    ComPtr<ITqConnection> conn = make<CountingConnection, ITqConnection>(&connObject);

    // RT_LOCAL without a DB: local snapshot then complete, no replication handle.
    ASSERT_EQ(s->put_StreamName(Bstr("Quotes")), S_OK);
    ASSERT_EQ(s->Open(conn.get()), S_OK);
    EXPECT_EQ(seen(), (Seen{"D:state 1", "V:state 1", "D:state 4", "V:state 4"}));
    BSTR blob = nullptr;
    EXPECT_EQ(s->get_blob(&blob), TQ_HR(0x80040002));
    EXPECT_EQ(errorText(), "Couldn't get blob size from stream");

    // Type 6 without a DB: the replication client refuses 0x800; the stream is closed.
    seen().clear();
    ASSERT_EQ(s->put_type(static_cast<TRequestType>(6)), S_OK);
    EXPECT_EQ(s->Open(conn.get()), TQ_HR(0x80040002));
    EXPECT_EQ(errorText(), "Couldn't open baseless repl datastream");
    EXPECT_EQ(f.state(), DS_STATE_CLOSE);
    EXPECT_EQ(seen(), (Seen{"D:state 1", "V:state 1", "D:state 0", "V:state 0"}));

    // Resume with an empty blob: refused by the replication client, closed.
    seen().clear();
    ASSERT_EQ(s->put_type(RT_COMBINED_DYNAMIC), S_OK);
    EXPECT_EQ(s->Resume(conn.get(), nullptr), TQ_HR(0x80040002));
    EXPECT_EQ(f.state(), DS_STATE_CLOSE);
    // A blob that is no blob changes nothing.
    seen().clear();
    EXPECT_EQ(s->Resume(conn.get(), Bstr("VFFDR19CTE9C")), TQ_HR(0x80040003));
    EXPECT_EQ(errorText(), "Wrong blob size");
    EXPECT_TRUE(seen().empty());

    // The blob methods refuse a DB stream before they look at the connection; a null connection
    // is refused first.
    ASSERT_EQ(s->put_DBConnString(Bstr("TqDBSQLite3;;x.db")), S_OK);
    const int before = connObject->calls;
    EXPECT_EQ(s->OpenWithBlob(nullptr, Bstr("x")), TQ_HR(0x80040002));
    for (HRESULT hr : {s->OpenWithBlob(conn.get(), Bstr("x")), s->OpenWithBlobFile(conn.get(), Bstr("x")),
                       s->Resume(conn.get(), Bstr("x")), s->ResumeFromFile(conn.get(), Bstr("x"))}) {
      EXPECT_EQ(hr, TQ_HR(0x80040010));
    }
    EXPECT_EQ(errorText(), "COMMON:NOT_SUPPORTED");
    EXPECT_EQ(connObject->calls, before);
    EXPECT_TRUE(seen().empty());
    // Close of a closed stream raises nothing.
    EXPECT_EQ(s->Close(), S_OK);
    EXPECT_TRUE(seen().empty());
  });
}

const char kSchemeIni[] =
    "[dbscheme:S]\n"
    "table=quote\n"
    "[table:S:quote]\n"
    "field=replID,i8,quote.replID\n"
    "field=replRev,i8,quote.replRev\n"
    "field=replAct,i8,quote.replAct\n"
    "field=price,i4,quote.price\n"
    "index=id_idx,unique,replID\n"
    "index=rev_idx,unique,replRev\n";

TEST(GateDataStream, DbStreamStoredSchemeAndLocalRows) {
  tqtest::runInFreshProcess([] {
    StreamFixture f;
    ITqDataStream* s = f.stream.get();
    CountingConnection* connObject = nullptr;
    ComPtr<ITqConnection> conn = make<CountingConnection, ITqConnection>(&connObject);
    const std::string file = f.gate.dir().file("q.db");
    const std::string connect = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + file;
    const std::string ini = f.gate.dir().write("s.ini", kSchemeIni);
    TqDBScheme* scheme = nullptr;
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme, ini.c_str(), "S"), 0u);
    // What an earlier session of the stream left: its scheme and three rows, one deleted, stored
    // out of revision order.
    ASSERT_EQ(TqDBSaveSchemeToDatabaseEx(scheme, connect.c_str(), "TqReplDbScheme", "Quotes"), 0u);
    tqtest::sqlite3(file,
                    "CREATE TABLE quote (replID INTEGER, replRev INTEGER, replAct INTEGER, price INTEGER);"
                    "INSERT INTO quote VALUES (1, 30, 0, 100);"
                    "INSERT INTO quote VALUES (2, 10, 2, 0);"
                    "INSERT INTO quote VALUES (3, 20, 0, 300);");
    ASSERT_EQ(s->put_StreamName(Bstr("Quotes")), S_OK);
    ASSERT_EQ(s->put_DBConnString(Bstr(connect)), S_OK);

    // RT_LOCAL: the stored rows in revision order, then complete; the stream made its own table
    // set from the stored scheme.
    ASSERT_EQ(s->Open(conn.get()), S_OK);
    EXPECT_EQ(seen(), (Seen{"D:state 1", "V:state 1", "D:del quote 2 2", "V:del quote 2 2", "D:ins quote 3",
                            "V:ins quote 3", "D:ins quote 1", "V:ins quote 1", "D:state 4", "V:state 4"}));
    // The records lent by the events are not readable afterwards.
    ASSERT_FALSE(f.vtableSink->records.empty());
    LONG v = 0;
    EXPECT_EQ(f.vtableSink->records[0]->GetValAsLongByIndex(0, &v), TQ_HR(0x80040018));
    ITqTableSet* own = nullptr;
    ASSERT_EQ(s->get_TableSet(&own), S_OK);
    ASSERT_NE(own, nullptr);
    LONG count = 0;
    EXPECT_EQ(own->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);
    own->Release();

    // A table set whose scheme differs from the stored one: refused, the stream stays in the
    // local snapshot.
    const std::string other = f.gate.dir().write(
        "o.ini", "[dbscheme:S]\ntable=quote\n[table:S:quote]\nfield=replID,i8\nfield=replRev,i8\nfield=replAct,i8\n");
    tqcg::CTqTableSet* tsObject = nullptr;
    ComPtr<ITqTableSet> tableSet = make<tqcg::CTqTableSet, ITqTableSet>(&tsObject);
    ASSERT_EQ(tableSet->InitFromIni2(Bstr(other), Bstr("S")), S_OK);
    ASSERT_EQ(s->put_TableSet(tableSet.get()), S_OK);
    seen().clear();
    EXPECT_EQ(s->Open(conn.get()), TQ_HR(0x80048008));
    EXPECT_EQ(errorText(), "Custom scheme not equal to DB scheme");
    EXPECT_EQ(f.state(), DS_STATE_LOCAL_SNAPSHOT);
    EXPECT_EQ(seen(), (Seen{"D:state 1", "V:state 1"}));

    // A receiver brought up to date: local snapshot, the stored rows through its vtable, the
    // current state. Nothing on a closed stream.
    ASSERT_EQ(s->put_TableSet(nullptr), S_OK);
    EXPECT_EQ(s->Close(), S_OK);
    seen().clear();
    EXPECT_EQ(f.object->ReplayToSink(f.dispatch.get()), S_OK);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(f.object->ReplayToSink(nullptr), TQ_HR(0x80040002));

    // 16 on a stream whose table set is its own (made from the stored scheme): the table set
    // and the stored scheme go; the stream waits to reopen.
    ASSERT_EQ(s->Open(conn.get()), S_OK);
    own = nullptr;
    ASSERT_EQ(s->get_TableSet(&own), S_OK);
    ASSERT_NE(own, nullptr);
    own->Release();
    seen().clear();
    f.notify(f.note(16));
    EXPECT_EQ(seen(), (Seen{"D:state 5", "V:state 5"}));
    own = nullptr;
    EXPECT_EQ(s->get_TableSet(&own), S_OK);
    EXPECT_EQ(own, nullptr);
    if (own) own->Release();
    EXPECT_EQ(tqtest::sqlite3(file, "SELECT count(*) FROM TqReplDbScheme WHERE name = 'Quotes';"), "0");
    TqSchemeFreeScheme(scheme);
  });
}

TEST(GateDataStream, ScriptedNotifications) {
  tqtest::runInFreshProcess([] {
    StreamFixture f;
    struct Case {
      const char* name;
      uint32_t code;
      std::vector<uint8_t> body;
      const char* category;
      TDataStreamState state;
      ULONG errorCode;
      Seen events;
    };
    const std::vector<Case> cases = {
        {"9 with 40974", 9, StreamFixture::u32(40974), "Tq_Replication_C2S", DS_STATE_ERROR, 40974,
         {"D:state 6", "V:state 6"}},
        {"7 with 40968", 7, StreamFixture::u32(40968), "Tq_Replication_C2S", DS_STATE_CLOSE, 0,
         {"D:state 0", "V:state 0"}},
        {"11", 11, {}, "Tq_Replication_C2S", DS_STATE_CLOSE_COMPLETE, 0, {"D:state 4", "V:state 4"}},
        {"11 again", 11, {}, "Tq_Replication_C2S", DS_STATE_CLOSE_COMPLETE, 0, {}},
        {"13", 13, {}, "Tq_Replication_C2S", DS_STATE_CLOSE_COMPLETE, 0, {"D:begin", "V:begin"}},
        {"14", 14, {}, "Tq_Replication_C2S", DS_STATE_CLOSE_COMPLETE, 0, {"D:end", "V:end"}},
        {"2 without a reason", 2, {}, "Tq_Replication_C2S", DS_STATE_ERROR, 2, {"D:state 6", "V:state 6"}},
        {"12 of a stream without DB", 12, {}, "Tq_Replication_C2S", DS_STATE_REOPEN, 0,
         {"D:state 5", "V:state 5", "D:dbdel", "V:dbdel"}},
        {"not handled", 17, {}, "Tq_Replication_C2S", DS_STATE_REOPEN, 0, {}},
        {"a system message", 5, {}, "Tq_System", DS_STATE_CLOSE, 0, {"D:state 0", "V:state 0"}},
        {"11 to reopen the walk", 11, {}, "Tq_Replication_C2S", DS_STATE_CLOSE_COMPLETE, 0,
         {"D:state 4", "V:state 4"}},
        {"a shorter category", 5, {}, "Tq_Replication", DS_STATE_CLOSE, 0, {"D:state 0", "V:state 0"}},
        {"no category", 11, {}, nullptr, DS_STATE_CLOSE, 0, {}},
    };
    for (const Case& c : cases) {
      seen().clear();
      f.notify(f.note(c.code, c.body, c.category));
      EXPECT_EQ(f.state(), c.state) << c.name;
      EXPECT_EQ(f.errorCode(), c.errorCode) << c.name;
      EXPECT_EQ(seen(), c.events) << c.name;
    }
    EXPECT_TRUE(LogCapture::anyHolds("Incorrect category in repl notification message; category Tq_System"));

    // A redirect to an address longer than a service name may be: closed, with its line.
    f.object->setState(DS_STATE_LOCAL_SNAPSHOT, 0);
    seen().clear();
    TqMessage* redirect = f.note(7, StreamFixture::u32(40975));
    ASSERT_EQ(TqMsgSetFieldStr(redirect, "Tq_Redirect_Address", std::string(64, 'a').c_str()), 0u);
    f.notify(redirect);
    EXPECT_EQ(f.state(), DS_STATE_CLOSE);
    EXPECT_EQ(seen(), (Seen{"D:state 0", "V:state 0"}));
    EXPECT_TRUE(LogCapture::anyHolds("Couldn't get redirect address from notification message; datastream 0x"));

    // 16: the client's table set stays; the stream's own would go.
    tqcg::CTqTableSet* tsObject = nullptr;
    ComPtr<ITqTableSet> tableSet = make<tqcg::CTqTableSet, ITqTableSet>(&tsObject);
    ASSERT_EQ(f.stream->put_TableSet(tableSet.get()), S_OK);
    f.notify(f.note(16));
    ITqTableSet* kept = nullptr;
    ASSERT_EQ(f.stream->get_TableSet(&kept), S_OK);
    EXPECT_EQ(kept, tableSet.get());
    kept->Release();
  });
}

// A row of table quote as the replication client lends it.
struct Row {
  Row(TqDBScheme* scheme, int64_t id, int64_t rev, int64_t act) {
    EXPECT_EQ(TqSchemeGetTableByIndex(scheme, 0, &table), 0u);
    EXPECT_EQ(TqRecordCreateInMemory(&record, table), 0u);
    int32_t price = 7;
    TqRecordSetFieldByIndex(record, 0, &id, 8);
    TqRecordSetFieldByIndex(record, 1, &rev, 8);
    TqRecordSetFieldByIndex(record, 2, &act, 8);
    TqRecordSetFieldByIndex(record, 3, &price, 4);
  }
  ~Row() {
    TqRecordFree(record);
    TqSchemeFreeTableScheme(table);
  }
  TqDBTableScheme* table = nullptr;
  TqDBRecord* record = nullptr;
};

TEST(GateDataStream, RowsBecomeEventsAndAFailingSinkStopsNobody) {
  tqtest::runInFreshProcess([] {
    StreamFixture f;
    const std::string ini = f.gate.dir().write("s.ini", kSchemeIni);
    TqDBScheme* scheme = nullptr;
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme, ini.c_str(), "S"), 0u);
    // A second dispatch sink that fails every call, advised first.
    DispatchSink* failing = nullptr;
    ComPtr<ITqDataStreamEvents> failingItf = make<DispatchSink, ITqDataStreamEvents>(&failing);
    failing->fail = true;
    f.vtableSink->fail = true;
    {
      // Re-advise in the order: failing, then the fixture's dispatch sink.
      ComPtr<IConnectionPoint> point;
      ASSERT_EQ(f.object->FindConnectionPoint(ITqDataStreamEvents::iid, point.put()), S_OK);
      ASSERT_EQ(point->Unadvise(f.dispatchCookie), S_OK);
      DWORD c1 = 0, c2 = 0;
      ASSERT_EQ(point->Advise(failingItf.get(), &c1), S_OK);
      ASSERT_EQ(point->Advise(f.dispatch.get(), &c2), S_OK);
    }
    {
      Row live(scheme, 5, 1, 0), gone(scheme, 6, 2, 6);
      CTqDataStream::replCallback(live.record, 0, nullptr, f.object);
      CTqDataStream::replCallback(gone.record, 0, nullptr, f.object);
    }
    // Without a DB a live row is always inserted; every sink got every event.
    EXPECT_EQ(seen(), (Seen{"D:ins quote 5", "D:ins quote 5", "V:ins quote 5", "D:del quote 6 6", "D:del quote 6 6",
                            "V:del quote 6 6"}));
    EXPECT_EQ(f.state(), DS_STATE_CLOSE);
    LONG v = 0;
    ASSERT_EQ(f.dispatchSink->records.size(), 2u);
    EXPECT_EQ(f.dispatchSink->records[0]->GetValAsLongByIndex(0, &v), TQ_HR(0x80040018));

    // A DB stream checks each row against the id announced before it: a mismatch closes.
    f.object->setState(DS_STATE_REMOTE_SNAPSHOT, 0);
    ASSERT_EQ(f.stream->put_DBConnString(Bstr("TqDBSQLite3;;none.db")), S_OK);
    seen().clear();
    {
      Row row(scheme, 9, 3, 0);
      CTqDataStream::replCallback(row.record, 0, nullptr, f.object);
    }
    EXPECT_EQ(f.state(), DS_STATE_CLOSE);
    EXPECT_EQ(seen(), (Seen{"D:state 0", "D:state 0", "V:state 0"}));
    EXPECT_TRUE(LogCapture::anyHolds("Mismatch preapply ID ; datastream 0x"));
    TqSchemeFreeScheme(scheme);
  });
}

TEST(GateDataStream, ASecondThreadsPropertyReadWaitsForTheEvent) {
  if (!tqcg::kFreeThreaded) GTEST_SKIP() << "the apartment build has no object lock";
  tqtest::runInFreshProcess([] {
    StreamFixture f;
    std::atomic<pid_t> reader{0};
    std::atomic<bool> readDone{false}, doneDuringEvent{true};
    std::thread t;
    std::atomic<bool> armed{true};
    f.vtableSink->onEvent = [&] {
      if (!armed.exchange(false)) return;
      // Inside the event: another thread reads the state and must wait for the event's end.
      t = std::thread([&] {
        reader = tqtest::currentThreadId();
        TDataStreamState st = DS_STATE_CLOSE;
        f.stream->get_State(&st);
        readDone = true;
      });
      while (reader.load() == 0) std::this_thread::yield();
      EXPECT_TRUE(tqtest::waitUntilBlocked(reader.load()));
      doneDuringEvent = readDone.load();
    };
    f.notify(f.note(13));
    t.join();
    EXPECT_FALSE(doneDuringEvent.load());
    EXPECT_TRUE(readDone.load());
  });
}

TEST(GateDataStream, DroppedDeferredCallsGiveBackTheirArgument) {
  int ran = 0, dropped = 0;
  auto run = [](void* p) { ++*static_cast<int*>(p); };
  const TQMQ_CONN_HANDLE key = 0x5eed;
  tqcg::postDeferredCall(key, run, &ran, run);
  tqcg::postDeferredCall(key, run, &dropped, run);
  EXPECT_EQ(tqcg::runDeferredCalls(key), 2u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 1);
  tqcg::postDeferredCall(key, run, &ran, [](void* p) { *static_cast<int*>(p) += 10; });
  EXPECT_EQ(tqcg::dropDeferredCalls(key), 1u);
  EXPECT_EQ(ran, 11);
}

}  // namespace
