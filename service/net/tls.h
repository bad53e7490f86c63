// TLS settings shared by the service's sockets, and the glue that runs an
// OpenSSL connection over one of our non-blocking descriptors.
//
// A TTlsContext holds one SSL_CTX: TLS 1.2 at least, OpenSSL's default secure
// cipher list, no compression, no renegotiation (session tickets stay on). A
// peer that drops the connection without close_notify is treated as an
// orderly close, since SMTP ends its own conversations.
// The client context does not verify the server's certificate: the gateway
// relays and sends test mail to whatever host it is told, and those often
// present self-signed or mismatched certificates. Callers that need checks
// configure Native() themselves.
//
// Threads: a context is immutable once built and may be shared by any number
// of sockets on any threads (OpenSSL locks its own internals).
// Blocking: Server() reads two files; nothing else here blocks.
// Errors: factories return nullptr; Server() also fills `error` with the file
// and OpenSSL's reasons. TakeTlsErrors() drains the calling thread's OpenSSL
// error queue into text.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

struct TSslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct TSslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using TSslCtxPtr = std::unique_ptr<SSL_CTX, TSslCtxFree>;
using TSslPtr = std::unique_ptr<SSL, TSslFree>;

class TTlsContext {
  // Lets the factories use make_shared while nobody else can build an
  // unconfigured context.
  struct TPassKey {
    explicit TPassKey() = default;
  };

 public:
  // Server side with PEM key + certificate (chain); nullptr and `error` set
  // when they cannot be loaded or do not match. `askClientCert` asks the
  // client for a certificate, which it may or may not send; none is verified
  // (see TTcpSocket::TlsPeerSubject).
  static std::shared_ptr<TTlsContext> Server(const std::string& keyFile,
                                             const std::string& certFile, std::string& error,
                                             bool askClientCert = false);
  // Client side without certificate verification during the handshake (see
  // above). With `trustSystemCAs` the system's trusted authorities are
  // loaded, so a caller may check the outcome afterwards
  // (TTcpSocket::TlsPeerVerified). nullptr only when OpenSSL cannot allocate
  // a context.
  static std::shared_ptr<TTlsContext> Client(bool trustSystemCAs = false);

  TTlsContext(TPassKey, TSslCtxPtr ctx) : fCtx(std::move(ctx)) {}
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  SSL_CTX* Native() const { return fCtx.get(); }

 private:
  TSslCtxPtr fCtx;
};

// What the socket BIO needs to know about its descriptor. It must outlive the
// BIO (the SSL object that owns it).
struct TSocketBioState {
  int fd = -1;
  bool eof = false;  // the peer closed its side: OpenSSL asks to tell EOF from an error
};

// A BIO that reads with recv() and writes with send(MSG_NOSIGNAL), so a TLS
// write to a closed peer returns EPIPE instead of raising SIGPIPE even in a
// thread that has not blocked the signal. On a non-blocking descriptor it
// reports EAGAIN as "retry", which OpenSSL turns into SSL_ERROR_WANT_READ/WRITE.
// nullptr when OpenSSL cannot allocate it.
BIO* NewSocketBio(TSocketBioState& state);

// The calling thread's queued OpenSSL errors as one line ("; "-separated),
// "unknown TLS error" when the queue is empty. The queue is left empty.
std::string TakeTlsErrors();
