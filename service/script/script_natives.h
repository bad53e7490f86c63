// The C++ work behind the scripts' DNS, program and lock functions, kept
// apart from the PHP glue so it can be tested and timed on its own.
//
// Threads: every function may run on many threads at once. Errors: nothing
// throws for bad input; a program that cannot start is reported in the result.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TDnsClient;

// --- cv_dns_query -----------------------------------------------------------

// The script's CV_DNS_* constants that ask something.
enum : long {
  kScriptDnsA = 1,
  kScriptDnsNS = 2,
  kScriptDnsCNAME = 16,
  kScriptDnsPTR = 2048,
  kScriptDnsMX = 16384,
  kScriptDnsTXT = 32768,
  kScriptDnsSPF = 65536,
  kScriptDnsAAAA = 134217728,
};

// What a record's value is called in the script's array.
enum class TScriptDnsKind { None = 0, Ip = 1, Target = 2, Txt = 3, Mx = 4 };

struct TScriptDnsRecord {
  std::string host;
  std::string value;
  int pri = 0;
};

struct TScriptDnsAnswer {
  int rcode = -1;
  uint32_t ttl = 0;
  TScriptDnsKind kind = TScriptDnsKind::None;
  std::vector<TScriptDnsRecord> records;
};

// Host names come back lower-cased, texts as sent (their strings joined);
// the root name (a null MX) is "."; MX records sorted by preference without
// duplicates. A constant that asks nothing gives rcode -1 and no records
// without a query; `timeoutMs` <= 0 or above the client's is the client's.
TScriptDnsAnswer ScriptDnsQuery(const TDnsClient& dns, std::string_view query, long type,
                                long timeoutMs);

// --- cv_run -----------------------------------------------------------------

struct TProgramRun {
  enum TStatus { Exited, TimedOut, Terminated } status = Exited;
  int exitCode = 0;  // 128 + signal when a signal ended it
  std::string output;
  bool truncated = false;
  std::string error;  // not empty: the program did not start (the script's text)
};

// Output beyond this is read and dropped.
constexpr size_t kMaxProgramOutput = 1024 * 1024;

// The time-out a run gets: `given` seconds, but never unbounded nor longer
// than the script may run (`limit`, 0 when it has none: then 30 s).
int ProgramTimeout(long given, long limit);

// Runs `program` (an existing executable file, no shell) with `args`, in the
// program's folder, standard input /dev/null, output and errors on one pipe,
// only PATH and LANG in the environment, in its own process group (killed as
// a group when the time-out passes or the service stops), under the
// restricted account when the service runs as root.
TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                       int timeoutS, const std::atomic<bool>* stopping);

// --- cv_lock / cv_unlock ----------------------------------------------------

// The one lock all scripts share; re-entrant on one thread.
void ScriptLockEnter();
void ScriptLockLeave();
// For checks that must not wait forever (tests, diagnostics).
bool ScriptLockTryEnterFor(int ms);
