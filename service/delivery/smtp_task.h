// Test mail: a message written in the control panel, sent to an SMTP server
// (usually one of the gateway's own listeners) from a connection the gateway
// treats as coming from a chosen client address. The task registers the
// local port of its connection in the test-client table before it connects;
// the listener that accepts it runs a test session as if `SenderIP` were the
// client, and that session's log reaches the administrator.
//
// The task reports nothing itself and logs only why it did not start (bad
// addresses or fields); credentials are never written anywhere.
//
// Threads: runs on a pool thread; Stop (from the pool) shuts the socket down.
// Errors: nothing escapes Run; the task ends quietly at its first failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/net/socket.h"
#include "service/threads/queue_pool.h"

class TCVEngine;
struct TProbeRequest;

class TSmtpTask final : public TQueueTask {
 public:
  using TLogFn = std::function<void(const std::string&)>;

  explicit TSmtpTask(std::string taskName, TLogFn log = {});

  std::string TargetIP;  // dotted IPv4; "0.0.0.0" is this host
  int TargetPort = 25;
  std::string SenderIP;  // dotted IPv4 the gateway is to see
  std::string Helo;
  bool Auth = false;
  std::string AuthUser, AuthPass;
  std::string MailFrom, RcptTo;  // sent as given, after "MAIL FROM:" / "RCPT TO:"
  std::string Data;
  bool ssl = false;      // TLS from the first byte
  bool isProbe = false;  // lines of Data go as written (no dot-stuffing)

  void Run() override;
  void Stop() override { fSock.Interrupt(); }

  // DATA, the lines of Data, the end marker: whether the server took it.
  bool MailData();

 private:
  struct TReply {
    int code = 0;  // 0: no reply
    std::vector<std::string> lines;
  };

  bool Valid();
  bool Converse();
  bool Authenticate(const std::vector<std::string>& extensions);
  bool Command(const std::string& line, TReply& reply);
  bool ReadReply(TReply& reply);
  void Quit();

  TLogFn fLog;
  TTcpSocket fSock;
};

// The lines of a test message: split at CR LF, a lone CR or a lone LF (a
// final line end adds no empty line), dot-stuffed unless `asWritten`, each
// followed by CR LF, gathered into blocks of at most `blockLimit` bytes (a
// longer line is a block of its own).
std::vector<std::string> MessageBlocks(const std::string& data, bool asWritten,
                                       size_t blockLimit = 16383);

// RFC 2195: user, a space and the lower-case hexadecimal HMAC-MD5 of the
// challenge keyed with the password, in base64.
std::string CramMd5Answer(const std::string& user, const std::string& password,
                          const std::string& challenge);

// Builds the test-mail task from the control panel's probe request and hands
// it to the engine's pool.
void StartTestMail(TCVEngine& engine, const TProbeRequest& probe);
