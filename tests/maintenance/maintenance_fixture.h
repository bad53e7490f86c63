// A maintenance pass over a temporary configuration folder, with its system
// log lines kept for the checks.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/maintenance/maintain_thread.h"
#include "tests/support/test_support.h"

class TPassFixture {
 public:
  TPassFixture() {
    settings.logsPath = dir / "logs/";
    settings.quaraPath = dir / "quarantine/";
    settings.historyPath = dir / "history/";
    settings.failedPath = dir / "queue/failed/";
    settings.logMaintenance = true;
    settings.logLifetimeDays = 7;
  }

  TMaintainEnv Env() {
    TMaintainEnv env;
    // The callback copies settings at each call, so a test may change f.settings between passes
    // and the next pass sees the change.
    env.settings = [this] { return settings; };
    // Plain lines and errors share fLines; errors carry the "!Error: " prefix that the checks
    // match.
    env.write = [this](const std::string& t) { Add(t); };
    env.error = [this](const std::string& t) { Add("!Error: " + t); };
    env.notify = [this](const std::string& id, const std::string& m) {
      std::lock_guard<std::mutex> guard(fLock);
      notes.emplace_back(id, m);
    };
    env.version = "1.2.3";
    env.packer = packer;
    return env;
  }

  void RunPass() {
    // Each pass is built from a fresh Env; only the folder, fLines and notes carry over between
    // passes.
    TMaintenance pass(Env());
    pass.Run();
  }

  // Returns a copy taken under the lock, so Has and HasPrefix iterate without holding it.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fLines;
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool HasPrefix(const std::string& part) const {
    for (const std::string& l : Lines()) {
      // rfind starting at position 0 matches only when the line begins with part.
      if (l.rfind(part, 0) == 0) return true;
    }
    return false;
  }

  // "yyyy-mm-dd" of today minus `days`, local time.
  static std::string Date(int days) {
    // Date(1) gives yesterday's local date, as dated log and folder names use it.
    const TDay day = LocalDay(std::chrono::system_clock::now()) - std::chrono::days{days};
    const std::chrono::year_month_day ymd{day};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
  }

  TTempDir dir;
  TMaintainSettings settings;
  std::string packer;
  std::vector<std::pair<std::string, std::string>> notes;

 private:
  void Add(const std::string& t) {
    std::lock_guard<std::mutex> guard(fLock);
    fLines.push_back(t);
  }
  // Mutable so the const readers can lock it.
  mutable std::mutex fLock;
  std::vector<std::string> fLines;
};
