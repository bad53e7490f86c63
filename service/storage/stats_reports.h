// The statistics reports the control panel charts: per hour of one day or
// per day of one month, of sessions, messages, message volume, countries and
// viruses. They read what the recorder flushed (at most one flush interval
// old) and sum every row of a key, so rows that several gateways made for
// one hour count once each.
//
// Every value of a request travels as a statement parameter. A "date" that
// is not a real "yyyy-mm-dd" day gives an empty result, as does an unknown
// "type"; a "counter" outside 0..featureCount reads as 0 (the count).
//
// Threads: any thread; each report borrows its own connection. Nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/storage/list_store.h"
#include "service/storage/stats_recorder.h"

struct TStatsRequest {
  std::string type;              // "session", "msg", "data", "country", "av"
  std::string period;            // "day"; anything else: the month of "date"
  std::string date;              // "yyyy-mm-dd"
  int stype = 0;                 // 1 incoming, 2 outgoing, 3 authenticated; else all
  std::string domain{}, user{};  // "" or "any": all
  int counter = 0;               // country report: 0 the count, i the counter of slot i - 1
  bool needCounters = false;
};

// Named arrays, in the order the report made them.
struct TStatsReport {
  std::vector<std::pair<std::string, std::vector<int64_t>>> numbers;
  std::vector<std::pair<std::string, std::vector<std::string>>> texts;

  bool Empty() const { return numbers.empty() && texts.empty(); }
  // The array called `name`; null when there is none.
  const std::vector<int64_t>* Numbers(const std::string& name) const;
  const std::vector<std::string>* Texts(const std::string& name) const;
};

// A real calendar day "yyyy-mm-dd" as (year, month, day).
struct TStatsDay {
  int year = 0, month = 0, day = 0;
};
std::optional<TStatsDay> ParseStatsDay(const std::string& text);
// "yyyy-mm-dd" of the first day of `day`'s month and of the month after it.
std::pair<std::string, std::string> MonthRange(const TStatsDay& day);

class TStatsReports {
 public:
  static constexpr size_t kTopEntries = 10;

  TStatsReports(TDatabaseFn db, TStatsSettingsFn settings);

  TStatsReport Report(const TStatsRequest& request) const;

 private:
  struct TRange;

  TStatsReport SeriesReport(const TStatsRequest& request, const TRange& range,
                            const TStatsSettings& settings) const;
  TStatsReport TopReport(const TStatsRequest& request, const TRange& range,
                         const TStatsSettings& settings) const;

  TDatabaseFn fDb;
  TStatsSettingsFn fSettings;
};
