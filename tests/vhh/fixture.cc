// The virtual handheld's fixture files and printed dumps (format in
// server.h).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vhh/server.h"
#include "vhh/wire.h"

namespace vhh {
using namespace wire;

// Builds a 278-byte block: 16 label slots of 16 bytes from offset 2, one ID byte per slot from
// 258, and the highest ID used at 274. Unused slots stay zero, and names past the sixteenth are
// dropped without an error. An unlisted kind gets the bare 278 bytes.
Bytes wire::category_appinfo(const std::string &kind, const std::vector<std::string> &names) {
  Bytes b(278, 0);
  std::size_t n = std::min<std::size_t>(names.size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    // Cutting at 15 bytes leaves at least one zero in the 16-byte slot, so each label stays
    // NUL-terminated. Name 3 starts at 2 + 16 * 3 = 50.
    std::string s = names[i].substr(0, 15);
    std::copy(s.begin(), s.end(), b.begin() + 2 + 16 * static_cast<std::ptrdiff_t>(i));
    b[258 + i] = static_cast<std::uint8_t>(i);
  }
  // With no names, n - 1 would wrap around, so the byte stays 0. With three names it is 2.
  b[274] = n ? static_cast<std::uint8_t>(n - 1) : 0;
  if (kind == "todo") b.insert(b.end(), 4, 0);
  if (kind == "datebook") b.push_back(0);
  return b;
}

namespace {

struct Token {
  std::string key;  // empty for a bare value
  std::string value;
};

// Splits a fixture line into tokens; false (with *why) on a broken quote
// or escape.
bool tokenize(const std::string &line, std::vector<Token> *out, std::string *why) {
  std::size_t i = 0, n = line.size();
  // Each pass takes one token: bare, key=bare, quoted or key="quoted". A carriage return counts as
  // a blank, so files with CRLF line ends load too.
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= n) break;
    Token t;
    // The search for a key stops at a quote or blank as well as at '=', so an '=' inside a quoted
    // bare value is not taken for a key separator. If no '=' follows directly, i stays put and the
    // text is read as a value.
    std::size_t eq = i;
    while (eq < n && line[eq] != '=' && line[eq] != ' ' && line[eq] != '\t' && line[eq] != '"') ++eq;
    if (eq < n && line[eq] == '=') {
      t.key = line.substr(i, eq - i);
      i = eq + 1;
    }
    if (i < n && line[i] == '"') {
      ++i;
      bool closed = false;
      // Quoted values may hold blanks, '=' and even NUL bytes, since they are gathered in a
      // std::string by length. The loop ends on the closing quote or at the end of the line, and
      // `closed` tells the two apart.
      while (i < n) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          t.value += c;
          continue;
        }
        // A backslash as the last character leaves `closed` false, so it is reported as an
        // unterminated quote.
        if (i >= n) break;
        char e = line[i++];
        switch (e) {
          case 'n':
            t.value += '\n';
            break;
          case 't':
            t.value += '\t';
            break;
          case 'r':
            t.value += '\r';
            break;
          case '0':
            t.value += '\0';
            break;
          case '\\':
            t.value += '\\';
            break;
          case '"':
            t.value += '"';
            break;
          case 'x': {
            // Exactly two hex digits are taken, so \x412 is 'A' followed by '2'. Testing the
            // digits first keeps stoi from throwing, or from accepting a sign or a blank as part
            // of the number.
            if (i + 2 > n || !isxdigit(static_cast<unsigned char>(line[i])) ||
                !isxdigit(static_cast<unsigned char>(line[i + 1]))) {
              *why = "bad \\x escape";
              return false;
            }
            t.value += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            i += 2;
            break;
          }
          default:
            *why = std::string("unknown escape \\") + e;
            return false;
        }
      }
      if (!closed) {
        *why = "unterminated quote";
        return false;
      }
    } else {
      // A bare value runs to the next blank; quotes, backslashes and further '=' signs inside it
      // are kept literally.
      std::size_t j = i;
      while (j < n && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      t.value = line.substr(i, j - i);
      i = j;
    }
    out->push_back(std::move(t));
  }
  return true;
}

