#include "service/proxy/proxy_task.h"

#include <arpa/inet.h>

#include <random>
#include <thread>

#include "common/log_sink.h"
#include "common/lsp_socks.h"
#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "service/net/tls.h"
#include "service/proxy/proxy.h"
#include "service/proxy/session.h"

namespace {

constexpr int kDefaultTlsHandshakeMs = 30000;
constexpr const char* kNoUpstream = "451 Service temporarily unavailable";

// The process's view of the redirect map; writes only.
TLspSocks& RedirectMap() {
  static TLspSocks map;
  return map;
}

// What the task uses of a server entry of the listener: where to connect and
// the greeting that replaces the server's own (empty: none).
struct TServerEntry {
  std::string host;
  uint16_t port = 0;
  std::string greetingPattern;
};

TServerEntry ReadServerEntry(pugi::xml_node entry) {
  const int32_t port = ParseInt32(entry.attribute("port").value()).value_or(0);
  return {entry.attribute("host").value(),
          static_cast<uint16_t>(port >= 0 && port <= 65535 ? port : 0),
          AttrEquals(entry, "custom_greeting", "1") ? entry.attribute("greeting").value() : ""};
}

int ClientTimeoutMs(const TCVConfig& config) {
  return config.TimeoutClient > 0 ? config.TimeoutClient * 1000 : -1;
}

}  // namespace

TProxyTask::TProxyTask(TProxy& proxy, pugi::xml_node servers) : TQueueTask("Proxy"), fProxy(proxy) {
  if (servers) fServers.append_copy(servers);
  fLoadBalancing = AttrEquals(servers, "load_balancing", "1");
}

TProxyTask::~TProxyTask() {
  fStopped = true;
  if (fMappedPort != 0) RedirectMap().SetIp(fMappedPort, 0);
  fServerSock.Close();
  // A tarpitted client passes to the tarpit thread here (tarpit and keep-alive).
  fClientSock.Close();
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
  });
  Guarded("set timeout", [&] { fClientSock.SetTimeout(ClientTimeoutMs(config)); });
  // Connection checks and the greeting come here (SMTP command phase).
  if (fIsRelay) {
    Guarded("checkpoint #2", [&] { UseRelayDefaults(); });
    // The local dialogue runs here (SMTP command phase).
  } else {
    ConnectUpstream();
    // The relay of the dialogue runs here (SMTP command phase).
  }
  WaitForTheEnd();
  // The "on_disconnect" event runs here (script host).
  if (fMappedPort != 0) {
    RedirectMap().SetIp(fMappedPort, 0);
    fMappedPort = 0;
  }
}

bool TProxyTask::StartTls() {
  const TCVConfig& config = fProxy.Config();
  const int timeout =
      config.TimeoutClient > 0 ? config.TimeoutClient * 1000 : kDefaultTlsHandshakeMs;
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
  static std::mutex randomLock;
  static std::mt19937 random{std::random_device{}()};
  while (list && list.first_child()) {
    if (IsTerminated() || ServiceStopping) return;
    if (fMappedPort != 0) RedirectMap().SetIp(fMappedPort, 0);
    fMappedPort = 0;
    Guarded("checkpoint #6", [&] { fMappedPort = RecordClientForUpstream(); });
    pugi::xml_node entry;
    Guarded("checkpoint #4", [&] {
      std::vector<pugi::xml_node> entries;
      for (pugi::xml_node server : list.children()) {
        if (server.type() == pugi::node_element) entries.push_back(server);
      }
      size_t index = 0;
      if (fLoadBalancing && entries.size() >= 2) {
        std::lock_guard<std::mutex> guard(randomLock);
        index = std::uniform_int_distribution<size_t>(0, entries.size() - 1)(random);
      }
      entry = entries.empty() ? pugi::xml_node() : entries[index];
    });
    if (!entry) return;
    TServerEntry server;
    Guarded("checkpoint #5", [&] {
      server = ReadServerEntry(entry);
      list.remove_child(entry);
    });
    const std::string& host = server.host;
    const uint16_t port = server.port;
    bool connected = false;
    Guarded("checkpoint #6", [&] {
      connected = fServerSock.Connect(
          host, port,
          fProxy.Config().TimeoutServer > 0 ? fProxy.Config().TimeoutServer * 1000 : 30000);
    });
    if (connected) {
      fSession->ServerHost = host;
      fSession->ServerPort = port;
      fSession->Log("Connected to " + host + ":" + std::to_string(port), mpLow);
      fSession->GreetingPattern = server.greetingPattern;
      return;
    }
    fSession->Log("!Could not connect to " + host + ":" + std::to_string(port), mpLow);
  }
  // Every server was tried and none answered, or the listener has no active
  // server at all: say so rather than leave the client without a greeting.
  WriteReply(kNoUpstream);
  fSession->Disconnect = true;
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

void TProxyTask::WaitForTheEnd() {
  // Until the dialogue is in place a session holds its connections without
  // relaying anything, and ends when either side closes, when the client's
  // time-out passes, or when it is told to stop.
  if (fSession->Disconnect) return;
  const int timeout = ClientTimeoutMs(fProxy.Config());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  while (!IsTerminated() && !ServiceStopping && !fStopped) {
    if (timeout > 0 && std::chrono::steady_clock::now() >= deadline) return;
    bool clientReady = false, serverReady = false;
    if (!WaitReadable(fClientSock, fServerSock, 100, clientReady, serverReady)) continue;
    // Anything readable is a close, an error or data nobody relays yet.
    if (clientReady && fClientSock.RecvPacket(0).empty() && fClientSock.LastError() != 0) return;
    if (serverReady && fServerSock.RecvPacket(0).empty() && fServerSock.LastError() != 0) return;
  }
}

bool TProxyTask::WriteReply(const std::string& reply) {
  fLastData = std::chrono::steady_clock::now();
  if (fSession) fSession->Log(reply, mpLow, "<--");
  return fClientSock.SendString(reply + "\r\n");
}

void TProxyTask::Stop() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (fStopped.exchange(true)) return;
  // Wake the running thread; it closes the sockets itself.
  fClientSock.Interrupt();
  fServerSock.Interrupt();
}
