// Any serial rate through termios2.  Kept apart from transport_serial.cpp:
// the kernel's termios declarations clash with the C library's.
#include "transport_serial_rate.h"

#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

namespace csd {

bool set_any_serial_rate(int fd, int rate) {
    if (rate <= 0) {
        errno = EINVAL;
        return false;
    }
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    // BOTHER in both the output and the input rate fields: the rates are
    // then taken from c_ospeed and c_ispeed as numbers.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = static_cast<speed_t>(rate);
    t.c_ispeed = static_cast<speed_t>(rate);
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace csd
