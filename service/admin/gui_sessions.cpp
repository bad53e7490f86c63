/*
 * Keeps the administration logins' sessions, a per-address count of failed logins, and each
 * session's filter-editing state. A new session id is 16 random bytes written in hex; the caller
 * gets the id itself, while the table stores only the SHA-256 of its lower-cased form. fById finds
 * a session by that digest, and fExpList orders the same sessions by (expiry, digest), so Purge
 * can drop expired sessions from the front. Each successful FindSession pushes the session's
 * expiry kLifetime past now. TLoginGuard blocks an address once it has kMaxFailures failures
 * inside kWindow, and CredentialsMatch compares user and password digests in constant time.
 */
#include "service/admin/gui_sessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> Sha256(const std::string& text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Two lower-case digits per byte: 16 id bytes give 32 characters, and a digest gives 64.
std::string Hex(const unsigned char* bytes, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

TGuiSession::TGuiSession(std::string key, std::chrono::system_clock::time_point now)
    : fKey(std::move(key)),
      fCreated(now),
      fLastUsed(now),
      fExpireTime(now + TGuiSessions::kLifetime) {}

// An unknown name reads as 0; fValuesLock protects only these values, not the session table.
int64_t TGuiSession::GetValue(const std::string& name) const {
  std::lock_guard<std::mutex> guard(fValuesLock);
  const auto it = fValues.find(name);
  return it == fValues.end() ? 0 : it->second;
}

void TGuiSession::SetValue(const std::string& name, int64_t value) {
  std::lock_guard<std::mutex> guard(fValuesLock);
  fValues[name] = value;
}

TGuiSessions::TGuiSessions(TAdminClock clock) : fClock(std::move(clock)) {}

std::string TGuiSessions::NewId() {
  unsigned char bytes[16];
  // Throws rather than hand out an id made without random bytes.
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("No random bytes for a session");
  return Hex(bytes, sizeof bytes);
}

std::string TGuiSessions::Digest(const std::string& id) {
  // Ids compare without regard to case.
  std::string folded = id;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto digest = Sha256(folded);
  return Hex(digest.data(), digest.size());
}

// The caller holds fLock. Because the map is ordered by expiry first, the loop stops at the first
// session still alive; a session that expires exactly at `now` is dropped.
void TGuiSessions::Purge(std::chrono::system_clock::time_point now) {
  while (!fExpList.empty()) {
    auto first = fExpList.begin();
    if (first->first.first > now) break;
    fById.erase(first->second->fKey);
    fExpList.erase(first);
  }
}

// Only the digest is stored, so the returned id is the one place the id itself exists.
std::string TGuiSessions::NewSession() {
  const std::string id = NewId();
  const auto now = fClock();
  auto session = std::make_shared<TGuiSession>(Digest(id), now);
  std::lock_guard<std::mutex> guard(fLock);
  Purge(now);
  fById[session->fKey] = session;
  fExpList[{session->fExpireTime, session->fKey}] = session;
  return id;
}

std::shared_ptr<TGuiSession> TGuiSessions::FindSession(const std::string& id) {
  const std::string key = Digest(id);
  const auto now = fClock();
  std::lock_guard<std::mutex> guard(fLock);
  Purge(now);
  const auto it = fById.find(key);
  if (it == fById.end()) return nullptr;
  const std::shared_ptr<TGuiSession> session = it->second;
  // The expiry is part of the map key, so the entry must be erased under the old expiry before it
  // changes; otherwise a stale entry would keep the session until that old time.
  fExpList.erase({session->fExpireTime, key});
  session->fLastUsed = now;
  session->fExpireTime = now + kLifetime;
  fExpList[{session->fExpireTime, key}] = session;
  return session;
}

void TGuiSessions::CloseSession(const std::string& id) {
  const std::string key = Digest(id);
  std::lock_guard<std::mutex> guard(fLock);
  const auto it = fById.find(key);
  // An unknown or already expired id is ignored.
  if (it == fById.end()) return;
  fExpList.erase({it->second->fExpireTime, key});
  fById.erase(it);
}

size_t TGuiSessions::Count() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fById.size();
}

