/*
 * Probes one listener for SMTP availability. It opens a TCP connection, does the TLS handshake
 * first when the listener is secure, reads one reply line and sends QUIT. Every blocking step gets
 * only what is left of one overall deadline, so the whole probe stays within timeoutMs. The socket
 * is registered with the stop token for the probe's lifetime, so a stop interrupts whichever step
 * is waiting. Failures become short text through Failure and are returned with the time spent.
 */
#include "watchdog/smtp_probe.h"

#include <chrono>
#include <memory>

#include "common/text_util.h"
#include "service/net/socket.h"
#include "service/net/tls.h"
#include "watchdog/stop_token.h"

namespace {

using TSteady = std::chrono::steady_clock;

constexpr size_t kMaxReplyLine = 512;

int RemainingMs(TSteady::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TSteady::now()).count();
  // Clamped at zero once the deadline has passed, so later steps get a zero wait rather than a
  // negative one.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Our own gateway: its certificate is often self-signed, and the check is
// about the answer, not the peer's identity.
TTlsContext* ProbeTlsContext() {
  static const std::shared_ptr<TTlsContext> context = TTlsContext::Client(false);
  return context.get();
}

std::string Failure(const TTcpSocket& socket, const char* step, int timeoutMs) {
  if (socket.LastError() == TTcpSocket::kErrTimeout) {
    // Reports the configured total in whole seconds, truncated: 2500 ms reads "2 s".
    return std::string("no ") + step + " within " + std::to_string(timeoutMs / 1000) + " s";
  }
  if (socket.LastError() == TTcpSocket::kErrInterrupted) return "check interrupted";
  return std::string(step) + " failed: " + socket.LastErrorDesc();
}

}  // namespace

TProbeResult ProbeListener(const TWatchedListener& listener, int timeoutMs, TStopToken& stop) {
  const TSteady::time_point start = TSteady::now();
  const TSteady::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
  TProbeResult result;
  TTcpSocket socket;
  // Declared after the socket, so it is destroyed first and unregisters the socket before the
  // socket itself goes away.
  TStopToken::TScope scope(stop, socket);
  const auto finish = [&](bool answered, std::string got) {
    result.answered = answered;
    result.got = std::move(got);
    result.elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(TSteady::now() - start).count();
    return result;
  };
  if (!socket.Connect(listener.ConnectIP(), listener.port, RemainingMs(deadline))) {
    return finish(false, Failure(socket, "connection", timeoutMs));
  }
  if (listener.secure) {
    TTlsContext* context = ProbeTlsContext();
    if (context == nullptr) return finish(false, "no TLS context");
    if (!socket.StartTlsClient(*context, "", RemainingMs(deadline))) {
      return finish(false, Failure(socket, "TLS handshake", timeoutMs));
    }
  }
  const std::string line = socket.RecvLine(RemainingMs(deadline), kMaxReplyLine);
  // A line cut off (by kMaxReplyLine or by the peer) or an empty line with an error is no answer;
  // an empty complete line with no error still counts as an answer.
  if (!socket.LastLineComplete() || (line.empty() && socket.LastError() != 0)) {
    if (socket.LastError() == 0) return finish(false, "connection closed before a reply line");
    return finish(false, Failure(socket, "reply", timeoutMs));
  }
  // A polite end; the answer is all the check needed.
  socket.SetTimeout(std::max(RemainingMs(deadline), 1));
  socket.SendString("QUIT\r\n");
  return finish(true, std::string(TrimRightControls(line)));
}
