// Runs the built TqMQLocPwdsUtil and checks its output, exit codes and INI files. The scrambled
// text is read back by a decoder written here (zlib's CRC-32, the key bytes below).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include "testing/temp_dir.h"

// Tests run the built utility as a child process and check what it prints on standard output, its
// exit code and, for the file options, the INI file it edits. runTool starts the program with a
// controlled environment and collects its output through a pipe. decode reads the printed hex text
// back into a length field and data bytes using a six-byte key and zlib's CRC-32, so each success
// case proves the text round-trips. iniValue and the file helpers let the file tests compare the
// written entry with the printed text.
extern char** environ;

namespace {

const uint8_t kBuiltInKey[6] = {0x27, 0x73, 0xAF, 0xDB, 0x3D, 0xB5};

struct Result {
  int exitCode = -1;
  std::string out;
};

// Runs the program with the given arguments (no shell) and an environment without
// TQ_LOCAL_PASSWORD_KEY, or with the given value for it.
Result runTool(const std::vector<std::string>& args,
               std::optional<std::string> keySetting = std::nullopt) {
  // The copy drops any inherited TQ_LOCAL_PASSWORD_KEY entry so the built-in key is used unless
  // keySetting supplies one; 22 is the length of "TQ_LOCAL_PASSWORD_KEY=".
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "TQ_LOCAL_PASSWORD_KEY=", 22) != 0) env.emplace_back(*e);
  }
  if (keySetting) env.push_back("TQ_LOCAL_PASSWORD_KEY=" + *keySetting);
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = TQ_LOCPWDSUTIL_PATH;
  // execve takes non-const char pointers, so the arguments are copied into owned strings whose
  // data() stays valid until the exec.
  std::vector<std::string> argStore = args;
  argv.push_back(program.data());
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  // If the pipe cannot be made, the default Result (exitCode -1, empty output) fails every check
  // that follows.
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Only standard output is redirected; anything the tool writes to standard error is not part
    // of r.out.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; 127 then shows up as the exit code.
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file and the loop would
  // block after the child exits.
  close(fds[1]);
  Result r;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports -1, which no test expects.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// p[3] is widened before the shift so that bit 31 does not overflow a signed int; bytes 01 00 00
// 00 give 1.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

struct Decoded {
  bool ok = false;      // well-formed text, CRC matches
  uint32_t length = 0;  // the unscrambled length field
  std::string data;
};

// Reads the text as a record holding n data bytes.
Decoded decode(const std::string& text, size_t n, const uint8_t (&key)[6]) {
  Decoded d;
  // Odd length or any character other than uppercase hex makes the text malformed and leaves ok
  // false.
  if (text.size() % 2 != 0 || text.find_first_not_of("0123456789ABCDEF") != std::string::npos)
    return d;
  std::vector<uint8_t> rec;
  for (size_t i = 0; i < text.size(); i += 2)
    rec.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
  // For n data bytes the record must hold between n + 13 and n + 18 bytes; with n = 2 that is 15
  // to 20 bytes, 30 to 40 digits.
  if (rec.size() < n + 13 || rec.size() > n + 18) return d;
  uint8_t plain[4];
  // Byte 0 is XORed into every unscrambled byte; the length field at bytes 4 to 7 also uses key
  // bytes 0 to 3.
  for (int j = 0; j < 4; ++j) plain[j] = rec[4 + j] ^ key[j] ^ rec[0];
  d.length = le32(plain);
  // Data byte i uses key byte (4 + i) mod 6: i = 0 uses key[4], i = 1 key[5], i = 2 key[0].
  for (size_t i = 0; i < n; ++i) d.data.push_back(char(rec[8 + i] ^ key[(4 + i) % 6] ^ rec[0]));
  // The CRC covers the length field and the data (n + 4 bytes from offset 4) and is compared with
  // the last four bytes read little-endian.
  d.ok =
      crc32(crc32(0, Z_NULL, 0), rec.data() + 4, uInt(n + 4)) == le32(rec.data() + rec.size() - 4);
  return d;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Value of key in [section] of an INI text (names compared exactly), or nullopt.
std::optional<std::string> iniValue(const std::string& ini, const std::string& section,
                                    const std::string& key) {
  std::istringstream in(ini);
  std::string line, current;
  while (std::getline(in, line)) {
    // A trailing carriage return is dropped so files with CRLF endings compare the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      current = line.substr(1, line.find(']') - 1);
    } else if (current == section && line.compare(0, key.size() + 1, key + "=") == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

class LocPwdsUtilFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  tqtest::TempDir tmp_{"locpwd"};
  std::string dir_;
};

}  // namespace

// No argument, or a request for help, prints the usage text (every switch) and exits as for a
// bad command line; the help word is not taken as a data string.
TEST(LocPwdsUtil, UsageWithoutArgumentsOrOnHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"-h"}, {"/?"}, {"--help", "/ikey"}}) {
    SCOPED_TRACE(args.empty() ? "none" : args[0]);
    const Result r = runTool(args);
    EXPECT_EQ(r.exitCode, 1);
    // rfind with position 0 is a prefix test: the output starts with an empty line, then the
    // banner line.
    ASSERT_EQ(r.out.rfind("\nTqMQLocPwdsUtil", 0), 0u) << r.out;  // empty line, then the banner
    // The search starts at 1 to skip the leading newline and find the end of the banner.
    const size_t bannerEnd = r.out.find('\n', 1);
    ASSERT_NE(bannerEnd, std::string::npos);
    EXPECT_EQ(r.out.substr(bannerEnd + 1),
              "\n"
              "Usage: TqMQLocPwdsUtil <data_string> [options]\n"
              "\n"
              " /i<key_name>   Make INI entry string\n"
              " /f<file_name>  Add resulting INI entry to the specified INI file\n"
              "                (/i and /s must be specified)\n"
              " /s<section>    Set INI section name\n"
              " /d             Turn text back into data (not implemented: error 0x5)\n");
  }
}

