// The DLP client: the exchange, its conventions, and the system, user and
// sync-control calls.
#include "hhproto/dlp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dlp_internal.h"
#include "hhproto/socket.h"
#include "hhproto/utils.h"

int dlp_trace = 0;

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

unsigned char dlp_buf[DLP_BUF_SIZE];

// The wire buffer: the request with its header, then the whole response.
static unsigned char dlp_core_exec_buf[DLP_BUF_SIZE];

// Function codes of this module's calls.
enum {
  dlp_core_ReadUserInfo = 0x10,
  dlp_core_WriteUserInfo = 0x11,
  dlp_core_ReadSysInfo = 0x12,
  dlp_core_GetSysDateTime = 0x13,
  dlp_core_SetSysDateTime = 0x14,
  dlp_core_ReadStorageInfo = 0x15,
  dlp_core_ResetSystem = 0x29,
  dlp_core_AddSyncLogEntry = 0x2A,
  dlp_core_OpenConduit = 0x2E,
  dlp_core_EndOfSync = 0x2F,
  dlp_core_ReadNetSyncInfo = 0x36,
  dlp_core_WriteNetSyncInfo = 0x37,
};

// The library's own errno values of a failed exchange.
enum { dlp_core_errno_exchange = -5, dlp_core_errno_function = -150 };

// ---------------------------------------------------------------------------
// Shared helpers

void dlp_tracef(const char *fmt, ...) {
  if (!dlp_trace) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void dlp_trace_call(int sd, const char *label) {
  dlp_tracef("DLP %d: %s\n", sd, label);
}

const char *dlp_strerror(int result) {
  if (result <= 0 && result >= -21) return dlp_errorlist[-result];
  return "Unknown error";
}

int dlp_check_result(int result, int minimum) {
  if (result < 0) {
    dlp_tracef("Result: Error: %s (%d)\n", dlp_strerror(result), result);
    return result;
  }
  if (result < minimum) {
    dlp_tracef("Result: Read %d bytes, expected at least %d\n", result,
               minimum);
    return dlpErrUnknown;
  }
  dlp_tracef("Result: No error, %d bytes\n", result);
  return result;
}

const char *dlp_ctime(time_t t) {
  // Laid out as ctime does, but never a NULL or an overrun for a year of
  // many digits.
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  static char text[80];
  struct tm tm;
  if (!localtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 ||
      tm.tm_mon < 0 || tm.tm_mon > 11)
    return "(unrepresentable time)\n";
  snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n",
           days + 3 * tm.tm_wday, months + 3 * tm.tm_mon, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, (long long)tm.tm_year + 1900);
  return text;
}

void dlp_trace_dump(const unsigned char *data, int len) {
  if (dlp_trace && len > 0) dumpdata(const_cast<unsigned char *>(data), len);
}

void dlp_trace_flags(const dlp_flag_name *names, int count, int value) {
  if (!dlp_trace) return;
  for (int k = 0; k < count; k++)
    if (value & names[k].bit) fputs(names[k].name, stderr);
  if (value == 0) fputs(" None", stderr);
  fprintf(stderr, " (0x%2.2X)\n", (unsigned)value);
}

bool dlp_newer_form(int sd) { return pi_version(sd) > 0x0100u; }

int dlp_copy_text(char *dst, int dstsize, const unsigned char *src,
                  int srclen) {
  if (dstsize <= 0) return 0;
  int n = srclen < 0 ? 0 : srclen;
  if (n > dstsize - 1) n = dstsize - 1;
  if (n > 0) memcpy(dst, src, (size_t)n);
  dst[n] = '\0';
  return n;
}

// Length of a caller's text, looked for no further than its field.
static int dlp_core_textlen(const char *text, int fieldsize) {
  return (int)strnlen(text, (size_t)fieldsize - 1);
}

// ---------------------------------------------------------------------------
// The exchange

