// A fuzz target's entry point run once over each input of the files and directories given, without
// libFuzzer: the test build replays the hand-made seeds and the corpus kept from long runs under its own
// sanitizers, so an input that once found a fault keeps guarding against it, and the targets keep compiling
// with the server they drive.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const char* usage = "usage: replay_<target> FILE|DIR...  (runs the target once on every input)";
    if (argc < 2) {
        std::fprintf(stderr, "replay: no inputs given\n%s\n", usage);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int a = 1; a < argc; a++) {
        std::error_code ec;
        const fs::path path = argv[a];
        if (fs::is_directory(path, ec)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(path, ec))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());  // the same order on every machine
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(path, ec)) {
            inputs.push_back(path);
        } else {
            std::fprintf(stderr, "replay: no such file or directory: %s\n%s\n", argv[a], usage);
            return 2;
        }
    }
    for (const fs::path& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("replay: %zu inputs, no fault\n", inputs.size());
    return 0;
}
