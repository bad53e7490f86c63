/*
 * Copies the panel's report fields into a TStatsRequest and asks the reports for one report. Each
 * of the report's number arrays and text arrays then becomes a member of `result` with the array's
 * name.
 */
#include "service/admin/stats_rpc.h"

namespace {

// A flag the panel may send as a boolean or as a number.
bool Flag(const TRpcParams& params, const std::string& name) {
  const TRpcValue* value = params.Value().Find(name);
  if (!value) return false;
  // The string "1" is true and any other string is false; a number or boolean is true when
  // nonzero, and a missing flag is false.
  if (value->Kind() == TRpcValue::TKind::String) return value->AsText() == "1";
  return value->AsInt() != 0;
}

}  // namespace

void AnswerStatsReport(const TStatsReports& reports, const TRpcParams& params, TRpcValue& result) {
  TStatsRequest request;
  request.type = params.Str("type");
  request.period = params.Str("period");
  request.date = params.Str("date");
  request.stype = static_cast<int>(params.Int("stype"));
  request.domain = params.Str("domain");
  request.user = params.Str("user");
  request.counter = static_cast<int>(params.Int("counter"));
  request.needCounters = Flag(params, "need_counters");
  const TStatsReport report = reports.Report(request);
  for (const auto& [name, values] : report.numbers) {
    TRpcValue array = TRpcValue::MakeArray();
    for (int64_t value : values) array.Append(value);
    result.Set(name, std::move(array));
  }
  for (const auto& [name, values] : report.texts) {
    TRpcValue array = TRpcValue::MakeArray();
    for (const std::string& value : values) array.Append(value);
    result.Set(name, std::move(array));
  }
}
