// The serial port layer on real pseudo-terminals: opening, exclusivity,
// line settings, time-outs, reads in steps, failed reads, the byte log.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "hhproto/serial.h"
#include "hhproto/socket.h"
#include "linktest.h"
#include "support/alloc.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/port.h"
#include "support/scratch.h"

using namespace linktest;

namespace {

// A name without a leading slash is looked up below /dev and an absolute one is opened as it
// stands; both must pass on the open's ENOENT. The record's mac.fd is 0 while no port is open, so
// a failed bind has to leave 0 there, not -1.
TEST(SerialOpen, MissingDeviceGivesEnoent) {
  int sd = pi_socket(1, 16, 2);
  pi_sockaddr a{1, 3, "hhnosuch0"};
  errno = 0;
  EXPECT_EQ(pi_bind(sd, &a, 16), -1);
  EXPECT_EQ(errno, ENOENT);
  pi_sockaddr abs{1, 3, "/nonexist"};
  EXPECT_EQ(pi_connect(sd, &abs, 16), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(find_pi_socket(sd)->mac.fd, 0);
  pi_close(sd);
}

TEST(SerialOpen, NameThatDoesNotFitIsRefusedNotCut) {
  int sd = pi_socket(1, 16, 2);
  pi_sockaddr a{};
  // The literal is 13 bytes with its terminator, so copying 12 fills the field and leaves the NUL
  // out. The bind must notice this rather than read on past the field.
  std::memcpy(a.device, "pts/1234567x", 12);  // no NUL within the field
  errno = 0;
  EXPECT_EQ(pi_bind(sd, &a, 16), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // An empty name ends in ENOENT, not ENAMETOOLONG, and the refusals leave the socket usable for
  // another try.
  pi_sockaddr empty{};
  EXPECT_EQ(pi_bind(sd, &empty, 16), -1);
  EXPECT_EQ(errno, ENOENT);
  pi_close(sd);
}

// Port names as a user types them, as they go into the address.
TEST(SerialOpen, PortNamesAsTyped) {
  struct Case {
    const char *typed;
    const char *device;  // NULL: refused with ENAMETOOLONG
  };
  const Case cases[] = {
      {"ttyS0", "ttyS0"},
      {"/dev/ttyUSB0", "ttyUSB0"},  // 12 characters typed, 7 kept
      {"/dev/ttyUSB10", "ttyUSB10"},
      {"/dev/pts/17", "pts/17"},
      {"pts/17", "pts/17"},
      {"/tmp/port", "/tmp/port"},  // other paths as they are
      {"/devttyS0", "/devttyS0"},
      {"/dev/", ""},             // the open then fails with ENOENT
      {"/dev//ttyS0", "ttyS0"},  // still below /dev/, not a path at the root
      {"/dev///pts/17", "pts/17"},
      {"ttyS12345678", nullptr},  // 12 characters: never cut
      {"/dev/pts/12345678", nullptr},
      {"/home/me/port", nullptr},
  };
  for (const Case &c : cases) {
    pi_sockaddr a{};
    // The filler tells an untouched field from a written one: on refusal the first byte must still
    // be x, and on success the string only compares equal if a terminator was written too.
    std::memset(a.device, 'x', sizeof a.device);
    errno = 0;
    int r = pi_set_device(&a, c.typed);
    if (c.device) {
      EXPECT_EQ(r, 0) << c.typed;
      EXPECT_STREQ(a.device, c.device) << c.typed;
    } else {
      EXPECT_EQ(r, -1) << c.typed;
      EXPECT_EQ(errno, ENAMETOOLONG) << c.typed;
      EXPECT_EQ(a.device[0], 'x') << c.typed << ": the field is left alone";
    }
  }
  // The full path of a pseudo-terminal opens it.
  Pty pty;
  ASSERT_TRUE(pty.ok());
  pi_sockaddr a{1, 3, {}};
  ASSERT_EQ(pi_set_device(&a, ("/dev/" + pty.name).c_str()), 0);
  int sd = pi_socket(1, 16, 2);
  ASSERT_EQ(pi_bind(sd, &a, 16), 0) << strerror(errno);
  // The poll is on the socket's own descriptor, not on the port's: binding makes sd itself become
  // readable when the line has input.
  pollfd p{sd, POLLIN, 0};
  write_all(pty.master, {0x55});
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  pi_close(sd);
}

// What reached the line before the port settled is gone; what comes after
// is read.
TEST(SerialOpen, InputBeforeTheLineSettledIsDiscarded) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // The frame is written before the port is opened, so it already waits in the terminal's input
  // queue. Its id 0xFF differs from the 0x22 of the later frame, so the two cannot be confused.
  write_all(pty.master, padp_frame(0xFF, 1, 0xC0, 3, {1, 2, 3}));
  int sd = support::open_port(pty.name, support::Upto::Bound);
  ASSERT_GE(sd, 0);
  struct pi_socket *ps = find_pi_socket(sd);
  // The time-out counts hundredths of a second, so this waits about 0.2 s. A byte count of 0
  // afterwards shows that the old input never reached the receive code, not merely that its frame
  // was dropped.
  pi_socket_read(ps, 20);
  EXPECT_EQ(ps->rxq, nullptr);
  EXPECT_EQ(ps->rx_bytes, 0);
  Bytes fresh = padp_frame(0x22, 1, 0xC0, 3, {4, 5, 6});
  write_all(pty.master, fresh);
  pi_socket_read(ps, 100);
  ASSERT_NE(ps->rxq, nullptr);
  EXPECT_EQ(Bytes(ps->rxq->data, ps->rxq->data + ps->rxq->len), fresh);
  pi_close(sd);
}

// A raw line has no handshake to protect: what the handheld's debugger sent
// while the port settled is read.
TEST(SerialOpen, RawLineKeepsWhatCameWhileItSettled) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Bytes early = frame(1, 1, 0, 0x80, {0x7F, 0x00, 'h', 'i', 0x00});
  write_all(pty.master, early);
  int sd = support::open_raw_port(pty.name, 0);
  ASSERT_GE(sd, 0) << strerror(errno);
  struct pi_socket *ps = find_pi_socket(sd);
  pi_socket_read(ps, 100);
  ASSERT_NE(ps->rxq, nullptr);
  EXPECT_EQ(Bytes(ps->rxq->data, ps->rxq->data + ps->rxq->len), early);
  pi_close(sd);
}

// A second socket must not get a port that another one holds. The same second socket is used
// throughout, which also shows that a bind refused with EBUSY can be repeated once the holder has
// closed.
TEST(SerialOpen, HeldDeviceGivesEbusyAndFreesOnClose) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int first = support::open_port(pty.name, support::Upto::Bound);
  ASSERT_GE(first, 0) << strerror(errno);
  int second = pi_socket(1, 16, 2);
  pi_sockaddr a = support::port_address(pty.name);
  errno = 0;
  EXPECT_EQ(pi_bind(second, &a, 16), -1);
  EXPECT_EQ(errno, EBUSY);
  // The absolute form names the same device.
  std::string abs = "/dev/" + pty.name;
  // The address holds 11 characters and a NUL. /dev/pts/12 just fits, but /dev/pts/123 would be
  // cut by snprintf to the name of another terminal, so the check is left out for longer names.
  if (abs.size() <= 11) {
    std::snprintf(a.device, sizeof a.device, "%s", abs.c_str());
    EXPECT_EQ(pi_bind(second, &a, 16), -1);
    EXPECT_EQ(errno, EBUSY);
  }
  ASSERT_EQ(pi_close(first), 0);
  std::snprintf(a.device, sizeof a.device, "%s", pty.name.c_str());
  EXPECT_EQ(pi_bind(second, &a, 16), 0) << strerror(errno);
  pi_close(second);
}

