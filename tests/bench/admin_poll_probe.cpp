// Polls the administration server as the control panel does - "/info" `get`
// with "tick,session,state" over one keep-alive connection - and prints the
// latency of each poll's answer: "p50_us p99_us max_us".
//
// Usage: admin_poll_probe PORT PASSWORD POLLS
// Logs in first (user "admin"); exits 1 when the login or a poll fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// Connects only to the loopback address; TCP_NODELAY keeps the small requests from being held back
// by Nagle's algorithm, which would inflate the measured latency.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string Request(const std::string& path, const std::string& method,
                    const std::string& members) {
  // The body is built first so that Content-Length can be its exact byte count; no "Connection:
  // close" header is sent, so the connection stays open for the next request.
  const std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
                           "</methodName><params><param><value><struct>" + members +
                           "</struct></value></param></params></methodCall>";
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Member(const std::string& name, const std::string& value) {
  return "<member><name>" + name + "</name><value><string>" + value + "</string></value></member>";
}

// Sends one request and reads its whole answer (by Content-Length).
bool Exchange(int fd, const std::string& request, std::string& body) {
  // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; a partial send is
  // treated as failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string in;
  char buf[65536];
  // The header end and the body length are found once, on the first read that completes the header
  // block.
  size_t headerEnd = std::string::npos, length = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = in.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      // Matches only this exact spelling of the header; 16 is the length of "Content-Length: ", so
      // strtoul starts at the digits.
      const size_t at = in.find("Content-Length: ");
      if (at == std::string::npos) return false;
      length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
    }
    // Four is the length of the blank line ending the header: if the header ends at offset 100
    // with length 250, the answer is complete at 354 bytes and the body is in[104, 354).
    if (in.size() >= headerEnd + 4 + length) {
      body = in.substr(headerEnd + 4, length);
      return true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT PASSWORD POLLS\n", argv[0]);
    // Exit code 2 marks wrong usage, as opposed to 1 for a failed login or poll.
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int polls = std::atoi(argv[3]);
  const int fd = Connect(port);
  if (fd < 0) return 1;
  std::string body;
  if (!Exchange(
          fd,
          Request("/control", "login", Member("username", "admin") + Member("password", argv[2])),
          body)) {
    return 1;
  }
  std::smatch match;
  // The session id is pulled from the login answer as 32 lowercase hex digits in the "sid" member;
  // without it no poll is possible.
  if (!std::regex_search(body, match,
                         std::regex("<name>sid</name><value><string>([0-9a-f]{32})"))) {
    std::fprintf(stderr, "login failed: %s\n", body.c_str());
    return 1;
  }
  // The poll request is built once and the same bytes are sent every time.
  const std::string poll =
      Request("/info", "get", Member("sid", match[1].str()) + Member("what", "tick,session,state"));
  std::vector<double> us;
  us.reserve(static_cast<size_t>(polls));
  for (int i = 0; i < polls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // A poll succeeds only if its answer contains an "lt" member, so an error reply counts as a
    // failure.
    if (!Exchange(fd, poll, body) || body.find("<name>lt</name>") == std::string::npos) {
      std::fprintf(stderr, "poll %d failed: %s\n", i, body.c_str());
      return 1;
    }
    // Each sample covers the send and the full receipt of the answer.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  // The quantile is floor(q·n), capped at n−1: with 1000 polls, p50 is us[500], p99 is us[990],
  // and max is the last element.
  const auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  std::printf("%.1f %.1f %.1f\n", at(0.50), at(0.99), us.back());
  return 0;
}
