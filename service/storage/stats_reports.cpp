/*
 * Builds chart statistics by turning the requested date into a date condition with its parameters
 * and running one grouped query on a borrowed database connection. Report chooses the day or month
 * range, then passes it with the current settings to SeriesReport for per-hour or per-day totals
 * and counter sums, or to TopReport for the largest countries or viruses plus a remainder. TRange
 * keeps the WHERE text and its parameter list together, so AddFilters can add conditions whose
 * placeholder numbers continue after the date ones. A bad date, an unknown type, a missing
 * connection or a failed query each give an empty report.
 */
#include "service/storage/stats_reports.h"

#include <algorithm>
#include <cstdio>

namespace {

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Expects month in 1..12; ParseStatsDay checks the month range before it calls this, so kDays is
  // never indexed outside its bounds.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

std::string DayText(int year, int month, int day) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

std::string Lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

std::string Placeholder(size_t n) {
  return "$" + std::to_string(n);
}

}  // namespace

std::optional<TStatsDay> ParseStatsDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  TStatsDay day;
  // std::stoi cannot throw here, because every position it reads was checked to be a digit above.
  day.year = std::stoi(text.substr(0, 4));
  day.month = std::stoi(text.substr(5, 2));
  day.day = std::stoi(text.substr(8, 2));
  // Rejects impossible days after parsing: "2023-02-29" fails because 2023 is not a leap year,
  // while "2024-02-29" passes.
  if (day.year < 1 || day.month < 1 || day.month > 12 || day.day < 1 ||
      day.day > DaysInMonth(day.year, day.month)) {
    return std::nullopt;
  }
  return day;
}

std::pair<std::string, std::string> MonthRange(const TStatsDay& day) {
  const bool december = day.month == 12;
  // December rolls over into January of the next year: day 2023-12-15 gives ("2023-12-01",
  // "2024-01-01"), which is the half-open range the month query uses.
  return {DayText(day.year, day.month, 1),
          DayText(december ? day.year + 1 : day.year, december ? 1 : day.month + 1, 1)};
}

const std::vector<int64_t>* TStatsReport::Numbers(const std::string& name) const {
  // Linear search; when two arrays share a name, the first one wins.
  for (const auto& [key, values] : numbers) {
    if (key == name) return &values;
  }
  return nullptr;
}

const std::vector<std::string>* TStatsReport::Texts(const std::string& name) const {
  for (const auto& [key, values] : texts) {
    if (key == name) return &values;
  }
  return nullptr;
}

// The date condition of a request and its parameters; the request's filters
// are appended with further parameters.
struct TStatsReports::TRange {
  bool day = true;
  std::string where;
  TPGParams params;

  void AddFilters(const TStatsRequest& request) {
    static constexpr int kTypeBits[] = {0, 1, 2, 4};
    // stype 1, 2 or 3 tests bit 1, 2 or 4 of the "type" column; for stype 2 the condition becomes
    // ` AND "type" & 2 = 2`. Any other stype adds no type condition.
    if (request.stype >= 1 && request.stype <= 3) {
      const std::string bit = std::to_string(kTypeBits[request.stype]);
      where += " AND \"type\" & " + bit + " = " + bit;
    }
    for (const auto& [column, value] :
         {std::pair<const char*, const std::string&>{"\"domain\"", request.domain},
          std::pair<const char*, const std::string&>{"\"user\"", request.user}}) {
      // Values are lower-cased and passed as parameters. Their placeholders follow the date ones,
      // so for a day range (one parameter) the domain becomes $2, and for a month range it becomes
      // $3; the user takes the next number after the domain.
      if (value.empty() || value == "any") continue;
      params.emplace_back(Lower(value));
      where += std::string(" AND ") + column + " = " + Placeholder(params.size());
    }
  }
};

TStatsReports::TStatsReports(TDatabaseFn db, TStatsSettingsFn settings)
    : fDb(std::move(db)), fSettings(std::move(settings)) {}

TStatsReport TStatsReports::Report(const TStatsRequest& request) const {
  const std::optional<TStatsDay> day = ParseStatsDay(request.date);
  if (!day) return {};
  TRange range;
  // Only the exact text "day" selects one day; any other period covers the whole month of the
  // date.
  range.day = request.period == "day";
  if (range.day) {
    range.where = "\"date\" = $1";
    range.params = {request.date};
  } else {
    const auto [first, next] = MonthRange(*day);
    range.where = "\"date\" >= $1 AND \"date\" < $2";
    range.params = {first, next};
  }
  // Without a settings source, reports run with default settings.
  const TStatsSettings settings = fSettings ? fSettings() : TStatsSettings{};
  if (request.type == "session" || request.type == "msg" || request.type == "data")
    return SeriesReport(request, range, settings);
  if (request.type == "country" || request.type == "av") return TopReport(request, range, settings);
  return {};
}

