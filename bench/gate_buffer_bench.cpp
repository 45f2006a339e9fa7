// The gate's data buffer (the free-threaded build's objects, linked in as the library's own
// internals) beside the table library it stores its rows in, on one table of the replicated form
// (replID, replRev, replAct and a price; unique indexes on replID and replRev):
//   Buffer_RowEvents  100,000 rows through a datastream's replication callback, each raised as
//                     StreamDataInserted (a record object, the table name, IDispatch::Invoke) to a
//                     data buffer attached to the stream in its remote snapshot, which copies the
//                     row into its ":TQISAM:" table (checking its replID first, as a stream without
//                     DB storage asks); the store is made again by the first row of each run
//   Direct_TblInsert  the same rows copied to their structure and inserted into a ":TQISAM:" table
//                     of the same scheme: the yardstick (target: the buffer at least 0.5 of it)
//   Buffer_Next100    the 100,000 buffered rows read through a new TableRecords enumerator by
//                     Next(100), a Record object with its own copy of each row
//   Direct_EnumRecs   the same table walked by TqTBLEnumRecs on the revision index, each row
//                     copied into a heap block of its own (what a Record object keeps): the
//                     yardstick (target: the enumerator at least 0.3 of it)
// Items are rows. The summary prints each rate as a share of its yardstick.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TqClientGate.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "bench_report.h"
#include "clientgate/application.h"
#include "clientgate/data_buffer.h"
#include "clientgate/data_stream.h"
#include "clientgate/table_set.h"
#include "platform/automation/object_layer.h"

namespace {

using tqauto::ComPtr;

constexpr int kRows = 100000;

// The log goes to a file in the run's own directory (its name is added first).
const char kIni[] =
    "logtoconsole=0\nlogtosyslog=0\nlogtime=0\n"
    "[dbscheme:S]\ntable=quote\n[table:S:quote]\n"
    "field=replID,i8\nfield=replRev,i8\nfield=replAct,i8\nfield=price,i4\n"
    "index=q_id,unique,replID\nindex=q_rev,unique,replRev\n";

BSTR bstr(const char* text) { return tqauto::bstrFromUtf8(text); }

// The gate started on an INI of its own in a fresh directory, a stream with a table set of the
// scheme, a buffer attached to it, and the rows as the replication client lends them.
struct Bench {
  std::filesystem::path dir;
  ComPtr<ITqApplication> app;
  ComPtr<ITqDataStream> stream;
  tqcg::CTqDataStream* streamObject = nullptr;
  ComPtr<ITqTableSet> tableSet;
  ComPtr<ITqDataBuffer> buffer;
  TqDBScheme* scheme = nullptr;
  TqDBTableScheme* table = nullptr;
  std::vector<TqDBRecord*> rows;

