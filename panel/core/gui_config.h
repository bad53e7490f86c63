// The control panel's own settings: "gui_config.xml" in the user's
// configuration folder (`$XDG_CONFIG_HOME/corvane/`, else
// `~/.config/corvane/`), root `gui`.
//
// Holds the saved connections (name, host, port, user, protocol, pinned
// certificate, CA file, whether the password is remembered in the desktop's
// secret store), the active connection, chart series colours and visibility,
// log colouring rules, window geometry and the online manual's address
// (`help`/`url`, empty by default). Passwords are not kept here: an old file's
// enciphered `pass` stays readable through LegacyPassword until it has been
// moved to the secret store or forgotten.
//
// Loading brings older layouts up to the current one (the `login` element of
// the first layout, then scheme 0 -> 1 -> 2 -> 3) and saves when that changed
// anything. The folder is made 0700 and the file is written 0600.
//
// Threads: one owner (the panel's UI thread). Errors: load problems go to the
// store's error callback; a failed save throws std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/config_store.h"

class TGuiConfig : public TSimpleConfig {
 public:
  static constexpr int kScheme = 3;

  struct TConnection {
    std::string id;
    std::string host;
    int port = 8888;
    std::string user;
    std::string protocol = "http";  // "http" (loopback only) or "https"
    std::string fingerprint;        // pinned SHA-256 of the server certificate (hex)
    std::string caFile;             // authorities to verify the server with
    bool remember = false;          // password kept in the desktop's secret store
  };

  struct TLogRule {
    std::string prefix;
    uint32_t color = 0;       // 0xRRGGBB
    uint32_t background = 0;  // 0xRRGGBB
  };

  explicit TGuiConfig(std::string fileName);

  // `$XDG_CONFIG_HOME/corvane/` (or `$HOME/.config/corvane/`), with the slash.
  static std::string DefaultFolder();

  std::vector<TConnection> Connections() const;
  TConnection Connection(size_t index) const;
  size_t ConnectionCount() const;
  void SetConnection(size_t index, const TConnection& connection);
  // Appends "[New Connection]" on port 8888; returns its index.
  size_t AddConnection();
  // Refused (false) for the only connection.
  bool RemoveConnection(size_t index);
  size_t Active() const;
  void SetActive(size_t index);

  // The password an older panel stored enciphered beside its key ("" when
  // none), and its removal ("Forget password", or once moved to the store).
  std::string LegacyPassword(size_t index) const;
  bool HasLegacyPassword(size_t index) const;
  void ForgetLegacyPassword(size_t index);

  std::vector<TLogRule> LogRules() const;
  // Colour of a chart series as 0xRRGGBB (0 when unknown).
  uint32_t SeriesColor(const std::string& name) const;
  bool SeriesShown(const std::string& group, const std::string& name) const;
  void SetSeriesShown(const std::string& group, const std::string& name, bool shown);

  std::string HelpUrl() const;

  struct TGeometry {
    int width = 0, height = 0, left = 0, top = 0, state = 0;
    bool visible = false;
  };
  TGeometry Window(const std::string& name) const;
  void SetWindow(const std::string& name, const TGeometry& geometry, bool withVisible);

  // Whether the latest Load converted an older layout.
  bool Migrated() const { return fMigrated; }

  void Save() override;

 protected:
  bool FindNodes() override;
  void SetDefaults() override;

 private:
  pugi::xml_node ConnectionNode(size_t index) const;
  bool Migrate();
  void AddDefaultConnection(pugi::xml_node connections);

  bool fMigrated = false;
};

// "RRGGBB" as 0xRRGGBB; `fallback` for anything else.
uint32_t ParseRgb(const std::string& text, uint32_t fallback = 0);
