// The client's reader of fast-link messages 0x12001 over arbitrary bodies, with every getter of
// the view: every pointer handed out must lie inside the body, every text must end inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "repl/client/repl_llmsg.h"

namespace {

void inside(const uint8_t* body, size_t size, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  if (b < body || b + n > body + size) std::abort();
}

TqErr check(TQMQ_CONN_HANDLE, nm_TqReplClient::IReplLLMsg* view, void* user) {
  auto* range = static_cast<std::vector<uint8_t>*>(user);
  const uint8_t* body = range->data();
  size_t size = range->size();
  const char* text = nullptr;
  if (view->GetFrom(&text) == 0) inside(body, size, text, std::strlen(text) + 1);
  if (view->GetRedirectAddress(&text) == 0) inside(body, size, text, std::strlen(text) + 1);
  const uint8_t* chan = nullptr;
  if (view->GetChan(&chan) == 0) inside(body, size, chan, 16);
  uint32_t type = 0;
  view->GetType(&type);
  const void* data = nullptr;
  size_t n = 0;
  if (view->GetBody(&data, &n) == 0) inside(body, size, data, n);
  if (view->GetDataInfo(&data, &n) == 0) inside(body, size, data, n);
  if (view->GetRDI2(&data, &n) == 0) inside(body, size, data, n);
  if (view->GetNullFields(&data, &n) == 0) inside(body, size, data, n);
  if (!view->IsReplS2C() || view->IsNull()) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  nm_TqReplClient::handleFastLinkMessage(1, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                         &check, &bytes);
  return 0;
}
