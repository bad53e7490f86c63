/*
 * Implements the scanner clients over TTcpSocket. Each call opens its own TScanConn, whose sends
 * and receives wait in slices of at most kSliceMs, so the stop flag is checked between slices;
 * deadlines use the steady clock. ClamdScan streams the source through TInstreamWriter's
 * length-prefixed chunks and reads one reply line. SpamdScan sends one request with a
 * Content-length header and parses the status line, the header and the body. VigilorScan and
 * VigilorTrain run a command-and-reply dialogue through TVigilorSession, which throws
 * TScannerError on any failed step.
 */
#include "service/script/scanners.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/text_util.h"
#include "service/net/socket.h"

namespace {

using TClock = std::chrono::steady_clock;

// Waits are cut into slices this long so that a stop is seen soon.
constexpr int kSliceMs = 200;
// A reply line longer than this is not one a scanner sends.
constexpr size_t kMaxLine = 65536;

// A connection to a scanner whose every wait ends at its time-out or when
// the service stops.
class TScanConn {
 public:
  // A null `stopping` means the connection is never stopped early.
  explicit TScanConn(const std::atomic<bool>* stopping) : fStopping(stopping) {}

  bool Stopped() const { return fStopping && fStopping->load(); }

  bool Connect(const std::string& host, int port, int timeoutMs) {
    // Ports outside 1..65535 and a stop fail before any socket work, so the uint16_t cast below
    // cannot wrap.
    if (Stopped() || port <= 0 || port > 65535) return false;
    // Uses the smaller of the call's time-out and kScannerConnectMs, and kScannerConnectMs when
    // the call's is 0 or less: 30000 gives 5000, and 2000 stays 2000.
    const int ms = timeoutMs > 0 ? std::min(timeoutMs, kScannerConnectMs) : kScannerConnectMs;
    return fSock.Connect(host, static_cast<uint16_t>(port), ms);
  }

  // Sends all of `data` within `timeoutMs`.
  bool Send(std::string_view data, int timeoutMs) {
    // TrySend may send only part of the data, and the rest waits for POLLOUT one slice at a time.
    // The deadline is checked only after a partial send, so data that goes out in one try never
    // times out.
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!data.empty()) {
      if (Stopped()) return false;
      size_t sent = 0;
      if (!fSock.TrySend(data, sent)) return false;
      data.remove_prefix(sent);
      if (data.empty()) break;
      if (TClock::now() >= deadline) return false;
      pollfd wait{fSock.Handle(), POLLOUT, 0};
      ::poll(&wait, 1, kSliceMs);
    }
    return true;
  }

  // One line without its line end; "" with `ok` false on time-out, close,
  // error or stop. A line cut by the peer's close still counts.
  std::string RecvLine(int timeoutMs, bool& ok) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // ok is reset on each round, so every early return reports failure.
      ok = false;
      if (Stopped()) return {};
      // The remaining time is rounded up: 0.3 ms left still gives a 1 ms wait instead of 0.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) return {};
      std::string line =
          fSock.RecvLine(static_cast<int>(std::min<long long>(left, kSliceMs)), kMaxLine);
      if (fSock.LastError() == 0) {
        ok = true;
        return line;
      }
      if (fSock.LastError() != TTcpSocket::kErrTimeout) return {};
    }
  }

  // Whatever arrives within `timeoutMs`; "" on time-out, close or stop
  // (`closed` tells the close apart).
  std::string RecvPacket(int timeoutMs, bool& closed) {
    closed = false;
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (Stopped()) return {};
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) return {};
      std::string data = fSock.RecvPacket(static_cast<int>(std::min<long long>(left, kSliceMs)));
      // Any data, however short, is returned at once. An empty result with any error other than a
      // time-out counts as closed.
      if (!data.empty()) return data;
      if (fSock.LastError() != TTcpSocket::kErrTimeout) {
        closed = true;
        return {};
      }
    }
  }

  TTcpSocket& Sock() { return fSock; }

 private:
  const std::atomic<bool>* fStopping;
  TTcpSocket fSock;
};

// Writes the most significant byte first: 262144 gives the bytes 00 04 00 00.
void AppendBigEndian32(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

int64_t MsSince(TClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}

}  // namespace

// --- clamd --------------------------------------------------------------------

namespace {

// Collects pieces into INSTREAM chunks of up to kChunk bytes.
class TInstreamWriter {
 public:
  // Each chunk carries at most 262144 data bytes after its 4-byte length.
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr int kSendMs = 60000;

