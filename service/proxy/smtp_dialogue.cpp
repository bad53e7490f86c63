#include "service/proxy/smtp_dialogue.h"

#include <mutex>
#include <thread>

#include "common/config_store.h"
#include "common/password_cipher.h"
#include "common/rw_lock.h"
#include "common/text_util.h"
#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "service/net/tls.h"
#include "service/proxy/proxy.h"
#include "service/proxy/proxy_task.h"
#include "service/proxy/relay_auth.h"
#include "service/proxy/relay_recipient.h"
#include "service/proxy/session.h"
#include "service/proxy/session_texts.h"

namespace {

constexpr const char* kInvalidCommand = "554 Invalid command";
constexpr const char* kLineTooLong = "500 Line too long";
constexpr const char* kUnknownCommand = "500 Unknown or unimplemented command";
constexpr const char* kNoSender = "503 Bad sequence of commands";
constexpr const char* kNoRecipients = "554 No valid recipients";
constexpr const char* kDefault354 = "354 Ready";
constexpr const char* kMasked = "****";
constexpr const char* kNotImplemented = "502 5.5.1 Command not implemented";
constexpr const char* kBinaryMime = "555 5.5.4 BODY=BINARYMIME is not supported";
constexpr const char* kTooManyRecipients = "452 4.5.3 Too many recipients";
constexpr const char* kTooManyErrors = "421 4.7.0 Too many errors";
constexpr const char* kTooManyAuthFailures = "421 4.7.0 Too many authentication failures";
// A session ends after this many error replies (4xx or 5xx) to its commands,
// and after this many failed authentications; each failure costs a pause.
constexpr int kMaxErrors = 20;
constexpr int kMaxAuthFailures = 3;
constexpr auto kAuthFailurePause = std::chrono::seconds(1);
constexpr const char* kTlsReady = "220 2.0.0 Ready to start TLS";
constexpr const char* kTlsNotAvailable = "454 4.7.0 TLS not available";
constexpr const char* kTlsActive = "503 5.5.1 TLS already active";
constexpr const char* kTlsSyntax = "501 5.5.4 Syntax: STARTTLS";
constexpr const char* kTlsAfterAuth = "503 5.5.1 STARTTLS not possible after AUTH";
constexpr const char* kGreetFirst = "503 5.5.1 Send EHLO first";
constexpr const char* kAuthNeedsTls =
    "538 5.7.11 Encryption required for requested authentication mechanism";

// Keywords of the upstream a direct listener never shows: XCLIENT and
// XFORWARD would let a client set the address, name or login an upstream
// that trusts the gateway records; CHUNKING and BINARYMIME need the gateway
// to take part in BDAT framing, which it does not; STARTTLS is the
// gateway's own (see StartTls), never the upstream's.
bool AlwaysHiddenOnDirect(std::string_view keyword) {
  for (const char* hidden : {"XCLIENT", "XFORWARD", "STARTTLS", "CHUNKING", "BINARYMIME"}) {
    if (SameText(keyword, hidden)) return true;
  }
  return false;
}

// The EHLO keyword that announces a command: BDAT belongs to CHUNKING, the
// others are named as their keyword.
std::string KeywordOfCommand(const std::string& name) {
  return SameText(name, "BDAT") ? std::string("CHUNKING") : name;
}

bool AsksForBinaryMime(const std::string& params) {
  for (const std::string& word : Split(params, ' ')) {
    if (SameText(Trim(word), "BODY=BINARYMIME")) return true;
  }
  return false;
}

std::mutex captured354Lock;
std::string captured354;

bool Starts(const std::string& text, const char* prefix) {
  return StartsText(text, prefix);
}

bool ContainsText(const std::string& text, const std::string& needle) {
  return AsciiLower(text).find(AsciiLower(needle)) != std::string::npos;
}

std::string AfterColon(const std::string& command) {
  const size_t colon = command.find(':');
  return colon == std::string::npos ? std::string() : std::string(Trim(command.substr(colon + 1)));
}

// "MAIL  FROM:" or "RCPT\tTO :" (blanks other than one space between the
// words, or before the colon) as "MAIL FROM:"/"RCPT TO:": upstreams take
// them, so everything that looks at the command must see the usual form.
// Commands already in that form are kept byte for byte.
std::string RegularEnvelopeCommand(const std::string& command) {
  for (const auto& [verb, word] :
       {std::pair<const char*, const char*>{"MAIL", "FROM"}, {"RCPT", "TO"}}) {
    const size_t verbLen = std::char_traits<char>::length(verb);
    if (!StartsText(command, verb)) continue;
    size_t i = verbLen;
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    if (i == verbLen || !StartsText(std::string_view(command).substr(i), word)) return command;
    const size_t wordEnd = i + std::char_traits<char>::length(word);
    size_t colon = wordEnd;
    while (colon < command.size() && (command[colon] == ' ' || command[colon] == '\t')) ++colon;
    if (colon >= command.size() || command[colon] != ':') return command;
    if (i == verbLen + 1 && command[verbLen] == ' ' && colon == wordEnd) return command;
    return std::string(verb) + " " + word + command.substr(colon);
  }
  return command;
}

bool AnnouncesPipelining(const std::string& reply) {
  for (const std::string& line : Split(reply, '\n')) {
    const std::string_view text = TrimRightControls(line);
    if (text.size() >= 4 && SameText(Trim(text.substr(4)), "PIPELINING")) return true;
  }
  return false;
}

std::string ListReasonSuffix(const std::string& reason) {
  return reason.empty() ? std::string() : ", reason: " + reason;
}

}  // namespace

