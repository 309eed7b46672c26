// Benchmark of the multi-destination copy: one file to three destinations
// with an XXH64 block callback, against three `cp` runs, `sync` of the copies
// (file_copy flushes every destination) and `xxhsum`, measured in the same run.
//
//   korvcore_copy_bench [folder] [size in MiB]     (default: $TMPDIR or /tmp, 1024)
//
// Every round starts with the source out of the page cache (as media on a
// card or drive is), so both contenders read it from the device.  Prints the
// best of three rounds of each and the ratio baseline / file_copy (above 1
// means file_copy is faster).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvcore/korvcore.h"
#include "korvos/korv_copy.h"

using korvos::file_copy_error_text;

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void on_block(void* user, const void* data, size_t size) {
    kr_XXH64_update(static_cast<kr_XXH64_state_t*>(user), data, size);
}

// Drops the source's pages from the page cache (only this file's).
void evict(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

std::string shell_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = getenv("TMPDIR");
    std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    long mib = argc > 2 ? atol(argv[2]) : 1024;
    if (mib <= 0) {
        fprintf(stderr, "usage: %s [folder] [size in MiB]\n", argv[0]);
        return 2;
    }
    std::string dir = base + "/korvcopy-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        perror("mkdtemp");
        return 1;
    }
    const std::string src = dir + "/source.bin";
    const std::string dst[3] = {dir + "/d1/copy.bin", dir + "/d2/copy.bin", dir + "/d3/copy.bin"};
    for (int i = 0; i < 3; ++i) mkdir((dir + "/d" + std::to_string(i + 1)).c_str(), 0755);

    // The source: incompressible bytes, written once (it stays in the page cache
    // for both contenders).
    {
        int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<uint64_t> block(1 << 17);  // 1 MiB
        uint64_t x = 88172645463325252ull;
        for (long m = 0; m < mib; ++m) {
            for (uint64_t& v : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                v = x;
            }
            if (write(fd, block.data(), block.size() * 8) != ssize_t(block.size() * 8)) {
                perror("write");
                return 1;
            }
        }
        close(fd);
    }
    auto clean = [&] {
        for (const std::string& d : dst) unlink(d.c_str());
    };

    double best_copy = 1e30, best_base = 1e30, best_base_noflush = 1e30;
    std::string digest_copy, digest_tool;
    kr_XXH64_state_t* xxh = kr_XXH64_createState();
    for (int round = 0; round < 3; ++round) {
        clean();
        evict(src);
        kr_XXH64_reset(xxh, 0);
        const char* list[] = {dst[1].c_str(), dst[2].c_str(), nullptr};
        double t0 = now();
        int rc = file_copy(src.c_str(), dst[0].c_str(), list, false, nullptr, nullptr, nullptr, on_block, xxh, false);
        double t = now() - t0;
        if (rc != 0) {
            fprintf(stderr, "file_copy failed: %d %s\n", rc, file_copy_error_text(rc));
            return 1;
        }
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(kr_XXH64_digest(xxh)));
        digest_copy = hex;
        if (t < best_copy) best_copy = t;

        clean();
        evict(src);
        std::string cp = "cp '" + src + "' '" + dst[0] + "' && cp '" + src + "' '" + dst[1] + "' && cp '" + src +
                         "' '" + dst[2] + "'";
        t0 = now();
        digest_tool = shell_output(cp + " && sync '" + dst[0] + "' '" + dst[1] + "' '" + dst[2] +
                                   "' && xxhsum -H1 '" + src + "' 2>/dev/null");
        t = now() - t0;
        digest_tool = digest_tool.substr(0, digest_tool.find(' '));
        if (t < best_base) best_base = t;

        clean();
        evict(src);
        t0 = now();
        shell_output(cp + " && xxhsum -H1 '" + src + "' 2>/dev/null");
        t = now() - t0;
        if (t < best_base_noflush) best_base_noflush = t;
    }
    kr_XXH64_freeState(xxh);
    clean();
    unlink(src.c_str());
    for (int i = 0; i < 3; ++i) rmdir((dir + "/d" + std::to_string(i + 1)).c_str());
    rmdir(dir.c_str());

    printf("source: %ld MiB, three destinations, XXH64 of the source, source not cached, best of 3 rounds\n", mib);
    printf("file_copy + XXH64 callback       : %7.3f s  (%6.1f MiB/s read)\n", best_copy, mib / best_copy);
    printf("cp x3 + sync + xxhsum (baseline) : %7.3f s\n", best_base);
    printf("cp x3 + xxhsum, unflushed        : %7.3f s\n", best_base_noflush);
    printf("ratio baseline / file_copy       : %7.2f\n", best_base / best_copy);
    printf("ratio unflushed / file_copy      : %7.2f\n", best_base_noflush / best_copy);
    if (digest_copy != digest_tool) {
        fprintf(stderr, "digest mismatch: file_copy %s, xxhsum %s\n", digest_copy.c_str(), digest_tool.c_str());
        return 1;
    }
    return 0;
}
