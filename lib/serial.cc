// The serial port: open, line settings, time-outs, whole-frame writes and
// the reads that feed the SLP receive state machine; the byte log.
#include "hhproto/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hhproto/dlp.h"
#include "hhproto/slp.h"
#include "hhproto/socket.h"
#include "hhproto/utils.h"
#include "serial_rate.h"

namespace {

// A time-out of `hundredths` in the driver's units, as the socket record
// keeps it (read_block, write_block): a wait lasts value + 1 hundredths, 0
// is the longest.
unsigned block_value(int hundredths) {
  if (hundredths == 0) return 0xFFFF;
  unsigned v = static_cast<unsigned>(hundredths) - 1;
  return v > 0xFFFF ? 0xFFFF : v;
}

// fd itself, or moved off descriptor 0 (which the socket record reads as
// "none"); -1 with the copy's errno, fd closed, when it cannot be moved.
int off_zero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  int e = errno;
  close(fd);
  errno = e;
  return moved;
}

// How long one wait of the driver's unit `block` lasts, in milliseconds.
long long block_ms(unsigned block) { return (static_cast<long long>(block) + 1) * 10; }

int clamp_ms(long long ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms < 0 ? 0 : ms); }

// Sleeps until `deadline` (monotonic ms) in poll, not in a loop of reads.
void wait_until(long long deadline) {
  for (;;) {
    long long left = deadline - pi_clock_ms();
    if (left <= 0) return;
    poll(nullptr, 0, clamp_ms(left));
  }
}

struct Speed {
  int rate;
  speed_t code;
};

const Speed speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Port operation "set bit rate": -1 with errno on failure.
int set_rate(int fd, int rate) {
  if (rate <= 0) {
    errno = EINVAL;
    return -1;
  }
  for (const Speed &s : speeds) {
    if (s.rate != rate) continue;
    termios t;
    if (tcgetattr(fd, &t) < 0) return -1;
    // A separate input rate left by an earlier termios2 setting would
    // otherwise survive; cleared, the input follows the output rate.
    t.c_cflag &= ~CIBAUD;
    cfsetispeed(&t, s.code);
    cfsetospeed(&t, s.code);
    if (tcsetattr(fd, TCSANOW, &t) < 0) return -1;
    termios back;
    if (tcgetattr(fd, &back) < 0) return -1;
    if (cfgetospeed(&back) != s.code) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
  return pi_serial_set_other_rate(fd, rate);
}

// Port operation "set line control": raw, 8N1, no flow control, the
// receiver on, modem lines ignored; reads return at once (poll times them).
int set_line(int fd) {
  termios t;
  if (tcgetattr(fd, &t) < 0) return -1;
  cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) < 0) return -1;
  termios back;
  if (tcgetattr(fd, &back) < 0) return -1;
  if ((back.c_cflag & (CSIZE | PARENB | CSTOPB)) != CS8) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

void map_port_errno() {
  if (errno != ENOTTY && errno != EBADF && errno != EINVAL) errno = dlpErrnoOther;
}

void log_bytes(struct pi_socket *ps, char marker, const unsigned char *p, int n) {
  if (!ps->debuglog || ps->debugfd <= 0) return;
  for (int i = 0; i < n; i++) {
    // Unbuffered on purpose: the log is complete even if the program dies.
    if (write(ps->debugfd, &marker, 1) < 0) return;
    if (write(ps->debugfd, p + i, 1) < 0) return;
  }
}

// Port operation "read at most n bytes": the bytes that came within the
// read time-out (possibly none), or -1 when the port failed.
int port_read(struct pi_socket *ps, unsigned char *dst, int n) {
  int fd = ps->mac.fd;
  if (fd == 0) {
    errno = EBADF;
    return -1;
  }
  long long deadline = pi_clock_ms() + block_ms(ps->read_block);
  int got = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, clamp_ms(deadline - pi_clock_ms()));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) return got;
    if (p.revents & POLLIN) {
      ssize_t k = read(fd, dst + got, static_cast<size_t>(n - got));
      if (k > 0) {
        got += static_cast<int>(k);
        if (got == n) return got;
        continue;
      }
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (k == 0) errno = EIO;  // hung up
      break;
    }
    errno = EIO;  // error or hang-up without data
    break;
  }
  if (got > 0) return got;  // the failure shows again on the next read
  return -1;
}

