// The datastream's resume blob: the replication client's resume data (opaque to the gate) behind
// a signature and its length, compressed with LZO1X-1. A client gets it as Base64 text (the
// datastream's `blob`) or as a file (`SaveBlob`) and hands it back to an open.
//
// Binary blob, little endian:
//
//   offset  size  field
//        0     9  signature: the ASCII letters "TQCG_BLOB", no terminator
//        9     4  u32 L: the length of the resume data before compression
//       13  rest  the L bytes compressed with LZO1X-1 (lzo1x_1_compress)
//
// Empty resume data gives an empty blob (no header at all). A blob is read only when L is at
// most 256 MiB and the compressed part unpacks to exactly L bytes.
//
// Text form: Base64 (A-Z a-z 0-9 + /, '=' padding) in lines of 19 groups (76 characters), each
// line followed by CR LF except that the CR LF written last is dropped; the last group, from the
// one or two bytes left over, follows directly. Read back, every character outside the alphabet
// is skipped (CR, LF, '=', blanks), a NUL where a group would begin ends the text, and a last
// group of 2 or 3 characters gives 1 or 2 bytes.
//
// File form: the binary blob as the whole file; an empty blob is an empty file.
//
// Every failure is logged in category "TqClientGate" and reported as the datastream's error
// (ITqDataStream), with the HRESULT returned. Any thread; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TqClientGate.h"

namespace tqcg {

// The largest resume data a blob may state, and the largest blob file read.
constexpr uint64_t kMaxBlobData = uint64_t(256) << 20;

// Packs resume data into a blob (empty for empty data). 0x80040008 for data of 4 GiB or more,
// 0x80040003 "Couldn't compress blob data" when LZO fails.
HRESULT packResumeData(const std::vector<uint8_t>& data, std::vector<uint8_t>* blob);
// Replaces a blob by the resume data it holds: 0x80040003 with "Wrong blob size", "Wrong
// SIGNATURE in blob" or "Couldn't decompress blob data"; the blob is unchanged on failure.
HRESULT unpackBlob(std::vector<uint8_t>* blob);

// The text form of a blob (empty for an empty blob).
std::string encodeBlobText(const uint8_t* blob, size_t size);
// The blob of a text; false only when the text would not fit a buffer as long as itself, which
// the layout rules out.
bool decodeBlobText(const char* text, size_t length, std::vector<uint8_t>* blob);

// The whole content of a blob file. A file that cannot be opened is logged (info) and counts as
// empty (S_OK); 0x80040003 when its size cannot be had or is above kMaxBlobData ("Wrong blob
// size"), or when it cannot be read whole.
HRESULT readBlobFile(const char* path, std::vector<uint8_t>* blob);
// Creates or truncates the file and writes the blob: 0x80040003 "Couldn't open file" or
// "Couldn't write blob to file".
HRESULT writeBlobFile(const char* path, const std::vector<uint8_t>& blob);

}  // namespace tqcg
