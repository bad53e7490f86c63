// The recipient forms a closed relay listener takes from a client that has
// not authenticated: only "<local-part@domain>" where the domain is exactly
// one of the local domains. Anything a mail server further on could route
// elsewhere is refused: a local part holding "@", "%" or "!" (the percent
// and bang hacks), a source route ("<@a,@b:user@c>"), an address without a
// domain, or a domain that is not a plain host name.
//
// Pure functions; safe from any thread. Never throws on client input.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct TRcptPath {
  std::string path;  // the address between "<" and ">" (or the first word), as the client gave it
  std::string localPart, domain;  // split at the last "@"; both empty when there is none
};

// Cuts the RCPT TO argument (the text after the colon, extensions included)
// into its path and the path's two parts.
TRcptPath ParseRcptPath(std::string_view params);

// True when the path is a plain mailbox of a domain for which `isLocalDomain`
// answers true.
bool IsPlainLocalRecipient(const TRcptPath& rcpt,
                           const std::function<bool(const std::string& domain)>& isLocalDomain);