TEST(LocPwdsUtil, IncorrectArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string reported;
  } cases[] = {
      {{"pw", "x"}, "x"},
      {{"pw", "/"}, "/"},
      {{"pw", ""}, ""},
      {{"pw", "-iKey"}, "-iKey"},
      {{"pw", "/xKey"}, "/xKey"},
      {{"pw", "/i"}, "/i"},
      {{"pw", "/S"}, "/S"},
      {{"pw", "\\f"}, "\\f"},
      {{"pw", "/ikey", "ssec"}, "ssec"},
      // A malformed option is reported before /d is refused.
      {{"pw", "/d", "/q"}, "/q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    const Result r = runTool(c.args);
    EXPECT_EQ(r.exitCode, 1);
    // Each bad argument ends the run with exit 1 and is echoed verbatim inside quotes, even when
    // empty.
    EXPECT_EQ(r.out, "\nIncorrect argument: '" + c.reported + "'\n");
  }
}

TEST(LocPwdsUtil, ReverseDirectionIsNotImplemented) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"pw", "/d"}, {"pw", "\\Dignored"}, {"pw", "/ikey", "/d", "/ssec"}}) {
    const Result r = runTool(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "\nError: 0x5\n");
  }
}

// The text alone, n + 13 to n + 18 bytes as digits, reads back to the data with the key.
TEST(LocPwdsUtil, PrintsScrambledText) {
  // The cases cover an empty string, a string that looks like an option, a space, 494 bytes and
  // multibyte UTF-8.
  for (const std::string& data :
       {std::string("sample-password"), std::string("/ifoo"), std::string("\\x y"), std::string(""),
        std::string(494, 'a'), std::string("\xC3\xA9t\xC3\xA9")}) {
    SCOPED_TRACE(data.substr(0, 20));
    const Result r = runTool({data});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Two hex digits per record byte bound the output length.
    EXPECT_GE(r.out.size(), 2 * (data.size() + 13));
    EXPECT_LE(r.out.size(), 2 * (data.size() + 18));
    const Decoded d = decode(r.out, data.size(), kBuiltInKey);
    EXPECT_TRUE(d.ok) << r.out;
    EXPECT_EQ(d.length, data.size());
    EXPECT_EQ(d.data, data);
  }
}

TEST(LocPwdsUtil, DataTooLong) {
  // Lengths of 500 and above are refused with error 0x7, while 494 still passes.
  for (size_t n : {500u, 1100u}) {
    const Result r = runTool({std::string(n, 'a')});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "\nError: 0x7\n");
  }
}

