// The compiled-ACL block (AclBlock). Integers little-endian; a text is u32 n (length + NUL),
// the text and its NUL (composer letter c).
//   offset 0   u32  version: 1
//   offset 4   u32  4, then ":-/" and its NUL (the signature, letter c3)
//   offset 12  u32  packing: 1 (LZO1X); any other value: the body follows at offset 16
//   offset 16  u32  body size
//   offset 20  u32  packed size
//   offset 24  u32  packed size again (length word of letter b), then the packed bytes: the
//                   body compressed with LZO1X-1, or the body itself when the packed size
//                   equals the body size (the writer stores it so when compression would not
//                   make it smaller)
// Body: u32 user count; per user in name order its name (c), u32 right count, the right names
// (c) in name order.
#include <cstring>
#include <memory>
#include <string_view>

#include "common/bytes.h"
#include "sysext/acl/acl.h"
#include "sysext/acl/lzo_codec.h"

namespace NS_TqACL {

namespace {

constexpr char kSignature[] = ":-/";
constexpr size_t kMaxName = 128;
// The largest body a reader unpacks. The body size is taken from the block before any byte of
// the body is seen, so it is bounded before memory is taken for it: 64 MiB holds an ACL of
// hundreds of thousands of users, far above what a node's table carries.
constexpr uint32_t kMaxBodySize = 64u << 20;

struct ComposerFree {
  void operator()(ITqSysComposer* c) const { TqSysFreeComposer(c); }
};
struct ParserFree {
  void operator()(ITqSysParser* p) const { TqSysFreeParser(p); }
};
struct AclRelease {
  void operator()(TqACL* acl) const { acl->Release(); }
};

TqErr composeBody(const TqACL& acl, ITqSysComposer* c) {
  if (TqErr rc = TqSysCompose(c, "u4", static_cast<uint32_t>(acl.users.size()))) return rc;
  for (const auto& [user, rights] : acl.users) {
    if (TqErr rc = TqSysCompose(c, "cu4", user.c_str(), static_cast<uint32_t>(rights.size())))
      return rc;
    for (const Name& right : rights)
      if (TqErr rc = TqSysCompose(c, "c", right.c_str())) return rc;
  }
  return 0;
}

TqErr parseBody(ITqSysParser* p, TqACL& acl) {
  uint32_t users = 0;
  if (TqErr rc = TqSysParse(p, "u4", &users)) return rc;
  char name[kMaxName + 1];
  for (uint32_t u = 0; u < users; ++u) {
    uint32_t count = 0;
    if (TqErr rc = TqSysParse(p, "c128u4", name, &count)) return rc;
    auto [it, added] = acl.users.try_emplace(Name(name));
    if (!added) return TQERR_ACL_BAD_BLOCK;
    for (uint32_t r = 0; r < count; ++r) {
      if (TqErr rc = TqSysParse(p, "c128", name)) return rc;
      if (!it->second.insert(Name(name)).second) return TQERR_ACL_BAD_BLOCK;
    }
  }
  return 0;
}

// The n raw bytes after a length word the caller already read, taken from the parser in
// fixed-size pieces: memory grows only with bytes that are really there, whatever n says.
TqErr parseRaw(ITqSysParser* p, uint32_t n, platform::AreaVector<uint8_t>* out) {
  uint64_t v[16];
  while (n >= sizeof v) {
    if (TqErr rc = TqSysParse(p, "u8u8u8u8u8u8u8u8u8u8u8u8u8u8u8u8", &v[0], &v[1], &v[2], &v[3],
                              &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                              &v[13], &v[14], &v[15]))
      return rc;
    size_t at = out->size();
    out->resize(at + sizeof v);
    for (int i = 0; i < 16; ++i) tq::storeLE64(out->data() + at + 8 * i, v[i]);
    n -= sizeof v;
  }
  for (; n > 0; --n) {
    uint8_t b = 0;
    if (TqErr rc = TqSysParse(p, "u1", &b)) return rc;
    out->push_back(b);
  }
  return 0;
}

}  // namespace

TqErr saveAclBlock(const TqACL& acl, ITqSysComposer* composer) {
  ITqSysComposer* raw = nullptr;
  TqSysCreateBinaryComposer(&raw);
  if (!raw) return TQERR_COMMON_NO_MEMORY;
  std::unique_ptr<ITqSysComposer, ComposerFree> body(raw);
  if (TqErr rc = composeBody(acl, body.get())) return rc;
  void* data = nullptr;
  size_t size = 0;
  TqSysComposeGetBuffer(body.get(), &data);
  TqSysComposeGetSize(body.get(), &size);
  auto* bytes = static_cast<const uint8_t*>(data);

  platform::AreaVector<uint8_t> packed;
  if (TqErr rc = lzoCompress(bytes, size, &packed)) return rc;
  // A packed size equal to the body size means "not compressed" to a reader, so a body that
  // does not shrink is stored as it is.
  const uint8_t* stored = packed.data();
  size_t storedSize = packed.size();
  if (storedSize >= size) {
    stored = bytes;
    storedSize = size;
  }
  return TqSysCompose(composer, "u4c3u4u4u4b", 1u, kSignature, 1u, static_cast<uint32_t>(size),
                      static_cast<uint32_t>(storedSize), stored, storedSize);
}

TqErr readAclBlock(ITqSysParser* parser, TqACL** out) {
  uint32_t version = 0;
  if (TqErr rc = TqSysParse(parser, "u4", &version)) return rc;
  if (version != 1) return TQERR_ACL_VERSION_MISMATCH;
  char signature[4] = {};
  if (TqErr rc = TqSysParse(parser, "c3", signature)) return rc;
  if (std::strcmp(signature, kSignature) != 0) return TQERR_ACL_BAD_SIGNATURE;
  uint32_t packing = 0;
  if (TqErr rc = TqSysParse(parser, "u4", &packing)) return rc;

  std::unique_ptr<TqACL, AclRelease> acl(new TqACL);
  if (packing != 1) {
    if (TqErr rc = parseBody(parser, *acl)) return rc;
    *out = acl.release();
    return 0;
  }

  uint32_t bodySize = 0, packedSize = 0, storedLength = 0;
  if (TqErr rc = TqSysParse(parser, "u4u4", &bodySize, &packedSize)) return rc;
  TQLOG_GATED0(TqLogInfoEx, "tqacl", "ACL blob compressed size %P; decompressed size %P;",
               static_cast<uint64_t>(packedSize), static_cast<uint64_t>(bodySize));
  // A body size beyond the bound, or a body claimed from no packed bytes at all, is refused
  // before anything is allocated for it.
  if (bodySize > kMaxBodySize || (packedSize == 0 && bodySize != 0)) return TQERR_ACL_BAD_BLOCK;
  if (TqErr rc = TqSysParse(parser, "u4", &storedLength)) return rc;
  // The bytes are taken only as far as the packed size read before them.
  if (storedLength != packedSize) return TQERR_MSG_BAD_PARSE_BLOCK;
  platform::AreaVector<uint8_t> packed;
  if (TqErr rc = parseRaw(parser, packedSize, &packed)) return rc;

  platform::AreaVector<uint8_t> body;
  if (bodySize == packedSize) {
    body = std::move(packed);
  } else {
    body.resize(bodySize);
    if (TqErr rc = lzoDecompress(packed.data(), packed.size(), body.data(), body.size()))
      return rc;
  }

  ITqSysParser* raw = nullptr;
  TqSysCreateBinaryParser(&raw);
  if (!raw) return TQERR_COMMON_NO_MEMORY;
  std::unique_ptr<ITqSysParser, ParserFree> bodyParser(raw);
  if (TqErr rc = TqSysInitParser(bodyParser.get(), body.data(), body.size())) return rc;
  if (TqErr rc = parseBody(bodyParser.get(), *acl)) return rc;
  *out = acl.release();
  return 0;
}

}  // namespace NS_TqACL
