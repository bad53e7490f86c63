// Which texts from the control panel may name a folder or file of the
// accounts tree, and how a refused text is shown in an answer.
//
// Domains: letters, digits, "-", ".", "[" and "]"; users: letters, digits
// and "!#$%&*+-.=_{}~"; neither "." nor "..", 1 to 255 bytes. A marker is
// cid "_" fid, optionally "_" copy id, then ".sndr" or ".rcpt" (cid and fid
// of letters, digits, "_" and "-"). A folder path below the accounts folder
// is "", "domain/" or "domain/user/". None of these can hold "/" inside a
// name or a NUL, so a valid name is always one path component.
//
// Thread-safety: plain functions. Errors: none; a refused text gives false
// or none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The folder that holds the default settings: never deleted or renamed.
inline constexpr std::string_view kDefaultAccount = "[Default]";

bool IsDomainName(std::string_view name);
bool IsUserName(std::string_view name);
bool IsMarkerName(std::string_view name);
// cid and fid of a marker (letters, digits, "_", "-"; 1 to 64 bytes).
bool IsFilterIdPart(std::string_view text);

// The names of a folder path ("" -> {}, "d/" -> {d}, "d/u/" -> {d, u});
// none for anything else.
std::optional<std::vector<std::string>> SplitAccountsPath(std::string_view path);

// `text` fit for a message: cut to 64 bytes, control characters as "_".
std::string ShownText(std::string_view text);
// "Invalid name '<text>'" and "Invalid id '<text>'".
std::string InvalidName(std::string_view text);
std::string InvalidId(std::string_view text);
