// "/quarantine" and "/history": the pages of quarantined messages and
// session history, one message's file and status, its release, and one
// session's log.
//
// Session ids and message ids are checked before any file is named
// (store_ids.h); a refused id answers `error` "Invalid id '...'". Files are
// opened without following a symbolic link. `clear` and `del` change
// nothing and say so ("Not supported").
//
// Threads: the server's threads. Errors: answers only.
#pragma once

#include <optional>
#include <string>

#include "service/admin/gui_srv.h"

class TGuiQuarantine : public TGuiHandlers {
 public:
  TGuiQuarantine(TqelDataProvider& provider, TqelGuiSrv& srv, TCVEngine& engine)
      : TGuiHandlers(provider), fSrv(srv), fEngine(engine) {}

 protected:
  void IntroduceSelf() override;

 private:
  void GetQuarantine(const TRpcParams& p, TRpcValue& r) const;
  void GetStatus(const TRpcParams& p, TRpcValue& r) const;
  void Unleash(const TRpcParams& p, TRpcValue& r) const;
  void Download(const TRpcParams& p, TRpcValue& r) const;

  TqelGuiSrv& fSrv;
  TCVEngine& fEngine;
};

class TGuiHistory : public TGuiHandlers {
 public:
  TGuiHistory(TqelDataProvider& provider, TqelGuiSrv& srv, TCVEngine& engine)
      : TGuiHandlers(provider), fSrv(srv), fEngine(engine) {}

 protected:
  void IntroduceSelf() override;

 private:
  void GetHistory(const TRpcParams& p, TRpcValue& r) const;
  void GetLog(const TRpcParams& p, TRpcValue& r) const;

  TqelGuiSrv& fSrv;
  TCVEngine& fEngine;
};

// The whole of the regular file `path`, not followed through a link; none
// when it cannot be read.
std::optional<std::string> ReadStoreFile(const std::string& path);
