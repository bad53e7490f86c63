#include "service/proxy/message_phase.h"

#include <malloc.h>
#include <cstdio>

#include <ctime>
#include <map>

#include "common/text_util.h"
#include "service/config/cv_config.h"
#include "service/delivery/queue_clock.h"
#include "service/engine/engine.h"
#include "service/msg/codecs.h"
#include "service/msg/mime_part.h"
#include "service/msg/msg_stream.h"
#include "service/net/socket.h"
#include "service/proxy/proxy.h"
#include "service/proxy/proxy_task.h"
#include "service/proxy/session.h"

namespace {

constexpr const char* kQueued = "250 Message queued";
constexpr const char* kLoop = "Loop detected, this message was processed before";
constexpr const char* kNoQueue = "451 4.3.0 Message not queued, please try again later";
constexpr const char* kNoQuarantine = "451 4.3.0 Message not quarantined, please try again later";
constexpr const char* kNoSpace = "452 4.3.1 Insufficient system storage";
constexpr int64_t kTrimAfterBytes = 1024 * 1024;
constexpr const char* kHeaderTooLarge = "552 5.3.4 Message header too large";
constexpr const char* kUnconfirmed = "451 4.4.2 Upstream did not confirm the message";

// A reply that refuses (4xx or 5xx).
bool IsRefusal(const std::string& reply) {
  return !reply.empty() && (reply[0] == '4' || reply[0] == '5');
}

bool ContainsText(const std::string& text, const char* needle) {
  return AsciiLower(text).find(needle) != std::string::npos;
}

// Date and time in the form of RFC 5322 with the local offset.
std::string Rfc822Now() {
  return Rfc5322DateText(std::chrono::system_clock::now());
}

}  // namespace

TMessagePhase::TMessagePhase(TProxyTask& task, TSession& session)
    : fTask(task), fSession(session) {}

// ---------------------------------------------------------------------------
// Collecting

void TMessagePhase::Begin() {
  TSession& s = fSession;
  s.fMsgStream.reset();
  s.Msg = std::make_unique<TMsg>(fTask.IsRelay() ? nullptr : &fTask.ServerSock());
  // The parser keeps the bytes it reads, so an unchanged message leaves as
  // it came.
  s.fMsgStream = std::make_unique<TMsgStream>(*s.Msg, true);
  s.fMsgSizeExceeds = false;
  s.Vars.SetBool("msg_sent", false);
  fReader.Reset();
  s.DKIMCtx.reset();
  TCVEngine* engine = CVEngine();
  if (s.HasDKIM && engine && engine->DkimFactory) {
    s.DKIMCtx = engine->DkimFactory();
    if (!s.DKIMCtx) s.Log("!DKIM: Can't initialize DKIM", mpHigh);
  }
}

bool TMessagePhase::OnData(std::string_view chunk, std::string& rest) {
  fData.clear();
  const size_t end = fReader.Read(chunk, fData);
  Collect(fData);
  if (end == std::string::npos) return false;
  rest.assign(chunk.substr(end));
  if (fSession.DKIMCtx) fSession.DKIMCtx->End();
  Run();
  return true;
}

void TMessagePhase::Collect(std::string_view data) {
  if (data.empty()) return;
  TSession& s = fSession;
  if (!s.fMsgSizeExceeds) {
    s.fMsgStream->Write(data);
    if (s.fMaxMsgSize > 0 && s.Msg->RawSize > s.fMaxMsgSize) s.fMsgSizeExceeds = true;
  }
  s.Msg->AddToScanBuf(data);
  if (s.DKIMCtx) s.DKIMCtx->Feed(data);
}

// ---------------------------------------------------------------------------
// The phase, in order

