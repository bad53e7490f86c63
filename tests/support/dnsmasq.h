// dnsmasq, Debian's small DNS server, serving a fixed zone from a
// configuration file of its own on a free loopback port: the real DNS server
// of the tests. Waits until it answers; stops it when destroyed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "service/net/dns.h"
#include "tests/support/test_support.h"

namespace dnstest {

using namespace std::chrono_literals;

inline constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

inline bool BindLoopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

inline int BoundPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port free for both UDP and TCP on 127.0.0.1 at the time of asking.
inline int FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    TUniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!BindLoopback(udp.Get(), 0)) continue;
    const int port = BoundPortOf(udp.Get());
    TUniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (BindLoopback(tcp.Get(), port)) return port;
  }
  return 0;
}

inline std::string DnsServer(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

inline TDnsClient DnsClient(const std::string& server, int timeoutMs, bool useTcp = false) {
  TDnsSettings settings;
  settings.server = server;
  settings.timeoutMs = timeoutMs;
  settings.useTcp = useTcp;
  return TDnsClient(settings);
}

// dnsmasq serving a fixed zone from a configuration file of its own.
class TDnsmasq {
 public:
  // `probeName` must resolve (type A) in `records`: it tells when the server is up.
  explicit TDnsmasq(const std::string& records, std::string probeName = "mail.example.test")
      : fProbeName(std::move(probeName)) {
    WriteText(fDir / "dnsmasq.conf", records);
    for (int attempt = 0; attempt < 3 && fPort == 0; ++attempt) Start();
  }
  ~TDnsmasq() { Stop(); }
  TDnsmasq(const TDnsmasq&) = delete;
  TDnsmasq& operator=(const TDnsmasq&) = delete;

  int Port() const { return fPort; }
  std::string Log() const { return ReadText(fDir / "dnsmasq.log"); }

 private:
  void Start() {
    const int port = FreePort();
    const std::string log = fDir / "dnsmasq.log";
    std::vector<std::string> args = {kDnsmasq,
                                     "--keep-in-foreground",
                                     "--conf-file=" + (fDir / "dnsmasq.conf"),
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port),
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--pid-file=",
                                     "--log-facility=-"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(&fPid, kDnsmasq, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      fPid = -1;
      return;
    }
    // Ready once it answers; gone early means the port was taken meanwhile.
    const TDnsClient probe = DnsClient(DnsServer(port), 200);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(fPid, &status, WNOHANG) == fPid) {
        fPid = -1;
        return;
      }
      if (probe.Query(fProbeName, TDnsType::A).rcode == 0) {
        fPort = port;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    Stop();
  }

  void Stop() {
    if (fPid <= 0) return;
    ::kill(fPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(fPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    fPid = -1;
  }

  std::string fProbeName;
  TTempDir fDir;
  pid_t fPid = -1;
  int fPort = 0;
};

}  // namespace dnstest