TEST(SerialOpen, RawLineAtSocketRateAndDescriptorFollowsThePort) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int sd = support::open_port(pty.name, support::Upto::Bound);
  ASSERT_GE(sd, 0);
  struct pi_socket *ps = find_pi_socket(sd);
  // The port has a descriptor of its own beside the socket's; 0 would mean that no port is open.
  EXPECT_NE(ps->mac.fd, 0);
  EXPECT_NE(ps->mac.fd, sd);
  termios t;
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B9600);
  // Masking with all four flags and comparing with CS8 checks several settings at once: eight data
  // bits, no parity, one stop bit and no RTS/CTS flow control.
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));

  // The descriptor is readable when the line has bytes.
  pollfd p{sd, POLLIN, 0};
  // Nothing may be pending yet, otherwise the readiness seen after the write would prove nothing.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  write_all(pty.master, {0x55});
  EXPECT_EQ(poll(&p, 1, 1000), 1);

  // Closing only the port clears the record's port and log descriptors but keeps the socket and
  // its number sd. The number stays occupied, so the system cannot hand it to an unrelated file
  // while the caller still holds it.
  pi_device_close(ps);
  EXPECT_EQ(ps->mac.fd, 0);
  EXPECT_EQ(ps->debugfd, 0);
  // Back on the null device, still a valid descriptor.
  struct stat st, nul;
  ASSERT_EQ(fstat(sd, &st), 0);
  ASSERT_EQ(stat("/dev/null", &nul), 0);
  // For a device node st_rdev names the device itself, so equal values mean that sd now refers to
  // the null device.
  EXPECT_EQ(st.st_rdev, nul.st_rdev);
  EXPECT_EQ(pi_close(sd), 0);  // closes no port a second time
}