// Thrown by the parsing helpers below and caught in Server::fixture_line, which hands `why` back
// to its caller. That handler catches this type alone, so helpers must turn failures of library
// conversions into a Bad.
struct Bad {
  std::string why;
};

// Accepts decimal or 0x hex up to and including `max`. A leading zero does not mean octal: "010"
// is 10.
std::uint64_t number(const std::string &v, std::uint64_t max) {
  if (v.empty()) throw Bad{"empty number"};
  std::size_t used = 0;
  unsigned long long x;
  try {
    bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    x = std::stoull(hex ? v.substr(2) : v, &used, hex ? 16 : 10);
    // stoull counted within the text after the prefix, so the two prefix characters are added back
    // for the comparison with the full length. "0x1F" gives 2 + 2 = 4.
    if (hex) used += 2;
  } catch (...) {
    throw Bad{"bad number '" + v + "'"};
  }
  // The length test rejects trailing junk, as in "12ab", where only two characters are used. The
  // minus test is needed because stoull accepts a negative number and wraps it to a huge one.
  if (used != v.size() || v[0] == '-') throw Bad{"bad number '" + v + "'"};
  if (x > max) throw Bad{"number out of range '" + v + "'"};
  return x;
}

// Packs four characters with the first in the top byte, so "DATA" becomes 0x44415441. The length
// is tested first: a four-character value is taken literally even if it begins with 0x. Hex is for
// codes that cannot be typed, such as 0x00000001.
std::uint32_t code(const std::string &v) {
  if (v.size() == 4)
    return (std::uint32_t(std::uint8_t(v[0])) << 24) | (std::uint32_t(std::uint8_t(v[1])) << 16) |
           (std::uint32_t(std::uint8_t(v[2])) << 8) | std::uint8_t(v[3]);
  if (v.rfind("0x", 0) == 0) return static_cast<std::uint32_t>(number(v, 0xFFFFFFFF));
  throw Bad{"a four-character code is four characters: '" + v + "'"};
}

// YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, local time; the broken-down fields
// are kept for the packed record date.
std::time_t date(const std::string &v, struct tm *parts = nullptr) {
  int y, mo, d, h = 0, mi = 0, sec = 0, used = 0;
  // The long form is tried first, then the date alone with the time left at midnight. %n records
  // how far the scan got, so "2024-03-05T10" fails: the short form stops after 10 of its 13
  // characters.
  bool ok = (std::sscanf(v.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) == 6 ||
             std::sscanf(v.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3) &&
            used == static_cast<int>(v.size());
  if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
    throw Bad{"bad date '" + v + "'"};
  struct tm tm = tm_of(y, mo, d, h, mi, sec);
  // The copy is taken before mktime, which may rewrite the fields of the struct it is given.
  if (parts) *parts = tm;
  return mktime(&tm);
}

Bytes hex(const std::string &v) {
  // An even length also guarantees that v[i + 1] exists in the loop. An empty string passes and
  // gives an empty block.
  if (v.size() % 2) throw Bad{"odd number of hex digits"};
  Bytes b;
  for (std::size_t i = 0; i < v.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(v[i])) || !isxdigit(static_cast<unsigned char>(v[i + 1])))
      throw Bad{"bad hex digit"};
    b.push_back(static_cast<std::uint8_t>(std::stoi(v.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// The key=value tokens of one line after its directive, with a check that
// each key is one the directive knows.
class Args {
 public:
  // Starts at 1 because token 0 is the directive itself. Pairs are kept in line order and
  // duplicates are not rejected: get() sees the first one, all() returns them all.
  Args(const std::vector<Token> &t, std::initializer_list<const char *> known) {
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i].key.empty()) throw Bad{"expected key=value, got '" + t[i].value + "'"};
      if (std::none_of(known.begin(), known.end(), [&](const char *k) { return t[i].key == k; }))
        throw Bad{"unknown key '" + t[i].key + "'"};
      kv_.emplace_back(t[i].key, t[i].value);
    }
  }
  const std::string *get(const char *k) const {
    for (const auto &[key, v] : kv_)
      if (key == k) return &v;
    return nullptr;
  }
  std::vector<std::string> all(const char *k) const {
    std::vector<std::string> out;
    for (const auto &[key, v] : kv_)
      if (key == k) out.push_back(v);
    return out;
  }
  // The default applies only if the key is absent. A key with an empty value, as in "id=", still
  // reaches number() and is refused.
  std::uint64_t num(const char *k, std::uint64_t max, std::uint64_t dflt) const {
    const std::string *v = get(k);
    return v ? number(*v, max) : dflt;
  }
  const std::string &need(const char *k) const {
    const std::string *v = get(k);
    if (!v) throw Bad{std::string("missing ") + k + "="};
    return *v;
  }

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
};

// hex= or text= as bytes.
Bytes payload(const Args &a) {
  // hex= wins if both keys are given. The presence of a key counts, not its length, so "hex="
  // gives an empty payload.
  if (const std::string *h = a.get("hex")) return hex(*h);
  if (const std::string *t = a.get("text")) return Bytes(t->begin(), t->end());
  throw Bad{"missing hex= or text="};
}

// Lays out a due date of two bytes, a byte of priority and completion, then two NUL-terminated
// texts. dump_todos reads the same layout back, so the two must change together.
Bytes todo_record(const Args &a) {
  Bytes b;
  const std::string *due = a.get("due");
  if (!due || *due == "none") {
    put16(b, 0xFFFF);
  } else {
    struct tm tm {};
    date(*due, &tm);
    int y = tm.tm_year + 1900;
    // The year has seven bits, counted from 1904, which makes 2031 (127) the last one. The month
    // takes four bits and the day five: 2024-03-05 packs as 120 << 9 | 3 << 5 | 5 = 0xF065. The
    // latest date gives 0xFF9F, so no date collides with the 0xFFFF for "none".
    if (y < 1904 || y > 2031) throw Bad{"due year outside 1904 to 2031"};
    put16(b, static_cast<std::uint32_t>(((y - 1904) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday));
  }
  std::uint64_t pri = a.num("priority", 127, 1), done = a.num("complete", 1, 0);
  // Priority fills the low seven bits and completion the top one: priority 3, completed, is 0x83.
  put8(b, static_cast<std::uint32_t>(pri | (done << 7)));
  const std::string *desc = a.get("desc"), *note = a.get("note");
  if (desc) put_text(b, *desc);
  // Both terminators are written even when a text is absent, so a reader can tell an empty
  // description from a missing note. The shortest record is 5 bytes.
  put8(b, 0);
  if (note) put_text(b, *note);
  put8(b, 0);
  return b;
}

// The packed record date of a YYYY-MM-DD text (1904 to 2031).
std::uint32_t packed_date(const std::string &v, const char *what) {
  struct tm tm {};
  date(v, &tm);
  int y = tm.tm_year + 1900;
  if (y < 1904 || y > 2031) throw Bad{std::string(what) + " year outside 1904 to 2031"};
  return static_cast<std::uint32_t>(((y - 1904) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// HH:MM as hour and minute bytes.
void put_clock(Bytes &b, const std::string &v) {
  int h = 0, m = 0, used = 0;
  if (std::sscanf(v.c_str(), "%2d:%2d%n", &h, &m, &used) != 2 || used != static_cast<int>(v.size()) ||
      h < 0 || h > 24 || m < 0 || m > 59)
    throw Bad{"bad time '" + v + "'"};
  put8(b, static_cast<std::uint32_t>(h));
  put8(b, static_cast<std::uint32_t>(m));
}

// A packed Datebook record from the keys of an appt line.
Bytes datebook_record(const Args &a) {
  Bytes b;
  const std::string *start = a.get("start"), *end = a.get("end");
  // The negations turn the pointers into booleans, so this is true when exactly one of the two
  // keys is present.
  if (!start != !end) throw Bad{"start= and end= go together (neither: an untimed event)"};
  if (start) {
    put_clock(b, *start);
    put_clock(b, *end);
  } else {
    put32(b, 0xFFFFFFFF);
  }
  put16(b, packed_date(a.need("date"), "date"));
  std::uint32_t flags = 0;
  // The flags byte precedes the blocks but depends on which of them exist, so they are gathered
  // apart and appended once the flags are complete.
  Bytes blocks;
  // Presence of the key sets the flag, so alarm=0 still writes a block. units= has no effect
  // without alarm=.
  if (a.get("alarm")) {
    flags |= 0x40;
    put8(blocks, static_cast<std::uint32_t>(a.num("alarm", 255, 0)));
    put8(blocks, static_cast<std::uint32_t>(a.num("units", 255, 0)));
  }
  if (const std::string *r = a.get("repeat")) {
    static const char *const kinds[] = {"none", "daily", "weekly", "monthlybyday", "monthlybydate", "yearly"};
    // 6 marks "no name matched", one past the last index of kinds. A name gives its index, so
    // weekly is 2; other text must be a number up to 255, which lets a test write types that have
    // no name here.
    std::uint64_t type = 6;
    for (std::uint64_t k = 0; k < 6; ++k)
      if (*r == kinds[k]) type = k;
    if (type == 6) type = number(*r, 255);
    // Even repeat=none writes the block, with type 0. The keys until, freq, on and weekstart are
    // read only in this branch.
    flags |= 0x20;
    put8(blocks, static_cast<std::uint32_t>(type));
    put8(blocks, 0);
    const std::string *until = a.get("until");
    // 0xFFFF stands for no end date, whether until= is absent or "none".
    put16(blocks, until && *until != "none" ? packed_date(*until, "until") : 0xFFFF);
    put8(blocks, static_cast<std::uint32_t>(a.num("freq", 255, 1)));
    put8(blocks, static_cast<std::uint32_t>(a.num("on", 255, 0)));
    put8(blocks, static_cast<std::uint32_t>(a.num("weekstart", 255, 0)));
    put8(blocks, 0);
  }
  std::vector<std::string> except = a.all("except");
  if (!except.empty()) {
    flags |= 0x08;
    // A 16-bit count comes first, then one packed date for each except= key in line order.
    put16(blocks, static_cast<std::uint32_t>(except.size()));
    for (const std::string &e : except) put16(blocks, packed_date(e, "except"));
  }
  if (const std::string *d = a.get("desc")) {
    flags |= 0x04;
    put_text(blocks, *d);
    put8(blocks, 0);
  }
  if (const std::string *n = a.get("note")) {
    flags |= 0x10;
    put_text(blocks, *n);
    put8(blocks, 0);
  }
  put8(b, flags);
  put8(b, 0);
  b.insert(b.end(), blocks.begin(), blocks.end());
  return b;
}

// Writes a string so that tokenize() reads the same bytes back. Carriage returns, NULs and bytes
// above 0x7E become two-digit \x escapes. The unsigned loop variable matters: as a negative char,
// 0xE9 would print as more than two digits.
std::string quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c > 0x7E) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The reverse of code(): 0x44415441 prints as DATA. One byte that is a blank, a control,
// non-ASCII, '"' or '=' turns the entire code into hex. That form is ten characters long, so
// code() cannot mistake it for a literal.
std::string code_text(std::uint32_t v) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) {
    char c = static_cast<char>((v >> sh) & 0xFF);
    if (c <= ' ' || c > '~' || c == '"' || c == '=') {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v));
      return buf;
    }
    s += c;
  }
  return s;
}

