// The DLP client.
#pragma once

extern int dlp_trace;

enum dlpEndStatus {
  dlpEndCodeNormal = 0,
  dlpEndCodeOutOfMemory = 1,
  dlpEndCodeUserCan = 2,
  dlpEndCodeOther = 3
};

int dlp_EndOfSync(int sd, int status);
