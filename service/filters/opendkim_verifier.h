// DKIM verification on libopendkim: the library is started once per process
// and every message gets its own verifier. Keys are looked up through the
// gateway's DNS client, not the system resolver.
//
// Threads: StartDkimLibrary runs once before sessions use MakeDkimVerifier;
// verifiers are independent of each other.
#pragma once

#include <memory>

#include "service/filters/dkim_verifier.h"
#include "service/net/dns.h"

// False when the library does not start.
bool StartDkimLibrary();
void StopDkimLibrary();

// A verifier whose key look-ups go to `dns`; null when the library is not
// started or the verification cannot begin.
std::unique_ptr<IDkimVerifier> MakeDkimVerifier(const TDnsClient& dns);