void TMessagePhase::Run() {
  TSession& s = fSession;
  s.fMsgStream->Finish();
  s.fStatsDone = false;
  ++s.MsgCount;
  if (TCVEngine* engine = CVEngine()) ++engine->EmailsTotal;
  s.Reply.clear();
  fHeaderTooLarge = s.fMsgStream->HeaderTooLarge();
  if (s.fMsgSizeExceeds) {
    s.Log("!The max message size is exceeded", mpHigh);
  } else if (fHeaderTooLarge) {
    s.Log("!The message header is too large", mpHigh);
  } else {
    LogMessageFacts();
    if (fTask.Proxy().Config().LoopDetection && s.Msg->IsSigned()) {
      s.Log(std::string("!") + kLoop, mpHigh);
      fTask.WriteReply(std::string("550 ") + kLoop);
      s.Disconnect = true;
    } else {
      // The keep-alive thread keeps the upstream connection while the script runs.
      fTask.StartKeepAlive();
      s.RunEvent(TScriptEvent::Message);
      fUpstreamLost = !fTask.EndKeepAlive();
      if (!fTask.IsRelay() && !fUpstreamLost) fTask.DiscardUpstreamData();
    }
  }
  std::string verdict = s.Vars.GetStr("msg_action");
  if (verdict.empty() && s.Disconnect) verdict = "delete";
  AddHistoryEntry(verdict);
  Act(verdict);
  Close();
}

void TMessagePhase::LogMessageFacts() {
  const TCVConfig& config = fTask.Proxy().Config();
  if (config.LogMsgSize) fSession.Log("Message size: " + SizeText(fSession.Msg->RawSize), mpHigh);
  if (config.LogMsgSubject) {
    const THeaderField* subject = fSession.Msg->Header.FindField("Subject");
    const std::string text = subject ? subject->UnfoldedValue() : std::string();
    fSession.Log("Subject: " + ControlsToSpaces(DecodeEncodedWords(text)), mpHigh);
  }
}

void TMessagePhase::AddHistoryEntry(const std::string& verdict) {
  TSession& s = fSession;
  if (!s.History) return;
  const std::string from = AsciiLower(s.Sender.AsText());
  const std::string to = AsciiLower(s.Recipients.AsText());
  s.History->Senders += "|" + from;
  s.History->Recipients += "|" + to;
  fEntry = s.History->NMsgs.append_child("m");
  fEntry.append_attribute("action").set_value(verdict.c_str());
  fEntry.append_attribute("size").set_value(static_cast<long long>(s.Msg->RawSize));
  fEntry.append_attribute("exceed").set_value(s.fMsgSizeExceeds ? "1" : "0");
  const THeaderField* subject = s.Msg->Header.FindField("Subject");
  fEntry.append_child("subject").text().set(
      ControlsToSpaces(subject ? subject->UnfoldedValue() : std::string()).c_str());
  pugi::xml_node envelope = fEntry.append_child("envelope");
  envelope.append_child("from").text().set(from.c_str());
  envelope.append_child("to").text().set(to.c_str());
  pugi::xml_node commands = fEntry.append_child("cmd");
  for (const auto& [command, code] : s.Commands) {
    pugi::xml_node c = commands.append_child("c");
    c.text().set(command.c_str());
    c.append_attribute("r").set_value(code);
  }
}

void TMessagePhase::Act(const std::string& verdict) {
  TSession& s = fSession;
  if (fUpstreamLost) {
    // The upstream's replies no longer match our commands: no command may
    // go there, and the client must try again later.
    fUpstreamLost = false;
    if (s.Tarpit) {
      fTask.EndSession();
    } else {
      Unconfirmed();
    }
  } else if (s.fMsgSizeExceeds) {
    SendRset();
    fTask.WriteReply("552 Message size exceeds maximum allowed size (" +
                     std::to_string(s.fMaxMsgSize) + ")");
  } else if (fHeaderTooLarge) {
    SendRset();
    fTask.WriteReply(kHeaderTooLarge);
  } else if (ContainsText(verdict, "quarantine")) {
    TCVEngine* engine = CVEngine();
    if (fTask.Proxy().Config().QuarantineActive && engine && engine->Quarantine) {
      const std::string qid = QueueId(s.SID, s.MsgCount);
      TQuarantineEntry entry;
      char dt[32];
      const std::time_t start = std::chrono::system_clock::to_time_t(s.TimeCreatedDT);
      std::tm local{};
      localtime_r(&start, &local);
      std::strftime(dt, sizeof dt, "%Y-%m-%d %H:%M:%S", &local);
      entry = {dt, s.SID, qid, AsciiLower(s.Sender.AsText()), AsciiLower(s.Recipients.AsText())};
      s.fMsgStream.reset();
      // The file is on disk before the client hears anything.
      if (!engine->Quarantine->Quarantine(std::move(s.Msg), entry)) {
        s.Log("!Error: the message is not quarantined [QID:" + qid + "]", mpLow);
        SendRset();
        fTask.WriteReply(kNoQuarantine);
        return;
      }
      s.Stats.SetBool("QUARANTINED", true);
      s.DoStats();
      s.Log("The message is quarantined [QID:" + qid + "]", mpLow);
      if (fEntry) fEntry.append_attribute("qid").set_value(qid.c_str());
    } else {
      s.Log("The quarantine is disabled, message is deleted", mpLow);
    }
    AnswerAfterReset();
  } else if (verdict == "delete") {
    s.Log("The message is deleted", mpLow);
    if (s.Disconnect || s.Tarpit) {
      if (s.Disconnect && !s.Tarpit && !s.Reply.empty()) fTask.WriteReply(s.Reply);
      fTask.EndSession();
    } else {
      AnswerAfterReset();
    }
  } else if (s.Tarpit) {
    fTask.EndSession();
  } else if (fTask.IsRelay()) {
    DeliverToQueue();
  } else {
    DeliverUpstream();
  }
}

