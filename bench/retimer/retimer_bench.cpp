// Retimer bench: PSNR of Motion Estimated and Rolling Mix against the true
// in-between frame of each moving-texture case, and the time of one
// 1920x1080 in-between frame in each mode (Rolling Mix is the floor: the
// same frames through the same host, no estimation).
//
//   bench_retimer [runs]      (run from the build's bin folder or with
//                              KORV_BIN_DIR set)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kpx/korvservices.h"
#include "kpxhost.h"
#include "motion_clips.h"

namespace {

std::string bin_dir(const char* argv0) {
    if (const char* env = std::getenv("KORV_BIN_DIR")) return env;
    std::string self = argv0;
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

struct Rig {
    KpxFXNode* clip = nullptr;
    KpxFXNode* node = nullptr;
    ~Rig() {
        if (node && node->HasInstance()) node->Destroy();
        delete node;
        delete clip;
    }
};

// A retimer at 48 fps over the case's two frames at 24 fps (output time 1
// is source time 0.5).
bool make_rig(const kpxhost::Plugin& plugin, const motion_clips::Case& c, Rig& rig) {
    rig.clip = KpxFXNode::NewImageNode(c.width, c.height);
    for (int k = 0; k < 2; ++k) {
        std::vector<float> rgba = motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, k);
        TextureRef* texture = TextureRef::FromPixels(c.width, c.height, 4, IMAGE_DEPTH_FLOAT, rgba.data());
        if (!texture) return false;
        rig.clip->AddFrame(texture);
    }
    rig.clip->SetFrameRate(24.0);
    rig.node = KpxFXNode::NewPluginNode(plugin.Info(), plugin.Entry());
    if (!rig.node->Create()) return false;
    rig.node->SetInputNode(0, rig.clip);
    rig.node->SetFrameRange(0, 10);
    rig.node->LumethAction(rig.node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
    return rig.node->SetControlFromText("FPS", "48");
}

// Renders source time 0.5 in a mode; the pixels when asked.  Seconds, or a
// negative number on failure.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double render(const motion_clips::Case& c, Rig& rig, const char* mode, std::vector<float>* pixels,
              double* cpu = nullptr) {
    if (!rig.node->SetControlFromText("MODE", mode)) return -1;
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    RBTextureRef* target = rig.node->Render(1.0, c.width, c.height);
    if (!target) return -1;
    bool ok = true;
    if (pixels) {
        pixels->assign(size_t(c.width) * size_t(c.height) * 4, 0.0f);
        ok = target->ReadPixels(pixels->data());
    } else {
        // Finish the drawing inside the time, as a read back would.
        float corner[4];
        std::vector<float> all(size_t(c.width) * size_t(c.height) * 4);
        ok = target->ReadPixels(all.data());
        corner[0] = all[0];
        (void)corner;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cpu) *cpu = process_cpu_seconds() - cpu_start;
    target->Release();
    return ok ? seconds : -1;
}

// The first figure of /proc/loadavg, or "?".
std::string load_average() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "?";
    char text[32] = "?";
    if (std::fscanf(f, "%31s", text) != 1) text[0] = '?', text[1] = 0;
    std::fclose(f);
    return text;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!krgfxw::Context::CreateHeadless()) {
        std::fprintf(stderr, "bench_retimer: no headless OpenGL context\n");
        return 1;
    }
    std::string error;
    std::unique_ptr<kpxhost::Plugin> plugin = kpxhost::Plugin::Load(bin_dir(argv[0]) + "/KpxRetimer.kpx", error);
    if (!plugin) {
        std::fprintf(stderr, "bench_retimer: %s\n", error.c_str());
        return 1;
    }

    std::printf("PSNR against the true frame half way between two frames (dB)\n");
    std::printf("%-42s %12s %12s %8s\n", "case", "Rolling Mix", "Motion Est.", "gain");
    bool failed = false;
    for (const motion_clips::Case& c : motion_clips::cases()) {
        Rig rig;
        std::vector<float> mix, motion;
        if (!make_rig(*plugin, c, rig) || render(c, rig, "Rolling Mix", &mix) < 0 ||
            render(c, rig, "Motion Estimated", &motion) < 0) {
            std::fprintf(stderr, "bench_retimer: %s: render failed\n", c.name);
            failed = true;
            continue;
        }
        const std::vector<float> want = motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, 0.5);
        const double pm = motion_clips::psnr(mix, want), pe = motion_clips::psnr(motion, want);
        std::printf("%-42s %12.2f %12.2f %8.2f\n", c.name, pm, pe, pe - pm);
    }

    const motion_clips::Case hd{"1920x1080 smooth texture moving (8,4)", motion_clips::Texture::kSmooth, 1920, 1080,
                                8, 4};
    Rig rig;
    if (!make_rig(*plugin, hd, rig)) {
        std::fprintf(stderr, "bench_retimer: 1920x1080 set-up failed\n");
        return 1;
    }
    std::vector<double> mix_times, motion_times, motion_cpu;
    for (int i = 0; i < runs; ++i) {
        double cpu = 0;
        const double m = render(hd, rig, "Rolling Mix", nullptr);
        const double e = render(hd, rig, "Motion Estimated", nullptr, &cpu);
        motion_cpu.push_back(cpu);
        if (m < 0 || e < 0) {
            std::fprintf(stderr, "bench_retimer: 1920x1080 render failed\n");
            return 1;
        }
        mix_times.push_back(m);
        motion_times.push_back(e);
    }
    const double mix_s = median(mix_times), motion_s = median(motion_times);
    std::printf("\nOne 1920x1080 in-between frame, median of %d (seconds)\n", runs);
    std::printf("  Rolling Mix (floor)   %8.3f\n", mix_s);
    std::printf("  Motion Estimated      %8.3f   (%.1fx the floor; goal under 1 s)\n", motion_s,
                mix_s > 0 ? motion_s / mix_s : 0.0);
    std::printf("  Motion Estimated CPU  %8.3f   (all threads; the machine's load now: %s)\n", median(motion_cpu),
                load_average().c_str());
    std::vector<float> mix, motion;
    if (render(hd, rig, "Rolling Mix", &mix) >= 0 && render(hd, rig, "Motion Estimated", &motion) >= 0) {
        const std::vector<float> want = motion_clips::frame(hd.texture, hd.width, hd.height, hd.vx, hd.vy, 0.5);
        std::printf("  PSNR at 1920x1080: Rolling Mix %.2f dB, Motion Estimated %.2f dB\n",
                    motion_clips::psnr(mix, want), motion_clips::psnr(motion, want));
    }
    return failed ? 1 : 0;
}
