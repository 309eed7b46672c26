// A probe plug-in for the host's tests: exports a description record and the
// action entry, builds one control of each common kind, and renders its
// input through a program of its own (gain, tint and invert).
//
// The text control "Trace" lists the actions the probe received, so that a
// test can see what reached the plug-in: "0" create, "5" capabilities, "6"
// render, "15:<key or label>" a control change, "29" loaded, "42" values
// changed, "22:<path>" a chosen file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "kpx/host_suites.h"
#include "kpx/korvservices.h"
#include "kpx/shader_text.h"
#include "kpx/simple_sokol_shader.h"

namespace {

// Vertex uniforms: only the model-view-projection matrix that the shader sets before drawing.
struct probe_vs_params_t {
    float ModelViewProjectionMatrix[16];
};
// Mirrors the shader's fs_params block. Padding puts tint at byte 16 as a 16-byte-aligned vec4,
// after gain at 0 and invert at 4. Member order must match the struct text in both shaders below.
struct probe_fs_params_t {
    float gain;       // 0
    int32_t invert;   // 4
    float pad[2];
    float tint[4];    // 16
};
static_assert(sizeof(probe_fs_params_t) == 32);

// The block instance name "_31" appears here and in the GLSL member names passed by fill. The two
// must stay identical.
constexpr auto kGlslFragment = kpxsk::join_texts(
    kpxsk::kGlslVersion,
    kpxsk::struct_text("fs_params",
                       "    float gain;\n"
                       "    int invert;\n"
                       "    vec4 tint;\n"),
    "uniform fs_params _31;\n"
    "uniform sampler2D sourceTx_smp_sourceTx;\n",
    kpxsk::kGlslPassthroughFragmentIo,
    "void main()\n"
    "{\n"
    "    vec4 c = texture(sourceTx_smp_sourceTx, texcoord) * _31.tint * _31.gain;\n"
    "    if (_31.invert != 0)\n"
    "    {\n"
    "        c.xyz = vec3(1.0) - c.xyz;\n"
    "    }\n"
    "    frag_colour = c;\n"
    "}\n");

// Metal reads fs_params from buffer 0 by layout rather than by member name, so fill describes no
// members for it.
constexpr auto kMetalFragment = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    kpxsk::struct_text("fs_params",
                       "    float gain;\n"
                       "    int invert;\n"
                       "    float4 tint;\n"),
    kpxsk::kMetalPassthroughFragmentIo,
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params& _31 [[buffer(0)]],\n"
    "                         texture2d<float> sourceTx [[texture(0)]], sampler smp_sourceTx [[sampler(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float4 c = sourceTx.sample(smp_sourceTx, in.texcoord) * _31.tint * _31.gain;\n"
    "    if (_31.invert != 0)\n"
    "    {\n"
    "        c.xyz = float3(1.0) - c.xyz;\n"
    "    }\n"
    "    out.frag_colour = c;\n"
    "    return out;\n"
    "}\n");

// Fills a descriptor for one backend. GLSL410 gets the GLSL text, its entry point and named
// uniform members. Any other backend gets the Metal text with entry point main0.
void fill(sg_shader_desc& desc, sg_backend backend) {
    kpxsk::describe_passthrough_vertex(desc, backend);
    kpxsk::describe_fs_block(desc, sizeof(probe_fs_params_t));
    kpxsk::describe_texture(desc, 0, "sourceTx_smp_sourceTx");
    if (backend == SG_BACKEND_GLSL410) {
        desc.fs.source = kGlslFragment.text;
        desc.fs.entry = "main";
        kpxsk::describe_fs_member(desc, "_31.gain", SG_UNIFORMTYPE_FLOAT);
        kpxsk::describe_fs_member(desc, "_31.invert", SG_UNIFORMTYPE_INT);
        kpxsk::describe_fs_member(desc, "_31.tint", SG_UNIFORMTYPE_FLOAT4);
    } else {
        desc.fs.source = kMetalFragment.text;
        desc.fs.entry = "main0";
    }
    desc.label = "probe_prog_shader";
}

