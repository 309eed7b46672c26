// The KPX plug-in contract: what a .kpx library and the host exchange.
//
// A plug-in exports exactly two symbols, the description record `KPX_Info`
// and the action entry `KPX_LumethAction`, and is loaded with local binding.
// The host copies the record for every node that uses the plug-in, fills its
// host fields (`get_suite`, `node`) and calls the action entry with it.
//
// Everything in this header crosses the library boundary as bytes, so every
// record keeps an exact layout (little-endian, natural alignment, 8-byte
// pointers), checked below at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvservices/image.h"

// Exports of a plug-in: KPX_EXPORT before the action entry's definition, and
// the record defined as  extern "C" { KPX_RECORD KpxInformation KPX_Info = {...}; }
// KPX_RECORD places the record in a data section of its own; besides keeping
// it together, that stops address-sanitizer builds from adding an indicator
// symbol beside it, so a library exports exactly the two names in every build.
#if defined(__GNUC__)
#define KPX_VISIBLE __attribute__((visibility("default")))
#define KPX_RECORD __attribute__((visibility("default"), section(".data.kpx_info")))
#else
#define KPX_VISIBLE
#define KPX_RECORD
#endif
#define KPX_EXPORT extern "C" KPX_VISIBLE

class KpxFXNode;
class TextureRef;
class RBTextureRef;
class TextureNode;
namespace krgfxw {
class Context;
}

// Returns the host's table of functions for a suite name, or null.
typedef void* (*KpxGetSuite)(const char* suite_name);

// The description record, 144 bytes.
struct KpxInformation {
    const char* category;       // 0x00 menu category
    const char* name;           // 0x08 name shown in menus
    const char* description;    // 0x10 one-line description
    const char* vendor;         // 0x18
    const char* rights_notice;  // 0x20
    const char* plugin_id;      // 0x28 GUID text (or a short name)
    int32_t version_major;      // 0x30
    int32_t version_minor;      // 0x34
    int32_t flags;              // 0x38 read by the host only
    int32_t padding0;           // 0x3C
    const char* file_filter;    // 0x40 decoders only, "" elsewhere
    int32_t min_inputs;         // 0x48
    int32_t max_inputs;         // 0x4C
    const char* input_names;    // 0x50 comma-separated, in input order
    int32_t interface_version;  // 0x58 always 7
    int32_t padding1;           // 0x5C
    KpxGetSuite get_suite;      // 0x60 host field
    KpxFXNode* node;            // 0x68 host field
    void* instance;             // 0x70 written by the plug-in (action 0/1)
    void* reserved;             // 0x78 host field
    int32_t plugin_type;        // 0x80 0 effect, 1 decoder, 2 encoder, 3 video I/O
    int32_t padding2;           // 0x84
    const char* group_id;       // 0x88
};
static_assert(sizeof(KpxInformation) == 144);
static_assert(offsetof(KpxInformation, category) == 0x00);
static_assert(offsetof(KpxInformation, name) == 0x08);
static_assert(offsetof(KpxInformation, description) == 0x10);
static_assert(offsetof(KpxInformation, vendor) == 0x18);
static_assert(offsetof(KpxInformation, rights_notice) == 0x20);
static_assert(offsetof(KpxInformation, plugin_id) == 0x28);
static_assert(offsetof(KpxInformation, version_major) == 0x30);
static_assert(offsetof(KpxInformation, version_minor) == 0x34);
static_assert(offsetof(KpxInformation, flags) == 0x38);
static_assert(offsetof(KpxInformation, file_filter) == 0x40);
static_assert(offsetof(KpxInformation, min_inputs) == 0x48);
static_assert(offsetof(KpxInformation, max_inputs) == 0x4C);
static_assert(offsetof(KpxInformation, input_names) == 0x50);
static_assert(offsetof(KpxInformation, interface_version) == 0x58);
static_assert(offsetof(KpxInformation, get_suite) == 0x60);
static_assert(offsetof(KpxInformation, node) == 0x68);
static_assert(offsetof(KpxInformation, instance) == 0x70);
static_assert(offsetof(KpxInformation, reserved) == 0x78);
static_assert(offsetof(KpxInformation, plugin_type) == 0x80);
static_assert(offsetof(KpxInformation, group_id) == 0x88);

