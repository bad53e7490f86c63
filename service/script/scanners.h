// Clients of the outside scanners the scripts call: clamd (INSTREAM), spamd
// (SPAMC/1.x) and the Vigilor Bayesian service (its line protocol). Kept apart
// from the PHP glue so they can be tested against the real daemons.
//
// Every connect is bounded (5 s, or the call's shorter time-out) and every
// read by the exchange's time-out; each wait looks at `stopping` at least
// every 200 ms and gives up when it is set.
//
// Threads: every call opens its own connection; calls may run on many
// threads at once. Errors: clamd and spamd report failures in their results
// and never throw; Vigilor throws TScannerError with the text scripts see.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

// A failure a script may catch (CvException), with its text.
class TScannerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Hands the text to scan to `sink` piece by piece; `sink` returns false when
// no more is wanted.
using TTextSink = std::function<bool(std::string_view)>;
using TTextSource = std::function<void(const TTextSink&)>;

constexpr int kScannerConnectMs = 5000;

// --- clamd ------------------------------------------------------------------

// clamd's own StreamMaxLength default.
constexpr size_t kClamdDefaultMaxBytes = 25 * 1024 * 1024;
constexpr int kClamdReplyMs = 60000;

// One INSTREAM exchange: "nINSTREAM" LF, chunks (4-byte big-endian length,
// data) of at most `maxBytes` of the source, a zero-length chunk, then
// clamd's reply line ("stream: OK", "stream: <name> FOUND", "... ERROR").
// "" when no scan was made (no connection, no reply, stopped).
std::string ClamdScan(const std::string& host, int port, const TTextSource& source, size_t maxBytes,
                      const std::atomic<bool>* stopping, int replyMs = kClamdReplyMs);
std::string ClamdScanText(const std::string& host, int port, std::string_view text, size_t maxBytes,
                          const std::atomic<bool>* stopping);

// --- spamd ------------------------------------------------------------------

constexpr size_t kSpamdMaxText = 262144;

struct TSpamdResult {
  bool ok = false;  // false: `error` says why
  bool isSpam = false;
  bool hasScore = false;
  std::string score;  // "1.0 / 5.0": spamd's score and threshold
  std::string reply;  // the reply body
  std::string error;
  int64_t elapsedMs = 0;
};

// The text is cut to kSpamdMaxText bytes; one shorter than 3 bytes is not
// sent (ok, not spam, empty reply). `timeoutS` bounds each read and, in
// about the same measure, the body.
TSpamdResult SpamdScan(const std::string& host, int port, const std::string& command, int timeoutS,
                       std::string_view text, const std::atomic<bool>* stopping);

// --- Vigilor ----------------------------------------------------------------

constexpr int kVigilorCommandMs = 5000;
constexpr int kVigilorResultMs = 10000;

struct TVigilorTarget {
  std::string host;
  int port = 0;
  std::string account;  // "" sends no ACCT line
  int commandMs = kVigilorCommandMs;
  int resultMs = kVigilorResultMs;
};

// The spam probability in percent; throws TScannerError.
double VigilorScan(const TVigilorTarget& target, std::string_view text,
                   const std::atomic<bool>* stopping);
// Trains with the text as spam (to `spamRcpt`) or legitimate mail (to
// `hamRcpt`); throws TScannerError.
void VigilorTrain(const TVigilorTarget& target, std::string_view text, bool isSpam,
                  const std::string& spamRcpt, const std::string& hamRcpt,
                  const std::atomic<bool>* stopping);

// The text as sent in Vigilor's DATA: lines starting with "." get a second
// one, and the text ends with CR LF "." CR LF.
std::string VigilorData(std::string_view text);
