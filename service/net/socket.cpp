/*
 * Wraps an IPv4 TCP descriptor in non-blocking I/O with per-operation deadlines, an optional TLS
 * layer on the same descriptor, a read buffer for lines and packets, and a sticky error code with
 * text. Blocking operations loop between one non-blocking attempt and WaitFor, which polls in
 * slices of at most a second, so Interrupt() (an atomic flag plus shutdown) ends any wait within
 * about that time. Reads go through FillOnce into fIn, where fInPos..fInEnd holds unread bytes; a
 * read failure is kept in fReadFailure so buffered bytes are still handed out before it is
 * reported. Detach moves the descriptor and TLS state into a TDetachedConn, which only sends and
 * drains without waiting. Public calls clear the error on entry and set it through Fail, so
 * LastError describes the latest call.
 */
#include "service/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "service/net/tls.h"

namespace {

// Each FillOnce reads at most this much; fIn is grown so at least this much room follows fInEnd.
constexpr size_t kReadChunk = 16 * 1024;
// Longest single poll(). Interrupt() normally wakes a poll through
// shutdown(), but shutdown() does nothing to a descriptor that is not yet
// connecting; waking now and then to look at the flag closes that gap.
constexpr int kWakeSliceMs = 1000;

// These errors mean "try again once the descriptor is ready"; EINTR is included so a signal makes
// callers wait and retry instead of failing.
bool IsRetryable(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

std::string SystemText(int code) {
  return std::system_category().message(code);
}

// Takes address and port in host byte order and converts both to network order, e.g. hostOrder
// 0x0A000001 is stored as bytes 0A 00 00 01.
sockaddr_in MakeAddress(uint32_t hostOrder, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(hostOrder);
  sa.sin_port = htons(port);
  return sa;
}

// Produces "a.b.c.d:port" text used only in error messages.
std::string Endpoint(uint32_t hostOrder, uint16_t port) {
  return IPv4ToString(hostOrder) + ":" + std::to_string(port);
}

// Sets O_NONBLOCK only when F_GETFL succeeds and the flag is missing, so an already non-blocking
// descriptor costs a single fcntl.
void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Deleter so getaddrinfo results are freed on every return path of Connect.
struct TAddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

// An absolute steady-clock end point fixed at construction, so every retry and wait inside one
// operation draws from the same budget; a negative ms counts as zero.
class TTcpSocket::TDeadline {
 public:
  explicit TDeadline(int ms)
      : fAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0))) {}
  // Rounded up, so a wait does not end a fraction of a millisecond early and
  // turn into a zero-time poll loop.
  int RemainingMs() const {
    // Example: 2.3 ms left rounds up to 3; once the end point has passed the count is zero or
    // negative and 0 is returned.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(fAt - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

 private:
  std::chrono::steady_clock::time_point fAt;
};

// Owns the SSL object together with the state its BIO reads; the whole link moves as one unit from
// TTcpSocket to TDetachedConn.
struct TTcpSocket::TTlsLink {
  TSocketBioState bio;  // declared first: the SSL object's BIO points at it until SSL_free
  TSslPtr ssl;
  // After a fatal error OpenSSL forbids further calls on the connection,
  // SSL_shutdown included.
  bool broken = false;
};

namespace {

// One send attempt without waiting, plain or through TLS; `broken` is set
// when OpenSSL forbids further calls on the connection.
TDetachedConn::TIo SendOnce(int fd, SSL* ssl, bool& broken, std::string_view data, size_t& sent,
                            int& error) {
  // Outputs are zeroed first so callers see sent 0 and error 0 on every path that does not set
  // them.
  sent = 0;
  error = 0;
  // Empty data returns Done without touching the descriptor, so TLS never gets a zero-length
  // write.
  if (data.empty()) return TDetachedConn::TIo::Done;
  if (ssl == nullptr) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT makes this a single
    // attempt even on a blocking descriptor.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent = static_cast<size_t>(n);
      return TDetachedConn::TIo::Done;
    }
    // send returning 0 for non-empty data is treated as EPIPE, which is not retryable, so the
    // result is Failed.
    error = n < 0 ? errno : EPIPE;
    return IsRetryable(error) ? TDetachedConn::TIo::Later : TDetachedConn::TIo::Failed;
  }
  if (broken) {
    error = EPROTO;
    return TDetachedConn::TIo::Failed;
  }
  // The error queue is emptied so SSL_get_error judges only this write.
  ERR_clear_error();
  const int rc = SSL_write_ex(ssl, data.data(), data.size(), &sent);
  if (rc == 1) return TDetachedConn::TIo::Done;
  sent = 0;
  // errno is saved before SSL_get_error can overwrite it.
  const int sysErr = errno;
  const int kind = SSL_get_error(ssl, rc);
  // Either WANT kind means the TLS layer needs the descriptor ready in some direction before this
  // write can go on; the caller simply tries again later.
  if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_READ) return TDetachedConn::TIo::Later;
  // Only SYSCALL and SSL errors mark the link broken; other kinds such as ZERO_RETURN still allow
  // SSL_shutdown in Close.
  broken = kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_SSL;
  ERR_clear_error();
  // Mapping: a protocol error becomes EPROTO, a syscall failure keeps its errno, and a syscall
  // failure with errno 0 becomes ENOTCONN.
  error = kind == SSL_ERROR_SSL ? EPROTO : (sysErr != 0 ? sysErr : ENOTCONN);
  return TDetachedConn::TIo::Failed;
}

}  // namespace

TTcpSocket::TTcpSocket() = default;

// Adopts an already connected descriptor; it is forced non-blocking because every read and write
// below relies on EAGAIN instead of blocking.
TTcpSocket::TTcpSocket(int fd) : fFd(fd) {
  if (fFd < 0) return;
  SetNonBlocking(fFd);
  AdoptConnected();
}

