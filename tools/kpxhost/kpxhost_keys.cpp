// kpxhost: keys on animated controls and the bake of a plug-in's curves.
#include "kpxhost_keys.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace kpxhost {

namespace {

// Returns null for a null node, an unknown key, a control that is not animated, or one with no
// owner. Both set_keys and describe_keys depend on this single check.
Animatable* animation_of(KpxFXNode* node, const std::string& key) {
    param_str* param = node ? node->get_param(key.c_str()) : nullptr;
    if (!param || !param->animated || !param->owner) return nullptr;
    return param->owner->animatable;
}

// Rejects trailing text and non-finite results, so "inf" and "nan" fail. strtod still accepts
// leading spaces and hex floats such as "0x1p3".
bool parse_number(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(value);
}

}  // namespace

bool set_keys(KpxFXNode* node, const std::string& key, const std::string& list, std::string& error) {
    if (!node || node->FindControl(key.c_str()) < 0) {
        error = "no control \"" + key + "\"";
        return false;
    }
    Animatable* animation = animation_of(node, key);
    if (!animation) {
        error = "control \"" + key + "\" takes no keys";
        return false;
    }
    // All pairs are read before any key is set.
    std::vector<std::pair<double, double>> keys;
    // The loop runs while start <= size so that an empty list or a trailing comma produces an
    // empty pair, which fails. For example, "0:1,2:3" gives (0,1),(2,3), while "0:1," is rejected
    // on "".
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string pair = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t colon = pair.find(':');
        double time = 0, value = 0;
        if (colon == std::string::npos || !parse_number(pair.substr(0, colon), time) ||
            !parse_number(pair.substr(colon + 1), value)) {
            error = "bad key \"" + pair + "\" (want TIME:VALUE)";
            return false;
        }
        keys.emplace_back(time, value);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Keys are set in list order on channel 0 only, after every pair has parsed, so a bad pair
    // sets nothing.
    for (const auto& [time, value] : keys) animation->set_key(0, time, value);
    return true;
}

std::string describe_keys(KpxFXNode* node, const std::string& key) {
    Animatable* animation = animation_of(node, key);
    CChannel* channel = animation ? animation->GetChannel(0) : nullptr;
    std::string text;
    if (!channel) return text;
    for (const KeyTriple& k : channel->Keys()) {
        char pair[64];
        // %g keeps six significant digits, so a key at 1.2345678 is shown as 1.23457.
        std::snprintf(pair, sizeof pair, "%s%g:%g", text.empty() ? "" : " ", k.time, k.value);
        text += pair;
    }
    return text;
}

bool bake(KpxFXNode* node) {
    bool on = true;
    // A null node gives false without calling the plug-in; the true flag is passed by pointer as
    // the action's argument.
    return node && node->LumethAction(node->GetInformation(), KPX_ACTION_BAKE_KEYS, &on);
}

}  // namespace kpxhost
