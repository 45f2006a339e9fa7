// The DATA codecs of replication: 1M records of 10 fields written into DATA bodies of 1000
// records, compressed, then decompressed and read back field by field, with LZO1X-1 and with
// snappy. The reference is the compressor alone (liblzo2, libsnappy called directly) packing
// and unpacking the very same raw bodies, so the difference is what the record writer and
// reader cost on top. The summary gives each codec's rate over its compressor-only rate (the
// target is at least 0.5).
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <snappy-c.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_report.h"
#include "repl/shared/repl_codec.h"
#include "repl/shared/repl_compression.h"

namespace {

using namespace nm_TqReplShared;
using namespace nm_TqReplWire;

// Each benchmark iteration handles this many records, as kRecords / kPerMessage = 1000 messages of
// 1000 records each.
constexpr int kRecords = 1000000;
constexpr int kPerMessage = 1000;

// One record's values, in the same order as the ten type strings in fields(), so the value and
// size arrays built from a Row line up with the codecs by index.
struct Row {
  int64_t id, rev, act;
  char name[21];
  int32_t qty;
  double price;
  TqTIME time;
  TqBCDII amount;
  uint16_t flags;
  uint8_t tag[8];
};

// Builds the ten field codecs once, on first call, and returns the same vector on every later
// call.
const std::vector<FieldCodec>& fields() {
  static const std::vector<FieldCodec> f = [] {
    std::vector<FieldCodec> out;
    for (const char* t : {"i8", "i8", "i8", "c20", "i4", "f", "t", "d18.6", "u2", "b8"}) {
      FieldCodec c;
      fieldCodecOf(t, &c);
      out.push_back(c);
    }
    return out;
  }();
  return f;
}

// Only kPerMessage rows are made, and every message reuses them, so each body the codec path
// builds matches the body rawBody() builds. Names repeat every 700 rows (for example, row 703 gets
// INSTR-00003), which gives the compressors repeated data to work with.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::vector<Row> out(kPerMessage);
    for (int i = 0; i < kPerMessage; ++i) {
      Row& w = out[i];
      w.id = 1000 + i;
      w.rev = 500000 + i;
      w.act = 0;
      std::snprintf(w.name, sizeof w.name, "INSTR-%05d", i % 700);
      w.qty = (i * 37) % 5000;
      w.price = 100.0 + (i % 97) * 0.25;
      w.time = TqTIME{2026, 12, 14, 12, static_cast<uint8_t>(i % 60), static_cast<uint8_t>(i % 60),
                      0, static_cast<uint16_t>(i % 1000)};
      TqBCDIIInit(&w.amount, TQBCDII_TYPE(18, 6));
      TqBCDIIGetFromInt64(&w.amount, 1234567 + i, 6);
      w.flags = static_cast<uint16_t>(i & 7);
      std::memset(w.tag, i & 0xFF, sizeof w.tag);
    }
    return out;
  }();
  return r;
}

// Field sink for readRecord that keeps no values. It adds each field's size plus its first byte to
// sum, which main-path code later passes to DoNotOptimize, so the reads cannot be optimized away.
struct Discard : IFieldTarget {
  uint64_t sum = 0;
  TqErr SetField(uint32_t, const void* value, size_t size) override {
    sum += size + static_cast<const uint8_t*>(value)[0];
    return 0;
  }
  // Null fields add nothing to sum.
  TqErr SetNull(uint32_t) override { return 0; }
};

// The raw body of one message, as the reference compresses it.
const std::vector<uint8_t>& rawBody() {
  // Built once from the same rows() and fields() as the codec path. The reference compresses this
  // body instead of rebuilding it.
  static const std::vector<uint8_t> body = [] {
    DataComposer c;
    c.beginTable(0);
    for (const Row& w : rows()) {
      const void* v[] = {&w.id, &w.rev, &w.act, w.name, &w.qty, &w.price, &w.time, &w.amount,
                         &w.flags, w.tag};
      size_t s[] = {8, 8, 8, sizeof w.name, 4, 8, sizeof w.time, sizeof w.amount, 2, 8};
      c.addRecord(fields(), v, s, nullptr, false);
    }
    return c.rawBody();
  }();
  return body;
}

