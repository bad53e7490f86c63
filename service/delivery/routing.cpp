/*
 * Keeps the routing document and a case-insensitive index from domain to host and port. The index
 * is rebuilt from the document by FindNodes. SetAsString holds the write lock across replacing,
 * saving and rebuilding, so lookups under the read lock see either the old index or the new one.
 */
#include "service/delivery/routing.h"

TRouting::TRouting(const std::string& cfgPath)
    : TSynchConfig("routing", cfgPath + "routing.xml", false) {}

bool TRouting::FindNodes() {
  // Called by Load under the write side of the lock.
  fIndex.clear();
  for (pugi::xml_node route : Root().children()) {
    // Comments, text and other non-element nodes are not routes.
    if (route.type() != pugi::node_element) continue;
    // The first route of a domain wins; emplace keeps it.
    fIndex.emplace(route.attribute("domain").value(),
                   TServerRec{route.attribute("host").value(), route.attribute("port").value()});
  }
  return true;
}

void TRouting::SetDefaults() {
  // A new document gets only the "scheme" attribute, with no routes.
  Root().append_attribute("scheme").set_value("1");
}

std::string TRouting::FindServer(const std::string& domain) {
  TReadGuard guard(Lock());
  const auto found = fIndex.find(domain);
  // A domain without a route gives "", not ":".
  return found == fIndex.end() ? std::string() : found->second.host + ":" + found->second.port;
}

void TRouting::FindServerEx(const std::string& domain, std::string& host, std::string& port) {
  TReadGuard guard(Lock());
  const auto found = fIndex.find(domain);
  host = found == fIndex.end() ? std::string() : found->second.host;
  port = found == fIndex.end() ? std::string() : found->second.port;
}

std::string TRouting::AsString() {
  TReadGuard guard(Lock());
  return ToText();
}

void TRouting::SetAsString(const std::string& text) {
  TWriteGuard guard(Lock());
  ReplaceDocument(text);
  // Saving happens before the rebuild, both under the same write guard.
  TSimpleConfig::Save();
  FindNodes();
}
