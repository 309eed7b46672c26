// The calibration patch plug-in against a calibration server made here on
// the loopback interface (a real listening socket on a thread of its own):
// patch and background colours and geometry from server messages, messages
// that are refused, partial and dropped messages, the end of a connection,
// connection failures, and the patch handles and controls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "family_members.h"
#include "korvcore/korvcore.h"
#include "kpx/korvservices.h"
#include "kpx/node_data.h"
#include "kpxhost.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string bin_path(const std::string& name) {
    const char* dir = std::getenv("KORV_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

class GraphicsEnvironment : public testing::Environment {
public:
    void TearDown() override {
        if (krgfxw::Context* context = GfxGetContext()) krgfxw::Context::Destroy(context);
    }
};
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new GraphicsEnvironment);

// A calibration server on 127.0.0.1: accepts one client on its own thread
// and sends what the test gives it.
class PatchServer {
public:
    explicit PatchServer(int backlog = 4) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, backlog) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~PatchServer() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        if (client_ >= 0) ::close(client_);
        if (listener_ >= 0) ::close(listener_);
    }
    int Port() const { return port_; }
    void StartAccepting() {
        acceptor_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1) {
                    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    accepted_ = client_ >= 0;
                    return;
                }
            }
        });
    }
    // Waits for the client, at most a couple of minutes (a sanitizer build
    // on a busy machine is slow).
    bool WaitClient() {
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (!accepted_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        return accepted_;
    }
    void SendRaw(const std::string& bytes) {
        ASSERT_GE(client_, 0);
        ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    static std::string Prefix(uint32_t length) {
        uint32_t n = htonl(length);
        return std::string(reinterpret_cast<const char*>(&n), 4);
    }
    void Send(const std::string& text) { SendRaw(Prefix(uint32_t(text.size())) + text); }
    void CloseClient() {
        ::close(client_);
        client_ = -1;
    }
    // True when the client closed its end within the time (a close with
    // unread data arrives as a reset).
    bool ClientGone(int ms) {
        pollfd p{client_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        char c;
        ssize_t n = ::recv(client_, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int listener_ = -1, client_ = -1, port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stop_{false}, accepted_{false};
};

// Collects the messages KorvCore reports while it lives.
struct Messages {
    Messages() { previous = kr_set_message_sink(&Messages::Sink, this, &previous_user); }
    ~Messages() { kr_set_message_sink(previous, previous_user); }
    static void Sink(int, const char* text, void* user) { static_cast<Messages*>(user)->text += std::string(text) + "\n"; }
    bool Contains(const std::string& part) const { return text.find(part) != std::string::npos; }
    std::string text;
    kr_msg_sink previous = nullptr;
    void* previous_user = nullptr;
};

std::string group(int r, int g, int b, double x, double y, double cx, double cy) {
    char text[256];
    std::snprintf(text, sizeof text, "<patch red=\"%d\" green=\"%d\" blue=\"%d\" x=\"%g\" y=\"%g\" cx=\"%g\" cy=\"%g\"/>",
                  r, g, b, x, y, cx, cy);
    return text;
}

class Calibration : public testing::Test {
protected:
    void SetUp() override {
        if (!GfxGetContext()) {
            ASSERT_NE(krgfxw::Context::CreateHeadless(), nullptr);
        }
        std::string error;
        plugin_ = kpxhost::Plugin::Load(bin_path("KpxBrevanta.kpx"), error);
        ASSERT_TRUE(plugin_) << error;
        ASSERT_TRUE(host_.Start(error)) << error;
        node = host_.NewNode(*plugin_, error);
        ASSERT_NE(node, nullptr) << error;
    }
    void TearDown() override { unsetenv("KPX_BREVANTA_PORT"); }

    bool Set(const char* key, const std::string& value) {
        std::string why;
        bool ok = node->SetControlFromText(key, value.c_str(), &why);
        if (!ok) ADD_FAILURE() << key << ": " << why;
        return ok;
    }
    const KpxControl* Control(const char* key) { return node->Control(node->FindControl(key)); }
    double Value(const char* key) { return Control(key)->value; }
    const double* Colour(const char* key) { return Control(key)->rgba; }
    int Button(const std::string& label) {
        for (int id = 0; id < node->ControlCount(); ++id)
            if (node->Control(id)->kind == KPX_CONTROL_BUTTON && node->Control(id)->label == label) return id;
        return -1;
    }
    void Tick() {
        double now = 0;
        EXPECT_TRUE(node->LumethAction(node->GetInformation(), KPX_ACTION_TICK, &now));
    }
    // Ticks until `done` holds, at most a couple of minutes.
    template <class Done>
    bool TickUntil(Done done) {
        const auto until = Clock::now() + std::chrono::seconds(120);
        for (;;) {
            Tick();
            if (done()) return true;
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Ticks until the patch colour's red is `red` / 255 (or the time is up).
    bool TickUntilRed(int red) {
        return TickUntil([&] { return std::fabs(Colour("colour")[0] - red / 255.0) < 1e-9; });
    }
    // Ticks a while and reports whether anything changed the redraw count.
    bool QuietTicks(int count = 10) {
        int before = node->Data()->redraws;
        for (int i = 0; i < count; ++i) {
            Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return node->Data()->redraws == before;
    }
    // Connects the node to `server` (accepting on its thread).
    void Connect(PatchServer& server) {
        ASSERT_GT(server.Port(), 0);
        setenv("KPX_BREVANTA_PORT", std::to_string(server.Port()).c_str(), 1);
        server.StartAccepting();
        Set("bvcmsIpAddr", "127.0.0.1");
        Set("connect", "true");
        ASSERT_EQ(Control("connect")->label, "disconnect");
        ASSERT_TRUE(server.WaitClient());
    }
    kpxhost::Image Render() {
        kpxhost::Image out;
        std::string why;
        EXPECT_TRUE(host_.Render(node, 0.0, 1920, 1080, out, why)) << why;
        return out;
    }

    std::unique_ptr<kpxhost::Plugin> plugin_;
    kpxhost::Host host_;
    KpxFXNode* node = nullptr;
};

void expect_rgb(const kpxhost::Image& image, int x, int y, double r, double g, double b) {
    const float* p = image.pixel(x, y);
    EXPECT_NEAR(p[0], r, 1e-6) << x << "," << y;
    EXPECT_NEAR(p[1], g, 1e-6) << x << "," << y;
    EXPECT_NEAR(p[2], b, 1e-6) << x << "," << y;
}

TEST_F(Calibration, ServerMessagesSetThePatchAndTheRenderFollows) {
    EXPECT_EQ(Control("posX")->maximum, 1920);
    EXPECT_EQ(Control("dimH")->value, 1080);
    PatchServer server;
    Connect(server);

    // One group: a red patch of half the frame, a quarter in from the top left.
    server.Send(group(255, 0, 0, 0.25, 0.25, 0.5, 0.5));
    ASSERT_TRUE(TickUntilRed(255));
    EXPECT_DOUBLE_EQ(Value("posX"), 480);
    EXPECT_DOUBLE_EQ(Value("posY"), 270);
    EXPECT_DOUBLE_EQ(Value("dimW"), 960);
    EXPECT_DOUBLE_EQ(Value("dimH"), 540);
    EXPECT_EQ(Colour("colourbg")[0], 0.0);
    EXPECT_GT(node->Data()->redraws, 0);
    kpxhost::Image out = Render();
    ASSERT_EQ(out.width, 1920);
    expect_rgb(out, 960, 540, 1, 0, 0);
    expect_rgb(out, 480, 270, 1, 0, 0);
    expect_rgb(out, 1439, 809, 1, 0, 0);
    expect_rgb(out, 479, 540, 0, 0, 0);
    expect_rgb(out, 960, 810, 0, 0, 0);
    expect_rgb(out, 10, 10, 0, 0, 0);

    // Two groups: background first, then the patch (from its "red=" on).
    // The geometry attributes may come in any order ("cx" before "x").
    server.Send("<bg red=\"10\" green=\"20\" blue=\"30\" x=\"0\" y=\"0\" cx=\"1\" cy=\"1\"/>"
                "<p red=\"0\" green=\"128\" blue=\"255\" cy=\"0.2\" cx=\"0.1\" y=\"0.5\" x=\"0.5\"/>");
    ASSERT_TRUE(TickUntilRed(0));
    EXPECT_DOUBLE_EQ(Colour("colour")[1], 128 / 255.0);
    EXPECT_DOUBLE_EQ(Colour("colourbg")[0], 10 / 255.0);
    EXPECT_DOUBLE_EQ(Colour("colourbg")[2], 30 / 255.0);
    EXPECT_DOUBLE_EQ(Value("posX"), 960);
    EXPECT_NEAR(Value("posY"), 540 - 216, 1e-9);
    EXPECT_NEAR(Value("dimW"), 192, 1e-9);
    out = Render();
    expect_rgb(out, 1000, 400, 0, 128 / 255.0, 1);
    expect_rgb(out, 100, 100, 10 / 255.0, 20 / 255.0, 30 / 255.0);

    // The whole frame changes only the colours; so does any message while
    // the patch is sized by hand.
    server.Send(group(40, 40, 40, 0, 0, 1, 1));
    ASSERT_TRUE(TickUntilRed(40));
    EXPECT_DOUBLE_EQ(Value("posX"), 960);
    EXPECT_EQ(Colour("colourbg")[0], 0.0);  // one group: black background
    Set("switch2", "true");
    server.Send(group(50, 0, 0, 0.1, 0.1, 0.2, 0.2));
    ASSERT_TRUE(TickUntilRed(50));
    EXPECT_DOUBLE_EQ(Value("posX"), 960);
    EXPECT_NEAR(Value("dimW"), 192, 1e-9);
}

TEST_F(Calibration, MalformedAndOverlongMessagesChangeNothing) {
    PatchServer server;
    Connect(server);
    server.Send(group(1, 0, 0, 0.25, 0.25, 0.5, 0.5));
    ASSERT_TRUE(TickUntilRed(1));
    const char* refused[] = {
        "<p red=\"300\" green=\"0\" blue=\"0\" x=\"0.1\" y=\"0.1\" cx=\"0.2\" cy=\"0.2\"/>",  // out of range
        "<p red=\"9\" green=\"0\" blue=\"0\" x=\"0.1\" y=\"0.1\" cx=\"0.2\"/>",              // no cy
        "<p red=\"9\" green=\"0\" x=\"0.1\" y=\"0.1\" cx=\"0.2\" cy=\"0.2\"/>",               // no blue
        "<p red=9 green=0 blue=0 x=0.1 y=0.1 cx=0.2 cy=0.2/>",                              // no quotes
        "<p red=\"-1\" green=\"0\" blue=\"0\" x=\"0.1\" y=\"0.1\" cx=\"0.2\" cy=\"0.2\"/>",
        "%s%s%n%n red=\"%s\" green=\"%n\"",                                                // format text
        "",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        server.Send(text);
        EXPECT_TRUE(QuietTicks());
        EXPECT_DOUBLE_EQ(Colour("colour")[0], 1 / 255.0);
        EXPECT_DOUBLE_EQ(Value("posX"), 480);
    }
    // Geometry that is not a number from 0 to 1 refuses the whole message
    // (colours included) with a line in the log.
    const char* bad_geometry[] = {
        "x=\"nan\" y=\"1e308\" cx=\"inf\" cy=\"-5\"", "x=\"nan\" y=\"0.1\" cx=\"0.2\" cy=\"0.2\"",
        "x=\"0.1\" y=\"1e308\" cx=\"0.2\" cy=\"0.2\"", "x=\"0.1\" y=\"0.1\" cx=\"inf\" cy=\"0.2\"",
        "x=\"0.1\" y=\"0.1\" cx=\"0.2\" cy=\"-5\"",    "x=\"1.5\" y=\"0.1\" cx=\"0.2\" cy=\"0.2\"",
        "x=\"abc\" y=\"0.1\" cx=\"0.2\" cy=\"0.2\"",   "x=\"0.1\" y=\"0.1\" cx=\"\" cy=\"0.2\"",
    };
    for (const char* geometry : bad_geometry) {
        SCOPED_TRACE(geometry);
        Messages log;
        server.Send(std::string("<p red=\"2\" green=\"0\" blue=\"0\" ") + geometry + "/>");
        EXPECT_TRUE(QuietTicks());
        EXPECT_DOUBLE_EQ(Colour("colour")[0], 1 / 255.0);
        for (const char* key : {"posX", "posY", "dimW", "dimH"}) EXPECT_NE(Value(key), 0) << key;
        EXPECT_DOUBLE_EQ(Value("posX"), 480);
        EXPECT_DOUBLE_EQ(Value("dimH"), 540);
        EXPECT_TRUE(log.Contains("KpxBrevanta: refused a calibration message")) << log.text;
    }

    // A message longer than the plug-in accepts (64 KiB) is skipped as a
    // whole, with a log line that gives its length; the stream stays in step
    // and the next message is read.  One of exactly 64 KiB is read.
    int red = 3;
    for (uint32_t size : {65537u, 100000u, 65536u}) {
        SCOPED_TRACE("a message of " + std::to_string(size) + " bytes");
        std::string huge(size, 'x');
        huge.replace(0, 64, group(77, 0, 0, 0.1, 0.1, 0.2, 0.2).substr(0, 64));
        Messages log;
        server.SendRaw(PatchServer::Prefix(uint32_t(huge.size())));
        std::thread writer([&server, &huge] { server.SendRaw(huge); });
        EXPECT_TRUE(QuietTicks(40));
        writer.join();
        const std::string line =
            "KpxBrevanta: skipped a calibration message of " + std::to_string(size) + " bytes (more than the 65536";
        EXPECT_EQ(log.Contains(line), size > 65536) << log.text;
        EXPECT_EQ(log.Contains("KpxBrevanta: skipped"), size > 65536) << log.text;
        server.Send(group(++red, 0, 0, 0.25, 0.25, 0.5, 0.5));
        ASSERT_TRUE(TickUntilRed(red));
        EXPECT_DOUBLE_EQ(Value("posX"), 480);
    }
    // The largest length there is short of the end of the connection: the
    // line gives it as well.
    Messages log;
    server.SendRaw(PatchServer::Prefix(0xFFFFFFFEu) + "red=");
    Tick();
    EXPECT_TRUE(log.Contains("KpxBrevanta: skipped a calibration message of 4294967294 bytes")) << log.text;
    EXPECT_EQ(Control("connect")->label, "disconnect");
}

TEST_F(Calibration, MessagesArrivingInPiecesAreReadOrDroppedInStep) {
    PatchServer server;
    Connect(server);
    const std::string message = group(20, 0, 0, 0.25, 0.25, 0.5, 0.5);

    // A length prefix that has only partly arrived waits for the rest.
    const std::string whole = PatchServer::Prefix(uint32_t(message.size())) + message;
    server.SendRaw(whole.substr(0, 2));
    EXPECT_TRUE(QuietTicks(3));
    server.SendRaw(whole.substr(2));
    ASSERT_TRUE(TickUntilRed(20));

    // A body that comes in two pieces 100 ms apart is read within one tick.
    const std::string second = group(21, 0, 0, 0.25, 0.25, 0.5, 0.5);
    server.SendRaw(PatchServer::Prefix(uint32_t(second.size())) + second.substr(0, 10));
    std::thread late([&server, &second] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.SendRaw(second.substr(10));
    });
    Tick();
    late.join();
    EXPECT_DOUBLE_EQ(Colour("colour")[0], 21 / 255.0);

    // A body still incomplete after its reads is dropped, the tick returns,
    // and what arrives of it later is skipped.
    const std::string third = group(22, 0, 0, 0.25, 0.25, 0.5, 0.5);
    server.SendRaw(PatchServer::Prefix(uint32_t(third.size())) + third.substr(0, 10));
    const auto start = Clock::now();
    Tick();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_DOUBLE_EQ(Colour("colour")[0], 21 / 255.0);
    server.SendRaw(third.substr(10));
    server.Send(group(23, 0, 0, 0.25, 0.25, 0.5, 0.5));
    ASSERT_TRUE(TickUntilRed(23));
}

// A message that arrives in many small pieces within the read window is read
// whole in one tick, however many pieces it comes in; one that does not
// complete in time is dropped with a log line.  The splits are seeded random.
TEST_F(Calibration, MessagesInManyPiecesWithinTheWindowAreRead) {
    PatchServer server;
    Connect(server);
    std::srand(99);
    struct Case {
        int pieces;
        int spread_ms;  // the pieces are sent evenly over this time
    };
    const Case cases[] = {{55, 100}, {80, 150}, {130, 150}, {60, 30}, {100, 120}};
    int red = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pieces) + " pieces over " + std::to_string(c.spread_ms) + " ms");
        ++red;
        const std::string text = "<bg red=\"1\" green=\"2\" blue=\"3\" x=\"0\" y=\"0\" cx=\"1\" cy=\"1\"/>" +
                                 group(red, 0, 0, 0.25, 0.25, 0.5, 0.5);
        ASSERT_GE(int(text.size()), c.pieces);
        // Cut points: distinct, random, sorted.
        std::vector<size_t> cuts;
        while (int(cuts.size()) < c.pieces - 1) {
            size_t at = 1 + size_t(std::rand()) % (text.size() - 1);
            if (std::find(cuts.begin(), cuts.end(), at) == cuts.end()) cuts.push_back(at);
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.push_back(text.size());
        server.SendRaw(PatchServer::Prefix(uint32_t(text.size())) + text.substr(0, cuts[0]));
        // Each piece at its time from the start, so that late wake-ups on a
        // busy machine do not add up past the spread.
        std::thread writer([&server, &text, &cuts, c] {
            const auto begun = Clock::now();
            for (size_t i = 1; i < cuts.size(); ++i) {
                std::this_thread::sleep_until(begun + std::chrono::microseconds(c.spread_ms * 1000 * long(i) / c.pieces));
                server.SendRaw(text.substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
            }
        });
        Messages log;
        Tick();
        writer.join();
        EXPECT_DOUBLE_EQ(Colour("colour")[0], red / 255.0) << log.text;
        EXPECT_FALSE(log.Contains("dropped")) << log.text;
    }

    // A message whose rest never comes within the window is dropped, and the
    // log says so.
    const std::string text = group(7, 0, 0, 0.25, 0.25, 0.5, 0.5);
    server.SendRaw(PatchServer::Prefix(uint32_t(text.size())) + text.substr(0, 10));
    Messages log;
    Tick();
    EXPECT_DOUBLE_EQ(Colour("colour")[0], red / 255.0);
    EXPECT_TRUE(log.Contains("KpxBrevanta: dropped a calibration message")) << log.text;
}

TEST_F(Calibration, EndOfConnectionAndServerGone) {
    {
        PatchServer server;
        Connect(server);
        server.SendRaw(PatchServer::Prefix(0xFFFFFFFFu));
        server.Send(group(30, 0, 0, 0.25, 0.25, 0.5, 0.5));
        TickUntil([&] { return Control("connect")->label == "connect"; });
        EXPECT_EQ(Control("connect")->label, "connect");
        EXPECT_TRUE(Control("connect")->bool_value);  // the box is left as it is
        EXPECT_TRUE(server.ClientGone(60000));
        // The next ticks read nothing.
        EXPECT_TRUE(QuietTicks());
        EXPECT_NE(Colour("colour")[0], 30 / 255.0);
    }
    Set("connect", "false");
    {
        // A server that goes away: the ticks find nothing to read, the patch
        // keeps its last colours.
        PatchServer server;
        Connect(server);
        server.Send(group(31, 0, 0, 0.25, 0.25, 0.5, 0.5));
        ASSERT_TRUE(TickUntilRed(31));
        server.CloseClient();
    }
    EXPECT_TRUE(QuietTicks());
    EXPECT_DOUBLE_EQ(Colour("colour")[0], 31 / 255.0);
    // Unticking the box closes the dead connection.
    Set("connect", "false");
    EXPECT_EQ(Control("connect")->label, "connect");
}

TEST_F(Calibration, FailedConnectionsClearTheBox) {
    // Nobody listens on a port that was just closed.
    int port;
    {
        PatchServer closed;
        port = closed.Port();
    }
    setenv("KPX_BREVANTA_PORT", std::to_string(port).c_str(), 1);
    Set("bvcmsIpAddr", "127.0.0.1");
    Set("connect", "true");
    EXPECT_FALSE(Control("connect")->bool_value);
    EXPECT_EQ(Control("connect")->label, "connect");

    // An empty address and an address that is not a host fail the same way.
    for (const char* address : {"", "not a host name"}) {
        Set("bvcmsIpAddr", address);
        Set("connect", "true");
        EXPECT_FALSE(Control("connect")->bool_value) << address;
    }

    // A server whose queue is full never answers: the attempt gives up in
    // bounded time instead of hanging the host's thread.
    PatchServer busy(0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(busy.Port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setenv("KPX_BREVANTA_PORT", std::to_string(busy.Port()).c_str(), 1);
    Set("bvcmsIpAddr", "127.0.0.1");
    const auto start = Clock::now();
    Set("connect", "true");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(Control("connect")->bool_value);
    EXPECT_EQ(Control("connect")->label, "connect");
    for (int fd : fillers) ::close(fd);
}

TEST_F(Calibration, DestroyClosesTheConnectionAtOnce) {
    PatchServer server;
    Connect(server);
    // A message that never completes is pending when the node goes.
    server.SendRaw(PatchServer::Prefix(50) + "red=");
    Tick();
    const auto start = Clock::now();
    host_.DeleteNode(node);
    node = nullptr;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(server.ClientGone(60000));
}

TEST_F(Calibration, HandlesAndControls) {
    std::vector<KpxOverlayShape> shapes;
    ASSERT_TRUE(node->DrawOverlay(&shapes));
    EXPECT_TRUE(shapes.empty());  // handles only while the patch is sized by hand
    EXPECT_FALSE(Control("posX")->enabled);
    Set("switch2", "true");
    EXPECT_TRUE(Control("posX")->enabled);
    Set("posX", "100");
    Set("posY", "50");
    Set("dimW", "8");
    Set("dimH", "40");
    ASSERT_TRUE(node->DrawOverlay(&shapes));
    ASSERT_EQ(shapes.size(), 5u);  // outline, marker, three handles
    EXPECT_EQ(shapes[0].kind, KpxOverlayShape::RECT);
    EXPECT_FLOAT_EQ(shapes[0].x, 104);
    EXPECT_FLOAT_EQ(shapes[0].width, 8);
    EXPECT_EQ(shapes[1].kind, KpxOverlayShape::MARKER);
    EXPECT_FLOAT_EQ(shapes[3].x, 108);  // width handle
    EXPECT_FLOAT_EQ(shapes[4].y, 90);   // height handle

    // A press within 5 of both the width handle (108, 70) and the centre
    // handle (104, 70) grabs the width handle.
    KpxInformation* info = node->GetInformation();
    KpxMouse press{106, 70};
    EXPECT_TRUE(node->LumethAction(info, KPX_ACTION_MOUSE_DOWN, &press));
    KpxMouse drag{120, 70};
    EXPECT_TRUE(node->LumethAction(info, KPX_ACTION_MOUSE_DRAG, &drag));
    EXPECT_DOUBLE_EQ(Value("dimW"), 8 + (120 - 106));  // the far edge follows the mouse
    EXPECT_DOUBLE_EQ(Value("posX"), 100);
    EXPECT_TRUE(node->LumethAction(info, KPX_ACTION_MOUSE_UP, &drag));
    EXPECT_FALSE(node->LumethAction(info, KPX_ACTION_MOUSE_UP, &drag));
    // A press away from every handle grabs nothing; drags then do nothing.
    KpxMouse away{500, 500};
    EXPECT_FALSE(node->LumethAction(info, KPX_ACTION_MOUSE_DOWN, &away));
    EXPECT_FALSE(node->LumethAction(info, KPX_ACTION_MOUSE_DRAG, &drag));

    // RESET puts the patch back to the whole frame.
    ASSERT_TRUE(node->PressButton(Button("RESET")));
    EXPECT_DOUBLE_EQ(Value("posX"), 0);
    EXPECT_DOUBLE_EQ(Value("dimW"), 1920);
    EXPECT_DOUBLE_EQ(Value("dimH"), 1080);

    // Load LUT opens the dialog; the chosen file's folder is remembered.
    ASSERT_TRUE(node->PressButton(Button("Load LUT")));
    EXPECT_TRUE(node->Data()->dialog_open);
    EXPECT_EQ(node->Data()->dialog_title, "LUT Load");
    EXPECT_EQ(node->Data()->dialog_filter, "3D LUT Formats, *.3dl");
    ASSERT_TRUE(node->ChooseFile("/luts/monitor.3dl"));
    EXPECT_EQ(node->Data()->folder, "/luts/monitor.3dl");

    // Switching the generator off greys out its controls.
    Set("switch", "false");
    EXPECT_FALSE(Control("colour")->enabled);
    EXPECT_FALSE(Control("connect")->enabled);
    EXPECT_FALSE(Control("posX")->enabled);
    Set("switch", "true");
    EXPECT_TRUE(Control("posX")->enabled);

    // The colours come from the swatches.
    Set("colour", "0,1,0,1");
    Set("colourbg", "0.5,0.5,0.5,1");
    kpxhost::Image out = Render();
    expect_rgb(out, 960, 540, 0, 1, 0);
    uint8_t caps[4] = {9, 9, 9, 9};
    EXPECT_TRUE(node->LumethAction(info, KPX_ACTION_QUERY_CAPS, caps));
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[3], 9);
}

// A host's viewer that shows the image scaled and moved, each axis its own
// way (y may run downwards): the host's overlay suite with other ToViewX and
// ToViewY, handed to a node by its get_suite.
struct ViewMap {
    float sx = 1, ox = 0, sy = 1, oy = 0;
};
ViewMap g_view;
float view_x(float x) { return g_view.sx * x + g_view.ox; }
float view_y(float y) { return g_view.sy * y + g_view.oy; }
KpxOvlSuite g_viewer_ovl;
void* viewer_get_suite(const char* name) {
    void* suite = kpx_get_suite(name);
    if (suite && name && std::strcmp(name, "Ovl") == 0) {
        g_viewer_ovl = *static_cast<const KpxOvlSuite*>(suite);
        g_viewer_ovl.ToViewX = view_x;
        g_viewer_ovl.ToViewY = view_y;
        return &g_viewer_ovl;
    }
    return suite;
}

// A drag of each handle keeps it under the mouse at every step: the centre
// handle moves the patch by the mouse's travel, the width and height handles
// move the patch's far edge by it (outwards the patch grows); where a slider
// meets its end the patch stops there and follows again once the mouse comes
// back.  Seeded random viewers, patches, grab points, steps and directions.
TEST_F(Calibration, HandlesFollowTheMouseAtEveryStep) {
    const unsigned seed = 5402;
    std::mt19937 rng(seed);
    auto uniform = [&rng](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    KpxFXNode* dragged = KpxFXNode::NewPluginNode(plugin_->Info(), plugin_->Entry());
    ASSERT_NE(dragged, nullptr);
    dragged->GetInformation()->get_suite = viewer_get_suite;
    ASSERT_TRUE(dragged->Create());
    KpxInformation* info = dragged->GetInformation();
    auto set = [&](const char* key, double value) {
        std::string why;
        EXPECT_TRUE(dragged->SetControlFromText(key, std::to_string(value).c_str(), &why)) << why;
    };
    auto value = [&](const char* key) { return dragged->Control(dragged->FindControl(key))->value; };
    const double fw = dragged->Control(dragged->FindControl("posX"))->maximum;
    const double fh = dragged->Control(dragged->FindControl("posY"))->maximum;
    ASSERT_GT(fw, 0);
    ASSERT_GT(fh, 0);
    {
        std::string why;
        ASSERT_TRUE(dragged->SetControlFromText("switch2", "on", &why)) << why;
    }

    enum Handle { kCentre, kWidth, kHeight };
    const char* const names[] = {"centre", "width", "height"};
    for (int member = 0; member < family_members(12); ++member)
        for (Handle handle : {kCentre, kWidth, kHeight}) {
            g_view.sx = float(uniform(0.5, 3));
            g_view.sy = float(uniform(0.5, 3) * (rng() % 2 ? 1 : -1));
            g_view.ox = float(uniform(-500, 500));
            g_view.oy = float(uniform(-500, 500));
            const double w0 = std::round(uniform(100, 600)), h0 = std::round(uniform(100, 500));
            const double x0 = std::round(uniform(0, fw - w0)), y0 = std::round(uniform(0, fh - h0));
            set("posX", x0);
            set("posY", y0);
            set("dimW", w0);
            set("dimH", h0);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", member " + std::to_string(member) + ", the " +
                         names[handle] + " handle of " + std::to_string(w0) + "x" + std::to_string(h0) + " at " +
                         std::to_string(x0) + "," + std::to_string(y0) + ", view x*" + std::to_string(g_view.sx) +
                         " y*" + std::to_string(g_view.sy));
            // The press: a few viewer units off the handle, in the image.
            const double hx = handle == kWidth ? x0 + w0 : x0 + w0 / 2;
            const double hy = handle == kHeight ? y0 + h0 : y0 + h0 / 2;
            KpxMouse press{float(hx + uniform(-3, 3) / g_view.sx), float(hy + uniform(-3, 3) / g_view.sy)};
            ASSERT_TRUE(dragged->LumethAction(info, KPX_ACTION_MOUSE_DOWN, &press));
            // A general direction and steps that wander about it.
            const double heading = uniform(0, 2 * M_PI);
            const int steps = 4 + int(rng() % 9);
            KpxMouse at = press;
            for (int step = 1; step <= steps; ++step) {
                const double length = uniform(0, 60), turn = uniform(-1, 1);
                at.x = float(at.x + length * std::cos(heading + turn));
                at.y = float(at.y + length * std::sin(heading + turn));
                ASSERT_TRUE(dragged->LumethAction(info, KPX_ACTION_MOUSE_DRAG, &at));
                const double tx = double(at.x) - press.x, ty = double(at.y) - press.y;
                const double tolerance = 0.02;
                SCOPED_TRACE("step " + std::to_string(step) + ", travel " + std::to_string(tx) + "," +
                             std::to_string(ty));
                EXPECT_NEAR(value("posX"), handle == kCentre ? std::clamp(x0 + tx, 0.0, fw) : x0, tolerance);
                EXPECT_NEAR(value("posY"), handle == kCentre ? std::clamp(y0 + ty, 0.0, fh) : y0, tolerance);
                EXPECT_NEAR(value("dimW"), handle == kWidth ? std::clamp(w0 + tx, 0.0, fw) : w0, tolerance);
                EXPECT_NEAR(value("dimH"), handle == kHeight ? std::clamp(h0 + ty, 0.0, fh) : h0, tolerance);
            }
            EXPECT_TRUE(dragged->LumethAction(info, KPX_ACTION_MOUSE_UP, &at));
            // Released: a drag moves nothing.
            const double after = value("posX");
            KpxMouse away{at.x + 50, at.y + 50};
            EXPECT_FALSE(dragged->LumethAction(info, KPX_ACTION_MOUSE_DRAG, &away));
            EXPECT_EQ(value("posX"), after);
        }
    g_view = ViewMap{};
    dragged->Destroy();
    delete dragged;
}

}  // namespace