TDialogue::TDialogue(TProxyTask& task, TSession& session) : fTask(task), fSession(session) {
  // Direct mode: the server's greeting is the first reply awaited.
  fAwaitingReply = !fTask.IsRelay();
  fAwaitingSince = std::chrono::steady_clock::now();
}

void TDialogue::UpstreamConnected() {
  fAwaitingSince = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> TDialogue::ReplyAwaitedSince() const {
  // A greeting held back by the greeting delay has come already.
  if (!fAwaitingReply || fWaitingDelay) return std::nullopt;
  return fAwaitingSince;
}

TDialogue::~TDialogue() = default;

const TCVConfig& TDialogue::Config() const {
  return fTask.Proxy().Config();
}

bool TDialogue::Ended() const {
  return fSession.Disconnect || fSession.Tarpit || fTask.IsStopped();
}

std::string TDialogue::Captured354() {
  std::lock_guard<std::mutex> guard(captured354Lock);
  return captured354;
}

void TDialogue::Capture354(const std::string& reply) {
  std::lock_guard<std::mutex> guard(captured354Lock);
  if (captured354.empty()) captured354 = std::string(TrimRightControls(reply));
}

// ---------------------------------------------------------------------------
// Connection checks and greeting

bool TDialogue::ConnectionChecks() {
  const TCVConfig& config = Config();
  TCVEngine* engine = CVEngine();
  if (engine && engine->Lists) {
    if (const auto match = engine->Lists->FindIp(fSession.ClientIP)) {
      const std::string suffix = ListReasonSuffix(match->reason);
      if (match->good) {
        fSession.Log("The sender IP found in GOOD list" + suffix, mpLow);
        fSession.IPIsGood = true;
      } else {
        fSession.Log("The sender IP found in BAD list" + suffix, mpLow);
        fSession.IPIsBad = true;
        if (config.BlacklistActive) {
          if (!config.BlacklistReply.empty()) fTask.WriteReply(config.BlacklistReply);
          fTask.EndSession();
          return false;
        }
      }
    }
  }
  fSession.RunEvent(TScriptEvent::Connect);
  if (fSession.Tarpit) {
    fTask.EndSession();
    return false;
  }
  if (fSession.Disconnect) {
    if (!fSession.Reply.empty()) fTask.WriteReply(fSession.Reply);
    fTask.EndSession();
    return false;
  }
  fSession.IsConnectPassed = true;
  if (config.GDActive) {
    if (fSession.IPIsLocal) {
      fSession.Log("Client IP is local, greeting delay is disabled", mpLow);
    } else if (fSession.IPIsGood) {
      fSession.Log("Client IP in GOOD list, greeting delay is disabled", mpLow);
    } else {
      fWaitingDelay = true;
    }
  }
  int64_t maxMb = 0;
  {
    TCVConfig& cfg = fTask.Proxy().Config();
    TReadGuard guard(cfg.Lock());
    maxMb = ParseInt32(cfg.NSecurityMsg.attribute("max_size_mb").value()).value_or(0);
  }
  fSession.fMaxMsgSize = maxMb > 0 ? maxMb * 1048576 : 0;
  return true;
}

void TDialogue::StartLocalGreeting() {
  const std::string greeting = "220 " + Config().LocalDomain + " ESMTP\r\n";
  if (fWaitingDelay) {
    fGreeting = greeting;
    return;
  }
  OnServerData(greeting);
}

int64_t TDialogue::GreetingDelayLeftMs() const {
  if (!fWaitingDelay) return -1;
  const int wait = Config().GDWait;
  if (wait < 0) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - fTask.StartedTick())
                           .count();
  return elapsed >= wait ? 0 : wait - elapsed;
}

