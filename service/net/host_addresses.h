// The IPv4 addresses this host calls its own: what the host name resolves to
// through the C library (/etc/hosts, then whatever nsswitch.conf says; not
// the gateway's configured DNS server, because this is the host's own view)
// plus 127.0.0.1. Listeners use it to tell local clients, quarantine release
// and test mail to recognise the host itself.
//
// Threads: both functions may be called from any thread. The list is cached
// for a minute under a mutex; when it expires one caller resolves again while
// the others keep getting the previous list.
// Blocking: the first call, and the one refresh per minute, wait for
// getaddrinfo (instant with /etc/hosts, up to the C library's resolver time-out
// otherwise). All other calls return at once.
// Errors: a host name that does not resolve leaves just "127.0.0.1"; nothing
// throws and nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Sorted by numeric address (so "10.0.0.2" comes before "10.0.0.10"), without
// duplicates, always containing "127.0.0.1".
std::vector<std::string> HostAddresses();

// True when `ip` is one of HostAddresses(). Compares numerically, and accepts
// the IPv4-mapped IPv6 form ("::ffff:127.0.0.1") that dual-stack sockets give.
bool IsHostAddress(const std::string& ip);

// An IPv4 address in host byte order from dotted text or its IPv4-mapped IPv6
// form; nullopt for anything else.
std::optional<uint32_t> ParseIpv4OrMapped(const std::string& ip);
