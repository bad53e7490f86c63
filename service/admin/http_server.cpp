/*
 * Serves HTTP on raw sockets handed to Boost.Beast. Listen loads the optional TLS context, binds
 * an IPv4 socket and starts an accept thread and a reaper thread. The accept thread gives each
 * connection a TConn and a thread of its own, which reads requests, calls the handler and writes
 * replies while keeping the connection's deadline current. The reaper wakes at least every 250 ms,
 * shuts down connections past their deadline and joins finished threads. fLock guards the
 * connection list and fStopping, while each TConn's own lock keeps a shutdown off a descriptor its
 * thread has already closed.
 */
#include "service/admin/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Monotonic milliseconds, so deadlines do not move when the wall clock is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The deadline of a connection whose handler is running; no time reaches it, so the reaper never
// expires such a connection.
constexpr int64_t kNoDeadline = INT64_MAX;

// Empty text when getpeername fails or the address is neither IPv4 nor IPv6.
std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

struct THttpServer::TTls {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

// Shared by the accept, reaper and serving threads through shared_ptr. `deadline` and `finished`
// are atomics because the reaper reads them while the serving thread writes them.
struct THttpServer::TConn {
  int fd = -1;
  std::string peer;
  std::atomic<int64_t> deadline{kNoDeadline};
  std::mutex lock;  // guards `closed` against the reaper's shutdown
  bool closed = false;
  std::atomic<bool> finished{false};
  std::thread thread;

  // shutdown rather than close makes the serving thread's blocked read or write fail while that
  // thread still owns the descriptor. `closed` keeps the shutdown from reaching a descriptor
  // number that was already closed and may have been reused.
  void Expire() {
    std::lock_guard<std::mutex> guard(lock);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
};

THttpServer::THttpServer(THttpServerOptions options, THttpHandler handler)
    : fOptions(std::move(options)), fHandler(std::move(handler)) {}

THttpServer::~THttpServer() {
  StopListening();
  Close();
}

// Returns "" without TLS or when the digest fails. Each byte becomes two uppercase hex digits, so
// bytes 0x0A and 0xFF give "0A:FF".
std::string THttpServer::CertificateFingerprint() const {
  if (!fTls) return {};
  X509* cert = SSL_CTX_get0_certificate(fTls->context.native_handle());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), digest, &size) != 1) return {};
  static const char* const kHex = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    if (i) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

