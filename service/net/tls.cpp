#include "service/net/tls.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace {

bool IsRetryable(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

TSocketBioState& StateOf(BIO* bio) {
  return *static_cast<TSocketBioState*>(BIO_get_data(bio));
}

int SocketBioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(StateOf(bio).fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (sent < 0 && IsRetryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int SocketBioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  if (out == nullptr || len <= 0) return 0;
  TSocketBioState& state = StateOf(bio);
  const ssize_t got = ::recv(state.fd, out, static_cast<size_t>(len), 0);
  if (got == 0) state.eof = true;
  if (got < 0 && IsRetryable(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(got);
}

long SocketBioCtrl(BIO* bio, int cmd, long /*num*/, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // send() hands everything to the kernel; nothing is held back
    case BIO_CTRL_EOF:
      return StateOf(bio).eof ? 1 : 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = StateOf(bio).fd;
      return StateOf(bio).fd;
    default:
      return 0;
  }
}

BIO_METHOD* MakeSocketBioMethod() {
  BIO_METHOD* method = BIO_meth_new(
      BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "corvane socket");
  if (method == nullptr) return nullptr;
  BIO_meth_set_write(method, SocketBioWrite);
  BIO_meth_set_read(method, SocketBioRead);
  BIO_meth_set_ctrl(method, SocketBioCtrl);
  return method;
}

// Settings both sides share; false when OpenSSL refuses one of them.
bool ConfigureCommon(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SendString count what went out and resume after a
  // WANT_WRITE without OpenSSL insisting on the same buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // OpenSSL reads what the socket has in one go instead of a record header
  // and then its body: half the receive calls. What it holds back that way
  // counts as readable (SSL_has_pending in the socket).
  SSL_CTX_set_read_ahead(ctx, 1);
  return true;
}

}  // namespace

BIO* NewSocketBio(TSocketBioState& state) {
  // Built once and kept for the life of the process: sockets on any thread may
  // still be using it while static destructors run at exit.
  static BIO_METHOD* const method = MakeSocketBioMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, &state);
  BIO_set_init(bio, 1);
  return bio;
}

std::string TakeTlsErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

namespace {

// Takes whatever certificate a client sends: it is only recorded.
int AcceptAnyClientCert(int /*preverified*/, X509_STORE_CTX* /*store*/) {
  return 1;
}

}  // namespace

std::shared_ptr<TTlsContext> TTlsContext::Server(const std::string& keyFile,
                                                 const std::string& certFile, std::string& error,
                                                 bool askClientCert) {
  ERR_clear_error();
  TSslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !ConfigureCommon(ctx.get())) {
    error = "cannot create TLS server context: " + TakeTlsErrors();
    return nullptr;
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // One TLS 1.3 ticket is enough for a client to resume; each one more is
  // encrypted and sent with every handshake.
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    error = "cannot load certificate " + certFile + ": " + TakeTlsErrors();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "cannot load private key " + keyFile + ": " + TakeTlsErrors();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    error = "private key " + keyFile + " does not match certificate " + certFile + ": " +
            TakeTlsErrors();
    return nullptr;
  }
  if (askClientCert) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, AcceptAnyClientCert);
    // Asking for a certificate needs a session id context for resumption.
    static const unsigned char kSessionContext[] = "corvane-smtp";
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof(kSessionContext) - 1);
  }
  return std::make_shared<TTlsContext>(TPassKey{}, std::move(ctx));
}

std::shared_ptr<TTlsContext> TTlsContext::Client(bool trustSystemCAs) {
  TSslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !ConfigureCommon(ctx.get())) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // The chain is still checked against these, for callers that ask. Not by
  // default: the look-ups in the system's folder cost every handshake.
  if (trustSystemCAs && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
  return std::make_shared<TTlsContext>(TPassKey{}, std::move(ctx));
}