enum { KPX_INTERFACE_VERSION = 7 };

enum KpxPluginType {
    KPX_TYPE_EFFECT = 0,
    KPX_TYPE_DECODER = 1,
    KPX_TYPE_ENCODER = 2,
    KPX_TYPE_VIDEO_IO = 3,
};

// The node that runs an instance holds a pointer to the record that drives
// it at this byte offset of the node object; a plug-in that must reach its
// own record through the node (a stage change sent to itself) reads it there.
constexpr size_t KPX_NODE_INFORMATION_OFFSET = 0x9B0;

inline KpxInformation* kpx_node_information(const KpxFXNode* node) {
    KpxInformation* info = nullptr;
    if (node)
        std::memcpy(&info, reinterpret_cast<const unsigned char*>(node) + KPX_NODE_INFORMATION_OFFSET, sizeof info);
    return info;
}

// The action entry: (record, action code, action record) -> handled and succeeded.
typedef bool (*KpxActionEntry)(KpxInformation* info, int action, void* data);

// Names of the two exports.
#define KPX_INFO_SYMBOL "KPX_Info"
#define KPX_ACTION_SYMBOL "KPX_LumethAction"

enum KpxAction {
    KPX_ACTION_CREATE = 0,            // KpxHostVersion
    KPX_ACTION_DESTROY = 1,           // none
    KPX_ACTION_MAP_TIME = 2,          // KpxTimeMap
    KPX_ACTION_SOURCE_FRAMES = 3,     // KpxSourceFrames
    KPX_ACTION_QUERY_CAPS = 5,        // uint8_t[4], out
    KPX_ACTION_RENDER = 6,            // KpxRenderData
    KPX_ACTION_WRITE_FRAME = 7,       // KpxWriteFrame
    KPX_ACTION_READ_HEADER = 8,       // KpxFileInfo
    KPX_ACTION_READ_PIXELS = 9,       // KpxReadPixels
    KPX_ACTION_QUERY_OVERLAY = 10,    // bool, out
    KPX_ACTION_DRAW_OVERLAY = 11,     // overlay context for the "Ovl" suite
    KPX_ACTION_MOUSE_DOWN = 12,       // KpxMouse
    KPX_ACTION_MOUSE_DRAG = 13,       // KpxMouse
    KPX_ACTION_MOUSE_UP = 14,         // KpxMouse
    KPX_ACTION_CONTROL_CHANGED = 15,  // int32_t* control id
    KPX_ACTION_MAKE_PREVIEW = 18,     // KpxPreview
    KPX_ACTION_QUERY_FORMAT = 19,     // KpxImageFormat
    KPX_ACTION_CONVERT_GPU = 20,      // KpxConvertGpu
    KPX_ACTION_SET_FILE = 22,         // const char** chosen path
    KPX_ACTION_LOADED = 29,           // none
    KPX_ACTION_RESET = 34,            // none
    KPX_ACTION_QUERY_ENCODER = 40,    // KpxEncoderInfo
    KPX_ACTION_QUERY_ACTIVE = 41,     // bool, out
    KPX_ACTION_VALUES_CHANGED = 42,   // int32_t* control id or null
    KPX_ACTION_INPUTS_CHANGED = 45,   // none
    KPX_ACTION_BAKE_KEYS = 49,        // bool
    KPX_ACTION_TICK = 99,             // double* current time
    KPX_ACTION_STAGE_CHANGED = 666,   // StageConfig* or null; sent by a plug-in to its own node
};

// ---------------------------------------------------------------------------
// Action records
// ---------------------------------------------------------------------------

struct KpxHostVersion {
    int32_t major;  // 0
    int32_t minor;  // 4
};
static_assert(sizeof(KpxHostVersion) == 8);

