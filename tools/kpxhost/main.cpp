// kpxhost: renders a .kpx plug-in from the command line.
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kpxhost.h"
#include "kpxhost_keys.h"
#include "korvcore/korvcore.h"
#include "kpx/stage.h"

namespace {

// Writes to stderr, so output on stdout stays limited to descriptions, listings and render
// results.
void usage() {
    std::fprintf(stderr,
                 "usage: kpxhost PLUGIN.kpx [options]\n"
                 "  --info               print the description record and stop\n"
                 "  --controls           list the node's controls: kind, key, label, default (and the\n"
                 "                       value when --set changed it), range, step, page, place,\n"
                 "                       enabled/disabled, shown/hidden, and popup items with values\n"
                 "  --input N=FILE       feed input N from a PFM or PAM file\n"
                 "  --input N=gen:DESC   feed input N a generated image (WxH:r,g,b[,a] or ramp:WxH)\n"
                 "  --right N=FILE|gen:DESC  the right eye of input N (the left eye is --input N)\n"
                 "  --flags N=mirror,flip|BITS  how input N is oriented (GFX.GetInputFlags: flip 2,\n"
                 "                       mirror 4, or the bits as a number)\n"
                 "  --pan N=X,Y          input N's node placement offset\n"
                 "  --zoom N=S|SX,SY     input N's node placement scale\n"
                 "  --set KEY=VALUE      set a control (a button is pressed by its label)\n"
                 "  --key KEY=T:V[,T:V...]  keys on an animated control (time in frames)\n"
                 "  --range FIRST,LAST   the node's frame range (default 0,0)\n"
                 "  --bake               bake the plug-in's curves over the frame range and\n"
                 "                       print every control's keys\n"
                 "  --size WxH           output size (default: the size of input 0, else 1920x1080)\n"
                 "  --time T             frame time to render (default 0)\n"
                 "  --out FILE           write the frame (.pfm floats or .pam 16-bit); the render\n"
                 "                       time is printed\n"
                 "  --stage FILE.json    make the stage described in FILE the active stage\n"
                 "  --shot-camera X,Y,Z,RX,RY,RZ,FOV  the shot camera (position, angles and\n"
                 "                       vertical field of view in degrees)\n");
}

// Splits at the first '=', so the value may itself contain '='. For example, "gain=a=b" gives key
// "gain" and value "a=b". An empty key is refused; an empty value is allowed.
bool split(const std::string& arg, std::string& key, std::string& value) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    key = arg.substr(0, eq);
    value = arg.substr(eq + 1);
    return true;
}

// Reads "A,B" or "A" (then B = A) as two finite numbers.
bool two_numbers(const std::string& text, double& a, double& b, bool one_allowed) {
    int used = 0;
    if (std::sscanf(text.c_str(), "%lf,%lf%n", &a, &b, &used) == 2 && size_t(used) == text.size())
        return std::isfinite(a) && std::isfinite(b);
    used = 0;
    if (one_allowed && std::sscanf(text.c_str(), "%lf%n", &a, &used) == 1 && size_t(used) == text.size()) {
        b = a;
        return std::isfinite(a);
    }
    return false;
}

// "mirror", "flip", both separated by a comma, or a number of flag bits.
bool input_flags(const std::string& text, uint32_t& flags) {
    char* end = nullptr;
    unsigned long bits = std::strtoul(text.c_str(), &end, 0);
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && *end == '\0' && bits <= 0xFFFFFFFFul) {
        flags = uint32_t(bits);
        return true;
    }
    flags = 0;
    size_t from = 0;
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        std::string word = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (word == "mirror") flags |= 4;
        else if (word == "flip") flags |= 2;
        else return false;
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return true;
}

// The input number of "N=...", 0 to 15; -1 when it is not one.
int input_number(const std::string& text) {
    char* end = nullptr;
    long index = std::strtol(text.c_str(), &end, 10);
    return text.empty() || *end || index < 0 || index > 15 ? -1 : int(index);
}

}  // namespace