// Holds one descriptor per backend. Each is built by the matching lambda, and Get(backend) returns
// it.
kpxsk::DescriptorVariants g_variants([](sg_shader_desc& d) { fill(d, SG_BACKEND_METAL); },
                                     [](sg_shader_desc& d) { fill(d, SG_BACKEND_GLSL410); });

const sg_shader_desc* probe_shader_desc(sg_backend backend) { return g_variants.Get(backend); }

class ProbeShader final : public SimpleSokolShader<probe_vs_params_t, probe_fs_params_t> {
public:
    ProbeShader() {
        // "KpxProbe" is the cache key that the node tests use to peek at the shared program and
        // count its builds.
        SetName("KpxProbe");
        builder = probe_shader_desc;
    }
    // slot 0: destroys the shader as its own class.
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
};

// Library-wide state shared by the instances.
kpx::HostSuites g_suites;
// Created on the first shader-mode render and shared by all instances. destroy frees it once
// g_instances drops to zero.
ProbeShader* g_shader = nullptr;
int g_instances = 0;

// The list ends at the entry with a null label. Items are listed in index order, so index 3 is
// White, which create uses as the default.
const KPX_OPTION_ITEM kTints[] = {
    {"Red", -1, 1, {}, 0, 0}, {"Green", -1, 1, {}, 1, 0}, {"Blue", -1, 1, {}, 2, 0}, {"White", -1, 1, {}, 3, 0},
    {nullptr, 0, 0, {}, 0, 0}};

struct Probe {
    // Control ids stay -1 until create assigns them.
    int gain = -1, invert = -1, tint = -1, note = -1, reset = -1, trace = -1, colour = -1, mode = -1, browse = -1;
    std::string trace_text;

    // Appends the event with a ";" separator and rewrites the whole Trace text each time. For
    // example, "0" followed by "5" reads "0;5".
    void Trace(const std::string& event) {
        if (!trace_text.empty()) trace_text += ";";
        trace_text += event;
        g_suites.ctrl->SetText(trace, trace_text.c_str());
    }
};

// Log is fetched first because it is needed to report the other missing suites. If Log itself is
// missing, the function fails silently. Each create refetches the suites into the shared g_suites.
bool fetch_suites(KpxInformation* info) {
    g_suites.log = static_cast<KpxLogSuite*>(info->get_suite("Log"));
    if (!g_suites.log) return false;
    g_suites.gfx = static_cast<KpxGfxSuite*>(info->get_suite("GFX"));
    g_suites.ctrl = static_cast<KpxCtrlSuite*>(info->get_suite("Ctrl"));
    g_suites.image = static_cast<KpxImageSuite*>(info->get_suite("Image"));
    g_suites.ovl = static_cast<KpxOvlSuite*>(info->get_suite("Ovl"));
    g_suites.utils = static_cast<KpxUtilsSuite*>(info->get_suite("Utils"));
    if (!g_suites.gfx || !g_suites.ctrl || !g_suites.image || !g_suites.ovl || !g_suites.utils) {
        g_suites.log->Error("KpxProbe: Failed to fetch suites");
        return false;
    }
    return true;
}

// Controls land on the current page. NextPage moves on to "More", so Note, Colour and Trace sit on
// page 1. NewRow only starts a new row on the current page.
bool create(KpxInformation* info) {
    if (!fetch_suites(info)) return false;
    auto* p = new Probe();
    g_suites.ctrl->AddPage("Main");
    g_suites.ctrl->AddPage("More");
    p->gain = g_suites.ctrl->AddSlider("Gain", "Gain", 1.0, 0.0, 4.0, 0.01, true);
    p->invert = g_suites.ctrl->AddCheckbox("Invert", "Invert", false, false);
    p->tint = g_suites.ctrl->AddPopup("Tint", "Tint", kTints, 3);
    p->mode = g_suites.ctrl->AddChoice("Mode", "Mode", "Copy,Shader", 1);
    g_suites.ctrl->NewRow();
    p->reset = g_suites.ctrl->AddButton("Reset");
    p->browse = g_suites.ctrl->AddButton("Browse");
    g_suites.ctrl->NextPage();
    p->note = g_suites.ctrl->AddText("Note", "Note", "");
    g_suites.ctrl->SetMaxLength(p->note, 16);
    const double white[4] = {1, 1, 1, 1};
    p->colour = g_suites.ctrl->AddColour("Colour", "Colour", white, false);
    p->trace = g_suites.ctrl->AddText("Trace", "Trace", "");
    g_suites.ctrl->Enable(p->trace, false);
    // Only the gain and trace ids are checked. The instance count rises only on success, which
    // keeps it paired with destroy's decrement.
    if (p->gain < 0 || p->trace < 0) {
        g_suites.log->Error("KpxProbe: Failed to initialize instance object");
        delete p;
        info->instance = nullptr;
        return false;
    }
    info->instance = p;
    ++g_instances;
    p->Trace("0");
    return true;
}

