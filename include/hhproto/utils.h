// Small utilities: CRC-16, four-character codes, hex dumps, the clock.
#pragma once
#include <ctime>

int crc16(unsigned char *ptr, int count);
char *printlong(unsigned long val);
unsigned long makelong(char *c);
void dumpline(unsigned char *buf, int len, int addr);
void dumpdata(unsigned char *buf, int len);

// The one place the library reads wall-clock time from. Tests may replace
// the source (NULL restores time()).
time_t pi_now(void);
void pi_set_clock(time_t (*source)(void));
