// cv4wdsrv: the watchdog service of the Corvane gateway.
//
// Runs in the foreground until SIGTERM or SIGINT, checking the gateway as
// "wd_config.xml" in the configuration folder says ($CORVANE_HOME, else
// /var/lib/corvane/), restarting it and sending notices. Only one watchdog
// runs per configuration folder (pid file "cv4wdsrv.pid"). With "--once" it
// runs every active check once, with its actions, and exits 0 when all
// passed, else 1.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/service_control.h"
#include "service/engine/signals.h"
#include "watchdog/watchdog.h"

namespace {

constexpr const char* kServiceName = "CV4WDSRV";

std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

std::string ConfigFolder() {
  const char* home = std::getenv("CORVANE_HOME");
  return WithSlash(home && *home ? home : "/var/lib/corvane/");
}

std::string ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("./") : WithSlash(exe.parent_path().string());
}

// Gateways the watchdog started are its children until they end.
void ReapChildren() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

constexpr const char* kUsage =
    "Usage: cv4wdsrv [--once]\n"
    "Watches the Corvane gateway as wd_config.xml in the configuration folder\n"
    "($CORVANE_HOME, else /var/lib/corvane/) says: runs in the foreground until\n"
    "SIGTERM or SIGINT.\n"
    "\n"
    "  --once   run every active check once, with its actions; exit 0 when all\n"
    "           passed, else 1\n"
    "  --help   show this text\n";

int RunOnce(TWatchdog& watchdog) {
  watchdog.OnLine = [](char kind, const std::string& text) {
    std::fprintf(kind == 'I' ? stdout : stderr, "%s%s\n",
                 kind == 'E' ? "error: " : (kind == 'W' ? "warning: " : ""), text.c_str());
  };
  const bool passed = watchdog.RunOnce();
  if (watchdog.LastSmtpListeners() > 0) {
    std::printf("watch_smtp: %zu listener(s) checked in %lld ms\n", watchdog.LastSmtpListeners(),
                static_cast<long long>(watchdog.LastSmtpCheckMs()));
  }
  std::printf("%s\n", passed ? "all checks passed" : "a check failed");
  return passed ? 0 : 1;
}

int RunService(TWatchdog& watchdog, TStopToken& stop, const std::string& pidPath) {
  TPidFile pid(pidPath);
  if (!pid.IsHeld()) {
    std::fprintf(stderr, "cv4wdsrv: another watchdog runs (pid file %s); not started\n",
                 pidPath.c_str());
    return 1;
  }
  if (!watchdog.Start()) {
    std::fprintf(stderr, "cv4wdsrv: the settings cannot be read; not started\n");
    return 1;
  }
  pid.WritePid();
  while (!stop.Stopped()) {
    const int64_t wait = watchdog.RunDue();
    ReapChildren();
    stop.Sleep(wait);
  }
  watchdog.LogStop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  BlockServiceSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool once = args.size() == 1 && args[0] == "--once";
  if (!args.empty() && !once) {
    const bool help = args[0] == "--help" || args[0] == "-h";
    if (!help) std::fprintf(stderr, "cv4wdsrv: unknown argument '%s'\n", args[0].c_str());
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  const std::string cfgPath = ConfigFolder();
  const std::string binPath = ProgramFolder();
  TStopToken stop;
  TSignalThread signals([&stop](int sig) {
    if (sig == SIGTERM || sig == SIGINT) stop.Stop();
  });
  TWatchdog watchdog(cfgPath, SystemActions(cfgPath, binPath, stop), stop);
  if (once) return RunOnce(watchdog);
  return RunService(watchdog, stop, TServiceControl(cfgPath, binPath).PidFile(kServiceName));
}
