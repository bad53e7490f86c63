// The "/installclamav", "/fixclamav" and "/uninstallclamav" switches: prepare
// Debian's ClamAV daemon and signature updater (packages clamav-daemon and
// clamav-freshclam) for the gateway's virus scanning.
//
// Install writes the daemon configuration under the configuration folder's
// "clamav/" (TCP port 3310, 20 threads, a log file and a signature folder of
// its own), points the two systemd units at it through drop-in files, and
// enables them. Fix only enables the units; uninstall disables and stops
// them and removes the drop-ins. Without systemd only the files are written.
//
// Runs on the command-line path only; never reports errors (the switches are
// fire-and-forget), the result says whether every step worked.
#pragma once

#include <string>

struct TClamAVLayout {
  std::string cfgPath;         // configuration folder, ends with "/"
  std::string systemdDropIns;  // default "/etc/systemd/system/"
};

bool InstallClamAV(const TClamAVLayout& layout);
bool FixClamAV(const TClamAVLayout& layout);
bool UninstallClamAV(const TClamAVLayout& layout);

// The four configuration lines of the daemon.
std::string ClamdConfigText(const std::string& cfgPath);
