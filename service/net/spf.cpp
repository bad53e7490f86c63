/*
 * Evaluates SPF for one SMTP client: it parses records, expands macros and walks check_host
 * through include and redirect, asking all DNS questions through an ISpfResolver. CheckSpf builds
 * a TSpfCheck, which turns the request into a base macro context; Run then calls CheckHost on the
 * sender's domain. CheckHost fetches the TXT records, keeps the single v=spf1 one, parses it with
 * ParseSpfRecord and tries its terms in order through Mechanism. One deadline, the DNS-term and
 * void-look-up counters, the first error reason and the matched term's text are shared by the
 * whole recursion and end up in the TSpfOutcome.
 */
#include "service/net/spf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "common/text_util.h"

namespace {

using TClock = std::chrono::steady_clock;

// Mechanisms and redirects that query DNS, counted over the whole evaluation including nested
// includes; CountDnsTerm increments first, so the 11th such term is a permerror.
constexpr int kMaxDnsTerms = 10;
// Look-ups that come back NXDOMAIN or with no answers; the third one makes the evaluation a
// permerror.
constexpr int kMaxVoidLookups = 2;
// An mx term whose domain has more than this many MX records is a permerror rather than being cut
// short.
constexpr size_t kMaxMxNames = 10;
// PTR names past this count are ignored, not treated as an error.
constexpr size_t kMaxPtrNames = 10;
constexpr size_t kMaxDomainLength = 253;

// ASCII-only character classes that do not depend on the locale, so bytes above 0x7f simply never
// match.
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlnum(char c) {
  return IsAlpha(c) || IsDigit(c);
}

std::string Lower(std::string_view text) {
  return AsciiLower(text);
}

// Only `text` is lowered, so `prefix` must already be in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// Empty pieces are kept: "a..b" gives {"a", "", "b"} and "" gives {""}. The pieces are views into
// `text`, which must outlive them.
std::vector<std::string_view> SplitOn(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// toplabel = ( *alphanum ALPHA *alphanum ) / ( 1*alphanum "-" *( alphanum / "-" ) alphanum )
bool IsTopLabel(std::string_view label) {
  if (label.empty()) return false;
  // All letters and digits: at least one letter is needed, so "com" passes and "123" does not.
  if (std::all_of(label.begin(), label.end(), IsAlnum)) {
    return std::any_of(label.begin(), label.end(), IsAlpha);
  }
  // Otherwise the label contains a hyphen or some other byte: it must begin and end with a letter
  // or digit and hold nothing but those and hyphens, so "x-1" passes while "-x" and "a_b" fail.
  if (!IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

// A name check_host may start with, or a target may be looked up under:
// more than one label, none empty or longer than 63, the last a top label.
bool IsValidDomain(std::string_view name) {
  // The optional root dot is dropped before measuring, so "example.com." counts as 11 characters.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxDomainLength) return false;
  const auto labels = SplitOn(name, '.');
  // Single-label names such as "localhost" are rejected.
  if (labels.size() < 2) return false;
  for (const auto& label : labels) {
    if (label.empty() || label.size() > 63) return false;
  }
  return IsTopLabel(labels.back());
}

// Leftmost labels go until the name fits 253 characters.
std::string Shorten(std::string name) {
  // A name of 260 characters loses whole labels from the left until it fits. If it is still too
  // long once no dot is left, "" comes back, and IsValidDomain then rejects it.
  while (name.size() > kMaxDomainLength) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return {};
    name.erase(0, dot + 1);
  }
  return name;
}

// inet_pton returns 1 only on success; the result is 4 or 16 bytes in network order.
std::optional<std::vector<uint8_t>> ParseAddress(const std::string& text, bool v6) {
  std::vector<uint8_t> bytes(v6 ? 16 : 4);
  if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// Compares the top `bits` bits one byte at a time. With bits 20, bytes 0 and 1 are compared whole,
// byte 2 under mask 0xf0, and the loop then stops. Bits 0 matches anything, and a v4 address never
// matches a v6 one.
bool SameNetwork(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int bits) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "/" ("0" / %x31-39 0*2DIGIT), at most `max`.
bool ParseCidr(std::string_view text, int max, int& out) {
  // One to three digits only, which keeps std::stoi in range.
  if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), IsDigit)) {
    return false;
  }
  // A leading zero is allowed only for "0" itself, so "024" is rejected.
  if (text.size() > 1 && text.front() == '0') return false;
  out = std::stoi(std::string(text));
  return out <= max;
}

// Takes a trailing "/" followed by digits off `arg`, when there is one.
std::optional<std::string_view> CidrSuffix(std::string_view& arg, std::string_view marker) {
  // Counts the digits at the end of `arg`; the marker must sit right before them.
  size_t digits = 0;
  while (digits < arg.size() && IsDigit(arg[arg.size() - 1 - digits])) ++digits;
  // At least one digit, and room in front of them for the marker.
  if (digits == 0 || arg.size() < digits + marker.size()) return std::nullopt;
  const size_t at = arg.size() - digits - marker.size();
  if (arg.substr(at, marker.size()) != marker) return std::nullopt;
  // "a//64" is not a "/" suffix with an empty domain before it.
  if (marker == "/" && at > 0 && arg[at - 1] == '/') return std::nullopt;
  const std::string_view number = arg.substr(at + marker.size());
  // `arg` is cut back in place, so the caller goes on with the part before the suffix.
  arg = arg.substr(0, at);
  return number;
}

// Splits "domain/24//64" style tails off a term argument. A "/" inside the
// domain ("a:foo:bar/baz.example.com") stays part of it.
bool SplitDualCidr(std::string_view& arg, TSpfTerm& term, bool allowV6) {
  // The "//" (IPv6) length comes off first because it is the outermost. For "example.com/24//64",
  // "//" takes 64 and leaves "example.com/24", then "/" takes 24. A length that is absent leaves
  // the term's field as it was; one that is present but malformed fails the term.
  if (const auto v6 = CidrSuffix(arg, "//")) {
    if (!allowV6 || !ParseCidr(*v6, 128, term.cidr6)) return false;
  }
  if (const auto v4 = CidrSuffix(arg, "/")) {
    if (!ParseCidr(*v4, 32, term.cidr4)) return false;
  }
  return true;
}

// `c | 0x20` folds upper-case letters to lower case. c, r and t are allowed only in explanation
// strings.
bool IsMacroLetter(char c, bool explanation) {
  static constexpr std::string_view kLetters = "slodiphv";
  static constexpr std::string_view kExpLetters = "crt";
  const char lower = static_cast<char>(c | 0x20);
  return kLetters.find(lower) != std::string_view::npos ||
         (explanation && kExpLetters.find(lower) != std::string_view::npos);
}

// Syntax of a macro-string without expanding it: literals %x21-24 / %x26-7E.
bool ValidMacroString(std::string_view text, bool explanation) {
  // Checks syntax by running the expander with an empty context and throwing the result away; the
  // expander fails only on syntax, never because of the values.
  TSpfMacroContext none;
  return ExpandSpfMacros(text, none, explanation).has_value();
}

// A target domain: macro text that ends in a macro or in "." and a top
// label (with an optional final ".").
bool ValidTargetDomain(std::string_view target) {
  // "%{d}" is accepted through the brace check below. "_spf.example.com" is accepted because its
  // last label "com" is a top label. "example" is rejected because it has no dot.
  if (target.empty() || !ValidMacroString(target, false)) return false;
  if (target.back() == '}') {
    // Ends in a macro-expand unless the brace belongs to a literal; the
    // expander accepted the string, so a closing brace ends a macro.
    return target.find("%{") != std::string_view::npos;
  }
  std::string_view rest = target;
  if (rest.back() == '.') rest.remove_suffix(1);
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  return IsTopLabel(rest.substr(dot + 1));
}

// A letter first, then letters, digits, '-', '_' or '.'.
bool ValidModifierName(std::string_view name) {
  if (name.empty() || !IsAlpha(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Keeps letters, digits and "-._~"; every other byte becomes '%' and two upper-case hex digits, so
// '@' becomes "%40" and a space "%20".
std::string UrlEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string MacroValue(char letter, const TSpfMacroContext& c) {
  // The letter is case-folded here; letters that IsMacroLetter rejects never reach this switch,
  // because ExpandSpfMacros checks them first.
  switch (letter | 0x20) {
    case 's':
      return c.sender;
    case 'l':
      return c.local;
    case 'o':
      return c.senderDomain;
    case 'd':
      return c.domain;
    case 'i':
      return c.ip;
    case 'p':
      return c.validatedName;
    case 'h':
      return c.helo;
    case 'v':
      return c.ipv6 ? "ip6" : "in-addr";
    case 'c':
      // 'c' falls back to `ip` when no readable form was set.
      return c.readableIp.empty() ? c.ip : c.readableIp;
    case 'r':
      return c.receiver;
    case 't':
      // 't' is the timestamp in decimal.
      return std::to_string(c.timestamp);
    default:
      return {};
  }
}

}  // namespace

const char* SpfResultName(TSpfResult result) {
  switch (result) {
    case TSpfResult::None:
      return "none";
    case TSpfResult::Pass:
      return "pass";
    case TSpfResult::Fail:
      return "fail";
    case TSpfResult::SoftFail:
      return "softfail";
    case TSpfResult::Neutral:
      return "neutral";
    case TSpfResult::PermError:
      return "permerror";
    case TSpfResult::TempError:
      return "temperror";
  }
  // Reached only for a value outside the enumerators.
  return "none";
}

// Returns nullopt on any syntax error; otherwise the expanded text. Literals are printable ASCII
// without space, and a space is allowed only when `explanation` is set.
std::optional<std::string> ExpandSpfMacros(std::string_view text, const TSpfMacroContext& context,
                                           bool explanation) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c != '%') {
      const bool literal = (byte >= 0x21 && byte <= 0x7e) || (explanation && c == ' ');
      if (!literal) return std::nullopt;
      out += c;
      continue;
    }
    // A lone '%' at the end is an error.
    if (++i >= text.size()) return std::nullopt;
    const char next = text[i];
    if (next == '%') {
      out += '%';
    } else if (next == '_') {
      out += ' ';
    } else if (next == '-') {
      out += "%20";
    } else if (next == '{') {
      // The macro body runs to the first '}'; `i` then skips past it.
      const size_t close = text.find('}', i);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view body = text.substr(i + 1, close - i - 1);
      i = close;
      if (body.empty() || !IsMacroLetter(body.front(), explanation)) return std::nullopt;
      const char letter = body.front();
      size_t pos = 1;
      size_t digitsEnd = pos;
      while (digitsEnd < body.size() && IsDigit(body[digitsEnd])) ++digitsEnd;
      long keep = -1;
      if (digitsEnd > pos) {
        // The count of parts to keep has at most three digits, and 0 is rejected.
        if (digitsEnd - pos > 3) return std::nullopt;
        keep = std::stol(std::string(body.substr(pos, digitsEnd - pos)));
        if (keep == 0) return std::nullopt;
      }
      pos = digitsEnd;
      bool reverse = false;
      // An 'r' or 'R' after the digits reverses the parts.
      if (pos < body.size() && (body[pos] | 0x20) == 'r') {
        reverse = true;
        ++pos;
      }
      std::string delimiters;
      // Everything after that must be delimiters; any other character is a syntax error.
      for (; pos < body.size(); ++pos) {
        if (std::string_view(".-+,/_=").find(body[pos]) == std::string_view::npos) {
          return std::nullopt;
        }
        delimiters += body[pos];
      }
      if (delimiters.empty()) delimiters = ".";
      const std::string value = MacroValue(letter, context);
      std::vector<std::string> parts;
      std::string current;
      // Splits on every delimiter and keeps empty pieces. The parts are always joined with '.', so
      // "%{l-}" with local part "a-b" gives "a.b".
      for (const char v : value) {
        if (delimiters.find(v) != std::string::npos) {
          parts.push_back(std::move(current));
          current.clear();
        } else {
          current += v;
        }
      }
      parts.push_back(std::move(current));
      if (reverse) std::reverse(parts.begin(), parts.end());
      if (keep > 0 && static_cast<size_t>(keep) < parts.size()) {
        parts.erase(parts.begin(), parts.end() - keep);
      }
      std::string joined;
      for (size_t p = 0; p < parts.size(); ++p) {
        if (p > 0) joined += '.';
        joined += parts[p];
      }
      // An upper-case macro letter URL-escapes the value.
      out += IsAlpha(letter) && letter >= 'A' && letter <= 'Z' ? UrlEscape(joined) : joined;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool ParseSpfRecord(std::string_view record, TSpfRecord& out, std::string& error) {
  // `out` is cleared first, so a failed parse never leaves terms from an earlier record.
  out = {};
  // The version tag is matched case-insensitively and must be followed by a space or nothing.
  if (!StartsWithNoCase(record, "v=spf1") || (record.size() > 6 && record[6] != ' ')) {
    error = "not an SPF record";
    return false;
  }
  // Runs of spaces yield empty pieces, which are skipped, and so is the first piece (the version
  // tag is followed by a space).
  for (const std::string_view raw : SplitOn(record.substr(6), ' ')) {
    if (raw.empty()) continue;
    TSpfTerm term;
    term.text = std::string(raw);
    std::string_view body = raw;
    // A modifier: name "=" macro-string, the name before any ":" or "/".
    const size_t eq = body.find('=');
    const size_t colon = body.find_first_of(":/");
    // A term is a modifier only when its '=' comes before any ':' or '/', so "include:foo=bar" is
    // read as a mechanism.
    if (eq != std::string_view::npos && (colon == std::string_view::npos || eq < colon)) {
      const std::string name = Lower(body.substr(0, eq));
      const std::string_view value = body.substr(eq + 1);
      if (!ValidModifierName(name)) {
        error = "invalid modifier \"" + term.text + "\"";
        return false;
      }
      // redirect and exp are kept, at most once each. Any other modifier is only checked for
      // syntax and then dropped.
      if (name == "redirect" || name == "exp") {
        std::optional<TSpfTerm>& slot = name == "redirect" ? out.redirect : out.exp;
        if (slot) {
          error = "repeated " + name + " modifier";
          return false;
        }
        if (!ValidTargetDomain(value)) {
          error = "invalid domain in \"" + term.text + "\"";
          return false;
        }
        term.kind = name == "redirect" ? TSpfTerm::Redirect : TSpfTerm::Exp;
        term.targetDomain = std::string(value);
        slot = std::move(term);
      } else if (!ValidMacroString(value, false)) {
        error = "invalid modifier \"" + term.text + "\"";
        return false;
      }
      continue;
    }
    // With no qualifier character the term keeps its default qualifier, and FromQualifier treats
    // anything other than '-', '~' or '?' as pass.
    if (body.front() == '+' || body.front() == '-' || body.front() == '~' || body.front() == '?') {
      term.qualifier = body.front();
      body.remove_prefix(1);
    }
    // The name ends at the first ':' or '/'. Without a colon `arg` keeps the leading '/', which is
    // how "a/24" is told from "a:host".
    const size_t nameEnd = body.find_first_of(":/");
    const std::string name = Lower(body.substr(0, nameEnd));
    std::string_view arg =
        nameEnd == std::string_view::npos ? std::string_view() : body.substr(nameEnd);
    const bool hasColon = !arg.empty() && arg.front() == ':';
    if (hasColon) arg.remove_prefix(1);
    bool ok = true;
    if (name == "all") {
      term.kind = TSpfTerm::All;
      // "all" takes no argument at all, so "all:x" and "all/24" are invalid.
      ok = nameEnd == std::string_view::npos;
    } else if (name == "include" || name == "exists") {
      term.kind = name == "include" ? TSpfTerm::Include : TSpfTerm::Exists;
      ok = hasColon && ValidTargetDomain(arg);
      term.targetDomain = std::string(arg);
    } else if (name == "a" || name == "mx") {
      term.kind = name == "a" ? TSpfTerm::A : TSpfTerm::Mx;
      // "a:example.com/24" yields domain "example.com" with cidr4 24. "a/24" leaves an empty
      // `arg`, meaning the current domain. "mx:" fails because an empty target is not valid.
      if (!hasColon && !arg.empty() && arg.front() != '/') ok = false;
      ok = ok && SplitDualCidr(arg, term, true);
      // Without a domain the rest must be the lengths alone ("a/24", "a//64").
      if (ok && !hasColon && !arg.empty()) ok = false;
      if (ok && hasColon) ok = ValidTargetDomain(arg);
      term.targetDomain = std::string(arg);
    } else if (name == "ptr") {
      term.kind = TSpfTerm::Ptr;
      // A bare "ptr" is valid; "ptr:" needs a valid target.
      if (nameEnd != std::string_view::npos) ok = hasColon && ValidTargetDomain(arg);
      term.targetDomain = std::string(arg);
    } else if (name == "ip4" || name == "ip6") {
      const bool v6 = name == "ip6";
      term.kind = v6 ? TSpfTerm::Ip6 : TSpfTerm::Ip4;
      ok = hasColon;
      if (ok) {
        // The first '/' separates the prefix length: "ip6:2001:db8::/32" gives the address
        // "2001:db8::" and cidr6 32.
        const size_t slash = arg.find('/');
        if (slash != std::string_view::npos) {
          ok = ParseCidr(arg.substr(slash + 1), v6 ? 128 : 32, v6 ? term.cidr6 : term.cidr4);
          arg = arg.substr(0, slash);
        }
        const auto address = ParseAddress(std::string(arg), v6);
        ok = ok && address.has_value();
        if (address) term.address = *address;
      }
    } else {
      // Unknown mechanism names make the whole record invalid.
      ok = false;
    }
    if (!ok) {
      error = "invalid term \"" + term.text + "\"";
      return false;
    }
    out.terms.push_back(std::move(term));
  }
  return true;
}

namespace {

// One evaluation of check_host with everything it shares with the checks
// it recurses into: the limits, the budget and the client.
class TSpfCheck {
 public:
  // The deadline is at least 1 ms away, even for a zero or negative time-out.
  TSpfCheck(ISpfResolver& resolver, const TSpfRequest& request)
      : fResolver(resolver),
        fDeadline(TClock::now() + std::chrono::milliseconds(std::max(1, request.timeoutMs))) {
    fBase.helo = request.helo;
    fBase.receiver = request.receiver.empty() ? "unknown" : request.receiver;
    // Wall-clock seconds, for the 't' macro.
    fBase.timestamp = static_cast<long long>(std::time(nullptr));
    // An IPv4-mapped IPv6 client is the IPv4 address it carries.
    std::string ip = request.ip;
    if (StartsWithNoCase(ip, "::ffff:") && ParseAddress(ip.substr(7), false)) ip = ip.substr(7);
    if (auto v4 = ParseAddress(ip, false)) {
      fClient = *v4;
      fBase.ip = ip;
    } else if (auto v6 = ParseAddress(ip, true)) {
      fClient = *v6;
      fBase.ipv6 = true;
      // The 'i' macro form of an IPv6 client is its 32 nibbles in hex, joined by dots (for
      // 2001:db8::1, "2.0.0.1.0.d.b.8..."), while fReadableIp gets the colon form from inet_ntop.
      static constexpr char kHex[] = "0123456789abcdef";
      for (size_t i = 0; i < 16; ++i) {
        if (i > 0) fBase.ip += '.';
        fBase.ip += kHex[(*v6)[i] >> 4];
        fBase.ip += '.';
        fBase.ip += kHex[(*v6)[i] & 0x0f];
      }
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, v6->data(), text, sizeof text);
      fReadableIp = text;
    }
    // For IPv4 the readable form is the dotted address. An unparsable address leaves fClient
    // empty, and Run turns that into a permerror.
    if (fReadableIp.empty()) fReadableIp = fBase.ip;
    fBase.readableIp = fReadableIp;
    std::string sender = request.sender;
    // A null sender is checked as postmaster at the HELO name.
    if (sender.empty()) sender = "postmaster@" + request.helo;
    const size_t at = sender.rfind('@');
    if (at == std::string::npos) {
      fBase.local = "postmaster";
      fBase.senderDomain = sender;
    } else {
      // "@example.com" gets the local part "postmaster"; a sender without '@' is taken whole as
      // the domain.
      fBase.local = at == 0 ? "postmaster" : sender.substr(0, at);
      fBase.senderDomain = sender.substr(at + 1);
    }
    fBase.sender = fBase.local + "@" + fBase.senderDomain;
  }

  TSpfOutcome Run() {
    TSpfOutcome outcome;
    if (fClient.empty()) {
      outcome.result = TSpfResult::PermError;
      outcome.error = "the client address is not an IP address";
      return outcome;
    }
    // Depth 0 and top level. The lookups reported are the DNS terms counted, which is 11 when the
    // limit was exceeded.
    outcome.result = CheckHost(fBase.senderDomain, 0, true);
    outcome.mechanism = fMechanism;
    outcome.explanation = fExplanation;
    outcome.lookups = fDnsTerms;
    outcome.error = fError;
    return outcome;
  }

 private:
  struct TLookup {
    TDnsResult dns;
    bool timedOut = false;
  };

  // Each query gets the time left until the shared deadline. Once that is spent, rcode -1 is
  // returned without asking, which is the same code a resolver time-out reports.
  TLookup Ask(const std::string& name, TDnsType type) {
    TLookup lookup;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(fDeadline - TClock::now());
    if (left.count() <= 0) {
      lookup.timedOut = true;
      lookup.dns.rcode = -1;
      return lookup;
    }
    lookup.dns = fResolver.Query(name, type, static_cast<int>(left.count()));
    lookup.timedOut = lookup.dns.rcode == -1;
    return lookup;
  }

  // Anything but NOERROR (0) and NXDOMAIN (3) counts as a DNS failure, including the -1 of a
  // time-out.
  static bool Failed(const TDnsResult& r) { return r.rcode != 0 && r.rcode != 3; }

  // Counts a look-up that found nothing; false once there were too many.
  bool CountVoid(const TDnsResult& r) {
    // NXDOMAIN or an empty NOERROR answer counts as void.
    if (r.rcode == 3 || (r.rcode == 0 && r.answers.empty())) ++fVoid;
    return fVoid <= kMaxVoidLookups;
  }

  bool CountDnsTerm() { return ++fDnsTerms <= kMaxDnsTerms; }

  // Only the first reason is kept; an inner failure that is passed up through outer terms keeps
  // its own text.
  TSpfResult PermError(std::string why) {
    if (fError.empty()) fError = std::move(why);
    return TSpfResult::PermError;
  }
  TSpfResult TempError(std::string why) {
    if (fError.empty()) fError = std::move(why);
    return TSpfResult::TempError;
  }

  // The domain a term names, expanded, or the current domain.
  std::optional<std::string> Target(const TSpfTerm& term, const TSpfMacroContext& context) {
    // A term without a target checks the domain being evaluated.
    if (term.targetDomain.empty()) return context.domain;
    TSpfMacroContext c = context;
    // The validated name is looked up only when the target uses %{p}, since it costs PTR and
    // address queries.
    if (term.targetDomain.find("%{p") != std::string::npos ||
        term.targetDomain.find("%{P") != std::string::npos) {
      c.validatedName = ValidatedName(context.domain, true);
    }
    const auto expanded = ExpandSpfMacros(term.targetDomain, c, false);
    if (!expanded) return std::nullopt;
    // The expansion is shortened to 253 characters from the left.
    return Shorten(*expanded);
  }

  TDnsType AddressType() const { return fClient.size() == 16 ? TDnsType::AAAA : TDnsType::A; }

  // Answers that do not parse in the client's address family are skipped.
  bool Holds(const std::vector<std::string>& addresses, int cidr4, int cidr6) const {
    for (const std::string& a : addresses) {
      const auto bytes = ParseAddress(a, fClient.size() == 16);
      if (bytes && SameNetwork(*bytes, fClient, fClient.size() == 16 ? cidr6 : cidr4)) return true;
    }
    return false;
  }

  // The client's PTR names whose addresses hold the client; with `any`, the
  // first such name that ends in `domain` (or the first at all for %{p}).
  std::string ValidatedName(const std::string& domain, bool forMacro) {
    const std::string reverse = ReverseName(fReadableIp);
    // For the macro, failure reads "unknown"; for the ptr mechanism, "" means no match.
    if (reverse.empty()) return forMacro ? "unknown" : "";
    const TLookup ptr = Ask(reverse, TDnsType::PTR);
    if (Failed(ptr.dns)) return forMacro ? "unknown" : "";
    std::string any;
    size_t checked = 0;
    for (const std::string& name : ptr.dns.answers) {
      // Only the first 10 PTR names are checked.
      if (++checked > kMaxPtrNames) break;
      const TLookup addresses = Ask(name, AddressType());
      // A name counts only when one of its own addresses is exactly the client (/32 or /128).
      if (Failed(addresses.dns) || !Holds(addresses.dns.answers, 32, 128)) continue;
      const std::string lname = Lower(name);
      const std::string ldomain = Lower(domain);
      // Case-insensitive match with `domain` or one of its subdomains: for "example.com",
      // "mail.example.com" matches and "badexample.com" does not.
      if (lname == ldomain || (lname.size() > ldomain.size() && lname.ends_with("." + ldomain))) {
        return name;
      }
      // The first validated name is remembered as the %{p} fallback.
      if (any.empty()) any = name;
    }
    if (forMacro) return any.empty() ? "unknown" : any;
    return {};
  }

  enum class TMatch { No, Yes, Error };

  TMatch Mechanism(const TSpfTerm& term, const TSpfMacroContext& context, int depth,
                   TSpfResult& error) {
    // all, ip4 and ip6 need no DNS and are not counted against the limit.
    if (term.kind == TSpfTerm::All) return TMatch::Yes;
    if (term.kind == TSpfTerm::Ip4 || term.kind == TSpfTerm::Ip6) {
      return SameNetwork(term.address, fClient,
                         term.kind == TSpfTerm::Ip4 ? term.cidr4 : term.cidr6)
                 ? TMatch::Yes
                 : TMatch::No;
    }
    // Every other term counts once before its target is even expanded.
    if (!CountDnsTerm()) {
      error = PermError("more than 10 DNS look-ups");
      return TMatch::Error;
    }
    const auto target = Target(term, context);
    if (!target) {
      error = PermError("invalid macro in \"" + term.text + "\"");
      return TMatch::Error;
    }
    switch (term.kind) {
      case TSpfTerm::Include: {
        if (!IsValidDomain(*target)) {
          error = PermError("include of an invalid domain");
          return TMatch::Error;
        }
        // The inner evaluation overwrites fMechanism; restoring it keeps that from leaking out
        // when the include does not match.
        const std::string savedMechanism = fMechanism;
        const TSpfResult inner = CheckHost(*target, depth + 1, false);
        fMechanism = savedMechanism;
        // Inner pass is a match, and fail, softfail or neutral is no match. Temperror passes up;
        // none or permerror becomes a permerror, and the inner reason is the one kept.
        switch (inner) {
          case TSpfResult::Pass:
            return TMatch::Yes;
          case TSpfResult::Fail:
          case TSpfResult::SoftFail:
          case TSpfResult::Neutral:
            return TMatch::No;
          case TSpfResult::TempError:
            error = TSpfResult::TempError;
            return TMatch::Error;
          default:
            error = PermError("include of " + *target + " found no usable record");
            return TMatch::Error;
        }
      }
      case TSpfTerm::A:
      case TSpfTerm::Exists: {
        // An invalid target is no match rather than an error.
        if (!IsValidDomain(*target)) return TMatch::No;
        // exists always asks for A records, whatever the client's family.
        const TDnsType type = term.kind == TSpfTerm::Exists ? TDnsType::A : AddressType();
        const TLookup found = Ask(*target, type);
        // A failure, time-out included, is a temperror.
        if (Failed(found.dns)) {
          error = TempError("DNS failure for " + *target);
          return TMatch::Error;
        }
        if (!CountVoid(found.dns)) {
          error = PermError("more than 2 void look-ups");
          return TMatch::Error;
        }
        if (term.kind == TSpfTerm::Exists)
          return found.dns.answers.empty() ? TMatch::No : TMatch::Yes;
        return Holds(found.dns.answers, term.cidr4, term.cidr6) ? TMatch::Yes : TMatch::No;
      }
      case TSpfTerm::Mx: {
        if (!IsValidDomain(*target)) return TMatch::No;
        const TLookup mx = Ask(*target, TDnsType::MX);
        if (Failed(mx.dns)) {
          error = TempError("DNS failure for " + *target);
          return TMatch::Error;
        }
        if (!CountVoid(mx.dns)) {
          error = PermError("more than 2 void look-ups");
          return TMatch::Error;
        }
        // Each MX host then costs one more look-up, and those look-ups are not counted as void.
        if (mx.dns.mx.size() > kMaxMxNames) {
          error = PermError("more than 10 MX names");
          return TMatch::Error;
        }
        for (const TMxRecord& record : mx.dns.mx) {
          // Empty hosts (such as a null MX) are skipped.
          if (record.host.empty()) continue;
          const TLookup addresses = Ask(record.host, AddressType());
          if (Failed(addresses.dns)) {
            error = TempError("DNS failure for " + record.host);
            return TMatch::Error;
          }
          if (Holds(addresses.dns.answers, term.cidr4, term.cidr6)) return TMatch::Yes;
        }
        return TMatch::No;
      }
      case TSpfTerm::Ptr:
        return ValidatedName(*target, false).empty() ? TMatch::No : TMatch::Yes;
      default:
        return TMatch::No;
    }
  }

  static TSpfResult FromQualifier(char q) {
    switch (q) {
      case '-':
        return TSpfResult::Fail;
      case '~':
        return TSpfResult::SoftFail;
      case '?':
        return TSpfResult::Neutral;
      default:
        return TSpfResult::Pass;
    }
  }

  TSpfResult CheckHost(const std::string& domain, int depth, bool top) {
    // Callers check their targets before recursing, so in practice only the sender's domain at the
    // top can end here.
    if (!IsValidDomain(domain)) {
      fMechanism = "invalid domain";
      return TSpfResult::None;
    }
    const TLookup txt = Ask(domain, TDnsType::TXT);
    // A time-out is told apart from other failures only by its message.
    if (txt.timedOut) return TempError("DNS time-out for " + domain);
    if (Failed(txt.dns))
      return TempError("DNS failure (rcode " + std::to_string(txt.dns.rcode) + ") for " + domain);
    std::vector<const std::string*> records;
    for (const std::string& text : txt.dns.answers) {
      // The same version check as ParseSpfRecord, so other TXT records are ignored.
      if (StartsWithNoCase(text, "v=spf1") && (text.size() == 6 || text[6] == ' ')) {
        records.push_back(&text);
      }
    }
    if (records.empty()) {
      if (!top) return TSpfResult::None;
      fMechanism = "no record";
      return TSpfResult::None;
    }
    // Two or more SPF records are a permerror, not a choice.
    if (records.size() > 1) return PermError("more than one SPF record for " + domain);
    TSpfRecord record;
    std::string parseError;
    if (!ParseSpfRecord(*records.front(), record, parseError)) {
      return PermError(parseError + " (" + domain + ")");
    }
    // Each domain gets its own context so that %{d} names the domain being checked.
    TSpfMacroContext context = fBase;
    context.domain = domain;
    for (const TSpfTerm& term : record.terms) {
      // Mechanism overwrites this whenever it reports an error.
      TSpfResult error = TSpfResult::PermError;
      const TMatch match = Mechanism(term, context, depth, error);
      if (match == TMatch::Error) return error;
      if (match == TMatch::Yes) {
        fMechanism = term.text;
        const TSpfResult result = FromQualifier(term.qualifier);
        // An explanation is fetched only when the matched term's qualifier is '-' and this record
        // has an exp modifier.
        if (result == TSpfResult::Fail && record.exp) Explain(*record.exp, context);
        return result;
      }
    }
    // redirect is consulted only when no term matched, and it counts as a DNS term.
    if (record.redirect) {
      if (!CountDnsTerm()) return PermError("more than 10 DNS look-ups");
      const auto target = Target(*record.redirect, context);
      if (!target) return PermError("invalid macro in \"" + record.redirect->text + "\"");
      if (!IsValidDomain(*target)) return PermError("redirect to an invalid domain");
      const TSpfResult result = CheckHost(*target, depth + 1, false);
      if (result == TSpfResult::None)
        return PermError("redirect to " + *target + " found no record");
      return result;
    }
    // No match and no redirect: neutral, reported as "default".
    fMechanism = "default";
    return TSpfResult::Neutral;
  }

  // The explanation of a fail: the one TXT record at the exp target,
  // expanded; anything wrong leaves it empty.
  void Explain(const TSpfTerm& exp, const TSpfMacroContext& context) {
    // Cleared first, so a failed look-up or expansion leaves no text from an earlier fail.
    fExplanation.clear();
    const auto target = Target(exp, context);
    if (!target || !IsValidDomain(*target)) return;
    const TLookup txt = Ask(*target, TDnsType::TXT);
    // Exactly one TXT answer with rcode 0; anything else leaves the explanation empty. This
    // look-up is counted against neither limit.
    if (txt.dns.rcode != 0 || txt.dns.answers.size() != 1) return;
    TSpfMacroContext c = context;
    const std::string& text = txt.dns.answers.front();
    if (text.find("%{p") != std::string::npos || text.find("%{P") != std::string::npos) {
      c.validatedName = ValidatedName(context.domain, true);
    }
    // Explanation syntax allows spaces and the c, r and t macros.
    auto expanded = ExpandSpfMacros(text, c, true);
    if (!expanded) return;
    fExplanation = *expanded;
  }

  ISpfResolver& fResolver;
  // Shared by every query of the evaluation, nested ones included.
  TClock::time_point fDeadline;
  // Sender, HELO, client and receiver values; CheckHost copies it and sets the domain.
  TSpfMacroContext fBase;
  // 4 or 16 bytes in network order, or empty when the client address did not parse.
  std::vector<uint8_t> fClient;
  std::string fReadableIp;
  // Both counters span the whole recursion; nothing resets them between include and redirect
  // targets.
  int fDnsTerms = 0;
  int fVoid = 0;
  // Text of the matched term, or a marker such as "default" or "no record".
  std::string fMechanism;
  std::string fExplanation;
  std::string fError;
};

}  // namespace

// A new TSpfCheck per call, so the limits and the deadline apply to each request separately.
TSpfOutcome CheckSpf(ISpfResolver& resolver, const TSpfRequest& request) {
  return TSpfCheck(resolver, request).Run();
}
