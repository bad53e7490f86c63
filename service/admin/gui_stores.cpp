/*
 * Implements the "/quarantine" and "/history" function groups. IntroduceSelf registers each member
 * function on the group's provider through SessionChecked or AddSessionFunction, so the server's
 * session check comes before the function body. Each function checks the ids it receives before
 * touching a store. It then answers either `error` with a message or `res` ok with its data.
 * Listings and logs come from the engine's quarantine and history writers. When a writer is
 * absent, the answer is still ok but carries an empty page, empty text or status -1.
 */
#include "service/admin/gui_stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/admin/account_names.h"
#include "service/admin/gui_answers.h"
#include "service/engine/engine.h"
#include "service/storage/history_store.h"
#include "service/storage/quarantine_store.h"
#include "service/storage/store_ids.h"
#include "service/storage/store_listing.h"

namespace {

constexpr const char* kNotSupported = "Not supported";
constexpr const char* kNotFound = "The file not found.";

// A request field as text, whatever its type on the wire.
std::string FieldText(const TRpcParams& p, const std::string& name) {
  // A missing field reads as "". Integers and booleans become decimal text, so the listing request
  // sees the same text whichever type the panel sent. Any other kind, such as an array, throws a
  // wrong-type fault, which the server turns into an XML-RPC fault.
  const TRpcValue* value = p.Value().Find(name);
  if (!value) return {};
  switch (value->Kind()) {
    case TRpcValue::TKind::Int:
    case TRpcValue::TKind::Bool:
      return std::to_string(value->AsInt());
    case TRpcValue::TKind::String:
      return value->AsText();
    default:
      throw ERpcFault(ERpcFault::kWrongType, "Parameter '" + name + "' has the wrong type");
  }
}

// Builds the page request from the call's fields through FieldText. `idName` names the field that
// is read into the request's id: "qid" for quarantine and "ssid" for history.
TListingRequest Listing(const TRpcParams& p, const std::string& idName) {
  return TListingRequest::From([&p](const std::string& name) { return FieldText(p, name); },
                               idName);
}

// Answers `clear` and `del` with the "Not supported" error and changes nothing. They are still
// wrapped in the session check, so a logged-off caller gets the log-off answer instead.
void NotSupported(TqelDataProvider& provider, TqelGuiSrv& srv) {
  for (const char* name : {"clear", "del"}) {
    provider.AddFunction(name, SessionChecked(srv, [](const TRpcParams&, TRpcValue& r) {
                           AnswerError(r, kNotSupported);
                         }));
  }
}

}  // namespace

// An empty path is refused before open. O_NOFOLLOW makes open fail when the last path component is
// a symbolic link. fstat runs on the already open descriptor, so directories, devices and FIFOs
// are refused without a gap between check and read.
std::optional<std::string> ReadStoreFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  // Reads in 64 KiB chunks until end of file. A read error discards everything read so far, so a
  // partial file is never returned.
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// --- "/quarantine" ------------------------------------------------------------

void TGuiQuarantine::IntroduceSelf() {
  const auto add = [this](const char* name,
                          void (TGuiQuarantine::*fn)(const TRpcParams&, TRpcValue&)
                              const) { AddSessionFunction(fProvider, fSrv, name, this, fn); };
  add("get_quarantine", &TGuiQuarantine::GetQuarantine);
  add("get_status", &TGuiQuarantine::GetStatus);
  add("unleash", &TGuiQuarantine::Unleash);
  NotSupported(fProvider, fSrv);
  add("download", &TGuiQuarantine::Download);
}

void TGuiQuarantine::GetQuarantine(const TRpcParams& p, TRpcValue& r) const {
  const TListingRequest request = Listing(p, "qid");
  // An empty id is let through; only a non-empty one must pass IsQuarantineId.
  if (!request.id.empty() && !IsQuarantineId(request.id)) {
    return AnswerError(r, InvalidId(request.id));
  }
  // The answer is ok even without a quarantine writer; the panel then gets an empty page instead
  // of an error.
  AnswerOk(r);
  const auto store = fEngine.QuarantineWriter;
  r.Set("data", store ? store->GetJS(request) : EmptyPageText());
}

