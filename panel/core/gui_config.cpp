/*
 * Backs the panel's settings file with a pugixml tree through TSimpleConfig: SetDefaults builds a
 * new tree, while FindNodes runs Migrate on a loaded one and saves it when anything changed.
 * Migrate upgrades in steps keyed by the root's scheme attribute, so an old file passes through
 * every later step in turn. The accessors read and write attributes directly on the tree, creating
 * missing nodes with Ensure, and connections are addressed by their position among the
 * <connection> children. The setters do not save; Save also creates the folder and limits it to
 * its owner.
 */
#include "panel/core/gui_config.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/password_cipher.h"
#include "panel/core/validators.h"

namespace fs = std::filesystem;

namespace {

struct TSeriesColor {
  const char* name;
  const char* rgb;
};
// Default colour per statistics series; SetDefaults writes each one as a child of stats/colors
// named after the series.
constexpr TSeriesColor kSeriesColors[] = {
    {"Blocked", "FF9933"},  {"DNSBL", "FFFF99"},       {"Infected", "CC3399"},
    {"Phishing", "FFBB11"}, {"Quarantined", "CBCBFC"}, {"SA", "E6FFCC"},
    {"SNF", "CCCC33"},      {"SPF", "99CCFF"},         {"SURBL", "FF77FF"},
};

struct TRuleDefault {
  const char* prefix;
  const char* color;
  const char* background;
};
// Default log colour rules matched by line prefix; both SetDefaults and the scheme-1 step of
// Migrate add these, followed by a "===" rule.
constexpr TRuleDefault kLogRules[] = {
    {"!", "FFFF00", "000000"},
    {"!!", "FF0000", "000000"},
    {"---", "CCFFFF", "333399"},
    {"+", "93FAC8", "444AA0"},
};

void AddRule(pugi::xml_node colors, const char* prefix, const char* color, const char* bg) {
  pugi::xml_node rule = colors.append_child("color");
  rule.append_attribute("prefix") = prefix;
  rule.append_attribute("color") = color;
  rule.append_attribute("background") = bg;
}

// Returns the first child with that name, adding one only when none exists, so repeated calls do
// not duplicate nodes.
pugi::xml_node Ensure(pugi::xml_node parent, const char* name) {
  pugi::xml_node node = parent.child(name);
  return node ? node : parent.append_child(name);
}

// Adds only the attributes that are missing, each as "0", and leaves existing geometry as it is.
void SetGeometryDefaults(pugi::xml_node window, bool withVisible) {
  for (const char* name : {"width", "height", "left", "top", "state"}) {
    if (!window.attribute(name)) window.append_attribute(name) = "0";
  }
  if (withVisible && !window.attribute("visible")) window.append_attribute("visible") = "0";
}

// The host is this computer: loopback, or an address of one of its interfaces.
bool IsOwnHost(const std::string& host) {
  if (PanelCheck::IsLoopbackHost(host)) return true;
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, any host other than loopback counts as remote.
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* at = list; at && !own; at = at->ifa_next) {
    if (!at->ifa_addr) continue;
    const int family = at->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[NI_MAXHOST];
    // getnameinfo needs the exact sockaddr size of the family.
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(at->ifa_addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      std::string address(text);
      const size_t zone = address.find('%');
      // Drops an IPv6 zone, so "fe80::1%eth0" is compared as "fe80::1"; the comparison is textual,
      // so a host given by name matches only through the loopback check.
      if (zone != std::string::npos) address.resize(zone);
      own = address == host;
    }
  }
  ::freeifaddrs(list);
  return own;
}

}  // namespace

uint32_t ParseRgb(const std::string& text, uint32_t fallback) {
  // Accepts exactly six hex digits of either case and builds the value digit by digit; example:
  // "00010A" gives 1*16+0 = 16, then 16*16+10 = 266. Any other length or character returns
  // fallback.
  if (text.size() != 6) return fallback;
  uint32_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return fallback;
    }
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

TGuiConfig::TGuiConfig(std::string fileName) : TSimpleConfig("gui", std::move(fileName), false) {
  SetPrivateFile(true);
}

std::string TGuiConfig::DefaultFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : ".") + "/.config";
  }
  if (!base.empty() && base.back() != '/') base += '/';
  return base + "corvane/";
}

void TGuiConfig::Save() {
  const fs::path folder = fs::path(Filename()).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    // The error_code form keeps a failure here from throwing; the base Save still runs.
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  TSimpleConfig::Save();
}

