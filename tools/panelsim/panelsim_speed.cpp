// The line speed of the simulator's terminal in bits per second, read with
// the kernel's second terminal-settings request, which gives any rate (the
// C library's termios only knows the standard table).  Kept apart from
// panelsim.cpp: the kernel's termios declarations clash with the C library's.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "panelsim.h"

namespace panelsim {

int terminal_speed(int fd) {
    struct termios2 t {};
    if (fd < 0 || ioctl(fd, TCGETS2, &t) != 0) return -1;
    return static_cast<int>(t.c_ospeed);
}

int PtyPanel::line_speed() { return terminal_speed(slave_); }

}  // namespace panelsim
