/*
 * Holds one SMTP session's state. The constructor stamps its times and history record, Init
 * identifies the client, and the script host drives it around each run through PrepareScriptKeys,
 * WriteRunKeys, TakeFirstRunKeys and TakeBackScriptKeys. Log lines go straight to the proxy log or
 * wait in a buffer until FlushLog. The destructor closes in a fixed order: disconnect statistics
 * and the last log line, then the flush, then handing the history record to the store. A
 * process-wide cache records which event scripts a data folder holds.
 */
#include "service/proxy/session.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>

#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "service/msg/mime_part.h"
#include "service/msg/msg_stream.h"
#include "service/net/country_db.h"
#include "service/net/dns.h"
#include "service/net/host_addresses.h"
#include "service/net/socket.h"
#include "service/proxy/proxy.h"
#include "service/proxy/proxy_task.h"
#include "service/proxy/session_id.h"
#include "service/proxy/session_texts.h"
#include "service/proxy/smtp_text.h"
#include "service/proxy/test_clients.h"

namespace {

const TCVConfig& Config(TProxyTask& task) {
  return task.Proxy().Config();
}

constexpr TScriptEvent kScriptEvents[] = {
    TScriptEvent::Connect, TScriptEvent::Command, TScriptEvent::Sender,    TScriptEvent::Recipient,
    TScriptEvent::Reply,   TScriptEvent::Message, TScriptEvent::Disconnect};

// An event's bit is 1 shifted by its enum value; a folder's mask ORs the bits of the script files
// found.
uint32_t EventBit(TScriptEvent event) {
  return 1u << static_cast<unsigned>(event);
}

// Which event scripts a data folder holds, for the sessions that start now.
// Looking at every file costs a stat each; sessions start far more often than
// an administrator changes scripts, so the answer is kept per folder and
// looked at again only when the folder itself changed (a file created,
// removed or renamed in it changes its modification time). Two cases are
// never trusted to that rule and are looked at again by the next session:
// a folder modified so recently that a change within the same timestamp
// tick could go unnoticed, and a folder whose scripts are symbolic links
// (their targets can come and go without the folder changing).
class TScriptFolders {
 public:
  static TScriptFolders& Instance() {
    static TScriptFolders folders;
    return folders;
  }

  // Returns 0 when the folder cannot be stat'ed. The cached mask is used only when the entry was
  // stable and the folder's device, inode, mtime and ctime are all unchanged; otherwise the files
  // are scanned outside the lock. The fresh entry then replaces the old one, the later store
  // winning when two sessions scan at once.
  uint32_t Present(const std::string& folder) {
    struct stat now {};
    if (::stat(folder.c_str(), &now) != 0) return 0;
    {
      std::lock_guard<std::mutex> guard(fLock);
      const auto known = fFolders.find(folder);
      if (known != fFolders.end() && known->second.stable && Same(known->second.dir, now)) {
        return known->second.present;
      }
    }
    // A folder modified under two seconds ago is stored as not stable, so the next call scans it
    // again.
    TEntry entry{now, 0, !Recent(now)};
    for (const TScriptEvent event : kScriptEvents) {
      const std::string path = folder + EventFileName(event);
      struct stat file {};
      // lstat first reveals links. A link makes the entry unstable, and stat then follows it, so a
      // link to a regular file counts as present while a dangling link does not.
      if (::lstat(path.c_str(), &file) != 0) continue;
      if (S_ISLNK(file.st_mode)) {
        entry.stable = false;
        if (::stat(path.c_str(), &file) != 0) continue;
      }
      // Only regular files count; a directory or other node with a script's name is ignored.
      if (S_ISREG(file.st_mode)) entry.present |= EventBit(event);
    }
    std::lock_guard<std::mutex> guard(fLock);
    fFolders[folder] = entry;
    return entry.present;
  }

 private:
  struct TEntry {
    struct stat dir;
    uint32_t present;
    bool stable;
  };

  static bool Same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  // File systems stamp times from a coarse clock (a jiffy, or whole seconds
  // on some): a folder modified within the last seconds could be modified
  // again and keep its time. A later change to an older folder always gives
  // it a new one.
  static bool Recent(const struct stat& dir) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Less than two seconds between now and the mtime's seconds counts as recent; an mtime in the
    // future gives a negative difference and counts as recent too.
    return now - dir.st_mtim.tv_sec < 2;
  }

