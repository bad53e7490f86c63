// Test server that reports, to each client, what accept and getpeername told
// it about that client. It knows nothing of the preload library; the tests
// preload it and run copies of this program under other names.
//
// Usage: lsp_peer_server MODE, MODE one of
//   accept   IPv4 listener, accept with a full sockaddr_in
//   accept4  IPv4 listener, accept4
//   null     IPv4 listener, accept with no address (only getpeername shows it)
//   short    IPv4 listener, accept with a 6-byte buffer: reports the bytes
//   dual     IPv6 listener on ::ffff:127.0.0.1 (clients arrive as ::ffff:a.b.c.d)
// Prints "port N" once listening on the loopback address, then answers each
// connection with one line and closes it. Exits after 15 s without a
// connection or after 1000 connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kMarkErrno = 4321;

unsigned PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

std::string Describe(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof(text));
  }
  return std::string(text) + " " + std::to_string(PortOf(address));
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

int Listen(bool dual) {
  const int fd = socket(dual ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int bound = -1;
  if (dual) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    // The IPv4 loopback seen through the IPv6 socket: a dual-stack listener
    // that still takes connections from this host only.
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &loopback.sin6_addr);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback));
  } else {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback));
  }
  if (bound != 0 || listen(fd, 64) != 0) return -1;
  return fd;
}

unsigned LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return PortOf(address);
}

// One connection: the accept result, then what getpeername says.
std::string AcceptOne(int listener, const std::string& mode, int& conn) {
  std::string line;
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // A successful call leaves errno alone; the line says when it did not.
  errno = kMarkErrno;
  if (mode == "accept" || mode == "dual") {
    conn = accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
    line = "accept=" + Describe(address);
  } else if (mode == "accept4") {
    conn = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    line = "accept=" + Describe(address);
  } else if (mode == "null") {
    conn = accept(listener, nullptr, nullptr);
    line = "accept=-";
  } else {  // short: a buffer with a marker past the room handed to accept
    unsigned char bytes[sizeof(sockaddr_in)];
    std::memset(bytes, 0xaa, sizeof(bytes));
    length = 6;
    conn = accept(listener, reinterpret_cast<sockaddr*>(bytes), &length);
    line = "accept=" + Hex(bytes, sizeof(bytes)) + " len=" + std::to_string(length);
  }
  if (conn < 0) return "";
  if (errno != kMarkErrno) line += " accept-changed-errno";
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(peer);
  errno = kMarkErrno;
  if (getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return line + " peer=error\n";
  }
  line += " peer=" + Describe(peer);
  if (errno != kMarkErrno) line += " getpeername-changed-errno";
  return line + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "accept";
  const int listener = Listen(mode == "dual");
  if (listener < 0) {
    std::perror("listen");
    return 2;
  }
  std::printf("port %u\n", LocalPort(listener));
  std::fflush(stdout);
  for (int served = 0; served < 1000; ++served) {
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 15000) <= 0) break;
    int conn = -1;
    const std::string line = AcceptOne(listener, mode, conn);
    if (conn < 0) continue;
    if (write(conn, line.data(), line.size()) < 0) std::perror("write");
    close(conn);
  }
  return 0;
}
