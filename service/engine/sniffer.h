// The Message Sniffer engine: its library loaded into the process, or its
// server process spoken to over XCI (one request per connection to
// 127.0.0.1 on the XCI port of "snf_engine.xml").
//
// Threads: Start and Stop run on the engine's start and stop path, never at
// once with each other; scans may run on many session threads at once (the
// library is called without a lock of ours). Errors: the scans throw
// TScannerError when the engine is not started and when the server cannot
// be reached or does not answer in time; a reply without a code gives
// nullopt.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct TSnifferSettings {
  bool internal = false;  // the library instead of the server
  std::string path;       // the engine's folder, ending in "/"
  int xciPort = 0;        // the server's XCI port
  int timeoutMs = 30000;  // per XCI request
};

// Where start and stop report (the system log).
using TSnifferLog = std::function<void(const std::string& text, bool error)>;

// The text of a start result code of the library.
std::string SnifferStartError(int code);

class TSniffer {
 public:
  // The process's engine.
  static TSniffer& Shared();

  // Nothing when already started.
  void Start(const TSnifferSettings& settings, const TSnifferLog& log);
  void Stop(const TSnifferLog& log);
  bool Active() const { return fStarted.load(); }

  // Library mode: the code (negative library errors included); server mode:
  // the code of the reply, nullopt when the reply holds none.
  std::optional<int> ScanFile(const std::string& path, int ageMs,
                              const std::atomic<bool>* stopping);
  // Library mode only (server mode scans a saved file instead).
  int ScanBuffer(const std::string& text, const std::string& name, int ageMs);
  std::optional<int> TestIp(uint32_t ipHostOrder, const std::string& ipText,
                            const std::atomic<bool>* stopping);
  bool LibraryMode() const { return fInternal; }

  TSniffer();
  ~TSniffer();
  TSniffer(const TSniffer&) = delete;
  TSniffer& operator=(const TSniffer&) = delete;

 private:
  struct TLibrary;
  bool StartLibrary(const TSnifferLog& log);
  bool StartServer(const TSnifferLog& log);
  void StopServer();
  std::optional<int> XciRequest(const std::string& request, const char* section,
                                const std::atomic<bool>* stopping);
  void RequireStarted() const;

  std::atomic<bool> fStarted{false};
  bool fInternal = false;
  TSnifferSettings fSettings;
  std::unique_ptr<TLibrary> fLib;
  pid_t fServerPid = -1;  // a server we started; -1 when none or found running
};

// Whether a process whose program name holds "SNFServer" runs.
bool SnfServerRunning();
