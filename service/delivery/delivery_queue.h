// The delivery queue as a relay-mode session sees it: hand over one message
// for a group of recipients and the server that takes them. The queue copies
// what it needs (the message is written to the queue folder durably) before
// `Send` returns; false means nothing was queued and the client must not be
// told the message was accepted.
//
// Threads: called from many pool threads at once. Must not throw.
#pragma once

#include <string>
#include <utility>
#include <vector>

class TMsg;
class TSession;

class IDeliveryQueue {
 public:
  virtual ~IDeliveryQueue() = default;
  // `target` is "host:port" or "undefined" (the recipients' mail exchangers);
  // `commands` the session's recorded SMTP commands with their reply codes.
  virtual bool Send(const std::string& sender, const std::string& recipients, const TMsg& msg,
                    TSession& session, const std::string& target,
                    const std::vector<std::pair<std::string, int>>& commands,
                    const std::string& queueId, bool notifySender) = 0;
};
