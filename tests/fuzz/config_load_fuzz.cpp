// Fuzz target: the main configuration file as the gateway reads it from disk
// and as the administration server replaces it from text. Any input must end
// in a result or a logged error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/log_sink.h"
#include "common/text_util.h"
#include "service/config/cv_config.h"

namespace {

class TSilentSink final : public ILogSink {
 public:
  void Write(TLogKind, const std::string&) noexcept override {}
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const TCVLocation& Sandbox() {
  static const TCVLocation location = [] {
    char pattern[] = "/tmp/cv-config-fuzz-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    TCVLocation loc{root + "/bin/", root + "/home/"};
    std::system(("mkdir -p '" + loc.binPath + "' '" + loc.cfgPath + "'").c_str());
    WriteFile(loc.binPath + "sql.xml", "<sql><database><tables/><indexes/></database></sql>");
    WriteFile(loc.cfgPath + "tlds.txt", "com\nnet\n");
    WriteFile(loc.cfgPath + "good_domains.txt", "example.com\n");
    SetLogSink(std::make_shared<TSilentSink>());
    return loc;
  }();
  return location;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // "paths" entries create folders wherever they point; keep the fuzzer from
  // scattering folders over the machine.
  if (AsciiLower(text).find("path") != std::string::npos) return 0;
  const TCVLocation& location = Sandbox();
  WriteFile(location.cfgPath + "cv_config.xml", text);
  try {
    TCVConfig config(location);
    config.Load();
    config.SetAsString(text);
    (void)config.AsString();
  } catch (const EConfig&) {
    // Rejected text: the expected answer to malformed input.
  }
  return 0;
}