void TDialogue::TestGreetingDelay() {
  if (GreetingDelayLeftMs() != 0) return;
  fWaitingDelay = false;
  std::string held;
  held.swap(fGreeting);
  if (!held.empty()) OnServerData(held);
}

// ---------------------------------------------------------------------------
// Client side

void TDialogue::OnClientData(std::string_view chunk) {
  if (fWaitingDelay) {
    fSession.Log("!Greeting Delay forces disconnect", mpLow);
    fSession.Reply = Config().GDReply;
    ProcessReply();
    fTask.WriteReply(fSession.Reply);
    fTask.EndSession();
    return;
  }
  if (fDataMode) {
    if (FeedMessage(chunk)) ProcessPendingLines();
  } else {
    fRequest.Add(chunk);
    ProcessPendingLines();
  }
  // A line the client is still sending: a client that sends a byte now and
  // then never goes idle, so its line has a deadline of its own.
  if (fDataMode || !fRequest.HasPartialLine()) {
    fPartialSince.reset();
  } else if (!fPartialSince) {
    fPartialSince = std::chrono::steady_clock::now();
  }
}

std::optional<std::chrono::steady_clock::time_point> TDialogue::PartialCommandSince() const {
  return fPartialSince;
}

std::optional<std::chrono::steady_clock::time_point> TDialogue::DataSince() const {
  if (!fDataMode) return std::nullopt;
  return fDataSince;
}

bool TDialogue::FeedMessage(std::string_view chunk) {
  std::string rest;
  if (!fMessage || !fMessage->OnData(chunk, rest)) return false;
  LeaveDataMode();
  fRequest.Add(rest);
  // What followed the end of the message was sent before its reply.
  fPendingAtReply = fRequest.Pending();
  return true;
}

void TDialogue::ProcessPendingLines() {
  for (;;) {
    // A stopping service takes no further command; the task answers 421.
    while (!Ended() && !fAwaitingReply && !fDataMode && !fTask.Proxy().Draining()) {
      const size_t pendingBefore = fRequest.Pending();
      const TRequest::TTake take = fRequest.TakeLine();
      if (take == TRequest::TTake::None) return;
      // Bytes the client had sent before our latest reply went out are
      // sent early; this line was, when any of its bytes were.
      const size_t lineBytes = pendingBefore - fRequest.Pending();
      fEarlyLine = fPendingAtReply > 0;
      fPendingAtReply -= std::min(fPendingAtReply, lineBytes);
      if (take == TRequest::TTake::TooLong) {
        fSession.Log("!Error: command line too long", mpLow);
        fTask.WriteReply(kLineTooLong);
        fTask.EndSession();
        return;
      }
      HandleLine();
    }
    // Bytes pipelined behind an accepted DATA belong to the message, and
    // what follows its end are commands again.
    if (!fDataMode || fRequest.Empty() || Ended()) return;
    if (!FeedMessage(fRequest.TakeRest())) return;
  }
}

void TDialogue::HandleLine() {
  if (!fRequest.Valid()) {
    Send(kInvalidCommand);
    return;
  }
  fSession.SetCommand(RegularEnvelopeCommand(fRequest.Command()));
  fSession.Disconnect = false;
  fForwarded = false;
  // The command event starts without a reply: whatever reply it leaves
  // answers the command, also one equal to the previous reply.
  fSession.Reply.clear();
  fSession.Vars.SetBool("early_command", fEarlyLine);
  fSession.Vars.SetBool("pipelining", fPipelining);
  fSession.RunEvent(TScriptEvent::Command);
  fSafeCommand = SafeCommandText();
  if (Config().LogCommands) fSession.Log(fSafeCommand, mpHigh, "-->");
  if (fSession.Tarpit) {
    fTask.EndSession();
    return;
  }
  if (fSession.Disconnect) {
    if (!fSession.Reply.empty()) fTask.WriteReply(fSession.Reply);
    fTask.EndSession();
    return;
  }
  if (!fSession.Reply.empty()) {
    // The script answered the command itself: its reply instead of ours or
    // the server's, and the command goes nowhere.
    ProcessReply();
    Send();
    return;
  }
  const bool authLine = fUpstreamAuth || fSession.fWaitingUser || fSession.fWaitingPass;
  if (!authLine && SameText(fSession.CommandName, "STARTTLS")) {
    StartTls();
    return;
  }
  if (!authLine && RefusedBeforeHelo()) return;
  if (fTask.IsRelay()) {
    RelayCommand();
  } else {
    DirectCommand();
  }
}

