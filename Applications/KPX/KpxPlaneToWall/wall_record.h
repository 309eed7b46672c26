// The description record of the LED-wall projection plug-ins: what the three
// share (category "Mirovel", vendor, rights notice, version 1.0, flags 64,
// one required input, the stage group) around each one's own name,
// description, id and inputs, and the translation of its texts.
#pragma once

#include "korvcore/korvcore.h"
#include "kpx/kpx.h"

namespace stage_frame {

constexpr KpxInformation WallRecord(const char* name, const char* description, const char* plugin_id,
                                    int max_inputs, const char* input_names) {
    return KpxInformation{
        "Mirovel",                                          // category
        name,                                               // name
        description,                                        // description
        "Korvane Inc",                                      // vendor
        "Copyright (c) Korvane Inc. All rights reserved.",  // rights_notice
        plugin_id,                                          // plugin_id
        1,                                                  // version_major
        0,                                                  // version_minor
        64,                                                 // flags
        0,                                                  // padding0
        "",                                                 // file_filter
        1,                                                  // min_inputs
        max_inputs,                                         // max_inputs
        input_names,                                        // input_names
        KPX_INTERFACE_VERSION,                              // interface_version
        0,                                                  // padding1
        nullptr,                                            // get_suite
        nullptr,                                            // node
        nullptr,                                            // instance
        nullptr,                                            // reserved
        KPX_TYPE_EFFECT,                                    // plugin_type
        0,                                                  // padding2
        "54CF782F-8CE5-4377-B62F-E986BB66266C",             // group_id
    };
}

// Replaces the record's category, name, description and input names by their
// translations; each plug-in runs it once when its library is loaded.
inline bool TranslateWallRecord(KpxInformation& record) {
    record.category = kr_pgettext(nullptr, record.category);
    record.name = kr_pgettext(nullptr, record.name);
    record.description = kr_pgettext(nullptr, record.description);
    record.input_names = kr_pgettext(nullptr, record.input_names);
    return true;
}

}  // namespace stage_frame
