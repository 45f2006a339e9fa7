// The reader of the datastream resume blob over arbitrary bytes: it either refuses the bytes
// and leaves the state as it was (empty here), or takes them, and then what it took writes a
// blob that reads back to the same state.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "repl/client/resume_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nm_TqReplClient::ResumeState;
  ResumeState state;
  if (state.Read(data, size) != 0) {
    if (state.scheme || !state.revisions.empty() || !state.token.empty()) std::abort();
    return 0;
  }
  if (!state.scheme) return 0;
  std::vector<uint8_t> blob;
  if (state.Write(&blob) != 0) return 0;
  ResumeState back;
  if (back.Read(blob.data(), blob.size()) != 0) std::abort();
  if (back.flags != state.flags || back.revisions != state.revisions ||
      back.token != state.token || back.lifeNum != state.lifeNum)
    std::abort();
  return 0;
}
