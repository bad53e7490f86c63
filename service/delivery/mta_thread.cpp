/*
 * Runs the outbound delivery queue. Send and QueueBuilt check each group's addresses and commands,
 * then WriteGroups places a data file and a message file per group under temporary names and
 * renames them all into place, or leaves none. Each pass of the thread rereads the settings, ages
 * finished entries and acts on delete requests, lists new messages by hiding their files, starts a
 * TMtaTask for each due entry and rebuilds the snapshot. The list, its entries, the request lists
 * and the snapshot are shared under fCS, the folder under fCSDir and id making under fCSId.
 * Recover runs in the constructor before anything can be queued, and DoEnd waits for the tasks
 * before it un-hides what is left.
 */
#include "service/delivery/mta_thread.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/text_util.h"
#include "service/config/cv_config.h"
#include "service/delivery/failure_notice.h"
#include "service/delivery/mta_task.h"
#include "service/delivery/queue_files.h"
#include "service/engine/engine.h"
#include "service/logs/file_log.h"
#include "service/msg/codecs.h"
#include "service/msg/mime_part.h"
#include "service/threads/queue_pool.h"

std::atomic<int32_t> RunningMtaTasks{0};
std::atomic<int32_t> MtaLogCounter{0};

namespace {

// "host:port", "host" (port 25) or "undefined" (the exchangers decide).
void SetTarget(TMtaData& data, const std::string& target) {
  if (target == "undefined") {
    data.host = "undefined";
    data.port = "25";
    return;
  }
  // With no colon, npos makes substr take the whole text: "relay" gives host "relay" and port
  // "25", while "relay:2525" gives port "2525". ":25" or "" gives an empty host, which Send
  // refuses.
  const size_t colon = target.find(':');
  data.host = std::string(Trim(target.substr(0, colon)));
  data.port =
      colon == std::string::npos ? std::string("25") : std::string(Trim(target.substr(colon + 1)));
}

// Handed to TSimpleThr's constructor.
constexpr uint32_t kPassIntervalMs = 1000;
// How long the end step waits for running deliveries (told to stop by the
// pool) before it leaves their files to the next start's recovery.
constexpr std::chrono::seconds kEndWaitLimit{15};

// Envelope addresses go into SMTP commands and header fields: nothing that
// could end a line or close the angle brackets.
bool CleanAddress(const std::string& address) {
  // The string is built with length 5 so the NUL byte is one of the characters searched for; a
  // bare literal would end at it.
  return address.find_first_of(std::string("\r\n<>\0", 5)) == std::string::npos;
}

// Lines that begin with "." get one more, as SMTP sends them.
std::string DotStuffed(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  // Starts true, so a dot at the very start of the text is doubled too: "a\r\n.b" becomes
  // "a\r\n..b". Only '\n' starts a line; a lone CR does not.
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

std::string StatusText(int32_t status) {
  static constexpr const char* kTexts[] = {"Pending", "Sent", "Delivery", "Error", "Failed"};
  // The index is the TQueueStatus value. Anything outside 0..4 shows as empty.
  return status >= 0 && status <= 4 ? kTexts[status] : "";
}

std::string DurationText(std::chrono::seconds left) {
  // Whole minutes only, each unit followed by a space: 90061 s is 1501 min, giving "1d 1h 1m ".
  // 1440 min gives just "1d ".
  if (left < std::chrono::minutes(1)) return "< 1m";
  int64_t minutes = left.count() / 60;
  std::string text;
  if (minutes >= 1440) text += std::to_string(minutes / 1440) + "d ";
  minutes %= 1440;
  if (minutes >= 60) text += std::to_string(minutes / 60) + "h ";
  minutes %= 60;
  if (minutes > 0) text += std::to_string(minutes) + "m ";
  return text;
}

std::string SizeText(int64_t bytes) {
  char text[48];
  // Binary steps: 1536 bytes gives "1.50 KB", and 1048576 gives "1.00 MB".
  if (bytes < 1024) return std::to_string(bytes) + " Bytes";
  if (bytes < 1048576) {
    std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(bytes) / 1024);
  } else if (bytes < 1073741824) {
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1048576);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1073741824);
  }
  return text;
}