void TGuiQuarantine::GetStatus(const TRpcParams& p, TRpcValue& r) const {
  const std::string sid = p.Str("id"), qid = p.Str("qid");
  if (!IsSessionId(sid)) return AnswerError(r, InvalidId(sid));
  if (!IsQuarantineId(qid)) return AnswerError(r, InvalidId(qid));
  const auto store = fEngine.QuarantineWriter;
  AnswerOk(r);
  // Without a quarantine writer the status is -1, still beside `res` ok.
  r.Set("status", store ? store->GetStatus(sid, qid) : -1);
}

void TGuiQuarantine::Unleash(const TRpcParams& p, TRpcValue& r) const {
  const std::string sid = p.Str("id"), qid = p.Str("qid");
  if (!IsSessionId(sid)) return AnswerError(r, InvalidId(sid));
  if (!IsQuarantineId(qid)) return AnswerError(r, InvalidId(qid));
  // Calling an empty std::function would throw std::bad_function_call, so an unset ReleaseStarter
  // is answered as an error first.
  if (!fSrv.ReleaseStarter) return AnswerError(r, "Release is not available in this build");
  // A non-empty text from the starter is its reason for refusing and goes to the panel as the
  // error message. "" means the release was accepted.
  const std::string problem = fSrv.ReleaseStarter(sid, qid);
  if (!problem.empty()) return AnswerError(r, problem);
  AnswerOk(r);
}

void TGuiQuarantine::Download(const TRpcParams& p, TRpcValue& r) const {
  const std::string qid = p.Str("qid");
  if (!IsQuarantineId(qid)) return AnswerError(r, InvalidId(qid));
  std::string quaraPath;
  {
    TCVConfig& config = *fEngine.Config;
    TReadGuard guard(config.Lock());
    quaraPath = config.QuaraPath;
  }
  // qid has already passed IsQuarantineId before it names a file. A missing, linked or non-regular
  // file all answer "The file not found.".
  const auto text = ReadStoreFile(QuarantineFilePath(quaraPath, qid));
  if (!text) return AnswerError(r, kNotFound);
  AnswerOk(r);
  r.Set("data", *text);
}

// --- "/history" ---------------------------------------------------------------

void TGuiHistory::IntroduceSelf() {
  fProvider.AddFunction(
      "get_history",
      SessionChecked(fSrv, [this](const TRpcParams& p, TRpcValue& r) { GetHistory(p, r); }));
  NotSupported(fProvider, fSrv);
  fProvider.AddFunction(
      "get_log", SessionChecked(fSrv, [this](const TRpcParams& p, TRpcValue& r) { GetLog(p, r); }));
}

void TGuiHistory::GetHistory(const TRpcParams& p, TRpcValue& r) const {
  const TListingRequest request = Listing(p, "ssid");
  // As for quarantine, an empty id lists without a check and a non-empty one must pass
  // IsSessionId.
  if (!request.id.empty() && !IsSessionId(request.id)) return AnswerError(r, InvalidId(request.id));
  AnswerOk(r);
  const auto store = fEngine.HistoryWriter;
  r.Set("data", store ? store->GetJS(request) : EmptyPageText());
}

void TGuiHistory::GetLog(const TRpcParams& p, TRpcValue& r) const {
  const std::string sid = p.Str("id");
  if (!IsSessionId(sid)) return AnswerError(r, InvalidId(sid));
  AnswerOk(r);
  const auto store = fEngine.HistoryWriter;
  // Without a history writer the log is empty text, still with `res` ok.
  r.Set("data", store ? store->GetLog(sid) : std::string());
}
