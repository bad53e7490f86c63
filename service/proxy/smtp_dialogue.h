// The SMTP dialogue of one session, between the connection checks and the
// message bodies: client lines and upstream replies, the event scripts at
// each step, the greeting (held back, replaced, or made up in relay mode),
// reply processing, and the envelope the session tracks.
//
// Direct mode relays each client command to the upstream server and its reply
// back, one command at a time: a line that arrives while the previous command
// still waits for its reply stays queued until the reply came, so every reply
// is matched with its own command even when the client pipelines. A command
// whose EHLO keyword the client was not shown (the administrator's disabled
// keywords, and on direct listeners always XCLIENT, XFORWARD, CHUNKING and
// BINARYMIME) is answered "502 5.5.1" and never forwarded; the upstream's
// STARTTLS is hidden too, the gateway answers its own (below).
// Relay mode answers the client itself; it offers AUTH only over TLS (or
// when plain-text authentication is allowed) and, on a closed listener,
// takes only plain mailboxes of local domains from unauthenticated clients.
//
// STARTTLS is the gateway's own in both modes: announced in the EHLO reply
// when the listener allows it and the certificate loads (the upstream's own
// keyword is never shown), answered "220 2.0.0 Ready to start TLS" and
// followed by the handshake. Whatever the client sent after the STARTTLS
// line in clear is dropped unread, and the session forgets its greeting,
// authentication and transaction (RFC 3207): until the client greets again
// only EHLO, HELO, NOOP, RSET and QUIT are taken.
//
// When a script refuses a command (the command event sets a reply), the
// gateway answers with that reply and does not forward the command; when a
// script turns the upstream's acceptance of MAIL FROM or RCPT TO into a
// refusal, the upstream transaction is reset and the still accepted sender
// and recipients are sent again, so the upstream holds exactly the envelope
// the client was told about.
//
// Owned by its TProxyTask and used only by the pool thread that runs it.
// Errors: socket failures end the session (TProxyTask::EndSession); nothing
// here throws on bad client or server input.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/proxy/smtp_text.h"

class TProxyTask;
class TSession;
class TCVConfig;
struct TRcptPath;

// What the session does with client bytes while it is in data mode, and what
// it does when a message ends (the message phase).
class IMessagePhase {
 public:
  virtual ~IMessagePhase() = default;
  // Data mode begins: a new message.
  virtual void Begin() = 0;
  // Called with every chunk the client sends in data mode. Returns true when
  // the message ended with this chunk; `rest` then receives the bytes after
  // the end marker (pipelined commands).
  virtual bool OnData(std::string_view chunk, std::string& rest) = 0;
};

class TDialogue {
 public:
  TDialogue(TProxyTask& task, TSession& session);
  ~TDialogue();

  // Connection checks: IP lists, the connect event, the greeting delay, the
  // size limit. False when the session must end now.
  bool ConnectionChecks();
  // Relay mode: the gateway's own greeting (held back like the server's).
  void StartLocalGreeting();

  // The client's bytes (the client data handler).
  void OnClientData(std::string_view chunk);
  // The upstream server's bytes as read by the relay loop: collected while
  // the greeting is held back, dropped in data mode, else handled.
  void OnServerChunk(std::string_view chunk);
  // Releases a held greeting once the delay has passed.
  void TestGreetingDelay();
  // Milliseconds until a held greeting may be released; -1 when none is held.
  int64_t GreetingDelayLeftMs() const;

  // Reply processing: `reply`, or the session's Reply when empty.
  void ProcessReply(const std::string& reply = {});

  // Sender check: list look-up and the sender event.
  void SenderCheck();
  // False (after answering and ending the session) when the session has
  // taken its number of messages.
  bool MessageCountCheck();

  // Pipelined lines waiting for earlier replies fill a bounded backlog; while
  // it is full the client is not read (TCP holds the rest back).
  static constexpr size_t kMaxBacklog = 1024 * 1024;
  bool ClientBacklogFull() const { return fRequest.Pending() >= kMaxBacklog; }
  // The message phase ended: back to command mode.
  void LeaveDataMode();
  void SetMessagePhase(IMessagePhase* phase) { fMessage = phase; }
  // The client is sending a message.
  bool InDataMode() const { return fDataMode; }

