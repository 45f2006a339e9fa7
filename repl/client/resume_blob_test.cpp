// The resume state blob: its layout and check value against an independent Python reading of
// the format, its refusal of damaged blobs, and resuming a callback datastream from it.
#include "repl/client/resume_blob.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "repl/client/library.h"
#include "repl/client/testing/in_process_server.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace nm_TqReplClient {
namespace {

using tqrepltest::InProcessServer;
using Bytes = std::vector<uint8_t>;

// MurmurHash2 as published, and the blob's layout read from its words: what a program outside
// this library would compute. "check FILE" prints whether the file's last word is the hash of
// the rest and its version; "v1 FILE TABLES OUT" writes the version-1 form of a version-2 blob.
const char kPython[] = R"PY(
import struct, sys
def murmur2(data, seed):
    m = 0x5BD1E995
    h = (seed ^ len(data)) & 0xFFFFFFFF
    n = len(data) // 4
    for i in range(n):
        k = struct.unpack_from('<I', data, 4 * i)[0]
        k = (k * m) & 0xFFFFFFFF
        k ^= k >> 24
        k = (k * m) & 0xFFFFFFFF
        h = (h * m) & 0xFFFFFFFF
        h ^= k
    tail = data[4 * n:]
    if len(tail) == 3: h ^= tail[2] << 16
    if len(tail) >= 2: h ^= tail[1] << 8
    if len(tail) >= 1:
        h ^= tail[0]
        h = (h * m) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * m) & 0xFFFFFFFF
    h ^= h >> 15
    return h
SEED = 0xE5C9CFAC
blob = open(sys.argv[2], 'rb').read()
if sys.argv[1] == 'check':
    ok = murmur2(blob[:-4], SEED) == struct.unpack_from('<I', blob, len(blob) - 4)[0]
    print('%s %s' % (blob[:4].hex(), 'ok' if ok else 'bad'))
else:
    tables = int(sys.argv[3])
    L = struct.unpack_from('<I', blob, 4)[0]
    head = struct.pack('<I', 1) + blob[4:8 + L + 4 + 8 * tables]
    open(sys.argv[4], 'wb').write(head + struct.pack('<I', murmur2(head, SEED)))
)PY";

// Scheme S has tables T1 and T2, in that order, which is also the order of the blob's revisions,
// plus life number 3.
const SchemeTextPair kSchemeS[] = {{"table", "T1"}, {"table", "T2"}, {"lifenumber", "3"},
                                   {nullptr, nullptr}};
// Table T1: id, rev, act and a 20-character name, with unique indexes on id and on rev.
const SchemeTextPair kTableT1[] = {{"field", "id,i8"},      {"field", "rev,i8"},
                                   {"field", "act,i8"},     {"field", "name,c20"},
                                   {"index", "pk,unique,id"}, {"index", "rv,unique,rev"},
                                   {nullptr, nullptr}};
const SchemeTextPair kTableT2[] = {{"field", "id,i8"},  {"field", "rev,i8"},
                                   {"field", "act,i8"}, {"index", "pk2,unique,id"},
                                   {"index", "rv2,unique,rev"}, {nullptr, nullptr}};
// A null pair ends the section list, as it ends each pair list above.
const SchemeTextSection kSections[] = {{"dbscheme:S", kSchemeS},
                                       {"table:S:T1", kTableT1},
                                       {"table:S:T2", kTableT2},
                                       {nullptr, nullptr}};

TqDBScheme* makeScheme() {
  TqDBScheme* s = nullptr;
  const SchemeTextSection* first = kSections;
  EXPECT_EQ(TqSchemeCreateSchemeFromStruct(&s, &first, "S"), 0u);
  return s;
}

// Callbacks that accept every row and event and do nothing.
TqErr ignore(TqDBRecord*, size_t, TqMessage*, void*) { return 0; }
TqErr ignoreVA(uint32_t, void*, ...) { return 0; }

class ResumeBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library must be started before a datastream is created.
    ASSERT_EQ(TqReplStartup(), 0u);
    scheme_ = makeScheme();
    ASSERT_NE(scheme_, nullptr);
    ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
    script_ = dir_.write("blob.py", kPython);
  }
  void TearDown() override {
    // The stream is freed before the server and the library, the reverse of the order in which
    // they were set up.
    TqReplFreeDatastream(stream_);
    server_.reset();
    TqSchemeFreeScheme(scheme_);
    TqReplCleanup();
  }
  InProcessServer& server() {
    // The server is created on first use with the test scheme and the library's protocol version.
    if (!server_) server_ = std::make_unique<InProcessServer>(scheme_, protocolVersion(nullptr));
    return *server_;
  }
  // A stream that went online over rows up to revision 20 of T1 and was closed: it keeps its
  // resume state.
  Bytes onlineThenClosed() {
    server().server().token = "tok-1";
    // Two rows in table 0 at revisions 10 and 20, so the blob should hold 21 as the next revision
    // for T1.
    server().server().addRows(0, {tqrepltest::row(1, 10, {tqrepltest::text("a", 20)}),
                                  tqrepltest::row(2, 20, {tqrepltest::text("b", 20)})});
    EXPECT_EQ(TqReplOpenDatastream(stream_, InProcessServer::kConn, "Svc", TQREPL_OPEN_ONLINE,
                                   &ignore, nullptr, nullptr, nullptr, 0),
              0u);
    // Each pump delivers the messages waiting on both sides: first the open reaches the online
    // state, then the close completes.
    server().pump();
    EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
    server().pump();
    return blobOf(stream_);
  }
  static Bytes blobOf(TqReplStream* s) {
    size_t size = 0;
    // A null buffer asks only for the size. A buffer one byte short must be refused, and the exact
    // size then succeeds.
    EXPECT_EQ(TqReplGetResumeData(s, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
    Bytes blob(size);
    size_t small = size - 1;
    EXPECT_EQ(TqReplGetResumeData(s, blob.data(), &small), TQERR_COMMON_BUFFER_TOO_SMALL);
    EXPECT_EQ(TqReplGetResumeData(s, blob.data(), &size), 0u);
    return blob;
  }
  std::string python(const std::string& args) {
    // stderr is merged into the output, so a script error shows up in the compared text.
    return tqtest::commandOutput("python3 '" + script_ + "' " + args + " 2>&1");
  }
  std::string writeFile(const std::string& name, const Bytes& bytes) {
    std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Opening with TQREPL_RESUME_SCHEME needs a blob; an empty one answers wrong arguments, as the
  // damage test checks.
  TqErr openEx(TqReplStream* s, const Bytes& blob, TqDBScheme* scheme = TQREPL_RESUME_SCHEME) {
    // Makes sure the server exists before the stream connects.
    server();
    return TqReplOpenDatastreamEx(s, InProcessServer::kConn, "Svc", TQREPL_OPEN_ONLINE, &ignore,
                                  nullptr, scheme, blob.empty() ? nullptr : blob.data(),
                                  blob.size());
  }

  tqtest::TempDir dir_{"tqreplblob"};
  std::string script_;
  TqDBScheme* scheme_ = nullptr;
  TqReplStream* stream_ = nullptr;
  std::unique_ptr<InProcessServer> server_;
};

TEST_F(ResumeBlobTest, BlobIsVersion2AndEndsWithTheMurmurHash2OfTheRest) {
  Bytes blob = onlineThenClosed();
  ASSERT_GT(blob.size(), 16u);
  // The Python reading checks the version bytes and the hash independently of murmurHash2 here.
  EXPECT_EQ(python("check '" + writeFile("b2", blob) + "'"), "02000000 ok");
  // The revisions and the token close the blob: T1 next 21, T2 0, "tok-1".
  size_t tail = blob.size() - 4 - 6 - 4 - 16;
  EXPECT_EQ(static_cast<int64_t>(tq::loadLE64(&blob[tail])), 21);
  EXPECT_EQ(static_cast<int64_t>(tq::loadLE64(&blob[tail + 8])), 0);
  EXPECT_EQ(tq::loadLE32(&blob[tail + 16]), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&blob[tail + 20])), "tok-1");
}