// Decrements only when an instance exists, so a failed create never lowers the count.
void destroy(KpxInformation* info) {
    auto* p = static_cast<Probe*>(info->instance);
    if (p) {
        delete p;
        if (--g_instances == 0) {
            if (g_shader) g_shader->DeleteSelf(KORV_DELETE_FREE);  // releases "KpxProbe" from the cache
            g_shader = nullptr;
        }
    }
    info->instance = nullptr;
}

void control_changed(Probe* p, int id) {
    // Ids that match no stored control are traced as "?".
    const char* name = id == p->browse ? "Browse" : id == p->reset ? "Reset" : id == p->gain ? "Gain" : id == p->invert ? "Invert"
                     : id == p->tint ? "Tint" : id == p->mode ? "Mode" : id == p->note ? "Note"
                     : id == p->colour ? "Colour" : "?";
    p->Trace(std::string("15:") + name);
    // The reset only happens when the button reads pressed. Its own release at the end then leaves
    // it unpressed.
    if (id == p->reset && g_suites.ctrl->GetBool(p->reset)) {
        // Values the plug-in sets itself must not come back as changes.
        g_suites.ctrl->SetNotify(p->gain, false);
        g_suites.ctrl->SetDouble(p->gain, 1.0);
        g_suites.ctrl->SetNotify(p->gain, true);
        g_suites.ctrl->SetBool(p->invert, false);
        g_suites.ctrl->SetInt(p->tint, 3);
        g_suites.ctrl->SetBool(p->reset, false);
    }
    if (id == p->browse) {
        static const KpxFileFilter filter = {"Wavefront OBJ (*.obj), *.obj", 0, 0};
        // The default folder is copied into a 260-byte buffer, and snprintf truncates a longer
        // path.
        char folder[260];
        std::snprintf(folder, sizeof folder, "%s", g_suites.utils->GetDefaultFolder());
        g_suites.utils->OpenFileDialog("Open mesh", folder, &filter);
        g_suites.ctrl->SetBool(p->browse, false);
    }
    // The invert switch is only offered in shader mode.
    g_suites.ctrl->Enable(p->invert, g_suites.ctrl->GetInt(p->mode) == 1);
}

