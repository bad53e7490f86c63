// The main configuration "cv_config.xml" and the gateway's folders.
//
// One process-wide object. The constructor fixes every folder (creating it)
// and the facts about the installation; `Load` reads the file when it changed,
// upgrades an older layout in place, adds missing elements, copies the values
// into fields, and loads the companion files and the two word lists.
//
// Threads: sessions read the document under the read lock (BeginRead/EndRead
// or TReadGuard on Lock()); `Load`, `Save` and `SetAsString` take the write
// lock. Plain field values are copied by `FindNodes` and read without a lock.
//
// Errors: every problem with the file is reported through the error callback,
// which writes to the system log as an error; a missing required element makes
// `Load` return false and keeps the previous values. A missing "tlds.txt" or
// "good_domains.txt" makes `Load` throw std::runtime_error.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/config_store.h"
#include "common/text_util.h"
#include "service/config/companion_configs.h"
#include "service/config/word_list.h"
#include "service/logs/msg_priority.h"

// Overrides for where the program and the configuration live; empty fields
// mean "discover": the running executable's folder and $CORVANE_HOME (else
// /var/lib/corvane/). Tests and tools point them at their own folders.
struct TCVLocation {
  std::string binPath;
  std::string cfgPath;
};

class TCVConfig : public TSynchConfig {
 public:
  static constexpr int kScheme = 13;
  static constexpr int kMaxCounters = 16;

  explicit TCVConfig(const TCVLocation& location = {});

  bool Load() override;
  std::string AsString();                     // whole document, under the read lock
  void SetAsString(const std::string& text);  // replace, save and re-bind; throws EConfig
  // Why `text` could not serve as this configuration ("" when it could): not
  // well-formed, not a <config> root, or a required element missing (the
  // messages of Load). Touches neither the running document nor the file.
  std::string CheckText(const std::string& text) const;
  bool IsBadExtension(const std::string& keyword) const;

  // Called when the logs folder named in the file differs from the current
  // one, so the owner of the logs can reopen them there.
  std::function<void()> OnLogsPathChanged;

  // Folders, each ending with "/".
  std::string BinPath, CfgPath, LogsPath, DataPath, QuaraPath, QueuePath, FailedPath, HistoryPath,
      PGPath, SnfPath, ApiPath, TmpPath, SSLPath, AccPath;

  // Facts about the installation.
  bool HasCVLSP = false;
  bool HasDump = false;
  bool HasSSLKey = false;
  std::string CVVersion;
  std::atomic<bool> HasDKIMFilter{false};  // set by every script rebuild

  // Values read from the file; the initial values are the fallbacks the
  // gateway runs with when the file cannot be read.
  std::string LocalDomain, FQDN;
  bool GetPtr = false;
  bool SnfActive = false, SnfInternal = false;
  std::string Key, Username, Password;
  int StatsExpirationDays = 30;
  bool StatsActive = false;
  int QuarantineLifetimeDays = 3;
  bool QuarantineActive = false;
  int QueueLifetimeDays = 3;
  int TimeoutServer = 0, TimeoutClient = 0;
  // Longest TLS handshake on a secure listener, in seconds: proxy/timeout
  // "handshake_sec" when present and above 0.
  int TimeoutHandshake = 30;
  bool TarpitActive = true;
  int TarpitLineLength = 64, TarpitMaxLength = 1000, TarpitMaxConnections = 500;
  bool LogMaintenance = false, LogCommands = false, LogReplies = false, LogMsgSize = false,
       LogMsgSubject = false, LogFilterNames = false;
  int LogLifetimeDays = 0;
  TMsgPriority LogLevel = mpLow;
  bool PackLogs = true;
  bool LogGroupByID = false;
  int HistoryLifetimeDays = 0;
  bool HistoryActive = false;
  std::set<std::string, TCaseLess> BadExtensions;
  int NOOPInterval = 0;
  bool IsNOOPEnabled = true;
  bool LoopDetection = true;
  std::string DNSHost;
  int DNSTimeout = 5000;
  bool DNSUseTCP = false;
  int MaxConnections = 0;
  int MaxMsg = 10;
  bool BlacklistActive = false;
  std::string BlacklistReply;
  bool GDActive = false;
  int GDWait = 0;
  std::string GDReply;
  std::string MTAHelo;
  int MTATimeout = 60000;
  // misc/update "url": the update server the maintenance thread asks (http://
  // or https://); empty turns the check off.
  std::string UpdateUrl;
  int StatsFeatureCount = 0;
  std::array<std::string, kMaxCounters> StatsCounters;
  std::map<std::string, int, TCaseLess> StatsCountersByName;

