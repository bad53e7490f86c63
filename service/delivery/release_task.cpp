/*
 * Replays a quarantined session's SMTP dialogue to a server and then streams the stored message
 * after it. Run loads the session history file and calls Release. Release finds the message entry,
 * picks the target, binds and connects the socket, then runs Replay, which uses ReadReply for each
 * command, and finally SendData. Every step returns "" or an error text, which Run writes back
 * into the history entry. Log either collects lines in fBuf for the destructor to write or writes
 * them immediately at or above the configured level.
 */
#include "service/delivery/release_task.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/text_util.h"
#include "common/unique_fd.h"
#include "service/config/cv_config.h"
#include "service/delivery/mta_thread.h"
#include "service/delivery/routing.h"
#include "service/engine/engine.h"
#include "service/logs/file_log.h"
#include "service/msg/email_addr.h"
#include "service/proxy/redirect_map.h"
#include "service/storage/history_file.h"
#include "service/storage/store_ids.h"

namespace {

// Caps one reply at 1000 lines of 4096 bytes each, so a misbehaving server cannot make reads run
// on without end.
constexpr size_t kMaxReplyLine = 4096;
constexpr int kMaxReplyLines = 1000;
constexpr size_t kSendBlock = 256 * 1024;
constexpr const char* kMaskedLine = "****";

bool HasLineBreakOrNul(const std::string& text) {
  // The view is built with length 3 so that the NUL is part of the search set; a bare C string
  // would end just before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// Commands of the session that are not replayed: the AUTH exchange (its
// lines were recorded masked and cannot be sent again) and STARTTLS, which
// the gateway answers itself (an upstream taking it would wait for a TLS
// handshake).
bool LeftOutOfReplay(const std::string& command) {
  // A masked AUTH line is recorded exactly as "****".
  if (command == kMaskedLine) return true;
  // The command name is the text before the first space, compared without regard to case.
  const std::string_view name = std::string_view(command).substr(0, command.find(' '));
  return SameText(name, "AUTH") || SameText(name, "STARTTLS");
}

// Clears the redirect-map entry of the release's connection when it ends,
// as sessions clear theirs.
class TMappedPort {
 public:
  // The local port is mapped to the original client address for as long as this object lives, and
  // every return path of Release clears it through the destructor.
  TMappedPort(uint16_t port, uint32_t address) : fPort(port) { RedirectMap().SetIp(port, address); }
  ~TMappedPort() { RedirectMap().SetIp(fPort, 0); }
  TMappedPort(const TMappedPort&) = delete;
  TMappedPort& operator=(const TMappedPort&) = delete;

 private:
  uint16_t fPort;
};

}  // namespace

int LeadingNumber(const std::string& line) {
  int value = 0;
  // Stops after 9 digits, so the value is at most 999,999,999 and stays within int. For example,
  // "250-OK" gives 250 and "" gives 0.
  for (size_t i = 0; i < line.size() && i < 9 && line[i] >= '0' && line[i] <= '9'; ++i) {
    value = value * 10 + (line[i] - '0');
  }
  return value;
}

TMtaQuarantineTask::TMtaQuarantineTask(TReleaseEnv env, std::string sid, std::string qid)
    : TQueueTask("MTA_Quarantine"),
      fEnv(std::move(env)),
      fSid(std::move(sid)),
      fQid(std::move(qid)) {
  SetSID(fSid);
}

TMtaQuarantineTask::~TMtaQuarantineTask() {
  // With grouped logging, every buffered line is written here when the task ends, tagged with
  // fMid.
  if (fEnv.log && !fBuf.Empty()) {
    try {
      fEnv.log->WriteFromBuf(fBuf, fMid);
    } catch (const std::exception&) {
      // The log file cannot be written; the lines are in its ring.
    }
  }
}

void TMtaQuarantineTask::Log(const std::string& text, TMsgPriority level) {
  if (fEnv.groupLog) {
    // Grouped lines are buffered whatever their level; the level filter below applies only to
    // direct writes.
    fBuf.Write(text, -1, {}, std::chrono::system_clock::now());
    return;
  }
  if (level < fEnv.logLevel || !fEnv.log) return;
  fEnv.log->Write(text, fMid);
}

void TMtaQuarantineTask::Run() {
  if (fSid.empty()) return;
  // Each run takes a new number from the shared counter, which tags its log lines.
  fMid = ++MtaLogCounter;
  const std::string path = SessionFilePath(fEnv.historyPath, fSid);
  pugi::xml_document doc;
  if (!LoadSessionFile(path, doc)) {
    if (fEnv.sysLog) fEnv.sysLog->Write("MTA can't load session file: " + path);
    return;
  }
  bool entryFound = false;
  const std::string error = Release(doc.document_element(), entryFound);
  // The socket is closed before the history file is updated, so the server's connection is not
  // held open during the file work.
  fSock.Close();
  if (error.empty()) {
    // A failing save is ignored: the message went out.
    UpdateMessageEntry(path, fQid, {{"status", "3"}});
    return;
  }
  Log(error, mpHigh);
  // Without a matching entry there is nothing to mark, so the error goes only to the log.
  if (entryFound) UpdateMessageEntry(path, fQid, {{"last_error", error}, {"status", "2"}});
}

std::string TMtaQuarantineTask::Release(const pugi::xml_node session, bool& entryFound) {
  pugi::xml_node entry;
  for (pugi::xml_node m : session.child("msgs").children("m")) {
    if (fQid == m.attribute("qid").value()) {
      entry = m;
      break;
    }
  }
  if (!entry) return "Can't find email with QID:" + fQid;
  entryFound = true;
  const pugi::xml_node envelope = entry.child("envelope");
  if (!envelope) return "Can't find envelope information for QID:" + fQid;
  // The subject is only required to be present; its text is not used here.
  if (!entry.child("subject")) return "Can't find subject for QID:" + fQid;
  const pugi::xml_node commands = entry.child("cmd");
  if (!commands) return "Can't find commands for QID:" + fQid;
  const std::string from = envelope.child("from").text().get();
  const std::string to = envelope.child("to").text().get();
  Log("------ Release from quarantine " + from + " -> " + to, mpHigh);

  const std::string message = QuarantineFilePath(fEnv.quaraPath, fQid);
  if (::access(message.c_str(), R_OK) != 0) return "Can't find email file: " + message;

  const pugi::xml_node info = session.child("info");
  const TTarget target = Target(info, to);
  const std::string where = "!Can't connect at " + target.host + ":" + target.port;
  const std::optional<int32_t> port = ParseInt32(Trim(target.port));
  // The port text must parse as 1 to 65535.
  if (target.host.empty() || !port || *port < 1 || *port > 65535) return where;

  // Binding first to port 0 gives an ephemeral local port that is known before connecting, so the
  // redirect map can hold the client address for it.
  if (!fSock.Bind("0.0.0.0", 0)) return where;
  uint32_t client = 0;
  ParseIPv4(info.attribute("cip").value(), client);
  // An unparsed or missing "cip" attribute maps the port to 0.
  const TMappedPort mapped(fSock.LocalPort(), client == 0 ? 0 : htonl(client));
  if (!fSock.Connect(target.host, static_cast<uint16_t>(*port), fEnv.connectTimeoutMs)) {
    return where;
  }
  std::string error = Replay(commands);
  if (!error.empty()) return error;
  std::string line;
  error = SendData(message, line);
  if (!error.empty()) return error;
  Log("<-- " + line, mpMedium);
  Log("--> QUIT ", mpMedium);
  fSock.SendString("QUIT\r\n");
  Log("Disconnect", mpMedium);
  return {};
}

TMtaQuarantineTask::TTarget TMtaQuarantineTask::Target(pugi::xml_node info,
                                                       const std::string& to) const {
  TTarget target;
  // In relay mode the recipient's domain is routed, with "[Default]" used for an address without a
  // domain. If no route exists, the host and port recorded for the session are used instead.
  if (std::string_view(info.attribute("mode").value()) == "relay" && fEnv.routing) {
    const TEmailAddr address(to);
    fEnv.routing->FindServerEx(
        address.Domain().empty() ? std::string("[Default]") : address.Domain(), target.host,
        target.port);
  }
  if (target.host.empty()) {
    target.host = info.attribute("h").value();
    target.port = info.attribute("p").value();
  }
  return target;
}

std::string TMtaQuarantineTask::Replay(pugi::xml_node commands) {
  for (pugi::xml_node command : commands.children()) {
    if (IsTerminated()) return "!Stopped";
    const std::string text = command.text().get();
    const std::optional<int32_t> parsed = ParseInt32(command.attribute("r").value());
    // A missing or unparsable "r" attribute gives -1, which never equals LeadingNumber, so such a
    // command always fails the check.
    const int expected = parsed ? *parsed : -1;
    // Checked before the skip test, so even a masked or STARTTLS entry holding CR, LF or NUL ends
    // the replay.
    if (HasLineBreakOrNul(text)) return "!Invalid command in session history";
    if (LeftOutOfReplay(text)) continue;
    // An empty command sends nothing but still reads and checks one reply. Skipped commands read
    // no reply at all.
    if (!text.empty()) {
      Log("--> " + text, mpMedium);
      if (!fSock.SendString(text + "\r\n")) return fSock.LastErrorDesc();
    }
    std::string line;
    const std::string error = ReadReply(line);
    if (!error.empty()) return error;
    if (LeadingNumber(line) != expected) {
      return "!Unexpected reply: " + std::to_string(expected) + "/" + line;
    }
  }
  return {};
}

std::string TMtaQuarantineTask::ReadReply(std::string& line) {
  for (int count = 0; count < kMaxReplyLines; ++count) {
    line = fSock.RecvLine(fEnv.timeoutMs, kMaxReplyLine);
    if (line.empty() && fSock.LastError() != 0) return fSock.LastErrorDesc();
    if (line.empty()) return "!Empty reply";
    Log("<-- " + line, mpMedium);
    // The last line of a reply has a space after its three-digit code, as in "250 OK".
    // Continuation lines such as "250-SIZE" keep the loop reading.
    if (line.size() > 3 && line[3] == ' ') return {};
  }
  return "!Reply too long";
}

// The message file as it is, in blocks; a final CR LF is added when the file
// lacks one, since the end marker must stand on a line of its own.
std::string TMtaQuarantineTask::SendData(const std::string& path, std::string& line) {
  Log("Sending data ...", mpMedium);
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return "Can't find email file: " + path;
  std::string block(kSendBlock, '\0');
  char last[2] = {0, 0};
  for (;;) {
    const ssize_t n = ::read(fd.Get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "!Can't read the message file: " + std::generic_category().message(errno);
    if (n == 0) break;
    if (IsTerminated()) return "!Stopped";
    if (!fSock.SendString(std::string_view(block.data(), static_cast<size_t>(n)))) {
      return fSock.LastErrorDesc();
    }
    // The last two bytes of the file are tracked across reads. After a 1-byte read the previous
    // last byte moves to last[0]; for example, a file that ends with "\r" in one read and "\n" in
    // the next still counts as ending a line.
    if (n >= 2) {
      last[0] = block[static_cast<size_t>(n) - 2];
    } else {
      last[0] = last[1];
    }
    last[1] = block[static_cast<size_t>(n) - 1];
  }
  const bool endsWithLine = last[0] == '\r' && last[1] == '\n';
  // An empty file leaves last as {0, 0}, so it is sent as "\r\n.\r\n".
  if (!fSock.SendString(endsWithLine ? ".\r\n" : "\r\n.\r\n")) return fSock.LastErrorDesc();
  line = fSock.RecvLine(fEnv.timeoutMs, kMaxReplyLine);
  if (line.empty() && fSock.LastError() != 0) return fSock.LastErrorDesc();
  const int code = LeadingNumber(line);
  // Any 2xx code is accepted, although the error text names 250.
  if (code < 200 || code > 299) return "!Unexpected reply: 250/" + line;
  return {};
}

std::string StartRelease(TCVEngine& engine, const std::string& sid, const std::string& qid) {
  if (!IsSessionId(sid)) return "Invalid id '" + sid + "'";
  // The quarantine id must start with the session id, which ties the message to that session.
  if (!IsQuarantineId(qid) || qid.compare(0, sid.size(), sid) != 0) {
    return "Invalid id '" + qid + "'";
  }
  if (!engine.Pool || !engine.Config) return "The release is not available now";
  TReleaseEnv env;
  {
    TCVConfig& config = *engine.Config;
    // The configuration values are copied under the read lock. The time-outs keep their
    // TReleaseEnv defaults.
    TReadGuard guard(config.Lock());
    env.historyPath = config.HistoryPath;
    env.quaraPath = config.QuaraPath;
    env.logLevel = config.LogLevel;
    env.groupLog = config.LogGroupByID;
  }
  env.routing = engine.Routing.get();
  env.log = engine.MtaLog.get();
  env.sysLog = engine.SysLog.get();
  try {
    engine.Pool->RunTask(std::make_unique<TMtaQuarantineTask>(std::move(env), sid, qid));
  } catch (const std::system_error& e) {
    return std::string("The release could not start: ") + e.what();
  }
  return {};
}
