// A compiled filter against the same condition written as a C++ lambda, on one 20-field
// in-memory record, in the same run.
//
// The filter: five comparisons of fields of the record (i4, i8, d, f and c fields) under
// and / or, evaluated with the environment set once. The lambda reads the same five fields
// through TqRecordGetFieldEx and compares them the same way. Goal: the filter reaches at least
// 0.2 of the lambda's rate, and a warm evaluation (freeing its result included) makes no heap
// allocation: the program counts malloc, calloc and realloc calls and prints them per
// evaluation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "TqSysExt.h"
#include "bench_report.h"

// Every allocation of the process passes here, the libraries' included.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
namespace {
std::atomic<uint64_t> g_allocations{0};
}
extern "C" void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* block, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

namespace {

const char* const kScheme = R"([dbscheme:B]
table=T
[table:B:T]
field=f00,i4
field=qty,i4
field=f02,c20
field=id,i8
field=f04,u4
field=f05,d10.2
field=price,d12.2
field=f07,f
field=rate,f
field=f09,t
field=code,c10
field=f11,i2
field=f12,u8
field=f13,c5
field=f14,i4
field=f15,d8.4
field=f16,a
field=f17,u2
field=f18,i8
field=f19,c30
)";

const char* const kFilter =
    "(and (or (> (field rec qty) 100) (= (field rec id) 5))"
    " (< (field rec price) 1000.50)"
    " (>= (field rec rate) 0.5f)"
    " (= (field rec code) \"ABC\"))";

struct Fixture {
  TqDBScheme* scheme = nullptr;
  TqDBTableScheme* table = nullptr;
  TqDBRecord* rec = nullptr;
  CVmProgram* program = nullptr;
  TqVMEnvironment* env = nullptr;
  TqBCDII limit;

  Fixture() {
    char path[] = "/tmp/filter_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, kScheme, std::strlen(kScheme)) < 0) std::abort();
    close(fd);
    if (TqSchemeCreateSchemeFromIni2(&scheme, path, "B") != 0) std::abort();
    unlink(path);
    TqSchemeGetTableByName(scheme, "T", &table);
    TqRecordCreateInMemory(&rec, table);
    for (int i = 0; i < 20; ++i) TqRecordSetFieldNullByIndex(rec, i);
    int32_t qty = 50;
    int64_t id = 5;
    double rate = 0.75;
    TqBCDII price;
    TqBCDIIInit(&price, TQBCDII_TYPE(12, 2));
    TqBCDIIGetFromStr(&price, "999.99");
    TqRecordSetField(rec, "qty", &qty, 4);
    TqRecordSetField(rec, "id", &id, 8);
    TqRecordSetField(rec, "rate", &rate, 8);
    TqRecordSetField(rec, "price", &price, 2 + 7);
    TqRecordSetField(rec, "code", "ABC", 4);
    TqBCDIIInit(&limit, TQBCDII_TYPE(6, 2));
    TqBCDIIGetFromStr(&limit, "1000.50");
    if (TqVMCreateFromSource(&program, kFilter) != 0) std::abort();
    TqVMCreateEnvironment(&env);
    TqVMEnvironmentSetVarREC(env, "rec", rec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool evalFilter(Fixture& f) {
  TqVMVariant* result = nullptr;
  if (TqVMExecute(f.program, f.env, &result) != 0) std::abort();
  bool yes = result->v.u32 != 0;
  TqVMVariantFree(result);
  return yes;
}

// The same condition by hand, reading the fields through the record interface.
bool evalLambda(Fixture& f) {
  auto cond = [&f]() {
    TqDBRecord* rec = f.rec;
    int isNull = 0;
    int32_t qty = 0;
    int64_t id = 0;
    size_t size = 4;
    TqRecordGetFieldEx(rec, "qty", &qty, &size, &isNull);
    bool orPart = qty > 100;
    if (!orPart) {
      size = 8;
      TqRecordGetFieldEx(rec, "id", &id, &size, &isNull);
      orPart = id == 5;
    }
    if (!orPart) return false;
    TqBCDII price;
    size = sizeof price;
    TqRecordGetFieldEx(rec, "price", &price, &size, &isNull);
    if (!(TqBCDIICmp(&price, &f.limit) < 0)) return false;
    double rate = 0;
    size = 8;
    TqRecordGetFieldEx(rec, "rate", &rate, &size, &isNull);
    if (!(rate >= 0.5)) return false;
    char code[11];
    size = sizeof code;
    TqRecordGetFieldEx(rec, "code", code, &size, &isNull);
    return std::strcmp(code, "ABC") == 0;
  };
  return cond();
}

void BM_Filter_VM(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(evalFilter(f));
  state.SetItemsProcessed(state.iterations());
}

void BM_Filter_Lambda(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(evalLambda(f));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Filter_VM);
BENCHMARK(BM_Filter_Lambda);

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    auto vm = times_.find("BM_Filter_VM");
    auto lambda = times_.find("BM_Filter_Lambda");
    if (vm != times_.end() && lambda != times_.end() && vm->second > 0) {
      std::printf("\nfilter rate / lambda rate: %.2f (goal >= 0.20; %.1f ns vs %.1f ns per "
                  "evaluation)\n",
                  lambda->second / vm->second, vm->second, lambda->second);
    }
    // Allocations of warm evaluations, counted apart from the timed runs.
    Fixture& f = fixture();
    for (int i = 0; i < 1000; ++i) evalFilter(f);
    constexpr int kCounted = 100000;
    uint64_t before = g_allocations.load();
    for (int i = 0; i < kCounted; ++i) evalFilter(f);
    uint64_t after = g_allocations.load();
    std::printf("heap allocations per warm evaluation: %.4f (goal 0)\n",
                static_cast<double>(after - before) / kCounted);
  }

 protected:
  void record(const Run& run) override {
    const std::string name = run.run_name.function_name;
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
      times_[name] = run.GetAdjustedRealTime();
    else if (run.run_type == Run::RT_Iteration && !times_.count(name))
      times_[name] = run.GetAdjustedRealTime();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  char minTime[] = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates, minTime});
  argc = static_cast<int>(args.size());
  argv = args.data();
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
