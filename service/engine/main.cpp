// cvsrv4: the gateway service program.
//
// With an administrative switch as its first argument it performs that one
// action and exits; "--help" and any other argument starting with "-" print
// the switches. Otherwise it runs the service in the foreground until
// SIGTERM or SIGINT (SIGHUP makes the logs choose their files afresh and the
// TLS certificate load again for new sessions). The service does not start
// when another one runs for the same configuration folder or when its
// configuration cannot be read (exit status 1).
#include <malloc.h>
#include <syslog.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/event.h"
#include "service/engine/clamav_setup.h"
#include "service/engine/engine.h"
#include "common/service_control.h"
#include "service/engine/signals.h"
#include "service/proxy/proxy.h"
#ifdef CORVANE_HAVE_PHP
#include "service/script/php_script_host.h"
#endif

namespace {

constexpr const char* kServiceName = "CV4SRV";
constexpr const char* kWatchdogName = "CV4WDSRV";

// The service host: creates the engine on start, destroys it on stop.
class TCV4SRV {
 public:
  // False, with the reason in `error`, when the configuration cannot be
  // read: the service must not run on it.
  bool ServiceStart(std::string& error) {
    std::lock_guard<std::mutex> guard(fLock);
    if (!fEngine) {
      fEngine = std::make_unique<TCVEngine>();
      if (!fEngine->LoadCfgs()) {
        error = fEngine->LoadError();
        fEngine.reset();
        return false;
      }
    }
    fEngine->Setup();
    fEngine->Start();
    return true;
  }

  void ServiceStop() {
    std::lock_guard<std::mutex> guard(fLock);
    if (!fEngine) return;
    fEngine->Stop();
    fEngine.reset();
  }

  void ReopenLogs() {
    std::lock_guard<std::mutex> guard(fLock);
    if (!fEngine) return;
    fEngine->ResetLogs();
    if (fEngine->Proxy) fEngine->Proxy->ReloadCertificates();
  }

  const TCVConfig* Config() const { return fEngine ? fEngine->Config.get() : nullptr; }

 private:
  std::mutex fLock;
  std::unique_ptr<TCVEngine> fEngine;
};

// Says why the service does not start where an operator looks: on
// standard error and in the system log (journal).
void ReportStartFailure(const std::string& message) {
  std::fprintf(stderr, "cvsrv4: %s\n", message.c_str());
  ::openlog("cvsrv4", LOG_PID, LOG_DAEMON);
  ::syslog(LOG_ERR, "%s", message.c_str());
  ::closelog();
}

int RunService() {
  const TCVConfig folders;
  // One service per configuration folder: the pid file's lock is taken
  // before anything else starts and held until the process ends.
  TPidFile pid(TServiceControl(folders.CfgPath, folders.BinPath).PidFile(kServiceName));
  if (!pid.IsHeld()) {
    ReportStartFailure("another Corvane service runs for " + folders.CfgPath + " (pid file " +
                       pid.Path() + "); not started");
    return 1;
  }
  TCV4SRV host;
  TEvent stop(true);
  TSignalThread signals([&](int sig) {
    if (sig == SIGTERM || sig == SIGINT) stop.Set();
    if (sig == SIGHUP) host.ReopenLogs();
  });
  std::string error;
  if (!host.ServiceStart(error)) {
    ReportStartFailure("the configuration cannot be read, not started: " + error);
    return 1;
  }
  const TCVConfig& config = *host.Config();
  std::printf("Corvane %s started: configuration in %s, logs in %s\n", config.CVVersion.c_str(),
              config.CfgPath.c_str(), config.LogsPath.c_str());
  std::fflush(stdout);
  pid.WritePid();
  stop.Wait(TEvent::kInfinite);
  host.ServiceStop();
#ifdef CORVANE_HAVE_PHP
  ShutdownScriptEngine();
#endif
  std::printf("Corvane stopped\n");
  return 0;
}

// The folders the switches work with, without loading any configuration.
TServiceControl Control() {
  const TCVConfig folders;
  return TServiceControl(folders.CfgPath, folders.BinPath);
}

int RunSwitch(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "/restart") {
    Control().Restart(kServiceName);
  } else if (command == "/stop") {
    TServiceControl control = Control();
    if (args.size() == 2) {
      control.Stop(args[1]);
    } else {
      control.Stop(kWatchdogName);
      control.Stop(kServiceName);
    }
  } else if (command == "/start") {
    TServiceControl control = Control();
    if (args.size() == 2) {
      control.Start(args[1]);
    } else {
      control.Start(kServiceName);
      control.Start(kWatchdogName);
    }
  } else {
    const TCVConfig folders;
    const TClamAVLayout layout{folders.CfgPath, ""};
    if (command == "/installclamav") InstallClamAV(layout);
    if (command == "/fixclamav") FixClamAV(layout);
    if (command == "/uninstallclamav") UninstallClamAV(layout);
  }
  return 0;
}

constexpr const char* kUsage =
    "Usage: cvsrv4 [SWITCH]\n"
    "Without a switch, runs the Corvane gateway service in the foreground until\n"
    "SIGTERM or SIGINT (configuration folder: $CORVANE_HOME, else /var/lib/corvane/).\n"
    "\n"
    "  /start [NAME]     start the gateway and its watchdog, or service NAME\n"
    "  /stop [NAME]      stop the watchdog and the gateway, or service NAME\n"
    "  /restart          stop, then start the gateway\n"
    "  /installclamav    prepare the ClamAV daemon and updater for the gateway\n"
    "  /fixclamav        enable both ClamAV units\n"
    "  /uninstallclamav  disable them again\n"
    "  --help            show this text\n";

bool IsSwitch(const std::string& arg) {
  for (const char* known :
       {"/restart", "/stop", "/start", "/installclamav", "/fixclamav", "/uninstallclamav"}) {
    if (arg == known) return true;
  }
  return false;
}

}  // namespace

// Message buffers (up to a few hundred KB each, a new set per message) come
// from the heap and are reused there, instead of each being mapped fresh and
// faulted in page by page; the heap keeps up to kTrimThreshold of free memory.
// A message of 1 MB or more hands its memory back itself (malloc_trim).
void TuneAllocator() {
  constexpr int kMmapThreshold = 1024 * 1024;
  constexpr int kTrimThreshold = 8 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  BlockServiceSignals();
  TuneAllocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && IsSwitch(args[0])) return RunSwitch(args);
  // Options in the usual form are not switches of this program: never start
  // the service on a mistyped one.
  if (!args.empty() && !args[0].empty() && args[0][0] == '-') {
    const bool help = args[0] == "--help" || args[0] == "-h";
    if (!help) std::fprintf(stderr, "cvsrv4: unknown option '%s'\n", args[0].c_str());
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  return RunService();
}
