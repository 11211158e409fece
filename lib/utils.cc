// CRC-16, four-character codes, hex dumps and the library's clock and
// allocator seams.
#include "hhproto/utils.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bytes.h"

// Takes bits high end first, from a zero start and with no final inversion. A lone byte 0x01
// enters as 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
int crc16(unsigned char *ptr, int count) {
  std::uint16_t crc = 0;
  for (int n = 0; n < count; n++) {
    crc ^= static_cast<std::uint16_t>(ptr[n] << 8);
    for (int bit = 0; bit < 8; bit++) {
      if (crc & 0x8000)
        crc = static_cast<std::uint16_t>((crc << 1) ^ 0x1021);
      else
        crc = static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Shared by every printlong call, so a result holds only until the next one.
static char buf[5];

char *printlong(unsigned long val) {
  put_be32(reinterpret_cast<unsigned char *>(buf), static_cast<std::uint32_t>(val));
  buf[4] = 0;
  return buf;
}

unsigned long makelong(char *c) { return get_be32(reinterpret_cast<unsigned char *>(c)); }

void dumpline(unsigned char *buf, int len, int addr) {
  if (len > 16) len = 16;
  std::fprintf(stderr, "%.4x  ", addr);
  for (int i = 0; i < 16; i++) {
    // Missing bytes are padded with blanks so that the text column stays aligned.
    if (i < len)
      std::fprintf(stderr, "%.2x ", buf[i]);
    else
      std::fprintf(stderr, "   ");
  }
  std::fprintf(stderr, "  ");
  for (int i = 0; i < len; i++) {
    if (buf[i] >= 0x20 && buf[i] <= 0x7E)
      std::fprintf(stderr, "%c", buf[i]);
    else
      std::fprintf(stderr, ".");
  }
  std::fprintf(stderr, "\n");
}

void dumpdata(unsigned char *buf, int len) {
  // 20 bytes give lines at 0000 and 0010, the second with 4 bytes; a zero or negative length
  // prints nothing.
  for (int offset = 0; offset < len; offset += 16) {
    int n = len - offset < 16 ? len - offset : 16;
    dumpline(buf + offset, n, offset);
  }
}

static long long (*clock_source)(void) = nullptr;

long long pi_clock_ms(void) {
  if (clock_source) return clock_source();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pi_set_clock(long long (*source_ms)(void)) { clock_source = source_ms; }

time_t pi_now(void) { return static_cast<time_t>(pi_clock_ms() / 1000); }

static void *(*alloc_source)(std::size_t) = nullptr;

void *pi_malloc(std::size_t n) {
  void *p = alloc_source ? alloc_source(n) : std::malloc(n);
  if (!p) errno = ENOMEM;
  return p;
}

// Blocks must suit std::free, since free_ToDo releases pi_malloc's memory with it.
void pi_set_allocator(void *(*source)(std::size_t)) { alloc_source = source; }
