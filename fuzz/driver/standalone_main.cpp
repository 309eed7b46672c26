// Replays a fuzz target's seeds and a bounded number of mutations of them,
// for builds without libFuzzer (the sanitizer test pass).  Arguments as
// libFuzzer takes them: -runs=N and files or folders of seeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty seed rather than
// an error.
std::vector<uint8_t> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Applies one to eight random edits in place, every choice drawn from the caller's generator, so
// the same generator state always gives the same bytes.
void mutate(std::vector<uint8_t>& d, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> kind(0, 5);
    int steps = 1 + static_cast<int>(rng() % 8);
    for (int s = 0; s < steps; ++s) {
        // The size is taken again each step, since earlier steps change it; the edits that index a
        // byte skip empty data.
        size_t n = d.size();
        switch (kind(rng)) {
        case 0:  // flip a bit
            if (n) d[rng() % n] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:  // random byte
            if (n) d[rng() % n] = static_cast<uint8_t>(rng());
            break;
        case 2:  // interesting value
            if (n) {
                static const uint8_t v[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xfe};
                d[rng() % n] = v[rng() % sizeof v];
            }
            break;
        case 3:  // truncate
            if (n) d.resize(rng() % n);
            break;
        case 4:  // insert bytes
            // Inserts 1 to 16 copies of one byte value before a position below n, or at the start
            // when the data is empty.
            d.insert(d.begin() + static_cast<long>(n ? rng() % n : 0), 1 + rng() % 16, static_cast<uint8_t>(rng()));
            break;
        case 5:  // duplicate a run
            if (n > 2) {
                // For n = 10 and a = 7, len is 1 to 3, so the run never reaches past the end.
                size_t a = rng() % n, len = 1 + rng() % (n - a);
                // The run is copied out first because inserting a range taken from d itself into d
                // is not allowed.
                std::vector<uint8_t> run(d.begin() + static_cast<long>(a), d.begin() + static_cast<long>(a + len));
                d.insert(d.begin() + static_cast<long>(rng() % n), run.begin(), run.end());
            }
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 10000;
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) {
            // A value that is not a number gives 0, and then only the seeds run.
            runs = std::strtol(argv[i] + 6, nullptr, 10);
            continue;
        }
        // Other options are accepted and ignored, so a libFuzzer command line works unchanged.
        if (argv[i][0] == '-') continue;
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            std::vector<std::filesystem::path> files;
            for (auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            // Sorted so the seed order, and with it the whole replay, does not depend on the order
            // in which the directory lists its files.
            std::sort(files.begin(), files.end());
            for (auto& f : files) seeds.push_back(read_all(f));
        } else if (std::filesystem::is_regular_file(p)) {
            seeds.push_back(read_all(p));
        }
    }
    // One empty seed keeps seeds.size() above zero for the modulo below.
    if (seeds.empty()) seeds.push_back({});
    for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    std::mt19937_64 rng(0x4b6f7276);  // fixed seed: a failure replays
    for (long r = 0; r < runs; ++r) {
        // A copy, so mutations never change the stored seeds.
        std::vector<uint8_t> d = seeds[rng() % seeds.size()];
        mutate(d, rng);
        LLVMFuzzerTestOneInput(d.data(), d.size());
    }
    std::printf("fuzz: %zu seeds and %ld mutated inputs ran clean\n", seeds.size(), runs);
    return 0;
}
