/*
 * Packs dated daily logs into per-day zip archives with the 7zz program, and deletes logs and
 * archives older than the cutoff. PackLogs first finishes texts that an earlier pass left in the
 * ".packing/" staging folder. It then moves each dated text older than today into staging through
 * fTakeAway and hands it to PackStaged. PackStaged never edits an archive in place: it adds and
 * tests the entry on a temporary copy and renames that copy over the archive, so a failure keeps
 * the old archive and the staged text. Run starts 7zz at the lowest priority and kills it on stop.
 */
#include "service/maintenance/log_packer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/process.h"
#include "common/unique_fd.h"

namespace fs = std::filesystem;

namespace {

// Staging sits inside the log folder, so the default rename can move a log there. The trailing
// slash lets names be appended directly.
constexpr const char* kStaging = ".packing/";
constexpr int kLowestPriority = 19;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Plain files of `folder` whose names end with `ext`, sorted.
std::vector<std::string> FilesWith(const std::string& folder, const std::string& ext) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // A name that is only the extension, such as ".txt", is skipped. Links and other non-regular
    // files are left out.
    if (!EndsWith(name, ext) || name.size() == ext.size()) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool SyncFile(const std::string& path) {
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.Valid() && ::fsync(fd.Get()) == 0;
}

void SyncFolder(const std::string& folder) {
  TUniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) ::fsync(fd.Get());
}

// "SRV-2024-01-02.3.txt" -> "SRV-2024-01-02.txt": the day log a staged
// numbered entry belongs to.
std::string DayLogOfEntry(const std::string& entry) {
  // A name with no number, such as "SRV-2024-01-02.txt", has no dot in its stem, so the entry
  // itself is returned as the day log.
  const std::string stem = entry.substr(0, entry.size() - 4);
  const size_t dot = stem.rfind('.');
  if (dot == std::string::npos) return entry;
  return stem.substr(0, dot) + ".txt";
}

}  // namespace

TLogPacker::TLogPacker(TCleanSink sink, std::function<bool()> stop, std::string program,
                       std::function<bool(const std::string&, const std::string&)> takeAway)
    : fSink(std::move(sink)),
      fStop(std::move(stop)),
      fProgram(program.empty() ? FindOnPath("7zz") : std::move(program)),
      fTakeAway(std::move(takeAway)) {
  // The default move is a plain rename, which leaves errno set for the error text in PackLogs.
  if (!fTakeAway) {
    fTakeAway = [](const std::string& from, const std::string& to) {
      return ::rename(from.c_str(), to.c_str()) == 0;
    };
  }
}

// For example, "2024-01-02.txt" is parsed whole, and "SRV-2024-01-02.txt" is parsed after its
// first dash, where exactly 14 characters remain. A prefix that itself holds a dash leaves more
// than 14 and gives none.
std::optional<TDay> TLogPacker::DateOfName(const std::string& name, const std::string& ext) {
  const size_t length = 10 + ext.size();
  if (!EndsWith(name, ext)) return std::nullopt;
  if (name.size() == length) return ParseDay(name.substr(0, 10));
  const size_t dash = name.find('-');
  if (dash == std::string::npos || name.size() - dash - 1 != length) return std::nullopt;
  return ParseDay(name.substr(dash + 1, 10));
}

std::string TLogPacker::FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to the usual folders, and empty entries in the list are
  // skipped.
  std::string list = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

void TLogPacker::Delete(const std::string& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (::unlink((folder + name).c_str()) == 0) {
      if (fSink.write) fSink.write("Delete log: " + name);
    } else if (errno != ENOENT && fSink.error) {
      fSink.error("Can't delete log: " + folder + name + ", " + std::strerror(errno));
    }
  }
}

void TLogPacker::DeleteOldArchives(const std::string& folder, TDay cutoff) {
  std::vector<std::string> expired;
  for (const std::string& name : FilesWith(folder, ".zip")) {
    // "<log>.txt.zip" and the older "<log>.zip" form both carry the date.
    std::optional<TDay> date = DateOfName(name, ".txt.zip");
    if (!date) date = DateOfName(name, ".zip");
    if (date && *date < cutoff) expired.push_back(name);
  }
  Delete(folder, expired);
}

