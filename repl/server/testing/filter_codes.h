// Filter codes for the server library's tests: VM byte code compiled from filter-language
// text, and native filter descriptions written byte by byte (u4 magic "NFLT", then each text
// as u32 length with its NUL, the text and the NUL, then an optional u4 properties word).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TqSysExt.h"

namespace replservertest {

inline std::vector<uint8_t> vmCode(const char* source) {
  CVmProgram* program = nullptr;
  EXPECT_EQ(TqVMCreateFromSource(&program, source), 0u) << source;
  uint64_t size = 0;
  TqVMSaveToBlock(program, nullptr, &size);
  std::vector<uint8_t> code(size);
  EXPECT_EQ(TqVMSaveToBlock(program, code.data(), &size), 0u);
  TqVMFree(program);
  return code;
}

inline void putU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// properties < 0: the word is left out.
inline std::vector<uint8_t> nativeDescription(const std::string& library, const std::string& function,
                                              int64_t properties = -1,
                                              const std::string& category = "TqRepl_0") {
  std::vector<uint8_t> out = {'N', 'F', 'L', 'T'};
  for (const std::string* text : {&category, &library, &function}) {
    putU32(&out, static_cast<uint32_t>(text->size() + 1));
    out.insert(out.end(), text->begin(), text->end());
    out.push_back(0);
  }
  if (properties >= 0) putU32(&out, static_cast<uint32_t>(properties));
  return out;
}

}  // namespace replservertest
