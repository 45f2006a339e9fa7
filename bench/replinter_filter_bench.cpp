// The intermediary's filter stream: one reading pass over 10,000 stored rows of the filter table
// (a SQLite file through the SQLite3 driver, the filter stream's own DB store) handed to the 10
// out-streams of an in-stream, beside a plain read of the same recordset (the same rows, the
// same fields read into the same buffers, nothing handed on), in the same run.
// Target: the pass within 2 times the plain read.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqSysExt.h"
#include "bench/bench_report.h"
#include "tools/replinter/filter_stream.h"
#include "tools/replinter/stream_man.h"

namespace {

// Rows are given to out-streams by id modulo kOutStreams, so each of the 10 gets 1000 rows.
constexpr int64_t kRows = 10000;
constexpr int kOutStreams = 10;

// filter and target are taken from Streams() by position, index 0 and 1, which follows the order
// of the filter= and stream= lines in the INI.
struct Setup {
  std::string dir;
  std::unique_ptr<nm_TqReplInter::CStreamMan> man;
  nm_TqReplInter::CFilterStream* filter = nullptr;
  nm_TqReplInter::CStream* target = nullptr;
  bool up = false;
};
Setup* g_setup = nullptr;

std::string driverText(const std::string& file) { return std::string(TQ_SQLITE_DRIVER) + ";;" + file; }

// The byte code of a small filter, as the filter table carries it.
std::vector<uint8_t> vmBlock() {
  // The first save call passes no buffer to get the size; the second fills the block. An empty
  // result marks failure, and prepare's chain treats it as one.
  CVmProgram* program = nullptr;
  std::vector<uint8_t> block;
  if (TqVMCreateFromSource(&program, "(= (field rec val) \"a\")") != 0) return block;
  uint64_t size = 0;
  TqVMSaveToBlock(program, nullptr, &size);
  block.resize(size);
  if (TqVMSaveToBlock(program, block.data(), &size) != 0) block.clear();
  TqVMFree(program);
  return block;
}

void prepare() {
  static Setup s;
  g_setup = &s;
  char tmpl[] = "/tmp/tqreplinterfilterbench.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  s.dir = tmpl;
  // Each stream= line under [stream:A] adds one out-stream, Out0 to Out9, to the in-stream A.
  std::string ini = "[streams]\ndefault_out_stream=0\nfilter=F;;" + driverText(s.dir + "/f.db") +
                    "\nstream=A;;" + driverText(s.dir + "/a.db") + "\n[stream:A]\n";
  for (int i = 0; i < kOutStreams; ++i) ini += "stream=Out" + std::to_string(i) + "\n";
  const std::string path = s.dir + "/bench.ini";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(ini.c_str(), f);
    std::fclose(f);
  }
  TqIniOpen(path.c_str());
  const char* step = "";
  auto run = [&step](const char* name, TqErr err) {
    step = name;
    if (err) std::fprintf(stderr, "%s failed: 0x%X\n", name, err);
    return err == 0;
  };
  TqDBScheme* scheme = nullptr;
  TqDBTableScheme* table = nullptr;
  TqDBRecord* record = nullptr;
  s.man = std::make_unique<nm_TqReplInter::CStreamMan>();
  const std::vector<uint8_t> code = vmBlock();
  // The INI has to be open before LoadFromIni reads the streams, and an empty filter block stops
  // the setup here.
  bool ok = run("startup", TqDBStartup()) && run("startup", TqReplStartup()) &&
            run("startup", TqReplServerStartup()) && run("load", s.man->LoadFromIni(500)) &&
            run("scheme", TqReplServerGetFilterTableScheme(&scheme)) && !code.empty();
  if (ok) {
    s.filter = dynamic_cast<nm_TqReplInter::CFilterStream*>(s.man->Streams()[0].get());
    s.target = s.man->Streams()[1].get();
    nm_TqReplInter::IWrapper* store = s.filter->Storage();
    ok = run("store", store->Recreate(scheme, false)) &&
         run("record", TqSchemeGetTableByIndex(scheme, 0, &table)) &&
         run("record", TqRecordCreateInMemory(&record, table)) &&
         run("begin", store->BeginTransaction());
    for (int64_t id = 1; ok && id <= kRows; ++id) {
      const int64_t act = 0;
      // For id 13 this gives the out-stream name "Out3" and the table name "t13".
      const std::string svr = "Out" + std::to_string(id % kOutStreams);
      const std::string tbl = "t" + std::to_string(id);
      TqDBSetFieldByIndex(record, 0, &id, 8);
      TqDBSetFieldByIndex(record, 1, &id, 8);
      TqDBSetFieldByIndex(record, 2, &act, 8);
      // The string fields are stored with their NUL, hence size + 1.
      TqRecordSetField(record, "svr_name", svr.c_str(), svr.size() + 1);
      TqRecordSetField(record, "tbl_name", tbl.c_str(), tbl.size() + 1);
      TqRecordSetField(record, "code", code.data(), code.size());
      ok = store->ProcessRecord(record, 0);
      if (!ok) std::fprintf(stderr, "row %lld not stored\n", static_cast<long long>(id));
    }
    // Commits only if every row was stored; otherwise the transaction is left as it is and the
    // setup fails.
    ok = ok && run("commit", store->Commit("bench"));
  }
  // Freed on both paths, since they were only needed to fill the store.
  if (record) TqDBFreeRecord(record);
  if (table) TqSchemeFreeTableScheme(table);
  if (scheme) TqSchemeFreeScheme(scheme);
  if (!ok) {
    std::fprintf(stderr, "the filter store could not be set up (%s)\n", step);
    return;
  }
  s.up = true;
}

