/*
 * Runs the watchdog. Reload re-reads the gateway facts and the watchdog settings. RunDue runs each
 * check whose time has come and returns how long to sleep, while RunOnce runs every active check
 * at once. A failed check goes to OnFailure, which logs each failure line and restarts the gateway
 * through the injected actions when restart is on and the hourly quota allows. It then reschedules
 * the checks and mails each recipient. SystemActions binds those actions to the service control,
 * /proc and the notice mailer. Counters for the status notice add up between SendStats calls,
 * which reset them.
 */
#include "watchdog/watchdog.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <limits>
#include <thread>

#include "common/process.h"
#include "common/service_control.h"
#include "common/text_util.h"
#include "watchdog/smtp_probe.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGatewayService = "CV4SRV";
constexpr const char* kGatewayProgram = "cvsrv4";
// A restart older than this no longer counts against kMaxRestartsPerHour in MayRestart.
constexpr auto kRestartWindow = 1h;
constexpr auto kNewProcessWait = 60s;
constexpr auto kPoll = 100ms;

std::string MbText(int64_t bytes) {
  if (bytes < 0) return "unknown";
  // Rounds to the nearest MB by adding half a MB (1 << 19) before shifting by 20: 1572864 bytes
  // gives 2 MB, 1048575 bytes gives 1 MB.
  return std::to_string((bytes + (1 << 19)) >> 20) + " MB (" + std::to_string(bytes) + " bytes)";
}

