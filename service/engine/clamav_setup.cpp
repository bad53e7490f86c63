/*
 * Prepares ClamAV for the gateway. Install creates "clamav/db" and "clamav/log" under the
 * configuration folder and writes clamd.conf there. Where systemd runs, it also writes drop-ins
 * that point both units at those paths, reloads systemd and enables the units. Install stops early
 * only if the folders can't be made; otherwise every step runs and the results are combined.
 */
#include "service/engine/clamav_setup.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/service_control.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDaemonUnit = "clamav-daemon";
constexpr const char* kUpdaterUnit = "clamav-freshclam";
constexpr const char* kDropInName = "corvane.conf";

std::string ClamFolder(const TClamAVLayout& layout) {
  return layout.cfgPath + "clamav/";
}

std::string DropInFolder(const TClamAVLayout& layout, const char* unit) {
  // An empty setting falls back to the standard folder; a given one must end with "/", as the unit
  // name is appended directly.
  const std::string base =
      layout.systemdDropIns.empty() ? "/etc/systemd/system/" : layout.systemdDropIns;
  return base + unit + ".service.d/";
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // A file that could not be opened leaves the stream failed, so this also returns false.
  return static_cast<bool>(out.flush());
}

// The daemon runs as Debian's "clamav" account: let it write its folders.
void GiveToClamAccount(const std::string& path) {
  // Without a "clamav" account, or when chown fails, the folder keeps its owner silently.
  if (const passwd* clam = ::getpwnam("clamav")) {
    if (::chown(path.c_str(), clam->pw_uid, clam->pw_gid) != 0) return;
  }
}

bool WriteDropIns(const TClamAVLayout& layout) {
  const std::string folder = ClamFolder(layout);
  const std::pair<const char*, std::string> dropIns[] = {
      {kDaemonUnit,
       "[Service]\nExecStart=\nExecStart=/usr/sbin/clamd --foreground=true "
       "--config-file=" +
           folder + "clamd.conf\n"},
      {kUpdaterUnit,
       "[Service]\nExecStart=\nExecStart=/usr/bin/freshclam -d --foreground=true "
       "--datadir=" +
           folder + "db\n"},
  };
  bool ok = true;
  for (const auto& [unit, text] : dropIns) {
    std::error_code ec;
    fs::create_directories(DropInFolder(layout, unit), ec);
    // ok comes last so the second unit's file is still written after the first fails.
    ok = !ec && WriteFile(DropInFolder(layout, unit) + kDropInName, text) && ok;
  }
  return ok;
}

}  // namespace

// With cfgPath "/etc/cv/" the log is "/etc/cv/clamav/log/clamd.log" and the signatures go to
// "/etc/cv/clamav/db".
std::string ClamdConfigText(const std::string& cfgPath) {
  const std::string folder = cfgPath + "clamav/";
  return "TCPSocket 3310\nTCPAddr 127.0.0.1\nMaxThreads 20\nLogFile " + folder +
         "log/clamd.log\nDatabaseDirectory " + folder + "db\n";
}

bool InstallClamAV(const TClamAVLayout& layout) {
  const std::string folder = ClamFolder(layout);
  std::error_code ec;
  fs::create_directories(folder + "db", ec);
  fs::create_directories(folder + "log", ec);
  if (ec) return false;
  GiveToClamAccount(folder + "db");
  GiveToClamAccount(folder + "log");
  bool ok = WriteFile(folder + "clamd.conf", ClamdConfigText(layout.cfgPath));
  if (!TServiceControl::SystemdRunning()) return ok;
  ok = WriteDropIns(layout) && ok;
  // systemd must read the new drop-ins before the units are enabled.
  TServiceControl::Systemctl("daemon-reload", "");
  return FixClamAV(layout) && ok;
}

bool FixClamAV(const TClamAVLayout& layout) {
  TServiceControl control(layout.cfgPath, "");
  const bool updater = control.Enable(kUpdaterUnit, true);
  const bool daemon = control.Enable(kDaemonUnit, true);
  return updater && daemon;
}

bool UninstallClamAV(const TClamAVLayout& layout) {
  TServiceControl control(layout.cfgPath, "");
  control.Disable(kUpdaterUnit, true);
  control.Disable(kDaemonUnit, true);
  std::error_code ec;
  for (const char* unit : {kDaemonUnit, kUpdaterUnit}) {
    // Removing a drop-in that is already gone sets no error; the Disable results above are not
    // counted.
    fs::remove(DropInFolder(layout, unit) + kDropInName, ec);
  }
  if (TServiceControl::SystemdRunning()) TServiceControl::Systemctl("daemon-reload", "");
  return !ec;
}
