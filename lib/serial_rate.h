// The serial port's rates outside the standard set (lib/serial_rate.cc),
// for lib/serial.cc only.
#pragma once

// Sets input and output rate of `fd` to `rate` bit/s through termios2 and
// reads it back. Returns 0, or -1 with the driver's errno, or EINVAL when
// the rate did not take (more than 3 % off).
int pi_serial_set_other_rate(int fd, int rate);
