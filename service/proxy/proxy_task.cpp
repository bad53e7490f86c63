#include "service/proxy/proxy_task.h"

#include <arpa/inet.h>
#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "common/log_sink.h"
#include "common/lsp_socks.h"
#include "common/text_util.h"
#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "service/net/tls.h"
#include "service/proxy/message_phase.h"
#include "service/proxy/noop_thread.h"
#include "service/proxy/proxy.h"
#include "service/proxy/redirect_map.h"
#include "service/proxy/session.h"
#include "service/proxy/smtp_dialogue.h"
#include "service/proxy/smtp_text.h"
#include "service/proxy/tarpit.h"
#include "service/proxy/upstream_leg.h"

namespace {

constexpr const char* kNoUpstream = "451 Service temporarily unavailable";
constexpr const char* kNoUpstreamTls = "451 4.7.0 Upstream server not available over TLS";
constexpr const char* kShuttingDown = "421 4.3.2 Service shutting down";
constexpr const char* kUpstreamSilent = "451 4.4.2 Upstream did not answer";
constexpr const char* kCommandTooSlow = "421 4.4.2 Command not completed in time";
constexpr const char* kDataTooSlow = "421 4.4.2 Message not completed in time";

// The group a new redirect map gets: CORVANE_LSP_GROUP names it (the mail
// server's group), else the service's own.
unsigned RedirectMapGroup() {
  const char* name = std::getenv("CORVANE_LSP_GROUP");
  if (name == nullptr || *name == '\0') return TLspSocks::kKeepGroup;
  if (const group* found = ::getgrnam(name)) return found->gr_gid;
  LogError(std::string("Redirect map: no group '") + name + "', the map keeps the service's");
  return TLspSocks::kKeepGroup;
}

}  // namespace

TLspSocks& RedirectMap() {
  static TLspSocks map(TLspSocks::MapName(), TLspSocks::TRole::kService, RedirectMapGroup());
  static const bool logged = [] {
    if (!map.GetIsReady()) {
      LogError(std::string("Redirect map '") + TLspSocks::MapName() +
               "' not used: " + std::strerror(map.GetError()));
    }
    return true;
  }();
  (void)logged;
  return map;
}

// What the task uses of a server entry of the listener: where to connect,
// the greeting that replaces the server's own (empty: none) and what the
// gateway does on the connection before the client's commands go there.
struct TServerEntry {
  std::string host;
  uint16_t port = 0;
  std::string greetingPattern;
  TUpstreamPolicy policy;
};

namespace {

TServerEntry ReadServerEntry(pugi::xml_node entry) {
  const int32_t port = ParseInt32(entry.attribute("port").value()).value_or(0);
  return {entry.attribute("host").value(),
          static_cast<uint16_t>(port >= 0 && port <= 65535 ? port : 0),
          AttrEquals(entry, "custom_greeting", "1") ? entry.attribute("greeting").value() : "",
          ReadUpstreamPolicy(entry)};
}

int ClientTimeoutMs(const TCVConfig& config) {
  return config.TimeoutClient > 0 ? config.TimeoutClient * 1000 : -1;
}

int ServerTimeoutMs(const TCVConfig& config) {
  return config.TimeoutServer > 0 ? config.TimeoutServer * 1000 : TTcpSocket::kDefaultTimeoutMs;
}

int ConnectTimeoutMs(const TCVConfig& config) {
  return (config.TimeoutConnect > 0 ? config.TimeoutConnect : TCVConfig::kDefaultConnectSec) * 1000;
}

constexpr int kGreetingSliceMs = 250;  // how often a greeting wait looks at the client
constexpr int kDrainWaitMs = 100;      // longest wait between stop tests while draining

// What a peek at the socket shows: the peer closed (0 bytes), data, or nothing yet.
enum class TPeek { Closed, Data, Nothing };

TPeek PeekSocket(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return TPeek::Data;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return TPeek::Closed;
  return TPeek::Nothing;
}

constexpr int kRelayWaitMs = 1000;  // longest wait for data between time-out tests
constexpr int kPacketWaitMs = 100;

int64_t MsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

}  // namespace

