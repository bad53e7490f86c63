/*
 * Runs one delivery attempt for one queued message: it reads the data file, groups the recipients
 * by target and speaks SMTP to each target's servers, recording a state and a reply per recipient.
 * Run drives the attempt and calls DeliverBatch for each group, which uses Converse or
 * ReplayStored on the first server that greets it. Conclude then rewrites the data file for a
 * retry, queues a failure notice, moves the files to the failed folder or deletes them. The queue
 * entry shared with the queue thread is changed only under the queue's entry lock.
 */
#include "service/delivery/mta_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "common/text_util.h"
#include "common/unique_fd.h"
#include "service/config/cv_config.h"
#include "service/delivery/queue_clock.h"
#include "service/delivery/queue_files.h"
#include "service/delivery/routing.h"
#include "service/logs/file_log.h"

namespace {

// A reply is read line by line, each line capped at kMaxReplyLine bytes, and it fails as too long
// after kMaxReplyLines lines.
constexpr size_t kMaxReplyLine = 2048;
constexpr int kMaxReplyLines = 100;
constexpr size_t kSendBlock = 65536;

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Example: "a@x, ,b@y," yields "a@x" and "b@y". The loop runs up to text.size(), so the piece
// after the last comma is checked too, and an empty text yields no address.
std::vector<std::string> SplitRecipients(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    // Pieces are taken as they are; a blank one is no address.
    if (!Trim(std::string_view(text).substr(at, end - at)).empty()) {
      out.push_back(text.substr(at, end - at));
    }
    at = end + 1;
  }
  return out;
}

std::string DomainOf(const std::string& address) {
  const size_t at = address.rfind('@');
  // The domain is whatever follows the last "@", trimmed; an address with no "@" gets "", which
  // Run routes as "[Default]" or fails.
  return at == std::string::npos ? std::string() : std::string(Trim(address.substr(at + 1)));
}

// The value of the first header field `name` in the message's first bytes.
std::string HeaderValue(const std::string& head, const std::string& name) {
  // Only the lines before the first empty line are searched. The name must be followed at once by
  // ":", and a folded value keeps only its first line.
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    if (end == at) break;  // the header's end
    const std::string_view line(head.data() + at, end - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        SameText(line.substr(0, name.size()), name)) {
      return std::string(Trim(line.substr(name.size() + 1)));
    }
    at = end + 2;
  }
  return {};
}

std::optional<uint16_t> PortOf(const std::string& text) {
  const std::optional<int32_t> port = ParseInt32(Trim(text));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

}  // namespace

// fQueue refers into the object that fQueueRef keeps alive, so it stays valid as long as the task
// does.
TMtaTask::TMtaTask(std::shared_ptr<TMtaThr> queue, std::shared_ptr<TQueueInfo> info,
                   TMtaSettings settings)
    : TQueueTask("MTA"),
      fQueueRef(std::move(queue)),
      fQueue(*fQueueRef),
      fInfo(std::move(info)),
      fSettings(std::move(settings)) {
  // Counted from construction to destruction, whether or not Run is ever called.
  ++RunningMtaTasks;
}

TMtaTask::~TMtaTask() {
  if (!fRan) {
    // Never ran (the pool was stopping): the entry waits for the next start.
    std::lock_guard<std::mutex> guard(fQueue.EntryLock());
    if (fInfo->status == qsDelivery) fInfo->status = qsPending;
  }
  --RunningMtaTasks;
  fQueue.TaskFinished();
}

void TMtaTask::Log(const std::string& text, TMsgPriority level) const {
  const TCVConfig* config = fQueue.Env().config;
  // Messages below the configured LogLevel are dropped; with no config nothing is filtered, and
  // with no log nothing is written.
  if (config && level < config->LogLevel) return;
  if (TFileLog* log = fQueue.Env().log) log->Write(text, fMid);
}

void TMtaTask::SetEntry(int32_t status, const std::string& error) {
  std::lock_guard<std::mutex> guard(fQueue.EntryLock());
  fInfo->status = status;
  // An empty error keeps the entry's previous error text, as the final qsSent update does.
  if (!error.empty()) fInfo->error = error;
}

