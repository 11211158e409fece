// vhandheld: a virtual handheld on a pseudo-terminal. It serves one sync,
// either for a tool started by hand on the port it prints, or for a tool
// it starts itself (after "--", with "@PORT@" standing for the port).
#include <getopt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "vhh/debugger.h"
#include "vhh/server.h"
#include "vhh/vhh.h"

namespace {

// The caller picks the stream: standard output for -h, which exits 0, and standard error for an
// unknown option, which exits 2. The text goes through fprintf, so a literal percent sign in it
// has to be doubled, as in the 5% example.
void usage(std::FILE *to, const char *prog) {
  std::fprintf(to,
               "usage: %s [options] [-- program args...]\n"
               "  -f, --fixture FILE    load a fixture file into the handheld\n"
               "  -V, --version WORD    CMP version of the wakeup (default 0x0101)\n"
               "  -r, --rate BPS        highest rate offered (default 57600)\n"
               "  -p, --pace BPS        pace the line at BPS (default: unpaced)\n"
               "  -w, --wakeup-repeat MS  repeat an unanswered wakeup after MS ms (default 400)\n"
               "  -t, --todos [DB]      print the To Do records after the sync (default ToDoDB)\n"
               "  -d, --dump DB         print a database after the sync\n"
               "  -u, --user            print the user record after the sync\n"
               "  -T, --timeout SEC     give up after SEC seconds (default 300)\n"
               "  -h, --help            print this and exit\n"
               "  -s, --stats           print the link's counters on standard error\n"
               "  -D, --debugger        play the handheld's debugger on a raw line instead of a\n"
               "                        sync (for probecon); a program started after \"--\"\n"
               "                        keeps this terminal as its standard input and output\n"
               "      --drop-rx N, --drop-tx N, --corrupt-rx N, --corrupt-tx N\n"
               "                        lose or damage the Nth frame received or sent\n"
               "                        (repeats of the wakeup are not counted)\n"
               "      --drop-ack N, --corrupt-ack N\n"
               "                        lose or damage the Nth acknowledgement received\n"
               "      --hang-up N       close the line at the Nth frame received\n"
               "      --fall-silent N   from the Nth frame received on, send nothing and\n"
               "                        ignore what comes (the line is still read)\n"
               "      --loss RATE, --damage RATE\n"
               "                        lose, or else damage, each frame either way with this\n"
               "                        chance: a fraction from 0 to 1 or a percentage (\"5%%\")\n"
               "      --seed N          seed of the random faults (default 1)\n"
               "Without a program it prints \"port: pts/N\" and serves a tool started by hand;\n"
               "\"@PORT@\" in the program's arguments stands for that port. In a sync, Ctrl-C\n"
               "(or a SIGTERM or SIGHUP) while the program runs is passed on to it; with -D\n"
               "the program shares the terminal, so Ctrl-C reaches it directly. The handheld\n"
               "stays until the program has ended and exits with its status.\n",
               prog);
}

// A whole number in decimal or 0x-hex within [lo, hi].
bool number(const char *s, unsigned long lo, unsigned long hi, unsigned long *out) {
  // Empty input is refused here because strtoul would turn it into 0 with no error.
  if (!s || !*s) return false;
  // strtoul reports overflow only through errno and never clears it, so a value left by an earlier
  // call would look like a failure.
  errno = 0;
  char *end = nullptr;
  unsigned long v = std::strtoul(s, &end, 0);
  // A nonzero *end means text follows the digits, so "12x" is refused. The sign test is needed
  // because strtoul accepts "-1" and wraps it to a huge positive value. *out is written only on
  // success, so a caller's default survives a refused value.
  if (errno || *end || s[0] == '-' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A chance: a fraction from 0 to 1 ("0.05") or a percentage ("5%"), in
// plain decimal digits with at most one point.
bool rate(const char *s, double *out) {
  if (!s) return false;
  std::string t(s);
  // The percent sign is taken off before the digit check, so "5%" is checked as "5" and divided by
  // 100 later, giving 0.05. A bare "%" leaves an empty string, which fails for want of digits.
  const bool percent = !t.empty() && t.back() == '%';
  if (percent) t.pop_back();
  std::size_t digits = 0, points = 0;
  // strtod by itself would also take signs, exponents, hex, "inf" and "nan", so only digits and
  // points are let through to it.
  for (char c : t) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++points;
    else
      return false;
  }
  if (digits == 0 || points > 1) return false;
  double v = std::strtod(t.c_str(), nullptr);
  if (percent) v /= 100;
  // The range is tested after the division: "50%" passes as 0.5, while "50" without the sign is
  // refused.
  if (!(v >= 0 && v <= 1)) return false;
  *out = v;
  return true;
}

// The tool's process group while it runs (0 otherwise), for the handler.
std::atomic<pid_t> tool_group{0};
// The signal handler reads this atomic. If it were built on a lock, a signal arriving while the
// lock was held would deadlock the handler.
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Ctrl-C and the like are the tool's: it runs in a group of its own, which
// the terminal does not reach. With no tool running they do what they
// would have done.
extern "C" void pass_on(int sig) {
  // The handler can interrupt code that is about to look at errno, and kill may change it, so the
  // value is put back on the way out.
  const int saved = errno;
  const pid_t g = tool_group.load();
  if (g > 0) {
    // A negative pid addresses the whole process group, so children of the tool get the signal
    // too. The test for g > 0 matters because kill with 0 would signal our own group.
    kill(-g, sig);
  } else {
    // The signal is blocked while its own handler runs, so the raised one stays pending until
    // pass_on returns and then takes the default action. The process therefore ends by the signal
    // itself, and its parent sees that in the wait status.
    signal(sig, SIG_DFL);
    raise(sig);
  }
  errno = saved;
}

// Installs pass_on for the signals that were not ignored when we started
// (a shell that ignores them for a background job means it).
void pass_signals_on() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A null new action only queries the current one, so an ignored signal is left exactly as it
    // was.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = pass_on;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// The debugger side: serves until the desktop closes the line, for a tool
// started by hand or for `tool`, which runs on this terminal.
int serve_debugger(const char *prog, std::vector<std::string> tool, int timeout_ms, bool stats) {
  vhh::DebuggerOptions dopt;
  // The same limit applies to opening the line and, without a tool, to the wait for its closing.
  dopt.open_timeout_ms = timeout_ms;
  int status = 0;
  try {
    vhh::Debugger dbg(dopt);
    dbg.start();
    if (tool.empty()) {
      std::printf("port: %s\n", dbg.port().c_str());
      std::fflush(stdout);
      // Status 0 needs both calls to return true. wait_open is asked with a zero timeout, and only
      // once wait_closed has succeeded.
      status = dbg.wait_closed(timeout_ms) && dbg.wait_open(0) ? 0 : 1;
    } else {
      // Each argument is searched again from its start after a replacement, so several "@PORT@"
      // marks in one argument are all filled in. The 6 is the length of the mark.
      for (auto &a : tool)
        for (std::size_t at = a.find("@PORT@"); at != std::string::npos; at = a.find("@PORT@"))
          a.replace(at, 6, dbg.port());
      // These pointers lead into the strings of tool, so tool must not change between here and
      // execvp. The replacements above are done first for that reason, and execvp needs the null
      // at the end.
      std::vector<char *> args;
      for (auto &a : tool) args.push_back(a.data());
      args.push_back(nullptr);
      // The tool writes to the same terminal, so anything still buffered here has to go out before
      // it starts.
      std::fflush(nullptr);
      // Ctrl-C is the tool's (it ends probecon); the handheld stays. Ignored
      // before the fork, so no Ctrl-C falls between the two.
      auto old_int = std::signal(SIGINT, SIG_IGN);
      pid_t pid = fork();
      if (pid == 0) {
        // An ignored signal stays ignored across exec, so without this the tool would start out
        // deaf to Ctrl-C. The parent keeps ignoring it.
        std::signal(SIGINT, old_int);
        execvp(args[0], args.data());
        std::perror(args[0]);
        // Reached only if execvp fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, and 127 is the shell's status for a command that could not be run.
        _exit(127);
      }
      int st = 0;
      // A signal can interrupt waitpid before the tool has ended, so it is called again on EINTR.
      // After a failed fork pid is -1, which waitpid would take as any child, hence the test.
      while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      // Follows the shell's convention: a tool that exits with 3 gives 3, one killed by signal 9
      // gives 128 + 9 = 137, and a failed fork gives 127.
      status = pid < 0 ? 127 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    dbg.stop();
    if (stats) {
      std::fprintf(stderr, "debugger: packets received %zu\n", dbg.packets().size());
      for (const auto &a : dbg.anomalies()) std::fprintf(stderr, "debugger: %s\n", a.c_str());
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", prog, e.what());
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  const char *prog = argv[0];
  // Codes for options without a short letter start at 1000, above any character value, so they
  // cannot collide with the letters in the same switch.
  enum {
    kDropRx = 1000,
    kDropTx,
    kCorruptRx,
    kCorruptTx,
    kDropAck,
    kCorruptAck,
    kHangUp,
    kFallSilent,
    kLoss,
    kDamage,
    kSeed
  };
  static const option longs[] = {{"fixture", required_argument, nullptr, 'f'},
                                 {"version", required_argument, nullptr, 'V'},
                                 {"rate", required_argument, nullptr, 'r'},
                                 {"pace", required_argument, nullptr, 'p'},
                                 {"todos", optional_argument, nullptr, 't'},
                                 {"dump", required_argument, nullptr, 'd'},
                                 {"timeout", required_argument, nullptr, 'T'},
                                 {"wakeup-repeat", required_argument, nullptr, 'w'},
                                 {"user", no_argument, nullptr, 'u'},
                                 {"drop-rx", required_argument, nullptr, kDropRx},
                                 {"drop-tx", required_argument, nullptr, kDropTx},
                                 {"corrupt-rx", required_argument, nullptr, kCorruptRx},
                                 {"corrupt-tx", required_argument, nullptr, kCorruptTx},
                                 {"drop-ack", required_argument, nullptr, kDropAck},
                                 {"corrupt-ack", required_argument, nullptr, kCorruptAck},
                                 {"hang-up", required_argument, nullptr, kHangUp},
                                 {"fall-silent", required_argument, nullptr, kFallSilent},
                                 {"loss", required_argument, nullptr, kLoss},
                                 {"damage", required_argument, nullptr, kDamage},
                                 {"seed", required_argument, nullptr, kSeed},
                                 {"stats", no_argument, nullptr, 's'},
                                 {"debugger", no_argument, nullptr, 'D'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  vhh::LinkOptions opt;
  std::vector<std::string> fixtures;
  std::vector<std::string> todo_dbs, dump_dbs;
  unsigned long timeout_s = 300;
  bool stats = false;
  bool debugger = false;
  bool user = false;
  int c;
  // The leading "+" stops parsing at the first argument that is not an option, so the tool's own
  // options are left alone. The double colon makes the argument of -t optional, and it must then
  // be attached: "-tMyDB" names a database, while in "-t MyDB" the second word starts the tool's
  // command line.
  while ((c = getopt_long(argc, argv, "+f:V:r:p:w:t::d:uT:sDh", longs, nullptr)) != -1) {
    unsigned long v = 0;
    switch (c) {
      case 'f':
        fixtures.push_back(optarg);
        break;
      case 'V':
        // The upper bound keeps the narrowing cast below from losing bits; the other numeric
        // options pair their bounds and casts in the same way.
        if (!number(optarg, 0, 0xFFFF, &v)) goto bad;
        opt.cmp_version = static_cast<std::uint16_t>(v);
        break;
      case 'r':
        if (!number(optarg, 1, 0xFFFFFFFFul, &v)) goto bad;
        opt.offer_rate = static_cast<std::uint32_t>(v);
        break;
      case 'p':
        // Zero is allowed here, unlike for the rate, and means an unpaced line.
        if (!number(optarg, 0, 100000000, &v)) goto bad;
        opt.pace_bps = static_cast<std::uint32_t>(v);
        break;
      case 'w':
        if (!number(optarg, 1, 600000, &v)) goto bad;
        opt.wakeup_retry_ms = static_cast<int>(v);
        break;
      case 't':
        todo_dbs.push_back(optarg ? optarg : "ToDoDB");
        break;
      case 'd':
        dump_dbs.push_back(optarg);
        break;
      case 'u':
        user = true;
        break;
      case 'T':
        // The limit of a day keeps the later conversion to milliseconds within an int: 86400 *
        // 1000 = 86400000.
        if (!number(optarg, 1, 86400, &timeout_s)) goto bad;
        break;
      case kDropRx:
      case kDropTx:
      case kCorruptRx:
      case kCorruptTx:
      case kDropAck:
      case kCorruptAck:
      case kHangUp:
      case kFallSilent: {
        using FF = vhh::FrameFault;
        if (!number(optarg, 1, 0xFFFFFFFFul, &v)) goto bad;
        FF f;
        // The two acknowledgement options fall on the Received side with the rest. As an example,
        // "--corrupt-tx 3" becomes Sent, Corrupt, nth 3.
        f.dir = (c == kDropTx || c == kCorruptTx) ? FF::Dir::Sent : FF::Dir::Received;
        // Corrupt is the remainder of this chain, so a new fault option added to the case list
        // above needs its own branch here or it will damage frames.
        f.action = (c == kDropRx || c == kDropTx || c == kDropAck) ? FF::Action::Drop
                   : c == kHangUp                                  ? FF::Action::HangUp
                   : c == kFallSilent                              ? FF::Action::Silence
                                                                   : FF::Action::Corrupt;
        if (c == kDropAck || c == kCorruptAck) f.only = FF::Only::Acks;
        f.nth = static_cast<unsigned>(v);
        // Faults add up, so an option may be repeated to hit several frames, whereas a repeated
        // --loss or --damage replaces the earlier value.
        opt.faults.push_back(f);
        break;
      }
      case kLoss:
        if (!rate(optarg, &opt.loss)) goto bad;
        break;
      case kDamage:
        if (!rate(optarg, &opt.damage)) goto bad;
        break;
      case kSeed:
        if (!number(optarg, 0, 0xFFFFFFFFul, &v)) goto bad;
        opt.seed = static_cast<std::uint32_t>(v);
        break;
      case 's':
        stats = true;
        break;
      case 'D':
        debugger = true;
        break;
      case 'h':
        usage(stdout, prog);
        return 0;
      // getopt_long has already printed its own message about the unknown option or missing
      // argument.
      default:
        usage(stderr, prog);
        return 2;
    }
    // Keeps accepted options from running into the error exit below, which is reached only by
    // goto. optarg still points at the refused text there.
    continue;
  bad:
    std::fprintf(stderr, "%s: bad value \"%s\"\n", prog, optarg);
    return 2;
  }
  // optind is just past the options and any "--". An empty list selects serving by hand in both
  // modes.
  std::vector<std::string> tool(argv + optind, argv + argc);

  // Leaves before the server is built, so fixtures, link options and dumps have no effect in
  // debugger mode.
  if (debugger) return serve_debugger(prog, tool, static_cast<int>(timeout_s * 1000), stats);

  // Lives outside the try block because the dumps at the end read it after the handheld has been
  // destroyed.
  vhh::Server server(opt.cmp_version);
  for (const auto &f : fixtures) {
    std::string why;
    // Fixtures load in command-line order, and the first failure ends the run before any port is
    // offered.
    if (!server.load_fixture(f, &why)) {
      std::fprintf(stderr, "%s: %s\n", prog, why.c_str());
      return 2;
    }
  }
  const int timeout_ms = static_cast<int>(timeout_s * 1000);
  opt.open_timeout_ms = timeout_ms;

  int status = 0;
  try {
    vhh::Handheld hh(server, opt);
    if (tool.empty()) {
      std::printf("port: %s\n", hh.port().c_str());
      // Standard output is fully buffered when it is a pipe, so without the flush a script waiting
      // for the port name would not see it.
      std::fflush(stdout);
      hh.start();
      auto t0 = std::chrono::steady_clock::now();
      hh.wait(timeout_ms);
      // A silent handheld stays on the line until the desktop gives up.
      auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      // A silenced session gets what is left of the whole limit: with 300 s allowed and 20 s
      // spent, 280000 ms. The max keeps an overrun from giving a negative wait. Other endings get
      // the linger time plus a second.
      hh.join(hh.end_reason() == vhh::EndReason::Silenced
                  ? static_cast<int>(std::max<long long>(0, timeout_ms - spent.count()))
                  : opt.linger_ms + 1000);
      status = hh.end_reason() == vhh::EndReason::EndOfSync ? 0 : 1;
    } else {
      // Installed before the tool starts; while tool_group is still 0 a signal simply ends this
      // process.
      pass_signals_on();
      vhh::RunResult r = vhh::run_tool(tool, {}, hh, timeout_ms, "", &tool_group);
      // The tool's output was collected in strings and appears only after the run. fwrite with a
      // length keeps any zero bytes in it.
      std::fwrite(r.out.data(), 1, r.out.size(), stdout);
      std::fwrite(r.err.data(), 1, r.err.size(), stderr);
      if (r.timed_out) std::fprintf(stderr, "%s: %s timed out\n", prog, tool[0].c_str());
      // The tool's status decides ours here, even if the session did not reach its end; that case
      // only adds the message further down.
      status = r.status;
    }
    if (stats) {
      vhh::LinkStats st = hh.stats();
      std::fprintf(stderr,
                   "link: bytes received %llu, sent %llu; frames received %u, sent %u; "
                   "messages received %u, sent %u; retransmissions %u; repeats %u; "
                   "errors: crc %u, header %u, preamble %u, id %u, unexpected %u, noise %u\n",
                   static_cast<unsigned long long>(st.bytes_received),
                   static_cast<unsigned long long>(st.bytes_sent), st.frames_received, st.frames_sent,
                   st.messages_received, st.messages_sent, st.retransmissions, st.repeats_received,
                   st.crc_errors, st.header_errors, st.preamble_errors, st.id_errors, st.unexpected,
                   st.noise_bytes);
      std::fprintf(stderr,
                   "link: faults: dropped received %u, sent %u; damaged received %u, sent %u; "
                   "ignored while silent %u\n",
                   st.dropped_received, st.dropped_sent, st.corrupted_received, st.corrupted_sent,
                   st.ignored_received);
      // Counts ten bits for each byte and adds both directions: 57600 bytes in all at 57600 bit/s
      // print as 10.000 s. The test also keeps an unpaced line from dividing by zero.
      if (opt.pace_bps)
        std::fprintf(stderr, "link: line time %.3f s at %u bit/s\n",
                     static_cast<double>(st.bytes_received + st.bytes_sent) * 10.0 / opt.pace_bps,
                     opt.pace_bps);
      for (const auto &a : hh.anomalies()) std::fprintf(stderr, "link: %s\n", a.c_str());
    }
    if (hh.end_reason() != vhh::EndReason::EndOfSync)
      std::fprintf(stderr, "%s: session ended: %s\n", prog, vhh::end_reason_name(hh.end_reason()));
  } catch (const std::exception &e) {
    // An exception skips the dumps as well, since the return comes before them.
    std::fprintf(stderr, "%s: %s\n", prog, e.what());
    return 1;
  }
  std::fflush(stderr);
  // The dumps are printed whatever the status, so a failed sync still shows what the server holds.
  // They come in a fixed order, To Do lists, databases, then the user record, not in the order of
  // the options.
  for (const auto &db : todo_dbs) std::fputs(server.dump_todos(db).c_str(), stdout);
  for (const auto &db : dump_dbs) std::fputs(server.dump_database(db).c_str(), stdout);
  if (user) std::fputs(server.dump_user().c_str(), stdout);
  return status;
}
