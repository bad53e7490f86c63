// A gateway installation in a temporary folder: a program folder with the
// shipped schema and a configuration folder seeded with the factory files.
#pragma once

#include <filesystem>
#include <string>

#include "service/config/cv_config.h"
#include "tests/support/test_support.h"

inline void ReplaceFirst(std::string& text, const std::string& from, const std::string& to);

class TInstallation {
 public:
  TInstallation() {
    namespace fs = std::filesystem;
    const std::string resources = CORVANE_RESOURCES_DIR;
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::copy_file(resources + "/sql.xml", bin + "sql.xml");
    // The script library: the filter repository and definitions load from it.
    fs::copy(resources + "/api", bin + "api", fs::copy_options::recursive);
#ifdef CORVANE_BUILD_BIN_DIR
    // The script engine's settings, as the build made them.
    std::error_code ec;
    fs::copy_file(std::string(CORVANE_BUILD_BIN_DIR) + "/php.ini.proxy", bin + "php.ini.proxy", ec);
#endif
    for (const char* file : {"tlds.txt", "good_domains.txt", "tarpit_data.txt"}) {
      fs::copy_file(resources + "/" + file, home + file);
    }
    // The factory listener, moved to a port of the system's choosing so tests
    // never collide with each other or with a running gateway.
    std::string config = ReadText(resources + "/cv_config.xml");
    const size_t at = config.find("port=\"2525\"");
    if (at != std::string::npos) config.replace(at, 11, "port=\"0\"");
    ReplaceFirst(config, "listen_port=\"8888\"", "listen_port=\"0\"");
    // No database unless a test asks for one: an external server in a folder
    // without a socket, which refuses at once (the gateway runs degraded).
    ReplaceFirst(config, "<db_engine start=\"1\">", "<db_engine start=\"0\">");
    ReplaceFirst(config, "<connect host=\"localhost\"", "<connect host=\"" + home + "no-db\"");
    WriteText(home + "cv_config.xml", config);
  }

  // The factory setting: the gateway makes and runs its own server. The
  // folders up to the home must let the server's account through.
  void UseManagedDatabase() {
    std::string config = ReadText(home + "cv_config.xml");
    ReplaceFirst(config, "<db_engine start=\"0\">", "<db_engine start=\"1\">");
    ReplaceFirst(config, "<connect host=\"" + home + "no-db\"", "<connect host=\"localhost\"");
    WriteText(home + "cv_config.xml", config);
    std::filesystem::permissions(root.Path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
  }

  TCVLocation Location() const {
    return {bin, home};
  }
  std::string LogFile(const std::string& prefix) const;

  TTempDir root;
  std::string bin = root / "bin/";
  std::string home = root / "home/";
};

inline void ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

inline std::string TInstallation::LogFile(const std::string& prefix) const {
  for (const auto& entry : std::filesystem::directory_iterator(home + "logs")) {
    if (entry.path().filename().string().rfind(prefix + "-", 0) == 0) return entry.path().string();
  }
  return {};
}
