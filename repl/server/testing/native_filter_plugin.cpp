// A native filter plug-in for the server library's tests, built twice: with the four channel
// functions (TEST_NATIVE_CHANNELS=1) and without. It counts every call in counters the test
// reads through NativeFilterTest_Counters (the test loads the same library, so it sees the
// same instance).
//   PassByVal: passes a record unless its field val starts with 'x'.
//   PassNone:  passes nothing.
//   Fail:      answers 1.
//   Scribble:  writes "scribbled" into the record's field val and passes it; the record it was
//              last handed is NativeFilterTest_LastRecord().
//   NativeFilter_Enumerate composes the record into the known channels of the node set with
//   NativeFilterTest_SetNode (none by default).
#include <cstring>
#include <set>
#include <string>

#include "TqReplServer.h"
#include "TqSys.h"

struct NativeFilterTestCounters {
  int init;
  int deinit;
  int calls;
  int addChannel;
  int deleteChannel;
  int changeACL;
  int enumerate;
  int channels;  // known now
  int failInit;  // set by the test: the next Init fails
};

namespace {
NativeFilterTestCounters counters;
std::set<IComposable*> known;
std::string chosenNode;
TqDBRecord* lastRecord = nullptr;
}  // namespace

extern "C" {

NativeFilterTestCounters* NativeFilterTest_Counters() { return &counters; }
void NativeFilterTest_SetNode(const char* node) { chosenNode = node ? node : ""; }

int32_t NativeFilter_Init() {
  if (counters.failInit) return 1;
  ++counters.init;
  return 0;
}

int32_t NativeFilter_Deinit() {
  ++counters.deinit;
  known.clear();
  counters.channels = 0;
  return 0;
}

int32_t PassByVal(TqDBRecord* record, TqACL*, const char*, int32_t* pass) {
  ++counters.calls;
  char val[64] = {0};
  size_t size = sizeof val;
  if (TqRecordGetField(record, "val", val, &size) != 0) return 1;
  *pass = val[0] != 'x';
  return 0;
}

int32_t PassNone(TqDBRecord*, TqACL*, const char*, int32_t* pass) {
  ++counters.calls;
  *pass = 0;
  return 0;
}

int32_t Fail(TqDBRecord*, TqACL*, const char*, int32_t*) {
  ++counters.calls;
  return 1;
}

TqDBRecord* NativeFilterTest_LastRecord() { return lastRecord; }

int32_t Scribble(TqDBRecord* record, TqACL*, const char*, int32_t* pass) {
  ++counters.calls;
  lastRecord = record;
  static const char kText[] = "scribbled";
  if (TqRecordSetField(record, "val", kText, sizeof kText) != 0) return 1;
  *pass = 1;
  return 0;
}

#if TEST_NATIVE_CHANNELS
void NativeFilter_AddChannel(IComposable* channel) {
  ++counters.addChannel;
  known.insert(channel);
  counters.channels = static_cast<int>(known.size());
}

void NativeFilter_DeleteChannel(IComposable* channel) {
  ++counters.deleteChannel;
  known.erase(channel);
  counters.channels = static_cast<int>(known.size());
}

void NativeFilter_ChangeACL(TqACL*) { ++counters.changeACL; }

void NativeFilter_Enumerate(TqDBRecord* record, uint32_t table, uint32_t) {
  ++counters.enumerate;
  for (IComposable* channel : known)
    if (chosenNode == channel->GetFrom()) channel->Compose(record, table);
}
#endif

}  // extern "C"