  std::mutex fLock;
  std::map<std::string, TEntry> fFolders;
};

}  // namespace

// Counts the session in the engine's total when an engine exists; the history record gets the same
// wall-clock time that Init later uses for the session id.
TSession::TSession(TProxyTask& task) : fProxyTask(task) {
  const TCVConfig& config = Config(task);
  HasDKIM = config.HasDKIMFilter;
  IsRelay = task.IsRelay();
  if (TCVEngine* engine = CVEngine()) ++engine->SessionsTotal;
  InitRun = true;
  CanTarpit = config.TarpitActive;
  TimeCreated = std::chrono::steady_clock::now();
  TimeCreatedDT = std::chrono::system_clock::now();
  History = std::make_unique<TSessionHistory>();
  History->dt = TimeCreatedDT;
}

TSession::~TSession() {
  // Each step is guarded on its own: a failure skips only what follows it.
  try {
    // ProcessDisconnect runs first so its closing log line is among the buffered lines that
    // FlushLog writes.
    ProcessDisconnect();
  } catch (...) {
  }
  try {
    FlushLog();
  } catch (...) {
    // The log file failed; the session's lines stay in the ring.
  }
  try {
    // StoreSessionInfo comes last because it moves History away, and the log writes above may
    // still add lines to that record.
    StoreSessionInfo();
  } catch (...) {
  }
  fMsgStream.reset();  // before the message it writes into
}

void TSession::Init(const TTcpSocket& client) {
  ClientIP = client.PeerIP();
  ClientPort = client.PeerPort();
  ClientIPLong = client.PeerIPLong();
  LocalIP = client.LocalIP();
  LocalPort = client.LocalPort();

  // A nonzero address taken for this port from the test clients replaces the peer address and
  // marks the session as a test; the local flag is then recomputed for that address.
  IPIsLocal = IsHostAddress(ClientIP);
  if (IPIsLocal) {
    if (const uint32_t pretended = TTestClients::Take(ClientPort)) {
      IsTest = true;
      ClientIPLong = pretended;
      ClientIP = IPv4ToString(pretended);
      IPIsLocal = IsHostAddress(ClientIP);
    }
  }

  // The number and the id are drawn together for the creation time, so the id's second matches
  // TimeCreatedDT unless that second already has 256 ids.
  const TSessionIds::TNext next = TSessionIds::Instance().Next(SessionCounter, TimeCreatedDT);
  ID = next.id;
  SID = next.sid;

  if (TCVEngine* engine = CVEngine(); engine && engine->Countries) {
    const TCountry country = engine->Countries->Lookup(ClientIP);
    GeoData = {country.code, country.name};
  } else {
    // Without an engine or a country database both country fields read "N/A".
    GeoData = {"N/A", "N/A"};
  }

  const TCVConfig& config = Config(fProxyTask);
  // The reverse lookup blocks this thread; with GetPtr off, ClientHost stays empty.
  if (config.GetPtr) ClientHost = TDnsClient(DnsSettingsFrom(config)).ReversePtr(ClientIP);
}

int64_t TSession::Tick() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               TimeCreated)
      .count();
}

void TSession::Log(const std::string& message, TMsgPriority level, const std::string& prefix) {
  const TCVConfig& config = Config(fProxyTask);
  // Empty messages and those below the configured level are dropped. With LogGroupByID on, lines
  // wait in the session buffer with their tick until FlushLog.
  if (message.empty() || level < config.LogLevel) return;
  if (config.LogGroupByID) {
    fLogBuf.Write(message, Tick(), prefix);
    return;
  }
  // The history record keeps a bounded copy of the lines.
  pugi::xml_node record = History ? History->LogSink(LogLineCount(message)) : pugi::xml_node();
  fProxyTask.Proxy().Log().Write(message, ID, record, prefix, Tick());
  // LogWritten pairs with LogSink and runs only when a sink record was handed out.
  if (record) History->LogWritten();
}

