// One accepted SMTP connection, run to its end by a pooled thread: TLS when
// the listener is secure, the session and its client identification, the
// upstream connection in direct mode (with fail-over and random load
// balancing, the client's address recorded in the redirect map under the
// upstream connection's local port), the dialogue, and the disconnect.
//
// Deadlines: the upstream connect has its own time-out; a server that does
// not start its greeting within the server time-out is passed over for the
// next one; a forwarded command whose reply does not come within the server
// time-out ends the session with "451 4.4.2". A client that leaves while the
// upstream is being reached ends the session at the next step.
//
// Service stop: while the proxy drains, a session with nothing owed in either
// direction answers "421 4.3.2" and ends; one receiving or confirming a
// message goes on until the grace ends (ServiceStopping), then answers 421.
//
// The pool owns the task; `Stop` may be called from another thread (pool
// shutdown) and only wakes the sockets, the running thread closes them.
// Each step of `Run` is guarded: an error is logged to the system log as
// "Proxy task: <step>" and the next step runs.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "service/net/socket.h"
#include "service/threads/queue_pool.h"

class TProxy;
class TSession;
class TDialogue;
class TMessagePhase;
class TTlsContext;
class TUpstreamLeg;
struct TServerEntry;

class TProxyTask : public TQueueTask {
 public:
  TProxyTask(TProxy& proxy, pugi::xml_node servers);
  ~TProxyTask() override;

  void SetCliSock(int fd);
  void SetCliSock(TTcpSocket client) { fClientSock = std::move(client); }
  void SetSSL(std::shared_ptr<TTlsContext> tls) { fTls = std::move(tls); }
  // The listener offers STARTTLS (when the certificate loads).
  void SetStartTls(bool on) { fStartTlsOn = on; }
  void SetRelay(bool relay, bool open) {
    fIsRelay = relay;
    fIsOpen = open;
  }

  void Run() override;
  void Stop() override;

  // Sends a reply (trailing white space replaced by CR LF) to the client in
  // one write; logged with "<--" when replies are logged.
  bool WriteReply(const std::string& reply);
  // Sends a command line (CR LF added) to the upstream server in one write.
  bool SendCommandLf(const std::string& command);
  // Sends a command line upstream and reads its complete reply (LastReply)
  // within the server time-out. True when a reply came whose code is one of
  // `accepted` (any code when empty); a send failure ends the session. The
  // first 354 reply seen is kept for the gateway's own answers to DATA.
  bool SendCommandGetReply(const std::string& command, std::initializer_list<int> accepted = {});
  // The reading half of SendCommandGetReply, for what was sent otherwise.
  bool ReadReply(std::initializer_list<int> accepted = {});
  const std::string& LastReply() const { return fLastReply; }
  void SetLastReply(std::string reply) { fLastReply = std::move(reply); }
  void TouchLastData() { fLastData = std::chrono::steady_clock::now(); }
  // Reads and drops what the upstream server sent unasked (at most 1 MB);
  // false when it closed the connection.
  bool DiscardUpstreamData();
  // The upstream server closed the connection (what it sent meanwhile is
  // read and dropped).
  bool UpstreamClosed();
  // Connects to the listener's servers again, in their order, and gives the
  // one that greets the open transaction's HELO, sender and recipients
  // again (their replies are not passed on). False when no server took the
  // whole envelope.
  bool RestoreUpstream();
  // Ends the session from its own thread: no further step runs, both
  // connections are shut down.
  void EndSession();

  TProxy& Proxy() { return fProxy; }
  TSession* Session() { return fSession.get(); }
  TTcpSocket& ClientSock() { return fClientSock; }
  TTcpSocket& ServerSock() { return fServerSock; }
  bool IsRelay() const { return fIsRelay; }
  bool IsOpen() const { return fIsOpen; }
  // The client connection is TLS (a secure listener, or after STARTTLS).
  bool IsSecure() const { return fClientSock.IsTls(); }

  // STARTTLS from the client. Enabled: the listener allows it (a secure
  // listener never does). The context is the current certificate, nullptr
  // (with the reason) when it is missing or does not load.
  bool StartTlsEnabled() const { return fStartTlsOn; }
  std::shared_ptr<TTlsContext> StartTlsContext(std::string* error = nullptr);
  // STARTTLS can be announced now: enabled, not yet TLS, certificate loads.
  bool StartTlsOffered();
  // The handshake after "220 Ready to start TLS"; the session's TLS facts
  // are set. False (logged) when it failed: the session must end.
  bool UpgradeClient(TTlsContext& context);

