/*
 * Starts child processes with fork and exec and then watches or reaps them. SpawnProcess builds
 * the argument and environment arrays, opens a close-on-exec status pipe and forks. The child, in
 * RunChild, sets up signals, session, priority, descriptors and account, then execs; on any
 * failure it writes a TChildReport into the pipe and exits with 127. The parent reads the pipe:
 * end-of-file means exec succeeded, since exec closes the write end, while a full report means the
 * start failed and the child is reaped.
 */
#include "common/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/log_sink.h"
#include "common/unique_fd.h"

namespace {

// What the child reports through the status pipe when it cannot go on.
enum TChildFailure : int { cfNone = 0, cfPrivileges = 1, cfExec = 2, cfSetup = 3 };

// Fixed-size record, so the parent reads it in one piece: the TChildFailure stage and the errno of
// the failed call.
struct TChildReport {
  int stage;
  int error;
};

struct TAccount {
  uid_t uid = 0;
  gid_t gid = 0;
};

// getpwnam_r returns its error instead of setting errno, so errno is set here (ENOENT for an
// unknown name) for callers that log it; an entry larger than the 16 KiB buffer fails with ERANGE.
bool LookupAccount(const std::string& name, TAccount& account) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) {
    errno = rc != 0 ? rc : ENOENT;
    return false;
  }
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  return true;
}

[[noreturn]] void ChildFail(int pipeFd, int stage) {
  // errno is captured before write can change it; _exit skips atexit handlers and stdio flushing
  // that would repeat the parent's buffered output.
  const TChildReport report{stage, errno};
  ssize_t ignored = ::write(pipeFd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(char* const* argv, char* const* envp, const TSpawnOptions& options,
                           const TAccount* account, pid_t parent, int reportFd) {
  // The mask is cleared and every catchable signal reset first, so the steps below and the program
  // run with default signal handling.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  if (options.detach) {
    if (::setsid() < 0) ChildFail(reportFd, cfSetup);
  } else if (options.ownProcessGroup) {
    if (::setpgid(0, 0) < 0) ChildFail(reportFd, cfSetup);
  }
  if (options.niceness > 0 && ::setpriority(PRIO_PROCESS, 0, options.niceness) < 0) {
    ChildFail(reportFd, cfSetup);
  }
  if (options.dieWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) < 0) ChildFail(reportFd, cfSetup);
    // The parent may have died before prctl took effect, and then no signal would ever come;
    // comparing with the pid taken before fork catches that.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  }
  int in = options.stdinFd;
  if (in < 0) in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, 0) < 0) ChildFail(reportFd, cfSetup);
  if (options.stdoutFd >= 0) {
    if (::dup2(options.stdoutFd, 1) < 0 || ::dup2(options.stdoutFd, 2) < 0) {
      ChildFail(reportFd, cfSetup);
    }
  }
  // Groups are set before the user id, because once setuid leaves root, setgroups and setgid would
  // be refused.
  if (account != nullptr) {
    if (::setgroups(1, &account->gid) < 0 || ::setgid(account->gid) < 0 ||
        ::setuid(account->uid) < 0) {
      ChildFail(reportFd, cfPrivileges);
    }
  }
  // This comes after the account change, so the restricted account must be able to enter workDir.
  if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) < 0) {
    ChildFail(reportFd, cfSetup);
  }
  // Close everything the service holds open (sockets, logs, the database),
  // keeping only the standard descriptors and the report pipe (close-on-exec).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback when close_range fails: descriptors up to 65535 are closed directly, sparing the
    // report pipe, which exec closes through its own close-on-exec flag.
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != reportFd) ::close(fd);
    }
  }
  if (envp != nullptr) {
    ::execve(argv[0], argv, envp);
  } else {
    ::execv(argv[0], argv);
  }
  ChildFail(reportFd, cfExec);
}

}  // namespace

