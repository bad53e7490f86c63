// The data file of a queued message ("MTA" + queue id + ".xml"): envelope,
// target server, delivery state and the optional SMTP dialogue, as an XML
// document with the root "mta". All elements but "subject" must be there
// for the file to load.
//
// Threads: plain values; a data file belongs to the one task delivering it,
// or to `Send` before the message is visible.
// Errors: Parse returns false for text that is not a complete data file.
#pragma once

#include <string>

#include "service/delivery/delivery_queue.h"

struct TMtaData {
  bool canNotify = false;
  std::string startedAt;  // "yyyy-mm-dd hh:nn:ss", local time; "" before the first attempt
  std::string subject;
  std::string host;  // "undefined": the recipients' mail exchangers
  std::string port;
  std::string sender;
  std::string recipients;  // separated by ","
  int attemptCount = 0;    // number of the next attempt; 0 before the first retry
  std::string nextAt;
  std::string lastError;
  TSmtpCommands commands;  // each with its expected reply class

  std::string ToXml() const;
  static bool Parse(const std::string& text, TMtaData& data);
};