void TGuiConfig::AddDefaultConnection(pugi::xml_node connections) {
  pugi::xml_node c = connections.append_child("connection");
  c.append_attribute("id") = "local";
  c.append_attribute("host") = "localhost";
  c.append_attribute("port") = "8888";
  c.append_attribute("user") = "admin";
  c.append_attribute("protocol") = "http";
}

void TGuiConfig::SetDefaults() {
  pugi::xml_node root = Root();
  root.append_attribute("scheme") = kScheme;
  pugi::xml_node connections = root.append_child("connections");
  connections.append_attribute("active") = "0";
  AddDefaultConnection(connections);
  pugi::xml_node stats = root.append_child("stats");
  pugi::xml_node colors = stats.append_child("colors");
  for (const TSeriesColor& s : kSeriesColors) {
    colors.append_child(s.name).append_attribute("color") = s.rgb;
  }
  // Both series groups start with the SA series hidden; a series without an attribute counts as
  // shown (see SeriesShown).
  stats.append_child("session").append_attribute("SA") = "0";
  stats.append_child("msg").append_attribute("SA") = "0";
  pugi::xml_node rules = root.append_child("logs").append_child("colors");
  for (const TRuleDefault& r : kLogRules) AddRule(rules, r.prefix, r.color, r.background);
  // The "===" rule comes after the defaults, the same order the scheme-1 migration produces.
  AddRule(rules, "===", "FFFFCC", "339900");
  pugi::xml_node windows = root.append_child("windows");
  SetGeometryDefaults(windows.append_child("main"), false);
  windows.append_child("quarantine");
  windows.append_child("history");
  // An empty help url; Migrate adds the same node to files that lack it.
  root.append_child("help").append_attribute("url") = "";
}

bool TGuiConfig::Migrate() {
  pugi::xml_node root = Root();
  bool changed = false;
  // Files without <connections> get the default entry, which is then filled from an old <login>
  // node if one exists.
  if (!root.child("connections")) {
    pugi::xml_node connections = root.append_child("connections");
    connections.append_attribute("active") = "0";
    AddDefaultConnection(connections);
    pugi::xml_node login = root.child("login");
    if (login) {
      pugi::xml_node c = connections.child("connection");
      // Copies the text of a <login> child into an attribute of the new entry, overwriting the
      // default; a missing child leaves the default in place.
      const auto copy = [&](const char* from, const char* to) {
        const pugi::xml_node value = login.child(from);
        if (value)
          c.attribute(to) ? c.attribute(to).set_value(value.text().get())
                          : c.append_attribute(to).set_value(value.text().get());
      };
      copy("host", "host");
      copy("port", "port");
      copy("username", "user");
      copy("password", "pass");
      copy("key", "key");
      // A migrated host that is neither loopback nor one of this computer's addresses is renamed
      // from "local" to "remote".
      if (!IsOwnHost(c.attribute("host").value())) c.attribute("id") = "remote";
      root.remove_child(login);
    }
    changed = true;
  }
  pugi::xml_attribute schemeAttr = root.attribute("scheme");
  // A missing scheme counts as 0, so every step below runs; example: a file with scheme 1 skips
  // the log rules step and runs the steps for 2 and 3.
  int scheme = schemeAttr ? schemeAttr.as_int() : 0;
  if (scheme < 1) {
    pugi::xml_node rules = Ensure(Ensure(root, "logs"), "colors");
    // Default rules are added only to an empty list; the "===" rule is appended in either case.
    if (!rules.first_child()) {
      for (const TRuleDefault& r : kLogRules) AddRule(rules, r.prefix, r.color, r.background);
    }
    AddRule(rules, "===", "FFFFCC", "339900");
    scheme = 1;
    changed = true;
  }
  if (scheme < 2) {
    pugi::xml_node stats = Ensure(root, "stats");
    pugi::xml_node colors = Ensure(stats, "colors");
    if (!colors.child("SA")) {
      pugi::xml_node snf = colors.child("SNF");
      // SA goes just before SNF when SNF exists, keeping the colour list in its default order.
      pugi::xml_node sa = snf ? colors.insert_child_before("SA", snf) : colors.append_child("SA");
      sa.append_attribute("color") = "E6FFCC";
    }
    // SA is set hidden in both groups, even where the attribute already exists.
    for (const char* group : {"session", "msg"}) {
      pugi::xml_node node = Ensure(stats, group);
      (node.attribute("SA") ? node.attribute("SA") : node.append_attribute("SA")) = "0";
    }
    scheme = 2;
    changed = true;
  }
  if (scheme < 3) {
    pugi::xml_node windows = Ensure(root, "windows");
    pugi::xml_node old = root.child("window");
    // An old top-level <window> becomes windows/main unless a main node already exists, in which
    // case the old node is kept.
    if (old && !windows.child("main")) {
      pugi::xml_node main = windows.append_copy(old);
      main.set_name("main");
      root.remove_child(old);
    }
    SetGeometryDefaults(Ensure(windows, "main"), false);
    Ensure(windows, "quarantine");
    Ensure(windows, "history");
    scheme = 3;
    changed = true;
  }
  if (!root.child("help")) {
    root.append_child("help").append_attribute("url") = "";
    changed = true;
  }
  // The scheme is written only when some step ran, and then as kScheme.
  if (changed) (schemeAttr ? schemeAttr : root.append_attribute("scheme")) = kScheme;
  return changed;
}

