// The virtual handheld's DLP server: request parsing, recording, faults,
// and the system, user and sync-control calls. The database, record and
// resource calls are in store.cc, the fixture and dumps in fixture.cc.
#include "vhh/server.h"

#include <algorithm>
#include <chrono>

#include "vhh/wire.h"

namespace vhh {
using namespace wire;

namespace {

// Function codes that a version-1.0 handheld does not have.
bool newer_only(std::uint8_t fn) { return fn >= 0x32 && fn <= 0x38; }

// The reply's function byte is the request's with its top bit set, the argument count is zero, and
// the code follows high byte first. Code 5 for function 0x10 becomes 90 00 00 05.
Bytes error_response(std::uint8_t fn, std::uint16_t code) {
  return {static_cast<std::uint8_t>(fn | 0x80), 0, static_cast<std::uint8_t>(code >> 8),
          static_cast<std::uint8_t>(code)};
}

// A successful response; short data take the 8-bit argument form, longer
// ones (or all, when `wide`) the 16-bit form, as a handheld does.
Bytes data_response(std::uint8_t fn, const std::optional<Bytes> &data, bool wide = false) {
  Bytes out{static_cast<std::uint8_t>(fn | 0x80), 0, 0, 0};
  // No data means an argument count of zero. Present but empty data still goes out as one
  // argument, of length zero, so the two cases differ on the wire.
  if (!data) return out;
  out[1] = 1;
  std::size_t n = data->size();
  // 255 bytes still fit the short header, 20 FF. 256 bytes need A0 00 01 00. `wide` rules out the
  // short form but leaves the choice between the two longer ones to the size.
  if (n <= 0xFF && !wide) {
    put8(out, 0x20);
    put8(out, static_cast<std::uint32_t>(n));
  } else if (n <= 0xFFFF) {
    put8(out, 0xA0);
    put8(out, 0);
    put16(out, static_cast<std::uint32_t>(n));
  } else {
    put8(out, 0xE0);
    put8(out, 0);
    put32(out, static_cast<std::uint32_t>(n));
  }
  out.insert(out.end(), data->begin(), data->end());
  return out;
}

// Splits a request into its arguments. False when an argument's header or
// data runs past the message.
bool parse(const Bytes &msg, Request *r) {
  // The raw bytes are kept before any check, so a malformed request can still be logged with its
  // contents.
  r->bytes = msg;
  if (msg.size() < 2) return false;
  r->function = msg[0];
  std::size_t pos = 2;
  // The loop follows the count in the second byte. Bytes after the last counted argument are
  // ignored and do not make the request fail.
  for (unsigned i = 0; i < msg[1]; ++i) {
    if (pos >= msg.size()) return false;
    std::uint8_t id = msg[pos];
    std::size_t len, start;
    // The top two bits of the ID choose the header: 0xE0 has 6 bytes, 0xA0 has 4 and 0x20 has 2.
    // Both bits must be tested first, because an ID with both set would also pass the 0x80 test
    // below.
    if ((id & 0xC0) == 0xC0) {
      if (pos + 6 > msg.size()) return false;
      len = (std::size_t{msg[pos + 2]} << 24) | (std::size_t{msg[pos + 3]} << 16) |
            (std::size_t{msg[pos + 4]} << 8) | msg[pos + 5];
      start = pos + 6;
    } else if (id & 0x80) {
      if (pos + 4 > msg.size()) return false;
      len = (std::size_t{msg[pos + 2]} << 8) | msg[pos + 3];
      start = pos + 4;
    } else {
      if (pos + 2 > msg.size()) return false;
      len = msg[pos + 1];
      start = pos + 2;
    }
    // The header checks above ensure that `start` is not past the end, so the subtraction cannot
    // wrap. Comparing with what is left also avoids adding an untested length to `start`.
    if (len > msg.size() - start) return false;
    Argument a;
    // Drops the size bits, so that 0x20, 0xA0 and 0xE0 all give argument ID 0x20 and handlers need
    // not care which header was used.
    a.id = id & 0x3F;
    a.data.assign(msg.begin() + static_cast<std::ptrdiff_t>(start),
                  msg.begin() + static_cast<std::ptrdiff_t>(start + len));
    r->args.push_back(std::move(a));
    pos = start + len;
  }
  return true;
}

// Packs four characters with the first in the highest byte: "DATA" becomes 0x44415441. The text
// must have at least four characters. The cast to an unsigned byte keeps a negative char from
// spreading its sign over the upper bits.
std::uint32_t code4(const char *c) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint8_t(c[3]);
}

}  // namespace

