/*
 * Delivers one notice by SMTP over a TTcpSocket, each step bounded by kStepTimeoutMs. Send checks
 * the addresses, connects and expects a 220 greeting. It then greets with EHLO or HELO, upgrades
 * with STARTTLS when offered and greets again. It authenticates when a user name is set, then
 * sends MAIL FROM, RCPT TO, DATA and the text BuildMessage produces. TConversation holds the
 * socket and a reference to the caller's `why`, so a failing step records its reason there and
 * returns false. Offers and OffersAuth read the EHLO reply to choose STARTTLS and the AUTH
 * mechanism.
 */
#include "watchdog/notice_mailer.h"

#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "common/text_util.h"
#include "service/net/socket.h"
#include "service/net/tls.h"
#include "watchdog/stop_token.h"

namespace {

// A reply line is cut at 1000 bytes and a reply at 100 lines, so a server sending endless
// continuation lines cannot keep Read looping.
constexpr size_t kMaxReplyLine = 1000;
constexpr int kMaxReplyLines = 100;

// code holds the code of the last line read. Text gives that line for refusal messages.
struct TReply {
  int code = 0;
  std::vector<std::string> lines;
  std::string Text() const { return lines.empty() ? std::string() : lines.back(); }
};

std::string Base64(std::string_view data) {
  // Four characters per started 3 bytes, plus one for the NUL that EVP_EncodeBlock writes. For
  // example, 5 bytes give 8 characters + 1; resizing to n drops the NUL, and empty input gives "".
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A text for a header: line breaks and other controls become spaces.
std::string HeaderText(std::string_view text) {
  std::string out;
  // Each byte below 0x20, CR and LF included, becomes a space, so "Down\r\nBcc: x" becomes "Down
  // Bcc: x" and cannot open a header line. Bytes from 0x80 up pass unchanged because they compare
  // as unsigned.
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return out;
}

// An address for MAIL FROM / RCPT TO: no brackets, blanks or controls.
bool CleanAddress(const std::string& address) {
  if (address.empty() || address.size() > 254) return false;
  for (char c : address) {
    // Spaces, controls, DEL and angle brackets are refused because they could end the <...> of the
    // command early.
    if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == 0x7F) return false;
  }
  return true;
}

class TConversation {
 public:
  TConversation(TTcpSocket& socket, std::string& why) : fSocket(socket), fWhy(why) {}

  // Reads lines until one has no '-' in the fourth place ("250-..." continues, "250 ..." ends).
  // Every line must start with three digits, so an empty line read without a socket error fails as
  // not an SMTP reply.
  bool Read(TReply& reply) {
    reply = {};
    for (int i = 0; i < kMaxReplyLines; ++i) {
      const std::string line = fSocket.RecvLine(TNoticeMailer::kStepTimeoutMs, kMaxReplyLine);
      if (line.empty() && fSocket.LastError() != 0)
        return Fail("no reply: " + fSocket.LastErrorDesc());
      const std::string text(TrimRightControls(line));
      reply.lines.push_back(text);
      const std::optional<int32_t> code =
          text.size() >= 3 ? ParseInt32(std::string_view(text).substr(0, 3)) : std::nullopt;
      if (!code) return Fail("not an SMTP reply: " + text);
      reply.code = *code;
      // A line of only three digits, such as "250", also ends the reply.
      if (text.size() < 4 || text[3] != '-') return true;
    }
    return Fail("reply too long");
  }

  // Sends `line` and expects a reply of class `wantClass` (2 or 3). `shown`
  // is what an error names instead of the line (secrets).
  bool Command(const std::string& line, int wantClass, TReply& reply,
               const std::string& shown = {}) {
    if (!fSocket.SendString(line + "\r\n")) return Fail("send failed: " + fSocket.LastErrorDesc());
    if (!Read(reply)) return false;
    if (reply.code / 100 == wantClass) return true;
    // Without `shown`, only the command word is named, e.g. "MAIL refused: ...". The AUTH steps
    // pass `shown` so that encoded credentials never reach `why`.
    const std::string name = shown.empty() ? line.substr(0, line.find(' ')) : shown;
    return Fail(name + " refused: " + reply.Text());
  }

