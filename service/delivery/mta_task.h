// One delivery attempt of one queued message, on a pool thread: find the
// servers (a fixed host, the route of the domain, or its mail exchangers),
// hold the SMTP dialogue with results per recipient, and settle the entry:
// delivered (files deleted), waiting for a retry (data file rewritten with
// the recipients still pending) or failed (files into the failed folder, a
// notice to the sender for the recipients that failed).
//
// Threads: runs on one pool thread; Stop may come from another (it shuts the
// socket down). The entry's fields are written under the queue's fCS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/delivery/failure_notice.h"
#include "service/delivery/mta_data.h"
#include "service/delivery/mta_thread.h"
#include "service/delivery/mx_lookup.h"
#include "service/logs/msg_priority.h"
#include "service/net/socket.h"
#include "service/threads/queue_pool.h"

class TMtaTask final : public TQueueTask {
 public:
  TMtaTask(std::shared_ptr<TMtaThr> queue, std::shared_ptr<TQueueInfo> info, TMtaSettings settings);
  ~TMtaTask() override;

  void Run() override;
  void Stop() override { fSock.Interrupt(); }

 private:
  enum class TState { Open, Delivered, Failed, Deferred };
  struct TRcpt {
    std::string address;
    TState state = TState::Open;
    std::string reply;
  };
  struct TReply {
    int code = 0;  // 0: no reply (see error)
    std::string line;
    std::string error;
  };

  void Log(const std::string& text, TMsgPriority level = mpHigh) const;
  void SetEntry(int32_t status, const std::string& error);
  void FailFiles(const std::string& error, bool dataToo);

  void DeliverBatch(std::vector<TRcpt*>& batch, const TMxResult& servers);
  void Converse(std::vector<TRcpt*>& batch);
  void ReplayStored(std::vector<TRcpt*>& batch);
  bool SendLine(const std::string& line, TReply& reply);
  bool ReadReply(TReply& reply);
  bool SendMessageFile(TReply& reply);
  static void Settle(std::vector<TRcpt*>& batch, TState state, const std::string& reply,
                     bool onlyOpen = true);
  void SettleByReply(std::vector<TRcpt*>& batch, const TReply& reply, bool onlyAccepted);

  void Conclude();
  void Notify(const std::vector<TFailedRecipient>& failed);
  void MoveToFailedFolder(bool dataToo);
  std::string FailedFolder() const;

  std::shared_ptr<TMtaThr> fQueueRef;  // keeps the queue alive while the task exists
  TMtaThr& fQueue;
  std::shared_ptr<TQueueInfo> fInfo;
  TMtaSettings fSettings;
  TTcpSocket fSock;
  int fMid = 0;
  bool fRan = false;
  std::string fMsgPath, fDataPath, fQueueId;
  TMtaData fData;
  std::vector<TRcpt> fRcpts;
  std::vector<TRcpt*> fAccepted;
  bool fIsNotice = false;
  int fAttempt = 1;
  int fTimeoutMs = 60000;
};