struct KpxRenderData {
    double time;            // 0  frame time to render
    RBTextureRef* target;   // 8  output render target (bound by the host)
    int32_t width;          // 16 output size
    int32_t height;         // 20
    uint8_t result_flag;    // 24
    uint8_t padding[7];
};
static_assert(offsetof(KpxRenderData, time) == 0 && offsetof(KpxRenderData, target) == 8 &&
              offsetof(KpxRenderData, width) == 16 && offsetof(KpxRenderData, height) == 20 &&
              offsetof(KpxRenderData, result_flag) == 24 && sizeof(KpxRenderData) == 32);

struct KpxTimeMap {
    double time;         // 0  in and out
    double frame_rate;   // 8
    int32_t frame_count; // 16
    int32_t time_flag;   // 20 -1 leaves the time unchanged
};
static_assert(offsetof(KpxTimeMap, frame_rate) == 8 && offsetof(KpxTimeMap, frame_count) == 16 &&
              offsetof(KpxTimeMap, time_flag) == 20 && sizeof(KpxTimeMap) == 24);

struct KpxSourceFrames {
    double time;     // 0  in
    int32_t count;   // 8  out
    int32_t padding;
    double* times;   // 16 out: source times needed for the output time
};
static_assert(offsetof(KpxSourceFrames, count) == 8 && offsetof(KpxSourceFrames, times) == 16);

struct KpxMouse {
    float x;  // 0 image coordinates of the frame
    float y;  // 4
};
static_assert(offsetof(KpxMouse, y) == 4);

struct KpxWriteFrame {
    double frame;               // 0
    uint8_t host0[24];          // 8
    const char* file_name;      // 32
    const char* timecode;       // 40
    const char* tape_name;      // 48
    double frame_rate;          // 56
};
static_assert(offsetof(KpxWriteFrame, file_name) == 32 && offsetof(KpxWriteFrame, timecode) == 40 &&
              offsetof(KpxWriteFrame, tape_name) == 48 && offsetof(KpxWriteFrame, frame_rate) == 56);

struct KpxEncoderInfo {
    const char* extension;  // 0  out
    uint8_t host0[24];      // 8
    uint8_t flag_a;         // 32 out, 1
    uint8_t flag_b;         // 33 out, 1 when the host version is above 6.1
    uint8_t host1[6];
};
static_assert(offsetof(KpxEncoderInfo, flag_a) == 32 && offsetof(KpxEncoderInfo, flag_b) == 33);

struct KpxFileInfo {
    const char* path;           // 0
    int32_t file_width;         // 8
    int32_t file_height;        // 12
    int32_t file_channels;      // 16
    int32_t file_format;        // 20
    int32_t image_width;        // 24
    int32_t image_height;       // 28
    int32_t image_channels;     // 32
    int32_t image_format;       // 36
    double pixel_aspect;        // 40 stored negated
    uint8_t host0[72];          // 48
    int32_t out_120;            // 120 written 0 by the decoder
    int32_t host1;
};
static_assert(offsetof(KpxFileInfo, file_width) == 8 && offsetof(KpxFileInfo, file_format) == 20 &&
              offsetof(KpxFileInfo, image_width) == 24 && offsetof(KpxFileInfo, image_format) == 36 &&
              offsetof(KpxFileInfo, pixel_aspect) == 40 && offsetof(KpxFileInfo, out_120) == 120);

struct KpxReadPixels {
    const char* path;      // 0
    uint8_t host0[96];     // 8
    void* buffer;          // 104
    int64_t buffer_size;   // 112
};
static_assert(offsetof(KpxReadPixels, buffer) == 104 && offsetof(KpxReadPixels, buffer_size) == 112);

struct KpxPreview {
    int32_t source_width;          // 0
    int32_t source_height;         // 4
    uint8_t host0[8];              // 8
    const uint8_t* source_pixels;  // 16
    uint8_t host1[8];              // 24
    uint8_t* target_pixels;        // 32 8-bit BGRA
    uint8_t host2[8];              // 40
    int32_t target_width;          // 48
    int32_t target_height;         // 52
};
static_assert(offsetof(KpxPreview, source_pixels) == 16 && offsetof(KpxPreview, target_pixels) == 32 &&
              offsetof(KpxPreview, target_width) == 48 && offsetof(KpxPreview, target_height) == 52);

