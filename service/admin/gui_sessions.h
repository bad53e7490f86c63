// Login sessions of the control panel, and the guard against guessing.
//
// A session id is 128 random bits from OpenSSL (32 hex digits) chosen by the
// server at login. The table is keyed by a SHA-256 digest of the id, so the
// ids themselves are not kept; a session expires 20 minutes after its last
// successful check. `FindSession` and `NewSession` first purge the expired
// sessions (the expiry list is ordered so the first entry expires first).
//
// `TLoginGuard` counts failed logins per client address: after kMaxFailures
// in kWindow the address is refused without a check until the window has
// passed; a success clears its count.
//
// Threads: every public function may be called from any thread; one mutex per
// object. A session's own fields (named values, filter-editing state) are
// changed only by that session's calls; the named values have their own lock
// because two calls of one panel may overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <pugixml.hpp>

using TAdminClock = std::function<std::chrono::system_clock::time_point()>;

class TGuiSession {
 public:
  TGuiSession(std::string key, std::chrono::system_clock::time_point now);

  const std::string& Key() const { return fKey; }
  std::chrono::system_clock::time_point Created() const { return fCreated; }

  int64_t GetValue(const std::string& name) const;
  void SetValue(const std::string& name, int64_t value);

  // Filter-editing state of the "/filters" group. Used only under
  // FiltersLock, which serialises one login's "/filters" calls.
  std::mutex FiltersLock;
  std::unique_ptr<pugi::xml_document> Filter;  // owned unless IsDirectEdit
  pugi::xml_node FilterNode, NConditions, NActions, NDesc;
  bool IsDirectEdit = false;
  int FilterIndex = -1;
  int ParamIndex = -1;
  bool IsCondition = false;
  // The edited entry (directly or as a copy), found again in the live list
  // by these on every call.
  std::string DirectCid, DirectFid, DirectCopyId;

  // A new owned filter: "filter" with active/sndr/rcpt and empty
  // "conditions" (any = 0), "actions" and "description".
  void NewCustomFilter();
  // Binds NConditions, NActions and NDesc (FilterNode = the document's root
  // unless editing directly; a missing "description" is added then).
  void FindNodes();
  void FreeFilter();

 private:
  friend class TGuiSessions;
  std::string fKey;  // digest of the id
  std::chrono::system_clock::time_point fCreated, fLastUsed, fExpireTime;
  mutable std::mutex fValuesLock;
  std::map<std::string, int64_t> fValues;
};

class TGuiSessions {
 public:
  static constexpr std::chrono::minutes kLifetime{20};

  explicit TGuiSessions(TAdminClock clock = std::chrono::system_clock::now);

  // A new session; returns its id (32 hex digits).
  std::string NewSession();
  // The live session of `id`, its expiry moved on; null when none.
  std::shared_ptr<TGuiSession> FindSession(const std::string& id);
  void CloseSession(const std::string& id);
  size_t Count() const;

  static std::string NewId();
  static std::string Digest(const std::string& id);

 private:
  void Purge(std::chrono::system_clock::time_point now);

  TAdminClock fClock;
  mutable std::mutex fLock;
  std::unordered_map<std::string, std::shared_ptr<TGuiSession>> fById;
  // Expiry moment + digest, ordered: the first entry expires first.
  std::map<std::pair<std::chrono::system_clock::time_point, std::string>,
           std::shared_ptr<TGuiSession>>
      fExpList;
};

class TLoginGuard {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::minutes kWindow{10};
  static constexpr size_t kMaxAddresses = 10000;

  explicit TLoginGuard(TAdminClock clock = std::chrono::system_clock::now);

  bool Blocked(const std::string& address);
  void Failed(const std::string& address);
  void Succeeded(const std::string& address);

 private:
  void Forget(std::deque<std::chrono::system_clock::time_point>& times,
              std::chrono::system_clock::time_point now) const;

  TAdminClock fClock;
  std::mutex fLock;
  std::unordered_map<std::string, std::deque<std::chrono::system_clock::time_point>> fFailures;
};

// Whether the given credentials match the configured ones: SHA-256 of each
// compared in constant time, both always compared.
bool CredentialsMatch(const std::string& givenUser, const std::string& givenPassword,
                      const std::string& user, const std::string& password);