// ---------------------------------------------------------------------------
// The attempt

void TMtaTask::Run() {
  // Set first, so that once the attempt has begun the destructor leaves the entry's status alone.
  fRan = true;
  fMid = ++MtaLogCounter;
  const TCVConfig& config = *fQueue.Env().config;
  fTimeoutMs = config.MTATimeout > 0 ? config.MTATimeout : 60000;
  fQueueId = fInfo->queueId;
  const TQueueNames names = QueueNames(fQueue.QueuePath(), fQueueId);
  fMsgPath = fInfo->filename;
  fDataPath = names.data;
  struct stat st {};
  // With no message file there is nothing to deliver or keep, so the data file is deleted and the
  // entry fails without any move.
  if (::stat(fMsgPath.c_str(), &st) != 0) {
    const std::string error = "Can't find email file " + BaseName(names.message);
    ::unlink(fDataPath.c_str());
    Log(error);
    SetEntry(qsFailed, error);
    return;
  }
  std::string dataText;
  if (!ReadWholeFile(fDataPath, dataText)) {
    // An unreadable data file leaves only the message to move to the failed folder; a malformed
    // data file is moved along with it.
    FailFiles("!Can't find data file: " + BaseName(fDataPath), false);
    return;
  }
  if (!TMtaData::Parse(dataText, fData)) {
    FailFiles("!The data file " + BaseName(fDataPath) + " is malformed", true);
    return;
  }
  const auto now = fQueue.Env().clock();
  // The first attempt stamps its start time here; Conclude uses it for the retry window and saves
  // it only when it rewrites the data file.
  if (fData.startedAt.empty()) fData.startedAt = LocalDateTimeText(now);
  fAttempt = fData.attemptCount > 0 ? fData.attemptCount : 1;
  {
    std::lock_guard<std::mutex> guard(fQueue.EntryLock());
    fInfo->attempt = fAttempt;
  }
  const std::string head = ReadFileHead(fMsgPath, 65536);
  const std::string sid = HeaderValue(head, "X-CV-SID");
  fIsNotice = !HeaderValue(head, "X-CV-Notification").empty();
  Log("------ Start delivery " + fData.sender + " -> " + fData.recipients +
      (sid.empty() ? "" : " (SID:" + sid + ")"));
  for (const std::string& address : SplitRecipients(fData.recipients)) {
    fRcpts.push_back({address, TState::Open, {}});
  }
  TMxLookup lookup(DnsSettingsFrom(config));
  if (fData.host == "undefined") {
    // Per domain: its route, else its mail exchangers.
    std::vector<std::pair<std::string, std::vector<TRcpt*>>> domains;
    // Domains are matched with SameText and kept in order of first appearance, so each domain gets
    // one lookup and one session per attempt.
    for (TRcpt& rcpt : fRcpts) {
      const std::string domain = DomainOf(rcpt.address);
      auto found = std::find_if(domains.begin(), domains.end(),
                                [&](const auto& d) { return SameText(d.first, domain); });
      if (found == domains.end()) found = domains.insert(domains.end(), {domain, {}});
      found->second.push_back(&rcpt);
    }
    for (auto& [domain, batch] : domains) {
      if (IsTerminated()) break;
      std::string host, port;
      if (TRouting* routing = fQueue.Env().routing) {
        // The route is looked up per domain, using "[Default]" for addresses without a domain. A
        // route host skips the MX lookup and must have a port from 1 to 65535.
        routing->FindServerEx(domain.empty() ? std::string("[Default]") : domain, host, port);
      }
      TMxResult servers;
      if (!host.empty()) {
        const std::optional<uint16_t> number = PortOf(port);
        if (number) {
          servers = lookup.Host(host, *number);
        } else {
          servers.kind = TMxResult::TKind::Permanent;
          servers.error = "Invalid port of the route for " + domain + ": " + port;
        }
      } else if (domain.empty()) {
        servers.kind = TMxResult::TKind::Permanent;
        servers.error = "The address has no domain";
      } else {
        Log("Getting MX records for domain '" + domain + "'");
        servers = lookup.Exchangers(domain, fSettings.mxPort);
      }
      DeliverBatch(batch, servers);
    }
  } else {
    std::vector<TRcpt*> batch;
    for (TRcpt& rcpt : fRcpts) batch.push_back(&rcpt);
    const std::optional<uint16_t> port = PortOf(fData.port);
    TMxResult servers;
    if (port) {
      servers = lookup.Host(fData.host, *port);
    } else {
      servers.kind = TMxResult::TKind::Permanent;
      servers.error = "Invalid port: " + fData.port;
    }
    DeliverBatch(batch, servers);
  }
  Conclude();
}

