#include "service/net/country_db.h"

#include <GeoIP.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/log_sink.h"
#include "service/net/host_addresses.h"

namespace fs = std::filesystem;

namespace {

std::string OrUnknown(const char* text) {
  // "--" is libGeoIP's code for "no country" (its entry 0).
  if (text == nullptr || *text == '\0' || std::strcmp(text, "--") == 0) {
    return TCountryDb::kUnknown;
  }
  return text;
}

}  // namespace

void TCountryDb::TGeoIpFree::operator()(GeoIPTag* db) const {
  GeoIP_delete(db);
}

std::string TCountryDb::EnsureCountryDatabase(const std::string& cfgPath,
                                              const std::string& source) {
  const fs::path target = fs::path(cfgPath) / kFileName;
  std::error_code ec;
  if (fs::exists(target, ec)) return target.string();
  // Copy beside the target and rename, so a crash or a full disk never
  // leaves a half-written database that would then be kept forever.
  const fs::path partial =
      fs::path(cfgPath) / (std::string(kFileName) + ".part" + std::to_string(::getpid()));
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    LogError("Cannot copy the country database " + source + " to " + target.string() + ": " +
             ec.message());
    std::error_code ignored;
    fs::remove(partial, ignored);
  }
  return target.string();
}

TCountryDb::TCountryDb(const std::string& path) {
  std::error_code ec;
  // libGeoIP reports a missing file only on stderr; check first to put a
  // clear reason in our own log.
  if (!fs::is_regular_file(path, ec)) {
    LogError("Country database " + path + " is missing or not a file; countries will show as N/A");
    return;
  }
  fDb.reset(GeoIP_open(path.c_str(), GEOIP_MEMORY_CACHE | GEOIP_SILENCE));
  if (!fDb) {
    LogError("Cannot open the country database " + path + "; countries will show as N/A");
    return;
  }
  const int edition = GeoIP_database_edition(fDb.get());
  if (edition != GEOIP_COUNTRY_EDITION && edition != GEOIP_LARGE_COUNTRY_EDITION) {
    // Another edition would make libGeoIP print to stdout on every look-up.
    LogError("Country database " + path + " is not a GeoIP country database (edition " +
             std::to_string(edition) + "); countries will show as N/A");
    fDb.reset();
    return;
  }
  GeoIP_set_charset(fDb.get(), GEOIP_CHARSET_UTF8);
}

TCountryDb::~TCountryDb() = default;

TCountry TCountryDb::Lookup(const std::string& ip) const {
  const auto address = ParseIpv4OrMapped(ip);
  if (!fDb || !address) return {kUnknown, kUnknown};
  int id = 0;
  {
    std::lock_guard<std::mutex> guard(fLock);
    GeoIPLookup match{};
    id = GeoIP_id_by_ipnum_gl(fDb.get(), *address, &match);
  }
  // Entry 0 means "not found"; the tables are static, so the texts need no lock.
  return {OrUnknown(GeoIP_code_by_id(id)), OrUnknown(GeoIP_country_name_by_id(fDb.get(), id))};
}
