/*
 * Sends one test mail from the admin side over a fresh connection, optionally with implicit TLS.
 * StartTestMail copies a probe request into a TSmtpTask and queues it on the pool. Run validates
 * the fields, registers the connection as a test client and drives Converse, which goes greeting,
 * HELO or EHLO, optional Authenticate, MAIL, RCPT, then MailData. Every exchange goes through
 * Command and ReadReply; failures are silent apart from Valid's refusals, which are logged.
 */
#include "service/delivery/smtp_task.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "common/password_cipher.h"
#include "common/text_util.h"
#include "service/admin/gui_srv.h"
#include "service/engine/engine.h"
#include "service/net/host_addresses.h"
#include "service/net/tls.h"
#include "service/proxy/test_clients.h"

namespace {

constexpr int kReplyTimeoutMs = 60000;
constexpr int kConnectTimeoutMs = 30000;
constexpr size_t kMaxReplyLine = 4096;
constexpr int kMaxReplyLines = 1000;

bool HasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// The test-client entry of the task's connection, cleared when the task
// ends whichever way it ends (the listener clears it too when it takes it).
class TTestEntry {
 public:
  TTestEntry(uint16_t port, uint32_t address) : fPort(port), fAddress(address) {
    TTestClients::Set(port, address);
  }
  ~TTestEntry() { TTestClients::Release(fPort, fAddress); }
  TTestEntry(const TTestEntry&) = delete;
  TTestEntry& operator=(const TTestEntry&) = delete;

