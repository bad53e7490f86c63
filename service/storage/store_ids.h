// Where the history and quarantine stores keep a file of a session or a
// quarantined message, and which ids name one at all.
//
// A session id (sid) is 14 decimal digits and two upper-case hexadecimal
// digits; a quarantine id (qid) is a sid, "-" and three upper-case
// hexadecimal digits. A file lies in the dated folder of its id: year,
// month, day and hour from the id's first eight characters ("24011509..."
// lies in "2024-01/15/09/"). Anything that is not such an id has no file, so
// an id from a request or a database row can never name a path outside the
// store's folder.
//
// Thread-safety: plain functions. Errors: none; a bad id gives "".
#pragma once

#include <string>
#include <string_view>

bool IsSessionId(std::string_view id);
bool IsQuarantineId(std::string_view id);

// "20yy-mm/dd/hh/" of a valid sid or qid; "" for anything else.
std::string DatedFolder(std::string_view id);

// The history file of `sid` below `historyPath` (ending with "/"):
// folder + sid + ".xml"; "" when `sid` is not a session id.
std::string SessionFilePath(const std::string& historyPath, std::string_view sid);
// The message file of `qid` below `quaraPath`: folder + qid + ".eml"; "" when
// `qid` is not a quarantine id.
std::string QuarantineFilePath(const std::string& quaraPath, std::string_view qid);