void TMessagePhase::AnswerAfterReset() {
  if (fSession.Tarpit) {
    fTask.EndSession();
    return;
  }
  SendRset();
  fTask.WriteReply(fSession.Reply.empty() ? fTask.LastReply() : fSession.Reply);
}

// The client's answer and the message's fate agree: a script's refusal
// keeps the message from the upstream; a script's acceptance text replaces
// the upstream's only when the upstream accepted; an upstream refusal
// reaches the client as it is.
void TMessagePhase::DeliverUpstream() {
  TSession& s = fSession;
  const std::string scripted = TrimReply(s.Reply);
  if (IsRefusal(scripted)) {
    s.Log("The message is refused by the scripts, it is not sent to the server", mpLow);
    SendRset();
    fTask.WriteReply(scripted);
    return;
  }
  if (!SendMsgToServer()) return;
  const std::string upstream = TrimReply(fTask.LastReply());
  if (scripted.empty() || !StartsText(upstream, "2")) {
    if (!scripted.empty()) {
      s.Log("The scripts' reply is not sent, the server refused the message: " + scripted, mpLow);
    }
    s.Reply = upstream;
  }
  fTask.WriteReply(s.Reply);
}

void TMessagePhase::Close() {
  TSession& s = fSession;
  s.DoStats();
  if (TCVEngine* engine = CVEngine(); engine && engine->SessionFeed) {
    engine->SessionFeed->Add(s.GetAsJS());
  }
  s.RSET();
  CleanupCommands(s.Commands);
  fEntry = {};
  // What a large message took goes back to the system; freed, it would stay
  // in this thread's malloc arena for good.
  if (s.Msg && s.Msg->RawSize >= kTrimAfterBytes) {
    s.fMsgStream.reset();
    s.Msg.reset();
    ::malloc_trim(0);
  }
}

// ---------------------------------------------------------------------------
// Relay mode

void TMessagePhase::AddReceivedField() {
  const TCVConfig& config = fTask.Proxy().Config();
  // The protocol as RFC 3848 names it: ESMTP, S for TLS, A for a login.
  std::string with = fSession.UsedEhlo ? "ESMTP" : "SMTP";
  if (fSession.UsedEhlo && !fSession.Tls.empty()) with += "S";
  if (fSession.UsedEhlo && fSession.IsAuthenticated) with += "A";
  const std::string value = "from " + fSession.Helo + " by " + config.LocalDomain + " with " +
                            with + "\r\n\t(Corvane v" + config.CVVersion + "); " + Rfc822Now();
  // A trace field goes on top (RFC 5321 4.4); the rest of the message goes
  // out as received.
  fSession.Msg->Header.InsertField("Received", value, 0);
}

