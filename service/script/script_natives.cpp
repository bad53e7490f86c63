/*
 * Carries out the scripts' DNS lookups, their external program runs and their shared lock.
 * ScriptDnsQuery maps a script constant to a DNS type through a table, queries the client with a
 * time-out the script can only shorten, and shapes the answer into host/value/pri records by kind.
 * RunProgram spawns the program with its output on a non-blocking pipe. It then polls the pipe and
 * a process handle in short slices until the child exits, the deadline passes or the stop flag is
 * set, and at the end it kills the whole process group. The lock functions wrap one process-wide
 * recursive timed mutex, so each enter needs a matching leave on the same thread.
 */
#include "service/script/script_natives.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "common/text_util.h"
#include "common/unique_fd.h"
#include "common/process.h"
#include "service/net/dns.h"

namespace {

// One row of the lookup table: the script's constant, the DNS type actually queried, and the kind
// that says how the record values are laid out.
struct TTypeMap {
  long constant;
  TDnsType type;
  TScriptDnsKind kind;
};

// Searched one row after another by constant. A constant missing from here makes ScriptDnsQuery
// return the default answer without any query. TXT and SPF both give the Txt kind.
constexpr TTypeMap kTypes[] = {
    {kScriptDnsA, TDnsType::A, TScriptDnsKind::Ip},
    {kScriptDnsAAAA, TDnsType::AAAA, TScriptDnsKind::Ip},
    {kScriptDnsPTR, TDnsType::PTR, TScriptDnsKind::Target},
    {kScriptDnsNS, TDnsType::NS, TScriptDnsKind::Target},
    {kScriptDnsCNAME, TDnsType::CNAME, TScriptDnsKind::Target},
    {kScriptDnsMX, TDnsType::MX, TScriptDnsKind::Mx},
    {kScriptDnsTXT, TDnsType::TXT, TScriptDnsKind::Txt},
    {kScriptDnsSPF, TDnsType::SPF, TScriptDnsKind::Txt},
};

std::string HostText(std::string name) {
  if (name.empty()) return ".";  // the root: a null MX says "no mail here"
  return AsciiLower(name);
}

// Recursive, so a thread that already holds it may enter again, and it must leave as many times as
// it entered before another thread gets in.
std::recursive_timed_mutex scriptLock;

}  // namespace

TScriptDnsAnswer ScriptDnsQuery(const TDnsClient& dns, std::string_view query, long type,
                                long timeoutMs) {
  TScriptDnsAnswer answer;
  const auto* map = std::find_if(std::begin(kTypes), std::end(kTypes),
                                 [type](const TTypeMap& m) { return m.constant == type; });
  if (map == std::end(kTypes)) return answer;
  answer.kind = map->kind;
  const std::string host(Trim(query));
  // Worked example: the client's time-out is 2000 ms. A script asking 500 gets 500; asking 0, -1
  // or 5000 gets 2000.
  const int timeout =
      timeoutMs > 0 && timeoutMs < dns.TimeoutMs() ? static_cast<int>(timeoutMs) : dns.TimeoutMs();
  const TDnsResult result = dns.Query(host, map->type, timeout);
  answer.rcode = result.rcode;
  // The ttl is reported only when at least one answer string came back, so an empty result always
  // shows 0.
  answer.ttl = result.answers.empty() ? 0 : result.ttl;
  if (map->kind == TScriptDnsKind::Mx) {
    // The set orders by (preference, lower-cased host) and drops exact duplicates. For example
    // (20,"b"), (10,"A"), (10,"a") gives 10 "a" and then 20 "b".
    std::set<std::pair<uint16_t, std::string>> sorted;
    for (const TMxRecord& mx : result.mx) sorted.emplace(mx.preference, HostText(mx.host));
    for (const auto& [pri, target] : sorted) answer.records.push_back({host, target, pri});
    return answer;
  }
  // Ip answers that are empty are skipped, while empty Txt strings are kept as records.
  for (const std::string& value : result.answers) {
    if (map->kind == TScriptDnsKind::Target) {
      answer.records.push_back({host, HostText(value), 0});
    } else if (!value.empty() || map->kind == TScriptDnsKind::Txt) {
      answer.records.push_back({host, value, 0});
    }
  }
  return answer;
}

// --- programs -----------------------------------------------------------------

int ProgramTimeout(long given, long limit) {
  // Worked example: with limit 10, given 3 gives 3, and given 0 or 25 gives 10. With limit 0,
  // given 45 gives 30.
  constexpr long kNoLimitCap = 30;
  const long cap = limit > 0 ? limit : kNoLimitCap;
  return static_cast<int>(given <= 0 || given > cap ? cap : given);
}

