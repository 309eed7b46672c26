// KpxRadianceHdr: the Radiance HDR decoder.  The host asks it for a file's
// header (size, row order, colour space, pixel aspect), for the stored RGBE
// pixels, for an 8-bit preview of them, and to turn them into floating-point
// colour on the graphics processor with the "RgbeToFloat" program.
#include <cstdint>
#include <cstdio>

#include "kpx/action_table.h"
#include "kpx/effect_record.h"
#include "kpx/korvservices.h"
#include "kpx/translate_record.h"
#include "korvcore/korvcore.h"
#include "rgbe_reader.h"
#include "rgbe_to_float_shader.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpx::CodecRecord(
    {"Decoders", "Radiance HDR", "Radiance HDR", "6186c41b-3519-4449-b0f1-43cb1b7be377", 1, 0, 128, "None"},
    KPX_TYPE_DECODER, 0, 0, "Radiance HDR (.hdr),*.hdr");
}

namespace {

// The record's texts but its rights notice in the user's language, set when
// the library is loaded.
[[maybe_unused]] const bool g_record_translated = kpx::TranslateRecordTexts(
    KPX_Info, kpx::kCategory | kpx::kName | kpx::kDescription | kpx::kInputNames | kpx::kFileFilter);

struct RadianceHdr {
    KpxLogSuite* log_suite = nullptr;
    KpxGfxSuite* gfx_suite = nullptr;
    KpxNodeV2Suite* node_suite = nullptr;
    kpxhdr::Header header;  // format, width, height, top_first, colour space, transfer, pixel aspect
    int32_t loaded = 0;

