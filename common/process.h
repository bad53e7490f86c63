// Starting and watching child processes: the managed database server, the
// database dump import, and the detached service started by "/start".
//
// `CreateRestrictedProcess` starts a program without the service's rights:
// when the service runs as root the child drops to an unprivileged account
// (setting CORVANE_PROCESS_USER, else "postgres" when that account exists,
// else "nobody"), runs in its own process group and is killed when the thread
// that started it dies (PR_SET_PDEATHSIG fires on the death of the forking
// *thread*, so call it from a thread that lives as long as the child should).
//
// Children start with an empty signal mask and default signal dispositions
// (the service blocks its signals for its signal thread; a child must not
// inherit that), and with every descriptor above 2 closed except those named.
//
// Thread-safety: every function may be called from any thread; between fork
// and exec the child only makes async-signal-safe calls. Failures are logged
// with LogError and reported by the result.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct TProcessInfo {
  pid_t pid = -1;
  int error = 0;  // errno of a failed start
};

struct TSpawnOptions {
  int stdinFd = -1;     // becomes descriptor 0 (default: /dev/null)
  int stdoutFd = -1;    // becomes descriptors 1 and 2 (default: inherited)
  std::string workDir;  // default: unchanged
  bool dropPrivileges = false;
  bool ownProcessGroup = false;
  bool dieWithParent = false;
  bool detach = false;  // new session, survives the service
  int niceness = 0;     // > 0: runs at that lower CPU priority (19 is the lowest)
  // "NAME=value" entries that replace the whole environment (default: inherited).
  const std::vector<std::string>* environment = nullptr;
};

// Splits a command line into arguments: blanks separate them, double quotes
// group (and are removed), nothing else is special.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Starts argv[0] (a path) with `options`. On failure logs `what` with the
// reason and returns false.
bool SpawnProcess(const std::vector<std::string>& argv, const TSpawnOptions& options,
                  TProcessInfo& info);

bool CreateRestrictedProcess(const std::string& commandLine, TProcessInfo& info);

// Account children of CreateRestrictedProcess run under when the service is root.
std::string RestrictedAccountName();
// That account's user and group ids; false when it does not exist.
bool RestrictedAccount(uid_t& uid, gid_t& gid);

bool IsProcessAlive(pid_t pid);
// Waits up to `timeoutMs` (negative: forever) for a child of ours to end and
// reaps it; returns its exit status (as waitpid reports it) or -1 on time-out.
int WaitChild(pid_t pid, int timeoutMs);