int dlp_exec(int sd, int cmd, int arg, unsigned char *msg, int msglen,
             unsigned char *result, int maxlen) {
  unsigned char *b = dlp_core_exec_buf;
  int len;

  b[0] = (unsigned char)cmd;
  if (msg && (arg & 0xFF) && msglen) {
    if (msglen < 0 || msglen > DLP_MAX_ARGUMENT) {
      errno = EMSGSIZE;
      return -1;
    }
    memcpy(b + DLP_REQUEST_HEADER, msg, (size_t)msglen);
    b[1] = 1;
    b[2] = (unsigned char)(arg | 0x80);
    b[3] = 0;
    dlp_set_u16(b + 4, (unsigned)msglen);
    len = msglen + DLP_REQUEST_HEADER;
  } else {
    b[1] = 0;
    len = 2;
  }

  if (pi_write(sd, b, len) < len) {
    errno = dlp_core_errno_exchange;
    return -1;
  }

  int n = pi_read(sd, b, DLP_BUF_SIZE);
  if (n < 4) {
    errno = dlp_core_errno_exchange;
    return -1;
  }
  if (n > DLP_BUF_SIZE) n = DLP_BUF_SIZE;

  unsigned err = dlp_get_u16(b + 2);
  if (err) {
    errno = dlp_core_errno_exchange;
    return -(int)err;
  }
  if (b[0] != (unsigned char)(cmd | 0x80)) {
    errno = dlp_core_errno_function;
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
    declared = dlp_get_u32(b + 6);
    data = 10;
  } else if (id & 0x80) {
    if (n < 8) return 0;
    declared = dlp_get_u16(b + 6);
    data = 8;
  } else {
    if (n < 6) return 0;
    declared = b[5];
    data = 6;
  }

  long long count = (long long)declared;
  if (count > maxlen) count = maxlen;
  if (count > n - data) count = n - data;
  if (count < 0) count = 0;
  if (count) memcpy(result, b + data, (size_t)count);
  return (int)count;
}

// ---------------------------------------------------------------------------
// Device dates

time_t dlp_ptohdate(unsigned char *data) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_sec = data[6];
  tm.tm_min = data[5];
  tm.tm_hour = data[4];
  tm.tm_mday = data[3];
  tm.tm_mon = data[2] - 1;
  tm.tm_year = (int)dlp_get_u16(data) - 1900;
  tm.tm_wday = 0;
  tm.tm_yday = 0;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

void dlp_htopdate(time_t time, unsigned char *data) {
  struct tm tm;
  if (!localtime_r(&time, &tm)) {
    memset(data, 0, 8);
    return;
  }
  dlp_set_u16(data, (unsigned)(tm.tm_year + 1900));
  data[2] = (unsigned char)(tm.tm_mon + 1);
  data[3] = (unsigned char)tm.tm_mday;
  data[4] = (unsigned char)tm.tm_hour;
  data[5] = (unsigned char)tm.tm_min;
  data[6] = (unsigned char)tm.tm_sec;
  data[7] = 0;
}

// ---------------------------------------------------------------------------
// User record

int dlp_ReadUserInfo(int sd, PilotUser *User) {
  dlp_trace_call(sd, "ReadUserInfo");
  int r = dlp_exec(sd, dlp_core_ReadUserInfo, 0, nullptr, 0, dlp_buf,
                   DLP_BUF_SIZE);
  r = dlp_check_result(r, 30);
  if (r < 0) return r;

  const unsigned char *b = dlp_buf;
  User->userID = dlp_get_u32(b);
  User->viewerID = dlp_get_u32(b + 4);
  User->lastSyncPC = dlp_get_u32(b + 8);
  User->succSyncDate = dlp_ptohdate(dlp_buf + 12);
  User->lastSyncDate = dlp_ptohdate(dlp_buf + 20);
  int namelen = b[28];
  int passlen = b[29];
  dlp_copy_text(User->username, sizeof User->username, b + 30,
                dlp_avail(r, 30, namelen));
  // The password follows the name where the handheld's length places it.
  int pass = dlp_avail(r, 30 + namelen, passlen);
  if (pass > (int)sizeof User->password) pass = sizeof User->password;
  if (pass) memcpy(User->password, b + 30 + namelen, (size_t)pass);
  User->passwordLen = pass;

  dlp_tracef("  Read: UID: 0x%8.8lX, VID: 0x%8.8lX, PCID: 0x%8.8lX\n",
             (unsigned long)User->userID, (unsigned long)User->viewerID,
             (unsigned long)User->lastSyncPC);
  dlp_tracef("        Last sync date: %s", dlp_ctime(User->lastSyncDate));
  dlp_tracef("        Successful sync date: %s",
             dlp_ctime(User->succSyncDate));
  dlp_tracef("        User name '%s'", User->username);
  if (User->passwordLen)
    dlp_tracef(", Password of %d bytes:\n", User->passwordLen);
  else
    dlp_tracef(", No password\n");
  return r;
}

