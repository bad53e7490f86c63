// Country of an IPv4 address from the legacy GeoIP country database
// ("GeoIP.dat" in the configuration folder), for statistics, logs and
// filters that match on the client's country.
//
// Threads: one TCountryDb is shared by all sessions. The file is read into
// memory when opened and never reread. libGeoIP still writes a field of its
// handle on every look-up (the netmask of the last match, even in its
// "thread-safe" _gl calls), so look-ups take a mutex; one costs about a
// microsecond, far below anything else a session does.
// Blocking: the constructor reads the file (about 1 MB); EnsureCountryDatabase
// copies it. Look-ups never block on I/O.
// Errors: a database that cannot be opened is logged once through LogError
// and every look-up then answers "N/A"; nothing throws.
#pragma once

#include <memory>
#include <mutex>
#include <string>

struct GeoIPTag;

struct TCountry {
  std::string code;  // ISO 3166 two letters, or "N/A"
  std::string name;  // English name in UTF-8, or "N/A"
};

class TCountryDb {
 public:
  static constexpr const char* kFileName = "GeoIP.dat";
  static constexpr const char* kSystemDatabase = "/usr/share/GeoIP/GeoIP.dat";
  static constexpr const char* kUnknown = "N/A";

  // Makes sure `cfgPath`/GeoIP.dat exists, copying `source` there when it
  // does not (an existing file, possibly newer than the system's, is kept).
  // Returns the database path either way; a failed copy is logged.
  static std::string EnsureCountryDatabase(const std::string& cfgPath,
                                           const std::string& source = kSystemDatabase);

  explicit TCountryDb(const std::string& path);
  ~TCountryDb();
  TCountryDb(const TCountryDb&) = delete;
  TCountryDb& operator=(const TCountryDb&) = delete;

  bool IsOpen() const { return fDb != nullptr; }

  // "N/A" for both fields when the address is not IPv4 (IPv4-mapped IPv6 is
  // taken as IPv4), is private, loopback or otherwise not in the database, or
  // when no database is open.
  TCountry Lookup(const std::string& ip) const;

 private:
  struct TGeoIpFree {
    void operator()(GeoIPTag* db) const;
  };

  std::unique_ptr<GeoIPTag, TGeoIpFree> fDb;
  mutable std::mutex fLock;
};
