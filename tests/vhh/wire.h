// Byte helpers of the virtual handheld's DLP server: big-endian fields,
// device dates, hex text and a bounded reader of request arguments. Used by
// the server's source files and by tests; free of library calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "vhh/server.h"

namespace vhh::wire {

// A refusal: the call is answered with this handheld error code.
struct Refuse {
  std::uint16_t code;
};

inline void put8(Bytes &b, std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); }
inline void put16(Bytes &b, std::uint32_t v) {
  put8(b, v >> 8);
  put8(b, v);
}
inline void put32(Bytes &b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
inline void put_bytes(Bytes &b, const void *p, std::size_t n) {
  const auto *c = static_cast<const std::uint8_t *>(p);
  b.insert(b.end(), c, c + n);
}
inline void put_text(Bytes &b, const std::string &s) { put_bytes(b, s.data(), s.size()); }

// The 8-byte device date of `t` in local time. A time the runtime cannot
// convert goes out as all zeros rather than stopping the handheld.
inline void put_date(Bytes &b, std::time_t t) {
  struct tm tm {};
  if (!localtime_r(&t, &tm)) {
    b.insert(b.end(), 8, 0);
    return;
  }
  put16(b, static_cast<std::uint32_t>(tm.tm_year + 1900));
  put8(b, tm.tm_mon + 1);
  put8(b, tm.tm_mday);
  put8(b, tm.tm_hour);
  put8(b, tm.tm_min);
  put8(b, tm.tm_sec);
  put8(b, 0);
}

// The broken-down local time of a calendar date and time of day, daylight
// saving left for mktime to find.
inline struct tm tm_of(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return tm;
}

inline std::time_t local_time(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = tm_of(y, mo, d, h, mi, s);
  return mktime(&tm);
}

inline std::time_t get_date(const std::uint8_t *p) {
  return local_time((p[0] << 8) | p[1], p[2], p[3], p[4], p[5], p[6]);
}

// Reads fields off one request argument; running past its end refuses the
// call with "Bad argument size".
class Reader {
 public:
  explicit Reader(const Bytes &b) : b_(b) {}
  std::size_t left() const { return b_.size() - pos_; }
  std::size_t pos() const { return pos_; }
  void need(std::size_t n) const {
    if (left() < n) throw Refuse{kErrArgSize};
  }
  std::uint8_t u8() {
    need(1);
    return b_[pos_++];
  }
  std::uint16_t u16() {
    need(2);
    std::uint16_t v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  std::time_t date() {
    need(8);
    std::time_t t = get_date(&b_[pos_]);
    pos_ += 8;
    return t;
  }
  Bytes bytes(std::size_t n) {
    need(n);
    Bytes out(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
              b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  Bytes rest() { return bytes(left()); }
  // A NUL-terminated text; without its NUL the call is refused.
  std::string cstr() {
    for (std::size_t i = pos_; i < b_.size(); ++i) {
      if (b_[i] == 0) {
        std::string s(reinterpret_cast<const char *>(&b_[pos_]), i - pos_);
        pos_ = i + 1;
        return s;
      }
    }
    throw Refuse{kErrParam};
  }

 private:
  const Bytes &b_;
  std::size_t pos_ = 0;
};

// Each byte as two hex digits, lower case unless `upper`.
inline std::string hex_text(const Bytes &b, bool upper = false) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

// The text of `n` bytes up to the first NUL among them.
inline std::string text_of(const Bytes &b) {
  std::size_t n = 0;
  while (n < b.size() && b[n] != 0) ++n;
  return std::string(reinterpret_cast<const char *>(b.data()), n);
}

// The category-bearing application-info block of the built-in
// applications: "todo" (282 bytes), "memo" (278) or "datebook" (279), with
// the given category names (at most 16, each cut to 15 bytes), IDs 0, 1,
// 2, ... and lastUniqueID the highest ID.
Bytes category_appinfo(const std::string &kind, const std::vector<std::string> &names);

}  // namespace vhh::wire

namespace vhh {
struct Server::Call {
  std::uint8_t fn;
  const Argument *arg;   // the first argument, or null
  const Bytes *message;  // the whole request (the trap call has a framing of its own)
  // The first argument's data; refuses with "Argument missing" without one.
  const Bytes &data() const {
    if (!arg) throw wire::Refuse{kErrArgMissing};
    return arg->data;
  }
};
}  // namespace vhh