void TMtaTask::FailFiles(const std::string& error, bool dataToo) {
  Log(error);
  SetEntry(qsFailed, error);
  MoveToFailedFolder(dataToo);
}

// ---------------------------------------------------------------------------
// SMTP

void TMtaTask::Settle(std::vector<TRcpt*>& batch, TState state, const std::string& reply,
                      bool onlyOpen) {
  for (TRcpt* rcpt : batch) {
    // With onlyOpen, recipients that already have an outcome, such as one rejected at RCPT, keep
    // it.
    if (!onlyOpen || rcpt->state == TState::Open) {
      rcpt->state = state;
      rcpt->reply = reply;
    }
  }
}

void TMtaTask::SettleByReply(std::vector<TRcpt*>& batch, const TReply& reply, bool onlyAccepted) {
  // A code of 0 means there was no valid reply (a socket error or a malformed line), so the error
  // text is used and the recipients are deferred; only 5xx fails them.
  const std::string text = reply.code > 0 ? reply.line : reply.error;
  const TState state = reply.code >= 500 && reply.code < 600 ? TState::Failed : TState::Deferred;
  // With onlyAccepted, the accepted recipients still Open take the reply's outcome, and then the
  // batch is passed to Settle as deferred with the same text.
  for (TRcpt* rcpt : onlyAccepted ? fAccepted : batch) {
    if (rcpt->state == TState::Open) {
      rcpt->state = state;
      rcpt->reply = text;
    }
  }
  if (onlyAccepted) Settle(batch, TState::Deferred, text);
}

void TMtaTask::DeliverBatch(std::vector<TRcpt*>& batch, const TMxResult& servers) {
  // A lookup that found no servers settles the whole batch: a permanent result fails it, and any
  // other result defers it.
  if (servers.kind != TMxResult::TKind::Found) {
    Log("!" + servers.error);
    Settle(batch, servers.kind == TMxResult::TKind::Permanent ? TState::Failed : TState::Deferred,
           servers.error);
    return;
  }
  std::string lastError;
  // Servers are tried in the order the lookup gives. A failed connect or a greeting other than 2xx
  // moves on to the next server, but once one server greets, that session alone settles the batch.
  for (const TMailServer& server : servers.servers) {
    if (IsTerminated()) break;
    fSock.Reset();
    const std::string where = server.address + ":" + std::to_string(server.port);
    if (!fSock.Connect(server.address, server.port, fTimeoutMs)) {
      lastError = "Can't connect at " + where;
      Log("!" + lastError);
      continue;
    }
    TReply greeting;
    if (!ReadReply(greeting) || greeting.code / 100 != 2) {
      lastError = greeting.code > 0 ? "Unexpected reply: " + greeting.line : greeting.error;
      Log("!" + lastError);
      fSock.Close();
      continue;
    }
    fAccepted.clear();
    if (fData.commands.empty()) {
      Converse(batch);
    } else {
      ReplayStored(batch);
    }
    fSock.Close();
    return;
  }
  // Reached when every server failed or a stop came first; the batch is deferred with the last
  // error.
  Settle(batch, TState::Deferred, lastError.empty() ? "No server to connect to" : lastError);
}

