// notedrop: installs each of its text files as one memo on the handheld,
// within one sync, into the category that the last "-c" before it names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hhproto/dlp.h"
#include "hhproto/memo.h"
#include "hhproto/socket.h"

#include "toolsock.h"
#include "toolsupport.h"

namespace {

unsigned char appblock[65535];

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
    FILE *f = tool_open_text(name);
    if (f == nullptr) {
      std::perror("fopen");
      std::exit(1);
    }
    std::size_t namelen = std::strlen(name);
    std::size_t n = 0;
    const char *what = nullptr;
    char *memo = tool_read_file(f, namelen + 1, &n, &what);
    std::fclose(f);
    if (memo == nullptr) {
      std::perror(what);
      std::exit(1);
    }
    // The memo: the name as typed, a line feed, the contents, a NUL.
    std::memcpy(memo, name, namelen);
    memo[namelen] = '\n';
    n = tool_text_mode(memo + namelen + 1, n);
    memo[namelen + 1 + n] = '\0';

    // A NUL inside the file ends the memo there.
    std::size_t len = std::strlen(memo);
    if (len + 1 > DLP_MAX_RECORD_DATA) {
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
