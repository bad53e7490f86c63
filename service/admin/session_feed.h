// The control panel's feed of recently finished sessions: each session adds
// its summary (a script object literal) when a message is done.
// Threads: called from many pool threads at once. Must not throw.
#pragma once

#include <string>

class ISessionFeed {
 public:
  virtual ~ISessionFeed() = default;
  virtual void Add(const std::string& summary) = 0;
};