TTcpSocket::~TTcpSocket() {
  Close();
}

TTcpSocket::TTcpSocket(TTcpSocket&& other) noexcept {
  MoveFrom(other);
}

TTcpSocket& TTcpSocket::operator=(TTcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    MoveFrom(other);
  }
  return *this;
}

// Both locks are taken together by scoped_lock, so two threads moving in opposite directions
// cannot deadlock; the source is left with the same values a default-constructed socket has.
void TTcpSocket::MoveFrom(TTcpSocket& other) noexcept {
  {
    std::scoped_lock guard(fFdLock, other.fFdLock);
    fFd = std::exchange(other.fFd, -1);
  }
  // The interrupt flag moves with the connection and is cleared on the source, so the source can
  // be reused.
  fInterrupted.store(other.fInterrupted.exchange(false));
  fTimeoutMs = std::exchange(other.fTimeoutMs, kDefaultTimeoutMs);
  fLinger = std::exchange(other.fLinger, std::nullopt);
  fIn = std::move(other.fIn);
  other.fIn.clear();
  fInPos = std::exchange(other.fInPos, 0);
  fInEnd = std::exchange(other.fInEnd, 0);
  fReadFailure = std::exchange(other.fReadFailure, 0);
  fReadFailureText = std::move(other.fReadFailureText);
  other.fReadFailureText.clear();
  fWaitEvents = std::exchange(other.fWaitEvents, POLLIN);
  fLastLineComplete = std::exchange(other.fLastLineComplete, true);
  fTls = std::move(other.fTls);
  fLastError = std::exchange(other.fLastError, 0);
  fErrorText = std::move(other.fErrorText);
  other.fErrorText.clear();
  fPeer = std::exchange(other.fPeer, sockaddr_in{});
  fLocal = std::exchange(other.fLocal, sockaddr_in{});
}

// --- descriptor life cycle ---

bool TTcpSocket::CreateDescriptor() {
  // Non-blocking from creation; CLOEXEC keeps the descriptor out of processes started by exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errno, "socket: " + SystemText(errno));
  {
    std::lock_guard guard(fFdLock);
    fFd = fd;
  }
  // Reapplies a linger setting stored by SetLinger before any descriptor existed.
  if (fLinger) SetLinger(fLinger->first, fLinger->second);
  return true;
}