TProxyTask::TProxyTask(TProxy& proxy, pugi::xml_node servers) : TQueueTask("Proxy"), fProxy(proxy) {
  if (servers) fServers.append_copy(servers);
  fLoadBalancing = AttrEquals(servers, "load_balancing", "1");
}

TProxyTask::~TProxyTask() {
  fStopped = true;
  // A script that failed half-way must not leave the task with the keep-alive thread.
  if (TCVEngine* engine = CVEngine(); IsNOOPing && engine != nullptr && engine->NoopThr) {
    engine->NoopThr->Remove(*this);
  }
  if (fMappedPort != 0) RedirectMap().SetIp(fMappedPort, 0);
  fServerSock.Close();
  HandToTarpit();
  fClientSock.Close();
  fDialogue.reset();
  fMessage.reset();
  fSession.reset();
  --ActiveSessions;
}

void TProxyTask::SetCliSock(int fd) {
  fClientSock = TTcpSocket(fd);
}

template <class F>
bool TProxyTask::Guarded(const char* step, F&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    const int id = fSession ? fSession->ID : -1;
    LogError(std::string("Proxy task: ") + step + ", session " + std::to_string(id) + ": " +
             e.what());
  } catch (...) {
    LogError(std::string("Proxy task: ") + step);
  }
  return false;
}

void TProxyTask::Run() {
  fStartedTick = fLastData = std::chrono::steady_clock::now();
  const TCVConfig& config = fProxy.Config();
  if (fTls) {
    bool ok = false;
    if (!Guarded("init SSL", [&] { ok = StartTls(); }) || !ok) return;
  }
  if (!Guarded("start session", [&] {
        fSession = std::make_unique<TSession>(*this);
        fSession->Init(fClientSock);
        SetSID(fSession->SID);
      })) {
    return;
  }
  Guarded("start logging", [&] {
    std::string from = fSession->ClientIP;
    if (!fSession->ClientHost.empty()) from += " [" + fSession->ClientHost + "]";
    fSession->Log(std::string(fTls ? "====== Requested SSL connection from "
                                   : "------ Requested connection from ") +
                      from + ", Country: " + fSession->GeoData.code + ", SID:" + fSession->SID,
                  mpHigh);
    if (fClientSock.IsTls()) NoteClientTls();
  });
  Guarded("set timeout", [&] {
    fClientSock.SetTimeout(ClientTimeoutMs(config));
    fServerSock.SetTimeout(ServerTimeoutMs(config));
  });
  bool passed = false;
  Guarded("checkpoint #1", [&] {
    fDialogue = std::make_unique<TDialogue>(*this, *fSession);
    fMessage = std::make_unique<TMessagePhase>(*this, *fSession);
    fDialogue->SetMessagePhase(fMessage.get());
    passed = fDialogue->ConnectionChecks();
  });
  if (passed && fIsRelay) {
    Guarded("checkpoint #2", [&] {
      UseRelayDefaults();
      fDialogue->StartLocalGreeting();
    });
    RelayLoop();
  } else if (passed) {
    ConnectUpstream();
    RelayLoop();
  }
  if (fStopped) fSession->Disconnect = true;
  Guarded("run on_disconnect", [&] { fSession->RunEvent(TScriptEvent::Disconnect); });
  if (fMappedPort != 0) {
    RedirectMap().SetIp(fMappedPort, 0);
    fMappedPort = 0;
  }
}

bool TProxyTask::StartTls() {
  // The handshake has its own deadline, shorter than the client time-out, so
  // connections that never finish it cannot keep their slots for long.
  const int timeout = fProxy.Config().TimeoutHandshake * 1000;
  if (fTls && fClientSock.StartTlsServer(*fTls, timeout)) return true;
  fProxy.Log().Write("!Error: Failed to start SSL connection");
  return false;
}

uint16_t TProxyTask::RecordClientForUpstream() {
  fServerSock.Reset();
  if (!fServerSock.Bind("0.0.0.0", 0)) return 0;
  const uint16_t port = fServerSock.LocalPort();
  uint32_t address = htonl(fSession->ClientIPLong);
  if (fSession->IsTest) {
    uint32_t parsed = 0;
    if (ParseIPv4(fSession->ClientIP, parsed)) address = htonl(parsed);
  }
  RedirectMap().SetIp(port, address);
  return port;
}

