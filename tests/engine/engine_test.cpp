/*
 * Drives TCVEngine through its life cycle against a temporary installation: LoadCfgs, Setup, Start
 * and Stop, in that order. The checks cover the SRV system log, the filter file rewrite, the
 * rebuild marker, and the import of a pending dump.sql through psql. The import uses the psql
 * found in CORVANE_PG_BINDIR. It is reported line by line in the log and deletes the dump only on
 * success. The global engine pointer and the stop flags are shared state that the engine sets and
 * clears.
 */
#include "service/engine/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/engine/engine_fixture.h"

namespace {

namespace fs = std::filesystem;

class EngineTest : public ::testing::Test {
 protected:
  // Each test that sets the psql folder must not leak it into the next, so it is cleared on both
  // sides.
  void SetUp() override { ::unsetenv("CORVANE_PG_BINDIR"); }
  void TearDown() override { ::unsetenv("CORVANE_PG_BINDIR"); }

  // The system log is the first file in the logs folder whose name starts with "SRV-".
  std::string SysLogText() const { return ReadText(install.LogFile("SRV")); }

  TInstallation install;
};

// Positions of `needles` in `text`, in order; fails when one is missing or
// out of order.
void ExpectInOrder(const std::string& text, std::initializer_list<std::string> needles) {
  // Searching on from the end of the last match enforces the order. A failed ASSERT returns only
  // from this helper, not from the test.
  size_t from = 0;
  for (const std::string& needle : needles) {
    const size_t at = text.find(needle, from);
    ASSERT_NE(at, std::string::npos) << "'" << needle << "' missing or out of order in:\n" << text;
    from = at + needle.size();
  }
}

TEST_F(EngineTest, StartsAndStopsInOrderAndLogsIt) {
  {
    TCVEngine engine(install.Location());
    // The engine registers itself globally on construction and unregisters on destruction, which
    // is checked after the block ends.
    EXPECT_EQ(CVEngine(), &engine);
    engine.LoadCfgs();
    engine.Setup();
    engine.Start();
    EXPECT_FALSE(ServiceStopping);
    EXPECT_FALSE(StopEvent.IsSet());
    ASSERT_NE(engine.Pool, nullptr);
    // The factory configuration yields a pool of 10 threads, and Stop releases the pool.
    EXPECT_EQ(engine.Pool->ThreadCount(), 10u);
    engine.Stop();
    EXPECT_TRUE(ServiceStopping);
    EXPECT_TRUE(StopEvent.IsSet());
    EXPECT_EQ(engine.Pool, nullptr);
  }
  EXPECT_EQ(CVEngine(), nullptr);
  // Each log entry has a tab before the message and ends with CRLF.
  ExpectInOrder(SysLogText(), {"\tCorvane engine started\r\n", "\tCorvane engine stopped\r\n"});
}

TEST_F(EngineTest, ConfigurationErrorsReachTheSystemLog) {
  // With no configuration file, LoadCfgs must still report the error through the system log,
  // naming the full path.
  fs::remove(install.home + "cv_config.xml");
  {
    TCVEngine engine(install.Location());
    engine.LoadCfgs();
  }
  EXPECT_NE(SysLogText().find("\t!Error: Can't open '" + install.home + "cv_config.xml'"),
            std::string::npos)
      << SysLogText();
}

TEST_F(EngineTest, OldAntivirusFilterReferenceIsRewrittenOnce) {
  const std::string filters = install.home + "data/filters.xml";
  // Only the antivirus entry (cid "avirus") has its old fid clamav095 renamed to clamav; the same
  // fid under another cid stays.
  WriteText(
      filters,
      R"(<filters><f cid="avirus" fid="clamav095"/><f cid="other" fid="clamav095"/></filters>)");
  {
    TCVEngine engine(install.Location());
    engine.LoadCfgs();
    EXPECT_TRUE(engine.Config->Filters->LocateFilter("avirus", "clamav"));
    EXPECT_TRUE(engine.Config->Filters->LocateFilter("other", "clamav095")) << "only antivirus";
  }
  EXPECT_NE(ReadText(filters).find(R"(cid="avirus" fid="clamav")"), std::string::npos);
  // The second load finds nothing to rename, so the file's stamp must not change.
  const TFileStamp saved = ReadFileStamp(filters);
  {
    TCVEngine engine(install.Location());
    engine.LoadCfgs();
  }
  EXPECT_EQ(ReadFileStamp(filters), saved) << "nothing left to rewrite: not saved again";
}

TEST_F(EngineTest, SetupConsumesTheRebuildMarkerAndFindsTheDkimFilter) {
  // DKIM counts only when an "aspam" entry with fid dkim is active. An inactive entry, another cid
  // or no entries gives false.
  const struct {
    const char* filters;
    bool dkim;
  } cases[] = {
      {R"(<filters><f cid="aspam" fid="dkim" active="1"/></filters>)", true},
      {R"(<filters><f cid="aspam" fid="dkim" active="0"/></filters>)", false},
      {R"(<filters><f cid="spam" fid="dkim" active="1"/></filters>)", false},
      {R"(<filters/>)", false},
  };
  for (const auto& c : cases) {
    WriteText(install.home + "data/filters.xml", c.filters);
    // An empty rebuild.txt asks Setup to rebuild the filters; Setup deletes it each time.
    WriteText(install.home + "rebuild.txt", "");
    TCVEngine engine(install.Location());
    engine.LoadCfgs();
    engine.Setup();
    EXPECT_EQ(engine.Config->HasDKIMFilter, c.dkim) << c.filters;
    EXPECT_FALSE(fs::exists(install.home + "rebuild.txt"));
  }
  EXPECT_NE(SysLogText().find("\tRebuilding filters ...\r\n"), std::string::npos);
}

TEST_F(EngineTest, PendingDumpIsImportedWithItsOutputLoggedThenDeleted) {
  // A stand-in psql that prints what it was asked and two lines of output.
  const std::string pgbin = install.root / "pgbin/";
  // A script named psql echoes its arguments and writes one line to stdout and one to stderr, so
  // both streams can be seen in the log.
  WriteText(pgbin + "psql",
            "#!/bin/sh\necho \"psql $*\"\necho 'CREATE TABLE'\necho 'INSERT 0 1' >&2\n");
  ::chmod((pgbin + "psql").c_str(), 0755);
  ::chmod(pgbin.c_str(), 0755);
  ::setenv("CORVANE_PG_BINDIR", pgbin.c_str(), 1);
  install.UseManagedDatabase();  // a pending dump is only imported into the managed server
  WriteText(install.bin + "dump.sql", "-- dump\n");

  {
    TCVEngine engine(install.Location());
    // HasDump is already known at construction, before any configuration is loaded, and stays true
    // after LoadCfgs.
    ASSERT_TRUE(engine.Config->HasDump);
    engine.LoadCfgs();  // the factory file starts the managed database
    ASSERT_TRUE(engine.Config->HasDump);
    engine.Setup();
    engine.Start();
    engine.Stop();  // waits for the start-up thread, and so for the import
  }
  // psql connects through the socket folder home + "pgsql" on port 5432 and reads the dump from
  // standard input with ON_ERROR_STOP.
  ExpectInOrder(SysLogText(), {"Corvane engine started", "Importing DB data ...",
                               "\tpsql -h " + install.home +
                                   "pgsql -p 5432 -U postgres -v ON_ERROR_STOP=1 -f -\r\n",
                               "\tCREATE TABLE\r\n"});
  // The stderr line is logged too, though its place relative to stdout lines is not fixed.
  EXPECT_NE(SysLogText().find("\tINSERT 0 1\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(install.bin + "dump.sql"));
}

TEST_F(EngineTest, DumpStaysWhenTheImportCannotRun) {
  ::setenv("CORVANE_PG_BINDIR", (install.root / "missing/").c_str(), 1);
  WriteText(install.bin + "dump.sql", "-- dump\n");
  {
    TCVEngine engine(install.Location());
    engine.LoadCfgs();
    // With no psql at the configured folder, the import cannot run and the dump must survive.
    engine.ImportDump();
  }
  EXPECT_TRUE(fs::exists(install.bin + "dump.sql"));
}

TEST_F(EngineTest, ADumpThatFailsToImportStays) {
  // A stand-in psql that stops at an error, as ON_ERROR_STOP makes it.
  const std::string pgbin = install.root / "pgbin/";
  // The script exits with status 3 after an error line; a nonzero exit keeps the dump and logs a
  // failure after psql's output.
  WriteText(pgbin + "psql", "#!/bin/sh\necho 'ERROR:  syntax error' >&2\nexit 3\n");
  ::chmod((pgbin + "psql").c_str(), 0755);
  ::chmod(pgbin.c_str(), 0755);
  ::setenv("CORVANE_PG_BINDIR", pgbin.c_str(), 1);
  install.UseManagedDatabase();
  WriteText(install.bin + "dump.sql", "-- dump\n");
  {
    TCVEngine engine(install.Location());
    engine.LoadCfgs();
    engine.Start();
    engine.Stop();
  }
  EXPECT_TRUE(fs::exists(install.bin + "dump.sql"));
  ExpectInOrder(SysLogText(), {"\tERROR:  syntax error\r\n",
                               "\t!Error: Importing '" + install.bin + "dump.sql' failed\r\n"});
}

TEST_F(EngineTest, MovedLogsFolderTakesTheNextLines) {
  TCVEngine engine(install.Location());
  engine.SysLog->Write("before");
  engine.Config->LogsPath = install.root / "newlogs/";
  // ResetLogs reopens the logs at Config->LogsPath, so lines written after it go to the new
  // folder.
  engine.ResetLogs();
  engine.SysLog->Write("after");
  EXPECT_EQ(engine.SysLog->BasePath(), install.root / "newlogs/");
  bool found = false;
  for (const auto& entry : fs::directory_iterator(install.root / "newlogs")) {
    found = found || ReadText(entry.path().string()).find("\tafter\r\n") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(EngineTest, SpamPercentFollowsTheCounters) {
  TCVEngine engine(install.Location());
  engine.SessionsTotal = 3;
  engine.CountSpamSession();
  // Spam sessions over SessionsTotal, rounded to the nearest whole percent: 1 of 3 is 33.3, so 33;
  // 2 of 3 is 66.7, so 67.
  EXPECT_EQ(engine.SpamPercent, 33);
  engine.CountSpamSession();
  EXPECT_EQ(engine.SpamPercent, 67);
}

}  // namespace
