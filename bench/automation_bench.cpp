// Late binding against the vtable: IDispatch::Invoke through the object layer's member table
// (a property get, and a method of three arguments converted from VARIANTs) beside the same
// member called through its table slot; and an event raised to ten dispatch sinks through their
// Invoke beside ten direct slot calls of the same handler. The summary prints each ratio; the
// target is within 15x.
#include <array>
#include <cstdio>

#include "bench_report.h"
#include "platform/automation/object_layer.h"

namespace {

// IBench is the interface whose two members are timed both ways: by a direct call through the
// vtable slot and by IDispatch::Invoke. Base gives IDispatch as its parent type.
struct IBench : IDispatch {
  using Base = IDispatch;
  // The identifier that makeBench passes to createInstance when it asks for IBench.
  TQ_IID(0x6A11D0E2, 0x33B4, 0x4C0E, 0x8F, 0x21, 0x5B, 0x70, 0x0C, 0x9E, 0x12, 0x44);
  virtual HRESULT get_Count(LONG* out) = 0;
  virtual HRESULT Mix(LONG a, BSTR b, double c, LONG* out) = 0;
};
// The event interface that CSink implements. CBench's connection point raises its Changed method.
struct IBenchEvents : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x6A11D0E3, 0x33B4, 0x4C0E, 0x8F, 0x21, 0x5B, 0x70, 0x0C, 0x9E, 0x12, 0x44);
  virtual HRESULT Changed(LONG value) = 0;
};

}  // namespace

// The member table that DispatchImpl's Invoke reads. The leading numbers match the dispatch ids
// the benchmarks pass to Invoke: 1 for the Count property get and 2 for the Mix method.
template <>
struct tqauto::DispatchTraits<IBench> {
  static constexpr MemberDesc members[] = {
      member<&IBench::get_Count>(1, "Count", kPropGet, "pVal", "property Count", true),
      member<&IBench::Mix>(2, "Mix", kMethod, "a,b,c,out", "method Mix", true),
  };
  static const TypeDesc* typeDesc() { return nullptr; }
};
template <>
struct tqauto::DispatchTraits<IBenchEvents> {
  // Changed is listed under id 1, which is the id BM_Raise10_Dispatch passes to raiseInvoke.
  static constexpr MemberDesc members[] = {
      member<&IBenchEvents::Changed>(1, "Changed", kMethod, "value", "method Changed", false),
  };
  static const TypeDesc* typeDesc() { return nullptr; }
};

