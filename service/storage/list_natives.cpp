/*
 * Turns script list requests into store calls. A comma list of addresses is trimmed and added
 * piece by piece. One IPv4 address or CIDR block is turned into a dotted from-to range. Minute
 * counts become expiry strings.
 */
#include "service/storage/list_natives.h"

#include <charconv>
#include <chrono>

#include "common/text_util.h"
#include "service/storage/list_snapshot.h"

namespace {

// Empty for no expiry; otherwise the current time plus the minutes.
std::string Expiry(long minutes) {
  if (minutes <= 0) return "";
  return FormatListTime(std::chrono::system_clock::now() + std::chrono::minutes(minutes));
}

std::string Dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

}  // namespace

bool AddEmailsToList(TListStore& store, const std::string& addresses, bool isGood,
                     const std::string& reason, long minutes, bool renew) {
  const std::string expire = Expiry(minutes);
  const std::string why(Trim(reason));
  bool any = false;
  size_t start = 0;
  // The `<=` lets the text after the last comma be read. "a, ,b" yields "a" and "b", because empty
  // pieces are skipped.
  while (start <= addresses.size()) {
    size_t comma = addresses.find(',', start);
    if (comma == std::string::npos) comma = addresses.size();
    const std::string address(Trim(std::string_view(addresses).substr(start, comma - start)));
    if (!address.empty() && store.AddEmailToList(address, why, expire, renew, isGood)) any = true;
    start = comma + 1;
  }
  return any;
}

TIpAddResult AddIpToList(TListStore& store, const std::string& text, bool isGood,
                         const std::string& reason, long minutes) {
  TIpAddResult result;
  const std::string label(Trim(text));
  uint32_t from = 0, to = 0;
  const size_t slash = label.rfind('/');
  if (slash == std::string::npos) {
    const auto ip = ParseIpv4(label);
    if (!ip) {
      result.error = "Invalid IP address '" + label + "'";
      return result;
    }
    from = to = *ip;
  } else {
    unsigned bits = 0;
    const std::string_view maskText = std::string_view(label).substr(slash + 1);
    const auto [end, ec] =
        std::from_chars(maskText.data(), maskText.data() + maskText.size(), bits);
    if (ec != std::errc() || end != maskText.data() + maskText.size() || bits < 1 || bits > 32) {
      result.error = "Invalid CIDR mask '" + label + "'";
      return result;
    }
    const auto ip = ParseIpv4(std::string_view(label).substr(0, slash));
    if (!ip) {
      result.error = "Invalid IP address or CIDR mask '" + label + "'";
      return result;
    }
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    from = *ip & mask;
    to = from | ~mask;
  }
  bool listed = false;
  // The store's listed flag also counts as added. The trimmed original text is kept as the entry's
  // label.
  result.added = store.AddIPToList(Dotted(from), Dotted(to), Expiry(minutes), label,
                                   std::string(Trim(reason)), isGood, &listed) ||
                 listed;
  return result;
}
