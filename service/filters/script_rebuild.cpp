/*
 * Rebuilds the PHP event scripts and list files from the proxy filter list and the filter
 * repository. Saves wake a background thread, which waits until the filter list's modification
 * tick plus kSettleMs has passed, then rebuilds. A failed rebuild pushes the next try further out.
 * Rebuild, which is also reachable on demand through RebuildScripts, reloads the repository,
 * renders under the config and repository read locks, writes files without holding locks, then
 * clears the modified tick and the DKIM flag. fOneAtATime keeps on-demand and background rebuilds
 * from running at the same time. Files are written to a temporary file and renamed, and a file
 * whose content has not changed is left alone.
 */
#include "service/filters/script_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/log_sink.h"
#include "common/rw_lock.h"
#include "common/unique_fd.h"
#include "service/config/cv_config.h"
#include "service/filters/repository.h"
#include "service/filters/script_render.h"

namespace fs = std::filesystem;

namespace {

// Uses the steady clock, so values are only comparable within the process, for example with the
// filter list's tick.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  text = buf.str();
  // Returns false when the file cannot be opened or reading fails.
  return !in.bad();
}

// The template with every "{CODE}" of its own replaced by the blocks; the
// blocks themselves are not searched (a value may hold that text).
std::string FillTemplate(const std::string& tmpl, const std::string& code) {
  static constexpr std::string_view kMark = "{CODE}";
  std::string out;
  size_t pos = 0;
  // For example, "a{CODE}b{CODE}" with code "X" gives "aXbX". A template without the mark is
  // returned unchanged.
  for (size_t at; (at = tmpl.find(kMark, pos)) != std::string::npos; pos = at + kMark.size()) {
    out.append(tmpl, pos, at - pos);
    out += code;
  }
  out.append(tmpl, pos);
  return out;
}

std::string SysError(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

}  // namespace

// mkostemp creates a unique file in the same directory, so the rename replaces `path` in one step
// and readers see either the old file or the new one. Writes repeat on partial writes and EINTR.
// The close result is checked before renaming. On any failure the temporary file is removed and
// the exception is rethrown.
void ReplaceFileAtomically(const std::string& path, const std::string& text) {
  std::string tmpName = path + ".XXXXXX";
  TUniqueFd fd(::mkostemp(tmpName.data(), O_CLOEXEC));
  if (!fd.Valid()) throw std::runtime_error(SysError("Can't create", tmpName));
  try {
    ::fchmod(fd.Get(), 0600);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(SysError("Can't write", tmpName));
      done += static_cast<size_t>(n);
    }
    if (fd.Close() != 0) throw std::runtime_error(SysError("Can't close", tmpName));
    if (::rename(tmpName.c_str(), path.c_str()) != 0) {
      throw std::runtime_error(SysError("Can't replace", path));
    }
  } catch (...) {
    ::unlink(tmpName.c_str());
    throw;
  }
}

// The background thread starts running BackgroundLoop during construction.
TScriptRebuilder::TScriptRebuilder(TCVConfig& config, TRepository& repository)
    : fConfig(config), fRepository(repository), fThread([this] { BackgroundLoop(); }) {}

TScriptRebuilder::~TScriptRebuilder() {
  {
    // fStopping is set under fWakeLock so the waiting thread cannot miss it between its check and
    // its wait.
    std::lock_guard<std::mutex> guard(fWakeLock);
    fStopping = true;
  }
  fWakeCv.notify_all();
  fThread.join();
}

bool TScriptRebuilder::RebuildScripts(bool takeLocks) {
  // Waits for any background rebuild that is running.
  std::lock_guard<std::mutex> one(fOneAtATime);
  return Rebuild(takeLocks);
}

int64_t TScriptRebuilder::Tick() {
  TReadGuard guard(fConfig.Lock());
  // Zero means there is no filter list or no pending change.
  return fConfig.Filters ? fConfig.Filters->Modified() : 0;
}

void TScriptRebuilder::RebuildIfDue() {
  if (Tick() != 0) Wake();
}

void TScriptRebuilder::Wake() {
  {
    std::lock_guard<std::mutex> guard(fWakeLock);
    // Repeated wakes before the loop runs are merged into one. While the loop sleeps until a due
    // time, fWoken stays true, so a new save does not cut that sleep short.
    if (fWoken) return;
    fWoken = true;
  }
  fWakeCv.notify_one();
}

void TScriptRebuilder::BackgroundLoop() {
  std::unique_lock<std::mutex> lock(fWakeLock);
  while (!fStopping) {
    if (!fWoken) {
      fWakeCv.wait(lock, [this] { return fWoken || fStopping; });
      continue;
    }
    // A save from now on wakes the loop again.
    fWoken = false;
    lock.unlock();
    // The work runs without fWakeLock, so Wake is never blocked by a rebuild.
    const int64_t tick = Tick();
    const int64_t now = NowMs();
    // Due comes kSettleMs + 1 after the tick, or at fNextTryMs if that is later. For example, with
    // a tick of 1000, kSettleMs 500 and no earlier failure, due is 1501. At now 1200 the loop
    // sleeps 301 ms and checks again.
    const int64_t due = tick == 0 ? 0 : std::max(tick + kSettleMs + 1, fNextTryMs.load());
    if (tick != 0 && now >= due) {
      std::lock_guard<std::mutex> one(fOneAtATime);
      // A failing rebuild is not tried again at once.
      if (Tick() != 0 && !Rebuild(true)) fNextTryMs = NowMs() + 10 * kSettleMs;
      // Counts every attempt made here, whether it succeeded, failed, or found the change already
      // handled.
      ++fBackgroundRebuilds;
    }
    // This value is taken before the lock is retaken, so a rebuild that did not clear the tick
    // loops again at once without waiting for another wake.
    const bool pending = tick != 0 && now >= due && Tick() != 0;  // a save came while it ran
    lock.lock();
    if (tick != 0 && now < due) {
      fWoken = true;  // still pending: sleep until it is due or a stop
      fWakeCv.wait_for(lock, std::chrono::milliseconds(due - now), [this] { return fStopping; });
    } else if (pending) {
      fWoken = true;
    }
  }
}

