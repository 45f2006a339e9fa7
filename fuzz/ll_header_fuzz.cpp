// Low-level header checks over arbitrary bytes: the TCP header check, the local-queue packet
// check and the operation-result reader.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/mq/ll_msg.h"

using namespace NS_TqSys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  LLMsgHeader header;
  if (size >= kLLHeaderSize) {
    loadLLMsgHeader(bytes.data(), &header);
    TqErr e = checkLLMsgHeaderMQ(header);
    if (e == TQERR_OK && (header.sign != kLLSign || header.size > kLLMaxBodySize)) std::abort();
  }
  if (checkLLPacket(bytes.empty() ? nullptr : bytes.data(), size, &header) == TQERR_OK) {
    if (header.size != size - kLLHeaderSize) std::abort();
    LLOperResult result;
    if (parseLLOperResult(bytes.data() + kLLHeaderSize, header.size, &result) &&
        result.data != nullptr && result.data + result.dataSize != bytes.data() + size)
      std::abort();
  }
  return 0;
}
