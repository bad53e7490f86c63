// Blocking-style IPv4 TCP socket with optional TLS, used by listeners, SMTP
// sessions and outgoing connections.
//
// Every call that waits takes a time-out in milliseconds; a negative value
// means the default set by SetTimeout() (60 s to begin with), 0 means "only
// what is possible right now". Internally the descriptor is non-blocking and
// every wait is a poll() against a deadline, for plain and TLS traffic alike,
// so a silent or stuck peer never holds a call past its time-out.
// Incoming bytes are read in 16 KiB chunks into a buffer that RecvLine(),
// RecvPacket(), CanRead() and WaitReadable() all share.
//
// Threads: one owner thread uses the socket. The only exception is
// Interrupt(), which any thread may call at any time (also while the owner is
// blocked, or is closing): it shuts the connection down with
// shutdown(SHUT_RDWR), which wakes the owner's poll, but it never closes the
// descriptor, so the number cannot be reused under the owner. The owner's
// calls then fail with kErrInterrupted until Reset(). Moving a socket is an
// owner operation and must not race with Interrupt().
// SIGPIPE: plain sends use MSG_NOSIGNAL and TLS goes through a BIO that does
// the same (see tls.h), so a closed peer yields EPIPE, never the signal.
// Blocking: Connect() resolves names with getaddrinfo(), which does not honour
// the time-out; pass dotted addresses where that matters.
// Errors: calls report success by their result; LastError() then holds an
// errno-style code (0 after success) and LastErrorDesc() readable text. Codes
// with a fixed meaning: kErrTimeout, kErrClosed (orderly close by the peer:
// FIN, with or without a TLS close_notify before it), kErrInterrupted and
// kErrTls (TLS protocol failure; the text holds OpenSSL's reasons). Others are
// plain errno values such as ECONNREFUSED or ECONNRESET.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class TTlsContext;
class TDetachedConn;

class TTcpSocket {
 public:
  static constexpr int kDefaultTimeoutMs = 60000;
  static constexpr int kErrTimeout = ETIMEDOUT;
  static constexpr int kErrClosed = ENOTCONN;
  static constexpr int kErrInterrupted = ECANCELED;
  static constexpr int kErrTls = EPROTO;

  // No descriptor yet; Bind() or Connect() creates one.
  TTcpSocket();
  // Adopts an accepted, connected descriptor (made non-blocking here).
  explicit TTcpSocket(int fd);
  // Closes; a TLS close_notify is sent only if it goes out without waiting.
  ~TTcpSocket();
  TTcpSocket(TTcpSocket&& other) noexcept;
  TTcpSocket& operator=(TTcpSocket&& other) noexcept;
  TTcpSocket(const TTcpSocket&) = delete;
  TTcpSocket& operator=(const TTcpSocket&) = delete;

  // Creates the descriptor (SO_REUSEADDR set) and binds it; "" or "0.0.0.0"
  // binds every address, port 0 picks a free port (see LocalPort()). Fails
  // when the socket already has a descriptor.
  bool Bind(const std::string& ip, uint16_t port);
  bool Listen(int backlog = 128);
  // Waits for a connection and returns its descriptor (close-on-exec, for
  // TTcpSocket(int)); -1 with LastError() == 0 on time-out, -1 with the code
  // on failure (kErrInterrupted after Interrupt()).
  int Accept(int timeoutMs);
  // Accept() handing the connection over as a socket, set up as
  // TTcpSocket(int) would, minus the calls that only learn what accept4
  // already reports (the peer) or can set itself (non-blocking). Without a
  // descriptor (Handle() < 0) on time-out or failure, LastError() as Accept().
  TTcpSocket AcceptSocket(int timeoutMs);
  // `host` is a dotted IPv4 address or a name (IPv4 results tried in order,
  // all within one time-out). A socket bound before keeps its descriptor and
  // so its local address; otherwise a new descriptor is made. On failure an
  // unbound socket is left without a descriptor.
  bool Connect(const std::string& host, uint16_t port, int timeoutMs);

  // SO_LINGER. Linux counts in seconds: `ms` > 0 rounds up to whole seconds,
  // 0 with `on` makes Close() abortive (RST). Remembered and applied to a
  // descriptor made later.
  void SetLinger(bool on, int ms);
  // Default time-out for calls given a negative one, and the time-out of
  // SendString(); a negative value restores kDefaultTimeoutMs.
  void SetTimeout(int ms);
  int Timeout() const { return fTimeoutMs; }

