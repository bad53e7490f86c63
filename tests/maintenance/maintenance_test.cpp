// The hourly pass over a configuration folder laid out relative to today:
// which logs are packed, deleted or left, which dated folders go, that links
// are never followed, and that no log line is lost to packing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "service/logs/file_log.h"
#include "service/maintenance/dated_folders.h"
#include "service/maintenance/log_packer.h"
#include "tests/maintenance/maintenance_fixture.h"

namespace fs = std::filesystem;

namespace {

// Entries of a zip archive (name -> bytes) as Python's zipfile reads them;
// empty when the archive is not valid.
std::map<std::string, std::string> ZipEntries(const std::string& path) {
  const std::string cmd =
      "python3 -c 'import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for n in z.namelist(): print(n, z.read(n).hex())' '" +
      path + "' 2>/dev/null";
  std::map<std::string, std::string> entries;
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return entries;
  char line[1 << 16];
  while (std::fgets(line, sizeof line, out)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t space = text.find(' ');
    std::string bytes;
    const std::string hex = space == std::string::npos ? "" : text.substr(space + 1);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    entries[text.substr(0, space)] = bytes;
  }
  ::pclose(out);
  return entries;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Month(const std::string& date) {
  return date.substr(0, 7);
}
std::string Day(const std::string& date) {
  return date.substr(8, 2);
}

}  // namespace

// One pass over logs, archives and the failed queue laid out around today.
TEST(MaintenancePass, CleansAndPacksRelativeToToday) {
  TPassFixture f;
  const std::string logs = f.settings.logsPath;
  f.settings.queueLifetimeDays = 3;
  struct TCase {
    std::string file;
    enum { kPacked, kDeleted, kKept } outcome;
  };
  const std::vector<TCase> logCases = {
      {"SRV-" + f.Date(1) + ".txt", TCase::kPacked},
      {"proxy/" + f.Date(1) + ".txt", TCase::kPacked},
      {"MTA-" + f.Date(7) + ".txt", TCase::kPacked},   // on the lifetime's edge
      {"SRV-" + f.Date(8) + ".txt", TCase::kDeleted},  // past it: deleted unpacked
      {"SRV-" + f.Date(0) + ".txt", TCase::kKept},     // today's
      {"notes.txt", TCase::kKept},                     // no daily log
      {"SRV-" + f.Date(10) + ".txt.zip", TCase::kDeleted},
      {"proxy/" + f.Date(9) + ".txt.zip", TCase::kDeleted},
      {"SRV-" + f.Date(3) + ".txt.zip", TCase::kKept},
  };
  for (const TCase& c : logCases) WriteText(logs + c.file, "line of " + c.file + "\n");
  const std::string failed = f.settings.failedPath;
  WriteText(failed + Month(f.Date(4)) + "/" + Day(f.Date(4)) + "/10/a.eml", "x");
  WriteText(failed + Month(f.Date(3)) + "/" + Day(f.Date(3)) + "/10/b.eml", "x");
  fs::create_directories(failed + "2001-05/notes");  // a month without day folders
  fs::create_directories(failed + "2024-13/01");     // no date: skipped, not fatal

  f.RunPass();

  for (const TCase& c : logCases) {
    SCOPED_TRACE(c.file);
    const std::string path = logs + c.file;
    if (c.outcome == TCase::kPacked) {
      EXPECT_FALSE(Exists(path));
      const auto entries = ZipEntries(path + ".zip");
      const std::string name = fs::path(c.file).filename();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries.begin()->first, name);
      EXPECT_EQ(entries.begin()->second, "line of " + c.file + "\n");
      EXPECT_TRUE(f.Has("Packed log: " + name));
    } else {
      EXPECT_EQ(Exists(path), c.outcome == TCase::kKept);
      if (c.outcome == TCase::kDeleted) {
        EXPECT_TRUE(f.Has("Delete log: " + fs::path(c.file).filename().string()));
      }
    }
  }
  EXPECT_FALSE(Exists(failed + Month(f.Date(4)) + "/" + Day(f.Date(4))));
  EXPECT_TRUE(Exists(failed + Month(f.Date(3)) + "/" + Day(f.Date(3)) + "/10/b.eml"));
  EXPECT_FALSE(Exists(failed + "2001-05"));
  EXPECT_TRUE(Exists(failed + "2024-13/01"));
  EXPECT_TRUE(f.HasPrefix("!Warning: Skipped folder with an invalid date: "));
  for (const char* line :
       {"Maintenance started", "Cleaning database ...", "Cleaning queue ...", "Cleaning logs ...",
        "Checking for updates ...", "Maintenance completed"}) {
    EXPECT_TRUE(f.Has(line)) << line;
  }
  // Without a database the rows and the quarantine and history folders wait.
  EXPECT_FALSE(f.Has("Cleaning quarantine ..."));
  EXPECT_FALSE(Exists(logs + ".packing"));
  struct stat st {};
  ASSERT_EQ(::stat((logs + "SRV-" + f.Date(1) + ".txt.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(MaintenancePass, WritesNothingWhenLogMaintenanceIsOff) {
  TPassFixture f;
  f.settings.logMaintenance = false;
  WriteText(f.settings.logsPath + "SRV-" + f.Date(1) + ".txt", "a\n");
  WriteText(f.settings.logsPath + "SRV-" + f.Date(9) + ".txt", "b\n");
  f.RunPass();
  EXPECT_TRUE(f.Lines().empty());
  EXPECT_TRUE(Exists(f.settings.logsPath + "SRV-" + f.Date(1) + ".txt.zip"));
}

// Day folders 31 and 30 days old with a lifetime of 30; a month folder left
// empty by one pass goes in the next.
TEST(DatedFolders, LifetimeEdgeAndEmptyMonth) {
  TTempDir dir;
  const std::string root = dir / "quarantine/";
  const std::string old = TPassFixture::Date(31), kept = TPassFixture::Date(30);
  WriteText(root + Month(old) + "/" + Day(old) + "/08/m.eml", "x");
  WriteText(root + Month(kept) + "/" + Day(kept) + "/08/m.eml", "x");
  std::vector<std::string> errors;
  TDatedFolderCleaner cleaner(
      {nullptr, [&](const std::string& e) { errors.push_back(e); }, nullptr}, nullptr);
  const TDay cutoff = LocalDay(std::chrono::system_clock::now()) - std::chrono::days{30};
  cleaner.Clean(root, cutoff);
  EXPECT_FALSE(Exists(root + Month(old) + "/" + Day(old)));
  EXPECT_TRUE(Exists(root + Month(kept) + "/" + Day(kept) + "/08/m.eml"));
  if (Month(old) != Month(kept)) {
    EXPECT_TRUE(Exists(root + Month(old)));  // emptied now, removed next time
    cleaner.Clean(root, cutoff);
    EXPECT_FALSE(Exists(root + Month(old)));
  }
  EXPECT_TRUE(errors.empty());
}

// Links inside the cleaned folder are removed as links; what they point to
// stays whole.
TEST(DatedFolders, NeverFollowsLinks) {
  TTempDir dir;
  const std::string root = dir / "failed/";
  const std::string outside = dir / "outside/";
  WriteText(outside + "a/keep1", "1");
  WriteText(outside + "b/keep2", "2");
  WriteText(outside + "c/01/keep3", "3");
  WriteText(root + "2001-01/01/10/m.eml", "x");
  fs::create_directory_symlink(outside + "a", root + "2001-01/01/10/escape");  // link in a day
  fs::create_directory_symlink(outside + "b", root + "2001-01/02");            // day is a link
  fs::create_directory_symlink(outside + "c", root + "2001-02");               // month is a link
  std::vector<std::string> errors;
  TDatedFolderCleaner cleaner(
      {nullptr, [&](const std::string& e) { errors.push_back(e); }, nullptr}, nullptr);
  cleaner.Clean(root, LocalDay(std::chrono::system_clock::now()));
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(Exists(root + "2001-01/01"));
  EXPECT_FALSE(Exists(root + "2001-01/02"));
  EXPECT_FALSE(Exists(root + "2001-02"));
  const std::map<std::string, std::string> kept = {
      {"a/keep1", "1"}, {"b/keep2", "2"}, {"c/01/keep3", "3"}};
  for (const auto& [file, text] : kept) EXPECT_EQ(ReadText(outside + file), text) << file;
}

TEST(LogPacker, DateOfName) {
  struct TCase {
    const char* name;
    const char* ext;
    const char* date;  // nullptr: no date
  } cases[] = {
      {"2024-02-29.txt", ".txt", "2024-02-29"},
      {"SRV-2024-02-29.txt", ".txt", "2024-02-29"},
      {"SRV-2023-02-29.txt", ".txt", nullptr},
      {"SRV-2024-02-29.txt.zip", ".txt.zip", "2024-02-29"},
      {"SRV-2024-2-29.txt", ".txt", nullptr},
      {"notes.txt", ".txt", nullptr},
      {"A-B-2024-01-01.txt", ".txt", nullptr},
      {"x-2024-01-0a.txt", ".txt", nullptr},
  };
  for (const TCase& c : cases) {
    const auto got = TLogPacker::DateOfName(c.name, c.ext);
    ASSERT_EQ(got.has_value(), c.date != nullptr) << c.name;
    if (c.date) {
      EXPECT_EQ(*got, *ParseDay(c.date)) << c.name;
    }
  }
}

// A packer that fails, or writes an archive that does not test good, keeps
// the text and leaves no archive behind.
TEST(LogPacker, FailedPackKeepsTheText) {
  TPassFixture f;
  const std::string tool = f.dir / "fake7zz";
  WriteText(tool,
            "#!/bin/sh\n"
            "if [ \"$1\" = a ]; then echo junk > \"$5\"; [ -e fail ] && exit 2; exit 0; fi\n"
            "exec 7zz \"$@\"\n");
  ::chmod(tool.c_str(), 0755);
  f.packer = tool;
  const std::string log = f.settings.logsPath + "SRV-" + f.Date(1) + ".txt";
  WriteText(log, "precious\n");
  for (const bool exitFails : {false, true}) {
    SCOPED_TRACE(exitFails);
    if (exitFails) WriteText(f.settings.logsPath + ".packing/fail", "");
    f.RunPass();
    EXPECT_EQ(ReadText(log), "precious\n");
    EXPECT_FALSE(Exists(log + ".zip"));
    EXPECT_FALSE(Exists(log + ".zip.tmp"));
    EXPECT_TRUE(f.Has("!Error: Can't pack log: " + log));
  }
}

// Lines of a packed day that arrive late, including through a file handle
// the writer held while its file was packed, reach that day's archive.
TEST(LogPacker, LateLinesJoinTheArchive) {
  TPassFixture f;
  const auto yesterday = std::chrono::system_clock::now() - std::chrono::hours(24);
  TFileLog log("", f.settings.logsPath, "SRV", [yesterday] { return yesterday; });
  log.IsShort = true;
  log.Write("first");
  f.RunPass();  // the writer still had the file open
  log.Write("late one");
  log.Write("late two");
  f.RunPass();
  log.Write("later still");
  f.RunPass();
  const std::string name = "SRV-" + f.Date(1) + ".txt";
  const auto entries = ZipEntries(f.settings.logsPath + name + ".zip");
  ASSERT_EQ(entries.size(), 3u);
  std::string all;
  for (const auto& [entry, text] : entries) all += text;
  for (const char* line : {"first", "late one", "late two", "later still"}) {
    EXPECT_NE(all.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(entries.count(name));
  EXPECT_TRUE(entries.count("SRV-" + f.Date(1) + ".1.txt"));
  EXPECT_TRUE(entries.count("SRV-" + f.Date(1) + ".2.txt"));
  EXPECT_FALSE(Exists(f.settings.logsPath + name));
}
