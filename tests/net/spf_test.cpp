// The SPF check: the RFC 7208 test suite Debian ships with python3-spf, run
// as data through a resolver that serves each scenario's zone; the time
// budget against a server that never answers; the record parser and macro
// expander on their own.
#include "service/net/spf.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/text_util.h"
#include "common/unique_fd.h"
#include "tests/support/dnsmasq.h"

namespace {

// The python3-spf package installs the RFC 7208 test suite at this path; the first test stops with
// an install hint when the file is absent.
constexpr const char* kSuite = "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz";

// Turns a hex string back into bytes, two digits per byte, so that names and values holding spaces
// or odd bytes survive the converter's space-separated lines. A lone "-" stands for an empty
// field, so "-" gives "", and "6162" gives "ab".
std::string Unhex(const std::string& hex) {
  if (hex == "-") return {};
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

struct TZoneEntry {
  std::string type, value;
};

// A resolver that serves a scenario's zone: names not in it are NXDOMAIN, a
// name marked "TIMEOUT" never answers for a type it has no records of, SPF-type
// records double as TXT where a name has no TXT of its own ("TXT: NONE" says
// it has none), CNAMEs are followed.
class TZoneResolver final : public ISpfResolver {
 public:
  // Keeps a reference to the zone, so the zone must outlive the resolver; the suite loop builds
  // each resolver from an entry of a map that lives for the whole test.
  explicit TZoneResolver(const std::multimap<std::string, TZoneEntry>& zone) : fZone(zone) {}

  // Lower-cases the name and drops one trailing dot, so "Example.COM." and "example.com" find the
  // same records. Answers come from entries whose type matches the asked type. MX entries also
  // fill the priority and host list.
  TDnsResult Query(const std::string& asked, TDnsType type, int) override {
    std::string name = AsciiLower(asked);
    if (!name.empty() && name.back() == '.') name.pop_back();
    TDnsResult result;
    // Follows at most eight CNAME steps. A longer chain leaves the loop with the
    // default-constructed result.
    for (int hops = 0; hops < 8; ++hops) {
      const auto [begin, end] = fZone.equal_range(name);
      if (begin == end) {
        result.rcode = 3;
        return result;
      }
      bool hasTxt = false;
      bool timesOut = false;
      std::string cname;
      for (auto it = begin; it != end; ++it) {
        // "TIMEOUT" and "TXT" marks are gathered over the whole name first, because the answer
        // loop below needs both before it can pick records.
        if (it->second.type == "TIMEOUT") timesOut = true;
        if (it->second.type == "TXT") hasTxt = true;
        if (it->second.type == "CNAME") cname = it->second.value;
      }
      // A CNAME query returns the alias record itself; any other type restarts the lookup at the
      // target name.
      if (!cname.empty() && type != TDnsType::CNAME) {
        name = AsciiLower(cname);
        if (!name.empty() && name.back() == '.') name.pop_back();
        continue;
      }
      result.rcode = 0;
      for (auto it = begin; it != end; ++it) {
        const std::string& t = it->second.type;
        const std::string& v = it->second.value;
        if ((type == TDnsType::A && t == "A") || (type == TDnsType::AAAA && t == "AAAA") ||
            (type == TDnsType::PTR && t == "PTR") ||
            (type == TDnsType::TXT && ((t == "TXT" && v != "NONE") || (t == "SPF" && !hasTxt)))) {
          result.answers.push_back(v);
        } else if (type == TDnsType::MX && t == "MX") {
          // An MX value is "priority host": "10 mx.example.com." gives priority 10 and host
          // "mx.example.com".
          const size_t space = v.find(' ');
          std::string host = v.substr(space + 1);
          if (!host.empty() && host.back() == '.') host.pop_back();
          result.mx.push_back({static_cast<uint16_t>(std::stoi(v.substr(0, space))), host});
          result.answers.push_back(host);
        }
      }
      // A timing-out name that has records of another type still answers for those types. Only an
      // empty answer turns into the default-constructed result that stands for no reply.
      if (timesOut && result.answers.empty() && result.mx.empty()) return TDnsResult{};
      return result;
    }
    return result;
  }

 private:
  const std::multimap<std::string, TZoneEntry>& fZone;
};

struct TSuiteCase {
  int section = 0;
  std::string name, ip, helo, mailfrom, results, explanation;
};

TEST(SpfTest, TheRfc7208SuitePasses) {
  ASSERT_TRUE(std::filesystem::exists(kSuite)) << kSuite << ": install python3-spf";
  // The converter script turns the gzipped YAML into CASE and ZONE lines, with hex-encoded fields,
  // which the loop below reads.
  const std::string command =
      std::string("python3 ") + CORVANE_SOURCE_DIR + "/tests/net/spf_suite.py " + kSuite;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  // A non-zero exit means the converter failed, and it is checked before any parsing, so a
  // half-written output is never used.
  ASSERT_EQ(::pclose(pipe), 0) << "the suite converter failed (python3-yaml?)";

  std::map<int, std::multimap<std::string, TZoneEntry>> zones;
  std::vector<TSuiteCase> cases;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "CASE") {
      TSuiteCase c;
      std::string helo, from, exp;
      // Field order on a CASE line: section, case name, client IP, then hex HELO, hex sender,
      // comma-separated acceptable results, and hex explanation or "-".
      words >> c.section >> c.name >> c.ip >> helo >> from >> c.results >> exp;
      c.helo = Unhex(helo);
      c.mailfrom = Unhex(from);
      // The "-" marker is kept as it is, rather than emptied, so the check below can tell "no
      // explanation expected" apart from an empty one.
      c.explanation = exp == "-" ? std::string("-") : Unhex(exp);
      cases.push_back(c);
    } else if (kind == "ZONE") {
      int section = 0;
      std::string name, type, value;
      words >> section >> name >> type >> value;
      // Zones are kept per section; every case in a section shares that section's zone.
      zones[section].emplace(Unhex(name), TZoneEntry{type, Unhex(value)});
    }
  }
  // A small case count would mean the converter dropped most of the suite, so the test stops
  // instead of passing on a few cases.
  ASSERT_GT(cases.size(), 100u);
  std::string failures;
  // Failures are gathered rather than asserted one at a time, so a single run reports every case
  // that went wrong.
  for (const TSuiteCase& c : cases) {
    TZoneResolver resolver(zones[c.section]);
    TSpfRequest request;
    request.ip = c.ip;
    request.sender = c.mailfrom;
    request.helo = c.helo;
    const TSpfOutcome outcome = CheckSpf(resolver, request);
    const std::string result = SpfResultName(outcome.result);
    bool ok = false;
    std::istringstream wanted(c.results);
    std::string one;
    while (std::getline(wanted, one, ',')) ok = ok || one == result;
    if (!ok) {
      failures += c.name + ": got " + result + " (" + outcome.mechanism + "; " + outcome.error +
                  "), want " + c.results + "\n";
    } else if (result == "fail" && c.explanation != "-" && c.explanation != "DEFAULT" &&
               AsciiLower(outcome.explanation) != AsciiLower(c.explanation)) {
      // "DEFAULT" stands for a checker's own text when the domain gives none.
      // Case aside: the suite spells IPv6 nibbles in upper case, the RFC's
      // own example in lower case.
      failures += c.name + ": explanation \"" + outcome.explanation + "\", want \"" +
                  c.explanation + "\"\n";
    }
  }
  EXPECT_EQ(failures, "");
}

