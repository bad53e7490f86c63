/*
 * Implements the C callbacks the PHP engine calls for scanning. Each turns the opaque session
 * pointer back into an IScriptSession, takes the text to scan from the script's arguments or else
 * from the session's message, and hands it to the scanner clients, the DKIM verifier or TSniffer.
 * Results go back through out-parameters and strings copied into malloc'd memory, and sniffer
 * scans return CVPHP_SCAN_* codes. The callbacks catch exceptions themselves, mostly through
 * Guarded. The network calls get &ServiceStopping, so a service stop ends their waits.
 */
#include "service/script/scanner_natives.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/rw_lock.h"
#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "service/engine/sniffer.h"
#include "service/filters/dkim_verifier.h"
#include "service/msg/dot_unstuff.h"
#include "service/msg/mime_part.h"
#include "service/script/msg_objects.h"
#include "service/script/scanners.h"
#include "service/script/script_session.h"

namespace {

// At most this many bytes of the message's SNFBuf follow the trace line in OnSnfScanStr.
constexpr size_t kSnfBufBytes = 32768;
// The placeholder names of the trace line snf_scan_str puts first.
constexpr const char* kSnfClientName = "client.invalid";
constexpr const char* kSnfScannerName = "scanner.invalid";

IScriptSession* Session(void* session) {
  return static_cast<IScriptSession*>(session);
}

// Returns a NUL-terminated copy in malloc'd memory for the C side. When malloc fails it returns
// nullptr, so the caller receives a missing string instead of an error.
char* Copy(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

// The session's message as scripts see it, large attachments left out.
std::string MessageText(IScriptSession* s) {
  TMsg* msg = s ? s->ScriptMsg() : nullptr;
  if (!msg) return {};
  // SkipLargeAttachments is switched on only while the text is rendered. It is restored on both
  // the normal and the throwing path, so the message's own setting is the same after the call.
  const bool skip = msg->SkipLargeAttachments;
  msg->SkipLargeAttachments = true;
  std::string text;
  try {
    text = ScriptTextFromStored(msg->AsText());
  } catch (...) {
    msg->SkipLargeAttachments = skip;
    throw;
  }
  msg->SkipLargeAttachments = skip;
  return text;
}

// Runs `fn`, turning a scanner error into CVPHP_SCAN_EXCEPTION and anything
// else into one with the exception's text.
template <class Fn>
int Guarded(char** error, Fn fn) {
  // A normal return passes fn's code through and leaves *error untouched. Any exception leaves a
  // malloc'd text in *error and gives CVPHP_SCAN_EXCEPTION.
  try {
    return fn();
  } catch (const TScannerError& e) {
    *error = Copy(e.what());
  } catch (const std::exception& e) {
    *error = Copy(e.what());
  } catch (...) {
    *error = Copy("Scanner error");
  }
  return CVPHP_SCAN_EXCEPTION;
}

TVigilorTarget VigilorTarget(const char* host, long port, const char* account,
                             std::string& spamRcpt, std::string& hamRcpt) {
  TVigilorTarget target;
  target.host = host ? host : "";
  target.port = static_cast<int>(port);
  target.account = account ? account : "";
  TCVEngine* engine = CVEngine();
  if (!engine) return target;
  TCVConfig& config = *engine->Config;
  // The read lock is held only while the attributes are copied out, and never during a network
  // call.
  TReadGuard guard(config.Lock());
  const pugi::xml_node node = config.NVigilor;
  if (target.host.empty()) target.host = node.attribute("ip").as_string("127.0.0.1");
  if (target.port <= 0) target.port = node.attribute("port").as_int(33000);
  spamRcpt = node.attribute("spam_rcpt").as_string("spam@vigilor.local");
  hamRcpt = node.attribute("ham_rcpt").as_string("ham@vigilor.local");
  return target;
}

// to_chars writes the shortest text that reads back to the same double, with no locale: 87.5 gives
// "87.5" and 100 gives "100".
std::string NumberText(double value) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

// Clamped to INT32_MAX so that narrowing the 64-bit tick to int cannot wrap; 0 when there is no
// session.
int AgeMs(IScriptSession* s) {
  return s ? static_cast<int>(std::min<int64_t>(s->LogTick(), INT32_MAX)) : 0;
}

// A missing code maps to CVPHP_SCAN_NULL and leaves *out unset. A present code is stored on the
// session with the gbudb flag and returned in *out with CVPHP_SCAN_CODE.
int StoreCode(IScriptSession* s, bool gbudb, const std::optional<int>& code, long* out) {
  if (!code) return CVPHP_SCAN_NULL;
  if (s) s->StoreScanCode(gbudb, *code);
  *out = *code;
  return CVPHP_SCAN_CODE;
}

}  // namespace

// Returns clamd's reply line as a malloc'd string, or nullptr when no scan was made: no reply, no
// message, or any exception. Script text is sent as given. Without script text, the session's
// stored message is streamed piece by piece.
extern "C" char* OnScanClamd(void* session, const char* host, long port, const char* text,
                             size_t len, long long maxBytes) {
  try {
    const size_t max = static_cast<size_t>(maxBytes);
    std::string line;
    if (text) {
      line = ClamdScanText(host, static_cast<int>(port), std::string_view(text, len), max,
                           &ServiceStopping);
    } else {
      IScriptSession* s = Session(session);
      TMsg* msg = s ? s->ScriptMsg() : nullptr;
      if (!msg) return nullptr;
      // The stored message carries the SMTP transparency dots: clamd gets
      // the message itself.
      line = ClamdScan(
          host, static_cast<int>(port),
          [msg](const TTextSink& sink) {
            // One unstuffer is fed every piece in order, so its state carries from one piece to
            // the next. `piece` is cleared and reused for each piece.
            TDotUnstuffer unstuff;
            std::string piece;
            msg->ForEachPiece([&](std::string_view stored) {
              piece.clear();
              unstuff.Feed(stored, piece);
              // The sink returns false once the byte limit is used up or a send failed, and that
              // value goes back to ForEachPiece.
              return sink(piece);
            });
          },
          max, &ServiceStopping);
    }
    // An empty reply line also counts as no scan.
    return line.empty() ? nullptr : Copy(line);
  } catch (...) {
    return nullptr;
  }
}

extern "C" void OnScanSpamd(void* session, const char* host, long port, const char* command,
                            long timeoutS, const char* text, size_t len, cvphp_spamd_result* out) {
  try {
    // The message is rendered only when there is no script text; `body` then views `message`,
    // which lives until the scan returns.
    const std::string message = text ? std::string() : MessageText(Session(session));
    const std::string_view body = text ? std::string_view(text, len) : std::string_view(message);
    const TSpamdResult r = SpamdScan(host, static_cast<int>(port), command,
                                     static_cast<int>(timeoutS), body, &ServiceStopping);
    out->ok = r.ok;
    out->is_spam = r.isSpam;
    out->has_score = r.hasScore;
    out->score = Copy(r.score);
    out->reply = Copy(r.reply);
    out->reply_len = out->reply ? r.reply.size() : 0;
    out->error = r.ok ? nullptr : Copy(r.error);
    out->elapsed = r.elapsedMs;
  } catch (const std::exception& e) {
    // Fields set before the throw keep their values; only ok and error are overwritten.
    out->ok = 0;
    out->error = Copy(e.what());
  }
}

extern "C" int OnVigilor(void* session, const char* host, long port, int mode, const char* account,
                         const char* text, size_t len, double* probability, char** error) {
  return Guarded(error, [&]() -> int {
    IScriptSession* s = Session(session);
    std::string spamRcpt, hamRcpt;
    const TVigilorTarget target = VigilorTarget(host, port, account, spamRcpt, hamRcpt);
    const std::string message = text ? std::string() : MessageText(s);
    const std::string_view body = text ? std::string_view(text, len) : std::string_view(message);
    // Mode 0 scans and reports the probability. Any other mode trains: mode 1 as spam, every other
    // value as legitimate mail.
    if (mode == 0) {
      *probability = VigilorScan(target, body, &ServiceStopping);
      // The log line reads, for example, "Probability: 87.5%".
      if (s) s->ScriptLog("Probability: " + NumberText(*probability) + "%", mpLow);
    } else {
      VigilorTrain(target, body, mode == 1, spamRcpt, hamRcpt, &ServiceStopping);
    }
    return CVPHP_SCAN_CODE;
  });
}

extern "C" void OnCheckDkim(void* session, int writeLog, cvphp_dkim_details* out) {
  IScriptSession* s = Session(session);
  try {
    IDkimVerifier* verifier = s ? s->DkimVerifier() : nullptr;
    if (!verifier) {
      // No verification ran for this message: nothing tells against it.
      out->verified = 1;
      out->code = -13;
      out->text = Copy(DkimResultText(-13));
      return;
    }
    const TDkimOutcome outcome = verifier->Outcome();
    const TDkimCheck check = CheckDkim(outcome);
    out->verified = check.verified;
    out->signatures = outcome.signatures;
    // The code is the first negative value among result and details. Otherwise it is the first
    // signature's value when there are signatures, and else -13, as in the no-verifier case.
    out->code = outcome.result < 0    ? outcome.result
                : outcome.details < 0 ? outcome.details
                : outcome.signatures  ? outcome.first
                                      : -13;
    out->domain = Copy(outcome.domain);
    out->text = Copy(DkimResultText(out->code));
    if (writeLog && !check.log.empty()) s->ScriptLog(check.log, check.error ? mpHigh : mpLow);
  } catch (const std::exception& e) {
    out->verified = 0;
    out->code = -21;
    if (writeLog && s) s->ScriptLog(std::string("!DKIM: ") + e.what(), mpHigh);
  }
}

extern "C" int OnSnfActive(void) {
  return TSniffer::Shared().Active() ? 1 : 0;
}

extern "C" int OnSnfScanFile(void* session, const char* path, long* code, char** error) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    *error = Copy(std::string("File doesn't exists: ") + path);
    return CVPHP_SCAN_FATAL;
  }
  return Guarded(error, [&]() -> int {
    IScriptSession* s = Session(session);
    // File scans are stored with gbudb false and get the session's log tick as their age.
    return StoreCode(s, false, TSniffer::Shared().ScanFile(path, AgeMs(s), &ServiceStopping), code);
  });
}

