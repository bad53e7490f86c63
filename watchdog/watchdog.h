// The watchdog: checks the gateway from outside on its own schedule, restarts
// it and sends notices, as "wd_config.xml" says.
//
// Checks, each on its own period:
//  - "watch_smtp": every active listener of "cv_config.xml" must send a
//    complete reply line within "timeout_sec";
//  - "watch_mem": the resident memory of the gateway's process must stay at
//    or below "mem_mb";
//  - "notify_stats": a status notice to every account every "interval-hours".
// A failed check restarts the gateway ("restart") and sends a notice to each
// of its "notify" recipients ("notify"). At most kMaxRestartsPerHour restarts
// happen in any hour; after that failures only send notices. After a restart
// every check waits a full period again.
//
// The settings file is re-read when it changed on disk, at each wake-up.
// Time comes from an injectable clock; the restart, the mail and the view of
// the gateway's process are injectable actions, so the policy can be shown
// without waiting hours or restarting anything.
//
// Threads: one thread drives the object; `TStopToken::Stop` from another
// thread ends a check, notice or restart in progress within a moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/wd_config.h"
#include "service/logs/file_log.h"
#include "watchdog/gateway_facts.h"
#include "watchdog/notice_mailer.h"
#include "watchdog/stop_token.h"

struct TMemFigures {
  int64_t rssBytes = -1;   // VmRSS; -1 when unknown
  int64_t peakBytes = -1;  // VmHWM
};

// What the watchdog does to and learns about the world outside.
struct TWdActions {
  // The gateway's live process (-1 when none).
  std::function<pid_t()> gatewayPid;
  // Restarts the gateway; true when a new live process other than `oldPid`
  // took over. `detail` gets the new process or the reason.
  std::function<bool(pid_t oldPid, std::string& detail)> restartGateway;
  std::function<TMemFigures(pid_t)> memory;
  std::function<bool(const TWdAccount&, const TNotice&, std::string& why)> sendMail;
  // When the gateway's current process started (epoch when unknown).
  std::function<std::chrono::system_clock::time_point()> gatewayStarted;
};

// The real actions: the service control for `CV4SRV` in `cfgPath` with the
// programs in `binPath`, /proc for memory, the notice mailer.
TWdActions SystemActions(const std::string& cfgPath, const std::string& binPath, TStopToken& stop);

// VmRSS and VmHWM of `pid` from /proc.
TMemFigures ReadProcessMemory(pid_t pid);

class TWatchdog {
 public:
  static constexpr int kMaxRestartsPerHour = 3;
  static constexpr const char* kSuspendedText =
      "Corvane keeps failing; restarts suspended for this hour";

  TWatchdog(std::string cfgPath, TWdActions actions, TStopToken& stop,
            TClockFn clock = SystemClock());
  ~TWatchdog();

  // Reads the settings, writes the start lines and schedules every check one
  // period from now. False when the settings cannot be read.
  bool Start();
  // Every active check now, with its actions; true when all passed.
  bool RunOnce();
  // Runs the checks that are due; returns the time until the next one is due
  // (at most kMaxSleepMs, so a changed settings file is seen soon).
  int64_t RunDue();
  void LogStop();

  // Also called with every line written to the log ('I', 'W' or 'E'), so
  // `--once` can show them.
  std::function<void(char kind, const std::string& text)> OnLine;

  static constexpr int64_t kMaxSleepMs = 5000;

  // How long the last SMTP check round took, for the figures of `--once`.
  int64_t LastSmtpCheckMs() const { return fLastSmtpCheckMs; }
  size_t LastSmtpListeners() const { return fLastSmtpListeners; }

 private:
  using TTime = std::chrono::system_clock::time_point;

  bool Reload();
  bool CheckSmtp();
  bool CheckMem();
  void SendStats();
  void OnFailure(const TWdWatch& watch, const char* check, const std::string& what);
  bool MayRestart(TTime now);
  void Notify(const TWdWatch& watch, const std::string& body);
  void Mail(const TWdAccount& account, const std::string& to, const std::string& subject,
            const std::string& body);
  void ScheduleAll(TTime from);
  std::string TimeText(TTime when) const;
  void Line(char kind, const std::string& text);

  const std::string fCfgPath;
  TWdActions fActions;
  TStopToken& fStop;
  TClockFn fClock;
  TWdConfig fConfig;
  TGatewayFacts fFacts;
  std::unique_ptr<TFileLog> fLog;
  TFileStamp fGatewayStamp, fConfigStamp;

  TTime fNextSmtp{}, fNextMem{}, fNextStats{};
  std::deque<TTime> fRestarts;  // within the last hour

  // Since the last status notice.
  int64_t fChecks = 0, fFailures = 0, fRestartCount = 0;
  int64_t fPeakBytes = 0;

  int64_t fLastSmtpCheckMs = 0;
  size_t fLastSmtpListeners = 0;
};
