/*
 * The embedded PHP engine behind the script host, as a small C interface.
 *
 * Everything that touches PHP lives in php_engine.c, in C: PHP reports a fatal
 * error with a longjmp, which must never cross C++ frames with destructors.
 * The C++ side (script_host.cpp) passes plain values and callbacks.
 *
 * Threads: cvphp_startup and cvphp_shutdown run once each, on one thread,
 * while no script runs. cvphp_run may run on many threads at once; each
 * thread gets its own engine context on first use and gives it back with
 * cvphp_thread_end. Callbacks are called on the thread that runs the script.
 */
#ifndef CORVANE_PHP_ENGINE_H
#define CORVANE_PHP_ENGINE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { CVPHP_STRING = 0, CVPHP_INT = 1, CVPHP_BOOL = 2, CVPHP_DOUBLE = 3 };

typedef struct cvphp_value {
  int type;
  const char* str;
  size_t len;
  long long i;
  int b;
  double d;
} cvphp_value;

/* One entry of a store, copied in by the caller before the run. */
typedef struct cvphp_entry {
  const char* name;
  size_t name_len;
  cvphp_value value;
} cvphp_entry;
/* One variable store of the gateway, as the engine copies it in and back.
 * The entries are a copy the caller made beforehand, so filling the arrays
 * (which may end in a fatal error, for example at the memory limit) runs no
 * caller code and holds no caller lock. */
typedef struct cvphp_store {
  const cvphp_entry* entries; /* copied in; may be NULL when count is 0 */
  size_t count;
  void* ctx;
  /* Takes back one entry of the array; may be NULL (not copied back). Must
   * not throw, lock or call into PHP. */
  void (*set)(void* ctx, const char* name, size_t name_len, const cvphp_value* v);
} cvphp_store;
/* One record of a native's result: a DNS record (name = host, value = the
 * address, target or text, num = the MX preference) or a field parameter. */
typedef struct cvphp_record {
  char* name;
  char* value;
  size_t value_len;
  long long num;
} cvphp_record;

typedef struct cvphp_dns_answer {
  int rcode;
  long long ttl;
  int value_kind; /* 0 none, 1 "ip", 2 "target", 3 "txt", 4 MX ("target" and "pri") */
  size_t count;
  cvphp_record* records;
} cvphp_dns_answer;

enum { CVPHP_RUN_EXITED = 0, CVPHP_RUN_TIMED_OUT = 1, CVPHP_RUN_TERMINATED = 2 };

typedef struct cvphp_run_result {
  int status; /* CVPHP_RUN_* */
  int exit_code;
  char* output;
  size_t output_len;
  int truncated;
  char* error; /* set: the run did not start; the text is thrown */
} cvphp_run_result;

typedef struct cvphp_field {
  char* type;
  size_t count;
  cvphp_record* params;
} cvphp_field;

typedef struct cvphp_spf_result {
  int result;
  char* mechanism;
  char* explanation;
  long lookups;
  char* error;
} cvphp_spf_result;

typedef struct cvphp_spamd_result {
  int ok; /* 0: `error` says why */
  int is_spam;
  int has_score;
  char* score;
  char* reply;
  size_t reply_len;
  char* error;
  long long elapsed;
} cvphp_spamd_result;

typedef struct cvphp_dkim_details {
  int verified;
  int code; /* the first signature's result, or the failure that stopped it */
  int signatures;
  char* domain;
  char* text;
} cvphp_dkim_details;

/* What a scanner callback's result means. */
enum {
  CVPHP_SCAN_NULL = 0,      /* no code: the native returns null */
  CVPHP_SCAN_CODE = 1,      /* the code is set */
  CVPHP_SCAN_EXCEPTION = 2, /* `error` is thrown as CvException */
  CVPHP_SCAN_FATAL = 3      /* `error` ends the script (an argument error) */
};

