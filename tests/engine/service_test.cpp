// The service program as an administrator runs it: started in the
// foreground, stopped by signal or by its own switches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/unique_fd.h"
#include "common/process.h"
#include "common/service_control.h"
#include "tests/engine/engine_fixture.h"

namespace {

using namespace std::chrono_literals;

// Each test gets its own installation, and CORVANE_HOME points the service binary at it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CORVANE_HOME", install.home.c_str(), 1); }
  void TearDown() override {
    // Whatever the pid file names, the foreground child and any bystanders are killed. The
    // children started here are also waited on, so none is left behind.
    if (IsProcessAlive(RunningPid())) ::kill(RunningPid(), SIGKILL);
    if (fForeground > 0 && IsProcessAlive(fForeground)) ::kill(fForeground, SIGKILL);
    if (fForeground > 0) WaitChild(fForeground, 5000);
    for (const pid_t pid : fBystanders) {
      ::kill(pid, SIGKILL);
      WaitChild(pid, 5000);
    }
    ::unsetenv("CORVANE_HOME");
  }

  // Runs the program in the foreground, as `make run` does.
  pid_t StartForeground() {
    TProcessInfo info;
    TSpawnOptions options;
    // Empty options leave the child's output where the test's goes.
    EXPECT_TRUE(SpawnProcess({CORVANE_SERVICE_BINARY}, options, info));
    fForeground = info.pid;
    // Startup counts as complete only once the pid file names this very child.
    EXPECT_TRUE(WaitUntil([&] { return RunningPid() == info.pid; })) << "no pid file";
    return info.pid;
  }

