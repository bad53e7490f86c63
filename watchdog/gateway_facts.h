// What the watchdog needs from the gateway's main configuration
// "cv_config.xml": the active listeners and the logs folder. The file is
// only read, never changed: it belongs to the gateway.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TWatchedListener {
  std::string ip;  // as configured
  uint16_t port = 0;
  bool secure = false;  // TLS from the first byte

  // Where the watchdog connects: a listener on every address is reached on
  // loopback.
  std::string ConnectIP() const;
  // "ip:port" as configured, for logs and notices.
  std::string Name() const;
};

struct TGatewayFacts {
  std::vector<TWatchedListener> listeners;
  std::string logsPath;  // ends with "/"
  std::string error;     // why the file could not be read ("" when it could)
};

// Reads `cfgPath` + "cv_config.xml". Without a readable file the listener
// list is empty, the logs folder is `cfgPath` + "logs/" and `error` says why.
TGatewayFacts ReadGatewayFacts(const std::string& cfgPath);
