// Fuzz target: the watchdog's settings file as the watchdog reads it from
// disk, with its layout upgrades and number parsing. Any input must end in a
// result or a reported error, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/wd_config.h"

namespace {

const std::string& Sandbox() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/cv-wd-config-fuzz-XXXXXX";
    return std::string(::mkdtemp(pattern)) + "/";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = Sandbox();
  std::ofstream(folder + TWdConfig::kFileName, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  TWdConfig config(folder);
  config.SetErrorCallback([](const std::string&) {});
  if (config.Load()) {
    for (const TWdNotify& notify : config.Smtp.recipients) (void)config.AccountFor(notify.rcpt);
    if (config.MemUsageBytes <= 0 || config.SMTPCheckMs <= 0) std::abort();
  }
  return 0;
}