// The version has to be set before the defaults, which derive the ROM version from it.
Server::Server(std::uint16_t version) : version_(version) { reset_defaults(); }
Server::~Server() = default;

// Puts back the clock, user, system, card, network and database defaults. The request log, call
// counts, faults and version stay as they are. It takes no lock; the constructor calls it before
// another thread can use the object.
void Server::reset_defaults() {
  clock_ = local_time(2024, 1, 15, 9, 30, 0);
  user_ = UserInfo{};
  user_.userID = 1001;
  user_.username = "Virtual User";
  user_.succSyncDate = local_time(2024, 1, 1, 12, 0, 0);
  user_.lastSyncDate = user_.succSyncDate;
  sys_ = SysInfo{};
  sys_.romVersion = version_ <= 0x0100 ? 0x01003001 : 0x02003000;
  sys_.name = "vhandheld";
  Card c;
  c.cardno = 0;
  c.version = 1;
  c.creation = local_time(2023, 6, 1, 0, 0, 0);
  c.romSize = 512 * 1024;
  c.ramSize = 1024 * 1024;
  c.ramFree = 900 * 1024;
  c.name = "Internal";
  c.manuf = "Virtual Devices";
  cards_ = {c};
  net_ = NetSync{0, "desktop", "192.168.0.2", "255.255.255.0"};

  dbs_.clear();
  // The returned reference points into `dbs_`. The calls below use it within the same statement,
  // before another add can grow the container.
  auto add = [&](const char *name, const char *type, const char *creator, std::uint16_t flags,
                 bool rom) -> Database & {
    Database d;
    d.name = name;
    d.type = code4(type);
    d.creator = code4(creator);
    d.flags = flags;
    d.rom = rom;
    d.crdate = d.moddate = local_time(2023, 6, 1, 0, 0, 0);
    dbs_.push_back(std::move(d));
    return dbs_.back();
  };
  const std::vector<std::string> cats = {"Unfiled", "Business", "Personal"};
  add("ToDoDB", "DATA", "todo", 0x0008, false).appInfo = category_appinfo("todo", cats);
  add("DatebookDB", "DATA", "date", 0x0008, false).appInfo = category_appinfo("datebook", cats);
  add("MemoDB", "DATA", "memo", 0x0008, false).appInfo = category_appinfo("memo", cats);
  add("System Preferences", "sprf", "psys", 0x0009, false);
  add("To Do List", "appl", "todo", 0x0003, true);
  add("Date Book", "appl", "date", 0x0003, true);
  add("Memo Pad", "appl", "memo", 0x0003, true);
  // The same number is stored twice, for ReadFeature here and for ReadSysInfo in `sys_`. A later
  // set_sys_info does not change this copy.
  features_[{code4("psys"), 1}] = sys_.romVersion;
}

// Answers one request at a time: parse, log, count, pick a fault, dispatch, then shape the reply.
// The lock is held throughout, so the code run by dispatch must not call the public accessors,
// which would lock the same non-recursive mutex again.
std::vector<std::uint8_t> Server::handle(const std::vector<std::uint8_t> &request) {
  std::lock_guard<std::mutex> lock(mu_);
  Request r;
  bool ok = parse(request, &r);
  // Logging comes before the parse result is looked at, so malformed requests appear too. A woken
  // waiter must first get the mutex, so it goes on only after this request has been handled.
  log_.push_back(r);
  logged_.notify_all();
  std::uint8_t fn = r.function;
  // A malformed request is answered before the call count and the fault search, so it uses up no
  // fault occurrence. An empty one has no function byte and is answered as function 0.
  if (!ok) return error_response(request.empty() ? 0 : request[0], kErrWrapper);
  // Counts from 1, so a fault with occurrence 2 hits the second well-formed call of that function.
  // Occurrence 0 hits them all.
  unsigned nth = ++seen_[fn];

  const Fault *fault = nullptr;
  for (const Fault &f : faults_)
    if (f.function == fn && (f.occurrence == 0 || f.occurrence == nth)) {
      // The first match in order of adding wins; later faults for the same call are not combined
      // with it.
      fault = &f;
      break;
    }
  // Error and Raw return before dispatch, so the call changes nothing on the handheld. Drop and
  // Truncate are applied after it: the call takes effect and just its reply is lost or cut.
  if (fault && fault->kind == Fault::Kind::Error) return error_response(fn, fault->error);
  if (fault && fault->kind == Fault::Kind::Raw) return fault->raw;

  Bytes out;
  try {
    // The call points into `r`, which outlives the dispatch. The first argument alone is passed on
    // separately, as null when there is none.
    Call c{fn, r.args.empty() ? nullptr : &r.args[0], &r.bytes};
    // The trap call's reply keeps its registers at offset 8 whatever its size.
    out = data_response(fn, dispatch(c), fn == 0x2D);
  } catch (const Refuse &e) {
    out = error_response(fn, e.code);
  }
  if (fault && fault->kind == Fault::Kind::Drop) return {};
  // Shortens only: with `keep` at 4 a longer reply is cut to its bare header, while a reply
  // already that short is left alone.
  if (fault && fault->kind == Fault::Kind::Truncate && out.size() > fault->keep) out.resize(fault->keep);
  return out;
}

