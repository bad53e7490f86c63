// Starting, stopping and restarting services by name, for the program's
// "/start", "/stop" and "/restart" switches and the ClamAV switches.
//
// A service name maps to a lower-case unit name ("CV4SRV" -> "cv4srv"). A
// running service of ours records its process in the pid file
// `<configuration folder>/<unit>.pid`; a service known that way is stopped
// with SIGTERM. Otherwise, when systemd runs and has the unit, systemctl does
// the work. Starting without systemd spawns the unit's program from the
// program folder, detached, and waits for its pid file.
//
// Every wait polls every 100 ms for at most 600 polls (60 s). Failures are
// not reported (the switches are fire-and-forget); results say whether the
// target state was reached.
#pragma once

#include <string>

class TServiceControl {
 public:
  TServiceControl(std::string cfgPath, std::string binPath);

  bool Start(const std::string& service);
  bool Stop(const std::string& service);
  bool Restart(const std::string& service);
  // Boot-time start of a systemd unit (no effect without systemd).
  bool Enable(const std::string& unit, bool now);
  bool Disable(const std::string& unit, bool now);

  bool IsRunning(const std::string& service) const;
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

// The pid file of the running service: written when the service reports
// itself started, removed when it ends.
class TPidFile {
 public:
  explicit TPidFile(std::string path);
  ~TPidFile();
  TPidFile(const TPidFile&) = delete;
  TPidFile& operator=(const TPidFile&) = delete;

 private:
  std::string fPath;
};
