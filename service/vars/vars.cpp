/*
 * Implements the store: each setter reaches its record through FindRec, which creates a missing
 * one, then retags it and overwrites only the field of the new type, leaving the other fields as
 * they were. AsArray and GetAllStrings walk the case-insensitive map in name order, and each skips
 * entries by its own rule. Lock and Unlock act only when the constructor made the mutex.
 */
#include "service/vars/vars.h"

namespace {

// Looks only at the field the current type names. After SetStr "x" and then SetInt 0, the record
// counts as unset, although val_s still holds "x".
bool IsSet(const TVarRec& rec) {
  switch (rec.type_) {
    case vtString:
      return !rec.val_s.empty();
    case vtInt:
      return rec.val_i != 0;
    case vtBool:
      return rec.val_b;
    case vtDouble:
      return false;
  }
  return false;
}

}  // namespace

TVars::TVars(bool synchronised) {
  if (synchronised) fCS = std::make_unique<std::recursive_mutex>();
}

TVarRec& TVars::FindRec(const std::string& name) {
  // try_emplace keeps an existing entry, and with it the first spelling.
  return fVars.try_emplace(name).first->second;
}

void TVars::SetBool(const std::string& name, bool value) {
  TVarRec& rec = FindRec(name);
  rec.type_ = vtBool;
  rec.val_b = value;
}

void TVars::SetInt(const std::string& name, int32_t value) {
  TVarRec& rec = FindRec(name);
  rec.type_ = vtInt;
  rec.val_i = value;
}

void TVars::SetDouble(const std::string& name, double value) {
  TVarRec& rec = FindRec(name);
  rec.type_ = vtDouble;
  rec.val_d = value;
}

void TVars::SetStr(const std::string& name, std::string value) {
  TVarRec& rec = FindRec(name);
  rec.type_ = vtString;
  rec.val_s = std::move(value);
}

void TVars::DeleteByName(const std::string& name) {
  auto it = fVars.find(name);
  if (it != fVars.end()) fVars.erase(it);
}

std::string TVars::AsArray(const std::string& quote) const {
  std::string out;
  bool first = true;
  for (const auto& [name, rec] : fVars) {
    if (!IsSet(rec)) continue;
    if (!first) out += ',';
    out += quote;
    out += name;
    out += quote;
    first = false;
  }
  return out;
}

std::string TVars::GetAllStrings() const {
  std::string out;
  bool first = true;
  for (const auto& [name, rec] : fVars) {
    // Tests val_s whatever the type, so that same record still adds "x" here.
    if (rec.val_s.empty()) continue;
    if (!first) out += ',';
    out += rec.val_s;
    first = false;
  }
  return out;
}

void TVars::Lock() {
  if (fCS) fCS->lock();
}

void TVars::Unlock() {
  if (fCS) fCS->unlock();
}
