// dayweave: replaces the calendar in a calendar file with the live
// appointments of the handheld's Datebook, in one sync, through the Tcl
// calendar program "ical", which it drives over two pipes.
//
// Three parts, each readable alone: the link to the calendar program (the
// pipes and the command-and-reply exchange), the calendar store (the
// synchroniser's callbacks, written as calendar commands on the link), and
// the program (main and the ends of its run). The tests and the benchmark
// compile this file in with main renamed (tests/calwrap.h) to drive the
// first two directly.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string.h>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hhproto/datebook.h"
#include "hhproto/dlp.h"
#include "hhproto/socket.h"
#include "hhproto/sync.h"
#include "hhproto/utils.h"

#include "toolsock.h"

// ==== The link to the calendar program ====
//
// Starts the calendar program on two pipes and talks to it: every command
// goes inside a wrapper that makes the program answer with the command's
// catch code on one line and its result text after it; a text is quoted
// as one Tcl word. Nothing here knows what a calendar holds.

// One link to a running calendar program. The names (Tcl_Interp, Tcl_Eval,
// Tcl_VarEval, interp->result) follow the Tcl interpreter's C calls, so the
// store reads as code for an interpreter would, but this is a pipe protocol
// of its own, not the Tcl C library: nothing of Tcl is linked in, a command
// is text written to the program's standard input and a reply is read from
// its standard output.
struct Tcl_Interp {
  int r;         // read end of the reply pipe
  int w;         // write end of the command pipe
  char *result;  // result text of the last reply, in the reply buffer
};

namespace {

// The last reply: its status line and its result text, each ended by a
// NUL. Shared by every link; a result is valid until the next command.
char reply[4096];
int reply_bytes = 0;

// The text tclquote built last; released by its next call.
char *quote_buffer = nullptr;

// The last command written, wrapper included; grows to the largest one.
char *command_buffer = nullptr;
std::size_t command_size = 0;

// Writes all of `text` (a short write is continued; a failure is not
// noticed, the reply read that follows finds the end of the pipe).
void write_text(int w, const char *text) {
  std::size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t k = write(w, text, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    text += k;
    n -= static_cast<std::size_t>(k);
  }
}

// One read of at most `max` bytes; a failure counts as nothing read.
int read_once(int r, char *buf, int max) {
  ssize_t k;
  do {
    k = read(r, buf, static_cast<std::size_t>(max));
  } while (k < 0 && errno == EINTR);
  return k < 0 ? 0 : static_cast<int>(k);
}

}  // namespace

// Starts `command` (normally "ical -f -") through the command shell in a
// child whose standard input is the command pipe and whose standard output
// is the reply pipe, and fills `interp` with the parent's ends. The parent
// keeps no copy of the child's ends, so a child that ends leaves a reply
// pipe at its end; writes to a child that is gone fail with EPIPE instead
// of stopping the program. Returns 0, or -1 with errno from pipe or fork
// (*what names that call). Never waits for the child.
int start_link(Tcl_Interp *interp, const char *command, const char **what) {
  int in[2], out[2];
  if (pipe(in) != 0) {
    *what = "pipe";
    return -1;
  }
  if (pipe(out) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    errno = e;
    *what = "pipe";
    return -1;
  }
  std::fflush(nullptr);  // nothing buffered may be written twice
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    errno = e;
    *what = "fork";
    return -1;
  }
  if (pid == 0) {
    close(in[1]);
    close(out[0]);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (in[0] != 0) close(in[0]);
    if (out[1] != 1) close(out[1]);
    (void)std::system(command);
    std::exit(0);  // through the exit hooks: the socket copy is released
  }
  close(in[0]);
  close(out[1]);
  // The parent's ends stay out of any program it may start later.
  fcntl(in[1], F_SETFD, FD_CLOEXEC);
  fcntl(out[0], F_SETFD, FD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);
  interp->w = in[1];
  interp->r = out[0];
  interp->result = reply;
  return 0;
}

