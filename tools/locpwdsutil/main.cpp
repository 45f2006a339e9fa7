// TqMQLocPwdsUtil: turns a data string (a local password) into the scrambled hexadecimal text
// that the router keeps in its "AS:Local" section, prints it, and optionally writes it into an
// INI file. The scrambling itself lives in the core library (TqSysScrambleLocalPassword).
//
// Everything goes to standard output; the exit code is 0 on success and 1 on any failure.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "TqSys.h"

namespace {

// The text must fit here, which bounds the data string at about 500 bytes.
constexpr uint32_t kTextBufferSize = 1025;

// Thrown by the command-line parser: the position of the argument it refuses, or -1 when the
// data string is missing.
class CCLErr {
 public:
  explicit CCLErr(int position) : position_(position) {}
  int position() const { return position_; }

 private:
  int position_;
};

struct Options {
  const char* data = nullptr;
  const char* keyName = nullptr;  // /i
  const char* section = nullptr;  // /s
  const char* file = nullptr;     // /f
  bool reverse = false;           // /d
};

// Whether the first argument asks for help rather than naming a data string.
bool asksForHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
         std::strcmp(arg, "/?") == 0;
}

// argv[1] is the data string, even when it starts with a slash (only the help words above are
// taken as a request for the usage text). Every further argument
// is a slash or backslash, an option letter in either case and the value; a later option of
// the same letter replaces the earlier one.
Options parseCommandLine(int argc, char** argv) {
  if (argc < 2 || asksForHelp(argv[1])) throw CCLErr(-1);
  Options options;
  options.data = argv[1];
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strlen(arg) < 2 || (arg[0] != '/' && arg[0] != '\\')) throw CCLErr(i);
    const char* value = arg + 2;
    switch (std::tolower(static_cast<unsigned char>(arg[1]))) {
      case 'i':
        if (*value == '\0') throw CCLErr(i);
        options.keyName = value;
        break;
      case 's':
        if (*value == '\0') throw CCLErr(i);
        options.section = value;
        break;
      case 'f':
        if (*value == '\0') throw CCLErr(i);
        options.file = value;
        break;
      case 'd':
        options.reverse = true;
        break;
      default:
        throw CCLErr(i);
    }
  }
  return options;
}

void printUsage() {
  std::fputs(
      "\n"
      "TqMQLocPwdsUtil - Local passwords utility\n"
      "\n"
      "Usage: TqMQLocPwdsUtil <data_string> [options]\n"
      "\n"
      " /i<key_name>   Make INI entry string\n"
      " /f<file_name>  Add resulting INI entry to the specified INI file\n"
      "                (/i and /s must be specified)\n"
      " /s<section>    Set INI section name\n"
      " /d             Turn text back into data (not implemented: error 0x5)\n",
      stdout);
}

int failWith(TqErr code) {
  std::printf("\nError: 0x%X\n", static_cast<unsigned>(code));
  return 1;
}

int run(const Options& options) {
  // Turning text back into data is not offered by this tool.
  if (options.reverse) return failWith(TQERR_COMMON_NOT_IMPLEMENTED);

  char text[kTextBufferSize];
  uint32_t size = sizeof text;
  // A command-line argument is far below 4 GiB, so its length fits 32 bits.
  const uint32_t length = static_cast<uint32_t>(std::strlen(options.data));
  if (TqErr err = TqSysScrambleLocalPassword(text, &size, options.data, length))
    return failWith(err);

  if (options.file == nullptr) {
    if (options.keyName != nullptr) std::printf("%s=", options.keyName);
    std::fputs(text, stdout);
    return 0;
  }

  if (options.keyName == nullptr) {
    std::fputs("Error: INI entry key name not set. Use /i<key_name> option.", stdout);
    return 1;
  }
  if (options.section == nullptr) {
    std::fputs("Error: INI section name not set. Use /s<section> option.", stdout);
    return 1;
  }
  if (TqErr err = TqIniOpen(options.file)) return failWith(err);
  const TqErr writeErr = TqIniCustWriteStr(TQINI_PROCESS, options.section, options.keyName, text);
  TqIniClose();
  if (writeErr != TQERR_OK) return failWith(writeErr);
  std::fputs(text, stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parseCommandLine(argc, argv);
  } catch (const CCLErr& e) {
    if (e.position() < 0) {
      printUsage();
    } else {
      std::printf("\nIncorrect argument: '%s'\n", argv[e.position()]);
    }
    return 1;
  }
  return run(options);
}