void TProxyTask::ConnectUpstream() {
  if (!Guarded("checkpoint #3", [&] {
        fServersConnect.reset();
        if (fServers.first_child()) fServersConnect.append_copy(fServers.first_child());
      })) {
    return;
  }
  pugi::xml_node list = fServersConnect.first_child();
  bool tlsMissing = false;  // a server was passed over for want of TLS
  // An opportunistic server whose TLS failed, to be tried once more in clear.
  std::optional<TServerEntry> inClear;
  while ((list && list.first_child()) || inClear) {
    if (ServiceStopping || fProxy.Draining()) {
      WriteReply(kShuttingDown);
      EndSession();
      return;
    }
    if (Abandoned()) {
      EndSession();
      return;
    }
    TServerEntry server;
    if (inClear) {
      server = *inClear;
      inClear.reset();
    } else if (!NextServer(list, server)) {
      return;
    }
    const std::string& host = server.host;
    const uint16_t port = server.port;
    if (ConnectTo(host, port)) {
      fSession->Log("Connected to " + host + ":" + std::to_string(port), mpLow);
      // A server that took the connection but never greets is passed over
      // like one that refused it.
      if (AwaitGreeting()) {
        // With TLS or XCLIENT to do, the gateway talks to the server first
        // and hands its greeting on afterwards, as if it had just come.
        std::string greeting;
        bool noTls = false;
        if (server.policy.Active() && !GreetAndPrepare(server, greeting, noTls)) {
          SendCommandLf("QUIT");
          if (noTls && server.policy.tls == TUpstreamTls::Opportunistic && !server.policy.verify) {
            // A failed handshake is no reason to keep mail from a server
            // that does not insist on TLS: the same server again, in clear.
            // (A certificate check that failed is: clear text would defeat it.)
            inClear = server;
            inClear->policy.tls = TUpstreamTls::Off;
          } else {
            tlsMissing = tlsMissing || noTls;
          }
          continue;
        }
        fDialogue->UpstreamConnected();
        fSession->ServerHost = host;
        fSession->ServerPort = port;
        fSession->GreetingPattern = server.greetingPattern;
        if (!greeting.empty()) fDialogue->OnServerChunk(greeting);
        return;
      }
      if (Abandoned()) {
        EndSession();
        return;
      }
      fSession->Log("!No greeting from " + host + ":" + std::to_string(port), mpLow);
      continue;
    }
    fSession->Log("!Could not connect to " + host + ":" + std::to_string(port), mpLow);
  }
  // Every server was tried and none answered, or the listener has no active
  // server at all: say so rather than leave the client without a greeting.
  WriteReply(tlsMissing ? kNoUpstreamTls : kNoUpstream);
  EndSession();
}

bool TProxyTask::NextServer(pugi::xml_node list, TServerEntry& server) {
  static std::mutex randomLock;
  static std::mt19937 random{std::random_device{}()};
  pugi::xml_node entry;
  Guarded("checkpoint #4", [&] {
    std::vector<pugi::xml_node> entries;
    for (pugi::xml_node node : list.children()) {
      if (node.type() == pugi::node_element) entries.push_back(node);
    }
    size_t index = 0;
    if (fLoadBalancing && entries.size() >= 2) {
      std::lock_guard<std::mutex> guard(randomLock);
      index = std::uniform_int_distribution<size_t>(0, entries.size() - 1)(random);
    }
    entry = entries.empty() ? pugi::xml_node() : entries[index];
  });
  if (!entry) return false;
  Guarded("checkpoint #5", [&] {
    server = ReadServerEntry(entry);
    list.remove_child(entry);
  });
  return true;
}

bool TProxyTask::GreetAndPrepare(const TServerEntry& server, std::string& greeting,
                                 bool& tlsMissing) {
  if (!ReadReply()) {
    fSession->Log("!No greeting from " + server.host + ":" + std::to_string(server.port), mpLow);
    return false;
  }
  greeting = fLastReply;
  // A server that refuses the session says so to the client, as ever.
  if (ParseReply(greeting).code != 220) return true;
  bool noTls = false;
  if (PrepareUpstream(server, noTls)) return true;
  tlsMissing = tlsMissing || noTls;
  return false;
}