bool TMtaTask::ReadReply(TReply& reply) {
  reply = {};
  // Example: "250-first" then "250 ok" gives code 250 with the line "250 ok". Only the last line
  // is kept, and a code outside 200 to 599 counts as a failure.
  for (int lines = 0; lines < kMaxReplyLines; ++lines) {
    const std::string line = fSock.RecvLine(fTimeoutMs, kMaxReplyLine);
    // An empty line is never a reply: with a socket error its description is kept, otherwise the
    // error is "Empty reply".
    if (line.empty() && fSock.LastError() != 0) {
      reply.error = fSock.LastErrorDesc();
      return false;
    }
    if (line.empty()) {
      reply.error = "Empty reply";
      return false;
    }
    Log("<-- " + line, mpMedium);
    // A bare code ends a reply as well as a code and a space.
    if (line.size() == 3 || (line.size() > 3 && line[3] == ' ')) {
      reply.line = line;
      const std::optional<int32_t> code = ParseInt32(line.substr(0, 3));
      reply.code = code && *code >= 200 && *code < 600 ? *code : 0;
      if (reply.code == 0) reply.error = "Unexpected reply: " + line;
      return reply.code != 0;
    }
    if (line.size() < 4 || line[3] != '-') {
      reply.error = "Unexpected reply: " + line;
      return false;
    }
  }
  reply.error = "Reply too long";
  return false;
}

bool TMtaTask::SendLine(const std::string& line, TReply& reply) {
  // A CR, LF or NUL could split a command into several, so the line is refused without being sent
  // and gets a local 554 reply. An address with a line break therefore fails that recipient at
  // RCPT instead of deferring it.
  if (line.find_first_of("\r\n", 0) != std::string::npos || line.find('\0') != std::string::npos) {
    reply = {};
    reply.code = 554;
    reply.line = "554 5.6.0 Command with a line break refused";
    return false;
  }
  Log("--> " + line, mpMedium);
  if (!fSock.SendString(line + "\r\n")) {
    reply = {};
    reply.error = fSock.LastErrorDesc();
    return false;
  }
  return ReadReply(reply);
}

