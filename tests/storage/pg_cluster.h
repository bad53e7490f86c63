// A private PostgreSQL server for tests: a data folder copied from a cluster
// made once with initdb (kept in the temporary folder for later runs), owned
// by the account the gateway's children run under, listening on a unix
// socket in its own folder and, when asked, on 127.0.0.1 at a free port.
// Stopped with SIGINT (fast shutdown) at the end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "common/log_sink.h"
#include "service/engine/engine.h"
#include "common/process.h"
#include "service/storage/db_engine.h"
#include "service/storage/pg_database.h"
#include "tests/support/test_support.h"

class TTestCluster {
  TTempDir fRoot;  // first: the other members live inside it

 public:
  explicit TTestCluster(bool tcp = false) : dir(fRoot / "data"), fTcp(tcp) {
    namespace fs = std::filesystem;
    fs::permissions(fRoot.Path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string source = Template();
    TProcessInfo info;
    if (!SpawnProcess({"/bin/cp", "-a", source, dir}, {}, info) ||
        WaitChild(info.pid, 60000) != 0) {
      throw std::runtime_error("can't copy the test cluster");
    }
    port = fTcp ? FreePort() : 5432;
    Start();
  }
  ~TTestCluster() { Stop(); }
  TTestCluster(const TTestCluster&) = delete;
  TTestCluster& operator=(const TTestCluster&) = delete;

  void Start() {
    std::vector<std::string> args = {
        TCVEngine::PgBinPath() + "postgres", "-D", dir, "-p", std::to_string(port), "-k", dir};
    if (fTcp) args.insert(args.end(), {"-c", "listen_addresses=127.0.0.1"});
    TSpawnOptions options;
    options.dropPrivileges = true;
    options.ownProcessGroup = true;
    options.dieWithParent = true;
    options.stdoutFd = ::open((fRoot / "pgsql.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640);
    TProcessInfo info;
    const bool started = SpawnProcess(args, options, info);
    ::close(options.stdoutFd);
    if (!started) throw std::runtime_error("can't start postgres");
    fPid = info.pid;
    const bool up = WaitUntil(
        [&] {
          TPGConnection probe(Settings(), false);
          return probe.Connect() || !IsProcessAlive(fPid);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    if (!up || !IsProcessAlive(fPid))
      throw std::runtime_error("postgres does not answer: " + ReadText(fRoot / "pgsql.log"));
  }

  // Fast shutdown, reaped.
  void Stop() { Signal(SIGINT); }
  // The server dies without a word.
  void Kill() { Signal(SIGKILL); }
  void Restart() {
    Stop();
    Start();
  }

  // Connection settings through the socket folder (or TCP with a password).
  TPGSettings Settings(const std::string& dbName = "corvane") const {
    TPGSettings s;
    s.host = dir;
    s.port = port;
    s.dbName = dbName;
    s.timeoutSec = 2;
    return s;
  }

  std::string dir;
  int port = 5432;

 private:
  bool fTcp;
  pid_t fPid = -1;

  void Signal(int sig) {
    if (fPid <= 0) return;
    ::kill(fPid, sig);
    WaitChild(fPid, 60000);
    fPid = -1;
  }

 public:
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  // A cluster made once by initdb and copied for every test: initdb takes
  // seconds, a copy a fraction of one. The folder, without the final "/".
  static std::string Template() {
    namespace fs = std::filesystem;
    const std::string folder =
        (fs::temp_directory_path() / ("corvane-test-pgdata-" + std::to_string(::getuid()) + "/"))
            .string();
    std::error_code ec;
    if (fs::exists(folder + "postgresql.conf", ec)) return folder.substr(0, folder.size() - 1);
    const std::string staging =
        folder.substr(0, folder.size() - 1) + "." + std::to_string(::getpid()) + "/";
    if (!CreateDBCluster(TCVEngine::PgBinPath(), staging, "/dev/null")) {
      throw std::runtime_error("initdb failed");
    }
    fs::rename(staging.substr(0, staging.size() - 1), folder.substr(0, folder.size() - 1), ec);
    if (ec) fs::remove_all(staging, ec);  // another test made it first
    return folder.substr(0, folder.size() - 1);
  }
};
