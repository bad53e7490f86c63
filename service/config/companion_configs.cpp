/*
 * Defines three configurations on top of TSimpleConfig: the proxy filter list, the SQL settings
 * and the snf identity. The filter list's file is private. SetDefaults replaces its document with
 * a factory copy when one exists. Every save stamps a strictly increasing modification time that
 * others can compare. The SQL and snf configurations only bind their nodes.
 */
#include "service/config/companion_configs.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/log_sink.h"

TProxyFilters::TProxyFilters(const std::string& fileName, std::string factoryFile)
    : TSimpleConfig("filters", fileName, false), fFactoryFile(std::move(factoryFile)) {
  SetPrivateFile(true);
}

bool TProxyFilters::FindNodes() {
  // The whole root is the filter list, so FindNodes has nothing that can be missing and always
  // returns true.
  NFilters = Root();
  return true;
}

void TProxyFilters::SetDefaults() {
  std::error_code ec;
  // Without a factory file the defaults already in place stay. A factory file that fails to parse
  // or has another root element is logged and ignored.
  if (fFactoryFile.empty() || !std::filesystem::exists(fFactoryFile, ec)) return;
  pugi::xml_document factory;
  const pugi::xml_parse_result parsed = factory.load_file(fFactoryFile.c_str());
  if (!parsed || std::string_view(factory.document_element().name()) != "filters") {
    LogError("Can't load the factory filter list '" + fFactoryFile + "'");
    return;
  }
  Xml().reset(factory);
}

bool TProxyFilters::Load() {
  // Creating a missing file saves it; that save is no change of the list the
  // scripts were made from (a first start keeps scripts put there by hand).
  const int64_t before = fLastModified.load();
  std::error_code ec;
  const bool created = !std::filesystem::exists(Filename(), ec);
  const bool result = TSimpleConfig::Load();
  if (created) fLastModified.store(before);
  // A list put there by hand becomes owner-only too.
  namespace fs = std::filesystem;
  // Removes any group and other permission bits, so mode 0644 becomes 0600. A failure here is
  // ignored and the load result stands.
  const fs::perms perms = fs::status(Filename(), ec).permissions();
  if (!ec && (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    fs::permissions(Filename(), fs::perms::group_all | fs::perms::others_all,
                    fs::perm_options::remove, ec);
  }
  return result;
}

void TProxyFilters::Save() {
  TSimpleConfig::Save();
  StampModified();
}

void TProxyFilters::StampModified() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Strictly increasing: a rebuild that saw an earlier stamp never clears it.
  int64_t previous = fLastStamp.load();
  int64_t next = 0;
  do {
    // With now at 100 and a previous stamp of 100, the next stamp is 101. A concurrent stamp makes
    // compare_exchange reload `previous` and retry.
    next = std::max<int64_t>(now, previous + 1);
  } while (!fLastStamp.compare_exchange_weak(previous, next));
  fLastModified.store(next);
}

pugi::xml_node TProxyFilters::LocateFilter(const std::string& cid, const std::string& fid) const {
  // Only element children whose cid and fid both match are considered. The first match wins, and
  // an empty node is returned when none matches.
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
  // The tables and indexes nodes are looked up under the database node, so NPG must be bound
  // before them.
  BindNode(ok, NPG, true, false, NPGTables, "tables");
  BindNode(ok, NPG, true, false, NPGIndexes, "indexes");
  return ok;
}

TSnfConfig::TSnfConfig(const std::string& fileName) : TSimpleConfig("snf", fileName, true) {}

bool TSnfConfig::FindNodes() {
  bool ok = true;
  BindNode(ok, Root(), true, false, NNode, "node");
  // xci is looked up under node, so NNode is bound first.
  BindNode(ok, NNode, true, false, NXCI, "xci");
  return ok;
}
