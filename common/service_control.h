// Starting, stopping and restarting services by name, for the program's
// "/start", "/stop" and "/restart" switches and the ClamAV switches.
//
// A service name maps to a lower-case unit name ("CV4SRV" -> "cv4srv"). A
// running service of ours records its process in the pid file
// `<configuration folder>/<unit>.pid` and holds that file's lock; a service
// known that way is stopped with SIGTERM. A process number is trusted only
// while the file's lock is held and the process runs the unit's program, so
// a stale file never makes us signal an unrelated process. Otherwise, when systemd runs and has the
// unit, systemctl does the work. Starting without systemd spawns the unit's program from the
// program folder, detached, and waits for its pid file.
//
// Every wait polls every 100 ms for at most 600 polls (60 s). Failures are
// not reported (the switches are fire-and-forget); results say whether the
// target state was reached.
#pragma once

#include <sys/types.h>

#include <string>

class TServiceControl {
 public:
  enum class TState { Unknown, Stopped, Running };

  TServiceControl(std::string cfgPath, std::string binPath);

  bool Start(const std::string& service);
  bool Stop(const std::string& service);
  bool Restart(const std::string& service);
  // Boot-time start of a systemd unit (no effect without systemd).
  bool Enable(const std::string& unit, bool now);
  bool Disable(const std::string& unit, bool now);

  bool IsRunning(const std::string& service) const;
  // Running when the pid file names a live process of the unit's program or
  // systemd reports the unit active; Stopped when systemd has the unit or
  // the configuration folder exists; Unknown otherwise.
  TState State(const std::string& service) const;
  std::string PidFile(const std::string& service) const;

  static std::string UnitName(const std::string& service);
  static bool SystemdRunning();
  static bool SystemdHasUnit(const std::string& unit);
  static bool Systemctl(const std::string& verb, const std::string& unit);

 private:
  pid_t ReadPid(const std::string& service) const;
  std::string ProgramFor(const std::string& unit) const;

  std::string fCfgPath;
  std::string fBinPath;
};

// The pid file of the running service, locked (flock) for the service's
// whole life, so that a second service for the same configuration folder
// finds it held and a stale file (the process was killed) is told from a
// live one. The constructor takes the lock or finds it held; the process
// number is written once the service has started; the destructor removes
// the file, only when this object holds the lock.
class TPidFile {
 public:
  explicit TPidFile(std::string path);
  ~TPidFile();
  TPidFile(const TPidFile&) = delete;
  TPidFile& operator=(const TPidFile&) = delete;

  // This object holds the lock: no other service runs for the folder.
  bool IsHeld() const { return fFd >= 0; }
  const std::string& Path() const { return fPath; }
  // Writes this process's number into the held file.
  void WritePid();

  // Some process holds the lock of the pid file at `path`.
  static bool IsLocked(const std::string& path);

 private:
  std::string fPath;
  int fFd = -1;
};

// The file name of the program process `pid` runs (" (deleted)" removed,
// for a program replaced since it started); "" when it cannot be read.
std::string ProcessProgramName(pid_t pid);
