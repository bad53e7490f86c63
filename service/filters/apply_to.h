// The "apply to" test every rendered filter block starts with: whether a
// filter of the list runs for this session, by listener, by sender and by
// recipients (marker files in the accounts folder), and the log suffix that
// says why.
//
// Marker files for a filter key K (cid "_" fid ["_" copy id]) and a direction
// X ("sndr", "rcpt"): AccPath/K.X (everyone), AccPath/domain/K.X (a domain),
// AccPath/domain/user/K.X (a mailbox); an address without a domain uses the
// domain folder "[Default]". A key or address part that is not a plain name
// (".", "..", or holding "/") is never looked up. Domain and local part match
// the folder names in any case; the folders are read through the process's
// TAccountsTree, so a test costs map look-ups.
//
// Pure apart from looking at files; the caller holds the lock that keeps the
// filter list stable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pugixml.hpp>

class TAccountsTree;
class TEmailAddr;
class TEmailList;

struct TApplySession {
  std::string localIP;
  uint16_t localPort = 0;
  const TEmailAddr* sender = nullptr;
  const TEmailList* recipients = nullptr;
  // The folders' cache; null: the process's (TAccountsTree::Shared).
  TAccountsTree* tree = nullptr;
};

struct TApplyResult {
  bool apply = true;
  std::string suffix;  // ", skip for sender <a@b>" and the like
};

TApplyResult CanApplyFilter(pugi::xml_node filters, const std::string& accPath,
                            const TApplySession& session, const std::string& cid,
                            const std::string& fid, const std::optional<std::string>& copyId);
