/*
 * A stand-in for the Message Sniffer library with its seven entry points.
 * startupSNF fails with 67 (no rules file) unless the configuration file it
 * is given exists. A scan's result is 52 when the scanned text holds
 * "SNF-TEST-SPAM", else 0; testIP answers 63 for 192.0.2.66, else 0.
 */
#include <stdio.h>
#include <string.h>

#define MAX_SCANS 64

static int started;
static int results[MAX_SCANS];
static int used[MAX_SCANS];

static int code_of(const char* text, size_t len) {
  static const char marker[] = "SNF-TEST-SPAM";
  size_t i;
  for (i = 0; i + sizeof marker - 1 <= len; ++i) {
    if (memcmp(text + i, marker, sizeof marker - 1) == 0) return 52;
  }
  return 0;
}

static int new_scan(int code) {
  int i;
  for (i = 0; i < MAX_SCANS; ++i) {
    if (!used[i]) {
      used[i] = 1;
      results[i] = code;
      return i;
    }
  }
  return -1;
}

int startupSNF(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return 67;
  fclose(f);
  started = 1;
  return 0;
}

int shutdownSNF(void) {
  started = 0;
  return 0;
}

int scanBuffer(const unsigned char* buf, int len, const char* name, int ageMs) {
  (void)name;
  (void)ageMs;
  if (!started || len < 0) return -2;
  return new_scan(code_of((const char*)buf, (size_t)len));
}

int scanFile(const char* path, int ageMs) {
  char text[65536];
  size_t got;
  FILE* f = fopen(path, "rb");
  (void)ageMs;
  if (!started || !f) return -2;
  got = fread(text, 1, sizeof text, f);
  fclose(f);
  return new_scan(code_of(text, got));
}

int getScanResult(int handle) {
  if (handle < 0 || handle >= MAX_SCANS || !used[handle]) return -1;
  return results[handle];
}

int closeScan(int handle) {
  if (handle < 0 || handle >= MAX_SCANS) return -1;
  used[handle] = 0;
  return 0;
}

int testIP(unsigned int ip) {
  return ip == ((192u << 24) | (2u << 8) | 66u) ? 63 : 0;
}