// Sends the texts after `interp`, up to a null pointer, joined as one
// command inside the reply wrapper, then reads one reply of at most 4,095
// bytes. Sets interp->result to the reply's result text and returns its
// status line as a number (the command's catch code). A pipe at its end or
// a failed read gives the empty reply: 0 and an empty result. Waits until
// the calendar program answers or ends.
int Tcl_VarEval(Tcl_Interp *interp, ...) {
  // The wrapped command goes in one write: the calendar program sees the
  // same bytes, without a system call for every piece.
  static const char head[] = "puts [catch {";
  static const char tail[] = " } retval]\nputs -nonewline $retval\nflush stdout\n";
  std::size_t size = sizeof head + sizeof tail - 1;
  va_list ap;
  va_start(ap, interp);
  while (const char *piece = va_arg(ap, const char *)) size += std::strlen(piece);
  va_end(ap);
  if (size > command_size) {
    std::free(command_buffer);
    command_buffer = static_cast<char *>(pi_malloc(size));
    if (!command_buffer) {
      std::perror("malloc()");
      std::exit(1);
    }
    command_size = size;
  }
  char *o = command_buffer;
  o = stpcpy(o, head);
  va_start(ap, interp);
  while (const char *piece = va_arg(ap, const char *)) o = stpcpy(o, piece);
  va_end(ap);
  std::strcpy(o, tail);
  write_text(interp->w, command_buffer);

  reply_bytes = read_once(interp->r, reply, static_cast<int>(sizeof reply) - 1);
  reply[reply_bytes] = '\0';
  char *nl = std::strchr(reply, '\n');
  if (nl) {
    *nl = '\0';
    interp->result = nl + 1;
  } else {
    interp->result = reply + reply_bytes;
  }
  return std::atoi(reply);
}

// Tcl_VarEval with one text.
int Tcl_Eval(Tcl_Interp *interp, const char *cmd) { return Tcl_VarEval(interp, cmd, nullptr); }

// Whether the last command got any reply at all (a calendar program that
// has ended, or never started, answers nothing).
bool ical_answered() { return reply_bytes > 0; }

// `in` as one double-quoted Tcl word in which nothing is substituted: a
// backslash goes before each \ " [ { } $. The text is valid until the next
// call. When no memory is left the program reports it and exits with 1 (a
// text cannot be left out of a calendar item unnoticed).
char *tclquote(const char *in) {
  std::size_t size = 3;
  for (const char *c = in; *c; ++c) size += std::strchr("\\\"[{}$", *c) ? 2 : 1;
  std::free(quote_buffer);
  quote_buffer = static_cast<char *>(pi_malloc(size));
  if (!quote_buffer) {
    std::perror("malloc()");
    std::exit(1);
  }
  char *o = quote_buffer;
  *o++ = '"';
  for (const char *c = in; *c; ++c) {
    if (std::strchr("\\\"[{}$", *c)) *o++ = '\\';
    *o++ = *c;
  }
  *o++ = '"';
  *o = '\0';
  return quote_buffer;
}

// Writes `text` and then "flush stdout\n" to `w`; no wrapper, no reply.
void dosend(const char *text, int w) {
  write_text(w, text);
  write_text(w, "flush stdout\n");
}

// One read of at most 4,096 bytes from `r` into `buffer` (which holds
// 4,097), then a NUL; a failed read stores the empty text.
void doread(char *buffer, int r) {
  int n = read_once(r, buffer, 4096);
  buffer[n] = '\0';
}

// ==== The calendar store ====
//
// The synchroniser's table for one calendar of the calendar program and its
// callbacks, each a few calendar commands on the link. An item carries the
// handheld record it stands for in its "sync_id" option; the calendar's
// "deleted" option is a list of such sync ids without an item. main installs
// only the two callbacks of the handheld-to-desktop copy, DeleteAll and
// StoreRemote; the callbacks of the other direction follow them.

