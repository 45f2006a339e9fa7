// The tests' own writer of fast-link records (the replication server's side), written from the
// field table of the record format (common/wire/fast_link_record.h), independent of its reader.
#pragma once

#include <cstdint>
#include <string>

namespace replicatest {

struct Rec {
  std::string bytes;

  Rec& raw16(uint16_t v) {
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  Rec& raw32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // A field with a length-prefixed value.
  Rec& var(uint16_t id, const std::string& value) {
    raw16(id).raw32(static_cast<uint32_t>(value.size()));
    bytes += value;
    return *this;
  }
  // Tq_To: the address with its NUL.
  Rec& to(const std::string& address) { return var(1, address + std::string(1, '\0')); }
  Rec& u32(uint16_t id, uint32_t v) { return raw16(id).raw32(v); }
  Rec& fixed(uint16_t id, const std::string& value) {
    raw16(id);
    bytes += value;
    return *this;
  }
  Rec& named(const std::string& name, const std::string& value) {
    raw16(0xFFFF).raw32(static_cast<uint32_t>(name.size()));
    bytes += name;
    raw32(static_cast<uint32_t>(value.size()));
    bytes += value;
    return *this;
  }
  Rec& end() { return raw16(0); }
};

}  // namespace replicatest