// The commands a message keeps for its delivery: dialogues of expected reply
// classes (a script's), never a session's recorded commands.
TSmtpCommands SelectCommands(const TSmtpCommands& commands, const std::string& target,
                             const std::string& recipients, const std::string& mtaHelo) {
  TSmtpCommands kept;
  // Holds the last command kept after rewriting, not the last one given. The DATA and HELO/EHLO
  // tests therefore look at the kept sequence.
  std::string previous;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string command = commands[i].first;
    const int value = commands[i].second;
    // The first command is always dropped. An empty command is dropped unless it follows DATA. Any
    // command whose expected value is 4 or more is dropped, as is an RSET right after HELO/EHLO.
    // For the "undefined" target, an RCPT that does not contain this group's recipients is
    // dropped, compared without case.
    if (i == 0 || (command.empty() && !SameText(previous, "DATA")) || value >= 4 ||
        (SameText(command, "RSET") &&
         (StartsText(previous, "HELO") || StartsText(previous, "EHLO"))) ||
        (target == "undefined" && StartsText(command, "RCPT") &&
         AsciiLower(command).find(AsciiLower(recipients)) == std::string::npos)) {
      continue;
    }
    if ((StartsText(command, "HELO") || StartsText(command, "EHLO")) && !mtaHelo.empty()) {
      // The first five characters keep the verb and its space: "EHLO client.local" becomes "EHLO "
      // followed by the configured name.
      command = command.substr(0, 5) + mtaHelo;
    }
    kept.emplace_back(command, value);
    previous = command;
  }
  return kept;
}

}  // namespace

TMtaThr::TMtaThr(TMtaEnv env)
    : TSimpleThr(kPassIntervalMs), fEnv(std::move(env)), fIds(fEnv.clock) {
  // Before anyone can queue: what a killed process left is put right first.
  std::error_code ec;
  // Errors land in ec and are not checked. The folder's permissions are replaced with owner-only
  // access.
  std::filesystem::create_directories(QueuePath(), ec);
  std::filesystem::permissions(QueuePath(), std::filesystem::perms::owner_all, ec);
  Recover();
}

TMtaThr::~TMtaThr() {
  // Stops the thread and waits for it before the log line, so no pass runs during destruction.
  StopAndWait();
  Log("MTA stopped");
}

std::string TMtaThr::QueuePath() const {
  return fEnv.config->QueuePath;
}

void TMtaThr::Log(const std::string& text) const {
  if (fEnv.log) fEnv.log->Write(text);
}

TMtaSettings TMtaThr::Settings() const {
  std::lock_guard<std::mutex> guard(fCS);
  return fSettings;
}

std::chrono::minutes TMtaThr::Pause(int intervalMin, int failures) {
  // The pause doubles once per failure after the first and stops at the cap, which is at least the
  // first pause. With interval 1: failures 1 gives 1, 4 gives 8 and 7 gives 60. With interval 90
  // the cap is 90, so every pause is 90.
  const int64_t first = std::max(intervalMin, 1);
  const int64_t cap = std::max<int64_t>(kMaxPauseMin, first);
  int64_t pause = first;
  for (int i = 1; i < failures && pause < cap; ++i) pause *= 2;
  return std::chrono::minutes(std::min(pause, cap));
}

// ---------------------------------------------------------------------------
// Queuing

std::string TMtaThr::NewQueueId() {
  std::lock_guard<std::mutex> guard(fCSId);
  // Loops until none of the five names for an id exists. fCSId keeps two callers from both
  // checking and then taking the same id.
  for (;;) {
    // An id whose files exist (a restart within the same second, a clock
    // stepped back) takes the next one.
    std::string id = fIds.Next();
    const TQueueNames names = QueueNames(QueuePath(), id);
    bool taken = false;
    for (const std::string* path :
         {&names.message, &names.hidden, &names.data, &names.messageTmp, &names.dataTmp}) {
      taken = taken || ::access(path->c_str(), F_OK) == 0;
    }
    if (!taken) return id;
  }
}