struct KpxImageFormat {
    int32_t width;     // 0
    int32_t height;    // 4
    int32_t channels;  // 8
    int32_t format;    // 12
    int32_t host0;     // 16
    uint8_t flag;      // 20 out, 1
    uint8_t host1[3];
};
static_assert(offsetof(KpxImageFormat, format) == 12 && offsetof(KpxImageFormat, flag) == 20);

struct KpxConvertGpu {
    uint8_t host0[16];       // 0
    void* pixels;            // 16
    uint8_t host1[8];        // 24
    RBTextureRef* target;    // 32
};
static_assert(offsetof(KpxConvertGpu, pixels) == 16 && offsetof(KpxConvertGpu, target) == 32);

// One entry of a choice list (24 bytes); a list ends with an entry whose
// label is null.
struct KPX_OPTION_ITEM {
    const char* label;   // 0  item text; null ends the list
    int32_t id;          // 8  -1
    uint8_t enabled;     // 12 1
    uint8_t padding0[3];
    int32_t value;       // 16 reported by Ctrl.GetInt, selected by Ctrl.SetInt
    int32_t padding1;
};
static_assert(sizeof(KPX_OPTION_ITEM) == 24 && offsetof(KPX_OPTION_ITEM, id) == 8 &&
              offsetof(KPX_OPTION_ITEM, enabled) == 12 && offsetof(KPX_OPTION_ITEM, value) == 16);

// Filter handed to Utils.OpenFileDialog: "Name (*.ext), *.ext", then 0.
struct KpxFileFilter {
    const char* filter;
    int32_t zero;
    int32_t padding;
};
static_assert(sizeof(KpxFileFilter) == 16);

// ---------------------------------------------------------------------------
// Host suites: tables of 8-byte function pointers, fetched by name.  Slots the
// plug-ins do not call are reserved (null).
// ---------------------------------------------------------------------------

typedef void (*KpxReservedSlot)();

struct KpxLogSuite {
    KpxReservedSlot reserved00;                    // 0x00
    void (*Info)(const char* format, ...);         // 0x08
    KpxReservedSlot reserved10;                    // 0x10
    void (*Warning)(const char* format, ...);      // 0x18
    void (*Error)(const char* format, ...);        // 0x20
};
static_assert(offsetof(KpxLogSuite, Info) == 0x08 && offsetof(KpxLogSuite, Warning) == 0x18 &&
              offsetof(KpxLogSuite, Error) == 0x20);

struct KpxImageSuite {
    KpxReservedSlot reserved00[2];                                  // 0x00
    _image_str* (*GetFrame)(int zero, double time);                 // 0x10
    void (*Redraw)();                                               // 0x18
    void (*GetSize)(_image_str* image, int* width, int* height);    // 0x20
    bool (*IsFlipped)(_image_str* image);                           // 0x28
};
static_assert(offsetof(KpxImageSuite, GetFrame) == 0x10 && offsetof(KpxImageSuite, Redraw) == 0x18 &&
              offsetof(KpxImageSuite, GetSize) == 0x20 && offsetof(KpxImageSuite, IsFlipped) == 0x28);

