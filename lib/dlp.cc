// The DLP client: one request and one response per call. In this order:
// what every call shares (the function codes; the staging buffer, the trace
// and the result check; the version switch; field access and texts; the
// exchange itself; the device date), then the call families: the user
// record; system information, clock and cards; sync control; network-sync
// settings; databases; records; resources; application-info and sort-info
// blocks; preferences; applications; trap calls; features.
#include "hhproto/dlp.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <span>

#include "bytes.h"
#include "dlp_internal.h"
#include "hhproto/socket.h"
#include "hhproto/syspkt.h"
#include "hhproto/utils.h"

// ---------------------------------------------------------------------------
// Function codes, by value

enum {
  kFuncReadUserInfo = 0x10,
  kFuncWriteUserInfo = 0x11,
  kFuncReadSysInfo = 0x12,
  kFuncGetSysDateTime = 0x13,
  kFuncSetSysDateTime = 0x14,
  kFuncReadStorageInfo = 0x15,
  kFuncReadDBList = 0x16,
  kFuncOpenDB = 0x17,
  kFuncCreateDB = 0x18,
  kFuncCloseDB = 0x19,
  kFuncDeleteDB = 0x1A,
  kFuncReadAppBlock = 0x1B,
  kFuncWriteAppBlock = 0x1C,
  kFuncReadSortBlock = 0x1D,
  kFuncWriteSortBlock = 0x1E,
  kFuncReadNextModifiedRec = 0x1F,
  kFuncReadRecord = 0x20,
  kFuncWriteRecord = 0x21,
  kFuncDeleteRecord = 0x22,
  kFuncReadResource = 0x23,
  kFuncWriteResource = 0x24,
  kFuncDeleteResource = 0x25,
  kFuncCleanUpDatabase = 0x26,
  kFuncResetSyncFlags = 0x27,
  kFuncCallApplication = 0x28,
  kFuncResetSystem = 0x29,
  kFuncAddSyncLogEntry = 0x2A,
  kFuncReadOpenDBInfo = 0x2B,
  kFuncMoveCategory = 0x2C,
  kFuncRPC = 0x2D,
  kFuncOpenConduit = 0x2E,
  kFuncEndOfSync = 0x2F,
  kFuncResetDBIndex = 0x30,
  kFuncReadRecordIDList = 0x31,
  kFuncReadNextRecInCategory = 0x32,
  kFuncReadNextModifiedRecInCategory = 0x33,
  kFuncReadAppPreference = 0x34,
  kFuncWriteAppPreference = 0x35,
  kFuncReadNetSyncInfo = 0x36,
  kFuncWriteNetSyncInfo = 0x37,
  kFuncReadFeature = 0x38,
};

// ---------------------------------------------------------------------------
// Buffers, the trace and the result check

int dlp_trace = 0;

// A line a code, 0 down to -21.
// clang-format off
const char *dlp_errorlist[22] = {
    "No error",
    "General System error",
    "Illegal Function",
    "Out of memory",
    "Invalid parameter",
    "Not found",
    "None Open",
    "Already Open",
    "Too many Open",
    "Already Exists",
    "Cannot Open",
    "Record deleted",
    "Record busy",
    "Operation not supported",
    "-Unused-",
    "Read only",
    "Not enough space",
    "Limit exceeded",
    "Sync cancelled",
    "Bad arg wrapper",
    "Argument missing",
    "Bad argument size",
};
// clang-format on

// The staging buffer every call builds its request in and, for most calls,
// gets its response data back in. Each call overwrites it; nothing in it
// survives the next call.
static unsigned char dlp_buf[DLP_BUF_SIZE];

// The wire buffer: the request with its header, then the whole response.
static unsigned char dlp_exec_buf[DLP_BUF_SIZE];

