// "/stats" `get`: one statistics report as the control panel reads it.
#pragma once

#include "common/xmlrpc.h"
#include "service/storage/stats_reports.h"

// The request fields "type", "period", "date", "stype", "domain", "user",
// "counter" and "need_counters" of `params`; every array of the report
// becomes a member of `result` beside "res".
void AnswerStatsReport(const TStatsReports& reports, const TRpcParams& params, TRpcValue& result);