// Prints local time in the long form that date() accepts.
std::string date_text(std::time_t t) {
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return "1970-01-01";
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A text of a To Do record from `at`, up to its NUL or the record's end.
std::string todo_text(const Bytes &d, std::size_t *at) {
  // Steps `*at` past the NUL, so a second call reads the next text. At the end of the record it
  // stays put and returns an empty string, which is how a record without a note is read.
  std::string s;
  while (*at < d.size() && d[*at] != 0) s += static_cast<char>(d[(*at)++]);
  if (*at < d.size()) ++*at;
  return s;
}

}  // namespace

// Reads the file into memory without taking mu_; load_fixture_text takes it for the parsing. The
// path is passed on as the origin, so errors read "path:line: reason".
bool Server::load_fixture(const std::string &path, std::string *error) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // The error state has to be read before fclose, after which the stream may no longer be used.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    if (error) *error = path + ": read error";
    return false;
  }
  return load_fixture_text(text, error, path);
}

bool Server::load_fixture_text(const std::string &text, std::string *error, const std::string &origin) {
  // Held across all lines, because fixture_line changes the server's state without locking and
  // `current` points into dbs_ from one line to the next.
  std::lock_guard<std::mutex> lock(mu_);
  Database *current = nullptr;
  std::size_t lineno = 0, pos = 0;
  // `<=` allows a last pass at the very end: text ending in a newline yields one more, empty line,
  // which fixture_line ignores. With no newline left, pos becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineno;
    std::string why;
    if (!fixture_line(line, &why, &current)) {
      if (error) *error = origin + ":" + std::to_string(lineno) + ": " + why;
      // Lines already applied stay applied; a failed load is not rolled back.
      return false;
    }
  }
  return true;
}