struct KpxGfxSuite {
    TextureRef* (*GetInput)(int input, double time, int mode);                   // 0x00
    void (*Release)(TextureRef* texture);                                        // 0x08
    uint32_t (*GetInputFlags)(int input, double time, int zero);                 // 0x10
    _image_str* (*GetImage)(TextureRef* texture);                                // 0x18
    void (*BindTexture)(TextureRef* texture, bool bind);                         // 0x20
    KpxReservedSlot reserved28;                                                  // 0x28
    void (*Blit)(RBTextureRef* target, TextureRef* source, int x, int y, int width, int height,
                 bool flip, bool flop);                                          // 0x30
    void (*SetLineMask)(int width, int height, int mode);                        // 0x38
    KpxReservedSlot reserved40[3];                                               // 0x40
    bool (*BeginTarget)(RBTextureRef* target);                                   // 0x58
    void (*EndTarget)(RBTextureRef* target);                                     // 0x60
    KpxReservedSlot reserved68;                                                  // 0x68
    TextureRef* (*GetInputEx)(int input, double time, int mode, int zero);       // 0x70
    KpxReservedSlot reserved78[3];                                               // 0x78
    TextureRef* (*CreateTexture)(int width, int height, int format, int channels,
                                 const void* pixels);                            // 0x90
    void (*DestroyTexture)(TextureRef* texture);                                 // 0x98
    KpxReservedSlot reservedA0[2];                                               // 0xA0
    krgfxw::Context* (*GetContext)();                                            // 0xB0
    TextureNode* (*GetTextureNode)(TextureRef* texture);                         // 0xB8
};
static_assert(offsetof(KpxGfxSuite, Release) == 0x08 && offsetof(KpxGfxSuite, GetInputFlags) == 0x10 &&
              offsetof(KpxGfxSuite, GetImage) == 0x18 && offsetof(KpxGfxSuite, BindTexture) == 0x20 &&
              offsetof(KpxGfxSuite, Blit) == 0x30 && offsetof(KpxGfxSuite, SetLineMask) == 0x38 &&
              offsetof(KpxGfxSuite, BeginTarget) == 0x58 && offsetof(KpxGfxSuite, EndTarget) == 0x60 &&
              offsetof(KpxGfxSuite, GetInputEx) == 0x70 && offsetof(KpxGfxSuite, CreateTexture) == 0x90 &&
              offsetof(KpxGfxSuite, DestroyTexture) == 0x98 && offsetof(KpxGfxSuite, GetContext) == 0xB0 &&
              offsetof(KpxGfxSuite, GetTextureNode) == 0xB8);