TQueueResult TMtaThr::Send(const TQueueSubmission& submission) {
  try {
    // A null message or no groups is refused before anything is written.
    if (submission.msg == nullptr || submission.groups.empty()) return TQueueResult::Failed;
    const TMsg& msg = *submission.msg;
    if (!CleanAddress(submission.sender)) {
      Log("!The sender address holds characters that are not allowed, the message is not queued");
      return TQueueResult::Failed;
    }
    std::ostringstream out;
    // These header lines go before the message text and are shared by every group.
    out << "X-CV-Sign: " << msg.GetHash() << "\r\n";
    if (!submission.sessionId.empty()) {
      out << "X-CV-SID: " << NoControls(submission.sessionId) << "\r\n";
    }
    std::ostringstream body;
    msg.ToStream(body);
    // Text the caller marks as already stuffed is kept as it is; stuffing it again would double
    // its dots.
    out << (submission.stuffed ? body.str() : DotStuffed(body.str()));
    const std::string messageText = out.str();
    std::string subject;
    if (const THeaderField* field = msg.Header.FindField("Subject")) {
      try {
        // A subject that fails to decode is left empty rather than blocking the queueing.
        subject = NoControls(DecodeEncodedWords(field->UnfoldedValue()));
      } catch (const std::exception&) {
        subject.clear();
      }
    }
    std::vector<TPrepared> prepared;
    for (const TQueueGroup& group : submission.groups) {
      TMtaData data;
      data.canNotify = submission.canNotify;
      data.subject = subject;
      data.sender = submission.sender;
      data.recipients = group.recipients;
      // Recipients must be non-blank and free of line and bracket characters. Each command line
      // must not hold CR, LF or NUL; the 3-length string includes the NUL.
      bool clean = !Trim(group.recipients).empty() && CleanAddress(group.recipients);
      for (const auto& [command, value] : group.commands) {
        clean = clean && command.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
      }
      SetTarget(data, group.target);
      // One bad group refuses the whole submission. Nothing is on disk yet at this point, though
      // the ids already drawn are used up.
      if (!clean || data.host.empty()) {
        Log("!A recipient, target or command is not allowed, the message is not queued");
        return TQueueResult::Failed;
      }
      data.commands =
          SelectCommands(group.commands, group.target, group.recipients, fEnv.config->MTAHelo);
      // Each group gets its own id and data file but the same message text.
      prepared.push_back({NewQueueId(), data.ToXml(), messageText});
    }
    return WriteGroups(prepared);
  } catch (const std::exception& e) {
    Log(std::string("!Can't queue the message: ") + e.what());
    return TQueueResult::Failed;
  }
}

TQueueResult TMtaThr::QueueBuilt(const std::string& sender, const TQueueGroup& group,
                                 const std::string& subject,
                                 const std::function<std::string(const std::string&)>& build) {
  try {
    TMtaData data;
    data.subject = subject;
    data.sender = sender;
    data.recipients = group.recipients;
    // Sender and recipients go through the same check as in Send.
    if (!CleanAddress(sender) || !CleanAddress(group.recipients)) return TQueueResult::Failed;
    SetTarget(data, group.target);
    const std::string id = NewQueueId();
    // build receives the id it has just drawn, so the text can carry it.
    std::vector<TPrepared> prepared{{id, data.ToXml(), build(id)}};
    return WriteGroups(prepared);
  } catch (const std::exception& e) {
    Log(std::string("!Can't queue the message: ") + e.what());
    return TQueueResult::Failed;
  }
}

// All groups or none: each group's files are written and synced under
// temporary names, then all are renamed into place under the folder lock
// and the folder is synced.
TQueueResult TMtaThr::WriteGroups(std::vector<TPrepared>& prepared) {
  const std::string folder = QueuePath();
  std::vector<TQueueNames> names;
  const auto removeAll = [&names] {
    for (const TQueueNames& n : names) {
      // Only temporary names are removed. After a rename these no longer exist, so unlinking them
      // fails harmlessly.
      for (const std::string* path : {&n.dataTmp, &n.messageTmp}) ::unlink(path->c_str());
    }
  };
  const auto fail = [&](int error) {
    removeAll();
    Log("!Can't write to the queue folder: " + std::string(std::strerror(error)));
    // The caller can tell a full disk from other errors.
    return IsNoSpace(error) ? TQueueResult::NoSpace : TQueueResult::Failed;
  };
  for (const TPrepared& p : prepared) {
    names.push_back(QueueNames(folder, p.id));
    if (const int error = WriteNewFile(names.back().dataTmp, p.dataText); error != 0) {
      return fail(error);
    }
    if (const int error = WriteNewFile(names.back().messageTmp, p.messageText); error != 0) {
      return fail(error);
    }
  }
  {
    std::lock_guard<std::mutex> guard(fCSDir);
    std::vector<std::string> placed;
    int error = 0;
    for (const TQueueNames& n : names) {
      // The data file first: a message file is never without its data.
      error = RenameNoReplace(n.dataTmp, n.data);
      if (error != 0) break;
      placed.push_back(n.data);
      error = RenameNoReplace(n.messageTmp, n.message);
      if (error != 0) break;
      placed.push_back(n.message);
    }
    if (error == 0) error = FsyncFolder(folder);
    if (error != 0) {
      // Removed in reverse, so each message file goes before its data file, keeping the rule even
      // while undoing.
      for (auto it = placed.rbegin(); it != placed.rend(); ++it) ::unlink(it->c_str());
      FsyncFolder(folder);
      return fail(error);
    }
  }
  // Wakes the thread so the new entries are listed without waiting out the interval.
  Wakeup();
  return TQueueResult::Queued;
}

