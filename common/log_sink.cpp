/*
 * Routes log lines to a replaceable process-wide sink held in an atomic shared pointer, starting
 * with a standard-error sink. Each write takes its own reference, so a sink swapped out meanwhile
 * stays alive until that write ends.
 */
#include "common/log_sink.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

class TStderrSink final : public ILogSink {
 public:
  void Write(TLogKind kind, const std::string& text) noexcept override {
    const char* mark = kind == TLogKind::Error     ? "!Error: "
                       : kind == TLogKind::Warning ? "!Warning: "
                                                   : "";
    // The mutex keeps lines from different threads from interleaving on stderr.
    std::lock_guard<std::mutex> guard(fLock);
    std::fprintf(stderr, "%s%s\n", mark, text.c_str());
  }

 private:
  std::mutex fLock;
};

std::shared_ptr<ILogSink> DefaultSink() {
  // One shared instance, so restoring the default reuses it.
  static const std::shared_ptr<ILogSink> sink = std::make_shared<TStderrSink>();
  return sink;
}

std::atomic<std::shared_ptr<ILogSink>>& CurrentSink() {
  static std::atomic<std::shared_ptr<ILogSink>> sink{DefaultSink()};
  return sink;
}

void Emit(TLogKind kind, const std::string& text) noexcept {
  try {
    CurrentSink().load()->Write(kind, text);
  } catch (...) {
    // A log line must never take its caller down.
  }
}

}  // namespace

void SetLogSink(std::shared_ptr<ILogSink> sink) {
  // nullptr falls back to the default sink, so the current sink is never null.
  CurrentSink().store(sink ? std::move(sink) : DefaultSink());
}

std::shared_ptr<ILogSink> GetLogSink() {
  return CurrentSink().load();
}

void LogInfo(const std::string& text) noexcept {
  Emit(TLogKind::Info, text);
}
void LogWarning(const std::string& text) noexcept {
  Emit(TLogKind::Warning, text);
}
void LogError(const std::string& text) noexcept {
  Emit(TLogKind::Error, text);
}
