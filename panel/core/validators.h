// Checks on values that reach the panel from its pages and its dialogs:
// identifiers the bridge passes on to the service, connection names, and
// which hosts may be spoken to without TLS.
//
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace PanelCheck {

// A session id: 14 digits and 2 hexadecimal digits.
bool IsSessionId(std::string_view text);
// A message id: a session id, "-" and 3 hexadecimal digits.
bool IsMessageId(std::string_view text);
// A two-letter country code (letters only).
bool IsCountryCode(std::string_view text);
// A positive decimal integer within int range, as the pages pass list ids.
bool IsPositiveId(long long value);
// An e-mail address as the good and bad lists take it: no spaces or control
// characters, at most 320 bytes, one "@" with text on both sides.
bool IsListAddress(std::string_view text);

// Loopback: 127.0.0.0/8, ::1 (also bracketed) and "localhost".
bool IsLoopbackHost(std::string_view host);

// "" when `name` is a valid connection name, else the message to show.
std::string ConnectionNameError(std::string_view name);

}  // namespace PanelCheck
