// Release of a quarantined message: the session's dialogue is replayed to its
// mail server, every reply checked against the one recorded in the session,
// and the stored message sent after it, byte for byte. The outcome goes into
// the message's entry of the session's history file ("status" 3 released,
// 2 failed with "last_error") and the task's lines into the delivery log.
//
// Only what the session recorded is sent: the replay needs the recorded reply
// to every command, so a recipient the server refused then is refused again.
// The AUTH exchange (recorded masked) and STARTTLS (answered by the gateway
// itself) are left out; a recorded command holding CR, LF or NUL is never
// sent. Files are found only through checked ids (store_ids.h).
//
// Threads: the task runs on a pool thread; Stop (from the pool) shuts the
// socket down. Any number of releases may run at once; history file changes
// are serialised by UpdateMessageEntry.
// Errors: nothing escapes Run; a history file that does not load goes to the
// system log, every other failure to the delivery log and the history entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pugixml.hpp>

#include "service/logs/log_buf.h"
#include "service/logs/msg_priority.h"
#include "service/net/socket.h"
#include "service/threads/queue_pool.h"

class TCVEngine;
class TFileLog;
class TRouting;

// What a release needs of the engine, copied when the task is made.
struct TReleaseEnv {
  std::string historyPath, quaraPath;  // each ends with "/"
  TRouting* routing = nullptr;
  TFileLog* log = nullptr;     // the delivery log
  TFileLog* sysLog = nullptr;  // the system log
  TMsgPriority logLevel = mpLow;
  bool groupLog = false;  // LogGroupByID: lines collected, written at the end
  int timeoutMs = 60000;  // every reply
  int connectTimeoutMs = 30000;
};

class TMtaQuarantineTask final : public TQueueTask {
 public:
  // Ids must have passed IsSessionId / IsQuarantineId (see StartRelease).
  TMtaQuarantineTask(TReleaseEnv env, std::string sid, std::string qid);
  ~TMtaQuarantineTask() override;

  void Run() override;
  void Stop() override { fSock.Interrupt(); }

  int Mid() const { return fMid; }

 private:
  struct TTarget {
    std::string host, port;
  };

  void Log(const std::string& text, TMsgPriority level);
  // "" when the message went out, else the error.
  std::string Release(const pugi::xml_node session, bool& entryFound);
  TTarget Target(pugi::xml_node info, const std::string& to) const;
  std::string Replay(pugi::xml_node commands);
  // One reply: its last line in `line`; "" or the error.
  std::string ReadReply(std::string& line);
  std::string SendData(const std::string& path, std::string& line);

  TReleaseEnv fEnv;
  std::string fSid, fQid;
  TTcpSocket fSock;
  TLogBuf fBuf;
  int fMid = 0;
};

// Checks the ids and hands a release task to the engine's pool: "" when the
// task went to the pool, else why not ("Invalid id '<id>'" for an id that is
// not a session id, not a quarantine id or not one of that session). Nothing
// is read, connected or written for a refused request.
std::string StartRelease(TCVEngine& engine, const std::string& sid, const std::string& qid);

// The leading decimal digits of `line` as a number; 0 when it has none.
int LeadingNumber(const std::string& line);
