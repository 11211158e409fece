// taskdrop: installs every line of its text files as a To Do record on the
// handheld, within one sync.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "hhproto/dlp.h"
#include "hhproto/socket.h"
#include "hhproto/todo.h"

#include "toolsock.h"

namespace {

// Room that one record write has for record data: the request buffer less
// the DLP header and the record head.
constexpr std::size_t kMaxRecord = 65521;

unsigned char record_buf[65535];

// Reads the whole of an open file into a fresh malloc'd buffer with one spare
// byte behind the data. A file that can be sized by seeking is read up to that
// size; one that cannot (a pipe) is read to its end. Returns the buffer and
// stores the byte count in *n; NULL with errno set when memory runs out or
// the read fails (*what names the step that failed).
char *read_file(FILE *f, std::size_t *n, const char **what) {
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) size = -1;
  }
  std::size_t cap = size >= 0 ? static_cast<std::size_t>(size) : 4096;
  char *buf = static_cast<char *>(std::malloc(cap + 1));
  if (buf == nullptr) {
    *what = "malloc()";
    return nullptr;
  }
  std::size_t got = 0;
  for (;;) {
    if (got == cap) {
      if (size >= 0) break;  // sized: never more than the size found
      std::size_t ncap = cap * 2;
      char *nb = ncap > cap ? static_cast<char *>(std::realloc(buf, ncap + 1)) : nullptr;
      if (nb == nullptr) {
        std::free(buf);
        errno = ENOMEM;
        *what = "malloc()";
        return nullptr;
      }
      buf = nb;
      cap = ncap;
    }
    std::size_t r = std::fread(buf + got, 1, cap - got, f);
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

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage:%s %s file [file] ...\n", argv[0], "com#");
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
  char dbname[] = "ToDoDB";
  int r = dlp_OpenDB(sd, 0, dlpOpenReadWrite, dbname, &db);
  if (r < 0) {
    tool_check_link(argv[0], sd, r, "dlp_OpenDB");
    std::puts("Unable to open ToDoDB");
    char entry[] = "Unable to open ToDoDB.\n";
    tool_check_link(argv[0], sd, dlp_AddSyncLogEntry(sd, entry), "dlp_AddSyncLogEntry");
    std::exit(1);  // the exit hook ends the sync
  }

  int status = 0;
  char empty_note[] = "";
  for (int i = 2; i < argc; ++i) {
    FILE *f = open_text(argv[i]);
    if (f == nullptr) {
      std::perror("fopen");
      std::exit(1);
    }
    std::size_t n = 0;
    const char *what = nullptr;
    char *text = read_file(f, &n, &what);
    std::fclose(f);
    if (text == nullptr) {
      std::perror(what);
      std::exit(1);
    }
    n = text_mode(text, n);

    std::size_t start = 0;
    std::size_t lineno = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (text[j] != '\n') continue;
      text[j] = '\0';
      char *line = text + start;
      start = j + 1;
      ++lineno;

      // A NUL inside the line ends its description.
      std::size_t len = std::strlen(line);
      if (len + 5 > kMaxRecord) {
        std::fprintf(stderr,
                     "%s: line %zu of %s is too long for one record (%zu bytes); not installed\n",
                     argv[0], lineno, argv[i], len);
        continue;
      }
      ToDo t;
      std::memset(&t, 0, sizeof t);
      t.indefinite = 1;
      t.priority = 4;
      t.complete = 1;
      t.description = line;
      t.note = empty_note;
      int rlen = 0;
      pack_ToDo(&t, record_buf, &rlen);
      std::printf("desc: %s\n", line);
      r = dlp_WriteRecord(sd, db, 0, 0, 0, record_buf, rlen, nullptr);
      if (r < 0)
        status = tool_failed(argv[0], sd, r, "line %zu of %s not installed: dlp_WriteRecord",
                             lineno, argv[i]);
    }
    std::free(text);
  }

  if ((r = dlp_CloseDB(sd, db)) < 0) status = tool_failed(argv[0], sd, r, "dlp_CloseDB");

  // Only a user record that was read is written back.
  if (user_read >= 0) {
    U.lastSyncPC = 0x10000;
    U.succSyncDate = U.lastSyncDate = std::time(nullptr);
    if ((r = dlp_WriteUserInfo(sd, &U)) < 0)
      status = tool_failed(argv[0], sd, r, "dlp_WriteUserInfo");
  }

  char done[] = "Wrote ToDo to Pilot.\n";
  if ((r = dlp_AddSyncLogEntry(sd, done)) < 0)
    status = tool_failed(argv[0], sd, r, "dlp_AddSyncLogEntry");
  if ((r = dlp_EndOfSync(sd, dlpEndCodeNormal)) < 0)
    status = tool_failed(argv[0], sd, r, "dlp_EndOfSync");
  pi_close(sd);
  return status;
}
