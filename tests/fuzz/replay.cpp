// Feeds a fuzz target its seed inputs and every input kept from a fault, so the ordinary
// build (and the sanitizer build) checks them too.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzReplay, KeptInputs) {
  namespace fs = std::filesystem;
  std::set<fs::path> inputs;  // sorted, so a failure names the same input every time
  for (const char* folder : {FUZZ_CORPUS, FUZZ_REGRESSIONS})
    if (fs::is_directory(folder))
      for (const auto& entry : fs::directory_iterator(folder)) inputs.insert(entry.path());
  ASSERT_FALSE(inputs.empty()) << "no inputs in " << FUZZ_CORPUS;

  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::fprintf(stderr, "replaying %s\n", input.c_str());  // a failed check aborts
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}