// Quotes toggle grouping and mark an argument even when empty: a "b c" "" yields "a", "b c" and
// "".
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  std::string current;
  bool inQuotes = false;
  bool haveArg = false;
  for (const char c : commandLine) {
    if (c == '"') {
      inQuotes = !inQuotes;
      haveArg = true;
    } else if (!inQuotes && (c == ' ' || c == '\t')) {
      if (haveArg) args.push_back(std::move(current));
      current.clear();
      haveArg = false;
    } else {
      current += c;
      haveArg = true;
    }
  }
  if (haveArg) args.push_back(std::move(current));
  return args;
}

std::string RestrictedAccountName() {
  const char* configured = std::getenv("CORVANE_PROCESS_USER");
  // A non-empty CORVANE_PROCESS_USER is returned without a lookup, and so is "nobody".
  if (configured && *configured) return configured;
  TAccount probe;
  return LookupAccount("postgres", probe) ? "postgres" : "nobody";
}

bool RestrictedAccount(uid_t& uid, gid_t& gid) {
  TAccount account;
  if (!LookupAccount(RestrictedAccountName(), account)) return false;
  uid = account.uid;
  gid = account.gid;
  return true;
}

bool SpawnProcess(const std::vector<std::string>& args, const TSpawnOptions& options,
                  TProcessInfo& info) {
  info.pid = -1;
  if (args.empty()) return false;
  TAccount account;
  // Privileges are dropped only when the effective user is root; otherwise dropPrivileges has no
  // effect.
  const bool drop = options.dropPrivileges && ::geteuid() == 0;
  if (drop && !LookupAccount(RestrictedAccountName(), account)) {
    LogError("Failed to allocate SIDs: " + std::to_string(errno));
    return false;
  }
  // The arrays are built before fork because allocating in the child is not async-signal-safe;
  // their pointers stay valid in the child's copy of this memory.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment != nullptr) {
    for (const std::string& entry : *options.environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) < 0) return false;
  TUniqueFd readEnd(pipeFds[0]);
  TUniqueFd writeEnd(pipeFds[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    info.error = errno;
    LogError("Failed to start '" + args[0] + "': " + std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    RunChild(argv.data(), options.environment != nullptr ? envp.data() : nullptr, options,
             drop ? &account : nullptr, parent, writeEnd.Get());
  }

  // The parent's write end must be closed, or the read below would never see end-of-file after a
  // successful exec.
  writeEnd.Reset();
  TChildReport report{cfNone, 0};
  ssize_t n;
  do {
    n = ::read(readEnd.Get(), &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  // A full report means the child failed and exited; it is reaped so no zombie remains.
  if (n == static_cast<ssize_t>(sizeof report)) {
    WaitChild(pid, -1);
    info.error = report.error;
    if (report.stage == cfPrivileges) {
      LogError("Failed to create restricted token: " + std::to_string(report.error));
    } else {
      LogError("Failed to start '" + args[0] + "': " + std::strerror(report.error));
    }
    return false;
  }
  info.pid = pid;
  return true;
}

bool CreateRestrictedProcess(const std::string& commandLine, TProcessInfo& info) {
  TSpawnOptions options;
  options.dropPrivileges = true;
  options.ownProcessGroup = true;
  options.dieWithParent = true;
  return SpawnProcess(SplitCommandLine(commandLine), options, info);
}

bool IsProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM, a process of another user, still counts as alive; only ESRCH means gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie child of ours still answers kill(); look at its state.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  TUniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  char buf[256];
  const ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name in parentheses may itself contain ')', so the last one is used; the state
  // letter follows it after one space, and Z marks a zombie.
  const char* close = std::strrchr(buf, ')');
  return close == nullptr || close[1] == '\0' || close[2] != 'Z';
}

int WaitChild(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // With a time-out, WNOHANG polls every 10 ms until the deadline, so a time-out of 0 checks
    // once; without one, waitpid blocks and an interrupted call is retried.
    const pid_t rc = ::waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (rc == pid) return status;
    if (rc < 0 && errno != EINTR) return -1;
    if (timeoutMs >= 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}
