// The outbound queue: messages the gateway delivers itself (relay-mode mail,
// script mail, delivery-failure notices) are written to the queue folder as
// a message file and a data file; the delivery thread lists them, starts a
// pooled delivery task (TMtaTask) for each due one, retries temporary
// failures with growing pauses within a retry window, and moves final
// failures into the failed folder, telling the sender when allowed.
//
// Durability: `Send` writes every group's two files under temporary names,
// fsyncs them, renames all of them into place under the folder lock and
// fsyncs the folder before it reports success; on any failure nothing stays.
// A listed message is hidden (leading "."); the end step un-hides them, and
// the start step, before the first scan, un-hides what a killed process left
// hidden and removes temporary files and data files without a message.
//
// Threads: `Send` runs on any thread; the pass on the delivery thread;
// tasks on pool threads; the administration server reads the snapshot and
// sets the request lists. fCS guards the list, its entries, the request
// lists and the snapshot; fCSDir the folder (scan, rename, end step); fCSId
// the id generator. They are never held together. An entry lives as long as
// the list or a task holds it.
// Errors: nothing escapes a pass or a task; problems go to the delivery log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "service/delivery/delivery_queue.h"
#include "service/delivery/mta_data.h"
#include "service/msg/msg_id.h"
#include "service/threads/simple_thread.h"

class TCVConfig;
class TCVEngine;
class TFileLog;
class TQueuePool;
class TRouting;

extern std::atomic<int32_t> RunningMtaTasks;  // delivery tasks in existence
extern std::atomic<int32_t> MtaLogCounter;    // numbers delivery tasks in the delivery log

enum TQueueStatus : int32_t {
  qsPending = 0,
  qsSent = 1,
  qsDelivery = 2,
  qsError = 3,
  qsFailed = 4
};

struct TQueueInfo {
  int32_t status = qsPending;
  std::string filename;  // the (hidden) message file
  std::string queueId;
  std::string error, subject, sender, rcpt;
  int32_t cnt = 0;
  int64_t size = 0;
  int32_t id = 0;
  int32_t attempt = 0;
  std::chrono::system_clock::time_point next_at{};  // epoch: at once
};

struct TQueueSnapshotRec {
  std::string status, subject, from, to, at;
  int32_t att = 0;
  std::string error;
  int32_t id = 0;
  std::string size;
};

// What a pass reads from the "mta" element of the main configuration.
struct TMtaSettings {
  int maxThreads = 10;
  int keepMin = 7200;   // retry window after the first attempt, minutes
  int intervalMin = 1;  // first pause, minutes; doubles up to kMaxPauseMin
  bool notifySender = false;
  uint16_t mxPort = 25;
  std::string failureServer;  // "host:port" or ""
};

// Parts of the engine the queue uses; tests may build their own.
struct TMtaEnv {
  TCVConfig* config = nullptr;
  TRouting* routing = nullptr;
  TQueuePool* pool = nullptr;
  TFileLog* log = nullptr;
  TClockFn clock = SystemClock();
};

class TMtaThr : public TSimpleThr,
                public IDeliveryQueue,
                public std::enable_shared_from_this<TMtaThr> {
 public:
  static constexpr int kMaxPauseMin = 60;
  static constexpr int kFinishedPasses = 4;

  explicit TMtaThr(TMtaEnv env);
  ~TMtaThr() override;

  TQueueResult Send(const TQueueSubmission& submission) override;
  // The administration server's requests, acted on by the next pass.
  void RequestDelete(const std::vector<int32_t>& ids);
  void RequestSendNow(const std::vector<int32_t>& ids);
  std::vector<TQueueSnapshotRec> GetQueueSnapshot() const;
  // Counts of the list by status, for tests and the status page.
  size_t ListSize() const;

  const TMtaEnv& Env() const { return fEnv; }
  TMtaSettings Settings() const;
  std::string QueuePath() const;
  void Log(const std::string& text) const;

  // Called by a task: its entry's new state (under fCS), then its end.
  void TaskFinished();
  std::mutex& EntryLock() const { return fCS; }

  // Pause before the attempt after `failures` failed ones.
  static std::chrono::minutes Pause(int intervalMin, int failures);

  // Writes a queue entry from a prepared message text (transfer form);
  // `build` receives the queue id. Used for notices.
  TQueueResult QueueBuilt(const std::string& sender, const TQueueGroup& group,
                          const std::string& subject,
                          const std::function<std::string(const std::string& id)>& build);

 protected:
  void DoStart() override;
  void DoWork() override;
  void DoEnd() override;

 private:
  struct TPrepared {
    std::string id;
    std::string dataText, messageText;
  };

  std::string NewQueueId();
  TQueueResult WriteGroups(std::vector<TPrepared>& prepared);
  void Recover();
  void ReadSettings();
  void CountDown();
  void Scan();
  void StartDue();
  void MakeQueueSnapshot();
  void DeleteFiles(const TQueueInfo& entry) const;

  TMtaEnv fEnv;
  mutable std::mutex fCS, fCSId, fCSDir;
  std::condition_variable fTasksDone;
  int fRunning = 0;        // tasks of this queue not yet ended (under fCS)
  TMtaSettings fSettings;  // under fCS
  std::list<std::shared_ptr<TQueueInfo>> fQueue;
  std::vector<int32_t> fDelList, fSendList;
  std::vector<TQueueSnapshotRec> fInfo;
  TMsgIds fIds;
  std::atomic<bool> fScanNeeded{true};
  int32_t fNextEntryId = 0;
};

// The engine's delivery thread, started. It must be owned by a shared_ptr.
std::shared_ptr<TMtaThr> StartMtaThread(TCVEngine& engine);
