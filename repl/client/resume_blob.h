// The resume state of a datastream (ReplResumeState) and its self-checking blob, which the
// program keeps (TqReplGetResumeData, TqReplOpenDatastreamEx) and the DB storage keeps in a
// name/value table (state_blob_db.cpp).
//
// Blob, little endian, written with the message composer:
//
//   offset          size  content
//   0               4     u32 version: 2 (a reader also takes 1)
//   4               4     u32 L: length of the scheme block
//   8               L     the client scheme as a scheme block of version 5
//                         (TqSchemeSaveSchemeToBlock2 with TQSCHEME_BLOCK_V5)
//   8 + L           4     u32 flags (ResumeState::kServerScheme, kStorageInvalid)
//   12 + L          8 T   one i64 revision per table of the scheme, in table order (T is not
//                         stored: the reader takes it from the scheme block)
//   12 + L + 8 T    4     u32 K: length of the server token with its NUL (version 2 only)
//   16 + L + 8 T    K     the token and its NUL (version 2 only)
//   end - 4         4     u32 check value: MurmurHash2 (32-bit) with seed 0xE5C9CFAC over all
//                         bytes before it
//
// The check value only detects damage. A reader checks it over the whole blob before it parses
// anything, so that a changed byte anywhere answers 21 (NOT_OK!) and never reaches the scheme
// reader; the parsed fields must then end exactly at the check value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TqReplClient.h"

namespace nm_TqReplClient {

constexpr uint32_t kResumeBlobVersion = 2;
constexpr uint32_t kResumeBlobSeed = 0xE5C9CFACu;
// The first attempt's size for the scheme block; a larger block is written again at its size.
constexpr size_t kSchemeBlockFirstTry = 2048;
// The first attempt's buffer when a persistent storage's state is read.
constexpr size_t kStateReadFirstTry = 65536;

// The published 32-bit MurmurHash2 (multiplier 0x5BD1E995, shift 24; 4-byte blocks read little
// endian; the 1 to 3 trailing bytes mixed in before the final avalanche).
uint32_t murmurHash2(const void* data, size_t size, uint32_t seed);

// What a datastream needs to resume: the scheme it used, one revision per table (the next
// revision the storage expects), flags and the server token.
struct ResumeState {
  static constexpr uint32_t kServerScheme = 0x1;   // the client scheme is the server's
  static constexpr uint32_t kStorageInvalid = 0x2; // stored rows may not be kept
  TqDBScheme* scheme = nullptr;  // owned reference
  uint32_t flags = 0;
  std::vector<int64_t> revisions;
  uint32_t lifeNum = 0;
  std::string token;

  ResumeState() = default;
  ~ResumeState() { Reset(); }
  ResumeState(const ResumeState&) = delete;
  ResumeState& operator=(const ResumeState&) = delete;

  // Frees the scheme and empties everything.
  void Reset();
  // A new reference on the scheme replaces the old one; the revisions are sized to its table
  // count (new entries 0). 2 for a null scheme; a failure changes nothing.
  TqErr SetScheme(TqDBScheme* newScheme);
  // The storage's revisions, sized to the scheme's table count. 24 without a scheme, 2 without a
  // storage.
  TqErr RefreshRevisions(IReplClientStorage* storage);
  // The blob. 2 when the revisions do not match the scheme's table count; 24 without a scheme.
  TqErr Write(std::vector<uint8_t>* blob) const;
  // Replaces the state from a blob; a null blob or size 0 resets it. 21 for a damaged blob or an
  // unknown version, the parser's and the scheme reader's codes otherwise; on any failure the
  // state is unchanged. A version-1 blob leaves the token as it was.
  TqErr Read(const void* blob, size_t size);
};

}  // namespace nm_TqReplClient
