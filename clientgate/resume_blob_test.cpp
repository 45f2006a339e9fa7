// The resume blob's forms, read back by tools outside the gate: liblzo2 called directly for the
// compressed part and base64(1) for the text.
#include "clientgate/resume_blob.h"

#include <gtest/gtest.h>

#include <lzo/lzo1x.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clientgate/testing/gate_testing.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using tqcgtest::text;
using namespace tqcg;

std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 5));
  return v;
}

std::string errorText() {
  tqauto::ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return "";
  BSTR d = nullptr;
  info->GetDescription(&d);
  std::string s = text(d);
  SysFreeString(d);
  return s;
}

// What base64(1) makes of a text once the CRs are gone.
std::vector<uint8_t> base64Tool(const tqtest::TempDir& dir, const std::string& encoded) {
  const std::string in = dir.write("in.txt", encoded);
  const std::string cmd = "tr -d '\\r' < '" + in + "' | base64 -d > '" + dir.file("out.bin") + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << encoded;
  const std::string out = tqtest::TempDir::read(dir.file("out.bin"));
  return std::vector<uint8_t>(out.begin(), out.end());
}

class ResumeBlobTest : public ::testing::Test {
 protected:
  tqtest::LogCapture log_;
  tqtest::TempDir dir_{"tqcgblob"};
};

TEST_F(ResumeBlobTest, TextLayoutAndBase64Tool) {
  struct Case {
    size_t size;
    size_t lineChars;    // characters before the first CR LF (the whole text when none)
    const char* ending;  // how the text ends
    size_t length;
  };
  for (const Case& c : {Case{57, 76, "\r\n", 78}, Case{58, 76, "==", 82}, Case{3, 4, nullptr, 4},
                        Case{114, 76, "\r\n", 156}, Case{1, 4, "==", 4}}) {
    const std::vector<uint8_t> blob = bytes(c.size);
    const std::string t = encodeBlobText(blob.data(), blob.size());
    EXPECT_EQ(t.size(), c.length) << c.size;
    EXPECT_EQ(t.find("\r\n"), c.lineChars == t.size() ? std::string::npos : c.lineChars) << c.size;
    if (c.ending) {
      EXPECT_EQ(t.substr(t.size() - 2), c.ending) << c.size;
    } else {
      EXPECT_EQ(t.find('\r'), std::string::npos) << c.size;
    }
    EXPECT_EQ(base64Tool(dir_, t), blob) << c.size;
    // Read back: as written, without CR LF, with blanks, without padding.
    std::string bare, blanks, unpadded;
    for (char ch : t) {
      if (ch != '\r' && ch != '\n') bare += ch;
      blanks += ch;
      blanks += ' ';
      if (ch != '=') unpadded += ch;
    }
    for (const std::string& form : {t, bare, blanks, unpadded}) {
      std::vector<uint8_t> decoded;
      ASSERT_TRUE(decodeBlobText(form.data(), form.size(), &decoded));
      EXPECT_EQ(decoded, blob) << c.size << " " << form;
    }
  }
  EXPECT_EQ(encodeBlobText(nullptr, 0), "");
  // A NUL where a group begins ends the text; a single character gives no byte.
  std::vector<uint8_t> decoded;
  const char withNul[] = "QUJD\0REVG";
  ASSERT_TRUE(decodeBlobText(withNul, sizeof withNul - 1, &decoded));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "ABC");
  ASSERT_TRUE(decodeBlobText("QUJDR", 5, &decoded));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "ABC");
}