bool TGuiConfig::FindNodes() {
  if (!Root()) return false;
  // fMigrated records whether the loaded file needed any upgrade.
  fMigrated = Migrate();
  if (fMigrated) {
    try {
      Save();
    } catch (const std::exception& e) {
      // A failed save is reported and loading still succeeds, so the upgraded tree is used in
      // memory.
      ReportError(std::string("Can't save XML file: ") + Filename() + ", error: " + e.what());
    }
  }
  return true;
}

pugi::xml_node TGuiConfig::ConnectionNode(size_t index) const {
  size_t i = 0;
  // Linear walk; an index past the end yields a null node, which the callers treat as missing.
  for (pugi::xml_node c : Root().child("connections").children("connection")) {
    if (i++ == index) return c;
  }
  return {};
}

size_t TGuiConfig::ConnectionCount() const {
  size_t n = 0;
  for (pugi::xml_node c : Root().child("connections").children("connection")) {
    (void)c;
    ++n;
  }
  return n;
}

TGuiConfig::TConnection TGuiConfig::Connection(size_t index) const {
  TConnection c;
  const pugi::xml_node node = ConnectionNode(index);
  // A missing entry gives a default-constructed TConnection.
  if (!node) return c;
  c.id = node.attribute("id").value();
  c.host = node.attribute("host").value();
  // Port defaults to 8888 when the attribute is absent; any protocol other than "https" reads as
  // "http".
  c.port = node.attribute("port").as_int(8888);
  c.user = node.attribute("user").value();
  const std::string protocol = node.attribute("protocol").value();
  c.protocol = protocol == "https" ? "https" : "http";
  c.fingerprint = node.attribute("fingerprint").value();
  c.caFile = node.attribute("ca_file").value();
  c.remember = node.attribute("remember").as_bool(false);
  return c;
}

std::vector<TGuiConfig::TConnection> TGuiConfig::Connections() const {
  std::vector<TConnection> list;
  const size_t n = ConnectionCount();
  for (size_t i = 0; i < n; ++i) list.push_back(Connection(i));
  return list;
}

// Each field overwrites its attribute or appends it; pass and key are not touched, so legacy
// passwords stay until ForgetLegacyPassword.
void TGuiConfig::SetConnection(size_t index, const TConnection& c) {
  pugi::xml_node node = ConnectionNode(index);
  if (!node) return;
  const auto set = [&](const char* name, const std::string& value) {
    (node.attribute(name) ? node.attribute(name) : node.append_attribute(name)) = value.c_str();
  };
  set("id", c.id);
  set("host", c.host);
  set("port", std::to_string(c.port));
  set("user", c.user);
  set("protocol", c.protocol);
  set("fingerprint", c.fingerprint);
  set("ca_file", c.caFile);
  set("remember", c.remember ? "1" : "0");
}

size_t TGuiConfig::AddConnection() {
  pugi::xml_node connections = Ensure(Root(), "connections");
  pugi::xml_node c = connections.append_child("connection");
  c.append_attribute("id") = "[New Connection]";
  c.append_attribute("host") = "";
  c.append_attribute("port") = "8888";
  c.append_attribute("user") = "";
  c.append_attribute("protocol") = "http";
  // The new entry is last, so its index is the count minus one.
  return ConnectionCount() - 1;
}

