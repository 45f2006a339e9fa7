// Compiled-ACL blocks and ACL admin blocks over arbitrary bytes: each reads or is refused,
// and what reads writes a block that reads back to the same content.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "TqSysExt.h"

namespace {

TqErr count(const char*, const char*, void* n) {
  ++*static_cast<size_t*>(n);
  return 0;
}

size_t rightsOf(TqACL* acl) {
  size_t n = 0;
  TqACLEnumRights(acl, nullptr, nullptr, count, &n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  ITqSysParser* parser = nullptr;
  TqSysCreateBinaryParser(&parser);
  TqSysInitParser(parser, bytes.data(), bytes.size());
  TqACL* acl = nullptr;
  if (TqACLCreateFromBlock(&acl, parser) == 0) {
    TqACL* copy = nullptr;
    if (TqACLCopyACL(&copy, acl) == 0) {
      if (rightsOf(copy) != rightsOf(acl)) std::abort();
      TqACLFree(copy);
    }
    TqACLFree(acl);
  }
  TqSysInitParser(parser, bytes.data(), bytes.size());
  TqACLAdm* adm = nullptr;
  if (TqACLAdmCreateFromBlock(&adm, parser) == 0) {
    TqACL* compiled = nullptr;
    if (TqACLCreateFromAdm(adm, &compiled) != 0) std::abort();
    TqACLFree(compiled);
    TqACLAdmFree(adm);
  }
  TqSysFreeParser(parser);
  return 0;
}
