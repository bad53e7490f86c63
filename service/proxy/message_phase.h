// The message phase of a session: collecting the DATA stream into the
// message model as it arrives (with the size limit, the scan buffer and the
// DKIM feed), finding its end, and then, in order, the loop check, the
// message script, the history entry, the verdict (refuse, delete, quarantine
// or deliver: upstream in direct mode, to the delivery queue in relay mode)
// and the closing bookkeeping.
//
// Owned by its TProxyTask; used only by the pool thread that runs it.
// Errors: socket failures end the session; a message is never answered
// "250" unless the upstream server accepted it or the queue took it.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "service/delivery/delivery_queue.h"

#include "service/proxy/data_reader.h"
#include "service/proxy/session_texts.h"
#include "service/proxy/smtp_dialogue.h"

class TProxyTask;
class TSession;

class TMessagePhase : public IMessagePhase {
 public:
  TMessagePhase(TProxyTask& task, TSession& session);

  void Begin() override;
  bool OnData(std::string_view chunk, std::string& rest) override;

 private:
  void Collect(std::string_view data);
  void Run();
  void LogMessageFacts();
  void AddHistoryEntry(const std::string& verdict);
  void Act(const std::string& verdict);
  void AnswerAfterReset();
  void DeliverUpstream();
  void DeliverToQueue();
  std::vector<TQueueGroup> GroupByTarget() const;
  void AddReceivedField();
  // DATA, the message and its end: true when the server answered the end
  // (LastReply); otherwise the client has been answered already.
  bool SendMsgToServer();
  void Unconfirmed();
  void SendRset();
  void Close();

  TProxyTask& fTask;
  TSession& fSession;
  TDataReader fReader;
  std::string fData;             // the message bytes of the chunk being read
  bool fHeaderTooLarge = false;  // the message was given up for its header
  pugi::xml_node fEntry;         // the message's "m" element in the history record
  bool fUpstreamLost = false;    // a keep-alive NOOP went unanswered
};
