// Per-command latency of SMTP sessions against one server (the gateway, or a
// server straight). Opens SESSIONS sessions, one after the other (or in
// --parallel N threads), and times every step of each:
//   connect+greeting, EHLO, MAIL FROM, RCPT TO, [DATA -> 354, body+"." -> 250,]
//   RSET, QUIT
// and prints per-step median and p90 in microseconds, plus sessions per second.
//
// Usage: smtp_latency_probe HOST:PORT SESSIONS [options]
//   --data          send a message in each session (DATA, body and ".")
//   --size BYTES    message size with --data (default 2048)
//   --parallel N    N client threads share the sessions (default 1)
//   --warmup N      sessions run first and left out of the figures (default 20)
//   --timeout-ms MS longest wait for one reply (default 10000)
//   --tsv           machine-readable output: one "step count median p90" line
//                   per step, then "sessions_per_s", "seconds", "failed" and
//                   "sessions" lines (name and value)
//
// Plain POSIX sockets with TCP_NODELAY, blocking with send/receive time-outs,
// so the figures hold the server's time and the loopback, not a client
// library's. Exit status 1 when any session failed (the figures of the
// sessions that passed are still printed), 2 on bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum TStep { Connect, Ehlo, Mail, Rcpt, Data, Body, Rset, Quit, Session, StepCount };

struct TStepInfo {
  const char* name;  // human output
  const char* key;   // --tsv output
};

constexpr std::array<TStepInfo, StepCount> kSteps{{
    {"connect+greeting", "connect"},
    {"EHLO", "ehlo"},
    {"MAIL FROM", "mail"},
    {"RCPT TO", "rcpt"},
    {"DATA (354)", "data"},
    {"body+. (250)", "body"},
    {"RSET", "rset"},
    {"QUIT", "quit"},
    {"whole session", "session"},
}};

struct TOptions {
  sockaddr_in address{};
  std::string target;
  int sessions = 0;
  bool data = false;
  size_t size = 2048;
  int parallel = 1;
  int warmup = 20;
  int timeoutMs = 10000;
  bool tsv = false;
};

using TSamples = std::array<std::vector<double>, StepCount>;  // microseconds

