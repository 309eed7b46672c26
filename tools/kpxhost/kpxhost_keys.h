// kpxhost: keys on a node's animated controls, and the bake of a plug-in's
// curves (action 49).
#pragma once

#include <string>

#include "kpx/korvservices.h"

namespace kpxhost {

// Sets keys on an animated control from "TIME:VALUE[,TIME:VALUE...]".  False,
// with nothing set, when the key names no control, the control takes no keys
// or the text is not a list of finite number pairs.
bool set_keys(KpxFXNode* node, const std::string& key, const std::string& list, std::string& error);

// The keys of a control as "TIME:VALUE TIME:VALUE ..." (empty without keys).
std::string describe_keys(KpxFXNode* node, const std::string& key);

// Asks the plug-in to bake its curves (action 49 with true) over the node's
// frame range.  False when the plug-in does not answer the action.
bool bake(KpxFXNode* node);

}  // namespace kpxhost
