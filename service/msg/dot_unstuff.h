// Takes the SMTP transparency dot off the start of every line of a message
// stored as it travels ("..x" -> ".x"), for consumers that need the message
// itself: DKIM hashes it, scanners read it. Works on a stream cut anywhere:
// the state (at the start of a line or not) carries over between chunks.
//
// Threads: one object belongs to one stream. Never throws except bad_alloc.
#pragma once

#include <string>
#include <string_view>

class TDotUnstuffer {
 public:
  // Appends `chunk` without the transparency dots to `out`.
  void Feed(std::string_view chunk, std::string& out) {
    out.reserve(out.size() + chunk.size());
    size_t from = 0;
    while (from < chunk.size()) {
      if (fLineStart && chunk[from] == '.') ++from;
      fLineStart = false;
      const size_t lf = chunk.find('\n', from);
      if (lf == std::string_view::npos) {
        out.append(chunk.substr(from));
        return;
      }
      out.append(chunk.substr(from, lf + 1 - from));
      from = lf + 1;
      fLineStart = true;
    }
  }
  void Reset() { fLineStart = true; }

 private:
  bool fLineStart = true;
};