// Port operation "write n bytes": whole, giving up only when the port takes
// nothing within the write time-out. Returns 0, or -1 with errno when the
// port failed (a hang-up gives EIO); a port that stays full is not a failure.
int port_write(struct pi_socket *ps, const unsigned char *src, int n) {
  int fd = ps->mac.fd;
  int wait_ms = clamp_ms(block_ms(ps->write_block));
  int done = 0;
  while (done < n) {
    ssize_t k = write(fd, src + done, static_cast<size_t>(n - done));
    if (k > 0) {
      done += static_cast<int>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      int r = poll(&p, 1, wait_ms);
      if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        errno = EIO;
        return -1;
      }
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
      return 0;  // full for the whole write time-out: the frame counts as sent
    }
    if (k == 0) errno = EIO;
    return -1;
  }
  // The acknowledgement time-out that follows counts from the end of
  // transmission, not from the end of the copy into the driver.
  while (tcdrain(fd) < 0 && errno == EINTR) {
  }
  return 0;
}

// The line has failed: every later exchange on it fails at once with the
// first error seen.
void port_failed(struct pi_socket *ps, int e) {
  if (!ps->link_error) ps->link_error = e;
}

// Opens the byte log: a regular file, never through a symbolic link (a
// link planted there would have its target overwritten) and never
// anything that could block the open (a FIFO). The log holds the
// password bytes as they crossed the line, so an existing file is made its
// owner's only before anything is written, and a file that cannot be made
// so is not used. Returns the handle with the header written, or 0 when
// no log is kept: the line works as without one, and a refused name is
// reported on standard error.
int open_log(const char *name) {
  int lfd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (lfd < 0) {
    // A FIFO without a reader gives ENXIO; other failures (no such
    // folder, no right) go unreported, the line working without a log.
    if (errno == ELOOP)
      std::fprintf(stderr, "byte log %s: a symbolic link; no byte log is kept\n", name);
    else if (errno == ENXIO || errno == EISDIR)
      std::fprintf(stderr, "byte log %s: not a regular file; no byte log is kept\n", name);
    return 0;
  }
  struct stat st;
  const char *why = nullptr;
  if (fstat(lfd, &st) < 0 || !S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (fchmod(lfd, 0600) < 0 || ftruncate(lfd, 0) < 0)
    why = std::strerror(errno);
  if (why) {
    std::fprintf(stderr, "byte log %s: %s; no byte log is kept\n", name, why);
    close(lfd);
    return 0;
  }
  lfd = off_zero(lfd);  // 0 means "no log" in the record
  if (lfd < 0) return 0;
  // Writes to a regular file do not block; the flag only kept the open safe.
  fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) & ~O_NONBLOCK);
  static const unsigned char header[10] = {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  if (write(lfd, header, sizeof header) < 0) {
    // The line works as without a log.
  }
  return lfd;
}

}  // namespace

int pi_device_open(char *tty, struct pi_socket *ps) {
  std::size_t n = strnlen(tty, sizeof ps->laddr.device);
  if (n >= sizeof ps->laddr.device) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (n == 0) {
    errno = ENOENT;
    return -1;
  }
  std::string path(tty, n);
  if (path[0] != '/') path = "/dev/" + path;

  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
    int e = (errno == EWOULDBLOCK) ? EBUSY : errno;
    close(fd);
    errno = e;
    return -1;
  }
  fd = off_zero(fd);  // 0 means "no port" in the record
  if (fd < 0) return -1;
  ioctl(fd, TIOCEXCL);  // ENOTTY on a non-terminal is fine

  ps->mac.fd = fd;
  // A new line: nothing of an earlier one counts on it.
  ps->link_error = 0;
  ps->acked = pi_acked{};
  // The descriptor becomes readable when the handheld sends.
  dup3(fd, ps->sd, O_CLOEXEC);

  pi_device_changebaud(ps);
  // What came in before the line was open and settled was meant for nobody
  // still listening: repeated wakeups of a handheld that had no answer yet
  // (it repeats them until it gets one) or the leftovers of a peer that
  // died. Taken as new traffic they would break the handshake. A raw line
  // has no handshake, and what the handheld's debugger sent is for us.
  if (ps->type == piSocketStream) tcflush(fd, TCIFLUSH);
  pi_socket_set_timeout(ps, -1, 600);

  if (ps->debuglog) ps->debugfd = open_log(ps->debuglog);
  return fd;
}