// The filter stream's pass to the target's out-streams (each keeps its own rows).
void BM_FilterPass(benchmark::State& state) {
  Setup& s = *g_setup;
  if (!s.up) {
    state.SkipWithError("setup");
    return;
  }
  // The check below runs after all 5 passes and asks for exactly kRows filters in total, so it
  // holds only if a repeated pass leaves the out-streams with one pass's rows, not five.
  for (auto _ : state) s.filter->ApplyFilters(s.target);
  size_t kept = 0;
  for (const auto& out : s.target->OutStreams()) kept += out->Filters().size();
  if (kept != static_cast<size_t>(kRows)) state.SkipWithError("not every row reached its out-stream");
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The same recordset read without handing anything on.
void BM_PlainRead(benchmark::State& state) {
  Setup& s = *g_setup;
  if (!s.up) {
    state.SkipWithError("setup");
    return;
  }
  int64_t rows = 0;
  for (auto _ : state) {
    TqDBRecordset* rs = nullptr;
    if (s.filter->Storage()->OpenRevisionRecordset(0, &rs) != 0) {
      state.SkipWithError("recordset");
      return;
    }
    while (TqDBRecordsetFetchNext(rs) == 0) {
      TqDBRecord* record = nullptr;
      if (TqDBGetRecordFromRecordset(rs, &record) != 0) break;
      // The code buffer is static, so its 7000 bytes are not on the stack; each size is reset
      // before its call because it is passed by pointer and may be changed.
      char svr[65], tbl[65];
      static uint8_t code[7000];
      int64_t act = 0;
      size_t size = sizeof svr;
      TqRecordGetField(record, "svr_name", svr, &size);
      size = sizeof tbl;
      TqRecordGetField(record, "tbl_name", tbl, &size);
      size = sizeof act;
      TqRecordGetFieldByIndex(record, 2, &act, &size);
      size = sizeof code;
      TqRecordGetField(record, "code", code, &size);
      benchmark::DoNotOptimize(svr);
      TqRecordFree(record);
      ++rows;
    }
    TqDBFreeRecordset(rs);
  }
  // rows adds up across iterations, so 5 iterations must come to 50000.
  if (rows != state.iterations() * kRows) state.SkipWithError("rows missing");
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Five passes each, and the summary compares their medians.
BENCHMARK(BM_FilterPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

class RatioReporter : public tqbench::BenchReporter {
 public:
  // For example, 60 ms against 40 ms prints 1.50, within the target of 2.
  void printSummary() override {
    const tqbench::Figure ours = time("BM_FilterPass"), theirs = time("BM_PlainRead");
    if (!ours.valid() || !theirs.valid()) return;
    std::printf("\nfilter pass / plain read, %lld stored rows to %d out-streams (medians)\n",
                static_cast<long long>(kRows), kOutStreams);
    std::printf("  pass %.1f ms %s, plain read %.1f ms %s: %.2f (target at most 2)\n", ours.median,
                spread(ours).c_str(), theirs.median, spread(theirs).c_str(),
                ours.median / theirs.median);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  const int rc = tqbench::runBenchmarks(argc, argv, reporter, &prepare, 5);
  if (g_setup) {
    Setup& s = *g_setup;
    // The stream manager and its streams are destroyed before the library cleanups run.
    s.man.reset();
    TqReplServerCleanup();
    TqReplCleanup();
    TqDBCleanup();
    TqIniClose();
    if (!s.dir.empty()) std::system(("rm -rf '" + s.dir + "'").c_str());
  }
  return rc;
}