bool TMtaTask::SendMessageFile(TReply& reply) {
  Log("Sending data ...", mpMedium);
  reply = {};
  TUniqueFd fd(::open(fMsgPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    reply.error = "Can't read the message file";
    return false;
  }
  std::string block(kSendBlock, '\0');
  std::string tail;  // the last two bytes sent
  for (;;) {
    const ssize_t n = ::read(fd.Get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reply.error = "Can't read the message file";
      return false;
    }
    if (n == 0) break;
    const std::string_view piece(block.data(), static_cast<size_t>(n));
    if (!fSock.SendString(piece)) {
      reply.error = fSock.LastErrorDesc();
      return false;
    }
    // tail keeps the last two bytes across reads, even when a read returns a single byte: "x\r"
    // followed by "\n" leaves "\r\n".
    tail = (tail + std::string(piece.substr(piece.size() >= 2 ? piece.size() - 2 : 0)));
    if (tail.size() > 2) tail.erase(0, tail.size() - 2);
  }
  // The end marker always follows a line end of its own.
  if (!fSock.SendString(tail == "\r\n" ? ".\r\n" : "\r\n.\r\n")) {
    reply.error = fSock.LastErrorDesc();
    return false;
  }
  return ReadReply(reply);
}

void TMtaTask::Converse(std::vector<TRcpt*>& batch) {
  const TCVConfig& config = *fQueue.Env().config;
  const std::string helo = config.MTAHelo.empty() ? config.FQDN : config.MTAHelo;
  TReply reply;
  // A server that does not know EHLO gets HELO.
  if (SendLine("EHLO " + helo, reply) && reply.code / 100 == 5) SendLine("HELO " + helo, reply);
  // If EHLO could not be sent at all, HELO is skipped and the resulting code 0 defers the batch;
  // any final non-2xx reply settles every recipient.
  if (reply.code / 100 != 2) return SettleByReply(batch, reply, false);
  if (!SendLine("MAIL FROM:<" + fData.sender + ">", reply) || reply.code / 100 != 2) {
    return SettleByReply(batch, reply, false);
  }
  for (TRcpt* rcpt : batch) {
    // Only a lost connection (code 0) stops the loop, settling every recipient still Open,
    // including those accepted so far. A refusal, even SendLine's local 554, decides just this
    // recipient.
    if (!SendLine("RCPT TO:<" + rcpt->address + ">", reply) && reply.code == 0) {
      return SettleByReply(batch, reply, false);
    }
    if (reply.code / 100 == 2) {
      fAccepted.push_back(rcpt);
    } else {
      rcpt->state = reply.code / 100 == 5 ? TState::Failed : TState::Deferred;
      rcpt->reply = reply.line;
    }
  }
  if (!fAccepted.empty()) {
    // DATA must get a 3xx reply; a failure here or after the message is settled through
    // SettleByReply with onlyAccepted.
    if (!SendLine("DATA", reply) || reply.code / 100 != 3) {
      return SettleByReply(batch, reply, true);
    }
    if (!SendMessageFile(reply) || reply.code / 100 != 2) {
      return SettleByReply(batch, reply, true);
    }
    for (TRcpt* rcpt : fAccepted) {
      rcpt->state = TState::Delivered;
      rcpt->reply = reply.line;
    }
  }
  Log("--> QUIT", mpMedium);
  fSock.SendString("QUIT\r\n");
  Log("Disconnect", mpMedium);
}

// A dialogue stored with the message (a script's authenticated sending):
// each command must get its expected reply class; the message goes in the
// data entry.
void TMtaTask::ReplayStored(std::vector<TRcpt*>& batch) {
  TReply reply;
  bool noop = false;
  // The copy gets an extra final step with an empty command, which sends the message file and
  // expects a 2xx reply.
  std::vector<std::pair<std::string, int>> steps = fData.commands;
  steps.emplace_back("", 2);
  for (const auto& [command, expected] : steps) {
    const bool ok = command.empty() ? SendMessageFile(reply) : SendLine(command, reply);
    if (!ok && reply.code == 0) return SettleByReply(batch, reply, false);
    // The step that follows a NOOP is accepted whatever its reply class.
    if (!noop && reply.code / 100 != expected) {
      // When a 5xx was expected, a mismatch is reported as 550 so that the batch fails; otherwise
      // the actual code decides between failed and deferred.
      if (expected == 5) reply.code = 550;
      reply.line = "Unexpected reply: " + reply.line;
      return SettleByReply(batch, reply, false);
    }
    noop = SameText(command, "NOOP");
  }
  Settle(batch, TState::Delivered, reply.line);
  fSock.SendString("QUIT\r\n");
  Log("Disconnect", mpMedium);
}

// ---------------------------------------------------------------------------
// After the attempt

void TMtaTask::Conclude() {
  std::vector<std::string> deferred;
  std::vector<TFailedRecipient> failed;
  std::string lastError;
  for (TRcpt& rcpt : fRcpts) {
    if (rcpt.state == TState::Open) rcpt.state = TState::Deferred;  // stopped midway
    if (rcpt.state == TState::Deferred) deferred.push_back(rcpt.address);
    if (rcpt.state == TState::Failed) failed.push_back({rcpt.address, rcpt.reply, false});
    // lastError ends up as the reply of the last undelivered recipient, in recipient order.
    if (rcpt.state != TState::Delivered) lastError = rcpt.reply;
  }
  if (!lastError.empty()) Log("!" + lastError);
  const auto now = fQueue.Env().clock();
  bool retry = false;
  if (!deferred.empty()) {
    // The window runs keepMin minutes from the first attempt. A start time that can't be read
    // counts as now, so the window then reaches keepMin minutes ahead.
    const auto windowEnd =
        ParseLocalDateTime(fData.startedAt).value_or(now) + std::chrono::minutes(fSettings.keepMin);
    if (now < windowEnd) {
      retry = true;
    } else {
      // Past the window, deferred recipients become failures marked expired, and the notice
      // reports them as 4.4.7.
      for (const TRcpt& rcpt : fRcpts) {
        if (rcpt.state == TState::Deferred) failed.push_back({rcpt.address, rcpt.reply, true});
      }
    }
    if (retry) {
      // The next attempt is never scheduled past the window's end.
      const auto next = std::min(now + TMtaThr::Pause(fSettings.intervalMin, fAttempt), windowEnd);
      std::string pending;
      for (const std::string& address : deferred) pending += (pending.empty() ? "" : ",") + address;
      // Only deferred recipients are written back, so those that failed in this attempt are
      // neither retried nor reported again.
      fData.recipients = pending;
      fData.attemptCount = fAttempt + 1;
      fData.nextAt = LocalDateTimeText(next);
      fData.lastError = lastError;
      if (const int error = ReplaceFile(fDataPath, fData.ToXml()); error != 0) {
        Log("!Can't save the data file " + BaseName(fDataPath) + ": " + std::strerror(error));
      }
      std::lock_guard<std::mutex> guard(fQueue.EntryLock());
      fInfo->status = qsError;
      fInfo->error = lastError;
      fInfo->rcpt = pending;
      fInfo->next_at = next;
    }
  }
  if (!failed.empty()) {
    // A failed notice is only logged, so a notice never produces a notice about itself.
    if (fIsNotice) {
      Log("!Failed to send notification at " + fData.recipients);
    } else if (fSettings.notifySender && fData.canNotify) {
      Log("!The delivery failed, sender will be notified");
      if (Trim(fData.sender).empty()) {
        Log("!The sender can't be notified, the address is missing");
      } else {
        Notify(failed);
      }
    }
  }
  if (retry) return;
  if (!failed.empty()) {
    std::string failedList;
    for (const TFailedRecipient& f : failed)
      failedList += (failedList.empty() ? "" : ",") + f.address;
    // The data file kept with the failed message lists only the failed recipients, with its
    // delivery state reset.
    fData.startedAt.clear();
    fData.attemptCount = 0;
    fData.nextAt.clear();
    fData.recipients = failedList;
    fData.lastError = failed.back().reply;
    ReplaceFile(fDataPath, fData.ToXml());
    SetEntry(qsFailed, failed.back().reply);
    if (fIsNotice) {
      ::unlink(fMsgPath.c_str());
      ::unlink(fDataPath.c_str());
    } else {
      MoveToFailedFolder(true);
    }
    return;
  }
  // The message file goes first: a data file left alone by a crash is
  // removed at the next start.
  ::unlink(fMsgPath.c_str());
  ::unlink(fDataPath.c_str());
  SetEntry(qsSent, {});
}

void TMtaTask::Notify(const std::vector<TFailedRecipient>& failed) {
  const TCVConfig& config = *fQueue.Env().config;
  TNoticeInput input;
  input.fqdn = config.FQDN;
  input.localDomain = config.LocalDomain;
  input.sender = fData.sender;
  input.failed = failed;
  // One byte past kNoticeCopyLimit is read so that BuildFailureNotice can tell the copy was cut.
  input.original = ReadFileHead(fMsgPath, kNoticeCopyLimit + 1);
  input.date = Rfc5322DateText(fQueue.Env().clock());
  TQueueGroup group;
  group.recipients = fData.sender;
  group.target = fSettings.failureServer.empty() ? "undefined" : fSettings.failureServer;
  const TQueueResult result =
      fQueue.QueueBuilt("", group, "Mail delivery failed: returning message to sender",
                        [&input](const std::string& id) {
                          input.noticeId = id;
                          return BuildFailureNotice(input);
                        });
  if (result != TQueueResult::Queued) Log("!Can't queue the failure notice");
}

std::string TMtaTask::FailedFolder() const {
  const std::string& id = fQueueId;
  // Example: the id "11223344abc" gives FailedPath + "2011-22/33/44/"; an id shorter than 8
  // characters uses FailedPath itself.
  if (id.size() < 8) return fQueue.Env().config->FailedPath;
  return fQueue.Env().config->FailedPath + "20" + id.substr(0, 2) + "-" + id.substr(2, 2) + "/" +
         id.substr(4, 2) + "/" + id.substr(6, 2) + "/";
}

void TMtaTask::MoveToFailedFolder(bool dataToo) {
  const std::string folder = FailedFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const TQueueNames names = QueueNames(folder, fQueueId);
  // A message file that is already gone (ENOENT) is not logged.
  if (const int error = MoveFile(fMsgPath, names.message); error != 0 && error != ENOENT) {
    Log("!Can't move " + BaseName(fMsgPath) + " to the failed folder: " + std::strerror(error));
  }
  if (dataToo) MoveFile(fDataPath, names.data);
  FsyncFolder(folder);
}