void TSession::FlushLog() {
  if (fLogBuf.Empty()) return;
  pugi::xml_node record;
  if (History) {
    size_t lines = 0;
    // The sink is sized for the total line count of all buffered entries, which are then written
    // in one call.
    for (const TLogEntry& entry : fLogBuf) lines += LogLineCount(entry.Text);
    record = History->LogSink(lines);
  }
  fProxyTask.Proxy().Log().WriteFromBuf(fLogBuf, ID, record);
  if (record) History->LogWritten();
  // Clearing afterwards stops a later call, such as the destructor's, from writing the same lines
  // twice.
  fLogBuf.Clear();
}

void TSession::SetCommand(const std::string& command) {
  Command = command;
  TCommandParts parts = SplitCommand(command);
  CommandName = std::move(parts.name);
  CommandParams = std::move(parts.params);
}

void TSession::RSET() {
  // Also drops a pending local AUTH LOGIN exchange, the sender-trust keys and the per-message
  // flags.
  fWaitingUser = fWaitingPass = false;
  Vars.SetStr("msg_action", "");
  Vars.DeleteByName("is_trusted_sender");
  Vars.DeleteByName("is_bad_sender");
  // Transaction-scoped script keys end with the transaction.
  std::vector<std::string> transactionKeys;
  // Names are gathered first and deleted after ForEach returns, so the store is not changed while
  // it is being walked.
  Vars.ForEach([&transactionKeys](const std::string& name, const TVarRec&) {
    if (StartsText(name, "tx_")) transactionKeys.push_back(name);
  });
  for (const std::string& name : transactionKeys) Vars.DeleteByName(name);
  SNFCode = GBUCode = 0;
  Sender.Clear();
  Recipients.Clear();
  IsSenderOk = IsRecipientOk = false;
  fMsgSizeExceeds = false;
}

void TSession::ForgetBeforeTls() {
  // The envelope is reset first, then the greeting and authentication; the TLS facts are kept.
  RSET();
  Helo.clear();
  UsedEhlo = false;
  IsAuthenticated = false;
}

void TSession::RunEvent(TScriptEvent event) {
  // A set and true "skip_all" stops every script, including the first event's lookup of the
  // folder.
  if (Vars.HasVar("skip_all") && Vars.GetBool("skip_all")) return;
  if (!fScriptsTaken) {
    // A gateway without scripts runs no script, and so no rebuild before one:
    // a filter list saved since then is looked at here.
    if (TCVEngine* engine = CVEngine()) engine->RebuildScriptsIfDue();
    fScriptFolder = Config(fProxyTask).DataPath;
    // The folder path is kept with the mask, so every later event of the session runs from the
    // same folder even if DataPath changes meanwhile.
    fScripts = TScriptFolders::Instance().Present(fScriptFolder);
    fScriptsTaken = true;
  }
  // An event without its bit returns before the engine check, so a missing script engine is logged
  // only for events whose script file exists.
  if ((fScripts & EventBit(event)) == 0) return;
  TCVEngine* engine = CVEngine();
  const std::string path = fScriptFolder + EventFileName(event);
  if (!engine || !engine->Scripts) {
    Log("!Error: no script engine to run " + path, mpHigh);
    return;
  }
  // The last argument is true only for the Message event.
  engine->Scripts->RunScript(path, *this, event == TScriptEvent::Message);
}

// Keys every run writes into the session's store before the script.
void TSession::WriteRunKeys() {
  TVars& v = Vars;
  // "disconnect" is reset to false before every run, so a script must set it on the run that
  // should end the session; TakeBackScriptKeys reads it back.
  v.SetBool("disconnect", false);
  v.SetStr("sender", Sender.AsText());
  v.SetStr("sender_domain", Sender.Domain());
  v.SetStr("sender_username", Sender.User());
  v.SetStr("helo", Helo);
  // The last_recipient keys are written only when there is at least one recipient; they are not
  // deleted otherwise.
  if (!Recipients.Empty()) {
    const TEmailAddr& last = Recipients.LastAddress();
    v.SetStr("last_recipient", last.AsText());
    v.SetStr("last_recipient_domain", last.Domain());
    v.SetStr("last_recipient_username", last.User());
  }
  v.SetStr("recipients", Recipients.AsText());
  v.SetInt("recipient_count", static_cast<int32_t>(Recipients.Count()));
  v.SetBool("is_auth", IsAuthenticated);
}

