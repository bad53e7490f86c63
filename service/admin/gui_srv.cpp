/*
 * Serves the control panel over HTTP: `Handle` accepts only POST, picks the provider registered
 * for the exact path, and `Dispatch` parses the method call from the body, runs the named handler
 * and writes either its result or a fault. The constructor builds one provider per path and
 * registers its functions; most are wrapped so the "sid" parameter must name a live session before
 * the body runs. `Login` is the way in: it asks `TLoginGuard` first, compares credentials, and
 * hands out a new session id. State shared between calls sits behind `fSlotsLock` (notification
 * and test-mail slots, filled elsewhere and emptied by `Tick`) and `fInfoLock` (the refresh moment
 * of the resource figures).
 */
#include "service/admin/gui_srv.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/password_cipher.h"
#include "common/process.h"
#include "service/admin/admin_texts.h"
#include "service/admin/gui_accounts.h"
#include "service/admin/gui_filters.h"
#include "service/admin/gui_lists.h"
#include "service/admin/gui_stores.h"
#include "service/delivery/mta_thread.h"
#include "service/engine/engine.h"
#include "service/maintenance/cpu_monitor.h"
#include "service/net/host_addresses.h"
#include "service/proxy/session_texts.h"
#include "service/proxy/tarpit.h"
#include "service/storage/history_store.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

// Reply texts: the first two are sent by CheckSession, the next two by Login.
constexpr const char* kSessionEmpty = "The SessionID is empty.";
constexpr const char* kSessionExpired = "The session is expired.";
constexpr const char* kBadLogin = "Incorrect Username or Password";
constexpr const char* kTooManyLogins = "Too many failed logins, try again later";
// Number of entries taken from the session feed for the "session" item of InfoGet.
constexpr size_t kFeedCount = 5;
// GetSrvInfo refreshes memory and thread figures at most once per this interval; calls within it
// report the figures of the last refresh.
constexpr std::chrono::milliseconds kInfoRefresh{1000};

// "res" tells the panel the outcome inside a normal reply, unlike the faults that Dispatch writes
// for failed calls.
void Ok(TRpcValue& result) {
  result.Set("res", "ok");
}

void Refuse(TRpcValue& result, const std::string& message) {
  result.Set("res", "error");
  result.Set("msg", message);
}

