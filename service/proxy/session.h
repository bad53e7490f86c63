// One SMTP connection's state: who the client is, where the session is
// relayed to, the script variables and statistics tags, and the session's
// log lines (written at once, or grouped and flushed when it ends).
//
// Owned by its TProxyTask and used only by the pool thread that runs it.
// `Init` may block on a reverse DNS lookup (bounded by the DNS time-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/filters/dkim_verifier.h"
#include "service/logs/log_buf.h"
#include "service/logs/msg_priority.h"
#include "service/msg/email_addr.h"
#include "service/script/script_host.h"
#include "service/script/script_session.h"
#include "service/storage/session_history.h"
#include "service/vars/vars.h"

class TProxyTask;
class TProxy;
class TTcpSocket;
class TMsg;
class TMsgStream;

struct TGeoData {
  std::string code;
  std::string name;
};

class TSession final : public IScriptSession {
 public:
  explicit TSession(TProxyTask& task);
  ~TSession() override;
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // Identifies the client of `client` (addresses, test connection, number and
  // id, country, host name).
  void Init(const TTcpSocket& client);

  // Session logging: dropped below the configured level; grouped in the
  // session's buffer when grouping is on, else written at once.
  void Log(const std::string& message, TMsgPriority level, const std::string& prefix = {});
  void FlushLog();
  // Milliseconds since the session began.
  int64_t Tick() const;

  TProxyTask& ProxyThr() { return fProxyTask; }

  // Sets `Command` and splits it into `CommandName` and `CommandParams`.
  void SetCommand(const std::string& command);
  // Envelope reset: after RSET and after each message.
  void RSET();
  // STARTTLS done: what the client said in clear no longer counts (its
  // greeting, authentication and transaction).
  void ForgetBeforeTls();

  // Runs the event's script from the data folder through the engine's script
  // host when the file exists and "skip_all" is not set. Which scripts exist
  // is looked up once, at the session's first event, so a script added or
  // removed during a session counts from the next session on.
  void RunEvent(TScriptEvent event);
  // The script host's part of the contract: the command keys written before
  // a run ("reply", "command", "command_name", "command_params"; all empty
  // with `reset`) with the TLS facts ("tls", and "tls_client_cert" when the
  // client sent one), and the steering keys taken back after it.
  void PrepareScriptKeys(bool reset) override;
  void TakeBackScriptKeys() override;

  // The rest of what a script run needs (see IScriptSession).
  TVars& ScriptVars() override { return Vars; }
  TVars& ScriptStats() override { return Stats; }
  void WriteRunKeys() override;
  bool TakeFirstRunKeys(TVars& keys) override;
  TMsg* ScriptMsg() override { return Msg.get(); }
  const std::string& TextId() const override { return SID; }
  std::string ClientAddress() const override { return ClientIP; }
  IDkimVerifier* DkimVerifier() override { return DKIMCtx.get(); }
  void StoreScanCode(bool gbudb, int code) override { (gbudb ? GBUCode : SNFCode) = code; }
  void ScriptLog(const std::string& text, TMsgPriority level) override { Log(text, level); }
  int64_t LogId() const override { return ID; }
  int64_t LogTick() const override { return Tick(); }
  TApplySession ApplySubject() override;
  std::string ServerAddress() const override;
  std::string ErrorFacts() const override;

  // Statistics of the current message (once per message).
  void DoStats();
  // Closing bookkeeping, run by the destructor: statistics of the session
  // and its last log line; then the history record is handed over.
  void ProcessDisconnect();
  void StoreSessionInfo();
  // The session's summary for the control panel's feed.
  std::string GetAsJS() const;
  // Names of the statistics counters the session hit.
  std::vector<std::string> StatsNames() const;

  // identity
  int32_t ID = 0;
  std::string SID;
  std::chrono::steady_clock::time_point TimeCreated;
  std::chrono::system_clock::time_point TimeCreatedDT;
  bool IsTest = false;
  bool IsRelay = false;
  // client
  std::string ClientIP;
  uint32_t ClientIPLong = 0;
  uint16_t ClientPort = 0;
  std::string ClientHost;
  std::string LocalIP;
  uint16_t LocalPort = 0;
  TGeoData GeoData;
  // TLS with the client: protocol and cipher ("TLSv1.3 TLS_AES_256_GCM_SHA384"),
  // "" in clear; the subject of the certificate the client sent, if any.
  std::string Tls;
  std::string TlsClientCert;
  bool IPIsLocal = false, IPIsGood = false, IPIsBad = false;
  // upstream
  std::string ServerHost;
  uint16_t ServerPort = 0;
  std::string GreetingPattern;
  // dialogue
  std::string Command, CommandName, CommandParams;
  std::string Reply;
  int ReplyCode = 0;
  std::string ReplyText;
  std::string Helo;
  bool UsedEhlo = false;  // the client greeted with EHLO (else HELO)
  bool IsAuthenticated = false;
  bool fWaitingUser = false, fWaitingPass = false;    // local AUTH LOGIN
  std::vector<std::pair<std::string, int>> Commands;  // each command with its reply code
  bool Disconnect = false;
  bool Tarpit = false;
  bool CanTarpit = false;
  bool IsConnectPassed = false;
  bool InitRun = true;
  bool HasDKIM = false;
  // envelope and message
  TEmailAddr Sender;
  TEmailList Recipients;
  bool IsSenderOk = false, IsRecipientOk = false;
  int MsgCount = 0;
  int64_t fMaxMsgSize = 0;  // bytes, 0 = no limit
  bool fMsgSizeExceeds = false;
  int fStatsType =
      0;  // 1 inbound to a local recipient, 2 outbound from a local sender, 4 authenticated
  int SNFCode = 0, GBUCode = 0;
  std::unique_ptr<TMsg> Msg;
  std::unique_ptr<TMsgStream> fMsgStream;
  bool fStatsDone = false;
  std::unique_ptr<TSessionHistory> History;
  std::unique_ptr<IDkimVerifier> DKIMCtx;
  // scripts and results
  TVars Vars{false};
  TVars Stats{false};

 private:
  TProxyTask& fProxyTask;
  TLogBuf fLogBuf;
  // The event scripts of the session: the data folder and which of its
  // files exist (a bit per TScriptEvent), taken at the first event.
  std::string fScriptFolder;
  uint32_t fScripts = 0;
  bool fScriptsTaken = false;
};