bool TSession::TakeFirstRunKeys(TVars& keys) {
  // Returns true only once per session. The first call writes the connection keys into `keys` and
  // clears InitRun; later calls write nothing.
  if (!InitRun) return false;
  InitRun = false;
  keys.SetStr("sid", SID);
  keys.SetStr("client_ip", ClientIP);
  // The numeric address goes in as a double, which holds every 32-bit value exactly.
  keys.SetDouble("client_ip_num", static_cast<double>(ClientIPLong));
  keys.SetStr("client_host", ClientHost);
  keys.SetStr("country_name", GeoData.name);
  keys.SetStr("country_code", GeoData.code);
  keys.SetBool("is_ip_local", IPIsLocal);
  keys.SetBool("is_test", IsTest);
  keys.SetBool("is_ip_good", IPIsGood);
  keys.SetBool("is_ip_bad", IPIsBad);
  keys.SetBool("is_relay", IsRelay);
  return true;
}

TApplySession TSession::ApplySubject() {
  return {LocalIP, LocalPort, &Sender, &Recipients};
}

std::string TSession::ServerAddress() const {
  // For example, host "mx" and port 25 give "mx:25".
  return ServerHost + ":" + std::to_string(ServerPort);
}

std::string TSession::ErrorFacts() const {
  return "SID: " + SID + "\r\nID: " + std::to_string(ID) + "\r\nClientIP: " + ClientIP + "\r\n";
}

void TSession::PrepareScriptKeys(bool reset) {
  // With `reset` the four command keys become empty strings rather than being deleted;
  // command_name is stored upper-cased.
  Vars.SetStr("reply", reset ? std::string() : Reply);
  Vars.SetStr("command", reset ? std::string() : Command);
  Vars.SetStr("command_name", reset ? std::string() : AsciiUpper(CommandName));
  Vars.SetStr("command_params", reset ? std::string() : CommandParams);
  Vars.SetStr("tls", Tls);
  // tls_client_cert is deleted rather than set empty when the client sent no certificate, so
  // scripts can test whether it exists.
  if (TlsClientCert.empty()) {
    Vars.DeleteByName("tls_client_cert");
  } else {
    Vars.SetStr("tls_client_cert", TlsClientCert);
  }
}

void TSession::TakeBackScriptKeys() {
  Tarpit = Vars.GetBool("tarpit");
  Reply = Vars.GetStr("reply");
  Disconnect = Vars.GetBool("disconnect");
  const std::string command = Vars.GetStr("command");
  // SetCommand runs only when a script changed the command text, and it splits the new text into
  // name and parameters again.
  if (command != Command) SetCommand(command);
}

std::vector<std::string> TSession::StatsNames() const {
  std::vector<std::string> names;
  Stats.ForEach([&names](const std::string& name, const TVarRec& rec) {
    // Only counters whose boolean value is true are named.
    if (rec.val_b) names.push_back(name);
  });
  return names;
}

void TSession::DoStats() {
  // Once fStatsDone is set, further calls do nothing.
  if (fStatsDone) return;
  // A message without msg_sent true is tagged BLOCKED; a non-empty virus name adds INFECTED.
  if (!Vars.GetBool("msg_sent")) Stats.SetBool("BLOCKED", true);
  const std::string virus = Vars.GetStr("virus");
  if (!virus.empty()) Stats.SetBool("INFECTED", true);
  const TCVConfig& config = Config(fProxyTask);
  TCVEngine* engine = CVEngine();
  if (config.StatsActive && engine && engine->StatsRecorder) {
    const std::vector<std::string> names = StatsNames();
    // Without a message the counted size is 0.
    const int64_t size = Msg ? Msg->RawSize : 0;
    const auto count = [&](const TEmailAddr& address, int type) {
      engine->StatsRecorder->CountMessage(address.AsText(), type, TimeCreatedDT, names, size);
      if (!virus.empty()) {
        engine->StatsRecorder->CountInfection(address.AsText(), type, TimeCreatedDT, virus);
      }
    };
    // The sender is counted with bit 2 and each local recipient with bit 1, ORed into fStatsType;
    // for example, fStatsType 4 gives 6 for a local sender.
    if (Sender.IsLocal(config.AccPath)) count(Sender, fStatsType | 2);
    for (const TEmailAddr& recipient : Recipients) {
      if (recipient.IsLocal(config.AccPath)) count(recipient, fStatsType | 1);
    }
  }
  fStatsDone = true;
}