  // fBuf holds a 4-byte header slot followed by up to kChunk data bytes. fLeft counts the bytes
  // that maxBytes still allows.
  TInstreamWriter(TScanConn& conn, size_t maxBytes) : fConn(conn), fLeft(maxBytes) {
    fBuf.reserve(4 + kChunk);
  }

  bool Add(std::string_view piece) {
    if (!fOk) return false;
    // Pieces are cut to what maxBytes still allows. With 10 bytes left, a 25-byte piece sends 10
    // and Add returns false, which tells the source no more is wanted.
    piece = piece.substr(0, std::min(piece.size(), fLeft));
    fLeft -= piece.size();
    while (!piece.empty()) {
      // A new chunk starts with four placeholder bytes that Flush overwrites with the length.
      if (fBuf.empty()) fBuf.assign(4, '\0');
      const size_t take = std::min(piece.size(), 4 + kChunk - fBuf.size());
      fBuf.append(piece.substr(0, take));
      piece.remove_prefix(take);
      // A full chunk goes out at once; a smaller remainder waits for more pieces or for Finish.
      if (fBuf.size() == 4 + kChunk && !Flush()) return false;
    }
    return fLeft > 0;
  }

  bool Finish() {
    // A partial last chunk is flushed before the zero-length end marker. After a failed send fOk
    // is false, so Finish reports failure and does not send the marker.
    if (fOk && !fBuf.empty()) Flush();
    std::string end;
    AppendBigEndian32(end, 0);
    return fOk && fConn.Send(end, kSendMs);
  }

 private:
  bool Flush() {
    // The length leaves out the header slot: a buffer of 4 + 1000 bytes sends a length of 1000.
    const auto length = static_cast<uint32_t>(fBuf.size() - 4);
    std::string header;
    AppendBigEndian32(header, length);
    std::memcpy(fBuf.data(), header.data(), 4);
    fOk = fConn.Send(fBuf, kSendMs);
    fBuf.clear();
    return fOk;
  }

  TScanConn& fConn;
  size_t fLeft;
  std::string fBuf;
  bool fOk = true;
};

}  // namespace

std::string ClamdScan(const std::string& host, int port, const TTextSource& source, size_t maxBytes,
                      const std::atomic<bool>* stopping, int replyMs) {
  TScanConn conn(stopping);
  if (!conn.Connect(host, port, replyMs)) return {};
  // The "n" prefix asks clamd for newline-terminated commands and replies.
  if (!conn.Send("nINSTREAM\n", TInstreamWriter::kSendMs)) return {};
  TInstreamWriter writer(conn, maxBytes);
  // With maxBytes 0 no data chunk is sent, only the end marker.
  if (maxBytes > 0) source([&writer](std::string_view piece) { return writer.Add(piece); });
  // clamd answers a stream over its limit at once and closes: that reply
  // is still read after a failed send.
  const bool sent = writer.Finish();
  bool ok = false;
  std::string line = conn.RecvLine(sent ? replyMs : std::min(replyMs, 1000), ok);
  if (!ok) return {};
  return std::string(TrimRightControls(line));
}

std::string ClamdScanText(const std::string& host, int port, std::string_view text, size_t maxBytes,
                          const std::atomic<bool>* stopping) {
  return ClamdScan(
      host, port, [text](const TTextSink& sink) { sink(text); }, maxBytes, stopping);
}

// --- spamd --------------------------------------------------------------------

namespace {

constexpr int kSpamdBodyWaitMs = 100;

std::string SocketErrorText(TTcpSocket& sock) {
  return std::to_string(sock.LastError()) + ":" + sock.LastErrorDesc();
}

// The value of "Content-length:" in a header line; nullopt when the line
// is another field.
bool ContentLengthLine(std::string_view line, std::string_view& value) {
  constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size() || !SameText(line.substr(0, kName.size()), kName)) return false;
  value = Trim(line.substr(kName.size()));
  return true;
}

