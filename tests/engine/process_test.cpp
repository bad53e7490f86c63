/*
 * Checks the process helpers: splitting a command line into arguments, starting a restricted
 * child, and waiting with a timeout. The restricted child is checked from inside, through a shell
 * that writes its uid, process group and blocked-signal mask to a file.
 */
#include "common/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "service/engine/signals.h"
#include "tests/support/test_support.h"

namespace {

// Quotes group blanks into one argument, a pair of quotes gives an empty argument, and an empty
// line gives no arguments.
TEST(ProcessTest, CommandLinesSplitAtBlanksOutsideQuotes) {
  const struct {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"psql -U postgres", {"psql", "-U", "postgres"}},
      {R"(psql -f "/a b/dump.sql")", {"psql", "-f", "/a b/dump.sql"}},
      {"  a\t b  ", {"a", "b"}},
      {R"(a "" b)", {"a", "", "b"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(ProcessTest, RestrictedChildDropsRightsAndSignalMaskInItsOwnGroup) {
  // The service blocks its signals; a child must start with none blocked.
  BlockServiceSignals();
  TTempDir dir;
  ::chmod(dir.Path().c_str(), 0777);
  const std::string out = dir / "report";
  TProcessInfo info;
  ASSERT_TRUE(CreateRestrictedProcess("/bin/sh -c \"id -u > " + out + "; ps -o pgid= -p $$ >> " +
                                          out + "; grep SigBlk /proc/self/status >> " + out + "\"",
                                      info));
  const int status = WaitChild(info.pid, 10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  std::istringstream report(ReadText(out));
  long uid = -1, pgid = -1;
  std::string sigblkLabel, sigblk;
  // The report holds the uid, the process group id, then "SigBlk:" and the mask in hex.
  report >> uid >> pgid >> sigblkLabel >> sigblk;
  // Rights are only dropped when the test runs as root, so the uid is checked only then.
  if (::geteuid() == 0) {
    EXPECT_NE(uid, 0) << "root is dropped for the child";
  }
  EXPECT_EQ(pgid, info.pid) << "the child leads its own process group";
  // An all-zero mask means no signal is blocked, despite the blocking done before the spawn.
  EXPECT_EQ(sigblk, "0000000000000000");
}

TEST(ProcessTest, MissingProgramIsReportedAsFailure) {
  TCapturedLog log;
  TProcessInfo info;
  // A program that does not exist makes the call fail, leaves the pid at -1 and logs an error
  // naming the program.
  EXPECT_FALSE(CreateRestrictedProcess("/nonexistent/program --flag", info));
  EXPECT_EQ(info.pid, -1);
  EXPECT_TRUE(log.Contains(TLogKind::Error, "/nonexistent/program"));
}

TEST(ProcessTest, WaitChildTimesOutOnARunningChild) {
  TProcessInfo info;
  ASSERT_TRUE(SpawnProcess({"/bin/sleep", "5"}, {}, info));
  EXPECT_TRUE(IsProcessAlive(info.pid));
  // A 50 ms wait on a 5 s sleep times out and returns -1. After SIGKILL the wait reaps the child
  // and returns its status.
  EXPECT_EQ(WaitChild(info.pid, 50), -1);
  ::kill(info.pid, SIGKILL);
  EXPECT_GE(WaitChild(info.pid, 5000), 0);
  EXPECT_FALSE(IsProcessAlive(info.pid));
}

}  // namespace
