// One SMTP connection's state: who the client is, where the session is
// relayed to, the script variables and statistics tags, and the session's
// log lines (written at once, or grouped and flushed when it ends).
//
// Owned by its TProxyTask and used only by the pool thread that runs it.
// `Init` may block on a reverse DNS lookup (bounded by the DNS time-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "service/logs/log_buf.h"
#include "service/logs/msg_priority.h"
#include "service/vars/vars.h"

class TProxyTask;
class TProxy;
class TTcpSocket;

struct TGeoData {
  std::string code;
  std::string name;
};

class TSession {
 public:
  explicit TSession(TProxyTask& task);
  ~TSession();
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
  bool IPIsLocal = false, IPIsGood = false, IPIsBad = false;
  // upstream
  std::string ServerHost;
  uint16_t ServerPort = 0;
  std::string GreetingPattern;
  // dialogue flags the connection set-up already needs
  bool Disconnect = false;
  bool Tarpit = false;
  bool CanTarpit = false;
  bool IsConnectPassed = false;
  bool InitRun = true;
  bool HasDKIM = false;
  std::string Reply;
  int MsgCount = 0;
  // scripts and results
  TVars Vars{false};
  TVars Stats{false};

 private:
  TProxyTask& fProxyTask;
  TLogBuf fLogBuf;
};
