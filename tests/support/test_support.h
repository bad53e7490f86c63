// Shared test fixtures: a private temporary folder and a log sink that keeps
// the lines written through the process-wide logging seam.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_sink.h"

// Creates a uniquely named folder under the system temporary directory and removes it, with its
// contents, on destruction; copying is deleted so only one object removes it.
class TTempDir {
 public:
  TTempDir() {
    // mkdtemp rewrites the trailing XXXXXX of this buffer in place, so it needs the writable
    // data() of a local string.
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-test-XXXXXX").string();
    fPath = ::mkdtemp(pattern.data());
    // The trailing slash lets operator/ join a name by plain concatenation: "a.txt" becomes Path()
    // followed by "a.txt".
    fPath += "/";
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return fPath; }
  std::string operator/(const std::string& name) const { return fPath + name; }

 private:
  std::string fPath;
};

// Polls `done` until it holds or `limit` passes, so a fault fails the test
// instead of hanging it.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A predicate that already holds returns true without sleeping; once the deadline passes, the
  // loop returns false without checking the predicate again.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete when
  // WriteText returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Captures log lines for the lifetime of the object, then restores the
// previous sink.
class TCapturedLog {
 public:
  struct TLine {
    TLogKind kind;
    std::string text;
  };

  // The previous sink is read before SetLogSink replaces it, so nested captures restore each other
  // in reverse order.
  TCapturedLog() : fSink(std::make_shared<TSink>()), fPrevious(GetLogSink()) { SetLogSink(fSink); }
  ~TCapturedLog() { SetLogSink(fPrevious); }

  std::vector<TLine> Lines() const { return fSink->Lines(); }
  bool Has(TLogKind kind, const std::string& text) const {
    for (const auto& line : Lines()) {
      if (line.kind == kind && line.text == text) return true;
    }
    return false;
  }
  bool Contains(TLogKind kind, const std::string& part) const {
    for (const auto& line : Lines()) {
      if (line.kind == kind && line.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() { fSink->Clear(); }

 private:
  class TSink final : public ILogSink {
   public:
    // Pool threads write concurrently, so each append takes the lock.
    void Write(TLogKind kind, const std::string& text) noexcept override {
      std::lock_guard<std::mutex> guard(fLock);
      fLines.push_back({kind, text});
    }
    std::vector<TLine> Lines() const {
      std::lock_guard<std::mutex> guard(fLock);
      // Returns a copy, so Has and Contains scan without holding the lock.
      return fLines;
    }
    void Clear() {
      std::lock_guard<std::mutex> guard(fLock);
      fLines.clear();
    }

   private:
    mutable std::mutex fLock;
    std::vector<TLine> fLines;
  };

  std::shared_ptr<TSink> fSink;
  std::shared_ptr<ILogSink> fPrevious;
};