void THttpServer::Listen() {
  if (fOptions.secure) {
    fTls = std::make_unique<TTls>();
    SSL_CTX* ctx = fTls->context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A key that loads but does not match the certificate also fails here, through
    // SSL_CTX_check_private_key.
    if (SSL_CTX_use_certificate_chain_file(ctx, fOptions.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, fOptions.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      throw std::runtime_error("Can't load the TLS key '" + fOptions.keyFile +
                               "' and certificate '" + fOptions.certFile + "'");
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fOptions.port);
  // Only dotted IPv4 text is accepted; an IPv6 address or a host name throws before any socket
  // exists.
  if (::inet_pton(AF_INET, fOptions.address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("Bad listen address '" + fOptions.address + "'");
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // On a failed bind or listen, errno is saved before close can overwrite it, and the socket is
  // closed so nothing leaks.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("Can't listen on " + fOptions.address + ":" +
                             std::to_string(fOptions.port) + ": " + reason);
  }
  // Reads back the bound port, which differs from the option when port 0 let the system choose.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  fBoundPort = ntohs(addr.sin_port);
  fListenFd = fd;
  // The eventfd is how StopListening wakes the accept thread out of poll.
  fWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fAcceptThread = std::thread([this] { AcceptLoop(); });
  fReapThread = std::thread([this] { ReapLoop(); });
}

void THttpServer::StopListening() {
  // Writing 1 makes the eventfd readable, which ends AcceptLoop. The join waits for that before
  // the listening socket is closed, so accept4 never runs on a closed descriptor.
  if (fWakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fWakeFd, &one, sizeof one);
  }
  if (fAcceptThread.joinable()) fAcceptThread.join();
  if (fListenFd >= 0) ::close(fListenFd);
  fListenFd = -1;
}

// Under fLock, sets fStopping so no new connection is kept and the reaper stops, and shuts every
// connection so blocked reads return. It then joins the reaper and every connection thread,
// finished or not.
void THttpServer::Close() {
  {
    std::lock_guard<std::mutex> guard(fLock);
    fStopping = true;
    for (const auto& conn : fConns) conn->Expire();
  }
  fReapWake.notify_all();
  if (fReapThread.joinable()) fReapThread.join();
  JoinFinished(true);
  if (fWakeFd >= 0) ::close(fWakeFd);
  fWakeFd = -1;
}

size_t THttpServer::OpenConnections() const {
  std::lock_guard<std::mutex> guard(fLock);
  size_t open = 0;
  for (const auto& conn : fConns) open += conn->finished ? 0 : 1;
  return open;
}

void THttpServer::AcceptLoop() {
  for (;;) {
    // Any event on the wake descriptor ends the loop, even when a connection is waiting on the
    // listener.
    pollfd fds[2] = {{fListenFd, POLLIN, 0}, {fWakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // A failed accept, such as a connection reset before it was taken, is skipped and the loop
    // polls again.
    const int fd = ::accept4(fListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<TConn>();
    conn->fd = fd;
    conn->peer = PeerAddress(fd);
    std::lock_guard<std::mutex> guard(fLock);
    // Finished connections still waiting in the list are not counted. With maxConnections 64 and
    // 64 live connections, the 65th is closed at once without a reply.
    size_t open = 0;
    for (const auto& c : fConns) open += c->finished ? 0 : 1;
    if (fStopping || open >= fOptions.maxConnections) {
      ::close(fd);
      continue;
    }
    // The first deadline is set before the thread starts, so a client that connects and sends
    // nothing is expired after `idle`.
    conn->deadline = NowMs() + fOptions.idle.count();
    fConns.push_back(conn);
    conn->thread = std::thread([this, conn] { Serve(conn); });
  }
}

void THttpServer::ReapLoop() {
  std::unique_lock<std::mutex> guard(fLock);
  while (!fStopping) {
    // Close's notify_all ends the wait early; otherwise a scan runs every 250 ms, so an expiry can
    // lag its deadline by up to that much.
    fReapWake.wait_for(guard, std::chrono::milliseconds(250));
    const int64_t now = NowMs();
    for (const auto& conn : fConns) {
      if (!conn->finished && conn->deadline.load() <= now) conn->Expire();
    }
    // JoinFinished takes fLock itself, so the reaper must release it first or it would deadlock on
    // the non-recursive mutex.
    guard.unlock();
    JoinFinished(false);
    guard.lock();
  }
}

// Moves the connections to join out of the list under fLock, then joins them without the lock, so
// accepting and OpenConnections are not held up by a join. With `all`, unfinished threads are
// joined too, which ends only because Close shut their sockets beforehand.
void THttpServer::JoinFinished(bool all) {
  std::list<std::shared_ptr<TConn>> done;
  {
    std::lock_guard<std::mutex> guard(fLock);
    for (auto it = fConns.begin(); it != fConns.end();) {
      if (all || (*it)->finished) {
        done.push_back(*it);
        it = fConns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& conn : done) {
    if (conn->thread.joinable()) conn->thread.join();
  }
}

void THttpServer::Serve(const std::shared_ptr<TConn>& conn) {
  asio::io_context io;
  tcp::socket socket(io);
  try {
    socket.assign(tcp::v4(), conn->fd);
    if (fTls) {
      // The TLS stream borrows the plain socket by reference, so closing `socket` below also ends
      // the TLS connection.
      asio::ssl::stream<tcp::socket&> tls(socket, fTls->context);
      tls.handshake(asio::ssl::stream_base::server);
      ServeStream(*conn, tls);
      beast::error_code ignored;
      // Sends the TLS close notification; its error is ignored because the peer may already be
      // gone.
      tls.shutdown(ignored);
    } else {
      ServeStream(*conn, socket);
    }
  } catch (const std::exception&) {
    // A broken or expired connection ends here.
  }
  {
    // `closed` is set and the socket closed under the connection's lock, so Expire either runs
    // before the close or sees `closed` and does nothing.
    std::lock_guard<std::mutex> guard(conn->lock);
    conn->closed = true;
    beast::error_code ignored;
    socket.close(ignored);
    if (!socket.is_open() && conn->fd >= 0) conn->fd = -1;
  }
  // Set last, after the socket is closed, so the reaper only joins threads that have released
  // their descriptor.
  conn->finished = true;
}

template <class Stream>
void THttpServer::ServeStream(TConn& conn, Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    // Each request gets a fresh `idle` window from the start of its read. A client that drips a
    // request is therefore cut off after `idle` in total, not per byte.
    conn.deadline = NowMs() + fOptions.idle.count();
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(fOptions.headerLimit));
    parser.body_limit(fOptions.bodyLimit);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    THttpReply reply;
    // Stays false for every error reply, so after a 413, 431 or 400 the connection is closed.
    bool keepAlive = false;
    // A clean close by the client between requests ends the connection with no reply.
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return;
    if (ec == http::error::body_limit) {
      reply = {413, "Request body too large\n", "text/plain"};
    } else if (ec == http::error::header_limit) {
      reply = {431, "Request header too large\n", "text/plain"};
    } else if (ec) {
      // An error before any byte of a request, such as the reaper's shutdown of an idle
      // connection, closes silently; a partly read request gets 400.
      if (!parser.got_some()) return;
      reply = {400, "Bad request\n", "text/plain"};
    } else {
      const auto& req = parser.get();
      keepAlive = req.keep_alive();
      THttpRequest request;
      request.method = std::string(req.method_string());
      const std::string target(req.target());
      // The query is cut off: a target of "/info?x=1" gives the path "/info".
      request.path = std::string(target.substr(0, target.find('?')));
      request.body = req.body();
      request.peer = conn.peer;
      // No deadline while the handler runs, so the reaper never cuts off a slow handler.
      conn.deadline = kNoDeadline;
      try {
        reply = fHandler(request);
      } catch (const std::exception& e) {
        reply = {500, std::string(e.what()) + "\n", "text/plain"};
      }
    }
    // Answers as HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::server, "cvsrv4");
    res.set(http::field::content_type, reply.contentType);
    res.keep_alive(keepAlive);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    // The write gets a fresh `idle` window; a client that does not take its answer is shut down by
    // the reaper.
    conn.deadline = NowMs() + fOptions.idle.count();
    http::write(stream, res, ec);
    if (ec || !keepAlive) return;
  }
}