  // Direct mode: the upstream connection is made and its greeting awaited.
  void UpstreamConnected();
  // On a new upstream connection that has greeted: the client's HELO or
  // EHLO, then the open transaction's accepted sender and recipients, their
  // replies not passed on. False unless the server accepted them all.
  bool ReplayEnvelope();
  // When the command (or greeting) now waiting for the upstream's reply was
  // sent; empty when no reply is due or a held greeting has already come.
  std::optional<std::chrono::steady_clock::time_point> ReplyAwaitedSince() const;
  // In the command phase with nothing owed by the upstream: a stopping
  // service may close the session here without losing an answer.
  bool Idle() const { return !fDataMode && !fAwaitingReply; }
  // Since when the client has been sending the command line still
  // incomplete (empty when none is), and the message still being received.
  std::optional<std::chrono::steady_clock::time_point> PartialCommandSince() const;
  std::optional<std::chrono::steady_clock::time_point> DataSince() const;

  // The first "354" text an upstream server sent, process-wide ("" until
  // one was seen); replaces "354 Ready" in the gateway's answers to DATA.
  static std::string Captured354();
  static void Capture354(const std::string& reply);

 private:
  bool Ended() const;
  void ProcessPendingLines();
  void HandleLine();
  void DirectCommand();
  void RelayCommand();
  void AnswerData();
  void RelayRecipient();
  void RelayAuthLine(const std::string& line);
  bool RelayAuthOffered() const;
  bool RelayRecipientAllowed(const TRcptPath& rcpt) const;
  bool IsHiddenKeyword(std::string_view keyword) const;
  bool RefuseHiddenCommand();
  bool RecipientLimitReached();
  // STARTTLS from the client, answered by the gateway in both modes.
  void StartTls();
  void ForgetBeforeTls();
  // After STARTTLS only a new greeting (or a harmless command) is taken.
  bool RefusedBeforeHelo();
  void CountErrors(int code);
  bool FeedMessage(std::string_view chunk);
  void EnterDataMode();
  void OnServerData(std::string_view chunk);
  void HandleServerReply(const std::string& reply);
  void TrackEnvelope(bool upstreamAccepted, size_t recipientsBefore);
  void RealignUpstream();
  // Sends a command upstream; true when the reply is 2xx.
  bool UpstreamAccepts(const std::string& command);
  void ReplyAndWrite(const std::string& reply);
  void Send(const std::string& reply = {});
  std::string SafeCommandText() const;
  const TCVConfig& Config() const;

  TProxyTask& fTask;
  TSession& fSession;
  TRequest fRequest;
  TResponse fResponse;
  IMessagePhase* fMessage = nullptr;

  bool fWaitingDelay = false;   // the greeting is held back
  std::string fGreeting;        // what came while it was held
  bool fGreetingDone = false;   // a 220 greeting was passed on
  bool fAwaitingReply = false;  // direct mode: a command waits for its reply
  bool fForwarded = false;      // the current command went upstream
  bool fDataMode = false;
  bool fUpstreamAuth = false;  // direct mode: the upstream asked for AUTH data (334)
  bool fNeedHelo = false;      // TLS began: the client must greet again
  std::chrono::steady_clock::time_point fAwaitingSince;  // when fAwaitingReply was set
  std::optional<std::chrono::steady_clock::time_point> fPartialSince;  // see PartialCommandSince
  std::chrono::steady_clock::time_point fDataSince;                    // data mode began
  // Command-event facts: the line being handled was sent before the reply
  // to the previous one (fPendingAtReply: bytes already received when the
  // latest reply went out, not yet taken as lines); the client's latest EHLO
  // reply announced PIPELINING.
  bool fEarlyLine = false;
  size_t fPendingAtReply = 0;
  bool fPipelining = false;
  int fErrors = 0;           // error replies to the client's commands
  int fAuthFailures = 0;     // failed authentications
  std::string fAuthUser;     // relay mode: the AUTH LOGIN user name given
  std::string fSafeCommand;  // the current command as logged and recorded
  // Direct mode: the commands of the open transaction the upstream accepted
  // and the client was told were accepted, to replay after a reset.
  std::string fAcceptedMail;
  std::vector<std::string> fAcceptedRcpts;
};
