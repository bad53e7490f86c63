// The routing table "routing.xml": to which server mail for a recipient
// domain goes when the gateway delivers it itself (relay mode, quarantine
// release, notices and script mail). Every child element of the root is one
// route with the attributes "domain", "host" and "port"; the first route of
// a domain wins, domains compare without regard to case, and only whole
// domains match ("[Default]" is the route for addresses without a domain).
//
// Threads: lookups take the read side of the document lock, rebuilds (Load,
// SetAsString) the write side, so a lookup never sees a half-built index.
// Errors: a file that does not parse is reported through the error callback
// and the index is rebuilt from what the document then holds; SetAsString
// throws EConfig for text that does not parse (nothing changes then).
#pragma once

#include <map>
#include <string>

#include "common/config_store.h"
#include "common/text_util.h"

struct TServerRec {
  std::string host;
  std::string port;
};

class TRouting : public TSynchConfig {
 public:
  // `cfgPath` ends with "/"; the file need not exist.
  explicit TRouting(const std::string& cfgPath);

  // host + ":" + port of the domain's route, "" when it has none.
  std::string FindServer(const std::string& domain);
  // The route's host and port, both "" when the domain has none.
  void FindServerEx(const std::string& domain, std::string& host, std::string& port);

  std::string AsString();
  // Replaces the document, saves it and rebuilds the index at once.
  void SetAsString(const std::string& text);

 protected:
  bool FindNodes() override;
  void SetDefaults() override;

 private:
  std::map<std::string, TServerRec, TCaseLess> fIndex;
};
