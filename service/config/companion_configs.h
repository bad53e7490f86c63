// The three XML files that travel with the main configuration: the active
// filter list "filters.xml", the database schema "sql.xml" and the anti-spam
// engine settings "snf_engine.xml". Each binds only the elements the gateway
// itself needs; the rest of their content belongs to the code that uses them.
//
// They are TSimpleConfig objects: not thread-safe; the main configuration owns
// them and its users serialise access under the main configuration's lock.
// Errors go through the store's error callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/config_store.h"

// The active filter list. Written readable by the owner only: filter
// parameters may carry passwords (a copy sent through an authenticated
// server). A data folder without the file gets the factory list (every
// repository filter, inactive) from `factoryFile` when that exists, else an
// empty list; creating it does not ask for a script rebuild.
class TProxyFilters : public TSimpleConfig {
 public:
  explicit TProxyFilters(const std::string& fileName, std::string factoryFile = {});

  bool Load() override;
  // Saves, then stamps LastModified with the save's time.
  void Save() override;
  // First filter entry with these "cid" and "fid" attributes, or a null node.
  pugi::xml_node LocateFilter(const std::string& cid, const std::string& fid) const;

  // Steady-clock milliseconds (never 0) of the last save the event scripts
  // do not reflect yet; 0 when they are up to date. A rebuild clears it with
  // ClearModified(the value it saw when it started), so a save made while it
  // ran is not lost.
  int64_t Modified() const { return fLastModified.load(); }
  bool ClearModified(int64_t seen) { return fLastModified.compare_exchange_strong(seen, 0); }
  void StampModified();

  pugi::xml_node NFilters;

 protected:
  bool FindNodes() override;
  void SetDefaults() override;

 private:
  std::string fFactoryFile;
  std::atomic<int64_t> fLastModified{0};
  std::atomic<int64_t> fLastStamp{0};
};

class TSQLConfig : public TSimpleConfig {
 public:
  explicit TSQLConfig(const std::string& fileName);

  pugi::xml_node NPG, NPGTables, NPGIndexes;

 protected:
  bool FindNodes() override;
  void SetDefaults() override {}
};

class TSnfConfig : public TSimpleConfig {
 public:
  explicit TSnfConfig(const std::string& fileName);

  pugi::xml_node NNode, NXCI;

 protected:
  bool FindNodes() override;
  void SetDefaults() override {}
};
