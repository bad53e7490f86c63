// The watchdog's settings file "wd_config.xml" in the configuration folder,
// read by the watchdog service and edited by the control panel.
//
//   <config scheme="2" id="HOST">
//     <watch_smtp active restart notify timeout_sec check_interval_min subject>
//       <notify rcpt="..." subject="..."/> ...
//     <watch_mem active restart notify mem_mb subject> <notify .../> ...
//     <watch_snf/>
//     <notify_stats active interval-hours/>
//     <email_accounts> <account rcpt username password server port/> ...
//
// The five elements are required. `Load` re-reads the file only when it
// changed on disk, upgrades an older layout in place (no "scheme": set to "2";
// "1": the default elements added, "notify_fail", "restart" and "watch_tcp"
// dropped, "2") and writes "id" (the host name) when missing; such changes are
// saved at once. A missing file is created with the defaults. The file holds
// account passwords, so it is always written readable by the owner only.
//
// Values are copied into the fields below; an attribute that is missing or
// not a number reads as its default, and numbers are held to sane ranges.
// Booleans read as true for "1" or "on".
//
// Threads: none of its own; the owner serialises Load, Save and reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/config_store.h"

struct TWdNotify {
  std::string rcpt;
  std::string subject;
};

// One watched condition ("watch_smtp" or "watch_mem").
struct TWdWatch {
  bool active = false;
  bool restart = true;
  bool notify = false;
  std::string subject;
  std::vector<TWdNotify> recipients;
};

struct TWdAccount {
  std::string rcpt;
  std::string username;
  std::string password;
  std::string server;
  int port = 25;
};

class TWdConfig : public TSimpleConfig {
 public:
  static constexpr const char* kFileName = "wd_config.xml";
  static constexpr const char* kDefaultSubject = "Corvane Watchdog Notification";
  static constexpr int kScheme = 2;

  // `cfgPath`: the configuration folder, ending with "/".
  explicit TWdConfig(const std::string& cfgPath);

  // Root attributes.
  std::string Id;

  TWdWatch Smtp;
  int TimeoutSec = 30;
  int CheckIntervalMin = 3;
  int64_t SMTPCheckMs = 3 * 60000;  // CheckIntervalMin x 60000

  TWdWatch Mem;
  int MemMb = 300;
  int64_t MemUsageBytes = int64_t{300} << 20;  // MemMb x 2^20

  bool StatsActive = false;
  int StatsIntervalHours = 1;

  std::vector<TWdAccount> Accounts;

  // The account whose "rcpt" is `rcpt` (ASCII case ignored), or nullptr.
  const TWdAccount* AccountFor(const std::string& rcpt) const;

  // Element references, valid after a successful Load.
  pugi::xml_node NWatchSmtp, NWatchMem, NWatchSnf, NNotifyStats, NEmailAccounts;

 protected:
  bool FindNodes() override;
  void SetDefaults() override;

 private:
  // Adds what a scheme-2 file needs and is missing; true when it changed.
  bool Upgrade();
  void ReadValues();
};

// The host name of this machine ("localhost" when it cannot be read).
std::string LocalHostName();

// The file at `path` can be read or written by anyone but its owner.
bool IsReadableByOthers(const std::string& path);