// printf to standard error while dlp_trace is set; otherwise nothing.
[[gnu::format(printf, 1, 2)]] static void dlp_tracef(const char *fmt, ...) {
  if (!dlp_trace) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// The call line "DLP %d: %s\n" (when tracing).
static void dlp_trace_call(int sd, const char *label) { dlp_tracef("DLP %d: %s\n", sd, label); }

const char *dlp_strerror(int result) {
  if (result <= 0 && result > -static_cast<int>(std::size(dlp_errorlist))) return dlp_errorlist[-result];
  return "Unknown error";
}

// The result half of every call, after its dlp_exec: traces exactly one
// result line and returns what the call should act on. A negative result
// is traced as an error and returned unchanged; a count below minimum is
// traced as short and gives dlpErrUnknown; otherwise "No error" and the
// count. Pass minimum 0 for a call without response data.
static int dlp_check_result(int result, int minimum) {
  if (result < 0) {
    dlp_tracef("Result: Error: %s (%d)\n", dlp_strerror(result), result);
    return result;
  }
  if (result < minimum) {
    dlp_tracef("Result: Read %d bytes, expected at least %d\n", result, minimum);
    return dlpErrUnknown;
  }
  dlp_tracef("Result: No error, %d bytes\n", result);
  return result;
}

// A request that cannot be sent: traced as a failed call, nothing sent.
// Returns -1 with errno err.
static int dlp_refuse(int err) {
  int r = dlp_check_result(-1, 0);
  errno = err;
  return r;
}

const char *dlp_ctime(time_t t) {
  // Laid out as ctime does, but never a NULL or an overrun for a year of
  // many digits.
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  static char text[80];
  struct tm tm;
  if (!localtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
    return "(unrepresentable time)\n";
  std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", days + 3 * tm.tm_wday,
                months + 3 * tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(tm.tm_year) + 1900);
  return text;
}

// dumpdata of len bytes at data when tracing.
static void dlp_trace_dump(const unsigned char *data, int len) {
  if (dlp_trace && len > 0) dumpdata(const_cast<unsigned char *>(data), len);
}

// Four-character code as trace text (printlong's buffer: one use per line).
static const char *dlp_code(unsigned long code) { return printlong(code & 0xFFFFFFFFul); }

// One named flag of a flag set for the trace.
struct dlp_flag_name {
  int bit;
  const char *name;  // begins with a blank
};

// Traces the name of each set flag in table order, or " None" when value
// is 0, for a trace line that goes on behind them.
static void dlp_trace_names(std::span<const dlp_flag_name> names, int value) {
  if (!dlp_trace) return;
  for (const dlp_flag_name &f : names)
    if (value & f.bit) std::fputs(f.name, stderr);
  if (value == 0) std::fputs(" None", stderr);
}

// Traces a flag set after its label (the caller prints the label): the
// names as dlp_trace_names does, then " (0x%2.2X)\n" with value.
static void dlp_trace_flags(std::span<const dlp_flag_name> names, int value) {
  if (!dlp_trace) return;
  dlp_trace_names(names, value);
  std::fprintf(stderr, " (0x%2.2X)\n", static_cast<unsigned>(value));
}

// ---------------------------------------------------------------------------
// The version switch

// How the switch reads the version of an unknown descriptor, which
// pi_version answers with all bits set. Compared unsigned, that is above
// 1.0 and selects the newer form (whose exchange then fails); compared
// signed, it is -1 and selects the version-1.0 form. On a socket the two
// agree, its version being a 16-bit word. dlp_CallApplication compares
// signed, so that an unknown descriptor gets its version-1.0 trace and
// limits (as dlp.h says); every other call compares unsigned.
enum dlp_version_compare { dlp_compare_unsigned, dlp_compare_signed };

// True when the handheld speaks the newer protocol: pi_version above
// 0x0100, compared as how says.
static bool dlp_newer_form(int sd, dlp_version_compare how = dlp_compare_unsigned) {
  unsigned int v = pi_version(sd);
  if (how == dlp_compare_signed) return static_cast<int>(v) > 0x0100;
  return v > 0x0100u;
}

// ---------------------------------------------------------------------------
// Fields of requests and responses

// Big-endian fields are read and written with lib/bytes.h; the callers
// index only within bytes they know are there.

// Bytes a field may take of a response of total bytes when it starts at
// offset: want cut to what was received, never below 0.
static int dlp_avail(int total, int offset, int want) {
  int left = total - offset;
  if (left < 0) left = 0;
  if (want < 0) want = 0;
  return want < left ? want : left;
}

// Copies a text of srclen bytes into a char field of dstsize bytes: at most
// dstsize - 1 bytes and always a NUL behind them. Bytes are copied as they
// come (embedded NULs included). Returns the number of bytes copied.
static int dlp_copy_text(char *dst, int dstsize, const unsigned char *src, int srclen) {
  if (dstsize <= 0) return 0;
  int n = srclen < 0 ? 0 : srclen;
  if (n > dstsize - 1) n = dstsize - 1;
  if (n > 0) std::memcpy(dst, src, static_cast<std::size_t>(n));
  dst[n] = '\0';
  return n;
}

// Length of a caller's text, looked for no further than its field.
static int dlp_textlen(const char *text, int fieldsize) {
  return static_cast<int>(strnlen(text, static_cast<std::size_t>(fieldsize) - 1));
}

// ---------------------------------------------------------------------------
// The exchange

int dlp_exec(int sd, int cmd, int arg, unsigned char *msg, int msglen, unsigned char *result, int maxlen) {
  unsigned char *b = dlp_exec_buf;
  int len;

  b[0] = static_cast<unsigned char>(cmd);
  if (msg && (arg & 0xFF) && msglen) {
    if (msglen < 0 || msglen > DLP_MAX_ARGUMENT) {
      errno = EMSGSIZE;
      return -1;
    }
    std::memcpy(b + DLP_REQUEST_HEADER, msg, static_cast<std::size_t>(msglen));
    b[1] = 1;
    b[2] = static_cast<unsigned char>(arg | 0x80);
    b[3] = 0;
    put_be16(b + 4, static_cast<unsigned>(msglen));
    len = msglen + DLP_REQUEST_HEADER;
  } else {
    b[1] = 0;
    len = 2;
  }

  if (pi_write(sd, b, len) < len) {
    errno = dlpErrnoExchange;
    return -1;
  }

  int n = pi_read(sd, b, DLP_BUF_SIZE);
  if (n < 4) {
    errno = dlpErrnoExchange;
    return -1;
  }
  if (n > DLP_BUF_SIZE) n = DLP_BUF_SIZE;

  unsigned err = get_be16(b + 2);
  if (err) {
    errno = dlpErrnoExchange;
    return -static_cast<int>(err);
  }
  if (b[0] != static_cast<unsigned char>(cmd | 0x80)) {
    errno = dlpErrnoOther;
    return -1;
  }
  if (b[1] == 0 || !result) return 0;

  // The first argument's form; its header may itself be cut short.
  unsigned long long declared;
  int data;
  if (n < 5) return 0;
  unsigned char id = b[4];
  if ((id & 0xC0) == 0xC0) {
    if (n < 10) return 0;
    declared = get_be32(b + 6);
    data = 10;
  } else if (id & 0x80) {
    if (n < 8) return 0;
    declared = get_be16(b + 6);
    data = 8;
  } else {
    if (n < 6) return 0;
    declared = b[5];
    data = 6;
  }

  long long count = static_cast<long long>(declared);
  if (count > maxlen) count = maxlen;
  if (count > n - data) count = n - data;
  if (count < 0) count = 0;
  if (count) std::memcpy(result, b + data, static_cast<std::size_t>(count));
  return static_cast<int>(count);
}

// One exchange of a call without response data: function cmd, argument id
// arg with len bytes at msg. Returns 0 or the negative result, traced.
static int dlp_call(int sd, int cmd, int arg, unsigned char *msg, int len) {
  int r = dlp_exec(sd, cmd, arg, msg, len, nullptr, 0);
  r = dlp_check_result(r, 0);
  return r < 0 ? r : 0;
}

// dlp_call with the request of len bytes staged in dlp_buf.
static int dlp_staged_call(int sd, int cmd, int len) { return dlp_call(sd, cmd, 0x20, dlp_buf, len); }

// ---------------------------------------------------------------------------
// Device dates

time_t dlp_ptohdate(unsigned char *data) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_sec = data[6];
  tm.tm_min = data[5];
  tm.tm_hour = data[4];
  tm.tm_mday = data[3];
  tm.tm_mon = data[2] - 1;
  tm.tm_year = static_cast<int>(get_be16(data)) - 1900;
  tm.tm_wday = 0;
  tm.tm_yday = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

void dlp_htopdate(time_t time, unsigned char *data) {
  struct tm tm;
  if (!localtime_r(&time, &tm)) {
    std::memset(data, 0, 8);
    return;
  }
  // Unsigned, so a year near the end of int's range wraps instead of
  // overflowing; the field keeps the year's low 16 bits.
  put_be16(data, static_cast<unsigned>(tm.tm_year) + 1900u);
  data[2] = static_cast<unsigned char>(tm.tm_mon + 1);
  data[3] = static_cast<unsigned char>(tm.tm_mday);
  data[4] = static_cast<unsigned char>(tm.tm_hour);
  data[5] = static_cast<unsigned char>(tm.tm_min);
  data[6] = static_cast<unsigned char>(tm.tm_sec);
  data[7] = 0;
}

// ---------------------------------------------------------------------------
// User record

int dlp_ReadUserInfo(int sd, PilotUser *User) {
  dlp_trace_call(sd, "ReadUserInfo");
  int r = dlp_exec(sd, kFuncReadUserInfo, 0, nullptr, 0, dlp_buf, DLP_BUF_SIZE);
  r = dlp_check_result(r, 30);
  if (r < 0) return r;

  const unsigned char *b = dlp_buf;
  User->userID = get_be32(b);
  User->viewerID = get_be32(b + 4);
  User->lastSyncPC = get_be32(b + 8);
  User->succSyncDate = dlp_ptohdate(dlp_buf + 12);
  User->lastSyncDate = dlp_ptohdate(dlp_buf + 20);
  int namelen = b[28];
  int passlen = b[29];
  dlp_copy_text(User->username, sizeof User->username, b + 30, dlp_avail(r, 30, namelen));
  // The password follows the name where the handheld's length places it.
  int pass = dlp_avail(r, 30 + namelen, passlen);
  if (pass > static_cast<int>(sizeof User->password)) pass = sizeof User->password;
  if (pass) std::memcpy(User->password, b + 30 + namelen, static_cast<std::size_t>(pass));
  User->passwordLen = pass;

  dlp_tracef("  Read: UID: 0x%8.8lX, VID: 0x%8.8lX, PCID: 0x%8.8lX\n",
             static_cast<unsigned long>(User->userID), static_cast<unsigned long>(User->viewerID),
             static_cast<unsigned long>(User->lastSyncPC));
  dlp_tracef("        Last sync date: %s", dlp_ctime(User->lastSyncDate));
  dlp_tracef("        Successful sync date: %s", dlp_ctime(User->succSyncDate));
  dlp_tracef("        User name '%s'", User->username);
  if (User->passwordLen)
    dlp_tracef(", Password of %d bytes:\n", User->passwordLen);
  else
    dlp_tracef(", No password\n");
  return r;
}

int dlp_WriteUserInfo(int sd, PilotUser *User) {
  unsigned char *b = dlp_buf;
  int namelen = dlp_textlen(User->username, sizeof User->username);
  put_be32(b, User->userID);
  put_be32(b + 4, User->viewerID);
  put_be32(b + 8, User->lastSyncPC);
  dlp_htopdate(User->lastSyncDate, b + 12);
  b[20] = 0xFF;
  b[21] = static_cast<unsigned char>(namelen + 1);
  std::memcpy(b + 22, User->username, static_cast<std::size_t>(namelen));
  b[22 + namelen] = 0;

  dlp_trace_call(sd, "WriteUserInfo");
  dlp_tracef(" Wrote: UID: 0x%8.8lX, VID: 0x%8.8lX, PCID: 0x%8.8lX\n",
             static_cast<unsigned long>(User->userID), static_cast<unsigned long>(User->viewerID),
             static_cast<unsigned long>(User->lastSyncPC));
  dlp_tracef("        Last sync date: %s", dlp_ctime(User->lastSyncDate));
  dlp_tracef("        Successful sync date: %s", dlp_ctime(User->succSyncDate));
  dlp_tracef("        User name '%.*s'\n", namelen, User->username);

  return dlp_call(sd, kFuncWriteUserInfo, 0x20, b, 23 + namelen);
}

int dlp_ResetLastSyncPC(int sd) {
  PilotUser User;
  int r = dlp_ReadUserInfo(sd, &User);
  if (r < 0) return r;
  User.lastSyncPC = 0;
  return dlp_WriteUserInfo(sd, &User);
}

// ---------------------------------------------------------------------------
// System information, clock, cards

int dlp_ReadSysInfo(int sd, SysInfo *s) {
  dlp_trace_call(sd, "ReadSysInfo");
  int r = dlp_exec(sd, kFuncReadSysInfo, 0, nullptr, 0, dlp_buf, 256);
  r = dlp_check_result(r, 10);
  if (r < 0) return r;

  const unsigned char *b = dlp_buf;
  s->ROMVersion = get_be32(b);
  s->localizationID = get_be32(b + 4);
  // namelength tells how much of name holds text, so it counts what was
  // kept, not a length that overruns the field or the response.
  s->namelength = dlp_copy_text(s->name, sizeof s->name, b + 10, dlp_avail(r, 10, b[9]));

  dlp_tracef("  Read: ROM Version: 0x%8.8lX, Localization ID: 0x%8.8lX\n",
             static_cast<unsigned long>(s->ROMVersion), static_cast<unsigned long>(s->localizationID));
  dlp_tracef("        Name '%s'\n", s->name);
  return r;
}

int dlp_GetSysDateTime(int sd, time_t *t) {
  unsigned char date[8];
  dlp_trace_call(sd, "GetSysDateTime");
  int r = dlp_exec(sd, kFuncGetSysDateTime, 0, nullptr, 0, date, 8);
  r = dlp_check_result(r, 8);
  if (r < 0) return r;
  *t = dlp_ptohdate(date);
  dlp_tracef("   Read: Time: %s", dlp_ctime(*t));
  return r;
}

int dlp_SetSysDateTime(int sd, time_t time) {
  unsigned char date[8];
  dlp_htopdate(time, date);
  dlp_trace_call(sd, "SetSysDateTime");
  dlp_tracef("  Wrote: Time: %s", dlp_ctime(time));
  return dlp_call(sd, kFuncSetSysDateTime, 0x20, date, 8);
}

int dlp_ReadStorageInfo(int sd, int cardno, CardInfo *c) {
  dlp_buf[0] = static_cast<unsigned char>(cardno);
  dlp_buf[1] = 0;
  dlp_trace_call(sd, "ReadStorageInfo");
  dlp_tracef(" Wrote: Cardno: %d\n", cardno);
  int r = dlp_exec(sd, kFuncReadStorageInfo, 0x20, dlp_buf, 2, dlp_buf, 282);
  c->more = 0;
  r = dlp_check_result(r, 30);
  if (r < 0) return r;

  const unsigned char *b = dlp_buf;
  c->more = (b[1] != 0 || b[3] > 1) ? 1 : 0;
  c->cardno = b[5];
  c->version = static_cast<int>(get_be16(b + 6));
  c->creation = dlp_ptohdate(dlp_buf + 8);
  c->ROMsize = get_be32(b + 16);
  c->RAMsize = get_be32(b + 20);
  c->RAMfree = get_be32(b + 24);
  int namelen = b[28];
  int manuflen = b[29];
  dlp_copy_text(c->name, sizeof c->name, b + 30, dlp_avail(r, 30, namelen));
  dlp_copy_text(c->manuf, sizeof c->manuf, b + 30 + namelen, dlp_avail(r, 30 + namelen, manuflen));

  dlp_tracef("  Read: Cardno: %d, Card Version: %d, Creation time: %s", c->cardno, c->version,
             dlp_ctime(c->creation));
  dlp_tracef("        Total ROM: %lu, Total RAM: %lu, Free RAM: %lu\n",
             static_cast<unsigned long>(c->ROMsize), static_cast<unsigned long>(c->RAMsize),
             static_cast<unsigned long>(c->RAMfree));
  dlp_tracef("        Card name: '%s'\n", c->name);
  dlp_tracef("        Manufacturer name: '%s'\n", c->manuf);
  dlp_tracef("        More: %s\n", c->more ? "Yes" : "No");
  return r;
}

// ---------------------------------------------------------------------------
// Sync control

// A call of function cmd with no argument and no response data.
static int dlp_bare_call(int sd, int cmd, const char *label) {
  dlp_trace_call(sd, label);
  return dlp_call(sd, cmd, 0, nullptr, 0);
}

int dlp_ResetSystem(int sd) { return dlp_bare_call(sd, kFuncResetSystem, "ResetSystem"); }

int dlp_OpenConduit(int sd) { return dlp_bare_call(sd, kFuncOpenConduit, "OpenConduit"); }

int dlp_AddSyncLogEntry(int sd, char *entry) {
  std::size_t full = std::strlen(entry);
  // A text over the request limit is refused by dlp_exec; keep its length
  // in range of an int so that the refusal, not a wrap, decides.
  int len = full > static_cast<std::size_t>(DLP_MAX_ARGUMENT) ? DLP_MAX_ARGUMENT + 1 : static_cast<int>(full);
  dlp_trace_call(sd, "AddSyncLogEntry");
  dlp_tracef(" Wrote: Entry:\n");
  dlp_trace_dump(reinterpret_cast<unsigned char *>(entry), len);
  return dlp_call(sd, kFuncAddSyncLogEntry, 0x20, reinterpret_cast<unsigned char *>(entry), len);
}

int dlp_EndOfSync(int sd, int status) {
  unsigned char arg[2];
  put_be16(arg, static_cast<unsigned>(status));
  dlp_trace_call(sd, "EndOfSync");
  int r = dlp_call(sd, kFuncEndOfSync, 0x20, arg, 2);
  if (r < 0) return r;
  // Marked ended only now, so a failed End-of-Sync is sent again at close.
  if (struct pi_socket *ps = find_pi_socket(sd)) ps->connected |= 2;
  return 0;
}

int dlp_AbortSync(int sd) {
  dlp_tracef("DLP %d: AbortSync\nResult: Whatever\n", sd);
  if (struct pi_socket *ps = find_pi_socket(sd)) ps->connected |= 2;
  return pi_close(sd);
}

// ---------------------------------------------------------------------------
// Network-sync settings

int dlp_ReadNetSyncInfo(int sd, NetSyncInfo *i) {
  if (!dlp_newer_form(sd)) return dlpErrNotInV1;
  dlp_trace_call(sd, "ReadNetSyncInfo");
  int r = dlp_exec(sd, kFuncReadNetSyncInfo, 0, nullptr, 0, dlp_buf, DLP_BUF_SIZE);
  r = dlp_check_result(r, 24);
  if (r < 0) return r;

  const unsigned char *b = dlp_buf;
  int namelen = static_cast<int>(get_be16(b + 18));
  int addrlen = static_cast<int>(get_be16(b + 20));
  int masklen = static_cast<int>(get_be16(b + 22));
  int at = 24;
  i->active = b[0];
  // The handheld's lengths count each text's NUL; a text without one, or
  // longer than its field, is cut and terminated all the same.
  dlp_copy_text(i->PCName, sizeof i->PCName, b + at, dlp_avail(r, at, namelen));
  at += namelen;
  dlp_copy_text(i->PCAddr, sizeof i->PCAddr, b + dlp_avail(r, 0, at), dlp_avail(r, at, addrlen));
  at += addrlen;
  dlp_copy_text(i->PCMask, sizeof i->PCMask, b + dlp_avail(r, 0, at), dlp_avail(r, at, masklen));

  dlp_tracef("  Read: Active: %d\n", b[0]);
  dlp_tracef("        PC hostname: '%s', address '%s', mask '%s'\n", i->PCName, i->PCAddr, i->PCMask);
  return r;
}

int dlp_WriteNetSyncInfo(int sd, NetSyncInfo *i) {
  if (!dlp_newer_form(sd)) return dlpErrNotInV1;
  unsigned char *b = dlp_buf;
  int namelen = dlp_textlen(i->PCName, sizeof i->PCName);
  int addrlen = dlp_textlen(i->PCAddr, sizeof i->PCAddr);
  int masklen = dlp_textlen(i->PCMask, sizeof i->PCMask);
  std::memset(b, 0, 24);
  b[0] = 0xF0;
  b[1] = static_cast<unsigned char>(i->active);
  put_be16(b + 18, static_cast<unsigned>(namelen) + 1);
  put_be16(b + 20, static_cast<unsigned>(addrlen) + 1);
  put_be16(b + 22, static_cast<unsigned>(masklen) + 1);
  int at = 24;
  std::memcpy(b + at, i->PCName, static_cast<std::size_t>(namelen));
  b[at + namelen] = 0;
  at += namelen + 1;
  std::memcpy(b + at, i->PCAddr, static_cast<std::size_t>(addrlen));
  b[at + addrlen] = 0;
  at += addrlen + 1;
  std::memcpy(b + at, i->PCMask, static_cast<std::size_t>(masklen));
  b[at + masklen] = 0;
  at += masklen + 1;

  dlp_trace_call(sd, "WriteNetSyncInfo");
  dlp_tracef("  Wrote: Active: %d\n", b[1]);
  dlp_tracef("        PC hostname: '%.*s', address '%.*s', mask '%.*s'\n", namelen, i->PCName, addrlen,
             i->PCAddr, masklen, i->PCMask);
  int r = dlp_exec(sd, kFuncWriteNetSyncInfo, 0x20, b, at, dlp_buf, DLP_BUF_SIZE);
  return dlp_check_result(r, 0);
}

// ---------------------------------------------------------------------------
// Databases

// Heads of the responses, in bytes.
enum {
  kDBInfoHead = 48,
  kDBInfoMax = 80,
  kRecordHead = 10,
  kResourceHead = 10,
  kBlockHead = 2,
  kPrefHead = 6,
};

// Most data one request can carry behind each call's own fields (records:
// DLP_MAX_RECORD_DATA).
enum {
  kMaxResourceData = DLP_MAX_ARGUMENT - 10,  // 65,519
  kMaxBlockData = DLP_MAX_ARGUMENT - 4,      // 65,525
  kMaxPrefData = DLP_MAX_ARGUMENT - 12,      // 65,517
};

static const char kSystemPreferences[] = "System Preferences";

static const dlp_flag_name kDBFlagNames[] = {
    {dlpDBFlagResource, " Resource"},
    {dlpDBFlagReadOnly, " ReadOnly"},
    {dlpDBFlagAppInfoDirty, " AppInfoDirty"},
    {dlpDBFlagBackup, " Backup"},
    {dlpDBFlagReset, " Reset"},
    {dlpDBFlagNewer, " Newer"},
    {dlpDBFlagOpen, " Open"},
};
static const dlp_flag_name kOpenFlagNames[] = {
    {dlpOpenRead, " Read"},
    {dlpOpenWrite, " Write"},
    {dlpOpenExclusive, " Exclusive"},
    {dlpOpenSecret, " Secret"},
};
static const dlp_flag_name kListFlagNames[] = {
    {dlpDBListROM, " ROM"},
    {dlpDBListRAM, " RAM"},
};
static const dlp_flag_name kRecordFlagNames[] = {
    {dlpRecAttrDeleted, " Deleted"}, {dlpRecAttrDirty, " Dirty"},      {dlpRecAttrBusy, " Busy"},
    {dlpRecAttrSecret, " Secret"},   {dlpRecAttrArchived, " Archive"},
};

// A call whose request is the handle alone.
static int dlp_handle_call(int sd, int cmd, const char *label, int handle) {
  dlp_trace_call(sd, label);
  dlp_tracef(" Wrote: Handle: %d\n", handle);
  dlp_buf[0] = static_cast<unsigned char>(handle);
  return dlp_staged_call(sd, cmd, 1);
}

// Sends the len bytes staged in dlp_buf as a call whose answer is a
// database handle, and hands the handle to *dbhandle.
static int dlp_handle_reply(int sd, int cmd, int len, int *dbhandle) {
  int r = dlp_check_result(dlp_exec(sd, cmd, 0x20, dlp_buf, len, dlp_buf, 1), 1);
  if (r < 0) return r;
  if (dbhandle) *dbhandle = dlp_buf[0];
  dlp_tracef("  Read: Handle: %d\n", dlp_buf[0]);
  return r;
}

// Stages name with its NUL at offset at of dlp_buf (behind the card and
// a second byte the caller has put there). Returns the request length, or
// -1 when the name does not fit.
static int dlp_stage_name(int at, const char *name) {
  std::size_t len = strnlen(name, static_cast<std::size_t>(DLP_MAX_ARGUMENT) + 1);
  if (static_cast<std::size_t>(at) + len + 1 > static_cast<std::size_t>(DLP_MAX_ARGUMENT)) return -1;
  std::memcpy(dlp_buf + at, name, len + 1);
  return at + static_cast<int>(len) + 1;
}

int dlp_ReadDBList(int sd, int cardno, int flags, int start, DBInfo *info) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadDBList");
  dlp_tracef(" Wrote: Cardno: %d, Start: %d, Flags:", cardno, start);
  dlp_trace_flags(kListFlagNames, flags);

  b[0] = static_cast<unsigned char>(flags);
  b[1] = static_cast<unsigned char>(cardno);
  put_be16(b + 2, static_cast<unsigned>(start));
  int r = dlp_exec(sd, kFuncReadDBList, 0x20, b, 4, b, kDBInfoMax);
  info->more = 0;
  r = dlp_check_result(r, kDBInfoHead);
  if (r < 0) return r;

  info->more = b[2];
  info->miscflags = dlp_newer_form(sd) ? b[5] : 0;
  info->flags = get_be16(b + 6);
  info->type = get_be32(b + 8);
  info->creator = get_be32(b + 12);
  info->version = get_be16(b + 16);
  info->modnum = get_be32(b + 18);
  info->crdate = dlp_ptohdate(b + 22);
  info->moddate = dlp_ptohdate(b + 30);
  info->backupdate = dlp_ptohdate(b + 38);
  info->index = get_be16(b + 46);
  // The name ends at its NUL, at 32 characters or at the last byte received.
  int avail = dlp_avail(r, kDBInfoHead, 32);
  int len = 0;
  while (len < avail && b[kDBInfoHead + len]) len++;
  std::memcpy(info->name, b + kDBInfoHead, static_cast<std::size_t>(len));
  info->name[len] = '\0';
  info->name[32] = '\0';

  dlp_tracef("  Read: Name: '%s', Version: %d, More: %s\n", info->name, static_cast<int>(info->version),
             info->more ? "Yes" : "No");
  dlp_tracef("        Creator: '%s'", dlp_code(info->creator));
  dlp_tracef(", Type: '%s', Flags:", dlp_code(info->type));
  dlp_trace_flags(kDBFlagNames, static_cast<int>(info->flags));
  // The modification number prints as the signed 32-bit value it is.
  dlp_tracef("        Modnum: %ld, Index: %d, Creation date: %s",
             static_cast<long>(static_cast<std::int32_t>(info->modnum)), static_cast<int>(info->index),
             dlp_ctime(info->crdate));
  dlp_tracef("        Modification date: %s", dlp_ctime(info->moddate));
  dlp_tracef("        Backup date: %s", dlp_ctime(info->backupdate));
  return r;
}