// The kernel's own view of the line's output and input rates (glibc's
// termios shows only one); the kernel header clashes with <termios.h>.
struct kernel_termios2 {
  // The layout has to match the kernel's: four 4-byte flag words, one line byte, 19 control
  // characters and two 4-byte speeds make 16 + 20 + 8 = 44 bytes. The size is also part of the
  // ioctl request number, so a changed field would make the request unknown to the driver.
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};

// Returns false and leaves both results alone if the ioctl fails, so callers assert on it before
// they look at the rates.
bool kernel_rates(int fd, unsigned *out, unsigned *in) {
  kernel_termios2 t{};
  if (ioctl(fd, _IOR('T', 0x2A, kernel_termios2), &t) < 0) return false;  // TCGETS2
  *out = t.c_ospeed;
  *in = t.c_ispeed;
  return true;
}

TEST(SerialRate, StandardOtherAndRefusedRates) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Record r;
  attach(r.get(), pty);
  unsigned out = 0, in = 0;
  r->rate = 19200;
  EXPECT_EQ(pi_device_changebaud(r.get()), 0);
  EXPECT_EQ(pty.speed(), B19200);
  // A rate without a constant has to be set in both directions, which is why the kernel's output
  // and input rates are checked separately here.
  r->rate = 14400;  // no Bnnnn constant: termios2
  EXPECT_EQ(pi_device_changebaud(r.get()), 0) << strerror(errno);
  ASSERT_TRUE(kernel_rates(pty.slave, &out, &in));
  EXPECT_EQ(out, 14400u);
  EXPECT_EQ(in, 14400u);
  // Back to a standard rate: the input rate follows, not left at 14,400.
  r->rate = 19200;
  EXPECT_EQ(pi_device_changebaud(r.get()), 0);
  ASSERT_TRUE(kernel_rates(pty.slave, &out, &in));
  EXPECT_EQ(out, 19200u);
  EXPECT_EQ(in, 19200u);
  // Zero is refused like a negative rate; in termios a speed of zero asks for a hang-up and is not
  // a line rate.
  for (int bad : {0, -9600}) {
    r->rate = bad;
    errno = 0;
    EXPECT_EQ(pi_device_changebaud(r.get()), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(SerialRate, NotATerminalGivesEnotty) {
  support::ScratchDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  std::string path = dir.path() + "/plain";
  Record r;
  // A plain file is a valid descriptor but has no line settings, so the error must be ENOTTY. The
  // record without any port below gives EBADF instead, which keeps the two cases apart.
  r->mac.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GT(r->mac.fd, 0);
  r->rate = 9600;
  errno = 0;
  EXPECT_EQ(pi_device_changebaud(r.get()), -1);
  EXPECT_EQ(errno, ENOTTY);
  Record none;
  EXPECT_EQ(pi_device_changebaud(none.get()), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SerialTimeout, BlockValuesAndCache) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Record r;
  attach(r.get(), pty);
  unsigned rd = 0, wr = 0;
  struct Step {
    int set;
    unsigned block;
  };
  // The port's value is one less than the time-out set, so 40 becomes 39 and 1 becomes 0. Zero
  // cannot be lowered and 70000 does not fit 16 bits; both end as 0xFFFF.
  for (Step s :
       {Step{1, 0}, Step{40, 39}, Step{200, 199}, Step{450, 449}, Step{0, 0xFFFF}, Step{70000, 0xFFFF}}) {
    // A time-out of -1 leaves that direction as it is, so read and write can be set independently.
    ASSERT_EQ(pi_socket_set_timeout(r.get(), s.set, -1), 0);
    ASSERT_EQ(pi_device_timeouts(r.get(), &rd, nullptr), 0);
    EXPECT_EQ(rd, s.block) << s.set;
  }
  ASSERT_EQ(pi_socket_set_timeout(r.get(), -1, 600), 0);
  ASSERT_EQ(pi_device_timeouts(r.get(), &rd, &wr), 0);
  EXPECT_EQ(wr, 599u);
  // The record keeps the value as the caller gave it, 600, while the port holds 599. Comparing a
  // new setting with the port's value instead of the record's would be off by one.
  EXPECT_EQ(r->os2_write_timeout, 600);
}

// Each socket keeps its own port's time-outs: a port opens with the
// record's read time-out (and a write time-out of 6 s), a setting on one
// port leaves another's alone, a closed port has none, and a port opened
// again starts from what the record kept.
TEST(SerialTimeout, EachSocketKeepsItsPortsOwn) {
  Pty one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  int a = support::open_port(one.name, support::Upto::Bound);
  int b = support::open_port(two.name, support::Upto::Bound);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  struct pi_socket *pa = find_pi_socket(a);
  struct pi_socket *pb = find_pi_socket(b);
  unsigned rd = 0, wr = 0;
  ASSERT_EQ(pi_device_timeouts(pa, &rd, &wr), 0);
  // The port reports 59 for a read time-out of 60 in the record, and 599 for the 6 s write
  // time-out, by the same rule of one less.
  EXPECT_EQ(rd, 59u);
  EXPECT_EQ(wr, 599u);
  ASSERT_EQ(pi_socket_set_timeout(pa, 200, 40), 0);
  ASSERT_EQ(pi_device_timeouts(pa, &rd, &wr), 0);
  EXPECT_EQ(rd, 199u);
  EXPECT_EQ(wr, 39u);
  ASSERT_EQ(pi_device_timeouts(pb, &rd, &wr), 0);
  EXPECT_EQ(rd, 59u);
  EXPECT_EQ(wr, 599u);

  pi_device_close(pa);
  errno = 0;
  EXPECT_EQ(pi_device_timeouts(pa, &rd, &wr), -1);
  EXPECT_EQ(errno, EBADF);
  char device[sizeof pa->laddr.device];
  std::snprintf(device, sizeof device, "%s", one.name.c_str());
  ASSERT_GT(pi_device_open(device, pa), 0);
  ASSERT_EQ(pi_device_timeouts(pa, &rd, &wr), 0);
  // The read time-out of 200 set before the close comes back as 199 because opening takes it from
  // the record. The write time-out of 40 does not come back: opening sets it to 600 again, so the
  // port reports 599.
  EXPECT_EQ(rd, 199u);
  EXPECT_EQ(wr, 599u);
  pi_close(a);
  pi_close(b);
}

TEST(SerialTimeout, CachedValueDoesNotTouchThePort) {
  Record r;  // no port: touching it would fail
  // The field is written directly so that the next call asks for the value already recorded and
  // can return without a port. Asking for 40 then does need the port, fails with EBADF, and must
  // leave 200 recorded, or a later request for 40 would wrongly be taken as done.
  r->os2_read_timeout = 200;
  EXPECT_EQ(pi_socket_set_timeout(r.get(), 200, -1), 0);
  EXPECT_EQ(pi_socket_set_timeout(r.get(), -1, 60), 0);
  errno = 0;
  EXPECT_EQ(pi_socket_set_timeout(r.get(), 40, -1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(r->os2_read_timeout, 200);
}

// There is nothing to wait for: the read fails at once, well within its
// minute of time-out, and the link with it.
TEST(SerialRead, WithoutAPortFailsAtOnce) {
  Record r;
  support::Capture cap(STDERR_FILENO);
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  // The read first tries to set its own time-out. That fails without a port and gives the message
  // below, and the read then goes on and fails itself. The error is also kept in link_error, where
  // it outlasts errno.
  EXPECT_EQ(pi_socket_read(r.get(), 6000), -1);
  EXPECT_EQ(errno, EBADF);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(cap.take(), "error setting timeout, old timeout used\n");
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(r->rx_errors, 1);
  EXPECT_EQ(r->rxq, nullptr);
  EXPECT_EQ(r->link_error, EBADF);
}

TEST(SerialRead, FrameSplitAcrossReadsWithTimeoutBetween) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Record r;
  attach(r.get(), pty);
  Bytes f = padp_frame(1, 1, 0xC0, 6, pattern(6, 1));
  // The header of 10 bytes is complete and 3 more bytes follow, so the first read ends inside the
  // body.
  write_all(pty.master, Bytes(f.begin(), f.begin() + 13));
  pi_socket_read(r.get(), 5);
  EXPECT_EQ(r->rxq, nullptr);
  // State 5 is the wait for body and CRC. A time-out must keep this state and the 13 bytes, since
  // the second read delivers only the rest; starting afresh would lose the frame.
  EXPECT_EQ(r->mac.state, 5);
  EXPECT_EQ(r->rx_bytes, 13);
  write_all(pty.master, Bytes(f.begin() + 13, f.end()));
  pi_socket_read(r.get(), 100);
  ASSERT_EQ(queue_len(r->rxq), 1);
  EXPECT_EQ(Bytes(r->rxq->data, r->rxq->data + r->rxq->len), f);
  EXPECT_EQ(r->rx_bytes, int(f.size()));
  EXPECT_EQ(r->rx_errors, 0);
}

TEST(SerialRead, StopsAtOneFrameWithoutReadAhead) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Record r;
  attach(r.get(), pty);
  Bytes a = padp_frame(1, 1, 0xC0, 1, {7});
  Bytes b = padp_frame(2, 1, 0xC0, 1, {8});
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  // Both frames are in the driver before the first read, so a read that asked for more than the
  // current frame still needs would show up in the byte count.
  write_all(pty.master, both);
  pi_socket_read(r.get(), 100);
  EXPECT_EQ(queue_len(r->rxq), 1);
  EXPECT_EQ(r->rx_bytes, int(a.size()));  // not a byte of the next frame
  pi_socket_read(r.get(), 100);
  EXPECT_EQ(queue_len(r->rxq), 2);
}

TEST(SerialRead, FailedReadMidFrameDropsItAndNextFrameArrives) {
  Record r;
  {
    // The terminal lives in an inner scope while the record lives outside it. Leaving the scope
    // closes the terminal and makes the next read on the record's descriptor fail in mid-frame.
    Pty pty;
    ASSERT_TRUE(pty.ok());
    attach(r.get(), pty);
    Bytes f = padp_frame(1, 1, 0xC0, 4, pattern(4, 2));
    write_all(pty.master, Bytes(f.begin(), f.begin() + 12));
    pi_socket_read(r.get(), 5);
    ASSERT_EQ(r->mac.state, 5);
  }  // the line hangs up
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(pi_socket_read(r.get(), 6000), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "at once";
  EXPECT_EQ(r->link_error, EIO);
  EXPECT_EQ(r->rx_errors, 1);
  // The half frame is forgotten: the machine hunts for the first preamble byte again, one byte at
  // a time, writing from the start of the buffer it already has. Without this reset the new line's
  // bytes would be taken as the rest of the old body.
  EXPECT_EQ(r->mac.state, 1);
  EXPECT_EQ(r->mac.expect, 1);
  EXPECT_EQ(r->mac.buf, r->mac.rxb->data);
  EXPECT_EQ(r->rxq, nullptr);

  Pty again;
  ASSERT_TRUE(again.ok());
  // The record still holds the descriptor of the dead line, which has to be closed before attach
  // puts another in its place.
  close(r->mac.fd);
  attach(r.get(), again);
  Bytes g = padp_frame(2, 1, 0xC0, 2, {1, 2});
  write_all(again.master, g);
  EXPECT_EQ(pi_socket_read(r.get(), 100), 0);
  ASSERT_EQ(queue_len(r->rxq), 1);
  EXPECT_EQ(Bytes(r->rxq->data, r->rxq->data + r->rxq->len), g);
}

TEST(SerialRead, NoPortCountsAFailedRead) {
  Record r;
  support::Capture cap(STDERR_FILENO);
  pi_socket_read(r.get(), 40);
  std::string err = cap.take();
  EXPECT_EQ(err, "error setting timeout, old timeout used\n");
  EXPECT_EQ(r->rx_errors, 1);
}

TEST(SerialRead, NoFrameBufferLeavesBytesInTheDriver) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Record r;
  attach(r.get(), pty);
  Bytes f = padp_frame(3, 1, 0xC0, 1, {9});
  write_all(pty.master, f);
  // Without a buffer there is nowhere to put input, so the read must fail before it takes a byte
  // from the line. The frame stays in the driver, and the later read finds it whole.
  pi_set_allocator(support::no_memory);
  errno = 0;
  EXPECT_EQ(pi_socket_read(r.get(), 1), -1);
  EXPECT_EQ(errno, ENOMEM);
  // The allocator is set for the whole program, so the normal one must be back before anything
  // else allocates.
  pi_set_allocator(nullptr);
  EXPECT_EQ(r->rxq, nullptr);
  EXPECT_EQ(r->rx_errors, 1);
  EXPECT_EQ(r->rx_bytes, 0);
  pi_socket_read(r.get(), 100);
  ASSERT_EQ(queue_len(r->rxq), 1);
  EXPECT_EQ(Bytes(r->rxq->data, r->rxq->data + r->rxq->len), f);
}

TEST(SerialWrite, FramesLeaveWholeInQueueOrder) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Record r;
  attach(r.get(), pty);
  Bytes big = pattern(SLP_MAX_BODY, 5);
  for (int id : {1, 2}) {
    auto *skb = static_cast<pi_skb *>(pi_malloc(sizeof(pi_skb)));
    // The body starts at offset 10 because slp_tx writes the SLP header in front of it. A
    // full-size body tests the largest frame the buffer can hold.
    std::memcpy(skb->data + 10, big.data(), big.size());
    r->xid = std::uint8_t(id);
    slp_tx(r.get(), skb, SLP_MAX_BODY);
  }
  // One send reports 1 for work done, the flush empties the queue, and a send on the empty queue
  // gives 0.
  EXPECT_EQ(pi_socket_send(r.get()), 1);
  EXPECT_EQ(pi_socket_flush(r.get()), 0);
  EXPECT_EQ(pi_socket_send(r.get()), 0);
  EXPECT_EQ(r->tx_bytes, 2 * SLP_FRAME_MAX);
  Parsed p = parse(read_quiet(pty.master));
  ASSERT_EQ(p.frames.size(), 2u);
  EXPECT_TRUE(p.rest.empty());
  EXPECT_EQ(frame_id(p.frames[0]), 1);
  EXPECT_EQ(frame_id(p.frames[1]), 2);
  EXPECT_EQ(p.frames[1], frame(3, 3, 2, 2, big));
}

// The variables must be set before a port is opened, as the log is opened along with it. They
// belong to the whole process, so TearDown removes them again or later tests would inherit them.
class ByteLog : public testing::Test {
 protected:
  support::ScratchDir dir;
  std::string log;
  void SetUp() override {
    ASSERT_TRUE(dir.ok()) << dir.error();
    log = dir.path() + "/PiDebug.log";
    setenv("PILOTLOG", "", 1);
    setenv("PILOTLOGFILE", log.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PILOTLOG");
    unsetenv("PILOTLOGFILE");
  }
};

TEST_F(ByteLog, HeaderMarkersAndReplacesOlderFile) {
  {
    std::ofstream old(log, std::ios::binary);
    // The new log comes to 10 header bytes, 2 for each of 16 sent and 2 for each of 3 received
    // bytes, 48 in all. With 200 old bytes, a file that was overwritten but not truncated would
    // show a tail.
    old << std::string(200, 'x');
  }
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int sd = support::open_port(pty.name, support::Upto::Bound);
  ASSERT_GE(sd, 0);
  struct pi_socket *ps = find_pi_socket(sd);
  ASSERT_GT(ps->debugfd, 0);

  auto *skb = static_cast<pi_skb *>(pi_malloc(sizeof(pi_skb)));
  Bytes body = {0x02, 0xC0, 0x00, 0x0A};
  std::memcpy(skb->data + 10, body.data(), 4);
  ps->xid = 0x11;
  slp_tx(ps, skb, 4);
  pi_socket_flush(ps);
  Bytes sent = parse(read_quiet(pty.master)).frames.at(0);
  ASSERT_EQ(sent.size(), 16u);

  // These bytes are a stray byte and the start of a preamble, never a whole frame. They must be
  // logged all the same, since the log follows the line and not the frames.
  write_all(pty.master, {0x00, 0xBE, 0xEF});
  pi_socket_read(ps, 5);
  pi_close(sd);

  std::string got = support::read_file(log);
  // The length is given because the header contains NULs, at the first of which the string would
  // otherwise end. After it each byte is logged as a pair: a marker, 2 for sent and 1 for
  // received, then the byte itself.
  std::string want("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 10);
  for (std::uint8_t b : sent) {
    want += '2';
    want += char(b);
  }
  for (std::uint8_t b : {0x00, 0xBE, 0xEF}) {
    want += '1';
    want += char(b);
  }
  EXPECT_EQ(got, want);  // nothing of the older, longer file is left
}

// The log holds the password bytes: a new log, and an older one whatever its
// mode, is its owner's only.
TEST_F(ByteLog, LogIsOwnerOnly) {
  const int older_modes[] = {-1, 0666, 0644};  // -1: no older file
  for (int mode : older_modes) {
    if (mode >= 0) {
      ASSERT_TRUE(support::write_file(log, "older"));
      // The mode is set with chmod because the one given at creation is narrowed by the process's
      // umask.
      ASSERT_EQ(chmod(log.c_str(), mode), 0);
    }
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int sd = support::open_port(pty.name, support::Upto::Bound);
    ASSERT_GE(sd, 0);
    pi_close(sd);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "older mode " << mode;
    // Ten bytes are the header alone, so the older text is gone as well.
    EXPECT_EQ(st.st_size, 10) << "older mode " << mode;
    std::filesystem::remove(log);
  }
}

// A log name that is a symbolic link or not a regular file is refused with
// a message (a FIFO there would block the open for ever); nothing is
// written through it and the line works as without a log.
TEST_F(ByteLog, LinkOrSpecialFileIsRefused) {
  std::string victim = dir.path() + "/victim";
  struct Case {
    const char *name;
    std::function<void()> make;
    std::string message;
  };
  const Case cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0); },
       "byte log " + log + ": a symbolic link; no byte log is kept\n"},
      {"dangling link", [&] { ASSERT_EQ(symlink((dir.path() + "/none").c_str(), log.c_str()), 0); },
       "byte log " + log + ": a symbolic link; no byte log is kept\n"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); },
       "byte log " + log + ": not a regular file; no byte log is kept\n"},
      {"directory", [&] { ASSERT_EQ(mkdir(log.c_str(), 0700), 0); },
       "byte log " + log + ": not a regular file; no byte log is kept\n"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(support::write_file(victim, "keep me"));
    // The steps use ASSERT inside a lambda, which leaves only that lambda; after a failed step the
    // round still runs on and reports its own failures.
    c.make();
    Pty pty;
    ASSERT_TRUE(pty.ok());
    support::Capture cap(STDERR_FILENO);
    int sd = support::open_port(pty.name, support::Upto::Bound);
    std::string err = cap.take();
    ASSERT_GE(sd, 0) << c.name;
    struct pi_socket *ps = find_pi_socket(sd);
    EXPECT_EQ(ps->debugfd, 0) << c.name;
    EXPECT_EQ(err, c.message) << c.name;
    write_all(pty.master, padp_frame(1, 1, 0xC0, 0));
    pi_socket_read(ps, 100);
    EXPECT_EQ(queue_len(ps->rxq), 1) << c.name;
    pi_close(sd);
    EXPECT_EQ(support::read_file(victim), "keep me") << c.name;
    // Opening a dangling link with creation allowed would make its target, so the target must
    // still be missing afterwards.
    EXPECT_EQ(access((dir.path() + "/none").c_str(), F_OK), -1) << c.name << ": nothing made through a link";
    // This removes the link itself and not what it points to, and it also removes an empty
    // directory, so each round starts with a free name.
    std::filesystem::remove(log);
  }
}

TEST_F(ByteLog, UnopenableLogLeavesTheLineWorking) {
  // The parent directories do not exist, so the log cannot be created. Opening the port must
  // succeed regardless, with debugfd left at 0.
  setenv("PILOTLOGFILE", (dir.path() + "/no/such/dir/log").c_str(), 1);
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int sd = support::open_port(pty.name, support::Upto::Bound);
  ASSERT_GE(sd, 0);
  struct pi_socket *ps = find_pi_socket(sd);
  EXPECT_EQ(ps->debugfd, 0);
  write_all(pty.master, padp_frame(1, 1, 0xC0, 0));
  pi_socket_read(ps, 100);
  EXPECT_EQ(queue_len(ps->rxq), 1);
  pi_close(sd);
}

}  // namespace
