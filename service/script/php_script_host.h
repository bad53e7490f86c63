// The script host: runs the event scripts of SMTP sessions in the embedded,
// thread-safe PHP engine, one request per run, with the session's variables
// copied into four superglobals ($CV_SESSION, $CV_STATS, $CV_GLOBAL, $CV_MSG)
// and back, and the steering keys taken back into the session.
//
// The engine starts once per process (StartScriptEngine) and every thread
// that runs a script gets its own engine context on first use, given back
// when the thread ends. Runs on different threads do not wait for each
// other. The engine-wide variables are locked only while copied into a
// private copy before the run and while the script's changes are merged
// back after it, and the main configuration's read lock only while its
// values are copied in: no lock of ours is held while PHP runs, as PHP ends
// a fatal error (a script at its memory limit, also while the arrays are
// filled) with a longjmp that would skip the unlock. No C++ exception
// crosses PHP's C frames: the callbacks catch everything.
//
// Errors: nothing escapes RunScript. A script's fatal error ends the script;
// the copy back still happens. Failures are written to the PHP log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/script/script_host.h"

class TCVEngine;

class TPhpScriptHost final : public IScriptHost {
 public:
  explicit TPhpScriptHost(TCVEngine& engine);
  ~TPhpScriptHost() override;

  void RunScript(const std::string& path, IScriptSession& session, bool reset) override;

  // Called before each run's configuration lock is taken: regenerates the
  // event scripts when the filter list changed (set by the filters).
  void SetRegenerateHook(std::function<void()> hook) { fRegenerate = std::move(hook); }

 private:
  void Run(const std::string& path, IScriptSession& session);

  TCVEngine& fEngine;
  std::function<void()> fRegenerate;
};

// Starts the engine (once per process; later calls reuse it) and returns the
// host, or nullptr when the engine cannot start (logged). The PHP settings
// come from the program folder's "php.ini.proxy".
std::shared_ptr<TPhpScriptHost> StartScriptEngine(TCVEngine& engine);
// Logs "PHP engine stopped". The engine itself is shut down only by
// ShutdownScriptEngine, at the end of the process: PHP cannot start twice in
// one process.
void StopScriptEngine(TCVEngine& engine);
void ShutdownScriptEngine();