  // Direct mode: the upstream announced XCLIENT and its server entry asks
  // for it; not yet sent on this connection.
  bool XclientPending() const { return fXclientPending; }
  // Sends the client's facts with XCLIENT, `helo` as its HELO name; the
  // upstream's answer is only logged.
  void SendXclient(const std::string& helo, bool esmtp);
  bool IsStopped() const { return fStopped.load(); }
  std::chrono::steady_clock::time_point StartedTick() const { return fStartedTick; }

  // Keep-alive around the message script (direct mode, misc/noop active):
  // the keep-alive thread sends NOOPs upstream meanwhile. EndKeepAlive takes
  // the socket back, finishes a NOOP that went out in part and reads one
  // reply per NOOP, each within the server time-out; false when one is
  // missing: the upstream dialogue is then out of step and must end.
  void StartKeepAlive();
  bool EndKeepAlive();
  // Written by the keep-alive thread under its lock while registered.
  std::chrono::steady_clock::time_point LastNoopAt{};
  int NoopCount = 0;
  bool IsNOOPing = false;
  size_t NoopUnsent = 0;  // trailing bytes of a NOOP that went out in part

 private:
  template <class F>
  bool Guarded(const char* step, F&& body);
  bool StartTls();
  // Connects the upstream socket, its local port recorded in the redirect
  // map for the client.
  bool ConnectTo(const std::string& host, uint16_t port);
  void ConnectUpstream();
  void UseRelayDefaults();
  void RelayLoop();
  bool RelayPass();
  bool Running() const;
  // Service stop: the session is closed with 421 when it is idle while the
  // service drains, or at once when the stop's grace has ended.
  bool ShutdownDue();
  // A forwarded command (or the greeting) without a reply within the server
  // time-out: 451 and the end of the session.
  bool UpstreamTimedOut();
  // Waits for the first bytes of the upstream's greeting: false when none
  // came within the server time-out or the server closed.
  bool AwaitGreeting();
  // The session has nobody to serve any more: told to stop, or the client
  // closed its connection.
  bool Abandoned();
  // Milliseconds to wait for data before the next time-out test is due.
  int NextWaitMs() const;
  bool ClientTimedOut();
  // A command line or a message the client takes too long over: 421.
  bool ClientTooSlow();
  uint16_t RecordClientForUpstream();
  // The gateway's own exchange with an upstream that has greeted (TLS,
  // XCLIENT), per the server entry; false when the connection is not used.
  // Takes the next server entry off `list` (random with load balancing);
  // false when none is left.
  bool NextServer(pugi::xml_node list, TServerEntry& server);
  // `greeting` gets the server's greeting for the client; `tlsMissing` is
  // set when the server was passed over for want of TLS.
  bool GreetAndPrepare(const TServerEntry& server, std::string& greeting, bool& tlsMissing);
  bool PrepareUpstream(const TServerEntry& server, bool& tlsMissing);
  void NoteClientTls();
  // The scripts condemned the client and the tarpit is on.
  bool Tarpitted() const;
  // The client connection goes to the tarpit thread (from the destructor).
  void HandToTarpit();

  TProxy& fProxy;
  TTcpSocket fClientSock;
  TTcpSocket fServerSock;
  std::unique_ptr<TSession> fSession;
  std::unique_ptr<TDialogue> fDialogue;
  std::unique_ptr<TMessagePhase> fMessage;
  std::string fLastReply;  // the last complete reply read by SendCommandGetReply
  std::shared_ptr<TTlsContext> fTls;
  bool fStartTlsOn = false;
  std::unique_ptr<TUpstreamLeg> fLeg;
  bool fXclientPending = false;
  pugi::xml_document fServers;
  pugi::xml_document fServersConnect;
  bool fLoadBalancing = false;
  bool fIsRelay = false, fIsOpen = false;
  std::atomic<bool> fStopped{false};
  std::chrono::steady_clock::time_point fStartedTick, fLastData;
  uint16_t fMappedPort = 0;
  bool fUpstreamGone = false;  // the server closed while a message came in  // local port of the
                               // upstream connection with a map entry
};
