#include "common/wire/fast_link_record.h"

#include <cstring>

#include "common/bytes.h"

namespace NS_RouterReplica {

namespace {

// Value sizes of the ids 1..13: 0 stands for "u32 length, then that many bytes".
constexpr uint32_t kFixedSize[14] = {0, 0, 4, 0, 16, 0, 0, 0, 0, 4, 4, 4, 4, 0};

// The size of the value at pos (after the id), or false when it cannot be measured within size.
// *inner receives the length word of a length-prefixed value (read once).
bool valueSize(uint16_t id, const uint8_t* p, size_t pos, size_t size, size_t* out,
               uint32_t* inner) {
  auto lengthPrefixed = [&](size_t at, size_t* n) {
    if (size - at < 4) return false;
    uint32_t len = tq::loadLE32(p + at);
    if (size - at - 4 < len) return false;
    *n = 4 + static_cast<size_t>(len);
    *inner = len;
    return true;
  };
  if (id == kFieldNamed) {
    size_t name = 0, value = 0;
    if (!lengthPrefixed(pos, &name) || !lengthPrefixed(pos + name, &value)) return false;
    *out = name + value;
    return true;
  }
  if (id == kFieldEnd || id > 13) return false;
  if (kFixedSize[id] == 0) return lengthPrefixed(pos, out);
  if (size - pos < kFixedSize[id]) return false;
  *out = kFixedSize[id];
  return true;
}

// Reads the field at *pos: its id (and for a length-prefixed value its length word), and on
// success *pos moves past it. False when the id or the value runs past size or cannot be
// measured; an end field has no value.
bool nextField(const uint8_t* p, size_t size, size_t* pos, uint16_t* id, uint32_t* inner) {
  if (size - *pos < 2) return false;
  *id = tq::loadLE16(p + *pos);
  if (*id == kFieldEnd) {
    *pos += 2;
    return true;
  }
  size_t n = 0;
  *inner = 0;
  if (!valueSize(*id, p, *pos + 2, size, &n, inner)) return false;
  *pos += 2 + n;
  return true;
}

}  // namespace

TqErr parseFastLinkRecord(const uint8_t* record, size_t size, FastLinkLayout* layout) {
  layout->commonLength = 0;
  layout->groups.clear();
  if (!record) return TQERR_MSG_BAD_PARSE_BLOCK;
  size_t pos = 0;
  FastLinkGroup* group = nullptr;
  for (;;) {
    size_t start = pos;
    uint16_t id = 0;
    uint32_t inner = 0;
    if (!nextField(record, size, &pos, &id, &inner)) return TQERR_MSG_BAD_PARSE_BLOCK;
    if (id == kFieldEnd || id == kFieldTo) {
      if (group) {
        group->length = start - group->offset;
      } else {
        layout->commonLength = start;
      }
    }
    if (id == kFieldEnd) return 0;
    if (id == kFieldTo) {
      layout->groups.push_back({start, 0, start + 2 + 4, inner});
      group = &layout->groups.back();
    }
  }
}

TqErr routerAddressOf(const uint8_t* value, size_t length, size_t limit, std::string* address) {
  const char* text = reinterpret_cast<const char*>(value);
  size_t textLength = value ? strnlen(text, length) : 0;
  const void* dot = textLength ? std::memchr(text, '.', textLength) : nullptr;
  if (!dot) return TQERR_MQ_INVALID_DESTINATION;
  size_t node = static_cast<size_t>(static_cast<const char*>(dot) - text);
  static constexpr char kSuffix[] = ".router";
  if (node + sizeof kSuffix > limit) return TQERR_MQ_INVALID_DESTINATION;
  address->assign(text, node);
  address->append(kSuffix);
  return 0;
}

void buildReplLLMsg(const std::string& routerAddress, const std::string& sender,
                    const uint8_t* record, size_t commonLength, const FastLinkGroup& group,
                    std::vector<uint8_t>* out) {
  const uint32_t l = static_cast<uint32_t>(routerAddress.size() + 1);
  out->resize(4 + l + sender.size() + 1 + commonLength + group.length);
  uint8_t* p = out->data();
  tq::storeLE32(p, l);
  p += 4;
  std::memcpy(p, routerAddress.c_str(), l);
  p += l;
  std::memcpy(p, sender.c_str(), sender.size() + 1);
  p += sender.size() + 1;
  std::memcpy(p, record, commonLength);
  p += commonLength;
  std::memcpy(p, record + group.offset, group.length);
}

TqErr findReplLLMsgDestination(const uint8_t* body, size_t size, std::string* destination) {
  if (!body || size < 4) return TQERR_MSG_BAD_PARSE_BLOCK;
  uint32_t l = tq::loadLE32(body);
  if (size - 4 < l) return TQERR_MSG_BAD_PARSE_BLOCK;
  size_t pos = 4 + static_cast<size_t>(l);
  const void* nul = std::memchr(body + pos, '\0', size - pos);
  if (!nul) return TQERR_MSG_BAD_PARSE_BLOCK;
  pos = static_cast<size_t>(static_cast<const uint8_t*>(nul) - body) + 1;
  while (pos < size) {
    size_t start = pos;
    uint16_t id = 0;
    uint32_t n = 0;
    if (!nextField(body, size, &pos, &id, &n) || id == kFieldEnd) break;
    if (id == kFieldTo) {
      const char* value = reinterpret_cast<const char*>(body + start + 2 + 4);
      destination->assign(value, strnlen(value, n));
      return 0;
    }
  }
  return TQERR_MSG_BAD_PARSE_BLOCK;
}

}  // namespace NS_RouterReplica
