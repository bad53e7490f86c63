// The real-world sample messages of Debian's Python test suite (package
// libpython3.11-testsuite, installed by scripts/bootstrap.sh), with the CR LF
// line ends SMTP carries, and the peak memory of the test process.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

inline const std::string kSampleMailDir = "/usr/lib/python3.11/test/test_email/data";

// The sample files end lines with LF (one of them already with CRLF).
inline std::string ToCrlf(const std::string& aText) {
  std::string out;
  out.reserve(aText.size() + aText.size() / 16);
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '\n' && (i == 0 || aText[i - 1] != '\r')) out.push_back('\r');
    out.push_back(aText[i]);
  }
  return out;
}

struct TSample {
  std::string name;
  std::string text;  // with CRLF line ends
};

// Every "msg_*.txt" sample, by name.
inline std::vector<TSample> LoadSamples() {
  std::vector<TSample> samples;
  for (const auto& entry : std::filesystem::directory_iterator(kSampleMailDir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("msg_") && name.ends_with(".txt")) {
      samples.push_back({name, ToCrlf(ReadText(entry.path().string()))});
    }
  }
  std::sort(samples.begin(), samples.end(),
            [](const TSample& a, const TSample& b) { return a.name < b.name; });
  return samples;
}

inline std::string Sample(const std::string& aName) {
  return ToCrlf(ReadText(kSampleMailDir + "/" + aName));
}

// The peak resident memory of this process (VmHWM), in KB; -1 when unknown.
inline long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
