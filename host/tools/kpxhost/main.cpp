// kpxhost: renders a .kpx plug-in from the command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kpxhost.h"
#include "korvcore/korvcore.h"
#include "kpx/stage.h"

namespace {

// Goes to stderr, both after a bad argument and for --help.
void usage() {
    std::fprintf(stderr,
                 "usage: kpxhost PLUGIN.kpx [options]\n"
                 "  --info               print the description record and stop\n"
                 "  --controls           list the node's controls\n"
                 "  --input N=FILE       feed input N from a PFM or PAM file\n"
                 "  --input N=gen:DESC   feed input N a generated image (WxH:r,g,b[,a] or ramp:WxH)\n"
                 "  --right N=FILE|gen:DESC  the right eye of input N (the left eye is --input N)\n"
                 "  --set KEY=VALUE      set a control (a button is pressed by its label)\n"
                 "  --size WxH           output size (default: the size of input 0, else 1920x1080)\n"
                 "  --time T             frame time to render (default 0)\n"
                 "  --out FILE           write the frame (.pfm floats or .pam 16-bit)\n"
                 "  --stage FILE.json    make the stage described in FILE the active stage\n"
                 "  --shot-camera X,Y,Z,RX,RY,RZ,FOV  the shot camera (position, angles and\n"
                 "                       vertical field of view in degrees)\n");
}

// Splits at the first '=', so the value may contain more of them ("N=gen:a=b" gives key N). A
// missing '=' or an empty key is refused.
bool split(const std::string& arg, std::string& key, std::string& value) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    key = arg.substr(0, eq);
    value = arg.substr(eq + 1);
    return true;
}

// Values outside the listed kinds read "?".
const char* kind_name(KpxControlKind kind) {
    switch (kind) {
    case KPX_CONTROL_LABEL: return "label";
    case KPX_CONTROL_BUTTON: return "button";
    case KPX_CONTROL_TEXT: return "text";
    case KPX_CONTROL_CHOICE: return "choice";
    case KPX_CONTROL_CHECKBOX: return "checkbox";
    case KPX_CONTROL_SLIDER: return "slider";
    case KPX_CONTROL_COLOUR: return "colour";
    case KPX_CONTROL_POPUP: return "popup";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    // --help counts only as the first argument; no arguments at all exit with 2 after the usage.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        usage();
        return argc < 2 ? 2 : 0;
    }
    std::string plugin_path = argv[1];
    bool info_only = false, list_controls = false;
    std::vector<std::pair<std::string, std::string>> sets, inputs, rights;
    int width = 0, height = 0;
    double time = 0;
    std::string out, stage_file;
    bool have_camera = false;
    CameraData camera{};
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances i past the value; false when the option is the last argument.
        auto next = [&](std::string& value) {
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        std::string value, key, rest;
        // An option whose value is missing or lacks '=' falls through every branch to the error
        // below, which exits with 2.
        if (arg == "--info") info_only = true;
        else if (arg == "--controls") list_controls = true;
        else if (arg == "--set" && next(value) && split(value, key, rest)) sets.emplace_back(key, rest);
        else if (arg == "--input" && next(value) && split(value, key, rest)) inputs.emplace_back(key, rest);
        else if (arg == "--right" && next(value) && split(value, key, rest)) rights.emplace_back(key, rest);
        else if (arg == "--size" && next(value) && std::sscanf(value.c_str(), "%dx%d", &width, &height) == 2 &&
                 width > 0 && height > 0) {
        } else if (arg == "--time" && next(value)) {
            // Trailing text such as "1.5s" is refused, while an empty value reads as time 0.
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
            // %n records how many characters were read and does not count toward the 7 matches.
            // Requiring it to equal the length refuses trailing text: "0,0,0,0,0,0,45" passes,
            // "0,0,0,0,0,0,45x" fails.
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
    // The plug-in is loaded and described before the host starts, and the description is printed
    // even without --info.
    std::unique_ptr<kpxhost::Plugin> plugin = kpxhost::Plugin::Load(plugin_path, error);
    if (!plugin) {
        std::fprintf(stderr, "kpxhost: %s\n", error.c_str());
        return 1;
    }
    std::fputs(plugin->Describe().c_str(), stdout);
    if (info_only) return 0;

    int status = 0;
    {
        // The block bounds the host's lifetime, so it is destroyed before main returns the status,
        // including on the early returns inside.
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
            // Input numbers run from 0 to 15 and are written in decimal without trailing
            // characters.
            if (*end || index < 0 || index > 15) {
                std::fprintf(stderr, "kpxhost: bad input number \"%s\"\n", index_text.c_str());
                return 2;
            }
            kpxhost::Image image;
            // A "gen:" prefix is stripped and the rest is taken as a generator description;
            // anything else is a file path.
            bool ok = source.rfind("gen:", 0) == 0 ? kpxhost::generate_image(source.substr(4), image, error)
                                                   : kpxhost::read_image(source, image, error);
            KpxFXNode* node = ok ? host.NewImageNode(image, error) : nullptr;
            if (!node) {
                std::fprintf(stderr, "kpxhost: input %ld: %s\n", index, error.c_str());
                return 1;
            }
            sources.emplace_back(int(index), node);
        }
        // A right eye attaches to the node of an earlier --input whose decimal text matches
        // exactly. "--right 01=…" does not match input 1, because to_string(1) is "1".
        for (auto& [index_text, source] : rights) {
            KpxFXNode* node = nullptr;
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
        // Made only after the stage, camera and input nodes exist.
        KpxFXNode* node = host.NewNode(*plugin, error);
        if (!node) {
            std::fprintf(stderr, "kpxhost: %s\n", error.c_str());
            return 1;
        }
        // Order: inputs are connected, INPUTS_CHANGED is sent only when there are any, then
        // LOADED, and only then are the --set values applied.
        for (auto& [index, source] : sources) node->SetInputNode(index, source);
        if (!sources.empty()) node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
        node->LumethAction(node->GetInformation(), KPX_ACTION_LOADED, nullptr);
        for (auto& [key, value] : sets)
            if (!node->SetControlFromText(key.c_str(), value.c_str(), &error)) {
                std::fprintf(stderr, "kpxhost: --set %s: %s\n", key.c_str(), error.c_str());
                return 1;
            }
        // Listed after the --set values, so the enabled and hidden marks reflect them.
        if (list_controls)
            for (int id = 0; id < node->ControlCount(); ++id) {
                const KpxControl* c = node->Control(id);
                std::printf("control %d: %s key \"%s\" label \"%s\"%s%s\n", id, kind_name(c->kind), c->key.c_str(),
                            c->label.c_str(), c->enabled ? "" : " (disabled)", c->shown ? "" : " (hidden)");
            }
        // Without --size, the node's own output size is used.
        if (width <= 0) node->GetOutputSize(&width, &height);
        if (!out.empty()) {
            kpxhost::Image frame;
            // A render or write failure sets status 1 but still lets the host shut down. Without
            // --out, nothing is rendered and the status stays 0.
            if (!host.Render(node, time, width, height, frame, error) || !kpxhost::write_image(out, frame, error)) {
                std::fprintf(stderr, "kpxhost: %s\n", error.c_str());
                status = 1;
            } else {
                std::printf("wrote %s (%dx%d at time %g)\n", out.c_str(), width, height, time);
            }
        }
    }
    return status;
}