static bool dlp_matches(const DBInfo *info, const char *dbname, unsigned long type, unsigned long creator) {
  if (dbname && std::strcmp(dbname, info->name) != 0) return false;
  if (type && (type & 0xFFFFFFFFul) != info->type) return false;
  if (creator && (creator & 0xFFFFFFFFul) != info->creator) return false;
  return true;
}

// Walks one list from position i; 0 with the entry in info on a match.
// A position that does not advance (a peer that answers with an index
// below the one asked for) or that leaves the 16-bit range ends the walk
// as a failed read would (more cleared too), so the walk always ends.
static int dlp_walk_list(int sd, int cardno, int list, int i, const char *dbname, unsigned long type,
                         unsigned long creator, DBInfo *info) {
  for (;;) {
    if (dlp_ReadDBList(sd, cardno, list, i, info) <= 0) return -1;
    if (dlp_matches(info, dbname, type, creator)) return 0;
    int next = static_cast<int>(info->index) + 1;
    if (next <= i || next > 0xFFFF) {
      info->more = 0;
      return -1;
    }
    i = next;
  }
}

int dlp_FindDBInfo(int sd, int cardno, int start, const char *dbname, unsigned long type,
                   unsigned long creator, DBInfo *info) {
  int rom_start = 0;
  if (start <= 0xFFF) {
    if (dlp_walk_list(sd, cardno, dlpDBListRAM, start, dbname, type, creator, info) == 0) return 0;
  } else {
    rom_start = start & 0xFFF;
  }
  if (dlp_walk_list(sd, cardno, dlpDBListROM, rom_start, dbname, type, creator, info) == 0) {
    info->index |= 0x1000;
    return 0;
  }
  return -1;
}

