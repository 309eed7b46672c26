// Device-change messages for video-I/O libraries: the registry of
// KrWmDeviceChangeClient objects and the delivery of one message to each.
//
// The window system delivers these messages on one thread; here whoever calls
// kr_wm_post_device_change delivers them.  Delivery holds the registry lock,
// so a client that unregisters waits for a message in progress and one
// message reaches the clients after another.
#include <algorithm>
#include <mutex>
#include <vector>

#include "kpx/videoio.h"

namespace {

struct Registry {
    std::recursive_mutex lock;
    std::vector<KrWmDeviceChangeClient*> clients;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every client, also static ones
    return *r;
}

}  // namespace

KrWmDeviceChangeClient::KrWmDeviceChangeClient() {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> hold(r.lock);
    r.clients.push_back(this);
}

KrWmDeviceChangeClient::~KrWmDeviceChangeClient() { UnregisterDeviceChanges(); }

void KrWmDeviceChangeClient::UnregisterDeviceChanges() {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> hold(r.lock);
    r.clients.erase(std::remove(r.clients.begin(), r.clients.end(), this), r.clients.end());
}

bool KrWmDeviceChangeClient::OnDeviceChange(uint32_t, const KrDevBroadcast*) { return false; }

bool kr_wm_post_device_change(uint32_t event, const KrDevBroadcast* header) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> hold(r.lock);
    // A copy: a client may unregister (itself or another) while it is told.
    std::vector<KrWmDeviceChangeClient*> clients = r.clients;
    bool any = false;
    for (KrWmDeviceChangeClient* c : clients) {
        if (std::find(r.clients.begin(), r.clients.end(), c) == r.clients.end()) continue;
        if (c->OnDeviceChange(event, header)) any = true;
    }
    return any;
}

int kr_wm_device_change_client_count() {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> hold(r.lock);
    return static_cast<int>(r.clients.size());
}
