// Text as the database takes it: every value placed in a statement is UTF-8.
//
// Bytes from outside (an SMTP session, a header) need not be valid UTF-8; the
// database would refuse them and the statement would fail. Text that is not
// valid UTF-8 is read as Windows-1252 instead, the way the administration
// screens show it, so a stray 8-bit byte never costs a row. NUL bytes, which
// no text column holds, are dropped.
//
// Thread-safety: plain functions. Errors: none; every input gives a result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

bool IsValidUtf8(std::string_view text);

// `text` unchanged when it is valid UTF-8 without NUL bytes, else converted.
std::string ToDbText(std::string_view text);

// The first `maxChars` characters of UTF-8 `text` (a column of that width
// holds them): never cuts inside a character.
std::string CutChars(std::string_view text, size_t maxChars);
