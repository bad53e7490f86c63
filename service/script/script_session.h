// What a script run needs from the session it runs for: its variable stores
// and keys, its message, its log line, and the facts some natives read. The
// SMTP session implements it; the script host knows nothing else of it.
//
// Threads: used by the run's thread only, while the session's step runs.
#pragma once

#include <cstdint>
#include <string>

#include "service/filters/apply_to.h"
#include "service/logs/msg_priority.h"

class IDkimVerifier;
class TMsg;
class TVars;

class IScriptSession {
 public:
  virtual ~IScriptSession() = default;

  // $CV_SESSION and $CV_STATS: copied in before the run and back after it.
  virtual TVars& ScriptVars() = 0;
  virtual TVars& ScriptStats() = 0;
  // Before a run: the command keys ("reply", "command", ...; empty with
  // `reset`) and the keys every run gets (sender, recipients, helo, ...).
  virtual void PrepareScriptKeys(bool reset) = 0;
  virtual void WriteRunKeys() = 0;
  // The connection facts, given to the session's first run only: false when
  // they were given already, else written into `keys`.
  virtual bool TakeFirstRunKeys(TVars& keys) = 0;
  // After a run: "tarpit", "reply", "disconnect" and "command".
  virtual void TakeBackScriptKeys() = 0;

  // The message $CV_MSG stands for; may be null.
  virtual TMsg* ScriptMsg() = 0;
  // The session's text id (names files written for it).
  virtual const std::string& TextId() const = 0;
  // A line of the session's log, and the id and tick the PHP log shows.
  virtual void ScriptLog(const std::string& text, TMsgPriority level) = 0;
  virtual int64_t LogId() const = 0;
  virtual int64_t LogTick() const = 0;

  // cv_can_apply: the session as the filters' "apply to" test sees it.
  virtual TApplySession ApplySubject() = 0;
  // cv_send_mail: "host:port" of the session's own server.
  virtual std::string ServerAddress() const = 0;
  // The facts written next to the logs when a script passed a bad address.
  virtual std::string ErrorFacts() const = 0;

  // For the scanners: the client's address, the message's DKIM verifier
  // (null when none runs), and the last Message Sniffer and GBUdb codes.
  virtual std::string ClientAddress() const { return {}; }
  virtual IDkimVerifier* DkimVerifier() { return nullptr; }
  virtual void StoreScanCode(bool gbudb, int code) {
    (void)gbudb;
    (void)code;
  }
};