TLoginGuard::TLoginGuard(TAdminClock clock) : fClock(std::move(clock)) {}

// Drops failures that have left the window, from the oldest end of the deque.
void TLoginGuard::Forget(std::deque<std::chrono::system_clock::time_point>& times,
                         std::chrono::system_clock::time_point now) const {
  while (!times.empty() && times.front() + kWindow <= now) times.pop_front();
}

bool TLoginGuard::Blocked(const std::string& address) {
  std::lock_guard<std::mutex> guard(fLock);
  const auto it = fFailures.find(address);
  if (it == fFailures.end()) return false;
  Forget(it->second, fClock());
  if (it->second.empty()) {
    fFailures.erase(it);
    return false;
  }
  // A list emptied by Forget is erased, so addresses with no recent failures take no space.
  return it->second.size() >= static_cast<size_t>(kMaxFailures);
}

void TLoginGuard::Failed(const std::string& address) {
  const auto now = fClock();
  std::lock_guard<std::mutex> guard(fLock);
  if (fFailures.size() >= kMaxAddresses && !fFailures.count(address)) {
    // Bounded: drop the addresses whose window has passed, then, if still
    // full, every count (a flood from many addresses must not grow memory).
    for (auto it = fFailures.begin(); it != fFailures.end();) {
      Forget(it->second, now);
      it = it->second.empty() ? fFailures.erase(it) : std::next(it);
    }
    if (fFailures.size() >= kMaxAddresses) fFailures.clear();
  }
  auto& times = fFailures[address];
  Forget(times, now);
  times.push_back(now);
  while (times.size() > static_cast<size_t>(kMaxFailures)) times.pop_front();
}

void TLoginGuard::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> guard(fLock);
  fFailures.erase(address);
}

bool CredentialsMatch(const std::string& givenUser, const std::string& givenPassword,
                      const std::string& user, const std::string& password) {
  // Hashing gives equal-length buffers for CRYPTO_memcmp whatever the input lengths. Both
  // comparisons always run, and the bitwise OR needs them both, with no short cut.
  const auto a = Sha256(givenUser), b = Sha256(user);
  const auto c = Sha256(givenPassword), d = Sha256(password);
  const int userDiff = CRYPTO_memcmp(a.data(), b.data(), a.size());
  const int passwordDiff = CRYPTO_memcmp(c.data(), d.data(), c.size());
  return (userDiff | passwordDiff) == 0;
}

// --- filter-editing state -------------------------------------------------------

void TGuiSession::NewCustomFilter() {
  // The new filter starts active for all senders and recipients, with "any" = "0" on its
  // conditions and empty actions and description.
  FreeFilter();
  Filter = std::make_unique<pugi::xml_document>();
  pugi::xml_node root = Filter->append_child("filter");
  root.append_attribute("active") = "1";
  root.append_attribute("sndr") = "all";
  root.append_attribute("rcpt") = "all";
  root.append_child("conditions").append_attribute("any") = "0";
  root.append_child("actions");
  root.append_child("description");
  FilterNode = root;
  FindNodes();
}

void TGuiSession::FindNodes() {
  // In a direct edit, FilterNode is the live list's entry set by the caller; only a copy gets a
  // description added when it lacks one.
  if (!IsDirectEdit && Filter) FilterNode = Filter->document_element();
  NConditions = FilterNode.child("conditions");
  NActions = FilterNode.child("actions");
  NDesc = FilterNode.child("description");
  if (!NDesc && !IsDirectEdit && FilterNode) NDesc = FilterNode.append_child("description");
}

void TGuiSession::FreeFilter() {
  // The node handles are reset together with the document so none of them refers to the freed
  // tree.
  Filter.reset();
  FilterNode = NConditions = NActions = NDesc = pugi::xml_node();
}
