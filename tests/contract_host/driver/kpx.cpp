// The plug-ins (.kpx) on the contract host: the exported record as the
// contract gives it, then a node's life on the host's action path: create,
// the capability query, the main calls of the plug-in's kind (render, decode,
// encode, and what each plug-in adds), destroy, unload.
#include <cmath>
#include <filesystem>
#include <fstream>

#include "drive.h"

namespace drive {
namespace {

// Holds the values the exported KPX_Info record must carry, which check_record compares field by
// field. `type` also decides the expected file_filter, and flags of 64 with the category "Mirovel"
// decide the expected group_id.
struct Record {
    const char *category, *name, *description, *plugin_id;
    int major, minor, flags, min_inputs, max_inputs;
    const char* input_names;
    int type;
};

// Declared ahead of Case so that Case's prepare and extra hooks can take a Run&.
struct Run;
// Holds one row of expectations for a plug-in. drive_kpx reads its fields in the order of the
// node's life: inputs, caps, prepare, the render (result_flag), extra, programs, then destroys.
struct Case {
    const char* file;
    Record record;
    int inputs;                // sources connected on the main path
    // Null skips action 5 entirely. Otherwise the four characters map to capability bytes 0 to 3.
    const char* caps;          // capability bytes written: '1' written 1, '.' left as the host put it
    int result_flag;           // render record's flag afterwards: -1 untouched
    std::vector<std::pair<const char*, bool>> programs;  // cache keys; released with the last instance
    void (*prepare)(Run&);     // before the render
    void (*extra)(Run&);       // after the render
    // When false, drive_kpx sends no action 29 before the hooks and makes no main render.
    bool renders = true;
    bool destroys = true;      // action 1's answer
};

// The group_id that check_record expects only of stage plug-ins. Every other plug-in must export
// an empty string.
const char* const kStageGroup = "54CF782F-8CE5-4377-B62F-E986BB66266C";

// Holds the per-node state that drive_kpx shares with the prepare and extra hooks. drive_kpx
// deletes every node in `sources` at the end, so hooks that connect more inputs push them here.
struct Run {
    // Held by reference, so the Case must outlive the Run. Both the static table and drive_probe's
    // static case do.
    const Case& c;
    bench::Services& s;
    KpxFXNode* node = nullptr;
    std::vector<KpxFXNode*> sources;
    bool check_result_flag = true;

