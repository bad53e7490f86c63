#include "service/proxy/proxy.h"

#include <sys/socket.h>

#include <thread>

#include "common/log_sink.h"
#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "service/net/tls.h"
#include "service/proxy/proxy_task.h"

namespace {

constexpr int kAcceptWaitMs = 100;
constexpr const char* kTooManyConnections =
    "421 The max number of connections is exceeded, please try again later\r\n";

}  // namespace

// --- listener thread --------------------------------------------------------

TListenThr::TListenThr(TProxy& proxy, pugi::xml_node listener) : TSimpleThr(0), fProxy(proxy) {
  fCfg.append_copy(listener);
  const pugi::xml_node cfg = fCfg.first_child();
  fCfgServers = cfg.child("servers");
  // Servers that are not active are never tried: drop them from the copy.
  for (pugi::xml_node server = fCfgServers.first_child(); server;) {
    const pugi::xml_node next = server.next_sibling();
    if (server.type() == pugi::node_element && !AttrEquals(server, "active", "1")) {
      fCfgServers.remove_child(server);
    }
    server = next;
  }
  fSSL = AttrEquals(cfg, "secure", "1");
  fIsRelay = AttrEquals(cfg, "mode", "relay");
  fIsOpen = AttrEquals(cfg, "open", "1");
  fStartTls = !AttrEquals(cfg, "starttls", "0");
  fIp = cfg.attribute("ip").value();
  fPort = cfg.attribute("port").value();
  Start();
}

TListenThr::~TListenThr() {
  StopAndWait();
}

void TListenThr::DoStart() {
  TFileLog& log = fProxy.Log();
  const int port = ParseInt32(fPort).value_or(-1);
  if (port < 0 || port > 65535 || !fSocket.Bind(fIp, static_cast<uint16_t>(port))) {
    log.Error("Failed to start at " + fIp + ":" + fPort);
    Stop();
    return;
  }
  // No SO_LINGER: Linux counts it in whole seconds and accepted sockets
  // inherit it, so a short linger would either reset every connection (0 s,
  // losing a final reply such as the 421 line) or let a slow client hold the
  // listener for a second per close. The default close sends what is left in
  // the background.
  if (fSSL) {
    std::string error;
    fTls = fProxy.ServerTls(false, &error);
    if (!fTls) {
      // Without a key a TLS listener could only hand clients plain text.
      log.Error("Failed to start at " + fIp + ":" + fPort + " (" + error + ")");
      Stop();
      return;
    }
  }
  // A deep queue absorbs bursts while the pool hands out threads.
  if (!fSocket.Listen(SOMAXCONN)) {
    log.Error("Failed to start at " + fIp + ":" + fPort);
    Stop();
    return;
  }
  log.Write(std::string(fSSL ? "Proxy (SSL) " : "Proxy ") + fIp + ":" + fPort + " started");
  fListening = true;
}

void TListenThr::DoWork() {
  try {
    TTcpSocket client = fSocket.AcceptSocket(kAcceptWaitMs);
    if (client.Handle() < 0) {
      if (fSocket.LastError() != 0) {
        fProxy.Log().Error("Socket Accept failed " + std::to_string(fSocket.LastError()));
      }
      return;
    }
    // Straight back to Accept: it takes a queued connection at once and
    // otherwise waits in poll(), so nothing here spins.
    Serve(std::move(client));
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

void TListenThr::Serve(TTcpSocket client) {
  const TCVConfig& config = fProxy.Config();
  // Secure listeners share the limit: a session waiting in its handshake
  // holds a thread like any other. Their clients get no plain-text line,
  // which a TLS client could not read anyway; the connection just closes.
  if (config.MaxConnections > 0 && ActiveSessions.load() >= config.MaxConnections) {
    if (!fSSL) client.SendString(kTooManyConnections);
    return;
  }
  auto task = std::make_unique<TProxyTask>(fProxy, fCfgServers);
  task->SetRelay(fIsRelay, fIsOpen);
  if (fSSL) {
    // A renewed certificate counts from the next session on; one that no
    // longer loads leaves the listener with the one it had.
    if (auto current = fProxy.ServerTls(false)) fTls = std::move(current);
    task->SetSSL(fTls);
  }
  task->SetStartTls(fStartTls && !fSSL);
  task->SetCliSock(std::move(client));
  if (task->ClientSock().PeerIP().empty()) return;  // the client is already gone
  // Counted before the pool may run (and end) the task, so the count never dips.
  fProxy.NoteActiveSessions(++ActiveSessions);
  fProxy.Pool().RunTask(std::move(task));
}

// --- listener owner ---------------------------------------------------------

TProxy::TProxy(TCVConfig& config, TQueuePool& pool, const std::string& logsPath)
    : fConfig(config),
      fPool(pool),
      fLog("proxy", logsPath, ""),
      fCerts(config.SSLPath, false),
      fCertsAskingClient(config.SSLPath, true) {}

TProxy::~TProxy() {
  StopListen();
}

void TProxy::StartListen() {
  std::lock_guard<std::mutex> guard(fLock);
  TReadGuard read(fConfig.Lock());
  fDraining = false;
  bool first = true;
  for (pugi::xml_node listener : fConfig.NProxyListeners.children("listener")) {
    if (first) fMode = listener.attribute("mode").value();
    first = false;
    if (AttrEquals(listener, "active", "1"))
      fListeners.push_back(std::make_unique<TListenThr>(*this, listener));
  }
  fIsStarted = true;
}

void TProxy::StopListen() {
  std::lock_guard<std::mutex> guard(fLock);
  if (!fIsStarted && fListeners.empty()) return;
  for (auto& listener : fListeners) listener->Stop();
  fListeners.clear();  // each destructor waits for its thread
  fIsStarted = false;
  fLog.Write("All proxies stopped");
}

bool TProxy::DrainSessions(std::chrono::milliseconds grace) {
  fDraining = true;
  const int32_t open = ActiveSessions.load();
  if (open > 0) {
    fLog.Write("Stopping: waiting up to " + std::to_string(grace.count() / 1000) + " sec for " +
               std::to_string(open) + " session(s)");
  }
  return WaitForSessions(grace);
}

bool TProxy::WaitForSessions(std::chrono::milliseconds limit) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ActiveSessions.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

std::string TProxy::Mode() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fMode;
}

std::vector<const TListenThr*> TProxy::Listeners() const {
  std::lock_guard<std::mutex> guard(fLock);
  std::vector<const TListenThr*> out;
  for (const auto& listener : fListeners) out.push_back(listener.get());
  return out;
}

void TProxy::NoteActiveSessions(int32_t active) {
  int32_t peak = fPeakSessions.load();
  while (active >= peak && !fPeakSessions.compare_exchange_weak(peak, active)) {
  }
  if (active >= peak) {
    std::lock_guard<std::mutex> guard(fPeakLock);
    fPeakTime = std::chrono::system_clock::now();
  }
}

std::shared_ptr<TTlsContext> TProxy::ServerTls(bool askClientCert, std::string* error) {
  return (askClientCert ? fCertsAskingClient : fCerts).Current(error);
}

void TProxy::ReloadCertificates() {
  fCerts.Reload();
  fCertsAskingClient.Reload();
  fLog.Write("Certificates will be loaded again for new sessions");
}

std::chrono::system_clock::time_point TProxy::PeakTime() const {
  std::lock_guard<std::mutex> guard(fPeakLock);
  return fPeakTime;
}