extern "C" int OnSnfScanStr(void* session, const char* text, size_t len, long* code, char** error) {
  return Guarded(error, [&]() -> int {
    IScriptSession* s = Session(session);
    TSniffer& snf = TSniffer::Shared();
    TMsg* msg = s ? s->ScriptMsg() : nullptr;
    // Outside library mode the script's text is ignored. The message's scan buffer is saved to a
    // file by SaveBuf and that file is scanned; without a message there is nothing to scan.
    if (!snf.LibraryMode()) {
      // The server reads files: the message's scan buffer goes to one.
      if (!msg) return CVPHP_SCAN_NULL;
      const std::string file = msg->SaveBuf("", 0);
      return StoreCode(s, false, snf.ScanFile(file, AgeMs(s), &ServiceStopping), code);
    }
    std::string buffer;
    if (text) {
      buffer.assign(text, len);
    } else {
      // The buffer starts with a Received trace line that puts the client address between the two
      // placeholder host names, ends in CR LF, and is followed by at most kSnfBufBytes of SNFBuf.
      buffer = std::string("Received: from ") + kSnfClientName + " [" +
               (s ? s->ClientAddress() : std::string()) + "] by " + kSnfScannerName + "\r\n";
      if (msg) buffer.append(msg->SNFBuf, 0, std::min(kSnfBufBytes, msg->SNFBuf.size()));
    }
    // The session's text id names the scan, or "script" when there is no session.
    const std::string name = s ? s->TextId() : std::string("script");
    return StoreCode(s, false, snf.ScanBuffer(buffer, name, AgeMs(s)), code);
  });
}

extern "C" int OnSnfTestIp(void* session, const char* ip, long* code, char** error) {
  IScriptSession* s = Session(session);
  const std::string client = s ? s->ClientAddress() : std::string();
  // A null or empty ip falls back to the session's client address.
  const std::string address = ip && *ip ? std::string(ip) : client;
  in_addr parsed{};
  // Only IPv4 dotted text passes. Anything else, IPv6 included, is a fatal result whose text
  // carries the session id and the client address.
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    *error = Copy("Invalid IP address " + address + " (SID:" + (s ? s->TextId() : "") +
                  ",IP:" + client + ")");
    return CVPHP_SCAN_FATAL;
  }
  return Guarded(error, [&]() -> int {
    const std::optional<int> result =
        TSniffer::Shared().TestIp(ntohl(parsed.s_addr), address, &ServiceStopping);
    // A missing result is reported as code 0, so this callback never returns CVPHP_SCAN_NULL. The
    // code is stored with gbudb true.
    return StoreCode(s, true, result ? result : std::optional<int>(0), code);
  });
}
