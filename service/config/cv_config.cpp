/*
 * Builds and maintains the gateway's main configuration and its folders. The constructor settles
 * every folder from the location, environment or defaults, creates them, records installation
 * facts and sets up the three companion files, each with an error callback that logs. Load takes
 * the write lock and reads the file through the base class. It then renames old filter ids, loads
 * the schema, the optional anti-spam settings and the two word lists, and creates an administrator
 * login when no key was read. The FindNodes override binds elements, fills in missing ones,
 * applies folder overrides, upgrades older layouts step by step, saves once if anything changed
 * and copies attributes into plain fields.
 */
#include "service/config/cv_config.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "common/log_sink.h"
#include "common/password_cipher.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

// Configuration root used only when neither the location nor a non-empty $CORVANE_HOME names one.
constexpr const char* kDefaultHome = "/var/lib/corvane/";
constexpr const char* kConfigFile = "cv_config.xml";
// Used by DefaultAdminPassword only when $CORVANE_ADMIN_PASSWORD is unset or empty.
constexpr const char* kFactoryAdminPassword = "tulk";
// 44 letters and digits without the look-alikes (l, o, 0, 1 ...).
constexpr std::string_view kKeyAlphabet = "abcdefghijkmnpqrstuvwxyz23456789ABCDEFGHJKLM";
// With 44 symbols, 32 independent picks give 44^32 possible keys, about 174 bits.
constexpr size_t kKeyLength = 32;
// NewLoginKey picks indexes 0 to size()-1, so the alphabet and its comment must keep this count
// together.
static_assert(kKeyAlphabet.size() == 44);

// Creates the folder and any missing parents; an existing folder is no error. A failure is only
// logged, so construction and Load go on with a folder that may not exist.
void EnsureFolder(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) LogError("Can't create folder '" + path + "': " + ec.message());
}

// Reads the Linux /proc/self/exe link to find the running executable. If that fails it uses the
// working directory; if that also fails the result is "", which WithSlash leaves empty.
std::string ProgramFolder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return WithSlash(fs::current_path(ec).string());
  return WithSlash(exe.parent_path().string());
}

// False for a missing path, a folder or a stat error; the error_code overload keeps it from
// throwing.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Each character is drawn on its own from random_device, uniformly over indexes 0..43 of
// kKeyAlphabet.
std::string NewLoginKey() {
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, kKeyAlphabet.size() - 1);
  std::string key;
  for (size_t i = 0; i < kKeyLength; ++i) key += kKeyAlphabet[pick(random)];
  return key;
}

// Appends the element as the last child and sets the attributes in list order. It returns the node
// so callers can keep it as a bound reference.
pugi::xml_node AddElement(pugi::xml_node parent, const char* name,
                          std::initializer_list<std::pair<const char*, std::string>> attrs) {
  pugi::xml_node node = parent.append_child(name);
  for (const auto& [attr, value] : attrs) SetAttr(node, attr, value);
  return node;
}

// Settings for a freshly created db_engine/connect element; the password starts empty.
void FillConnectDefaults(pugi::xml_node connect) {
  SetAttr(connect, "host", "localhost");
  SetAttr(connect, "user", "postgres");
  SetAttr(connect, "password", "");
  SetAttr(connect, "timeout_sec", "5");
  SetAttr(connect, "db_name", "corvane");
}

// Sessions read the plain fields without the lock: a re-read writes only the
// fields whose value changed, so a configuration replaced by a text with the
// same values never writes what a session may be reading at that moment.
template <class T, class V>
void Assign(T& field, V&& value) {
  // Example: a re-read that finds LogsPath already "/srv/cv/logs/" compares equal and leaves the
  // string untouched.
  if (!(field == value)) field = std::forward<V>(value);
}

}  // namespace