int dlp_OpenDB(int sd, int cardno, int mode, const char *name, int *dbhandle) {
  dlp_trace_call(sd, "OpenDB");
  if (!name) return dlp_refuse(EINVAL);
  dlp_tracef(" Wrote: Cardno: %d, Name: '%s', Mode:", cardno, name);
  dlp_trace_flags(kOpenFlagNames, mode);

  dlp_buf[0] = static_cast<unsigned char>(cardno);
  dlp_buf[1] = static_cast<unsigned char>(mode);
  int len = dlp_stage_name(2, name);
  if (len < 0) return dlp_refuse(EMSGSIZE);
  return dlp_handle_reply(sd, kFuncOpenDB, len, dbhandle);
}

int dlp_CreateDB(int sd, long creator, long type, int cardno, int flags, int version, const char *name,
                 int *dbhandle) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "CreateDB");
  if (!name) return dlp_refuse(EINVAL);
  dlp_tracef(" Wrote: Card: %d, version: %d, name '%s'\n", cardno, version, name);
  dlp_tracef("        DB Flags:");
  dlp_trace_names(kDBFlagNames, flags);
  dlp_tracef(" (0x%2.2X), Creator: '%s'", static_cast<unsigned>(flags),
             dlp_code(static_cast<unsigned long>(creator)));
  dlp_tracef(", Type: '%s'\n", dlp_code(static_cast<unsigned long>(type)));

  put_be32(b, static_cast<std::uint32_t>(creator));
  put_be32(b + 4, static_cast<std::uint32_t>(type));
  b[8] = static_cast<unsigned char>(cardno);
  b[9] = 0;
  put_be16(b + 10, static_cast<unsigned>(flags));
  put_be16(b + 12, static_cast<unsigned>(version));
  int len = dlp_stage_name(14, name);
  if (len < 0) return dlp_refuse(EMSGSIZE);
  return dlp_handle_reply(sd, kFuncCreateDB, len, dbhandle);
}

int dlp_CloseDB(int sd, int dbhandle) { return dlp_handle_call(sd, kFuncCloseDB, "CloseDB", dbhandle); }

int dlp_CloseDB_All(int sd) {
  dlp_trace_call(sd, "CloseDB_all");
  // Argument id 0x21 without data: the request goes out without argument.
  return dlp_call(sd, kFuncCloseDB, 0x21, nullptr, 0);
}

int dlp_DeleteDB(int sd, int card, const char *name) {
  dlp_trace_call(sd, "DeleteDB");
  if (!name) return dlp_refuse(EINVAL);
  dlp_tracef(" Wrote: Cardno: %d, Name: '%s'\n", card, name);
  dlp_buf[0] = static_cast<unsigned char>(card);
  dlp_buf[1] = 0;
  int len = dlp_stage_name(2, name);
  if (len < 0) return dlp_refuse(EMSGSIZE);
  return dlp_staged_call(sd, kFuncDeleteDB, len);
}