int dlp_WriteUserInfo(int sd, PilotUser *User) {
  unsigned char *b = dlp_buf;
  int namelen = dlp_core_textlen(User->username, sizeof User->username);
  dlp_set_u32(b, User->userID);
  dlp_set_u32(b + 4, User->viewerID);
  dlp_set_u32(b + 8, User->lastSyncPC);
  dlp_htopdate(User->lastSyncDate, b + 12);
  b[20] = 0xFF;
  b[21] = (unsigned char)(namelen + 1);
  memcpy(b + 22, User->username, (size_t)namelen);
  b[22 + namelen] = 0;

  dlp_trace_call(sd, "WriteUserInfo");
  dlp_tracef(" Wrote: UID: 0x%8.8lX, VID: 0x%8.8lX, PCID: 0x%8.8lX\n",
             (unsigned long)User->userID, (unsigned long)User->viewerID,
             (unsigned long)User->lastSyncPC);
  dlp_tracef("        Last sync date: %s", dlp_ctime(User->lastSyncDate));
  dlp_tracef("        Successful sync date: %s",
             dlp_ctime(User->succSyncDate));
  dlp_tracef("        User name '%.*s'\n", namelen, User->username);

  int r = dlp_exec(sd, dlp_core_WriteUserInfo, 0x20, b, 23 + namelen,
                   nullptr, 0);
  r = dlp_check_result(r, 0);
  return r < 0 ? r : 0;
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
  int r = dlp_exec(sd, dlp_core_ReadSysInfo, 0, nullptr, 0, dlp_buf, 256);
  r = dlp_check_result(r, 10);
  if (r < 0) return r;

  const unsigned char *b = dlp_buf;
  s->ROMVersion = dlp_get_u32(b);
  s->localizationID = dlp_get_u32(b + 4);
  // namelength tells how much of name holds text, so it counts what was
  // kept, not a length that overruns the field or the response.
  s->namelength = dlp_copy_text(s->name, sizeof s->name, b + 10,
                                dlp_avail(r, 10, b[9]));

  dlp_tracef("  Read: ROM Version: 0x%8.8lX, Localization ID: 0x%8.8lX\n",
             (unsigned long)s->ROMVersion, (unsigned long)s->localizationID);
  dlp_tracef("        Name '%s'\n", s->name);
  return r;
}

int dlp_GetSysDateTime(int sd, time_t *t) {
  unsigned char date[8];
  dlp_trace_call(sd, "GetSysDateTime");
  int r = dlp_exec(sd, dlp_core_GetSysDateTime, 0, nullptr, 0, date, 8);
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
  int r = dlp_exec(sd, dlp_core_SetSysDateTime, 0x20, date, 8, nullptr, 0);
  r = dlp_check_result(r, 0);
  return r < 0 ? r : 0;
}

int dlp_ReadStorageInfo(int sd, int cardno, CardInfo *c) {
  dlp_buf[0] = (unsigned char)cardno;
  dlp_buf[1] = 0;
  dlp_trace_call(sd, "ReadStorageInfo");
  dlp_tracef(" Wrote: Cardno: %d\n", cardno);
  int r = dlp_exec(sd, dlp_core_ReadStorageInfo, 0x20, dlp_buf, 2, dlp_buf,
                   282);
  c->more = 0;
  r = dlp_check_result(r, 30);
  if (r < 0) return r;

  const unsigned char *b = dlp_buf;
  c->more = (b[1] != 0 || b[3] > 1) ? 1 : 0;
  c->cardno = b[5];
  c->version = (int)dlp_get_u16(b + 6);
  c->creation = dlp_ptohdate(dlp_buf + 8);
  c->ROMsize = dlp_get_u32(b + 16);
  c->RAMsize = dlp_get_u32(b + 20);
  c->RAMfree = dlp_get_u32(b + 24);
  int namelen = b[28];
  int manuflen = b[29];
  dlp_copy_text(c->name, sizeof c->name, b + 30, dlp_avail(r, 30, namelen));
  dlp_copy_text(c->manuf, sizeof c->manuf, b + 30 + namelen,
                dlp_avail(r, 30 + namelen, manuflen));

  dlp_tracef("  Read: Cardno: %d, Card Version: %d, Creation time: %s",
             c->cardno, c->version, dlp_ctime(c->creation));
  dlp_tracef("        Total ROM: %lu, Total RAM: %lu, Free RAM: %lu\n",
             (unsigned long)c->ROMsize, (unsigned long)c->RAMsize,
             (unsigned long)c->RAMfree);
  dlp_tracef("        Card name: '%s'\n", c->name);
  dlp_tracef("        Manufacturer name: '%s'\n", c->manuf);
  dlp_tracef("        More: %s\n", c->more ? "Yes" : "No");
  return r;
}

// ---------------------------------------------------------------------------
// Sync control

// A call of function cmd with no argument and no response data.
static int dlp_core_simple(int sd, int cmd, const char *label) {
  dlp_trace_call(sd, label);
  int r = dlp_exec(sd, cmd, 0, nullptr, 0, nullptr, 0);
  r = dlp_check_result(r, 0);
  return r < 0 ? r : 0;
}