// The recipients grouped by the server that takes them, in the order of the
// targets: the route of the recipient's domain ("[Default]" for an address
// without one), else the mail exchangers on an open listener, else the
// listener's server.
std::vector<TQueueGroup> TMessagePhase::GroupByTarget() const {
  const TSession& s = fSession;
  TCVEngine* engine = CVEngine();
  const std::string fallback =
      fTask.IsOpen() ? std::string("undefined") : s.ServerHost + ":" + std::to_string(s.ServerPort);
  std::map<std::string, std::vector<std::string>> byTarget;
  for (const TEmailAddr& recipient : s.Recipients) {
    std::string target;
    if (engine && engine->Routing) {
      target = engine->Routing->FindServer(recipient.Domain().empty() ? std::string("[Default]")
                                                                      : recipient.Domain());
    }
    byTarget[target.empty() ? fallback : target].push_back(recipient.AsText());
  }
  std::vector<TQueueGroup> groups;
  if (byTarget.size() == 1) {
    const auto& [target, recipients] = *byTarget.begin();
    if (fTask.IsOpen()) {
      for (const std::string& recipient : recipients)
        groups.push_back({recipient, target, s.Commands});
    } else {
      groups.push_back({s.Recipients.AsText(), target, s.Commands});
    }
    return groups;
  }
  for (const auto& [target, recipients] : byTarget) {
    // The group's own RCPT lines in place of the session's; RCPT lines past
    // the group's count are left out.
    TSmtpCommands commands;
    size_t next = 0;
    for (const auto& [command, code] : s.Commands) {
      if (!StartsText(command, "RCPT")) {
        commands.emplace_back(command, code);
      } else if (next < recipients.size()) {
        commands.emplace_back("RCPT TO: <" + recipients[next++] + ">", code);
      }
    }
    std::string joined;
    for (const std::string& recipient : recipients)
      joined += (joined.empty() ? "" : ",") + recipient;
    groups.push_back({joined, target, std::move(commands)});
  }
  return groups;
}

void TMessagePhase::DeliverToQueue() {
  TSession& s = fSession;
  TCVEngine* engine = CVEngine();
  if (!engine || !engine->Delivery) {
    s.Log("!Error: no delivery queue, the message is not accepted", mpLow);
    fTask.WriteReply(kNoQueue);
    return;
  }
  AddReceivedField();
  TQueueSubmission submission;
  submission.sender = s.Sender.AsText();
  submission.groups = GroupByTarget();
  submission.msg = s.Msg.get();
  submission.sessionId = QueueId(s.SID, s.MsgCount);
  submission.canNotify = true;
  const TQueueResult result = engine->Delivery->Send(submission);
  fTask.TouchLastData();
  if (result != TQueueResult::Queued) {
    s.Log("!Error: the delivery queue did not take the message", mpLow);
    fTask.WriteReply(result == TQueueResult::NoSpace ? kNoSpace : kNoQueue);
    return;
  }
  fTask.WriteReply(kQueued);
  s.Vars.SetBool("msg_sent", true);
}

// ---------------------------------------------------------------------------
// Upstream

bool TMessagePhase::SendMsgToServer() {
  TSession& s = fSession;
  // The server heard nothing from us while the message came in; one with an
  // idle time-out may have closed the connection meanwhile.
  if (fTask.UpstreamClosed()) {
    s.Log("The server closed the connection while the message came in, connecting again", mpLow);
    if (!fTask.RestoreUpstream()) {
      Unconfirmed();
      return false;
    }
  }
  const bool dataSent = fTask.SendCommandLf("DATA");
  if (dataSent && !fTask.ReadReply({354}) && !fTask.LastReply().empty()) {
    s.Log("Unexpected reply: " + fTask.LastReply(), mpHigh);
    // The client hears the server's own answer, and the server's
    // transaction is closed so that the next one starts clean.
    fTask.WriteReply(fTask.LastReply());
    fTask.SendCommandGetReply("RSET", {250});
    fTask.TouchLastData();
    return false;
  }
  bool confirmed = false;
  if (dataSent && !fTask.LastReply().empty()) {
    s.Log("Mail server accepted data transfer", mpLow);
    // The end-of-data line rides with the message's last block.
    confirmed = s.Msg->Send(fTask.ServerSock(), ".\r\n") && fTask.ReadReply();
  }
  fTask.TouchLastData();
  if (!confirmed) {
    Unconfirmed();
    return false;
  }
  s.Vars.SetBool("msg_sent", StartsText(fTask.LastReply(), "2"));
  return true;
}

// No complete answer to the message from the server, or the connection
// broke: the client must not take the message for delivered, nor for
// refused; a retry later is what it needs.
void TMessagePhase::Unconfirmed() {
  fSession.Log("!Error: the server did not confirm the message", mpLow);
  if (!fTask.IsStopped()) fTask.WriteReply(kUnconfirmed);
  fTask.EndSession();
}

void TMessagePhase::SendRset() {
  if (!fTask.IsRelay()) fTask.SendCommandGetReply("RSET", {250});
  fTask.SetLastReply(kQueued);
}
