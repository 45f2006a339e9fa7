// Helpers of the ACL tests: composing into and parsing from a binary buffer.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "TqSysExt.h"

namespace acltest {

// The bytes an export composes.
template <class Save>
std::vector<uint8_t> composed(Save save, TqErr* rc = nullptr) {
  ITqSysComposer* c = nullptr;
  TqSysCreateBinaryComposer(&c);
  TqErr r = save(c);
  if (rc) *rc = r;
  else EXPECT_EQ(r, 0u);
  void* data = nullptr;
  size_t size = 0;
  TqSysComposeGetBuffer(c, &data);
  TqSysComposeGetSize(c, &size);
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  TqSysFreeComposer(c);
  return bytes;
}

// Runs read over a parser on bytes.
template <class Read>
TqErr parsed(const std::vector<uint8_t>& bytes, Read read) {
  ITqSysParser* p = nullptr;
  TqSysCreateBinaryParser(&p);
  TqSysInitParser(p, bytes.data(), bytes.size());
  TqErr rc = read(p);
  TqSysFreeParser(p);
  return rc;
}

using Content = std::map<std::string, std::set<std::string>>;

// Everything an ACL holds, through its enumeration and checks.
inline Content contentOf(TqACL* acl) {
  Content out;
  auto proc = [](const char* user, const char* right, void* ctx) -> TqErr {
    (*static_cast<Content*>(ctx))[user].insert(right);
    return 0;
  };
  EXPECT_EQ(TqACLEnumRights(acl, nullptr, nullptr, proc, &out), 0u);
  return out;
}

}  // namespace acltest