int dlp_ReadOpenDBInfo(int sd, int dbhandle, int *records) {
  dlp_trace_call(sd, "ReadOpenDBInfo");
  dlp_tracef(" Wrote: Handle: %d\n", dbhandle);
  dlp_buf[0] = static_cast<unsigned char>(dbhandle);
  int r = dlp_exec(sd, kFuncReadOpenDBInfo, 0x20, dlp_buf, 1, dlp_buf, 2);
  r = dlp_check_result(r, 2);
  if (r < 0) return r;
  int count = static_cast<int>(get_be16(dlp_buf));
  if (records) *records = count;
  dlp_tracef("  Read: %d records\n", count);
  return r;
}

int dlp_MoveCategory(int sd, int handle, int fromcat, int tocat) {
  dlp_trace_call(sd, "MoveCategory");
  dlp_tracef(" Wrote: Handle: %d, From: %d, To: %d\n", handle, fromcat, tocat);
  dlp_buf[0] = static_cast<unsigned char>(handle);
  dlp_buf[1] = static_cast<unsigned char>(fromcat);
  dlp_buf[2] = static_cast<unsigned char>(tocat);
  dlp_buf[3] = 0;
  return dlp_staged_call(sd, kFuncMoveCategory, 4);
}

int dlp_ResetDBIndex(int sd, int dbhandle) {
  return dlp_handle_call(sd, kFuncResetDBIndex, "ResetDBIndex", dbhandle);
}

int dlp_CleanUpDatabase(int sd, int fHandle) {
  return dlp_handle_call(sd, kFuncCleanUpDatabase, "CleanUpDatabase", fHandle);
}

int dlp_ResetSyncFlags(int sd, int fHandle) {
  return dlp_handle_call(sd, kFuncResetSyncFlags, "ResetSyncFlags", fHandle);
}

// ---------------------------------------------------------------------------
// Records

// The end of a record or resource read request at p: offset 0, then the
// most to send: all of the data, or none when there is no buffer for it.
static void dlp_stage_read_span(unsigned char *p, const void *buffer) {
  put_be16(p, 0);
  put_be16(p + 2, buffer ? 0xFFFFu : 0u);
}

// Stages the request of a record or resource read by index in dlp_buf:
// the handle, a zero, the index, then the span. Returns its length.
static int dlp_stage_index_read(int fHandle, int index, const void *buffer) {
  dlp_buf[0] = static_cast<unsigned char>(fHandle);
  dlp_buf[1] = 0;
  put_be16(dlp_buf + 2, static_cast<unsigned>(index));
  dlp_stage_read_span(dlp_buf + 4, buffer);
  return 8;
}

// Where a record read delivers what came; any of them may be NULL.
struct dlp_record_out {
  void *buffer;  // the data
  recordid_t *id;
  int *index;
  int *size;
  int *attr;
  int *category;
};

// Exchange of a record read whose request of len bytes is staged in dlp_buf,
// then the result line and, on success, the read trace; the data and the
// head's fields then go where out says. Returns the data length, or the
// negative result with nothing delivered.
static int dlp_read_record(int sd, int cmd, int arg, int len, const dlp_record_out &out) {
  int r = dlp_exec(sd, cmd, arg, dlp_buf, len, dlp_buf, DLP_BUF_SIZE);
  r = dlp_check_result(r, kRecordHead);
  if (r < 0) return r;
  const unsigned char *b = dlp_buf;
  recordid_t id = get_be32(b);
  int index = static_cast<int>(get_be16(b + 4));
  int size = static_cast<int>(get_be16(b + 6));
  int attr = b[8];
  int category = b[9];
  int datalen = r - kRecordHead;
  dlp_tracef("  Read: ID: 0x%8.8lX, Index: %d, Category: %d\n        Flags:", static_cast<unsigned long>(id),
             index, category);
  dlp_trace_names(kRecordFlagNames, attr);
  dlp_tracef(" (0x%2.2X), and %d bytes:\n", static_cast<unsigned>(attr), datalen);
  dlp_trace_dump(b + kRecordHead, datalen);
  if (out.buffer && datalen > 0) std::memcpy(out.buffer, b + kRecordHead, static_cast<std::size_t>(datalen));
  if (out.id) *out.id = id;
  if (out.index) *out.index = index;
  if (out.size) *out.size = size;
  if (out.attr) *out.attr = attr;
  if (out.category) *out.category = category;
  return datalen;
}

int dlp_ReadRecordByIndex(int sd, int fHandle, int index, void *buffer, recordid_t *id, int *size, int *attr,
                          int *category) {
  dlp_trace_call(sd, "ReadRecordByIndex");
  dlp_tracef(" Wrote: Handle: %d, Index: %d\n", fHandle, index);
  int len = dlp_stage_index_read(fHandle, index, buffer);
  return dlp_read_record(sd, kFuncReadRecord, 0x21, len, {buffer, id, nullptr, size, attr, category});
}

int dlp_ReadRecordById(int sd, int fHandle, recordid_t id, void *buffer, int *index, int *size, int *attr,
                       int *category) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadRecordById");
  dlp_tracef(" Wrote: Handle: %d, Record ID: 0x%8.8lX\n", fHandle, static_cast<unsigned long>(id));
  b[0] = static_cast<unsigned char>(fHandle);
  b[1] = 0;
  put_be32(b + 2, id);
  dlp_stage_read_span(b + 6, buffer);
  return dlp_read_record(sd, kFuncReadRecord, 0x20, 10, {buffer, nullptr, index, size, attr, category});
}

int dlp_ReadNextModifiedRec(int sd, int fHandle, void *buffer, recordid_t *id, int *index, int *size,
                            int *attr, int *category) {
  dlp_trace_call(sd, "ReadNextModifiedRec");
  dlp_tracef(" Wrote: Handle: %d\n", fHandle);
  dlp_buf[0] = static_cast<unsigned char>(fHandle);
  return dlp_read_record(sd, kFuncReadNextModifiedRec, 0x20, 1, {buffer, id, index, size, attr, category});
}

// Newer form of the two category reads: handle and category, one exchange.
static int dlp_read_in_category(int sd, int cmd, const char *label, int fHandle, int incategory, void *buffer,
                                recordid_t *id, int *index, int *size, int *attr) {
  dlp_trace_call(sd, label);
  dlp_tracef(" Wrote: Handle: %d, Category: %d\n", fHandle, incategory);
  dlp_buf[0] = static_cast<unsigned char>(fHandle);
  dlp_buf[1] = static_cast<unsigned char>(incategory);
  return dlp_read_record(sd, cmd, 0x20, 2, {buffer, id, index, size, attr, nullptr});
}

int dlp_ReadNextRecInCategory(int sd, int fHandle, int incategory, void *buffer, recordid_t *id, int *index,
                              int *size, int *attr) {
  if (dlp_newer_form(sd))
    return dlp_read_in_category(sd, kFuncReadNextRecInCategory, "ReadNextRecInCategoryV2", fHandle,
                                incategory, buffer, id, index, size, attr);

  dlp_trace_call(sd, "ReadNextRecInCategoryV1");
  dlp_tracef(" Emulating with: Handle: %d, Category: %d\n", fHandle, incategory);
  struct pi_socket *ps = find_pi_socket(sd);
  if (!ps) return dlpErrNoSocket;

  for (;;) {
    // An index beyond 16 bits cannot be asked for: the database has no
    // record there.
    if (ps->dlprecord < 0 || ps->dlprecord > 0xFFFF) return dlpErrNotFound;
    int cat;
    int r = dlp_ReadRecordByIndex(sd, fHandle, ps->dlprecord, nullptr, nullptr, nullptr, nullptr, &cat);
    if (r < 0) return r;
    if (cat == incategory) break;
    ps->dlprecord++;
  }
  int r = dlp_ReadRecordByIndex(sd, fHandle, ps->dlprecord, buffer, id, size, attr, nullptr);
  if (r < 0) {
    ps->dlprecord = 0;
    return r;
  }
  if (index) *index = ps->dlprecord;
  ps->dlprecord++;
  return r;
}

int dlp_ReadNextModifiedRecInCategory(int sd, int fHandle, int incategory, void *buffer, recordid_t *id,
                                      int *index, int *size, int *attr) {
  if (dlp_newer_form(sd))
    return dlp_read_in_category(sd, kFuncReadNextModifiedRecInCategory, "ReadNextModifiedRecInCategoryV2",
                                fHandle, incategory, buffer, id, index, size, attr);

  dlp_trace_call(sd, "ReadNextModifiedRecInCategoryV1");
  dlp_tracef(" Emulating with: Handle: %d, Category: %d\n", fHandle, incategory);
  // The handheld's cursor walks the database by index. A record that does
  // not lie beyond the one before it means a cursor that does not move on:
  // that ends the walk as a failed read would, so it always ends.
  int last = -1;
  for (;;) {
    int cat, at;
    int r = dlp_ReadNextModifiedRec(sd, fHandle, buffer, id, &at, size, attr, &cat);
    if (r >= 0 && index) *index = at;
    if (r >= 0 && at <= last) r = -1;
    if (r < 0) {
      int e = errno;  // the failed read's, not the clean-up's
      dlp_ResetDBIndex(sd, fHandle);
      errno = e;
      return r;
    }
    if (cat == incategory) return r;
    last = at;
  }
}

