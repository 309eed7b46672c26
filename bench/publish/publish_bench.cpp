// Publication upload against the storage emulator over HTTPS.
//   publish_bench [large file MiB] [repeats] [upload]   ("upload": that part only)
// Prints the cost per file of recording a run in sync.xml (500 and 5,000
// files, beside the former rewrite per file), a whole synchronisation of 500
// and 5,000 small files with their ratio, and one large file published by a
// whole synchronisation, alternated in every repeat with the same file
// uploaded by the storage's own JavaScript client (tests/peers; 4 and 8 MiB
// blocks, 16 in flight) and by a single curl Put Blob.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "azure_api.h"
#include "content_digest.h"
#include "log_capture.h"
#include "peer_process.h"
#include "render_sync.h"

namespace fs = std::filesystem;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string temp_dir(const char* tag) {
    std::string t = (fs::temp_directory_path() / (std::string("korv-pubbench-") + tag + "-XXXXXX")).string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    return t;
}

std::string g_port, g_ca;

std::string new_container(const std::string& name) {
    peers::run({"container", g_port, g_ca, name});
    return peers::run({"sas", g_port, name});
}

// Seconds of one synchronisation of `folder` into a new container.
double sync_seconds(const std::string& folder, const std::string& container) {
    SyncPublicationArgs args;
    args.cache_folder = folder;
    args.sas_url = new_container(container);
    args.blob_prefix = "pub";
    args.publication_id = "bench";
    args.quota_mb = 1 << 30;
    BGTJobStatus status;
    unsigned char abort_flag = 0;
    double t = now();
    int32_t r = SyncPublication(args, &status, &abort_flag);
    t = now() - t;
    if (r != 0) {
        std::fprintf(stderr, "synchronisation failed with %d\n", r);
        std::exit(1);
    }
    return t;
}

