// Runs a fuzz target over the files of its seed corpus, so that every target is exercised as
// an ordinary test (under the sanitizers in CI) without a fuzzing engine. With clang and
// -fsanitize=fuzzer the same target source builds for libFuzzer instead of this file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path root(argv[i]);
    std::vector<std::filesystem::path> inputs;
    if (std::filesystem::is_directory(root)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) inputs.push_back(e.path());
    } else {
      inputs.push_back(root);
    }
    for (const auto& p : inputs) {
      std::ifstream in(p, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Every prefix as well: truncated inputs are where bounds checks matter most. Each one
      // goes in a buffer of exactly its size, so a read past its end is a read outside the
      // allocation, which AddressSanitizer reports (inside the whole file's buffer it is not).
      for (size_t n = 0; n <= bytes.size(); ++n) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
        if (n) std::memcpy(exact.get(), bytes.data(), n);
        LLVMFuzzerTestOneInput(exact.get(), n);
      }
      ++files;
    }
  }
  std::printf("replayed %d corpus files\n", files);
  return files > 0 ? 0 : 1;
}