bool TProxyTask::PrepareUpstream(const TServerEntry& server, bool& tlsMissing) {
  fXclientPending = false;
  tlsMissing = false;
  if (!server.policy.Active()) return true;
  const TCVConfig& config = fProxy.Config();
  const std::string& localName = config.FQDN.empty() ? config.LocalDomain : config.FQDN;
  fLeg = std::make_unique<TUpstreamLeg>(*this);
  std::string why;
  const TUpstreamLeg::TResult result = fLeg->Prepare(server.policy, server.host, localName, why);
  const std::string where = server.host + ":" + std::to_string(server.port);
  if (result != TUpstreamLeg::TResult::Ready) {
    tlsMissing = result == TUpstreamLeg::TResult::NoTls;
    fSession->Log("!Upstream " + where + " not used: " + why, mpLow);
    return false;
  }
  if (fServerSock.IsTls()) {
    fSession->Log(
        "Upstream " + where + " over " + fServerSock.TlsVersion() + ", " + fServerSock.TlsCipher(),
        mpLow);
  } else if (!why.empty()) {
    fSession->Log("Upstream " + where + " in clear: " + why, mpLow);
  }
  fXclientPending = server.policy.xclient && fLeg->XclientOffered();
  return true;
}

void TProxyTask::SendXclient(const std::string& helo, bool esmtp) {
  fXclientPending = false;
  if (!fLeg || !fSession) return;
  const TXclientFacts facts{fSession->ClientIP, std::to_string(fSession->ClientPort),
                            fSession->ClientHost, helo, esmtp ? "ESMTP" : "SMTP"};
  std::string why;
  if (fLeg->SendXclient(facts, why)) {
    fSession->Log("XCLIENT: the upstream knows the client as " + fSession->ClientIP, mpLow);
  } else {
    fSession->Log("!XCLIENT refused by the upstream: " + why, mpLow);
  }
}

std::shared_ptr<TTlsContext> TProxyTask::StartTlsContext(std::string* error) {
  // Server-to-server (direct) listeners ask for a client certificate; user
  // agents on relay listeners are not bothered with the question.
  return fProxy.ServerTls(!fIsRelay, error);
}

bool TProxyTask::StartTlsOffered() {
  return fStartTlsOn && !fClientSock.IsTls() && StartTlsContext() != nullptr;
}

bool TProxyTask::UpgradeClient(TTlsContext& context) {
  const int timeout = fProxy.Config().TimeoutHandshake * 1000;
  if (fClientSock.StartTlsServer(context, timeout)) {
    NoteClientTls();
    return true;
  }
  fSession->Log("!Error: TLS handshake with the client failed: " + fClientSock.LastErrorDesc(),
                mpLow);
  return false;
}

void TProxyTask::NoteClientTls() {
  fSession->Tls = fClientSock.TlsVersion() + " " + fClientSock.TlsCipher();
  fSession->TlsClientCert = fClientSock.TlsPeerSubject();
  std::string line = "TLS: " + fClientSock.TlsVersion() + ", cipher " + fClientSock.TlsCipher();
  if (!fSession->TlsClientCert.empty()) line += ", client certificate " + fSession->TlsClientCert;
  fSession->Log(line, mpHigh);
}

bool TProxyTask::ConnectTo(const std::string& host, uint16_t port) {
  fUpstreamGone = false;
  if (fMappedPort != 0) RedirectMap().SetIp(fMappedPort, 0);
  fMappedPort = 0;
  Guarded("checkpoint #6", [&] { fMappedPort = RecordClientForUpstream(); });
  bool connected = false;
  Guarded("checkpoint #6",
          [&] { connected = fServerSock.Connect(host, port, ConnectTimeoutMs(fProxy.Config())); });
  return connected;
}

bool TProxyTask::DiscardUpstreamData() {
  // Bounded: a server that keeps sending cannot hold the session here.
  constexpr size_t kMaxDiscard = 1024 * 1024;
  size_t discarded = 0;
  while (discarded < kMaxDiscard && fServerSock.CanRead(0)) {
    const std::string packet = fServerSock.RecvPacket(0);
    if (packet.empty()) return false;
    discarded += packet.size();
  }
  return true;
}

