#include "service/filters/apply_to.h"

#include <filesystem>

#include "common/text_util.h"
#include "service/msg/email_addr.h"

namespace {

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Whether a marker for key K and direction X exists for the address at the
// domain or mailbox level (the everyone level is looked at once per test).
// A domain without a folder has no markers: one look, not four.
using TCache = std::unordered_map<std::string, bool>;

template <class Look>
bool Cached(TCache* cache, const std::string& path, Look look) {
  if (!cache) return look(path);
  const auto known = cache->find(path);
  if (known != cache->end()) return known->second;
  const bool found = look(path);
  constexpr size_t kMaxCached = 4096;  // a session's bound; starts over when full
  if (cache->size() >= kMaxCached) cache->clear();
  cache->emplace(path, found);
  return found;
}

bool HasAddressMarker(const std::string& accPath, const std::string& file,
                      const TEmailAddr& address, TCache* cache) {
  const std::string domain = address.Domain().empty() ? "[Default]" : address.Domain();
  if (!IsPlainName(domain)) return false;
  const std::string lower = AsciiLower(domain);
  for (const std::string* folder : {&domain, &lower}) {
    if (folder == &lower && lower == domain) break;
    const std::string path = accPath + *folder + "/";
    if (!Cached(cache, path, IsFolder)) continue;
    if (Cached(cache, path + file, Exists)) return true;
    if (IsPlainName(address.User()) && Cached(cache, path + address.User() + "/" + file, Exists)) {
      return true;
    }
  }
  return false;
}

// Marker look-ups of one direction: the everyone level once, then each address.
class TMarkers {
 public:
  TMarkers(const std::string& accPath, const std::string& key, const char* direction, TCache* cache)
      : fAccPath(accPath), fFile(key + "." + direction), fKeyOk(IsPlainName(key)), fCache(cache) {}
  bool For(const TEmailAddr& address) {
    if (!fKeyOk) return false;
    if (!fEveryone) fEveryone = Cached(fCache, fAccPath + fFile, Exists);
    return *fEveryone || HasAddressMarker(fAccPath, fFile, address, fCache);
  }

 private:
  const std::string& fAccPath;
  std::string fFile;
  bool fKeyOk;
  std::optional<bool> fEveryone;
  TCache* fCache;
};

pugi::xml_node FindEntry(pugi::xml_node filters, const std::string& cid, const std::string& fid,
                         const std::optional<std::string>& copyId) {
  for (pugi::xml_node entry : filters.children("filter")) {
    if (cid != entry.attribute("cid").value() || fid != entry.attribute("fid").value()) continue;
    const std::string copy = entry.attribute("copy_id").value();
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
  const std::string key = cid + "_" + fid + (copyId ? "_" + *copyId : "");

  const pugi::xml_attribute listeners = entry.attribute("listeners");
  if (listeners && std::string_view(listeners.value()) != "all") {
    if (entry.child("listeners")) {
      if (!ListenerMatches(entry, session)) return {false, ", skip for this listener"};
    } else {
      result.apply = false;
    }
  }

  const std::string sndr = entry.attribute("sndr").value();
  if (session.sender && !session.sender->IsEmpty() && !sndr.empty()) {
    const bool all = sndr == "all";
    const bool marked = TMarkers(accPath, key, "sndr", session.markerCache).For(*session.sender);
    result.apply = all != marked;
    const std::string who = "<" + session.sender->AsText() + ">";
    if (all && marked) return {false, ", skip for sender " + who};
    if (!all && marked) return {true, ", allow for sender " + who};
  }

  const std::string rcpt = entry.attribute("rcpt").value();
  if (session.recipients && !session.recipients->Empty() && !rcpt.empty()) {
    const bool all = rcpt == "all";
    result.apply = all;
    TMarkers markers(accPath, key, "rcpt", session.markerCache);
    for (const TEmailAddr& recipient : *session.recipients) {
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
