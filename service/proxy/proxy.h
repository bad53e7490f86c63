// The listener owner: one listening thread per active listener of the main
// configuration, each handing accepted connections to the worker pool as
// TProxyTask objects, and the session log every session writes to.
//
// A service stop drains the sessions: `StopListen` ends the listeners, then
// `DrainSessions` marks the proxy draining (sessions in the command phase
// answer "421 4.3.2" and close, a message being received or confirmed goes
// on) and waits for the sessions to end, up to the grace; after the engine
// has set ServiceStopping, `WaitForSessions` gives those left a moment to
// send their own 421 before the pool stops them.
//
// `StartListen` and `StopListen` run on the engine's threads (ignition, stop);
// listener threads read a private copy of their listener element, so later
// configuration changes do not affect them. A listener that cannot bind logs
// "Failed to start at ip:port" and the others still start.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "service/logs/file_log.h"
#include "service/net/socket.h"
#include "service/net/tls_store.h"
#include "service/threads/simple_thread.h"

class TCVConfig;
class TQueuePool;
class TProxy;
class TTlsContext;

class TListenThr final : public TSimpleThr {
 public:
  TListenThr(TProxy& proxy, pugi::xml_node listener);
  ~TListenThr() override;

  const std::string& Ip() const { return fIp; }
  const std::string& Port() const { return fPort; }
  bool IsListening() const { return fListening.load(); }

 protected:
  void DoStart() override;
  void DoWork() override;

 private:
  void Serve(TTcpSocket client);

  TProxy& fProxy;
  pugi::xml_document fCfg;
  pugi::xml_node fCfgServers;
  bool fSSL = false, fIsRelay = false, fIsOpen = false;
  bool fStartTls = true;  // "starttls": offered when the certificate loads
  std::string fIp, fPort;
  TTcpSocket fSocket;
  std::shared_ptr<TTlsContext> fTls;
  std::atomic<bool> fListening{false};
};

class TProxy {
 public:
  TProxy(TCVConfig& config, TQueuePool& pool, const std::string& logsPath);
  ~TProxy();

  void StartListen();
  void StopListen();
  // Both wait on the calling thread, polling the session count; true when
  // no session is left.
  bool DrainSessions(std::chrono::milliseconds grace);
  bool WaitForSessions(std::chrono::milliseconds limit);
  bool Draining() const { return fDraining.load(); }

  bool IsStarted() const { return fIsStarted.load(); }
  std::string Mode() const;
  TFileLog& Log() { return fLog; }
  TCVConfig& Config() { return fConfig; }
  TQueuePool& Pool() { return fPool; }
  std::vector<const TListenThr*> Listeners() const;

  // The service certificate for new sessions, reloaded when its files
  // change (see tls_store.h). `askClientCert`: the context that asks
  // clients for a certificate (server-to-server listeners).
  std::shared_ptr<TTlsContext> ServerTls(bool askClientCert, std::string* error = nullptr);
  // SIGHUP: load the certificate files again for the next session.
  void ReloadCertificates();

  // Highest number of simultaneous sessions and when it was reached.
  void NoteActiveSessions(int32_t active);
  int32_t PeakSessions() const { return fPeakSessions.load(); }
  std::chrono::system_clock::time_point PeakTime() const;

 private:
  TCVConfig& fConfig;
  TQueuePool& fPool;
  TFileLog fLog;
  mutable std::mutex fLock;
  std::vector<std::unique_ptr<TListenThr>> fListeners;
  std::atomic<bool> fIsStarted{false};
  std::atomic<bool> fDraining{false};
  std::string fMode;
  std::atomic<int32_t> fPeakSessions{0};
  mutable std::mutex fPeakLock;  // listener threads take it; StopListen waits for them under fLock
  std::chrono::system_clock::time_point fPeakTime;
  TTlsCertStore fCerts, fCertsAskingClient;
};
