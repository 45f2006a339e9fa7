/*
 * Exercises the block format through the public API. It checks the exact saved bytes and the round
 * trip, the rejection of short, foreign or badly laid out blocks, and the code verification that
 * runs while a block loads, each failure with its logged line. It also covers define entries:
 * VmDefine points TQ_FILTER_LIBRARIES at the test define library and reads the call letters it
 * appends to TQ_VM_TEST_DEFINE_LOG. That shows which of init, deinit and function ran, and dlopen
 * shows whether the library stayed loaded.
 */
#include <dlfcn.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TqSysExt.h"
#include "sysext/testing/vm.h"

namespace {

using vmtest::blockOf;
using vmtest::Bytes;
using vmtest::saved;

// LogCapture supplies clear, lines, onlyLine and endsWith over the captured log.
class VmBlock : public vmtest::LogCapture {};

TEST_F(VmBlock, SavesTheDocumentedBytesAndRoundTrips) {
  const std::vector<uint8_t> want = {0x21, 0x42, 0x43, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x02,
                                     0x00, 0x00, 0x00, 0x61, 0x00, 0x01, 0x03, 0x00, 0x00,
                                     0x00, 0x01, 0x00, 0x00, 0x00, 0x09};
  CVmProgram* program = nullptr;
  ASSERT_EQ(TqVMCreateFromSource(&program, "(= a 1)"), 0u);

  uint64_t size = 0;
  // A null buffer asks only for the size, which comes back through size together with
  // REAL_SIZE_RETURNED.
  EXPECT_EQ(TqVMSaveToBlock(program, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 33u);
  std::vector<uint8_t> block(33, 0xEE);
  // One byte short: the call reports the needed 33 and must leave the buffer alone.
  size = 32;
  EXPECT_EQ(TqVMSaveToBlock(program, block.data(), &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 33u);
  EXPECT_EQ(block[0], 0xEE);  // nothing written
  EXPECT_EQ(TqVMSaveToBlock(program, block.data(), &size), 0u);
  EXPECT_EQ(block, want);
  EXPECT_EQ(TqVMSaveToBlock(program, block.data(), nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqVMSaveToBlock(nullptr, block.data(), &size), TQERR_COMMON_WRONG_ARGUMENTS);
  TqVMFree(program);

  CVmProgram* loaded = nullptr;
  ASSERT_EQ(TqVMCreateFromBlock(&loaded, block.data(), block.size()), 0u);
  // Saving the loaded program reproduces the same bytes, so nothing is lost by a save and load.
  EXPECT_EQ(saved(loaded), want);
  TqVMFree(loaded);
}

TEST_F(VmBlock, RefusesShortOrForeignBlocks) {
  // A block whose code is a single constant load, used as the well-formed base for the size cases.
  auto good = blockOf(Bytes().u8(1).u32(3).u32(1));
  // Each case pairs a block and the size passed for it with the expected code. Size 15 fails the
  // header-size check, and good.size() - 1 fails the check against the header's total.
  struct Case {
    std::vector<uint8_t> block;
    uint64_t size;
    TqErr code;
  } cases[] = {
      {good, 15, TQERR_COMMON_BUFFER_TOO_SMALL},
      {good, good.size() - 1, TQERR_COMMON_BUFFER_TOO_SMALL},
      {{0x21, 0x42, 0x43, 0x01, 16, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0}, 16, TQERR_VM_WRONG_BLOCK_FORMAT},
      // code offset other than 16
      {{0x21, 0x42, 0x43, 0x00, 17, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0}, 17, TQERR_VM_WRONG_BLOCK_FORMAT},
      // defines offset before the code, and beyond the total
      {{0x21, 0x42, 0x43, 0x00, 16, 0, 0, 0, 8, 0, 0, 0, 16, 0, 0, 0}, 16, TQERR_VM_WRONG_BLOCK_FORMAT},
      {{0x21, 0x42, 0x43, 0x00, 16, 0, 0, 0, 40, 0, 0, 0, 17, 0, 0, 0, 19}, 17, TQERR_VM_WRONG_BLOCK_FORMAT},
      // total below the header
      {{0x21, 0x42, 0x43, 0x00, 16, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}, 16, TQERR_VM_WRONG_BLOCK_FORMAT},
  };
  for (const Case& c : cases) {
    // A non-null sentinel shows that a failed load leaves the caller's pointer as it was.
    CVmProgram* program = reinterpret_cast<CVmProgram*>(1);
    EXPECT_EQ(TqVMCreateFromBlock(&program, c.block.data(), c.size), c.code);
    EXPECT_EQ(program, reinterpret_cast<CVmProgram*>(1));  // untouched
  }
  CVmProgram* program = nullptr;
  // A null block, a zero size and a null out-pointer are each argument errors, checked before
  // anything is read.
  EXPECT_EQ(TqVMCreateFromBlock(&program, nullptr, 16), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqVMCreateFromBlock(&program, good.data(), 0), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqVMCreateFromBlock(nullptr, good.data(), good.size()), TQERR_COMMON_WRONG_ARGUMENTS);
  // An empty program is a block of its header alone.
  auto empty = blockOf(Bytes());
  ASSERT_EQ(TqVMCreateFromBlock(&program, empty.data(), empty.size()), 0u);
  TqVMFree(program);
}

// Byte code is checked before a program is kept: a block from outside cannot make the
// executor read past the code or jump backwards.
TEST_F(VmBlock, VerifiesTheCodeOfABlock) {
  // code_ is the expected error, and line is the tail that the single logged line must end with,
  // carrying the byte code offset where verification stopped.
  struct Case {
    const char* what;
    Bytes code;
    TqErr code_;
    const char* line;
  } cases[] = {
      {"opcode 30", Bytes().u8(1).u32(3).u32(1).u8(30), TQERR_VM_ILLEGAL_OPCODE,
       "Error execute byte code offset 9"},
      {"backward jump", Bytes().u8(1).u32(3).u32(1).u8(16).u32(0), TQERR_VM_ILLEGAL_OPCODE,
       "Error get byte code jump byte code offset 13"},
      {"jump to itself", Bytes().u8(16).u32(0), TQERR_VM_ILLEGAL_OPCODE,
       "Error get byte code jump byte code offset 4"},
      {"jump into an operand", Bytes().u8(16).u32(7).u8(1).u32(3).u32(1), TQERR_VM_ILLEGAL_OPCODE,
       "Error get byte code jump byte code offset 4"},
      {"jump past the end", Bytes().u8(16).u32(7).u8(19), TQERR_VM_ILLEGAL_OPCODE,
       "Error get byte code jump byte code offset 4"},
      {"LDC tag 6", Bytes().u8(1).u32(6).u32(1).u32(0), TQERR_VM_ILLEGAL_OPCODE,
       "Error get byte code var of LDC byte code offset 4"},
      {"LDC cut", Bytes().u8(1).u32(2).u32(1), TQERR_VM_ILLEGAL_OPCODE,
       "Error get byte code data copy byte code offset 4"},
      {"LDCS tag 6", Bytes().u8(2).u32(6).text("x"), TQERR_VM_ILLEGAL_OPCODE,
       "Error get byte code var of LDCS byte code offset 4"},
      {"LDCB of 35 bytes", Bytes().u8(3).u32(8).u32(35).raw(std::vector<uint8_t>(35, 0).data(), 35),
       TQERR_VM_ILLEGAL_OPCODE, "Error get byte code var of LDCB byte code offset 8"},
      {"LDCB invalid digits", Bytes().u8(3).u32(8).u32(3).u8(0).u8(1).u8(100),
       TQERR_COMMON_WRONG_ARGUMENTS, "Error get byte code var of LDCB byte code offset 11"},
      {"NAME without NUL", Bytes().u8(0).u32(1).u8('a'), TQERR_VM_ILLEGAL_OPCODE,
       "Error get byte code string pointer  byte code offset 4"},
      {"NAME past the end", Bytes().u8(0).u32(3).u8('a').u8(0), TQERR_VM_ILLEGAL_OPCODE,
       "Error get byte code string pointer  byte code offset 4"},
      {"empty NAME", Bytes().u8(0).u32(0), TQERR_VM_ILLEGAL_OPCODE,
       "Error get byte code string pointer  byte code offset 4"},
      {"lone SEQEND", Bytes().u8(28).u8(29).u8(29), TQERR_VM_FUNCTION_EXEC_ERROR,
       "Error Unexpected stack size byte code offset 2"},
      {"open SEQBEGIN", Bytes().u8(28).u8(28).u8(29), TQERR_VM_FUNCTION_EXEC_ERROR,
       "Error Unexpected stack size byte code offset 0"},
  };
  for (const Case& c : cases) {
    // Each case must log exactly one line, so the capture is emptied first.
    clear();
    auto block = blockOf(c.code);
    CVmProgram* program = nullptr;
    EXPECT_EQ(TqVMCreateFromBlock(&program, block.data(), block.size()), c.code_) << c.what;
    // A block whose code fails verification yields no program.
    EXPECT_EQ(program, nullptr) << c.what;
    std::string line = onlyLine();
    EXPECT_TRUE(endsWith(line, c.line)) << c.what << " -> " << line;
  }
}

// Runs every test with a library list holding a name that is not present and the test define
// library. The call log is emptied before each test.
class VmDefine : public vmtest::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    // The loader accepts only libraries named in this ';'-separated list. The cases below show
    // that a listed but absent file and a path spelling of a listed name are both refused with
    // DLL_NOT_FOUND.
    setenv("TQ_FILTER_LIBRARIES", "other.dll;TqVMTestDefine.dll", 1);
    unsetenv("TQ_VM_TEST_DEFINE_LOG");
  }
  void TearDown() override {
    unsetenv("TQ_FILTER_LIBRARIES");
    LogCapture::TearDown();
  }
  static std::string calls() {
    const char* log = getenv("TQ_VM_TEST_DEFINE_LOG");
    return log ? log : "";
  }
  static bool libraryLoaded() {
    // With RTLD_NOLOAD, dlopen returns a handle only if the library is already in the process, so
    // dlclose just drops that extra reference.
    void* h = dlopen(TQ_VM_TEST_DEFINE, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }
  // Builds a define form naming the library, test_function and test_init, plus the given deinit
  // symbol and init argument. The argument selects the test library's behaviour.
  static std::string define(const char* name, const char* deinit, const char* arg,
                            const char* lib = "TqVMTestDefine.dll") {
    return std::string("(define ") + name + " \"" + lib + "\" \"test_function\" \"test_init\" \"" +
           deinit + "\" \"" + arg + "\")";
  }
};

TEST_F(VmDefine, EntryTravelsInTheBlockAndLoadsAgain) {
  std::string source = "(seq " + define("f", "test_deinit", "sum") + " (extern f 1 2))";
  CVmProgram* program = nullptr;
  ASSERT_EQ(TqVMCreateFromSource(&program, source.c_str()), 0u);
  // Compiling the define already loads the library and runs its init.
  EXPECT_EQ(calls(), "I");
  auto block = vmtest::saved(program);
  // The entry's six NUL-terminated strings plus one closing NUL make 2+19+14+10+12+4+1 = 62 bytes,
  // and they sit at the very end of the block.
  const std::string entry("f\0TqVMTestDefine.dll\0test_function\0test_init\0test_deinit\0sum\0\0", 62);
  ASSERT_GT(block.size(), entry.size());
  EXPECT_EQ(std::string(block.end() - entry.size(), block.end()), entry);
  // Reads only the low two bytes of the defines offset field, enough for a block this small.
  uint32_t definesAt = block[8] | block[9] << 8;
  EXPECT_EQ(definesAt, block.size() - entry.size());
  EXPECT_EQ(TqVMFree(program), 0u);
  // Freeing runs the deinit and unloads the library.
  EXPECT_EQ(calls(), "ID");
  EXPECT_FALSE(libraryLoaded());

  CVmProgram* loaded = nullptr;
  ASSERT_EQ(TqVMCreateFromBlock(&loaded, block.data(), block.size()), 0u);
  // Loading the block runs init again, because the entry is loaded anew rather than restored.
  EXPECT_EQ(calls(), "IDI");
  EXPECT_EQ(vmtest::saved(loaded), block);
  EXPECT_EQ(TqVMFree(loaded), 0u);
  EXPECT_FALSE(libraryLoaded());
}

TEST_F(VmDefine, LoaderFailuresUnloadTheLibrary) {
  struct Case {
    std::string source;
    TqErr code;
    std::string calls;
  } cases[] = {
      {define("f", "no_such_deinit", "sum"), TQERR_VM_FUNCTION_NOT_FOUND, ""},
      {define("f", "test_deinit", "init-fails"), TQERR_VM_FUNCTION_EXEC_ERROR, "I"},
      // The second define's library is initialised, then undone: its deinit runs.
      {"(seq " + define("f", "test_deinit", "a") + define("f", "test_deinit", "b") + ")",
       TQERR_VM_DUPLICATED_EXT_FUNC, "IIDD"},
      {define("f", "test_deinit", "sum", "missing.dll"), TQERR_VM_DLL_NOT_FOUND, ""},
      {define("f", "test_deinit", "sum", "./TqVMTestDefine.dll"), TQERR_VM_DLL_NOT_FOUND, ""},
      {define("f", "test_deinit", "sum", "other.dll"), TQERR_VM_DLL_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty call log and an empty line capture.
    unsetenv("TQ_VM_TEST_DEFINE_LOG");
    clear();
    CVmProgram* program = nullptr;
    EXPECT_EQ(TqVMCreateFromSource(&program, c.source.c_str()), c.code) << c.source;
    EXPECT_EQ(program, nullptr);
    EXPECT_EQ(calls(), c.calls) << c.source;
    EXPECT_FALSE(libraryLoaded()) << c.source;
    auto all = lines();
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.back().find("Error compile operation DEFINE at"), std::string::npos)
        << all.back();
  }
}

TEST_F(VmDefine, LinesOfTheLoader) {
  CVmProgram* program = nullptr;
  // An init that answers 7 turns into FUNCTION_EXEC_ERROR for the caller, while the first logged
  // line still shows the library's own code 7.
  EXPECT_EQ(TqVMCreateFromSource(&program, define("f", "test_deinit", "init-fails").c_str()),
            TQERR_VM_FUNCTION_EXEC_ERROR);
  auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(endsWith(all[0], ";tqvm;error;tqerr 7=0x7 - 'COMMON:BUFFER_TOO_SMALL';Error while executing init dll function")) << all[0];

  clear();
  // An empty list allows no library, and the refusal names the one that was asked for.
  setenv("TQ_FILTER_LIBRARIES", "", 1);
  EXPECT_EQ(TqVMCreateFromSource(&program, define("f", "test_deinit", "x").c_str()),
            TQERR_VM_DLL_NOT_FOUND);
  all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("'TqVMTestDefine.dll'"), std::string::npos) << all[0];
}

TEST_F(VmDefine, UnlistedLibraryInABlockIsRefused) {
  std::string source = define("f", "test_deinit", "x");
  CVmProgram* program = nullptr;
  ASSERT_EQ(TqVMCreateFromSource(&program, source.c_str()), 0u);
  auto block = vmtest::saved(program);
  TqVMFree(program);
  // Without the list, the entry saved earlier is refused at load, before init can run.
  unsetenv("TQ_FILTER_LIBRARIES");
  unsetenv("TQ_VM_TEST_DEFINE_LOG");
  EXPECT_EQ(TqVMCreateFromBlock(&program, block.data(), block.size()), TQERR_VM_DLL_NOT_FOUND);
  EXPECT_EQ(calls(), "");
  // A cut entry is refused before anything loads.
  setenv("TQ_FILTER_LIBRARIES", "TqVMTestDefine.dll", 1);
  // Removes 1, 2 or 10 bytes from the end of the define entry.
  for (size_t cut : {1, 2, 10}) {
    std::vector<uint8_t> shorter(block.begin(), block.end() - cut);
    // Rewrites the low byte of the header's total to the new size. This passes the size check, so
    // the shortened entry itself is what fails.
    shorter[12] = static_cast<uint8_t>(shorter.size());
    EXPECT_EQ(TqVMCreateFromBlock(&program, shorter.data(), shorter.size()),
              TQERR_VM_WRONG_BLOCK_FORMAT) << cut;
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(VmDefine, FreeReportsAFailedDeinit) {
  CVmProgram* program = nullptr;
  ASSERT_EQ(TqVMCreateFromSource(&program, define("f", "test_deinit", "deinit-fails").c_str()), 0u);
  clear();
  // The deinit's 7 is TqVMFree's result, and the library is unloaded all the same.
  EXPECT_EQ(TqVMFree(program), 7u);
  EXPECT_FALSE(libraryLoaded());
  EXPECT_TRUE(endsWith(onlyLine(), "Error while executing deinit dll function"));
  // Freeing null is a no-op that answers 0.
  EXPECT_EQ(TqVMFree(nullptr), 0u);
}

}  // namespace
