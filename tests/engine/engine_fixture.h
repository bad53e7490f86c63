// A gateway installation in a temporary folder: a program folder with the
// shipped schema and a configuration folder seeded with the factory files.
#pragma once

#include <filesystem>
#include <string>

#include "service/config/cv_config.h"
#include "tests/support/test_support.h"

class TInstallation {
 public:
  TInstallation() {
    namespace fs = std::filesystem;
    const std::string resources = CORVANE_RESOURCES_DIR;
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::copy_file(resources + "/sql.xml", bin + "sql.xml");
    for (const char* file : {"cv_config.xml", "tlds.txt", "good_domains.txt"}) {
      fs::copy_file(resources + "/" + file, home + file);
    }
  }

  TCVLocation Location() const { return {bin, home}; }
  std::string LogFile(const std::string& prefix) const;

  TTempDir root;
  std::string bin = root / "bin/";
  std::string home = root / "home/";
};

inline std::string TInstallation::LogFile(const std::string& prefix) const {
  for (const auto& entry : std::filesystem::directory_iterator(home + "logs")) {
    if (entry.path().filename().string().rfind(prefix + "-", 0) == 0) return entry.path().string();
  }
  return {};
}
