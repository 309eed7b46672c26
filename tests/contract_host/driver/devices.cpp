// The device drivers on the contract host, each against the simulated device
// the other tests use: the control-surface drivers (a panel behind a
// pseudo-terminal, a loopback port, a raw HID node), the USB video library
// (cameras of the stand-in kernel driver) and the DMX library (simulated FTDI
// adapters).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "drive.h"
#include "fake_hid.h"
#include "fake_v4l2.h"
#include "panelsim.h"

namespace drive {
namespace {

using namespace std::chrono_literals;

// Waits for a condition the drivers' own threads bring about.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    // Returns true as soon as done holds, and false once the limit has passed with done still
    // false. done runs on this thread, so it may poll the driver or send input as a side effect,
    // as wait_event and panel_driver do.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---- control-surface drivers ---------------------------------------------------------
struct Event {
    // The 12-byte record that poll hands back. code carries an index in its low 16 bits and a
    // higher part above them: button 5 is expected as (1 << 16) | 5, and encoder 18 as (2 << 16) |
    // 18.
    int32_t reserved, code, value;
};
// Pins the layout to three 4-byte ints with no padding, since events are copied straight out of
// the driver's array.
static_assert(sizeof(Event) == 12);

// Entry points that drive_panel_driver takes from the library. poll returns a count and points its
// argument at that many events.
struct PanelDriver {
    int (*init)(const void* options);
    int (*poll)(Event** events);
    int (*text)(void* first, const char* text, int position);
    int (*exit)();
};

// Options as the host hands them: 16-byte entries, a null key at the end.
struct Options {
    // entries points into the strings in texts, so texts must not grow once entries is built; the
    // constructor fills both once.
    std::vector<std::string> texts;
    std::vector<const char*> entries;
    // Keys and values alternate in entries, two pointers per option, 16 bytes on a 64-bit build.
    // The two trailing nulls form the end entry, so {vip,2594},{pid,257} becomes six pointers.
    explicit Options(const std::vector<std::pair<std::string, std::string>>& pairs) {
        for (auto& [k, v] : pairs) texts.push_back(k), texts.push_back(v);
        for (const std::string& t : texts) entries.push_back(t.c_str());
        entries.push_back(nullptr);
        entries.push_back(nullptr);
    }
    const void* data() const { return entries.data(); }
};

// Polls until the driver answers zero or less, copying each batch out before the next poll.
std::vector<Event> drain(const PanelDriver& d) {
    std::vector<Event> got;
    for (;;) {
        Event* events = nullptr;
        int n = d.poll(&events);
        if (n <= 0) break;
        got.insert(got.end(), events, events + n);
    }
    return got;
}
// Keeps every event seen across polls, so a match in an earlier batch still counts. Only events
// with reserved 0 match.
bool wait_event(const PanelDriver& d, int32_t code, int32_t value) {
    std::vector<Event> seen;
    return eventually([&] {
        for (const Event& e : drain(d)) seen.push_back(e);
        for (const Event& e : seen)
            if (e.reserved == 0 && e.code == code && e.value == value) return true;
        return false;
    });
}

// The host state holds the driver off: it asks before every attempt and
// makes none while the answer is 1.
void held_off(bench::Services& s, const std::function<bool()>& untouched, const char* file) {
    // The host's state calls are counted through the ledger's krrv_state entries, and two more
    // than before show the driver asked at least twice. The wait also ends early if the panel is
    // touched. Afterwards the state returns to 0 so the driver may connect.
    const int before = ledger::count("krrv_state");
    bool asked = eventually([&] { return ledger::count("krrv_state") >= before + 2 || !untouched(); }, 30s);
    // Checked after the wait, so a touch at any point during it is reported.
    check(untouched(), "%s: reached the panel while the host's state was 1", file);
    check(asked && ledger::count("krrv_state") >= before + 2,
          "%s: never asked the host's state (krrv_state (4)) before connecting", file);
    s.SetState(0);
}

void panel_driver(const std::string& file, PanelDriver& d) {
    bench::Services& s = bench::services();
    // Picks the transport from the file name: TCP first, then USB for serial, and raw HID
    // otherwise. A name containing both TCP and USB gets tcp.
    const std::string kind = file.find("TCP") != std::string::npos   ? "tcp"
                             : file.find("USB") != std::string::npos ? "serial"
                                                                     : "hid";
    // State 1 is set before init, so the driver's very first attempt already finds the host busy.
    s.SetState(1);
    if (kind == "hid") {
        hidtest::FakeHidTree tree;
        hidtest::FakePanel panel;
        check(panel.plug(tree.node(0)), "no fake HID node");
        // The node is listed with vendor 0x0A22 and product 0x0101, which are 2594 and 257, the
        // values given as options below.
        tree.list(0, 0x0A22, 0x0101, hidtest::panel_descriptor());
        Options options({{"vip", "2594"}, {"pid", "257"}});
        step("start, the host busy");
        check(d.init(options.data()) == 1, "%s: CSDriverInit did not answer 1", file.c_str());
        held_off(s, [&] { return panel.reports().empty() && panel.stray_bytes() == 0; }, file.c_str());
        step("an encoder step");
        // The report is sent again on every round, so one sent before the driver reads the node is
        // not the only chance. A step of 1 on encoder 18 must come back as code (2 << 16) | 18
        // with value 1.
        bool read = eventually([&] {
            panel.send(hidtest::unnumbered(hidtest::input_report({}, {{18, 1}})), 1s);
            for (const Event& e : drain(d))
                if (e.code == ((2 << 16) | 18) && e.value == 1) return true;
            return false;
        });
        check(read, "%s: the panel's encoder step never came as an event", file.c_str());
        step("text");
        // Passes null as the first argument and position 0. The text must reach the panel as at
        // least one report.
        check(d.text(nullptr, "Contract", 0) == 0, "%s: CSDriverText did not answer 0", file.c_str());
        check(panel.wait_reports(1), "%s: the text never reached the panel", file.c_str());
        step("exit");
        check(d.exit() == 0, "%s: CSDriverExit did not answer 0", file.c_str());
        return;
    }
    // Serial and tcp share the rest of the path through the panelsim::Panel interface.
    std::unique_ptr<panelsim::Panel> panel;
    std::vector<std::pair<std::string, std::string>> pairs;
    if (kind == "tcp") {
        auto tcp = std::make_unique<panelsim::TcpPanel>();
        check(tcp->listen(), "no loopback port");
        pairs = {{"ip_address", "127.0.0.1"}, {"port", std::to_string(tcp->port())}};
        panel = std::move(tcp);
    } else {
        auto pty = std::make_unique<panelsim::PtyPanel>();
        // The pseudo-terminal is reached through a link in the scratch folder, which is passed as
        // com_port.
        std::string link = scratch("panel");
        check(pty->open(link), "no pseudo-terminal");
        pairs = {{"com_port", link}, {"serial_number", "1"}};
        panel = std::move(pty);
    }
    Options options(pairs);
    step("start, the host busy");
    check(d.init(options.data()) == 1, "%s: CSDriverInit did not answer 1", file.c_str());
    held_off(s, [&] {
        bool untouched = true;
        panel->inspect([&](const panelsim::Recorder& r) { untouched = r.raw().empty(); });
        // For tcp, an accepted connection counts as a touch even when no bytes were sent.
        return untouched && (kind != "tcp" || panel->connections() == 0);
    }, file.c_str());
    step("greeting");
    // The greeting must arrive once the state is 0, before any input is sent.
    check(panel->wait_until([](const panelsim::Recorder& r) { return r.init_count() >= 1; }),
          "%s: the panel was never greeted", file.c_str());
    step("a button");
    // A press of button 5 must come back as code (1 << 16) | 5 with value 1.
    panel->send(panelsim::press(5));
    check(wait_event(d, (1 << 16) | 5, 1), "%s: the button press never came as an event", file.c_str());
    step("text");
    check(d.text(nullptr, "Contract", 0) == 0, "%s: CSDriverText did not answer 0", file.c_str());
    check(panel->wait_until([](const panelsim::Recorder& r) { return r.line(0).find("Contract") != std::string::npos; }),
          "%s: the text never reached the panel's screen", file.c_str());
    step("exit");
    check(d.exit() == 0, "%s: CSDriverExit did not answer 0", file.c_str());
}

// ---- USB video -------------------------------------------------------------------------
constexpr uint32_t kYuyv = 0x56595559;  // 'YUYV'

// sink_on_frame may be called on a thread other than the driver's, so the list is guarded by lock.
struct FrameSink {
    std::mutex lock;
    std::vector<void*> frames;
};
FrameSink g_sink;
// Ignores the object pointer and keeps each frame until drive_video hands it back through device
// slot 23.
void sink_on_frame(void*, void* frame) {
    std::lock_guard<std::mutex> hold(g_sink.lock);
    g_sink.frames.push_back(frame);
}
std::vector<std::pair<int, void*>> g_listened;
// Records each event number with its device and answers true; drive_video reads the list after
// PostDeviceChange returns.
bool listener_on_event(void*, int event, void* device) {
    g_listened.emplace_back(event, device);
    return true;
}
// Builds a 64-byte object whose first word points at a 4-entry table with slot0 first. The library
// finds the given function as that object's first table entry.
void* host_object(const char* name, void* slot0) {
    void* object = ledger::make_object(name, 64);
    void** table = ledger::trap_table(4);
    table[0] = slot0;
    std::memcpy(object, &table, sizeof table);
    return object;
}

// The device-change record of a device interface (the window system's).
struct Broadcast {
    // Fields in the order of a device-interface change record: size, device type, a reserved word,
    // a GUID in four parts, then the device path.
    uint32_t size, device_type, reserved;
    uint32_t guid_a;
    uint16_t guid_b, guid_c;
    uint8_t guid_d[8];
    const char* name;
};

}  // namespace

void drive_panel_driver(const std::string& file) {
    Library library = load(file);
    // All four entry points are required, so a missing one ends the run before any call.
    PanelDriver d{reinterpret_cast<int (*)(const void*)>(library.symbol("CSDriverInit")),
                  reinterpret_cast<int (*)(Event**)>(library.symbol("CSDriverPoll")),
                  reinterpret_cast<int (*)(void*, const char*, int)>(library.symbol("CSDriverText")),
                  reinterpret_cast<int (*)()>(library.symbol("CSDriverExit"))};
    Event* none = nullptr;
    // A poll before init must answer 0 and leave the pointer null.
    check(d.poll(&none) == 0 && none == nullptr, "%s: CSDriverPoll before CSDriverInit gave events", file.c_str());
    panel_driver(file, d);
    // Threads must end within the default 60 s after exit, before unload unmaps the code they
    // would run.
    check(eventually([] { return bench::core().RunningThreads() == 0; }), "%s: threads left running after CSDriverExit",
          file.c_str());
    unload(library);
}

void drive_video(const std::string& file) {
    bench::Services& s = bench::services();
    std::string folder = scratch("video");
    // One camera of 8 by 2 pixels, YUYV, is set up before loading, so the library's first listing
    // already has it.
    fakev4l2::Reset(folder);
    fakev4l2::CameraSetup camera;
    camera.node = "video0";
    camera.card = "Contract Camera";
    camera.fourcc = kYuyv;
    camera.width = 8;
    camera.height = 2;
    fakev4l2::AddCamera(camera);

    Library library = load(file);
    auto* info = static_cast<KpxInformation*>(library.symbol("KPX_Info"));
    // KPX_Info is a data symbol; its fields must match the expected record exactly.
    check(std::strcmp(info->category, "Video IO") == 0 && std::strcmp(info->name, "USB Video IO") == 0 &&
              std::strcmp(info->plugin_id, "UVC_GRAB") == 0 && info->plugin_type == 3 && info->flags == 64 &&
              info->interface_version == 7,
          "%s: KPX_Info differs from its record", file.c_str());
    // The host fills the record's suite lookup.
    KpxFXNode* lookup = s.NewPluginNode(info, nullptr);
    // The suite lookup comes from a node the bench makes. It is cleared and the node deleted at
    // the end of the drive.
    info->get_suite = s.Record(lookup)->get_suite;
    auto get = reinterpret_cast<void* (*)()>(library.symbol("GetKorvVideoIoDeviceIterator"));
    auto release = reinterpret_cast<void (*)()>(library.symbol("ReleaseKorvVideoIoDeviceIterator"));

    step("iterator");
    void* iterator = get();
    if (!iterator) ledger::fatal("%s: no device iterator", file.c_str());
    // A second get must return the same iterator, so one list is shared until release.
    check(get() == iterator, "%s: a second call gave another iterator", file.c_str());
    check(ledger::count("get_suite Log") >= 1 && ledger::count("get_suite MultiProc") >= 1,
          "%s: did not fetch the Log and MultiProc suites", file.c_str());
    check(s.DeviceChangeClients() == 1, "%s: the iterator did not register for device changes", file.c_str());
    int count = slot<int>(iterator, 1);
    // Without exactly one device the rest cannot run, so the fault is followed by a fatal stop.
    if (!check(count == 1, "%s: %d devices listed, not 1", file.c_str(), count)) ledger::fatal("no device to drive");
    void* device = slot<void*>(iterator, 2, 0);
    check(slot<void*>(iterator, 2, 1) == nullptr, "%s: a device past the list", file.c_str());
    const char* name = slot<const char*>(device, 0);
    const char* id = slot<const char*>(device, 1);
    check(name && std::strcmp(name, "Contract Camera") == 0, "%s: device name \"%s\"", file.c_str(), name ? name : "(null)");
    check(id && std::strncmp(id, "USB:", 4) == 0, "%s: device id \"%s\"", file.c_str(), id ? id : "(null)");
    // Listener and sink are objects built by host_object, each with its callback as the first
    // table entry.
    void* listener = host_object("listener", reinterpret_cast<void*>(&listener_on_event));
    check(slot<bool>(iterator, 3, listener), "%s: SetListener failed", file.c_str());
    check(slot<int>(device, 15) == 1, "%s: input count", file.c_str());
    char version[128] = {};
    // The version buffer is 128 bytes, and its size is passed along with it. The text written into
    // it must contain the expected framework name.
    check(slot<bool>(device, 32, version, int(sizeof version)) && std::strstr(version, "Media Foundation"),
          "%s: version text \"%s\"", file.c_str(), version);

    step("capture");
    void* sink = host_object("frame sink", reinterpret_cast<void*>(&sink_on_frame));
    check(slot<bool>(device, 22, sink), "%s: SetFrameSink failed", file.c_str());
    uint8_t settings[64];
    // The settings are filled with the ledger's poison byte, and only bytes 0 and 56 are set to 1.
    std::memset(settings, ledger::kPoison, sizeof settings);
    settings[0] = 1;
    settings[56] = 1;
    check(slot<bool>(device, 20, static_cast<const void*>(settings)), "%s: Start failed", file.c_str());
    check(fakev4l2::WaitReady("video0", 60000), "%s: the camera never streamed", file.c_str());
    // 8 by 2 pixels at 2 bytes each gives 32 bytes, valued 0 to 31. The sink must report width 8,
    // height 2, code 1 and size 32.
    std::vector<uint8_t> frame(8 * 2 * 2);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
    fakev4l2::Produce("video0", frame);
    bool got = eventually([] {
        std::lock_guard<std::mutex> hold(g_sink.lock);
        return !g_sink.frames.empty();
    });
    if (check(got, "%s: no frame reached the sink", file.c_str())) {
        void* f = nullptr;
        {
            std::lock_guard<std::mutex> hold(g_sink.lock);
            f = g_sink.frames.front();
        }
        check(slot<int>(f, 2) == 8 && slot<int>(f, 3) == 2 && slot<int>(f, 5) == 1 && slot<int64_t>(f, 1) == 32,
              "%s: the frame is %dx%d, code %d", file.c_str(), slot<int>(f, 2), slot<int>(f, 3), slot<int>(f, 5));
        const auto* data = static_cast<const uint8_t*>(slot<void*>(f, 0));
        // Bytes come pair-swapped: the camera's 0, 1 must arrive as 1, 0.
        check(data && data[0] == 1 && data[1] == 0, "%s: the frame's bytes are not the camera's, pair-swapped", file.c_str());
        std::lock_guard<std::mutex> hold(g_sink.lock);
        // Each held frame goes back through slot 23 while the lock is held, so no new frame joins
        // the list before it is cleared.
        for (void* each : g_sink.frames) slot<void>(device, 23, each);
        g_sink.frames.clear();
    }
    check(slot<bool>(device, 21), "%s: Stop failed", file.c_str());

    step("a camera arrives");
    fakev4l2::CameraSetup second = camera;
    second.node = "video1";
    second.card = "Second Camera";
    fakev4l2::AddCamera(second);
    std::string path = fakev4l2::Path("video1");
    // Describes the second camera's node path. Posting it with 0x8000 must grow the list to two
    // and tell the listener event 1.
    Broadcast b{sizeof(Broadcast), 5, 0, 0xE5323777, 0xF976, 0x4F5B, {0x9B, 0x55, 0xB9, 0x46, 0x99, 0xC4, 0x6E, 0x44}, path.c_str()};
    check(s.PostDeviceChange(0x8000, &b), "%s: the arrival was not taken", file.c_str());
    check(slot<int>(iterator, 1) == 2, "%s: the arriving camera was not listed", file.c_str());
    check(g_listened.size() == 1 && g_listened[0].first == 1, "%s: the listener did not hear of the arrival", file.c_str());

    step("release");
    // Release must undo the registration made by get and let the capture threads end.
    release();
    check(s.DeviceChangeClients() == 0, "%s: the iterator did not unregister", file.c_str());
    check(eventually([] { return bench::core().RunningThreads() == 0; }), "%s: capture threads left running", file.c_str());
    // get_suite is cleared before the node that supplied it is deleted.
    info->get_suite = nullptr;
    s.DeleteNode(lookup);
    unload(library);
}

void drive_dmx(const std::string& file) {
    // Makes a simulated adapter folder A100 with a description file and points KORV_FTDI_SIMULATE
    // at it before loading, so the listing finds exactly that adapter.
    std::string root = scratch("ftdi");
    std::filesystem::create_directories(root + "/A100");
    std::ofstream(root + "/A100/description") << "Contract interface\n";
    setenv("KORV_FTDI_SIMULATE", root.c_str(), 1);
    Library library = load(file);
    // Looked up by their mangled names. Member calls take the instance pointer as their first
    // argument.
    auto instance = reinterpret_cast<void* (*)()>(library.symbol("_ZN15DMX_USB_Devices11GetInstanceEv"));
    auto destroy = reinterpret_cast<void (*)()>(library.symbol("_ZN15DMX_USB_Devices7DestroyEv"));
    auto refresh = reinterpret_cast<bool (*)(void*)>(library.symbol("_ZN15DMX_USB_Devices17RefreshDeviceListEv"));
    auto count = reinterpret_cast<int (*)(void*)>(library.symbol("_ZN15DMX_USB_Devices14GetDeviceCountEv"));
    auto device_at = reinterpret_cast<void* (*)(void*, int)>(library.symbol("_ZN15DMX_USB_Devices9GetDeviceEi"));
    step("list");
    void* devices = instance();
    check(refresh(devices), "%s: RefreshDeviceList failed", file.c_str());
    if (!check(count(devices) == 1, "%s: %d adapters listed", file.c_str(), count(devices))) ledger::fatal("no adapter");
    void* device = device_at(devices, 0);
    check(device_at(devices, 1) == nullptr, "%s: an adapter past the list", file.c_str());
    check(std::strcmp(slot<const char*>(device, 1), "A100") == 0, "%s: serial number", file.c_str());
    check(std::strcmp(slot<const char*>(device, 2), "Contract interface") == 0, "%s: description", file.c_str());
    // Slot 4 called with 30 must answer 33, and slot 3 must then read 30.
    check(slot<int>(device, 4, 30) == 33 && slot<int>(device, 3) == 30, "%s: refresh rate", file.c_str());
    step("send");
    const uint8_t channels[3] = {7, 8, 9};
    // Channel data must be refused while stopped and taken once slot 8 has started the device.
    check(!slot<bool>(device, 10, channels, 3), "%s: took channel data while stopped", file.c_str());
    check(slot<bool>(device, 8) && slot<bool>(device, 7), "%s: Start failed", file.c_str());
    check(slot<bool>(device, 10, channels, 3), "%s: refused channel data while running", file.c_str());
    bool sent = eventually([&] {
        std::ifstream in(root + "/A100/frames", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The frames file is scanned in 512-byte blocks. A block starting 7, 8, 9, 0 shows the
        // three channels went out with the fourth still zero.
        for (size_t i = 0; i + 512 <= bytes.size(); i += 512)
            if (bytes[i] == 7 && bytes[i + 1] == 8 && bytes[i + 2] == 9 && bytes[i + 3] == 0) return true;
        return false;
    });
    check(sent, "%s: the channel data never went out", file.c_str());
    // After slot 9, slot 7 must read false; it read true after start.
    check(slot<bool>(device, 9) && !slot<bool>(device, 7), "%s: Stop failed", file.c_str());
    step("destroy");
    destroy();
    // Checked once, with no wait: destroy must have ended its threads by the time it returns.
    check(bench::core().RunningThreads() == 0, "%s: refresh threads left running", file.c_str());
    // Cleared before unload, so nothing after this drive sees the simulated adapter.
    unsetenv("KORV_FTDI_SIMULATE");
    unload(library);
}

}  // namespace drive