namespace {

using TClock = std::chrono::steady_clock;

// Needs a regular file that this process may execute. Directories and missing paths fail here,
// before any pipe is made.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child sees only these two variables. LANG is passed on when it is set and not empty,
// otherwise it is C.UTF-8.
std::vector<std::string> ChildEnvironment() {
  const char* lang = std::getenv("LANG");
  return {"PATH=/usr/local/bin:/usr/bin:/bin",
          std::string("LANG=") + (lang && *lang ? lang : "C.UTF-8")};
}

// Reads what the pipe holds now; false at end of file.
bool Drain(int fd, TProgramRun& run) {
  char buffer[16384];
  for (;;) {
    // Loops until the non-blocking read end reports EAGAIN, so one call takes everything
    // available. An interrupted read also returns true, and the caller simply polls again.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // Past the cap the bytes are still read but dropped. With 1 MiB minus 100 bytes held and 16384
    // read, 100 bytes are appended and truncated is set.
    const size_t room = kMaxProgramOutput - std::min(kMaxProgramOutput, run.output.size());
    run.output.append(buffer, std::min(room, static_cast<size_t>(got)));
    if (static_cast<size_t>(got) > room) run.truncated = true;
  }
}

// Killed by signal 9 gives 137; a status that is neither an exit nor a signal gives -1.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                       int timeoutS, const std::atomic<bool>* stopping) {
  TProgramRun run;
  if (!IsExecutableFile(program)) {
    run.error = "Can't find executable '" + program + "'";
    return run;
  }
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other program started meanwhile. Only the write end is
  // handed to the child, through the spawn options.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.error = "Can't create STDOUT";
    return run;
  }
  TUniqueFd readEnd(fds[0]);
  TUniqueFd writeEnd(fds[1]);
  ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> environment = ChildEnvironment();
  TSpawnOptions options;
  options.stdoutFd = writeEnd.Get();
  options.workDir = std::filesystem::path(program).parent_path().string();
  options.dropPrivileges = true;
  options.ownProcessGroup = true;
  options.dieWithParent = true;
  options.environment = &environment;
  TProcessInfo info;
  if (!SpawnProcess(argv, options, info)) {
    run.error = "Can't create process '" + program + "', " +
                (info.error != 0 ? std::strerror(info.error) : "the process did not start");
    return run;
  }
  // The parent's copy of the write end must close, or the read end never reaches end of file once
  // the child and its descendants are gone.
  writeEnd.Reset();
  const pid_t pid = info.pid;
  // Readable when the child ends, so one poll waits for output and exit.
  TUniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = TClock::now() + std::chrono::seconds(timeoutS);
  bool pipeOpen = true;
  int status = 0;
  bool reaped = false;
  for (;;) {
    // The stop flag is checked first in each round; the result is Terminated with no exit code.
    if (stopping && stopping->load()) {
      run.status = TProgramRun::Terminated;
      break;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) {
      run.status = TProgramRun::TimedOut;
      break;
    }
    // The stop flag is looked at at least every quarter second; without a
    // process handle the exit is looked for as often.
    pollfd waits[2] = {{pipeOpen ? readEnd.Get() : -1, POLLIN, 0}, {exitFd.Get(), POLLIN, 0}};
    // Each poll sleeps at most 250 ms with a process handle, since the exit wakes it, and 20 ms
    // without one, never past the deadline. A closed pipe or a missing handle is passed as -1,
    // which poll ignores.
    const int slice = static_cast<int>(std::min<long long>(left, exitFd.Valid() ? 250 : 20));
    const int ready = ::poll(waits, 2, slice);
    // Any poll error other than an interruption leaves the loop unreaped, and the blocking wait
    // below collects the child.
    if (ready < 0 && errno != EINTR) break;
    if (pipeOpen && (waits[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      pipeOpen = Drain(readEnd.Get(), run);
    }
    // Checked after every slice even while the pipe is open, so a child whose descendants still
    // hold the pipe counts as exited.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
  }
  // Whatever is left of the group goes now: at the time-out the program and
  // its children, after an exit the children it left behind.
  ::kill(-pid, SIGKILL);
  // An unreaped child is waited for without a limit after the group kill, retrying on EINTR.
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Takes output written between the last poll and the kill.
  if (pipeOpen) Drain(readEnd.Get(), run);
  // Only a child that exited gets an exit code; timed-out and terminated runs keep 0.
  if (run.status == TProgramRun::Exited) run.exitCode = ExitCode(status);
  return run;
}

// --- the script lock ----------------------------------------------------------

void ScriptLockEnter() {
  scriptLock.lock();
}

void ScriptLockLeave() {
  scriptLock.unlock();
}

// False when another thread holds the lock for the whole span; a thread that already holds it gets
// it at once.
bool ScriptLockTryEnterFor(int ms) {
  return scriptLock.try_lock_for(std::chrono::milliseconds(ms));
}
