// INI access: the documented value rules, handles and their codes, the process INI's counted
// opens, and files edited by the writer and read back through a fresh handle.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TqSys.h"
#include "core/runtime/ini_impl.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using NS_TqSysIni::CIniImpl;

// Fixture for the handle tests: each test gets its own temp dir, and every handle that Open
// records is closed in TearDown.
class Ini : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is a plain copy of the temp dir's path, so File and the path checks can build names by
    // string joining.
    dir_ = tmp_.path();
  }
  void TearDown() override {
    // Closing is safe even for a handle a test closed itself, because TqIniCustClose answers
    // TQERR_OK for an unknown handle.
    for (CIniImpl* h : opened_) TqIniCustClose(h);
  }

  // Writes the text in binary mode so each "\n" lands in the file byte for byte, replacing any
  // earlier file of that name.
  std::string File(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any handle opens the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // EXPECT rather than ASSERT lets the test go on after a failed open; only a non-null handle is
  // recorded for TearDown.
  CIniImpl* Open(const std::string& path) {
    CIniImpl* h = nullptr;
    EXPECT_EQ(TqIniCustOpen(&h, path.c_str()), TQERR_OK) << path;
    if (h != nullptr) opened_.push_back(h);
    return h;
  }
  // Reads through TqIniCustGetStr into a buffer of size + 1 'X' bytes, so the result is a proper
  // string only if GetStr stored the NUL. The check ties the returned length to that stored text;
  // for example, size 5 and the value "0123456789" give "0123" and 4.
  std::string Str(CIniImpl* h, const char* section, const char* key, const char* def = "<def>",
                  size_t size = 256) {
    std::vector<char> buf(size + 1, 'X');
    size_t n = TqIniCustGetStr(h, buf.data(), size, section, key, def);
    EXPECT_EQ(n, std::strlen(buf.data()));
    return buf.data();
  }

  tqtest::TempDir tmp_{"tqini"};
  std::string dir_;
  // Handles opened through Open, closed in TearDown.
  std::vector<CIniImpl*> opened_;

  // A member so the child process can use File, Str and dir_; it runs only inside
  // runInFreshProcess.
  void processIniLife();
};

// Splits a NUL-separated list of n bytes, stepping strlen + 1 each time, so no final NUL is
// needed. For example, "a=1\0b=2\0" with n 8 gives {"a=1", "b=2"}.
std::vector<std::string> List(const char* buf, size_t n) {
  std::vector<std::string> out;
  for (const char* p = buf; p < buf + n; p += std::strlen(p) + 1) out.push_back(p);
  return out;
}