// Per hour of the day or per day of the month: the count, the counters and
// their names, or the volume.
TStatsReport TStatsReports::SeriesReport(const TStatsRequest& request, const TRange& given,
                                         const TStatsSettings& settings) const {
  TRange range = given;
  const bool session = request.type == "session";
  const bool volume = request.type == "data";
  // Session rows are never filtered by type, domain or user; only the message and volume tables
  // are.
  if (!session) range.AddFilters(request);
  // The volume report reads no counters; the others read featureCount counter columns, held within
  // 0..kStatsSlots. Result columns are 0 for the unit, 1 for the total and 2 + slot for counter
  // slot.
  const int counters = volume ? 0 : std::clamp(settings.featureCount, 0, kStatsSlots);
  std::string columns = volume ? "SUM(\"size\")" : "SUM(\"count\")";
  for (int slot = 0; slot < counters; ++slot) columns += ", SUM(c" + std::to_string(slot) + ")";
  // Grouping yields a row only for hours or days that have data, so "hours" or "days" can skip
  // units; the unit array says which unit each total belongs to.
  const std::string unit = range.day ? "\"hour\"" : "EXTRACT(DAY FROM \"date\")::integer";
  const std::string group = range.day ? "\"hour\"" : "\"date\"";
  const std::string sql = "SELECT " + unit + ", " + columns + " FROM " +
                          (session ? "stats_session" : "stats_msg") + " WHERE " + range.where +
                          " GROUP BY " + group + " ORDER BY " + group;

  const std::shared_ptr<TPGDatabase> db = fDb ? fDb() : nullptr;
  TPGConnGuard conn = db ? db->GetConn(std::chrono::seconds(5)) : TPGConnGuard{};
  // A missing database source, no connection within 5 seconds, or a failed query all return an
  // empty report.
  if (!conn || !conn->Query(sql, range.params)) return {};
  std::vector<int64_t> units, totals;
  std::vector<std::vector<int64_t>> slots(static_cast<size_t>(counters));
  while (conn->FetchRow()) {
    units.push_back(conn->ValAsInt64(0));
    totals.push_back(conn->ValAsInt64(1));
    for (int slot = 0; slot < counters; ++slot)
      slots[static_cast<size_t>(slot)].push_back(conn->ValAsInt64(2 + slot));
  }
  TStatsReport report;
  report.numbers.emplace_back(range.day ? "hours" : "days", std::move(units));
  report.numbers.emplace_back(volume ? "size" : "overall", std::move(totals));
  if (volume) return report;
  for (int slot = 0; slot < counters; ++slot)
    report.numbers.emplace_back("c" + std::to_string(slot), std::move(slots[slot]));
  // The counter names are cut to the number of counter arrays, and there are fewer names when
  // settings list fewer than that.
  report.texts.emplace_back(
      "counters",
      std::vector<std::string>(
          settings.counters.begin(),
          settings.counters.begin() + std::min<size_t>(settings.counters.size(), counters)));
  return report;
}

// The ten largest countries or viruses of the period and one entry
// "OTHERS" with the sum of the rest.
TStatsReport TStatsReports::TopReport(const TStatsRequest& request, const TRange& given,
                                      const TStatsSettings& settings) const {
  TRange range = given;
  const bool country = request.type == "country";
  std::string column = "\"count\"";
  // Counter i reads column c(i - 1), so counter 3 reads c2. It applies only to the country report
  // and only within both featureCount and kStatsSlots; otherwise the plain count is summed.
  if (country && request.counter >= 1 && request.counter <= settings.featureCount &&
      request.counter <= kStatsSlots) {
    column = "c" + std::to_string(request.counter - 1);
  }
  // Country rows are never filtered by type, domain or user; only the infection table is.
  if (!country) range.AddFilters(request);
  const std::string name = country ? "country" : "virus";
  const std::string sql = "SELECT " + name + ", SUM(" + column + ") AS c FROM " +
                          (country ? "stats_session" : "stats_infection") + " WHERE " +
                          range.where + " GROUP BY " + name + " ORDER BY c DESC, " + name;

  const std::shared_ptr<TPGDatabase> db = fDb ? fDb() : nullptr;
  TPGConnGuard conn = db ? db->GetConn(std::chrono::seconds(5)) : TPGConnGuard{};
  if (!conn || !conn->Query(sql, range.params)) return {};
  std::vector<std::string> names;
  std::vector<int64_t> values;
  int64_t others = 0;
  while (conn->FetchRow()) {
    // Rows arrive ordered by descending sum and then by name, so the first kTopEntries are kept
    // and every later sum is added to "OTHERS".
    if (names.size() < kTopEntries) {
      names.push_back(conn->ValAsString(0));
      values.push_back(conn->ValAsInt64(1));
    } else {
      others += conn->ValAsInt64(1);
    }
  }
  // "OTHERS" is always appended, so even with no rows the report holds one name and the value 0.
  names.emplace_back("OTHERS");
  values.push_back(others);
  TStatsReport report;
  report.texts.emplace_back(country ? "countries" : "viruses", std::move(names));
  report.numbers.emplace_back("values", std::move(values));
  if (country && request.needCounters) {
    // A negative featureCount counts as 0 names.
    const size_t count = std::min<size_t>(settings.counters.size(),
                                          static_cast<size_t>(std::max(settings.featureCount, 0)));
    report.texts.emplace_back(
        "counters",
        std::vector<std::string>(settings.counters.begin(), settings.counters.begin() + count));
  }
  return report;
}
