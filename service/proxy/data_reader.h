// Reads the DATA stream of an SMTP session: finds the end of the message and
// hands on the message bytes in the form every later step relies on.
//
// The message ends only at CR LF "." CR LF (RFC 5321 4.1.1.4): a "." line
// ended by a bare LF, or following a line ended by a bare LF, is message
// text. Such ambiguity is what "SMTP smuggling" uses to make a server behind
// the gateway see an end (and a second message) that the gateway did not, so
// the bytes handed on never hold one: a line ended by a bare LF is handed on
// ended by CR LF, and a "." line that does not end the message is handed on
// dot-stuffed (".."), which the next server reads as the text ".". A CR that
// is not followed by LF is data. Everything else passes unchanged, so a
// client that sends CR LF lines gets its message through byte for byte. The
// final "." line is not handed on; the CR LF before it is.
//
// Belongs to one session and its thread. Never throws except std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

class TDataReader {
 public:
  // Appends the message bytes of aChunk to aOut. Returns the offset in
  // aChunk just after the end-of-data line, or npos when the message goes
  // on (the bytes after the end are the client's next commands).
  size_t Read(std::string_view aChunk, std::string& aOut);
  // A new message starts (the stream begins at the start of a line).
  void Reset();

 private:
  void Partial(std::string_view aPiece, std::string& aOut);
  bool LineEnd(std::string_view aPiece, std::string& aOut);

  std::string fHeld;          // the line so far when it may still be ".", or a last CR
  bool fLineEmpty = true;     // nothing of the current line handed on yet
  bool fAfterBareLF = false;  // the line before ended with a bare LF
};
