/*
 * Keeps the resume state of a datastream: its scheme reference, flags, per-table revisions, life
 * number and server token. Also writes and reads that state as a self-checking blob. SetScheme and
 * RefreshRevisions fill the state. Write serializes it with the message composer and appends a
 * MurmurHash2 of every byte before. Read checks that hash before parsing and replaces the state
 * only after every field has been read. Two small holders free a compose buffer or a parsed scheme
 * on every early return.
 */
#include "repl/client/resume_blob.h"

#include <cstring>
#include <new>

#include "common/bytes.h"

namespace nm_TqReplClient {

namespace {

// Frees a compose buffer at scope end.
struct ComposeHold {
  ComposeBuffer buffer{};
  // The buffer is set up before any compose call. The destructor frees it on every return,
  // including one through a caught bad_alloc.
  ComposeHold() { TqMsgInitCompose(&buffer); }
  ~ComposeHold() { TqMsgFreeCompose(&buffer); }
};

// Owns a scheme until released.
struct SchemeHold {
  TqDBScheme* scheme = nullptr;
  ~SchemeHold() { TqSchemeFreeScheme(scheme); }
  // Hands the scheme to the caller, so the destructor frees nothing.
  TqDBScheme* release() {
    TqDBScheme* s = scheme;
    scheme = nullptr;
    return s;
  }
};

}  // namespace

uint32_t murmurHash2(const void* data, size_t size, uint32_t seed) {
  constexpr uint32_t m = 0x5BD1E995u;
  constexpr int r = 24;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The cast keeps only the low 32 bits of size for the starting value.
  uint32_t h = seed ^ static_cast<uint32_t>(size);
  while (size >= 4) {
    uint32_t k = tq::loadLE32(p);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    size -= 4;
  }
  // The 1 to 3 trailing bytes fall through so that all of them are XORed in, and the single
  // multiply happens in case 1. With 0 trailing bytes the final mixing follows directly.
  switch (size) {
    case 3:
      h ^= static_cast<uint32_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

void ResumeState::Reset() {
  // The scheme is freed and nulled first, so a second Reset or the destructor does not free it
  // again.
  TqSchemeFreeScheme(scheme);
  scheme = nullptr;
  flags = 0;
  lifeNum = 0;
  revisions.clear();
  token.clear();
}

TqErr ResumeState::SetScheme(TqDBScheme* newScheme) {
  if (!newScheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint32_t life = 0;
  // The life number and table count are read before the copy is made, so a failing scheme query
  // changes nothing.
  if (TqErr err = TqSchemeGetLifeNum(newScheme, &life)) return err;
  size_t tables = 0;
  if (TqErr err = TqSchemeGetTableCount(newScheme, &tables)) return err;
  TqDBScheme* copy = nullptr;
  if (TqErr err = TqDBMakeNewPtrScheme(newScheme, &copy)) return err;
  try {
    // resize keeps the revisions of tables still in range and fills new tables with 0. If it
    // fails, the copy is freed and the state is unchanged.
    revisions.resize(tables, 0);
  } catch (const std::bad_alloc&) {
    TqSchemeFreeScheme(copy);
    return TQERR_COMMON_NO_MEMORY;
  }
  // The old scheme is released only after every step that can fail has succeeded.
  TqSchemeFreeScheme(scheme);
  scheme = copy;
  lifeNum = life;
  return 0;
}

TqErr ResumeState::RefreshRevisions(IReplClientStorage* storage) {
  if (!scheme) return TQERR_COMMON_NOT_INITIALIZED;
  if (!storage) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t tables = 0;
  if (TqErr err = TqSchemeGetTableCount(scheme, &tables)) return err;
  const int64_t* revs = nullptr;
  uint64_t n = storage->GetRevisions(&revs);
  try {
    std::vector<int64_t> fresh(tables, 0);
    // At most the smaller of the two counts is copied. Example: 3 tables and 2 storage revisions
    // give {r0, r1, 0}; a null pointer gives all zeros.
    for (size_t i = 0; i < tables && revs && i < n; ++i) fresh[i] = revs[i];
    revisions.swap(fresh);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

TqErr ResumeState::Write(std::vector<uint8_t>* blob) const {
  if (!scheme) return TQERR_COMMON_NOT_INITIALIZED;
  size_t tables = 0;
  if (TqErr err = TqSchemeGetTableCount(scheme, &tables)) return err;
  // A reader takes the revision count from the scheme block, so writing any other count would make
  // the blob unreadable.
  if (tables != revisions.size()) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    std::vector<uint8_t> block(kSchemeBlockFirstTry);
    size_t size = block.size();
    TqErr err = TqSchemeSaveSchemeToBlock2(scheme, block.data(), &size, TQSCHEME_BLOCK_V5);
    // When the first 2048 bytes are too small, the call reports the size it needs in size; the
    // block is grown to that size and written again.
    if (err == TQERR_COMMON_BUFFER_TOO_SMALL) {
      block.resize(size);
      err = TqSchemeSaveSchemeToBlock2(scheme, block.data(), &size, TQSCHEME_BLOCK_V5);
    }
    if (err) return err;
    // Shrinking to the written size keeps the block's length prefix exact.
    block.resize(size);

    ComposeHold c;
    err = TqMsgCompose(&c.buffer, "u4", kResumeBlobVersion);
    if (err == 0) err = TqMsgCompose(&c.buffer, "bu4", block.data(), block.size(), flags);
    // One i64 per table, in table order. The count itself is not written.
    for (size_t i = 0; err == 0 && i < revisions.size(); ++i)
      err = TqMsgCompose(&c.buffer, "i8", revisions[i]);
    if (err == 0) err = TqMsgCompose(&c.buffer, "c", token.c_str());
    // The check value covers every byte composed so far and becomes the blob's last word.
    if (err == 0)
      err = TqMsgCompose(&c.buffer, "u4",
                         murmurHash2(c.buffer.data, c.buffer.length, kResumeBlobSeed));
    if (err) return err;
    // The caller's blob is replaced only after the whole compose has succeeded.
    blob->assign(c.buffer.data, c.buffer.data + c.buffer.length);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

TqErr ResumeState::Read(const void* blob, size_t size) {
  // A null or empty blob resets the state and succeeds.
  if (!blob || size == 0) {
    Reset();
    return 0;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(blob);
  // The check value first: a blob that is damaged anywhere is refused as a whole.
  if (size < 8) return TQERR_NOT_OK;
  // The last four bytes are the check value. body covers everything before it: the range the hash
  // covers and the only range the parser may read.
  size_t body = size - 4;
  if (murmurHash2(bytes, body, kResumeBlobSeed) != tq::loadLE32(bytes + body))
    return TQERR_NOT_OK;

  ParseState ps;
  // Limiting the parser to body stops the check word from being read as a field.
  TqMsgInitParse(&ps, bytes, body);
  uint32_t version = 0;
  if (TqErr err = TqMsgParseCopy(&ps, "u4", &version)) return err;
  if (version != 1 && version != 2) return TQERR_NOT_OK;
  const void* block = nullptr;
  size_t blockSize = 0;
  uint32_t newFlags = 0;
  if (TqErr err = TqMsgParseGetPointer(&ps, "bu4", &block, &blockSize, &newFlags)) return err;
  // A block pointer that is still null after parsing is treated as damage.
  if (!block) return TQERR_MSG_BAD_PARSE_BLOCK;
  // From here on, any failing return frees the parsed scheme.
  SchemeHold parsed;
  if (TqErr err = TqSchemeCreateSchemeFromBlock(block, blockSize, &parsed.scheme)) return err;
  size_t tables = 0;
  if (TqErr err = TqSchemeGetTableCount(parsed.scheme, &tables)) return err;
  // Each revision takes 8 bytes: a count the blob cannot hold is damage, not an allocation.
  if (tables > (body - ps.offset) / 8) return TQERR_MSG_BAD_PARSE_BLOCK;
  // Example: with 40 bytes left after the flags, a scheme of 6 tables is refused, because 40 / 8 =
  // 5, before any allocation.
  std::vector<int64_t> newRevisions;
  try {
    newRevisions.resize(tables);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  for (size_t i = 0; i < tables; ++i)
    if (TqErr err = TqMsgParseCopy(&ps, "i8", &newRevisions[i])) return err;
  const char* newToken = nullptr;
  // Only version 2 carries a token.
  if (version == 2) {
    if (TqErr err = TqMsgParseGetPointer(&ps, "c", &newToken)) return err;
  }
  // The fields must end exactly at the check value; extra bytes are refused even when the hash
  // matches.
  if (ps.offset != body) return TQERR_NOT_OK;
  uint32_t life = 0;
  if (TqErr err = TqSchemeGetLifeNum(parsed.scheme, &life)) return err;
  // The token is copied before the commit, so nothing after the commit can fail.
  std::string tokenText = newToken ? newToken : "";

  // Nothing before this line changes the state; these steps replace it as a whole.
  TqSchemeFreeScheme(scheme);
  scheme = parsed.release();
  flags = newFlags;
  revisions.swap(newRevisions);
  lifeNum = life;
  // A version-1 blob leaves the token as it was.
  if (version == 2) token.swap(tokenText);
  return 0;
}

}  // namespace nm_TqReplClient
