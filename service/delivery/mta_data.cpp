/*
 * Writes a queued message's delivery state as an XML document and reads it back with pugixml.
 * ToXml always emits each element that Parse requires, and leaves out optional attributes when
 * they are empty or unset. Parse rejects text that lacks the root or one of those elements;
 * otherwise it fills a reset TMtaData and takes absent attributes and text as empty.
 */
#include "service/delivery/mta_data.h"

#include <pugixml.hpp>
#include <sstream>

#include "common/text_util.h"

std::string TMtaData::ToXml() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("mta");
  root.append_attribute("scheme").set_value("1");
  root.append_attribute("can_notify").set_value(canNotify ? "1" : "0");
  if (!startedAt.empty()) root.append_attribute("started_at").set_value(startedAt.c_str());
  root.append_child("subject").text().set(subject.c_str());
  pugi::xml_node server = root.append_child("server");
  server.append_attribute("host").set_value(host.c_str());
  server.append_attribute("port").set_value(port.c_str());
  root.append_child("sender").text().set(sender.c_str());
  root.append_child("recipients").text().set(recipients.c_str());
  pugi::xml_node attempt = root.append_child("attempt");
  // The count and the next time are written only once a retry has been scheduled; Parse turns an
  // absent count into 0.
  if (attemptCount > 0) {
    attempt.append_attribute("count").set_value(attemptCount);
    attempt.append_attribute("next_at").set_value(nextAt.c_str());
  }
  root.append_child("last_error").append_attribute("text").set_value(lastError.c_str());
  pugi::xml_node list = root.append_child("commands");
  for (const auto& [command, value] : commands) {
    pugi::xml_node cmd = list.append_child("cmd");
    cmd.append_attribute("c").set_value(command.c_str());
    cmd.append_attribute("r").set_value(value);
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

bool TMtaData::Parse(const std::string& text, TMtaData& data) {
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return false;
  }
  const pugi::xml_node root = doc.child("mta");
  if (!root) return false;
  for (const char* name : {"server", "sender", "recipients", "attempt", "last_error", "commands"}) {
    if (!root.child(name)) return false;
  }
  // Cleared first, so no field from an earlier value survives into this one.
  data = {};
  // Any value other than exactly "1" reads as false.
  data.canNotify = std::string_view(root.attribute("can_notify").value()) == "1";
  data.startedAt = root.attribute("started_at").value();
  data.subject = root.child("subject").text().get();
  data.host = root.child("server").attribute("host").value();
  data.port = root.child("server").attribute("port").value();
  data.sender = root.child("sender").text().get();
  data.recipients = root.child("recipients").text().get();
  data.attemptCount = ParseInt32(root.child("attempt").attribute("count").value()).value_or(0);
  data.nextAt = root.child("attempt").attribute("next_at").value();
  data.lastError = root.child("last_error").attribute("text").value();
  for (pugi::xml_node cmd : root.child("commands").children("cmd")) {
    const std::string_view r = cmd.attribute("r").value();
    // Only the first character of "r" counts: "5" gives 5, "250" gives 2, and an empty or
    // non-digit value gives 0.
    const int value = !r.empty() && r[0] >= '0' && r[0] <= '9' ? r[0] - '0' : 0;
    data.commands.emplace_back(cmd.attribute("c").value(), value);
  }
  return true;
}
