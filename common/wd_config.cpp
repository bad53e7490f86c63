/*
 * Maps the watchdog's XML settings file onto TWdConfig's fields. SetDefaults fills a new root from
 * the ElementDefaults table. FindNodes checks the root element and lets Upgrade bring an older
 * layout up to the current scheme. It then binds the five element nodes, saves when Upgrade
 * changed anything, and only after that copies values into the fields through ReadValues. The Read
 * helpers turn a missing or unparsable attribute into its fallback, so the fields always hold
 * usable values.
 */
#include "common/wd_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/text_util.h"

namespace {

struct TAttrDefault {
  const char* name;
  const char* value;
};

// Every element the current layout has, with its attributes' defaults.
struct TElementDefaults {
  const char* name;
  std::vector<TAttrDefault> attrs;
};

// Built once on first use. SetDefaults creates every element in this order, while Upgrade adds
// only the ones a scheme-1 file lacks.
const std::vector<TElementDefaults>& ElementDefaults() {
  static const std::vector<TElementDefaults> elements = {
      {"watch_smtp",
       {{"active", "0"},
        {"restart", "1"},
        {"notify", "0"},
        {"timeout_sec", "30"},
        {"check_interval_min", "3"},
        {"subject", TWdConfig::kDefaultSubject}}},
      {"watch_mem",
       {{"active", "0"},
        {"restart", "1"},
        {"notify", "0"},
        {"mem_mb", "300"},
        {"subject", TWdConfig::kDefaultSubject}}},
      {"watch_snf", {}},
      {"notify_stats", {{"active", "0"}, {"interval-hours", "1"}}},
      {"email_accounts", {}},
  };
  return elements;
}

// Elements of the first layout that the current one no longer has.
constexpr const char* kDroppedElements[] = {"notify_fail", "restart", "watch_tcp"};

// A present attribute other than "1" or "on" (trimmed, any case) reads as false, not as the
// fallback, so restart="yes" turns restarting off.
bool ReadBool(pugi::xml_node node, const char* name, bool fallback) {
  const pugi::xml_attribute attr = node.attribute(name);
  if (!attr) return fallback;
  const std::string_view value = Trim(attr.value());
  return value == "1" || SameText(value, "on");
}

int ReadInt(pugi::xml_node node, const char* name, int fallback, int low, int high) {
  const pugi::xml_attribute attr = node.attribute(name);
  if (!attr) return fallback;
  const std::optional<int32_t> value = ParseInt32(Trim(attr.value()));
  if (!value) return fallback;
  // Example: timeout_sec="70000" gives 65535, "0" gives 1, and "abc" gives the fallback 30.
  return std::clamp<int>(*value, low, high);
}

std::string ReadStr(pugi::xml_node node, const char* name, const std::string& fallback = {}) {
  const pugi::xml_attribute attr = node.attribute(name);
  // A present but empty attribute yields an empty string, not the fallback.
  return attr ? std::string(attr.value()) : fallback;
}

void ReadWatch(pugi::xml_node node, TWdWatch& watch) {
  watch.active = ReadBool(node, "active", false);
  watch.restart = ReadBool(node, "restart", true);
  watch.notify = ReadBool(node, "notify", false);
  watch.subject = ReadStr(node, "subject", TWdConfig::kDefaultSubject);
  // The list is cleared first so a repeated read does not append duplicates. Each <notify> without
  // its own subject inherits the watch's subject, and entries with a blank rcpt are dropped.
  watch.recipients.clear();
  for (pugi::xml_node notify : node.children("notify")) {
    TWdNotify entry{ReadStr(notify, "rcpt"), ReadStr(notify, "subject", watch.subject)};
    if (!Trim(entry.rcpt).empty()) watch.recipients.push_back(std::move(entry));
  }
}

}  // namespace

TWdConfig::TWdConfig(const std::string& cfgPath)
    : TSimpleConfig("config", cfgPath + kFileName, false) {
  SetPrivateFile(true);
}

void TWdConfig::SetDefaults() {
  pugi::xml_node root = Root();
  SetAttr(root, "scheme", std::to_string(kScheme));
  SetAttr(root, "id", LocalHostName());
  for (const TElementDefaults& element : ElementDefaults()) {
    pugi::xml_node node = root.append_child(element.name);
    for (const TAttrDefault& attr : element.attrs) SetAttr(node, attr.name, attr.value);
  }
}

