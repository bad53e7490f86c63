/*
 * Controls services by name through their pid files, systemd or a direct spawn. Each action first
 * asks ReadPid, which trusts a pid file only when its number is in range, its lock is held and the
 * process runs the unit's program; otherwise systemctl is used when systemd has the unit. TPidFile
 * is the service side of that check: it locks the file on construction, writes the number with
 * WritePid and removes the file before unlocking.
 */
#include "common/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "common/process.h"
#include "common/text_util.h"
#include "common/unique_fd.h"

namespace fs = std::filesystem;

namespace {

// PollUntil checks up to 600 times with 100 ms sleeps and once more at the end, so it gives up
// after about 60 s.
constexpr int kPolls = 600;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

template <class Pred>
bool PollUntil(Pred done) {
  for (int i = 0; i < kPolls; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return done();
}

}  // namespace

TServiceControl::TServiceControl(std::string cfgPath, std::string binPath)
    : fCfgPath(std::move(cfgPath)), fBinPath(std::move(binPath)) {}

std::string TServiceControl::UnitName(const std::string& service) {
  return AsciiLower(service);
}

bool TServiceControl::SystemdRunning() {
  std::error_code ec;
  // The directory /run/systemd/system is the usual sign that systemd booted the system; filesystem
  // errors count as absent.
  return fs::is_directory("/run/systemd/system", ec);
}

bool TServiceControl::SystemdHasUnit(const std::string& unit) {
  if (!SystemdRunning()) return false;
  std::error_code ec;
  for (const char* dir :
       {"/etc/systemd/system/", "/lib/systemd/system/", "/usr/lib/systemd/system/"}) {
    if (fs::exists(std::string(dir) + unit + ".service", ec)) return true;
  }
  return false;
}

bool TServiceControl::Systemctl(const std::string& verb, const std::string& unit) {
  TSpawnOptions options;
  TProcessInfo info;
  std::vector<std::string> args{"/bin/systemctl", "--quiet"};
  // The verb is split, so "enable --now" becomes two arguments: /bin/systemctl --quiet enable
  // --now cv4srv.service.
  for (const std::string& word : SplitCommandLine(verb)) args.push_back(word);
  if (!unit.empty()) args.push_back(unit + ".service");
  if (!SpawnProcess(args, options, info)) return false;
  // The wait is 600 × 100 = 60000 ms; a systemctl still running then is killed, reaped and counted
  // as failure.
  const int status = WaitChild(info.pid, kPolls * 100);
  if (status < 0) {
    ::kill(info.pid, SIGKILL);
    WaitChild(info.pid, -1);
    return false;
  }
  // Only a normal exit with status 0 counts; for is-active that means the unit is active.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string TServiceControl::PidFile(const std::string& service) const {
  // fCfgPath is joined without a separator, so it must end with one: "/etc/x/" and "CV4SRV" give
  // "/etc/x/cv4srv.pid".
  return fCfgPath + UnitName(service) + ".pid";
}

pid_t TServiceControl::ReadPid(const std::string& service) const {
  const std::string path = PidFile(service);
  std::ifstream in(path);
  long pid = 0;
  // An empty or missing file, or a number that is not positive or does not fit pid_t, gives -1.
  if (!(in >> pid) || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return -1;
  // A file nobody holds is stale, and a number now used by another program
  // is not our service.
  if (!TPidFile::IsLocked(path)) return -1;
  const std::string program = fs::path(ProgramFor(UnitName(service))).filename().string();
  if (ProcessProgramName(static_cast<pid_t>(pid)) != program) return -1;
  return static_cast<pid_t>(pid);
}

bool TServiceControl::IsRunning(const std::string& service) const {
  return IsProcessAlive(ReadPid(service));
}

TServiceControl::TState TServiceControl::State(const std::string& service) const {
  if (IsRunning(service)) return TState::Running;
  const std::string unit = UnitName(service);
  if (SystemdHasUnit(unit)) {
    return Systemctl("is-active", unit) ? TState::Running : TState::Stopped;
  }
  std::error_code ec;
  return fs::is_directory(fCfgPath, ec) ? TState::Stopped : TState::Unknown;
}

std::string TServiceControl::ProgramFor(const std::string& unit) const {
  // The gateway's own unit is named after the service; its program is cvsrv4.
  return fBinPath + (unit == "cv4srv" ? std::string("cvsrv4") : unit);
}

bool TServiceControl::Stop(const std::string& service) {
  const pid_t pid = ReadPid(service);
  // IsProcessAlive(-1) is false, so an untrusted pid file leads on to systemd; for a trusted one
  // the result is whether it ended within the poll time, and systemctl is not tried.
  if (IsProcessAlive(pid)) {
    ::kill(pid, SIGTERM);
    return PollUntil([pid] { return !IsProcessAlive(pid); });
  }
  const std::string unit = UnitName(service);
  if (SystemdHasUnit(unit)) return Systemctl("stop", unit);
  return true;
}

bool TServiceControl::Start(const std::string& service) {
  if (IsRunning(service)) return true;
  const std::string unit = UnitName(service);
  if (SystemdHasUnit(unit)) return Systemctl("start", unit);
  const std::string program = ProgramFor(unit);
  if (::access(program.c_str(), X_OK) != 0) return false;
  TSpawnOptions options;
  options.detach = true;
  TProcessInfo info;
  if (!SpawnProcess({program}, options, info)) return false;
  // The detached service is our child until it ends; reap it if it fails early.
  return PollUntil([&] {
           // WaitChild with 0 checks once without blocking; a child that already exited is reaped
           // here, leaving no zombie, and the final IsRunning decides, so success needs the
           // child's pid file locked and naming it.
           if (WaitChild(info.pid, 0) >= 0) return true;  // ended: stop waiting
           return IsRunning(service);
         }) &&
         IsRunning(service);
}

bool TServiceControl::Restart(const std::string& service) {
  Stop(service);
  return Start(service);
}

bool TServiceControl::Enable(const std::string& unit, bool now) {
  return SystemdHasUnit(unit) && Systemctl(now ? "enable --now" : "enable", unit);
}

bool TServiceControl::Disable(const std::string& unit, bool now) {
  return SystemdHasUnit(unit) && Systemctl(now ? "disable --now" : "disable", unit);
}

TPidFile::TPidFile(std::string path) : fPath(std::move(path)) {
  // Not truncated on open: when another service holds the lock, its file
  // stays as it is.
  TUniqueFd fd(::open(fPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  // O_NOFOLLOW refuses a symbolic link; the exclusive non-blocking lock makes a second service
  // fail at once; on either failure TUniqueFd closes the descriptor and fFd stays -1.
  if (fd.Get() < 0 || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return;
  fFd = fd.Release();
}

TPidFile::~TPidFile() {
  if (fFd < 0) return;
  // Removed while still locked, so a new service never finds our file.
  std::error_code ec;
  fs::remove(fPath, ec);
  ::close(fFd);
}

void TPidFile::WritePid() {
  if (fFd < 0) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  // Truncating first drops any longer earlier text; pwrite at offset 0 writes regardless of the
  // file position.
  if (::ftruncate(fFd, 0) != 0) return;
  (void)::pwrite(fFd, text.data(), text.size(), 0);
}

bool TPidFile::IsLocked(const std::string& path) {
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) return false;
  // A shared lock is granted only when no exclusive lock is held, and it goes when fd closes;
  // errors other than EWOULDBLOCK count as not held.
  if (::flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) return false;  // nobody holds it
  return errno == EWOULDBLOCK;
}

std::string ProcessProgramName(pid_t pid) {
  if (pid <= 0) return {};
  std::error_code ec;
  std::string target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends " (deleted)" to the link target of a replaced program; the size check keeps a
  // name that is only that suffix.
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return fs::path(target).filename().string();
}