bool ParseLength(std::string_view text, size_t& length) {
  // Only 1 to 12 decimal digits pass, which keeps the value below 10^12. Signs, spaces and an
  // empty value fail.
  if (text.empty() || text.size() > 12) return false;
  length = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

// Reads the reply after the request went out; fills `r` or its error.
void ReadSpamdReply(TScanConn& conn, int timeoutS, TSpamdResult& r) {
  const int readMs = timeoutS * 1000;
  bool ok = false;
  const std::string first = conn.RecvLine(readMs, ok);
  // A missing or empty status line counts as no reply; the stop flag tells a stop apart.
  if (!ok || first.empty()) {
    r.error = conn.Stopped() ? "Shutdown: interrupted" : "no reply or timeout";
    return;
  }
  // The status line must start with SPAMD and contain EX_OK, as in "SPAMD/1.1 0 EX_OK".
  if (!StartsText(first, "SPAMD") || first.find("EX_OK") == std::string::npos) {
    r.error = "Unexpected reply: " + std::string(TrimRightControls(first));
    return;
  }
  // The header ends at an empty line; "Content-length" may stand anywhere
  // in it, and a reply without one has no body.
  std::string header;
  size_t length = 0;
  for (int lines = 0;; ++lines) {
    std::string line = conn.RecvLine(readMs, ok);
    // More than 100 header lines are treated like a time-out.
    if (!ok || lines > 100) {
      r.error = conn.Stopped() ? "Shutdown: interrupted" : "no reply or timeout";
      return;
    }
    if (line.empty()) break;
    std::string_view value;
    // A Content-length value that is not plain digits fails the whole reply. A later valid line
    // overwrites an earlier length.
    if (ContentLengthLine(line, value) && !ParseLength(value, length)) {
      r.error = "Failed to parse Content-length: " + std::string(TrimRightControls(line));
      return;
    }
    header += line;
    header += "\r\n";
  }
  // For a header holding "Spam: True ; 7.2 / 5.0", isSpam is set and the score is "7.2 / 5.0". The
  // score is the trimmed text after the first semicolon in the whole header, up to that line's
  // end.
  r.isSpam = header.find("Spam: True") != std::string::npos;
  if (const size_t semi = header.find(';'); semi != std::string::npos) {
    const size_t end = header.find('\n', semi);
    r.hasScore = true;
    r.score = std::string(Trim(std::string_view(header).substr(
        semi + 1, end == std::string::npos ? std::string::npos : end - semi - 1)));
  }
  // With timeoutS 30, there are at most 301 waits of 100 ms for the body, about 30 s.
  const int packets = timeoutS * 10 + 1;
  // Reading stops once `length` bytes have come. Without a Content-length line, length stays 0 and
  // no body is read.
  for (int i = 0; i < packets && r.reply.size() < length; ++i) {
    bool closed = false;
    std::string data = conn.RecvPacket(kSpamdBodyWaitMs, closed);
    if (conn.Stopped()) {
      r.error = "Shutdown: interrupted";
      return;
    }
    // A peer close ends the body normally; any other socket error fails the reply.
    if (closed) {
      if (conn.Sock().LastError() != TTcpSocket::kErrClosed) {
        r.error = SocketErrorText(conn.Sock());
        return;
      }
      break;
    }
    r.reply += data;
  }
  // Bytes past the announced length are dropped. A body cut short by a close or by running out of
  // waits still counts as ok.
  if (r.reply.size() > length) r.reply.resize(length);
  r.ok = true;
}

}  // namespace

TSpamdResult SpamdScan(const std::string& host, int port, const std::string& command, int timeoutS,
                       std::string_view text, const std::atomic<bool>* stopping) {
  const auto start = TClock::now();
  TSpamdResult r;
  // A time-out of 0 or less becomes 30 s.
  if (timeoutS <= 0) timeoutS = 30;
  TScanConn conn(stopping);
  if (!conn.Connect(host, port, timeoutS * 1000)) {
    r.error = conn.Stopped() ? "Shutdown: interrupted" : SocketErrorText(conn.Sock());
    r.elapsedMs = MsSince(start);
    return r;
  }
  // The connection is made before the short-text check, so a 2-byte text still connects and then
  // returns ok without sending anything.
  text = text.substr(0, std::min(text.size(), kSpamdMaxText));
  if (text.size() < 3) {
    r.ok = true;
    r.elapsedMs = MsSince(start);
    return r;
  }
  std::string body(text);
  // The body always ends in CR LF, and Content-length counts any pair added here: "abc" is sent as
  // 5 bytes.
  if (body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0) body += "\r\n";
  std::string request = command + "\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  if (!conn.Send(request, timeoutS * 1000)) {
    r.error = conn.Stopped() ? "Shutdown: interrupted" : SocketErrorText(conn.Sock());
  } else {
    ReadSpamdReply(conn, timeoutS, r);
  }
  r.elapsedMs = MsSince(start);
  return r;
}

// --- Vigilor ------------------------------------------------------------------

