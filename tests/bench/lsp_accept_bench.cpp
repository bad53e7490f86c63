// Cost of libcvlsp4.so for the mail server: accepts per second of a small
// server that accepts and closes, run once plainly and once with the library
// preloaded (its map has no entries, the usual case for connections that do
// not come from the gateway). The server is this program started again with
// --serve; each iteration connects, waits for the server's close and closes.
//
// The library is looked for next to this program (where the build puts every
// program and library) unless CORVANE_LSP_LIBRARY names it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/lsp_socks.h"
#include "common/unique_fd.h"

extern char** environ;

namespace {

constexpr int kAccepts = 20000;
constexpr int kWarmUp = 1000;
constexpr int kServerIdleMs = 10000;

// ---- the server (this program with --serve) ------------------------------

int Serve() {
  TUniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.Get(), 128) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 2;
  }
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  // Ends when the benchmark closes our standard input or goes quiet.
  for (;;) {
    pollfd ready[2] = {{listener.Get(), POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(ready, 2, kServerIdleMs) <= 0 || ready[1].revents != 0) return 0;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    const int conn = ::accept(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (conn >= 0) ::close(conn);
  }
}

// ---- the benchmark ---------------------------------------------------------

std::string LibraryPath() {
  if (const char* path = std::getenv("CORVANE_LSP_LIBRARY")) return path;
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / "libcvlsp4.so").string();
}

class TServerProcess {
 public:
  explicit TServerProcess(bool preload) {
    int toServer[2], fromServer[2];
    if (::pipe2(toServer, O_CLOEXEC) != 0) return;
    fInput.Reset(toServer[1]);
    TUniqueFd serverInput(toServer[0]);
    if (::pipe2(fromServer, O_CLOEXEC) != 0) return;
    TUniqueFd output(fromServer[0]);
    TUniqueFd serverOutput(fromServer[1]);

    std::vector<std::string> env;
    for (char** it = environ; *it != nullptr; ++it) {
      if (std::strncmp(*it, "LD_PRELOAD=", 11) != 0 &&
          std::strncmp(*it, "CORVANE_LSP_MAP=", 16) != 0) {
        env.emplace_back(*it);
      }
    }
    if (preload) {
      env.push_back("LD_PRELOAD=" + LibraryPath());
      env.push_back(std::string("CORVANE_LSP_MAP=") + fMapName);
      // A sanitizer build of this program would refuse a library loaded
      // before its runtime.
      env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe", flag = "--serve";
    char* argv[] = {program.data(), flag.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, serverInput.Get(), 0);
    posix_spawn_file_actions_adddup2(&actions, serverOutput.Get(), 1);
    if (::posix_spawn(&fPid, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) {
      fPid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    serverOutput.Reset();

    char line[16] = {};
    pollfd ready{output.Get(), POLLIN, 0};
    if (fPid > 0 && ::poll(&ready, 1, 10000) == 1 &&
        ::read(output.Get(), line, sizeof(line) - 1) > 0) {
      fPort = static_cast<std::uint16_t>(std::atoi(line));
    }
  }
  ~TServerProcess() {
    fInput.Reset();
    if (fPid <= 0) return;
    ::kill(fPid, SIGTERM);
    ::waitpid(fPid, nullptr, 0);
    TLspSocks::Unlink(fMapName.c_str());
  }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  std::uint16_t Port() const { return fPort; }

 private:
  std::string fMapName = "/cvlsp-bench-" + std::to_string(::getpid());
  TUniqueFd fInput;
  pid_t fPid = -1;
  std::uint16_t fPort = 0;
};

// One accept, seen from the client: connect, wait for the server's close.
bool RoundTrip(const sockaddr_in& server) {
  TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
    return false;
  }
  pollfd ready{fd.Get(), POLLIN, 0};
  char byte = 0;
  return ::poll(&ready, 1, 5000) == 1 && ::read(fd.Get(), &byte, 1) == 0;
}

struct TRate {
  double accepts = 0;
  double seconds = 0;
};
TRate gRates[2];  // [0] plain, [1] preloaded

void BM_LoopbackAccept(benchmark::State& state) {
  const bool preload = state.range(0) != 0;
  if (preload && !std::filesystem::exists(LibraryPath())) {
    state.SkipWithError(("no " + LibraryPath() + " (build target cvlsp4)").c_str());
    return;
  }
  TServerProcess serverProcess(preload);
  if (serverProcess.Port() == 0) {
    state.SkipWithError("the server did not start");
    return;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(serverProcess.Port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // The first connections of a fresh server pay for its start-up (and the
  // library's one-time set-up); they are not what is measured.
  for (int i = 0; i < kWarmUp; ++i) {
    if (!RoundTrip(server)) {
      state.SkipWithError("a connection failed");
      return;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!RoundTrip(server)) {
      state.SkipWithError("a connection failed");
      break;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  gRates[preload].accepts += static_cast<double>(state.iterations());
  gRates[preload].seconds += elapsed.count();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(preload ? "preloaded" : "plain");
}
// Alternating runs, so a drift of the machine's speed hits both sides.
BENCHMARK(BM_LoopbackAccept)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kAccepts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return Serve();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gRates[0].seconds > 0 && gRates[1].seconds > 0) {
    const double plain = gRates[0].accepts / gRates[0].seconds;
    const double preloaded = gRates[1].accepts / gRates[1].seconds;
    std::printf("accepts/s plain %.0f, preloaded %.0f, ratio preloaded/plain %.3f\n", plain,
                preloaded, preloaded / plain);
  }
  return 0;
}
