#include "hhproto/dlp.h"

int dlp_trace = 0;

// Placeholder until the DLP exchange exists.
int dlp_EndOfSync(int, int) { return -1; }
