// The router's walk over a replication server's fast-link record and what it builds from it:
// the layout of an arbitrary record, the router address of every destination, the low-level
// body of each destination and the destination read back from that body. Every offset handed
// out must lie inside the record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/wire/fast_link_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NS_RouterReplica::FastLinkLayout layout;
  if (NS_RouterReplica::parseFastLinkRecord(data, size, &layout) != 0) return 0;
  if (layout.commonLength > size) std::abort();
  std::vector<uint8_t> body;
  for (const auto& group : layout.groups) {
    if (group.offset + group.length > size || group.toOffset + group.toLength > size) std::abort();
    std::string router;
    if (NS_RouterReplica::routerAddressOf(data + group.toOffset, group.toLength, 256, &router) != 0)
      continue;
    NS_RouterReplica::buildReplLLMsg(router, "N.app", data, layout.commonLength, group, &body);
    std::string destination;
    NS_RouterReplica::findReplLLMsgDestination(body.data(), body.size(), &destination);
  }
  return 0;
}