// Control ids are the values the Add operations return (0 and up; -1 when a
// control could not be added).
struct KpxCtrlSuite {
    void (*AddPage)(const char* title);                                                    // 0x00
    int (*AddLabel)(const char* text);                                                     // 0x08
    KpxReservedSlot reserved10;                                                            // 0x10
    int (*AddButton)(const char* label);                                                   // 0x18
    KpxReservedSlot reserved20[3];                                                         // 0x20
    int (*AddText)(const char* key, const char* label, const char* value);                 // 0x38
    KpxReservedSlot reserved40;                                                            // 0x40
    int (*AddChoice)(const char* key, const char* label, const char* items, int selected); // 0x48
    int (*AddCheckbox)(const char* key, const char* label, bool value, bool flag);         // 0x50
    int (*AddSlider)(const char* key, const char* label, double value, double min, double max,
                     double step, bool animatable);                                        // 0x58
    int (*AddColour)(const char* key, const char* label, const double* rgba, bool flag);   // 0x60
    KpxReservedSlot reserved68[4];                                                         // 0x68
    void (*NewRow)();                                                                      // 0x88
    void (*AddSeparator)();                                                                // 0x90
    void (*NextPage)();                                                                    // 0x98
    void (*Place)(int id, float row, float column, float width, float height);             // 0xA0
    KpxReservedSlot reservedA8;                                                            // 0xA8
    void (*Enable)(int id, bool enabled);                                                  // 0xB0
    KpxReservedSlot reservedB8;                                                            // 0xB8
    void (*Show)(int id, bool shown);                                                      // 0xC0
    void (*Hide)(int id);                                                                  // 0xC8
    void (*SetLabel)(int id, const char* text);                                            // 0xD0
    void (*SetLabelStyle)(int id, int style);                                              // 0xD8
    KpxReservedSlot reservedE0[3];                                                         // 0xE0
    void (*SetMaximum)(int id, double max);                                                // 0xF8
    KpxReservedSlot reserved100;                                                           // 0x100
    bool (*GetBool)(int id);                                                               // 0x108
    void (*SetBool)(int id, bool value);                                                   // 0x110
    int (*GetInt)(int id);                                                                 // 0x118
    void (*SetInt)(int id, int value);                                                     // 0x120
    KpxReservedSlot reserved128;                                                           // 0x128
    float (*GetFloat)(int id);                                                             // 0x130
    void (*SetFloat)(int id, float value);                                                 // 0x138
    KpxReservedSlot reserved140;                                                           // 0x140
    double (*GetDouble)(int id);                                                           // 0x148
    void (*SetDouble)(int id, double value);                                               // 0x150
    void (*SetDoubleInteractive)(int id, double value);                                    // 0x158
    const char* (*GetText)(int id);                                                        // 0x160
    void (*SetText)(int id, const char* text);                                             // 0x168
    void (*GetColour)(int id, double* rgba);                                               // 0x170
    void (*SetColour)(int id, const double* rgba);                                         // 0x178
    KpxReservedSlot reserved180;                                                           // 0x180
    void (*SetTextOptionA)(int id, bool on);                                               // 0x188
    KpxReservedSlot reserved190[8];                                                        // 0x190
    void (*SetNotify)(int id, bool notify);                                                // 0x1D0
    KpxReservedSlot reserved1D8[3];                                                        // 0x1D8
    void (*SetTextOptionB)(int id, bool on);                                               // 0x1F0
    KpxReservedSlot reserved1F8[4];                                                        // 0x1F8
    void (*BeginUpdate)();                                                                 // 0x218
    KpxReservedSlot reserved220[3];                                                        // 0x220
    void (*SetMaxLength)(int id, int characters);                                          // 0x238
    KpxReservedSlot reserved240[12];                                                       // 0x240
    void (*SetTextOptionC)(int id, bool on);                                               // 0x2A0
    int (*AddPopup)(const char* key, const char* label, const KPX_OPTION_ITEM* items,
                    int selected_index);                                                   // 0x2A8
    KpxReservedSlot reserved2B0[6];                                                        // 0x2B0
    void (*SetLabelIcon)(int id, int icon);                                                // 0x2E0
    void (*SetPopupItems)(int id, const KPX_OPTION_ITEM* items);                           // 0x2E8
    void (*SetTooltip)(int id, const char* text);                                          // 0x2F0
};
static_assert(offsetof(KpxCtrlSuite, AddLabel) == 0x08 && offsetof(KpxCtrlSuite, AddButton) == 0x18 &&
              offsetof(KpxCtrlSuite, AddText) == 0x38 && offsetof(KpxCtrlSuite, AddChoice) == 0x48 &&
              offsetof(KpxCtrlSuite, AddCheckbox) == 0x50 && offsetof(KpxCtrlSuite, AddSlider) == 0x58 &&
              offsetof(KpxCtrlSuite, AddColour) == 0x60 && offsetof(KpxCtrlSuite, NewRow) == 0x88 &&
              offsetof(KpxCtrlSuite, AddSeparator) == 0x90 && offsetof(KpxCtrlSuite, NextPage) == 0x98 &&
              offsetof(KpxCtrlSuite, Place) == 0xA0 && offsetof(KpxCtrlSuite, Enable) == 0xB0 &&
              offsetof(KpxCtrlSuite, Show) == 0xC0 && offsetof(KpxCtrlSuite, Hide) == 0xC8 &&
              offsetof(KpxCtrlSuite, SetLabel) == 0xD0 && offsetof(KpxCtrlSuite, SetLabelStyle) == 0xD8 &&
              offsetof(KpxCtrlSuite, SetMaximum) == 0xF8 && offsetof(KpxCtrlSuite, GetBool) == 0x108 &&
              offsetof(KpxCtrlSuite, SetBool) == 0x110 && offsetof(KpxCtrlSuite, GetInt) == 0x118 &&
              offsetof(KpxCtrlSuite, SetInt) == 0x120 && offsetof(KpxCtrlSuite, GetFloat) == 0x130 &&
              offsetof(KpxCtrlSuite, SetFloat) == 0x138 && offsetof(KpxCtrlSuite, GetDouble) == 0x148 &&
              offsetof(KpxCtrlSuite, SetDouble) == 0x150 && offsetof(KpxCtrlSuite, SetDoubleInteractive) == 0x158 &&
              offsetof(KpxCtrlSuite, GetText) == 0x160 && offsetof(KpxCtrlSuite, SetText) == 0x168 &&
              offsetof(KpxCtrlSuite, GetColour) == 0x170 && offsetof(KpxCtrlSuite, SetColour) == 0x178 &&
              offsetof(KpxCtrlSuite, SetTextOptionA) == 0x188 && offsetof(KpxCtrlSuite, SetNotify) == 0x1D0 &&
              offsetof(KpxCtrlSuite, SetTextOptionB) == 0x1F0 && offsetof(KpxCtrlSuite, BeginUpdate) == 0x218 &&
              offsetof(KpxCtrlSuite, SetMaxLength) == 0x238 && offsetof(KpxCtrlSuite, SetTextOptionC) == 0x2A0 &&
              offsetof(KpxCtrlSuite, AddPopup) == 0x2A8 && offsetof(KpxCtrlSuite, SetLabelIcon) == 0x2E0 &&
              offsetof(KpxCtrlSuite, SetPopupItems) == 0x2E8 && offsetof(KpxCtrlSuite, SetTooltip) == 0x2F0);

