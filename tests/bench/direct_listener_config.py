#!/usr/bin/python3
"""Points a gateway's configuration at one upstream server, for benchmarks.

  direct_listener_config.py CV_CONFIG GATEWAY_PORT SINK_PORT

Keeps the first listener only, as a plain direct listener on
127.0.0.1:GATEWAY_PORT with the single server 127.0.0.1:SINK_PORT (reached in
clear, no XCLIENT); turns off reverse DNS per session and the database, and
logs only high-priority lines.
"""
import sys
import xml.etree.ElementTree as ET

path, gateway_port, sink_port = sys.argv[1], sys.argv[2], sys.argv[3]
tree = ET.parse(path)
config = tree.getroot()
listeners = config.find("proxy/listeners")
for extra in listeners.findall("listener")[1:]:
    listeners.remove(extra)
listener = listeners.find("listener")
listener.attrib.update(active="1", ip="127.0.0.1", port=gateway_port, secure="0", mode="direct",
                       open="0")
servers = listener.find("servers")
for extra in servers.findall("server")[1:]:
    servers.remove(extra)
servers.set("load_balancing", "0")
servers.find("server").attrib.update(host="127.0.0.1", port=sink_port, active="1",
                                     custom_greeting="0", greeting="", tls="off", xclient="0")
config.find("proxy/get_ptr").set("active", "0")  # no reverse DNS per session
config.find("log").set("level", "2")             # only the high-priority lines
config.find("db_engine").set("start", "0")       # no database
tree.write(path, encoding="utf-8", xml_declaration=True)