// Runs for every connected descriptor (adopting constructor, AcceptSocket, Connect) to set socket
// options and record both addresses.
void TTcpSocket::AdoptConnected(const sockaddr_in* peer) {
  // Sessions write a reply line by line; Nagle would hold each later line back
  // until the peer's delayed ACK of the previous one arrives.
  const int one = 1;
  ::setsockopt(fFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (fLinger) SetLinger(fLinger->first, fLinger->second);
  socklen_t len = sizeof(fPeer);
  if (peer != nullptr) {
    fPeer = *peer;
  } else if (::getpeername(fFd, reinterpret_cast<sockaddr*>(&fPeer), &len) != 0) {
    fPeer = sockaddr_in{};
  }
  len = sizeof(fLocal);
  if (::getsockname(fFd, reinterpret_cast<sockaddr*>(&fLocal), &len) != 0) fLocal = sockaddr_in{};
}

// The descriptor is swapped out under the lock so Interrupt never calls shutdown on a number that
// was closed and possibly reused; close itself runs outside the lock.
void TTcpSocket::CloseDescriptor() {
  int fd = -1;
  {
    std::lock_guard guard(fFdLock);
    fd = std::exchange(fFd, -1);
  }
  if (fd >= 0) ::close(fd);
}

// Keeps the interrupt flag, buffered bytes and errors; Reset clears those as well.
void TTcpSocket::Close() {
  if (fTls) {
    // Skipped after Interrupt, because its shutdown has already torn the connection down.
    if (!fTls->broken && fFd >= 0 && !fInterrupted.load()) {
      // One attempt on the non-blocking descriptor: close_notify goes out if
      // the send buffer takes it; the peer's answer is not awaited.
      ERR_clear_error();
      SSL_shutdown(fTls->ssl.get());
    }
    fTls.reset();
    ERR_clear_error();
  }
  // So a later connection starts out waiting for input.
  fWaitEvents = POLLIN;
  CloseDescriptor();
}

// Returns the socket to its freshly constructed state, except that the timeout, the linger setting
// and the buffer's allocated size stay.
void TTcpSocket::Reset() {
  Close();
  fInterrupted.store(false);
  fInPos = fInEnd = 0;
  fReadFailure = 0;
  fReadFailureText.clear();
  fLastLineComplete = true;
  ClearError();
  fPeer = sockaddr_in{};
  fLocal = sockaddr_in{};
}

// May be called from another thread. The flag is stored before shutdown, so a poll woken by the
// shutdown reports Interrupted instead of Ready.
void TTcpSocket::Interrupt() {
  fInterrupted.store(true);
  std::lock_guard guard(fFdLock);
  if (fFd >= 0) ::shutdown(fFd, SHUT_RDWR);
}

// --- set-up ---

bool TTcpSocket::Bind(const std::string& ip, uint16_t port) {
  // Bind creates the descriptor itself, so it needs a socket without one; an empty ip binds
  // INADDR_ANY.
  ClearError();
  if (fFd >= 0) return Fail(EISCONN, "bind: the socket already has a descriptor");
  uint32_t addr = INADDR_ANY;
  if (!ip.empty() && !ParseIPv4(ip, addr)) return Fail(EINVAL, "bind: not an IPv4 address: " + ip);
  if (!CreateDescriptor()) return false;
  const int one = 1;
  ::setsockopt(fFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Port 0 lets the kernel choose a port.
  const sockaddr_in sa = MakeAddress(addr, port);
  if (::bind(fFd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int err = errno;
    // The descriptor is closed on failure so a later Bind can try again from scratch.
    CloseDescriptor();
    return Fail(err, "bind " + Endpoint(addr, port) + ": " + SystemText(err));
  }
  socklen_t len = sizeof(fLocal);
  // getsockname picks up the kernel's choice when port was 0; if it fails the requested address is
  // kept.
  if (::getsockname(fFd, reinterpret_cast<sockaddr*>(&fLocal), &len) != 0) fLocal = sa;
  return true;
}

// Needs a prior successful Bind; backlog is passed to listen unchanged.
bool TTcpSocket::Listen(int backlog) {
  ClearError();
  if (fFd < 0) return Fail(EBADF, "listen: the socket is not bound");
  if (::listen(fFd, backlog) != 0) return Fail(errno, "listen: " + SystemText(errno));
  return true;
}

// Returns a raw descriptor the caller owns, in blocking mode since SOCK_NONBLOCK is not requested;
// -1 on timeout or error.
int TTcpSocket::Accept(int timeoutMs) {
  return AcceptWith(timeoutMs, SOCK_CLOEXEC, nullptr);
}

// Returns a socket with no descriptor on timeout or error; the listener's LastError tells which (0
// means timeout).
TTcpSocket TTcpSocket::AcceptSocket(int timeoutMs) {
  sockaddr_in peer{};
  TTcpSocket accepted;
  const int fd = AcceptWith(timeoutMs, SOCK_CLOEXEC | SOCK_NONBLOCK, &peer);
  if (fd < 0) return accepted;
  accepted.fFd = fd;  // not shared with any thread yet
  // The accepted address is used only if accept4 filled in an IPv4 one; otherwise AdoptConnected
  // asks getpeername.
  accepted.AdoptConnected(peer.sin_family == AF_INET ? &peer : nullptr);
  return accepted;
}

// EAGAIN, EINTR and ECONNABORTED lead to a wait and another accept4, all against one deadline.
int TTcpSocket::AcceptWith(int timeoutMs, int flags, sockaddr_in* peer) {
  ClearError();
  const auto failed = [this](int code, std::string text = {}) {
    Fail(code, std::move(text));
    return -1;
  };
  if (fInterrupted.load()) return failed(kErrInterrupted);
  if (fFd < 0) return failed(EBADF, "accept: the socket is not listening");
  const TDeadline deadline(EffectiveTimeout(timeoutMs));
  for (;;) {
    socklen_t len = sizeof(sockaddr_in);
    const int fd = ::accept4(fFd, reinterpret_cast<sockaddr*>(peer), peer ? &len : nullptr, flags);
    if (fd >= 0) return fd;
    const int err = errno;
    // A connection reset while queued is the client's affair, not the listener's.
    if (!IsRetryable(err) && err != ECONNABORTED) {
      // accept4 failing after Interrupt's shutdown is reported as interruption rather than the raw
      // errno.
      if (fInterrupted.load()) return failed(kErrInterrupted);
      return failed(err, "accept: " + SystemText(err));
    }
    const TWait waited = WaitFor(POLLIN, deadline);
    if (waited == TWait::Timeout) return -1;  // not a failure: LastError() stays 0
    if (waited != TWait::Ready) {
      WaitResultToError(waited);
      return -1;
    }
  }
}

// A literal IPv4 address is used directly; otherwise every distinct IPv4 address from the resolver
// is tried in order until one connects.
bool TTcpSocket::Connect(const std::string& host, uint16_t port, int timeoutMs) {
  ClearError();
  if (fInterrupted.load()) return Fail(kErrInterrupted);
  if (host.empty()) return Fail(EINVAL, "connect: no host given");
  const TDeadline deadline(EffectiveTimeout(timeoutMs));

  std::vector<uint32_t> addrs;
  uint32_t literal = 0;
  if (ParseIPv4(host, literal)) {
    addrs.push_back(literal);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only IPv4 addresses are requested; IPv6 results are never tried.
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, TAddrInfoFree> owned(found);
    if (rc != 0) {
      // With EAI_SYSTEM the detail is in errno rather than in gai_strerror.
      const std::string why = rc == EAI_SYSTEM ? SystemText(errno) : ::gai_strerror(rc);
      return Fail(EHOSTUNREACH, "cannot resolve " + host + ": " + why);
    }
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
      const uint32_t addr =
          ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      // Duplicates are skipped so the same address is not tried twice within the deadline.
      if (std::find(addrs.begin(), addrs.end(), addr) == addrs.end()) addrs.push_back(addr);
    }
    if (addrs.empty()) return Fail(EHOSTUNREACH, "cannot resolve " + host + ": no IPv4 address");
  }

  // A new connection starts with nothing left over from an earlier one.
  fInPos = fInEnd = 0;
  fReadFailure = 0;
  fReadFailureText.clear();

  // A descriptor that already existed (from Bind) is kept for every attempt and never closed here;
  // without one, each address gets a fresh descriptor.
  const bool bound = fFd >= 0;
  for (const uint32_t addr : addrs) {
    if (fFd < 0 && !CreateDescriptor()) return false;
    if (TryConnect(addr, port, deadline)) {
      // An interrupt that arrives as the connect completes still fails the call.
      if (fInterrupted.load()) return Fail(kErrInterrupted);
      const sockaddr_in peer = MakeAddress(addr, port);  // no need to ask the kernel
      AdoptConnected(&peer);
      return true;
    }
    // Timeout and interrupt stop the loop because the deadline is shared; other errors move on.
    // Example: first address refused, second times out, so the third is not tried.
    if (fLastError == kErrTimeout || fLastError == kErrInterrupted) break;
    if (!bound) CloseDescriptor();
  }
  // Harmless when the descriptor is already gone, since CloseDescriptor ignores -1.
  if (!bound) CloseDescriptor();
  return false;
}

// Starts a non-blocking connect, waits for the descriptor to become writable, then reads SO_ERROR
// for the outcome.
bool TTcpSocket::TryConnect(uint32_t addr, uint16_t port, const TDeadline& deadline) {
  const sockaddr_in sa = MakeAddress(addr, port);
  if (::connect(fFd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) return true;
  // EINTR leaves a non-blocking connect going on in the background, as EINPROGRESS does.
  if (errno != EINPROGRESS && errno != EINTR) {
    return Fail(errno, "connect " + Endpoint(addr, port) + ": " + SystemText(errno));
  }
  const TWait waited = WaitFor(POLLOUT, deadline);
  if (waited == TWait::Timeout) {
    return Fail(kErrTimeout, "connect " + Endpoint(addr, port) + ": timed out");
  }
  if (waited != TWait::Ready) return WaitResultToError(waited);
  int err = 0;
  socklen_t len = sizeof(err);
  // SO_ERROR holds the result of the background connect, e.g. ECONNREFUSED.
  if (::getsockopt(fFd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(err, "connect " + Endpoint(addr, port) + ": " + SystemText(err));
  return true;
}

// Remembered so CreateDescriptor and AdoptConnected reapply it. ms is rounded up to whole seconds,
// e.g. 1500 gives 2; on with ms of 0 or less gives l_linger 0, which makes close reset the
// connection.
void TTcpSocket::SetLinger(bool on, int ms) {
  fLinger = std::make_pair(on, ms);
  if (fFd < 0) return;
  linger value{};
  value.l_onoff = on ? 1 : 0;
  value.l_linger = on && ms > 0 ? (ms + 999) / 1000 : 0;
  ::setsockopt(fFd, SOL_SOCKET, SO_LINGER, &value, sizeof(value));
}

// A negative value restores the default; 0 is kept as 0.
void TTcpSocket::SetTimeout(int ms) {
  fTimeoutMs = ms < 0 ? kDefaultTimeoutMs : ms;
}

// --- waiting ---

TTcpSocket::TWait TTcpSocket::WaitFor(short events, const TDeadline& deadline) {
  // Each pass re-checks the flag and the descriptor, since Interrupt or Close can change them
  // between polls.
  for (;;) {
    if (fInterrupted.load()) return TWait::Interrupted;
    if (fFd < 0) {
      Fail(EBADF, "the socket is closed");
      return TWait::Failed;
    }
    const int left = deadline.RemainingMs();
    pollfd entry{fFd, events, 0};
    // No single poll exceeds kWakeSliceMs; e.g. 2500 ms left gives polls of 1000, 1000 and 500.
    const int ready = ::poll(&entry, 1, std::min(left, kWakeSliceMs));
    // Any event counts, errors and hang-ups included: the call that follows
    // reports them with its own errno.
    if (ready > 0) return fInterrupted.load() ? TWait::Interrupted : TWait::Ready;
    if (ready < 0) {
      // EINTR retries with the remaining time recomputed from the deadline.
      if (errno == EINTR) continue;
      Fail(errno, "poll: " + SystemText(errno));
      return TWait::Failed;
    }
    // A timeout counts only when this poll covered all the remaining time; otherwise it was just
    // one slice.
    if (left <= kWakeSliceMs) return TWait::Timeout;
  }
}

// Ready maps to true and everything else to false, so callers can return the result directly.
bool TTcpSocket::WaitResultToError(TWait result) {
  switch (result) {
    case TWait::Timeout:
      return Fail(kErrTimeout);
    case TWait::Interrupted:
      return Fail(kErrInterrupted);
    case TWait::Failed:
      return false;  // WaitFor set the error
    case TWait::Ready:
      break;
  }
  return true;
}

// True when a read would return without waiting: bytes already buffered, a stored failure to
// report, an interrupt, or decrypted bytes held inside OpenSSL that poll cannot see.
bool TTcpSocket::ReadyNow() const {
  return Buffered() > 0 || fReadFailure != 0 || fInterrupted.load() ||
         (fTls && SSL_has_pending(fTls->ssl.get()) == 1);
}

// Either pointer may be null. Returns true if any socket is ready, false on timeout, on a poll
// error, or when neither has anything to poll. fWaitEvents is polled so a TLS read that needs to
// write waits for POLLOUT.
bool TTcpSocket::WaitAny(TTcpSocket* first, TTcpSocket* second, int timeoutMs, bool& firstReady,
                         bool& secondReady) {
  TTcpSocket* const sockets[2] = {first, second};
  bool* const ready[2] = {&firstReady, &secondReady};
  firstReady = secondReady = false;
  // timeoutMs is used as given; callers apply EffectiveTimeout first.
  const TDeadline deadline(timeoutMs);
  for (;;) {
    bool any = false;
    pollfd entries[2];
    size_t owners[2];
    nfds_t count = 0;
    for (size_t i = 0; i < 2; ++i) {
      TTcpSocket* socket = sockets[i];
      if (socket == nullptr) continue;
      if (socket->ReadyNow()) {
        *ready[i] = any = true;
      } else if (socket->fFd >= 0) {
        entries[count] = pollfd{socket->fFd, socket->fWaitEvents, 0};
        owners[count++] = i;
      }
    }
    if (any) return true;
    // Nothing buffered and no descriptor to poll: nothing can become ready.
    if (count == 0) return false;

    const int left = deadline.RemainingMs();
    const int polled = ::poll(entries, count, std::min(left, kWakeSliceMs));
    // On EINTR polled is negative, so the loop below is skipped and the outer loop polls again.
    if (polled < 0 && errno != EINTR) return false;
    if (polled == 0 && left <= kWakeSliceMs) return false;
    for (nfds_t k = 0; polled > 0 && k < count; ++k) {
      if (entries[k].revents == 0) continue;
      TTcpSocket* socket = sockets[owners[k]];
      // Readable TLS may carry only handshake records (a TLS 1.3 session
      // ticket): take a look so "ready" means a read will have something.
      if (!socket->fTls || socket->FillOnce() != TFill::WouldBlock) *ready[owners[k]] = any = true;
    }
    if (any) return true;
  }
}

// A closed socket still counts as readable while it holds buffered bytes or a stored failure,
// since reading delivers those.
bool TTcpSocket::CanRead(int timeoutMs) {
  ClearError();
  if (fFd < 0 && !ReadyNow()) return Fail(EBADF, "the socket is closed");
  bool mine = false;
  bool unused = false;
  if (WaitAny(this, nullptr, EffectiveTimeout(timeoutMs), mine, unused)) return true;
  // Every false from WaitAny, poll errors included, is reported as a timeout.
  return Fail(kErrTimeout);
}

// The timeout is resolved with a's defaults and applied to both sockets.
bool WaitReadable(TTcpSocket& a, TTcpSocket& b, int timeoutMs, bool& aReady, bool& bReady) {
  return TTcpSocket::WaitAny(&a, &b, a.EffectiveTimeout(timeoutMs), aReady, bReady);
}

// --- reading ---

TTcpSocket::TFill TTcpSocket::FillOnce() {
  // A stored failure is sticky: no further read is tried until Reset or Connect clears it.
  if (fReadFailure != 0) return TFill::Failed;
  // Drop what was handed out once it is at least half the buffer, so a long
  // run of lines costs amortised constant copying.
  if (fInPos == fInEnd) {
    fInPos = fInEnd = 0;
  } else if (fInPos > 0 && fInPos >= fInEnd / 2) {
    std::memmove(fIn.data(), fIn.data() + fInPos, fInEnd - fInPos);
    fInEnd -= fInPos;
    fInPos = 0;
  }
  // fIn keeps its size between reads (only fInEnd moves), so room for a
  // chunk is zero-filled once, not before every read.
  if (fIn.size() < fInEnd + kReadChunk) fIn.resize(fInEnd + kReadChunk);
  char* into = fIn.data() + fInEnd;

  if (!fTls) {
    // No flags: the descriptor is non-blocking, so an empty socket gives EAGAIN.
    const ssize_t got = ::recv(fFd, into, kReadChunk, 0);
    if (got > 0) {
      fInEnd += static_cast<size_t>(got);
      return TFill::Data;
    }
    // An orderly close is kept as kErrClosed without text; LastErrorDesc supplies the wording.
    if (got == 0) {
      fReadFailure = kErrClosed;
      return TFill::Failed;
    }
    const int err = errno;
    if (IsRetryable(err)) {
      // fWaitEvents records what the next wait must poll for.
      fWaitEvents = POLLIN;
      return TFill::WouldBlock;
    }
    fReadFailure = err;
    fReadFailureText = "recv: " + SystemText(err);
    return TFill::Failed;
  }

  SSL* ssl = fTls->ssl.get();
  size_t got = 0;
  ERR_clear_error();
  const int rc = SSL_read_ex(ssl, into, kReadChunk, &got);
  if (rc == 1) {
    fInEnd += got;
    fWaitEvents = POLLIN;
    return TFill::Data;
  }
  const int sysErr = errno;
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      fWaitEvents = POLLIN;
      return TFill::WouldBlock;
    // TLS must send before it can read more, so the next wait polls for writable.
    case SSL_ERROR_WANT_WRITE:
      fWaitEvents = POLLOUT;
      return TFill::WouldBlock;
    // The peer sent close_notify; the link is not marked broken, so Close may still send its own.
    case SSL_ERROR_ZERO_RETURN:
      fReadFailure = kErrClosed;
      return TFill::Failed;
    case SSL_ERROR_SYSCALL:
      fTls->broken = true;
      // A syscall error with errno 0 is end of file without close_notify and is recorded as a
      // plain close.
      fReadFailure = sysErr != 0 ? sysErr : kErrClosed;
      if (sysErr != 0) fReadFailureText = "recv: " + SystemText(sysErr);
      ERR_clear_error();
      return TFill::Failed;
    default:
      fTls->broken = true;
      fReadFailure = kErrTls;
      fReadFailureText = "TLS read: " + TakeTlsErrors();
      return TFill::Failed;
  }
}

void TTcpSocket::ReportReadFailure() {
  // Interrupt() shut the connection down, which reads as a close: say why.
  if (fInterrupted.load()) {
    Fail(kErrInterrupted);
  } else {
    Fail(fReadFailure, fReadFailureText);
  }
}

// Loops until at least one new chunk arrives; a stored failure or interrupt is reported before any
// read is tried.
bool TTcpSocket::FillWithin(const TDeadline& deadline) {
  for (;;) {
    if (fInterrupted.load()) return Fail(kErrInterrupted);
    if (fReadFailure != 0) {
      ReportReadFailure();
      return false;
    }
    if (fFd < 0) return Fail(EBADF, "the socket is closed");
    const TFill filled = FillOnce();
    if (filled == TFill::Data) return true;
    if (filled == TFill::Failed) {
      ReportReadFailure();
      return false;
    }
    const TWait waited = WaitFor(fWaitEvents, deadline);
    if (waited != TWait::Ready) return WaitResultToError(waited);
  }
}

// count is clipped to what is buffered, e.g. asking for 10 with 4 buffered returns 4.
std::string TTcpSocket::TakeBuffered(size_t count) {
  std::string out(fIn.data() + fInPos, std::min(count, Buffered()));
  fInPos += out.size();
  return out;
}

std::string TTcpSocket::RecvPacket(int timeoutMs) {
  ClearError();
  if (fInterrupted.load()) {
    Fail(kErrInterrupted);
    return {};
  }
  // Reads only when nothing is buffered, so buffered bytes are returned without touching the
  // descriptor.
  if (Buffered() == 0 && !FillWithin(TDeadline(EffectiveTimeout(timeoutMs)))) return {};
  return TakeBuffered(Buffered());
}

// Returns one line without its LF or CR LF. fLastLineComplete stays false unless a line end was
// consumed; with maxLen set, an over-long line is returned in maxLen-sized pieces.
std::string TTcpSocket::RecvLine(int timeoutMs, size_t maxLen) {
  ClearError();
  fLastLineComplete = false;
  if (fInterrupted.load()) {
    Fail(kErrInterrupted);
    return {};
  }
  const TDeadline deadline(EffectiveTimeout(timeoutMs));
  size_t scanned = 0;  // bytes after fInPos known to hold no LF
  for (;;) {
    const char* base = fIn.data() + fInPos;
    const size_t avail = Buffered();
    // With a cap, a whole line is at most maxLen bytes plus CR LF; no need to
    // look further for its end.
    const size_t window = (maxLen == 0 || maxLen >= avail) ? avail : std::min(avail, maxLen + 2);
    if (scanned < window) {
      const void* lf = std::memchr(base + scanned, '\n', window - scanned);
      if (lf != nullptr) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - base);
        const size_t len = end > 0 && base[end - 1] == '\r' ? end - 1 : end;
        // A line end was found but the line is too long, e.g. LF at offset 11 without CR gives len
        // 11 above maxLen 10: the first 10 bytes go out as an incomplete line and the rest stays
        // buffered.
        if (maxLen != 0 && len > maxLen) return TakeBuffered(maxLen);
        std::string line(base, len);
        fInPos += end + 1;
        fLastLineComplete = true;
        return line;
      }
      scanned = window;
    }
    // No LF within maxLen + 2 bytes, e.g. 12 bytes without LF for maxLen 10: the first maxLen
    // bytes are returned as a partial line.
    if (maxLen != 0 && avail > maxLen && avail - maxLen >= 2) return TakeBuffered(maxLen);

    if (FillWithin(deadline)) continue;
    // Any failure other than a close, or a close with nothing buffered, returns an empty string
    // with the error kept.
    if (fLastError != kErrClosed || Buffered() == 0) return {};
    // Closed mid-line: the rest is the last line. A final CR is taken as the
    // first half of a line end the peer never finished.
    ClearError();
    size_t len = Buffered();
    if (fIn[fInEnd - 1] == '\r') --len;
    if (maxLen != 0 && len > maxLen) return TakeBuffered(maxLen);
    std::string line(fIn.data() + fInPos, len);
    fInPos = fInEnd;
    return line;
  }
}

// --- writing ---

bool TTcpSocket::SendString(std::string_view data) {
  // Blocks until every byte is written or the deadline passes; on failure the count already sent
  // is not reported.
  ClearError();
  if (fInterrupted.load()) return Fail(kErrInterrupted);
  if (fFd < 0) return Fail(EBADF, "the socket is closed");
  // The deadline is the socket's own timeout; there is no per-call timeout here.
  const TDeadline deadline(fTimeoutMs);
  size_t done = 0;
  while (done < data.size()) {
    short waitFor = POLLOUT;
    if (!fTls) {
      const ssize_t sent = ::send(fFd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      // A zero return is treated as EPIPE, which fails the call.
      const int err = sent < 0 ? errno : EPIPE;
      if (!IsRetryable(err)) {
        if (fInterrupted.load()) return Fail(kErrInterrupted);
        return Fail(err, "send: " + SystemText(err));
      }
    } else {
      SSL* ssl = fTls->ssl.get();
      size_t sent = 0;
      ERR_clear_error();
      const int rc = SSL_write_ex(ssl, data.data() + done, data.size() - done, &sent);
      if (rc == 1) {
        done += sent;
        continue;
      }
      const int sysErr = errno;
      const int kind = SSL_get_error(ssl, rc);
      // TLS must read before this write can continue, so the wait polls for readable.
      if (kind == SSL_ERROR_WANT_READ) {
        waitFor = POLLIN;
      } else if (kind != SSL_ERROR_WANT_WRITE) {
        // Same broken rule as SendOnce: only SYSCALL and SSL errors forbid further OpenSSL calls.
        fTls->broken = kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_SSL;
        if (fInterrupted.load()) return Fail(kErrInterrupted);
        if (kind == SSL_ERROR_SSL) return Fail(kErrTls, "TLS write: " + TakeTlsErrors());
        ERR_clear_error();
        if (kind == SSL_ERROR_SYSCALL && sysErr != 0) {
          return Fail(sysErr, "send: " + SystemText(sysErr));
        }
        // Remaining kinds, such as ZERO_RETURN, are reported as a close by the peer.
        return Fail(kErrClosed);
      }
    }
    const TWait waited = WaitFor(waitFor, deadline);
    if (waited != TWait::Ready) return WaitResultToError(waited);
  }
  return true;
}

// One attempt without waiting; true also when nothing could be written now, so callers must check
// sent.
bool TTcpSocket::TrySend(std::string_view data, size_t& sent) {
  ClearError();
  sent = 0;
  if (fInterrupted.load()) return Fail(kErrInterrupted);
  if (fFd < 0) return Fail(EBADF, "the socket is closed");
  // Gives SendOnce somewhere to write its broken flag on plain sockets.
  bool ignored = false;
  int err = 0;
  const TDetachedConn::TIo io = SendOnce(fFd, fTls ? fTls->ssl.get() : nullptr,
                                         fTls ? fTls->broken : ignored, data, sent, err);
  if (io != TDetachedConn::TIo::Failed) return true;
  if (fInterrupted.load()) return Fail(kErrInterrupted);
  // The text always carries the system message for err, which is EPROTO for TLS protocol errors.
  return Fail(err, "send: " + SystemText(err));
}

// Returns an empty TDetachedConn when there is no descriptor or after Interrupt. Otherwise the
// socket is left without a descriptor, unread buffered bytes are discarded and the buffer's memory
// is released.
TDetachedConn TTcpSocket::Detach() {
  if (fFd < 0 || fInterrupted.load()) return {};
  int fd = -1;
  {
    std::lock_guard guard(fFdLock);
    // Taken under the lock, so a later Interrupt on this socket cannot shut down the descriptor
    // the detached connection now owns.
    fd = std::exchange(fFd, -1);
  }
  fInPos = fInEnd = 0;
  fIn.clear();
  fIn.shrink_to_fit();
  fWaitEvents = POLLIN;
  return TDetachedConn(fd, std::move(fTls));
}

// --- detached connections ---

TDetachedConn::TDetachedConn(int fd, std::unique_ptr<TTcpSocket::TTlsLink> tls)
    : fFd(fd), fTls(std::move(tls)) {}

// A default-constructed connection has no descriptor; Send and Drain on it return Failed.
TDetachedConn::TDetachedConn() = default;

TDetachedConn::~TDetachedConn() {
  Close();
}

// The source is left with no descriptor and no TLS link, so its destructor closes nothing.
TDetachedConn::TDetachedConn(TDetachedConn&& other) noexcept
    : fFd(std::exchange(other.fFd, -1)), fTls(std::move(other.fTls)) {}

TDetachedConn& TDetachedConn::operator=(TDetachedConn&& other) noexcept {
  if (this != &other) {
    Close();
    fFd = std::exchange(other.fFd, -1);
    fTls = std::move(other.fTls);
  }
  return *this;
}

// Unlike TTcpSocket::Close there is no interrupt flag here; close_notify is attempted once unless
// the link is broken.
void TDetachedConn::Close() {
  if (fTls) {
    if (!fTls->broken && fFd >= 0) {
      // One attempt: close_notify goes out if the send buffer takes it.
      ERR_clear_error();
      SSL_shutdown(fTls->ssl.get());
    }
    fTls.reset();
    ERR_clear_error();
  }
  if (fFd >= 0) ::close(std::exchange(fFd, -1));
}

// Failure details stay inside SendOnce; callers see only the TIo result and the count sent.
TDetachedConn::TIo TDetachedConn::Send(std::string_view data, size_t& sent) {
  if (fFd < 0) return TIo::Failed;
  bool ignored = false;
  int err = 0;
  return SendOnce(fFd, fTls ? fTls->ssl.get() : nullptr, fTls ? fTls->broken : ignored, data, sent,
                  err);
}

// Reads and discards input without waiting: Done when nothing more is ready, Later when limit is
// reached, Failed on close, error or a broken link. One read can pass the limit by up to 2047
// bytes, e.g. limit 3000 stops after two reads at 4096.
TDetachedConn::TIo TDetachedConn::Drain(size_t limit) {
  if (fFd < 0) return TIo::Failed;
  char buf[2048];
  size_t total = 0;
  while (total < limit) {
    if (!fTls) {
      const ssize_t n = ::recv(fFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      // A zero return means the peer closed, which counts as Failed.
      if (n < 0 && IsRetryable(errno)) return TIo::Done;
      return TIo::Failed;
    }
    if (fTls->broken) return TIo::Failed;
    size_t got = 0;
    ERR_clear_error();
    const int rc = SSL_read_ex(fTls->ssl.get(), buf, sizeof buf, &got);
    if (rc == 1) {
      total += got;
      continue;
    }
    const int kind = SSL_get_error(fTls->ssl.get(), rc);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return TIo::Done;
    fTls->broken = kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_SSL;
    ERR_clear_error();
    return TIo::Failed;
  }
  return TIo::Later;
}

// --- TLS ---

bool TTcpSocket::StartTlsServer(TTlsContext& ctx, int timeoutMs) {
  // The server side sets no SNI; the empty name is ignored.
  return StartTls(ctx, true, std::string(), timeoutMs);
}

bool TTcpSocket::StartTlsClient(TTlsContext& ctx, const std::string& sniHost, int timeoutMs) {
  return StartTls(ctx, false, sniHost, timeoutMs);
}

bool TTcpSocket::StartTls(TTlsContext& ctx, bool server, const std::string& sniHost,
                          int timeoutMs) {
  ClearError();
  if (fInterrupted.load()) return Fail(kErrInterrupted);
  if (fFd < 0) return Fail(EBADF, "TLS: the socket is not connected");
  if (fTls) return Fail(EALREADY, "TLS: already started");
  // A read failure stored before the handshake is reported instead of starting one.
  if (fReadFailure != 0) {
    ReportReadFailure();
    return false;
  }
  // Bytes already buffered are dropped; from here the handshake reads from the descriptor through
  // the BIO.
  fInPos = fInEnd = 0;

  ERR_clear_error();
  // The link stays local until the handshake succeeds; any failure frees it and leaves the socket
  // plain.
  auto link = std::make_unique<TTlsLink>();
  link->bio.fd = fFd;
  link->ssl.reset(SSL_new(ctx.Native()));
  if (!link->ssl) return Fail(ENOMEM, "TLS: " + TakeTlsErrors());
  BIO* bio = NewSocketBio(link->bio);
  if (bio == nullptr) return Fail(ENOMEM, "TLS: " + TakeTlsErrors());
  SSL* ssl = link->ssl.get();
  // One BIO serves both directions, and SSL_set_bio hands its ownership to the SSL object.
  SSL_set_bio(ssl, bio, bio);
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    uint32_t ignored = 0;
    // Server names are host names only; addresses are never sent as SNI.
    if (!sniHost.empty() && !ParseIPv4(sniHost, ignored) &&
        sniHost.find(':') == std::string::npos) {
      // This control call is what SSL_set_tlsext_host_name expands to.
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(sniHost.c_str()));
    }
  }

  const TDeadline deadline(EffectiveTimeout(timeoutMs));
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl);
    if (rc == 1) break;
    const int sysErr = errno;
    const int kind = SSL_get_error(ssl, rc);
    short waitFor = POLLIN;
    if (kind == SSL_ERROR_WANT_WRITE) {
      waitFor = POLLOUT;
    } else if (kind != SSL_ERROR_WANT_READ) {
      // A fatal error after an interrupt is reported as interruption, since shutdown likely caused
      // it.
      if (kind == SSL_ERROR_SSL && !fInterrupted.load()) {
        return Fail(kErrTls, "TLS handshake: " + TakeTlsErrors());
      }
      ERR_clear_error();
      if (fInterrupted.load()) return Fail(kErrInterrupted);
      if (kind == SSL_ERROR_SYSCALL && sysErr != 0) {
        return Fail(sysErr, "TLS handshake: " + SystemText(sysErr));
      }
      // Reached for SYSCALL with errno 0 and the other remaining kinds such as ZERO_RETURN.
      return Fail(kErrClosed, "TLS handshake: connection closed by peer");
    }
    const TWait waited = WaitFor(waitFor, deadline);
    if (waited == TWait::Timeout) return Fail(kErrTimeout, "TLS handshake: timed out");
    if (waited != TWait::Ready) return WaitResultToError(waited);
  }
  fTls = std::move(link);
  fWaitEvents = POLLIN;
  return true;
}

