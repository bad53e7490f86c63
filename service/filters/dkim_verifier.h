// Verification of a message's DKIM signatures while it arrives: the session
// feeds the DATA stream (without the end marker) chunk by chunk and ends it;
// the scanner functions read the result later. A session makes one verifier
// per message through the engine's factory when the DKIM filter is in use.
// Threads: one verifier belongs to one session. Must not throw.
#pragma once

#include <string_view>

class IDkimVerifier {
 public:
  virtual ~IDkimVerifier() = default;
  virtual void Feed(std::string_view chunk) = 0;
  virtual void End() = 0;
};