typedef struct cvphp_callbacks {
  /* Script output and PHP's log messages, with the session of the running
   * script (NULL outside a run). */
  void (*write)(void* session, const char* text, size_t len);
  void (*log)(void* session, const char* text);
  /* cv_log(text, level) of a script. */
  void (*session_log)(void* session, const char* text, long level);
  /* The raw size of the message an object of cv_class wraps. */
  long long (*msg_size)(void* msg);
  /* cv_can_apply: 1 when the filter applies to the session. `copy` is NULL
   * when no copy id was given. */
  int (*can_apply)(void* session, const char* name, size_t name_len, const char* cid,
                   size_t cid_len, const char* fid, size_t fid_len, const char* copy);
  /* cv_local_addr: 1 when the address is one of ours. */
  int (*local_addr)(const char* addr, size_t len);
  /* cv_parse_email_addr: the parts, in malloc'd buffers the caller frees
   * (NULL on failure); returns whether the address is local. */
  int (*parse_addr)(const char* addr, size_t len, char** user, size_t* user_len, char** domain,
                    size_t* domain_len);
  /* cv_send_mail: hands the message to the outbound queue; 1 when it was
   * queued. Texts are NUL-free (the native refuses others). */
  int (*send_mail)(void* session, void* msg, const char* sender, const char* recipient,
                   const char* target, const char* user, const char* password);
  /* The good and bad lists. Texts are NUL-free (the natives refuse others).
   * email_in_list: 0 when the look-up cannot run, else 1 with the match
   * (found 0: no entry) in malloc'd texts the caller frees. */
  int (*email_in_list)(const char* addr, int* found, int* is_good, char** email, char** reason,
                       char** expire);
  /* add_emails: the comma-separated addresses; minutes <= 0: no expiry.
   * 1 when one was added. */
  int (*add_emails)(const char* addrs, int is_good, const char* reason, long minutes, int renew);
  /* add_ip: an address or CIDR range; 1 added, 0 not, -1 an invalid text
   * (`error` holds the message, NUL-terminated). */
  int (*add_ip)(void* session, const char* ip, int is_good, const char* reason, long minutes,
                char* error, size_t error_size);

  /* --- natives of the DNS, program, lock and SPF group --------------------
   * Results are plain C values; every text in them is malloc'd and freed by
   * the engine (cvphp_free_*). A callback that fails sets `error` to a
   * malloc'd text, which the native throws as CvException. */
  /* cv_dns_query: `type` is the script's CV_DNS_* constant, timeout_ms <= 0
   * means the configured time-out. */
  void (*dns_query)(const char* query, long type, long timeout_ms, cvphp_dns_answer* out);
  /* cv_run: `params` is the command line text, or NULL when the arguments
   * come one by one in `args`. `limit_s` is the script's time limit (0 when
   * it has none). */
  void (*run)(const char* program, const char* params, const char* const* args, size_t arg_count,
              long timeout_s, long limit_s, cvphp_run_result* out);
  /* cv_lock/cv_unlock: the process-wide recursive lock. */
  void (*lock)(void);
  void (*unlock)(void);
  /* cv_known_tld, cv_good_domain, cv_local_ip: 1 when the text is one. */
  int (*known_tld)(const char* text, size_t len);
  int (*good_domain)(const char* text, size_t len);
  int (*local_ip)(const char* text, size_t len);
  /* cv_parse_field: type and parameters of a structured header value. */
  void (*parse_field)(const char* value, size_t len, cvphp_field* out);
  /* cv_spf_check: timeout_ms <= 0 means the whole check's default budget. */
  void (*spf_check)(const char* ip, const char* sender, const char* helo, long timeout_ms,
                    cvphp_spf_result* out);

  /* --- scanners ------------------------------------------------------------
   * A NULL `text` means the session's message. Texts handed back are
   * malloc'd and freed by the engine; results are CVPHP_SCAN_*. */
  /* cv_scan_clamd: clamd's reply line (NULL: no scan was made). */
  char* (*scan_clamd)(void* session, const char* host, long port, const char* text, size_t len,
                      long long max_bytes);
  void (*scan_spamd)(void* session, const char* host, long port, const char* command,
                     long timeout_s, const char* text, size_t len, cvphp_spamd_result* out);
  /* cv_scan_vigilor (mode 0) and cv_train_vigilor (1 spam, 2 legitimate
   * mail). An empty host or port 0: the configured Vigilor. */
  int (*vigilor)(void* session, const char* host, long port, int mode, const char* account,
                 const char* text, size_t len, double* probability, char** error);
  /* cv_check_dkim and cv_dkim_details. */
  void (*check_dkim)(void* session, int write_log, cvphp_dkim_details* out);
  /* Message Sniffer. */
  int (*snf_active)(void);
  int (*snf_scan_file)(void* session, const char* path, long* code, char** error);
  int (*snf_scan_str)(void* session, const char* text, size_t len, long* code, char** error);
  int (*snf_test_ip)(void* session, const char* ip, long* code, char** error);
} cvphp_callbacks;

typedef struct cvphp_startup_args {
  const char* ini_dir;     /* folder of "php.ini" (program folder)   */
  const char* ini_entries; /* settings that the ini file cannot change */
  const char *bin_path, *api_path, *data_path, *version;
  cvphp_callbacks callbacks;
} cvphp_startup_args;

typedef struct cvphp_run_args {
  const char* path;      /* the script file */
  void* session;         /* reachable by natives through the request */
  void* msg;             /* wrapped by $CV_MSG; may be NULL */
  cvphp_store first_run; /* only walked: keys added before the session's own */
  cvphp_store session_vars, stats, global;
} cvphp_run_args;

/* Results of cvphp_run. */
enum {
  CVPHP_RAN = 0,        /* ran to its end (or exit()) */
  CVPHP_FATAL = 1,      /* ended by a fatal error; the copy back still ran */
  CVPHP_NO_REQUEST = 2, /* the request did not start; nothing ran */
  CVPHP_NO_ARRAYS = 3   /* an array could not be made; nothing ran */
};

int cvphp_startup(const cvphp_startup_args* args);
void cvphp_shutdown(void);
int cvphp_run(const cvphp_run_args* args);
/* Frees the calling thread's engine context, if it has one. */
void cvphp_thread_end(void);

#ifdef __cplusplus
}
#endif

#endif