// The synchroniser's table: the engine's slots, then its own fields.
struct CalSyncAbs : SyncAbs {
  Tcl_Interp *ical;  // the link to the calendar program
  const char *cal;   // Tcl name of the calendar object
  int todo;          // the kind of item the table serves (0: Datebook)
};

// A calendar item (or an entry of the calendar's deleted list) as a
// LocalRecord.
struct CalLocalRecord : LocalRecord {
  char *item;             // Tcl name of the item, a copy; NULL for a deleted-list entry
  unsigned long deleted;  // the record ID a deleted-list entry names; 0 for an item
};

namespace {

CalSyncAbs *cal_of(SyncAbs *s) { return static_cast<CalSyncAbs *>(s); }

// A fresh copy of a reply's text; without memory the program ends (the
// calendar is then not saved, so nothing half done reaches the file).
char *copy_text(const char *text) {
  std::size_t n = std::strlen(text) + 1;
  char *c = static_cast<char *>(pi_malloc(n));
  if (!c) {
    std::perror("malloc()");
    std::exit(1);
  }
  std::memcpy(c, text, n);
  return c;
}

// Sends one formatted command.
__attribute__((format(printf, 2, 3))) void send(Tcl_Interp *ical, const char *fmt, ...) {
  char cmd[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(cmd, sizeof cmd, fmt, ap);
  va_end(ap);
  Tcl_Eval(ical, cmd);
}

// The sync id the callbacks write for record `id`: the kind digit, then
// the ID.
void format_sync_id(char *buf, const CalSyncAbs *t, unsigned long id) {
  std::snprintf(buf, 40, "%d%lu", t->todo ? 1 : 0, id);
}

// A decimal record ID of 32 bits at `text`; 0 for anything else (an ID
// that does not fit would name another record when cut).
unsigned long decimal_id(const char *text) {
  if (*text < '0' || *text > '9') return 0;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || v > 0xFFFFFFFFull) return 0;
  return static_cast<unsigned long>(v);
}

// StoreRemote writes the bare record ID into "sync_id"; the callbacks write
// a kind digit before it. A Datebook table (todo 0) reads both: a sync id
// that begins with "0" is its own form, any other decimal text the bare ID
// (a bare ID has no leading zero). A table of the other kind reads only
// "1" followed by the ID. Returns whether `text` is of the table's kind and
// its record ID through *id.
bool sync_id_record(const CalSyncAbs *t, const char *text, unsigned long *id) {
  if (t->todo) {
    if (text[0] != '1') return false;
    *id = decimal_id(text + 1);
  } else if (text[0] == '0') {
    *id = decimal_id(text + 1);
  } else {
    if (text[0] < '1' || text[0] > '9') return false;
    *id = decimal_id(text);
  }
  return true;
}

// The record ID a deleted-list entry names.
unsigned long entry_id(const CalSyncAbs *t, const char *text) {
  unsigned long id = 0;
  if (sync_id_record(t, text, &id)) return id;
  return text[0] ? decimal_id(text + 1) : 0;
}

// Hands back `lr` for a calendar item (its name copied) or for a
// deleted-list entry.
LocalRecord *hand_back(CalLocalRecord *lr, const char *item, unsigned long deleted) {
  std::free(lr->item);
  *lr = CalLocalRecord{};
  lr->item = item ? copy_text(item) : nullptr;
  lr->deleted = deleted;
  return lr;
}

}  // namespace

// Empties the calendar: deletes every item of its main calendar and sets
// its "deleted" option to the empty list. Returns 0.
int DeleteAll(SyncAbs *thisSA) {
  CalSyncAbs *t = cal_of(thisSA);
  Tcl_VarEval(t->ical, t->cal, " incalendar [", t->cal, " main] item {\n", "  $item delete\n", "}\n", t->cal,
              " option deleted {}", nullptr);
  return 0;
}