// "////" reads as one literal "//", and any other "//" starts the comment. So "a///b" cuts to "a",
// and "////////x" gives "////x" from two escapes. cutIniComment also drops the blanks before the
// comment, and trimIniValue then drops the leading ones, so " \t v \t// c" ends as "v".
TEST(IniValueRules, CommentCutAndTrim) {
  struct {
    const char* in;
    const char* cut;   // cutIniComment
    const char* trim;  // trimIniValue
  } cases[] = {
      {"a////b//c", "a//b", "a//b"},
      {"x////y", "x//y", "x//y"},
      {"a///b", "a", "a"},
      {"c://dir", "c:", "c:"},
      {"// nothing", "", ""},
      {" \t v \t// c", " \t v", "v"},
      {"////", "//", "//"},
      {"////////x", "////x", "////x"},
      {"a/b/c", "a/b/c", "a/b/c"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Two copies, because both functions rewrite their argument in place.
    std::string a = c.in, b = c.in;
    EXPECT_EQ(NS_TqSysIni::cutIniComment(a.data()), std::strlen(c.cut)) << c.in;
    EXPECT_STREQ(a.c_str(), c.cut) << c.in;
    EXPECT_EQ(NS_TqSysIni::trimIniValue(b.data()), std::strlen(c.trim)) << c.in;
    EXPECT_STREQ(b.c_str(), c.trim) << c.in;
  }
}

TEST(IniValueRules, CopyOut) {
  // "abc" needs 4 bytes, so a size of 3 is one short.
  size_t size = 3;
  char buf[8] = "zzzzzzz";
  // With no buffer, the needed size is stored and the size-returned code comes back.
  EXPECT_EQ(NS_TqSysIni::copyStrOut(nullptr, &size, "abc"), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 4u);
  size = 3;
  // With a buffer that is too small, the size becomes 4 and buf keeps its 'z', showing that
  // nothing was copied.
  EXPECT_EQ(NS_TqSysIni::copyStrOut(buf, &size, "abc"), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buf[0], 'z');
  // size is 4 now, after the failed call, so the same call succeeds.
  EXPECT_EQ(NS_TqSysIni::copyStrOut(buf, &size, "abc"), TQERR_OK);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(NS_TqSysIni::copyStrOut(buf, nullptr, "abc"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(NS_TqSysIni::copyStrOut(buf, &size, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(Ini, ReadsStringsWithTheCommentRule) {
  CIniImpl* h = Open(File("v.ini",
                          "[s]\n"
                          "a=a////b//c\n"
                          "b=x////y\n"
                          "c=c://dir\n"
                          "d=// nothing\n"
                          "e=  spaced  value  // note\n"
                          "long=0123456789\n"));
  // "a////b//c" gives "a//b": the escape is undone and "//c" is cut.
  EXPECT_EQ(Str(h, "s", "a"), "a//b");
  EXPECT_EQ(Str(h, "s", "b"), "x//y");
  EXPECT_EQ(Str(h, "s", "c"), "c:");
  EXPECT_EQ(Str(h, "s", "d"), "");
  // Section and key names match regardless of case: "S" and "E" find [s] and e.
  EXPECT_EQ(Str(h, "S", "E"), "spaced  value");
  EXPECT_EQ(Str(h, "s", "long", "", 5), "0123");
  // A missing key gives the default after the same cleaning.
  EXPECT_EQ(Str(h, "s", "missing", "x // y"), "x");
  EXPECT_EQ(Str(h, "s", "missing", nullptr), "");
  // Empty section or key: the default as it is.
  EXPECT_EQ(Str(h, "", "a", " x // y"), " x // y");
  EXPECT_EQ(Str(h, "s", nullptr, "dflt"), "dflt");
  // A null buffer stores nothing and returns 0.
  EXPECT_EQ(TqIniCustGetStr(h, nullptr, 10, "s", "a", "d"), 0u);
}

// Values are read in base 10, so "0x10" stops at the 'x' and gives 0. Out-of-range numbers clamp
// to the int32_t limits.
TEST_F(Ini, ReadsIntegersWithStrtolRulesAndClamping) {
  CIniImpl* h = Open(File("i.ini",
                          "[n]\n"
                          "big=99999999999\n"
                          "small=-99999999999\n"
                          "neg=   -12   \n"
                          "mixed=12abc\n"
                          "alpha=abc\n"
                          "hex=0x10\n"
                          "commented=10 // ten\n"
                          "onlycomment=// 5\n"
                          "empty=\n"
                          "plus=+7\n"));
  struct {
    const char* key;
    int32_t want;
  } cases[] = {
      {"big", 2147483647}, {"small", INT32_MIN}, {"neg", -12},   {"mixed", 12},
      {"alpha", 0},        {"hex", 0},           {"commented", 10}, {"onlycomment", 0},
      {"empty", 77},       {"plus", 7},          {"missing", 77},
  };
  for (const auto& c : cases) EXPECT_EQ(TqIniCustGetInt(h, "n", c.key, 77), c.want) << c.key;
  EXPECT_EQ(TqIniCustGetInt(h, "n", "missing", -5), -5);
  EXPECT_EQ(TqIniCustGetInt(h, "", "big", 3), 3);
}

// GetSection drops the comment of each line and leaves out lines that are blank or only a comment.
TEST_F(Ini, GetSectionCleansLines) {
  CIniImpl* h = Open(File("g.ini",
                          "[sec]\n"
                          "a=1 // c\n"
                          "      \n"
                          "// only\n"
                          "b=2\n"
                          "[next]\n"
                          "c=3\n"));
  char buf[64];
  std::memset(buf, 'X', sizeof buf);
  size_t size = sizeof buf;
  ASSERT_EQ(TqIniCustGetSection(h, buf, &size, "sec"), TQERR_OK);
  // The 8 bytes are "a=1\0b=2\0", not counting the list's closing NUL. Byte 8 holds that NUL,
  // which the 9-byte compare checks.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(buf, 9), std::string("a=1\0b=2\0\0", 9));

  // A list cut by a small buffer stays a well-formed list.
  size = 6;
  ASSERT_EQ(TqIniCustGetSection(h, buf, &size, "sec"), TQERR_OK);
  EXPECT_EQ(List(buf, size), (std::vector<std::string>{"a=1"}));
  EXPECT_EQ(buf[size], '\0');

  // Capacity 0 is not an error: nothing fits and the length is 0.
  size = 0;
  EXPECT_EQ(TqIniCustGetSection(h, buf, &size, "sec"), TQERR_OK);
  EXPECT_EQ(size, 0u);
  // size is still 0 from the call above. The null-argument checks are refused whatever it holds.
  EXPECT_EQ(TqIniCustGetSection(h, nullptr, &size, "sec"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustGetSection(h, buf, nullptr, "sec"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustGetSection(h, buf, &size, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

// Collects what the callbacks see. ini lets OnSection read through the handle being enumerated,
// and stopAfter ends the walk after that many items.
struct Seen {
  std::vector<std::string> items;
  CIniImpl* ini = nullptr;
  size_t stopAfter = 1000;
};

// Records each section with its value of "k" ("-" when missing). It returns the cancel code once
// stopAfter items are seen, and EnumSections hands that code back.
TqErr OnSection(const char* section, void* ctx) {
  auto* seen = static_cast<Seen*>(ctx);
  // The callback may use the same handle: the object's lock is not held here.
  char buf[32];
  TqIniCustGetStr(seen->ini, buf, sizeof buf, section, "k", "-");
  seen->items.push_back(std::string(section) + ":" + buf);
  return seen->items.size() >= seen->stopAfter ? TQERR_COMMON_CANCEL_ENUM : TQERR_OK;
}

// Records section, key and value. 0x1234 is an arbitrary non-zero result, showing that any such
// result ends EnumKeys and becomes its return value.
TqErr OnKey(const char* section, const char* key, char* value, void* ctx) {
  auto* seen = static_cast<Seen*>(ctx);
  seen->items.push_back(std::string(section) + "|" + key + "|" + value);
  return seen->items.size() >= seen->stopAfter ? 0x1234 : TQERR_OK;
}

TEST_F(Ini, EnumeratesSectionsAndKeys) {
  CIniImpl* h = Open(File("e.ini",
                          "[one]\nk=1\n[Two]\nk=2 // c\n[three]\n"
                          "[keys]\n"
                          "k = v\n"
                          "plain\n"
                          "// gone\n"
                          "x=a=b\n"
                          "  y=  // empty\n"));
  Seen s;
  s.ini = h;
  EXPECT_EQ(TqIniCustEnumSections(h, OnSection, &s), TQERR_OK);
  // Sections come in file order with their case as written. [three] has no keys, so it gets "-",
  // and "2 // c" is cut to "2".
  EXPECT_EQ(s.items, (std::vector<std::string>{"one:1", "Two:2", "three:-", "keys:v"}));

  Seen stop;
  stop.ini = h;
  stop.stopAfter = 2;
  EXPECT_EQ(TqIniCustEnumSections(h, OnSection, &stop), TQERR_COMMON_CANCEL_ENUM);
  EXPECT_EQ(stop.items.size(), 2u);

  Seen keys;
  // The leading blanks of "  keys" are ignored: the callback is given "keys".
  EXPECT_EQ(TqIniCustEnumKeys(h, "  keys", OnKey, &keys), TQERR_OK);
  // A line is split at its first '=': the key keeps its trailing blank ("k "), and the value is
  // trimmed. A line without '=' is a key with an empty value, and the comment-only line is
  // skipped.
  EXPECT_EQ(keys.items, (std::vector<std::string>{"keys|k | v", "keys|plain|", "keys|x|a=b",
                                                  "keys|y|"}));
  Seen stopKeys;
  stopKeys.stopAfter = 1;
  EXPECT_EQ(TqIniCustEnumKeys(h, "keys", OnKey, &stopKeys), 0x1234u);

  // A name of blanks only is refused, like a null one.
  EXPECT_EQ(TqIniCustEnumKeys(h, "   ", OnKey, &keys), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustEnumKeys(h, nullptr, OnKey, &keys), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustEnumKeys(h, "keys", nullptr, &keys), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustEnumSections(h, nullptr, &keys), TQERR_COMMON_WRONG_ARGUMENTS);
}

// Editing keeps the hand-written lines and comments and matches sections regardless of case. An
// existing key is replaced where it stands, and new keys go after the section's last key, before
// the blank line. A deleted key leaves its header, and new sections are appended at the end.
TEST_F(Ini, WriterEditsAreReadBackByAFreshHandle) {
  std::string path = File("w.ini",
                          "// settings written by hand\n"
                          "[Main]\n"
                          "keep = me   // comment\n"
                          "old=1\n"
                          "\n"
                          "[Other]\n"
                          "x=y\n");
  CIniImpl* w = Open(path);
  // Each "//" in a value is written doubled. "a///b////c" becomes "a/////b////////c": one "//" and
  // then "/b", then two escaped pairs.
  ASSERT_EQ(TqIniCustWriteStr(w, "main", "url", "http://host//path"), TQERR_OK);
  ASSERT_EQ(TqIniCustWriteStr(w, "main", "slashes", "a///b////c"), TQERR_OK);
  ASSERT_EQ(TqIniCustWriteInt(w, "main", "old", -5), TQERR_OK);
  ASSERT_EQ(TqIniCustWriteStr(w, "Other", "x", nullptr), TQERR_OK);
  ASSERT_EQ(TqIniCustWriteSection(w, "list", "a=1\0b = 2 // two\0"), TQERR_OK);
  ASSERT_EQ(TqIniCustWriteStr(w, "new section", "k", "v"), TQERR_OK);

  // The file as another program (or a person) sees it.
  EXPECT_EQ(ReadFile(path),
            "// settings written by hand\n"
            "[Main]\n"
            "keep = me   // comment\n"
            "old=-5\n"
            "url=http:////host////path\n"
            "slashes=a/////b////////c\n"
            "\n"
            "[Other]\n"
            "[list]\n"
            "a=1\n"
            "b = 2 // two\n"
            "[new section]\n"
            "k=v\n");

  // Opening the same path again gives a new handle, so the read-back goes through another object.
  CIniImpl* r = Open(path);
  ASSERT_NE(r, w);
  EXPECT_EQ(Str(r, "MAIN", "url"), "http://host//path");
  EXPECT_EQ(Str(r, "main", "slashes"), "a///b////c");
  EXPECT_EQ(TqIniCustGetInt(r, "main", "old", 0), -5);
  EXPECT_EQ(Str(r, "main", "keep"), "me");
  EXPECT_EQ(Str(r, "other", "x"), "<def>");
  EXPECT_EQ(Str(r, "New Section", "k"), "v");
  char buf[64];
  size_t size = sizeof buf;
  ASSERT_EQ(TqIniCustGetSection(r, buf, &size, "list"), TQERR_OK);
  // WriteSection stored "b = 2 // two" as given; the reader cuts the comment.
  EXPECT_EQ(List(buf, size), (std::vector<std::string>{"a=1", "b = 2"}));

  EXPECT_EQ(TqIniCustWriteStr(w, "", "k", "v"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustWriteStr(w, "s", nullptr, "v"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustWriteInt(w, "s", "", 1), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustWriteSection(w, "s", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  // A value containing a line break is refused with the write error.
  EXPECT_EQ(TqIniCustWriteStr(w, "s", "k", "line\nbreak"), TQERR_INI_WRITE_ERROR);
}

TEST_F(Ini, CustomHandlesAndTheirCodes) {
  std::string path = File("h.ini", "[s]\nk=v\n");
  // The non-null start value shows that a failed open stores null.
  CIniImpl* out = reinterpret_cast<CIniImpl*>(0x1);
  EXPECT_EQ(TqIniCustOpen(&out, (dir_ + "/missing.ini").c_str()), TQERR_INI_FILE_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(TqIniCustOpen(&out, ""), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustOpen(&out, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustOpen(nullptr, path.c_str()), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniCustOpen(&out, dir_.c_str()), TQERR_INI_FILE_NOT_FOUND);  // a directory
  std::string longName = dir_ + "/" + std::string(260, 'n') + ".ini";
  // The full path is 260 characters or more, which OpenFile refuses.
  EXPECT_EQ(TqIniCustOpen(&out, longName.c_str()), TQERR_COMMON_INTERNAL_ERROR);

  // An unregistered handle: writers and the section calls refuse it, readers give defaults.
  CIniImpl* bogus = reinterpret_cast<CIniImpl*>(0x1000);
  char buf[16];
  std::memset(buf, 'X', sizeof buf);
  // The default "0123456789" cut to size - 1 gives "012" and length 3.
  EXPECT_EQ(TqIniCustGetStr(bogus, buf, 4, "s", "k", "0123456789"), 3u);
  EXPECT_STREQ(buf, "012");
  EXPECT_EQ(TqIniCustGetInt(bogus, "s", "k", 42), 42);
  size_t size = sizeof buf;
  EXPECT_EQ(TqIniCustWriteStr(bogus, "s", "k", "v"), TQERR_INI_INVALID_INI_HANDLE);
  EXPECT_EQ(TqIniCustWriteInt(bogus, "s", "k", 1), TQERR_INI_INVALID_INI_HANDLE);
  EXPECT_EQ(TqIniCustWriteSection(bogus, "s", "a=1\0"), TQERR_INI_INVALID_INI_HANDLE);
  EXPECT_EQ(TqIniCustGetSection(bogus, buf, &size, "s"), TQERR_INI_INVALID_INI_HANDLE);
  EXPECT_EQ(TqIniCustEnumSections(bogus, OnSection, nullptr), TQERR_INI_INVALID_INI_HANDLE);
  EXPECT_EQ(TqIniCustEnumKeys(bogus, "s", OnKey, nullptr), TQERR_INI_INVALID_INI_HANDLE);
  EXPECT_EQ(TqIniGetFileName(bogus, buf, &size), TQERR_INI_INVALID_INI_HANDLE);
  EXPECT_EQ(TqIniCustClose(bogus), TQERR_OK);
  EXPECT_EQ(TqIniCustClose(nullptr), TQERR_OK);

  // A closed handle is unknown from then on.
  CIniImpl* h = nullptr;
  ASSERT_EQ(TqIniCustOpen(&h, path.c_str()), TQERR_OK);
  // Copy-out rule: with no buffer, size comes back as the path length + 1.
  size = 0;
  EXPECT_EQ(TqIniGetFileName(h, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, path.size() + 1);
  std::vector<char> name(size);
  EXPECT_EQ(TqIniGetFileName(h, name.data(), &size), TQERR_OK);
  EXPECT_EQ(std::string(name.data()), path);
  EXPECT_EQ(TqIniCustClose(h), TQERR_OK);
  // After the close, h is unknown, so the writer returns the invalid-handle code.
  EXPECT_EQ(TqIniCustWriteStr(h, "s", "k", "v"), TQERR_INI_INVALID_INI_HANDLE);
}

TEST_F(Ini, ReferenceKeepsObjectAliveAcrossClose) {
  std::string path = File("r.ini", "[s]\nk=v\n");
  CIniImpl* h = nullptr;
  ASSERT_EQ(TqIniCustOpen(&h, path.c_str()), TQERR_OK);
  // lookupIni adds a reference, so the object outlives the close below.
  CIniImpl* held = NS_TqSysIni::lookupIni(h);
  ASSERT_EQ(held, h);
  EXPECT_EQ(TqIniCustClose(h), TQERR_OK);
  EXPECT_EQ(NS_TqSysIni::lookupIni(h), nullptr);
  // The operation under way finds the object closed.
  EXPECT_FALSE(held->IsOpened());
  // The reference still works, but the object is closed: writes give the not-started code, reads
  // give the default, and the path is kept.
  EXPECT_EQ(held->WriteStr("s", "k", "w"), TQERR_INI_NOT_STARTED);
  char buf[8];
  EXPECT_EQ(held->GetStr(buf, sizeof buf, "s", "k", "d"), 1u);
  EXPECT_STREQ(buf, "d");
  EXPECT_EQ(held->GetFileName(), path);
  // Open on a closed object works, and a second open is refused with the already-started code.
  EXPECT_EQ(held->Open(path.c_str(), 0), TQERR_OK);
  EXPECT_EQ(held->Open(path.c_str(), 0), TQERR_INI_ALREADY_STARTED);
  // The close gave back the open reference, so held's is the last one and the count reaches 0.
  EXPECT_EQ(held->Release(), 0);
}

TEST_F(Ini, CreateOptionMakesDirectoriesAndFile) {
  // Only options 0 and 1 are accepted; the process-wide option starts at 0.
  EXPECT_EQ(TqIniSetOpt(2), TQERR_COMMON_WRONG_ARGUMENTS);
  int32_t opt = -1;
  EXPECT_EQ(TqIniGetOpt(&opt), TQERR_OK);
  EXPECT_EQ(opt, 0);
  EXPECT_EQ(TqIniGetOpt(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);

  // The backslashes are taken as path separators, so with the create option the directories
  // newdir/sub are made under dir_.
  std::string rel = dir_ + "\\newdir\\sub\\x.ini";
  CIniImpl* h = nullptr;
  EXPECT_EQ(TqIniCustOpen(&h, rel.c_str()), TQERR_INI_FILE_NOT_FOUND);
  ASSERT_EQ(TqIniSetOpt(1), TQERR_OK);
  EXPECT_EQ(TqIniCustOpen(&h, rel.c_str()), TQERR_OK);
  // The option goes back to 0 right after the open, so later opens in this process do not create
  // files.
  ASSERT_EQ(TqIniSetOpt(0), TQERR_OK);
  if (h != nullptr) opened_.push_back(h);
  EXPECT_TRUE(fs::is_directory(dir_ + "/newdir/sub"));
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/newdir/sub/x.ini"));
  EXPECT_EQ(fs::file_size(dir_ + "/newdir/sub/x.ini"), 0u);

  // The option for one open only, without the process-wide toggle.
  CIniImpl* other = nullptr;
  // openCustomIni creates a/b/c.ini with its own option and leaves the process-wide option at 0.
  EXPECT_EQ(NS_TqSysIni::openCustomIni(&other, (dir_ + "/a/b/c.ini").c_str(), 1), TQERR_OK);
  if (other != nullptr) opened_.push_back(other);
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/a/b/c.ini"));
  EXPECT_EQ(TqIniGetOpt(&opt), TQERR_OK);
  EXPECT_EQ(opt, 0);

  // A parent that is a file cannot hold the new file.
  File("plainfile", "");
  // The parent is a plain file, so the new file cannot be created and the write error comes back.
  EXPECT_EQ(NS_TqSysIni::openCustomIni(&other, (dir_ + "/plainfile/x.ini").c_str(), 1),
            TQERR_INI_WRITE_ERROR);
}

TEST_F(Ini, ConcurrentReadersAndWritersOnOneFile) {
  std::string path = File("c.ini", "[s]\n");
  // Two handles on one file; t1 and t3 share a.
  CIniImpl* a = Open(path);
  CIniImpl* b = Open(path);
  std::atomic<int> bad{0};
  // Each thread writes its own key and reads it back through its handle. bad counts a failed
  // write, or a read that does not give the value the same thread just wrote.
  auto worker = [&](CIniImpl* h, int id) {
    for (int i = 0; i < 50; ++i) {
      std::string key = "k" + std::to_string(id);
      if (TqIniCustWriteInt(h, "s", key.c_str(), i) != TQERR_OK) ++bad;
      if (TqIniCustGetInt(h, "s", key.c_str(), -1) != i) ++bad;
    }
  };
  std::thread t1(worker, a, 1), t2(worker, b, 2), t3(worker, a, 3);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(bad.load(), 0);
  // The last value of each key, 49, is read through the other handle.
  EXPECT_EQ(TqIniCustGetInt(b, "s", "k1", -1), 49);
  EXPECT_EQ(TqIniCustGetInt(a, "s", "k2", -1), 49);
}

// The process INI is one object for the whole process, so its whole life is one test, run in a
// fresh process where no other test has opened it yet.
TEST_F(Ini, ProcessIniCountsOpensOfOnePathText) {
  // processIniLife runs in a separate process, so the process INI's state and the directory change
  // stay in that process.
  tqtest::runInFreshProcess([this] { processIniLife(); });
}

// The fresh process makes its own copy of the fixture, with a temp dir of its own, and ends
// with exit(): that dir must go all the same.
TEST_F(Ini, FreshProcessLeavesNoTempDirBehind) {
  const std::string note = tmp_.file("child_dir");
  // The child runs this test from its start as well: it keeps the parent's note.
  setenv("TQTEST_CHILD_DIR_NOTE", note.c_str(), 0);
  tqtest::runInFreshProcess([this] {
    // Runs in the child: it writes the child's own temp dir path into the parent's note file.
    std::ofstream(getenv("TQTEST_CHILD_DIR_NOTE")) << tmp_.path();
  });
  // The variable is removed, so later tests in this process start without it.
  unsetenv("TQTEST_CHILD_DIR_NOTE");
  const std::string childDir = ReadFile(note);
  ASSERT_NE(childDir.find("/tmp/tqini."), std::string::npos) << childDir;
  EXPECT_NE(childDir, tmp_.path());
  // The child's dir is different from the parent's and is already gone, although the child ended
  // with exit().
  EXPECT_FALSE(std::filesystem::exists(childDir)) << childDir;
}

void Ini::processIniLife() {
  size_t size = 99;
  // size is overwritten: a process INI that was never opened has the empty name, so 1 is needed.
  EXPECT_EQ(TqIniGetFileName(TQINI_PROCESS, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 1u);  // never opened: the empty text
  EXPECT_EQ(TqIniIsOpened(), 0u);
  // Closing before any open gives the not-initialized code.
  EXPECT_EQ(TqIniClose(), TQERR_COMMON_NOT_INITIALIZED);
  EXPECT_EQ(TqIniOpen(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqIniOpen(""), TQERR_COMMON_WRONG_ARGUMENTS);

  // Only this fresh process moves into the scratch directory.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  File("a.ini", "[s]\nk=v // c\n");
  // A failed open does not count: the process INI stays unopened.
  EXPECT_EQ(TqIniOpen("missing.ini"), TQERR_INI_FILE_NOT_FOUND);
  EXPECT_EQ(TqIniIsOpened(), 0u);
  EXPECT_EQ(TqIniOpen("a.ini"), TQERR_OK);
  // The same path text opens again and counts a second open. ".\\a.ini" names the same file with
  // other text and is refused with the already-defined code.
  EXPECT_EQ(TqIniOpen("a.ini"), TQERR_OK);
  EXPECT_EQ(TqIniOpen(".\\a.ini"), TQERR_COMMON_ALREADY_DEFINED);
  EXPECT_EQ(TqIniIsOpened(), 1u);
  EXPECT_EQ(Str(TQINI_PROCESS, "s", "k"), "v");
  EXPECT_EQ(TqIniCustWriteInt(TQINI_PROCESS, "s", "n", 5), TQERR_OK);
  char name[512];
  size = sizeof name;
  EXPECT_EQ(TqIniGetFileName(TQINI_PROCESS, name, &size), TQERR_OK);
  char real[4096];
  ASSERT_NE(::getcwd(real, sizeof real), nullptr);
  // The stored name is the full path: the current directory plus "/a.ini".
  EXPECT_EQ(std::string(name), std::string(real) + "/a.ini");

  EXPECT_EQ(TqIniClose(), TQERR_OK);
  // One of the two opens is still held, so the INI stays open.
  EXPECT_EQ(TqIniIsOpened(), 1u);
  // The custom close on TQINI_PROCESS counts as the second close, and the INI is closed from here.
  EXPECT_EQ(TqIniCustClose(TQINI_PROCESS), TQERR_OK);  // the second close ends the period
  EXPECT_EQ(TqIniIsOpened(), 0u);
  EXPECT_EQ(TqIniClose(), TQERR_COMMON_NOT_INITIALIZED);
  // While closed, reads give the default and writes the not-started code.
  EXPECT_EQ(Str(TQINI_PROCESS, "s", "k", "dflt"), "dflt");
  EXPECT_EQ(TqIniCustWriteInt(TQINI_PROCESS, "s", "n", 6), TQERR_INI_NOT_STARTED);
  size = sizeof name;
  EXPECT_EQ(TqIniGetFileName(TQINI_PROCESS, name, &size), TQERR_OK);  // the path stays
  EXPECT_EQ(std::string(name), std::string(real) + "/a.ini");

  // A new period may name another file.
  File("b.ini", "[s]\nk=b\n");
  // A new open period may name another file; b.ini's value shows which file is read.
  EXPECT_EQ(TqIniOpen("b.ini"), TQERR_OK);
  EXPECT_EQ(Str(TQINI_PROCESS, "s", "k"), "b");
  EXPECT_EQ(TqIniClose(), TQERR_OK);
}

}  // namespace
