// The administration server: XML-RPC over HTTP for the control panel.
//
// `TqelGuiSrv` owns the HTTP server and one `TqelDataProvider` per path, in
// registration order. A provider dispatches a call to the function of that
// name; `TGuiHandlers` subclasses register the functions of their group in
// `IntroduceSelf`. The server itself registers "/stats", "/control",
// "/options", "/info", "/logs" and "/mta". Every function except the logins
// and "/info" `login` passes the session check first: a failed check answers
// `error` and `logoff` = true and nothing else happens.
//
// Where it listens: the `gui` element's `listen_port` (8888), `listen_ip`
// ("127.0.0.1") and `secure` ("1": HTTPS with the ssl folder's key). Plain
// HTTP is served on loopback only: another address without TLS falls back to
// 127.0.0.1 and says so in the system log.
//
// Threads: functions run on the HTTP server's connection threads,
// concurrently. The session table, the login guard, the feed, the server
// figures and the pending notification / test log each have their own lock;
// configuration access takes the configuration's lock.
// Errors: a function's exception becomes an XML-RPC fault with its message;
// a refused request answers `res` = "error" with `msg`.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/admin/gui_sessions.h"
#include "service/admin/http_server.h"
#include "service/admin/log_sessions.h"
#include "common/xmlrpc.h"

class TCVEngine;
class TqelGuiSrv;

struct TCallContext {
  TqelGuiSrv& srv;
  const THttpRequest& request;
};

using TRpcHandler = std::function<void(TCallContext&, const TRpcParams&, TRpcValue&)>;

class TqelDataProvider {
 public:
  TqelDataProvider(TqelGuiSrv& owner, std::string path);

  void AddFunction(const std::string& name, TRpcHandler handler);
  const std::string& Path() const { return fPath; }
  // The answer (a methodResponse) to one request body.
  std::string Dispatch(const THttpRequest& request);

 private:
  TqelGuiSrv& fOwner;
  std::string fPath;
  std::vector<std::pair<std::string, TRpcHandler>> fFunctions;
};

// Base of the function groups of the later paths. The server constructs the
// group and then calls `Introduce`, which runs the subclass's IntroduceSelf.
class TGuiHandlers {
 public:
  explicit TGuiHandlers(TqelDataProvider& provider) : fProvider(provider) {}
  virtual ~TGuiHandlers() = default;
  void Introduce() { IntroduceSelf(); }

 protected:
  virtual void IntroduceSelf() = 0;
  TqelDataProvider& fProvider;
};

// What "/control" `probe` hands to the test-mail task.
struct TProbeRequest {
  std::string targetIp;
  int targetPort = 0;
  bool ssl = false;
  std::string ip, helo;
  bool auth = false;
  std::string username, password, mailFrom, rcptTo, data;
};

class TqelGuiSrv {
 public:
  static constexpr uint16_t kDefaultPort = 8888;

  explicit TqelGuiSrv(TCVEngine& engine);
  ~TqelGuiSrv();
  TqelGuiSrv(const TqelGuiSrv&) = delete;
  TqelGuiSrv& operator=(const TqelGuiSrv&) = delete;

  TqelDataProvider& AddProvider(const std::string& path);
  // Starts listening; a failure is logged and leaves the server closed.
  void Listen();
  void StopListening();
  void CloseConnections();
  uint16_t Port() const;

  std::string GetSrvInfo();
  std::string GetAdvFilters();

  // The session check: the session of the call, or null after writing the
  // failure record into `result`.
  std::shared_ptr<TGuiSession> CheckSession(const TRpcParams& params, TRpcValue& result);

  std::shared_ptr<TLogSessions> Feed() const { return fFeed; }
  TGuiSessions& Sessions() { return fSessions; }

  // Shared single-slot values read by "/info" `get`.
  void SetNotification(const std::string& id, const std::string& message);
  void SetTestLog(const std::string& log);

  // Seams for later subsystems. Unset, "/control" `probe` answers an error
  // and "/stats" `get` answers `res` alone.
  std::function<void(const TProbeRequest&)> TestMailStarter;
  std::function<std::string(const std::string& sid, const std::string& qid)> ReleaseStarter;
  std::function<void(const TRpcParams&, TRpcValue&)> StatsReporter;

  THttpReply Handle(const THttpRequest& request);

 private:
  void RegisterStats(TqelDataProvider& p);
  void RegisterControl(TqelDataProvider& p);
  void RegisterOptions(TqelDataProvider& p);
  void RegisterInfo(TqelDataProvider& p);
  void RegisterLogs(TqelDataProvider& p);
  void RegisterMta(TqelDataProvider& p);

  void Login(TCallContext& ctx, const TRpcParams& params, TRpcValue& result);
  void InfoGet(const TGuiSession& session, const std::string& sid, const std::string& what,
               TRpcValue& result);
  void Tick(const std::string& sid, TRpcValue& result);
  void LogsGet(TGuiSession& session, const std::string& source, TRpcValue& result);
  void GetProxyOpt(TRpcValue& result);
  void SetProxyOpt(const TRpcParams& params, TRpcValue& result);
  void SetNotify(const TRpcParams& params, TRpcValue& result);
  void About(TRpcValue& result);
  void RunSwitch(const std::string& command);
  void GetQueue(const TRpcParams& params, TRpcValue& result);

  THttpServerOptions ListenOptions();
  // Creates the function group `TGroup` on the provider of `path`.
  template <class TGroup>
  void AddGroup(const std::string& path) {
    fHandlers.push_back(std::make_unique<TGroup>(*fByPath.at(path), *this, fEngine));
    fHandlers.back()->Introduce();
  }

  TCVEngine& fEngine;
  std::unique_ptr<THttpServer> fHttp;
  std::vector<std::unique_ptr<TqelDataProvider>> fProviders;
  std::map<std::string, TqelDataProvider*> fByPath;
  std::vector<std::unique_ptr<TGuiHandlers>> fHandlers;
  TGuiSessions fSessions;
  TLoginGuard fLoginGuard;
  std::shared_ptr<TLogSessions> fFeed;

  std::mutex fSlotsLock;
  std::string fNotifyId, fNotifyMsg, fTestOwner, fTestLog;

  std::mutex fInfoLock;
  bool fInfoRefreshed = false;
  std::chrono::steady_clock::time_point fInfoTick;

  std::once_flag fIpsOnce;
  std::string fIps;
};

// Whether `id` may name a notification attribute: letters, digits, "_" and
// "-", 1 to 64 of them.
bool IsNotifyId(const std::string& id);

// Why `text` (with the optional `snf` identity text) cannot replace the main
// configuration, beyond what TCVConfig::CheckText finds; "" when it can.
std::string CheckOptionsText(const std::string& text, const std::string& snf);
