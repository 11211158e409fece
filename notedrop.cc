// notedrop: installs each of its text files as one memo on the handheld,
// within one sync, into the category that the last "-c" before it names.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "hhproto/dlp.h"
#include "hhproto/memo.h"
#include "hhproto/socket.h"

#include "toolsock.h"

namespace {

// Room that one record write has for record data: the request buffer less
// the DLP header and the record head.
constexpr std::size_t kMaxRecord = 65521;

unsigned char appblock[65535];

// Reads the whole of an open file into buf + head, where buf is a fresh
// malloc'd buffer with `head` bytes free in front of the data and one spare
// byte behind it. A file that can be sized by seeking is read up to that
// size; one that cannot (a pipe) is read to its end. Returns the buffer and
// stores the data's byte count in *n; NULL with errno set when memory runs
// out or the read fails (*what names the step that failed).
char *read_file(FILE *f, std::size_t head, std::size_t *n, const char **what) {
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) size = -1;
  }
  std::size_t cap = size >= 0 ? static_cast<std::size_t>(size) : 4096;
  char *buf = cap + head + 1 > cap ? static_cast<char *>(std::malloc(cap + head + 1)) : nullptr;
  if (buf == nullptr) {
    errno = ENOMEM;
    *what = "malloc()";
    return nullptr;
  }
  std::size_t got = 0;
  for (;;) {
    if (got == cap) {
      if (size >= 0) break;  // sized: never more than the size found
      std::size_t ncap = cap * 2;
      char *nb = ncap > cap && ncap + head + 1 > ncap
                     ? static_cast<char *>(std::realloc(buf, ncap + head + 1))
                     : nullptr;
      if (nb == nullptr) {
        std::free(buf);
        errno = ENOMEM;
        *what = "malloc()";
        return nullptr;
      }
      buf = nb;
      cap = ncap;
    }
    std::size_t r = std::fread(buf + head + got, 1, cap - got, f);
    got += r;
    if (r == 0) break;
  }
  if (std::ferror(f)) {
    int e = errno;
    std::free(buf);
    errno = e;
    *what = "fread";
    return nullptr;
  }
  *n = got;
  return buf;
}

// The text-mode view of the bytes read: a final 0x1A is dropped and every
// CR LF becomes LF (a lone CR stays). Works in place; returns the new count.
std::size_t text_mode(char *buf, std::size_t n) {
  if (n > 0 && buf[n - 1] == 0x1A) --n;
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (buf[i] == '\r' && i + 1 < n && buf[i + 1] == '\n') continue;
    buf[out++] = buf[i];
  }
  return out;
}

// Opens a file argument for reading; a directory is refused as the open of a
// text file would be. NULL with errno set on failure.
FILE *open_text(const char *name) {
  FILE *f = std::fopen(name, "rb");
  if (f == nullptr) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  return f;
}

int lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// True when the category argument equals the 16-byte name field, ignoring
// the case of A to Z, compared over at most 16 bytes or up to the NUL.
bool same_name(const char *field, const char *arg) {
  for (int k = 0; k < 16; ++k) {
    unsigned char a = static_cast<unsigned char>(field[k]);
    unsigned char b = static_cast<unsigned char>(arg[k]);
    if (lower(a) != lower(b)) return false;
    if (a == 0) return true;
  }
  return true;
}

// How many of the 16 category names a block of `len` bytes holds: a name
// counts when its field lies in the block up to its NUL, or whole. The
// rest decode as empty names that the handheld never sent.
int names_held(const unsigned char *block, int len) {
  int k = 0;
  for (; k < 16; ++k) {
    int start = 2 + 16 * k;
    bool held = false;
    for (int j = 0; j < 16 && start + j < len && !held; ++j) held = block[start + j] == 0 || j == 15;
    if (!held) break;
  }
  return k;
}