// Routes a call by function code. A handler returns data for one argument, nullopt for a plain
// success, or throws Refuse, which handle turns into an error reply.
std::optional<Bytes> Server::dispatch(const Call &c) {
  // Must come before the switch, which knows these codes and would otherwise serve them to a
  // version 1.0 handheld.
  if (version_ <= 0x0100 && newer_only(c.fn)) throw Refuse{kErrIllegalFunction};
  switch (c.fn) {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x29:
    case 0x2A:
    case 0x2E:
    case 0x2F:
    case 0x36:
    case 0x37:
    case 0x38:
      return system_call(c);
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x26:
    case 0x27:
    case 0x2B:
    case 0x2C:
    case 0x30:
      return database_call(c);
    case 0x1F:
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x31:
    case 0x32:
    case 0x33:
      return record_call(c);
    case 0x1B:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x34:
    case 0x35:
      return resource_call(c);
    case 0x28:
      return application_call(c);
    case 0x2D:
      return trap_call(c);
    default:
      throw Refuse{kErrIllegalFunction};
  }
}

std::optional<Bytes> Server::system_call(const Call &c) {
  Bytes out;
  switch (c.fn) {
    case 0x10: {  // ReadUserInfo
      // The length byte below counts the NUL, so 254 characters are the most it can describe.
      // "Virtual User" has 12 characters and is sent with length 13.
      std::string name = user_.username.substr(0, 254);
      std::size_t pw = std::min<std::size_t>(user_.password.size(), 255);
      put32(out, user_.userID);
      put32(out, user_.viewerID);
      put32(out, user_.lastSyncPC);
      put_date(out, user_.succSyncDate);
      put_date(out, user_.lastSyncDate);
      // The name goes with its NUL, as the desktop writes it.
      put8(out, name.empty() ? 0 : static_cast<std::uint32_t>(name.size() + 1));
      put8(out, static_cast<std::uint32_t>(pw));
      if (!name.empty()) {
        put_text(out, name);
        put8(out, 0);
      }
      put_bytes(out, user_.password.data(), pw);
      return out;
    }
    case 0x11: {  // WriteUserInfo
      Reader rd(c.data());
      // Starts from the current user, so what the request does not carry, such as the password and
      // the date of the last successful sync, keeps its value.
      UserInfo u = user_;
      u.userID = rd.u32();
      u.viewerID = rd.u32();
      u.lastSyncPC = rd.u32();
      u.lastSyncDate = rd.date();
      rd.u8();  // which fields changed: the desktop always sends them all
      std::uint8_t n = rd.u8();
      u.username = text_of(rd.bytes(n));
      user_ = u;
      return std::nullopt;
    }
    case 0x12: {  // ReadSysInfo
      std::string name = sys_.name.substr(0, 255);
      put32(out, sys_.romVersion);
      put32(out, sys_.localizationID);
      put8(out, 0);
      put8(out, static_cast<std::uint32_t>(name.size()));
      put_text(out, name);
      return out;
    }
    case 0x13:  // GetSysDateTime
      put_date(out, clock_);
      return out;
    case 0x14: {  // SetSysDateTime
      Reader rd(c.data());
      clock_ = rd.date();
      return std::nullopt;
    }
    case 0x15: {  // ReadStorageInfo: the first card from the asked number on
      Reader rd(c.data());
      std::uint8_t want = rd.u8();
      // Sorts a copy, so that `cards_` keeps the order the test gave it.
      std::vector<Card> sorted = cards_;
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Card &a, const Card &b) { return a.cardno < b.cardno; });
      // The number asked for need not exist: with cards 0 and 2, asking for 1 yields card 2, and
      // asking for 3 is refused as not found.
      auto it = std::find_if(sorted.begin(), sorted.end(), [&](const Card &k) { return k.cardno >= want; });
      if (it == sorted.end()) throw Refuse{kErrNotFound};
      std::string name = it->name.substr(0, 255), manuf = it->manuf.substr(0, 255);
      bool more = it + 1 != sorted.end();
      put8(out, it->cardno);  // last card number in this answer
      put8(out, more ? 1 : 0);
      put8(out, 0);
      put8(out, 1);  // cards in this answer
      // A one-byte size made of a fixed part and both texts. The default card gives 26 + 8 + 15 =
      // 49.
      put8(out, static_cast<std::uint32_t>((26 + name.size() + manuf.size()) & 0xFF));
      put8(out, it->cardno);
      put16(out, it->version);
      put_date(out, it->creation);
      put32(out, it->romSize);
      put32(out, it->ramSize);
      put32(out, it->ramFree);
      put8(out, static_cast<std::uint32_t>(name.size()));
      put8(out, static_cast<std::uint32_t>(manuf.size()));
      put_text(out, name);
      put_text(out, manuf);
      return out;
    }
    case 0x29:  // ResetSystem
      // A reset is just counted; the handheld's data stay.
      ++resets_;
      return std::nullopt;
    case 0x2A:  // AddSyncLogEntry: an empty entry travels without argument
      sync_log_.push_back(c.arg ? std::string(c.arg->data.begin(), c.arg->data.end()) : std::string());
      return std::nullopt;
    case 0x2E:  // OpenConduit
      ++conduit_opens_;
      return std::nullopt;
    case 0x2F: {  // EndOfSync
      Reader rd(c.data());
      eos_code_ = rd.u16();
      ++eos_count_;
      // Read back through ended(); reset_defaults does not clear it.
      ended_ = true;
      return std::nullopt;
    }
    case 0x36: {  // ReadNetSyncInfo: each text with its NUL, lengths counting it
      put8(out, net_.active);
      // With the flag before it, this filler puts the lengths at offset 18, the same place where
      // WriteNetSyncInfo reads them (1 + 1 + 16).
      out.insert(out.end(), 17, 0);
      std::string t[3] = {net_.pcName.substr(0, 255), net_.pcAddr.substr(0, 39), net_.pcMask.substr(0, 39)};
      // All three lengths come before the first text. The defaults give 8, 12 and 14.
      for (auto &s : t) put16(out, static_cast<std::uint32_t>(s.size() + 1));
      for (auto &s : t) {
        put_text(out, s);
        put8(out, 0);
      }
      return out;
    }
    case 0x37: {  // WriteNetSyncInfo
      Reader rd(c.data());
      rd.u8();  // which fields changed: the desktop always sends them all
      NetSync n;
      n.active = rd.u8();
      rd.bytes(16);
      // A braced list is evaluated from left to right, which the three reads rely on to match
      // name, address and mask.
      std::uint16_t len[3] = {rd.u16(), rd.u16(), rd.u16()};
      n.pcName = text_of(rd.bytes(len[0]));
      n.pcAddr = text_of(rd.bytes(len[1]));
      n.pcMask = text_of(rd.bytes(len[2]));
      net_ = n;
      return std::nullopt;
    }
    case 0x38: {  // ReadFeature
      Reader rd(c.data());
      std::uint32_t creator = rd.u32();
      std::uint16_t num = rd.u16();
      auto it = features_.find({creator, num});
      if (it == features_.end()) throw Refuse{kErrNotFound};
      put32(out, it->second);
      return out;
    }
  }
  // Reached when a code is routed here without having a case above.
  throw Refuse{kErrIllegalFunction};
}

