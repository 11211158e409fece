// taskdrop: installs every line of its text files as a To Do record on the
// handheld, within one sync.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

  ToolInstall sync;
  if (!tool_install_start(argv[0], argv[1], "ToDoDB", &sync)) return 1;
  int sd = sync.sd;

  int status = 0;
  char empty_note[] = "";
  for (int i = 2; i < argc; ++i) {
    std::size_t n = 0;
    char *text = tool_read_text(argv[i], 0, &n);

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
        std::fprintf(stderr, "%s: line %zu of %s is too long for one record (%zu bytes); not installed\n",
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
      int r = dlp_WriteRecord(sd, sync.db, 0, 0, 0, record_buf, rlen, nullptr);
      if (r < 0)
        status =
            tool_failed(argv[0], sd, r, "line %zu of %s not installed: dlp_WriteRecord", lineno, argv[i]);
    }
    std::free(text);
  }

  return tool_install_end(argv[0], &sync, "Wrote ToDo to Pilot.\n", status);
}