bool TDialogue::RefusedBeforeHelo() {
  if (!fNeedHelo) return false;
  const std::string& name = fSession.CommandName;
  if (SameText(name, "EHLO") || SameText(name, "HELO")) {
    fNeedHelo = false;
    return false;
  }
  if (SameText(name, "NOOP") || SameText(name, "RSET") || SameText(name, "QUIT")) return false;
  ReplyAndWrite(kGreetFirst);
  return true;
}

void TDialogue::StartTls() {
  const auto answer = [this](const char* reply) { ReplyAndWrite(reply); };
  if (!fSession.CommandParams.empty()) return answer(kTlsSyntax);
  if (fTask.ClientSock().IsTls()) return answer(kTlsActive);
  if (!fTask.StartTlsEnabled() || Config().IsBadExtension("STARTTLS")) {
    fSession.Log("!Command of a hidden extension refused: STARTTLS", mpLow);
    return answer(kNotImplemented);
  }
  // The upstream's authentication cannot be taken back on the same
  // connection, so a client that logged in there stays in clear.
  if (!fTask.IsRelay() && fSession.IsAuthenticated) return answer(kTlsAfterAuth);
  std::string error;
  const std::shared_ptr<TTlsContext> context = fTask.StartTlsContext(&error);
  if (!context) {
    fSession.Log("!STARTTLS refused: " + error, mpLow);
    return answer(kTlsNotAvailable);
  }
  ReplyAndWrite(kTlsReady);
  if (Ended() || !Starts(fSession.Reply, "220")) return;  // a script answered otherwise
  // Commands pipelined behind STARTTLS came in clear: they are dropped, never
  // run over the secured connection (the socket drops its own buffer too).
  if (!fRequest.Empty()) {
    fSession.Log("!Dropped " + std::to_string(fRequest.Pending()) +
                     " byte(s) the client sent in clear after STARTTLS",
                 mpLow);
  }
  fRequest.Clear();
  if (!fTask.UpgradeClient(*context)) {
    fTask.EndSession();
    return;
  }
  ForgetBeforeTls();
}

void TDialogue::ForgetBeforeTls() {
  const bool transactionOpen = fSession.IsSenderOk || !fAcceptedMail.empty();
  fSession.ForgetBeforeTls();
  fAuthUser.clear();
  fAcceptedMail.clear();
  fAcceptedRcpts.clear();
  fNeedHelo = true;
  if (fTask.IsRelay() || !transactionOpen) return;
  // The upstream must forget the transaction begun in clear as well.
  if (!UpstreamAccepts("RSET")) {
    fSession.Log("!Error: the server did not reset its envelope: " + fTask.LastReply(), mpLow);
    fTask.EndSession();
  }
}

std::string TDialogue::SafeCommandText() const {
  // AUTH exchanges carry credentials: never write them to a log.
  if (fSession.fWaitingUser || fSession.fWaitingPass || fUpstreamAuth) return kMasked;
  if (SameText(fSession.CommandName, "AUTH")) {
    const size_t space = fSession.CommandParams.find(' ');
    if (space != std::string::npos) {
      return "AUTH " + fSession.CommandParams.substr(0, space) + " " + kMasked;
    }
  }
  return fSession.Command;
}

// ---------------------------------------------------------------------------
// Direct mode

bool TDialogue::IsHiddenKeyword(std::string_view keyword) const {
  if (Config().IsBadExtension(std::string(keyword))) return true;
  return !fTask.IsRelay() && AlwaysHiddenOnDirect(keyword);
}

// A command whose keyword the client was not shown goes nowhere: an
// upstream would otherwise act on what the gateway hid or cannot relay.
bool TDialogue::RefuseHiddenCommand() {
  if (fUpstreamAuth) return false;  // the line answers the server's AUTH challenge
  if (IsHiddenKeyword(KeywordOfCommand(fSession.CommandName))) {
    fSession.Log("!Command of a hidden extension refused: " + fSession.CommandName, mpLow);
    ReplyAndWrite(kNotImplemented);
    return true;
  }
  if (StartsText(fSession.Command, "MAIL FROM") && IsHiddenKeyword("BINARYMIME") &&
      AsksForBinaryMime(fSession.CommandParams)) {
    ReplyAndWrite(kBinaryMime);
    return true;
  }
  return false;
}