TEST(SpfTest, RecordsAndMacrosParseAsWritten) {
  // Every macro case below expands against this one context. The expected strings show how each
  // letter and transformer maps to its field.
  TSpfMacroContext context;
  context.sender = "strong-bad@email.example.com";
  context.local = "strong-bad";
  context.senderDomain = "email.example.com";
  context.domain = "email.example.com";
  context.ip = "192.0.2.3";
  context.helo = "mx.example.org";
  const struct {
    const char* macro;
    // An entry with a null expected value must make the expansion fail.
    const char* expanded;  // nullptr: a syntax error
  } cases[] = {
      {"%{s}", "strong-bad@email.example.com"},
      {"%{o}", "email.example.com"},
      {"%{d4}", "email.example.com"},
      {"%{d2}", "example.com"},
      {"%{d1}", "com"},
      {"%{dr}", "com.example.email"},
      {"%{d2r}", "example.email"},
      {"%{l}", "strong-bad"},
      {"%{l-}", "strong.bad"},
      {"%{lr-}", "bad.strong"},
      {"%{l1r-}", "strong"},
      {"%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com"},
      {"%{S}", "strong-bad%40email.example.com"},
      {"a%%b%_c%-d", "a%b c%20d"},
      {"%{d0}", nullptr},
      {"%{x}", nullptr},
      {"%{c}", nullptr},  // explanations only
      {"%a", nullptr},
      {"%{d", nullptr},
      {"a b", nullptr},
  };
  for (const auto& c : cases) {
    // The final argument is false, and "%{c}" is refused under that setting.
    const auto got = ExpandSpfMacros(c.macro, context, false);
    if (c.expanded == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.macro;
    } else {
      EXPECT_EQ(got.value_or("<error>"), c.expanded) << c.macro;
    }
  }
  TSpfRecord record;
  std::string error;
  EXPECT_TRUE(
      ParseSpfRecord("v=spf1 ip4:192.0.2.0/24 a/24//64 mx:%{d} -all foo=bar", record, error))
      << error;
  // Four terms come from ip4, a, mx and -all; the unknown modifier foo=bar parses but is not
  // counted among the terms.
  EXPECT_EQ(record.terms.size(), 4u);
  // Each of these records must be refused as a whole, so a record with one bad term is not partly
  // accepted.
  for (const char* bad : {"v=spf1 redirect=a.example redirect=b.example", "v=spf1 ip4:192.0.2.0/33",
                          "v=spf1 a:foo", "v=spf1 include", "v=spf1 moo", "v=spf10 -all"}) {
    EXPECT_FALSE(ParseSpfRecord(bad, record, error)) << bad;
  }
}

TEST(SpfTest, ADeadServerEndsTheCheckWithinItsBudget) {
  // A UDP socket that takes questions and never answers.
  TUniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(dnstest::BindLoopback(silent.Get(), 0));
  // The client's own timeout of 5000 ms is far above the request's 300 ms budget, so only the
  // budget inside CheckSpf can end the check in time.
  const TDnsClient dns =
      dnstest::DnsClient(dnstest::DnsServer(dnstest::BoundPortOf(silent.Get())), 5000);
  TDnsSpfResolver resolver(dns);
  TSpfRequest request{"192.0.2.1", "a@example.test", "mx.example.test"};
  request.timeoutMs = 300;
  const auto start = std::chrono::steady_clock::now();
  const TSpfOutcome outcome = CheckSpf(resolver, request);
  EXPECT_EQ(outcome.result, TSpfResult::TempError);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer builds run too slowly for the timing bound, so there only the TempError result is
  // checked; the cast below keeps "start" in use when this check is compiled out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
#endif
  (void)start;
}

}  // namespace
