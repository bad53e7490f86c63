/*
 * Serves the control panel's account and routing functions. Each handler checks the names it
 * receives, builds a TAccountFolders over the accounts folder path read from the configuration,
 * and answers "ok" or "error" in the result value. IntroduceSelf registers every handler behind
 * the session check, so a handler runs only for a valid session. Listings answer parallel arrays
 * of names and of empty and checked flags. Renames hold the configuration's write lock for the
 * whole rename, while the other calls hold the read lock only while the path is copied. A routing
 * text passes CheckRoutingText before the engine's routing object is given it.
 */
#include "service/admin/gui_accounts.h"

#include <optional>
#include <vector>

#include "common/text_util.h"
#include "service/admin/account_folders.h"
#include "service/admin/account_names.h"
#include "service/admin/gui_answers.h"
#include "service/delivery/routing.h"
#include "service/engine/engine.h"
#include "service/net/host_addresses.h"

namespace {

// Shared error text of AddDomain, AddAccount and AddUser when the folder can't be made.
constexpr const char* kCantCreate = "Can't create directory";

// Builds an RPC array in the vector's order, so arrays built from one listing line up by index.
TRpcValue Strings(const std::vector<std::string>& items) {
  TRpcValue array = TRpcValue::MakeArray();
  for (const std::string& item : items) array.Append(item);
  return array;
}

TRpcValue Bools(const std::vector<bool>& items) {
  TRpcValue array = TRpcValue::MakeArray();
  for (const bool item : items) array.Append(item);
  return array;
}

// The strings of the array parameter `name`; a member of another type is a
// wrong request.
std::vector<std::string> StringArray(const TRpcParams& p, const std::string& name) {
  std::vector<std::string> out;
  const TRpcValue* value = p.Value().Find(name);
  // A missing parameter gives an empty list, so a delete call without names answers ok and removes
  // nothing.
  if (!value) return out;
  if (value->Kind() != TRpcValue::TKind::Array) {
    throw ERpcFault(ERpcFault::kWrongType, "Parameter '" + name + "' is not an array");
  }
  for (const TRpcValue& item : value->Items()) {
    if (item.Kind() != TRpcValue::TKind::String) {
      throw ERpcFault(ERpcFault::kWrongType, "Parameter '" + name + "' holds a non-string");
    }
    out.push_back(item.AsText());
  }
  return out;
}

// Answers ok with the listing's names under `namesMember` and its empty and checked flags as
// boolean arrays, each in the listing's order.
void PutListing(TRpcValue& r, const char* namesMember, const TAccountFolders::TListing& listing) {
  AnswerOk(r);
  r.Set(namesMember, Strings(listing.names));
  r.Set("empty", Bools(listing.empty));
  r.Set("checked", Bools(listing.checked));
}

// Exact, case-sensitive match with the default-settings folder; DeleteDomains and RenameDomain
// refuse this name.
bool IsDefault(const std::string& name) {
  return name == kDefaultAccount;
}

}  // namespace

void TGuiAccounts::IntroduceSelf() {
  // Binds a const member handler to this object behind the session check; `this` is captured, so
  // the object must outlive the provider's registrations.
  const auto add = [this](const char* name,
                          void (TGuiAccounts::*fn)(const TRpcParams&, TRpcValue&)
                              const) { AddSessionFunction(fProvider, fSrv, name, this, fn); };
  add("get_domains", &TGuiAccounts::GetDomains);
  // GetRouting reads no parameters, so it is wrapped directly instead of through `add`.
  fProvider.AddFunction(
      "get_routing",
      SessionChecked(fSrv, [this](const TRpcParams&, TRpcValue& r) { GetRouting(r); }));
  add("set_routing", &TGuiAccounts::SetRouting);
  add("get_users", &TGuiAccounts::GetUsers);
  add("add_domain", &TGuiAccounts::AddDomain);
  add("add_account", &TGuiAccounts::AddAccount);
  add("add_user", &TGuiAccounts::AddUser);
  add("delete_domains", &TGuiAccounts::DeleteDomains);
  add("delete_users", &TGuiAccounts::DeleteUsers);
  add("rename_domain", &TGuiAccounts::RenameDomain);
  add("rename_user", &TGuiAccounts::RenameUser);
  add("get_filter_state", &TGuiAccounts::GetFilterState);
  add("set_filter_state", &TGuiAccounts::SetFilterState);
}

// Copies the path under the configuration's read lock so no writer changes it mid-copy; callers
// use the copy after the lock is released.
std::string TGuiAccounts::AccPath() const {
  TCVConfig& config = *fEngine.Config;
  TReadGuard guard(config.Lock());
  return config.AccPath;
}