bool render(Probe* p, KpxRenderData* r) {
    p->Trace("6");
    // Fetches input 0 at the render time. The probe releases it on every path once it has been
    // obtained.
    TextureRef* input = g_suites.gfx->GetInput(0, r->time, -1);
    if (!input) {
        g_suites.log->Error("KpxProbe: No input");
        return false;
    }
    bool ok = false;
    // Mode 0 (Copy) blits the input unchanged, so gain, tint and invert have no effect.
    if (g_suites.ctrl->GetInt(p->mode) == 0) {
        g_suites.gfx->Blit(r->target, input, 0, 0, r->width, r->height, false, false);
        ok = true;
    } else {
        if (!g_shader) {
            g_shader = new ProbeShader();
            // On a load failure the shader is freed and the pointer cleared, so the next
            // shader-mode render tries again.
            if (!g_shader->Load()) {
                g_suites.log->Error("KpxProbe: Failed to load shader");
                g_shader->DeleteSelf(KORV_DELETE_FREE);
                g_shader = nullptr;
            }
        }
        if (g_shader && g_shader->Bind()) {
            static const float kTintColours[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
            int tint = g_suites.ctrl->GetInt(p->tint);
            // An out-of-range popup index falls back to White, which keeps the table lookup inside
            // its four rows.
            if (tint < 0 || tint > 3) tint = 3;
            g_shader->fs.gain = g_suites.ctrl->GetFloat(p->gain);
            g_shader->fs.invert = g_suites.ctrl->GetBool(p->invert) ? 1 : 0;
            for (int i = 0; i < 4; ++i) g_shader->fs.tint[i] = kTintColours[tint][i];
            // Stretch the input over the whole output.
            int w = 0, h = 0;
            g_suites.image->GetSize(g_suites.gfx->GetImage(input), &w, &h);
            GfxMatrix* mv = GfxGetModelViewMatrix();
            mv->Push();
            // Worked numbers: a 2x2 input drawn into a 3x2 target scales x by 1.5 and y by 1, so
            // the input covers the whole output.
            mv->Scale(float(r->width) / float(w), float(r->height) / float(h), 1.0f);
            g_shader->SetMVP();
            ok = g_shader->ApplyUniforms();
            // The blit runs only if the uniforms were applied. The matrix is popped and the shader
            // unbound either way.
            if (ok) kr_blit_buffer(input, 0, 0, false, false);
            mv->Pop();
            g_shader->Unbind();
        }
    }
    g_suites.gfx->Release(input);
    // The result flag is set even when ok is false.
    r->result_flag = 1;
    return ok;
}

}  // namespace

extern "C" {
// C-linkage description record that the host reads. kpxhost --info prints fields from it, such as
// the name "KPX Probe" and the interface version.
KPX_RECORD KpxInformation KPX_Info = {
    "Effects", "KPX Probe", "Probe of the plug-in contract", "Korvane Inc", "Test plug-in",
    "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 1, 2, 32, 0, "", 0, 1, "Source", KPX_INTERFACE_VERSION, 0,
    nullptr, nullptr, nullptr, nullptr, KPX_TYPE_EFFECT, 0, ""};
}

// Create and destroy are handled before the instance lookup, because create runs with no instance
// yet. Every other action needs a live instance and returns false without one.
KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    if (!info) return false;
    if (action == KPX_ACTION_CREATE) return create(info);
    if (action == KPX_ACTION_DESTROY) {
        destroy(info);
        return true;
    }
    auto* p = static_cast<Probe*>(info->instance);
    if (!p) return false;
    switch (action) {
    case KPX_ACTION_QUERY_CAPS: {
        // Writes bytes 0 and 3 only, so the host's values in bytes 1 and 2 stay as they were.
        auto* caps = static_cast<uint8_t*>(data);
        caps[0] = 1;
        caps[3] = 1;
        p->Trace("5");
        return true;
    }
    case KPX_ACTION_RENDER:
        return render(p, static_cast<KpxRenderData*>(data));
    case KPX_ACTION_CONTROL_CHANGED:
        if (!data) return false;
        // For a control change, data points to the control's int32 id.
        control_changed(p, *static_cast<int32_t*>(data));
        return true;
    case KPX_ACTION_SET_FILE:
        // For SET_FILE, data points to a C string pointer. Null at either level is refused.
        if (!data || !*static_cast<const char**>(data)) return false;
        p->Trace(std::string("22:") + *static_cast<const char**>(data));
        return true;
    case KPX_ACTION_QUERY_OVERLAY:
        *static_cast<bool*>(data) = true;
        return true;
    case KPX_ACTION_DRAW_OVERLAY: {
        // For DRAW_OVERLAY, data is itself the overlay handle rather than a pointer to one.
        auto overlay = static_cast<KpxOverlay>(data);
        g_suites.ovl->DrawRect(overlay, g_suites.ovl->ToViewX(1), g_suites.ovl->ToViewY(2), 3, 4, false);
        g_suites.ovl->DrawMarker(overlay, 5, 6, true);
        return true;
    }
    case KPX_ACTION_LOADED:
        p->Trace("29");
        return true;
    case KPX_ACTION_VALUES_CHANGED:
        p->Trace("42");
        return true;
    // Any action not listed above, such as TICK, returns false and leaves no trace entry.
    default:
        return false;
    }
}
