// The description record of an effect plug-in built from what sets it apart;
// the vendor, its rights notice, the interface version and the effect type
// are the same for all, and the host's fields and the padding start zero.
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
    const char* input_names;  // one input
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
            .group_id = ""};
}

}  // namespace kpx