bool TProxyTask::UpstreamClosed() {
  // What the server said meanwhile (a time-out notice, say) is of no use now.
  return !DiscardUpstreamData() || PeekSocket(fServerSock.Handle()) == TPeek::Closed;
}

bool TProxyTask::RestoreUpstream() {
  pugi::xml_node list = fServers.first_child();
  for (pugi::xml_node entry : list.children()) {
    if (entry.type() != pugi::node_element) continue;
    if (Abandoned()) return false;
    const TServerEntry server = ReadServerEntry(entry);
    const std::string where = server.host + ":" + std::to_string(server.port);
    if (!ConnectTo(server.host, server.port)) {
      fSession->Log("!Could not connect to " + where, mpLow);
      continue;
    }
    fSession->Log("Connected again to " + where, mpLow);
    if (!ReadReply({220})) {
      fSession->Log("!No greeting from " + where, mpLow);
      continue;
    }
    bool noTls = false;
    if (!PrepareUpstream(server, noTls)) continue;
    if (fXclientPending && !fSession->Helo.empty()) SendXclient(fSession->Helo, true);
    fSession->ServerHost = server.host;
    fSession->ServerPort = server.port;
    if (fDialogue->ReplayEnvelope()) return true;
  }
  return false;
}

bool TProxyTask::AwaitGreeting() {
  const int timeout = ServerTimeoutMs(fProxy.Config());
  const auto start = std::chrono::steady_clock::now();
  while (MsSince(start) < timeout) {
    if (Abandoned()) return false;
    if (fServerSock.CanRead(kGreetingSliceMs)) {
      return PeekSocket(fServerSock.Handle()) == TPeek::Data;
    }
    if (fServerSock.LastError() != TTcpSocket::kErrTimeout) return false;
  }
  return false;
}

bool TProxyTask::Abandoned() {
  if (IsTerminated() || ServiceStopping || fStopped) return true;
  if (PeekSocket(fClientSock.Handle()) != TPeek::Closed) return false;
  fSession->Log("Client closed the connection", mpLow);
  return true;
}

void TProxyTask::UseRelayDefaults() {
  const pugi::xml_node first = fServers.first_child().find_child(
      [](pugi::xml_node n) { return n.type() == pugi::node_element; });
  if (!first) {
    fSession->ServerHost = "undefined";
    fSession->ServerPort = 25;
    fSession->GreetingPattern.clear();
    return;
  }
  TServerEntry server = ReadServerEntry(first);
  fSession->ServerHost = std::move(server.host);
  fSession->ServerPort = server.port;
  fSession->GreetingPattern = std::move(server.greetingPattern);
}

// A stopping service is not tested here: ShutdownDue answers the client first.
bool TProxyTask::Running() const {
  return !IsTerminated() && !fStopped && fSession && !fSession->Disconnect && !fSession->Tarpit;
}

bool TProxyTask::ShutdownDue() {
  if (!ServiceStopping && !(fProxy.Draining() && fDialogue->Idle())) return false;
  fSession->Log("Service shutting down: session closed", mpLow);
  WriteReply(kShuttingDown);
  EndSession();
  return true;
}

bool TProxyTask::UpstreamTimedOut() {
  const auto since = fDialogue->ReplyAwaitedSince();
  const int timeout = ServerTimeoutMs(fProxy.Config());
  if (!since || MsSince(*since) <= timeout) return false;
  fSession->Log("!Error: server timeout: " + std::to_string(timeout / 1000) + " sec", mpLow);
  WriteReply(kUpstreamSilent);
  EndSession();
  return true;
}

void TProxyTask::RelayLoop() {
  // Relay mode has no upstream socket; waiting ignores a socket without a
  // connection, so both modes run the same loop.
  while (Running() && fDialogue) {
    bool goOn = true;
    if (Guarded("relay", [&] { goOn = RelayPass(); }) && !goOn) return;
  }
}

