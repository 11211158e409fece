// Small utilities: CRC-16, four-character codes, hex dumps, the clock.
#pragma once
#include <cstddef>
#include <ctime>

// CRC-16 (polynomial 0x1021, initial 0, MSB first, no final XOR) of `count`
// bytes at `ptr`: 0 to 0xFFFF; 0 when `count` is 0 or less. Never fails.
int crc16(unsigned char *ptr, int count);

// The low 32 bits of `val` as four characters (high byte first) in one
// static buffer that the next call overwrites; a zero byte ends the text.
char *printlong(unsigned long val);

// The four-character code of the four bytes at `c` (all four are read, a
// NUL does not stop it). Never fails.
unsigned long makelong(char *c);

// Prints one hex-dump line of `len` bytes (at most 16) labelled `addr` on
// standard error.
void dumpline(unsigned char *buf, int len, int addr);

// Prints `len` bytes at `buf` as hex-dump lines of 16 bytes on standard
// error; nothing when `len` is 0 or less.
void dumpdata(unsigned char *buf, int len);

// The one place the library reads time from: milliseconds of a clock that
// only moves forward (CLOCK_MONOTONIC), so that setting the system's clock
// never cuts a wait short or stretches it. Port read time-outs and PADP's
// message waits are both measured on it. Tests may replace the source
// (NULL restores the system's): a source that jumps ahead ends a wait at
// its next look, without the real wait.
long long pi_clock_ms(void);
void pi_set_clock(long long (*source_ms)(void));
// The same clock in whole seconds.
time_t pi_now(void);

// The library's allocator for socket records and frame buffers: `n` bytes,
// or NULL with errno ENOMEM. Memory from it is released with free().
// Tests may replace the source (NULL restores malloc()) to force failures.
void *pi_malloc(std::size_t n);
void pi_set_allocator(void *(*source)(std::size_t));
