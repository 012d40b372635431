// Runs a fuzz target once over each file of the corpus folders (or files) it is given, as the
// test suite's regression check, without libFuzzer.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace {

// Lists the inputs one argument names. A directory gives its regular files only, without
// descending into subfolders, sorted so that the replay order and the printed names are the same
// on every run. Any other path is taken as a single input.
std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> inputs;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path))
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
  } else {
    inputs.push_back(path);
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    // A missing path ends the run with 1, and no later argument is replayed.
    if (!std::filesystem::exists(argv[i])) {
      std::fprintf(stderr, "No corpus at %s\n", argv[i]);
      return 1;
    }
    for (const std::filesystem::path& input : inputsOf(argv[i])) {
      std::ifstream file(input, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
      // The name is printed before the target runs, so after a crash the last printed line names
      // the input that caused it.
      std::fprintf(stderr, "%s\n", input.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  std::printf("Replayed %zu inputs\n", replayed);
  // No input replayed, from no arguments or only empty folders, counts as a failure, so an empty
  // corpus cannot pass.
  return replayed > 0 ? 0 : 1;
}