// "/var/log" becomes "/var/log/"; "" stays "", so an unset folder never turns into the file-system
// root.
std::string WithSlash(const std::string& path) {
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

// An empty variable counts as unset.
std::string DefaultAdminPassword() {
  const char* configured = std::getenv("CORVANE_ADMIN_PASSWORD");
  return configured && *configured ? configured : kFactoryAdminPassword;
}

// Order matters: FixFacts and the file name need the folders from FixFolders, and the companion
// files take their paths from BinPath, SnfPath and DataPath. Nothing is read from disk here; Load
// does that.
TCVConfig::TCVConfig(const TCVLocation& location) : TSynchConfig("config", "", true) {
  FixFolders(location);
  FixFacts();
  SetFilename(CfgPath + kConfigFile);
  // The file names administrator credentials: keep it private to the service.
  SetPrivateFile(true);
  SetErrorCallback(ErrorCallback());
  RecreateFilters();
  SQL = std::make_unique<TSQLConfig>(BinPath + "sql.xml");
  SQL->SetErrorCallback(ErrorCallback());
  SnfConfig = std::make_unique<TSnfConfig>(SnfPath + "snf_engine.xml");
  SnfConfig->SetErrorCallback(ErrorCallback());
}

// Every configuration object gets its own copy of this callback; each message goes to the log as
// an error.
TCfgErrorCallback TCVConfig::ErrorCallback() const {
  return [](const std::string& message) { LogError(message); };
}

// An explicit binPath wins over the executable's folder. For cfgPath the order is explicit value,
// then non-empty $CORVANE_HOME, then kDefaultHome. Example: no cfgPath and CORVANE_HOME=/srv/cv
// give CfgPath "/srv/cv/" and LogsPath "/srv/cv/logs/".
void TCVConfig::FixFolders(const TCVLocation& location) {
  BinPath = WithSlash(location.binPath.empty() ? ProgramFolder() : location.binPath);
  if (!location.cfgPath.empty()) {
    CfgPath = WithSlash(location.cfgPath);
  } else {
    const char* home = std::getenv("CORVANE_HOME");
    CfgPath = WithSlash(home && *home ? home : kDefaultHome);
  }
  LogsPath = CfgPath + "logs/";
  DataPath = CfgPath + "data/";
  QuaraPath = CfgPath + "quarantine/";
  QueuePath = CfgPath + "queue/";
  FailedPath = CfgPath + "queue/failed/";
  HistoryPath = CfgPath + "history/";
  std::error_code ec;
  // Prefers pgsql/data/ only when that folder already exists, else pgsql/.
  PGPath =
      fs::is_directory(CfgPath + "pgsql/data/", ec) ? CfgPath + "pgsql/data/" : CfgPath + "pgsql/";
  SnfPath = CfgPath + "snf/";
  ApiPath = BinPath + "api/";
  TmpPath = CfgPath + "tmp/";
  SSLPath = BinPath + "ssl/";
  AccPath = DataPath + "accounts/";
  // Creates every folder, including the BinPath-based api/ and ssl/ ones.
  for (const std::string* folder :
       {&CfgPath, &LogsPath, &DataPath, &QuaraPath, &QueuePath, &FailedPath, &HistoryPath, &PGPath,
        &SnfPath, &ApiPath, &TmpPath, &SSLPath, &AccPath}) {
    EnsureFolder(*folder);
  }
  // The "[Default]" accounts folder is created beside the others, and again by ApplyPaths whenever
  // the data folder moves.
  EnsureFolder(AccPath + "[Default]/");
}

// Checked once at construction; Load may later clear HasDump but never sets it again.
void TCVConfig::FixFacts() {
  HasCVLSP = FileExists(BinPath + "libcvlsp4.so");
  HasDump = FileExists(BinPath + "dump.sql");
  HasSSLKey = FileExists(SSLPath + "ssl.key") && FileExists(SSLPath + "ssl.crt");
  // Gives "major.minor.patch.tweak" from the build's version macros.
  CVVersion = std::to_string(CORVANE_VERSION_MAJOR) + "." + std::to_string(CORVANE_VERSION_MINOR) +
              "." + std::to_string(CORVANE_VERSION_PATCH) + "." +
              std::to_string(CORVANE_VERSION_TWEAK);
}

// Replaces the filters object, discarding its loaded document and its pending-modification stamp.
// ApplyPaths calls it again when the data folder moves, so filters.xml follows DataPath. The
// factory list comes from BinPath's defaults folder.
void TCVConfig::RecreateFilters() {
  Filters =
      std::make_unique<TProxyFilters>(DataPath + "filters.xml", BinPath + "defaults/filters.xml");
  Filters->SetErrorCallback(ErrorCallback());
}

bool TCVConfig::Load() {
  TWriteGuard guard(Lock());
  // A failed base load returns at once; the companion files and word lists are not reloaded.
  if (!TSynchConfig::Load()) return false;
  // HasDump stays true only while db_engine has start="1"; once cleared it stays false for this
  // object's life, because it is ANDed with itself.
  HasDump = HasDump && AttrEquals(NDB, "start", "1");
  FixFilterIds();
  // Load's result is the schema load's result. The anti-spam settings are loaded only when their
  // file exists, and their result is ignored.
  const bool result = SQL->Load();
  if (FileExists(SnfConfig->Filename())) SnfConfig->Load();
  TLDs.LoadFromFile(CfgPath + "tlds.txt");
  GoodDomains.LoadFromFile(CfgPath + "good_domains.txt");
  // An empty key after binding means the file never had a login, so one is made and saved.
  if (Key.empty()) CreateLoginOnFirstStart();
  return result;
}

void TCVConfig::FixFilterIds() {
  if (!Filters->Load()) return;
  bool changed = false;
  for (pugi::xml_node entry : Filters->NFilters.children()) {
    if (AttrEquals(entry, "fid", "unauth")) {
      SetAttr(entry, "fid", "openrelay");
      changed = true;
    }
  }
  if (!changed) return;
  try {
    Filters->Save();
  } catch (const std::exception& e) {
    LogError(std::string("Can't save filters: ") + e.what());
  }
}

// The password is stored encrypted with the new key, so key and password must be written together.
// A failed save is reported, while the new values stay in the fields and the document in memory.
void TCVConfig::CreateLoginOnFirstStart() {
  Key = NewLoginKey();
  Username = "admin";
  Password = DefaultAdminPassword();
  SetAttr(NLogin, "key", Key);
  SetAttr(NLogin, "username", Username);
  SetAttr(NLogin, "password", EncryptPassword(Key, Password));
  try {
    Save();
  } catch (const std::exception& e) {
    ReportError("Can't save XML file: " + Filename() + ", error: " + e.what());
  }
}

// Returns a copy of the text taken under the read lock, so no write can interleave with the
// serialisation.
std::string TCVConfig::AsString() {
  TReadGuard guard(Lock());
  return ToText();
}

// A copy of the current document is kept before the text replaces it. If the save throws, the copy
// is restored and rebound before rethrowing, so memory matches the file on disk. After a
// successful save, FindNodes rebinds and re-reads every field.
void TCVConfig::SetAsString(const std::string& text) {
  TWriteGuard guard(Lock());
  auto previous = std::make_unique<pugi::xml_document>();
  previous->reset(Xml());
  ReplaceDocument(text);
  try {
    Save();
  } catch (...) {
    fXml = std::move(previous);
    FindNodes();
    throw;
  }
  FindNodes();
}

// Works on a separate scratch object built with the same folders, so the running document, its
// fields and its file stay untouched. The error callback keeps only the first message. The real
// file name is used so messages name it. FindNodes is never called, so nothing is added, upgraded
// or saved.
std::string TCVConfig::CheckText(const std::string& text) const {
  TCVConfig scratch(TCVLocation{BinPath, CfgPath});
  std::string first;
  scratch.SetErrorCallback([&first](const std::string& message) {
    if (first.empty()) first = message;
  });
  scratch.SetFilename(Filename());
  try {
    scratch.ReplaceDocument(text);
  } catch (const EConfig& e) {
    return e.what();
  }
  // Unlike FindNodes, this also rejects a document whose root is not <config>.
  scratch.NConfig = scratch.Root();
  if (!scratch.NConfig || std::string_view(scratch.NConfig.name()) != "config") {
    return "The root element is not 'config'";
  }
  if (!scratch.BindRequiredNodes()) return first.empty() ? "A required element is missing" : first;
  return {};
}

// Looks the keyword up in the set ReadFullValues builds; the comparison is the set's TCaseLess
// ordering.
bool TCVConfig::IsBadExtension(const std::string& keyword) const {
  return BadExtensions.count(keyword) != 0;
}

// Clears every reference, so an element missing from a new document cannot leave a reference
// pointing into the old one. Optional bindings may then stay null until later steps create them.
void TCVConfig::ResetNodes() {
  for (pugi::xml_node* node : {&NConfig,
                               &NGui,
                               &NLogin,
                               &NLog,
                               &NLogEvents,
                               &NLogLifetime,
                               &NPackLogs,
                               &NHistory,
                               &NHistoryLifetime,
                               &NQuarantine,
                               &NQuarantineLifetime,
                               &NStats,
                               &NStatsLifetime,
                               &NCounters,
                               &NMisc,
                               &NMiscDisabledExt,
                               &NNOOP,
                               &NMiscDNS,
                               &NMiscNotify,
                               &NLoop,
                               &NSnf,
                               &NVigilor,
                               &NMTA,
                               &NMTAFailureServer,
                               &NTarpit,
                               &NDB,
                               &NDBConnect,
                               &NPaths,
                               &NPathLogs,
                               &NPathPgsql,
                               &NPathData,
                               &NPathQuarantine,
                               &NPathHistory,
                               &NPathTmp,
                               &NPathQueue,
                               &NProxy,
                               &NProxySecurity,
                               &NSecurityConnections,
                               &NBadList,
                               &NGReetingDelay,
                               &NSecurityMsg,
                               &NProxyTimeout,
                               &NProxyListeners,
                               &NProxyPtr}) {
    *node = pugi::xml_node();
  }
}

// The order is fixed: required elements first (a failure returns false and leaves the fields as
// they were), then folders, missing elements and scheme steps, which may add nodes. Base values
// are read before the single save, which stamps the current scheme. The full values are read last.
// A failed save is reported, but binding still succeeds.
bool TCVConfig::FindNodes() {
  ResetNodes();
  NConfig = Root();
  if (!BindRequiredNodes()) return false;

  bool changed = false;
  if (!NMiscNotify) {
    NMiscNotify = NMisc.append_child("notify");
    changed = true;
  }
  if (!NMisc.child("update")) {
    NMisc.append_child("update").append_attribute("url") = "";
    changed = true;
  }
  ApplyPaths(changed);
  CreateMissingElements(changed);
  UpgradeScheme(changed);
  ReadBaseValues();
  if (changed) {
    SetAttr(NConfig, "scheme", std::to_string(kScheme));
    try {
      Save();
    } catch (const std::exception& e) {
      ReportError("Can't save XML file: " + Filename() + ", error: " + e.what());
    }
  }
  ReadFullValues();
  return true;
}

// Elements passed with false, true (notify, loop_detection, msg, listeners, get_ptr, db_engine,
// connect and the paths entries) are the ones FindNodes and its helpers add or tolerate when
// absent. Parents are bound before their children, and ok collects every failure instead of
// stopping at the first.
bool TCVConfig::BindRequiredNodes() {
  bool ok = true;
  BindNode(ok, NConfig, true, false, NGui, "gui");
  BindNode(ok, NConfig, true, false, NLog, "log");
  BindNode(ok, NGui, true, false, NLogin, "login");
  BindNode(ok, NConfig, true, false, NStats, "stats");
  BindNode(ok, NConfig, true, false, NQuarantine, "quarantine");
  BindNode(ok, NConfig, true, false, NHistory, "history");
  BindNode(ok, NConfig, true, false, NTarpit, "tarpit");
  BindNode(ok, NHistory, true, false, NHistoryLifetime, "lifetime");
  BindNode(ok, NQuarantine, true, false, NQuarantineLifetime, "lifetime");
  BindNode(ok, NStats, true, false, NCounters, "counters");
  BindNode(ok, NStats, true, false, NStatsLifetime, "lifetime");
  BindNode(ok, NLog, true, false, NLogEvents, "events");
  BindNode(ok, NLog, true, false, NPackLogs, "pack");
  BindNode(ok, NLog, true, false, NLogLifetime, "lifetime");
  BindNode(ok, NConfig, true, false, NMisc, "misc");
  BindNode(ok, NMisc, true, false, NMiscDisabledExt, "disabled_ext");
  BindNode(ok, NMisc, true, false, NNOOP, "noop");
  BindNode(ok, NMisc, true, false, NMiscDNS, "dns");
  BindNode(ok, NMisc, false, true, NMiscNotify, "notify");
  BindNode(ok, NMisc, false, true, NLoop, "loop_detection");

  BindNode(ok, NConfig, true, false, NProxy, "proxy");
  BindNode(ok, NProxy, true, false, NProxySecurity, "security");
  BindNode(ok, NProxySecurity, true, false, NSecurityConnections, "connections");
  BindNode(ok, NProxySecurity, true, false, NBadList, "bad_list");
  BindNode(ok, NProxySecurity, true, false, NGReetingDelay, "greeting_delay");
  BindNode(ok, NProxySecurity, false, true, NSecurityMsg, "msg");
  BindNode(ok, NProxy, true, false, NProxyTimeout, "timeout");
  BindNode(ok, NProxy, false, true, NProxyListeners, "listeners");
  BindNode(ok, NProxy, false, true, NProxyPtr, "get_ptr");
  BindNode(ok, NConfig, false, true, NDB, "db_engine");
  BindNode(ok, NDB, false, true, NDBConnect, "connect");

  BindNode(ok, NConfig, false, true, NPaths, "paths");
  BindNode(ok, NPaths, false, true, NPathLogs, "logs");
  BindNode(ok, NPaths, false, true, NPathPgsql, "pgsql");
  BindNode(ok, NPaths, false, true, NPathData, "data");
  BindNode(ok, NPaths, false, true, NPathQuarantine, "quarantine");
  BindNode(ok, NPaths, false, true, NPathHistory, "history");
  BindNode(ok, NPaths, false, true, NPathTmp, "tmp");
  BindNode(ok, NPaths, false, true, NPathQueue, "queue");

  BindNode(ok, NConfig, true, false, NSnf, "snf");
  return ok;
}

// A file without a paths element gets one that records the current folders; no folder changes in
// that case. Otherwise each entry with a non-empty path overrides its folder and has it created.
// Example: path "/data/cv" becomes DataPath "/data/cv/".
void TCVConfig::ApplyPaths(bool& changed) {
  if (!NPaths) {
    NPaths = NConfig.append_child("paths");
    NPathLogs = AddElement(NPaths, "logs", {{"path", LogsPath}});
    NPathPgsql = AddElement(NPaths, "pgsql", {{"path", PGPath}});
    NPathData = AddElement(NPaths, "data", {{"path", DataPath}});
    NPathQuarantine = AddElement(NPaths, "quarantine", {{"path", QuaraPath}});
    NPathHistory = AddElement(NPaths, "history", {{"path", HistoryPath}});
    NPathTmp = AddElement(NPaths, "tmp", {{"path", TmpPath}});
    NPathQueue = AddElement(NPaths, "queue", {{"path", QueuePath}});
    changed = true;
    return;
  }
  // An entry without a path keeps the current folder: an empty path would
  // otherwise turn into the file-system root.
  const auto folderOf = [](pugi::xml_node entry) -> std::string {
    if (!entry) return {};
    const std::string folder = WithSlash(ReadAttrStr(entry, "path"));
    if (!folder.empty()) EnsureFolder(folder);
    return folder;
  };
  if (std::string folder = folderOf(NPathLogs); !folder.empty()) {
    // SameText compares the new folder with the current one; only a real move calls the owner's
    // callback so it can reopen the logs.
    const bool moved = !SameText(folder, LogsPath);
    Assign(LogsPath, folder);
    if (moved && OnLogsPathChanged) OnLogsPathChanged();
  }
  if (std::string folder = folderOf(NPathPgsql); !folder.empty()) Assign(PGPath, folder);
  if (std::string folder = folderOf(NPathData); !folder.empty()) {
    const bool moved = !SameText(folder, DataPath);
    Assign(DataPath, folder);
    // A moved data folder brings a fresh filters object and an accounts folder under the new path.
    if (moved) {
      RecreateFilters();
      AccPath = DataPath + "accounts/";
      EnsureFolder(AccPath + "[Default]/");
    }
  }
  if (std::string folder = folderOf(NPathQuarantine); !folder.empty()) Assign(QuaraPath, folder);
  if (std::string folder = folderOf(NPathHistory); !folder.empty()) Assign(HistoryPath, folder);
  if (std::string folder = folderOf(NPathQueue); !folder.empty()) Assign(QueuePath, folder);
  if (std::string folder = folderOf(NPathTmp); !folder.empty()) Assign(TmpPath, folder);
}

// Upgrades older layouts and adds missing elements with their factory attributes, setting changed
// for each one so FindNodes saves the result.
void TCVConfig::CreateMissingElements(bool& changed) {
  if (!NProxyListeners) {
    // Older files name a single listener on the proxy element itself.
    NProxyListeners = NProxy.insert_child_before("listeners", NProxySecurity);
    AddElement(NProxyListeners, "listener",
               {{"active", "1"},
                {"ip", NProxy.attribute("listen_ip").value()},
                {"port", NProxy.attribute("listen_port").value()},
                {"secure", "0"}});
    NProxy.remove_attribute("listen_ip");
    NProxy.remove_attribute("listen_port");
    changed = true;
  }
  if (!NSecurityMsg) {
    NSecurityMsg = AddElement(NProxySecurity, "msg", {{"max_size_mb", "0"}});
    changed = true;
  }
  if (!NDB) {
    // db_engine is inserted before the proxy element, keeping it ahead of proxy in file order.
    NDB = NConfig.insert_child_before("db_engine", NProxy);
    changed = true;
  }
  if (!NDBConnect) {
    NDBConnect = NDB.append_child("connect");
    FillConnectDefaults(NDBConnect);
    changed = true;
  }
  // vigilor and mta are bound here as optional. The ok flag is local and ignored, so a file
  // without them still binds and gets the defaults below.
  bool ok = true;
  BindNode(ok, NConfig, false, true, NVigilor, "vigilor");
  if (!NVigilor) {
    NVigilor = AddElement(NConfig, "vigilor",
                          {{"ip", "127.0.0.1"},
                           {"port", "33000"},
                           {"spam_rcpt", "spam@vigilor.local"},
                           {"ham_rcpt", "ham@vigilor.local"}});
    changed = true;
  }
  BindNode(ok, NConfig, false, true, NMTA, "mta");
  BindNode(ok, NMTA, false, true, NMTAFailureServer, "failure_server");
  if (!NMTA) {
    NMTA = AddElement(NConfig, "mta",
                      {{"threads", "10"},
                       {"interval_min", "2"},
                       {"notify_sender", "0"},
                       {"try_min", "7200"},
                       {"failed_lifetime_days", "3"},
                       {"mx_port", "25"}});
    changed = true;
  }
}

// A missing or non-numeric scheme counts as 0, so every step from 1 to kScheme runs. Example:
// scheme "10" runs steps 11, 12 and 13. A scheme at or above kScheme runs none. Each step that
// runs sets changed, even when it finds nothing to do.
void TCVConfig::UpgradeScheme(bool& changed) {
  const int scheme = ParseInt32(NConfig.attribute("scheme").value()).value_or(0);
  // Re-reads the listeners on each call, so steps 6 and 7 see the current children.
  const auto listeners = [this] { return NProxyListeners.children("listener"); };
  for (int step = scheme + 1; step <= kScheme; ++step) {
    changed = true;
    switch (step) {
      case 1:
        AddElement(NCounters, "c10", {{"id", "SA"}});
        break;
      case 2:
        for (const auto& [from, to] :
             {std::pair{"client", "client_sec"}, {"server", "server_sec"}}) {
          // Step 2 moves each old timeout to its "_sec" name and drops the old attribute.
          SetAttr(NProxyTimeout, to, NProxyTimeout.attribute(from).value());
          NProxyTimeout.remove_attribute(from);
        }
        break;
      case 3:
        SetAttr(NSecurityMsg, "max_per_session", "10");
        break;
      case 4:
        SetAttr(NDB, "start", "1");
        break;
      case 5:
        if (!NProxyPtr) NProxyPtr = NProxy.append_child("get_ptr");
        SetAttr(NProxyPtr, "active", "0");
        break;
      case 6: {
        // The servers moved from the proxy into each listener.
        const pugi::xml_node servers = NProxy.child("servers");
        // Without a servers element the step is reported and skipped, but the scheme is still
        // stamped as upgraded.
        if (!servers) {
          ReportError("Can't find 'servers' node, file: '" + Filename() + "'");
          break;
        }
        // Each listener gets its own copy of the servers, with every server element marked active,
        // before the shared element is removed.
        for (pugi::xml_node listener : listeners()) {
          pugi::xml_node copy = listener.append_copy(servers);
          for (pugi::xml_node server : copy.children()) {
            if (server.type() == pugi::node_element) SetAttr(server, "active", "1");
          }
        }
        NProxy.remove_child(servers);
        break;
      }
      case 7:
        for (pugi::xml_node listener : listeners()) SetAttr(listener, "mode", "direct");
        SetAttr(NMTA, "attempts", "3");
        SetAttr(NMTA, "interval_min", "1");
        SetAttr(NMTA, "notify_sender", "1");
        // fqdn starts as a copy of the proxy's domain attribute.
        SetAttr(NProxy, "fqdn", NProxy.attribute("domain").value());
        break;
      case 8:
        SetAttr(NMTA, "try_min", "30");
        NMTA.remove_attribute("attempts");
        break;
      case 9:
        SetAttr(NMTA, "failed_lifetime_days", "3");
        break;
      case 10:
        SetAttr(NLogEvents, "msg_subject", "1");
        break;
      case 11:
        SetAttr(NSnf, "internal", "0");
        break;
      case 12:
        if (!NLoop) NLoop = NMisc.append_child("loop_detection");
        SetAttr(NLoop, "active", "1");
        break;
      case 13: {
        const std::string_view host = NMiscDNS.attribute("host").value();
        SetAttr(NMiscDNS, "use_tcp", host.find("8.8.") != std::string_view::npos ? "1" : "0");
        break;
      }
      default:
        break;
    }
  }
}

// Called before the save in FindNodes; each read passes its fallback for an absent attribute.
void TCVConfig::ReadBaseValues() {
  Assign(LocalDomain, ReadAttrStr(NProxy, "domain"));
  Assign(FQDN, ReadAttrStr(NProxy, "fqdn"));
  Assign(GetPtr, ReadAttrBool(NProxyPtr, "active", false));
  Assign(SnfActive, ReadAttrBool(NSnf, "active", false));
  Assign(SnfInternal, ReadAttrBool(NSnf, "internal", false));
  Assign(Key, ReadAttrStr(NLogin, "key"));
  Assign(Username, ReadAttrStr(NLogin, "username"));
  Assign(StatsExpirationDays, ReadAttrInt(NStatsLifetime, "days", 30));
  Assign(StatsActive, ReadAttrBool(NStats, "active", false));
  Assign(QuarantineLifetimeDays, ReadAttrInt(NQuarantineLifetime, "days", 3));
  Assign(QuarantineActive, ReadAttrBool(NQuarantine, "active", false));
  Assign(QueueLifetimeDays, ReadAttrInt(NMTA, "failed_lifetime_days", 3));
  Assign(TimeoutServer, ReadAttrInt(NProxyTimeout, "server_sec", 0));
  Assign(TimeoutClient, ReadAttrInt(NProxyTimeout, "client_sec", 0));
  // Optional: older files do not have it, and a missing one is no warning.
  const int32_t handshake =
      ParseInt32(NProxyTimeout.attribute("handshake_sec").value()).value_or(0);
  // Example: handshake_sec absent, "0" or "-5" gives 30; "7200" is capped to 3600.
  Assign(TimeoutHandshake, handshake > 0 ? std::min(handshake, 3600) : 30);
  Assign(TarpitActive, ReadAttrBool(NTarpit, "active", true));
  Assign(TarpitLineLength, ReadAttrInt(NTarpit, "line_lenght", 64));
  Assign(TarpitMaxLength, ReadAttrInt(NTarpit, "max_length", 1000));
  Assign(TarpitMaxConnections, ReadAttrInt(NTarpit, "max_connections", 500));
}

// Takes the ids of the first kMaxCounters element children, while the count includes every element
// child, even those beyond the array. The name map stops at the first empty id. With duplicate
// ids, emplace keeps the first index.
void TCVConfig::ReadCounters() {
  std::array<std::string, kMaxCounters> counters;
  std::map<std::string, int, TCaseLess> byName;
  int count = 0;
  for (pugi::xml_node counter : NCounters.children()) {
    if (counter.type() != pugi::node_element) continue;
    if (count < kMaxCounters) counters[count] = ReadAttrStr(counter, "id");
    ++count;
  }
  for (int i = 0; i < kMaxCounters && !counters[i].empty(); ++i) byName.emplace(counters[i], i);
  Assign(StatsCounters, std::move(counters));
  Assign(StatsCountersByName, std::move(byName));
  Assign(StatsFeatureCount, count);
}

void TCVConfig::ReadFullValues() {
  ReadCounters();
  // Levels outside 0..2 are clamped, e.g. "7" becomes 2.
  Assign(LogLevel, static_cast<TMsgPriority>(std::clamp(ReadAttrInt(NLog, "level", 0), 0, 2)));
  Assign(LogGroupByID, ReadAttrBool(NLog, "group", false));
  Assign(LogMaintenance, ReadAttrBool(NLogEvents, "maintenance", false));
  Assign(LogCommands, ReadAttrBool(NLogEvents, "commands", false));
  Assign(LogReplies, ReadAttrBool(NLogEvents, "replies", false));
  Assign(LogMsgSize, ReadAttrBool(NLogEvents, "msg_size", false));
  Assign(LogMsgSubject, ReadAttrBool(NLogEvents, "msg_subject", false));
  Assign(LogFilterNames, ReadAttrBool(NLogEvents, "filter_names", false));
  Assign(LogLifetimeDays, ReadAttrInt(NLogLifetime, "days", 0));
  Assign(PackLogs, ReadAttrBool(NPackLogs, "active", true));
  Assign(HistoryLifetimeDays, ReadAttrInt(NHistoryLifetime, "days", 0));
  Assign(HistoryActive, ReadAttrBool(NHistory, "active", false));

  std::set<std::string, TCaseLess> badExtensions;
  // Example: " exe, ,bat" gives the set {exe, bat}; blank entries are dropped after trimming.
  for (const std::string& keyword : Split(NMiscDisabledExt.text().get(), ',')) {
    const std::string_view trimmed = Trim(keyword);
    if (!trimmed.empty()) badExtensions.emplace(trimmed);
  }
  Assign(BadExtensions, std::move(badExtensions));
  Assign(NOOPInterval, ReadAttrInt(NNOOP, "interval_sec", 0));
  Assign(IsNOOPEnabled, ReadAttrBool(NNOOP, "active", true));
  Assign(LoopDetection, ReadAttrBool(NLoop, "active", true));
  Assign(DNSHost, ReadAttrStr(NMiscDNS, "host"));
  Assign(DNSTimeout, ReadAttrInt(NMiscDNS, "timeout_ms", 5000));
  Assign(DNSUseTCP, ReadAttrBool(NMiscDNS, "use_tcp", false));
  Assign(MaxConnections, ReadAttrInt(NSecurityConnections, "max", 0));
  Assign(MaxMsg, ReadAttrInt(NSecurityMsg, "max_per_session", 10));
  Assign(BlacklistActive, ReadAttrBool(NBadList, "active", false));
  Assign(BlacklistReply, ReadAttrStr(NBadList, "reply"));
  Assign(GDActive, ReadAttrBool(NGReetingDelay, "active", false));
  Assign(GDWait, ReadAttrInt(NGReetingDelay, "wait_ms", 0));
  Assign(GDReply, ReadAttrStr(NGReetingDelay, "reply"));
  // Decrypts with the Key that ReadBaseValues has already re-read, so that read must come first.
  Assign(Password, DecryptPassword(Key, ReadAttrStr(NLogin, "password")));

  ReadSessionPathValues();

  Assign(MTAHelo, NMTA.attribute("helo").value());
  Assign(UpdateUrl, NMisc.child("update").attribute("url").value());
  const pugi::xml_attribute timeout = NMTA.attribute("timeout_sec");
  // Absent or unparsable values give 60 seconds. Multiplying in int64 and clamping keeps a huge
  // value such as 3000000 s (3e9 ms) at INT_MAX instead of overflowing.
  const int64_t seconds = timeout ? ParseInt32(timeout.value()).value_or(60) : 60;
  Assign(MTATimeout, static_cast<int>(std::clamp<int64_t>(seconds * 1000, INT_MIN, INT_MAX)));
}

// --- Session path settings (see the header); absent attributes keep their
// fallbacks rather than 0, which would mean "no time-out" or "no grace".
void TCVConfig::ReadSessionPathValues() {
  // An absent or unparsable attribute gives the fallback, while an explicit "0" stays 0. A missing
  // auth element gives a null node, so AllowPlainAuth falls back to false. Negative values become
  // 0 for every field here except TimeoutConnect.
  const auto intOr = [](pugi::xml_node node, const char* name, int fallback) {
    const pugi::xml_attribute attr = node.attribute(name);
    return attr ? ParseInt32(attr.value()).value_or(fallback) : fallback;
  };
  Assign(TimeoutConnect, intOr(NProxyTimeout, "connect_sec", kDefaultConnectSec));
  Assign(StopGraceSec, std::max(0, intOr(NProxyTimeout, "stop_grace_sec", kDefaultStopGraceSec)));
  Assign(AllowPlainAuth, intOr(NProxySecurity.child("auth"), "allow_plain", 0) != 0);
  Assign(TimeoutCommand, std::max(0, intOr(NProxyTimeout, "command_sec", kDefaultCommandSec)));
  Assign(TimeoutData, std::max(0, intOr(NProxyTimeout, "data_sec", kDefaultDataSec)));
  Assign(MaxRecipients, std::max(0, intOr(NSecurityMsg, "max_recipients", kDefaultMaxRecipients)));
}