// --- accessors ---

bool Server::ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}
std::uint16_t Server::version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}
// Takes effect with the next request. The ROM version chosen by reset_defaults does not follow it.
void Server::set_version(std::uint16_t v) {
  std::lock_guard<std::mutex> lock(mu_);
  version_ = v;
}
// Like the other getters, hands out a copy made under the lock, so a test can look at it while the
// session goes on.
UserInfo Server::user() const {
  std::lock_guard<std::mutex> lock(mu_);
  return user_;
}
void Server::set_user(const UserInfo &u) {
  std::lock_guard<std::mutex> lock(mu_);
  user_ = u;
}
SysInfo Server::sys_info() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sys_;
}
void Server::set_sys_info(const SysInfo &s) {
  std::lock_guard<std::mutex> lock(mu_);
  sys_ = s;
}
std::vector<Card> Server::cards() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cards_;
}
// Any order will do, as ReadStorageInfo sorts by card number.
void Server::set_cards(const std::vector<Card> &c) {
  std::lock_guard<std::mutex> lock(mu_);
  cards_ = c;
}
std::time_t Server::clock() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clock_;
}
void Server::set_clock(std::time_t t) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = t;
}
NetSync Server::net_sync() const {
  std::lock_guard<std::mutex> lock(mu_);
  return net_;
}
void Server::set_net_sync(const NetSync &n) {
  std::lock_guard<std::mutex> lock(mu_);
  net_ = n;
}
void Server::set_feature(std::uint32_t creator, std::uint16_t num, std::uint32_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  features_[{creator, num}] = value;
}
void Server::put_application(const Application &a) {
  std::lock_guard<std::mutex> lock(mu_);
  // Removing entries with the same creator first makes this a replacement, so a creator is not
  // left with two applications.
  std::erase_if(apps_, [&](const Application &x) { return x.creator == a.creator; });
  apps_.push_back(a);
}