// The category an argument names: the first of the `held` categories whose
// name matches, else the argument read as a decimal number (0 for text
// that is not one).
int category_of(const char *arg, const MemoAppInfo *mai, int held) {
  for (int k = 0; k < held; ++k)
    if (same_name(mai->CategoryName[k], arg)) return k;
  return static_cast<int>(std::strtol(arg, nullptr, 10));
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage:%s %s [-c category] file [file] ...\n", argv[0], "com#");
    return 2;
  }

  int sd = tool_accept(argv[1]);
  if (sd < 0) return 1;

  PilotUser U;
  std::memset(&U, 0, sizeof U);
  int user_read = dlp_ReadUserInfo(sd, &U);
  tool_check_link(argv[0], sd, user_read, "dlp_ReadUserInfo");
  tool_check_link(argv[0], sd, dlp_OpenConduit(sd), "dlp_OpenConduit");

  int db = 0;
  char dbname[] = "MemoDB";
  int r = dlp_OpenDB(sd, 0, dlpOpenReadWrite, dbname, &db);
  if (r < 0) {
    tool_check_link(argv[0], sd, r, "dlp_OpenDB");
    std::puts("Unable to open MemoDB");
    char entry[] = "Unable to open MemoDB.\n";
    tool_check_link(argv[0], sd, dlp_AddSyncLogEntry(sd, entry), "dlp_AddSyncLogEntry");
    std::exit(1);  // the exit hook ends the sync
  }

  MemoAppInfo mai;
  std::memset(&mai, 0, sizeof mai);
  int blen = dlp_ReadAppBlock(sd, db, 0, appblock, sizeof appblock);
  tool_check_link(argv[0], sd, blen, "dlp_ReadAppBlock");
  int held = 0;  // without a block no name is known
  if (blen >= 0) {
    unpack_MemoAppInfo(&mai, appblock, blen);
    held = names_held(appblock, blen);
  }

  int status = 0;
  int category = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0) {
      if (i + 1 < argc) {
        ++i;
        category = category_of(argv[i], &mai, held);
      }
      continue;
    }

    const char *name = argv[i];
    FILE *f = open_text(name);
    if (f == nullptr) {
      std::perror("fopen");
      std::exit(1);
    }
    std::size_t namelen = std::strlen(name);
    std::size_t n = 0;
    const char *what = nullptr;
    char *memo = read_file(f, namelen + 1, &n, &what);
    std::fclose(f);
    if (memo == nullptr) {
      std::perror(what);
      std::exit(1);
    }
    // The memo: the name as typed, a line feed, the contents, a NUL.
    std::memcpy(memo, name, namelen);
    memo[namelen] = '\n';
    n = text_mode(memo + namelen + 1, n);
    memo[namelen + 1 + n] = '\0';

    // A NUL inside the file ends the memo there.
    std::size_t len = std::strlen(memo);
    if (len + 1 > kMaxRecord) {
      std::fprintf(stderr, "%s: %s is too long for one memo (%zu bytes); not installed\n",
                   argv[0], name, len);
      std::free(memo);
      continue;
    }
    r = dlp_WriteRecord(sd, db, 0, 0, category, memo, -1, nullptr);
    std::free(memo);
    if (r < 0) status = tool_failed(argv[0], sd, r, "%s not installed: dlp_WriteRecord", name);
  }

  if ((r = dlp_CloseDB(sd, db)) < 0) status = tool_failed(argv[0], sd, r, "dlp_CloseDB");

  // Only a user record that was read is written back.
  if (user_read >= 0) {
    U.lastSyncPC = 0x10000;
    U.succSyncDate = U.lastSyncDate = std::time(nullptr);
    if ((r = dlp_WriteUserInfo(sd, &U)) < 0)
      status = tool_failed(argv[0], sd, r, "dlp_WriteUserInfo");
  }

  char done[] = "Wrote memo to Pilot.\n";
  if ((r = dlp_AddSyncLogEntry(sd, done)) < 0)
    status = tool_failed(argv[0], sd, r, "dlp_AddSyncLogEntry");
  if ((r = dlp_EndOfSync(sd, dlpEndCodeNormal)) < 0)
    status = tool_failed(argv[0], sd, r, "dlp_EndOfSync");
  pi_close(sd);
  return status;
}