  bool Fail(const std::string& why) {
    fWhy = why;
    return false;
  }

 private:
  TTcpSocket& fSocket;
  std::string& fWhy;
};

bool Offers(const TReply& ehlo, std::string_view keyword) {
  // The first line is skipped, and each later line loses its four-character "250-" or "250 "
  // prefix before an upper-case compare. "250-starttls" matches STARTTLS, and "250-SIZE 1000"
  // matches SIZE through the keyword-plus-space prefix.
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string upper =
        AsciiUpper(ehlo.lines[i].substr(std::min<size_t>(4, ehlo.lines[i].size())));
    if (upper == keyword || upper.starts_with(std::string(keyword) + " ")) return true;
  }
  return false;
}

bool OffersAuth(const TReply& ehlo, std::string_view mechanism) {
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string upper =
        " " + AsciiUpper(ehlo.lines[i].substr(std::min<size_t>(4, ehlo.lines[i].size()))) + " ";
    if (upper.starts_with(" AUTH ") &&
        upper.find(" " + std::string(mechanism) + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TTlsContext* MailTlsContext() {
  // A function-local static: the context is built on first use and shared by later sends. It may
  // be null, which Send checks before the handshake.
  static const std::shared_ptr<TTlsContext> context = TTlsContext::Client(true);
  return context.get();
}

bool Authenticate(TConversation& talk, const TReply& ehlo, const TWdAccount& account) {
  TReply reply;
  // PLAIN is used when offered, and also when neither mechanism is listed; LOGIN is used only when
  // offered without PLAIN. The PLAIN token is NUL, user name, NUL, password.
  if (OffersAuth(ehlo, "PLAIN") || !OffersAuth(ehlo, "LOGIN")) {
    const std::string token =
        Base64(std::string(1, '\0') + account.username + '\0' + account.password);
    return talk.Command("AUTH PLAIN " + token, 2, reply, "AUTH PLAIN");
  }
  // The command and the user name must draw a 3xx continuation, and the password a 2xx. The labels
  // keep the encoded values out of `why`.
  return talk.Command("AUTH LOGIN", 3, reply) &&
         talk.Command(Base64(account.username), 3, reply, "AUTH LOGIN user name") &&
         talk.Command(Base64(account.password), 2, reply, "AUTH LOGIN password");
}

}  // namespace

bool TNoticeMailer::IsLoopback(const std::string& host) {
  if (SameText(host, "localhost")) return true;
  uint32_t address = 0;
  return ParseIPv4(host, address) && (address >> 24) == 127;
}

bool TNoticeMailer::MayAuthenticate(bool tls, const std::string& host) {
  return tls || IsLoopback(host);
}

std::string TNoticeMailer::BuildMessage(const std::string& from, const TNotice& notice,
                                        std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::random_device random;
  // Epoch seconds, a random_device number and the sanitized HELO name, so notices sent in the same
  // second still get distinct IDs through the random part.
  const std::string id =
      std::to_string(t) + "." + std::to_string(random()) + ".wd@" + HeaderText(notice.heloName);
  std::string message = "From: <" + from + ">\r\nTo: <" + notice.to +
                        ">\r\nSubject: " + HeaderText(notice.subject) + "\r\nDate: " + date +
                        "\r\nMessage-ID: <" + id +
                        ">\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "Content-Transfer-Encoding: 8bit\r\n\r\n";
  // Splits the body on LF, trims trailing controls (so a CR from CRLF input goes), doubles a
  // leading dot and ends each line with CRLF. The <= also visits the text after the last LF, and
  // an empty final piece is skipped. ".\nline\n..two" becomes "..", "line" and "...two", and an
  // empty body gives no body lines at all.
  size_t pos = 0;
  while (pos <= notice.body.size()) {
    size_t end = notice.body.find('\n', pos);
    if (end == std::string::npos) end = notice.body.size();
    std::string line(TrimRightControls(std::string_view(notice.body).substr(pos, end - pos)));
    if (!line.empty() && line[0] == '.') line.insert(0, ".");
    if (!(end == notice.body.size() && line.empty())) message += line + "\r\n";
    pos = end + 1;
  }
  return message + ".\r\n";
}

bool TNoticeMailer::Send(const TWdAccount& account, const TNotice& notice, TStopToken& stop,
                         std::string& why) {
  // Both addresses are checked before any connection. account.rcpt also serves as the envelope
  // sender and the From header.
  if (!CleanAddress(account.rcpt) || !CleanAddress(notice.to)) {
    why = "unusable address";
    return false;
  }
  if (account.server.empty()) {
    why = "the account names no server";
    return false;
  }
  TTcpSocket socket;
  // Ties the socket to `stop` while Send runs, so a stop request ends a blocking wait.
  TStopToken::TScope scope(stop, socket);
  socket.SetTimeout(kStepTimeoutMs);
  TConversation talk(socket, why);
  if (!socket.Connect(account.server, static_cast<uint16_t>(account.port), kStepTimeoutMs)) {
    return talk.Fail("connection to " + account.server + ":" + std::to_string(account.port) +
                     " failed: " + socket.LastErrorDesc());
  }
  TReply reply, ehlo;
  if (!talk.Read(reply)) return false;
  if (reply.code != 220) return talk.Fail("greeting refused: " + reply.Text());
  const std::string helo = notice.heloName.empty() ? "localhost" : HeaderText(notice.heloName);
  // When EHLO is refused, ehlo is cleared, so no extension is seen: STARTTLS is never tried and
  // Authenticate falls back to PLAIN.
  const auto hello = [&] {
    if (talk.Command("EHLO " + helo, 2, ehlo)) return true;
    ehlo = {};
    return talk.Command("HELO " + helo, 2, reply);
  };
  if (!hello()) return false;
  if (Offers(ehlo, "STARTTLS")) {
    if (!talk.Command("STARTTLS", 2, reply)) return false;
    TTlsContext* context = MailTlsContext();
    if (context == nullptr || !socket.StartTlsClient(*context, account.server, kStepTimeoutMs)) {
      return talk.Fail("TLS handshake failed: " + socket.LastErrorDesc());
    }
    std::string reason;
    // Greeting again after the check matters because the extension list received over TLS is the
    // one used for AUTH.
    if (!IsLoopback(account.server) && !socket.TlsPeerVerified(account.server, reason)) {
      return talk.Fail("certificate of " + account.server + " not verified: " + reason);
    }
    if (!hello()) return false;
  }
  if (!account.username.empty()) {
    // With a user name but neither TLS nor a loopback server, Send stops here, before any
    // credential is sent.
    if (!MayAuthenticate(socket.IsTls(), account.server)) {
      return talk.Fail("no TLS on " + account.server + ": the password is not sent in clear");
    }
    if (!Authenticate(talk, ehlo, account)) return false;
  }
  if (!talk.Command("MAIL FROM:<" + account.rcpt + ">", 2, reply) ||
      !talk.Command("RCPT TO:<" + notice.to + ">", 2, reply) || !talk.Command("DATA", 3, reply)) {
    return false;
  }
  // The built text ends with the dot line, so the next reply is the server's verdict on the
  // message.
  if (!socket.SendString(BuildMessage(account.rcpt, notice, std::chrono::system_clock::now()))) {
    return talk.Fail("send failed: " + socket.LastErrorDesc());
  }
  if (!talk.Read(reply)) return false;
  if (reply.code / 100 != 2) return talk.Fail("message refused: " + reply.Text());
  // QUIT's result is ignored because the message was already accepted. why is cleared since a
  // failed QUIT would have written to it.
  talk.Command("QUIT", 2, reply);
  why.clear();
  return true;
}