void TDialogue::DirectCommand() {
  if (SameText(fSession.Command, "DATA")) {
    AnswerData();
    return;
  }
  if (RefuseHiddenCommand()) return;
  if (Starts(fSession.Command, "RCPT TO") && RecipientLimitReached()) return;
  const bool greeting =
      SameText(fSession.CommandName, "EHLO") || SameText(fSession.CommandName, "HELO");
  if (greeting && fTask.XclientPending()) {
    // The upstream learns who the client is before it hears the greeting.
    fTask.SendXclient(fSession.CommandParams, SameText(fSession.CommandName, "EHLO"));
  }
  if (!fTask.SendCommandLf(fSession.Command)) {
    fTask.EndSession();
    return;
  }
  fForwarded = true;
  fAwaitingReply = true;
  fAwaitingSince = std::chrono::steady_clock::now();
}

void TDialogue::AnswerData() {
  if (!MessageCountCheck()) return;
  if (!fSession.IsSenderOk || !fSession.IsRecipientOk) {
    // Without an accepted envelope there is no message to take: one answer.
    ReplyAndWrite(fSession.IsSenderOk ? kNoRecipients : kNoSender);
    return;
  }
  const std::string captured = Captured354();
  ReplyAndWrite(captured.empty() ? kDefault354 : captured);
  if (!Ended() && Starts(fSession.Reply, "3")) EnterDataMode();
}

void TDialogue::EnterDataMode() {
  fDataMode = true;
  fDataSince = std::chrono::steady_clock::now();
  if (fMessage) fMessage->Begin();
}

void TDialogue::LeaveDataMode() {
  fDataMode = false;
  fAcceptedMail.clear();
  fAcceptedRcpts.clear();
}

void TDialogue::OnServerChunk(std::string_view chunk) {
  if (fWaitingDelay) {
    fGreeting.append(chunk);
    return;
  }
  if (fDataMode) return;  // the server has nothing to say while the client sends a body
  OnServerData(chunk);
}

void TDialogue::OnServerData(std::string_view chunk) {
  fResponse.Add(chunk);
  while (!Ended()) {
    std::optional<std::string> reply = fResponse.TakeReply();
    if (!reply) break;
    fAwaitingReply = false;
    HandleServerReply(*reply);
  }
  ProcessPendingLines();
}

void TDialogue::HandleServerReply(const std::string& reply) {
  const bool upstreamAccepted = Starts(reply, "2");
  const size_t recipientsBefore = fSession.Recipients.Count();
  fUpstreamAuth = false;
  ProcessReply(reply);
  if (fForwarded) TrackEnvelope(upstreamAccepted, recipientsBefore);
  fForwarded = false;
  if (fSession.Tarpit) {
    fTask.EndSession();
    return;
  }
  fUpstreamAuth = fSession.ReplyCode == 334;
  Send();
  if (fSession.Disconnect) fTask.EndSession();
}

// Keeps the upstream's transaction equal to what the client was told: a
// sender or recipient the upstream took but a script refused is taken back.
void TDialogue::TrackEnvelope(bool upstreamAccepted, size_t recipientsBefore) {
  const std::string& command = fSession.Command;
  const bool accepted = upstreamAccepted && Starts(fSession.Reply, "2");
  if (Starts(command, "RSET") || Starts(command, "HELO") || Starts(command, "EHLO")) {
    // A reset (or a new greeting) ends the upstream's transaction.
    if (upstreamAccepted) {
      fSession.RSET();
      fAcceptedMail.clear();
      fAcceptedRcpts.clear();
    }
    return;
  }
  const bool isMail = Starts(command, "MAIL FROM") || Starts(command, "SEND") ||
                      Starts(command, "SOML") || Starts(command, "SAML");
  const bool isRcpt = Starts(command, "RCPT TO");
  if (!isMail && !isRcpt) return;
  if (accepted) {
    if (isMail) {
      fAcceptedMail = command;
      fAcceptedRcpts.clear();
    } else {
      fAcceptedRcpts.push_back(command);
      fSession.IsRecipientOk = true;
    }
    return;
  }
  if (!upstreamAccepted) return;  // the upstream refused it too: nothing to undo
  if (isMail) {
    fSession.IsSenderOk = false;
    fSession.Sender.Clear();
    fAcceptedMail.clear();
    fAcceptedRcpts.clear();
  } else {
    if (fSession.Recipients.Count() > recipientsBefore) fSession.Recipients.DeleteLast();
    fSession.IsRecipientOk = !fAcceptedRcpts.empty();
  }
  fSession.Log("Script refused what the server accepted: resetting the server's envelope", mpLow);
  RealignUpstream();
}

