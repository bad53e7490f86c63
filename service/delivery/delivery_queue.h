// The delivery queue as its callers see it (relay-mode sessions, scripts):
// hand over one message for one or more groups of recipients, each group
// with the server that takes it. Every group is written to the queue folder
// durably before `Send` returns, and either all groups are queued or none is,
// so a client told to retry never gets the groups that did go through twice.
//
// Threads: called from many pool threads at once. Must not throw.
#pragma once

#include <string>
#include <utility>
#include <vector>

class TMsg;

using TSmtpCommands = std::vector<std::pair<std::string, int>>;

struct TQueueGroup {
  // Recipient addresses separated by ",".
  std::string recipients;
  // "host:port", or "undefined" for the recipients' mail exchangers.
  std::string target;
  // SMTP commands with their values: a session's recorded commands (reply
  // codes, never replayed) or a dialogue of expected reply classes.
  TSmtpCommands commands;
};

struct TQueueSubmission {
  std::string sender;
  std::vector<TQueueGroup> groups;
  const TMsg* msg = nullptr;
  // The session's id for this message ("X-CV-SID"), or "".
  std::string sessionId;
  // A final failure may be reported to the sender.
  bool canNotify = false;
  // The message's lines are in their transfer form already (a session's
  // message keeps the dot-stuffing it came with); otherwise lines that begin
  // with "." are stuffed when the queue writes the message.
  bool stuffed = true;
};

enum class TQueueResult {
  Queued,
  NoSpace,  // the queue's file system is full (ENOSPC, EDQUOT)
  Failed,   // any other failure; nothing was queued
};

class IDeliveryQueue {
 public:
  virtual ~IDeliveryQueue() = default;
  virtual TQueueResult Send(const TQueueSubmission& submission) = 0;
};