// Makes one calendar item of the packed Datebook record `p`: a notice for
// an untimed event, else an appointment (start and length in minutes, the
// length end minus start and at least 1), its record ID in "sync_id", its
// description (an empty text without one), its date or repeat rule with
// start, end and exception dates, and adds it to the calendar. Replies are
// not examined. Returns 0.
int StoreRemote(SyncAbs *thisSA, PilotRecord *p) {
  CalSyncAbs *t = cal_of(thisSA);
  Tcl_Interp *ical = t->ical;
  Appointment a;
  unpack_Appointment(&a, p->record, p->length);

  if (a.event) {
    Tcl_Eval(ical, "set i [notice]");
  } else {
    Tcl_Eval(ical, "set i [appointment]");
    int start = a.begin.tm_hour * 60 + a.begin.tm_min;
    int finish = a.end.tm_hour * 60 + a.end.tm_min;
    // The calendar ends an item before starttime + length, and takes no
    // length below 1.
    int length = finish - start < 1 ? 1 : finish - start;
    send(ical, "$i starttime %d", start);
    send(ical, "$i length %d", length);
  }
  send(ical, "$i option sync_id %lu", static_cast<unsigned long>(p->ID));
  Tcl_VarEval(ical, "$i text ", tclquote(a.description ? a.description : ""), nullptr);
  send(ical, "set begin [date make %d %d %d]\n", a.begin.tm_mday, a.begin.tm_mon + 1, a.begin.tm_year + 1900);

  if (a.repeatFreq != 0) {
    int n = a.repeatFreq;
    switch (a.repeatType) {
      case repeatDaily:
        send(ical, "$i dayrepeat %d $begin", n);
        break;
      case repeatWeekly: {
        char cmd[64] = "$i weekdays ";
        for (int bit = 0; bit < 7; ++bit) {
          if (a.repeatOn & (1 << bit)) {
            char day[4] = {static_cast<char>('1' + bit), ' ', 0, 0};
            std::strcat(cmd, day);
          }
        }
        std::strcat(cmd, "\n");
        Tcl_Eval(ical, cmd);
        break;
      }
      case repeatMonthlyByDay:
        if (a.repeatOn > dom4thSat)
          send(ical, "$i month_last_week_day %d 1 $begin %d\n", a.repeatOn % 7 + 1, n);
        else
          send(ical, "$i month_week_day %d %d $begin %d\n", a.repeatOn % 7 + 1, a.repeatOn / 7 + 1, n);
        break;
      case repeatMonthlyByDate:
        // The calendar's month_day takes the day of the month here.
        send(ical, "$i month_day %d $begin %d", a.begin.tm_mday, n);
        break;
      case repeatYearly:
        send(ical, "$i monthrepeat %d $begin\n", n * 12);
        break;
      default:
        break;  // no repeat the calendar knows
    }
    Tcl_Eval(ical, "$i start $begin\n");
    if (a.repeatForever == 0)
      send(ical, "$i finish [date make %d %d %d]\n", a.repeatEnd.tm_mday, a.repeatEnd.tm_mon + 1,
           a.repeatEnd.tm_year + 1900);
    for (int k = 0; k < a.exceptions && a.exception; ++k)
      send(ical, "$i deleteon [date make %d %d %d]\n", a.exception[k].tm_mday, a.exception[k].tm_mon + 1,
           a.exception[k].tm_year + 1900);
  } else {
    Tcl_Eval(ical, "$i date $begin\n");
  }
  Tcl_VarEval(ical, t->cal, " add $i\n", nullptr);
  free_Appointment(&a);
  return 0;
}

// The calendar callbacks of the desktop-to-handheld direction. main does
// not install them: they are the table a two-way run would use (the tests
// drive them directly). They match items by their "sync_id" option and
// hand calendar items (and entries of the calendar's "deleted" list) back
// as CalLocalRecords whose attr, archived and secret are 0. A record handed
// back stays valid until the next call of the same function, which
// releases its item-name copy.