std::vector<Request> Server::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}
// `n` is a total since the log began, not a number of new requests. Returns true at once when that
// many are already there, and false if they are still lacking at the time-out.
bool Server::wait_requests(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return logged_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return log_.size() >= n; });
}
std::vector<std::uint8_t> Server::functions() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::uint8_t> out;
  for (const Request &r : log_) out.push_back(r.function);
  return out;
}
// Counts from the log, so calls answered by a fault are included.
std::size_t Server::count(std::uint8_t function) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const Request &r) { return r.function == function; }));
}
std::vector<std::string> Server::sync_log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sync_log_;
}
unsigned Server::end_of_sync_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return eos_count_;
}
int Server::end_of_sync_code() const {
  std::lock_guard<std::mutex> lock(mu_);
  return eos_code_;
}
unsigned Server::conduit_opens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conduit_opens_;
}
unsigned Server::resets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resets_;
}
std::size_t Server::open_handles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.size();
}

// --- faults ---

void Server::add_fault(const Fault &f) {
  // Occurrences are counted from the server's first request, not from this moment: after two calls
  // of a function, a new fault for its occurrence 1 never fires, and 3 hits the next call.
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(f);
}
// The helpers from here on take no lock themselves, since add_fault does and a second lock would
// deadlock.
void Server::fail_call(std::uint8_t function, std::uint16_t error, unsigned occurrence) {
  Fault f;
  f.function = function;
  f.kind = Fault::Kind::Error;
  f.error = error;
  f.occurrence = occurrence;
  add_fault(f);
}
// The bytes go out as given, with no header added, so `raw` must hold the whole reply.
void Server::respond_raw(std::uint8_t function, const Bytes &raw, unsigned occurrence) {
  Fault f;
  f.function = function;
  f.kind = Fault::Kind::Raw;
  f.raw = raw;
  f.occurrence = occurrence;
  add_fault(f);
}
void Server::truncate_response(std::uint8_t function, std::size_t keep, unsigned occurrence) {
  Fault f;
  f.function = function;
  f.kind = Fault::Kind::Truncate;
  f.keep = keep;
  f.occurrence = occurrence;
  add_fault(f);
}
void Server::drop_response(std::uint8_t function, unsigned occurrence) {
  Fault f;
  f.function = function;
  f.kind = Fault::Kind::Drop;
  f.occurrence = occurrence;
  add_fault(f);
}
void Server::clear_faults() {
  std::lock_guard<std::mutex> lock(mu_);
  // The call counts in `seen_` go on, so faults added afterwards still number their occurrences
  // from the start.
  faults_.clear();
}

}  // namespace vhh
