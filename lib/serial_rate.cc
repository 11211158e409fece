// Bit rates outside the standard Bnnnn set, through termios2 and BOTHER.
// Kept apart: the kernel's termbits header clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "serial_rate.h"

int pi_serial_set_other_rate(int fd, int rate) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) < 0) return -1;
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ospeed = static_cast<speed_t>(rate);
  t.c_ispeed = static_cast<speed_t>(rate);
  if (ioctl(fd, TCSETS2, &t) < 0) return -1;
  struct termios2 back;
  if (ioctl(fd, TCGETS2, &back) < 0) return -1;
  // A UART takes a rate within a few percent of the one asked for.
  long got = static_cast<long>(back.c_ospeed);
  long diff = got > rate ? got - rate : rate - got;
  if (diff * 100 > static_cast<long>(rate) * 3) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}