int dlp_ReadRecordIDList(int sd, int dbhandle, int sort, int start, int max, recordid_t *IDs) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadRecordIDList");
  dlp_tracef(" Wrote: Handle: %d, Sort: %s, Start: %d, Max: %d\n", dbhandle, sort ? "Yes" : "No", start, max);
  b[0] = static_cast<unsigned char>(dbhandle);
  b[1] = sort ? 0x80 : 0;
  put_be16(b + 2, static_cast<unsigned>(start));
  put_be16(b + 4, static_cast<unsigned>(max));
  // Room for max IDs behind the count, never more than the buffer.
  long want = 4L * (max < 0 ? 0 : max) + 2;
  int maxlen = want > DLP_BUF_SIZE ? DLP_BUF_SIZE : static_cast<int>(want);
  int r = dlp_exec(sd, kFuncReadRecordIDList, 0x20, b, 6, b, maxlen);
  r = dlp_check_result(r, 2);
  if (r < 0) return r;
  int count = static_cast<int>(get_be16(b));
  int whole = (r - 2) / 4;
  int k = count < whole ? count : whole;
  if (IDs)
    for (int i = 0; i < k; i++) IDs[i] = get_be32(b + 2 + 4 * i);
  dlp_tracef(" Read: %d IDs:\n", k);
  dlp_trace_dump(b + 2, 4 * k);
  return k;
}

int dlp_WriteRecord(int sd, int dbhandle, int flags, recordid_t recID, int catID, const void *data,
                    int length, recordid_t *NewID) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "WriteRecord");
  if (length == -1) {
    if (!data) return dlp_refuse(EINVAL);
    std::size_t full =
        strnlen(static_cast<const char *>(data), static_cast<std::size_t>(DLP_MAX_RECORD_DATA) + 1);
    length = static_cast<int>(full) + 1;
  }
  if (length < 0 || (length > 0 && !data)) return dlp_refuse(EINVAL);
  dlp_tracef(" Wrote: Handle: %d, RecordID: 0x%8.8lX, Category: %d\n", dbhandle,
             static_cast<unsigned long>(recID), catID);
  dlp_tracef("        Flags:");
  dlp_trace_names(kRecordFlagNames, flags);
  dlp_tracef(" (0x%2.2X), and %d bytes of data: \n", static_cast<unsigned>(flags), length);
  if (length > DLP_MAX_RECORD_DATA) return dlp_refuse(EMSGSIZE);
  dlp_trace_dump(static_cast<const unsigned char *>(data), length);

  b[0] = static_cast<unsigned char>(dbhandle);
  b[1] = 0;
  put_be32(b + 2, recID);
  b[6] = static_cast<unsigned char>(flags);
  b[7] = static_cast<unsigned char>(catID);
  if (length) std::memcpy(b + 8, data, static_cast<std::size_t>(length));
  int r = dlp_exec(sd, kFuncWriteRecord, 0x20, b, 8 + length, b, 4);
  r = dlp_check_result(r, 4);
  if (r < 0) return r;
  recordid_t got = get_be32(b);
  if (NewID) *NewID = got;
  dlp_tracef("  Read: Record ID: 0x%8.8lX\n", static_cast<unsigned long>(got));
  return r;
}

// The delete request: handle, flags, then the record ID.
static int dlp_delete(int sd, int dbhandle, int flags, recordid_t id) {
  dlp_buf[0] = static_cast<unsigned char>(dbhandle);
  dlp_buf[1] = static_cast<unsigned char>(flags);
  put_be32(dlp_buf + 2, id);
  return dlp_staged_call(sd, kFuncDeleteRecord, 6);
}

int dlp_DeleteRecord(int sd, int dbhandle, int all, recordid_t recID) {
  dlp_trace_call(sd, "DeleteRecord");
  dlp_tracef(" Wrote: Handle: %d, RecordID: %8.8lX, All: %s\n", dbhandle, static_cast<unsigned long>(recID),
             all ? "Yes" : "No");
  return dlp_delete(sd, dbhandle, all ? 0x80 : 0, recID);
}

int dlp_DeleteCategory(int sd, int dbhandle, int category) {
  if (dlp_newer_form(sd)) {
    dlp_trace_call(sd, "DeleteCategoryV2");
    dlp_tracef(" Wrote: Handle: %d, Category: %d\n", dbhandle, category);
    return dlp_delete(sd, dbhandle, 0x40, static_cast<recordid_t>(category & 0xFF));
  }

  dlp_trace_call(sd, "DeleteCategoryV1");
  dlp_tracef(" Emulating with: Handle: %d, Category: %d\n", dbhandle, category);
  // Indexes travel as 16 bits: the scan ends where they end. A deleted
  // record that is still there, live, when its index is read again, and
  // more deletes than a database can hold records, mean a scan that does
  // not move on: it ends as a failed read would.
  bool deleted = false;
  recordid_t last = 0;
  long deletes = 0;
  for (int i = 0; i <= 0xFFFF;) {
    recordid_t id;
    int attr, cat;
    if (dlp_ReadRecordByIndex(sd, dbhandle, i, nullptr, &id, nullptr, &attr, &cat) < 0) return 0;
    if (cat == category && (attr & (dlpRecAttrDeleted | dlpRecAttrArchived)) == 0) {
      if ((deleted && id == last) || deletes == 0xFFFF) return 0;
      int r = dlp_DeleteRecord(sd, dbhandle, 0, id);
      if (r < 0) return r;
      // The records behind it moved down: the same index holds the next.
      deleted = true;
      last = id;
      deletes++;
    } else {
      deleted = false;
      i++;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Resources

struct dlp_resource_head {
  std::uint32_t type;
  int id;
  int index;
  int size;
};

// Exchange of a resource read staged in dlp_buf (len bytes); on success the
// head fields, the data copied to buffer (when given; it stays at
// dlp_buf + 10 for the trace) and its length.
static int dlp_read_resource(int sd, int arg, int len, void *buffer, dlp_resource_head *h) {
  int r = dlp_exec(sd, kFuncReadResource, arg, dlp_buf, len, dlp_buf, DLP_BUF_SIZE);
  r = dlp_check_result(r, kResourceHead);
  if (r < 0) return r;
  h->type = get_be32(dlp_buf);
  h->id = static_cast<int>(get_be16(dlp_buf + 4));
  h->index = static_cast<int>(get_be16(dlp_buf + 6));
  h->size = static_cast<int>(get_be16(dlp_buf + 8));
  r -= kResourceHead;
  if (buffer && r > 0) std::memcpy(buffer, dlp_buf + kResourceHead, static_cast<std::size_t>(r));
  return r;
}

static void dlp_trace_resource(unsigned long type, int id, int index, int datalen) {
  dlp_tracef("  Read: Type: '%s', ID: %d, Index: %d, and %d bytes:\n", dlp_code(type), id, index, datalen);
  dlp_trace_dump(dlp_buf + kResourceHead, datalen);
}

int dlp_ReadResourceByType(int sd, int fHandle, unsigned long type, int id, void *buffer, int *index,
                           int *size) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadResourceByType");
  dlp_tracef(" Wrote: Handle: %d, Type: '%s', ID: %d\n", fHandle, dlp_code(type), id);
  b[0] = static_cast<unsigned char>(fHandle);
  b[1] = 0;
  put_be32(b + 2, static_cast<std::uint32_t>(type));
  put_be16(b + 6, static_cast<unsigned>(id));
  dlp_stage_read_span(b + 8, buffer);
  dlp_resource_head h;
  int r = dlp_read_resource(sd, 0x21, 12, buffer, &h);
  if (r < 0) return r;
  if (index) *index = h.index;
  if (size) *size = h.size;
  dlp_trace_resource(type, id, h.index, r);
  return r;
}

int dlp_ReadResourceByIndex(int sd, int fHandle, int index, void *buffer, std::uint32_t *type, int *id,
                            int *size) {
  dlp_trace_call(sd, "ReadResourceByIndex");
  dlp_tracef(" Wrote: Handle: %d, Index: %d\n", fHandle, index);
  int len = dlp_stage_index_read(fHandle, index, buffer);
  dlp_resource_head h;
  int r = dlp_read_resource(sd, 0x20, len, buffer, &h);
  if (r < 0) return r;
  if (type) *type = h.type;
  if (id) *id = h.id;
  if (size) *size = h.size;
  dlp_trace_resource(h.type, h.id, index, r);
  return r;
}

int dlp_WriteResource(int sd, int dbhandle, unsigned long type, int id, const void *data, int length) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "WriteResource");
  if (length < 0 || (length > 0 && !data)) return dlp_refuse(EINVAL);
  dlp_tracef(" Wrote: Type: '%s', ID: %d, and %d bytes:\n", dlp_code(type), id, length);
  if (length > kMaxResourceData) return dlp_refuse(EMSGSIZE);
  dlp_trace_dump(static_cast<const unsigned char *>(data), length);
  b[0] = static_cast<unsigned char>(dbhandle);
  b[1] = 0;
  put_be32(b + 2, static_cast<std::uint32_t>(type));
  put_be16(b + 6, static_cast<unsigned>(id));
  put_be16(b + 8, static_cast<unsigned>(length));
  if (length) std::memcpy(b + 10, data, static_cast<std::size_t>(length));
  return dlp_staged_call(sd, kFuncWriteResource, 10 + length);
}

