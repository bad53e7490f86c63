// Verification of a message's DKIM signatures while it arrives: the session
// feeds the DATA stream as stored (SMTP transparency dots included; the
// verifier takes them off) chunk by chunk and ends it; cv_check_dkim reads
// the outcome later. A session makes one verifier per message through the
// engine's factory when the DKIM filter is in use.
// Threads: one verifier belongs to one session. Must not throw.
#pragma once

#include <string>
#include <string_view>

// The verification's outcome in the result codes scripts know (0 OK, the
// negative codes of DkimResultText).
struct TDkimOutcome {
  int result = 0;      // of the whole verification: < 0 it could not run
  int details = 0;     // of reading the per-signature results
  int signatures = 0;  // signatures found
  int first = 0;       // the first signature's result
  std::string domain;  // the first signature's d=
};

class IDkimVerifier {
 public:
  virtual ~IDkimVerifier() = default;
  virtual void Feed(std::string_view chunk) = 0;
  virtual void End() = 0;
  virtual TDkimOutcome Outcome() = 0;
};

// The text of a result code.
std::string DkimResultText(int code);

// cv_check_dkim's decision on an outcome, with its session-log line (empty
// when none) and whether that line is an error.
struct TDkimCheck {
  bool verified = true;
  std::string log;
  bool error = false;
};
TDkimCheck CheckDkim(const TDkimOutcome& outcome);
