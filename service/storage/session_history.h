// The history record of one SMTP session: an XML document "session" with
// the session's facts ("info"), one "m" element per message ("msgs") and the
// session's log lines ("log"), plus the texts the history index needs. The
// session fills it while it runs and hands it to the history store at its
// end; the store decides the file name and writes it.
//
// Threads: owned by one session until handed over. Errors: a document that
// lacks one of the three elements fails to load (reported through the
// error callback); a new record has all three, empty.
#pragma once

#include <chrono>
#include <string>

#include "common/config_store.h"

class TSessionHistory : public TGlobalSyncConfig {
 public:
  explicit TSessionHistory(std::string fileName = {});

  pugi::xml_node NInfo, NMsgs, NLog;

  std::chrono::system_clock::time_point dt;  // the session's start
  std::string Senders, Recipients;           // each message's, after "|"
  std::string Attr;                          // comma-separated statistics names
  std::string Country;

 protected:
  bool FindNodes() override;
  void SetDefaults() override;
};
