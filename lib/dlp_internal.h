// Internals of the DLP client (lib/dlp.cc) that its tests check directly.
// Not for programs: nothing here is part of the library's interface.
#pragma once
#include <ctime>

// The message of a negative result for the trace's error line: row -result
// of dlp_errorlist for -21..0, "Unknown error" for any other value.
const char *dlp_strerror(int result);

// ctime text of t for a trace line (ends with a newline); a time the
// runtime cannot show gives "(unrepresentable time)\n".
const char *dlp_ctime(time_t t);