// ---------------------------------------------------------------------------
// The thread

void TMtaThr::DoStart() {
  Log("Mail Transfer Agent (MTA) started");
}

// What a process that ended without its end step left: hidden messages are
// listed again, temporary files and data files without a message go.
void TMtaThr::Recover() {
  // Holds fCSDir so no scan or end step touches the folder meanwhile.
  std::lock_guard<std::mutex> guard(fCSDir);
  const std::string folder = QueuePath();
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    // The leading dot of a hidden name is ignored, so ".MTA….tmp" goes as well as "MTA….tmp".
    const std::string_view bare = std::string_view(name).substr(name.starts_with(".") ? 1 : 0);
    if (!bare.starts_with("MTA")) continue;
    if (name.ends_with(".tmp")) {
      ::unlink((folder + name).c_str());
    } else if (name.starts_with(".") && name.ends_with(".eml")) {
      // Names are joined to QueuePath directly, so the path must end with a separator.
      RenameNoReplace(folder + name, folder + name.substr(1));
    }
  }
  for (const std::string& name : names) {
    // Uses the names read before the renames, so both the visible and hidden message paths are
    // checked on disk. A data file goes only if neither exists.
    if (!name.starts_with("MTA") || !name.ends_with(".xml")) continue;
    const TQueueNames n = QueueNames(folder, QueueIdOf(name));
    if (::access(n.message.c_str(), F_OK) != 0 && ::access(n.hidden.c_str(), F_OK) != 0) {
      ::unlink(n.data.c_str());
    }
  }
  FsyncFolder(folder);
}

void TMtaThr::DoWork() {
  // Settings come first so this pass uses the current thread limit. CountDown runs before Scan so
  // removed entries free room, and the snapshot is built even when terminated.
  ReadSettings();
  CountDown();
  if (!Terminated()) Scan();
  if (!Terminated()) StartDue();
  MakeQueueSnapshot();
}

void TMtaThr::ReadSettings() {
  TMtaSettings settings;
  TCVConfig& config = *fEnv.config;
  {
    TReadGuard guard(config.Lock());
    const pugi::xml_node mta = config.NMTA;
    const auto number = [&mta](const char* name, int fallback) {
      const std::optional<int32_t> value = ParseInt32(mta.attribute(name).value());
      // Missing, unparsable, zero or negative values fall back to the default.
      return value && *value > 0 ? *value : fallback;
    };
    settings.maxThreads = number("threads", 10);
    settings.keepMin = number("try_min", 7200);
    settings.intervalMin = number("interval_min", 1);
    settings.notifySender = std::string_view(mta.attribute("notify_sender").value()) == "1";
    // Capped before the cast so a large value does not wrap around in uint16_t.
    settings.mxPort = static_cast<uint16_t>(std::min(number("mx_port", 25), 65535));
    const pugi::xml_node failure = mta.child("failure_server");
    if (failure) {
      settings.failureServer =
          std::string(failure.attribute("host").value()) + ":" + failure.attribute("port").value();
      // A blank host clears the whole value; a missing port leaves "host:".
      if (Trim(failure.attribute("host").value()).empty()) settings.failureServer.clear();
    }
  }
  // The config lock is released before fCS is taken.
  std::lock_guard<std::mutex> guard(fCS);
  fSettings = settings;
}

void TMtaThr::DeleteFiles(const TQueueInfo& entry) const {
  ::unlink(entry.filename.c_str());
  ::unlink(QueueNames(QueuePath(), entry.queueId).data.c_str());
}