TEST_F(ResumeBlobTest, PackedBlobUnpacksWithLzoAndBack) {
  for (size_t n : {size_t(1), size_t(200), size_t(70000)}) {
    const std::vector<uint8_t> data = bytes(n, 3);
    std::vector<uint8_t> blob;
    ASSERT_EQ(packResumeData(data, &blob), S_OK);
    ASSERT_GE(blob.size(), 13u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 9), "TQCG_BLOB");
    EXPECT_EQ(blob[9] | blob[10] << 8 | blob[11] << 16 | uint32_t(blob[12]) << 24, n);
    // liblzo2 itself reads the compressed part.
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    std::vector<uint8_t> out(n);
    lzo_uint outSize = n;
    ASSERT_EQ(lzo1x_decompress_safe(blob.data() + 13, blob.size() - 13, out.data(), &outSize, nullptr), LZO_E_OK);
    EXPECT_EQ(outSize, n);
    EXPECT_EQ(out, data);
    ASSERT_EQ(unpackBlob(&blob), S_OK);
    EXPECT_EQ(blob, data);
  }
  std::vector<uint8_t> empty;
  ASSERT_EQ(packResumeData({}, &empty), S_OK);
  EXPECT_TRUE(empty.empty());
}

TEST_F(ResumeBlobTest, DamagedBlobsAreRefusedAndLeftAlone) {
  std::vector<uint8_t> good;
  ASSERT_EQ(packResumeData(bytes(5000), &good), S_OK);
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    const char* text;
  };
  std::vector<uint8_t> shortBlob(good.begin(), good.begin() + 12);
  std::vector<uint8_t> badSignature = good;
  badSignature[0] ^= 1;
  std::vector<uint8_t> cut(good.begin(), good.end() - 5);
  std::vector<uint8_t> longer = good;  // states a byte more than it holds
  longer[9] += 1;
  std::vector<uint8_t> huge = good;  // states 256 MiB + 1
  huge[9] = 1, huge[10] = 0, huge[11] = 0, huge[12] = 0x10;
  for (Case c : std::vector<Case>{
           Case{"12 bytes", shortBlob, "Wrong blob size"}, Case{"signature", badSignature, "Wrong SIGNATURE in blob"},
           Case{"cut", cut, "Couldn't decompress blob data"}, Case{"longer", longer, "Couldn't decompress blob data"},
           Case{"huge", huge, "Wrong blob size"}}) {
    const std::vector<uint8_t> before = c.blob;
    EXPECT_EQ(unpackBlob(&c.blob), TQ_HR(0x80040003)) << c.name;
    EXPECT_EQ(errorText(), c.text) << c.name;
    EXPECT_EQ(c.blob, before) << c.name;
    EXPECT_TRUE(tqtest::LogCapture::anyHolds(c.text)) << c.name;
  }
}

TEST_F(ResumeBlobTest, FileForm) {
  std::vector<uint8_t> blob;
  ASSERT_EQ(packResumeData(bytes(3000), &blob), S_OK);
  const std::string path = dir_.file("blob.bin");
  ASSERT_EQ(writeBlobFile(path.c_str(), blob), S_OK);
  std::vector<uint8_t> read;
  ASSERT_EQ(readBlobFile(path.c_str(), &read), S_OK);
  EXPECT_EQ(read, blob);
  // Empty blob: empty file, read as empty.
  ASSERT_EQ(writeBlobFile(path.c_str(), {}), S_OK);
  EXPECT_EQ(tqtest::TempDir::read(path), "");
  ASSERT_EQ(readBlobFile(path.c_str(), &read), S_OK);
  EXPECT_TRUE(read.empty());
  // A missing file is empty; the open is only logged.
  read = blob;
  ASSERT_EQ(readBlobFile(dir_.file("none.bin").c_str(), &read), S_OK);
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(tqtest::LogCapture::anyHolds("Couldn't open file; errno '2'"));
  // A file above the bound is refused before it is read (a sparse file: no disk used).
  const std::string big = dir_.file("big.bin");
  ASSERT_EQ(writeBlobFile(big.c_str(), blob), S_OK);
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kMaxBlobData + 1)), 0);
  EXPECT_EQ(readBlobFile(big.c_str(), &read), TQ_HR(0x80040003));
  EXPECT_EQ(errorText(), "Wrong blob size");
  // A file that cannot be made.
  EXPECT_EQ(writeBlobFile(dir_.file("no/such/dir.bin").c_str(), blob), TQ_HR(0x80040003));
  EXPECT_EQ(errorText(), "Couldn't open file");
}

}  // namespace