int dlp_DeleteResource(int sd, int dbhandle, int all, unsigned long restype, int resID) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "DeleteResource");
  dlp_tracef(" Wrote: Type: '%s', ID: %d, All: %s\n", dlp_code(restype), resID, all ? "Yes" : "No");
  b[0] = static_cast<unsigned char>(dbhandle);
  b[1] = all ? 0x80 : 0;
  put_be32(b + 2, static_cast<std::uint32_t>(restype));
  put_be16(b + 6, static_cast<unsigned>(resID));
  return dlp_staged_call(sd, kFuncDeleteResource, 8);
}

// ---------------------------------------------------------------------------
// Application-info and sort-info blocks

// A length as a 16-bit field can say it: 0 to 0xFFFF.
static int dlp_clamp_size(int n) { return n < 0 ? 0 : n > 0xFFFF ? 0xFFFF : n; }

static int dlp_read_block(int sd, int cmd, const char *label, int fHandle, int offset, void *dbuf, int dlen) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, label);
  dlp_tracef(" Wrote: Handle: %d, Offset: %d, Max Length: %d\n", fHandle, offset, dlen);
  // The length travels as 16 bits; a larger or negative one asks for what
  // the field can say, and never more than dlen bytes reach dbuf.
  int want = dlp_clamp_size(dlen);
  b[0] = static_cast<unsigned char>(fHandle);
  b[1] = 0;
  put_be16(b + 2, static_cast<unsigned>(offset));
  put_be16(b + 4, static_cast<unsigned>(want));
  int r = dlp_exec(sd, cmd, 0x20, b, 6, b, DLP_BUF_SIZE);
  r = dlp_check_result(r, kBlockHead);
  if (r < 0) return r;
  int n = r - kBlockHead;
  if (n > want) n = want;
  if (dbuf && n > 0) std::memcpy(dbuf, b + kBlockHead, static_cast<std::size_t>(n));
  dlp_tracef("  Read: %d bytes:\n", n);
  dlp_trace_dump(b + kBlockHead, n);
  return n;
}

static int dlp_write_block(int sd, int cmd, const char *label, int fHandle, const void *data, int length) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, label);
  if (length < 0 || (length > 0 && !data)) return dlp_refuse(EINVAL);
  dlp_tracef(" Wrote: Handle: %d, %d bytes:\n", fHandle, length);
  if (length > kMaxBlockData) return dlp_refuse(EMSGSIZE);
  dlp_trace_dump(static_cast<const unsigned char *>(data), length);
  b[0] = static_cast<unsigned char>(fHandle);
  b[1] = 0;
  put_be16(b + 2, static_cast<unsigned>(length));
  if (length) std::memcpy(b + 4, data, static_cast<std::size_t>(length));
  return dlp_staged_call(sd, cmd, 4 + length);
}

int dlp_ReadAppBlock(int sd, int fHandle, int offset, void *dbuf, int dlen) {
  return dlp_read_block(sd, kFuncReadAppBlock, "ReadAppBlock", fHandle, offset, dbuf, dlen);
}

int dlp_WriteAppBlock(int sd, int fHandle, const void *data, int length) {
  return dlp_write_block(sd, kFuncWriteAppBlock, "WriteAppBlock", fHandle, data, length);
}

int dlp_ReadSortBlock(int sd, int fHandle, int offset, void *dbuf, int dlen) {
  return dlp_read_block(sd, kFuncReadSortBlock, "ReadSortBlock", fHandle, offset, dbuf, dlen);
}

int dlp_WriteSortBlock(int sd, int fHandle, const void *data, int length) {
  return dlp_write_block(sd, kFuncWriteSortBlock, "WriteSortBlock", fHandle, data, length);
}

// ---------------------------------------------------------------------------
// Preferences

// Closes the database an emulation opened and returns its result r; a
// failed result keeps its own errno, not the close's.
static int dlp_close_after(int sd, int db, int r) {
  int e = errno;
  dlp_CloseDB(sd, db);
  if (r < 0) errno = e;
  return r;
}

// Storage of the version-1.0 preference emulations: the whole resource as
// read, or the resource as it is about to be written (dlp_buf is taken by
// the resource call's own request and response).
static unsigned char dlp_pref_buf[DLP_BUF_SIZE];

int dlp_ReadAppPreference(int sd, int /*fHandle*/, unsigned long creator, int id, int backup, int maxsize,
                          void *buffer, int *size, int *version) {
  int flags = backup ? 0x80 : 0;
  int ask = buffer ? dlp_clamp_size(maxsize) : 0;

  if (!dlp_newer_form(sd)) {
    dlp_trace_call(sd, "ReadAppPreferenceV1");
    dlp_tracef(
        "  Emulating with: Creator: '%s', Id: %d, Size: %d, Backup: "
        "%d\n",
        dlp_code(creator), id, buffer ? maxsize : 0, flags);
    int db;
    int r = dlp_OpenDB(sd, 0, dlpOpenRead, kSystemPreferences, &db);
    if (r < 0) return r;
    int ressize = 0;
    // The whole resource comes into storage of our own, so that no more
    // than maxsize bytes reach the caller's buffer.
    r = dlp_ReadResourceByType(sd, db, creator, id, buffer ? dlp_pref_buf : nullptr, nullptr, &ressize);
    if (r >= 0) {
      if (buffer) {
        int n = r > 2 ? r - 2 : 0;
        if (n > ask) n = ask;
        if (n > 0) std::memcpy(buffer, dlp_pref_buf + 2, static_cast<std::size_t>(n));
        if (version) *version = r >= 2 ? static_cast<int>(get_be16(dlp_pref_buf)) : 0;
        if (size) *size = n;
        r = n;
      } else {
        // Nothing was transferred: the size is known, the version is not.
        if (size) *size = ressize > 2 ? ressize - 2 : 0;
        r = 0;
      }
    }
    return dlp_close_after(sd, db, r);
  }

  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadAppPreferenceV2");
  dlp_tracef(" Wrote: Creator: '%s', Id: %d, Size: %d, Backup: %d\n", dlp_code(creator), id, ask, flags);
  put_be32(b, static_cast<std::uint32_t>(creator));
  put_be16(b + 4, static_cast<unsigned>(id));
  put_be16(b + 6, static_cast<unsigned>(ask));
  b[8] = static_cast<unsigned char>(flags);
  b[9] = 0;
  int r = dlp_exec(sd, kFuncReadAppPreference, 0x20, b, 10, b, DLP_BUF_SIZE);
  r = dlp_check_result(r, kPrefHead);
  if (r < 0) return r;
  int ver = static_cast<int>(get_be16(b));
  int total = static_cast<int>(get_be16(b + 2));
  int readsize = static_cast<int>(get_be16(b + 4));
  // Without a buffer nothing is delivered, but what came is still shown.
  int n = dlp_avail(r, kPrefHead, readsize);
  if (buffer) {
    // What reaches the buffer: the reported read size, cut to what was
    // asked for and to what arrived.
    if (n > ask) n = ask;
    if (n > 0) std::memcpy(buffer, b + kPrefHead, static_cast<std::size_t>(n));
    readsize = n;
  }
  if (version) *version = ver;
  if (size) *size = buffer ? readsize : total;
  dlp_tracef(" Read: Version: %d, Total size: %d, Read %d bytes:\n", ver, total, readsize);
  dlp_trace_dump(b + kPrefHead, n);
  return readsize;
}

int dlp_WriteAppPreference(int sd, int /*fHandle*/, unsigned long creator, int id, int backup, int version,
                           const void *buffer, int size) {
  int flags = backup ? 0x80 : 0;
  bool newer = dlp_newer_form(sd);
  dlp_trace_call(sd, newer ? "WriteAppPreferenceV2" : "WriteAppPreferenceV1");
  if (size < 0 || (size > 0 && !buffer)) return dlp_refuse(EINVAL);
  dlp_tracef(
      " Wrote: Creator: '%s', Id: %d, Version: %d, Backup: %d, and %d "
      "bytes:\n",
      dlp_code(creator), id, version, flags, size);
  if (size > kMaxPrefData) return dlp_refuse(EMSGSIZE);
  dlp_trace_dump(static_cast<const unsigned char *>(buffer), size);

  if (!newer) {
    int db;
    int r = dlp_OpenDB(sd, 0, dlpOpenWrite, kSystemPreferences, &db);
    if (r < 0) return r;
    if (buffer && size) {
      put_be16(dlp_pref_buf, static_cast<unsigned>(version));
      std::memcpy(dlp_pref_buf + 2, buffer, static_cast<std::size_t>(size));
      r = dlp_WriteResource(sd, db, creator, id, dlp_pref_buf, size + 2);
    } else {
      r = dlp_WriteResource(sd, db, creator, id, nullptr, 0);
    }
    return dlp_close_after(sd, db, r);
  }

  unsigned char *b = dlp_buf;
  put_be32(b, static_cast<std::uint32_t>(creator));
  put_be16(b + 4, static_cast<unsigned>(id));
  put_be16(b + 6, static_cast<unsigned>(version));
  put_be16(b + 8, static_cast<unsigned>(size));
  b[10] = static_cast<unsigned char>(flags);
  b[11] = 0;
  if (size) std::memcpy(b + 12, buffer, static_cast<std::size_t>(size));
  return dlp_staged_call(sd, kFuncWriteAppPreference, 12 + size);
}