    // The plug-in's answer to the action comes back unchanged. Callers that ignore it only want
    // the side effects.
    bool act(int action, void* data = nullptr) { return s.Action(node, action, data); }
    // Returns the host's index for the key. A key the node lacks records a fault and yields a
    // negative index, which callers must test.
    int id(const char* key) {
        int i = s.FindControl(node, key);
        check(i >= 0, "%s has no control \"%s\"", c.file, key);
        return i;
    }
    // The user changes a control: the value, then action 15 with its id.
    void change(const char* key, double value) {
        int control = id(key);
        // A missing control has already been reported by id, so no value or action 15 goes out
        // with a negative index.
        if (control < 0) return;
        s.SetControl(node, control, value);
        // Action 15 receives the address of the int id, not the value.
        act(15, &control);
    }
    // One render of `width` x `height` into a target of those flags, bound
    // by the host unless `bound` is false; returns the action's answer.
    bool render(int width = 64, int height = 48, int flags = 4 | 0x100, bool bound = true, RBTextureRef** kept = nullptr,
                double time = 0.0) {
        // The target is made before the record so that its pointer can be stored in it.
        RBTextureRef* target = s.NewTarget("output", width, height, flags);
        if (bound) s.BindTarget(target);
        // The record starts as poison, so any byte the plug-in writes outside the expected fields
        // shows up in the check below.
        Block data(rec::kRenderSize);
        data.set<double>(rec::kRenderTime, time);
        data.set(rec::kRenderTarget, target);
        data.set<int32_t>(rec::kRenderWidth, width);
        data.set<int32_t>(rec::kRenderHeight, height);
        // The snapshot serves only the fault message, which reports the draws made during this
        // render.
        const int before = ledger::count("draw ");
        bool result = act(6, data.data());
        if (bound) s.UnbindTarget(target);
        // A render that answers false may draw nothing. A render that answers true but leaves no
        // draw on its own target is a fault.
        check(s.Draws(target) > 0 || !result, "%s: the render drew nothing into the output target (%d draws in all)",
              c.file, ledger::count("draw ") - before);
        uint8_t flag = data.get<uint8_t>(rec::kRenderResult);
        // There are three cases. With result_flag -1, the byte must stay poison even if the render
        // fails. Otherwise the byte is compared only after a successful render, for example 1 for
        // KpxRetimer. When a hook has cleared check_result_flag, neither check is made.
        if (check_result_flag && c.result_flag < 0)
            check(flag == ledger::kPoison, "%s: the render record's result flag was written (%d)", c.file, flag);
        else if (check_result_flag && result)
            check(flag == c.result_flag, "%s: the render record's result flag is %d, not %d", c.file, flag, c.result_flag);
        // Only the first 25 bytes may differ from poison: the driver's fields and the result byte.
        data.check({{0, 24}, {24, 1}}, "KpxRenderData");
        // A kept target passes to the caller, who must free it, as matte_wrap_targets does.
        // Otherwise it is freed here, so it does not count in LiveTextures at the end.
        if (kept) *kept = target;
        else s.FreeTarget(target);
        return result;
    }
};

// A null field is a fault and is printed as "(null)". An expected "" demands an empty string, and
// null does not meet it.
void check_text(const char* file, const char* field, const char* have, const char* want) {
    check(have && std::strcmp(have, want) == 0, "%s: KPX_Info.%s is \"%s\", not \"%s\"", file, field, have ? have : "(null)", want);
}

// Every field is checked even after an earlier one fails, so one run reports all the differences
// from the Record.
void check_record(const Case& c, const KpxInformation* info) {
    const Record& r = c.record;
    check_text(c.file, "category", info->category, r.category);
    check_text(c.file, "name", info->name, r.name);
    check_text(c.file, "description", info->description, r.description);
    // The vendor is the same for every case and is not taken from the Record.
    check_text(c.file, "vendor", info->vendor, "Korvane Inc");
    check(info->rights_notice != nullptr, "%s: KPX_Info has no rights notice", c.file);
    check_text(c.file, "plugin_id", info->plugin_id, r.plugin_id);
    check(info->version_major == r.major && info->version_minor == r.minor, "%s: version %d.%d", c.file,
          info->version_major, info->version_minor);
    check(info->flags == r.flags, "%s: flags %d, not %d", c.file, info->flags, r.flags);
    check(info->min_inputs == r.min_inputs && info->max_inputs == r.max_inputs, "%s: inputs %d-%d", c.file,
          info->min_inputs, info->max_inputs);
    check_text(c.file, "input_names", info->input_names, r.input_names);
    // The driver also announces version 7.0 to each plug-in in action 0.
    check(info->interface_version == 7, "%s: interface version %d", c.file, info->interface_version);
    // The exported record must leave these fields zero. The instance field is checked again after
    // action 0, when it must be set, and after action 1, when it must be cleared.
    check(!info->get_suite && !info->node && !info->instance && !info->reserved,
          "%s: the exported record's host fields are not zero", c.file);
    check(info->plugin_type == r.type, "%s: plug-in type %d", c.file, info->plugin_type);
    // For example, KpxPlaneToWall (flags 64, category "Mirovel") expects kStageGroup. KpxMatteWrap
    // has flags 64 but category "Effects", so it expects "".
    bool stage = r.flags == 64 && std::strcmp(r.category, "Mirovel") == 0;
    check_text(c.file, "group_id", info->group_id, stage ? kStageGroup : "");
    // Only plug-in type 1, the Radiance HDR decoder in the table, must name a file filter.
    check_text(c.file, "file_filter", info->file_filter, r.type == 1 ? "Radiance HDR (.hdr),*.hdr" : "");
}

// ---- what single plug-ins add ------------------------------------------------------
const char kFlatObj[] = "v -1 0 0\nv 1 0 0\nv 1 1 0\nv -1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";

// Each call writes the quad to scratch again and returns two wall plans that share it. The first
// plan's 100 x 60 is the output size that stage_link expects after linking.
std::vector<bench::WallPlan> walls() {
    std::string obj = scratch("flat.obj");
    std::ofstream(obj) << kFlatObj;
    return {{"Flat", obj, 100, 60, 1.0, {0, 1.5, -3}, {0, 0, 0}}, {"Side", obj, 80, 40, 1.0, {3, 1.5, 0}, {0, 90, 0}}};
}

// A projection plug-in follows the active stage: its wall list is built from
// it once the link is on, and a stage change reaches it as action 666
// through its own node.
void stage_link(Run& r) {
    // Action 0 must have registered exactly one stage client, this node.
    check(r.s.StageClients() == 1, "%s: %d stage clients after action 0", r.c.file, r.s.StageClients());
    auto plan = walls();
    // The plan is passed by address, so the local vector must live through the call.
    r.s.MakeStageActive("Stage A", &plan);
    // Ledger counts add up over the whole run, so the check is for at least one.
    check(ledger::count("KpxFXNode::LumethAction 666") >= 1, "%s: the stage change did not come back as action 666", r.c.file);
    // Turning on the wall link makes the node take the first wall "Flat", whose 100 x 60 is
    // checked next.
    r.change("WallLnk", 1);
    check(ledger::count("KpxFXNode::SetOutputSize 100 60") >= 1, "%s: the node did not take the chosen wall's size", r.c.file);
}
// NotifyStage(1) announces a change of the stage that is already active. Clearing the active stage
// with "" and null afterwards means later cases start without one.
void stage_after(Run& r) {
    r.s.NotifyStage(1);
    check(ledger::count("KpxFXNode::Invalidate -1 -1") >= 1, "%s: a stage change in place did not invalidate the node", r.c.file);
    r.s.MakeStageActive("", nullptr);
}
// The Stage Matte only has to hear about the stage change here. It links to no wall.
void matte_stage(Run& r) {
    auto plan = walls();
    r.s.MakeStageActive("Stage M", &plan);
    check(ledger::count("KpxFXNode::LumethAction 666") >= 1, "%s: the stage change did not come back as action 666", r.c.file);
}
// With a foreground and a background and a wide feather, the matte is
// blended through the host's multi-band blender in temporary targets.
void matte_blend(Run& r) {
    // The case connects no inputs, so both are added here on inputs 0 and 1. They go into
    // r.sources so that drive_kpx deletes them.
    for (int i = 0; i < 2; ++i) {
        r.sources.push_back(r.s.NewSourceNode(64, 48, 4 | 0x100));
        r.s.SetInput(r.node, i, r.sources.back());
    }
    r.change("Blend", 1);
    r.change("Feather", 100);
    // The composite's result flag is not the contract's to fix.
    r.check_result_flag = false;
    check(r.render(), "KpxStageMatte: the blended render failed");
    for (const char* name : {"StageMatte:Alpha", "StageMatte:FG", "StageMatte:BG"}) {
        // Each temporary target must be made exactly once over the run, at the render's 64 x 48.
        std::string made = std::string("RBTextureRef::NewRef ") + name + " 64x48 3 3 0 0";
        check(ledger::count(made) == 1, "KpxStageMatte: no temporary target \"%s\" of flags 3, arguments 3, 0, false", name);
    }
    // Exactly one preparation over the run, for seven levels at 64 x 48.
    check(ledger::count("GfxMultiBandBlenderCl::Prepare 64 48 7") == 1, "KpxStageMatte: the blender was not prepared for 7 levels");
    // The stage set up in matte_stage is cleared here, because this case has no separate
    // after-hook.
    stage_after(r);
}

// The matte wrap plug-in reads the render target's bound flag and format
// record where the host keeps them: it binds the target only when it is not
// the bound one, and adds the alpha flag to a format that lacks it.
void matte_wrap_targets(Run& r) {
    // Four renders cover a bound or unbound target, each with a format that lacks or has 0x100.
    for (bool bound : {true, false})
        for (int flags : {4, 4 | 0x100}) {
            step("matte wrap: target %s, format flags 0x%X", bound ? "bound" : "not bound", flags);
            // Both counts are taken before each render, so the differences belong to that render
            // alone.
            const int binds = ledger::count("bind output"), formats = ledger::count("RBTextureRef::set_format");
            RBTextureRef* target = nullptr;
            check(r.render(64, 48, flags, bound, &target), "KpxMatteWrap: the render failed (bound %d, flags 0x%X)", bound, flags);
            // The host's own bind of a bound target counts once.
            const int plugin_binds = ledger::count("bind output") - binds - (bound ? 1 : 0);
            check(plugin_binds == (bound ? 0 : 1), "KpxMatteWrap: bound the %s target %d times",
                  bound ? "already bound" : "unbound", plugin_binds);
            const int set = ledger::count("RBTextureRef::set_format") - formats;
            // A target of flags 4 must get exactly one set_format, and it must carry 0x104, which
            // is 4 | 0x100.
            if (flags & 0x100) check(set == 0, "KpxMatteWrap: set the format of a target that has alpha");
            else
                check(set == 1 && ledger::count("RBTextureRef::set_format 64x48x4 flags 0x104") >= 1,
                      "KpxMatteWrap: the target's format was not set again with the alpha flag (%d calls)", set);
            // r.render handed this target over through `kept`, so it is freed here.
            r.s.FreeTarget(target);
        }
}

// Action 2 takes a time map: time 10, rate 25, count 100, flag 0. Action 3 asks which source times
// make up time 10.
void retimer_timing(Run& r) {
    Block map(rec::kMapSize);
    map.set<double>(rec::kMapTime, 10.0);
    map.set<double>(rec::kMapRate, 25.0);
    map.set<int32_t>(rec::kMapCount, 100);
    map.set<int32_t>(rec::kMapFlag, 0);
    check(r.act(2, map.data()), "%s: action 2 failed", r.c.file);
    // Any byte past the first 24 that leaves poison is a fault.
    map.check({{0, 24}}, "KpxTimeMap");
    Block frames(rec::kFramesSize);
    frames.set<double>(rec::kFramesTime, 10.0);
    check(r.act(3, frames.data()), "%s: action 3 failed", r.c.file);
    // The plug-in must answer with exactly two source times and a non-null pointer to them. Only
    // those fields may change.
    check(frames.get<int32_t>(rec::kFramesCount) == 2 && frames.get<double*>(rec::kFramesTimes) != nullptr,
          "%s: action 3 did not give two source times", r.c.file);
    frames.check({{0, 8}, {8, 4}, {16, 8}}, "KpxSourceFrames");
}
// Renders at time 1.0 rather than 0, first in mode 1 and then in mode 2, after the timing checks
// that it shares with the Deinterlacer.
void retimer_extra(Run& r) {
    retimer_timing(r);
    // Rolling Mix fetches its program; Motion Estimated between two frames
    // builds the host's motion generator in the instance's own memory.
    r.change("MODE", 1);
    check(r.render(64, 48, 4 | 0x100, true, nullptr, 1.0), "KpxRetimer: the Rolling Mix render failed");
    check(r.s.ShaderUsers("blend_source") > 0, "KpxRetimer: Rolling Mix did not fetch \"blend_source\"");
    r.change("MODE", 2);
    check(r.render(64, 48, 4 | 0x100, true, nullptr, 1.0), "KpxRetimer: the Motion Estimated render failed");
    // Exactly one interpolation over the whole run, which comes from the single mode-2 render.
    check(ledger::count("draw OpticalFlowMotionGenerator::InterpolateGPU") == 1,
          "KpxRetimer: Motion Estimated did not interpolate through the host's generator");
    // Only the answers to actions 41 and 99 are checked, not what they do with their data.
    bool active = false;
    check(r.act(41, &active), "KpxRetimer: action 41 failed");
    double tick = 3;
    check(r.act(99, &tick), "KpxRetimer: action 99 failed");
}

// Action 10 must answer true and set the bool. Action 11 draws through a poisoned context object,
// whose bytes the plug-in must leave untouched.
void overlay_and_mouse(Run& r) {
    bool overlay = false;
    check(r.act(10, &overlay) && overlay, "%s: no overlay", r.c.file);
    void* context = ledger::make_object("overlay context", 64);
    check(r.act(11, context), "%s: action 11 failed", r.c.file);
    check(ledger::count("Ovl.Draw") >= 1, "%s: drew no overlay", r.c.file);
    ledger::check_poison(context, 64, {}, "the overlay context");
    ledger::drop(context);
    // The point (32, 24), as two floats, is the centre of the default 64 x 48 target. The answers
    // to actions 12, 13 and 14 are not checked.
    Block mouse(8);
    mouse.set<float>(0, 32.f);
    mouse.set<float>(4, 24.f);
    r.act(12, mouse.data());
    r.act(13, mouse.data());
    r.act(14, mouse.data());
    mouse.check({{0, 8}}, "KpxMouse");
}
// Sends action 99, sets switch2, then makes the overlay and mouse checks.
void brevanta_extra(Run& r) {
    double tick = 1;
    check(r.act(99, &tick), "KpxBrevanta: action 99 failed");
    r.change("switch2", 1);
    overlay_and_mouse(r);
}

// Setting gmut_out to 1 must announce colour space 9, 0 at once, before any render. The render
// that follows must convert.
void colour_space_extra(Run& r) {
    // A new output colour space is announced and converts on the next render.
    r.change("gmut_out", 1);
    check(ledger::count("NodeV2.SetColourSpace 9 0") >= 1, "KpxColorSpace: the new output colour space was not announced");
    check(r.render(), "KpxColorSpace: the converting render failed");
    check(ledger::count("KR_CSC::CopyConvert") >= 1, "KpxColorSpace: different colour spaces did not convert");
}

// This runs after action 0 and before the main render, so the flags must already have been set
// during creation.
void stereo_prepare(Run&) {
    check(ledger::count("KpxFXNode::SetFlags 0x400000") >= 1, "KpxStereoGenerator: the node's flags did not get 0x400000");
}

// The main render has already run. Only its ledger is inspected here.
void videowall_extra(Run&) {
    check(ledger::count("krgfxw::Context::IsOriginTop") >= 1,
          "KpxVideowall: the scissor box's origin was not asked of the context (krgfxw::Context::IsOriginTop)");
}
void view360_extra(Run&) {
    check(ledger::count("krgfxw::Context::IsOriginTop") >= 1,
          "KpxView360: the frustum's orientation was not asked of the context (krgfxw::Context::IsOriginTop)");
}

// ---- the decoder and the encoder --------------------------------------------------------
void hdr_decoder(Run& r) {
    // An 8 x 4 Radiance file with a plain header, followed by 32 pixels of 4 bytes written flat.
    const int width = 8, height = 4;
    std::string path = scratch("image.hdr");
    {
        std::ofstream out(path, std::ios::binary);
        // "-Y 4 +X 8" gives the height before the width.
        out << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nGAMMA=0.4545\n\n-Y " << height << " +X " << width << "\n";
        // Every pixel has the same four bytes, 128, 64, 0, 128, so the first pixel can stand for
        // all of them.
        for (int i = 0; i < width * height; ++i) out << char(128) << char(64) << char(0) << char(128);
    }
    // Action 8 reads the header from the path and must fill the width, height, format code and the
    // field at 120.
    Block header(rec::kFileSize);
    header.set(rec::kFilePath, path.c_str());
    check(r.act(8, header.data()), "KpxRadianceHdr: action 8 failed");
    check(header.get<int32_t>(rec::kFileWidth) == width && header.get<int32_t>(rec::kFileHeight) == height &&
              header.get<int32_t>(rec::kImageFormat) == 0x840 && header.get<int32_t>(rec::kFile120) == 0,
          "KpxRadianceHdr: action 8 filled the header record wrongly");
    check(ledger::count("NodeV2.SetColourSpace") >= 1, "KpxRadianceHdr: the header read set no colour space");
    // The path and the filled fields are the only bytes that may leave poison.
    header.check({{0, 40}, {40, 8}, {120, 4}}, "KpxFileInfo");
    // The buffer holds 8 x 4 x 4 = 128 bytes, and its size is passed along with it.
    std::vector<uint8_t> pixels(size_t(width * height * 4));
    Block read(rec::kPixelsSize);
    read.set(rec::kPixelsPath, path.c_str());
    read.set<void*>(rec::kPixelsBuffer, pixels.data());
    read.set<int64_t>(rec::kPixelsBufferSize, int64_t(pixels.size()));
    check(r.act(9, read.data()), "KpxRadianceHdr: action 9 failed");
    // The raw bytes must come back as written. Byte 2 is not compared.
    check(pixels[0] == 128 && pixels[1] == 64 && pixels[3] == 128, "KpxRadianceHdr: action 9 read wrong pixels");
    read.check({{0, 8}, {104, 16}}, "KpxReadPixels");
    Block format(rec::kFormatSize);
    format.set<int32_t>(rec::kFormatWidth, width);
    format.set<int32_t>(rec::kFormatHeight, height);
    format.set<int32_t>(rec::kFormatChannels, 4);
    format.set<int32_t>(rec::kFormatCode, 64);
    // Action 19 takes width, height, 4 channels and code 64, and must set its flag byte to 1.
    check(r.act(19, format.data()) && format.get<uint8_t>(rec::kFormatFlag) == 1, "KpxRadianceHdr: action 19 failed");
    format.check({{0, 16}, {20, 1}}, "KpxImageFormat");
    // The preview is 4 x 4 x 4 = 64 bytes, smaller than the 8 x 4 source.
    std::vector<uint8_t> preview(4 * 4 * 4);
    Block make(rec::kPreviewSize);
    make.set<int32_t>(rec::kPreviewWidth, width);
    make.set<int32_t>(rec::kPreviewHeight, height);
    make.set<const uint8_t*>(rec::kPreviewSource, pixels.data());
    make.set<uint8_t*>(rec::kPreviewTarget, preview.data());
    make.set<int32_t>(rec::kPreviewTargetWidth, 4);
    make.set<int32_t>(rec::kPreviewTargetHeight, 4);
    check(r.act(18, make.data()), "KpxRadianceHdr: action 18 failed");
    // The first preview pixel must come out as 0, 63, 127, 255.
    check(preview[0] == 0 && preview[1] == 63 && preview[2] == 127 && preview[3] == 255,
          "KpxRadianceHdr: the preview pixel is %d %d %d %d", preview[0], preview[1], preview[2], preview[3]);
    make.check({{0, 8}, {16, 8}, {32, 8}, {48, 8}}, "KpxPreview");
    // This target is freed below, so LiveTextures can reach zero at the end.
    RBTextureRef* target = r.s.NewTarget("output", width, height, 4 | 0x100);
    Block convert(rec::kConvertSize);
    convert.set<void*>(rec::kConvertPixels, pixels.data());
    convert.set(rec::kConvertTarget, target);
    check(r.act(20, convert.data()), "KpxRadianceHdr: action 20 failed");
    check(r.s.Draws(target) > 0, "KpxRadianceHdr: action 20 drew nothing into the target");
    convert.check({{16, 8}, {32, 8}}, "KpxConvertGpu");
    r.s.FreeTarget(target);
    // Action 29 is sent only here, with no data, because this case sets renders to false and
    // drive_kpx skips it.
    r.act(29);
}

// Action 40 fills a poisoned encoder record. Only its extension pointer and two flag bytes may
// change.
void bwf_writer(Run& r) {
    Block query(rec::kEncoderSize);
    check(r.act(40, query.data()), "KpxBwfWriter: action 40 failed");
    const char* extension = query.get<const char*>(rec::kEncoderExtension);
    check(extension && std::strcmp(extension, "wav") == 0, "KpxBwfWriter: action 40 named the extension \"%s\"",
          extension ? extension : "(null)");
    check(query.get<uint8_t>(rec::kEncoderFlagA) == 1 && query.get<uint8_t>(rec::kEncoderFlagB) == 1,
          "KpxBwfWriter: action 40's flags");
    query.check({{0, 8}, {32, 2}}, "KpxEncoderInfo");
    std::string path = scratch("audio.wav");
    // Three frames go to the same path, each carrying a timecode, a tape name and a rate of 25.
    // The record may change only in its first 8 and its 32 bytes at 32.
    for (int frame = 0; frame < 3; ++frame) {
        Block write(rec::kWriteSize);
        write.set<double>(rec::kWriteFrame, frame);
        write.set(rec::kWriteFile, path.c_str());
        write.set(rec::kWriteTimecode, "01:00:00:00");
        write.set(rec::kWriteTape, "TAPE1");
        write.set<double>(rec::kWriteRate, 25.0);
        check(r.act(7, write.data()), "KpxBwfWriter: action 7 failed for frame %d", frame);
        write.check({{0, 8}, {32, 32}}, "KpxWriteFrame");
    }
    // A fourth record, frame 3 with empty strings, must finish the file so that it can be read
    // whole below.
    Block finish(rec::kWriteSize);
    finish.set<double>(rec::kWriteFrame, 3.0);
    finish.set(rec::kWriteFile, "");
    finish.set(rec::kWriteTimecode, "");
    finish.set(rec::kWriteTape, "");
    finish.set<double>(rec::kWriteRate, 25.0);
    check(r.act(7, finish.data()), "KpxBwfWriter: finishing the file failed");
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // RIFF must be at 0 and WAVE at 8. The bext, iXML and data chunks may appear anywhere after
    // them.
    check(bytes.size() > 44 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WAVE") == 0 &&
              bytes.find("bext") != std::string::npos && bytes.find("iXML") != std::string::npos &&
              bytes.find("data") != std::string::npos,
          "KpxBwfWriter: the file is not a Broadcast Wave file (%zu bytes)", bytes.size());
    // 3 frames at 25 fps of 48000 Hz 16-bit stereo.
    check(bytes.size() >= 3 * 1920 * 4, "KpxBwfWriter: %zu bytes for three frames", bytes.size());
}

// ---- the table ------------------------------------------------------------------------------
const std::vector<Case>& cases() {
    // One row per plug-in. drive_kpx matches the file name, and the last matching row wins.
    static const std::vector<Case> table = {
        {"KpxPlaneToWall.kpx", {"Mirovel", "Plane->Wall", "Project an image on a LED wall from an 2D image plane", "de377ebf-6e08-4f2c-9521-cab3bc5adf23", 1, 0, 64, 1, 2, "Source, Background", 0},
         1, "1..1", -1, {}, stage_link, stage_after},
        {"KpxEquirectangular.kpx", {"Effects VR", "2D->Eq Transformer", "Convert 2D elements to equirectangular", "e99457f0-dba8-11e5-a837-0800200c9a66", 1, 0, 240, 1, 1, "Input One", 0},
         1, "1..1", -1, {{"trans_2d_to_equi", true}}, nullptr, overlay_and_mouse},
        {"KpxCylindricalToWall.kpx", {"Mirovel", "Cylin->Wall", "Project a cylindrical image onto a wall", "d92e24a9-6af4-434e-9386-b469060961a2", 1, 0, 64, 1, 1, "Cylindrical Source", 0},
         1, "1..1", -1, {}, stage_link, stage_after},
        {"KpxRetimer.kpx", {"Effects", "Re-Timer", "Re-time media for speed-up or slowmotion", "EC067F00-F272-43AB-B196-3117A2092CF6", 1, 0, 32, 1, 1, "Source", 0},
         1, "1..1", 1, {{"blend_source", true}}, nullptr, retimer_extra},
        {"KpxEquiToWall.kpx", {"Mirovel", "Eq->Wall", "Project an spherical image onto a wall", "e37ef16f-851d-4070-a554-98fed2bd4b7f", 1, 0, 64, 1, 1, "Eq Source", 0},
         1, "1..1", -1, {}, stage_link, stage_after},
        {"KpxStageMatte.kpx", {"Mirovel", "Stage Matte", "Generate matte image from a stage setup", "9c87836c-3351-492d-baa5-4b0740986d82", 1, 0, 64, 0, 2, "Foreground,Background", 0},
         0, "1..1", 1, {}, matte_stage, matte_blend},
        {"KpxGrainEmulator.kpx", {"Effects", "Grain Emulator", "Film grain emulator", "66C2E6A5-B6CA-496E-82B1-2B57493B2941", 0, 1, 128, 1, 1, "Input One", 0},
         1, "1..1", 0, {{"grain_plugin", false}, {"grain_plugin_f", false}}, nullptr, nullptr},
        {"KpxBrevanta.kpx", {"Generators", "Brevanta Calibration", "This plugin displays monitor calibration patches", "F75BFB87-D4FD-415E-92F7-C214CBA8330F", 2, 1, 240, 0, 0, "none", 0},
         0, "1...", -1, {}, nullptr, brevanta_extra},
        {"KpxRadianceHdr.kpx", {"Decoders", "Radiance HDR", "Radiance HDR", "6186c41b-3519-4449-b0f1-43cb1b7be377", 1, 0, 128, 0, 0, "None", 1},
         0, nullptr, -1, {{"RgbeToFloat", true}}, nullptr, hdr_decoder, false, false},
        {"KpxBwfWriter.kpx", {"Encoders", "BWF Audio Writer", "Write Broadcast Wave Audio files", "17ec0505-f565-4874-944b-e18f8a4f382c", 1, 0, 48, 1, 1, "Input", 2},
         1, nullptr, -1, {}, nullptr, bwf_writer, false},
        {"KpxDiffusion.kpx", {"Effects", "Diffusion", "Diffusion", "7B01C1BB-F05E-4D2F-98FC-EF34D2243444", 0, 1, 128, 1, 1, "Input One", 0},
         1, "1..1", 0, {{"diffusion_shader", false}, {"diffusion_blur", false}}, nullptr, nullptr},
        {"KpxHighlightBloom.kpx", {"Effects", "Highlight Bloom", "Highlight Bloom", "D4F151CD-CF09-4028-8321-28E48731B7C4", 0, 1, 128, 1, 1, "Input One", 0},
         1, "1..1", 0, {{"highlight_bloom_shader", false}, {"highlight_bloom_blur", false}}, nullptr, nullptr},
        {"KpxCheckerboard.kpx", {"Effects", "Test Pattern", "Display Test Pattern", "01CB9451-EF1A-4B7C-AE9C-8A0486E1993C", 1, 0, 32, 0, 1, "Background", 0},
         0, "1..1", -1, {}, nullptr, nullptr},
        {"KpxView360.kpx", {"Effects VR", "Eq->2D Transformer", "Create a 2D view of 360 media", "b39cc990-fbfe-11e5-a837-0800200c9a66", 1, 0, 240, 1, 1, "None", 0},
         1, "1..1", -1, {}, nullptr, view360_extra},
        {"KpxDenoizer.kpx", {"Effects", "DeNoizer", "DeNoizer", "129117AA-E7F7-4EED-AA51-98F661CD6921", 0, 1, 128, 1, 1, "Input One", 0},
         1, "1..1", 1, {{"denoizer_plugin", false}}, nullptr, nullptr},
        {"KpxEquiOrigin.kpx", {"Effects VR", "Eq Camera", "Adjust spherical view camera position", "8de3b9e0-43ca-4e19-96e7-628d65c88239", 1, 0, 240, 1, 1, "None", 0},
         1, "1..1", -1, {{"equi_origin_360", true}}, nullptr, nullptr},
        {"KpxMatteWrap.kpx", {"Effects", "Matte Wrap", "Generate a matte for a light wrap effect", "1bede1e5-8dd8-4193-ab2c-172c4cdc0e03", 1, 0, 64, 1, 1, "Source Matte", 0},
         1, "1..1", -1, {{"MatteWrap", true}}, nullptr, matte_wrap_targets},
        {"KpxDeinterlacer.kpx", {"Effects", "Deinterlacer", "Provides various interlacing options", "00000000-0000-0000-0000-000000001313", 1, 0, 32, 1, 1, "Input One", 0},
         1, "1.11", -1, {}, nullptr, retimer_timing},
        {"KpxVideowall.kpx", {"Effects", "Videowall", "Creates a videowall image of all inputs", "94F2DF40-D364-4EAB-8C85-851A2859A8F0", 1, 0, 32, 0, 16, "I1,I2,I3,I4,I5,I6,I7,I8,I9,I10,I11,I12,I13,I14,I15,I16", 0},
         2, "1..1", -1, {}, nullptr, videowall_extra},
        {"KpxColorSpace.kpx", {"Effects", "Colorspace Converter", "Gamut and transfer function converter", "ea44946a-64d4-4ea2-bea8-01e3b636b977", 1, 0, 240, 1, 1, "None", 0},
         1, "1..1", -1, {}, nullptr, colour_space_extra},
        {"KpxGamutCompressor.kpx", {"Color", "ACES Gamut Compressor", "This plugin compresses AP0 to AP1", "EA052C89-3A9C-45D3-A1E2-D1274320B70A", 1, 0, 176, 1, 1, "Input One", 0},
         1, "1...", -1, {{"gamut_compressor", true}}, nullptr, nullptr},
        {"KpxStereoGenerator.kpx", {"Generators", "Stereo Generator", "Generate stereo output patterns", "C2548BC7-E591-44F2-A61E-35E97E8D1F7B", 1, 0, 48, 1, 2, "Left,Right", 0},
         1, "1..1", -1, {}, stereo_prepare, nullptr},
    };
    // Built once on first use. Run and drive_probe hold references into it.
    return table;
}

}  // namespace

// Takes a plug-in through its full life: record checks, node and sources, create (action 0),
// capabilities (5), actions 45 and 29, prepare, render, extra, shader users, destroy (1), cleanup,
// unload.
void drive_kpx(const std::string& file) {
    const Case* found = nullptr;
    for (const Case& c : cases())
        if (file == c.file) found = &c;
    // A file with no row ends the process, because fatal does not return to the drive.
    if (!found) ledger::fatal("%s: the driver has no case for this plug-in", file.c_str());
    const Case& c = *found;
    Library library = load(file);
    auto* info = static_cast<KpxInformation*>(library.symbol("KPX_Info"));
    auto entry = reinterpret_cast<KpxAction>(library.symbol("KPX_LumethAction"));
    step("record");
    check_record(c, info);

    // The Case comes from the static table, so the reference in Run stays valid.
    Run r{c, bench::services()};
    r.node = r.s.NewPluginNode(info, entry);
    // Each source is 64 x 48 with flags 4 | 0x100, the same as the default render target.
    for (int i = 0; i < c.inputs; ++i) {
        r.sources.push_back(r.s.NewSourceNode(64, 48, 4 | 0x100));
        r.s.SetInput(r.node, i, r.sources.back());
    }
    step("create");
    // Host version 7.0. Only those 8 bytes may be left out of poison.
    Block version(rec::kVersionSize);
    version.set<int32_t>(rec::kVersionMajor, 7);
    version.set<int32_t>(rec::kVersionMinor, 0);
    check(r.act(0, version.data()), "%s: action 0 failed", file.c_str());
    version.check({{0, 8}}, "KpxHostVersion");
    // Action 0 must have stored an instance in the host's record of the node.
    check(r.s.Record(r.node)->instance != nullptr, "%s: action 0 stored no instance", file.c_str());
    if (c.caps) {
        Block caps(4);
        check(r.act(5, caps.data()), "%s: action 5 failed", file.c_str());
        // For example, "1..1" requires bytes 0 and 3 to be 1 and bytes 1 and 2 to stay poison.
        // "1.11" requires 1 in all but byte 1.
        for (int i = 0; i < 4; ++i) {
            uint8_t want = c.caps[i] == '1' ? 1 : ledger::kPoison;
            check(caps.get<uint8_t>(size_t(i)) == want, "%s: capability byte %d is %d, not %d", file.c_str(), i,
                  caps.get<uint8_t>(size_t(i)), want);
        }
    }
    // Action 45 goes only to nodes with connected inputs, and action 29 only to rendering
    // plug-ins. Their answers are not checked.
    if (c.inputs) r.act(45);
    if (c.renders) r.act(29);
    if (c.prepare) {
        step("prepare");
        c.prepare(r);
    }
    if (c.renders) {
        step("render");
        check(r.render(), "%s: the render failed", file.c_str());
    }
    if (c.extra) {
        step("main calls of %s", file.c_str());
        c.extra(r);
    }
    // Every cache key, whether released later or kept, must have users while the node lives.
    for (auto& [key, released] : c.programs)
        check(r.s.ShaderUsers(key) > 0, "%s: drew without \"%s\" of the shader cache", file.c_str(), key);
    step("destroy");
    // KpxRadianceHdr must answer false here, but it must still clear its instance in the next
    // check.
    check(r.act(1) == c.destroys, "%s: action 1 did not answer %d", file.c_str(), c.destroys);
    check(r.s.Record(r.node)->instance == nullptr, "%s: action 1 left the instance in the record", file.c_str());
    // A released key must report fewer than zero users once the instance is gone. A kept key must
    // still report more than zero.
    for (auto& [key, released] : c.programs)
        check(released ? r.s.ShaderUsers(key) < 0 : r.s.ShaderUsers(key) > 0, "%s: \"%s\" %s with the last instance",
              file.c_str(), key, released ? "was not released" : "was released");
    // The plug-in node is deleted before its sources.
    r.s.DeleteNode(r.node);
    for (KpxFXNode* source : r.sources) r.s.DeleteNode(source);
    // A stage link from stage_link must end with the instance. Cases without one must also leave
    // zero.
    check(r.s.StageClients() == 0, "%s: a stage client is left after the instance went", file.c_str());
    // Every target made by the driver has been freed by now, so any texture still live counts
    // against the plug-in.
    check(r.s.LiveTextures() == 0, "%s: %d textures or render targets it made are left", file.c_str(),
          r.s.LiveTextures());
    unload(library);
}

// The offence reaches the probe through the environment, set before loading and overwriting any
// earlier value.
void drive_probe(const std::string& offence) {
    setenv("CONTRACT_PROBE_OFFENCE", offence.c_str(), 1);
    Library library = load(folders().host + "/contract_probe.kpx");
    auto* info = static_cast<KpxInformation*>(library.symbol("KPX_Info"));
    auto entry = reinterpret_cast<KpxAction>(library.symbol("KPX_LumethAction"));
    // An empty record with one input, no capability check and result_flag -1, so the render's
    // result byte must stay poison.
    static const Case probe{"contract_probe.kpx", {}, 1, nullptr, -1, {}, nullptr, nullptr};
    Run r{probe, bench::services()};
    r.node = r.s.NewPluginNode(info, entry);
    r.sources.push_back(r.s.NewSourceNode(64, 48, 4 | 0x100));
    r.s.SetInput(r.node, 0, r.sources.back());
    // Action 0 gets no version record here, unlike in drive_kpx.
    check(r.act(0), "the probe did not start");
    // The target is left unbound: the plug-in must see that and bind it.
    check(r.render(64, 48, 4 | 0x100, false), "the probe's render failed");
    check(r.act(1), "the probe did not end");
    r.s.DeleteNode(r.node);
    // The probe has exactly one source, the one pushed above.
    r.s.DeleteNode(r.sources.back());
    unload(library);
}

}  // namespace drive