bool TWdConfig::Upgrade() {
  pugi::xml_node root = Root();
  bool changed = false;
  // A file without "scheme" only gets the stamp. Elements are added and dropped only for scheme
  // "1", and any other scheme value is left untouched.
  if (!root.attribute("scheme")) {
    SetAttr(root, "scheme", std::to_string(kScheme));
    changed = true;
  } else if (AttrEquals(root, "scheme", "1")) {
    for (const TElementDefaults& element : ElementDefaults()) {
      if (root.child(element.name)) continue;
      pugi::xml_node node = root.append_child(element.name);
      for (const TAttrDefault& attr : element.attrs) SetAttr(node, attr.name, attr.value);
    }
    // The while loop removes every copy of a dropped element, not just the first.
    for (const char* name : kDroppedElements) {
      while (pugi::xml_node old = root.child(name)) root.remove_child(old);
    }
    SetAttr(root, "scheme", std::to_string(kScheme));
    changed = true;
  }
  if (!root.attribute("id")) {
    SetAttr(root, "id", LocalHostName());
    changed = true;
  }
  return changed;
}

bool TWdConfig::FindNodes() {
  pugi::xml_node root = Root();
  if (!root || std::strcmp(root.name(), "config") != 0) {
    ReportError("Can't find 'config' node, file: '" + fFilename + "'");
    return false;
  }
  // Upgrade runs before binding, so a scheme-1 file already has the added elements when BindNode
  // looks for them.
  const bool changed = Upgrade();
  bool ok = true;
  BindNode(ok, root, true, false, NWatchSmtp, "watch_smtp");
  BindNode(ok, root, true, false, NWatchMem, "watch_mem");
  BindNode(ok, root, true, false, NWatchSnf, "watch_snf");
  BindNode(ok, root, true, false, NNotifyStats, "notify_stats");
  BindNode(ok, root, true, false, NEmailAccounts, "email_accounts");
  // Saving happens before the `ok` check, so upgrade changes are written even when binding fails.
  // A save error is reported but does not fail the load.
  if (changed) {
    try {
      Save();
    } catch (const std::exception& e) {
      ReportError("Can't save XML file: " + fFilename + ", error: " + e.what());
    }
  }
  if (!ok) return false;
  ReadValues();
  return true;
}

void TWdConfig::ReadValues() {
  Id = ReadStr(Root(), "id");
  ReadWatch(NWatchSmtp, Smtp);
  TimeoutSec = ReadInt(NWatchSmtp, "timeout_sec", 30, 1, 65535);
  CheckIntervalMin = ReadInt(NWatchSmtp, "check_interval_min", 3, 1, 10000);
  // Computed in 64 bits; the default of 3 minutes gives 180000 ms.
  SMTPCheckMs = int64_t{CheckIntervalMin} * 60000;
  ReadWatch(NWatchMem, Mem);
  MemMb = ReadInt(NWatchMem, "mem_mb", 300, 1, 1000000);
  // Shifted in 64 bits because the upper bound of 1000000 MB is about 1.05e12 bytes. The default
  // of 300 gives 314572800.
  MemUsageBytes = int64_t{MemMb} << 20;
  StatsActive = ReadBool(NNotifyStats, "active", false);
  StatsIntervalHours = ReadInt(NNotifyStats, "interval-hours", 1, 1, 24 * 366);
  Accounts.clear();
  for (pugi::xml_node node : NEmailAccounts.children("account")) {
    TWdAccount account{ReadStr(node, "rcpt"), ReadStr(node, "username"), ReadStr(node, "password"),
                       std::string(Trim(ReadStr(node, "server"))),
                       ReadInt(node, "port", 25, 1, 65535)};
    // The server is trimmed, but rcpt is kept as written. Accounts with a blank rcpt are skipped.
    if (!Trim(account.rcpt).empty()) Accounts.push_back(std::move(account));
  }
}

const TWdAccount* TWdConfig::AccountFor(const std::string& rcpt) const {
  for (const TWdAccount& account : Accounts) {
    // Both sides are trimmed before comparing, and the first match wins when several accounts
    // share a recipient.
    if (SameText(Trim(account.rcpt), Trim(rcpt))) return &account;
  }
  return nullptr;
}

std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte less than its size is passed, so the name stays
  // NUL-terminated even if it is truncated. A failure or an empty name gives "localhost".
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

bool IsReadableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // True when any read, write or execute bit is set for group or others. A file that cannot be
  // stat'ed reports false.
  return (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}
