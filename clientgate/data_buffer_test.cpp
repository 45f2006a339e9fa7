// The data buffer attached to a datastream object whose replication callback is fed scripted
// rows and notifications (as data_stream_test.cpp does), and its handlers called directly where
// the stream raises no such event without a server. Each test runs in a fresh process (the gate
// stays started once a test started it).
#include "clientgate/data_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clientgate/data_stream.h"
#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/record.h"
#include "clientgate/table_set.h"
#include "clientgate/testing/gate_testing.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"

namespace {

using tqauto::ComPtr;
using tqcg::CTqDataBuffer;
using tqcg::CTqDataStream;
using tqcgtest::Bstr;
using tqcgtest::text;
using tqtest::LogCapture;

// Three replicated tables; in scheme order quote, deal, Bond (in name order Bond, deal, quote).
const char kSchemeIni[] =
    "[dbscheme:S]\ntable=quote\ntable=deal\ntable=Bond\n"
    "[table:S:quote]\nfield=replID,i8\nfield=replRev,i8\nfield=replAct,i8\nfield=price,i4\n"
    "index=q_id,unique,replID\nindex=q_rev,unique,replRev\n"
    "[table:S:deal]\nfield=replID,i8\nfield=replRev,i8\nfield=replAct,i8\nfield=price,i4\n"
    "index=d_id,unique,replID\nindex=d_rev,unique,replRev\n"
    "[table:S:Bond]\nfield=replID,i8\nfield=replRev,i8\nfield=replAct,i8\nfield=price,i4\n"
    "index=b_id,unique,replID\nindex=b_rev,unique,replRev\n";

constexpr HRESULT kWrongState = TQ_HR(0x80040003);
constexpr HRESULT kNoStore = TQ_HR(0x80040018);
constexpr HRESULT kNoSuchTable = TQ_HR(0x80048003);
constexpr HRESULT kWrongArgs = TQ_HR(0x80040002);

template <class T, class Itf>
ComPtr<Itf> make(T** object) {
  ComPtr<Itf> p;
  EXPECT_EQ(tqauto::createInstance<T>(nullptr, Itf::iid, p.putVoid()), S_OK);
  *object = p ? static_cast<T*>(p.get()) : nullptr;
  return p;
}

// A row of one of the scheme's tables, lent to the stream or a handler as the replication client
// lends it (the record stays the test's).
struct Row {
  Row(TqDBScheme* scheme, size_t tableIndex, int64_t id, int64_t rev, int64_t act, int32_t price) {
    EXPECT_EQ(TqSchemeGetTableByIndex(scheme, tableIndex, &table), 0u);
    EXPECT_EQ(TqRecordCreateInMemory(&record, table), 0u);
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

// The gate, a stream with a table set of kSchemeIni, and a buffer.
struct BufferFixture {
  BufferFixture() {
    const std::string ini = gate.dir().write("s.ini", kSchemeIni);
    EXPECT_EQ(TqSchemeCreateSchemeFromIni2(&scheme, ini.c_str(), "S"), 0u);
    stream = make<CTqDataStream, ITqDataStream>(&streamObject);
    tableSet = make<tqcg::CTqTableSet, ITqTableSet>(&tableSetObject);
    EXPECT_EQ(tableSet->InitFromIni2(Bstr(ini), Bstr("S")), S_OK);
    EXPECT_EQ(stream->put_TableSet(tableSet.get()), S_OK);
    EXPECT_EQ(gate.app()->CreateTqDataBuffer(buffer.put()), S_OK);
    object = static_cast<CTqDataBuffer*>(buffer.get());
    EXPECT_EQ(buffer->QueryInterface(ITqDataStreamEvents::iid, events.putVoid()), S_OK);
  }
  ~BufferFixture() { TqSchemeFreeScheme(scheme); }

  // A row through the stream's replication callback (act not 0: a deleted row).
  void row(size_t table, int64_t id, int64_t rev, int32_t price, int64_t act = 0) {
    Row r(scheme, table, id, rev, act, price);
    CTqDataStream::replCallback(r.record, table, nullptr, streamObject);
  }
  // A gate record over a row, for the handlers called directly.
  ComPtr<ITqRecord> record(size_t table, int64_t id, int64_t rev, int32_t price) {
    rows.push_back(std::make_unique<Row>(scheme, table, id, rev, 0, price));
    tqcg::CTqRecord* object = nullptr;
    ComPtr<ITqRecord> r = make<tqcg::CTqRecord, ITqRecord>(&object);
    object->AttachRecord(rows.back()->record);
    return r;
  }
  LONG count(const char* table) {
    LONG n = -1;
    EXPECT_EQ(buffer->Count(Bstr(table), &n), S_OK) << table;
    return n;
  }
  // The table's rows in revision order as "id:rev:price".
  std::vector<std::string> rowsOf(const char* table) {
    std::vector<std::string> out;
    ComPtr<ITqTableRecords> records;
    EXPECT_EQ(buffer->get_TableRecords(Bstr(table), records.put()), S_OK);
    if (!records) return out;
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(records->_NewEnum(unknown.put()), S_OK);
    ComPtr<IEnumVARIANT> e;
    EXPECT_EQ(unknown->QueryInterface(IEnumVARIANT::iid, e.putVoid()), S_OK);
    VARIANT items[16];
    ULONG fetched = 0;
    e->Next(16, items, &fetched);
    for (ULONG i = 0; i < fetched; ++i) {
      ComPtr<ITqRecord> rec;
      EXPECT_EQ(items[i].punkVal->QueryInterface(ITqRecord::iid, rec.putVoid()), S_OK);
      LONG id = 0, rev = 0, price = 0;
      rec->GetValAsLongByIndex(0, &id);
      rec->GetValAsLongByIndex(1, &rev);
      rec->GetValAsLongByIndex(3, &price);
      out.push_back(std::to_string(id) + ":" + std::to_string(rev) + ":" + std::to_string(price));
      VariantClear(&items[i]);
    }
    return out;
  }
  size_t sinks() {
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(streamObject->FindConnectionPoint(ITqDataStreamEvents::iid, point.put()), S_OK);
    return static_cast<tqauto::ConnectionPointBase*>(point.get())->sinkCount();
  }
  void notify(uint32_t code, std::vector<uint8_t> body = {}) {
    TqMessage* msg = nullptr;
    ASSERT_EQ(TqMsgCreateMessage(&msg), 0u);
    TqMsgSetFieldStr(msg, "Tq_Category", "Tq_Replication_C2S");
    TqMsgSetFieldUINT32(msg, "Tq_Type", code);
    if (!body.empty()) TqMsgSetBody(msg, body.data(), body.size());
    CTqDataStream::replCallback(nullptr, 0, msg, streamObject);
    TqMsgFreeMessage(msg);
  }

  tqcgtest::StartedGate gate;
  TqDBScheme* scheme = nullptr;
  CTqDataStream* streamObject = nullptr;
  ComPtr<ITqDataStream> stream;
  tqcg::CTqTableSet* tableSetObject = nullptr;
  ComPtr<ITqTableSet> tableSet;
  ComPtr<ITqDataBuffer> buffer;
  CTqDataBuffer* object = nullptr;
  ComPtr<ITqDataStreamEvents> events;
  std::vector<std::unique_ptr<Row>> rows;
};

// Every query's answer, in a fixed order: CountTables, Count(quote), Count(nope), TableRecords,
// Clear, ClearAll, _NewEnum.
std::vector<HRESULT> queries(ITqDataBuffer* b) {
  LONG n = 0;
  ComPtr<ITqTableRecords> r;
  ComPtr<IUnknown> e;
  return {b->CountTables(&n), b->Count(Bstr("quote"), &n), b->Count(Bstr("nope"), &n),
          b->get_TableRecords(Bstr("quote"), r.put()), b->Clear(Bstr("quote")), b->ClearAll(), b->_NewEnum(e.put())};
}

TEST(GateDataBuffer, QueriesFollowTheBufferState) {
  tqtest::runInFreshProcess([] {
    BufferFixture f;
    using H = std::vector<HRESULT>;
    // New: the counts see the state, the rest the missing store first.
    EXPECT_EQ(queries(f.buffer.get()), (H{kWrongState, kWrongState, kWrongState, kNoStore, kNoStore, kNoStore, kNoStore}));
    EXPECT_TRUE(LogCapture::anyHolds("Wrong Data Buffer stateobject 0x"));
    EXPECT_EQ(tqcgtest::errorDescription(), "COMMON:NOT_INITIALIZED");
    // Attached to a closed stream: nothing is replayed, the state stays 0.
    ASSERT_EQ(f.buffer->AttachToStream(f.stream.get()), S_OK);
    EXPECT_EQ(f.object->bufferState(), 0u);
    LONG tables = 0;
    EXPECT_EQ(f.buffer->CountTables(&tables), kWrongState);
    EXPECT_EQ(tqcgtest::errorDescription(), "Couldn't check data buffer connection state");
    // The local snapshot began, no row yet: counts 0 (any name), the rest without a store.
    f.streamObject->setState(DS_STATE_LOCAL_SNAPSHOT, 0);
    EXPECT_EQ(f.object->bufferState(), 1u);
    LONG n = -1;
    ASSERT_EQ(f.buffer->Count(Bstr("nope"), &n), S_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(queries(f.buffer.get()), (H{S_OK, S_OK, S_OK, kNoStore, kNoStore, kNoStore, kNoStore}));
    // The first row makes the store: every table of the scheme, the empty ones counted.
    f.row(0, 1, 10, 100);
    f.row(1, 7, 3, 700);
    ASSERT_EQ(f.buffer->CountTables(&n), S_OK);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(f.count("quote"), 1);
    EXPECT_EQ(f.count("deal"), 1);
    EXPECT_EQ(f.count("Bond"), 0);
    // Unknown names, case-sensitive.
    ComPtr<ITqTableRecords> r;
    for (const char* name : {"nope", "Quote", "bond"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(f.buffer->Count(Bstr(name), &n), kNoSuchTable);
      EXPECT_EQ(f.buffer->get_TableRecords(Bstr(name), r.put()), kNoSuchTable);
      EXPECT_EQ(f.buffer->Clear(Bstr(name)), kNoSuchTable);
    }
    EXPECT_EQ(tqcgtest::errorDescription(), "Couldn't get table info");
    // Missing arguments.
    EXPECT_EQ(f.buffer->Count(nullptr, &n), kWrongArgs);
    EXPECT_EQ(f.buffer->Count(Bstr("quote"), nullptr), kWrongArgs);
    EXPECT_EQ(f.buffer->CountTables(nullptr), kWrongArgs);
    EXPECT_EQ(f.buffer->get_TableRecords(Bstr("quote"), nullptr), kWrongArgs);
    EXPECT_EQ(f.buffer->Clear(nullptr), kWrongArgs);
    EXPECT_EQ(f.buffer->_NewEnum(nullptr), kWrongArgs);
    // The table names in scheme order.
    {
      ComPtr<IUnknown> unknown;
      ASSERT_EQ(f.buffer->_NewEnum(unknown.put()), S_OK);
      ComPtr<IEnumVARIANT> names;
      ASSERT_EQ(unknown->QueryInterface(IEnumVARIANT::iid, names.putVoid()), S_OK);
      VARIANT v[4];
      ULONG fetched = 0;
      EXPECT_EQ(names->Next(4, v, &fetched), S_FALSE);
      ASSERT_EQ(fetched, 3u);
      EXPECT_EQ(text(v[0].bstrVal) + "," + text(v[1].bstrVal) + "," + text(v[2].bstrVal), "quote,deal,Bond");
      for (ULONG i = 0; i < fetched; ++i) VariantClear(&v[i]);
    }
    // Clear one table, then all.
    ASSERT_EQ(f.buffer->Clear(Bstr("quote")), S_OK);
    EXPECT_EQ(f.count("quote"), 0);
    EXPECT_EQ(f.count("deal"), 1);
    f.row(0, 2, 11, 200);
    ASSERT_EQ(f.buffer->ClearAll(), S_OK);
    EXPECT_EQ(f.count("quote") + f.count("deal") + f.count("Bond"), 0);

    // An automation client: CountTables and TableRecords (also by its accessor's name) by Invoke.
    f.row(0, 3, 12, 300);
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(tqcgtest::invoke(f.buffer.get(), 3, DISPATCH_METHOD, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 3);
    OLECHAR name[] = u"get_TableRecords";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    ASSERT_EQ(f.buffer->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 4);
    OLECHAR seven[] = u"Seven";
    names[0] = seven;
    EXPECT_EQ(f.buffer->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
    ASSERT_EQ(tqcgtest::invoke(f.buffer.get(), 4, DISPATCH_PROPERTYGET, {tqcgtest::vtStr("quote")}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_DISPATCH);
    VariantClear(&result);
    EXPECT_EQ(f.rowsOf("quote"), (std::vector<std::string>{"3:12:300"}));

    // Detached: the queries answer from the last data.
    ASSERT_EQ(f.buffer->DetachFromStream(), S_OK);
    EXPECT_EQ(f.count("quote"), 1);
    EXPECT_EQ(f.buffer->DetachFromStream(), kNoStore);
    // DS_STATE_REOPEN (seen while attached) drops the data: state 0.
    ASSERT_EQ(f.buffer->AttachToStream(f.stream.get()), S_OK);
    f.streamObject->setState(DS_STATE_REOPEN, 0);
    EXPECT_EQ(f.object->bufferState(), 0u);
    EXPECT_EQ(queries(f.buffer.get())[0], kWrongState);
  });
}

TEST(GateDataBuffer, HandlersByState) {
  tqtest::runInFreshProcess([] {
    BufferFixture f;
    using Rows = std::vector<std::string>;
    ASSERT_EQ(f.buffer->AttachToStream(f.stream.get()), S_OK);
    EXPECT_EQ(f.buffer->AttachToStream(f.stream.get()), TQ_HR(0x80040011));
    EXPECT_EQ(f.sinks(), 1u);
    // Detach and attach again: one sink again.
    ASSERT_EQ(f.buffer->DetachFromStream(), S_OK);
    EXPECT_EQ(f.sinks(), 0u);
    ASSERT_EQ(f.buffer->AttachToStream(f.stream.get()), S_OK);
    EXPECT_EQ(f.sinks(), 1u);

    // Local snapshot: an update is an insert; a delete is ignored.
    f.streamObject->setState(DS_STATE_LOCAL_SNAPSHOT, 0);
    f.row(0, 1, 5, 100);
    ASSERT_EQ(f.events->StreamDataUpdated(f.stream.get(), Bstr("quote"), 2, f.record(0, 2, 7, 200).get()), S_OK);
    f.row(0, 1, 8, 0, /*act=*/1);
    EXPECT_EQ(f.rowsOf("quote"), (Rows{"1:5:100", "2:7:200"}));
    // Remote snapshot: the store stays; a stream without DB storage overwrites a known replID.
    f.streamObject->setState(DS_STATE_REMOTE_SNAPSHOT, 0);
    EXPECT_EQ(f.object->bufferState(), 2u);
    f.row(0, 1, 9, 101);
    f.row(0, 3, 11, 300);
    ASSERT_EQ(f.events->StreamDataUpdated(f.stream.get(), Bstr("quote"), 2, f.record(0, 2, 12, 201).get()), S_OK);
    EXPECT_EQ(f.rowsOf("quote"), (Rows{"1:9:101", "3:11:300", "2:12:201"}));
    // Deletes by replID; one never buffered is as good as deleted.
    f.row(0, 3, 13, 0, 1);
    f.row(0, 99, 14, 0, 1);
    EXPECT_EQ(f.rowsOf("quote"), (Rows{"1:9:101", "2:12:201"}));
    // An update of a row not buffered fails with the table's code.
    EXPECT_TRUE(FAILED(f.events->StreamDataUpdated(f.stream.get(), Bstr("quote"), 5, f.record(0, 5, 15, 1).get())));
    EXPECT_EQ(tqcgtest::errorDescription(), "Couldn't update record");
    // Range deletes by replRev: at the smallest revision nothing, then below 12, then all.
    struct Datum {
      int64_t rev;
      Rows left;
    };
    for (const Datum& d : {Datum{9, {"1:9:101", "2:12:201"}}, Datum{12, {"2:12:201"}}, Datum{1000, {}}}) {
      ASSERT_EQ(f.events->StreamDatumDeleted(f.stream.get(), Bstr("quote"), d.rev), S_OK) << d.rev;
      EXPECT_EQ(f.rowsOf("quote"), d.left) << d.rev;
    }
    // The sink advised on the stream: the two events AttachToStream does not subscribe answer
    // S_FALSE and leave the buffer.
    f.row(1, 2, 2, 20);
    {
      ComPtr<IConnectionPoint> point;
      ASSERT_EQ(f.streamObject->FindConnectionPoint(ITqDataStreamEvents::iid, point.put()), S_OK);
      ComPtr<IEnumConnections> list;
      ASSERT_EQ(point->EnumConnections(list.put()), S_OK);
      CONNECTDATA c{};
      ASSERT_EQ(list->Next(1, &c, nullptr), S_OK);
      ComPtr<ITqDataStreamEvents> sink;
      ASSERT_EQ(c.pUnk->QueryInterface(ITqDataStreamEvents::iid, sink.putVoid()), S_OK);
      c.pUnk->Release();
      EXPECT_EQ(sink->StreamLifeNumChanged(f.stream.get(), 3), S_FALSE);
      EXPECT_EQ(sink->StreamDBWillBeDeleted(f.stream.get()), S_FALSE);
      EXPECT_EQ(sink->StreamDataEnd(f.stream.get()), S_OK);
    }
    EXPECT_EQ(f.count("deal"), 1);
    // The stream's own life-number change reopens it, which drops the data.
    f.notify(16);
    EXPECT_EQ(f.object->bufferState(), 0u);
    // Called by the client on the buffer's own events interface, they empty every table.
    f.streamObject->setState(DS_STATE_REMOTE_SNAPSHOT, 0);
    f.row(1, 3, 3, 30);
    ASSERT_EQ(f.events->StreamLifeNumChanged(f.stream.get(), 4), S_OK);
    EXPECT_EQ(f.count("deal"), 0);
    f.row(1, 4, 4, 40);
    ASSERT_EQ(f.events->StreamDBWillBeDeleted(f.stream.get()), S_OK);
    EXPECT_EQ(f.count("deal"), 0);
    // Other states change nothing; the Begin and End handlers do nothing.
    f.row(2, 1, 1, 1);
    for (TDataStreamState s : {DS_STATE_ONLINE, DS_STATE_ERROR, DS_STATE_CLOSE_COMPLETE, DS_STATE_CLOSE})
      f.streamObject->setState(s, 40974);
    EXPECT_EQ(f.object->bufferState(), 2u);
    EXPECT_EQ(f.count("Bond"), 1);
    EXPECT_EQ(f.events->StreamDataBegin(nullptr), S_OK);
    EXPECT_EQ(f.events->StreamDataEnd(nullptr), S_OK);

    // Arguments, then the attached stream.
    ComPtr<ITqRecord> rec = f.record(0, 1, 1, 1);
    EXPECT_EQ(f.events->StreamDataInserted(nullptr, Bstr("quote"), rec.get()), kWrongArgs);
    EXPECT_EQ(f.events->StreamDataInserted(f.stream.get(), nullptr, rec.get()), kWrongArgs);
    EXPECT_EQ(f.events->StreamDataDeleted(f.stream.get(), Bstr("quote"), 1, nullptr), kWrongArgs);
    EXPECT_EQ(f.events->StreamDataInserted(f.stream.get(), Bstr("nope"), rec.get()), kNoSuchTable);
    ASSERT_EQ(f.buffer->DetachFromStream(), S_OK);
    for (HRESULT hr : {f.events->StreamStateChanged(f.stream.get(), DS_STATE_LOCAL_SNAPSHOT),
                       f.events->StreamDataInserted(f.stream.get(), Bstr("quote"), rec.get()),
                       f.events->StreamDatumDeleted(f.stream.get(), Bstr("quote"), 5),
                       f.events->StreamLifeNumChanged(f.stream.get(), 1)})
      EXPECT_EQ(hr, kNoStore);
    EXPECT_EQ(f.object->bufferState(), 2u);
  });
}

TEST(GateDataBuffer, DbStreamInsertsPlainly) {
  tqtest::runInFreshProcess([] {
    BufferFixture f;
    // A stream with DB storage: inserts in the remote snapshot are plain inserts.
    ASSERT_EQ(f.stream->put_DBConnString(Bstr("TqDBSQLite3;;unused.db")), S_OK);
    ASSERT_EQ(f.buffer->AttachToStream(f.stream.get()), S_OK);
    f.streamObject->setState(DS_STATE_REMOTE_SNAPSHOT, 0);
    ITqDataStreamEvents* e = f.events.get();
    ASSERT_EQ(e->StreamDataInserted(f.stream.get(), Bstr("quote"), f.record(0, 1, 1, 10).get()), S_OK);
    EXPECT_TRUE(FAILED(e->StreamDataInserted(f.stream.get(), Bstr("quote"), f.record(0, 1, 2, 11).get())));
    EXPECT_EQ(tqcgtest::errorDescription(), "Couldn't insert record");
    EXPECT_EQ(f.rowsOf("quote"), (std::vector<std::string>{"1:1:10"}));
  });
}

// A datastream whose connection point cannot be reached: the advise of an attach fails.
class NoEventsStream : public CTqDataStream {
 public:
  HRESULT FindConnectionPoint(REFIID, IConnectionPoint** out) override {
    if (out) *out = nullptr;
    return CONNECT_E_NOCONNECTION;
  }
};

// A datastream whose id is not a datastream's.
class WrongIdStream : public CTqDataStream {
 public:
  HRESULT GetObjID(ULONGLONG* id) override { return *id = tqcg::objectId(this, tqcg::classMasks().record), S_OK; }
};

// An ITqRecord that is not this gate's.
class ForeignRecord : public tqauto::ObjectRoot<ForeignRecord, tqauto::NoLock>, public tqauto::DispatchImpl<ITqRecord> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqRecord>;
  HRESULT get_Count(ULONG*) override { return E_NOTIMPL; }
  HRESULT GetValAsString(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetValAsStringByIndex(ULONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetValAsLong(BSTR, LONG*) override { return E_NOTIMPL; }
  HRESULT GetValAsLongByIndex(ULONG, LONG*) override { return E_NOTIMPL; }
  HRESULT GetValAsShort(BSTR, SHORT*) override { return E_NOTIMPL; }
  HRESULT GetValAsShortByIndex(ULONG, SHORT*) override { return E_NOTIMPL; }
  HRESULT GetValAsVariant(BSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetValAsVariantByIndex(ULONG, VARIANT*) override { return E_NOTIMPL; }
  // The id a gate record at this address would have.
  HRESULT GetObjID(ULONGLONG* id) override { return *id = tqcg::objectId(this, tqcg::classMasks().record), S_OK; }
  HRESULT GetData(ULONGLONG*) override { return E_NOTIMPL; }
};

TEST(GateDataBuffer, SoundFormsOfAttachStoreAndIdentity) {
  tqtest::runInFreshProcess([] {
    BufferFixture f;
    // An attach whose advise fails is undone: the error, and the buffer stays unattached.
    {
      NoEventsStream* object = nullptr;
      ComPtr<ITqDataStream> deaf = make<NoEventsStream, ITqDataStream>(&object);
      EXPECT_EQ(f.buffer->AttachToStream(deaf.get()), CONNECT_E_NOCONNECTION);
      EXPECT_EQ(tqcgtest::errorDescription(), "Couldn't advise DataBuffer to DataStream events");
      EXPECT_EQ(f.buffer->DetachFromStream(), kNoStore);
    }
    // A stream whose id names no live datastream of this gate: refused before anything changes.
    {
      WrongIdStream* object = nullptr;
      ComPtr<ITqDataStream> stranger = make<WrongIdStream, ITqDataStream>(&object);
      EXPECT_EQ(f.buffer->AttachToStream(stranger.get()), kWrongArgs);
      EXPECT_EQ(f.buffer->DetachFromStream(), kNoStore);
    }
    ASSERT_EQ(f.buffer->AttachToStream(f.stream.get()), S_OK);
    f.streamObject->setState(DS_STATE_REMOTE_SNAPSHOT, 0);
    // A record that is not one of this gate's.
    ComPtr<ITqRecord> foreign;
    ASSERT_EQ(tqauto::createInstance<ForeignRecord>(nullptr, ITqRecord::iid, foreign.putVoid()), S_OK);
    EXPECT_EQ(f.events->StreamDataInserted(f.stream.get(), Bstr("quote"), foreign.get()), kWrongArgs);
    EXPECT_EQ(tqcgtest::errorDescription(), "Couldn't get DB record handle");
    // A record lent by an event that has returned holds no row.
    tqcg::CTqRecord* lentObject = nullptr;
    ComPtr<ITqRecord> lent = make<tqcg::CTqRecord, ITqRecord>(&lentObject);
    {
      Row r(f.scheme, 0, 1, 1, 0, 1);
      lentObject->AttachRecord(r.record);
      lentObject->detach();
    }
    EXPECT_EQ(f.events->StreamDataInserted(f.stream.get(), Bstr("quote"), lent.get()), kNoStore);

    // A store that cannot be made (the table set lost its scheme) is dropped whole: the state
    // goes to 0, and once the scheme is back the next remote-snapshot row makes the store.
    f.streamObject->setState(DS_STATE_LOCAL_SNAPSHOT, 0);
    EXPECT_NE(f.tableSet->InitFromIni2(Bstr(f.gate.dir().file("none.ini")), Bstr("S")), S_OK);
    f.streamObject->setState(DS_STATE_REMOTE_SNAPSHOT, 0);
    EXPECT_TRUE(FAILED(f.events->StreamDataInserted(f.stream.get(), Bstr("quote"), f.record(0, 1, 1, 1).get())));
    EXPECT_EQ(tqcgtest::errorDescription(), "Couldn't check data buffer connection handle");
    EXPECT_EQ(f.object->bufferState(), 0u);
    // Back to the remote snapshot (no local snapshot drops the store in between).
    ASSERT_EQ(f.tableSet->InitFromIni2(Bstr(f.gate.dir().file("s.ini")), Bstr("S")), S_OK);
    f.streamObject->setState(DS_STATE_ONLINE, 0);
    f.streamObject->setState(DS_STATE_REMOTE_SNAPSHOT, 0);
    f.row(0, 1, 1, 10);
    EXPECT_EQ(f.count("quote"), 1);
  });
}

TEST(GateDataBuffer, QueriesOnOneThreadEventsOnAnother) {
  tqtest::runInFreshProcess([] {
    BufferFixture f;
    ASSERT_EQ(f.buffer->AttachToStream(f.stream.get()), S_OK);
    if (tqcg::kFreeThreaded) {
      // A second thread while this one holds the owner word, as inside a query: refused at once.
      auto held = f.object->lockMethod();
      ASSERT_EQ(held.hr, S_OK);
      std::atomic<HRESULT> second{S_OK};
      std::thread t([&] {
        LONG n = 0;
        second = f.buffer->CountTables(&n);
      });
      t.join();
      EXPECT_EQ(second.load(), TQ_HR(0x8004001D));
      EXPECT_TRUE(LogCapture::anyHolds("Couldn't lock from thread 0x"));
    }
    // The events drop and rebuild the tables while another thread reads them: every answer is
    // one the buffer gives between two events.
    std::atomic<bool> done{false};
    std::thread events([&] {
      for (int round = 0; round < 150; ++round) {
        f.streamObject->setState(DS_STATE_LOCAL_SNAPSHOT, 0);
        f.row(0, 1, 1, 10);
        f.streamObject->setState(DS_STATE_REMOTE_SNAPSHOT, 0);
        f.row(0, 2, 2, 20);
        f.row(0, 1, 3, 11);
      }
      done = true;
    });
    int answered = 0;
    while (!done.load()) {
      LONG n = 0;
      const HRESULT counted = f.buffer->Count(Bstr("quote"), &n);
      EXPECT_TRUE(counted == S_OK || counted == kWrongState) << std::hex << counted;
      ComPtr<ITqTableRecords> records;
      const HRESULT listed = f.buffer->get_TableRecords(Bstr("quote"), records.put());
      EXPECT_TRUE(listed == S_OK || listed == kNoStore || listed == kWrongState) << std::hex << listed;
      if (records) {
        ComPtr<IUnknown> unknown;
        ASSERT_EQ(records->_NewEnum(unknown.put()), S_OK);
        ComPtr<IEnumVARIANT> e;
        ASSERT_EQ(unknown->QueryInterface(IEnumVARIANT::iid, e.putVoid()), S_OK);
        VARIANT items[4];
        ULONG fetched = 0;
        const HRESULT walked = e->Next(4, items, &fetched);
        // A store dropped since leaves the enumerator's own handle on a closed connection.
        EXPECT_TRUE(SUCCEEDED(walked) || walked == TQ_HR(0x8004801B)) << std::hex << walked;
        for (ULONG i = 0; i < fetched; ++i) VariantClear(&items[i]);
      }
      ++answered;
    }
    events.join();
    EXPECT_GT(answered, 0);
    EXPECT_EQ(f.count("quote"), 2);
  });
}

}  // namespace