// Options are parsed first, then the plug-in is loaded and described, stopping there for --info.
// After that come the host and context, the stage and camera, the image nodes and right eyes, the
// plug-in node, a snapshot of its defaults, and input wiring, flags and placement. Then the
// plug-in is notified, controls, range and keys are applied, and the node is baked, listed and
// rendered. Usage errors mostly exit 2 and load or render failures exit 1.
int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        usage();
        // With no arguments the exit code is 2, an error; an explicit --help exits 0.
        return argc < 2 ? 2 : 0;
    }
    std::string plugin_path = argv[1];
    bool info_only = false, list_controls = false;
    std::vector<std::pair<std::string, std::string>> sets, inputs, rights, flag_args, pans, zooms, keys;
    bool bake = false, have_range = false;
    int range_first = 0, range_last = 0;
    int width = 0, height = 0;
    double time = 0;
    std::string out, stage_file;
    bool have_camera = false;
    CameraData camera{};
    // An option whose value is missing, or fails split or the --size check, falls through to the
    // final else and is reported as a bad argument.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the following argv entry as this option's value, advancing i past it.
        auto next = [&](std::string& value) {
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        std::string value, key, rest;
        if (arg == "--info") info_only = true;
        else if (arg == "--controls") list_controls = true;
        else if (arg == "--set" && next(value) && split(value, key, rest)) sets.emplace_back(key, rest);
        else if (arg == "--input" && next(value) && split(value, key, rest)) inputs.emplace_back(key, rest);
        else if (arg == "--key" && next(value) && split(value, key, rest)) keys.emplace_back(key, rest);
        else if (arg == "--bake") bake = true;
        else if (arg == "--range" && next(value)) {
            int used = 0;
            if (std::sscanf(value.c_str(), "%d,%d%n", &range_first, &range_last, &used) != 2 ||
                size_t(used) != value.size() || range_last < range_first) {
                std::fprintf(stderr, "kpxhost: bad frame range \"%s\" (want FIRST,LAST)\n", value.c_str());
                return 2;
            }
            have_range = true;
        }
        else if (arg == "--right" && next(value) && split(value, key, rest)) rights.emplace_back(key, rest);
        else if (arg == "--flags" && next(value) && split(value, key, rest)) flag_args.emplace_back(key, rest);
        else if (arg == "--pan" && next(value) && split(value, key, rest)) pans.emplace_back(key, rest);
        else if (arg == "--zoom" && next(value) && split(value, key, rest)) zooms.emplace_back(key, rest);
        else if (arg == "--size" && next(value) && std::sscanf(value.c_str(), "%dx%d", &width, &height) == 2 &&
                 width > 0 && height > 0) {
        } else if (arg == "--time" && next(value)) {
            char* end = nullptr;
            time = std::strtod(value.c_str(), &end);
            if (*end) {
                std::fprintf(stderr, "kpxhost: bad time \"%s\"\n", value.c_str());
                return 2;
            }
        } else if (arg == "--out" && next(value)) out = value;
        else if (arg == "--stage" && next(value)) stage_file = value;
        else if (arg == "--shot-camera" && next(value)) {
            double* v = camera.values;
            int used = 0;
            if (std::sscanf(value.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%lf%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                            &v[6], &used) != 7 ||
                size_t(used) != value.size()) {
                std::fprintf(stderr, "kpxhost: bad shot camera \"%s\"\n", value.c_str());
                return 2;
            }
            have_camera = true;
        }
        else {
            std::fprintf(stderr, "kpxhost: bad argument \"%s\"\n", arg.c_str());
            usage();
            return 2;
        }
    }

    std::string error;
    std::unique_ptr<kpxhost::Plugin> plugin = kpxhost::Plugin::Load(plugin_path, error);
    if (!plugin) {
        std::fprintf(stderr, "kpxhost: %s\n", error.c_str());
        return 1;
    }
    std::fputs(plugin->Describe().c_str(), stdout);
    if (info_only) return 0;

    int status = 0;
    {
        kpxhost::Host host;
        if (!host.Start(error)) {
            std::fprintf(stderr, "kpxhost: %s\n", error.c_str());
            return 1;
        }
        // The stage and the shot camera are in place before the node is made,
        // so that a node linked to them finds them.
        if (!stage_file.empty()) {
            StageConfig* stage = StageConfig::LoadFile(stage_file, error);
            if (!stage) {
                std::fprintf(stderr, "kpxhost: %s\n", error.c_str());
                return 1;
            }
            StageManager::GetInstance()->SetActiveStage(stage);
        }
        if (have_camera) CameraRenderStack::SetShotCamera(&camera);
        std::vector<std::pair<int, KpxFXNode*>> sources;
        for (auto& [index_text, source] : inputs) {
            char* end = nullptr;
            long index = std::strtol(index_text.c_str(), &end, 10);
            if (*end || index < 0 || index > 15) {
                std::fprintf(stderr, "kpxhost: bad input number \"%s\"\n", index_text.c_str());
                return 2;
            }
            kpxhost::Image image;
            // A "gen:" prefix selects a generated image from the recipe after it; anything else is
            // read as a PFM or PAM path.
            bool ok = source.rfind("gen:", 0) == 0 ? kpxhost::generate_image(source.substr(4), image, error)
                                                   : kpxhost::read_image(source, image, error);
            KpxFXNode* node = ok ? host.NewImageNode(image, error) : nullptr;
            if (!node) {
                std::fprintf(stderr, "kpxhost: input %ld: %s\n", index, error.c_str());
                return 1;
            }
            sources.emplace_back(int(index), node);
        }
        for (auto& [index_text, source] : rights) {
            KpxFXNode* node = nullptr;
            // The index text must match the input's plain decimal number, so "03" does not find
            // input 3. When several inputs share the number, the last one is used.
            for (auto& [index, left] : sources)
                if (std::to_string(index) == index_text) node = left;
            if (!node) {
                std::fprintf(stderr, "kpxhost: --right %s needs --input %s first\n", index_text.c_str(),
                             index_text.c_str());
                return 2;
            }
            kpxhost::Image image;
            bool ok = source.rfind("gen:", 0) == 0 ? kpxhost::generate_image(source.substr(4), image, error)
                                                   : kpxhost::read_image(source, image, error);
            if (!ok || !host.AddRightEye(node, image, error)) {
                std::fprintf(stderr, "kpxhost: right eye of input %s: %s\n", index_text.c_str(), error.c_str());
                return 1;
            }
        }
        KpxFXNode* node = host.NewNode(*plugin, error);
        if (!node) {
            std::fprintf(stderr, "kpxhost: %s\n", error.c_str());
            return 1;
        }
        // The controls as the plug-in made them: the defaults that --controls shows.
        std::vector<KpxControl> defaults;
        // This snapshot is taken before any --set, so describe_controls can show the plug-in's own
        // defaults beside the changed values.
        for (int id = 0; id < node->ControlCount(); ++id) defaults.push_back(*node->Control(id));
        for (auto& [index, source] : sources) node->SetInputNode(index, source);
        // Orientation flags belong to the plug-in node's input; pan and zoom
        // to the node that feeds it.
        auto source_of = [&](const std::string& option, const std::string& index_text) -> KpxFXNode* {
            const int index = input_number(index_text);
            for (auto& [n, source] : sources)
                if (n == index) return source;
            std::fprintf(stderr, "kpxhost: %s %s needs --input %s\n", option.c_str(), index_text.c_str(),
                         index_text.c_str());
            return nullptr;
        };
        for (auto& [index_text, text] : flag_args) {
            uint32_t flags = 0;
            if (!source_of("--flags", index_text)) return 2;
            if (!input_flags(text, flags)) {
                std::fprintf(stderr, "kpxhost: bad input flags \"%s\" (mirror, flip or a number)\n", text.c_str());
                return 2;
            }
            node->SetInputFlags(input_number(index_text), flags);
        }
        std::vector<std::pair<KpxFXNode*, std::string>> placed;
        // All pans are applied before all zooms. Each reads the source's current transform at the
        // render time and replaces only its pan pair or its zoom pair, so t[4] and the other pair
        // are kept, and a later option for the same input overrides an earlier one.
        for (auto* list : {&pans, &zooms})
            for (auto& [index_text, text] : *list) {
                const bool pan = list == &pans;
                KpxFXNode* source = source_of(pan ? "--pan" : "--zoom", index_text);
                if (!source) return 2;
                double a = 0, b = 0;
                if (!two_numbers(text, a, b, !pan)) {
                    std::fprintf(stderr, "kpxhost: bad %s \"%s\" (%s)\n", pan ? "pan" : "zoom", text.c_str(),
                                 pan ? "X,Y" : "S or SX,SY");
                    return 2;
                }
                double t[5];
                source->GetTransform(time, &t[0], &t[1], &t[2], &t[3], &t[4]);
                if (pan) t[0] = a, t[1] = b;
                else t[2] = a, t[3] = b;
                source->SetTransform(t[0], t[1], t[2], t[3], t[4]);
            }
        // Inputs-changed is sent only when some input was connected. Loaded always follows, before
        // any --set is applied.
        if (!sources.empty()) node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
        node->LumethAction(node->GetInformation(), KPX_ACTION_LOADED, nullptr);
        for (auto& [key, value] : sets)
            if (!node->SetControlFromText(key.c_str(), value.c_str(), &error)) {
                std::fprintf(stderr, "kpxhost: --set %s: %s\n", key.c_str(), error.c_str());
                return 1;
            }
        // The frame range is set before --key and --bake are processed.
        if (have_range) node->SetFrameRange(range_first, range_last);
        for (auto& [key, list] : keys)
            if (!kpxhost::set_keys(node, key, list, error)) {
                std::fprintf(stderr, "kpxhost: --key %s: %s\n", key.c_str(), error.c_str());
                return 2;
            }
        if (bake) {
            if (!kpxhost::bake(node)) {
                std::fprintf(stderr, "kpxhost: the plug-in does not bake\n");
                return 1;
            }
            // Prints keys only for controls whose key description is not empty.
            for (int id = 0; id < node->ControlCount(); ++id) {
                const std::string control_keys = kpxhost::describe_keys(node, node->Control(id)->key);
                if (!control_keys.empty())
                    std::printf("keys %s: %s\n", node->Control(id)->key.c_str(), control_keys.c_str());
            }
        }
        if (list_controls) std::fputs(kpxhost::describe_controls(node, defaults).c_str(), stdout);
        // Without --size, the node's own output size is used.
        if (width <= 0) node->GetOutputSize(&width, &height);
        if (!out.empty()) {
            kpxhost::Image frame;
            // The measured time covers Render including readback, but not the file write.
            const auto start = std::chrono::steady_clock::now();
            const bool rendered = host.Render(node, time, width, height, frame, error);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (rendered) std::printf("render time: %.3f s (%dx%d, read back included)\n", seconds, width, height);
            // The file is written only after a successful render; error then holds the message
            // from whichever step failed.
            if (!rendered || !kpxhost::write_image(out, frame, error)) {
                std::fprintf(stderr, "kpxhost: %s\n", error.c_str());
                status = 1;
            } else {
                std::printf("wrote %s (%dx%d at time %g)\n", out.c_str(), width, height, time);
            }
        }
    }
    return status;
}
