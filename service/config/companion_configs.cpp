#include "service/config/companion_configs.h"

#include <chrono>

TProxyFilters::TProxyFilters(const std::string& fileName)
    : TSimpleConfig("filters", fileName, false) {}

bool TProxyFilters::FindNodes() {
  NFilters = Root();
  return true;
}

void TProxyFilters::Save() {
  TSimpleConfig::Save();
  LastModified = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
}

pugi::xml_node TProxyFilters::LocateFilter(const std::string& cid, const std::string& fid) const {
  for (pugi::xml_node entry : NFilters.children()) {
    if (entry.type() == pugi::node_element && cid == entry.attribute("cid").value() &&
        fid == entry.attribute("fid").value()) {
      return entry;
    }
  }
  return {};
}

TSQLConfig::TSQLConfig(const std::string& fileName) : TSimpleConfig("sql", fileName, true) {}

bool TSQLConfig::FindNodes() {
  bool ok = true;
  BindNode(ok, Root(), true, false, NPG, "database");
  BindNode(ok, NPG, true, false, NPGTables, "tables");
  BindNode(ok, NPG, true, false, NPGIndexes, "indexes");
  return ok;
}

TSnfConfig::TSnfConfig(const std::string& fileName) : TSimpleConfig("snf", fileName, true) {}

bool TSnfConfig::FindNodes() {
  bool ok = true;
  BindNode(ok, Root(), true, false, NNode, "node");
  BindNode(ok, NNode, true, false, NXCI, "xci");
  return ok;
}
