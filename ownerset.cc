// ownerset: lists the handheld's memory cards, shows or sets the user name
// and user ID, and shows the ROM version, within one sync.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hhproto/dlp.h"
#include "hhproto/socket.h"
#include "hhproto/utils.h"

#include "toolsock.h"

int main(int argc, char *argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage:%s %s [User name [User ID]]\n", argv[0], "com#");
    return 2;
  }
  // A name the user record cannot hold whole is refused before the sync
  // starts: a cut name would be a name the user never asked for.
  PilotUser U;
  std::memset(&U, 0, sizeof U);
  if (argc > 2 && std::strlen(argv[2]) >= sizeof U.username) {
    std::fprintf(stderr, "%s: the user name is %zu characters long, more than the %zu a handheld keeps\n",
                 argv[0], std::strlen(argv[2]), sizeof U.username - 1);
    return 2;
  }

  int sd = tool_accept(argv[1]);
  if (sd < 0) return 1;

  // A refusal by the handheld is passed over (each read below shows only
  // what it got); a failed link ends the run at the call it failed.
  tool_check_link(argv[0], sd, dlp_OpenConduit(sd), "dlp_OpenConduit");
  int user_read = dlp_ReadUserInfo(sd, &U);
  tool_check_link(argv[0], sd, user_read, "dlp_ReadUserInfo");
  SysInfo S;
  std::memset(&S, 0, sizeof S);
  int sys_read = dlp_ReadSysInfo(sd, &S);
  tool_check_link(argv[0], sd, sys_read, "dlp_ReadSysInfo");

  CardInfo C;
  std::memset(&C, 0, sizeof C);
  C.cardno = -1;
  C.more = 1;
  // Each request is for the card after the one reported last. A handheld
  // that reports a card number below the one asked for, or the last number
  // a request can carry, ends the list instead of going round for ever.
  int asked = -1;
  do {
    int next = C.cardno + 1;
    if (next <= asked || next > 0xFF) break;
    asked = next;
    int r = dlp_ReadStorageInfo(sd, next, &C);
    tool_check_link(argv[0], sd, r, "dlp_ReadStorageInfo");
    if (r < 0) break;
    std::printf(" Card #%d has %lu bytes of ROM, and %lu bytes of RAM (%lu of that is free)\n", C.cardno,
                (unsigned long)C.ROMsize, (unsigned long)C.RAMsize, (unsigned long)C.RAMfree);
    std::printf(" It is called '%s', and was made by '%s'.\n", C.name, C.manuf);
  } while (C.more);

  int status = 0;
  // Nothing is shown, or written back, of a user record that was not read.
  if (argc == 2) {
    if (user_read >= 0) {
      std::printf("Pilot user %s\n", U.username);
      std::printf("UserID %ld \n", (long)(std::int32_t)U.userID);
    } else {
      std::fprintf(stderr, "%s: the user record could not be read\n", argv[0]);
    }
  } else if (user_read >= 0) {
    std::strcpy(U.username, argv[2]);
    // As atoi reads it (text that is no number gives 0), kept as 32 bits.
    if (argc == 4) U.userID = (std::uint32_t)std::strtol(argv[3], nullptr, 10);
    U.lastSyncDate = std::time(nullptr);
    // A refused write leaves the name the user asked for unset: a failure.
    int w = dlp_WriteUserInfo(sd, &U);
    if (w < 0) status = tool_failed(argv[0], sd, w, "dlp_WriteUserInfo");
  } else {
    std::fprintf(stderr, "%s: the user record could not be read, so it was not written\n", argv[0]);
  }

  if (sys_read >= 0)
    std::printf("Through ReadSysInfo: ROM Version: 0x%8.8lX, locale: 0x%8.8lX, name: '%s'\n",
                (unsigned long)S.ROMVersion, (unsigned long)S.localizationID, S.name);
  else
    std::fprintf(stderr, "%s: the system information could not be read\n", argv[0]);

  char psys[] = "psys";
  unsigned long romversion = 0;
  int r = dlp_ReadFeature(sd, makelong(psys), 1, &romversion);
  tool_check_link(argv[0], sd, r, "dlp_ReadFeature");
  if (r >= 0)
    std::printf("ROM Version through ReadFeature: 0x%8.8lX\n", (unsigned long)(std::uint32_t)romversion);
  else
    std::fprintf(stderr, "%s: the ROM version feature could not be read\n", argv[0]);

  // The End-of-Sync pi_close would send, sent here so that a failed link
  // is seen (pi_close then sends none).
  tool_check_link(argv[0], sd, dlp_EndOfSync(sd, dlpEndCodeNormal), "dlp_EndOfSync");
  pi_close(sd);
  return status;
}
