/*
 * Reads the gateway's cv_config.xml through pugixml into the listener list the watchdog probes and
 * the folder for its logs. ReadGatewayFacts fills a TGatewayFacts from the file, and the two
 * TWatchedListener methods derive the address to connect to and the address to show.
 */
#include "watchdog/gateway_facts.h"

#include <pugixml.hpp>

#include "common/text_util.h"

std::string TWatchedListener::ConnectIP() const {
  // An empty or wildcard address maps to loopback: ip "" port 25 connects to 127.0.0.1.
  return ip.empty() || ip == "0.0.0.0" ? std::string("127.0.0.1") : ip;
}

std::string TWatchedListener::Name() const {
  return (ip.empty() ? std::string("0.0.0.0") : ip) + ":" + std::to_string(port);
}

TGatewayFacts ReadGatewayFacts(const std::string& cfgPath) {
  TGatewayFacts facts;
  facts.logsPath = cfgPath + "logs/";
  const std::string path = cfgPath + "cv_config.xml";
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  if (!parsed) {
    facts.error = "Can't load XML file: " + path + ", error: " + parsed.description();
    return facts;
  }
  const pugi::xml_node config = doc.child("config");
  const std::string logs(Trim(config.child("paths").child("logs").attribute("path").value()));
  // A configured path gains a trailing slash ("/x/logs" becomes "/x/logs/"). A blank path keeps
  // cfgPath + "logs/".
  if (!logs.empty()) facts.logsPath = logs.back() == '/' ? logs : logs + "/";
  for (pugi::xml_node node : config.child("proxy").child("listeners").children("listener")) {
    // Missing sections give pugixml's empty nodes, whose attributes read as "", so they yield no
    // listeners. Only active exactly "1" counts.
    if (std::string_view(node.attribute("active").value()) != "1") continue;
    const std::optional<int32_t> port = ParseInt32(Trim(node.attribute("port").value()));
    // Ports outside 1..65535, such as "0", "70000" or non-numbers, are skipped without an error.
    if (!port || *port <= 0 || *port > 65535) continue;
    facts.listeners.push_back({std::string(Trim(node.attribute("ip").value())),
                               static_cast<uint16_t>(*port),
                               std::string_view(node.attribute("secure").value()) == "1"});
  }
  return facts;
}