  // True when a read would not wait: buffered or TLS-decrypted bytes, data on
  // the descriptor, or a close/error/interrupt that the next read reports.
  // False on time-out (kErrTimeout) or without a descriptor (EBADF).
  bool CanRead(int timeoutMs);
  // Everything buffered, or else what one read brings. "" with LastError() set
  // on time-out, close, error or interrupt.
  std::string RecvPacket(int timeoutMs);
  // One line without its LF or CR LF; further bytes stay buffered.
  //  * maxLen > 0 caps a line: once more than maxLen bytes of it are known,
  //    the first maxLen bytes are returned and the rest is read as the next
  //    line. A line of exactly maxLen bytes plus its line end is not capped.
  //  * The peer closing mid-line: the unterminated rest (minus one trailing
  //    CR) is returned as a last line with LastError() == 0; the next call
  //    reports kErrClosed.
  //  * Time-out keeps the partial line buffered for the next call.
  // LastLineComplete() tells a capped or unterminated line from a whole one.
  // "" with LastError() != 0 is a failure; "" with 0 is an empty line.
  // maxLen == 0 puts no bound on the buffer: pass one for untrusted peers.
  std::string RecvLine(int timeoutMs, size_t maxLen = 0);
  // Whether the last line RecvLine() returned ended with LF.
  bool LastLineComplete() const { return fLastLineComplete; }
  // Sends all of `data` within Timeout(); false with LastError() otherwise
  // (some of it may have gone out).
  bool SendString(std::string_view data);
  // One attempt to send without waiting: `sent` gets how much of `data` went
  // out (0 when the peer's window is full). False on failure (LastError()).
  // A TLS write that went out in part must be continued with the rest.
  bool TrySend(std::string_view data, size_t& sent);

  // TLS handshake on the connected descriptor, as server (TLS from the first
  // byte, or after STARTTLS) or as client. Bytes buffered before the
  // handshake are dropped: whatever a peer sent ahead of it in clear must not
  // be read as if it came through TLS. `sniHost` is sent as server name when
  // it is a host name (not for empty text or an IP address). On failure the
  // socket stays without TLS and should be closed.
  bool StartTlsServer(TTlsContext& ctx, int timeoutMs);
  bool StartTlsClient(TTlsContext& ctx, const std::string& sniHost, int timeoutMs);
  bool IsTls() const;
  // Negotiated protocol and cipher ("TLSv1.3", "TLS_AES_256_GCM_SHA384"); ""
  // without TLS.
  std::string TlsVersion() const;
  std::string TlsCipher() const;
  // The peer certificate's subject (RFC 2253 form); "" without TLS or when
  // the peer sent none.
  std::string TlsPeerSubject() const;
  // Client side: the server's chain checks out against the trusted
  // authorities and its certificate names `host` (a name or a dotted
  // address); otherwise false with the reason in `why`.
  bool TlsPeerVerified(const std::string& host, std::string& why) const;

  // Any thread: wakes and fails the owner's current and later calls.
  void Interrupt();
  bool Interrupted() const { return fInterrupted.load(); }
  // Owner only. Buffered bytes and the cached addresses survive Close().
  void Close();
  // Close() and forget buffers, addresses, errors and an Interrupt() that came
  // before; the time-out and linger settings stay.
  void Reset();
  int Handle() const { return fFd; }
  // Owner only: takes the descriptor and its TLS session out of the socket,
  // which is left closed (buffered input is dropped). Empty without a
  // descriptor or after Interrupt().
  TDetachedConn Detach();

  int LastError() const { return fLastError; }
  std::string LastErrorDesc() const;

  // Addresses are cached when the connection is made, so they stay readable
  // after Close(). IPs in host byte order where numeric.
  std::string PeerIP() const;
  uint16_t PeerPort() const;
  uint32_t PeerIPLong() const;
  std::string LocalIP() const;
  uint16_t LocalPort() const;

  friend bool WaitReadable(TTcpSocket& a, TTcpSocket& b, int timeoutMs, bool& aReady, bool& bReady);
  friend class TDetachedConn;

 private:
  struct TTlsLink;
  class TDeadline;
  enum class TWait { Ready, Timeout, Interrupted, Failed };
  enum class TFill { Data, WouldBlock, Failed };

