// The SMTP text units of a session: client lines cut from what the client
// sends, upstream replies cut from what the server sends, the name/parameter
// split of a command line, the code/text split of a reply, and the hiding of
// disabled EHLO extensions.
//
// Plain values without locking; a session owns one request and one response.
// Nothing here throws except std::bad_alloc; any byte string is accepted.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct TCommandParts {
  std::string name;
  std::string params;
};

// Cuts a command line into name and parameters. The name is the whole line
// unless a separator is found: scanning from the start, the first space makes
// the name the text before it and the parameters the trimmed rest; a ":"
// before a second space makes the name the text before the ":" and the
// parameters the trimmed text after it, and ends the scan; a second space
// ends it too. Other bytes below 33 act like a space without being counted.
// "MAIL FROM:<a@b>" gives "MAIL FROM" and "<a@b>", "EHLO host" gives "EHLO"
// and "host".
TCommandParts SplitCommand(std::string_view line);

// Client text in command mode, taken one line at a time (pipelined commands
// that arrive together are handled one after the other).
class TRequest {
 public:
  // Longest command line kept: a client that sends more without a line feed
  // is refused instead of growing the buffer without bound.
  static constexpr size_t kMaxLine = 64 * 1024;

  enum class TTake { None, Line, TooLong };

  void Add(std::string_view chunk) { fBuf.append(chunk); }
  // Takes the first complete line: trailing white space removed, every byte
  // below 32 turned into a space, split into name and parameters. None when
  // no line feed arrived yet (TooLong when the partial line is over kMaxLine,
  // which is then dropped).
  TTake TakeLine();
  // Bytes after the last line taken (the start of a message body once DATA
  // was accepted), removed from the request.
  std::string TakeRest();
  bool Empty() const { return fPos == fBuf.size(); }
  // Bytes received and not taken yet.
  size_t Pending() const { return fBuf.size() - fPos; }
  // The bytes not taken yet end with a line that has no line feed yet.
  bool HasPartialLine() const { return !Empty() && fBuf.back() != '\n'; }
  void Clear();

  // The last line taken.
  bool Valid() const { return fValid; }
  const std::string& Command() const { return fCommand; }
  const std::string& CommandName() const { return fParts.name; }
  const std::string& Params() const { return fParts.params; }

 private:
  std::string fBuf;
  size_t fPos = 0;      // where the bytes not taken yet start
  size_t fScanned = 0;  // bytes from fPos known to hold no line feed
  std::string fCommand;
  TCommandParts fParts;
  bool fValid = false;
};

// Upstream text, taken one complete reply at a time. A reply is complete at
// its last line: a line that does not continue with "-" after the code.
class TResponse {
 public:
  void Add(std::string_view chunk) { fBuf.append(chunk); }
  // The first complete reply with all its lines and line ends, removed from
  // the buffer; nullopt while none is complete.
  std::optional<std::string> TakeReply();
  bool Empty() const { return fBuf.empty(); }
  void Clear() { fBuf.clear(); }

 private:
  std::string fBuf;
};

// A reply's leading digits as a number (0 when there are none) and the text
// after the byte that follows them, trimmed.
struct TReplyParts {
  int code = 0;
  std::string text;
};
TReplyParts ParseReply(std::string_view reply);

// Drops the lines of an EHLO reply whose keyword (the text after a line's
// first four bytes, up to the next space) `isDisabled` names. A dropped last
// line is replaced by "250 OK". Lines are joined with CR LF, without a final
// line end.
std::string HideExtensions(std::string_view reply,
                           const std::function<bool(std::string_view)>& isDisabled);

// An EHLO reply (lines joined with CR LF, no final line end) with one more
// keyword line at its end.
std::string AddExtension(std::string_view reply, std::string_view keyword);

// A reply without its trailing white space. A last line that is only a code
// keeps one space after it ("250 "), so it still reads as the last line.
std::string TrimReply(std::string_view reply);

// Replaces every byte below 32 by a space.
std::string ControlsToSpaces(std::string_view text);
