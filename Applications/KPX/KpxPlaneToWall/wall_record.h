// The description record of the LED-wall projection plug-ins: an effect
// record (kpx::EffectRecord) with what the three share (category "Mirovel",
// version 1.0, flags 64, one required input, the stage group) around each
// one's own name, description, id and inputs, and the translation of its
// texts.
#pragma once

#include "kpx/effect_record.h"
#include "kpx/translate_record.h"

namespace stage_frame {

consteval KpxInformation WallRecord(const char* name, const char* description, const char* plugin_id,
                                    int max_inputs, const char* input_names) {
    return kpx::EffectRecord({"Mirovel", name, description, plugin_id, 1, 0, 64, input_names,
                              "54CF782F-8CE5-4377-B62F-E986BB66266C"},
                             1, max_inputs);
}

// Replaces the record's category, name, description and input names by their
// translations; each plug-in runs it once when its library is loaded.
inline bool TranslateWallRecord(KpxInformation& record) {
    return kpx::TranslateRecordTexts(record, kpx::kCategory | kpx::kName | kpx::kDescription | kpx::kInputNames);
}

}  // namespace stage_frame
