// SMTP sessions against one server, in clear or with STARTTLS, for
// tests/bench/smtp_tls_throughput.sh: each session greets, optionally
// secures the connection (STARTTLS, handshake, EHLO again), gives a sender
// and a recipient, optionally sends one message of the given size, and
// quits. Prints tab-separated "seconds" (wall time of all sessions) and
// "failed" (sessions that did not complete).
//
// Usage: smtp_tls_probe HOST:PORT SESSIONS [--parallel N] [--starttls]
//                       [--size BYTES] [--timeout-ms MS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/net/socket.h"
#include "service/net/tls.h"

namespace {

// A port of 0 marks a target that failed to parse, and a size of 0 means no DATA step is run.
struct TOptions {
  std::string host;
  uint16_t port = 0;
  int sessions = 0;
  int parallel = 1;
  bool startTls = false;
  size_t size = 0;
  int timeoutMs = 10000;
};

// One complete reply's code, 0 when none came.
int ReadCode(TTcpSocket& sock, int timeoutMs) {
  // Keeps reading lines until a reply ends. For example, "250-SIZE" continues the reply and "250
  // OK" ends it, as does any line shorter than four characters.
  for (;;) {
    const std::string line = sock.RecvLine(timeoutMs, 4096);
    // A receive error or time-out gives code 0, which never matches an expected code.
    if (line.empty() && sock.LastError() != 0) return 0;
    if (line.size() < 4 || line[3] != '-') return std::atoi(line.substr(0, 3).c_str());
  }
}

bool Command(TTcpSocket& sock, const std::string& line, int expected, int timeoutMs) {
  // Appends CRLF, so callers pass bare commands. It fails if the send fails or the code differs
  // from expected.
  return sock.SendString(line + "\r\n") && ReadCode(sock, timeoutMs) == expected;
}

// Adds 80-byte lines until the size is reached, so the body can overshoot by up to 79 bytes. For a
// size of 100: 18, then 98, then 178 bytes, plus ".\r\n" gives 181. Every line starts with "x", so
// no line needs dot-stuffing.
std::string MakeBody(size_t size) {
  std::string body = "Subject: bench\r\n\r\n";
  const std::string line(78, 'x');
  while (body.size() < size) body += line + "\r\n";
  return body + ".\r\n";
}

// Each step returns false at the first wrong code, so a session counts as failed at any step.
bool RunSession(const TOptions& options, TTlsContext& context, const std::string& body) {
  TTcpSocket sock;
  const int timeout = options.timeoutMs;
  if (!sock.Connect(options.host, options.port, timeout)) return false;
  sock.SetTimeout(timeout);
  if (ReadCode(sock, timeout) != 220) return false;
  if (!Command(sock, "EHLO bench.example", 250, timeout)) return false;
  if (options.startTls) {
    if (!Command(sock, "STARTTLS", 220, timeout)) return false;
    if (!sock.StartTlsClient(context, "", timeout)) return false;
    // After STARTTLS, the client has to greet again over the secured connection before MAIL FROM.
    if (!Command(sock, "EHLO bench.example", 250, timeout)) return false;
  }
  if (!Command(sock, "MAIL FROM:<probe@bench.example>", 250, timeout)) return false;
  if (!Command(sock, "RCPT TO:<sink@bench.example>", 250, timeout)) return false;
  if (!body.empty()) {
    if (!Command(sock, "DATA", 354, timeout)) return false;
    // The body already ends with ".\r\n", so it is sent raw instead of through Command, which
    // would append another CRLF.
    if (!sock.SendString(body) || ReadCode(sock, timeout) != 250) return false;
  }
  return Command(sock, "QUIT", 221, timeout);
}

// An unknown option, or an option missing its value, rejects the whole command line.
bool ParseArgs(int argc, char** argv, TOptions& options) {
  if (argc < 3) return false;
  const std::string target = argv[1];
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  options.host = target.substr(0, colon);
  options.port = static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1));
  options.sessions = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--starttls") {
      options.startTls = true;
    } else if (arg == "--parallel" && hasValue) {
      // Values below 1 are raised to 1, so there is always at least one worker.
      options.parallel = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--size" && hasValue) {
      options.size = static_cast<size_t>(std::atoll(argv[++i]));
    } else if (arg == "--timeout-ms" && hasValue) {
      options.timeoutMs = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return options.port != 0 && options.sessions > 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseArgs(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s HOST:PORT SESSIONS [--parallel N] [--starttls] [--size BYTES] "
                 "[--timeout-ms MS]\n",
                 argv[0]);
    return 2;
  }
  // All workers share one client TLS context, and a null context ends the program with status 1.
  const std::shared_ptr<TTlsContext> context = TTlsContext::Client();
  if (!context) return 1;
  const std::string body = options.size > 0 ? MakeBody(options.size) : std::string();
  std::atomic<int> next{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < options.parallel; ++w) {
    workers.emplace_back([&] {
      // Each worker claims session numbers from the shared counter, and only claims below SESSIONS
      // go on to run. Exactly SESSIONS sessions therefore run in total, however many workers there
      // are.
      while (next.fetch_add(1) < options.sessions) {
        if (!RunSession(options, *context, body)) ++failed;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // The time covers thread startup and every session up to the last join.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds\t%.6f\nfailed\t%d\n", seconds, failed.load());
  return failed.load() == 0 ? 0 : 1;
}