// Each message goes through the full cycle: compose the records, finish with the chosen
// compression, parse the info block, decompress the body, then read every record back through both
// cursors.
void codec(benchmark::State& state, uint32_t method) {
  DataComposer composer;
  std::vector<uint8_t> info, rdi2, nulls, body, raw;
  Discard target;
  const auto& f = fields();
  for (auto _ : state) {
    for (int m = 0; m < kRecords / kPerMessage; ++m) {
      // Clears the previous message so each body holds exactly one table of 1000 records.
      composer.reset(false);
      composer.beginTable(0);
      for (const Row& w : rows()) {
        const void* v[] = {&w.id, &w.rev, &w.act, w.name, &w.qty, &w.price, &w.time, &w.amount,
                           &w.flags, w.tag};
        // Static, so the size array is set up once rather than on every record.
        static const size_t s[] = {8, 8, 8, sizeof(Row::name), 4, 8, sizeof(TqTIME),
                                   sizeof(TqBCDII), 2, 8};
        composer.addRecord(f, v, s, nullptr, false);
      }
      composer.endTable(false, 0);
      // The method argument selects the compression applied to the body. The info, null and body
      // buffers are filled here and reused by the steps below.
      composer.finish(0, method, &info, &rdi2, &nulls, &body);
      DataInfo parsed;
      parseDataInfo(info.data(), info.size(), 1, &parsed);
      // Uses the compression and uncompressed size recorded in the parsed header rather than the
      // method argument.
      decompressBody(body.data(), body.size(), parsed.head.compression, parsed.head.size, &raw);
      // The record cursor walks the decompressed body and the null cursor walks the separate null
      // stream. Both start at table 0's offsets.
      Cursor bc{raw.data(), raw.size(), parsed.entries[0].recordsOffset};
      Cursor nc{nulls.data(), nulls.size(), parsed.entries[0].nullOffset};
      for (uint32_t r = 0; r < parsed.entries[0].records; ++r) {
        RecordRead read;
        readRecord(f, false, &bc, &nc, &target, &read);
      }
    }
  }
  benchmark::DoNotOptimize(target.sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void compressorOnly(benchmark::State& state, uint32_t method) {
  const std::vector<uint8_t>& src = rawBody();
  // Sized as the LZO worst-case bound (n + n/16 + 64 + 3) plus snappy's maximum, so one buffer can
  // hold either codec's output.
  std::vector<uint8_t> packed(src.size() + src.size() / 16 + 64 + 3 +
                              snappy_max_compressed_length(src.size()));
  std::vector<uint8_t> back(src.size());
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  for (auto _ : state) {
    for (int m = 0; m < kRecords / kPerMessage; ++m) {
      if (method == kCompressionLZO) {
        // n and out go in as buffer capacities and come back as the compressed and decompressed
        // lengths.
        lzo_uint n = packed.size(), out = back.size();
        lzo1x_1_compress(src.data(), src.size(), packed.data(), &n, work.data());
        lzo1x_decompress_safe(packed.data(), n, back.data(), &out, nullptr);
      } else {
        size_t n = packed.size(), out = back.size();
        snappy_compress(reinterpret_cast<const char*>(src.data()), src.size(),
                        reinterpret_cast<char*>(packed.data()), &n);
        snappy_uncompress(reinterpret_cast<const char*>(packed.data()), n,
                          reinterpret_cast<char*>(back.data()), &out);
      }
      // Keeps the decompressed output live so each round trip is actually performed.
      benchmark::DoNotOptimize(back.data());
    }
  }
  // Counts the same 1M records as the codec path, so the item rates of the two paths compare
  // directly.
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_Codec_LZO(benchmark::State& state) { codec(state, kCompressionLZO); }
void BM_Codec_Snappy(benchmark::State& state) { codec(state, kCompressionSnappy); }
void BM_CompressorOnly_LZO(benchmark::State& state) { compressorOnly(state, kCompressionLZO); }
void BM_CompressorOnly_Snappy(benchmark::State& state) { compressorOnly(state, kCompressionSnappy); }
BENCHMARK(BM_Codec_LZO);
BENCHMARK(BM_CompressorOnly_LZO);
BENCHMARK(BM_Codec_Snappy);
BENCHMARK(BM_CompressorOnly_Snappy);

class SummaryReporter : public tqbench::BenchReporter {
 public:
  // The medians are times, so ref.median / ours.median equals our rate divided by the reference
  // rate. For example, 200 ms for the reference against 400 ms for our path gives 0.50.
  void printSummary() override {
    std::printf("\nwrite + read rate / compressor-only rate on the same bodies "
                "(target >= 0.5; medians, spread):\n");
    for (const char* m : {"LZO", "Snappy"}) {
      tqbench::Figure ours = time(std::string("BM_Codec_") + m);
      tqbench::Figure ref = time(std::string("BM_CompressorOnly_") + m);
      // A codec whose two results are not both available is left out of the summary.
      if (!ours.valid() || !ref.valid()) continue;
      std::printf("  %-7s %5.2f  (%.0f ns %s vs %.0f ns %s per record)\n", m,
                  ref.median / ours.median, ours.median / kRecords, spread(ours).c_str(),
                  ref.median / kRecords, spread(ref).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  // Runs with SummaryReporter, so printSummary appends the ratio lines after the benchmark
  // results.
  return tqbench::runBenchmarks(argc, argv, reporter, nullptr, 5);
}