void TSession::ProcessDisconnect() {
  // BLOCKED is set here too, so a session that ends without msg_sent true counts as blocked.
  if (!Vars.GetBool("msg_sent")) Stats.SetBool("BLOCKED", true);
  TCVEngine* engine = CVEngine();
  if (Stats.HasVar("SPAM") && Stats.GetBool("SPAM") && engine) engine->CountSpamSession();
  if (Config(fProxyTask).StatsActive && engine && engine->StatsRecorder) {
    engine->StatsRecorder->CountSession(GeoData.code, StatsNames(), TimeCreatedDT);
  }
  // Tarpit comes from the last script run, and CanTarpit from configuration; together they choose
  // which closing line is logged.
  if (Tarpit && CanTarpit) {
    Log("Tarpit", mpHigh);
  } else if (Tarpit) {
    Log("Tarpit is disabled, the client disconnected", mpHigh);
  } else {
    Log("Disconnect", mpHigh);
  }
}

void TSession::StoreSessionInfo() {
  // A record already handed over means nothing to do; with history off, or no engine or store, the
  // record is discarded.
  if (!History) return;
  TCVEngine* engine = CVEngine();
  if (!Config(fProxyTask).HistoryActive || !engine || !engine->HistoryStore) {
    History.reset();
    return;
  }
  pugi::xml_node info = History->NInfo;
  const auto set = [&info](const char* name, const std::string& value) {
    // An attribute is appended only when missing, so setting it again overwrites its value instead
    // of adding a duplicate.
    if (!info.attribute(name)) info.append_attribute(name);
    info.attribute(name).set_value(value.c_str());
  };
  set("h", ServerHost);
  set("p", std::to_string(ServerPort));
  set("cip", ClientIP);
  set("lip", LocalIP);
  set("id", std::to_string(ID));
  set("sid", SID);
  if (IsTest) set("is_test", "1");
  set("mode", IsRelay ? "relay" : "direct");
  set("country", GeoData.code);
  set("dur", std::to_string(Tick()));
  History->Country = GeoData.code;
  std::string attr;
  // Counter names are joined with commas, for example "SPAM,BLOCKED".
  for (const std::string& name : StatsNames()) attr += (attr.empty() ? "" : ",") + name;
  History->Attr = attr;
  // Ownership of the record moves to the store, leaving History empty.
  engine->HistoryStore->QueueForStore(std::move(History));
}

std::string TSession::GetAsJS() const {
  auto& vars = const_cast<TVars&>(Vars);
  const std::string action = vars.HasVar("msg_action") ? vars.GetStr("msg_action") : "";
  const bool sent = vars.HasVar("msg_sent") && vars.GetBool("msg_sent");
  const std::string virus = vars.HasVar("virus") ? vars.GetStr("virus") : "";
  // Every text is escaped: names and addresses come from clients, scripts
  // and the country database ("Cote D'Ivoire").
  const auto text = [](std::string_view value) { return EscapeScriptString(value); };
  std::string js = "{sid:\"" + text(SID) + "\",ip:\"" + text(ClientIP) + "\",ccode:\"" +
                   text(GeoData.code) + "\",country:\"" + text(GeoData.name) + "\",serverIp:\"" +
                   text(ServerHost) + "\",serverPort:" + std::to_string(ServerPort) +
                   ",id:" + std::to_string(ID) + ",dur:\"" + text(DurationText(Tick())) +
                   "\",from:\"" + text(Sender.AsText()) + "\",to:\"" + text(Recipients.AsText()) +
                   "\",lf:\"\",del:" + (action == "delete" || !sent ? "1" : "0") +
                   ",quar:" + (action == "quarantine" ? "1" : "0") + ",";
  // virus and snfcode appear only when there is a virus name or a positive scan code.
  if (!virus.empty()) js += "virus:\"" + text(virus) + "\",";
  if (SNFCode > 0) js += "snfcode:" + std::to_string(SNFCode) + ",";
  std::string names;
  for (const std::string& name : StatsNames())
    names += (names.empty() ? "\"" : ",\"") + text(name) + "\"";
  // For example, the names SPAM and BLOCKED give attr:["SPAM","BLOCKED"].
  return js + "attr:[" + names + "]}";
}