bool TGuiConfig::RemoveConnection(size_t index) {
  // The last remaining connection is never removed.
  if (ConnectionCount() <= 1) return false;
  pugi::xml_node node = ConnectionNode(index);
  if (!node) return false;
  Root().child("connections").remove_child(node);
  // Keeps the active index inside the shortened list.
  if (Active() >= ConnectionCount()) SetActive(ConnectionCount() - 1);
  return true;
}

size_t TGuiConfig::Active() const {
  const long long active = Root().child("connections").attribute("active").as_llong(0);
  const size_t n = ConnectionCount();
  // An out-of-range or negative index reads as 0; example: active="5" with two connections gives
  // 0.
  return active < 0 || static_cast<size_t>(active) >= n ? 0 : static_cast<size_t>(active);
}

void TGuiConfig::SetActive(size_t index) {
  pugi::xml_node connections = Ensure(Root(), "connections");
  (connections.attribute("active") ? connections.attribute("active")
                                   : connections.append_attribute("active")) =
      static_cast<unsigned long long>(index);
}

bool TGuiConfig::HasLegacyPassword(size_t index) const {
  const pugi::xml_node node = ConnectionNode(index);
  // An empty pass attribute counts as no legacy password.
  return node && *node.attribute("pass").value() != '\0';
}

std::string TGuiConfig::LegacyPassword(size_t index) const {
  const pugi::xml_node node = ConnectionNode(index);
  if (!node) return {};
  // The stored pass is decrypted with the key attribute of the same entry.
  return DecryptPassword(node.attribute("key").value(), node.attribute("pass").value());
}

void TGuiConfig::ForgetLegacyPassword(size_t index) {
  pugi::xml_node node = ConnectionNode(index);
  if (!node) return;
  node.remove_attribute("pass");
  node.remove_attribute("key");
}

std::vector<TGuiConfig::TLogRule> TGuiConfig::LogRules() const {
  std::vector<TLogRule> rules;
  for (pugi::xml_node r : Root().child("logs").child("colors").children("color")) {
    TLogRule rule;
    rule.prefix = r.attribute("prefix").value();
    rule.color = ParseRgb(r.attribute("color").value());
    rule.background = ParseRgb(r.attribute("background").value(), 0xFFFFFF);
    // Rules with an empty prefix are dropped; a background that does not parse becomes 0xFFFFFF.
    if (!rule.prefix.empty()) rules.push_back(rule);
  }
  return rules;
}

uint32_t TGuiConfig::SeriesColor(const std::string& name) const {
  return ParseRgb(
      Root().child("stats").child("colors").child(name.c_str()).attribute("color").value());
}

bool TGuiConfig::SeriesShown(const std::string& group, const std::string& name) const {
  // A missing group or attribute counts as shown.
  return Root().child("stats").child(group.c_str()).attribute(name.c_str()).as_bool(true);
}

void TGuiConfig::SetSeriesShown(const std::string& group, const std::string& name, bool shown) {
  pugi::xml_node node = Ensure(Ensure(Root(), "stats"), group.c_str());
  (node.attribute(name.c_str()) ? node.attribute(name.c_str())
                                : node.append_attribute(name.c_str())) = shown ? "1" : "0";
}

std::string TGuiConfig::HelpUrl() const {
  return Root().child("help").attribute("url").value();
}

TGuiConfig::TGeometry TGuiConfig::Window(const std::string& name) const {
  // A missing window node reads as all zeros and not visible.
  const pugi::xml_node node = Root().child("windows").child(name.c_str());
  TGeometry g;
  g.width = node.attribute("width").as_int();
  g.height = node.attribute("height").as_int();
  g.left = node.attribute("left").as_int();
  g.top = node.attribute("top").as_int();
  g.state = node.attribute("state").as_int();
  g.visible = node.attribute("visible").as_bool();
  return g;
}

void TGuiConfig::SetWindow(const std::string& name, const TGeometry& g, bool withVisible) {
  pugi::xml_node node = Ensure(Ensure(Root(), "windows"), name.c_str());
  const auto set = [&](const char* attr, int value) {
    (node.attribute(attr) ? node.attribute(attr) : node.append_attribute(attr)) = value;
  };
  set("width", g.width);
  set("height", g.height);
  set("left", g.left);
  set("top", g.top);
  set("state", g.state);
  // visible is written only when withVisible is set; otherwise any existing value is left as it
  // is.
  if (withVisible) set("visible", g.visible ? 1 : 0);
}
