// Setting a serial port to any rate, beyond the C library's table of
// standard rates.
#pragma once

namespace csd {

// Sets the input and output rate of terminal `fd` to `rate` bits per second
// through the kernel's second terminal-settings request (termios2 with
// BOTHER), leaving every other setting as it is.  False with errno set when
// the port refuses.
bool set_any_serial_rate(int fd, int rate);

}  // namespace csd