void TLogPacker::PackLogs(const std::string& folder, TDay cutoff, TDay today) {
  const std::string staging = folder + kStaging;
  // Texts a stopped or failed earlier pass left staged come first.
  for (const std::string& entry : FilesWith(staging, ".txt")) {
    if (fStop && fStop()) return;
    PackStaged(folder, entry, DayLogOfEntry(entry));
  }
  std::vector<std::string> expired;
  for (const std::string& name : FilesWith(folder, ".txt")) {
    if (fStop && fStop()) break;
    const std::optional<TDay> date = DateOfName(name, ".txt");
    // Undated texts are left alone, and so is today's file (or a later one), which is still being
    // written.
    if (!date || *date >= today) continue;
    // Logs past the cutoff are not packed; they are deleted after the loop.
    if (*date < cutoff) {
      expired.push_back(name);
      continue;
    }
    if (fProgram.empty()) {
      if (fSink.error) fSink.error("Can't run 7zz: not found on PATH");
      break;
    }
    ::mkdir(staging.c_str(), 0750);
    // An existing archive keeps its entries; the late lines get a numbered one.
    std::string entry = name;
    // For example, an archive holding "SRV-2024-01-02.txt" and "SRV-2024-01-02.1.txt" makes the
    // late lines "SRV-2024-01-02.2.txt". A name already waiting in staging is passed over too.
    if (::access((folder + name + ".zip").c_str(), F_OK) == 0) {
      const std::vector<std::string> entries = ArchiveEntries(folder + name + ".zip");
      const std::set<std::string> taken(entries.begin(), entries.end());
      const std::string stem = name.substr(0, name.size() - 4);
      for (int n = 1;; ++n) {
        entry = stem + "." + std::to_string(n) + ".txt";
        if (!taken.count(entry) && ::access((staging + entry).c_str(), F_OK) != 0) break;
      }
    } else if (::access((staging + entry).c_str(), F_OK) == 0) {
      continue;  // its staged text could not be packed above: try next pass
    }
    if (!fTakeAway(folder + name, staging + entry)) {
      if (fSink.error)
        fSink.error("Can't pack log: " + folder + name + ", " + std::strerror(errno));
      continue;
    }
    PackStaged(folder, entry, name);
  }
  ::rmdir(staging.c_str());  // only when empty: a staged text waits for the next pass
  Delete(folder, expired);
}

void TLogPacker::PackStaged(const std::string& folder, const std::string& entry,
                            const std::string& log) {
  const std::string staging = folder + kStaging;
  const std::string archive = folder + log + ".zip";
  const std::string tmp = archive + ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  // The archive is copied so the original stays untouched until the tested copy replaces it. A
  // failed copy sets ec, which leads to the failure path.
  if (fs::exists(archive, ec)) fs::copy_file(archive, tmp, ec);
  // Archives are as private as the logs they hold (session lines carry addresses).
  if (!ec && AddToArchive(staging, tmp, entry) && ::chmod(tmp.c_str(), 0640) == 0 &&
      SyncFile(tmp) && ::rename(tmp.c_str(), archive.c_str()) == 0) {
    SyncFolder(folder);
    ::unlink((staging + entry).c_str());
    if (fSink.write) fSink.write("Packed log: " + log);
    return;
  }
  fs::remove(tmp, ec);
  if (fStop && fStop()) return;  // the staged text is packed by the next pass
  // Back where it was, unless late lines started that day's text again.
  if (entry == log && ::link((staging + entry).c_str(), (folder + log).c_str()) == 0) {
    ::unlink((staging + entry).c_str());
  }
  // Numbered entries stay staged for the next pass, and so does a text whose name the log folder
  // has taken again.
  if (fSink.error) fSink.error("Can't pack log: " + folder + log);
}

bool TLogPacker::AddToArchive(const std::string& staging, const std::string& tmp,
                              const std::string& entry) {
  // 7zz runs in the staging folder so the entry is stored under its bare name. "a" adds it at
  // compression level 2 and answers yes to prompts, then "t" tests the whole archive.
  if (Run({fProgram, "a", "-tzip", "-y", "-mx=2", tmp, entry}, staging) != 0) return false;
  return Run({fProgram, "t", tmp}, staging) == 0;
}

std::vector<std::string> TLogPacker::ArchiveEntries(const std::string& archive) {
  std::vector<std::string> entries;
  // The listing goes to an unnamed temporary file, which is unlinked at once and read back through
  // its descriptor.
  char name[] = "/tmp/cv-list-XXXXXX";
  TUniqueFd out(::mkstemp(name));
  if (!out.Valid()) return entries;
  ::unlink(name);
  // The technical listing ("-slt") without headers ("-ba") has one "Path = " line per entry. A
  // failed listing yields no names.
  if (Run({fProgram, "l", "-slt", "-ba", archive}, "/", out.Get()) != 0) return entries;
  std::string text;
  char buf[4096];
  ::lseek(out.Get(), 0, SEEK_SET);
  for (ssize_t n; (n = ::read(out.Get(), buf, sizeof buf)) > 0 && text.size() < (1u << 20);) {
    text.append(buf, static_cast<size_t>(n));
  }
  size_t pos = 0;
  while ((pos = text.find("Path = ", pos)) != std::string::npos) {
    pos += 7;
    const size_t end = text.find('\n', pos);
    entries.push_back(text.substr(pos, end == std::string::npos ? end : end - pos));
  }
  return entries;
}

int TLogPacker::Run(const std::vector<std::string>& args, const std::string& workDir, int outFd) {
  TUniqueFd devNull;
  if (outFd < 0) {
    devNull.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    outFd = devNull.Get();
  }
  TSpawnOptions options;
  options.stdoutFd = outFd;
  options.workDir = workDir;
  // A process group of its own lets a stop kill 7zz together with anything it started.
  options.ownProcessGroup = true;
  options.dieWithParent = true;
  options.niceness = kLowestPriority;
  TProcessInfo info;
  if (!SpawnProcess(args, options, info)) {
    if (fSink.error) fSink.error(std::string("Can't run 7zz: ") + std::strerror(info.error));
    return -1;
  }
  for (;;) {
    // A status of -1 is taken as still running, so stop is checked between waits. An exit by a
    // signal counts as failure.
    const int status = WaitChild(info.pid, 100);
    if (status != -1) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (fStop && fStop()) {
      ::kill(-info.pid, SIGKILL);
      WaitChild(info.pid, -1);
      return -1;
    }
  }
}