void TGuiAccounts::GetDomains(const TRpcParams& p, TRpcValue& r) const {
  std::string marker;
  // With a type, the listing is asked about the marker named by cid and fid, both checked first so
  // the marker stays one path component; any type but "sender" gives a recipient marker, so cid
  // "a", fid "b" and type "sender" give "a_b.sndr".
  if (p.Has("type")) {
    const std::string cid = p.Str("cid"), fid = p.Str("fid");
    if (!IsFilterIdPart(cid)) return AnswerError(r, InvalidId(cid));
    if (!IsFilterIdPart(fid)) return AnswerError(r, InvalidId(fid));
    marker = cid + "_" + fid + (p.Str("type") == "sender" ? ".sndr" : ".rcpt");
  }
  // The empty name list stands for the accounts folder itself, so the listing is of domains.
  PutListing(r, "domains", TAccountFolders(AccPath()).List({}, marker));
}

void TGuiAccounts::GetUsers(const TRpcParams& p, TRpcValue& r) const {
  const std::string domain = p.Str("domain");
  if (!IsDomainName(domain)) return AnswerError(r, InvalidName(domain));
  AnswerOk(r);
  // Only the names of the listing are answered here; its empty and checked flags are dropped.
  r.Set("users", Strings(TAccountFolders(AccPath()).List({domain}, "").names));
}

void TGuiAccounts::GetFilterState(const TRpcParams& p, TRpcValue& r) const {
  const std::string id = p.Str("id"), path = p.Str("path");
  if (!IsMarkerName(id)) return AnswerError(r, InvalidName(id));
  // The whole path is checked: "d/u/" splits into {d, u}, while "d" without its slash or "d/u/x/"
  // gives none and is refused.
  const auto names = SplitAccountsPath(path);
  if (!names) return AnswerError(r, InvalidName(path));
  PutListing(r, "accounts", TAccountFolders(AccPath()).List(*names, id));
}

void TGuiAccounts::SetFilterState(const TRpcParams& p, TRpcValue& r) const {
  const std::string id = p.Str("id"), path = p.Str("path");
  if (!IsMarkerName(id)) return AnswerError(r, InvalidName(id));
  const auto names = SplitAccountsPath(path);
  if (!names) return AnswerError(r, InvalidName(path));
  // The exclude and recursive flags go straight to SetMarker; a false return is reported with the
  // path passed through ShownText.
  if (!TAccountFolders(AccPath()).SetMarker(*names, id, p.Bool("exclude"), p.Bool("recursive"))) {
    return AnswerError(r, "Can't change the marker in '" + ShownText(path) + "'");
  }
  AnswerOk(r);
}

void TGuiAccounts::AddDomain(const TRpcParams& p, TRpcValue& r) const {
  const std::string domain = p.Str("domain");
  if (!IsDomainName(domain)) return AnswerError(r, InvalidName(domain));
  if (!TAccountFolders(AccPath()).Create({domain})) return AnswerError(r, kCantCreate);
  AnswerOk(r);
}

void TGuiAccounts::AddAccount(const TRpcParams& p, TRpcValue& r) const {
  const std::string account = p.Str("account");
  const size_t at = account.rfind('@');
  const std::string user = at == std::string::npos ? std::string() : account.substr(0, at);
  const std::string domain = at == std::string::npos ? std::string() : account.substr(at + 1);
  // Either half failing is reported with the whole account text, so the error doesn't say which
  // half it was.
  if (!IsDomainName(domain) || !IsUserName(user)) return AnswerError(r, InvalidName(account));
  if (!TAccountFolders(AccPath()).Create({domain, user})) return AnswerError(r, kCantCreate);
  AnswerOk(r);
}

void TGuiAccounts::AddUser(const TRpcParams& p, TRpcValue& r) const {
  const std::string domain = p.Str("domain"), user = p.Str("user");
  if (!IsDomainName(domain)) return AnswerError(r, InvalidName(domain));
  if (!IsUserName(user)) return AnswerError(r, InvalidName(user));
  if (!TAccountFolders(AccPath()).Create({domain, user})) return AnswerError(r, kCantCreate);
  AnswerOk(r);
}

void TGuiAccounts::DeleteDomains(const TRpcParams& p, TRpcValue& r) const {
  const std::vector<std::string> domains = StringArray(p, "domains");
  // Every name is checked before anything is removed, so one refused name leaves all folders
  // untouched.
  for (const std::string& domain : domains) {
    if (!IsDomainName(domain) || IsDefault(domain)) return AnswerError(r, InvalidName(domain));
  }
  const TAccountFolders folders(AccPath());
  std::optional<std::string> failed;
  for (const std::string& domain : domains) {
    // Removal goes on after a failure; only the first failed name is reported, and names removed
    // before or after it stay removed.
    if (!folders.Remove({}, domain) && !failed) failed = domain;
  }
  if (failed) return AnswerError(r, "Can't delete '" + *failed + "'");
  AnswerOk(r);
}

