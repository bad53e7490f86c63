// Private copies of the real scanners for tests, and the doubles of the
// scanners Debian does not ship. Everything listens on 127.0.0.1 on a free
// port, in a temporary folder of its own, and is stopped (its whole process
// group) when the object goes.
//  * TClamd: clamd with a one-line signature database that knows the EICAR
//    test string as "Eicar-Test.UNOFFICIAL" (starts in about a second).
//  * TSpamd: spamd offline on a few of the rule files SpamAssassin ships
//    (GTUBE among them: it scores 1000).
//  * TPythonDouble: one of the line servers in tests/support/doubles.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/net/socket.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/test_support.h"

namespace scantest {

using namespace std::chrono_literals;

inline constexpr const char* kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline constexpr const char* kGtube =
    "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

inline std::string Hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Starts `argv` in a process group of its own with output to `log`.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

inline void StopGroup(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid, SIGKILL);  // children left behind
  pid = -1;
}

// True once a connection to the port is accepted and, with `probe`, the
// reply to it starts with `expect`.
inline bool Answers(int port, const std::string& probe = {}, const std::string& expect = {}) {
  TTcpSocket sock;
  if (!sock.Connect("127.0.0.1", static_cast<uint16_t>(port), 200)) return false;
  if (probe.empty()) return true;
  if (!sock.SendString(probe)) return false;
  return sock.RecvLine(500).starts_with(expect);
}

class TClamd {
 public:
  TClamd() {
    WriteText(fDir / "test.ndb", "Eicar-Test:0:*:" + Hex(kEicar) + "\n");
    for (int attempt = 0; attempt < 3 && fPort == 0; ++attempt) Start();
  }
  ~TClamd() { Stop(); }
  TClamd(const TClamd&) = delete;
  TClamd& operator=(const TClamd&) = delete;

  int Port() const { return fPort; }
  std::string ConfigFile() const { return fDir / "clamd.conf"; }
  void Stop() { StopGroup(fPid); }

 private:
  void Start() {
    const int port = dnstest::FreePort();
    WriteText(fDir / "clamd.conf", "DatabaseDirectory " + fDir.Path() + "\nTCPSocket " +
                                       std::to_string(port) + "\nTCPAddr 127.0.0.1\n" +
                                       "Foreground yes\nLogFile " + (fDir / "clamd.log") +
                                       "\nPidFile " + (fDir / "clamd.pid") + "\n");
    fPid = Spawn({"/usr/sbin/clamd", "-c", fDir / "clamd.conf"}, fDir / "out.log");
    if (fPid <= 0) return;
    if (WaitUntil([&] { return Answers(port, "nPING\n", "PONG"); }, 60s, 50ms)) {
      fPort = port;
    } else {
      Stop();
    }
  }

  TTempDir fDir;
  pid_t fPid = -1;
  int fPort = 0;
};

class TSpamd {
 public:
  TSpamd() {
    std::filesystem::create_directories(fDir / "rules");
    std::filesystem::create_directories(fDir / "site");
    for (const char* file :
         {"10_default_prefs.cf", "20_aux_tlds.cf", "20_body_tests.cf", "50_scores.cf"}) {
      std::filesystem::create_symlink(std::string("/usr/share/spamassassin/") + file,
                                      fDir / ("rules/" + std::string(file)));
    }
    WriteText(fDir / "site/init.pre", "loadplugin Mail::SpamAssassin::Plugin::Check\n");
    ::chmod(fDir.Path().c_str(), 0755);
    for (int attempt = 0; attempt < 2 && fPort == 0; ++attempt) Start();
  }
  ~TSpamd() { Stop(); }
  TSpamd(const TSpamd&) = delete;
  TSpamd& operator=(const TSpamd&) = delete;

  int Port() const { return fPort; }
  void Stop() { StopGroup(fPid); }

 private:
  void Start() {
    const int port = dnstest::FreePort();
    fPid = Spawn({"/usr/sbin/spamd", "-L", "--listen=127.0.0.1:" + std::to_string(port), "-u",
                  "nobody", "--helper-home-dir=" + (fDir / ""), "--configpath=" + (fDir / "rules"),
                  "--siteconfigpath=" + (fDir / "site"), "--pidfile=" + (fDir / "spamd.pid"),
                  "--syslog=" + (fDir / "spamd.log")},
                 fDir / "out.log");
    if (fPid <= 0) return;
    if (WaitUntil([&] { return Answers(port, "PING SPAMC/1.5\r\n\r\n", "SPAMD"); }, 90s, 100ms)) {
      fPort = port;
    } else {
      Stop();
    }
  }

  TTempDir fDir;
  pid_t fPid = -1;
  int fPort = 0;
};

// A double in tests/support/doubles: started with its mode and a file that
// records what it received; it prints its port on the first line.
class TPythonDouble {
 public:
  TPythonDouble(const std::string& script, const std::string& mode) {
    const std::string path =
        std::string(CORVANE_RESOURCES_DIR) + "/../tests/support/doubles/" + script;
    fPid = Spawn({"/usr/bin/python3", path, mode, fDir / "received.log"}, fDir / "out.log");
    WaitUntil([&] { return ReadText(fDir / "out.log").find('\n') != std::string::npos; }, 10s);
    fPort = std::atoi(ReadText(fDir / "out.log").c_str());
  }
  ~TPythonDouble() { StopGroup(fPid); }
  TPythonDouble(const TPythonDouble&) = delete;
  TPythonDouble& operator=(const TPythonDouble&) = delete;

  int Port() const { return fPort; }
  std::string Received() const { return ReadText(fDir / "received.log"); }

 private:
  TTempDir fDir;
  pid_t fPid = -1;
  int fPort = 0;
};

}  // namespace scantest