TEST_F(ResumeBlobTest, ReopeningFromTheBlobAsksFromItsRevisions) {
  Bytes blob = onlineThenClosed();
  TqReplStream* other = nullptr;
  ASSERT_EQ(TqReplCreateDatastream(&other), 0u);
  ASSERT_EQ(openEx(other, blob), 0u);
  server().pump();
  int32_t state = 0;
  EXPECT_EQ(TqReplGetDatastreamState(other, &state), 0u);
  EXPECT_EQ(state, TQREPL_STATE_ONLINE);
  // The reopened stream asks the server for rows from the blob's revisions, not from zero.
  EXPECT_EQ(server().server().lastRevisions, (std::vector<int64_t>{21, 0}));
  TqReplFreeDatastream(other);

  // The variadic callback resumes alike.
  ASSERT_EQ(TqReplCreateDatastream(&other), 0u);
  ASSERT_EQ(TqReplOpenDatastreamVAEx(other, InProcessServer::kConn, "Svc", TQREPL_OPEN_ONLINE,
                                     &ignoreVA, nullptr, TQREPL_RESUME_SCHEME, blob.data(),
                                     blob.size()),
            0u);
  server().pump();
  EXPECT_EQ(TqReplGetDatastreamState(other, &state), 0u);
  EXPECT_EQ(state, TQREPL_STATE_ONLINE);
  EXPECT_EQ(server().server().lastRevisions, (std::vector<int64_t>{21, 0}));
  // Opening with TQREPL_RESUME_SCHEME and no blob answers wrong arguments.
  EXPECT_EQ(TqReplOpenDatastreamVAEx(other, InProcessServer::kConn, "Svc", 0, &ignoreVA, nullptr,
                                     TQREPL_RESUME_SCHEME, nullptr, 0),
            TQERR_COMMON_WRONG_ARGUMENTS);
  TqReplFreeDatastream(other);
}

