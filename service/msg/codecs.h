/*
 * MIME content codecs shared by the message model and everything that shows
 * or rewrites message text: the streaming base64 body decoder, quoted-printable
 * (RFC 2045) in both directions and the RFC 2047 encoded-word decoder for
 * header texts. Base64 encoding is Base64Encode from common/password_cipher.h.
 *
 * All of them work on byte strings: no locale, no assumption that the input
 * is valid in any character set.
 *
 * Threading: the free functions are pure and safe from any thread (each call
 * opens its own iconv handles). A TBase64Decoder object is used by one thread
 * at a time; separate objects are independent.
 *
 * Errors: nothing throws except std::bad_alloc. The decoders are lenient as
 * mail readers must be: base64 skips bytes outside its alphabet, malformed
 * quoted-printable escapes are kept as they are, and an encoded word that is
 * malformed, names an unknown charset or does not convert into the target
 * charset is left in the text undecoded.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Decodes a base64 body that arrives in pieces (lines, network chunks). Bytes
// outside the standard alphabet - line breaks, spaces, '=' padding, garbage -
// are skipped wherever they appear, and an incomplete group of four sextets is
// carried over to the next Feed, so any split of the input gives the same
// bytes as decoding it whole.
class TBase64Decoder {
 public:
  // Appends the bytes of every completed group to `out`.
  void Feed(std::string_view in, std::string& out);

  // Ends the input: three leftover sextets give two bytes, two give one, a
  // single one gives nothing. The decoder is then ready for a new body.
  void Finish(std::string& out);

  // Drops any leftover sextets without output.
  void Reset() {
    fBits = 0;
    fCount = 0;
  }

 private:
  uint32_t fBits = 0;  // the leftover sextets, most recent in the low bits
  int fCount = 0;      // how many sextets fBits holds (0..3)
};

// One-shot form of TBase64Decoder: Feed of the whole text, then Finish.
std::string DecodeBase64Body(std::string_view text);

// Quoted-printable body decoding: "=" followed by two hexadecimal digits
// (either case) becomes that byte; "=" followed by optional spaces or tabs and
// a line break (CRLF or LF), or by optional spaces or tabs up to the end of the
// input, is a soft line break and disappears. Any other "=" stays as it is, as
// does everything else, hard line breaks included.
std::string DecodeQuotedPrintable(std::string_view text);

// Quoted-printable encoding for text bodies: CRLF pairs are kept as hard line
// breaks; "=", control bytes (lone CR and LF included), bytes above 126 and a
// space or tab that ends a line are escaped as "=XX" (upper case); lines are
// cut with soft breaks ("=" CRLF) so that no encoded line exceeds 76
// characters. DecodeQuotedPrintable gives back the exact input.
std::string EncodeQuotedPrintable(std::string_view data);

// Decodes the RFC 2047 encoded words ("=?charset?Q|B?text?=", charset may
// carry an RFC 2231 "*language" suffix) in a header text into
// `target_charset`, which is any name iconv accepts. Charset and encoding
// letters are matched ignoring case. Linear whitespace (spaces, tabs, line
// breaks of a fold) between two decoded words is dropped; whitespace next to
// plain text is kept. Plain text outside encoded words is copied unchanged
// and not converted. A malformed word, an unknown charset or bytes that do not
// convert leave that word exactly as it was written.
std::string DecodeEncodedWords(std::string_view text, const std::string& target_charset = "UTF-8");
