/*
 * Turns DKIM result codes into log text and into cv_check_dkim's verdict. DkimResultText looks a
 * code up in a fixed table. CheckDkim tests the outcome's fields in order (the whole run, reading
 * details, the first signature), so the earliest failure decides the single log line.
 */
#include "service/filters/dkim_verifier.h"

namespace {

struct TDkimText {
  int code;
  const char* text;
};

// Codes absent from the table, such as -19 or any positive value, fall through to "Unknown code".
// Texts are reported as they stand.
constexpr TDkimText kTexts[] = {
    {0, "OK"},
    {-1, "verify error: message is suspicious"},
    {-2, "signature error: DKIM-Signature could not parse or has bad tags/values"},
    {-3, "signature error: RSA verify failed"},
    {-4, "signature error: RSA verify failed"},
    {-5, "signature error: x= is old"},
    {-6, "signature error: selector doesn't parse or contains invalid values"},
    {-7, "signature error: selector g= doesn't match i="},
    {-8, "signature error: selector p= empty"},
    {-9, "signature error: selector domain name too long to request"},
    {-10, "signature error: temporary dns failure requesting selector"},
    {-11, "signature error: permanent dns failure requesting selector"},
    {-12, "signature error: selector p= value invalid or wrong format"},
    {-13, "process error, no sigs"},
    {-14, "process error, no valid sigs"},
    {-15, "sigature verify error: message body does not hash to bh value"},
    {-16, "signature error: selector h= doesn't match signature a="},
    {-17, "signature error: incompatible v="},
    {-18, "signature error: not all message's From headers in signature"},
    {-20, "memory allocation failed"},
    {-21, "DKIMContext structure invalid for this operation"},
    {-25, "set this to 1 greater than the highest error code (but negative)"},
};

}  // namespace

std::string DkimResultText(int code) {
  for (const TDkimText& t : kTexts) {
    if (t.code != code) continue;
    // Success prints just "OK"; every other known code gets its number appended, e.g. -5 gives
    // "signature error: x= is old (-5)".
    if (code == 0) return t.text;
    return std::string(t.text) + " (" + std::to_string(code) + ")";
  }
  return "Unknown code (" + std::to_string(code) + ")";
}

TDkimCheck CheckDkim(const TDkimOutcome& outcome) {
  TDkimCheck check;
  // A verification that could not run, or whose details could not be read, logs an error but
  // leaves verified true. Only a failing first signature makes the check fail.
  if (outcome.result < 0) {
    check.log = "!DKIM: Unable to verify results: " + DkimResultText(outcome.result);
    check.error = true;
  } else if (outcome.details < 0) {
    check.log = "!DKIM: Unable to get details: " + DkimResultText(outcome.details);
    check.error = true;
  } else if (outcome.signatures > 0 && outcome.first < 0) {
    check.log = "!DKIM verification failed: " + DkimResultText(outcome.first);
    check.error = true;
    check.verified = false;
  } else if (outcome.signatures > 0) {
    check.log = "DKIM result: " + DkimResultText(outcome.first);
  }
  return check;
}