bool TDialogue::UpstreamAccepts(const std::string& command) {
  return fTask.SendCommandGetReply(command) && Starts(fTask.LastReply(), "2");
}

bool TDialogue::ReplayEnvelope() {
  const auto accepted = [this](const std::string& command) { return UpstreamAccepts(command); };
  const std::string name = fSession.Helo.empty() ? Config().LocalDomain : fSession.Helo;
  if (!accepted("EHLO " + name) && !accepted("HELO " + name)) {
    fSession.Log("!Error: the server refused the greeting again: " + fTask.LastReply(), mpLow);
    return false;
  }
  if (fAcceptedMail.empty() || !accepted(fAcceptedMail)) {
    fSession.Log("!Error: the server refused the sender again: " + fTask.LastReply(), mpLow);
    return false;
  }
  for (const std::string& rcpt : fAcceptedRcpts) {
    if (!accepted(rcpt)) {
      fSession.Log("!Error: the server refused a recipient again: " + fTask.LastReply(), mpLow);
      return false;
    }
  }
  return true;
}

void TDialogue::RealignUpstream() {
  const auto accepted = [this](const std::string& command) { return UpstreamAccepts(command); };
  if (!accepted("RSET")) {
    fSession.Log("!Error: the server did not reset its envelope: " + fTask.LastReply(), mpLow);
    fTask.EndSession();
    return;
  }
  if (fAcceptedMail.empty()) return;
  if (!accepted(fAcceptedMail)) {
    fSession.Log("!Error: the server refused the sender again: " + fTask.LastReply(), mpLow);
    fSession.IsSenderOk = fSession.IsRecipientOk = false;
    fAcceptedMail.clear();
    fAcceptedRcpts.clear();
    return;
  }
  std::vector<std::string> kept;
  for (const std::string& rcpt : fAcceptedRcpts) {
    if (accepted(rcpt)) {
      kept.push_back(rcpt);
    } else {
      fSession.Log("!Error: the server refused a recipient again: " + fTask.LastReply(), mpLow);
    }
  }
  fAcceptedRcpts = std::move(kept);
  fSession.IsRecipientOk = !fAcceptedRcpts.empty();
}

// ---------------------------------------------------------------------------
// Relay mode

void TDialogue::RelayCommand() {
  const std::string& command = fSession.Command;
  if (fSession.fWaitingUser || fSession.fWaitingPass) {
    RelayAuthLine(command);
  } else if (Starts(command, "RCPT TO:")) {
    RelayRecipient();
    return;
  } else if (!Starts(command, "MAIL FROM:")) {
    if (Starts(command, "HELO")) {
      fSession.RSET();
      fSession.Helo = fSession.CommandParams;
      fSession.UsedEhlo = false;
      fSession.Reply = "250 Welcome " + fSession.ClientIP + ", pleased to meet you";
    } else if (Starts(command, "EHLO")) {
      fSession.RSET();
      fSession.Helo = fSession.CommandParams;
      fSession.UsedEhlo = true;
      const std::string welcome = "Welcome " + fSession.ClientIP + ", pleased to meet you";
      fSession.Reply =
          RelayAuthOffered() ? "250-" + welcome + "\r\n250 AUTH LOGIN" : "250 " + welcome;
    } else if (Starts(command, "QUIT")) {
      ReplyAndWrite("221 Bye");
      fTask.EndSession();
      return;
    } else if (Starts(command, "AUTH") && !RelayAuthOffered()) {
      // Credentials in clear text on a listener without TLS: refused unless
      // the administrator allows it.
      fSession.Reply = kAuthNeedsTls;
    } else if (Starts(command, "AUTH LOGIN")) {
      fSession.fWaitingUser = true;
      fSession.Reply = "334 VXNlcm5hbWU6";
      // An initial response (RFC 4954) is the user name.
      const std::string initial(Trim(std::string_view(command).substr(10)));
      if (!initial.empty()) RelayAuthLine(initial);
    } else if (Starts(command, "RSET")) {
      fSession.RSET();
      fSession.Reply = "250 RSET ok";
    } else if (Starts(command, "DATA")) {
      AnswerData();
      return;
    } else {
      fSession.Reply = kUnknownCommand;
    }
  } else {
    fSession.Sender = TEmailAddr(fSession.CommandParams);
    fSession.Reply = "250 <" + fSession.Sender.AsText() + ">, sender ok";
    fSession.IsSenderOk = true;
    SenderCheck();
    if (Ended()) return;
    if (!Starts(fSession.Reply, "2")) {
      // Refused by the sender event: the transaction has no sender.
      fSession.Sender.Clear();
      fSession.IsSenderOk = false;
    }
  }
  ProcessReply();
  Send();
}