struct KpxUtilsSuite {
    void (*OpenFileDialog)(const char* title, char* start_folder, const KpxFileFilter* filter);  // 0x00
    KpxReservedSlot reserved08[3];                                                               // 0x08
    const char* (*GetDefaultFolder)();                                                           // 0x20
    KpxReservedSlot reserved28[7];                                                               // 0x28
    void (*SetFolder)(int zero, const char* path);                                               // 0x60
};
static_assert(offsetof(KpxUtilsSuite, GetDefaultFolder) == 0x20 && offsetof(KpxUtilsSuite, SetFolder) == 0x60);

// A clip handle of NodeV2.GetClip; opaque to the plug-ins.
typedef struct KpxClip_s* KpxClip;

struct KpxNodeV2Suite {
    KpxReservedSlot reserved00[3];                                                     // 0x00
    KpxFXNode* (*GetInputNode)(int zero, int input);                                   // 0x18
    KpxReservedSlot reserved20;                                                        // 0x20
    void (*GetSize)(KpxFXNode* node, int* width, int* height);                         // 0x28
    KpxReservedSlot reserved30[2];                                                     // 0x30
    double (*GetFrameRate)(KpxFXNode* node);                                           // 0x40
    KpxReservedSlot reserved48;                                                        // 0x48
    double (*GetPixelAspect)(KpxFXNode* node);                                         // 0x50
    KpxReservedSlot reserved58;                                                        // 0x58
    uint64_t (*ReadAudio)(KpxFXNode* node, double rate, int bits, int bytes_per_sample, int mode,
                          uint64_t channel_mask, double start, uint64_t samples, void* buffer,
                          uint64_t buffer_bytes);                                      // 0x60
    KpxClip (*GetClip)(KpxFXNode* node, double time);                                  // 0x68
    KpxReservedSlot reserved70[2];                                                     // 0x70
    const char* (*GetClipText)(KpxClip clip, int index);                               // 0x80
    KpxReservedSlot reserved88[2];                                                     // 0x88
    int (*FindClipField)(KpxClip clip, int field);                                     // 0x98
    KpxReservedSlot reservedA0;                                                        // 0xA0
    void (*SetColourSpace)(int colour_space, int transfer_function);                   // 0xA8
    KpxReservedSlot reservedB0[2];                                                     // 0xB0
    void (*SetColourSpaceFlag)(int flag);                                              // 0xC0
    int (*GetVrMode)();                                                                // 0xC8
    KpxReservedSlot reservedD0;                                                        // 0xD0
    int (*GetViewIndex)();                                                             // 0xD8
    KpxReservedSlot reservedE0[5];                                                     // 0xE0
    void (*ReleaseClip)(KpxFXNode* node, KpxClip clip);                                // 0x108
    KpxReservedSlot reserved110;                                                       // 0x110
    bool (*GetAudioInfo)(KpxFXNode* node, double time, double* rate, int* bits, int* bytes,
                         int* channels, uint32_t* flags);                              // 0x118
};
static_assert(offsetof(KpxNodeV2Suite, GetInputNode) == 0x18 && offsetof(KpxNodeV2Suite, GetSize) == 0x28 &&
              offsetof(KpxNodeV2Suite, GetFrameRate) == 0x40 && offsetof(KpxNodeV2Suite, GetPixelAspect) == 0x50 &&
              offsetof(KpxNodeV2Suite, ReadAudio) == 0x60 && offsetof(KpxNodeV2Suite, GetClip) == 0x68 &&
              offsetof(KpxNodeV2Suite, GetClipText) == 0x80 && offsetof(KpxNodeV2Suite, FindClipField) == 0x98 &&
              offsetof(KpxNodeV2Suite, SetColourSpace) == 0xA8 &&
              offsetof(KpxNodeV2Suite, SetColourSpaceFlag) == 0xC0 && offsetof(KpxNodeV2Suite, GetVrMode) == 0xC8 &&
              offsetof(KpxNodeV2Suite, GetViewIndex) == 0xD8 && offsetof(KpxNodeV2Suite, ReleaseClip) == 0x108 &&
              offsetof(KpxNodeV2Suite, GetAudioInfo) == 0x118);

