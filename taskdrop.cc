// taskdrop: installs every line of its text files as a To Do record on the
// handheld, within one sync.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hhproto/dlp.h"
#include "hhproto/socket.h"
#include "hhproto/todo.h"

#include "toolsock.h"
#include "toolsupport.h"

namespace {

unsigned char record_buf[65535];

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
    FILE *f = tool_open_text(argv[i]);
    if (f == nullptr) {
      std::perror("fopen");
      std::exit(1);
    }
    std::size_t n = 0;
    const char *what = nullptr;
    char *text = tool_read_file(f, 0, &n, &what);
    std::fclose(f);
    if (text == nullptr) {
      std::perror(what);
      std::exit(1);
    }
    n = tool_text_mode(text, n);

    std::size_t start = 0;
    std::size_t lineno = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (text[j] != '\n') continue;
      text[j] = '\0';
      char *line = text + start;
      start = j + 1;
      ++lineno;

      // A NUL inside the line ends its description. The record is the due
      // date and priority (3 bytes), the description, its NUL and the empty
      // note's NUL.
      std::size_t len = std::strlen(line);
      if (len + 5 > DLP_MAX_RECORD_DATA) {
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