// Applies one fixture line; `current` is the database that record lines
// go to.
bool Server::fixture_line(const std::string &line, std::string *why, Database **current) {
  std::size_t first = line.find_first_not_of(" \t\r");
  // '#' starts a comment only as the first non-blank character; elsewhere it is data.
  if (first == std::string::npos || line[first] == '#') return true;
  std::vector<Token> t;
  if (!tokenize(line, &t, why)) return false;
  if (t.empty()) return true;
  if (!t[0].key.empty()) {
    *why = "a line starts with its directive";
    return false;
  }
  const std::string &d = t[0].value;
  try {
    if (d == "user") {
      Args a(t, {"id", "viewer", "pc", "name", "password", "succ", "last"});
      // The presence test keeps fields that the line does not name, where the default 0 of num()
      // would overwrite them. Several user lines can therefore build up one user.
      if (a.get("id")) user_.userID = static_cast<std::uint32_t>(a.num("id", 0xFFFFFFFF, 0));
      if (a.get("viewer")) user_.viewerID = static_cast<std::uint32_t>(a.num("viewer", 0xFFFFFFFF, 0));
      if (a.get("pc")) user_.lastSyncPC = static_cast<std::uint32_t>(a.num("pc", 0xFFFFFFFF, 0));
      if (auto v = a.get("name")) {
        if (v->size() > 127) throw Bad{"user name over 127 bytes"};
        user_.username = *v;
      }
      if (auto v = a.get("password")) {
        if (v->size() > 128) throw Bad{"password over 128 bytes"};
        user_.password.assign(v->begin(), v->end());
      }
      if (auto v = a.get("succ")) user_.succSyncDate = date(*v);
      if (auto v = a.get("last")) user_.lastSyncDate = date(*v);
    } else if (d == "sysinfo") {
      Args a(t, {"rom", "locale", "name"});
      if (a.get("rom")) sys_.romVersion = static_cast<std::uint32_t>(a.num("rom", 0xFFFFFFFF, 0));
      if (a.get("locale")) sys_.localizationID = static_cast<std::uint32_t>(a.num("locale", 0xFFFFFFFF, 0));
      if (auto v = a.get("name")) sys_.name = v->substr(0, 255);
    } else if (d == "card") {
      Args a(t, {"no", "version", "created", "rom", "ram", "free", "name", "manuf"});
      Card c;
      c.cardno = static_cast<std::uint8_t>(a.num("no", 255, 0));
      c.version = static_cast<std::uint16_t>(a.num("version", 0xFFFF, 1));
      if (auto v = a.get("created")) c.creation = date(*v);
      c.romSize = static_cast<std::uint32_t>(a.num("rom", 0xFFFFFFFF, 0));
      c.ramSize = static_cast<std::uint32_t>(a.num("ram", 0xFFFFFFFF, 0));
      c.ramFree = static_cast<std::uint32_t>(a.num("free", 0xFFFFFFFF, 0));
      if (auto v = a.get("name")) c.name = v->substr(0, 255);
      if (auto v = a.get("manuf")) c.manuf = v->substr(0, 255);
      // The first card line drops the cards present until then, and later ones add to the list.
      // The flag belongs to the server, so a second fixture adds cards too. The line is fully
      // parsed by now, so a bad one leaves the list unchanged.
      if (!cards_from_fixture_) cards_.clear();
      cards_from_fixture_ = true;
      cards_.push_back(c);
    } else if (d == "clock") {
      if (t.size() != 2 || !t[1].key.empty()) throw Bad{"clock takes one date"};
      // Later db lines take this as their default creation and modification time, so a clock line
      // must come before the databases it should date.
      clock_ = date(t[1].value);
    } else if (d == "netsync") {
      Args a(t, {"active", "host", "addr", "mask"});
      // The present value serves as the default, so a line without active= leaves it unchanged.
      net_.active = static_cast<std::uint8_t>(a.num("active", 255, net_.active));
      if (auto v = a.get("host")) net_.pcName = v->substr(0, 255);
      if (auto v = a.get("addr")) net_.pcAddr = v->substr(0, 39);
      if (auto v = a.get("mask")) net_.pcMask = v->substr(0, 39);
    } else if (d == "clear") {
      Args a(t, {});
      // `current` is nulled along with this, since it may point into dbs_. Record lines are then
      // refused until the next db line.
      dbs_.clear();
      open_.clear();
      *current = nullptr;
    } else if (d == "drop") {
      Args a(t, {"name", "card"});
      std::uint8_t card = static_cast<std::uint8_t>(a.num("card", 255, 0));
      const std::string &name = a.need("name");
      // Both card and name must match, and finding nothing is not an error. `current` is reset
      // even if another database was dropped, because erasing may shift the remaining elements.
      std::erase_if(dbs_, [&](const Database &x) { return x.card == card && x.name == name; });
      *current = nullptr;
    } else if (d == "db") {
      Args a(t, {"name", "type", "creator", "flags", "misc", "version", "modnum", "created", "modified",
                 "backup", "rom", "card"});
      Database db;
      db.name = a.need("name");
      if (db.name.empty() || db.name.size() > 200) throw Bad{"database name of 1 to 200 bytes"};
      db.type = code(a.need("type"));
      db.creator = code(a.need("creator"));
      // The mask clears the top bit whatever the fixture says: 0x8001 is stored as 0x0001.
      db.flags = static_cast<std::uint16_t>(a.num("flags", 0xFFFF, 0) & 0x7FFF);
      db.miscFlags = static_cast<std::uint8_t>(a.num("misc", 255, 0));
      db.version = static_cast<std::uint16_t>(a.num("version", 0xFFFF, 0));
      db.modnum = static_cast<std::uint32_t>(a.num("modnum", 0xFFFFFFFF, 0));
      db.rom = a.num("rom", 1, 0) != 0;
      db.card = static_cast<std::uint8_t>(a.num("card", 255, 0));
      db.crdate = db.moddate = clock_;
      if (auto v = a.get("created")) db.crdate = date(*v);
      if (auto v = a.get("modified")) db.moddate = date(*v);
      if (auto v = a.get("backup")) db.backupdate = date(*v);
      // A db line replaces a database of the same card and name. This waits until all keys are
      // parsed, so a bad line leaves the old one in place. `current` is set after the push_back,
      // which may move the elements.
      std::erase_if(dbs_, [&](const Database &x) { return x.card == db.card && x.name == db.name; });
      dbs_.push_back(std::move(db));
      *current = &dbs_.back();
    } else if (d == "appinfo" || d == "sortinfo") {
      if (!*current) throw Bad{d + " before any db line"};
      Args a(t, {"hex", "text", "kind", "category"});
      Bytes b;
      // kind= takes precedence over hex= and text=, and category= is read only together with it.
      if (const std::string *k = a.get("kind")) {
        if (*k != "todo" && *k != "memo" && *k != "datebook") throw Bad{"kind is todo, memo or datebook"};
        b = category_appinfo(*k, a.all("category"));
      } else {
        b = payload(a);
      }
      if (b.size() > 0xFFFF) throw Bad{"block over 65535 bytes"};
      (d == "appinfo" ? (*current)->appInfo : (*current)->sortInfo) = std::move(b);
    } else if (d == "record" || d == "appt") {
      if (!*current) throw Bad{d + " before any db line"};
      if ((*current)->is_resource()) throw Bad{d + " in a resource database"};
      // The two directives accept different keys, so a misplaced one, such as due= on an appt
      // line, is an error and not silently ignored.
      Args a = d == "appt" ? Args(t, {"id", "attr", "cat", "date", "start", "end", "alarm", "units", "repeat",
                                      "freq", "on", "until", "weekstart", "except", "desc", "note"})
                           : Args(t, {"id", "attr", "cat", "hex", "text", "memo", "desc", "note", "due",
                                      "priority", "complete"});
      Record r;
      r.id = static_cast<std::uint32_t>(a.num("id", 0xFFFFFF, 0));
      r.attr = static_cast<std::uint8_t>(a.num("attr", 255, 0));
      r.category = static_cast<std::uint8_t>(a.num("cat", 255, 0));
      if (d == "appt") {
        // The first match decides the layout: an appointment, then a To Do if one of its five keys
        // is present, then memo= with its closing NUL, then raw bytes. On a record line, desc=
        // therefore outranks memo= and hex=.
        r.data = datebook_record(a);
      } else if (a.get("desc") || a.get("note") || a.get("due") || a.get("priority") || a.get("complete")) {
        r.data = todo_record(a);
      } else if (const std::string *m = a.get("memo")) {
        r.data.assign(m->begin(), m->end());
        r.data.push_back(0);
      } else {
        r.data = payload(a);
      }
      if (r.data.size() > 65521) throw Bad{"record over 65521 bytes"};
      Database &db = **current;
      // An absent ID or 0 asks for the next free one. With records 5 and 9 and nextID 3, this
      // gives max(3, 10) = 10.
      if (r.id == 0) {
        std::uint32_t top = 0;
        for (const Record &x : db.records) top = std::max(top, x.id);
        r.id = std::max(db.nextID, top + 1) & 0xFFFFFF;
      }
      for (const Record &x : db.records)
        if (x.id == r.id) throw Bad{"record ID used twice"};
      // nextID only moves up, so an ID given by hand pushes later automatic ones past it: after
      // 0x20 it is at least 0x21. For 0xFFFFFF the mask gives 0, and max keeps the old value.
      db.nextID = std::max(db.nextID, (r.id + 1) & 0xFFFFFF);
      db.records.push_back(std::move(r));
    } else if (d == "resource") {
      if (!*current) throw Bad{"resource before any db line"};
      if (!(*current)->is_resource()) throw Bad{"resource in a record database (flags=0x0001)"};
      Args a(t, {"type", "id", "hex", "text"});
      Resource r;
      r.type = code(a.need("type"));
      r.id = static_cast<std::uint16_t>(a.num("id", 0xFFFF, 0));
      r.data = payload(a);
      if (r.data.size() > 0xFFFF) throw Bad{"resource over 65535 bytes"};
      (*current)->resources.push_back(std::move(r));
    } else if (d == "pref") {
      Args a(t, {"creator", "id", "version", "backup", "hex", "text"});
      Preference p;
      p.creator = code(a.need("creator"));
      p.id = static_cast<std::uint16_t>(a.num("id", 0xFFFF, 0));
      p.version = static_cast<std::uint16_t>(a.num("version", 0xFFFF, 0));
      p.backup = a.num("backup", 1, 1) != 0;
      p.data = payload(a);
      // `backup` is part of the key, so a preference may exist once with backup=1, the default,
      // and once with backup=0 under the same creator and ID.
      std::erase_if(prefs_, [&](const Preference &q) {
        return q.creator == p.creator && q.id == p.id && q.backup == p.backup;
      });
      prefs_.push_back(std::move(p));
    } else if (d == "feature") {
      Args a(t, {"creator", "num", "value"});
      // Indexing the map overwrites an earlier value for the same creator and number.
      features_[{code(a.need("creator")), static_cast<std::uint16_t>(a.num("num", 0xFFFF, 0))}] =
          static_cast<std::uint32_t>(number(a.need("value"), 0xFFFFFFFF));
    } else {
      throw Bad{"unknown directive '" + d + "'"};
    }
  } catch (const Bad &b) {
    *why = b.why;
    return false;
  }
  return true;
}

