/*
 * The embedded PHP engine: a private SAPI module "cvapi", the gateway's
 * extension (constants, natives, the message class), and one request per
 * script run with the four superglobals filled from and copied back to the
 * gateway's variable stores. See php_engine.h.
 *
 * Every call into PHP that may raise a fatal error runs inside zend_try, and
 * this file is C so that PHP's longjmp never crosses C++ frames. Values set
 * inside a try and read after it are volatile.
 */
#include "service/script/php_engine.h"
#include "service/script/php_objects.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SAPI.h>
#include <php.h>
#include <php_ini.h>
#include <php_main.h>
#include <zend_exceptions.h>
#include <ext/standard/info.h>

#ifndef ZTS
#error "the script host needs a thread-safe (ZTS) PHP build"
#endif

/* Defines this file's per-thread cache of the TSRM resource pointer. A thread must refresh it with
   ZEND_TSRMLS_CACHE_UPDATE before any SG, EG or PG access reads that thread's globals. */
ZEND_TSRMLS_CACHE_DEFINE()

static cvphp_callbacks g_cb;
/* cvphp_startup strdup's these, MINIT turns them into the CV_* string constants, and
   cvphp_shutdown frees them. g_bin_path is also the SAPI's executable_location, so it must outlive
   the module. */
static char *g_bin_path, *g_api_path, *g_data_path, *g_version;
/* Set once this thread holds a TSRM context, either from thread_begin or from cvphp_startup on the
   starting thread. cvphp_thread_end and cvphp_shutdown clear it. */
static __thread int t_has_context;

/* ------------------------------------------------------------------------ */
/* Per-thread engine context                                                 */

static void thread_begin(void) {
  /* Only the first run on a thread allocates its context. Later runs on that thread reuse it until
     cvphp_thread_end frees it. */
  if (!t_has_context) {
    (void)ts_resource(0);
    t_has_context = 1;
  }
  /* Refreshed on every call, not only the first, so the SG/EG macros that follow always read this
     thread's globals. */
  ZEND_TSRMLS_CACHE_UPDATE();
}

/* Frees the calling thread's PHP context. A later run on the same thread makes a new one, and a
   thread that never ran a script is left alone. */
void cvphp_thread_end(void) {
  if (t_has_context) {
    ts_free_thread();
    t_has_context = 0;
  }
}

/* ------------------------------------------------------------------------ */
/* Natives                                                                   */

/* Arguments are parsed quietly: a wrong count or type is one fatal error with
 * a fixed text, not PHP's own TypeError. */
#define CV_PARSE_ARGS(...) \
  zend_parse_parameters_ex(ZEND_PARSE_PARAMS_QUIET, ZEND_NUM_ARGS(), __VA_ARGS__)

/* E_ERROR is a fatal error that ends the script. cvphp_run reports it as CVPHP_FATAL, either
   through its zend_catch or through the exit status check after php_execute_script. */
static void cv_bad_args(void) {
  zend_error(E_ERROR, "Incorrect number of parameters or invalid parameter type");
}

/* The class of the natives' errors: a script may catch them. */
static zend_class_entry* cv_exception_ce;

/* The last argument is the number of required arguments: 1 here, so level may be left out. */
ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_log, 0, 0, 1)
ZEND_ARG_INFO(0, text)
ZEND_ARG_INFO(0, level)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_short_path, 0, 0, 1)
ZEND_ARG_INFO(0, filename)
ZEND_END_ARG_INFO()

static PHP_FUNCTION(cv_log) {
  char* text;
  size_t len;
  /* When the script gives no level, 2 is used, the value MINIT registers as CV_LOG_HIGH. */
  zend_long level = 2;
  if (CV_PARSE_ARGS("s|l", &text, &len, &level) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* With no session_log callback the text is dropped, and the native returns null either way. */
  if (g_cb.session_log) {
    g_cb.session_log(SG(server_context), text, (long)level);
  }
}

/* The canonical absolute path of an existing file; a missing file throws. */
static PHP_FUNCTION(cv_short_path) {
  char* name;
  size_t len;
  /* realpath writes at most PATH_MAX bytes into the buffer it is given. */
  char resolved[PATH_MAX];
  if (CV_PARSE_ARGS("s", &name, &len) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* A name with an embedded NUL (strlen shorter than len) would resolve a shorter path, so it
     throws the same "File not found" as a missing file. */
  if (strlen(name) != len || realpath(name, resolved) == NULL) {
    zend_throw_exception_ex(cv_exception_ce, 0, "File not found: %s", name);
    RETURN_THROWS();
  }
  /* RETURN_STRING copies the text into a PHP string, so the stack buffer may go out of scope. */
  RETURN_STRING(resolved);
}

/* Three arguments are required; copy_id is optional. */
ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_can_apply, 0, 0, 3)
ZEND_ARG_INFO(0, name)
ZEND_ARG_INFO(0, cid)
ZEND_ARG_INFO(0, fid)
ZEND_ARG_INFO(0, copy_id)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_address, 0, 0, 1)
ZEND_ARG_INFO(0, address)
ZEND_END_ARG_INFO()

