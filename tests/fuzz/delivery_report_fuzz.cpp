// Fuzz target: what a receiving server answers (its reply line becomes the
// status and diagnostic of a failure report) and a queue data file. The
// report's header must stay a header whatever the reply holds (no line break
// smuggled into a field), the status must be a valid status code, and a data
// file that loads must load again, unchanged, from what it writes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/delivery/failure_notice.h"
#include "service/delivery/mta_data.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsStatus(const std::string& status) {
  // class "." subject "." detail, digits only
  int dots = 0;
  for (const char c : status) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 2 && (status[0] == '2' || status[0] == '4' || status[0] == '5');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string reply = input.substr(0, cut);
  const std::string rest = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  const std::string status = EnhancedStatus(reply, "5.0.0");
  Require(IsStatus(status));

  TNoticeInput notice;
  notice.noticeId = "2401150910000000";
  notice.fqdn = "gw.example";
  notice.localDomain = "example";
  notice.sender = reply;
  notice.failed = {{reply, reply, false}, {rest.substr(0, 64), reply, true}};
  notice.original = rest;
  notice.date = "Mon, 15 Jan 2024 09:10:00 +0000";
  const std::string text = BuildFailureNotice(notice);
  const size_t headerEnd = text.find("\r\n\r\n");
  Require(headerEnd != std::string::npos);
  for (size_t at = 0; at < headerEnd;) {
    const size_t end = text.find("\r\n", at);
    const std::string_view line(text.data() + at, end - at);
    Require(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    Require(!line.empty() && (line[0] == '\t' || line.find(": ") != std::string_view::npos));
    at = end + 2;
  }

  TMtaData parsed;
  if (TMtaData::Parse(input, parsed)) {
    TMtaData again;
    Require(TMtaData::Parse(parsed.ToXml(), again));
    Require(again.ToXml() == parsed.ToXml());
  }
  return 0;
}