int TProxyTask::NextWaitMs() const {
  int64_t wait = kRelayWaitMs;
  const int64_t greeting = fDialogue->GreetingDelayLeftMs();
  if (greeting >= 0) wait = std::min(wait, greeting);
  const int timeout = ClientTimeoutMs(fProxy.Config());
  if (timeout > 0) wait = std::min(wait, std::max<int64_t>(0, timeout - MsSince(fLastData) + 1));
  // Milliseconds until a deadline of `limitMs` counted from `since` is due.
  const auto leftOf = [](const std::optional<std::chrono::steady_clock::time_point>& since,
                         int64_t limitMs) -> int64_t {
    if (!since || limitMs <= 0) return kRelayWaitMs;
    return std::max<int64_t>(0, limitMs - MsSince(*since) + 1);
  };
  const TCVConfig& config = fProxy.Config();
  wait = std::min(wait, leftOf(fDialogue->ReplyAwaitedSince(), ServerTimeoutMs(config)));
  wait = std::min(wait, leftOf(fDialogue->PartialCommandSince(), config.TimeoutCommand * 1000LL));
  wait = std::min(wait, leftOf(fDialogue->DataSince(), config.TimeoutData * 1000LL));
  if (fProxy.Draining()) wait = std::min<int64_t>(wait, kDrainWaitMs);
  return static_cast<int>(wait);
}

bool TProxyTask::ClientTimedOut() {
  const int seconds = fProxy.Config().TimeoutClient;
  if (seconds <= 0 || MsSince(fLastData) <= int64_t{seconds} * 1000) return false;
  fSession->Log("!Error: client timeout: " + std::to_string(seconds) + " sec", mpLow);
  EndSession();
  return true;
}

bool TProxyTask::ClientTooSlow() {
  const TCVConfig& config = fProxy.Config();
  const auto over = [](const std::optional<std::chrono::steady_clock::time_point>& since,
                       int seconds) {
    return since && seconds > 0 && MsSince(*since) > int64_t{seconds} * 1000;
  };
  const bool command = over(fDialogue->PartialCommandSince(), config.TimeoutCommand);
  if (!command && !over(fDialogue->DataSince(), config.TimeoutData)) return false;
  const int seconds = command ? config.TimeoutCommand : config.TimeoutData;
  fSession->Log(std::string("!Error: client too slow: ") + (command ? "command line" : "message") +
                    " not complete in " + std::to_string(seconds) + " sec",
                mpLow);
  WriteReply(command ? kCommandTooSlow : kDataTooSlow);
  EndSession();
  return true;
}

// One pass: wait until a socket has data or a time-out test is due (instead
// of polling every millisecond), then hand each side's data on, client first.
bool TProxyTask::RelayPass() {
  if (ShutdownDue() || UpstreamTimedOut() || ClientTooSlow()) return false;
  bool fromClient = false, fromServer = false;
  bool ready = false;
  if (fUpstreamGone) {
    ready = fromClient = fClientSock.CanRead(NextWaitMs());
  } else if (fDialogue->ClientBacklogFull()) {
    ready = fromServer = fServerSock.CanRead(NextWaitMs());
  } else {
    ready = WaitReadable(fClientSock, fServerSock, NextWaitMs(), fromClient, fromServer);
  }
  if (!ready) {
    fDialogue->TestGreetingDelay();
    return !ClientTimedOut() && Running();
  }
  if (fromClient) {
    const std::string chunk = fClientSock.RecvPacket(kPacketWaitMs);
    if (chunk.empty()) return fClientSock.LastError() == TTcpSocket::kErrTimeout;
    fLastData = std::chrono::steady_clock::now();
    fDialogue->OnClientData(chunk);
    if (!Running()) return false;
  }
  if (fromServer) {
    const std::string chunk = fServerSock.RecvPacket(kPacketWaitMs);
    if (chunk.empty()) {
      if (fServerSock.LastError() == TTcpSocket::kErrTimeout) return true;
      fSession->Log("Server closed the connection", mpLow);
      // While a message comes in the session goes on: the message phase
      // connects again before it sends the message.
      fUpstreamGone = fDialogue->InDataMode();
      return fUpstreamGone;
    }
    fDialogue->OnServerChunk(chunk);
    if (!Running()) return false;
  }
  return true;
}

bool TProxyTask::WriteReply(const std::string& reply) {
  const std::string text = TrimReply(reply);
  if (fSession && fProxy.Config().LogReplies) fSession->Log(text, mpHigh, "<--");
  fLastData = std::chrono::steady_clock::now();
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  if (fClientSock.SendString(line)) return true;
  EndSession();
  return false;
}