  // --- Session path settings; each has its fallback when an older file
  // lacks it. proxy/timeout "connect_sec": the upstream connect time-out;
  // proxy/timeout "stop_grace_sec": how long a stopping service waits for
  // messages already being received or confirmed; proxy/security/auth
  // "allow_plain": relay listeners without TLS offer and take AUTH;
  // proxy/timeout "command_sec" and "data_sec": how long a client may take
  // over one command line and over a whole message (0: no limit);
  // proxy/security/msg "max_recipients": recipients per message (0: no limit).
  static constexpr int kDefaultConnectSec = 30;
  static constexpr int kDefaultStopGraceSec = 30;
  static constexpr int kDefaultCommandSec = 300;
  static constexpr int kDefaultDataSec = 600;
  static constexpr int kDefaultMaxRecipients = 1000;
  int TimeoutConnect = kDefaultConnectSec;
  int StopGraceSec = kDefaultStopGraceSec;
  int TimeoutCommand = kDefaultCommandSec;
  int TimeoutData = kDefaultDataSec;
  int MaxRecipients = kDefaultMaxRecipients;
  bool AllowPlainAuth = false;
  // --- end of the session path settings

  TWordList TLDs, GoodDomains;

  // Element references (null until bound).
  pugi::xml_node NConfig, NGui, NLogin, NLog, NLogEvents, NLogLifetime, NPackLogs, NHistory,
      NHistoryLifetime, NQuarantine, NQuarantineLifetime, NStats, NStatsLifetime, NCounters, NMisc,
      NMiscDisabledExt, NNOOP, NMiscDNS, NMiscNotify, NLoop, NSnf, NVigilor, NMTA,
      NMTAFailureServer, NTarpit, NDB, NDBConnect, NPaths, NPathLogs, NPathPgsql, NPathData,
      NPathQuarantine, NPathHistory, NPathTmp, NPathQueue, NProxy, NProxySecurity,
      NSecurityConnections, NBadList, NGReetingDelay, NSecurityMsg, NProxyTimeout, NProxyListeners,
      NProxyPtr;

  // Companion files.
  std::unique_ptr<TProxyFilters> Filters;
  std::unique_ptr<TSnfConfig> SnfConfig;
  std::unique_ptr<TSQLConfig> SQL;

 protected:
  bool FindNodes() override;
  void SetDefaults() override {}

 private:
  void FixFolders(const TCVLocation& location);
  void FixFacts();
  TCfgErrorCallback ErrorCallback() const;
  void RecreateFilters();
  void ResetNodes();

  bool BindRequiredNodes();
  void ApplyPaths(bool& changed);
  void CreateMissingElements(bool& changed);
  void UpgradeScheme(bool& changed);
  void ReadBaseValues();
  void ReadFullValues();
  void ReadCounters();
  void ReadSessionPathValues();

  void FixFilterIds();
  void CreateLoginOnFirstStart();
};

// The password the administrator account gets on first start:
// $CORVANE_ADMIN_PASSWORD when set, else the product's documented default.
std::string DefaultAdminPassword();

// Adds the path separator when missing ("" stays "").
std::string WithSlash(const std::string& path);