bool TDialogue::RelayAuthOffered() const {
  return fTask.IsSecure() || Config().AllowPlainAuth;
}

void TDialogue::RelayAuthLine(const std::string& line) {
  const std::string decoded = Base64Decode(line);
  if (fSession.fWaitingUser) {
    fSession.fWaitingUser = false;
    fSession.fWaitingPass = true;
    fAuthUser = decoded;
    fSession.Reply = "334 UGFzc3dvcmQ6";
    return;
  }
  fSession.fWaitingPass = false;
  const TRelayAuth auth(Config().CfgPath + TRelayAuth::kFileName);
  if (auth.Check(fAuthUser, decoded)) {
    fSession.IsAuthenticated = true;
    fSession.Reply = "235 OK";
  } else {
    fSession.Log("!Authentication failed for user \"" + fAuthUser + "\"", mpLow);
    fSession.Reply = "535 Authentication failed";
  }
  fAuthUser.clear();
}

// A closed listener takes, from a client that has not authenticated, only
// plain mailboxes of local domains (see relay_recipient.h).
bool TDialogue::RelayRecipientAllowed(const TRcptPath& rcpt) const {
  if (fTask.IsOpen() || fSession.IsAuthenticated) return true;
  const std::string& accounts = Config().AccPath;
  return IsPlainLocalRecipient(rcpt, [&accounts](const std::string& domain) {
    return TEmailAddr::Raw(domain, "postmaster").IsLocal(accounts);
  });
}

void TDialogue::RelayRecipient() {
  if (RecipientLimitReached()) return;
  const TRcptPath rcpt = ParseRcptPath(fSession.CommandParams);
  if (!RelayRecipientAllowed(rcpt)) {
    fSession.Reply = "550 5.1.1 <" + rcpt.path + ">, recipient unknown";
    ProcessReply();
    Send();
    return;
  }
  TEmailAddr& recipient = fSession.Recipients.AddEmail(fSession.CommandParams);
  fSession.Reply = "250 <" + recipient.AsText() + ">, recipient ok";
  fSession.RunEvent(TScriptEvent::Recipient);
  if (Ended()) return;
  if (Starts(fSession.Reply, "2")) {
    fSession.IsRecipientOk = true;
  } else {
    fSession.Recipients.DeleteLast();  // refused by the script
  }
  ProcessReply();
  Send();
}

// ---------------------------------------------------------------------------
// Checks shared by both modes

void TDialogue::SenderCheck() {
  TCVEngine* engine = CVEngine();
  if (!fSession.Vars.HasVar("is_trusted_sender") && engine && engine->Lists) {
    if (const auto match = engine->Lists->FindEmail(fSession.Sender.AsText())) {
      fSession.Vars.SetBool("is_trusted_sender", match->good);
      const std::string suffix = ListReasonSuffix(match->reason);
      if (match->good) {
        fSession.Log("The sender found in GOOD list" + suffix, mpLow);
      } else {
        fSession.Log("The sender found in BAD list" + suffix, mpLow);
        fSession.Log("Match: " + match->entry, mpLow);
        fSession.Vars.SetBool("is_bad_sender", true);
      }
    }
  }
  fSession.RunEvent(TScriptEvent::Sender);
}

bool TDialogue::MessageCountCheck() {
  const int maxMsg = Config().MaxMsg;
  if (maxMsg <= 0 || fSession.MsgCount < maxMsg) return true;
  fSession.Log("!The max number of emails per session is exceeded (" + std::to_string(maxMsg) + ")",
               mpHigh);
  ReplyAndWrite("554 The max number of emails is exceeded (" + fSession.SID + ")");
  fTask.EndSession();
  return false;
}

// ---------------------------------------------------------------------------
// Replies

