/*
 * Typed variables shared between an SMTP session and its event scripts.
 *
 * Each session owns two stores: script-visible session variables ("reply",
 * "disconnect", ...) and the names of the statistics counters it hit, kept as
 * true Booleans. The engine owns one more, synchronised, for global variables
 * that every session's scripts see.
 *
 * A variable holds one value of each type side by side; its type records
 * which was set last, and a getter returns its own field whatever the type.
 * Scripts rely on that: a variable reads as "" or 0 rather than failing, and
 * reading a variable that does not exist creates it with default values.
 * Names compare ASCII case-insensitively; the spelling first used is kept.
 *
 * Threading: a session's stores belong to the session's thread and are not
 * locked at all. The global store is synchronised only through Lock/Unlock
 * (or TVarsLock), which callers take around a whole walk (copying variables
 * into a script and back); single operations never lock by themselves. The
 * lock is re-entrant. On an unsynchronised store Lock/Unlock do nothing.
 *
 * Errors: none are reported; only std::bad_alloc can escape.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/text_util.h"

enum TVarType { vtString, vtInt, vtBool, vtDouble };

struct TVarRec {
  TVarType type_ = vtString;
  std::string val_s;
  int32_t val_i = 0;
  bool val_b = false;
  double val_d = 0.0;
};

class TVars {
 public:
  using Map = std::map<std::string, TVarRec, TCaseLess>;
  using const_iterator = Map::const_iterator;

  explicit TVars(bool synchronised = false);

  // The record named `name`, created with default values when missing.
  TVarRec& FindRec(const std::string& name);

  bool GetBool(const std::string& name) { return FindRec(name).val_b; }
  int32_t GetInt(const std::string& name) { return FindRec(name).val_i; }
  double GetDouble(const std::string& name) { return FindRec(name).val_d; }
  std::string GetStr(const std::string& name) { return FindRec(name).val_s; }

  void SetBool(const std::string& name, bool value);
  void SetInt(const std::string& name, int32_t value);
  void SetDouble(const std::string& name, double value);
  void SetStr(const std::string& name, std::string value);

  bool HasVar(const std::string& name) const { return fVars.find(name) != fVars.end(); }
  void DeleteByName(const std::string& name);
  void Clear() { fVars.clear(); }

  // Names of the variables that are "set" by their current type (a non-empty
  // string, a non-zero integer, a true Boolean; a double never counts), each
  // wrapped in `quote`, comma-separated, in name order. "" when none is set.
  std::string AsArray(const std::string& quote) const;

  // The non-empty string fields of all variables, whatever their type,
  // comma-separated, in name order.
  std::string GetAllStrings() const;

  // Calls f(const std::string& name, const TVarRec& rec) in name order.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [name, rec] : fVars) f(name, rec);
  }
  const_iterator begin() const { return fVars.begin(); }
  const_iterator end() const { return fVars.end(); }
  std::size_t Count() const { return fVars.size(); }

  bool IsSynchronised() const { return fCS != nullptr; }
  void Lock();
  void Unlock();

 private:
  Map fVars;
  // Present only in a synchronised store. Held by pointer so the store stays
  // movable; a moved-from store behaves as unsynchronised.
  std::unique_ptr<std::recursive_mutex> fCS;
};

// Holds a store's lock for a scope; harmless on an unsynchronised store.
class TVarsLock {
 public:
  explicit TVarsLock(TVars& vars) : fVars(vars) { fVars.Lock(); }
  ~TVarsLock() { fVars.Unlock(); }
  TVarsLock(const TVarsLock&) = delete;
  TVarsLock& operator=(const TVarsLock&) = delete;

 private:
  TVars& fVars;
};
