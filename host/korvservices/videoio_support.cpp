// Device-change messages for video-I/O libraries: the registry of
// KrWmDeviceChangeClient objects, the delivery of one message to each, and
// the watch on the video device folder that turns cameras arriving and
// leaving into those messages.
//
// The window system delivers these messages on one thread; here whoever calls
// kr_wm_post_device_change delivers them (the watch thread for the changes it
// sees).  Delivery holds the registry lock, so a client that unregisters
// waits for a message in progress and one message reaches the clients after
// another.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvcore/korvcore.h"
#include "kpx/videoio.h"

namespace {

struct Registry {
    std::recursive_mutex lock;
    std::vector<KrWmDeviceChangeClient*> clients;
    std::atomic<int> count{0};  // clients.size(), readable without the lock
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every client, also static ones
    return *r;
}

// ---------------------------------------------------------------------------
// The watch on the device folder
// ---------------------------------------------------------------------------

// The folder of the video device nodes: KORV_V4L2_DEV_ROOT when set and not
// empty, else /dev (where the kernel makes them).
std::string video_device_folder() {
    const char* root = std::getenv("KORV_V4L2_DEV_ROOT");
    return root && *root ? root : "/dev";
}

// "video<N>": the name of a video device node.
bool video_node_name(const char* name) {
    if (std::strncmp(name, "video", 5) != 0 || !name[5]) return false;
    for (const char* c = name + 5; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

void post_video_change(uint32_t event, const std::string& path) {
    KrDevBroadcast b{};
    b.size = sizeof b;
    b.device_type = KR_DBT_DEVTYP_DEVICEINTERFACE;
    b.class_guid = KR_DEVICE_CLASS_VIDEO_CAMERA;
    b.name = path.c_str();
    kr_wm_post_device_change(event, &b);
}

// One watch: an inotify descriptor on the folder, a wake-up descriptor and
// the thread that reads them.  Shared by the thread and the controller, so
// that the one that goes last frees it.
struct Watch {
    std::string folder;
    int changes = -1;  // inotify
    int wake = -1;     // eventfd: stop
    std::thread thread;
    std::atomic<bool> stop{false};

    ~Watch() {
        if (changes >= 0) close(changes);
        if (wake >= 0) close(wake);
    }
};

// A node made (or moved in) is a camera arriving.  Its rights changing is
// told as an arrival too: the device manager sets them after the kernel
// made the node, and a camera that could not be opened before may be opened
// now (an arrival of a listed camera changes nothing).  A node deleted (or
// moved away) is a camera gone.
void run_watch(std::shared_ptr<Watch> watch) {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    while (!watch->stop.load()) {
        pollfd fds[2] = {{watch->changes, POLLIN, 0}, {watch->wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            msgerror("Device changes: cannot wait for changes of %s: %s", watch->folder.c_str(), std::strerror(errno));
            return;
        }
        if (watch->stop.load()) return;
        if (!(fds[0].revents & POLLIN)) continue;
        ssize_t n = read(watch->changes, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            msgerror("Device changes: cannot read changes of %s: %s", watch->folder.c_str(), std::strerror(errno));
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW)
                msgwarn("Device changes: changes of %s were lost; cameras plugged in or out meanwhile may be missed",
                        watch->folder.c_str());
            if (!e->len || (e->mask & IN_ISDIR) || !video_node_name(e->name)) continue;
            const std::string path = watch->folder + "/" + e->name;
            if (e->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) post_video_change(KR_DBT_DEVICEARRIVAL, path);
            if (e->mask & (IN_DELETE | IN_MOVED_FROM)) post_video_change(KR_DBT_DEVICEREMOVECOMPLETE, path);
        }
    }
}

struct WatchControl {
    std::mutex lock;
    bool enabled = true;
    std::shared_ptr<Watch> running;
};

WatchControl& watch_control() {
    static WatchControl* c = new WatchControl;  // a running watch is never torn down at exit
    return *c;
}

std::shared_ptr<Watch> start_watch() {
    auto watch = std::make_shared<Watch>();
    watch->folder = video_device_folder();
    watch->changes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watch->changes < 0 || watch->wake < 0 ||
        inotify_add_watch(watch->changes, watch->folder.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR) < 0) {
        msgwarn("Device changes: cannot watch %s: %s; cameras plugged in or out are not followed",
                watch->folder.c_str(), std::strerror(errno));
        return nullptr;
    }
    try {
        watch->thread = std::thread(run_watch, watch);
    } catch (const std::exception&) {
        msgwarn("Device changes: cannot start the watch of %s", watch->folder.c_str());
        return nullptr;
    }
    return watch;
}

void end_watch(const std::shared_ptr<Watch>& watch) {
    watch->stop.store(true);
    uint64_t one = 1;
    ssize_t done = write(watch->wake, &one, sizeof one);
    (void)done;
    // A client that goes away while the watch thread tells it of a change
    // ends the watch from that thread: it ends after the message.
    if (watch->thread.get_id() == std::this_thread::get_id())
        watch->thread.detach();
    else
        watch->thread.join();
}

// Watches while the watch is on and a client is registered.  Every change
// of either calls this; the calls take turns, and each one goes by the
// state it finds, so the last one leaves the watch as things are.
void update_watch() {
    WatchControl& control = watch_control();
    std::shared_ptr<Watch> ended;
    {
        std::lock_guard<std::mutex> hold(control.lock);
        const bool wanted = control.enabled && registry().count.load() > 0;
        if (wanted && !control.running) {
            control.running = start_watch();
        } else if (!wanted && control.running) {
            ended = std::move(control.running);
            control.running.reset();
        }
    }
    // Ended outside the lock: the watch thread may be telling a client of a
    // change, and that client may come here.
    if (ended) end_watch(ended);
}

}  // namespace

KrWmDeviceChangeClient::KrWmDeviceChangeClient() {
    Registry& r = registry();
    {
        std::lock_guard<std::recursive_mutex> hold(r.lock);
        r.clients.push_back(this);
        r.count.store(static_cast<int>(r.clients.size()));
    }
    update_watch();
}

KrWmDeviceChangeClient::~KrWmDeviceChangeClient() { UnregisterDeviceChanges(); }

void* KrWmDeviceChangeClient::DeletingDestructor(unsigned int flags) {
    this->~KrWmDeviceChangeClient();
    if (flags & 1) ::operator delete(static_cast<void*>(this));
    return this;
}

void KrWmDeviceChangeClient::UnregisterDeviceChanges() {
    Registry& r = registry();
    bool removed = false;
    {
        std::lock_guard<std::recursive_mutex> hold(r.lock);
        auto gone = std::remove(r.clients.begin(), r.clients.end(), this);
        removed = gone != r.clients.end();
        r.clients.erase(gone, r.clients.end());
        r.count.store(static_cast<int>(r.clients.size()));
    }
    if (removed) update_watch();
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

int kr_wm_device_change_client_count() { return registry().count.load(); }

void kr_wm_watch_devices(bool on) {
    {
        WatchControl& control = watch_control();
        std::lock_guard<std::mutex> hold(control.lock);
        control.enabled = on;
    }
    update_watch();
}