void TGuiAccounts::DeleteUsers(const TRpcParams& p, TRpcValue& r) const {
  const std::string domain = p.Str("domain");
  if (!IsDomainName(domain)) return AnswerError(r, InvalidName(domain));
  const std::vector<std::string> users = StringArray(p, "users");
  // As for domains, all users are checked before any folder is removed.
  for (const std::string& user : users) {
    if (!IsUserName(user)) return AnswerError(r, InvalidName(user));
  }
  const TAccountFolders folders(AccPath());
  std::optional<std::string> failed;
  // Like DeleteDomains, the loop keeps going after a failure and remembers only the first failed
  // user.
  for (const std::string& user : users) {
    if (!folders.Remove({domain}, user) && !failed) failed = user;
  }
  if (failed) return AnswerError(r, "Can't delete '" + *failed + "'");
  AnswerOk(r);
}

void TGuiAccounts::RenameDomain(const TRpcParams& p, TRpcValue& r) const {
  const std::string from = p.Str("old_name"), to = p.Str("new_name");
  // Both the old and the new name must be valid domains, and neither may be the default folder.
  for (const std::string& name : {from, to}) {
    if (!IsDomainName(name) || IsDefault(name)) return AnswerError(r, InvalidName(name));
  }
  TCVConfig& config = *fEngine.Config;
  // The write lock is held for the whole rename, so readers of the configuration wait until the
  // folder has moved.
  TWriteGuard guard(config.Lock());
  // Any outcome other than Done gives the same error naming the old name.
  if (TAccountFolders(config.AccPath).Rename({}, from, to) != TAccountFolders::TRename::Done) {
    return AnswerError(r, "Can't rename '" + from + "'");
  }
  AnswerOk(r);
}

void TGuiAccounts::RenameUser(const TRpcParams& p, TRpcValue& r) const {
  const std::string domain = p.Str("domain"), from = p.Str("old_name"), to = p.Str("new_name");
  if (!IsDomainName(domain)) return AnswerError(r, InvalidName(domain));
  for (const std::string& name : {from, to}) {
    if (!IsUserName(name)) return AnswerError(r, InvalidName(name));
  }
  TCVConfig& config = *fEngine.Config;
  // As in RenameDomain, the rename runs under the configuration's write lock, inside the domain's
  // folder.
  TWriteGuard guard(config.Lock());
  if (TAccountFolders(config.AccPath).Rename({domain}, from, to) !=
      TAccountFolders::TRename::Done) {
    return AnswerError(r, "Can't rename '" + from + "'");
  }
  AnswerOk(r);
}

void TGuiAccounts::GetRouting(TRpcValue& r) const {
  AnswerOk(r);
  r.Set("domains", Strings(TAccountFolders(AccPath()).List({}, "").names));
  // A routing table that isn't loaded answers an empty text, not an error.
  r.Set("routing", fEngine.Routing ? fEngine.Routing->AsString() : std::string());
  std::string ips;
  // Joins the host's addresses with commas and no trailing comma: {a, b} gives "a,b".
  for (const std::string& ip : HostAddresses()) ips += (ips.empty() ? "" : ",") + ip;
  r.Set("ips", ips);
}

void TGuiAccounts::SetRouting(const TRpcParams& p, TRpcValue& r) const {
  const std::string data = p.Str("data");
  // The text is checked before the engine is touched, so a table refused here never reaches
  // SetAsString.
  if (const std::string problem = CheckRoutingText(data); !problem.empty()) {
    return AnswerError(r, problem);
  }
  if (!fEngine.Routing) return AnswerError(r, "The routing table is not loaded");
  try {
    // SetAsString may still throw; its message becomes the error answer and nothing after runs.
    fEngine.Routing->SetAsString(data);
  } catch (const std::exception& e) {
    return AnswerError(r, e.what());
  }
  AnswerOk(r);
}

std::string CheckRoutingText(const std::string& text) {
  pugi::xml_document doc;
  // The first problem found is returned, routes being checked in document order; an empty result
  // means the text passed.
  if (!doc.load_string(text.c_str())) return "The routing table is not well-formed XML";
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "routing")
    return "The routing table's root is not 'routing'";
  for (pugi::xml_node route : root.children()) {
    // Text, comments and other non-element children are skipped; every element child is a route
    // whatever its name.
    if (route.type() != pugi::node_element) continue;
    const std::string domain = route.attribute("domain").value();
    if (domain.empty()) return "A route has no domain";
    if (std::string_view(route.attribute("host").value()).empty()) {
      return "The route of '" + ShownText(domain) + "' has no host";
    }
    // A missing or non-numeric port parses as nothing and is refused like 0 or 70000.
    const auto port = ParseInt32(route.attribute("port").value());
    if (!port || *port < 1 || *port > 65535) {
      return "The route of '" + ShownText(domain) + "' has no port of 1-65535";
    }
  }
  return {};
}