TEST_F(ResumeBlobTest, DamagedOrUnknownBlobsAreRefusedAndTheStateKept) {
  Bytes blob = onlineThenClosed();
  // Every changed byte, the check value's included.
  for (size_t i = 0; i < blob.size(); ++i) {
    Bytes bad = blob;
    // Because the hash is checked before any parsing, a changed byte at any position answers
    // NOT_OK, including a byte of the check value itself.
    bad[i] ^= 0x5A;
    // ASSERT stops at the first position that fails and names it.
    ASSERT_EQ(openEx(stream_, bad), TQERR_NOT_OK) << "byte " << i;
  }
  // Truncated anywhere.
  for (size_t n : {size_t{1}, size_t{7}, blob.size() / 2, blob.size() - 1})
    EXPECT_EQ(openEx(stream_, Bytes(blob.begin(), blob.begin() + n)), TQERR_NOT_OK) << n;
  // Version 3 with a valid check value.
  Bytes v3 = blob;
  // Version 3 gets a recomputed check value, so it passes the hash and is refused only for its
  // version.
  tq::storeLE32(v3.data(), 3);
  tq::storeLE32(&v3[v3.size() - 4], murmurHash2(v3.data(), v3.size() - 4, kResumeBlobSeed));
  EXPECT_EQ(openEx(stream_, v3), TQERR_NOT_OK);
  // After every refusal the stream is still closed and gives back the same blob, so no failed read
  // changed its state.
  int32_t state = -1;
  EXPECT_EQ(TqReplGetDatastreamState(stream_, &state), 0u);
  EXPECT_EQ(state, TQREPL_STATE_CLOSED);
  EXPECT_EQ(blobOf(stream_), blob);
  // No blob at all cannot resume.
  EXPECT_EQ(openEx(stream_, Bytes()), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(ResumeBlobTest, Version1BlobIsReadWithoutAToken) {
  Bytes blob = onlineThenClosed();
  std::string v1File = dir_.file("b1");
  // The script drops the token's length word and the token, 4 + 6 = 10 bytes, and writes version 1
  // with a new check value.
  ASSERT_EQ(python("v1 '" + writeFile("b2", blob) + "' 2 '" + v1File + "'"), "");
  std::string text = tqtest::TempDir::read(v1File);
  Bytes v1(text.begin(), text.end());
  ASSERT_EQ(v1.size(), blob.size() - 10);

  TqReplStream* fresh = nullptr;
  ASSERT_EQ(TqReplCreateDatastream(&fresh), 0u);
  ASSERT_EQ(openEx(fresh, v1), 0u);
  Bytes again = blobOf(fresh);
  // The same state written as version 2 with an empty token.
  ASSERT_EQ(again.size(), blob.size() - 5);
  // Everything after the version word and before the token part must be the same: again ends with
  // 4 + 1 + 4 = 9 such bytes, blob with 4 + 6 + 4 = 14.
  EXPECT_EQ(Bytes(again.begin() + 4, again.end() - 9), Bytes(blob.begin() + 4, blob.end() - 14));
  EXPECT_EQ(tq::loadLE32(&again[again.size() - 9]), 1u);
  EXPECT_EQ(again[again.size() - 5], 0);
  TqReplFreeDatastream(fresh);
}

TEST_F(ResumeBlobTest, NoSchemeMeansNoState) {
  size_t size = 99;
  // A fresh stream has no scheme, so its resume data has size 0.
  EXPECT_EQ(TqReplGetResumeData(stream_, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 0u);
  uint8_t buffer[8];
  size = sizeof buffer;
  EXPECT_EQ(TqReplGetResumeData(stream_, buffer, &size), 0u);
  EXPECT_EQ(size, 0u);
  // A null size pointer or a null stream is refused.
  EXPECT_EQ(TqReplGetResumeData(stream_, buffer, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqReplGetResumeData(nullptr, buffer, &size), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(ResumeBlobTest, LargeSchemeBlockIsWrittenAtItsOwnSize) {
  // One table with enough long-named fields for a block far beyond the first 2048 bytes.
  std::vector<std::string> lines = {"id,i8", "rev,i8", "act,i8"};
  // Sixty 40-character fields with long names make the scheme block larger than the first
  // 2048-byte try, so Write must take its retry path.
  for (int i = 0; i < 60; ++i) lines.push_back("a_rather_long_field_name_number_" + std::to_string(i) + ",c40");
  std::vector<SchemeTextPair> table;
  // The pairs keep c_str pointers into lines, which is not changed again while table is in use.
  for (const std::string& l : lines) table.push_back({"field", l.c_str()});
  table.push_back({"index", "pk,unique,id"});
  table.push_back({"index", "rv,unique,rev"});
  table.push_back({nullptr, nullptr});
  const SchemeTextPair scheme[] = {{"table", "Wide"}, {nullptr, nullptr}};
  const SchemeTextSection sections[] = {{"dbscheme:W", scheme}, {"table:W:Wide", table.data()},
                                        {nullptr, nullptr}};
  const SchemeTextSection* first = sections;
  TqDBScheme* wide = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromStruct(&wide, &first, "W"), 0u);

  ResumeState state;
  ASSERT_EQ(state.SetScheme(wide), 0u);
  // SetScheme sized the revisions to the one table, with the entry set to 0.
  state.revisions[0] = 77;
  state.token = "t";
  Bytes blob;
  ASSERT_EQ(state.Write(&blob), 0u);
  // The block's length word at offset 4 shows the block was written at its own size.
  EXPECT_GT(tq::loadLE32(&blob[4]), kSchemeBlockFirstTry);
  EXPECT_EQ(python("check '" + writeFile("wide", blob) + "'"), "02000000 ok");
  ResumeState back;
  ASSERT_EQ(back.Read(blob.data(), blob.size()), 0u);
  EXPECT_TRUE(TqSchemeEqualSchemes(back.scheme, wide));
  EXPECT_EQ(back.revisions, (std::vector<int64_t>{77}));
  EXPECT_EQ(back.token, "t");
  TqSchemeFreeScheme(wide);
}

}  // namespace
}  // namespace nm_TqReplClient

namespace nm_TqReplClient {
namespace {

// Blobs that fuzz/corpus/make_resume_seeds.py builds with struct from the documented layout.
TEST(ResumeBlobLayout, BlobsBuiltOutsideTheLibraryRead) {
  auto read = [](const char* name) {
    std::string text =
        tqtest::TempDir::read(std::string(TQ_SOURCE_DIR "/fuzz/corpus/resume_blob/") + name);
    return Bytes(text.begin(), text.end());
  };
  ResumeState state;
  Bytes v2 = read("v2.bin");
  ASSERT_EQ(state.Read(v2.data(), v2.size()), 0u);
  EXPECT_EQ(state.flags, 1u);
  EXPECT_EQ(state.revisions, (std::vector<int64_t>{42}));
  EXPECT_EQ(state.token, "tok");
  Bytes v1 = read("v1.bin");
  // Reading version 1 over a state replaces the revisions and keeps the token read before it.
  ASSERT_EQ(state.Read(v1.data(), v1.size()), 0u);
  EXPECT_EQ(state.revisions, (std::vector<int64_t>{7}));
  EXPECT_EQ(state.token, "tok");  // a version-1 blob leaves the token as it was
  for (const char* refused : {"v3.bin", "bad_check.bin"}) {
    Bytes b = read(refused);
    EXPECT_EQ(state.Read(b.data(), b.size()), TQERR_NOT_OK) << refused;
  }
  // The refused blobs left the revisions from the version-1 read.
  EXPECT_EQ(state.revisions, (std::vector<int64_t>{7}));
}

}  // namespace
}  // namespace nm_TqReplClient