void TDialogue::ReplyAndWrite(const std::string& reply) {
  fSession.Reply = reply;
  ProcessReply();
  Send();
}

void TDialogue::Send(const std::string& reply) {
  const std::string& text = reply.empty() ? fSession.Reply : reply;
  if (TrimRightControls(text).empty()) return;  // an empty line is no reply
  fPendingAtReply = fRequest.Pending();
  if (Starts(fSession.Command, "EHLO") || Starts(fSession.Command, "HELO")) {
    fPipelining =
        Starts(fSession.Command, "EHLO") && Starts(text, "25") && AnnouncesPipelining(text);
  }
  if (!fTask.WriteReply(text)) {
    fTask.EndSession();
    return;
  }
  CountErrors(ParseReply(text).code);
}

// Every error answer counts against the session, a failed authentication
// also against its own smaller limit; the session ends at either limit.
void TDialogue::CountErrors(int code) {
  if (code < 400 || fSession.Disconnect) return;
  if (code == 535) {
    std::this_thread::sleep_for(kAuthFailurePause);
    if (++fAuthFailures >= kMaxAuthFailures) {
      fSession.Log("!Too many authentication failures", mpLow);
      fTask.WriteReply(kTooManyAuthFailures);
      fTask.EndSession();
      return;
    }
  }
  if (++fErrors >= kMaxErrors) {
    fSession.Log("!Too many errors", mpLow);
    fTask.WriteReply(kTooManyErrors);
    fTask.EndSession();
  }
}

bool TDialogue::RecipientLimitReached() {
  const int limit = Config().MaxRecipients;
  if (limit <= 0 || fSession.Recipients.Count() < static_cast<size_t>(limit)) return false;
  ReplyAndWrite(kTooManyRecipients);
  return true;
}

void TDialogue::ProcessReply(const std::string& reply) {
  TSession& s = fSession;
  s.Reply = TrimReply(reply.empty() ? s.Reply : reply);
  if (s.Reply.empty()) return;
  TReplyParts parts = ParseReply(s.Reply);
  s.ReplyCode = parts.code;
  s.ReplyText = std::move(parts.text);
  RecordCommand(s.Commands, fSafeCommand, s.ReplyCode);

  if (Starts(s.Reply, "25") && Starts(s.Command, "EHLO")) {
    s.Reply = HideExtensions(s.Reply,
                             [this](std::string_view keyword) { return IsHiddenKeyword(keyword); });
    if (!Config().IsBadExtension("STARTTLS") && fTask.StartTlsOffered()) {
      s.Reply = AddExtension(s.Reply, "STARTTLS");
    }
  }
  if (!fGreetingDone && s.ReplyCode == 220 && !s.GreetingPattern.empty() &&
      !ContainsText(s.GreetingPattern, "{X-Server-Gr}")) {
    s.Reply = s.GreetingPattern;
  }
  s.RunEvent(TScriptEvent::Reply);
  if (!s.IsAuthenticated && s.ReplyCode == 235) {
    s.IsAuthenticated = true;
    s.fStatsType |= 4;
  }
  if (!fTask.IsRelay() && Starts(s.Reply, "25")) {
    if (Starts(s.Command, "HELO") || Starts(s.Command, "EHLO")) {
      size_t blank = 0;
      while (blank < s.Command.size() && static_cast<unsigned char>(s.Command[blank]) >= 33)
        ++blank;
      s.Helo = blank < s.Command.size() ? std::string(Trim(s.Command.substr(blank + 1))) : "";
      s.UsedEhlo = Starts(s.Command, "EHLO");
    } else if (Starts(s.Command, "MAIL FROM") || Starts(s.Command, "SEND") ||
               Starts(s.Command, "SOML") || Starts(s.Command, "SAML")) {
      s.IsSenderOk = true;
      s.Sender = TEmailAddr(AfterColon(s.Command));
      SenderCheck();
      if (Ended() || s.Reply.empty()) return;
    } else if (Starts(s.Command, "RCPT TO")) {
      s.Recipients.AddEmail(AfterColon(s.Command));
      s.IsRecipientOk = s.IsRecipientOk || Starts(s.Reply, "2");
      s.RunEvent(TScriptEvent::Recipient);
      if (Ended() || s.Reply.empty()) return;
      s.IsRecipientOk = s.IsRecipientOk || Starts(s.Reply, "2");
    }
  }
  if (!fGreetingDone && s.ReplyCode == 220) fGreetingDone = true;
}
