// A sorted, case-insensitive list of words loaded from a text file, one entry
// per line (the known top-level domains and the good-domain list).
//
// Loaded by the main configuration under its write lock and read by sessions
// afterwards; `Contains` is safe from many threads while no load runs.
// `LoadFromFile` throws std::runtime_error when the file cannot be read.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/config_store.h"
#include "common/text_util.h"

class TWordList {
 public:
  // Reads the file again only when it changed since the last load.
  void LoadFromFile(const std::string& fileName);
  bool Contains(std::string_view word) const { return fWords.count(word) != 0; }
  size_t Count() const { return fWords.size(); }

 private:
  std::set<std::string, TCaseLess> fWords;
  std::string fLoadedFrom;
  TFileStamp fStamp;
};
