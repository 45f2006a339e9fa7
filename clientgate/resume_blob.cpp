// The blob's format is drawn in resume_blob.h.
#include "clientgate/resume_blob.h"

#include <lzo/lzo1x.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "TqSys.h"
#include "clientgate/gate_conventions.h"
#include "clientgate/gate_holders.h"
#include "clientgate/gate_module.h"
#include "platform/file.h"

namespace tqcg {
namespace {

// Only blobSignatureLength() bytes are copied and compared, so the terminating NUL never enters a
// blob.
constexpr char kSignature[] = "TQCG_BLOB";

HRESULT report(const char* text, HRESULT hr) {
  return reportGateError(ids::CLSID_CTqDataStream, text, ITqDataStream::iid, hr);
}

// lzo_init runs once per process through the function-local static. If it fails, every later
// compress or decompress takes the LZO_E_ERROR path.
bool lzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

// Stores the value little endian: 70000 (0x11170) becomes 70 11 01 00.
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int alphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// The blob is cleared first, so every failure leaves it empty.
HRESULT packResumeData(const std::vector<uint8_t>& data, std::vector<uint8_t>* blob) {
  blob->clear();
  // The length has to fit the header's u32 field.
  if (data.size() >= 0xFFFFFFFFull)
    return reportGateErrorCode(ids::CLSID_CTqDataStream, TQERR_COMMON_BUFFER_TOO_LARGE, ITqDataStream::iid);
  if (data.empty()) return S_OK;
  const size_t header = blobHeaderLength();
  const size_t length = data.size();
  // nothrow turns a failed allocation into the NO_MEMORY report instead of an exception.
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[LZO1X_1_MEM_COMPRESS]);
  std::vector<uint8_t> out;
  try {
    // LZO1X-1's worst case for length bytes.
    out.resize(header + length + length / 16 + 64 + 3);
  } catch (const std::bad_alloc&) {
    out.clear();
  }
  if (!work || out.empty())
    return reportGateErrorCode(ids::CLSID_CTqDataStream, TQERR_COMMON_NO_MEMORY, ITqDataStream::iid);
  // The header is the signature followed by the uncompressed length at offset
  // blobSignatureLength().
  std::memcpy(out.data(), kSignature, blobSignatureLength());
  putU32(out.data() + blobSignatureLength(), static_cast<uint32_t>(length));
  lzo_uint packed = 0;
  // When LZO could not be initialised, this counts as a compression failure.
  const int result = lzoReady() ? lzo1x_1_compress(data.data(), length, out.data() + header, &packed, work.get())
                                : LZO_E_ERROR;
  if (result != LZO_E_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory,
                "Couldn't compress blob data; lzo_result '%d'", result);
    return report("Couldn't compress blob data", kConversionFailed);
  }
  // Trims the worst-case buffer: 200 bytes packing to 150 leave header + 150.
  out.resize(header + packed);
  *blob = std::move(out);
  return S_OK;
}

// Every failure returns before the final move, which is why the caller's blob is unchanged.
HRESULT unpackBlob(std::vector<uint8_t>* blob) {
  const size_t header = blobHeaderLength();
  const uint64_t size = blob->size();
  // The length is read only when a whole header is present, so a short blob is never read past its
  // end.
  const uint64_t stated = size >= header ? getU32(blob->data() + blobSignatureLength()) : 0;
  // The stated-length cap bounds the allocation below to kMaxBlobData before anything is
  // decompressed.
  if (size < header || size > 0xFFFFFFFFull || stated > kMaxBlobData) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory, "Wrong blob size; size %P", size);
    return report("Wrong blob size", kConversionFailed);
  }
  if (std::memcmp(blob->data(), kSignature, blobSignatureLength()) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory, "Wrong SIGNATURE in blob");
    return report("Wrong SIGNATURE in blob", kConversionFailed);
  }
  std::vector<uint8_t> data;
  try {
    // A failed allocation is reported as TQERR_COMMON_WRONG_ARGUMENTS.
    data.resize(stated);
  } catch (const std::bad_alloc&) {
    return reportGateErrorCode(ids::CLSID_CTqDataStream, TQERR_COMMON_WRONG_ARGUMENTS, ITqDataStream::iid);
  }
  // unpacked goes in as the room available and comes back as the count written. The safe
  // decompressor never writes beyond stated.
  lzo_uint unpacked = stated;
  const int result = lzoReady() ? lzo1x_decompress_safe(blob->data() + header, size - header, data.data(), &unpacked,
                                                        nullptr)
                                : LZO_E_ERROR;
  // Fewer bytes than stated is a damaged blob as well.
  if (result != LZO_E_OK || unpacked != stated) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory,
                "Couldn't decompress blob data; lzo_result '%d'", result);
    return report("Couldn't decompress blob data", kConversionFailed);
  }
  *blob = std::move(data);
  return S_OK;
}

