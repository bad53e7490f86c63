// The service program as an administrator runs it: started in the
// foreground, stopped by signal or by its own switches.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "service/engine/process.h"
#include "tests/engine/engine_fixture.h"

namespace {

using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CORVANE_HOME", install.home.c_str(), 1); }
  void TearDown() override {
    if (IsProcessAlive(RunningPid())) ::kill(RunningPid(), SIGKILL);
    if (fForeground > 0 && IsProcessAlive(fForeground)) ::kill(fForeground, SIGKILL);
    if (fForeground > 0) WaitChild(fForeground, 5000);
    ::unsetenv("CORVANE_HOME");
  }

  // Runs the program in the foreground, as `make run` does.
  pid_t StartForeground() {
    TProcessInfo info;
    TSpawnOptions options;
    EXPECT_TRUE(SpawnProcess({CORVANE_SERVICE_BINARY}, options, info));
    fForeground = info.pid;
    EXPECT_TRUE(WaitUntil([&] { return RunningPid() == info.pid; })) << "no pid file";
    return info.pid;
  }

  int RunSwitch(const std::vector<std::string>& args) {
    std::vector<std::string> argv{CORVANE_SERVICE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    TProcessInfo info;
    if (!SpawnProcess(argv, {}, info)) return -1;
    return WaitChild(info.pid, 90000);
  }

  pid_t RunningPid() const {
    std::ifstream in(install.home + "cv4srv.pid");
    long pid = -1;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  std::string SysLog() const { return ReadText(install.LogFile("SRV")); }

  TInstallation install;
  pid_t fForeground = -1;
};

TEST_F(ServiceTest, RunsUntilSigtermThenStopsCleanly) {
  const pid_t pid = StartForeground();
  EXPECT_NE(SysLog().find("\tCorvane engine started\r\n"), std::string::npos);
  ::kill(pid, SIGTERM);
  const int status = WaitChild(pid, 20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = SysLog();
  EXPECT_LT(log.find("Corvane engine started"), log.find("\tCorvane engine stopped\r\n"));
  EXPECT_FALSE(std::filesystem::exists(install.home + "cv4srv.pid")) << "pid file removed";
}

TEST_F(ServiceTest, SignalsOtherThanStopLeaveTheServiceRunning) {
  const pid_t pid = StartForeground();
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) ::kill(pid, sig);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(IsProcessAlive(pid));
  ::kill(pid, SIGINT);
  EXPECT_TRUE(WIFEXITED(WaitChild(pid, 20000)));
}

TEST_F(ServiceTest, StopSwitchStopsTheGatewayUnlessAnotherServiceIsNamed) {
  const struct {
    std::vector<std::string> args;
    bool stops;
  } cases[] = {
      {{"/stop"}, true},
      {{"/stop", "a", "b"}, true},  // more than one further argument: as "/stop" alone
      {{"/stop", "CV4SRV"}, true},
      {{"/stop", "other"}, false},
  };
  for (const auto& c : cases) {
    const pid_t pid = StartForeground();
    EXPECT_EQ(RunSwitch(c.args), 0);
    if (c.stops) {
      EXPECT_TRUE(WIFEXITED(WaitChild(pid, 20000))) << c.args.size();
    } else {
      EXPECT_TRUE(IsProcessAlive(pid));
      ::kill(pid, SIGTERM);
      WaitChild(pid, 20000);
    }
  }
}

TEST_F(ServiceTest, StartAndRestartSwitchesRunTheServiceDetached) {
  ASSERT_EQ(RunSwitch({"/start"}), 0);
  const pid_t first = RunningPid();
  ASSERT_TRUE(IsProcessAlive(first)) << "running when the switch returns";
  ASSERT_EQ(RunSwitch({"/restart"}), 0);
  const pid_t second = RunningPid();
  EXPECT_NE(second, first);
  EXPECT_FALSE(IsProcessAlive(first));
  EXPECT_TRUE(IsProcessAlive(second));
  ASSERT_EQ(RunSwitch({"/stop"}), 0);
  EXPECT_FALSE(IsProcessAlive(second));
}

}  // namespace
