#include "service/proxy/session.h"

#include <filesystem>

#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "service/net/country_db.h"
#include "service/net/dns.h"
#include "service/net/host_addresses.h"
#include "service/net/socket.h"
#include "service/proxy/proxy.h"
#include "service/proxy/proxy_task.h"
#include "service/proxy/session_id.h"
#include "service/proxy/smtp_text.h"
#include "service/proxy/test_clients.h"

namespace {

const TCVConfig& Config(TProxyTask& task) {
  return task.Proxy().Config();
}

}  // namespace

TSession::TSession(TProxyTask& task) : fProxyTask(task) {
  const TCVConfig& config = Config(task);
  HasDKIM = config.HasDKIMFilter;
  IsRelay = task.IsRelay();
  if (TCVEngine* engine = CVEngine()) ++engine->SessionsTotal;
  InitRun = true;
  CanTarpit = config.TarpitActive;
  TimeCreated = std::chrono::steady_clock::now();
  TimeCreatedDT = std::chrono::system_clock::now();
  // The session's history record is created here (quarantine and history).
}

TSession::~TSession() {
  // Disconnect bookkeeping and the history record come first (message phase).
  try {
    FlushLog();
  } catch (...) {
    // The log file failed; the session's lines stay in the ring.
  }
}

void TSession::Init(const TTcpSocket& client) {
  ClientIP = client.PeerIP();
  ClientPort = client.PeerPort();
  ClientIPLong = client.PeerIPLong();
  LocalIP = client.LocalIP();
  LocalPort = client.LocalPort();

  IPIsLocal = IsHostAddress(ClientIP);
  if (IPIsLocal) {
    if (const uint32_t pretended = TTestClients::Take(ClientPort)) {
      IsTest = true;
      ClientIPLong = pretended;
      ClientIP = IPv4ToString(pretended);
      IPIsLocal = IsHostAddress(ClientIP);
    }
  }

  const TSessionIds::TNext next = TSessionIds::Instance().Next(SessionCounter, TimeCreatedDT);
  ID = next.id;
  SID = next.sid;

  if (TCVEngine* engine = CVEngine(); engine && engine->Countries) {
    const TCountry country = engine->Countries->Lookup(ClientIP);
    GeoData = {country.code, country.name};
  } else {
    GeoData = {"N/A", "N/A"};
  }

  const TCVConfig& config = Config(fProxyTask);
  if (config.GetPtr) ClientHost = TDnsClient(DnsSettingsFrom(config)).ReversePtr(ClientIP);
}

int64_t TSession::Tick() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               TimeCreated)
      .count();
}

void TSession::Log(const std::string& message, TMsgPriority level, const std::string& prefix) {
  const TCVConfig& config = Config(fProxyTask);
  if (message.empty() || level < config.LogLevel) return;
  if (config.LogGroupByID) {
    fLogBuf.Write(message, Tick(), prefix);
    return;
  }
  // The history record gets the lines too once it exists (quarantine and history).
  fProxyTask.Proxy().Log().Write(message, ID, {}, prefix, Tick());
}

void TSession::FlushLog() {
  if (fLogBuf.Empty()) return;
  fProxyTask.Proxy().Log().WriteFromBuf(fLogBuf, ID, {});
  fLogBuf.Clear();
}

void TSession::SetCommand(const std::string& command) {
  Command = command;
  TCommandParts parts = SplitCommand(command);
  CommandName = std::move(parts.name);
  CommandParams = std::move(parts.params);
}

void TSession::RSET() {
  fWaitingUser = fWaitingPass = false;
  Vars.SetStr("msg_action", "");
  Vars.DeleteByName("is_trusted_sender");
  Vars.DeleteByName("is_bad_sender");
  SNFCode = GBUCode = 0;
  Sender.Clear();
  Recipients.Clear();
  IsSenderOk = IsRecipientOk = false;
  fMsgSizeExceeds = false;
}

void TSession::RunEvent(TScriptEvent event) {
  if (Vars.HasVar("skip_all") && Vars.GetBool("skip_all")) return;
  TCVEngine* engine = CVEngine();
  const std::string path = Config(fProxyTask).DataPath + EventFileName(event);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return;
  if (!engine || !engine->Scripts) {
    Log("!Error: no script engine to run " + path, mpHigh);
    return;
  }
  engine->Scripts->RunScript(path, *this, event == TScriptEvent::Message);
}

void TSession::PrepareScriptKeys(bool reset) {
  Vars.SetStr("reply", reset ? std::string() : Reply);
  Vars.SetStr("command", reset ? std::string() : Command);
  Vars.SetStr("command_name", reset ? std::string() : AsciiUpper(CommandName));
  Vars.SetStr("command_params", reset ? std::string() : CommandParams);
}

void TSession::TakeBackScriptKeys() {
  Tarpit = Vars.GetBool("tarpit");
  Reply = Vars.GetStr("reply");
  Disconnect = Vars.GetBool("disconnect");
  const std::string command = Vars.GetStr("command");
  if (command != Command) SetCommand(command);
}