pid_t GatewayPid(const TServiceControl& control) {
  const std::string path = control.PidFile(kGatewayService);
  std::ifstream in(path);
  long pid = 0;
  // An unreadable file, a non-positive pid or one too large for pid_t is rejected before the cast.
  if (!(in >> pid) || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return -1;
  // Only a file its service still holds names the gateway; a number reused by
  // another program is not it.
  if (!TPidFile::IsLocked(path)) return -1;
  if (ProcessProgramName(static_cast<pid_t>(pid)) != kGatewayProgram) return -1;
  // Liveness is checked last, after the lock and program-name tests have ruled out a reused
  // number.
  return IsProcessAlive(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : -1;
}

// The gateway process `pid` still exists (a child of ours that ended is
// reaped on the way).
bool IsOldGateway(pid_t pid) {
  if (pid <= 0) return false;
  WaitChild(pid, 0);
  return IsProcessAlive(pid) && ProcessProgramName(pid) == kGatewayProgram;
}

// Restarts through the service control on a thread of its own, so that a
// stop request is answered at once; then waits for a new live process.
bool RestartGateway(const TServiceControl& control, TStopToken& stop, pid_t oldPid,
                    std::string& detail) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  // The worker holds its own copy of the control, and done/started live in shared_ptrs, so a
  // detached worker can still write them after this function has returned.
  std::thread worker([restarter = TServiceControl(control), oldPid, done, started]() mutable {
    bool ok = restarter.Restart(kGatewayService);
    if (IsOldGateway(oldPid)) {
      // It did not end within the stop's wait: a hung gateway is ended by
      // force, or the restart would leave it in place.
      ::kill(oldPid, SIGKILL);
      // Waits up to 50 polls of kPoll for the killed process to vanish before starting a new one.
      for (int i = 0; i < 50 && IsOldGateway(oldPid); ++i) std::this_thread::sleep_for(kPoll);
      ok = restarter.Start(kGatewayService);
    }
    started->store(ok);
    done->store(true);
  });
  // Polls in kPoll steps; Sleep returns true as soon as a stop is requested, which leaves the loop
  // with the worker still running.
  while (!done->load() && !stop.Sleep(kPoll.count())) {
  }
  if (!done->load()) {
    // Leaves the restart to finish on its own while the watchdog ends.
    worker.detach();
    detail = "the watchdog is stopping";
    return false;
  }
  worker.join();
  // A start that failed outright (no program, systemctl refused) gets one
  // look; otherwise the new process has kNewProcessWait to show up.
  const auto deadline = std::chrono::steady_clock::now() + (started->load() ? kNewProcessWait : 0s);
  while (true) {
    const pid_t pid = GatewayPid(control);
    // A pid equal to oldPid means the old process still holds the pid file, which is not a
    // successful restart.
    if (pid > 0 && pid != oldPid) {
      detail = "new process " + std::to_string(pid);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (stop.Sleep(kPoll.count())) {
      detail = "the watchdog is stopping";
      return false;
    }
  }
  detail = started->load() ? "no new process within 60 s" : "the gateway did not start";
  return false;
}

}  // namespace

// Reads /proc/<pid>/status token by token. A line such as "VmRSS: 12345 kB" gives 12345 * 1024
// bytes. Any other key has the rest of its line skipped. A figure not found stays -1.
TMemFigures ReadProcessMemory(pid_t pid) {
  TMemFigures figures;
  if (pid <= 0) return figures;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int64_t kb = 0;
  std::string unit;
  while (in >> key) {
    if (key == "VmRSS:" || key == "VmHWM:") {
      // A key without a number after it ends the scan; figures read so far are kept.
      if (!(in >> kb >> unit)) break;
      (key == "VmRSS:" ? figures.rssBytes : figures.peakBytes) = kb * 1024;
    } else {
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  }
  return figures;
}

TWdActions SystemActions(const std::string& cfgPath, const std::string& binPath, TStopToken& stop) {
  const TServiceControl control(cfgPath, binPath);
  TWdActions actions;
  // The lambdas hold copies of the control, so they outlive this function; `stop` is captured by
  // reference and must outlive the returned actions.
  actions.gatewayPid = [control] { return GatewayPid(control); };
  actions.restartGateway = [control, &stop](pid_t oldPid, std::string& detail) {
    return RestartGateway(control, stop, oldPid, detail);
  };
  actions.memory = ReadProcessMemory;
  actions.sendMail = [&stop](const TWdAccount& account, const TNotice& notice, std::string& why) {
    return TNoticeMailer::Send(account, notice, stop, why);
  };
  actions.gatewayStarted = [control] {
    struct stat st {};
    // The start time is the modification time of the pid file, and the epoch when no live gateway
    // is found or the file cannot be stat'ed.
    if (GatewayPid(control) < 0 || ::stat(control.PidFile(kGatewayService).c_str(), &st) != 0) {
      return std::chrono::system_clock::time_point{};
    }
    return std::chrono::system_clock::from_time_t(st.st_mtime);
  };
  return actions;
}

TWatchdog::TWatchdog(std::string cfgPath, TWdActions actions, TStopToken& stop, TClockFn clock)
    : fCfgPath(std::move(cfgPath)),
      fActions(std::move(actions)),
      fStop(stop),
      fClock(std::move(clock)),
      fConfig(fCfgPath) {
  fFacts.logsPath = fCfgPath + "logs/";
  // Settings errors reported by the config go to the log as errors.
  fConfig.SetErrorCallback([this](const std::string& message) { Line('E', message); });
}

TWatchdog::~TWatchdog() = default;

void TWatchdog::Line(char kind, const std::string& text) {
  // The log follows the gateway's logs folder.
  if (!fLog || fLog->BasePath() != fFacts.logsPath) {
    fLog = std::make_unique<TFileLog>("", fFacts.logsPath, "WD", fClock);
  }
  try {
    if (kind == 'E') {
      fLog->Error(text);
    } else if (kind == 'W') {
      fLog->Warning(text);
    } else {
      fLog->Write(text);
    }
  } catch (const std::exception&) {
    // The log folder cannot be written: nothing better to tell it to.
  }
  // Called even when the log write failed, so OnLine still sees every line.
  if (OnLine) OnLine(kind, text);
}

bool TWatchdog::Reload() {
  const TFileStamp gatewayStamp = ReadFileStamp(fCfgPath + "cv_config.xml");
  // An unknown stamp never matches, so a missing cv_config.xml is read again at every call.
  if (!gatewayStamp.Known() || gatewayStamp != fGatewayStamp) {
    fGatewayStamp = gatewayStamp;
    const std::string previousError = fFacts.error;
    fFacts = ReadGatewayFacts(fCfgPath);
    // A missing file has no stamp and is read at every wake-up: said once.
    if (!fFacts.error.empty() && fFacts.error != previousError) Line('E', fFacts.error);
  }
  // The settings are loaded on every call. The stamp comparison only decides whether the
  // permissions warning is written again.
  const bool loaded = fConfig.Load();
  const TFileStamp stamp = fConfig.Modified();
  if (loaded && stamp != fConfigStamp) {
    fConfigStamp = stamp;
    // Unattended mail needs the passwords in the file; say so when others
    // can read them.
    if (IsReadableByOthers(fConfig.Filename())) {
      Line('W', "'" + fConfig.Filename() +
                    "' holds account passwords and can be read by others: chmod 600 it");
    }
  }
  return loaded;
}

bool TWatchdog::Start() {
  if (!Reload()) {
    Line('E', "Watchdog not started: the settings cannot be read");
    return false;
  }
  Line('I', "Watchdog started on host " + fConfig.Id + ": SMTP check " +
                std::string(fConfig.Smtp.active ? "on" : "off") + " (every " +
                std::to_string(fConfig.CheckIntervalMin) + " min), memory check " +
                (fConfig.Mem.active ? "on (limit " + std::to_string(fConfig.MemMb) + " MB)"
                                    : std::string("off")) +
                ", status notices " + (fConfig.StatsActive ? "on" : "off"));
  Line('I', "watch_snf: Message Sniffer is not part of this system; nothing to check");
  // Every check is first due one period after the start, not at once.
  ScheduleAll(fClock());
  return true;
}

void TWatchdog::LogStop() {
  Line('I', "Watchdog stopped");
}

void TWatchdog::ScheduleAll(TTime from) {
  // SMTP and memory checks share the SMTPCheckMs period. Stats are scheduled only while unset, so
  // the ScheduleAll after a restart leaves the stats time in place.
  const auto period = std::chrono::milliseconds(fConfig.SMTPCheckMs);
  fNextSmtp = from + period;
  fNextMem = from + period;
  if (fNextStats == TTime{}) fNextStats = from + std::chrono::hours(fConfig.StatsIntervalHours);
}

bool TWatchdog::RunOnce() {
  if (!Reload()) return false;
  bool passed = true;
  // The check is called before `&& passed`, so a failure of an earlier check cannot short-circuit
  // it away.
  if (fConfig.Smtp.active) passed = CheckSmtp() && passed;
  if (fConfig.Mem.active && !fStop.Stopped()) passed = CheckMem() && passed;
  // A stop during the checks makes the result false even when every finished check passed.
  return passed && !fStop.Stopped();
}

int64_t TWatchdog::RunDue() {
  // The result is not checked here; the checks run with whatever fConfig holds after the attempt.
  Reload();
  const auto period = std::chrono::milliseconds(fConfig.SMTPCheckMs);
  if (fConfig.Smtp.active && fClock() >= fNextSmtp) {
    // The next due time counts from now, not from the old due time, so a late or long check pushes
    // later ones back instead of bunching them up.
    fNextSmtp = fClock() + period;
    CheckSmtp();
  }
  if (fConfig.Mem.active && !fStop.Stopped() && fClock() >= fNextMem) {
    fNextMem = fClock() + period;
    CheckMem();
  }
  if (fConfig.StatsActive && !fStop.Stopped() && fClock() >= fNextStats) {
    fNextStats = fClock() + std::chrono::hours(fConfig.StatsIntervalHours);
    SendStats();
  }
  // Example: SMTP due in 2000 ms, memory in 2000 ms and stats in hours gives 2000; an overdue
  // check makes the wait negative, clamped to 0.
  TTime next = fClock() + std::chrono::milliseconds(kMaxSleepMs);
  if (fConfig.Smtp.active) next = std::min(next, fNextSmtp);
  if (fConfig.Mem.active) next = std::min(next, fNextMem);
  if (fConfig.StatsActive) next = std::min(next, fNextStats);
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - fClock()).count();
  return std::clamp<int64_t>(wait, 0, kMaxSleepMs);
}

bool TWatchdog::CheckSmtp() {
  ++fChecks;
  const auto start = std::chrono::steady_clock::now();
  std::string failed;
  for (const TWatchedListener& listener : fFacts.listeners) {
    // Each listener gets the full time-out, so a round over n listeners can take up to n times
    // TimeoutSec.
    const TProbeResult result = ProbeListener(listener, fConfig.TimeoutSec * 1000, fStop);
    if (fStop.Stopped()) return false;  // an interrupted check is no failure
    if (!result.answered) {
      failed += "Listener " + listener.Name() + ": " + result.got + "\n";
    }
  }
  // The figures are updated only by rounds that were not interrupted.
  fLastSmtpListeners = fFacts.listeners.size();
  fLastSmtpCheckMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  // Written every round while there is no listener; the round still passes.
  if (fFacts.listeners.empty()) Line('W', "watch_smtp: the gateway has no active listener");
  if (failed.empty()) return true;
  OnFailure(fConfig.Smtp, "watch_smtp", failed);
  return false;
}

bool TWatchdog::CheckMem() {
  ++fChecks;
  const pid_t pid = fActions.gatewayPid();
  if (pid <= 0) {
    Line('W', "watch_mem: the gateway is not running; nothing to measure");
    return true;
  }
  const TMemFigures figures = fActions.memory(pid);
  // An unknown figure (-1) never exceeds the running peak, which starts at 0.
  fPeakBytes = std::max({fPeakBytes, figures.rssBytes, figures.peakBytes});
  // An unknown resident size (-1) counts as within the limit.
  if (figures.rssBytes <= fConfig.MemUsageBytes) return true;
  OnFailure(fConfig.Mem, "watch_mem",
            "Memory in use by process " + std::to_string(pid) + ": " + MbText(figures.rssBytes) +
                ", limit " + std::to_string(fConfig.MemMb) + " MB\n");
  return false;
}

bool TWatchdog::MayRestart(TTime now) {
  while (!fRestarts.empty() && fRestarts.front() <= now - kRestartWindow) fRestarts.pop_front();
  return fRestarts.size() < static_cast<size_t>(kMaxRestartsPerHour);
}

void TWatchdog::OnFailure(const TWdWatch& watch, const char* check, const std::string& what) {
  ++fFailures;
  const TTime when = fClock();
  for (const std::string& line : Split(what, '\n')) {
    if (!line.empty()) Line('E', std::string(check) + " failed: " + line);
  }
  std::string action = "none (restart is off)";
  if (watch.restart && MayRestart(when)) {
    // Recorded before the attempt, so failed restarts also use up the hourly quota.
    fRestarts.push_back(when);
    ++fRestartCount;
    const pid_t oldPid = fActions.gatewayPid();
    Line('I', "Restarting Corvane");
    std::string detail;
    if (fActions.restartGateway(oldPid, detail)) {
      action = "Corvane restarted: " + detail;
      Line('I', action);
    } else {
      action = "Corvane restart failed: " + detail;
      Line('E', action);
    }
    // The restarted gateway gets a full period before it is judged again.
    ScheduleAll(fClock());
  } else if (watch.restart) {
    action = kSuspendedText;
    Line('W', action);
  }
  // No notice is mailed once a stop was requested, though the failure and any restart are still
  // logged.
  if (!watch.notify || fStop.Stopped()) return;
  const std::string body = "Corvane watchdog on host " + fConfig.Id + "\n\nCheck: " + check + "\n" +
                           what + "Time: " + TimeText(when) + "\nAction: " + action + "\n";
  Notify(watch, body);
}

void TWatchdog::Notify(const TWdWatch& watch, const std::string& body) {
  // Warned, and the loop below then sends nothing.
  if (watch.recipients.empty()) Line('W', "No recipient to notify");
  for (const TWdNotify& recipient : watch.recipients) {
    const TWdAccount* account = fConfig.AccountFor(recipient.rcpt);
    if (account == nullptr) {
      Line('E', "Notice to " + recipient.rcpt + " not sent: no account for it in email_accounts");
      continue;
    }
    // Mail does nothing once a stop was requested, so a stop during the loop skips the remaining
    // recipients.
    Mail(*account, recipient.rcpt, recipient.subject, body);
  }
}

void TWatchdog::Mail(const TWdAccount& account, const std::string& to, const std::string& subject,
                     const std::string& body) {
  if (fStop.Stopped()) return;
  const TNotice notice{to, subject, body, fConfig.Id};
  std::string why;
  if (fActions.sendMail(account, notice, why)) {
    Line('I', "Notice sent to " + to + " via " + account.server + ": " + subject);
  } else {
    Line('E', "Notice to " + to + " via " + account.server + " failed: " + why);
  }
}

void TWatchdog::SendStats() {
  const pid_t pid = fActions.gatewayPid();
  // Asked even when no gateway runs (pid -1); ReadProcessMemory then returns unknown figures,
  // shown as "unknown".
  const TMemFigures now = fActions.memory(pid);
  fPeakBytes = std::max({fPeakBytes, now.rssBytes, now.peakBytes});
  const TTime started = fActions.gatewayStarted();
  const std::string body =
      "Corvane watchdog on host " + fConfig.Id + "\n\nStatus at " + TimeText(fClock()) +
      "\nCorvane started: " + (pid > 0 && started != TTime{} ? TimeText(started) : "not running") +
      "\nChecks: " + std::to_string(fChecks) + "\nFailures: " + std::to_string(fFailures) +
      "\nRestarts: " + std::to_string(fRestartCount) + "\nMemory now: " + MbText(now.rssBytes) +
      "\nMemory at peak: " + MbText(fPeakBytes > 0 ? fPeakBytes : -1) + "\n";
  // Each account gets the notice at its own rcpt address.
  for (const TWdAccount& account : fConfig.Accounts) {
    Mail(account, account.rcpt, "Corvane Watchdog status", body);
  }
  // The counters are reset whether or not the mails went out.
  fChecks = fFailures = fRestartCount = 0;
  fPeakBytes = 0;
}

std::string TWatchdog::TimeText(TTime when) const {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z", &tm);
  return text;
}
