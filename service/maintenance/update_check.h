// Asks an update server whether a newer version of the service exists: an
// HTTP POST of a small report ("data=" + the URL-encoded XML) to the
// configured http:// or https:// address, whose reply names the newest
// version in a `service` element with a `date` attribute:
//   <reply><service date="2026-11-30">2.4.1</service></reply>
// https peers must present a certificate that the system's authorities trust
// and that names the host.
//
// Threads: Run on one thread (the maintenance thread); Abort from any thread
// ends a running exchange at once. Blocking: the whole exchange is bounded by
// 10 s. Errors: reported through the sink as warnings; nothing throws.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "service/maintenance/dated_folders.h"

class TTcpSocket;

struct TUpdateOffer {
  std::string version, date;
};

class TUpdateCheck {
 public:
  static constexpr int kLimitMs = 10000;
  static constexpr size_t kMaxReply = 64 * 1024;

  explicit TUpdateCheck(TCleanSink sink);

  // The offer of the server at `url` when it names a version newer than
  // `ownVersion`; none otherwise (also on every failure, after a warning).
  std::optional<TUpdateOffer> Run(const std::string& url, const std::string& ownVersion,
                                  const std::string& report);
  void Abort();

  // True when `candidate` is newer, comparing number by number ("1.10" > "1.9").
  static bool IsNewer(const std::string& candidate, const std::string& own);

 private:
  std::optional<std::string> Exchange(const std::string& url, const std::string& body);

  TCleanSink fSink;
  std::mutex fLock;  // guards fSocket and fAborted
  TTcpSocket* fSocket = nullptr;
  bool fAborted = false;
};
