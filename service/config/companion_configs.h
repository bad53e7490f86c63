// The three XML files that travel with the main configuration: the active
// filter list "filters.xml", the database schema "sql.xml" and the anti-spam
// engine settings "snf_engine.xml". Each binds only the elements the gateway
// itself needs; the rest of their content belongs to the code that uses them.
//
// They are TSimpleConfig objects: not thread-safe; the main configuration owns
// them and its users serialise access under the main configuration's lock.
// Errors go through the store's error callback.
#pragma once

#include <cstdint>
#include <string>

#include "common/config_store.h"

class TProxyFilters : public TSimpleConfig {
 public:
  explicit TProxyFilters(const std::string& fileName);

  void Save() override;
  // First filter entry with these "cid" and "fid" attributes, or a null node.
  pugi::xml_node LocateFilter(const std::string& cid, const std::string& fid) const;

  pugi::xml_node NFilters;
  int64_t LastModified = 0;  // steady-clock milliseconds of the last save

 protected:
  bool FindNodes() override;
  void SetDefaults() override {}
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