int dlp_ResetSystem(int sd) {
  return dlp_core_simple(sd, dlp_core_ResetSystem, "ResetSystem");
}

int dlp_OpenConduit(int sd) {
  return dlp_core_simple(sd, dlp_core_OpenConduit, "OpenConduit");
}

int dlp_AddSyncLogEntry(int sd, char *entry) {
  size_t full = strlen(entry);
  // A text over the request limit is refused by dlp_exec; keep its length
  // in range of an int so that the refusal, not a wrap, decides.
  int len = full > (size_t)DLP_MAX_ARGUMENT ? DLP_MAX_ARGUMENT + 1 : (int)full;
  dlp_trace_call(sd, "AddSyncLogEntry");
  dlp_tracef(" Wrote: Entry:\n");
  dlp_trace_dump(reinterpret_cast<unsigned char *>(entry), len);
  int r = dlp_exec(sd, dlp_core_AddSyncLogEntry, 0x20,
                   reinterpret_cast<unsigned char *>(entry), len, nullptr, 0);
  r = dlp_check_result(r, 0);
  return r < 0 ? r : 0;
}

int dlp_EndOfSync(int sd, int status) {
  unsigned char arg[2];
  dlp_set_u16(arg, (unsigned)status);
  dlp_trace_call(sd, "EndOfSync");
  int r = dlp_exec(sd, dlp_core_EndOfSync, 0x20, arg, 2, nullptr, 0);
  r = dlp_check_result(r, 0);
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
  if (!dlp_newer_form(sd)) return -129;
  dlp_trace_call(sd, "ReadNetSyncInfo");
  int r = dlp_exec(sd, dlp_core_ReadNetSyncInfo, 0, nullptr, 0, dlp_buf,
                   DLP_BUF_SIZE);
  r = dlp_check_result(r, 24);
  if (r < 0) return r;

  const unsigned char *b = dlp_buf;
  int namelen = (int)dlp_get_u16(b + 18);
  int addrlen = (int)dlp_get_u16(b + 20);
  int masklen = (int)dlp_get_u16(b + 22);
  int at = 24;
  i->active = b[0];
  // The handheld's lengths count each text's NUL; a text without one, or
  // longer than its field, is cut and terminated all the same.
  dlp_copy_text(i->PCName, sizeof i->PCName, b + at,
                dlp_avail(r, at, namelen));
  at += namelen;
  dlp_copy_text(i->PCAddr, sizeof i->PCAddr, b + dlp_avail(r, 0, at),
                dlp_avail(r, at, addrlen));
  at += addrlen;
  dlp_copy_text(i->PCMask, sizeof i->PCMask, b + dlp_avail(r, 0, at),
                dlp_avail(r, at, masklen));

  dlp_tracef("  Read: Active: %d\n", b[0]);
  dlp_tracef("        PC hostname: '%s', address '%s', mask '%s'\n",
             i->PCName, i->PCAddr, i->PCMask);
  return r;
}

int dlp_WriteNetSyncInfo(int sd, NetSyncInfo *i) {
  if (!dlp_newer_form(sd)) return -129;
  unsigned char *b = dlp_buf;
  int namelen = dlp_core_textlen(i->PCName, sizeof i->PCName);
  int addrlen = dlp_core_textlen(i->PCAddr, sizeof i->PCAddr);
  int masklen = dlp_core_textlen(i->PCMask, sizeof i->PCMask);
  memset(b, 0, 24);
  b[0] = 0xF0;
  b[1] = (unsigned char)i->active;
  dlp_set_u16(b + 18, (unsigned)namelen + 1);
  dlp_set_u16(b + 20, (unsigned)addrlen + 1);
  dlp_set_u16(b + 22, (unsigned)masklen + 1);
  int at = 24;
  memcpy(b + at, i->PCName, (size_t)namelen);
  b[at + namelen] = 0;
  at += namelen + 1;
  memcpy(b + at, i->PCAddr, (size_t)addrlen);
  b[at + addrlen] = 0;
  at += addrlen + 1;
  memcpy(b + at, i->PCMask, (size_t)masklen);
  b[at + masklen] = 0;
  at += masklen + 1;

  dlp_trace_call(sd, "WriteNetSyncInfo");
  dlp_tracef("  Wrote: Active: %d\n", b[1]);
  dlp_tracef("        PC hostname: '%.*s', address '%.*s', mask '%.*s'\n",
             namelen, i->PCName, addrlen, i->PCAddr, masklen, i->PCMask);
  int r = dlp_exec(sd, dlp_core_WriteNetSyncInfo, 0x20, b, at, dlp_buf,
                   DLP_BUF_SIZE);
  return dlp_check_result(r, 0);
}