 private:
  uint16_t fPort;
  uint32_t fAddress;
};

// The names of the server's AUTH extension ("AUTH " first, else "AUTH="),
// upper case; empty when it offers none.
std::vector<std::string> AuthMechanisms(const std::vector<std::string>& extensions) {
  // "AUTH " lines are preferred over "AUTH=" across all extensions. Both prefixes are 5
  // characters, so substr(5) leaves the list; for example, "auth=LOGIN PLAIN" alone gives LOGIN
  // and PLAIN.
  for (const char* prefix : {"AUTH ", "AUTH="}) {
    for (const std::string& extension : extensions) {
      const std::string upper = AsciiUpper(extension);
      if (upper.rfind(prefix, 0) == 0) return Split(upper.substr(5), ' ');
    }
  }
  return {};
}

bool Offers(const std::vector<std::string>& mechanisms, const char* name) {
  for (const std::string& mechanism : mechanisms) {
    if (Trim(mechanism) == name) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> MessageBlocks(const std::string& data, bool asWritten, size_t blockLimit) {
  std::vector<std::string> blocks;
  std::string buffer;
  const auto add = [&](std::string_view line) {
    std::string piece;
    // Unless the data is sent as written, a line starting with "." gets an extra dot so that it
    // cannot end the DATA section.
    if (!asWritten && !line.empty() && line[0] == '.') piece = ".";
    piece.append(line).append("\r\n");
    // Blocks split only between lines. A single line longer than blockLimit becomes a block of its
    // own, because an empty buffer is never flushed.
    if (!buffer.empty() && buffer.size() + piece.size() > blockLimit) {
      blocks.push_back(std::move(buffer));
      buffer.clear();
    }
    buffer += piece;
  };
  size_t at = 0;
  while (at < data.size()) {
    const size_t end = data.find_first_of("\r\n", at);
    if (end == std::string::npos) {
      add(std::string_view(data).substr(at));
      break;
    }
    add(std::string_view(data).substr(at, end - at));
    // CR LF, a lone CR and a lone LF each end one line, and every line is sent with CR LF. For
    // example, "a\r\r\nb" gives "a\r\n\r\nb\r\n". Empty data gives no blocks.
    at = end + (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1);
  }
  if (!buffer.empty()) blocks.push_back(std::move(buffer));
  return blocks;
}

std::string CramMd5Answer(const std::string& user, const std::string& password,
                          const std::string& challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC-MD5 keyed with the password over the decoded challenge. The answer is "user hexdigest" in
  // lower-case hex, Base64-encoded.
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return Base64Encode(user + " " + hex);
}

TSmtpTask::TSmtpTask(std::string taskName, TLogFn log)
    : TQueueTask(std::move(taskName)), fLog(std::move(log)) {}

bool TSmtpTask::Valid() {
  const auto refuse = [this](const std::string& why) {
    if (fLog) fLog("Test mail not sent: " + why);
    return false;
  };
  uint32_t address = 0;
  if (!ParseIPv4(TargetIP, address)) return refuse("the server address is not a dotted IPv4 one");
  if (!ParseIPv4(SenderIP, address) || address == 0) {
    return refuse("the client address is not a dotted IPv4 one");
  }
  if (TargetPort < 1 || TargetPort > 65535) return refuse("the server port is not one");
  // Any CR, LF or NUL in these fields would let the field's text add an extra command to the
  // dialogue.
  for (const std::string* field : {&Helo, &MailFrom, &RcptTo, &AuthUser, &AuthPass}) {
    if (HasLineBreakOrNul(*field)) return refuse("a command field holds a line break");
  }
  return true;
}

void TSmtpTask::Run() {
  if (TargetIP == "0.0.0.0") TargetIP = HostAddresses().front();
  if (!Valid()) return;
  uint32_t sender = 0;
  ParseIPv4(SenderIP, sender);
  if (!fSock.Bind("0.0.0.0", 0)) return;
  // The bound local port is registered with the sender address for as long as the task runs.
  const TTestEntry entry(fSock.LocalPort(), sender);
  if (!fSock.Connect(TargetIP, static_cast<uint16_t>(TargetPort), kConnectTimeoutMs)) return;
  // With ssl, TLS starts right after the connect, before the greeting is read.
  if (ssl) {
    const std::shared_ptr<TTlsContext> context = TTlsContext::Client();
    if (!context || !fSock.StartTlsClient(*context, TargetIP, kReplyTimeoutMs)) return;
  }
  // Converse returns false after a failed Authenticate, which has already sent QUIT itself, so
  // QUIT is not sent twice.
  if (Converse() && !IsTerminated()) Quit();
  fSock.Close();
}

bool TSmtpTask::Converse() {
  TReply reply;
  if (!ReadReply(reply) || reply.code != 220) return false;
  // HELO is used without AUTH. Any code from 250 to 259 is accepted.
  if (!Command((Auth ? "EHLO " : "HELO ") + Helo, reply) || reply.code < 250 || reply.code > 259) {
    return false;
  }
  std::vector<std::string> extensions;
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    // Each line after the first is an extension, with its 4-character code prefix such as "250-"
    // removed.
    extensions.push_back(reply.lines[i].size() > 4 ? reply.lines[i].substr(4) : std::string());
  }
  if (Auth && !Authenticate(extensions)) {
    Quit();
    return false;
  }
  if (IsTerminated()) return false;
  // A refused MAIL or RCPT still returns true, so Run sends QUIT.
  if (!Command("MAIL FROM:" + MailFrom, reply) || reply.code != 250 || IsTerminated()) return true;
  if (!Command("RCPT TO:" + RcptTo, reply) || reply.code != 250 || IsTerminated()) return true;
  MailData();
  return true;
}

bool TSmtpTask::Authenticate(const std::vector<std::string>& extensions) {
  const std::vector<std::string> mechanisms = AuthMechanisms(extensions);
  TReply reply;
  if (Offers(mechanisms, "CRAM-MD5")) {
    if (!Command("AUTH CRAM-MD5", reply) || reply.code != 334) return false;
    const std::string& line = reply.lines.front();
    // The challenge follows the "334 " prefix of the reply's first line.
    const std::string challenge = Base64Decode(line.size() > 4 ? line.substr(4) : std::string());
    return Command(CramMd5Answer(AuthUser, AuthPass, challenge), reply) && reply.code == 235;
  }
  if (Offers(mechanisms, "LOGIN")) {
    return Command("AUTH LOGIN", reply) && reply.code == 334 &&
           Command(Base64Encode(AuthUser), reply) && reply.code == 334 &&
           Command(Base64Encode(AuthPass), reply) && reply.code == 235;
  }
  return false;
}

bool TSmtpTask::MailData() {
  TReply reply;
  if (!Command("DATA", reply) || reply.code != 354) return false;
  // A probe's data is sent as written, without dot-stuffing; MessageBlocks uses its default block
  // limit.
  for (const std::string& block : MessageBlocks(Data, isProbe)) {
    if (IsTerminated() || !fSock.SendString(block)) return false;
  }
  if (IsTerminated()) return false;
  return Command(".", reply) && reply.code == 250;
}

bool TSmtpTask::Command(const std::string& line, TReply& reply) {
  if (!fSock.SendString(line + "\r\n")) return false;
  return ReadReply(reply);
}

bool TSmtpTask::ReadReply(TReply& reply) {
  reply = {};
  for (int count = 0; count < kMaxReplyLines; ++count) {
    std::string line = fSock.RecvLine(kReplyTimeoutMs, kMaxReplyLine);
    if (line.empty() && fSock.LastError() != 0) return false;
    // A "-" after the code marks a continuation line. The code is taken from the first line, and
    // is 0 when that line does not start with digits.
    const bool more = line.size() > 3 && line[3] == '-';
    reply.lines.push_back(std::move(line));
    if (!more) {
      const std::string& first = reply.lines.front();
      const std::optional<int32_t> code = ParseInt32(first.substr(0, 3));
      reply.code = code && first.size() >= 3 ? *code : 0;
      return true;
    }
  }
  return false;
}

void TSmtpTask::Quit() {
  TReply reply;
  Command("QUIT", reply);
}

void StartTestMail(TCVEngine& engine, const TProbeRequest& probe) {
  if (!engine.Pool) return;
  // Log lines go to the system log, if there is one.
  auto task = std::make_unique<TSmtpTask>("SMTP", [&engine](const std::string& text) {
    if (engine.SysLog) engine.SysLog->Write(text);
  });
  task->TargetIP = probe.targetIp;
  task->TargetPort = probe.targetPort;
  task->SenderIP = probe.ip;
  task->Helo = probe.helo;
  task->Auth = probe.auth;
  task->AuthUser = probe.username;
  task->AuthPass = probe.password;
  task->MailFrom = probe.mailFrom;
  task->RcptTo = probe.rcptTo;
  task->Data = probe.data;
  task->ssl = probe.ssl;
  task->isProbe = true;
  // A std::system_error from RunTask is logged as a test mail that was not sent.
  try {
    engine.Pool->RunTask(std::move(task));
  } catch (const std::system_error& e) {
    if (engine.SysLog) engine.SysLog->Write(std::string("Test mail not sent: ") + e.what());
  }
}
