// The records of the plug-in contract, byte for byte as the contract lays
// them out, and the suite entries by byte offset.  Bytes the contract does
// not name are "host" bytes: the host fills them with poison and a plug-in
// touches none of them.
#pragma once

#include <cstddef>
#include <cstdint>

class KpxFXNode;
class TextureRef;
class RBTextureRef;

struct KpxInformation {
    const char* category;       // 0x00
    const char* name;           // 0x08
    const char* description;    // 0x10
    const char* vendor;         // 0x18
    const char* rights_notice;  // 0x20
    const char* plugin_id;      // 0x28
    int32_t version_major;      // 0x30
    int32_t version_minor;      // 0x34
    int32_t flags;              // 0x38
    int32_t padding0;           // 0x3C
    const char* file_filter;    // 0x40
    int32_t min_inputs;         // 0x48
    int32_t max_inputs;         // 0x4C
    const char* input_names;    // 0x50
    int32_t interface_version;  // 0x58
    int32_t padding1;           // 0x5C
    void* (*get_suite)(const char* name);  // 0x60 host
    KpxFXNode* node;            // 0x68 host
    void* instance;             // 0x70 the plug-in's
    void* reserved;             // 0x78 host
    int32_t plugin_type;        // 0x80
    int32_t padding2;           // 0x84
    const char* group_id;       // 0x88
};
static_assert(sizeof(KpxInformation) == 144);
static_assert(offsetof(KpxInformation, file_filter) == 0x40 && offsetof(KpxInformation, input_names) == 0x50 &&
              offsetof(KpxInformation, get_suite) == 0x60 && offsetof(KpxInformation, instance) == 0x70 &&
              offsetof(KpxInformation, plugin_type) == 0x80 && offsetof(KpxInformation, group_id) == 0x88);

typedef bool (*KpxAction)(KpxInformation* info, int action, void* data);

// The node holds the record that drives its instance at this offset.
constexpr size_t kNodeInformationOffset = 0x9B0;

// Action data, as offsets into blocks the host owns (every other byte is the
// host's).
namespace rec {
// KpxRenderData
constexpr size_t kRenderTime = 0, kRenderTarget = 8, kRenderWidth = 16, kRenderHeight = 20, kRenderResult = 24,
                 kRenderSize = 32;
// KpxTimeMap
constexpr size_t kMapTime = 0, kMapRate = 8, kMapCount = 16, kMapFlag = 20, kMapSize = 24;
// KpxSourceFrames
constexpr size_t kFramesTime = 0, kFramesCount = 8, kFramesTimes = 16, kFramesSize = 24;
// KpxWriteFrame
constexpr size_t kWriteFrame = 0, kWriteFile = 32, kWriteTimecode = 40, kWriteTape = 48, kWriteRate = 56,
                 kWriteSize = 64;
// KpxEncoderInfo
constexpr size_t kEncoderExtension = 0, kEncoderFlagA = 32, kEncoderFlagB = 33, kEncoderSize = 40;
// KpxFileInfo
constexpr size_t kFilePath = 0, kFileWidth = 8, kFileHeight = 12, kFileChannels = 16, kFileFormat = 20,
                 kImageWidth = 24, kImageHeight = 28, kImageChannels = 32, kImageFormat = 36, kFileAspect = 40,
                 kFile120 = 120, kFileSize = 128;
// KpxReadPixels
constexpr size_t kPixelsPath = 0, kPixelsBuffer = 104, kPixelsBufferSize = 112, kPixelsSize = 120;
// KpxPreview
constexpr size_t kPreviewWidth = 0, kPreviewHeight = 4, kPreviewSource = 16, kPreviewTarget = 32,
                 kPreviewTargetWidth = 48, kPreviewTargetHeight = 52, kPreviewSize = 56;
// KpxImageFormat
constexpr size_t kFormatWidth = 0, kFormatHeight = 4, kFormatChannels = 8, kFormatCode = 12, kFormatFlag = 20,
                 kFormatSize = 24;
// KpxConvertGpu
constexpr size_t kConvertPixels = 16, kConvertTarget = 32, kConvertSize = 40;
// KpxHostVersion
constexpr size_t kVersionMajor = 0, kVersionMinor = 4, kVersionSize = 8;
}  // namespace rec

// One entry of a choice list.
struct KPX_OPTION_ITEM {
    const char* label;  // 0
    int32_t id;         // 8
    uint8_t enabled;    // 12
    uint8_t padding0[3];
    int32_t value;      // 16
    int32_t padding1;
};
static_assert(sizeof(KPX_OPTION_ITEM) == 24);

// The suites by name, and the byte offset of every function the contract
// names in them.
enum Suite { kLog, kImage, kGfx, kCtrl, kUtils, kNodeV2, kNode, kFont, kOvl, kMultiProc, kSuiteCount };
inline const char* const kSuiteNames[kSuiteCount] = {"Log",    "Image", "GFX",  "Ctrl", "Utils",
                                                     "NodeV2", "Node",  "Font", "Ovl",  "MultiProc"};
