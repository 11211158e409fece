// The virtual handheld's DLP server: an in-memory handheld that answers DLP
// requests. The link side (framing, PADP, CMP) hands it whole request
// messages and sends back whatever it returns.
//
// The server is written from the handheld's side on purpose: it shares no
// code with the library's dlp_ calls, so a test of the library against it
// checks two independent readings of the wire format.
//
// Thread safety: the link calls handle() on its own thread while a test
// reads the state; every member function takes one lock, and every
// accessor returns a copy.
//
// Fixture files (load_fixture) are line-oriented text. Blank lines and
// lines starting with '#' are ignored. A line is a directive followed by
// key=value pairs; a value is a bare word or a double-quoted text with the
// escapes \n \t \r \0 \\ \" and \xHH. Numbers are decimal or 0x-hex; a
// four-character code is written as four characters (type=DATA); a date is
// YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS (local time).
//
//   user id=N viewer=N pc=N name="..." password="..." succ=DATE last=DATE
//   sysinfo rom=N locale=N name="..."
//   card no=N version=N created=DATE rom=N ram=N free=N name="..." manuf="..."
//                               (the first card line replaces the default)
//   clock DATE
//   netsync active=N host="..." addr="..." mask="..."
//   clear                       (drops every database)
//   drop name="..."             (drops one database)
//   db name="..." type=CODE creator=CODE [flags=N] [misc=N] [version=N]
//      [modnum=N] [created=DATE] [modified=DATE] [backup=DATE] [rom=1]
//      [card=N]                 (starts a database; replaces one of that name)
//   appinfo hex=HEX             (for the current database; or, instead of hex:)
//   appinfo kind=todo|memo|datebook category="Unfiled" category="Business" ...
//   sortinfo hex=HEX
//   record [id=N] [attr=N] [cat=N] hex=HEX | text="..." | memo="..." |
//          desc="..." [note="..."] [due=DATE|none] [priority=N] [complete=0|1]
//                               (memo= adds the NUL; desc=... builds a To Do;
//                                without id= the next free ID is taken)
//   appt [id=N] [attr=N] [cat=N] date=DATE [start=HH:MM end=HH:MM]
//        [alarm=N [units=N]] [repeat=none|daily|weekly|monthlybyday|monthlybydate|
//        yearly|N [freq=N] [on=N] [until=DATE|none] [weekstart=N]]
//        [except=DATE ...] [desc="..."] [note="..."]
//                               (a Datebook record; without start= and end= an
//                                untimed event; freq defaults to 1)
//   resource type=CODE id=N hex=HEX | text="..."
//   pref creator=CODE id=N [version=N] [backup=0|1] hex=HEX | text="..."
//   feature creator=CODE num=N value=N
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vhh {

using Bytes = std::vector<std::uint8_t>;

// The handheld's error codes as they travel in a response.
enum HandheldError : std::uint16_t {
  kErrNone = 0,
  kErrSystem = 1,
  kErrIllegalFunction = 2,
  kErrMemory = 3,
  kErrParam = 4,
  kErrNotFound = 5,
  kErrNoneOpen = 6,
  kErrAlreadyOpen = 7,
  kErrTooManyOpen = 8,
  kErrExists = 9,
  kErrCannotOpen = 10,
  kErrDeleted = 11,
  kErrBusy = 12,
  kErrNotSupported = 13,
  kErrReadOnly = 15,
  kErrSpace = 16,
  kErrLimit = 17,
  kErrCancelled = 18,
  kErrWrapper = 19,
  kErrArgMissing = 20,
  kErrArgSize = 21,
};

struct UserInfo {
  std::uint32_t userID = 0;
  std::uint32_t viewerID = 0;
  std::uint32_t lastSyncPC = 0;
  std::time_t succSyncDate = 0;
  std::time_t lastSyncDate = 0;
  std::string username;
  Bytes password;
};

struct SysInfo {
  std::uint32_t romVersion = 0;
  std::uint32_t localizationID = 0;
  std::string name;
};

struct Card {
  std::uint8_t cardno = 0;
  std::uint16_t version = 1;
  std::time_t creation = 0;
  std::uint32_t romSize = 0;
  std::uint32_t ramSize = 0;
  std::uint32_t ramFree = 0;
  std::string name;
  std::string manuf;
};

struct NetSync {
  std::uint8_t active = 0;
  std::string pcName;
  std::string pcAddr;
  std::string pcMask;
};

struct Record {
  std::uint32_t id = 0;
  std::uint8_t attr = 0;  // Deleted 0x80, Dirty 0x40, Busy 0x20, Secret 0x10, Archived 0x08
  std::uint8_t category = 0;
  Bytes data;
};

struct Resource {
  std::uint32_t type = 0;
  std::uint16_t id = 0;
  Bytes data;
};

struct Database {
  std::string name;
  std::uint8_t card = 0;
  bool rom = false;         // in the ROM list (and never writable)
  std::uint16_t flags = 0;  // Resource 0x0001, ReadOnly 0x0002, ...
  std::uint8_t miscFlags = 0;
  std::uint32_t type = 0;
  std::uint32_t creator = 0;
  std::uint16_t version = 0;
  std::uint32_t modnum = 0;
  std::time_t crdate = 0;
  std::time_t moddate = 0;
  std::time_t backupdate = 0;
  std::optional<Bytes> appInfo;  // absent: ReadAppBlock answers Not found
  std::optional<Bytes> sortInfo;
  std::vector<Record> records;      // record databases, in index order
  std::vector<Resource> resources;  // resource databases, in index order
  std::uint32_t nextID = 1;         // next record ID to hand out

  bool is_resource() const { return (flags & 0x0001) != 0; }
};

// A preference of the newer preference calls (0x34, 0x35).
struct Preference {
  std::uint32_t creator = 0;
  std::uint16_t id = 0;
  bool backup = true;
  std::uint16_t version = 0;
  Bytes data;
};

// What an application answers to one action code (CallApplication, 0x28).
struct AppAction {
  std::uint32_t result = 0;  // its result code (the low 16 bits on a version-1.0 handheld)
  Bytes reply;               // the data it returns
  bool echo = false;         // returns the data it was given instead of `reply`
};

// An application on the handheld, found by its creator (and, by the newer
// form of the call, its type). An action code it does not list is answered
// with "Operation not supported"; an unknown application with "Not found".
struct Application {
  std::uint32_t creator = 0;
  std::uint32_t type = 0x6170706C;  // 'appl'
  std::map<std::uint16_t, AppAction> actions;
};

// One request as it reached the handheld.
struct Argument {
  std::uint8_t id = 0;  // the ID without its two form bits (0x20, 0x21)
  Bytes data;
};
struct Request {
  std::uint8_t function = 0;
  std::vector<Argument> args;
  Bytes bytes;  // the whole message
};

// A DLP-level fault. `occurrence` 0 applies to every request of the
// function, n to the n-th (counted from 1 since the server started).
struct Fault {
  enum class Kind {
    Error,     // answer with handheld error `error`; the call is not carried out
    Raw,       // answer with `raw` as it is; the call is not carried out
    Truncate,  // carry the call out, cut the normal answer to `keep` bytes
    Drop,      // carry the call out, answer nothing (the desktop times out)
  };
  std::uint8_t function = 0;
  Kind kind = Kind::Error;
  std::uint16_t error = 0;
  Bytes raw;
  std::size_t keep = 0;
  unsigned occurrence = 0;
};

class Server {
 public:
  // `version` is the CMP version the link offers: 0x0100 makes a
  // version-1.0 handheld, which lacks the newer calls; 0x0101 and above
  // have them all.
  explicit Server(std::uint16_t version = 0x0101);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Answers one DLP request message with one response message. An empty
  // result means "send nothing" (a fault that makes the desktop time out).
  // A malformed request gets an error response, never a crash.
  std::vector<std::uint8_t> handle(const std::vector<std::uint8_t> &request);

  // True once End-of-Sync has been answered; the link then stops serving.
  bool ended() const;

  // The CMP version this handheld has; a change applies from the next
  // request on (the defaults of the constructor stay).
  std::uint16_t version() const;
  void set_version(std::uint16_t version);

  // --- the handheld's state (copies in and out) ---
  // Defaults: user 1001 "Virtual User" without password; ROM version
  // 0x01003001 on a version-1.0 handheld, else 0x02003000 (also feature
  // "psys" 1); one card 0 "Internal"; ToDoDB, DatebookDB and MemoDB with
  // the categories Unfiled, Business, Personal; "System Preferences"; the
  // three applications in the ROM list.
  UserInfo user() const;
  void set_user(const UserInfo &u);
  SysInfo sys_info() const;
  void set_sys_info(const SysInfo &s);
  std::vector<Card> cards() const;
  void set_cards(const std::vector<Card> &c);
  // The clock does not run by itself: GetSysDateTime answers the last time
  // set, so tests see stable bytes.
  std::time_t clock() const;
  void set_clock(std::time_t t);
  NetSync net_sync() const;
  void set_net_sync(const NetSync &n);

  // Every database, RAM and ROM, in list order; one by name (any card).
  std::vector<Database> databases() const;
  std::optional<Database> database(const std::string &name) const;
  // Adds a database, replacing one of the same name and card.
  void put_database(const Database &db);
  // False when there was none of that name.
  bool remove_database(const std::string &name);
  // Records of one database (empty when it does not exist).
  std::vector<Record> records(const std::string &name) const;

  // Preferences of the newer calls; those of a version-1.0 handheld are
  // resources of the database "System Preferences".
  std::vector<Preference> preferences() const;
  std::optional<Preference> preference(std::uint32_t creator, std::uint16_t id, bool backup = true) const;
  void put_preference(const Preference &p);
  // A feature for ReadFeature (0x38) and for the feature-lookup trap
  // (FtrGet, 0xA27B) of the trap call (0x2D), the one trap this handheld
  // runs; any other trap is answered with "Operation not supported".
  void set_feature(std::uint32_t creator, std::uint16_t num, std::uint32_t value);
  // Adds an application, replacing one of the same creator.
  void put_application(const Application &a);

  // --- what reached the handheld ---
  // Every request in order, malformed ones too (their `bytes` are whole).
  std::vector<Request> requests() const;
  // Waits up to timeout_ms until at least `n` requests have reached the
  // server; true when they have. The link acknowledges a request before it
  // hands it over, so a call that awaits no answer returns before this.
  bool wait_requests(std::size_t n, int timeout_ms) const;
  std::vector<std::uint8_t> functions() const;     // function codes in order
  std::size_t count(std::uint8_t function) const;  // requests of one function
  std::vector<std::string> sync_log() const;       // each entry's bytes as sent
  unsigned end_of_sync_count() const;
  int end_of_sync_code() const;  // -1 until an End-of-Sync arrived
  unsigned conduit_opens() const;
  unsigned resets() const;           // ResetSystem requests
  std::size_t open_handles() const;  // databases open right now

  // --- faults ---
  // The first fault that matches a request applies; faults stay until
  // clear_faults(). `occurrence` counts requests of that function code.
  void add_fault(const Fault &f);
  void fail_call(std::uint8_t function, std::uint16_t error, unsigned occurrence = 0);
  void respond_raw(std::uint8_t function, const Bytes &raw, unsigned occurrence = 0);
  void truncate_response(std::uint8_t function, std::size_t keep, unsigned occurrence = 0);
  void drop_response(std::uint8_t function, unsigned occurrence = 0);
  void clear_faults();

  // --- fixture and printing ---
  // Loads a fixture file (format at the top of this header) on top of the
  // current state. Returns false and sets *error ("file:line: why") on a
  // file that cannot be read or a line that cannot be understood; lines
  // before the bad one stay applied.
  bool load_fixture(const std::string &path, std::string *error = nullptr);
  // Same, from text in memory; `origin` names it in errors.
  bool load_fixture_text(const std::string &text, std::string *error = nullptr,
                         const std::string &origin = "fixture");
  // The To Do records of `db`, one line each:
  // "#<index> id=0x<ID> cat=<c> priority=<p> complete=<0|1> due=<YYYY-MM-DD|none>
  //  desc=\"...\" note=\"...\"" (texts with control bytes escaped); a record
  // under 3 bytes prints as "short record of N bytes". A missing database
  // gives the one line "no database \"NAME\"".
  std::string dump_todos(const std::string &db = "ToDoDB") const;
  // Any database: a header line and one line per record or resource, data
  // in hex.
  std::string dump_database(const std::string &name) const;
  // The user record as a fixture line (loads back to the same record).
  std::string dump_user() const;

 private:
  struct Open {
    std::string name;  // the database, found again on every use
    std::uint8_t card;
    std::uint8_t mode;
    std::size_t cursor;  // next-record position of 0x1F, 0x32, 0x33
  };
  struct Call;

  // Each returns the response argument's data, or nothing for a response
  // without argument; a refusal is thrown as the handheld's error code.
  std::optional<Bytes> dispatch(const Call &c);
  std::optional<Bytes> system_call(const Call &c);
  std::optional<Bytes> database_call(const Call &c);
  std::optional<Bytes> record_call(const Call &c);
  std::optional<Bytes> resource_call(const Call &c);
  std::optional<Bytes> application_call(const Call &c);
  std::optional<Bytes> trap_call(const Call &c);
  Database *find_db(std::uint8_t card, const std::string &name);
  Open &open_of(std::uint8_t handle);
  Database &db_of(std::uint8_t handle, bool write);
  std::uint8_t open_db(Database &db, std::uint8_t mode);
  void touch(Database &db);
  void clamp_cursors(const Database &db);
  void reset_defaults();
  bool fixture_line(const std::string &line, std::string *why, Database **current);

  mutable std::mutex mu_;
  mutable std::condition_variable logged_;  // a request was recorded
  std::uint16_t version_;
  bool ended_ = false;
  UserInfo user_;
  SysInfo sys_;
  std::vector<Card> cards_;
  bool cards_from_fixture_ = false;
  std::time_t clock_ = 0;
  NetSync net_;
  std::vector<Database> dbs_;
  std::map<std::uint8_t, Open> open_;
  std::vector<Preference> prefs_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::uint32_t> features_;
  std::vector<Application> apps_;
  std::vector<Request> log_;
  std::map<std::uint8_t, unsigned> seen_;
  std::vector<std::string> sync_log_;
  unsigned eos_count_ = 0;
  int eos_code_ = -1;
  unsigned conduit_opens_ = 0;
  unsigned resets_ = 0;
  std::vector<Fault> faults_;
};

}  // namespace vhh