namespace {

using namespace tqauto;

// CBench implements IBench through DispatchImpl, so its Invoke works through the member table
// above. It is also a connection point container whose one point is events.
class CBench : public ObjectRoot<CBench, NoLock>,
               public DispatchImpl<IBench>,
               public ConnectionPointContainerImpl<CBench> {
 public:
  using Interfaces = InterfaceList<IBench, IConnectionPointContainer>;
  std::array<ConnectionPointBase*, 1> connectionPoints() { return {&events}; }
  // Each call increments count_ and returns the new value, so the first call gives 1 and the
  // second gives 2.
  HRESULT get_Count(LONG* out) override { return *out = ++count_, S_OK; }
  // Adds a, the length of the BSTR and c truncated toward zero. With the benchmarks' 7, "abc" and
  // 2.5 the result is 7 + 3 + 2 = 12.
  HRESULT Mix(LONG a, BSTR b, double c, LONG* out) override {
    *out = a + static_cast<LONG>(SysStringLen(b)) + static_cast<LONG>(c);
    return S_OK;
  }
  // Constructed with the owning container. BM_Raise10_Dispatch advises the sinks on this point.
  ConnectionPoint<IBenchEvents> events{this};

 private:
  LONG count_ = 0;
};

// CSink is an event sink that adds every value it receives to sum, whether Changed is reached by a
// direct call or through Invoke.
class CSink : public ObjectRoot<CSink, NoLock>, public DispatchImpl<IBenchEvents> {
 public:
  using Interfaces = InterfaceList<IBenchEvents>;
  HRESULT Changed(LONG value) override { return sum += value, S_OK; }
  LONG sum = 0;
};

// Creates a CBench through the object layer and asks for IBench. The ComPtr holds that reference
// for the whole benchmark.
ComPtr<IBench> makeBench() {
  ComPtr<IBench> b;
  createInstance<CBench>(nullptr, IBench::iid, b.putVoid());
  return b;
}

void BM_PropGet_Vtable(benchmark::State& state) {
  ComPtr<IBench> b = makeBench();
  IBench* itf = b.get();
  for (auto _ : state) {
    // Passing the pointer through DoNotOptimize on every pass stops the compiler from resolving or
    // hoisting the virtual call. Passing v afterwards keeps the result in use.
    benchmark::DoNotOptimize(itf);
    LONG v = 0;
    itf->get_Count(&v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PropGet_Vtable);

void BM_PropGet_Invoke(benchmark::State& state) {
  ComPtr<IBench> b = makeBench();
  // Zero arguments and no named arguments, which is what a property get takes.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  for (auto _ : state) {
    VARIANT result;
    b->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
}
BENCHMARK(BM_PropGet_Invoke);

void BM_Method3_Vtable(benchmark::State& state) {
  ComPtr<IBench> b = makeBench();
  IBench* itf = b.get();
  // The BSTR is allocated once, outside the timed loop, and freed after it.
  BSTR text = SysAllocString(u"abc");
  for (auto _ : state) {
    benchmark::DoNotOptimize(itf);
    LONG v = 0;
    itf->Mix(7, text, 2.5, &v);
    benchmark::DoNotOptimize(v);
  }
  SysFreeString(text);
}
BENCHMARK(BM_Method3_Vtable);

void BM_Method3_Invoke(benchmark::State& state) {
  ComPtr<IBench> b = makeBench();
  VARIANT args[3];  // last first, as a script host builds them
  for (VARIANT& v : args) VariantInit(&v);
  args[2].vt = VT_I4;
  args[2].lVal = 7;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(u"abc");
  args[0].vt = VT_R8;
  args[0].dblVal = 2.5;
  // Three positional arguments and no named ones. The loop reads the result back from result.lVal.
  DISPPARAMS dp{args, nullptr, 3, 0};
  for (auto _ : state) {
    VARIANT result;
    b->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
  // Of the three arguments only args[1] owns memory, the BSTR. The I4 and the R8 hold none.
  VariantClear(&args[1]);
}
BENCHMARK(BM_Method3_Invoke);

// The number of sinks in both raise benchmarks, the 10 in their names and in the summary.
constexpr int kSinks = 10;

// Creates kSinks CSink objects, each held by a ComPtr for the life of the benchmark.
struct Sinks {
  std::array<ComPtr<IBenchEvents>, kSinks> sinks;
  Sinks() {
    for (auto& s : sinks) createInstance<CSink>(nullptr, IBenchEvents::iid, s.putVoid());
  }
};

void BM_Raise10_Direct(benchmark::State& state) {
  Sinks s;
  for (auto _ : state) {
    // Ten direct slot calls per iteration, which is the same work the dispatch version routes
    // through Invoke.
    for (auto& sink : s.sinks) {
      IBenchEvents* itf = sink.get();
      benchmark::DoNotOptimize(itf);
      itf->Changed(1);
    }
  }
}
BENCHMARK(BM_Raise10_Direct);

void BM_Raise10_Dispatch(benchmark::State& state) {
  ComPtr<IBench> b = makeBench();
  // This downcast is valid because makeBench always creates a CBench. It gives access to the
  // events member.
  auto* obj = static_cast<CBench*>(b.get());
  Sinks s;
  for (auto& sink : s.sinks) {
    // The cookie is not kept, because nothing is unadvised.
    DWORD cookie;
    obj->events.Advise(sink.get(), &cookie);
  }
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = 1;
  // Each pass raises Changed with dispatch id 1 and one VT_I4 argument to the ten advised sinks.
  for (auto _ : state) benchmark::DoNotOptimize(obj->events.raiseInvoke(1, &arg, 1));
}
BENCHMARK(BM_Raise10_Dispatch);

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nLate-bound time / vtable time (target: within 15x; medians, spread):\n");
    // Each row holds the label, the late-bound benchmark's key and the direct benchmark's key.
    const char* pairs[][3] = {{"property get", "BM_PropGet_Invoke", "BM_PropGet_Vtable"},
                              {"method of 3 arguments", "BM_Method3_Invoke", "BM_Method3_Vtable"},
                              {"raise to 10 sinks", "BM_Raise10_Dispatch", "BM_Raise10_Direct"}};
    for (const auto& p : pairs) {
      tqbench::Figure late = time(p[1]), direct = time(p[2]);
      // A pair with a missing or errored side is left out.
      if (!late.valid() || !direct.valid()) continue;
      // For example, 120 ns late-bound against 10 ns direct gives 12x, which prints "ok". 160 ns
      // against 10 ns gives 16x, which prints "OVER".
      const double ratio = late.median / direct.median;
      std::printf("  %-22s %6.2fx %s (%.1f ns %s vs %.1f ns %s)\n", p[0], ratio, ratio <= 15 ? "ok" : "OVER",
                  late.median, spread(late).c_str(), direct.median, spread(direct).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
