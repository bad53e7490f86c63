// cvsrv4: the gateway service program.
//
// Runs in the foreground until SIGTERM or SIGINT. At this stage of the build
// the program fixes its folders, loads the main configuration with its
// companion files and reports what it found; the engine that starts the
// subsystems hooks in at `RunService`.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "common/log_sink.h"
#include "service/config/cv_config.h"

namespace {

int WaitForStopSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  return received;
}

int RunService() {
  TCVConfig config;
  bool loaded = false;
  try {
    loaded = config.Load();
  } catch (const std::exception& e) {
    LogError(std::string("Can't load the configuration: ") + e.what());
  }
  std::printf("Corvane %s\n", config.CVVersion.c_str());
  std::printf("  configuration folder: %s\n", config.CfgPath.c_str());
  std::printf("  program folder:       %s\n", config.BinPath.c_str());
  if (loaded) {
    std::printf("Configuration loaded: domain '%s', %d listener(s), log level %d, %zu known TLDs\n",
                config.LocalDomain.c_str(),
                static_cast<int>(std::distance(config.NProxyListeners.children("listener").begin(),
                                               config.NProxyListeners.children("listener").end())),
                static_cast<int>(config.LogLevel), config.TLDs.Count());
  } else {
    std::printf("Configuration not loaded (see the errors above); running on built-in defaults\n");
  }
  std::printf("The SMTP engine is not part of this build yet. Waiting for SIGTERM/SIGINT.\n");
  std::fflush(stdout);
  const int signal = WaitForStopSignal();
  std::printf("Stopping on signal %d\n", signal);
  return loaded ? 0 : 1;
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  return RunService();
}
