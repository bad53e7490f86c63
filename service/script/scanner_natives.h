// The scanner natives' callbacks of the PHP engine: they read the session's
// message and configuration and call the scanner clients (scanners.h), the
// DKIM verifier and the Message Sniffer engine. Never throw into the engine.
#pragma once

#include "service/script/php_engine.h"

extern "C" {
char* OnScanClamd(void* session, const char* host, long port, const char* text, size_t len,
                  long long maxBytes);
void OnScanSpamd(void* session, const char* host, long port, const char* command, long timeoutS,
                 const char* text, size_t len, cvphp_spamd_result* out);
int OnVigilor(void* session, const char* host, long port, int mode, const char* account,
              const char* text, size_t len, double* probability, char** error);
void OnCheckDkim(void* session, int writeLog, cvphp_dkim_details* out);
int OnSnfActive(void);
int OnSnfScanFile(void* session, const char* path, long* code, char** error);
int OnSnfScanStr(void* session, const char* text, size_t len, long* code, char** error);
int OnSnfTestIp(void* session, const char* ip, long* code, char** error);
}