std::string VigilorData(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 8);
  bool lineStart = true;
  for (const char c : text) {
    // A dot at the start of the text or right after an LF is doubled, so ".x" becomes "..x".
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = c == '\n';
  }
  // Text that does not end in LF gets CR LF before the terminating line. Empty text gives just "."
  // CR LF.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += ".\r\n";
  return out;
}

namespace {

class TVigilorSession {
 public:
  // Connects, then needs a non-empty greeting line and, when an account is named, an ACCT
  // exchange. Any failure throws, so a constructed session is ready for commands.
  TVigilorSession(const TVigilorTarget& target, const std::atomic<bool>* stopping)
      : fTarget(target), fConn(stopping) {
    if (!fConn.Connect(target.host, target.port, target.commandMs)) {
      throw TScannerError("Can't connect to Vigilor at " + target.host + ":" +
                          std::to_string(target.port));
    }
    if (!ReadReply(target.commandMs)) throw TScannerError("Failed to get Vigilor greeting");
    if (!target.account.empty()) Command("ACCT: <" + target.account + ">", "ACCT");
  }

  // Sends a command line and waits for a non-empty reply line.
  void Command(const std::string& line, const std::string& name) {
    if (!fConn.Send(line + "\r\n", fTarget.commandMs)) {
      throw TScannerError("Failed to send " + name + " command");
    }
    if (!ReadReply(fTarget.commandMs)) {
      throw TScannerError("Failed to get reply for " + name + " command");
    }
  }

  // DATA's reply must arrive within commandMs; the message itself gets resultMs.
  void SendData(std::string_view text) {
    Command("DATA", "DATA");
    if (!fConn.Send(VigilorData(text), fTarget.resultMs)) {
      throw TScannerError("Failed to send message data");
    }
  }

  // A non-empty line, or "" on time-out, close or stop.
  std::string Line(int timeoutMs) {
    bool ok = false;
    std::string line = fConn.RecvLine(timeoutMs, ok);
    return ok ? std::string(TrimRightControls(line)) : std::string();
  }

 private:
  // Any non-empty line counts as a reply; its text is not checked.
  bool ReadReply(int timeoutMs) { return !Line(timeoutMs).empty(); }

  // fTarget is a reference, so the target must outlive the session. Both callers pass their own
  // argument, which does.
  const TVigilorTarget& fTarget;
  TScanConn fConn;
};

// The number after "Overall prob: " up to "%"; -1 when there is none.
double ProbabilityIn(const std::string& line) {
  // "Overall prob: 87.5%" gives 87.5. A line with no ": " after the label, no number, or extra
  // text before the "%" gives -1.
  const size_t at = line.find("Overall prob:");
  if (at == std::string::npos) return -1;
  const size_t colon = line.find(": ", at);
  if (colon == std::string::npos) return -1;
  const size_t pct = line.find('%', colon);
  const std::string number(Trim(std::string_view(line).substr(
      colon + 2, pct == std::string::npos ? std::string::npos : pct - colon - 2)));
  if (number.empty()) return -1;
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return -1;
  return value;
}

}  // namespace

double VigilorScan(const TVigilorTarget& target, std::string_view text,
                   const std::atomic<bool>* stopping) {
  TVigilorSession session(target, stopping);
  session.SendData(text);
  std::string all;
  double probability = -1;
  // At most 1000 lines are read. The loop ends at an empty line (time-out or close) or at a line
  // whose fourth character is a space, as in "250 OK". A later probability overrides an earlier
  // one.
  for (int lines = 0; lines < 1000; ++lines) {
    const std::string line = session.Line(target.resultMs);
    if (line.empty()) break;
    all += line + "\r\n";
    if (const double p = ProbabilityIn(line); p >= 0) probability = p;
    if (line.size() >= 5 && line[3] == ' ') break;
  }
  // When no line held a probability, all the lines read go into the error text.
  if (probability < 0) throw TScannerError("Unexpected Vigilor reply: " + all);
  return probability;
}

void VigilorTrain(const TVigilorTarget& target, std::string_view text, bool isSpam,
                  const std::string& spamRcpt, const std::string& hamRcpt,
                  const std::atomic<bool>* stopping) {
  TVigilorSession session(target, stopping);
  // The recipient sets the kind of training: spamRcpt for spam, hamRcpt otherwise.
  session.Command("RCPT TO: <" + (isSpam ? spamRcpt : hamRcpt) + ">", "RCPT TO");
  session.SendData(text);
  // Any non-empty line within resultMs counts as success.
  if (session.Line(target.resultMs).empty()) throw TScannerError("Failed to get training reply");
}