// The handheld record ID of a local record: a deleted-list entry's own;
// for an item, the ID in its sync id when that is of this table's kind,
// else 0 (also for an item without a sync id).
unsigned long GetPilotID(SyncAbs *thisSA, LocalRecord *Local) {
  CalSyncAbs *t = cal_of(thisSA);
  auto *l = static_cast<CalLocalRecord *>(Local);
  if (l->deleted) return l->deleted;
  if (!l->item) return 0;
  Tcl_VarEval(t->ical, "set result 0\n", "catch { set result [", l->item, " option sync_id]}\n", "set result",
              nullptr);
  unsigned long id = 0;
  return sync_id_record(t, t->ical->result, &id) ? id : 0;
}

// Writes the item's sync id for record `ID` (a deleted-list entry, which
// has no item, just takes the ID). Returns 1.
int SetPilotID(SyncAbs *thisSA, LocalRecord *Local, unsigned long ID) {
  CalSyncAbs *t = cal_of(thisSA);
  auto *l = static_cast<CalLocalRecord *>(Local);
  if (!l->item) {
    l->deleted = ID;
    return 1;
  }
  char sid[40];
  format_sync_id(sid, t, ID);
  Tcl_VarEval(t->ical, l->item, " option sync_id ", sid, nullptr);
  return 1;
}

namespace {

// The last item of the main calendar whose sync id is `sid`, or "".
const char *match_item(CalSyncAbs *t, const char *sid) {
  Tcl_VarEval(t->ical, "set result \"\"\n", t->cal, " incalendar [", t->cal, " main] item {\n",
              "  catch { \n", "    if {[string compare [$item option sync_id] \"", sid, "\"]==0} {\n",
              "      set result $item\n", "    }\n", "  }\n", "}\n", "set result", nullptr);
  return t->ical->result;
}

// The first entry `sid` of the calendar's deleted list, or "".
const char *match_deleted(CalSyncAbs *t, const char *sid) {
  Tcl_VarEval(t->ical, "set result \"\"\n", "catch {\n", "  set deleted [", t->cal, " option deleted]\n",
              "  foreach item $deleted {\n", "    if {[string compare $item  \"", sid, "\"]==0} {\n",
              "      set result $item\n", "      break\n", "    }\n", "  }\n", "}\n", "set result", nullptr);
  return t->ical->result;
}

// One step of a walk: the first element of the calendar program's list
// variable `var`, taken off the list, or "".
const char *walk_step(CalSyncAbs *t, const char *var) {
  Tcl_VarEval(t->ical, "set result {}\n", "if {[llength $", var, "]>0} {\n", "  set result [lindex $", var,
              " 0]\n", "  set ", var, " [lrange $", var, " 1 end]\n", "}\n", "set result", nullptr);
  return t->ical->result;
}

// The walk of Iterate and IterateSpecific over every item and then every
// deleted-list entry, one per call; `comment` goes into the loop that
// starts a walk.
int walk(CalSyncAbs *t, LocalRecord **Local, CalLocalRecord *lr, const char *comment) {
  if (!*Local)
    Tcl_VarEval(t->ical, "set active {}\n", t->cal, " incalendar [", t->cal, " main] item {\n", comment,
                "  lappend active $item\n", "}\n", "set deleted {}\n", "catch {\n", "  set deleted [", t->cal,
                " option deleted]\n", "}\n", nullptr);
  const char *r = walk_step(t, "active");
  if (*r) {
    *Local = hand_back(lr, r, 0);
    return 1;
  }
  r = walk_step(t, "deleted");
  if (*r) {
    *Local = hand_back(lr, nullptr, entry_id(t, r));
    return 1;
  }
  *Local = nullptr;
  return 0;
}

}  // namespace

