#include "service/storage/session_history.h"

TSessionHistory::TSessionHistory(std::string fileName)
    : TGlobalSyncConfig("session", std::move(fileName), false) {
  SetDefaults();
}

void TSessionHistory::SetDefaults() {
  pugi::xml_node root = Root();
  for (const char* name : {"info", "msgs", "log"}) {
    if (!root.child(name)) root.append_child(name);
  }
  FindNodes();
}

bool TSessionHistory::FindNodes() {
  bool ok = true;
  BindNode(ok, Root(), true, false, NInfo, "info");
  BindNode(ok, Root(), true, false, NMsgs, "msgs");
  BindNode(ok, Root(), true, false, NLog, "log");
  return ok;
}
