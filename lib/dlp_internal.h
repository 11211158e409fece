// Internals shared by the DLP call modules; not part of the public API.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include "hhproto/dlp.h"

// The staging buffer every call builds its request in and, for most calls,
// gets its response data back in. Each call overwrites it; nothing in it
// survives the next call.
extern unsigned char dlp_buf[DLP_BUF_SIZE];

// Big-endian field access. No bounds are checked: callers index only
// within bytes they know are there.
inline std::uint32_t dlp_get_u32(const unsigned char *p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
         (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
inline unsigned dlp_get_u16(const unsigned char *p) {
  return (unsigned(p[0]) << 8) | unsigned(p[1]);
}
inline void dlp_set_u32(unsigned char *p, std::uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}
inline void dlp_set_u16(unsigned char *p, unsigned v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}

// printf to standard error while dlp_trace is set; otherwise nothing.
void dlp_tracef(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The call line "DLP %d: %s\n" (when tracing).
void dlp_trace_call(int sd, const char *label);

// The message of a negative result for the trace's error line: row -result
// of dlp_errorlist for -21..0, "Unknown error" for any other value.
const char *dlp_strerror(int result);

// Steps 4 and 5 of every call after dlp_exec: traces exactly one result
// line and returns what the call should act on. A negative result is
// traced as an error and returned unchanged; a count below minimum is
// traced as short and gives -128; otherwise "No error" and the count.
// Pass minimum 0 for a call without response data.
int dlp_check_result(int result, int minimum);

// ctime text of t for a trace line (ends with a newline); a time the
// runtime cannot show gives "(unrepresentable time)\n".
const char *dlp_ctime(time_t t);

// dumpdata of len bytes at data when tracing.
void dlp_trace_dump(const unsigned char *data, int len);

// One named flag of a flag set for the trace.
struct dlp_flag_name {
  int bit;
  const char *name;  // begins with a blank
};
// Traces a flag set after its label (the caller prints the label): the name
// of each set flag in table order, " None" when value is 0, then
// " (0x%2.2X)\n" with value.
void dlp_trace_flags(const dlp_flag_name *names, int count, int value);

// The version switch: true when the handheld speaks the newer protocol
// (pi_version above 0x0100 as an unsigned value). An unknown descriptor
// answers all bits set and so selects the newer form.
bool dlp_newer_form(int sd);

// Copies a text of srclen bytes into a char field of dstsize bytes: at most
// dstsize - 1 bytes and always a NUL behind them. Bytes are copied as they
// come (embedded NULs included). Returns the number of bytes copied.
int dlp_copy_text(char *dst, int dstsize, const unsigned char *src, int srclen);

// Bytes a field may take of a response of total bytes when it starts at
// offset: want cut to what was received, never below 0.
inline int dlp_avail(int total, int offset, int want) {
  int left = total - offset;
  if (left < 0) left = 0;
  if (want < 0) want = 0;
  return want < left ? want : left;
}