  // The raw wait status is returned, so 0 means a normal exit with code 0; -1 means the spawn
  // failed or the wait timed out.
  int RunSwitch(const std::vector<std::string>& args) {
    std::vector<std::string> argv{CORVANE_SERVICE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    TProcessInfo info;
    if (!SpawnProcess(argv, {}, info)) return -1;
    return WaitChild(info.pid, 90000);
  }

  pid_t RunningPid() const {
    std::ifstream in(install.home + "cv4srv.pid");
    // An absent or unreadable pid file gives -1.
    long pid = -1;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  std::string SysLog() const {
    const std::string file = install.LogFile("SRV");
    // Before the service has written any log, the text is empty rather than a failed read.
    return file.empty() ? std::string() : ReadText(file);
  }

  // Runs the program to its end (at most 90 s); its exit status and what it
  // wrote to standard output and error.
  struct TRun {
    int status = -1;
    std::string output;
  };
  TRun RunToEnd(const std::vector<std::string>& args) {
    const std::string out = install.root / "run.out";
    TUniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<std::string> argv{CORVANE_SERVICE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    TSpawnOptions options;
    // The child's standard output goes to run.out, which is read back after the child ends.
    options.stdoutFd = file.Get();
    TProcessInfo info;
    TRun run;
    if (!SpawnProcess(argv, options, info)) return run;
    run.status = WaitChild(info.pid, 90000);
    // On a timeout the child is killed and reaped, and its status stays negative.
    if (run.status < 0) {
      ::kill(info.pid, SIGKILL);
      WaitChild(info.pid, 5000);
    }
    run.output = ReadText(out);
    return run;
  }

  // A process that is not the gateway, for pid files that name it.
  pid_t StartBystander() {
    TProcessInfo info;
    // A sleep of 60 s outlives every test; TearDown kills it.
    EXPECT_TRUE(SpawnProcess({"/bin/sleep", "60"}, {}, info));
    fBystanders.push_back(info.pid);
    return info.pid;
  }

  TInstallation install;
  pid_t fForeground = -1;
  std::vector<pid_t> fBystanders;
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
  // A clean stop removes the pid file.
  EXPECT_FALSE(std::filesystem::exists(install.home + "cv4srv.pid")) << "pid file removed";
}

TEST_F(ServiceTest, SignalsOtherThanStopLeaveTheServiceRunning) {
  const pid_t pid = StartForeground();
  // Hangups, user signals and broken pipes must not stop the service; SIGINT then does.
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
    // The switch exits with 0 even when the name leaves the gateway running.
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
  const std::string program(CORVANE_SERVICE_BINARY);
  // The second argument is the binary's folder, kept up to and including its last slash.
  const TServiceControl control(install.home, program.substr(0, program.rfind('/') + 1));
  EXPECT_EQ(control.State("CV4SRV"), TServiceControl::TState::Stopped);
  // Folders that do not exist give Unknown rather than Stopped.
  EXPECT_EQ(TServiceControl(install.home + "missing/", "/nowhere/").State("CV4SRV"),
            TServiceControl::TState::Unknown);
  ASSERT_EQ(RunSwitch({"/start"}), 0);
  EXPECT_EQ(control.State("CV4SRV"), TServiceControl::TState::Running);
  const pid_t first = RunningPid();
  // The start switch returns only once the detached service runs.
  ASSERT_TRUE(IsProcessAlive(first)) << "running when the switch returns";
  ASSERT_EQ(RunSwitch({"/restart"}), 0);
  const pid_t second = RunningPid();
  // Restart leaves a new process, and the old one is gone.
  EXPECT_NE(second, first);
  EXPECT_FALSE(IsProcessAlive(first));
  EXPECT_TRUE(IsProcessAlive(second));
  ASSERT_EQ(RunSwitch({"/stop"}), 0);
  EXPECT_FALSE(IsProcessAlive(second));
  EXPECT_EQ(control.State("CV4SRV"), TServiceControl::TState::Stopped);
}

TEST_F(ServiceTest, ASecondServiceForTheSameFolderRefusesToStart) {
  const pid_t first = StartForeground();
  const TRun second = RunToEnd({});
  ASSERT_TRUE(WIFEXITED(second.status)) << second.status;
  EXPECT_EQ(WEXITSTATUS(second.status), 1);
  // The refusal names the home folder and exits with 1.
  EXPECT_NE(second.output.find("another Corvane service runs for " + install.home),
            std::string::npos)
      << second.output;
  // The first one runs on, its pid file untouched.
  EXPECT_TRUE(IsProcessAlive(first));
  // The first service's pid file still names it.
  EXPECT_EQ(RunningPid(), first);
  ::kill(first, SIGTERM);
  EXPECT_TRUE(WIFEXITED(WaitChild(first, 20000)));
}

TEST_F(ServiceTest, StopSignalsOnlyALockedGatewayProcess) {
  // A pid file left by a killed service whose number now belongs to another
  // program, and one whose lock someone holds but that names another
  // program: "/stop" must signal neither.
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "stale");
    const pid_t bystander = StartBystander();
    const std::string path = install.home + "cv4srv.pid";
    // The pid file names a sleeping process that is not the gateway.
    WriteText(path, std::to_string(bystander) + "\n");
    // The file is opened in both rounds, but locked only in the second.
    TUniqueFd holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (locked) {
      ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
    }
    EXPECT_EQ(RunSwitch({"/stop", "CV4SRV"}), 0);
    EXPECT_TRUE(IsProcessAlive(bystander));
  }
  // A service killed outright leaves its file; the next start takes it over.
  const pid_t killed = StartForeground();
  ::kill(killed, SIGKILL);
  WaitChild(killed, 5000);
  // The child is already reaped, so TearDown must not kill or wait on its number again.
  fForeground = -1;
  // SIGKILL gives no chance to remove the pid file, yet the next start must succeed despite it.
  ASSERT_TRUE(std::filesystem::exists(install.home + "cv4srv.pid"));
  const pid_t next = StartForeground();
  EXPECT_EQ(RunSwitch({"/stop"}), 0);
  EXPECT_TRUE(WIFEXITED(WaitChild(next, 20000)));
}

TEST_F(ServiceTest, AnUnreadableConfigurationStopsTheStart) {
  const std::string file = install.home + "cv_config.xml";
  const std::string factory = ReadText(file);
  std::string withoutProxy = factory;
  const size_t proxyAt = withoutProxy.find("<proxy");
  const size_t proxyEnd = withoutProxy.find("</proxy>");
  ASSERT_NE(proxyAt, std::string::npos);
  ASSERT_NE(proxyEnd, std::string::npos);
  // The erase runs through the end of "</proxy>", whose 8 characters are counted in.
  withoutProxy.erase(proxyAt, proxyEnd + 8 - proxyAt);
  const struct {
    const char* what;
    std::string text;
    const char* message;  // the store's own words
  } cases[] = {
      {"malformed", "this is not XML", "Can't load XML file: "},
      {"truncated", factory.substr(0, factory.size() / 2), "Can't load XML file: "},
      {"required element missing", withoutProxy, "Can't find 'proxy' node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(file, c.text);
    const TRun run = RunToEnd({});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_NE(
        run.output.find("the configuration cannot be read, not started: " + std::string(c.message)),
        std::string::npos)
        << run.output;
    // The line announcing a successful start must not appear.
    EXPECT_EQ(run.output.find("started: configuration in"), std::string::npos) << run.output;
    const std::string log = SysLog();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("Corvane engine started"), std::string::npos) << log;
    // A refused start leaves no pid file.
    EXPECT_FALSE(std::filesystem::exists(install.home + "cv4srv.pid"));
  }
}

TEST_F(ServiceTest, FilesLeftByAKilledServiceAreRemovedAtTheNextStart) {
  const pid_t killed = StartForeground();
  ::kill(killed, SIGKILL);
  WaitChild(killed, 5000);
  fForeground = -1;
  // The service's own folder inside the configured temporary folder.
  std::string work;
  for (const auto& entry : std::filesystem::directory_iterator(install.home + "tmp")) {
    // The service's own work folder is the entry in tmp whose name starts with "cvsrv4-".
    if (entry.path().filename().string().rfind("cvsrv4-", 0) == 0) work = entry.path().string();
  }
  ASSERT_FALSE(work.empty());
  // A loose file and a subfolder with a file inside both must be cleared by the next start.
  WriteText(work + "/2612131615280000.0101.tmp", "a spilled body");
  std::filesystem::create_directories(work + "/leftover");
  WriteText(work + "/leftover/$part.pdf", "an extracted attachment");
  // Beside it, files of whoever else uses the configured folder stay.
  WriteText(install.home + "tmp/someone-elses.tmp", "kept");
  const pid_t next = StartForeground();
  EXPECT_TRUE(std::filesystem::is_directory(work));
  // The folder itself is kept but emptied, while the other file in tmp stays.
  EXPECT_TRUE(std::filesystem::is_empty(work));
  EXPECT_TRUE(std::filesystem::exists(install.home + "tmp/someone-elses.tmp"));
  ::kill(next, SIGTERM);
  EXPECT_TRUE(WIFEXITED(WaitChild(next, 20000)));
}

TEST_F(ServiceTest, HelpAndUnknownOptionsPrintTheSwitchesInsteadOfStarting) {
  const struct {
    const char* arg;
    int status;
  } cases[] = {{"--help", 0}, {"-h", 0}, {"--version", 2}, {"-x", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const TRun run = RunToEnd({c.arg});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), c.status);
    EXPECT_NE(run.output.find("/start [NAME]"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("/uninstallclamav"), std::string::npos) << run.output;
    // No logs folder was made, which shows the service never started.
    EXPECT_FALSE(std::filesystem::exists(install.home + "logs")) << "the service did not start";
  }
}

}  // namespace