int pi_device_changebaud(struct pi_socket *ps) {
  int fd = ps->mac.fd;
  if (fd == 0) {
    errno = EBADF;
    return -1;
  }
  if (set_rate(fd, ps->rate) < 0 || set_line(fd) < 0) {
    map_port_errno();
    return -1;
  }
  // Both ends need a moment to settle at the new rate.
  unsigned left = 1;
  while (left > 0) left = sleep(left);
  return 0;
}

int pi_device_close(struct pi_socket *ps) {
  int saved = errno;
  if (ps->debugfd) close(ps->debugfd);
  if (ps->mac.fd) {
    ioctl(ps->mac.fd, TIOCNXCL);
    close(ps->mac.fd);
    // The descriptor stays valid, back on the null device.
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul >= 0 && nul != ps->sd) {
      dup3(nul, ps->sd, O_CLOEXEC);
      close(nul);
    }
  }
  ps->debugfd = 0;
  ps->mac.fd = 0;
  errno = saved;
  return 0;
}

int pi_socket_set_timeout(struct pi_socket *ps, int read_timeout, int write_timeout) {
  if ((read_timeout == -1 || read_timeout == ps->os2_read_timeout) &&
      (write_timeout == -1 || write_timeout == ps->os2_write_timeout))
    return 0;
  if (read_timeout < -1 || write_timeout < -1) {
    errno = EINVAL;
    return -1;
  }
  int fd = ps->mac.fd;
  if (fd == 0 || fcntl(fd, F_GETFD) < 0) {
    errno = EBADF;
    return -1;
  }
  if (read_timeout != -1) ps->read_block = block_value(read_timeout);
  if (write_timeout != -1) ps->write_block = block_value(write_timeout);
  if (read_timeout != -1) ps->os2_read_timeout = static_cast<unsigned short>(read_timeout);
  if (write_timeout != -1) ps->os2_write_timeout = static_cast<unsigned short>(write_timeout);
  return 0;
}

int pi_device_timeouts(struct pi_socket *ps, unsigned *read_block, unsigned *write_block) {
  if (ps->mac.fd == 0) {
    errno = EBADF;
    return -1;
  }
  if (read_block) *read_block = ps->read_block;
  if (write_block) *write_block = ps->write_block;
  return 0;
}

int pi_socket_send(struct pi_socket *ps) {
  pi_skb *skb = ps->txq;
  if (!skb) return 0;
  ps->txq = skb->next;
  int saved = errno;
  int len = skb->len;
  if (len < 0 || len > SLP_FRAME_MAX) len = 0;  // never write past the buffer
  if (ps->mac.fd && port_write(ps, skb->data, len) < 0) port_failed(ps, errno);
  log_bytes(ps, '2', skb->data, len);
  ps->tx_bytes += len;
  std::free(skb);
  errno = saved;
  return 1;
}

int pi_socket_flush(struct pi_socket *ps) {
  while (pi_socket_send(ps)) {
  }
  return 0;
}

int pi_socket_read(struct pi_socket *ps, int timeout) {
  if (pi_socket_set_timeout(ps, timeout, -1) < 0)
    std::fprintf(stderr, "error setting timeout, old timeout used\n");
  pi_socket_flush(ps);
  if (ps->link_error) {
    // The link has failed (the queue's writes may just have found it so):
    // no use waiting on it.
    errno = ps->link_error;
    return -1;
  }

  pi_mac &m = ps->mac;
  if (m.expect == 0) slp_rx(ps);
  if (m.expect == 0) {
    // No frame buffer to read into: the bytes wait in the driver, and the
    // caller's retries are paced by the time-out as if the line were quiet.
    ps->rx_errors++;
    if (m.fd) wait_until(pi_clock_ms() + block_ms(ps->read_block));
    errno = ENOMEM;
    return -1;
  }
  while (m.expect != 0) {
    int n = port_read(ps, m.buf, m.expect);
    if (n < 0) {
      m.expect = 1;
      m.state = 1;
      m.buf = m.rxb->data;
      ps->rx_errors++;
      port_failed(ps, errno);
      return -1;  // errno from the port
    }
    if (n == 0) return 0;
    log_bytes(ps, '1', m.buf, n);
    ps->rx_bytes += n;
    m.buf += n;
    m.expect -= n;
    if (m.expect == 0) slp_rx(ps);
  }
  return 0;
}