// Seconds the storage's own JavaScript client takes to upload `file` into
// the container of `sas_url`, with blocks of `block_mib` MiB, 16 in flight.
double client_seconds(const std::string& sas_url, const std::string& file, int block_mib) {
    const char* src = std::getenv("KORV_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/bench/publish/official_client.js";
    const std::string cmd = "NODE_EXTRA_CA_CERTS=" + peers::quote(g_ca) + " node " + peers::quote(script) + " " +
                            peers::quote(sas_url) + " take.mov " + peers::quote(file) + " " +
                            std::to_string(block_mib) + " 16";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    char line[128] = {0};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    if (pclose(p) != 0 || !got) {
        std::fprintf(stderr, "the official client's upload failed\n");
        std::exit(1);
    }
    return std::atof(line);
}

void write_small_files(const std::string& folder, int n) {
    fs::create_directories(folder);
    std::mt19937 rng(static_cast<unsigned>(n));
    std::string data(2048, '\0');
    for (int i = 0; i < n; ++i) {
        for (char& c : data) c = static_cast<char>(rng());
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06d.jpg", i);
        std::ofstream(folder + "/" + name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const bool upload_only = argc > 3 && std::string(argv[3]) == "upload";
    const std::string work = temp_dir("work");
    peers::run({"make-ca", work});
    g_ca = work + "/ca.pem";
    setenv("KORV_CA_FILE", g_ca.c_str(), 1);
    peers::Server emulator({"azurite", work});
    g_port = std::to_string(emulator.port());

    // --- sync.xml: recording a run's files ------------------------------
    if (!upload_only) {
    std::printf("sync.xml record cost per file (microseconds):\n");
    double per_file[2] = {0, 0};
    const int counts[2] = {500, 5000};
    for (int k = 0; k < 2; ++k) {
        std::vector<SyncFileChange> changes;
        for (int i = 0; i < counts[k]; ++i)
            changes.push_back({"frame_" + std::to_string(i) + ".jpg", 0x18f0cf94f51466d3ull + i, 2048, false});
        std::vector<double> runs;
        for (int r = 0; r < 3; ++r) {
            std::string path = work + "/records.xml";
            fs::remove(path);
            double t = now();
            UpdateSyncFileRecords(path.c_str(), "bench", changes);
            runs.push_back((now() - t) / counts[k] * 1e6);
        }
        per_file[k] = median(runs);
        std::printf("  %5d files, written once per run: %8.2f\n", counts[k], per_file[k]);
    }
    for (int n : {500, 1000}) {
        std::string path = work + "/records.xml";
        fs::remove(path);
        double t = now();
        for (int i = 0; i < n; ++i)
            UpdateSyncFile(path.c_str(), "bench", ("frame_" + std::to_string(i) + ".jpg").c_str(), 1, 2048, false);
        std::printf("  %5d files, rewritten per file (former way): %8.2f\n", n, (now() - t) / n * 1e6);
    }
    std::printf("  ratio 5000/500 of the cost per file: %.2f (flat: 1.0)\n", per_file[1] / per_file[0]);

    // --- whole synchronisations of small files -----------------------------
    double small[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        std::string folder = work + "/small" + std::to_string(counts[k]);
        write_small_files(folder, counts[k]);
        small[k] = sync_seconds(folder, "small" + std::to_string(counts[k]));
        std::printf("sync of %5d files of 2 KB: %7.2f s (%.2f ms per file)\n", counts[k], small[k],
                    small[k] / counts[k] * 1e3);
        fs::remove_all(folder);
    }
    std::printf("ratio 5000/500: %.2f (goal <= 12, linear 10)\n", small[1] / small[0]);
    }

    // --- one large file: upload threads vs a single curl Put Blob ------------
    std::string big_folder = work + "/big";
    fs::create_directories(big_folder);
    const std::string big = big_folder + "/take.mov";
    {
        std::ofstream out(big, std::ios::binary);
        std::mt19937_64 rng(5);
        std::vector<uint64_t> block(1 << 17);  // 1 MiB
        for (int64_t i = 0; i < mib; ++i) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    // Alternated in every repeat: a whole synchronisation of the folder, the
    // storage's own client at 4 and at 8 MiB blocks (16 in flight), and one
    // streamed curl Put Blob.
    std::vector<double> curl_s, sync_s, client4_s, client8_s, verify_s;
    for (int r = 0; r < repeats; ++r) {
        const std::string tag = std::to_string(r);
        fs::remove(big_folder + "/sync.xml");
        sync_s.push_back(sync_seconds(big_folder, "big" + tag));
        // What the run spends on reading the file again before its commit.
        double t0 = now();
        uint64_t digest = 0;
        if (!DigestFile(big.c_str(), static_cast<int64_t>(fs::file_size(big)), &digest)) {
            std::fprintf(stderr, "the file could not be read\n");
            return 1;
        }
        verify_s.push_back(now() - t0);
        client4_s.push_back(client_seconds(new_container("client4-" + tag), big, 4));
        client8_s.push_back(client_seconds(new_container("client8-" + tag), big, 8));

        std::string sas = new_container("curl" + tag);
        std::string url = sas.substr(0, sas.find('?')) + "/take.mov" + sas.substr(sas.find('?'));
        std::string cmd = "curl -sS --fail -o /dev/null --cacert " + peers::quote(g_ca) +
                          " -X PUT -H 'x-ms-blob-type: BlockBlob' -H 'x-ms-version: 2018-11-09' -T " +
                          peers::quote(big) + " " + peers::quote(url);
        double t = now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "curl Put Blob failed\n");
            return 1;
        }
        curl_s.push_back(now() - t);
        std::printf("%lld MiB, run %d: whole publish run %.2f s (of which reading the file again before the "
                    "commit about %.2f s); official client %.2f s at 4 MiB (ratio %.2f), %.2f s at 8 MiB (ratio "
                    "%.2f); curl Put Blob %.2f s\n",
                    static_cast<long long>(mib), r + 1, sync_s.back(), verify_s.back(), client4_s.back(),
                    sync_s.back() / client4_s.back(), client8_s.back(), sync_s.back() / client8_s.back(),
                    curl_s.back());
        std::fflush(stdout);
        // The blobs go, so that the emulator's memory does not grow with the repeats.
        AzurePublishAPI* api = AzurePublishAPI::Instance();
        const std::pair<std::string, std::string> made[] = {{"curl" + tag, "take.mov"},
                                                            {"client4-" + tag, "take.mov"},
                                                            {"client8-" + tag, "take.mov"},
                                                            {"big" + tag, "pub/take.mov"}};
        for (const auto& [container, blob] : made) {
            api->SetSas(new_container(container).c_str());
            api->DeleteBlob(blob.c_str(), "");
        }
    }
    std::printf("whole publish run / official client, time (medians): %.2f at 4 MiB blocks, %.2f at 8 MiB blocks\n",
                median(sync_s) / median(client4_s), median(sync_s) / median(client8_s));
    std::printf("upload ratio (upload threads speed / curl Put Blob speed, medians): %.2f (goal >= 1.5)\n",
                median(curl_s) / median(sync_s));
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    AzurePublishAPI::DestroyInstance();
    fs::remove_all(work);
    return 0;
}