void TMtaThr::CountDown() {
  std::lock_guard<std::mutex> guard(fCS);
  for (auto it = fQueue.begin(); it != fQueue.end();) {
    TQueueInfo& entry = **it;
    bool remove = false;
    if (entry.status == qsSent || entry.status == qsFailed) {
      // A Sent or Failed entry is set to kFinishedPasses on the pass that first sees it and then
      // counted down: 4, 3, 2, 1, then it is removed on the fifth pass. A task must leave cnt at 0
      // for this to start.
      if (entry.cnt == 0) {
        entry.cnt = kFinishedPasses;
      } else if (entry.cnt == 1) {
        remove = true;
      } else {
        --entry.cnt;
      }
    } else if (entry.status != qsDelivery &&
               std::find(fDelList.begin(), fDelList.end(), entry.id) != fDelList.end()) {
      DeleteFiles(entry);
      remove = true;
    }
    it = remove ? fQueue.erase(it) : std::next(it);
  }
  fDelList.clear();
}

void TMtaThr::Scan() {
  size_t room = 0;
  {
    std::lock_guard<std::mutex> guard(fCS);
    // Entries waiting for a retry do not hold back the rest of the queue.
    const size_t listed = static_cast<size_t>(std::count_if(
        fQueue.begin(), fQueue.end(), [](const auto& e) { return e->status != qsError; }));
    // Entries waiting on a retry are not counted. With 10 threads the bound is 20, so 25 listed
    // with 8 in qsError gives 17 and leaves room 3.
    const size_t bound = static_cast<size_t>(2 * std::max(fSettings.maxThreads, 1));
    room = listed < bound ? bound - listed : 0;
  }
  if (room == 0) return;
  std::vector<std::shared_ptr<TQueueInfo>> found;
  {
    std::lock_guard<std::mutex> guard(fCSDir);
    const std::string folder = QueuePath();
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Only visible names match: listed messages are hidden with a leading dot, which keeps the
        // next scan from listing them twice.
        if (name.starts_with("MTA") && name.ends_with(".eml")) names.emplace_back(name);
      }
      ::closedir(dir);
    }
    // Queue ids begin with the time: the oldest first.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (found.size() >= room || Terminated()) break;
      const TQueueNames n = QueueNames(folder, QueueIdOf(name));
      std::string text;
      if (!ReadWholeFile(n.data, text)) {
        ::unlink(n.message.c_str());
        continue;
      }
      TMtaData data;
      if (!TMtaData::Parse(text, data)) {
        // The log names the data file by replacing "eml" with "xml".
        Log("!The data file " + name.substr(0, name.size() - 3) + "xml is malformed");
        ::unlink(n.message.c_str());
        ::unlink(n.data.c_str());
        continue;
      }
      // If hiding fails the message stays visible and is tried on a later pass.
      if (::rename(n.message.c_str(), n.hidden.c_str()) != 0) continue;
      auto entry = std::make_shared<TQueueInfo>();
      entry->filename = n.hidden;
      entry->queueId = QueueIdOf(name);
      struct stat st {};
      entry->size = ::stat(n.hidden.c_str(), &st) == 0 ? st.st_size : 0;
      entry->subject = data.subject;
      entry->sender = data.sender;
      entry->rcpt = data.recipients;
      found.push_back(std::move(entry));
    }
  }
  // Ids are given under fCS after fCSDir is released, so the two locks are never held together.
  std::lock_guard<std::mutex> guard(fCS);
  for (auto& entry : found) {
    entry->id = fNextEntryId++;
    fQueue.push_back(std::move(entry));
  }
}

void TMtaThr::StartDue() {
  if (fEnv.pool == nullptr || fEnv.pool->IsShuttingDown()) return;
  // Empty for a moment while the owner's shared_ptr is still being made.
  const std::shared_ptr<TMtaThr> self = weak_from_this().lock();
  if (!self) return;
  std::vector<std::unique_ptr<TMtaTask>> tasks;
  {
    std::lock_guard<std::mutex> guard(fCS);
    const auto now = fEnv.clock();
    for (auto& entry : fQueue) {
      // Entries are started in list order, and this stops once maxThreads tasks are running.
      if (fRunning >= fSettings.maxThreads) break;
      if (entry->status != qsPending && entry->status != qsError) continue;
      bool due = entry->next_at == std::chrono::system_clock::time_point{} || entry->next_at <= now;
      if (!due) {
        const auto asked = std::find(fSendList.begin(), fSendList.end(), entry->id);
        // A send-now request makes an entry due early and is used up. Requests for entries that
        // are not eligible stay until the next RequestSendNow replaces the list.
        if (asked != fSendList.end()) {
          fSendList.erase(asked);
          due = true;
        }
      }
      if (!due) continue;
      // Set under fCS before the task exists, so the next pass cannot start this entry a second
      // time.
      entry->status = qsDelivery;
      entry->next_at = {};
      ++fRunning;
      tasks.push_back(std::make_unique<TMtaTask>(self, entry, fSettings));
    }
  }
  // Outside the lock: a pool that is stopping destroys a task at once, and
  // its destructor takes the lock.
  for (auto& task : tasks) fEnv.pool->RunTask(std::move(task));
}

