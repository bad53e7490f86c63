/*
 * Verifies DKIM signatures with libopendkim. StartDkimLibrary sets up one process-wide library
 * handle and installs KeyLookup as its key callback. MakeDkimVerifier then opens one verify handle
 * per message and wraps it in a TOpenDkimVerifier, which stores itself as the handle's user
 * context so that KeyLookup can send key queries to that verifier's DNS client. Callers pass
 * message data to Feed, then call End and Outcome. The first status other than OK sticks: later
 * input is ignored and Outcome reports from that status.
 */
#include "service/filters/opendkim_verifier.h"

#include <sys/types.h>

// The library's header is C99: its _Bool is C++'s bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "service/msg/dot_unstuff.h"

namespace {

// Serialises StartDkimLibrary and StopDkimLibrary. MakeDkimVerifier checks the atomic `started`
// instead of taking this lock.
std::mutex libraryLock;
DKIM_LIB* library = nullptr;  // set once at start, read by sessions afterwards
std::atomic<bool> started{false};

class TOpenDkimVerifier;

// The result code of one signature.
int SignatureCode(DKIM_SIGINFO* sig) {
  const unsigned int flags = dkim_sig_getflags(sig);
  const int bh = dkim_sig_getbh(sig);
  if ((flags & DKIM_SIGFLAG_PASSED) != 0 && bh == DKIM_SIGBH_MATCH) return 0;
  switch (dkim_sig_geterror(sig)) {
    case DKIM_SIGERROR_OK:
      if (bh == DKIM_SIGBH_MISMATCH) return -15;
      return (flags & DKIM_SIGFLAG_PROCESSED) != 0 ? -3 : -14;
    case DKIM_SIGERROR_BADSIG:
      return bh == DKIM_SIGBH_MISMATCH ? -15 : -3;
    case DKIM_SIGERROR_EXPIRED:
    case DKIM_SIGERROR_FUTURE:
    case DKIM_SIGERROR_TIMESTAMPS:
      return -5;
    case DKIM_SIGERROR_VERSION:
    case DKIM_SIGERROR_KEYVERSION:
      return -17;
    case DKIM_SIGERROR_NOKEY:
      return -11;
    case DKIM_SIGERROR_KEYFAIL:
      return -10;
    case DKIM_SIGERROR_KEYREVOKED:
      return -8;
    case DKIM_SIGERROR_DNSSYNTAX:
    case DKIM_SIGERROR_MULTIREPLY:
    case DKIM_SIGERROR_KEYDECODE:
    case DKIM_SIGERROR_KEYTYPEMISSING:
    case DKIM_SIGERROR_KEYTYPEUNKNOWN:
    case DKIM_SIGERROR_NOTEMAILKEY:
    case DKIM_SIGERROR_KEYTOOSMALL:
      return -12;
    case DKIM_SIGERROR_KEYUNKNOWNHASH:
    case DKIM_SIGERROR_KEYHASHMISMATCH:
      return -16;
    case DKIM_SIGERROR_SUBDOMAIN:
    case DKIM_SIGERROR_DOMAIN:
      return -7;
    case DKIM_SIGERROR_INVALID_H:
      return -18;
    default:
      return -2;
  }
}

class TOpenDkimVerifier final : public IDkimVerifier {
 public:
  // Stores `this` as the handle's user context so that KeyLookup finds this object. The object
  // must keep its address, which is why copying is deleted.
  TOpenDkimVerifier(DKIM* dkim, const TDnsClient& dns) : fDkim(dkim), fDns(dns) {
    dkim_set_user_context(fDkim, this);
  }
  // The verifier owns the handle and frees it exactly once.
  ~TOpenDkimVerifier() override { dkim_free(fDkim); }
  TOpenDkimVerifier(const TOpenDkimVerifier&) = delete;
  TOpenDkimVerifier& operator=(const TOpenDkimVerifier&) = delete;

  void Feed(std::string_view chunk) override {
    // Once End has run or a call has failed, further input is dropped, so a failed handle is never
    // fed again.
    if (fEnded || fStatus != DKIM_STAT_OK) return;
    try {
      fBuf.clear();
      fUnstuff.Feed(chunk, fBuf);
      // When unstuffing this chunk produced no bytes, the library is not called.
      if (fBuf.empty()) return;
      fStatus = dkim_chunk(fDkim, reinterpret_cast<u_char*>(fBuf.data()), fBuf.size());
    } catch (...) {
      // Any exception, such as a failed allocation, is recorded as NORESOURCE. This stops further
      // feeding, and Outcome turns it into result -20.
      fStatus = DKIM_STAT_NORESOURCE;
    }
  }

  // Safe to call more than once; only the first call finishes the message.
  void End() override {
    if (fEnded) return;
    fEnded = true;
    // The null, zero-length chunk tells the library that the input is complete.
    if (fStatus == DKIM_STAT_OK) fStatus = dkim_chunk(fDkim, nullptr, 0);
    // A header without signatures ends the verification there (NOSIG).
    if (fStatus == DKIM_STAT_OK) {
      bool testKey = false;
      // The test-key flag from dkim_eom is not used.
      fStatus = dkim_eom(fDkim, &testKey);
    }
  }

