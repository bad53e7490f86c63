/*
 * The entry points of the Message Sniffer library ("libsnf.so" in its
 * folder), loaded with dlopen. Scans give a handle (>= 0) or a negative
 * error; the result of a scan is read from its handle, which is then closed.
 */
#ifndef CORVANE_SNF_API_H
#define CORVANE_SNF_API_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*snf_startup_fn)(const char* path);
typedef int (*snf_shutdown_fn)(void);
typedef int (*snf_scan_file_fn)(const char* path, int ageMs);
typedef int (*snf_scan_buffer_fn)(const unsigned char* buf, int len, const char* name, int ageMs);
typedef int (*snf_get_result_fn)(int handle);
typedef int (*snf_close_scan_fn)(int handle);
typedef int (*snf_test_ip_fn)(unsigned int ipHostOrder);

int startupSNF(const char* path);
int shutdownSNF(void);
int scanFile(const char* path, int ageMs);
int scanBuffer(const unsigned char* buf, int len, const char* name, int ageMs);
int getScanResult(int handle);
int closeScan(int handle);
int testIP(unsigned int ipHostOrder);

#ifdef __cplusplus
}
#endif

#endif