std::string Server::dump_todos(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Database *db = nullptr;
  // The search does not stop at a match, so if two cards hold the name, the last one in dbs_ is
  // printed.
  for (const Database &d : dbs_)
    if (d.name == name) db = &d;
  if (!db) return "no database " + quote(name) + "\n";
  std::string out;
  char buf[96];
  for (std::size_t i = 0; i < db->records.size(); ++i) {
    const Record &r = db->records[i];
    const Bytes &d = r.data;
    std::snprintf(buf, sizeof buf, "#%zu id=0x%08x cat=%u ", i, static_cast<unsigned>(r.id),
                  static_cast<unsigned>(r.category));
    out += buf;
    // The due date and the priority byte need three bytes. A shorter record gets a line of its own
    // and the dump goes on.
    if (d.size() < 3) {
      out += "short record of " + std::to_string(d.size()) + " bytes\n";
      continue;
    }
    unsigned packed = (d[0] << 8) | d[1];
    std::string due = "none";
    if (packed != 0xFFFF) {
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", (packed >> 9) + 1904, (packed >> 5) & 15, packed & 31);
      due = buf;
    }
    std::size_t at = 3;
    // The order of these two calls matters: the first leaves `at` on the start of the note.
    std::string desc = todo_text(d, &at);
    std::string note = todo_text(d, &at);
    std::snprintf(buf, sizeof buf, "priority=%u complete=%u due=", d[2] & 0x7Fu, d[2] >> 7);
    out += buf + due + " desc=" + quote(desc) + " note=" + quote(note) + "\n";
  }
  return out;
}

