// The description record of a plug-in built from what sets it apart;
// the vendor, its rights notice and the interface version are the same for
// all, the type is an effect unless CodecRecord makes it a decoder or an
// encoder, and the host's fields and the padding start zero.
// One required input unless a range is given.
// Built at compile time, so the exported record is constant-initialized.
#pragma once

#include "kpx/kpx.h"

namespace kpx {

struct EffectDescription {
    const char* category;
    const char* name;
    const char* description;
    const char* plugin_id;
    int32_t version_major;
    int32_t version_minor;
    int32_t flags;
    const char* input_names;
    const char* group_id = "";  // the group of plug-ins it is listed with
};

consteval KpxInformation EffectRecord(const EffectDescription& d) {
    return {.category = d.category,
            .name = d.name,
            .description = d.description,
            .vendor = "Korvane Inc",
            .rights_notice = "Copyright (c) Korvane Inc. All rights reserved.",
            .plugin_id = d.plugin_id,
            .version_major = d.version_major,
            .version_minor = d.version_minor,
            .flags = d.flags,
            .file_filter = "",
            .min_inputs = 1,
            .max_inputs = 1,
            .input_names = d.input_names,
            .interface_version = KPX_INTERFACE_VERSION,
            .plugin_type = KPX_TYPE_EFFECT,
            .group_id = d.group_id};
}

// The same record for an effect taking from min_inputs to max_inputs inputs.
consteval KpxInformation EffectRecord(const EffectDescription& d, int32_t min_inputs, int32_t max_inputs) {
    KpxInformation record = EffectRecord(d);
    record.min_inputs = min_inputs;
    record.max_inputs = max_inputs;
    return record;
}

// The record of a decoder or an encoder: the same shared fields, its type,
// its range of inputs and the file filter a decoder offers ("" elsewhere).
consteval KpxInformation CodecRecord(const EffectDescription& d, KpxPluginType type, int32_t min_inputs,
                                     int32_t max_inputs, const char* file_filter) {
    KpxInformation record = EffectRecord(d, min_inputs, max_inputs);
    record.plugin_type = type;
    record.file_filter = file_filter;
    return record;
}

}  // namespace kpx