bool TTcpSocket::IsTls() const {
  return fTls != nullptr;
}

// The protocol name as OpenSSL reports it, e.g. "TLSv1.3"; empty without TLS.
std::string TTcpSocket::TlsVersion() const {
  return fTls ? std::string(SSL_get_version(fTls->ssl.get())) : std::string();
}

std::string TTcpSocket::TlsCipher() const {
  if (!fTls) return {};
  const SSL_CIPHER* cipher = SSL_get_current_cipher(fTls->ssl.get());
  return cipher != nullptr ? std::string(SSL_CIPHER_get_name(cipher)) : std::string();
}

namespace {

struct TX509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct TBioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

// The subject in RFC 2253 form; empty without TLS, without a peer certificate, or if printing
// fails. The memory BIO is not NUL-terminated, so its length is used.
std::string TTcpSocket::TlsPeerSubject() const {
  if (!fTls) return {};
  const std::unique_ptr<X509, TX509Free> cert(SSL_get1_peer_certificate(fTls->ssl.get()));
  if (!cert) return {};
  const std::unique_ptr<BIO, TBioFree> out(BIO_new(BIO_s_mem()));
  if (!out ||
      X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Checks in order: a certificate is present, the chain verification recorded during the handshake
// passed, and the certificate names host (an IPv4 literal is matched as an address, anything else
// as a host name). why gets the first reason that fails.
bool TTcpSocket::TlsPeerVerified(const std::string& host, std::string& why) const {
  if (!fTls) {
    why = "no TLS";
    return false;
  }
  SSL* ssl = fTls->ssl.get();
  const std::unique_ptr<X509, TX509Free> cert(SSL_get1_peer_certificate(ssl));
  if (!cert) {
    why = "no certificate";
    return false;
  }
  const long result = SSL_get_verify_result(ssl);
  // Reads the result OpenSSL stored during the handshake; verification is not run again here.
  if (result != X509_V_OK) {
    why = X509_verify_cert_error_string(result);
    return false;
  }
  uint32_t ignored = 0;
  const int match = ParseIPv4(host, ignored)
                        ? X509_check_ip_asc(cert.get(), host.c_str(), 0)
                        : X509_check_host(cert.get(), host.c_str(), host.size(), 0, nullptr);
  ERR_clear_error();
  if (match != 1) {
    why = "certificate does not name " + host;
    return false;
  }
  return true;
}

// --- errors and addresses ---

void TTcpSocket::ClearError() {
  fLastError = 0;
  fErrorText.clear();
}

// Always returns false, so callers can write "return Fail(...)".
bool TTcpSocket::Fail(int code, std::string text) {
  fLastError = code;
  fErrorText = std::move(text);
  return false;
}

// Stored text wins; otherwise the socket's own codes get fixed wording and any other code gets the
// system message.
std::string TTcpSocket::LastErrorDesc() const {
  if (fLastError == 0) return {};
  if (!fErrorText.empty()) return fErrorText;
  switch (fLastError) {
    case kErrTimeout:
      return "timed out";
    case kErrClosed:
      return "connection closed by peer";
    case kErrInterrupted:
      return "interrupted";
    default:
      return SystemText(fLastError);
  }
}

std::string TTcpSocket::PeerIP() const {
  return IPv4ToString(PeerIPLong());
}
uint16_t TTcpSocket::PeerPort() const {
  return ntohs(fPeer.sin_port);
}
uint32_t TTcpSocket::PeerIPLong() const {
  return ntohl(fPeer.sin_addr.s_addr);
}
std::string TTcpSocket::LocalIP() const {
  return IPv4ToString(ntohl(fLocal.sin_addr.s_addr));
}
uint16_t TTcpSocket::LocalPort() const {
  return ntohs(fLocal.sin_port);
}

std::string IPv4ToString(uint32_t hostOrder) {
  in_addr addr{};
  addr.s_addr = htonl(hostOrder);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof(text));
  return text;
}

bool ParseIPv4(const std::string& text, uint32_t& hostOrder) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  hostOrder = ntohl(addr.s_addr);
  return true;
}
