// The base of the class-style effect plug-ins and their action entry.
//
// Each such library is one class derived from KpxPlugin.  Its exported
// KPX_LumethAction is a thin dispatcher (kpxcf::Dispatch): action 0 creates
// the instance and stores it in the record's `instance` field, action 1
// destroys it, and every other action goes to the instance's one virtual
// operation, HandleAction.
#pragma once

#include <cstdlib>
#include <new>

#include "kpx/kpx.h"

class KpxPlugin {
public:
    // Handles one action of the host; false for actions the plug-in does not
    // handle and for failures.
    virtual bool HandleAction(int action, void* data) = 0;

protected:
    KpxPlugin() = default;
    // Not virtual: the entry point that made an instance destroys it as its
    // own concrete class.
    ~KpxPlugin() = default;
};

namespace kpxcf {

// The action entry of a library whose instances are of class `Plugin`.
// `Plugin` is constructed from the record (it fetches its suites, adds its
// controls and counts itself) and answers Usable() with whether it has what
// it needs to work.
template <class Plugin>
bool Dispatch(KpxInformation* info, int action, void* data) noexcept {
    if (!info) return false;
    switch (action) {
    case KPX_ACTION_CREATE: {
        // The host-version record in `data` is not read.
        void* memory = std::calloc(1, sizeof(Plugin));
        if (!memory) {
            // Nothing to keep: later actions find no instance and answer false.
            info->instance = nullptr;
            return true;
        }
        Plugin* plugin = nullptr;
        try {
            plugin = new (memory) Plugin(info);
        } catch (...) {
            std::free(memory);
            info->instance = nullptr;
            return false;
        }
        if (!plugin->Usable()) {
            plugin->~Plugin();
            std::free(memory);
            info->instance = nullptr;
            return false;
        }
        info->instance = static_cast<KpxPlugin*>(plugin);
        return true;
    }
    case KPX_ACTION_DESTROY:
        if (info->instance) {
            Plugin* plugin = static_cast<Plugin*>(static_cast<KpxPlugin*>(info->instance));
            plugin->~Plugin();
            std::free(plugin);
        }
        info->instance = nullptr;
        return true;
    default:
        if (!info->instance) return false;
        try {
            return static_cast<KpxPlugin*>(info->instance)->HandleAction(action, data);
        } catch (...) {
            return false;
        }
    }
}

}  // namespace kpxcf