TEST(LocPwdsUtil, KeyNamePrefixWithoutFile) {
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"pw", "/ifirst", "/Isecond"}, "second="},  // the later /i wins, either case
      {{"pw", "\\iApp", "/sSection"}, "App="},     // /s alone changes nothing
      {{"pw", "/sSection"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const Result r = runTool(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(r.out.rfind(c.prefix, 0), 0u) << r.out;
    // The prefix is cut off before decoding; "pw" gives n = 2.
    const Decoded d = decode(r.out.substr(c.prefix.size()), 2, kBuiltInKey);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.data, "pw");
  }
}

TEST(LocPwdsUtil, KeySetting) {
  const uint8_t custom[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xAB};
  // Twelve hex digits set the key and lowercase is accepted; the same text must then fail to
  // decode with the built-in key.
  const Result r = runTool({"secret"}, "0102030405ab");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Decoded d = decode(r.out, 6, custom);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.data, "secret");
  EXPECT_NE(decode(r.out, 6, kBuiltInKey).data, "secret");

  // A wrong digit count or a non-hex digit gives error 0xB.
  for (const char* bad : {"XYZ", "0102030405A", "01020304050G"}) {
    const Result e = runTool({"secret"}, std::string(bad));
    EXPECT_EQ(e.exitCode, 1);
    EXPECT_EQ(e.out, "\nError: 0xB\n");
  }
}

TEST_F(LocPwdsUtilFiles, MissingKeyOrSectionLeavesFileUntouched) {
  const std::string ini = path("router.ini");
  const std::string before = "[AS:Local]\nother=1\n";
  writeFile(ini, before);

  Result r = runTool({"pw", "/f" + ini, "/sAS:Local"});
  EXPECT_EQ(r.exitCode, 1);
  // These messages have no leading or trailing newline, unlike the numbered errors.
  EXPECT_EQ(r.out, "Error: INI entry key name not set. Use /i<key_name> option.");
  r = runTool({"pw", "/f" + ini, "/iApp"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Error: INI section name not set. Use /s<section> option.");
  r = runTool({"pw", "/f" + ini, "/iApp", "/sAS:Local", "/d"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "\nError: 0x5\n");
  r = runTool({std::string(600, 'p'), "/f" + ini, "/iApp", "/sAS:Local"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "\nError: 0x7\n");
  // None of the four refusals may change the existing file.
  EXPECT_EQ(readFile(ini), before);
}

TEST_F(LocPwdsUtilFiles, WritesEntryIntoIniFile) {
  const std::string ini = path("router.ini");
  writeFile(ini, "[TQMQROUTER]\nport=7001\n[AS:Local]\nother=1\n");

  // Option letters are accepted in uppercase and after a backslash.
  const Result r = runTool({"s3cret", "/F" + ini, "/iTrader", "\\sAS:Local"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Decoded d = decode(r.out, 6, kBuiltInKey);  // the text alone, without "Trader="
  EXPECT_TRUE(d.ok) << r.out;
  EXPECT_EQ(d.data, "s3cret");

  const std::string after = readFile(ini);
  // The file value equals the printed text, so the printed output carries no "Trader=" prefix when
  // /f is given.
  EXPECT_EQ(iniValue(after, "AS:Local", "Trader"), r.out) << after;
  EXPECT_EQ(iniValue(after, "AS:Local", "other"), "1");
  EXPECT_EQ(iniValue(after, "TQMQROUTER", "port"), "7001");

  // A second run replaces the value.
  const Result again = runTool({"other-pw", "/f" + ini, "/iTrader", "/sAS:Local"});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(iniValue(readFile(ini), "AS:Local", "Trader"), again.out);
}

TEST_F(LocPwdsUtilFiles, MissingIniFileIsAnError) {
  const std::string ini = path("absent.ini");
  const Result r = runTool({"pw", "/f" + ini, "/iApp", "/sAS:Local"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "\nError: 0x4004\n");  // INI:FILE_NOT_FOUND
  // The tool must not create a missing INI file.
  EXPECT_NE(access(ini.c_str(), F_OK), 0);
}