// ---------------------------------------------------------------------------
// Applications

// Request and response heads of the application call, by form.
enum {
  kCallHeadV2 = 22,
  kCallHeadV1 = 8,
  kReplyHeadV2 = 16,
  kReplyHeadV1 = 6,
};

int dlp_CallApplication(int sd, unsigned long creator, unsigned long type, int action, int length, void *data,
                        unsigned long *retcode, int maxretlen, int *retlen, void *retdata) {
  unsigned char *b = dlp_buf;
  bool newer = dlp_newer_form(sd, dlp_compare_signed);
  dlp_trace_call(sd, newer ? "CallApplicationV2" : "CallApplicationV10");
  if (length < 0 || maxretlen < 0 || (length > 0 && !data)) return dlp_refuse(EINVAL);
  if (newer) {
    // Two pieces: each code's text lives in printlong's one buffer.
    dlp_tracef(" Wrote: Creator: '%s',", dlp_code(creator));
    dlp_tracef(" Type: '%s', Action code: %d, and %d bytes of data:\n", dlp_code(type), action, length);
  } else {
    dlp_tracef(
        " Wrote: Creator: '%s', Action code: %d, and %d bytes of "
        "data:\n",
        dlp_code(creator), action, length);
  }
  int head = newer ? kCallHeadV2 : kCallHeadV1;
  if (length > DLP_MAX_ARGUMENT - head) return dlp_refuse(EMSGSIZE);
  dlp_trace_dump(static_cast<const unsigned char *>(data), length);

  put_be32(b, static_cast<std::uint32_t>(creator));
  if (newer) {
    put_be32(b + 4, static_cast<std::uint32_t>(type));
    put_be16(b + 8, static_cast<unsigned>(action));
    put_be32(b + 10, static_cast<std::uint32_t>(length));
    std::memset(b + 14, 0, 8);
  } else {
    put_be16(b + 4, static_cast<unsigned>(action));
    put_be16(b + 6, static_cast<unsigned>(length));
  }
  if (length) std::memcpy(b + head, data, static_cast<std::size_t>(length));
  int r = dlp_exec(sd, kFuncCallApplication, newer ? 0x21 : 0x20, b, head + length, b, DLP_BUF_SIZE);
  int rhead = newer ? kReplyHeadV2 : kReplyHeadV1;
  r = dlp_check_result(r, rhead);
  if (r < 0) return r;

  int n = r - rhead;
  std::uint32_t code = newer ? get_be32(b) : get_be16(b + 2);
  if (retcode) *retcode = code;
  if (retlen) *retlen = n;
  int copy = n < maxretlen ? n : maxretlen;
  if (retdata && copy > 0) std::memcpy(retdata, b + rhead, static_cast<std::size_t>(copy));
  if (newer)
    dlp_tracef("  Read: Result: %d (0x%8.8X), and %d bytes:\n",
               static_cast<int>(static_cast<std::int32_t>(code)), static_cast<unsigned>(get_be32(b + 4)), n);
  else
    dlp_tracef("  Read: Action: %d, Result: %d (0x%4.4X), and %d bytes:\n", static_cast<int>(get_be16(b)),
               static_cast<int>(code), static_cast<unsigned>(code), n);
  dlp_trace_dump(b + rhead, n);
  return n;
}

// ---------------------------------------------------------------------------
// Trap calls

// Trap-call request head, and where the reply's registers and parameters
// begin.
enum { kRPCHead = 16, kRPCReplyParams = 18 };

int dlp_RPC(int sd, struct RPC_params *p, unsigned long *result) {
  std::uint32_t D0 = 0, A0 = 0;
  int err = 0;
  // A block the request cannot carry is refused before anything changes.
  if (p->args < 0 || p->args > RPC_MAX_PARAMS) err = -1;
  for (int i = 0; err == 0 && i < p->args; i++)
    if (p->param[i].size < 0 || p->param[i].size > 255) err = -1;
  if (err) errno = EINVAL;

  if (err == 0) {
    unsigned char *b = dlp_buf;
    b[0] = kFuncRPC;
    b[1] = 1;
    b[2] = 0;
    b[3] = 0;
    InvertRPC(p);
    put_be16(b + 4, static_cast<unsigned>(p->trap));
    put_be32(b + 6, 0);
    put_be32(b + 10, 0);
    put_be16(b + 14, static_cast<unsigned>(p->args));
    int at = kRPCHead;
    for (int i = p->args - 1; i >= 0; i--) {
      const RPC_param &e = p->param[i];
      b[at++] = static_cast<unsigned char>(e.byRef);
      b[at++] = static_cast<unsigned char>(e.size);
      // A parameter without data goes out as zeros, never as what an
      // earlier call left in the buffer.
      if (e.data)
        std::memcpy(b + at, e.data, static_cast<std::size_t>(e.size));
      else
        std::memset(b + at, 0, static_cast<std::size_t>(e.size));
      at += e.size;
    }
    // A failed write shows as a failed reply read (or not at all).
    pi_write(sd, b, at);

    if (p->reply) {
      int n = pi_read(sd, b, at + 2);
      unsigned code = n >= 4 ? get_be16(b + 2) : 0;
      if (n < 0)
        err = n;
      else if (n <= 5)
        err = -1;
      else if (b[0] != (kFuncRPC | 0x80))
        err = -2;
      else if (code)
        err = -static_cast<int>(code);
      else if (n < at + 2)
        // Cut short of its registers or parameters: what did not come is
        // not made up, so the call fails and nothing of it is taken.
        err = -1;
      else {
        D0 = get_be32(b + 8);
        A0 = get_be32(b + 12);
        int pos = kRPCReplyParams;
        for (int i = p->args - 1; i >= 0; i--) {
          RPC_param &e = p->param[i];
          pos += 2;
          if (e.byRef && e.data) std::memcpy(e.data, b + pos, static_cast<std::size_t>(e.size));
          pos += e.size;
        }
      }
    }
    UninvertRPC(p);
  }

  if (result) {
    if (p->reply == 1) *result = A0;
    if (p->reply == 2) *result = D0;
  }
  return err;
}

// ---------------------------------------------------------------------------
// Features

// The feature-lookup trap, and what the feature slot carries out to it.
enum { kTrapFtrGet = 0xA27B };
static const std::uint32_t kFeaturePreset = 0x12345678;

// A by-value trap argument: the int whose first n bytes in memory are the n
// low bytes of v, high byte first, as the handheld reads them.
static int dlp_wire_arg(std::uint32_t v, int n) {
  unsigned char m[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; i++) m[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
  int out;
  std::memcpy(&out, m, sizeof out);
  return out;
}

int dlp_ReadFeature(int sd, unsigned long creator, unsigned int num, unsigned long *feature) {
  unsigned char *b = dlp_buf;
  if (dlp_newer_form(sd)) {
    dlp_trace_call(sd, "ReadFeatureV2");
    dlp_tracef(" Wrote: Creator: '%s', Number: %d\n", dlp_code(creator), static_cast<int>(num));
    put_be32(b, static_cast<std::uint32_t>(creator));
    put_be16(b + 4, num);
    int r = dlp_exec(sd, kFuncReadFeature, 0x20, b, 6, b, DLP_BUF_SIZE);
    r = dlp_check_result(r, 4);
    if (r < 0) return r;
    std::uint32_t value = get_be32(b);
    if (feature) *feature = value;
    dlp_tracef("  Read: Feature: 0x%8.8lX\n", static_cast<unsigned long>(value));
    return r;
  }

  dlp_trace_call(sd, "ReadFeatureV1");
  if (!feature) return 0;
  dlp_tracef(" Wrote: Creator: '%s', Number: %d\n", dlp_code(creator), static_cast<int>(num));
  // The trap fills a 32-bit slot: kept in one of that width, whatever the
  // width of the caller's.
  std::uint32_t value = kFeaturePreset;
  RPC_params p;
  PackRPC(&p, kTrapFtrGet, 2, -4, dlp_wire_arg(static_cast<std::uint32_t>(creator), 4), -2,
          dlp_wire_arg(num, 2), 4, static_cast<void *>(&value), 1, 0);
  unsigned long D0 = 0;
  int r = dlp_RPC(sd, &p, &D0);
  *feature = value;
  if (r < 0) return dlp_check_result(r, 0);
  if (D0) {
    dlp_tracef("FtrGet error 0x%8.8lX\n", D0);
    // Minus the code, and negative even for a code beyond int's range.
    return D0 <= static_cast<unsigned long>(INT_MAX) ? -static_cast<int>(D0) : INT_MIN;
  }
  dlp_tracef("  Read: Feature: 0x%8.8lX\n", *feature);
  return 0;
}