// Works on a copy from user() and takes no lock itself.
std::string Server::dump_user() const {
  const UserInfo u = user();
  char buf[96];
  std::snprintf(buf, sizeof buf, "user id=%u viewer=%u pc=0x%08x name=", static_cast<unsigned>(u.userID),
                static_cast<unsigned>(u.viewerID), static_cast<unsigned>(u.lastSyncPC));
  return buf + quote(u.username) + " last=" + date_text(u.lastSyncDate) +
         " succ=" + date_text(u.succSyncDate) + "\n";
}

// Prints the database as fixture lines (db, appinfo, sortinfo, record, resource) that
// load_fixture_text can read. The message for a missing database begins with '#', so it loads as a
// comment. The db line has to come first, as the others need a current database.
std::string Server::dump_database(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Database *db = nullptr;
  for (const Database &d : dbs_)
    if (d.name == name) db = &d;
  if (!db) return "# no database " + quote(name) + "\n";
  char buf[160];
  std::snprintf(buf, sizeof buf, " flags=0x%04x misc=0x%02x version=%u modnum=%u",
                static_cast<unsigned>(db->flags), static_cast<unsigned>(db->miscFlags),
                static_cast<unsigned>(db->version), static_cast<unsigned>(db->modnum));
  std::string out = "db name=" + quote(db->name) + " type=" + code_text(db->type) +
                    " creator=" + code_text(db->creator) + buf + " created=" + date_text(db->crdate) +
                    " modified=" + date_text(db->moddate) + " backup=" + date_text(db->backupdate);
  // Both are printed only when set, matching the default of 0 that the db directive gives them.
  if (db->rom) out += " rom=1";
  if (db->card) out += " card=" + std::to_string(db->card);
  out += "\n";
  if (db->appInfo) out += "appinfo hex=" + hex_text(*db->appInfo) + "\n";
  if (db->sortInfo) out += "sortinfo hex=" + hex_text(*db->sortInfo) + "\n";
  for (const Record &r : db->records) {
    std::snprintf(buf, sizeof buf, "record id=0x%06x attr=0x%02x cat=%u hex=", static_cast<unsigned>(r.id),
                  static_cast<unsigned>(r.attr), static_cast<unsigned>(r.category));
    out += buf + hex_text(r.data) + "\n";
  }
  for (const Resource &r : db->resources)
    out += "resource type=" + code_text(r.type) + " id=" + std::to_string(r.id) + " hex=" + hex_text(r.data) +
           "\n";
  return out;
}

}  // namespace vhh