// Finds the calendar item, or else the deleted-list entry, that stands for
// handheld record p->ID (the last such item, the first such entry). A
// Datebook table also finds the bare record ID that StoreRemote writes.
// Returns 1 with the record in *Local, or 0 with *Local NULL.
int MatchRecord(SyncAbs *thisSA, LocalRecord **Local, PilotRecord *p) {
  static CalLocalRecord lr;
  CalSyncAbs *t = cal_of(thisSA);
  char sid[40], bare[40];
  format_sync_id(sid, t, p->ID);
  std::snprintf(bare, sizeof bare, "%lu", static_cast<unsigned long>(p->ID));
  const char *forms[2] = {sid, t->todo ? nullptr : bare};
  for (const char *form : forms) {
    if (form && *match_item(t, form)) {
      *Local = hand_back(&lr, t->ical->result, 0);
      return 1;
    }
  }
  for (const char *form : forms) {
    if (form && *match_deleted(t, form)) {
      *Local = hand_back(&lr, nullptr, entry_id(t, t->ical->result));
      return 1;
    }
  }
  *Local = nullptr;
  return 0;
}

// Clears the caller's pointer. Returns 0.
int FreeMatch(SyncAbs *, LocalRecord **Local) {
  *Local = nullptr;
  return 0;
}

// The next item of the main calendar, then the next deleted-list entry;
// *Local NULL starts a new walk. Returns 1 with the record in *Local, or 0
// with *Local NULL at the end. Shares its walk with IterateSpecific.
int Iterate(SyncAbs *thisSA, LocalRecord **Local) {
  static CalLocalRecord lr;
  return walk(cal_of(thisSA), Local, &lr,
              "  # some dohicky to make sure record's todo matches thisSA->todo\n");
}

// Iterate's walk with a record of its own; `flag` and `archived` select
// nothing.
int IterateSpecific(SyncAbs *thisSA, LocalRecord **Local, int, int) {
  static CalLocalRecord lr;
  return walk(cal_of(thisSA), Local, &lr, "");
}

// ==== The program ====
//
// main: the calendar program started and the calendar opened before the
// handheld is touched, the Datebook copied into the calendar, the sync's
// bookkeeping on the handheld, the save; and how a run that is cut short
// ends without touching the calendar file.

namespace {

// Ends a run in which the Datebook was not read because `call` failed
// with `result`: reports it (before any other call can change the link's
// state), closes the Datebook when `db` points at its handle (the copy was
// cut short), ends the link to the calendar program without a save, so
// that the calendar file stays as it was, and ends the sync. Returns the
// exit status, 1.
int not_saved(const char *prog, int sd, int result, const char *call, Tcl_Interp *ical, const char *calfile,
              const int *db = nullptr) {
  tool_report(prog, sd, result, "%s", call);
  if (db) dlp_CloseDB(sd, *db);
  std::fprintf(stderr, "%s: the Datebook was not read%s; %s was not changed\n", prog, db ? " to its end" : "",
               calfile);
  close(ical->w);
  close(ical->r);
  pi_close(sd);
  return 1;
}

// The bookkeeping after a whole copy: closes the Datebook, stamps the user
// record (only one read in this sync is written back) and logs the sync.
// The handheld's refusals are passed over. Returns 0, or the result of the
// call that failed on a failed link, named in *call; the calls after it are
// not made.
int record_sync(int sd, int db, PilotUser *U, const char **call) {
  auto lost = [&](int r, const char *name) {
    if (r >= 0 || !tool_link_failed(sd)) return false;
    *call = name;
    return true;
  };
  int r = dlp_CloseDB(sd, db);
  if (lost(r, "dlp_CloseDB")) return r;
  r = dlp_ReadUserInfo(sd, U);
  if (lost(r, "dlp_ReadUserInfo")) return r;
  if (r >= 0) {
    U->lastSyncPC = 0xDEADBEEF;
    r = dlp_WriteUserInfo(sd, U);
    if (lost(r, "dlp_WriteUserInfo")) return r;
  }
  char done[] = "Read datebook from Pilot.\n";
  r = dlp_AddSyncLogEntry(sd, done);
  if (lost(r, "dlp_AddSyncLogEntry")) return r;
  return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage:%s %s calfile # Calfile will be overwritten!\n", argv[0], "com#");
    return 2;
  }

