/*
 * Decides whether one filter of the list applies to a session. CanApplyFilter finds the filter's
 * entry, then checks listeners, the sender and the recipients in turn; each later stage overwrites
 * the verdict, and the first marked address returns at once with its log suffix. TMarkers builds
 * the marker file name from the filter key and direction and asks the accounts tree. It caches the
 * everyone-level answer for its direction, while HasAddressMarker checks the domain folder before
 * the mailbox folder.
 */
#include "service/filters/apply_to.h"

#include <filesystem>

#include "common/text_util.h"
#include "service/filters/accounts_tree.h"
#include "service/msg/email_addr.h"

namespace {

// The two-byte string_view puts the NUL into the searched set; a plain `"/\0"` literal would stop
// at the NUL.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Whether a marker for key K and direction X exists for the address at the
// domain or mailbox level (the everyone level is looked at once per test).
// Domain and local part match the folder names in any case.
bool HasAddressMarker(TAccountsTree& tree, const std::string& accPath, const std::string& file,
                      const TEmailAddr& address) {
  const std::string domain = address.Domain().empty() ? "[Default]" : address.Domain();
  if (!IsPlainName(domain)) return false;
  // The domain level is asked first, so a domain marker covers all its mailboxes without a user
  // look-up.
  if (tree.HasFile(accPath, domain, "", file)) return true;
  return IsPlainName(address.User()) && tree.HasFile(accPath, domain, address.User(), file);
}

// Marker look-ups of one direction: the everyone level once, then each address.
class TMarkers {
 public:
  // fAccPath keeps a reference, so a TMarkers must not outlive the accPath string it was given. A
  // key that is not a plain name makes every For call false.
  TMarkers(TAccountsTree* tree, const std::string& accPath, const std::string& key,
           const char* direction)
      : fTree(tree ? *tree : TAccountsTree::Shared()),
        fAccPath(accPath),
        fFile(key + "." + direction),
        fKeyOk(IsPlainName(key)) {}
  bool For(const TEmailAddr& address) {
    if (!fKeyOk) return false;
    // Filled on the first call only, so a recipient list asks for the everyone file once however
    // many recipients it holds.
    if (!fEveryone) fEveryone = fTree.HasFile(fAccPath, "", "", fFile);
    return *fEveryone || HasAddressMarker(fTree, fAccPath, fFile, address);
  }

 private:
  TAccountsTree& fTree;
  const std::string& fAccPath;
  std::string fFile;
  bool fKeyOk;
  std::optional<bool> fEveryone;
};

pugi::xml_node FindEntry(pugi::xml_node filters, const std::string& cid, const std::string& fid,
                         const std::optional<std::string>& copyId) {
  for (pugi::xml_node entry : filters.children("filter")) {
    if (cid != entry.attribute("cid").value() || fid != entry.attribute("fid").value()) continue;
    const std::string copy = entry.attribute("copy_id").value();
    // With a copy id, only an entry of that copy_id matches. Without one, only an entry whose
    // copy_id is empty or missing matches, keeping a filter and its copies apart.
    if (copyId ? copy == *copyId : copy.empty()) return entry;
  }
  return {};
}

bool ListenerMatches(pugi::xml_node entry, const TApplySession& session) {
  const pugi::xml_node listeners = entry.child("listeners");
  for (pugi::xml_node listener : listeners.children()) {
    const std::string ip = listener.attribute("ip").value();
    if ((ip == "0.0.0.0" || ip == session.localIP) &&
        std::to_string(session.localPort) == listener.attribute("port").value()) {
      return true;
    }
  }
  return false;
}

}  // namespace

TApplyResult CanApplyFilter(pugi::xml_node filters, const std::string& accPath,
                            const TApplySession& session, const std::string& cid,
                            const std::string& fid, const std::optional<std::string>& copyId) {
  TApplyResult result;
  const pugi::xml_node entry = FindEntry(filters, cid, fid, copyId);
  if (!entry) return result;
  // For example, cid "3", fid "7" and copy id "2" give key "3_7_2" and marker files "3_7_2.sndr"
  // and "3_7_2.rcpt".
  const std::string key = cid + "_" + fid + (copyId ? "_" + *copyId : "");

  const pugi::xml_attribute listeners = entry.attribute("listeners");
  if (listeners && std::string_view(listeners.value()) != "all") {
    if (entry.child("listeners")) {
      if (!ListenerMatches(entry, session)) return {false, ", skip for this listener"};
    } else {
      // A listeners value other than "all" with no listener children makes the filter default to
      // not applying. The sender and recipient stages can still set it back.
      result.apply = false;
    }
  }

  const std::string sndr = entry.attribute("sndr").value();
  if (session.sender && !session.sender->IsEmpty() && !sndr.empty()) {
    const bool all = sndr == "all";
    const bool marked = TMarkers(session.tree, accPath, key, "sndr").For(*session.sender);
    // "all" and unmarked applies; "all" and marked skips. Any other value applies only when
    // marked. Unmarked in that mode leaves apply false for the recipient stage to revisit.
    result.apply = all != marked;
    const std::string who = "<" + session.sender->AsText() + ">";
    if (all && marked) return {false, ", skip for sender " + who};
    if (!all && marked) return {true, ", allow for sender " + who};
  }

  const std::string rcpt = entry.attribute("rcpt").value();
  if (session.recipients && !session.recipients->Empty() && !rcpt.empty()) {
    const bool all = rcpt == "all";
    // The recipient stage restarts from its own default, discarding the sender stage's verdict;
    // each unmarked recipient keeps that value.
    result.apply = all;
    TMarkers markers(session.tree, accPath, key, "rcpt");
    for (const TEmailAddr& recipient : *session.recipients) {
      // An address with neither domain nor local part ends the scan as if the list stopped there.
      if (recipient.Domain().empty() && recipient.User().empty()) break;
      const bool marked = markers.For(recipient);
      result.apply = all != marked;
      const std::string who = "<" + recipient.AsText() + ">";
      if (all && marked) return {false, ", skip for recipient " + who};
      if (!all && marked) return {true, ", allow for recipient " + who};
    }
  }
  return result;
}
