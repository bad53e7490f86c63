// Texts a session makes for its logs, its history and the control panel's
// feed, and the small rules about its records: duration and size texts, the
// queue identifier of a message, quoting for a script string, and trimming
// the recorded commands after a message. Pure functions; never throw except
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "" for 0 ms; "250ms"; "12s 345"; "3m 12"; "2h 5"; "" from one day on: the
// biggest unit, then the rest in the next smaller unit.
std::string DurationText(int64_t ms);
// "512 Bytes", "1.5 KB", "2 MB", "1.25 GB" (up to two decimals).
std::string SizeText(int64_t bytes);
// A text made safe inside a quoted string of a script call placed in a
// page: backslash, double quote and single quote each preceded by a
// backslash; control characters, "<", ">" and "&" written as "\xNN".
std::string EscapeScriptString(std::string_view text);
// The session id, "-" and the message number as three upper-case hex digits.
std::string QueueId(const std::string& sid, int msgCount);
// Drops the recorded commands from the end back to and including the last
// one that contains "MAIL FROM" (any case); those before it stay (EHLO, AUTH).
void CleanupCommands(std::vector<std::pair<std::string, int>>& commands);
// Appends a command and its reply code, then drops the oldest entries while
// more than kMaxRecordedCommands are kept or their texts exceed
// kMaxRecordedBytes (the newest entry always stays): a client cannot grow a
// session's record without bound.
constexpr size_t kMaxRecordedCommands = 200;
constexpr size_t kMaxRecordedBytes = 64 * 1024;
void RecordCommand(std::vector<std::pair<std::string, int>>& commands, std::string command,
                   int code);