/* The filter's "apply to" test for the running session. */
static PHP_FUNCTION(cv_can_apply) {
  char *name, *cid, *fid;
  size_t name_len, cid_len, fid_len;
  zend_long copy = 0;
  char copy_text[32];
  if (CV_PARSE_ARGS("sss|l", &name, &name_len, &cid, &cid_len, &fid, &fid_len, &copy) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* Outside a run (no server_context) or without a can_apply callback, every filter counts as
     applicable. */
  if (!g_cb.can_apply || !SG(server_context)) {
    RETURN_TRUE;
  }
  /* The copy id is formatted as decimal text but passed only when a fourth argument was given.
     cv_can_apply(n, c, f, 0) passes "0", while cv_can_apply(n, c, f) passes NULL. */
  snprintf(copy_text, sizeof copy_text, ZEND_LONG_FMT, copy);
  RETURN_BOOL(g_cb.can_apply(SG(server_context), name, name_len, cid, cid_len, fid, fid_len,
                             ZEND_NUM_ARGS() >= 4 ? copy_text : NULL));
}

static PHP_FUNCTION(cv_local_addr) {
  char* addr;
  size_t len;
  if (CV_PARSE_ARGS("s", &addr, &len) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* Returns false when no local_addr callback is set. */
  RETURN_BOOL(g_cb.local_addr && g_cb.local_addr(addr, len));
}

static PHP_FUNCTION(cv_parse_email_addr) {
  char *addr, *user = NULL, *domain = NULL;
  size_t len, user_len = 0, domain_len = 0;
  int is_local = 0;
  if (CV_PARSE_ARGS("s", &addr, &len) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* The callback returns the is_local flag and may fill user and domain with malloc'd texts.
     Without it the script gets "", "" and false. */
  if (g_cb.parse_addr) {
    is_local = g_cb.parse_addr(addr, len, &user, &user_len, &domain, &domain_len);
  }
  array_init(return_value);
  /* add_assoc_stringl copies the bytes, which is why user and domain can be freed right after. */
  add_assoc_stringl(return_value, "username", user ? user : "", user ? user_len : 0);
  add_assoc_stringl(return_value, "domain", domain ? domain : "", domain ? domain_len : 0);
  add_assoc_bool(return_value, "is_local", is_local);
  free(user);
  free(domain);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_send_mail, 0, 0, 3)
ZEND_ARG_INFO(0, sender)
ZEND_ARG_INFO(0, recipient)
ZEND_ARG_INFO(0, message)
ZEND_ARG_INFO(0, target)
ZEND_ARG_INFO(0, user)
ZEND_ARG_INFO(0, password)
ZEND_END_ARG_INFO()

/* cv_send_mail(sender, recipient, message [, target, user, password]):
 * true when the outbound queue took the message. */
static PHP_FUNCTION(cv_send_mail) {
  /* The optional texts start as "" so that both the strlen checks and the callback see empty
     strings when arguments are left out. */
  char *sender, *recipient, *target = "", *user = "", *password = "";
  size_t sender_len, recipient_len, target_len = 0, user_len = 0, password_len = 0;
  zval* message;
  /* "O" requires an object of exactly the message class cvphp_object_class() (or a subclass). Any
     other value fails parsing and becomes the fixed fatal error. */
  if (CV_PARSE_ARGS("ssO|sss", &sender, &sender_len, &recipient, &recipient_len, &message,
                    cvphp_object_class(), &target, &target_len, &user, &user_len, &password,
                    &password_len) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* A NUL inside a text would cut it short on the way to the queue. */
  if (strlen(sender) != sender_len || strlen(recipient) != recipient_len ||
      strlen(target) != target_len || strlen(user) != user_len ||
      strlen(password) != password_len) {
    RETURN_FALSE;
  }
  /* No message behind the object, or no send_mail callback, makes the native return false without
     calling anything. */
  void* msg = cvphp_object_message(message);
  if (!msg || !g_cb.send_mail) RETURN_FALSE;
  RETURN_BOOL(g_cb.send_mail(SG(server_context), msg, sender, recipient, target, user, password) !=
              0);
}

/* 1 when the text has no NUL before len. PHP strings end with a NUL at len, so for example "a\0b"
   has len 3 but strlen 1 and gives 0. */
static int cv_nul_free(const char* text, size_t len) {
  return strlen(text) == len;
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_email_in_list, 0, 0, 1)
ZEND_ARG_INFO(0, address)
ZEND_END_ARG_INFO()

/* cv_email_in_list(address): the entry of the good or bad list that holds
 * the address, or false when the lists cannot be asked. */
static PHP_FUNCTION(cv_email_in_list) {
  char *addr, *email = NULL, *reason = NULL, *expire = NULL;
  size_t len;
  int found = 0, is_good = 0;
  if (CV_PARSE_ARGS("s", &addr, &len) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* False covers an address holding a NUL, a missing callback, and a callback that reports
     failure. A lookup that found nothing still returns the array, with in_list false. */
  if (!cv_nul_free(addr, len) || !g_cb.email_in_list ||
      !g_cb.email_in_list(addr, &found, &is_good, &email, &reason, &expire)) {
    RETURN_FALSE;
  }
  array_init(return_value);
  /* The callback's texts are malloc'd or NULL. NULL becomes "" here, and every one is freed after
     being copied. */
  add_assoc_string(return_value, "expire", expire ? expire : "");
  add_assoc_string(return_value, "reason", reason ? reason : "");
  add_assoc_string(return_value, "email", email ? email : "");
  add_assoc_bool(return_value, "in_list", found);
  add_assoc_bool(return_value, "is_good", is_good);
  free(email);
  free(reason);
  free(expire);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_add_email_to_list, 0, 0, 2)
ZEND_ARG_INFO(0, addresses)
ZEND_ARG_INFO(0, is_good)
ZEND_ARG_INFO(0, reason)
ZEND_ARG_INFO(0, minutes)
ZEND_ARG_INFO(0, flag)
ZEND_END_ARG_INFO()

/* cv_add_email_to_list(addresses, is_good [, reason, minutes, flag]). */
static PHP_FUNCTION(cv_add_email_to_list) {
  char *addrs, *reason = "";
  size_t addrs_len, reason_len = 0;
  /* renew defaults to 1 and reaches the callback as the fifth argument. */
  zend_bool is_good, renew = 1;
  zend_long minutes = 0;
  if (CV_PARSE_ARGS("sb|slb", &addrs, &addrs_len, &is_good, &reason, &reason_len, &minutes,
                    &renew) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* minutes counts only when the script gave a fourth argument. */
  if (ZEND_NUM_ARGS() < 4) minutes = 0;
  if (!cv_nul_free(addrs, addrs_len) || !cv_nul_free(reason, reason_len) || !g_cb.add_emails) {
    RETURN_FALSE;
  }
  RETURN_BOOL(g_cb.add_emails(addrs, is_good, reason, (long)minutes, renew) != 0);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_add_ip_to_list, 0, 0, 2)
ZEND_ARG_INFO(0, address)
ZEND_ARG_INFO(0, is_good)
ZEND_ARG_INFO(0, reason)
ZEND_ARG_INFO(0, minutes)
ZEND_END_ARG_INFO()

/* cv_add_ip_to_list(address or CIDR range, is_good [, reason, minutes]);
 * an invalid address or mask throws CvException. */
static PHP_FUNCTION(cv_add_ip_to_list) {
  char *ip, *reason = "";
  size_t ip_len, reason_len = 0;
  zend_bool is_good;
  zend_long minutes = 0;
  char error[256];
  int result;
  if (CV_PARSE_ARGS("sb|sl", &ip, &ip_len, &is_good, &reason, &reason_len, &minutes) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* Here minutes counts only when exactly four arguments were given. */
  if (ZEND_NUM_ARGS() != 4) minutes = 0;
  /* A reason holding a NUL, or no add_ip callback, returns false quietly. Only an address holding
     a NUL throws. */
  if (!cv_nul_free(reason, reason_len) || !g_cb.add_ip) {
    RETURN_FALSE;
  }
  if (!cv_nul_free(ip, ip_len)) {
    zend_throw_exception(cv_exception_ce, "Invalid IP address", 0);
    RETURN_THROWS();
  }
  /* Cleared first, so a failing callback that writes no message throws an exception with an empty
     text. */
  error[0] = 0;
  result = g_cb.add_ip(SG(server_context), ip, is_good, reason, (long)minutes, error, sizeof error);
  /* The callback's sign decides the outcome: negative throws its error text, positive returns
     true, zero returns false. */
  if (result < 0) {
    zend_throw_exception(cv_exception_ce, error, 0);
    RETURN_THROWS();
  }
  RETURN_BOOL(result > 0);
}

/* ------------------------------------------------------------------------ */
/* Natives: DNS, programs, the script lock, configured lists, SPF            */

static void free_records(cvphp_record* records, size_t count) {
  /* Frees each record's name and value, then the array. NULL records with count 0 just reach
     free(NULL). */
  size_t i;
  for (i = 0; i < count; ++i) {
    free(records[i].name);
    free(records[i].value);
  }
  free(records);
}

/* Throws `error` (malloc'd, freed here) as CvException. */
static void cv_throw_owned(char* error) {
  /* The exception copies the message, which is why the malloc'd text can be freed right after the
     throw. */
  zend_throw_exception(cv_exception_ce, error, 0);
  free(error);
}

/* 1 when every byte is a space or in '\t'..'\r' (tab, LF, VT, FF, CR). An empty text (len 0) is
   blank too, so cv_dns_query("") throws. */
static int cv_blank(const char* text, size_t len) {
  size_t i;
  for (i = 0; i < len; ++i) {
    if (!(text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) return 0;
  }
  return 1;
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_dns_query, 0, 0, 1)
ZEND_ARG_INFO(0, query)
ZEND_ARG_INFO(0, type)
ZEND_ARG_INFO(0, timeout)
ZEND_END_ARG_INFO()

/* cv_dns_query(query [, type, timeout_ms]): "ttl", "rcode" and "records". */
static PHP_FUNCTION(cv_dns_query) {
  char* query;
  size_t len, i;
  /* type 1 is the value MINIT registers as CV_DNS_A. */
  zend_long type = 1, timeout = 0;
  cvphp_dns_answer answer;
  zval records;
  if (CV_PARSE_ARGS("s|ll", &query, &len, &type, &timeout) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  if (cv_blank(query, len)) {
    zend_throw_exception(cv_exception_ce, "The query is empty", 0);
    RETURN_THROWS();
  }
  memset(&answer, 0, sizeof answer);
  /* rcode stays -1, with ttl 0 and no records, when no query was made because the name holds a NUL
     or there is no dns_query callback. */
  answer.rcode = -1;
  /* A NUL would ask about a shorter name than the script's. */
  if (cv_nul_free(query, len) && g_cb.dns_query) {
    g_cb.dns_query(query, (long)type, (long)timeout, &answer);
  }
  array_init(return_value);
  add_assoc_long(return_value, "ttl", (zend_long)answer.ttl);
  add_assoc_long(return_value, "rcode", answer.rcode);
  array_init(&records);
  for (i = 0; i < answer.count; ++i) {
    const cvphp_record* r = &answer.records[i];
    zval rec;
    array_init(&rec);
    add_assoc_string(&rec, "host", r->name ? r->name : "");
    /* Each record's "type" echoes the type the script asked for, not anything read from the
       answer. */
    add_assoc_long(&rec, "type", type);
    /* value_kind picks the key for the value: 1 "ip", 2 "target", 3 "txt", 4 "target" plus "pri".
       Any other kind leaves a record with only host and type. */
    switch (answer.value_kind) {
      case 1:
        add_assoc_stringl(&rec, "ip", r->value ? r->value : "", r->value_len);
        break;
      case 2:
        add_assoc_stringl(&rec, "target", r->value ? r->value : "", r->value_len);
        break;
      case 3:
        add_assoc_stringl(&rec, "txt", r->value ? r->value : "", r->value_len);
        break;
      case 4:
        add_assoc_stringl(&rec, "target", r->value ? r->value : "", r->value_len);
        add_assoc_long(&rec, "pri", (zend_long)r->num);
        break;
      default:
        break;
    }
    /* The records array takes over rec, so rec is not released here. */
    add_next_index_zval(&records, &rec);
  }
  add_assoc_zval(return_value, "records", &records);
  /* Every value has been copied into PHP strings, so the callback's malloc'd records are freed. */
  free_records(answer.records, answer.count);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_run, 0, 0, 1)
ZEND_ARG_INFO(0, program)
ZEND_ARG_INFO(0, parameters)
ZEND_ARG_INFO(0, timeout)
ZEND_END_ARG_INFO()

/* The arguments of cv_run given as an array: strings and numbers, one per
 * argument, in order. 0 when an element is of another type or holds a NUL. */
static int cv_run_args(zval* list, zend_string*** out, size_t* count) {
  zval* item;
  size_t n = 0;
  /* Sized for every element plus one spare slot. An array with 3 elements gets 4 pointers. */
  zend_string** args =
      safe_emalloc(zend_hash_num_elements(Z_ARRVAL_P(list)) + 1, sizeof(zend_string*), 0);
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), item) {
    /* Elements held by reference (for example [&$x]) are read through to their value. */
    ZVAL_DEREF(item);
    /* Only strings, integers and floats are accepted, each made into text. ["-v", 3, 1.5] gives
       "-v", "3", "1.5"; a nested array or null fails the whole list. */
    if (Z_TYPE_P(item) != IS_STRING && Z_TYPE_P(item) != IS_LONG && Z_TYPE_P(item) != IS_DOUBLE) {
      size_t i;
      for (i = 0; i < n; ++i) zend_string_release(args[i]);
      efree(args);
      return 0;
    }
    args[n] = zval_get_string(item);
    /* A NUL cannot reach the program inside one argument. */
    if (!cv_nul_free(ZSTR_VAL(args[n]), ZSTR_LEN(args[n]))) {
      size_t i;
      /* i runs up to n inclusive because args[n] was already created before its NUL check failed. */
      for (i = 0; i <= n; ++i) zend_string_release(args[i]);
      efree(args);
      return 0;
    }
    ++n;
  }
  ZEND_HASH_FOREACH_END();
  *out = args;
  *count = n;
  return 1;
}

/* cv_run(program [, parameters (text or array), timeout_s]): "exit_code",
 * "stdout" (errors included) and "truncated", or "error" when the program
 * ran out of time or the service stopped it. */
static PHP_FUNCTION(cv_run) {
  char* program;
  size_t program_len, i, count = 0;
  zval* params = NULL;
  zend_long timeout = 0;
  zend_string** list = NULL;
  const char** argv = NULL;
  /* The program gets either one text or an argv list: "" when parameters are left out, NULL when
     an array was given. */
  const char* text = "";
  cvphp_run_result result;
  if (CV_PARSE_ARGS("s|zl", &program, &program_len, &params, &timeout) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* Parameters may be an array, a string, or null (treated as left out). Any other type is the
     fixed fatal error. */
  if (params && Z_TYPE_P(params) == IS_ARRAY) {
    if (!cv_run_args(params, &list, &count)) {
      cv_bad_args();
      RETURN_FALSE;
    }
    text = NULL;
  } else if (params && Z_TYPE_P(params) == IS_STRING) {
    text = Z_STRVAL_P(params);
    if (!cv_nul_free(text, Z_STRLEN_P(params))) {
      cv_bad_args();
      RETURN_FALSE;
    }
  } else if (params && Z_TYPE_P(params) != IS_NULL) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* An impossible program name or a missing run callback throws "Can't find executable", after the
     converted argument strings are released. */
  if (!cv_nul_free(program, program_len) || !g_cb.run) {
    for (i = 0; i < count; ++i) zend_string_release(list[i]);
    if (list) efree(list);
    zend_throw_exception_ex(cv_exception_ce, 0, "Can't find executable '%s'", program);
    RETURN_THROWS();
  }
  if (list) {
    /* argv points into the zend_strings of list, so list may be released only after the run
       callback has returned. */
    argv = safe_emalloc(count + 1, sizeof(char*), 0);
    for (i = 0; i < count; ++i) argv[i] = ZSTR_VAL(list[i]);
  }
  memset(&result, 0, sizeof result);
  /* The script's own max_execution_time (EG(timeout_seconds)) goes along with the per-call
     timeout. */
  g_cb.run(program, text, argv, count, (long)timeout, (long)EG(timeout_seconds), &result);
  for (i = 0; i < count; ++i) zend_string_release(list[i]);
  if (list) efree(list);
  if (argv) efree(argv);
  /* A callback error turns into a CvException with that text; any output is dropped. */
  if (result.error) {
    free(result.output);
    cv_throw_owned(result.error);
    RETURN_THROWS();
  }
  array_init(return_value);
  /* A timed-out or stopped program gets "error" instead of "exit_code". "stdout" and "truncated"
     are present in all three cases. */
  if (result.status == CVPHP_RUN_TIMED_OUT) {
    add_assoc_string(return_value, "error", "The execution timed out");
  } else if (result.status == CVPHP_RUN_TERMINATED) {
    add_assoc_string(return_value, "error", "The execution terminated");
  } else {
    add_assoc_long(return_value, "exit_code", result.exit_code);
  }
  add_assoc_stringl(return_value, "stdout", result.output ? result.output : "", result.output_len);
  add_assoc_bool(return_value, "truncated", result.truncated);
  free(result.output);
}

/* How often the running script has entered the script lock. The run gives
 * back whatever is left when it ends, however it ends. */
static __thread long t_lock_depth;

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_none, 0, 0, 0)
ZEND_END_ARG_INFO()

static PHP_FUNCTION(cv_lock) {
  /* The depth grows only when a lock callback exists, so the depth never counts locks that were
     not taken. */
  if (ZEND_NUM_ARGS() != 0) {
    cv_bad_args();
    RETURN_FALSE;
  }
  if (g_cb.lock) {
    g_cb.lock();
    ++t_lock_depth;
  }
}

static PHP_FUNCTION(cv_unlock) {
  if (ZEND_NUM_ARGS() != 0) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* An unlock beyond the script's own locks is logged and ignored, so the unlock callback is never
     called more often than this run locked. */
  if (t_lock_depth == 0) {
    if (g_cb.log) g_cb.log(SG(server_context), "!cv_unlock without cv_lock, ignored");
    return;
  }
  --t_lock_depth;
  if (g_cb.unlock) g_cb.unlock();
}

/* Gives back every lock the run still holds. With a depth of 2 it logs once and calls unlock
   twice, leaving 0 for the next run on this thread. */
static void release_script_lock(void* session) {
  if (t_lock_depth == 0) return;
  if (g_cb.log) g_cb.log(session, "!cv_lock was still held when the script ended");
  while (t_lock_depth > 0) {
    --t_lock_depth;
    if (g_cb.unlock) g_cb.unlock();
  }
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_text, 0, 0, 1)
ZEND_ARG_INFO(0, text)
ZEND_END_ARG_INFO()

static void cv_text_test(INTERNAL_FUNCTION_PARAMETERS, int (*test)(const char*, size_t)) {
  char* text;
  size_t len;
  if (CV_PARSE_ARGS("s", &text, &len) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  RETURN_BOOL(test && cv_nul_free(text, len) && test(text, len));
}

static PHP_FUNCTION(cv_known_tld) {
  cv_text_test(INTERNAL_FUNCTION_PARAM_PASSTHRU, g_cb.known_tld);
}

static PHP_FUNCTION(cv_good_domain) {
  cv_text_test(INTERNAL_FUNCTION_PARAM_PASSTHRU, g_cb.good_domain);
}

static PHP_FUNCTION(cv_local_ip) {
  cv_text_test(INTERNAL_FUNCTION_PARAM_PASSTHRU, g_cb.local_ip);
}

/* cv_parse_field(value): "type" and "params" ({"name", "value"} each). */
static PHP_FUNCTION(cv_parse_field) {
  char* value;
  size_t len, i;
  cvphp_field field;
  zval params;
  if (CV_PARSE_ARGS("s", &value, &len) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* Zeroed so that without a parse_field callback the script gets type "" and an empty params
     list. */
  memset(&field, 0, sizeof field);
  if (g_cb.parse_field) g_cb.parse_field(value, len, &field);
  array_init(return_value);
  add_assoc_string(return_value, "type", field.type ? field.type : "");
  array_init(&params);
  for (i = 0; i < field.count; ++i) {
    zval param;
    array_init(&param);
    add_assoc_string(&param, "name", field.params[i].name ? field.params[i].name : "");
    add_assoc_stringl(&param, "value", field.params[i].value ? field.params[i].value : "",
                      field.params[i].value_len);
    add_next_index_zval(&params, &param);
  }
  add_assoc_zval(return_value, "params", &params);
  free(field.type);
  /* The params are name/value records, so free_records frees them like the DNS records. */
  free_records(field.params, field.count);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_spf_check, 0, 0, 3)
ZEND_ARG_INFO(0, ip)
ZEND_ARG_INFO(0, sender)
ZEND_ARG_INFO(0, helo)
ZEND_ARG_INFO(0, timeout_ms)
ZEND_END_ARG_INFO()

/* cv_spf_check(ip, sender, helo [, timeout_ms]): "result" (0 none .. 6
 * temperror), "mechanism", "explanation", "lookups", "error". */
static PHP_FUNCTION(cv_spf_check) {
  char *ip, *sender, *helo;
  size_t ip_len, sender_len, helo_len;
  zend_long timeout = 0;
  cvphp_spf_result spf;
  if (CV_PARSE_ARGS("sss|l", &ip, &ip_len, &sender, &sender_len, &helo, &helo_len, &timeout) ==
      FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  memset(&spf, 0, sizeof spf);
  if (!cv_nul_free(ip, ip_len) || !cv_nul_free(sender, sender_len) ||
      !cv_nul_free(helo, helo_len)) {
    spf.result = 5; /* permerror: no identity holds a NUL */
  } else if (g_cb.spf_check) {
    /* Without an spf_check callback, result stays 0 ("none") and every text stays "". */
    g_cb.spf_check(ip, sender, helo, (long)timeout, &spf);
  }
  array_init(return_value);
  add_assoc_long(return_value, "result", spf.result);
  add_assoc_string(return_value, "mechanism", spf.mechanism ? spf.mechanism : "");
  add_assoc_string(return_value, "explanation", spf.explanation ? spf.explanation : "");
  add_assoc_long(return_value, "lookups", spf.lookups);
  add_assoc_string(return_value, "error", spf.error ? spf.error : "");
  free(spf.mechanism);
  free(spf.explanation);
  free(spf.error);
}

/* The natives of this section as function-table entries, expanded inside cv_functions below. */
#define CV_NATIVES_DNS_RUN_LOCK_SPF          \
  PHP_FE(cv_dns_query, arginfo_cv_dns_query) \
  PHP_FE(cv_local_ip, arginfo_cv_text)       \
  PHP_FE(cv_lock, arginfo_cv_none)           \
  PHP_FE(cv_unlock, arginfo_cv_none)         \
  PHP_FE(cv_known_tld, arginfo_cv_text)      \
  PHP_FE(cv_good_domain, arginfo_cv_text)    \
  PHP_FE(cv_parse_field, arginfo_cv_text)    \
  PHP_FE(cv_run, arginfo_cv_run)             \
  PHP_FE(cv_spf_check, arginfo_cv_spf_check)

/* ------------------------------------------------------------------------ */
/* Natives: scanners                                                         */

/* Ends the native after a scanner callback: a CvException or a fatal error. */
static void cv_scan_failure(int kind, char* error) {
  /* A fatal kind raises E_ERROR; every other kind throws CvException. A NULL text becomes "Scanner
     error" in both cases. */
  if (kind == CVPHP_SCAN_FATAL) {
    zend_error(E_ERROR, "%s", error ? error : "Scanner error");
    free(error);
  } else {
    /* The default text is strdup'd so that cv_throw_owned can free whatever it is given. */
    cv_throw_owned(error ? error : strdup("Scanner error"));
  }
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_scan_clamd, 0, 0, 0)
ZEND_ARG_INFO(0, host)
ZEND_ARG_INFO(0, port)
ZEND_ARG_INFO(0, text)
ZEND_ARG_INFO(0, max_bytes)
ZEND_END_ARG_INFO()

/* cv_scan_clamd([host, port, text, max_bytes]): clamd's reply line, "" when
 * no scan was made. */
static PHP_FUNCTION(cv_scan_clamd) {
  char *host = "127.0.0.1", *text = NULL, *line = NULL;
  size_t host_len = 9, text_len = 0;
  zend_long port = 3310, max_bytes = 25 * 1024 * 1024;
  /* "s!" lets text be null, which reaches the callback as NULL with length 0. The host must not
     hold a NUL. */
  if (CV_PARSE_ARGS("|sls!l", &host, &host_len, &port, &text, &text_len, &max_bytes) == FAILURE ||
      !cv_nul_free(host, host_len)) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* Zero or a negative limit falls back to 25 * 1024 * 1024 = 26214400 bytes. */
  if (max_bytes <= 0) max_bytes = 25 * 1024 * 1024;
  if (g_cb.scan_clamd) {
    line =
        g_cb.scan_clamd(SG(server_context), host, (long)port, text, text_len, (long long)max_bytes);
  }
  RETVAL_STRING(line ? line : "");
  free(line);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_scan_spamd, 0, 0, 0)
ZEND_ARG_INFO(0, host)
ZEND_ARG_INFO(0, port)
ZEND_ARG_INFO(0, command)
ZEND_ARG_INFO(0, timeout)
ZEND_ARG_INFO(0, text)
ZEND_END_ARG_INFO()

/* cv_scan_spamd([host, port, command, timeout_s, text]): "is_spam", "score",
 * "reply" or "error", and "elapsed". Never throws. */
static PHP_FUNCTION(cv_scan_spamd) {
  char *host = "127.0.0.1", *command = "PROCESS SPAMC/1.4", *text = NULL;
  /* Lengths 9 and 17 are those of the default host and command texts. */
  size_t host_len = 9, command_len = 17, text_len = 0;
  zend_long port = 783, timeout = 30;
  cvphp_spamd_result r;
  if (CV_PARSE_ARGS("|slsls!", &host, &host_len, &port, &command, &command_len, &timeout, &text,
                    &text_len) == FAILURE ||
      !cv_nul_free(host, host_len) || !cv_nul_free(command, command_len)) {
    cv_bad_args();
    RETURN_FALSE;
  }
  memset(&r, 0, sizeof r);
  if (g_cb.scan_spamd) {
    g_cb.scan_spamd(SG(server_context), host, (long)port, command, (long)timeout, text, text_len,
                    &r);
  } else {
    /* Without a scan_spamd callback the script still gets an array, with this text under "error". */
    r.error = strdup("spamd is not available");
  }
  array_init(return_value);
  /* r.ok chooses between the reply fields and "error". "score" appears only when has_score is set,
     and "elapsed" is always present. */
  if (r.ok) {
    add_assoc_bool(return_value, "is_spam", r.is_spam);
    if (r.has_score) add_assoc_string(return_value, "score", r.score ? r.score : "");
    add_assoc_stringl(return_value, "reply", r.reply ? r.reply : "", r.reply_len);
  } else {
    add_assoc_string(return_value, "error", r.error ? r.error : "");
  }
  add_assoc_long(return_value, "elapsed", (zend_long)r.elapsed);
  free(r.score);
  free(r.reply);
  free(r.error);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_scan_vigilor, 0, 0, 0)
ZEND_ARG_INFO(0, host)
ZEND_ARG_INFO(0, port)
ZEND_ARG_INFO(0, account)
ZEND_ARG_INFO(0, text)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_train_vigilor, 0, 0, 0)
ZEND_ARG_INFO(0, host)
ZEND_ARG_INFO(0, port)
ZEND_ARG_INFO(0, is_spam)
ZEND_ARG_INFO(0, account)
ZEND_ARG_INFO(0, text)
ZEND_END_ARG_INFO()

static void cv_vigilor_call(INTERNAL_FUNCTION_PARAMETERS, int train) {
  char *host = "", *account = "", *text = NULL, *error = NULL;
  size_t host_len = 0, account_len = 0, text_len = 0;
  zend_long port = 0;
  zend_bool is_spam = 1;
  double probability = 0;
  int result;
  /* Training takes is_spam as its third argument, and scanning does not, so the two forms parse
     different specs into the same variables. */
  int parsed = train ? CV_PARSE_ARGS("|slbss!", &host, &host_len, &port, &is_spam, &account,
                                     &account_len, &text, &text_len)
                     : CV_PARSE_ARGS("|slss!", &host, &host_len, &port, &account, &account_len,
                                     &text, &text_len);
  /* The text goes out as bytes; host and account must not hold a NUL. */
  if (parsed == FAILURE || !cv_nul_free(host, host_len) || !cv_nul_free(account, account_len)) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* Unlike the other scanners, a missing callback throws here instead of returning an empty
     result. */
  if (!g_cb.vigilor) {
    zend_throw_exception(cv_exception_ce, "Vigilor is not available", 0);
    RETURN_THROWS();
  }
  /* Mode 0 scans; training passes 1 for is_spam true and 2 for false. */
  result = g_cb.vigilor(SG(server_context), host, (long)port, train ? (is_spam ? 1 : 2) : 0,
                        account, text, text_len, &probability, &error);
  /* Any outcome other than a code goes to cv_scan_failure, which throws or raises the fatal error
     and frees the error text. */
  if (result != CVPHP_SCAN_CODE) {
    cv_scan_failure(result, error);
    RETURN_THROWS();
  }
  if (train) RETURN_TRUE;
  RETURN_DOUBLE(probability);
}

/* cv_scan_vigilor([host, port, account, text]): the spam probability in
 * percent; failures throw CvException. */
static PHP_FUNCTION(cv_scan_vigilor) {
  cv_vigilor_call(INTERNAL_FUNCTION_PARAM_PASSTHRU, 0);
}

/* cv_train_vigilor([host, port, is_spam, account, text]): true. */
static PHP_FUNCTION(cv_train_vigilor) {
  cv_vigilor_call(INTERNAL_FUNCTION_PARAM_PASSTHRU, 1);
}

/* cv_check_dkim(): whether the message may count as verified. */
static PHP_FUNCTION(cv_check_dkim) {
  cvphp_dkim_details d;
  if (ZEND_NUM_ARGS() != 0) {
    cv_bad_args();
    RETURN_FALSE;
  }
  memset(&d, 0, sizeof d);
  /* Starts as verified, so without a check_dkim callback every message counts as verified. */
  d.verified = 1;
  /* The second argument is 1 here and 0 in cv_dkim_details, the native documented as writing no
     log line. */
  if (g_cb.check_dkim) g_cb.check_dkim(SG(server_context), 1, &d);
  free(d.domain);
  free(d.text);
  RETURN_BOOL(d.verified);
}

/* cv_dkim_details(): what cv_check_dkim decided on: "verified", "code" (0
 * OK, else the result code), "signatures", "domain" (the first signature's
 * d=) and "text". Writes no log line. */
static PHP_FUNCTION(cv_dkim_details) {
  cvphp_dkim_details d;
  if (ZEND_NUM_ARGS() != 0) {
    cv_bad_args();
    RETURN_FALSE;
  }
  memset(&d, 0, sizeof d);
  d.verified = 1;
  /* The script sees this preset code unchanged when no check_dkim callback fills the details. */
  d.code = -13;
  if (g_cb.check_dkim) g_cb.check_dkim(SG(server_context), 0, &d);
  array_init(return_value);
  add_assoc_bool(return_value, "verified", d.verified);
  add_assoc_long(return_value, "code", d.code);
  add_assoc_long(return_value, "signatures", d.signatures);
  add_assoc_string(return_value, "domain", d.domain ? d.domain : "");
  add_assoc_string(return_value, "text", d.text ? d.text : "");
  free(d.domain);
  free(d.text);
}

/* cv_snf_active(): whether the Message Sniffer engine runs. */
static PHP_FUNCTION(cv_snf_active) {
  if (ZEND_NUM_ARGS() != 0) {
    cv_bad_args();
    RETURN_FALSE;
  }
  RETURN_BOOL(g_cb.snf_active && g_cb.snf_active());
}

/* Turns a Message Sniffer outcome into the native's result: a code returns an integer,
   CVPHP_SCAN_NULL returns null, anything else throws or is fatal. The error text is freed on every
   path. */
static void cv_snf_result(INTERNAL_FUNCTION_PARAMETERS, int result, long code, char* error) {
  if (result == CVPHP_SCAN_CODE) {
    free(error);
    RETURN_LONG(code);
  }
  if (result == CVPHP_SCAN_NULL) {
    free(error);
    RETURN_NULL();
  }
  cv_scan_failure(result, error);
  RETURN_THROWS();
}

/* Every SNF native checks this before its arguments, so with the engine down even a wrong call
   throws "SNF engine is not started". */
static int cv_snf_started(void) {
  if (g_cb.snf_active && g_cb.snf_active()) return 1;
  zend_throw_exception(cv_exception_ce, "SNF engine is not started", 0);
  return 0;
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_snf_file, 0, 0, 1)
ZEND_ARG_INFO(0, filename)
ZEND_END_ARG_INFO()

/* snf_scan_file(file name): the Message Sniffer result code. */
static PHP_FUNCTION(snf_scan_file) {
  zval* arg = NULL;
  long code = 0;
  char* error = NULL;
  int result;
  if (!cv_snf_started()) RETURN_THROWS();
  if (ZEND_NUM_ARGS() > 1) {
    cv_bad_args();
    RETURN_FALSE;
  }
  if (ZEND_NUM_ARGS() == 1 && CV_PARSE_ARGS("z", &arg) == FAILURE) {
    cv_bad_args();
    RETURN_FALSE;
  }
  /* A non-string argument is fatal "Invalid string"; null falls through to the next check. */
  if (arg && Z_TYPE_P(arg) != IS_STRING && Z_TYPE_P(arg) != IS_NULL) {
    zend_error(E_ERROR, "Invalid string");
    RETURN_FALSE;
  }
  /* No argument, null or "" are all fatal, because a file name is required here. */
  if (!arg || Z_TYPE_P(arg) == IS_NULL || Z_STRLEN_P(arg) == 0) {
    zend_error(E_ERROR, "'filename' parameter is required");
    RETURN_FALSE;
  }
  if (!cv_nul_free(Z_STRVAL_P(arg), Z_STRLEN_P(arg))) {
    zend_error(E_ERROR, "Invalid string");
    RETURN_FALSE;
  }
  result = g_cb.snf_scan_file(SG(server_context), Z_STRVAL_P(arg), &code, &error);
  cv_snf_result(INTERNAL_FUNCTION_PARAM_PASSTHRU, result, code, error);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_snf_text, 0, 0, 0)
ZEND_ARG_INFO(0, text)
ZEND_END_ARG_INFO()

/* Parses the one optional string argument of snf_scan_str and snf_test_ip;
 * a value of another type is fatal "Invalid string". */
static int cv_snf_text_arg(INTERNAL_FUNCTION_PARAMETERS, char** text, size_t* len) {
  zval* arg = NULL;
  *text = NULL;
  *len = 0;
  /* At most one argument; passing null is a non-string and is fatal "Invalid string". */
  if (ZEND_NUM_ARGS() > 1 || CV_PARSE_ARGS("|z", &arg) == FAILURE) {
    cv_bad_args();
    return 0;
  }
  if (arg && Z_TYPE_P(arg) != IS_STRING) {
    zend_error(E_ERROR, "Invalid string");
    return 0;
  }
  /* Without an argument, text stays NULL, and the callbacks then work on the session's own message
     or client. */
  if (arg) {
    *text = Z_STRVAL_P(arg);
    *len = Z_STRLEN_P(arg);
  }
  return 1;
}

/* snf_scan_str([text]): the Message Sniffer result code of the text, or of
 * the session's message. */
static PHP_FUNCTION(snf_scan_str) {
  char *text, *error = NULL;
  size_t len;
  long code = 0;
  int result;
  if (!cv_snf_started()) RETURN_THROWS();
  if (!cv_snf_text_arg(INTERNAL_FUNCTION_PARAM_PASSTHRU, &text, &len)) RETURN_FALSE;
  result = g_cb.snf_scan_str(SG(server_context), text, len, &code, &error);
  cv_snf_result(INTERNAL_FUNCTION_PARAM_PASSTHRU, result, code, error);
}

/* snf_test_ip([IPv4 address]): the GBUdb result code of the address, or of
 * the session's client. */
static PHP_FUNCTION(snf_test_ip) {
  char *text, *error = NULL;
  size_t len;
  long code = 0;
  int result;
  if (!cv_snf_started()) RETURN_THROWS();
  if (!cv_snf_text_arg(INTERNAL_FUNCTION_PARAM_PASSTHRU, &text, &len)) RETURN_FALSE;
  /* Only the address must be free of NUL; snf_scan_str passes its text with a length, so it may
     hold any bytes. */
  if (text && !cv_nul_free(text, len)) {
    zend_error(E_ERROR, "Invalid string");
    RETURN_FALSE;
  }
  result = g_cb.snf_test_ip(SG(server_context), text, &code, &error);
  cv_snf_result(INTERNAL_FUNCTION_PARAM_PASSTHRU, result, code, error);
}

#define CV_NATIVES_SCANNERS                          \
  PHP_FE(cv_scan_clamd, arginfo_cv_scan_clamd)       \
  PHP_FE(cv_scan_spamd, arginfo_cv_scan_spamd)       \
  PHP_FE(cv_scan_vigilor, arginfo_cv_scan_vigilor)   \
  PHP_FE(cv_train_vigilor, arginfo_cv_train_vigilor) \
  PHP_FE(cv_check_dkim, arginfo_cv_none)             \
  PHP_FE(cv_dkim_details, arginfo_cv_none)           \
  PHP_FE(cv_snf_active, arginfo_cv_none)             \
  PHP_FE(snf_scan_file, arginfo_cv_snf_file)         \
  PHP_FE(snf_scan_str, arginfo_cv_snf_text)          \
  PHP_FE(snf_test_ip, arginfo_cv_snf_text)

static const zend_function_entry cv_functions[] = {
    PHP_FE(cv_can_apply, arginfo_cv_can_apply) PHP_FE(cv_local_addr, arginfo_cv_address)
        PHP_FE(cv_short_path, arginfo_cv_short_path) PHP_FE(cv_parse_email_addr, arginfo_cv_address)
            PHP_FE(cv_log, arginfo_cv_log) PHP_FE(cv_send_mail, arginfo_cv_send_mail)
                PHP_FE(cv_email_in_list, arginfo_cv_email_in_list)
                    PHP_FE(cv_add_email_to_list, arginfo_cv_add_email_to_list)
                        PHP_FE(cv_add_ip_to_list, arginfo_cv_add_ip_to_list)
                            PHP_FE(cv_object, arginfo_cv_object)
                                CV_NATIVES_DNS_RUN_LOCK_SPF CV_NATIVES_SCANNERS PHP_FE_END};

/* ------------------------------------------------------------------------ */
/* The extension                                                             */

static PHP_MINIT_FUNCTION(cvapi) {
  /* Fixed values are static. The string table below reads the globals that cvphp_startup filled,
     so MINIT must run after they are set. */
  static const struct {
    const char* name;
    zend_long value;
  } longs[] = {
      {"CV_LOG_LOW", 0},         {"CV_LOG_MEDIUM", 1},       {"CV_LOG_HIGH", 2},
      {"CV_DNS_A", 1},           {"CV_DNS_NS", 2},           {"CV_DNS_CNAME", 16},
      {"CV_DNS_PTR", 2048},      {"CV_DNS_HINFO", 4096},     {"CV_DNS_MX", 16384},
      {"CV_DNS_TXT", 32768},     {"CV_DNS_SPF", 65536},      {"CV_DNS_A6", 16777216},
      {"CV_DNS_SRV", 33554432},  {"CV_DNS_NAPTR", 67108864}, {"CV_DNS_AAAA", 134217728},
      {"CV_DNS_ANY", 268435456},
  };
  const struct {
    const char* name;
    const char* value;
  } strings[] = {
      {"CV_API_PATH", g_api_path},
      {"CV_BIN_PATH", g_bin_path},
      {"CV_DATA_PATH", g_data_path},
      {"CV_SRV_VERSION", g_version},
  };
  size_t i;
  for (i = 0; i < sizeof longs / sizeof longs[0]; ++i) {
    zend_register_long_constant(longs[i].name, strlen(longs[i].name), longs[i].value,
                                CONST_CS | CONST_PERSISTENT, module_number);
  }
  for (i = 0; i < sizeof strings / sizeof strings[0]; ++i) {
    /* A missing path or version becomes "". CONST_PERSISTENT keeps the constants for the life of
       the module, not one request. */
    zend_register_string_constant(strings[i].name, strlen(strings[i].name),
                                  (char*)(strings[i].value ? strings[i].value : ""),
                                  CONST_CS | CONST_PERSISTENT, module_number);
  }
  /* Superglobals: visible in functions without "global". */
  zend_register_auto_global(zend_string_init_interned("CV_SESSION", 10, 1), 0, NULL);
  /* The lengths passed here must equal the names' lengths: "CV_STATS" is 8, "CV_GLOBAL" 9,
     "CV_MSG" 6. */
  zend_register_auto_global(zend_string_init_interned("CV_STATS", 8, 1), 0, NULL);
  zend_register_auto_global(zend_string_init_interned("CV_GLOBAL", 9, 1), 0, NULL);
  zend_register_auto_global(zend_string_init_interned("CV_MSG", 6, 1), 0, NULL);
  cvphp_register_objects();
  {
    zend_class_entry ce;
    INIT_CLASS_ENTRY(ce, "CvException", NULL);
    /* CvException extends PHP's Exception, so catch (Exception $e) also catches it; the final flag
       stops scripts from subclassing it. */
    cv_exception_ce = zend_register_internal_class_ex(&ce, zend_ce_exception);
    cv_exception_ce->ce_flags |= ZEND_ACC_FINAL;
  }
  return SUCCESS;
}

static PHP_MINFO_FUNCTION(cvapi) {
  php_info_print_table_start();
  php_info_print_table_header(2, "Corvane API module", "enabled");
  php_info_print_table_row(2, "Client API version", "1.0");
  php_info_print_table_end();
}

/* Only MINIT and MINFO are set; the module has no per-request start or end hooks and no shutdown
   hook. */
static zend_module_entry cv_module_entry = {STANDARD_MODULE_HEADER,
                                            "Corvane API module",
                                            cv_functions,
                                            PHP_MINIT(cvapi),
                                            NULL,
                                            NULL,
                                            NULL,
                                            PHP_MINFO(cvapi),
                                            "1.0",
                                            STANDARD_MODULE_PROPERTIES};

/* ------------------------------------------------------------------------ */
/* The SAPI module                                                           */

static int cv_sapi_startup(sapi_module_struct* module) {
  /* Starts PHP with cv_module_entry as an additional built-in module, so the natives and constants
     exist in every run. */
  return php_module_startup(module, &cv_module_entry);
}

static int cv_sapi_deactivate(void) {
  return SUCCESS;
}

/* Script output goes to the write callback with the run's session. All bytes count as written even
   without a callback, so output is discarded instead of failing. */
static size_t cv_sapi_ub_write(const char* str, size_t len) {
  if (g_cb.write && len > 0) {
    g_cb.write(SG(server_context), str, len);
  }
  return len;
}

static void cv_sapi_flush(void* server_context) {
  (void)server_context;
}

static void cv_sapi_send_header(sapi_header_struct* header, void* server_context) {
  (void)header;
  (void)server_context;
}

static char* cv_sapi_read_cookies(void) {
  return NULL;
}

static void cv_sapi_register_variables(zval* track_vars_array) {
  (void)track_vars_array;
}

/* PHP's log messages reach the gateway's log callback with the current session, which is NULL
   outside a run. */
static void cv_sapi_log_message(const char* message, int syslog_type) {
  (void)syslog_type;
  if (g_cb.log) {
    g_cb.log(SG(server_context), message);
  }
}

static sapi_module_struct cv_sapi = {
    .name = "cvapi",
    .pretty_name = "Corvane API",
    .startup = cv_sapi_startup,
    .shutdown = php_module_shutdown_wrapper,
    .deactivate = cv_sapi_deactivate,
    .ub_write = cv_sapi_ub_write,
    .flush = cv_sapi_flush,
    .sapi_error = php_error,
    .send_header = cv_sapi_send_header,
    .read_cookies = cv_sapi_read_cookies,
    .register_server_variables = cv_sapi_register_variables,
    .log_message = cv_sapi_log_message,
};

/* Returns a malloc'd copy, "" for NULL, so every copy made at startup can be passed to free at
   shutdown. */
static char* copy_text(const char* text) {
  return text ? strdup(text) : strdup("");
}

/* The order matters: callbacks and texts first, then TSRM and this thread's context, then
   sapi_startup, then the ini overrides it would clear, then module startup. Returns 1 on success
   and 0 when the module fails to start. */
int cvphp_startup(const cvphp_startup_args* args) {
  g_cb = args->callbacks;
  g_bin_path = copy_text(args->bin_path);
  g_api_path = copy_text(args->api_path);
  g_data_path = copy_text(args->data_path);
  g_version = copy_text(args->version);

  tsrm_startup(128, 1, 1, NULL);
  php_reserve_tsrm_memory();
  (void)ts_resource(0);
  ZEND_TSRMLS_CACHE_UPDATE();
  /* The starting thread now has a context, so thread_begin skips ts_resource for it later. */
  t_has_context = 1;
  zend_signal_startup();
  sapi_startup(&cv_sapi);
  /* sapi_startup clears these. */
  cv_sapi.php_ini_path_override = copy_text(args->ini_dir);
  cv_sapi.ini_entries = copy_text(args->ini_entries);
  /* Shares g_bin_path instead of copying it; cvphp_shutdown frees it only after sapi_shutdown. */
  cv_sapi.executable_location = g_bin_path;
  if (cv_sapi.startup(&cv_sapi) == FAILURE) {
    return 0;
  }
  return 1;
}

void cvphp_shutdown(void) {
  /* Gives the calling thread a context first, since it need not be the thread that started the
     engine. */
  thread_begin();
  if (cv_sapi.shutdown) {
    cv_sapi.shutdown(&cv_sapi);
  }
  sapi_shutdown();
  tsrm_shutdown();
  /* tsrm_shutdown has released every thread's context, including this one. */
  t_has_context = 0;
  free(cv_sapi.php_ini_path_override);
  cv_sapi.php_ini_path_override = NULL;
  free(cv_sapi.ini_entries);
  cv_sapi.ini_entries = NULL;
  free(g_bin_path);
  free(g_api_path);
  free(g_data_path);
  free(g_version);
  g_bin_path = g_api_path = g_data_path = g_version = NULL;
}

/* ------------------------------------------------------------------------ */
/* One run                                                                   */

static void add_entry(zval* array, const cvphp_entry* e) {
  /* Integers, booleans and floats keep their type; any other type, and a NULL string, becomes a
     string ("" for NULL). */
  const cvphp_value* v = &e->value;
  zval z;
  switch (v->type) {
    case CVPHP_INT:
      ZVAL_LONG(&z, (zend_long)v->i);
      break;
    case CVPHP_BOOL:
      ZVAL_BOOL(&z, v->b);
      break;
    case CVPHP_DOUBLE:
      ZVAL_DOUBLE(&z, v->d);
      break;
    default:
      ZVAL_STRINGL(&z, v->str ? v->str : "", v->len);
      break;
  }
  /* The symtable update turns numeric-looking names into integer keys, as PHP array literals do. */
  zend_symtable_str_update(Z_ARRVAL_P(array), e->name, e->name_len, &z);
}

/* Entries are applied in order, and a later name replaces an earlier one in the same array. */
static void fill(zval* array, const cvphp_store* store) {
  size_t i;
  for (i = 0; i < store->count; ++i) {
    add_entry(array, &store->entries[i]);
  }
}

static void publish(const char* name, zval* value) {
  /* The symbol table takes over the array, which lives until request shutdown destroys the
     globals. */
  zend_hash_str_update(&EG(symbol_table), name, strlen(name), value);
}

/* Takes back the string-keyed entries of a supported type. After a fatal
 * error in top-level code the symbol table slot is an indirect one. */
static void copy_back(const char* name, const cvphp_store* store) {
  zval* zv = zend_hash_str_find(&EG(symbol_table), name, strlen(name));
  zend_string* key;
  zval* val;
  /* A store without a set callback is read-only: nothing in its array is taken back. */
  if (zv == NULL || store->set == NULL) {
    return;
  }
  /* An INDIRECT slot points at the compiled variable that top-level code used, which holds the
     script's current value. */
  if (Z_TYPE_P(zv) == IS_INDIRECT) {
    zv = Z_INDIRECT_P(zv);
  }
  ZVAL_DEREF(zv);
  if (Z_TYPE_P(zv) != IS_ARRAY) {
    return;
  }
  ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(zv), key, val) {
    cvphp_value v;
    /* Integer keys, such as those made by $CV_STATS[] = 1, are skipped. */
    if (key == NULL) {
      continue;
    }
    memset(&v, 0, sizeof v);
    ZVAL_DEREF(val);
    switch (Z_TYPE_P(val)) {
      case IS_STRING:
        v.type = CVPHP_STRING;
        v.str = Z_STRVAL_P(val);
        v.len = Z_STRLEN_P(val);
        break;
      case IS_LONG:
        v.type = CVPHP_INT;
        v.i = Z_LVAL_P(val);
        break;
      case IS_TRUE:
      case IS_FALSE:
        v.type = CVPHP_BOOL;
        v.b = Z_TYPE_P(val) == IS_TRUE;
        break;
      case IS_DOUBLE:
        v.type = CVPHP_DOUBLE;
        v.d = Z_DVAL_P(val);
        break;
      /* Objects are logged and dropped. The key is cut to 128 bytes so the text fits the 256-byte
         buffer. */
      case IS_OBJECT: {
        /* A message object stands for something of this run only. */
        char text[256];
        snprintf(text, sizeof text, "The object in $%s['%.*s'] is not kept", name,
                 (int)(ZSTR_LEN(key) > 128 ? 128 : ZSTR_LEN(key)), ZSTR_VAL(key));
        if (g_cb.log) g_cb.log(SG(server_context), text);
        continue;
      }
      default:
        /* Arrays, null and resources are dropped without a log line. */
        continue;
    }
    /* v.str points into the PHP string, which lives only until the request is shut down. */
    store->set(store->ctx, ZSTR_VAL(key), ZSTR_LEN(key), &v);
  }
  ZEND_HASH_FOREACH_END();
}

static int make_arrays(const cvphp_run_args* a) {
  zval session, stats, global, msg;
  array_init(&session);
  /* First_run goes in before session_vars, so a name in both ends up with the session_vars value. */
  fill(&session, &a->first_run);
  array_init(&stats);
  array_init(&global);
  fill(&stats, &a->stats);
  fill(&global, &a->global);
  fill(&session, &a->session_vars);
  publish("CV_SESSION", &session);
  publish("CV_STATS", &stats);
  publish("CV_GLOBAL", &global);
  /* Wrapping a NULL message gives no object. That makes the run CVPHP_NO_ARRAYS, even though the
     other three arrays are already published. */
  cvphp_wrap(&msg, cvobj_wrap_msg(a->msg));
  if (Z_TYPE(msg) != IS_OBJECT) {
    return 0;
  }
  publish("CV_MSG", &msg);
  return 1;
}

/* Runs in its own zend_try so that a bailout while copying cannot skip the request shutdown.
   $CV_MSG is never taken back. */
static void copy_all_back(const cvphp_run_args* a) {
  zend_try {
    copy_back("CV_SESSION", &a->session_vars);
    copy_back("CV_STATS", &a->stats);
    copy_back("CV_GLOBAL", &a->global);
  }
  zend_end_try();
}

/* Runs one script on the calling thread: request start, arrays, script, file handle cleanup,
   copy-back, request shutdown, lock release. It returns CVPHP_RAN, CVPHP_FATAL, CVPHP_NO_ARRAYS or
   CVPHP_NO_REQUEST. */
int cvphp_run(const cvphp_run_args* a) {
  volatile int result = CVPHP_RAN;
  volatile int arrays = 0;
  zend_file_handle file;

  thread_begin();
  /* Stops PHP from changing the process's working directory to the script's directory. */
  SG(options) |= SAPI_OPTION_NO_CHDIR;
  /* Set before and again after php_request_startup, so PHP never writes HTTP headers into the
     script's output. */
  SG(headers_sent) = 1;
  SG(request_info).no_headers = 1;
  SG(server_context) = a->session;
  /* A failed start is still shut down so the thread's request state is left clean, and no script
     runs. */
  if (php_request_startup() == FAILURE) {
    php_request_shutdown(NULL);
    SG(server_context) = NULL;
    return CVPHP_NO_REQUEST;
  }
  SG(headers_sent) = 1;
  SG(request_info).no_headers = 1;

  zend_stream_init_filename(&file, a->path);
  zend_try {
    arrays = make_arrays(a);
    if (arrays) {
      php_execute_script(&file);
      /* An exit status of 255 counts as fatal only together with a fatal last error. A script that
         calls exit(255) on its own still returns CVPHP_RAN. */
      if (EG(exit_status) == 255 && (PG(last_error_type) & E_FATAL_ERRORS)) {
        result = CVPHP_FATAL;
      }
    }
  }
  zend_catch {
    result = CVPHP_FATAL;
  }
  zend_end_try();
  /* A failure to build the arrays wins over CVPHP_FATAL, including a bailout inside make_arrays. */
  if (!arrays) {
    result = CVPHP_NO_ARRAYS;
  }
  zend_try {
    zend_destroy_file_handle(&file);
  }
  zend_end_try();
  /* Copy-back comes before the request shutdown, so values changed by shutdown functions, which
     run inside php_request_shutdown, are not taken back. */
  copy_all_back(a);
  php_request_shutdown(NULL);
  /* After the shutdown functions, which may have taken the lock too. */
  release_script_lock(a->session);
  /* Cleared so that natives and log calls outside a run see no session; cv_can_apply then answers
     true. */
  SG(server_context) = NULL;
  return result;
}
