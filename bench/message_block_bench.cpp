// Message blocks against plain copies of the same bytes: encode and decode of messages with a
// 100-byte, 2 KB and 1 MB body, an in-place field read and the Tq_SendId patch. The router
// handles every message this way, so the block code should cost little beyond the copy that
// decoding makes anyway. Target: encode + decode of the 2 KB message within 4x of copying its
// block twice.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TqSys.h"
#include "bench_report.h"

namespace {

// A typical routed message: addresses, category, type, ids, two custom fields and a body.
struct Sample {
  TqMessage* msg = nullptr;
  std::vector<uint8_t> block;
  // Fills the body with the byte pattern i*31 truncated to 8 bits (i = 9 gives 279, stored as 23),
  // builds the message, then sizes the block by asking the message for its block size before
  // saving into it.
  explicit Sample(size_t bodySize) {
    std::vector<uint8_t> body(bodySize);
    for (size_t i = 0; i < bodySize; ++i) body[i] = static_cast<uint8_t>(i * 31);
    TqMsgCreateMessage(&msg);
    TqMsgSetFieldStr(msg, "Tq_From", "NODE01.trader_gateway");
    TqMsgSetFieldStr(msg, "Tq_To", "NODE02.order_book");
    TqMsgSetFieldStr(msg, "Tq_Category", "Orders");
    TqMsgSetFieldINT32(msg, "Tq_Type", 17);
    TqMsgSetFieldUINT64(msg, "Tq_SendId", 123456789);
    TqMsgSetFieldUINT32(msg, "Tq_Flags", 1);
    TqMsgSetFieldUINT8(msg, "Tq_Priority", 5);
    TqMsgSetBody(msg, body.data(), body.size());
    size_t size = 0;
    TqMsgGetMessageBlockSize(msg, &size);
    block.resize(size);
    TqMsgSaveMessageToBlock(msg, block.data(), size);
  }
  // Frees the message that the constructor created; the block vector frees itself.
  ~Sample() { TqMsgFreeMessage(msg); }
};

// Keeps one Sample per body size for the whole process, so every benchmark of a size encodes,
// decodes, reads and patches the same message and block, and building it happens once, outside any
// timed loop.
Sample& sampleFor(int64_t bodySize) {
  static std::map<int64_t, Sample*> samples;
  // operator[] inserts a null pointer for a size not seen yet, which the next line turns into a
  // new Sample; the returned reference stays valid because the Sample lives on the heap and is
  // never removed from the map.
  Sample*& s = samples[bodySize];
  if (s == nullptr) s = new Sample(static_cast<size_t>(bodySize));
  return *s;
}

void BM_Encode(benchmark::State& state) {
  Sample& s = sampleFor(state.range(0));
  // Sized to the reference block, so each save in the loop writes into a buffer that already fits.
  std::vector<uint8_t> out(s.block.size());
  for (auto _ : state) {
    size_t size;
    // The size query stays inside the timed loop, so encode is timed as size plus save.
    TqMsgGetMessageBlockSize(s.msg, &size);
    TqMsgSaveMessageToBlock(s.msg, out.data(), out.size());
    // Both calls together keep the compiler from dropping the writes into out as unused.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts block bytes, the same unit as BM_Memcpy, so the two compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.block.size()));
}

void BM_Decode(benchmark::State& state) {
  Sample& s = sampleFor(state.range(0));
  for (auto _ : state) {
    TqMessage* m;
    // Each iteration allocates a message from the block and frees it, so both are part of the
    // decode time.
    TqMsgCreateMessageFromBlock(s.block.data(), s.block.size(), &m, nullptr);
    benchmark::DoNotOptimize(m);
    TqMsgFreeMessage(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.block.size()));
}

// Skips the size query and reports no bytes; the summary divides its time by BM_MemcpyTwice.
void BM_EncodeDecode(benchmark::State& state) {
  Sample& s = sampleFor(state.range(0));
  std::vector<uint8_t> out(s.block.size());
  for (auto _ : state) {
    TqMsgSaveMessageToBlock(s.msg, out.data(), out.size());
    TqMessage* m;
    TqMsgCreateMessageFromBlock(out.data(), out.size(), &m, nullptr);
    benchmark::DoNotOptimize(m);
    TqMsgFreeMessage(m);
  }
}

// The baseline: one copy of the block's bytes into a buffer that exists already.
void BM_Memcpy(benchmark::State& state) {
  Sample& s = sampleFor(state.range(0));
  std::vector<uint8_t> out(s.block.size());
  for (auto _ : state) {
    std::memcpy(out.data(), s.block.data(), s.block.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.block.size()));
}

void BM_MemcpyTwice(benchmark::State& state) {
  Sample& s = sampleFor(state.range(0));
  std::vector<uint8_t> a(s.block.size()), b(s.block.size());
  for (auto _ : state) {
    std::memcpy(a.data(), s.block.data(), s.block.size());
    // The barrier between the copies keeps the compiler from fusing them into one copy from the
    // source.
    benchmark::ClobberMemory();
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}

// What a router does per message: read Tq_To and a custom field in place, stamp a SendId.
void BM_ReadFieldInPlace(benchmark::State& state) {
  Sample& s = sampleFor(state.range(0));
  for (auto _ : state) {
    const void* to;
    const void* flags;
    size_t n;
    // Looks the fields up directly in the encoded block without building a message; n is
    // overwritten by the second call.
    TqMsgGetBinaryFieldFromBlock(s.block.data(), s.block.size(), "Tq_To", &to, &n);
    TqMsgGetBinaryFieldFromBlock(s.block.data(), s.block.size(), "Tq_Priority", &flags, &n);
    benchmark::DoNotOptimize(to);
    benchmark::DoNotOptimize(flags);
  }
}

void BM_PatchSendId(benchmark::State& state) {
  Sample& s = sampleFor(state.range(0));
  // Incremented before each stamp, so the first value written is 1 and each iteration writes a new
  // value into the shared block.
  uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    // Changes the cached block of this size in place; the block's buffer keeps its size.
    TqMsgSetStandartFieldToBlock(s.block.data(), s.block.size(), "Tq_SendId", &id, sizeof id);
    benchmark::ClobberMemory();
  }
}

// Body sizes in bytes: 100, 2048 and 1 << 20 = 1048576.
constexpr int64_t kSizes[] = {100, 2048, 1 << 20};

void registerAll() {
  for (int64_t size : kSizes) {
    for (auto [name, fn] : {std::pair{"BM_Encode", &BM_Encode}, {"BM_Decode", &BM_Decode},
                            {"BM_EncodeDecode", &BM_EncodeDecode}, {"BM_Memcpy", &BM_Memcpy},
                            {"BM_MemcpyTwice", &BM_MemcpyTwice},
                            {"BM_ReadFieldInPlace", &BM_ReadFieldInPlace},
                            {"BM_PatchSendId", &BM_PatchSendId}}) {
      // Arg appends "/size" to the name, giving "BM_Decode/2048", the key that get() rebuilds.
      benchmark::RegisterBenchmark(name, fn)->Arg(size);
    }
  }
}

class RatioReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\ntime / plain memcpy of the same block (same run)\n");
    std::printf("%10s %8s %8s %14s %12s %12s\n", "body", "encode", "decode", "enc+dec/2cpy",
                "read/cpy", "patch/cpy");
    for (int64_t size : kSizes) {
      double copy = get("BM_Memcpy", size), twice = get("BM_MemcpyTwice", size);
      // Drops a size when either copy median is missing or zero, which would make every ratio in
      // that row meaningless.
      if (copy <= 0 || twice <= 0) continue;
      std::printf("%10lld %8.2f %8.2f %14.2f %12.3f %12.3f\n", static_cast<long long>(size),
                  get("BM_Encode", size) / copy, get("BM_Decode", size) / copy,
                  get("BM_EncodeDecode", size) / twice, get("BM_ReadFieldInPlace", size) / copy,
                  get("BM_PatchSendId", size) / copy);
    }
    // With medians of 400 ns for encode+decode and 120 ns for two copies, the ratio is 3.33 and
    // the line prints "ok".
    double ratio2k = get("BM_EncodeDecode", 2048) / get("BM_MemcpyTwice", 2048);
    std::printf("encode + decode of 2 KB vs two copies: %.2fx (target: at most 4x) %s  (%s, %s)\n",
                ratio2k, ratio2k <= 4.0 ? "ok" : "OVER",
                spread(time("BM_EncodeDecode/2048")).c_str(),
                spread(time("BM_MemcpyTwice/2048")).c_str());
  }

 private:
  double get(const char* name, int64_t size) const {
    // Builds the same "name/size" key that registration produced and takes the median over
    // repetitions.
    return time(std::string(name) + "/" + std::to_string(size)).median;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Registers before running, since the runner only runs what is registered at that point.
  registerAll();
  RatioReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