  int sd = tool_socket();
  if (sd < 0) return 1;

  Tcl_Interp ical;
  const char *what = nullptr;
  if (start_link(&ical, "ical -f -", &what) != 0) {
    std::perror(what);
    return 1;
  }
  // The calendar program must be there before the handheld is touched: a
  // sync must not be recorded as done when no calendar received it.
  int code = Tcl_VarEval(&ical, "calendar calmain ", tclquote(argv[2]), nullptr);
  if (!ical_answered()) {
    std::fprintf(stderr, "%s: the calendar program (\"ical -f -\") does not answer; is ical on PATH?\n",
                 argv[0]);
    return 1;
  }
  if (code != 0) {
    std::fprintf(stderr, "%s: the calendar program cannot open %s: %s\n", argv[0], argv[2], ical.result);
    return 1;
  }

  CalSyncAbs abs{};
  abs.DeleteAll = DeleteAll;
  abs.StoreRemote = StoreRemote;
  abs.ical = &ical;
  abs.cal = "calmain";
  abs.todo = 0;

  sd = tool_bind_accept(sd, argv[1]);
  if (sd < 0) return 1;

  // From here on a call that fails on a failed link ends the run: every
  // later call would fail at once, and a calendar from a sync that did not
  // happen is not saved.
  PilotUser U;
  std::memset(&U, 0, sizeof U);
  int r = dlp_ReadUserInfo(sd, &U);
  if (r < 0 && tool_link_failed(sd)) return not_saved(argv[0], sd, r, "dlp_ReadUserInfo", &ical, argv[2]);
  r = dlp_OpenConduit(sd);
  if (r < 0 && tool_link_failed(sd)) return not_saved(argv[0], sd, r, "dlp_OpenConduit", &ical, argv[2]);

  int db = 0;
  r = dlp_OpenDB(sd, 0, dlpOpenReadWrite, "DatebookDB", &db);
  if (r < 0 && tool_link_failed(sd)) return not_saved(argv[0], sd, r, "dlp_OpenDB", &ical, argv[2]);
  if (r < 0) tool_open_refused(argv[0], sd, "DatebookDB");

  r = CopyFromRemote(sd, db, &abs);
  if (r < 0) return not_saved(argv[0], sd, r, "dlp_ReadRecordByIndex", &ical, argv[2], &db);

  // The copy is whole: it is saved even when the link fails in the
  // bookkeeping that follows, and that failure is reported.
  const char *lost_call = nullptr;
  int lost = record_sync(sd, db, &U, &lost_call);

  code = Tcl_VarEval(&ical, "calmain", " save [", "calmain", " main]", nullptr);
  bool saved = ical_answered() && code == 0;
  char why[256];
  std::snprintf(why, sizeof why, "%s", ical_answered() ? ical.result : "the calendar program ended");

  close(ical.w);
  close(ical.r);
  // The End-of-Sync pi_close would send, sent here so that a failed link
  // is seen (pi_close then sends none).
  if (lost == 0) {
    r = dlp_EndOfSync(sd, dlpEndCodeNormal);
    if (r < 0 && tool_link_failed(sd)) {
      lost = r;
      lost_call = "dlp_EndOfSync";
    }
  }
  if (lost < 0) {
    tool_report(argv[0], sd, lost, "%s", lost_call);
    if (saved)
      std::fprintf(stderr, "%s: %s was saved, but the sync did not end normally on the handheld\n", argv[0],
                   argv[2]);
  }
  pi_close(sd);
  if (!saved) {
    std::fprintf(stderr, "%s: the calendar was not saved to %s: %s\n", argv[0], argv[2], why);
    return 1;
  }
  return lost < 0 ? 1 : 0;
}