// wholeChars counts the characters of the complete 3-byte groups, and lines counts the full
// 76-character lines. The loop runs lines + 1 times, and the last pass writes the remaining
// groups. For 58 bytes: wholeChars is 76 and lines is 1, so 19 groups, CR LF, then zero groups and
// a CR LF that is dropped, then one "xx==" group, 82 characters in all.
std::string encodeBlobText(const uint8_t* blob, size_t size) {
  std::string out;
  const size_t wholeChars = size / 3 * 4;
  const size_t lines = wholeChars / 76;
  out.reserve(wholeChars + (lines + 1) * 2 + 4);
  // Packs up to three bytes into 24 bits; missing bytes count as zero and their characters become
  // '='.
  auto group = [&](const uint8_t* p, size_t n) {
    const uint32_t v = uint32_t(p[0]) << 16 | (n > 1 ? uint32_t(p[1]) << 8 : 0) | (n > 2 ? p[2] : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  };
  const uint8_t* p = blob;
  bool wroteLineEnd = false;
  for (size_t line = 0; line <= lines; ++line) {
    const size_t groups = line == lines ? (wholeChars % 76) / 4 : 19;
    for (size_t g = 0; g < groups; ++g, p += 3) group(p, 3);
    out += "\r\n";
    wroteLineEnd = true;
  }
  // For an empty blob, the only CR LF is dropped here, leaving "". For 57 bytes, the earlier CR LF
  // stays, so the text ends with it.
  if (wroteLineEnd) out.resize(out.size() - 2);  // the CR LF written last
  if (size % 3) group(p, size % 3);
  return out;
}

// Each group gathers up to four alphabet characters, left-aligns their bits in 24, and emits
// bits/8 bytes: four characters give 3 bytes, three give 2, two give 1, and one gives none.
bool decodeBlobText(const char* text, size_t length, std::vector<uint8_t>* blob) {
  blob->clear();
  blob->reserve(length);
  const char* end = text + length;
  // A NUL is tested only at a group's start; inside a group it is skipped like any other
  // non-alphabet character.
  while (text < end && *text != '\0') {
    uint32_t value = 0;
    int bits = 0;
    for (int i = 0; i < 4 && text < end; ++text) {
      const int v = alphabetValue(*text);
      if (v < 0) continue;  // outside the alphabet: skipped
      value = value << 6 | static_cast<uint32_t>(v);
      bits += 6;
      ++i;
    }
    value <<= 24 - bits;
    for (int i = 0; i < bits / 8; ++i) blob->push_back(static_cast<uint8_t>(value >> (16 - 8 * i)));
  }
  // Four characters never give more than three bytes, so this holds for any input.
  return blob->size() <= length;
}

HRESULT readBlobFile(const char* path, std::vector<uint8_t>* blob) {
  blob->clear();
  FileHolder file(platform::fileOpenStream(path, "rb"));
  if (!file.get()) {
    // errno is saved before logging, which could change it. The same value fills both log slots.
    const int error = errno;
    TQLOG_GATED(TqLogInfoEx, kLogCategory, "Couldn't open file; errno '%d'; doserrno '%d'", error, error);
    return S_OK;
  }
  // The size comes from seeking to the end and reading the position.
  if (fseeko(file.get(), 0, SEEK_END) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory, "Coudln't get file size; file '%s'",
                path);
    return report("Coudln't get file size", kConversionFailed);
  }
  const off_t size = ftello(file.get());
  if (size < 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory, "Coudln't get file size; file '%s'",
                path);
    return report("Coudln't get file size", kConversionFailed);
  }
  if (size == 0) return S_OK;
  // The bound is checked before any memory is allocated.
  if (static_cast<uint64_t>(size) > kMaxBlobData) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory, "Wrong blob size; size %P",
                static_cast<uint64_t>(size));
    return report("Wrong blob size", kConversionFailed);
  }
  if (fseeko(file.get(), 0, SEEK_SET) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory,
                "Couldn't set to file begining; file '%s'", path);
    return report("Couldn't set to file begining", kConversionFailed);
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return reportGateErrorCode(ids::CLSID_CTqDataStream, TQERR_COMMON_NO_MEMORY, ITqDataStream::iid);
  }
  // A short read counts as a failure. The blob stays as cleared above.
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    const int error = errno;
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory,
                "Couldn't read blob data from file; file '%s'; doserrno %d; errno %d", path, error, error);
    return report("Couldn't read blob data from file", kConversionFailed);
  }
  *blob = std::move(bytes);
  return S_OK;
}

HRESULT writeBlobFile(const char* path, const std::vector<uint8_t>& blob) {
  // "wb" creates the file or truncates it.
  FileHolder file(platform::fileOpenStream(path, "wb"));
  if (!file.get()) {
    const int error = errno;
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory,
                "Couldn't open file; errno '%d'; doserrno '%d'", error, error);
    return report("Couldn't open file", kConversionFailed);
  }
  // An empty blob writes nothing and yields an empty file.
  bool ok = blob.empty() || std::fwrite(blob.data(), 1, blob.size(), file.get()) == blob.size();
  // The data is on its way only once the stream is flushed.
  FILE* f = file.release();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    const int error = errno;
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory,
                "Couldn't write blob to file; errno '%d'; doserrno '%d'", error, error);
    return report("Couldn't write blob to file", kConversionFailed);
  }
  return S_OK;
}

}  // namespace tqcg