double MicrosSince(Clock::time_point since) {
  return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

// A message of `size` bytes (headers included; the final "." line comes on
// top), lines of 76 characters, none starting with "." (no dot-stuffing).
std::string MakeMessage(size_t size) {
  std::string text =
      "From: <probe@bench.example>\r\n"
      "To: <sink@bench.example>\r\n"
      "Subject: latency probe\r\n"
      "Message-ID: <probe@bench.example>\r\n"
      "\r\n";
  const std::string line = std::string(76, 'x') + "\r\n";
  while (text.size() + line.size() <= size) text += line;
  if (text.size() + 2 < size) text += std::string(size - text.size() - 2, 'y') + "\r\n";
  text += ".\r\n";
  return text;
}

// One client connection; every call fails (false) on time-out, close or error
// and leaves the reason in Error().
class TClient {
 public:
  explicit TClient(const TOptions& options) : fOptions(options) {}
  ~TClient() { Close(); }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Connect() {
    fFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fFd < 0) return Fail("socket");
    const int one = 1;
    ::setsockopt(fFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval tv{fOptions.timeoutMs / 1000, (fOptions.timeoutMs % 1000) * 1000};
    ::setsockopt(fFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    const auto* address = reinterpret_cast<const sockaddr*>(&fOptions.address);
    if (::connect(fFd, address, sizeof(fOptions.address)) != 0) return Fail("connect");
    return true;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fFd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return Fail("send");
      }
      data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Reads one whole reply (all its lines) and checks its code.
  bool Expect(int code) {
    for (;;) {
      if (auto reply = TakeReply()) {
        if (reply->size() >= 3 && std::atoi(reply->substr(0, 3).c_str()) == code) return true;
        fError = "expected " + std::to_string(code) + ", got: " + Printable(*reply);
        return false;
      }
      char chunk[16384];
      const ssize_t got = ::recv(fFd, chunk, sizeof(chunk), 0);
      if (got > 0) {
        fIn.append(chunk, static_cast<size_t>(got));
      } else if (got == 0) {
        fError = "closed by the server while waiting for " + std::to_string(code);
        return false;
      } else if (errno != EINTR) {
        return Fail(errno == EAGAIN || errno == EWOULDBLOCK ? "time-out waiting for a reply"
                                                            : "recv");
      }
    }
  }

  bool Command(const std::string& line, int code) { return Send(line) && Expect(code); }

  void Close() {
    if (fFd >= 0) ::close(fFd);
    fFd = -1;
    fIn.clear();
  }

  const std::string& Error() const { return fError; }

 private:
  // A complete reply from the buffer: lines up to one whose 4th character is
  // not "-".
  std::optional<std::string> TakeReply() {
    size_t start = 0;
    for (;;) {
      const size_t end = fIn.find('\n', start);
      if (end == std::string::npos) return std::nullopt;
      const bool last = end - start < 4 || fIn[start + 3] != '-';
      start = end + 1;
      if (last) {
        std::string reply = fIn.substr(0, start);
        fIn.erase(0, start);
        return reply;
      }
    }
  }

  static std::string Printable(std::string text) {
    for (char& c : text) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
  }

  bool Fail(const char* what) {
    fError = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  const TOptions& fOptions;
  int fFd = -1;
  std::string fIn;
  std::string fError;
};

// One session; its step times go into `samples` only if every step passed.
bool RunSession(const TOptions& options, const std::string& message, int number, TSamples& samples,
                std::string& error) {
  std::array<double, StepCount> took{};
  TClient client(options);
  const auto sessionStart = Clock::now();
  auto step = [&](TStep which, auto&& body) {
    const auto start = Clock::now();
    if (!body()) {
      error = std::string(kSteps[which].name) + ": " + client.Error();
      return false;
    }
    took[which] = MicrosSince(start);
    return true;
  };
  const std::string rcpt = "RCPT TO:<sink" + std::to_string(number) + "@bench.example>\r\n";
  bool ok =
      step(Connect, [&] { return client.Connect() && client.Expect(220); }) &&
      step(Ehlo, [&] { return client.Command("EHLO probe.bench.example\r\n", 250); }) &&
      step(Mail, [&] { return client.Command("MAIL FROM:<probe@bench.example>\r\n", 250); }) &&
      step(Rcpt, [&] { return client.Command(rcpt, 250); });
  if (ok && options.data) {
    ok = step(Data, [&] { return client.Command("DATA\r\n", 354); }) &&
         step(Body, [&] { return client.Command(message, 250); });
  }
  ok = ok && step(Rset, [&] { return client.Command("RSET\r\n", 250); }) &&
       step(Quit, [&] { return client.Command("QUIT\r\n", 221); });
  client.Close();
  if (!ok) return false;
  took[Session] = MicrosSince(sessionStart);
  for (int i = 0; i < StepCount; ++i) {
    if (!options.data && (i == Data || i == Body)) continue;
    samples[i].push_back(took[i]);
  }
  return true;
}

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  size_t rank = static_cast<size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

bool ParseTarget(const std::string& text, sockaddr_in& address) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  const int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return false;
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: smtp_latency_probe HOST:PORT SESSIONS [--data] [--size BYTES] "
               "[--parallel N] [--warmup N] [--timeout-ms MS] [--tsv]\n"
               "HOST is a dotted IPv4 address\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  TOptions options;
  options.target = argv[1];
  if (!ParseTarget(options.target, options.address)) return Usage();
  options.sessions = std::atoi(argv[2]);
  if (options.sessions <= 0) return Usage();
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> long {
      if (i + 1 >= argc) return -1;
      return std::atol(argv[++i]);
    };
    if (arg == "--data") {
      options.data = true;
    } else if (arg == "--tsv") {
      options.tsv = true;
    } else if (arg == "--size") {
      const long v = value();
      if (v < 64) return Usage();
      options.size = static_cast<size_t>(v);
    } else if (arg == "--parallel") {
      options.parallel = static_cast<int>(value());
      if (options.parallel <= 0) return Usage();
    } else if (arg == "--warmup") {
      options.warmup = static_cast<int>(value());
      if (options.warmup < 0) return Usage();
    } else if (arg == "--timeout-ms") {
      options.timeoutMs = static_cast<int>(value());
      if (options.timeoutMs <= 0) return Usage();
    } else {
      return Usage();
    }
  }
  const std::string message = MakeMessage(options.size);

  // Warm-up: the server's first sessions may pay for threads and caches.
  TSamples ignored;
  std::string error;
  for (int i = 0; i < options.warmup; ++i) {
    if (!RunSession(options, message, i, ignored, error)) {
      std::fprintf(stderr, "smtp_latency_probe %s: warm-up session failed: %s\n",
                   options.target.c_str(), error.c_str());
      return 1;
    }
  }

  TSamples samples;
  std::mutex lock;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::string firstError;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < options.parallel; ++t) {
    threads.emplace_back([&] {
      TSamples mine;
      std::string why;
      for (int n; (n = next.fetch_add(1)) < options.sessions;) {
        if (!RunSession(options, message, n, mine, why)) {
          if (failed.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> guard(lock);
            firstError = why;
          }
        }
      }
      std::lock_guard<std::mutex> guard(lock);
      for (int i = 0; i < StepCount; ++i) {
        samples[i].insert(samples[i].end(), mine[i].begin(), mine[i].end());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int passed = options.sessions - failed.load();
  const double rate = seconds > 0 ? passed / seconds : 0;

  if (failed.load() > 0) {
    std::fprintf(stderr, "smtp_latency_probe %s: %d of %d sessions failed, first: %s\n",
                 options.target.c_str(), failed.load(), options.sessions, firstError.c_str());
  }
  if (options.tsv) {
    for (int i = 0; i < StepCount; ++i) {
      if (samples[i].empty()) continue;
      const double median = Percentile(samples[i], 0.5);
      const double p90 = Percentile(samples[i], 0.9);
      std::printf("%s\t%zu\t%.1f\t%.1f\n", kSteps[i].key, samples[i].size(), median, p90);
    }
    std::printf("sessions_per_s\t%.1f\nseconds\t%.6f\nfailed\t%d\nsessions\t%d\n", rate, seconds,
                failed.load(), options.sessions);
  } else {
    const std::string what =
        options.data ? ", " + std::to_string(options.size) + "-byte message each" : "";
    std::printf("%s: %d sessions (%d at a time%s), %d failed, %.2f s, %.0f sessions/s\n",
                options.target.c_str(), options.sessions, options.parallel, what.c_str(),
                failed.load(), seconds, rate);
    std::printf("  %-18s %8s %12s %12s\n", "step", "count", "median_us", "p90_us");
    for (int i = 0; i < StepCount; ++i) {
      if (samples[i].empty()) continue;
      const double median = Percentile(samples[i], 0.5);
      const double p90 = Percentile(samples[i], 0.9);
      std::printf("  %-18s %8zu %12.1f %12.1f\n", kSteps[i].name, samples[i].size(), median, p90);
    }
  }
  return failed.load() > 0 ? 1 : 0;
}