    kpxhdr::Messages Messages() const {
        kpxhdr::Messages m;
        if (log_suite) {
            m.warning = log_suite->Warning;
            m.error = log_suite->Error;
        }
        return m;
    }
};

// Library-wide: the live instances and the program they share.
int g_instances = 0;
RgbeToFloatShader* g_shader = nullptr;

// Formats of the file's stored data and of the image it gives.
constexpr int32_t kStoredFormat = 16;
constexpr int32_t kImageFormat = 64;
constexpr int32_t kTopFirstFlag = 0x800;

bool create(KpxInformation* info) {
    if (info->instance) return false;
    auto* instance = new RadianceHdr();
    if (info->get_suite) {
        instance->log_suite = static_cast<KpxLogSuite*>(info->get_suite("Log"));
        instance->gfx_suite = static_cast<KpxGfxSuite*>(info->get_suite("GFX"));
        instance->node_suite = static_cast<KpxNodeV2Suite*>(info->get_suite("NodeV2"));
    }
    ++g_instances;
    info->instance = instance;
    return instance->log_suite && instance->gfx_suite && instance->node_suite;
}

void destroy(KpxInformation* info) {
    if (kpxaction::DeleteInstance<RadianceHdr>(info) && g_instances > 0 && --g_instances == 0) {
        if (g_shader) g_shader->DeleteSelf(KORV_DELETE_FREE);  // releases "RgbeToFloat" from the cache
        g_shader = nullptr;
    }
}

bool read_header(RadianceHdr* instance, KpxFileInfo* record) {
    if (!record || !record->path) return false;
    FILE* file = kr_utf8_fopen(record->path, "r");
    if (!file) return false;
    kpxhdr::HeaderResult result = kpxhdr::read_header(file, record->path, instance->header, instance->Messages());
    std::fclose(file);
    if (result != kpxhdr::HEADER_OK) return false;

    const kpxhdr::Header& h = instance->header;
    const int32_t flag = h.top_first ? kTopFirstFlag : 0;
    record->file_width = h.width;
    record->file_height = h.height;
    record->file_channels = 4;
    record->file_format = kStoredFormat + flag;
    record->image_width = h.width;
    record->image_height = h.height;
    record->image_channels = 4;
    record->image_format = kImageFormat + flag;
    if (h.pixel_aspect != 1.0) record->pixel_aspect = -h.pixel_aspect;
    record->out_120 = 0;

    if (!instance->loaded && instance->node_suite) {
        instance->node_suite->SetColourSpace(h.colour_space, h.transfer);
        instance->node_suite->SetColourSpaceFlag(1);
    }
    return true;
}

bool read_pixels(RadianceHdr* instance, KpxReadPixels* record) {
    if (!record || !record->path || !record->buffer) return false;
    const kpxhdr::Header& h = instance->header;
    // The size was checked against the limit when the header was read; a
    // record without a header read before it has nothing to read.
    const uint64_t image_bytes = kpxhdr::stored_bytes(h.width, h.height);
    if (image_bytes == 0) return false;

    FILE* file = kr_utf8_fopen(record->path, "rb");
    if (!file) return false;
    // The pixels start where the header, read as action 8 reads it, ends;
    // a header that never ends leaves nothing to decode.
    const int64_t start = kpxhdr::find_pixel_data(file);
    int64_t end = -1;
    if (start >= 0 && std::fseek(file, 0, SEEK_END) == 0) end = std::ftell(file);
    if (start < 0 || end <= start || std::fseek(file, long(start), SEEK_SET) != 0) {
        std::fclose(file);
        if (instance->log_suite)
            instance->log_suite->Error("Radiance HDR: No pixel data after the header: %s", record->path);
        return false;
    }
    // Room for the pixels at their largest legal encoding: a run-length
    // scanline may pack every byte as its own packet (a count and the byte),
    // twice the flat data, after its start of 4 bytes.  A smaller rest of the
    // file is read whole.
    uint64_t capacity = 2 * image_bytes + uint64_t(h.height) * 4;
    if (uint64_t(end - start) < capacity) capacity = uint64_t(end - start);
    uint8_t* buffer = capacity ? static_cast<uint8_t*>(mem_alloc_locked_buffer(size_t(capacity), 0)) : nullptr;
    size_t got = buffer ? std::fread(buffer, 1, size_t(capacity), file) : 0;
    std::fclose(file);
    if (!buffer || got == 0) {
        if (buffer) mem_free_locked_buffer(buffer);
        return false;
    }

    const uint64_t out_size = record->buffer_size > 0 ? uint64_t(record->buffer_size) : 0;
    kpxhdr::DecodeResult result = kpxhdr::decode_pixels(buffer, got, h.width, h.height,
                                                        static_cast<uint8_t*>(record->buffer), out_size,
                                                        instance->Messages());
    mem_free_locked_buffer(buffer);
    return result == kpxhdr::DECODE_OK;
}

bool make_preview(KpxPreview* record) {
    if (!record || !record->source_pixels || !record->target_pixels) return false;
    if (record->source_width <= 0 || record->source_height <= 0 || record->target_width <= 0 ||
        record->target_height <= 0)
        return false;
    kpxhdr::make_preview(record->source_pixels, record->source_width, record->source_height, record->target_pixels,
                         record->target_width, record->target_height);
    return true;
}

bool query_format(RadianceHdr* instance, KpxImageFormat* record) {
    if (!record) return false;
    const kpxhdr::Header& h = instance->header;
    record->width = h.width;
    record->height = h.height;
    record->channels = 4;
    record->format = kImageFormat + (h.top_first ? kTopFirstFlag : 0);
    record->flag = 1;
    return true;
}

bool convert_gpu(RadianceHdr* instance, KpxConvertGpu* record) {
    KpxGfxSuite* gfx = instance->gfx_suite;
    if (!record || !record->pixels || !gfx) return false;
    const kpxhdr::Header& h = instance->header;
    TextureRef* texture = gfx->CreateTexture(h.width, h.height, 16, 4, record->pixels);
    if (!texture) return false;
    if (!gfx->BeginTarget(record->target)) {
        gfx->DestroyTexture(texture);
        return false;
    }
    if (!g_shader) {
        g_shader = new RgbeToFloatShader();
        if (!g_shader->Load()) {
            g_shader->DeleteSelf(KORV_DELETE_FREE);
            g_shader = nullptr;
            gfx->EndTarget(record->target);
            gfx->DestroyTexture(texture);
            return false;
        }
    }
    GfxMatrix* model_view = GfxGetModelViewMatrix();
    model_view->Push();
    model_view->LoadIdentity();
    bool drawn = false;
    if (g_shader->Bind()) {
        g_shader->fs = 0;
        g_shader->SetMVP();
        g_shader->ApplyUniforms();
        kr_blit_buffer(texture, 0, 0, false, false);
        g_shader->Unbind();
        drawn = true;
    }
    model_view->Pop();
    gfx->EndTarget(record->target);
    gfx->DestroyTexture(texture);
    return drawn;
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    if (!info) return false;
    if (action == KPX_ACTION_CREATE) return create(info);
    auto* instance = static_cast<RadianceHdr*>(info->instance);
    if (!instance) return false;
    switch (action) {
    case KPX_ACTION_DESTROY:
        destroy(info);
        return false;
    case KPX_ACTION_READ_HEADER:
        return read_header(instance, static_cast<KpxFileInfo*>(data));
    case KPX_ACTION_READ_PIXELS:
        return read_pixels(instance, static_cast<KpxReadPixels*>(data));
    case KPX_ACTION_MAKE_PREVIEW:
        return make_preview(static_cast<KpxPreview*>(data));
    case KPX_ACTION_QUERY_FORMAT:
        return query_format(instance, static_cast<KpxImageFormat*>(data));
    case KPX_ACTION_CONVERT_GPU:
        return convert_gpu(instance, static_cast<KpxConvertGpu*>(data));
    case KPX_ACTION_LOADED:
        instance->loaded = 1;
        return true;
    default:
        return false;
    }
}