  TDkimOutcome Outcome() override {
    // Finishes the message if the caller has not, so Outcome alone is enough.
    End();
    TDkimOutcome outcome;
    switch (fStatus) {
      // No signature leaves the outcome at its default values.
      case DKIM_STAT_NOSIG:
        return outcome;
      case DKIM_STAT_NORESOURCE:
        outcome.result = -20;
        return outcome;
      case DKIM_STAT_INTERNAL:
      case DKIM_STAT_INVALID:
      case DKIM_STAT_NOTIMPLEMENT:
        outcome.result = -21;
        return outcome;
      // Every other status, including SYNTAX and signature failures, falls through so the
      // signature list can be read.
      default:
        break;
    }
    DKIM_SIGINFO** sigs = nullptr;
    int count = 0;
    const DKIM_STAT listed = dkim_getsiglist(fDkim, &sigs, &count);
    if (listed == DKIM_STAT_INVALID) {
      // Here `details` is set, not `result`.
      outcome.details = -21;
      return outcome;
    }
    if (listed != DKIM_STAT_OK || count <= 0 || !sigs) {
      // The header held DKIM-Signature fields none of which could be read.
      if (fStatus == DKIM_STAT_SYNTAX) {
        outcome.signatures = 1;
        outcome.first = -2;
      }
      return outcome;
    }
    // Only the first signature decides `first` and `domain`. For example, with two signatures
    // `signatures` is 2 and both fields come from sigs[0].
    outcome.signatures = count;
    outcome.first = SignatureCode(sigs[0]);
    if (const u_char* domain = dkim_sig_getdomain(sigs[0])) {
      outcome.domain = reinterpret_cast<const char*>(domain);
    }
    return outcome;
  }

  // The TXT record of selector._domainkey.domain through the gateway's DNS.
  DKIM_CBSTAT LookupKey(DKIM_SIGINFO* sig, u_char* buf, size_t len) const {
    const u_char* selector = dkim_sig_getselector(sig);
    const u_char* domain = dkim_sig_getdomain(sig);
    if (!selector || !domain || len == 0) return DKIM_CBSTAT_ERROR;
    const std::string name = std::string(reinterpret_cast<const char*>(selector)) + "." +
                             DKIM_DNSKEYNAME + "." + reinterpret_cast<const char*>(domain);
    if (name.size() > 253) return DKIM_CBSTAT_NOTFOUND;
    const TDnsResult result = fDns.Query(name, TDnsType::TXT);
    if (result.rcode < 0 || result.rcode == 2) return DKIM_CBSTAT_TRYAGAIN;
    if (result.rcode != 0 || result.answers.empty()) return DKIM_CBSTAT_NOTFOUND;
    const std::string& key = result.answers.front();
    // `buf` must hold the key plus a terminating zero. With len 10, a key of up to 9 bytes fits;
    // 10 or more is an error.
    if (key.size() >= len) return DKIM_CBSTAT_ERROR;
    std::memcpy(buf, key.data(), key.size());
    buf[key.size()] = 0;
    return DKIM_CBSTAT_CONTINUE;
  }

 private:
  DKIM* fDkim;
  TDnsClient fDns;
  TDotUnstuffer fUnstuff;
  std::string fBuf;
  // Holds the first status that was not OK.
  DKIM_STAT fStatus = DKIM_STAT_OK;
  bool fEnded = false;
};

// The C callback the library calls for keys. It routes the call to the verifier stored in the
// handle's user context. Exceptions are caught so that none crosses into the C library.
extern "C" DKIM_CBSTAT KeyLookup(DKIM* dkim, DKIM_SIGINFO* sig, u_char* buf, size_t len) {
  auto* verifier = static_cast<const TOpenDkimVerifier*>(dkim_get_user_context(dkim));
  if (!verifier) return DKIM_CBSTAT_ERROR;
  try {
    return verifier->LookupKey(sig, buf, len);
  } catch (...) {
    return DKIM_CBSTAT_ERROR;
  }
}

}  // namespace

// Does nothing if the library has already started. The callback is installed before `started` is
// set, so every verifier that can be created already sees KeyLookup.
bool StartDkimLibrary() {
  std::lock_guard<std::mutex> guard(libraryLock);
  if (library) return true;
  library = dkim_init(nullptr, nullptr);
  if (!library) return false;
  dkim_set_key_lookup(library, KeyLookup);
  started = true;
  return true;
}

void StopDkimLibrary() {
  std::lock_guard<std::mutex> guard(libraryLock);
  // `started` is cleared before the handle is closed, so MakeDkimVerifier returns null from then
  // on.
  started = false;
  if (library) dkim_close(library);
  library = nullptr;
}

// Returns null before StartDkimLibrary succeeds or when the library cannot open a verify handle.
std::unique_ptr<IDkimVerifier> MakeDkimVerifier(const TDnsClient& dns) {
  if (!started) return nullptr;
  DKIM_STAT status = DKIM_STAT_OK;
  DKIM* dkim = dkim_verify(library, reinterpret_cast<const u_char*>("cv"), nullptr, &status);
  if (!dkim) return nullptr;
  try {
    return std::make_unique<TOpenDkimVerifier>(dkim, dns);
  } catch (...) {
    // If the wrapper cannot be built, the handle is freed here so it does not leak.
    dkim_free(dkim);
    return nullptr;
  }
}
