// The SMTP availability check of one listener: connect (TLS from the first
// byte for a secure listener), wait for one complete reply line, send QUIT.
// Any reply counts as an answer: a 421 or 554 still shows the gateway alive.
// No mail is ever sent through the gateway.
#pragma once

#include <cstdint>
#include <string>

#include "watchdog/gateway_facts.h"

class TStopToken;

struct TProbeResult {
  bool answered = false;
  std::string got;  // the reply line, or what went wrong
  int64_t elapsedMs = 0;
};

// Blocks at most `timeoutMs` in all, less when `stop` is requested.
TProbeResult ProbeListener(const TWatchedListener& listener, int timeoutMs, TStopToken& stop);