  bool CreateDescriptor();
  // accept4 with `flags`, within the time-out; `peer` (may be null) gets
  // the client's address.
  int AcceptWith(int timeoutMs, int flags, sockaddr_in* peer);
  // Connected-socket set-up; `peer` when the caller knows the address.
  void AdoptConnected(const sockaddr_in* peer = nullptr);
  void CloseDescriptor();
  bool TryConnect(uint32_t addr, uint16_t port, const TDeadline& deadline);
  bool StartTls(TTlsContext& ctx, bool server, const std::string& sniHost, int timeoutMs);
  int EffectiveTimeout(int timeoutMs) const { return timeoutMs < 0 ? fTimeoutMs : timeoutMs; }

  size_t Buffered() const { return fInEnd - fInPos; }
  // Something a read would return or report without waiting.
  bool ReadyNow() const;
  // One read into the buffer without waiting; on WouldBlock fWaitEvents
  // says what to poll for.
  TFill FillOnce();
  // Reads until at least one byte arrived, or fails (LastError() set).
  bool FillWithin(const TDeadline& deadline);
  void ReportReadFailure();
  TWait WaitFor(short events, const TDeadline& deadline);
  bool WaitResultToError(TWait result);
  // Shared by CanRead() and WaitReadable(); `second` may be nullptr.
  static bool WaitAny(TTcpSocket* first, TTcpSocket* second, int timeoutMs, bool& firstReady,
                      bool& secondReady);
  std::string TakeBuffered(size_t count);

  void ClearError();
  bool Fail(int code, std::string text = {});
  void MoveFrom(TTcpSocket& other) noexcept;

  int fFd = -1;  // written by the owner under fFdLock; Interrupt() reads it under the lock
  std::mutex fFdLock;
  std::atomic<bool> fInterrupted{false};
  int fTimeoutMs = kDefaultTimeoutMs;
  std::optional<std::pair<bool, int>> fLinger;

  std::string fIn;       // read bytes up to fInEnd, room for the next read after
  size_t fInPos = 0;     // bytes of fIn already handed out
  size_t fInEnd = 0;     // end of the bytes read
  int fReadFailure = 0;  // sticky close/error of the read side, reported once the buffer is empty
  std::string fReadFailureText;
  short fWaitEvents = POLLIN;  // what the last would-block read waits for (TLS may write)
  bool fLastLineComplete = true;
  std::unique_ptr<TTlsLink> fTls;

  int fLastError = 0;
  std::string fErrorText;
  sockaddr_in fPeer{};
  sockaddr_in fLocal{};
};

// A connection taken out of its socket for a holder that only trickles bytes
// to the peer and throws away what it sends: the descriptor and, for a TLS
// connection, its TLS session (raw bytes would break the TLS stream). Costs
// two words; closes both when destroyed. Never waits.
class TDetachedConn {
 public:
  enum class TIo { Done, Later, Failed };

  TDetachedConn();
  ~TDetachedConn();
  TDetachedConn(TDetachedConn&& other) noexcept;
  TDetachedConn& operator=(TDetachedConn&& other) noexcept;
  TDetachedConn(const TDetachedConn&) = delete;
  TDetachedConn& operator=(const TDetachedConn&) = delete;

  int Fd() const { return fFd; }
  bool IsTls() const { return fTls != nullptr; }
  // One send attempt with MSG_NOSIGNAL: Done with `sent` > 0, Later when
  // nothing could go out now (a TLS write must then be retried with the same
  // bytes), Failed when the connection is broken.
  TIo Send(std::string_view data, size_t& sent);
  // Reads and drops what arrived, at most `limit` bytes per call: Done when
  // nothing is left now, Later when more is waiting, Failed when the peer
  // closed or the connection broke.
  TIo Drain(size_t limit);
  void Close();

 private:
  friend class TTcpSocket;
  TDetachedConn(int fd, std::unique_ptr<TTcpSocket::TTlsLink> tls);

  int fFd = -1;
  std::unique_ptr<TTcpSocket::TTlsLink> fTls;
};

// Waits until either socket can be read (buffered data counts, as for
// CanRead()); false on time-out or when neither has a descriptor or data.
// A socket without a descriptor is ignored. A negative time-out uses a's.
bool WaitReadable(TTcpSocket& a, TTcpSocket& b, int timeoutMs, bool& aReady, bool& bReady);

std::string IPv4ToString(uint32_t hostOrder);
// Strict dotted quad ("1.2.3.4"); false for anything else.
bool ParseIPv4(const std::string& text, uint32_t& hostOrder);