enum { KPX_CLIP_FIELD_SCENE = 1, KPX_CLIP_FIELD_TAKE = 2 };

struct KpxNodeSuite {
    KpxReservedSlot reserved00[3];          // 0x00
    KpxFXNode* (*GetInputNode)(int zero);   // 0x18 node on input 0
};
static_assert(offsetof(KpxNodeSuite, GetInputNode) == 0x18);

// The overlay context handed with KPX_ACTION_DRAW_OVERLAY.
typedef struct KpxOverlay_s* KpxOverlay;

struct KpxOvlSuite {
    KpxReservedSlot reserved00[4];                                                          // 0x00
    void (*DrawMarker)(KpxOverlay overlay, float x, float y, bool highlighted);             // 0x20
    KpxReservedSlot reserved28;                                                             // 0x28
    void (*DrawRect)(KpxOverlay overlay, float x, float y, float width, float height,
                     bool highlighted);                                                     // 0x30
    KpxReservedSlot reserved38[2];                                                          // 0x38
    float (*ToViewX)(float x);                                                              // 0x48
    float (*ToViewY)(float y);                                                              // 0x50
};
static_assert(offsetof(KpxOvlSuite, DrawMarker) == 0x20 && offsetof(KpxOvlSuite, DrawRect) == 0x30 &&
              offsetof(KpxOvlSuite, ToViewX) == 0x48 && offsetof(KpxOvlSuite, ToViewY) == 0x50);

typedef struct KpxFont_s* KpxFont;

struct KpxFontSuite {
    KpxReservedSlot reserved00[2];                                                          // 0x00
    KpxFont (*GetFont)(const char* name, float size_x, float size_y);                       // 0x10
    KpxReservedSlot reserved18[2];                                                          // 0x18
    void (*DrawText)(KpxFont font, const char* text, float x, float y, float box_width,
                     float box_height, int flags, float zero, double time);                 // 0x28
    void (*MeasureText)(KpxFont font, const char* text, float* width, float* height);      // 0x30
    KpxReservedSlot reserved38;                                                             // 0x38
    void (*Begin)(int zero);                                                                // 0x40
    KpxReservedSlot reserved48[9];                                                          // 0x48
    void (*SetColour)(float r, float g, float b, float a);                                  // 0x90
};
static_assert(offsetof(KpxFontSuite, GetFont) == 0x10 && offsetof(KpxFontSuite, DrawText) == 0x28 &&
              offsetof(KpxFontSuite, MeasureText) == 0x30 && offsetof(KpxFontSuite, Begin) == 0x40 &&
              offsetof(KpxFontSuite, SetColour) == 0x90);

// "MultiProc": fetched by the video capture library, which calls none of its
// slots.
struct KpxMultiProcSuite {
    int (*ProcessorCount)();  // 0x00
};
