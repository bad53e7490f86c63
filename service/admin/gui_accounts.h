// "/accounts": the account folders, the filter markers in them and the
// routing table, for the control panel's account and routing screens.
//
// Every name a call turns into a path is checked first (account_names.h);
// a refused name answers `error` "Invalid name '...'" and touches nothing.
// The folders change only through TAccountFolders. "[Default]" is neither
// deleted nor renamed. Renames and deletions report the first name that
// failed ("Can't rename '...'", "Can't delete '...'"); a routing table is
// checked on a copy before it replaces the running one.
//
// Threads: functions run on the server's threads; the configuration's read
// lock is held while the accounts folder's path is read, its write lock
// while a rename runs. Errors: answers only; nothing is thrown on purpose.
#pragma once

#include <string>

#include "service/admin/gui_srv.h"

class TGuiAccounts : public TGuiHandlers {
 public:
  TGuiAccounts(TqelDataProvider& provider, TqelGuiSrv& srv, TCVEngine& engine)
      : TGuiHandlers(provider), fSrv(srv), fEngine(engine) {}

 protected:
  void IntroduceSelf() override;

 private:
  std::string AccPath() const;
  void GetDomains(const TRpcParams& p, TRpcValue& r) const;
  void GetUsers(const TRpcParams& p, TRpcValue& r) const;
  void GetFilterState(const TRpcParams& p, TRpcValue& r) const;
  void SetFilterState(const TRpcParams& p, TRpcValue& r) const;
  void AddDomain(const TRpcParams& p, TRpcValue& r) const;
  void AddAccount(const TRpcParams& p, TRpcValue& r) const;
  void AddUser(const TRpcParams& p, TRpcValue& r) const;
  void DeleteDomains(const TRpcParams& p, TRpcValue& r) const;
  void DeleteUsers(const TRpcParams& p, TRpcValue& r) const;
  void RenameDomain(const TRpcParams& p, TRpcValue& r) const;
  void RenameUser(const TRpcParams& p, TRpcValue& r) const;
  void GetRouting(TRpcValue& r) const;
  void SetRouting(const TRpcParams& p, TRpcValue& r) const;

  TqelGuiSrv& fSrv;
  TCVEngine& fEngine;
};

// Why `text` cannot be the routing table ("" when it can): well-formed XML
// with the root "routing" whose every child element has a non-empty
// "domain" and "host" and a "port" of 1 to 65535.
std::string CheckRoutingText(const std::string& text);