bool TProxyTask::SendCommandLf(const std::string& command) {
  std::string line;
  line.reserve(command.size() + 2);
  line.append(command).append("\r\n");
  return fServerSock.SendString(line);
}

bool TProxyTask::SendCommandGetReply(const std::string& command,
                                     std::initializer_list<int> accepted) {
  fLastReply.clear();
  if (!SendCommandLf(command)) {
    EndSession();
    return false;
  }
  return ReadReply(accepted);
}

bool TProxyTask::ReadReply(std::initializer_list<int> accepted) {
  fLastReply.clear();
  // Waits a second at a time, so that a stop is noticed, up to the server
  // time-out.
  const int tries = std::max(1, ServerTimeoutMs(fProxy.Config()) / 1000);
  int waited = 0;
  for (;;) {
    // The reply to a command just sent is hardly ever there yet: waiting
    // first saves the read that would only say so.
    if (!fServerSock.CanRead(1000)) {
      if (fServerSock.LastError() != TTcpSocket::kErrTimeout) return false;
      if (++waited >= tries || IsTerminated() || ServiceStopping || fStopped) return false;
      continue;
    }
    std::string line = fServerSock.RecvLine(1000, TRequest::kMaxLine);
    if (line.empty() && fServerSock.LastError() == TTcpSocket::kErrTimeout) {
      if (++waited >= tries || IsTerminated() || ServiceStopping || fStopped) return false;
      continue;
    }
    if (line.empty() && fServerSock.LastError() != 0) return false;
    fLastReply.append(line).append("\r\n");
    if (line.size() >= 4 && line[3] == '-') continue;
    break;
  }
  const int code = ParseReply(fLastReply).code;
  if (code == 354) TDialogue::Capture354(fLastReply);
  if (accepted.size() == 0) return true;
  return std::find(accepted.begin(), accepted.end(), code) != accepted.end();
}

bool TProxyTask::Tarpitted() const {
  return fSession && fSession->Tarpit && fSession->CanTarpit;
}

void TProxyTask::HandToTarpit() {
  if (!Tarpitted()) return;
  TCVEngine* engine = CVEngine();
  if (engine == nullptr || !engine->TarpitThr) return;
  // The tarpit keeps the descriptor (and TLS session) only; this socket and
  // its buffers go with the task.
  engine->TarpitThr->AddClient(fClientSock.Detach(), !fSession->IsConnectPassed, fSession->Reply);
}

void TProxyTask::StartKeepAlive() {
  NoopCount = 0;
  NoopUnsent = 0;
  TCVEngine* engine = CVEngine();
  if (fIsRelay || fUpstreamGone || fServerSock.Handle() < 0 || !fProxy.Config().IsNOOPEnabled ||
      engine == nullptr || !engine->NoopThr) {
    return;
  }
  engine->NoopThr->Add(*this);
}

bool TProxyTask::EndKeepAlive() {
  TCVEngine* engine = CVEngine();
  if (IsNOOPing && engine != nullptr && engine->NoopThr) engine->NoopThr->Remove(*this);
  IsNOOPing = false;
  if (NoopUnsent > 0) {
    const std::string_view noop = "NOOP\r\n";
    const bool sent = fServerSock.SendString(noop.substr(noop.size() - NoopUnsent));
    NoopUnsent = 0;
    if (!sent) return false;
    ++NoopCount;
  }
  if (NoopCount == 0) return true;
  const std::string kept = fLastReply;
  for (; NoopCount > 0; --NoopCount) {
    if (!ReadReply()) {
      fSession->Log("!Error: the server did not answer a keep-alive NOOP", mpLow);
      fLastReply = kept;
      return false;
    }
  }
  fLastReply = kept;
  return true;
}

void TProxyTask::EndSession() {
  if (fSession) fSession->Disconnect = true;
  fStopped = true;
  // A client bound for the tarpit must keep its connection.
  if (!Tarpitted()) fClientSock.Interrupt();
  fServerSock.Interrupt();
}

void TProxyTask::Stop() {
  // No pause here: the pool calls Stop for every running task under its lock.
  if (fStopped.exchange(true)) return;
  // Wake the running thread; it closes the sockets itself.
  fClientSock.Interrupt();
  fServerSock.Interrupt();
}