bool FileExists(const std::string& path) {
  // The error_code overload makes a missing or unreadable path plain false instead of an
  // exception.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string ReadFile(const std::string& path) {
  // Binary mode, so the bytes come back without line-end translation.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A text a client chose, fit for one log line.
std::string LogSafe(std::string_view text) {
  std::string out;
  // At most 64 characters are kept, and each byte below 0x20 becomes '?', so "ab\ncd" is logged as
  // "ab?cd" and a client can't start a new log line.
  for (const char c : text.substr(0, 64)) {
    out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  }
  return out;
}

bool IsLoopback(const std::string& address) {
  in_addr addr{};
  return ::inet_pton(AF_INET, address.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

std::string FileDate(const std::string& path) {
  std::error_code ec;
  const auto stamp = fs::last_write_time(path, ec);
  if (ec) return {};
  // The file clock's moment is moved onto the system clock by the gap between the two clocks'
  // current times; the reply keeps the first 10 characters of MomentText, and any error gives an
  // empty text.
  const auto system = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      stamp - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
  return MomentText(system).substr(0, 10);
}

}  // namespace

// --- providers ----------------------------------------------------------------

TqelDataProvider::TqelDataProvider(TqelGuiSrv& owner, std::string path)
    : fOwner(owner), fPath(std::move(path)) {}

void TqelDataProvider::AddFunction(const std::string& name, TRpcHandler handler) {
  // Functions are kept in registration order and Dispatch takes the first match, so a second
  // function with the same name is never reached.
  fFunctions.emplace_back(name, std::move(handler));
}

std::string TqelDataProvider::Dispatch(const THttpRequest& request) {
  try {
    // Every outcome becomes response text: an ERpcFault keeps its own code, and any other
    // exception, such as RunSwitch's runtime_error, becomes a kHandler fault carrying its message.
    const TRpcCall call = ParseMethodCall(request.body);
    const auto it = std::find_if(fFunctions.begin(), fFunctions.end(),
                                 [&](const auto& f) { return f.first == call.method; });
    if (it == fFunctions.end()) {
      throw ERpcFault(ERpcFault::kUnknownMethod, "Unknown method '" + call.method + "'");
    }
    TCallContext ctx{fOwner, request};
    TRpcValue result;
    it->second(ctx, TRpcParams(call.params), result);
    return WriteResponse(result);
  } catch (const ERpcFault& fault) {
    return WriteFault(fault.Code(), fault.what());
  } catch (const std::exception& e) {
    return WriteFault(ERpcFault::kHandler, e.what());
  }
}

// --- server -------------------------------------------------------------------

TqelGuiSrv::TqelGuiSrv(TCVEngine& engine)
    : fEngine(engine), fFeed(std::make_shared<TLogSessions>()) {
  RegisterStats(AddProvider("/stats"));
  RegisterControl(AddProvider("/control"));
  RegisterOptions(AddProvider("/options"));
  RegisterInfo(AddProvider("/info"));
  RegisterLogs(AddProvider("/logs"));
  RegisterMta(AddProvider("/mta"));
  // The filters group is built on its provider and introduced at once, before the later paths get
  // providers.
  fHandlers.push_back(std::make_unique<TGuiFilters>(AddProvider("/filters"), *this, engine));
  fHandlers.back()->Introduce();
  // The groups of the later paths register on these providers.
  for (const char* path : {"/accounts", "/iplist", "/quarantine", "/emaillist", "/history"}) {
    AddProvider(path);
  }
  AddGroup<TGuiAccounts>("/accounts");
  AddGroup<TGuiIPList>("/iplist");
  AddGroup<TGuiQuarantine>("/quarantine");
  AddGroup<TGuiEmailList>("/emaillist");
  AddGroup<TGuiHistory>("/history");
}

TqelGuiSrv::~TqelGuiSrv() {
  // Listening stops before open connections close, so no new connection arrives while the others
  // are being closed.
  StopListening();
  CloseConnections();
}

TqelDataProvider& TqelGuiSrv::AddProvider(const std::string& path) {
  // unique_ptr keeps each provider's address fixed while the vector grows, since fByPath holds raw
  // pointers; a repeated path replaces the map entry while the older provider stays owned.
  fProviders.push_back(std::make_unique<TqelDataProvider>(*this, path));
  fByPath[path] = fProviders.back().get();
  return *fProviders.back();
}

THttpServerOptions TqelGuiSrv::ListenOptions() {
  THttpServerOptions options;
  TCVConfig& config = *fEngine.Config;
  TReadGuard guard(config.Lock());
  const pugi::xml_node gui = config.NGui;
  // "8080" gives 8080, "0" gives 0, and a missing, non-numeric or out-of-range value such as
  // "70000" gives kDefaultPort.
  const auto port = ParseInt32(gui.attribute("listen_port").value());
  // 0 lets the system choose (tests); missing or out of range: the default.
  options.port = port && *port >= 0 && *port <= 65535 ? static_cast<uint16_t>(*port) : kDefaultPort;
  const std::string ip = gui.attribute("listen_ip").value();
  options.address = ip.empty() ? "127.0.0.1" : ip;
  options.secure = AttrEquals(gui, "secure", "1");
  options.certFile = config.SSLPath + "ssl.crt";
  options.keyFile = config.SSLPath + "ssl.key";
  // TLS is asked for but a key or certificate file is missing, so the server falls back to plain
  // HTTP rather than failing to start.
  if (options.secure && !(FileExists(options.certFile) && FileExists(options.keyFile))) {
    options.secure = false;
    fEngine.SysLog->Warning("The administration server has no TLS key in '" + config.SSLPath +
                            "': it serves plain HTTP");
  }
  if (!options.secure && !IsLoopback(options.address)) {
    fEngine.SysLog->Warning("The administration server listens on 127.0.0.1, not on " +
                            options.address +
                            ": plain HTTP carries the password (set secure=\"1\")");
    options.address = "127.0.0.1";
  }
  return options;
}

void TqelGuiSrv::Listen() {
  THttpServerOptions options = ListenOptions();
  // The server's callback captures this object, so the destructor stops and closes the server
  // before any member it uses goes away.
  auto server = std::make_unique<THttpServer>(
      options, [this](const THttpRequest& request) { return Handle(request); });
  // On failure fHttp is left as it was (null on the first call), so Port then reports 0.
  try {
    server->Listen();
  } catch (const std::exception& e) {
    fEngine.SysLog->Error(std::string("Can't start the administration server: ") + e.what());
    return;
  }
  fEngine.SysLog->Write(
      "Administration server listening on " + options.address + ":" +
      std::to_string(server->Port()) +
      (options.secure ? " (HTTPS, certificate SHA-256 " + server->CertificateFingerprint() + ")"
                      : ""));
  // fHttp is set only after a successful Listen, and Port then reports the bound port, which the
  // system chose when the option was 0.
  fHttp = std::move(server);
}

void TqelGuiSrv::StopListening() {
  if (fHttp) fHttp->StopListening();
}

void TqelGuiSrv::CloseConnections() {
  if (fHttp) fHttp->Close();
}

uint16_t TqelGuiSrv::Port() const {
  return fHttp ? fHttp->Port() : 0;
}

THttpReply TqelGuiSrv::Handle(const THttpRequest& request) {
  // Every RPC reply, faults included, goes out as status 200; only a wrong method or an unknown
  // path gets another HTTP status.
  if (request.method != "POST") return {405, "Only POST is served\n", "text/plain"};
  const auto it = fByPath.find(request.path);
  if (it == fByPath.end()) return {404, "Not found\n", "text/plain"};
  return {200, it->second->Dispatch(request), "text/xml"};
}

std::shared_ptr<TGuiSession> TqelGuiSrv::CheckSession(const TRpcParams& params, TRpcValue& result) {
  // An empty sid is not looked up at all; a found session has its expiry moved on by FindSession,
  // and on failure the result is replaced by a struct with the error text and logoff = true.
  const std::string sid = params.Str("sid");
  std::shared_ptr<TGuiSession> session;
  if (!sid.empty()) session = fSessions.FindSession(sid);
  if (!session) {
    result = TRpcValue::MakeStruct();
    result.Set("error", sid.empty() ? kSessionEmpty : kSessionExpired);
    result.Set("logoff", true);
  }
  return session;
}

void TqelGuiSrv::SetNotification(const std::string& id, const std::string& message) {
  // One slot: a second notification before the next Tick replaces the first.
  std::lock_guard<std::mutex> guard(fSlotsLock);
  fNotifyId = id;
  fNotifyMsg = message;
}

void TqelGuiSrv::SetTestLog(const std::string& log) {
  std::lock_guard<std::mutex> guard(fSlotsLock);
  fTestLog = log;
}

// --- registrations --------------------------------------------------------------

// A function that passes the session check first.
#define CV_CHECKED(body)                                             \
  [this](TCallContext& ctx, const TRpcParams& p, TRpcValue& r) {     \
    (void)ctx;                                                       \
    const std::shared_ptr<TGuiSession> session = CheckSession(p, r); \
    if (!session) return;                                            \
    body;                                                            \
  }

void TqelGuiSrv::RegisterStats(TqelDataProvider& provider) {
  // Without a StatsReporter the reply carries only res = ok.
  provider.AddFunction("get", CV_CHECKED({
                         Ok(r);
                         if (StatsReporter) StatsReporter(p, r);
                       }));
}

void TqelGuiSrv::RegisterControl(TqelDataProvider& provider) {
  const TRpcHandler login = [this](TCallContext& ctx, const TRpcParams& p, TRpcValue& r) {
    Login(ctx, p, r);
  };
  // Both names reach Login and neither checks a session, since the panel has no sid yet.
  provider.AddFunction("init", login);
  provider.AddFunction("login", login);
  // The sid is stored as owner and any leftover log is dropped, so that only this session's later
  // Tick receives the log that HistoryWriter produces for this test; an unparsable target port
  // becomes 0.
  provider.AddFunction("probe", CV_CHECKED({
                         if (!TestMailStarter) {
                           Refuse(r, "Test mail is not available in this build");
                           return;
                         }
                         // A test log left from an earlier test is not this one's.
                         if (fEngine.HistoryWriter) fEngine.HistoryWriter->TakeTestLog();
                         {
                           std::lock_guard<std::mutex> guard(fSlotsLock);
                           fTestOwner = p.Str("sid");
                           fTestLog.clear();
                         }
                         TProbeRequest probe;
                         probe.targetIp = p.Str("target_ip");
                         probe.targetPort = ParseInt32(p.Str("target_port")).value_or(0);
                         probe.ssl = p.Bool("ssl");
                         probe.ip = p.Str("ip");
                         probe.helo = p.Str("helo");
                         probe.auth = p.Bool("auth");
                         probe.username = p.Str("username");
                         probe.password = p.Str("password");
                         probe.mailFrom = p.Str("mail_from");
                         probe.rcptTo = p.Str("rcpt_to");
                         probe.data = p.Str("data");
                         TestMailStarter(probe);
                         Ok(r);
                       }));
  // The switch runs as a separate process; a spawn failure throws and reaches the panel as a
  // fault.
  provider.AddFunction("restart", CV_CHECKED({
                         RunSwitch("/restart");
                         Ok(r);
                       }));
  provider.AddFunction("stop", CV_CHECKED({
                         RunSwitch("/stop");
                         Ok(r);
                       }));
  // Only the proxy's listening stops; the service keeps running.
  provider.AddFunction("stop_proxy", CV_CHECKED({
                         if (fEngine.Proxy) fEngine.Proxy->StopListen();
                         Ok(r);
                       }));
  // The sid passed the check above, so only a live session is closed.
  provider.AddFunction("logout", CV_CHECKED({
                         fSessions.CloseSession(p.Str("sid"));
                         Ok(r);
                       }));
}

void TqelGuiSrv::RegisterOptions(TqelDataProvider& provider) {
  provider.AddFunction("get_proxy_opt", CV_CHECKED(GetProxyOpt(r)));
  provider.AddFunction("set_proxy_opt", CV_CHECKED(SetProxyOpt(p, r)));
  provider.AddFunction("set_notify", CV_CHECKED(SetNotify(p, r)));
}

void TqelGuiSrv::RegisterInfo(TqelDataProvider& provider) {
  provider.AddFunction("get", CV_CHECKED(InfoGet(*session, p.Str("sid"), p.Str("what"), r)));
  // Answers ok without a session check.
  provider.AddFunction("login", [](TCallContext&, const TRpcParams&, TRpcValue& r) { Ok(r); });
  provider.AddFunction("about", CV_CHECKED(About(r)));
}

void TqelGuiSrv::RegisterLogs(TqelDataProvider& provider) {
  provider.AddFunction("get", CV_CHECKED(LogsGet(*session, p.Str("source"), r)));
}

void TqelGuiSrv::RegisterMta(TqelDataProvider& provider) {
  provider.AddFunction("get_queue", CV_CHECKED(GetQueue(p, r)));
}

#undef CV_CHECKED

// --- functions ----------------------------------------------------------------

void TqelGuiSrv::Login(TCallContext& ctx, const TRpcParams& params, TRpcValue& result) {
  const std::string username = params.Str("username");
  const std::string password = params.Str("password");
  // An empty user name is refused before the guard, so it never counts as a failed login.
  if (username.empty()) {
    Refuse(result, "Bad request format");
    return;
  }
  const std::string& peer = ctx.request.peer;
  // A blocked address records no new failure and its credentials are never checked.
  if (fLoginGuard.Blocked(peer)) {
    Refuse(result, kTooManyLogins);
    return;
  }
  std::string user, secret;
  {
    TCVConfig& config = *fEngine.Config;
    TReadGuard guard(config.Lock());
    user = config.Username;
    secret = config.Password;
  }
  if (!CredentialsMatch(username, password, user, secret)) {
    fLoginGuard.Failed(peer);
    fEngine.SysLog->Warning("Failed login for '" + LogSafe(username) + "' from " + peer);
    Refuse(result, kBadLogin);
    return;
  }
  // Success clears the address's failures and returns the new session id in "sid".
  fLoginGuard.Succeeded(peer);
  Ok(result);
  result.Set("sid", fSessions.NewSession());
}

void TqelGuiSrv::InfoGet(const TGuiSession&, const std::string& sid, const std::string& what,
                         TRpcValue& result) {
  Ok(result);
  size_t at = 0;
  // Items are split at a comma or a space, then one comma and one space are skipped: "session,
  // tick" yields "session" and "tick"; "a  b" yields "a", an empty item and "b". Unknown and empty
  // items are ignored.
  while (at < what.size()) {
    size_t end = what.find_first_of(", ", at);
    if (end == std::string::npos) end = what.size();
    const std::string item = what.substr(at, end - at);
    at = end;
    if (at < what.size() && what[at] == ',') ++at;
    if (at < what.size() && what[at] == ' ') ++at;
    if (item == "session") {
      result.Set("js", fFeed->GetJS(kFeedCount));
    } else if (item == "tick") {
      Tick(sid, result);
    } else if (item == "state") {
      result.Set("filters", GetAdvFilters());
    }
  }
}

void TqelGuiSrv::Tick(const std::string& sid, TRpcValue& result) {
  // Also moves a test log stored by HistoryWriter into the slot, returns it only to the session
  // that started the test, and empties the notification slot.
  const auto now = std::chrono::system_clock::now();
  result.Set("lt", UptimeText(now - fEngine.Started.load()));
  result.Set("info", "{con:" + std::to_string(ActiveSessions.load()) +
                         ",st:" + std::to_string(fEngine.SessionsTotal.load()) +
                         ",et:" + std::to_string(fEngine.EmailsTotal.load()) +
                         ",spam:" + std::to_string(fEngine.SpamPercent.load()) + "}");
  if (fEngine.HistoryWriter) {
    std::string stored = fEngine.HistoryWriter->TakeTestLog();
    if (!stored.empty()) SetTestLog(stored);
  }
  std::string notifyId, notifyMsg;
  {
    std::lock_guard<std::mutex> guard(fSlotsLock);
    // The log goes only to its owner and is then cleared, so it is delivered once; other sessions
    // never see it.
    if (!fTestOwner.empty() && fTestOwner == sid && !fTestLog.empty()) {
      result.Set("test_log", fTestLog);
      fTestOwner.clear();
      fTestLog.clear();
    }
    // The notification is taken out even when it is not shown, so a disabled notification is
    // dropped rather than kept.
    notifyId.swap(fNotifyId);
    notifyMsg.swap(fNotifyMsg);
  }
  if (!notifyId.empty()) {
    TCVConfig& config = *fEngine.Config;
    TReadGuard guard(config.Lock());
    // Shown unless its switch is "0": a missing attribute reads as "" and so is shown.
    if (std::string_view(config.NMiscNotify.attribute(notifyId.c_str()).value()) != "0") {
      result.Set("notify_id", notifyId);
      result.Set("notify_msg", notifyMsg);
    }
  }
  result.Set("adv", GetSrvInfo());
}

std::string TqelGuiSrv::GetSrvInfo() {
  // fInfoLock keeps the refresh check and the moment update together when two panels tick at once.
  std::lock_guard<std::mutex> guard(fInfoLock);
  const auto tick = std::chrono::steady_clock::now();
  TResourceFigures& figures = TResourceFigures::Process();
  // The first call always refreshes; later calls refresh only when 1000 ms have passed since the
  // last refresh.
  if (!fInfoRefreshed || tick - fInfoTick >= kInfoRefresh) {
    fInfoRefreshed = true;
    fInfoTick = tick;
    figures.RefreshMemory();
    figures.RefreshThreads();
  }
  const TProcFigures f = figures.Get();
  const TCpuThr* cpu = fEngine.CpuThr.get();
  const TProxy* proxy = fEngine.Proxy.get();
  const size_t pool = fEngine.Pool ? fEngine.Pool->ThreadCount() : 0;
  const TTarpitThr* tarpit = fEngine.TarpitThr.get();
  // Absent parts read as 0 or 'n/a', and hq is always 0.
  std::string text =
      "{mtat:" + std::to_string(RunningMtaTasks.load()) + ",qc:" + std::to_string(pool) + ",hq:0" +
      ",con:" + std::to_string(ActiveSessions.load()) +
      ",con_peak:" + std::to_string(proxy ? proxy->PeakSessions() : 0) + ",con_at:'" +
      MomentText(proxy ? proxy->PeakTime() : decltype(f.memPeakAt){}) + "',cpu_sys:'" +
      (cpu ? cpu->GetSysCPUUsageAsString() : "n/a") + "',cpu_srv:'" +
      (cpu ? cpu->GetSelfCPUUsageAsString() : "n/a") + "',mem:" + std::to_string(f.mem) +
      ",mem_peak:" + std::to_string(f.memPeak) + ",mem_peak_at:'" + MomentText(f.memPeakAt) +
      "',tc:" + std::to_string(f.threads) + ",mtc:" + std::to_string(f.threadsPeak) + ",mtc_at:'" +
      MomentText(f.threadsPeakAt) + "',tarc:" + std::to_string(tarpit ? tarpit->Connections() : 0) +
      ",tartime:'" + SecondsText(tarpit ? tarpit->WastedTimeSec() : 0) + "'}";
  return text;
}

// Lists the active filters, "cid-fid" each: cid 1 fid 2 and cid 3 fid 4 give ['1-2','3-4']; no
// active filter gives [].
std::string TqelGuiSrv::GetAdvFilters() {
  TCVConfig& config = *fEngine.Config;
  TReadGuard guard(config.Lock());
  std::string list;
  if (config.Filters) {
    for (pugi::xml_node entry : config.Filters->NFilters.children()) {
      // Only active="1" counts; a missing attribute or any other value skips the entry.
      if (!AttrEquals(entry, "active", "1")) continue;
      const std::string id =
          std::string(entry.attribute("cid").value()) + "-" + entry.attribute("fid").value();
      list += ",'" + EscapeScriptString(id) + "'";
    }
  }
  // Each id was added with a leading comma, so the first is dropped.
  return "[" + (list.empty() ? list : list.substr(1)) + "]";
}

void TqelGuiSrv::LogsGet(TGuiSession& session, const std::string& source, TRpcValue& result) {
  // An unknown source is refused; a known source whose log is absent gives ok with empty data.
  TFileLog* log = nullptr;
  if (source == "proxy") {
    log = fEngine.Proxy ? &fEngine.Proxy->Log() : nullptr;
  } else if (source == "system") {
    log = fEngine.SysLog.get();
  } else if (source == "mta") {
    log = fEngine.MtaLog.get();
  } else if (source == "php") {
    log = fEngine.PhpLog.get();
  } else {
    Refuse(result, "Unknown log source '" + source + "'");
    return;
  }
  Ok(result);
  if (!log) {
    result.Set("data", "");
    return;
  }
  // The read position lives in the session, one per source (for example "log_pos__proxy_"), so
  // each panel reads on from where its own previous call stopped.
  const std::string key = "log_pos__" + source + "_";
  int64_t next = 0;
  // GetBuf gets the stored position and writes the position for the next call into next.
  result.Set("data", log->GetBuf(session.GetValue(key), &next));
  session.SetValue(key, next);
}

void TqelGuiSrv::About(TRpcValue& result) {
  Ok(result);
  TCVConfig& config = *fEngine.Config;
  TRpcValue files = TRpcValue::MakeArray();
  {
    // The repository's lock is taken inside the config read lock; files are listed only when they
    // exist under BinPath.
    TReadGuard guard(config.Lock());
    for (const auto& [file, label] :
         {std::pair{"cvsrv4", "Service"}, std::pair{"cvcfg4", "Control Panel"},
          std::pair{"libcvlsp4.so", "LSP"}}) {
      if (FileExists(config.BinPath + file)) {
        files.Append(std::string(file) + " (" + label + ")|" + config.CVVersion);
      }
    }
    if (fEngine.Repository) {
      TReadGuard repository(fEngine.Repository->Lock());
      files.Append("Repository|" + std::string(fEngine.Repository->NVersion.text().get()) + " (" +
                   fEngine.Repository->NReleaseDate.text().get() + ")");
    }
#ifdef CORVANE_PHP_VERSION
    files.Append(std::string("PHP (PHP engine)|") + CORVANE_PHP_VERSION);
#endif
    const std::string geo = config.CfgPath + "GeoIP.dat";
    if (FileExists(geo)) files.Append("GeoLite Country DB|" + FileDate(geo));
  }
  result.Set("files", std::move(files));
  const std::string& version = config.CVVersion;
  // The version is cut after its second part: "4.2.17" gives "4.2", while "4.2" or "4" has no
  // second dot and gives an empty text.
  const size_t first = version.find('.');
  const size_t second = first == std::string::npos ? first : version.find('.', first + 1);
  result.Set("version", second == std::string::npos ? std::string() : version.substr(0, second));
}

void TqelGuiSrv::GetProxyOpt(TRpcValue& result) {
  TCVConfig& config = *fEngine.Config;
  pugi::xml_document doc;
  // The configuration is parsed again so passwords can be blanked in a copy; declaration and
  // comments are kept in the text sent back.
  doc.load_string(config.AsString().c_str(),
                  pugi::parse_default | pugi::parse_declaration | pugi::parse_comments);
  // Secrets never leave: the panel sends empty passwords back to keep them.
  const pugi::xml_node root = doc.document_element();
  if (pugi::xml_attribute a = root.child("gui").child("login").attribute("password"))
    a.set_value("");
  if (pugi::xml_attribute a = root.child("db_engine").child("connect").attribute("password")) {
    a.set_value("");
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  Ok(result);
  result.Set("data", out.str());
  // The host addresses are gathered on the first call only and joined by commas; later calls reuse
  // fIps.
  std::call_once(fIpsOnce, [this] {
    std::string joined;
    for (const std::string& ip : HostAddresses()) joined += (joined.empty() ? "" : ",") + ip;
    fIps = joined;
  });
  result.Set("ips", fIps);
  const std::string identity = config.SnfPath + "identity.xml";
  // The identity text is added only when its file exists.
  if (FileExists(identity)) result.Set("snf", ReadFile(identity));
}

void TqelGuiSrv::SetProxyOpt(const TRpcParams& params, TRpcValue& result) {
  TCVConfig& config = *fEngine.Config;
  const std::string data = params.Str("data");
  const std::string snf = params.Str("snf");
  // The running configuration's own check comes first; CheckOptionsText runs only when that finds
  // nothing, and the first problem is sent back.
  std::string problem = config.CheckText(data);
  if (problem.empty()) problem = CheckOptionsText(data, snf);
  if (!problem.empty()) {
    Refuse(result, problem);
    return;
  }
  pugi::xml_document doc;
  doc.load_string(data.c_str(),
                  pugi::parse_default | pugi::parse_declaration | pugi::parse_comments);
  const pugi::xml_node root = doc.document_element();
  {
    // Empty passwords keep the running ones (with the login's key).
    TReadGuard guard(config.Lock());
    pugi::xml_node login = root.child("gui").child("login");
    // The login's password and key are copied together, so the kept password stays paired with its
    // key.
    if (std::string_view(login.attribute("password").value()).empty()) {
      SetAttr(login, "password", config.NLogin.attribute("password").value());
      SetAttr(login, "key", config.NLogin.attribute("key").value());
    }
    pugi::xml_node connect = root.child("db_engine").child("connect");
    // The database password is filled only when the new text has a connect node.
    if (connect && std::string_view(connect.attribute("password").value()).empty()) {
      SetAttr(connect, "password", config.NDBConnect.attribute("password").value());
    }
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  config.SetAsString(out.str());
  if (!snf.empty()) {
    const std::string identity = config.SnfPath + "identity.xml";
    std::ofstream file(identity, std::ios::binary | std::ios::trunc);
    // The identity file is replaced whole; a write failure is logged while the reply is still ok.
    file << snf;
    if (!file) fEngine.SysLog->Error("Can't write '" + identity + "'");
  }
  // With restart set, the proxy stops and then starts listening again.
  if (params.Bool("restart") && fEngine.Proxy) {
    fEngine.Proxy->StopListen();
    fEngine.Proxy->StartListen();
  }
  Ok(result);
}

void TqelGuiSrv::SetNotify(const TRpcParams& params, TRpcValue& result) {
  const std::string id = params.Str("notify_id");
  // The id becomes an attribute name in the configuration, so only short names of letters, digits,
  // '_' and '-' pass.
  if (!IsNotifyId(id)) {
    Refuse(result, "Bad notification id");
    return;
  }
  TCVConfig& config = *fEngine.Config;
  {
    // The write lock covers both the change and the save, so no reader sees a half-made change.
    TWriteGuard guard(config.Lock());
    SetAttr(config.NMiscNotify, id.c_str(), params.Bool("enabled") ? "1" : "0");
    config.Save();
  }
  // No value.
}

void TqelGuiSrv::RunSwitch(const std::string& command) {
  // Detached and with the service's own rights: the switch outlives the
  // service it stops and may signal it.
  TSpawnOptions options;
  // The spawned program is the running executable itself, started in BinPath with the command as
  // its one argument.
  options.workDir = fEngine.Config->BinPath;
  options.detach = true;
  TProcessInfo info;
  if (!SpawnProcess({"/proc/self/exe", command}, options, info)) {
    throw std::runtime_error("Can't start '" + command + "'");
  }
}

void TqelGuiSrv::GetQueue(const TRpcParams& params, TRpcValue& result) {
  const std::string cmd = params.Str("cmd");
  std::vector<int32_t> ids;
  // Each id is narrowed to 32 bits.
  for (const int64_t id : params.IntArray("ids")) ids.push_back(static_cast<int32_t>(id));
  Ok(result);
  TRpcValue data = TRpcValue::MakeArray();
  if (TMtaThr* mta = fEngine.Mta.get()) {
    // Only "delete" and "send" act; any other cmd only lists the queue, and with no MTA the reply
    // is ok with an empty array.
    if (cmd == "delete") mta->RequestDelete(ids);
    if (cmd == "send") mta->RequestSendNow(ids);
    for (const TQueueSnapshotRec& rec : mta->GetQueueSnapshot()) {
      TRpcValue item = TRpcValue::MakeStruct();
      item.Set("id", rec.id);
      item.Set("status", rec.status);
      item.Set("subject", rec.subject);
      item.Set("from", rec.from);
      item.Set("to", rec.to);
      item.Set("att", rec.att);
      item.Set("error", rec.error);
      item.Set("at", rec.at);
      item.Set("size", rec.size);
      data.Append(std::move(item));
    }
  }
  result.Set("data", std::move(data));
}

// --- checks -------------------------------------------------------------------

bool IsNotifyId(const std::string& id) {
  // "spam-alert_1" passes; an empty id, one over 64 characters, or one with a space or a dot
  // fails.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

namespace {

std::string CheckPort(pugi::xml_node node, const char* attr, const std::string& where) {
  const pugi::xml_attribute a = node.attribute(attr);
  // A missing attribute passes; a present one must be 1-65535, so "0" is refused here although
  // ListenOptions accepts it.
  if (!a) return {};
  const auto port = ParseInt32(a.value());
  if (!port || *port < 1 || *port > 65535) {
    return "Bad port '" + std::string(a.value()) + "' in " + where + " (1-65535)";
  }
  return {};
}

bool IsIpv4(const std::string& text) {
  in_addr addr{};
  // Dotted IPv4 text only; an empty text fails.
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

}  // namespace

// Returns the first problem found in the proposed options, or an empty text when none is found.
std::string CheckOptionsText(const std::string& text, const std::string& snf) {
  pugi::xml_document doc;
  if (!doc.load_string(text.c_str())) return "The configuration is not well-formed XML";
  const pugi::xml_node root = doc.document_element();
  const pugi::xml_node gui = root.child("gui");
  if (auto p = CheckPort(gui, "listen_port", "gui"); !p.empty()) return p;
  const std::string listenIp = gui.attribute("listen_ip").value();
  if (!listenIp.empty() && !IsIpv4(listenIp)) return "Bad address '" + listenIp + "' in gui";
  if (std::string_view(gui.child("login").attribute("username").value()).empty()) {
    return "The administrator's user name is empty";
  }
  for (pugi::xml_node listener : root.child("proxy").child("listeners").children("listener")) {
    if (auto p = CheckPort(listener, "port", "a listener"); !p.empty()) return p;
    const std::string ip = listener.attribute("ip").value();
    // Unlike gui's listen_ip, a listener's address may not be empty.
    if (!IsIpv4(ip)) return "Bad listener address '" + ip + "'";
    for (pugi::xml_node server : listener.child("servers").children("server")) {
      if (auto p = CheckPort(server, "port", "a listener's server"); !p.empty()) return p;
    }
  }
  if (auto p = CheckPort(root.child("vigilor"), "port", "vigilor"); !p.empty()) return p;
  if (auto p = CheckPort(root.child("mta"), "mx_port", "mta"); !p.empty()) return p;
  for (pugi::xml_node path : root.child("paths").children()) {
    if (path.type() != pugi::node_element) continue;
    const std::string value = path.attribute("path").value();
    // Each folder must be absolute and free of "..": "/var/cv/" passes, while "data/" and
    // "/var/../etc" are refused.
    if (value.empty() || value.front() != '/' || value.find("..") != std::string::npos) {
      return "Bad folder '" + value + "' in paths/" + path.name() +
             " (an absolute path without '..')";
    }
  }
  // The identity is only checked to be well-formed, and only when one is given.
  if (!snf.empty()) {
    pugi::xml_document identity;
    if (!identity.load_string(snf.c_str()))
      return "The Message Sniffer identity is not well-formed";
  }
  return {};
}
