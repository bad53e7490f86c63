// Where a finished message and a finished session go: statistics rows, the
// quarantine, and the session history store. Each is implemented by its own
// subsystem and set on the engine; a session without one skips that step
// (the quarantine counts as disabled).
//
// Threads: called from many pool threads at once; implementations lock
// themselves and must not throw.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class TMsg;
class TSessionHistory;

class IStatsRecorder {
 public:
  virtual ~IStatsRecorder() = default;
  // One message row for a local address: the session's type bits (1
  // inbound, 2 outbound, 4 authenticated), its start, the statistics names
  // it hit and the message's raw size.
  virtual void CountMessage(const std::string& address, int type,
                            std::chrono::system_clock::time_point start,
                            const std::vector<std::string>& names, int64_t size) = 0;
  virtual void CountInfection(const std::string& address, int type,
                              std::chrono::system_clock::time_point start,
                              const std::string& virus) = 0;
  // One row per session: its country, statistics names and start.
  virtual void CountSession(const std::string& countryCode, const std::vector<std::string>& names,
                            std::chrono::system_clock::time_point start) = 0;
};

// What the quarantine index keeps of a message.
struct TQuarantineEntry {
  std::string dt;  // the session's start, "yyyy-mm-dd hh:nn:ss"
  std::string sid, qid, from, to;
};

class IQuarantine {
 public:
  virtual ~IQuarantine() = default;
  // Takes the message over and writes its file before returning (the
  // session answers only after that); its index row is written later, off
  // the session's thread. False when the file could not be written: nothing
  // is indexed and the client must try again.
  virtual bool Quarantine(std::unique_ptr<TMsg> msg, const TQuarantineEntry& entry) = 0;
};

class IHistoryStore {
 public:
  virtual ~IHistoryStore() = default;
  // Takes a complete session record over (stored later, off the session's thread).
  virtual void QueueForStore(std::unique_ptr<TSessionHistory> record) = 0;
};