void TMtaThr::TaskFinished() {
  {
    std::lock_guard<std::mutex> guard(fCS);
    // The notify wakes DoEnd's wait, and Wakeup lets the next pass fill the freed slot.
    --fRunning;
  }
  fTasksDone.notify_all();
  Wakeup();
}

void TMtaThr::DoEnd() {
  {
    std::unique_lock<std::mutex> lock(fCS);
    // On timeout the hidden files stay hidden; Recover un-hides them at the next start.
    if (!fTasksDone.wait_for(lock, kEndWaitLimit, [this] { return fRunning == 0; })) {
      Log("!Delivery tasks still running at the end of the delivery thread");
      return;  // their entries must stay alive: leave the list as it is
    }
  }
  std::vector<std::string> hidden;
  {
    std::lock_guard<std::mutex> guard(fCS);
    for (const auto& entry : fQueue) {
      // Sent and Failed entries are skipped; everything else gets its file made visible again.
      if (entry->status != qsSent && entry->status != qsFailed) hidden.push_back(entry->filename);
    }
  }
  std::lock_guard<std::mutex> guard(fCSDir);
  for (const std::string& path : hidden) {
    const size_t slash = path.rfind('/');
    // Drops the character after the last slash, which is the hiding dot: "/q/.MTA1.eml" becomes
    // "/q/MTA1.eml".
    const std::string visible = path.substr(0, slash + 1) + path.substr(slash + 2);
    RenameNoReplace(path, visible);
  }
  FsyncFolder(QueuePath());
}

// ---------------------------------------------------------------------------
// Administration

void TMtaThr::RequestDelete(const std::vector<int32_t>& ids) {
  std::lock_guard<std::mutex> guard(fCS);
  // Replaces any earlier request without waking the thread; CountDown acts on it at the next pass.
  fDelList = ids;
}

void TMtaThr::RequestSendNow(const std::vector<int32_t>& ids) {
  {
    std::lock_guard<std::mutex> guard(fCS);
    fSendList = ids;
  }
  // Wakes the thread so the request is acted on without waiting.
  Wakeup();
}

size_t TMtaThr::ListSize() const {
  std::lock_guard<std::mutex> guard(fCS);
  // Counts every entry, whatever its status.
  return fQueue.size();
}

void TMtaThr::MakeQueueSnapshot() {
  std::lock_guard<std::mutex> guard(fCS);
  fInfo.clear();
  const auto now = fEnv.clock();
  for (const auto& entry : fQueue) {
    TQueueSnapshotRec rec;
    rec.status = StatusText(entry->status);
    rec.subject = entry->subject.substr(0, 20);
    rec.from = entry->sender;
    rec.to = entry->rcpt;
    if (entry->status == qsError) {
      // A time already past is clamped to zero and shows as "< 1m".
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(entry->next_at - now);
      rec.at = DurationText(std::max(left, std::chrono::seconds(0)));
    }
    rec.att = entry->attempt;
    if (entry->status == qsError || entry->status == qsFailed) rec.error = entry->error;
    rec.id = entry->id;
    rec.size = SizeText(entry->size);
    fInfo.push_back(std::move(rec));
  }
}

std::vector<TQueueSnapshotRec> TMtaThr::GetQueueSnapshot() const {
  std::lock_guard<std::mutex> guard(fCS);
  return fInfo;
}

std::shared_ptr<TMtaThr> StartMtaThread(TCVEngine& engine) {
  TMtaEnv env;
  env.config = engine.Config.get();
  env.routing = engine.Routing.get();
  env.pool = engine.Pool.get();
  env.log = engine.MtaLog.get();
  // Built by make_shared as a TStartedThr, which gives it the shared owner that StartDue's
  // weak_from_this needs.
  return std::make_shared<TStartedThr<TMtaThr>>(std::move(env));
}