// The repository reload comes first and takes its own write lock, before any config lock is held.
// With takeLocks false the config lock is not taken here.
bool TScriptRebuilder::Rebuild(bool takeLocks) {
  // The repository takes its own write lock to reload.
  if (!fRepository.Load() || !fRepository.LoadError().empty()) {
    LogError("The event scripts are left as they are: the filter repository '" +
             fRepository.Filename() + "' can't be read" +
             (fRepository.LoadError().empty() ? "" : ": " + fRepository.LoadError()));
    return false;
  }
  TRenderedScripts rendered;
  int64_t seenTick = 0;
  {
    std::optional<TReadGuard> guard;
    if (takeLocks) guard.emplace(fConfig.Lock());
    if (!Render(rendered, seenTick)) return false;
  }
  for (const std::string& error : rendered.errors) LogError(error);
  WriteScripts(rendered);
  {
    std::optional<TReadGuard> guard;
    if (takeLocks) guard.emplace(fConfig.Lock());
    // Receives the tick seen when rendering, not the current one.
    if (fConfig.Filters) fConfig.Filters->ClearModified(seenTick);
  }
  UpdateDkimFlag();
  return true;
}

bool TScriptRebuilder::Render(TRenderedScripts& out, int64_t& seenTick) {
  // Runs under the config read lock when the caller asked for locks. The repository read lock is
  // taken after it.
  TProxyFilters* filters = fConfig.Filters.get();
  std::error_code ec;
  if (!filters || !fs::is_regular_file(filters->Filename(), ec) || !filters->LoadError().empty()) {
    LogError("The event scripts are left as they are: the filter list '" +
             (filters ? filters->Filename() : std::string("filters.xml")) + "' can't be read" +
             (filters && !filters->LoadError().empty() ? ": " + filters->LoadError() : ""));
    return false;
  }
  // Taken before rendering, so a save during the rebuild leaves a newer tick behind.
  seenTick = filters->Modified();
  TVigilorAddress vigilor{fConfig.NVigilor.attribute("ip").value(),
                          fConfig.NVigilor.attribute("port").value()};
  TReadGuard repositoryGuard(fRepository.Lock());
  out = TScriptRenderer(fRepository, std::move(vigilor)).Render(filters->NFilters);
  return true;
}

void TScriptRebuilder::WriteScripts(const TRenderedScripts& rendered) {
  const std::string& data = fConfig.DataPath;
  for (const TListFile& file : rendered.listFiles) {
    const std::string path = data + file.name;
    try {
      std::string old;
      // An empty list is removed. Other lists are written only when their content differs or the
      // old file cannot be read.
      if (file.text.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
      } else if (!ReadWholeFile(path, old) || old != file.text) {
        ReplaceFileAtomically(path, file.text);
      }
    } catch (const std::exception& e) {
      LogError(std::string("Can't write the list file: ") + e.what());
    }
  }
  for (size_t i = 0; i < kFilterEvents.size(); ++i) {
    const std::string name = std::string(kFilterEvents[i]) + ".php";
    const std::string script = data + name;
    const std::string& code = rendered.buffers[i];
    std::string tmpl;
    // The template is read only for events that have code. Without it, the script stays as it was.
    if (!code.empty() && !ReadWholeFile(fConfig.ApiPath + name, tmpl)) {
      LogError("The script template '" + fConfig.ApiPath + name + "' is missing: '" + script +
               "' is left as it was");
      continue;
    }
    try {
      std::string old;
      // A script is left alone when it exists and matches the new text, or when it is absent and
      // there is no code. Otherwise the old copy goes to ".backup" first, then the script is
      // either deleted because the code is empty or replaced.
      const bool exists = ReadWholeFile(script, old);
      std::string text = code.empty() ? std::string() : FillTemplate(tmpl, code);
      // An unchanged script stays as it is (and cached as it is).
      if (exists ? !code.empty() && text == old : code.empty()) continue;
      if (exists) ReplaceFileAtomically(script + ".backup", old);
      if (code.empty()) {
        std::error_code ec;
        fs::remove(script, ec);
        if (ec) LogError("Can't delete '" + script + "': " + ec.message());
      } else {
        ReplaceFileAtomically(script, text);
      }
    } catch (const std::exception& e) {
      LogError(std::string("Can't write the event script: ") + e.what());
    }
  }
}

// True only when some entry has cid "aspam", fid "dkim" and active "1". Otherwise the flag is set
// to false, including when there is no filter list.
void TScriptRebuilder::UpdateDkimFlag() {
  TReadGuard guard(fConfig.Lock());
  bool found = false;
  if (fConfig.Filters) {
    for (pugi::xml_node entry : fConfig.Filters->NFilters.children()) {
      found = found || (AttrEquals(entry, "cid", "aspam") && AttrEquals(entry, "fid", "dkim") &&
                        AttrEquals(entry, "active", "1"));
    }
  }
  fConfig.HasDKIMFilter = found;
}
