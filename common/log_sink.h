// Process-wide logging seam for code below the engine.
//
// The configuration store, its helpers and other shared code report problems
// here instead of writing to a log of their own. Until the engine installs its
// system log as the sink, lines go to standard error, so nothing is lost during
// start-up or in tools and tests that have no engine.
//
// Thread-safety: every function may be called from any thread; swapping the
// sink while other threads write is safe (they finish on the sink they took).
// Errors: writing a line never throws to the caller.
#pragma once

#include <memory>
#include <string>

enum class TLogKind { Info, Warning, Error };

class ILogSink {
 public:
  virtual ~ILogSink() = default;
  // `text` carries no "!Error: "/"!Warning: " mark; the sink adds its own.
  virtual void Write(TLogKind kind, const std::string& text) noexcept = 0;
};

// Installs `sink` for the whole process; nullptr restores the standard-error sink.
void SetLogSink(std::shared_ptr<ILogSink> sink);
std::shared_ptr<ILogSink> GetLogSink();

void LogInfo(const std::string& text) noexcept;
void LogWarning(const std::string& text) noexcept;
void LogError(const std::string& text) noexcept;
