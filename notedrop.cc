// notedrop: installs each of its text files as one memo on the handheld,
// within one sync, into the category that the last "-c" before it names.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

  ToolInstall sync;
  if (!tool_install_start(argv[0], argv[1], "MemoDB", &sync)) return 1;
  int sd = sync.sd;

  MemoAppInfo mai;
  std::memset(&mai, 0, sizeof mai);
  int blen = dlp_ReadAppBlock(sd, sync.db, 0, appblock, sizeof appblock);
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
    std::size_t namelen = std::strlen(name);
    std::size_t n = 0;
    char *memo = tool_read_text(name, namelen + 1, &n);
    // The memo: the name as typed, a line feed, the contents, a NUL.
    std::memcpy(memo, name, namelen);
    memo[namelen] = '\n';
    memo[namelen + 1 + n] = '\0';

    // A NUL inside the file ends the memo there.
    std::size_t len = std::strlen(memo);
    if (len + 1 > DLP_MAX_RECORD_DATA) {
      std::fprintf(stderr, "%s: %s is too long for one memo (%zu bytes); not installed\n", argv[0], name,
                   len);
      std::free(memo);
      continue;
    }
    int r = dlp_WriteRecord(sd, sync.db, 0, 0, category, memo, -1, nullptr);
    std::free(memo);
    if (r < 0) status = tool_failed(argv[0], sd, r, "%s not installed: dlp_WriteRecord", name);
  }

  return tool_install_end(argv[0], &sync, "Wrote memo to Pilot.\n", status);
}
