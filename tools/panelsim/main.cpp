// panelsim: a simulated MCS-Spectrum panel driven by commands on standard input.
//
//   panelsim pty [LINK]   a pseudo-terminal; prints "device <path>" (and
//                         keeps LINK pointing at it when given)
//   panelsim tcp [PORT]   listens on 127.0.0.1:PORT (0 or none: any free
//                         port); prints "port <number>"
//
// Commands, one a line; each is answered with "ok" or "error" on a line of
// its own, after any output it has:
//   press N | release N        button N (0-255)
//   turn C STEPS               relative control C (2-255), STEPS -64..63
//   raw HEX...                 any bytes, e.g. "raw 80 00 05"
//   screen                     the two screen lines as the panel shows them
//   log                        every message received, in hex
//   wait-init [MS]             waits for the driver's init message
//   hangup | reopen            (pty) closes the terminal / makes a new one
//   drop                       (tcp) closes the driver's connection
//   sleep MS | help | quit
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "panelsim.h"

using namespace panelsim;

namespace {

void usage() {
    std::fprintf(stderr, "usage: panelsim pty [LINK] | panelsim tcp [PORT]\n");
}

void print_help() {
    std::printf(
        "press N | release N | turn C STEPS | raw HEX... | screen | log | wait-init [MS]\n"
        "hangup | reopen (pty) | drop (tcp) | sleep MS | help | quit\n");
}

bool parse_int(const std::string& text, long lo, long hi, long* out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    std::string mode = argv[1];
    std::unique_ptr<Panel> panel;
    PtyPanel* pty = nullptr;
    TcpPanel* tcp = nullptr;
    std::string link = argc > 2 ? argv[2] : "";
    if (mode == "pty") {
        auto p = std::make_unique<PtyPanel>();
        if (!p->open(link)) {
            std::fprintf(stderr, "panelsim: no pseudo-terminal could be made\n");
            return 1;
        }
        std::printf("device %s\n", p->device().c_str());
        if (!link.empty()) std::printf("link %s\n", link.c_str());
        pty = p.get();
        panel = std::move(p);
    } else if (mode == "tcp") {
        long port = 0;
        if (argc > 2 && !parse_int(argv[2], 0, 65535, &port)) {
            usage();
            return 2;
        }
        auto p = std::make_unique<TcpPanel>();
        if (!p->listen(static_cast<uint16_t>(port))) {
            std::fprintf(stderr, "panelsim: cannot listen on 127.0.0.1:%ld\n", port);
            return 1;
        }
        std::printf("port %u\n", p->port());
        tcp = p.get();
        panel = std::move(p);
    } else {
        usage();
        return 2;
    }
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        if (!(in >> cmd) || cmd[0] == '#') continue;
        std::string a, b;
        in >> a >> b;
        long x = 0, y = 0;
        bool ok = true;
        if (cmd == "quit") {
            std::printf("ok\n");
            std::fflush(stdout);
            break;
        } else if (cmd == "help") {
            print_help();
        } else if (cmd == "press" || cmd == "release") {
            ok = parse_int(a, 0, 255, &x) &&
                 panel->send(cmd == "press" ? press(static_cast<int>(x)) : release(static_cast<int>(x)));
        } else if (cmd == "turn") {
            ok = parse_int(a, 2, 255, &x) && parse_int(b, -64, 63, &y) &&
                 panel->send(turn(static_cast<int>(x), static_cast<int>(y)));
        } else if (cmd == "raw") {
            Bytes bytes;
            std::istringstream all(line.substr(line.find("raw") + 3));
            std::string h;
            while (ok && all >> h) {
                ok = parse_int("0x" + h, 0, 255, &x);
                bytes.push_back(static_cast<uint8_t>(x));
            }
            ok = ok && panel->send(bytes);
        } else if (cmd == "screen") {
            panel->inspect([](const Recorder& r) {
                std::printf("|%s|\n|%s|\n", r.line(0).c_str(), r.line(1).c_str());
            });
        } else if (cmd == "log") {
            panel->inspect([](const Recorder& r) {
                for (const Bytes& m : r.messages()) std::printf("%s\n", hex(m).c_str());
                if (r.stray_bytes()) std::printf("(%zu bytes outside messages)\n", r.stray_bytes());
            });
        } else if (cmd == "wait-init") {
            long ms = 20000;
            if (!a.empty()) ok = parse_int(a, 0, 3600000, &ms);
            ok = ok && panel->wait_until([](const Recorder& r) { return r.init_count() > 0; },
                                         std::chrono::milliseconds(ms));
        } else if (cmd == "hangup" && pty) {
            pty->hang_up();
        } else if (cmd == "reopen" && pty) {
            ok = pty->open(link);
            if (ok) std::printf("device %s\n", pty->device().c_str());
        } else if (cmd == "drop" && tcp) {
            tcp->drop_client();
        } else if (cmd == "sleep") {
            ok = parse_int(a, 0, 3600000, &x);
            if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(x));
        } else {
            ok = false;
        }
        std::printf("%s\n", ok ? "ok" : "error");
        std::fflush(stdout);
    }
    return 0;
}