  bool start() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("tqgatebuf" + std::to_string(random()));
    if (!std::filesystem::create_directory(dir)) return false;
    const std::string ini = (dir / "gate.ini").string();
    std::ofstream(ini) << "[tqsyslog]\nlogfile=" << (dir / "gate.log").string() << "\n" << kIni;
    if (FAILED(tqauto::createInstance<tqcg::CTqApplication>(nullptr, ITqApplication::iid, app.putVoid()))) return false;
    BSTR path = bstr(ini.c_str());
    HRESULT hr = app->StartUp(path);
    BSTR name = bstr("S");
    if (SUCCEEDED(hr)) hr = app->CreateTqTableSet(tableSet.put());
    if (SUCCEEDED(hr)) hr = tableSet->InitFromIni2(path, name);
    SysFreeString(path);
    SysFreeString(name);
    if (SUCCEEDED(hr)) hr = app->CreateTqDataStream(stream.put());
    if (SUCCEEDED(hr)) hr = stream->put_TableSet(tableSet.get());
    if (SUCCEEDED(hr)) hr = app->CreateTqDataBuffer(buffer.put());
    if (SUCCEEDED(hr)) hr = buffer->AttachToStream(stream.get());
    if (FAILED(hr)) return false;
    streamObject = static_cast<tqcg::CTqDataStream*>(stream.get());
    if (TqSchemeCreateSchemeFromIni2(&scheme, ini.c_str(), "S") != 0) return false;
    if (TqSchemeGetTableByIndex(scheme, 0, &table) != 0) return false;
    for (int64_t i = 0; i < kRows; ++i) {
      TqDBRecord* r = nullptr;
      if (TqRecordCreateInMemory(&r, table) != 0) return false;
      const int64_t id = i + 1, rev = i + 1, act = 0;
      const int32_t price = static_cast<int32_t>(i % 1000);
      TqRecordSetFieldByIndex(r, 0, &id, 8);
      TqRecordSetFieldByIndex(r, 1, &rev, 8);
      TqRecordSetFieldByIndex(r, 2, &act, 8);
      TqRecordSetFieldByIndex(r, 3, &price, 4);
      rows.push_back(r);
    }
    return true;
  }
  // A new remote snapshot: the buffer drops its store and makes it again with the first row.
  void restart() {
    streamObject->setState(DS_STATE_LOCAL_SNAPSHOT, 0);
    streamObject->setState(DS_STATE_REMOTE_SNAPSHOT, 0);
  }
  void fill() {
    for (TqDBRecord* r : rows) tqcg::CTqDataStream::replCallback(r, 0, nullptr, streamObject);
  }
  void stop() {
    for (TqDBRecord* r : rows) TqRecordFree(r);
    rows.clear();
    if (buffer) buffer->DetachFromStream();
    buffer.reset();
    stream.reset();
    tableSet.reset();
    TqSchemeFreeTableScheme(table);
    TqSchemeFreeScheme(scheme);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Bench* g_bench = nullptr;

// A ":TQISAM:" table of the scheme, for the yardsticks.
struct DirectTable {
  TqTblConnection* connection = nullptr;
  TqTblTable* table = nullptr;
  std::vector<uint8_t> image;
  explicit DirectTable(TqDBScheme* scheme) {
    TqTBLCreateConnection(":TQISAM:", &connection);
    TqTBLConnect(connection, scheme, nullptr);
    TqTBLOpenTableByIndex(connection, 0, &table);
    uint64_t size = 0;
    TqTBLGetTableRecSize(table, &size);
    image.resize(size);
  }
  ~DirectTable() {
    TqTBLCloseTable(table);
    TqTBLFreeConnection(connection);
  }
  bool fill(const std::vector<TqDBRecord*>& rows) {
    for (TqDBRecord* r : rows) {
      size_t size = image.size();
      if (TqRecordCopyToStruct(r, image.data(), &size) != 0 || TqTBLInsertRecord(table, image.data()) != 0) return false;
    }
    return true;
  }
};

void BM_Buffer_RowEvents(benchmark::State& state) {
  Bench& b = *g_bench;
  for (auto _ : state) {
    state.PauseTiming();
    b.restart();
    state.ResumeTiming();
    b.fill();
  }
  LONG n = 0;
  BSTR name = bstr("quote");
  if (FAILED(b.buffer->Count(name, &n)) || n != kRows) state.SkipWithError("the buffer lost rows");
  SysFreeString(name);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Buffer_RowEvents)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Direct_TblInsert(benchmark::State& state) {
  Bench& b = *g_bench;
  DirectTable t(b.scheme);
  for (auto _ : state) {
    state.PauseTiming();
    TqTBLTruncateTable(t.table);
    state.ResumeTiming();
    if (!t.fill(b.rows)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Direct_TblInsert)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Buffer_Next100(benchmark::State& state) {
  Bench& b = *g_bench;
  b.restart();
  b.fill();
  BSTR name = bstr("quote");
  size_t read = 0;
  for (auto _ : state) {
    ComPtr<ITqTableRecords> records;
    ComPtr<IUnknown> unknown;
    ComPtr<IEnumVARIANT> e;
    if (FAILED(b.buffer->get_TableRecords(name, records.put())) || FAILED(records->_NewEnum(unknown.put())) ||
        FAILED(unknown->QueryInterface(IEnumVARIANT::iid, e.putVoid()))) {
      state.SkipWithError("no enumerator");
      break;
    }
    VARIANT items[100];
    for (;;) {
      ULONG fetched = 0;
      const HRESULT hr = e->Next(100, items, &fetched);
      for (ULONG i = 0; i < fetched; ++i) VariantClear(&items[i]);
      read += fetched;
      if (hr != S_OK) break;
    }
  }
  SysFreeString(name);
  if (read != static_cast<size_t>(state.iterations()) * kRows) state.SkipWithError("the walk missed rows");
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Buffer_Next100)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Each row copied into a heap block of its own, as a Record object keeps its row.
struct Copies {
  size_t size = 0;
  std::vector<std::unique_ptr<uint8_t[]>> rows;
};
uint32_t copyRow(uint32_t, void* row, void* context) {
  auto* c = static_cast<Copies*>(context);
  std::unique_ptr<uint8_t[]> copy(new uint8_t[c->size]);
  std::memcpy(copy.get(), row, c->size);
  c->rows.push_back(std::move(copy));
  return 0;
}

void BM_Direct_EnumRecs(benchmark::State& state) {
  Bench& b = *g_bench;
  DirectTable t(b.scheme);
  if (!t.fill(b.rows)) state.SkipWithError("insert failed");
  Copies copies;
  copies.size = t.image.size();
  copies.rows.reserve(kRows);
  for (auto _ : state) {
    TqTBLEnumRecs(t.table, 1, 0, nullptr, nullptr, &copyRow, &copies);
    state.PauseTiming();
    copies.rows.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Direct_EnumRecs)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nGate data buffer (items are rows):\n");
    line("row events into a buffer / direct ISAM inserts", "BM_Buffer_RowEvents", "BM_Direct_TblInsert", 0.5);
    line("Next(100) over the buffer / plain EnumRecs walk", "BM_Buffer_Next100", "BM_Direct_EnumRecs", 0.3);
  }

 private:
  void line(const char* what, const char* gate, const char* direct, double target) {
    const tqbench::Figure g = counter(gate, "items_per_second");
    const tqbench::Figure d = counter(direct, "items_per_second");
    if (!g.valid() || !d.valid()) {
      std::printf("  %s: not measured\n", what);
      return;
    }
    const double ratio = g.median / d.median;
    std::printf("  %s: %.2f %s, target %.1f (%.0f rows/s %s vs %.0f rows/s %s)\n", what, ratio,
                ratio >= target ? "ok" : "BELOW", target, g.median, spread(g).c_str(), d.median, spread(d).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  g_bench = &bench;
  if (!bench.start()) {
    std::fprintf(stderr, "gate_buffer_bench: the gate, its stream or its buffer could not be set up\n");
    bench.stop();
    return 1;
  }
  SummaryReporter reporter;
  const int rc = tqbench::runBenchmarks(argc, argv, reporter);
  bench.stop();
  return rc;
}
