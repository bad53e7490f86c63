#include "service/msg/codecs.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>

#include "common/password_cipher.h"

namespace {

std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// Base64 as a mail body carries it: lines of 76 characters, each with CRLF.
std::string WrapLines(std::string_view text, size_t width) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) {
    out.append(text.substr(i, width));
    out.append("\r\n");
  }
  return out;
}

// ---------------------------------------------------------------------------
// Base64 body decoder

TEST(Base64DecoderTest, DecodesWholeTextsLeniently) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},  // three sextets: two bytes
      {"QUI", "AB"},   // padding is not needed
      {"QQ==", "A"},   // two sextets: one byte
      {"Q", ""},       // a lone sextet carries no whole byte
      {"QU\r\nJD\r\n", "ABC"},
      {" Q U J D ", "ABC"},
      {"QU!!J\x01\xff*D", "ABC"},  // bytes outside the alphabet are skipped
      {"-_QUJD", "ABC"},           // URL-safe letters are not part of the alphabet
      // "=" is skipped like any other non-alphabet byte, so a padded group in
      // the middle does not end the body: its sextets join the next ones.
      {"QQ==QUJD", "A\x04\x14$"},
      {"////", "\xff\xff\xff"},
      {"++++", "\xfb\xef\xbe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64Body(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(Base64DecoderTest, AnySplitOfTheInputGivesTheSameBytes) {
  const std::string data = AllBytes() + "tail";
  const struct {
    std::string plain;
    std::string body;
  } cases[] = {
      {data, WrapLines(Base64Encode(data), 76)},  // ends in a full group
      {data.substr(0, 254), WrapLines(Base64Encode(data.substr(0, 254)), 7)},  // "==" padding
      {data.substr(0, 253), Base64Encode(data.substr(0, 253))},                // "=" padding
      {"AB", "Q\r\nU\r\nI"},
  };
  for (const auto& [plain, body] : cases) {
    const std::string whole = DecodeBase64Body(body);
    ASSERT_EQ(whole, plain) << body;
    for (size_t chunk = 1; chunk <= body.size(); ++chunk) {
      TBase64Decoder decoder;
      std::string out;
      for (size_t pos = 0; pos < body.size(); pos += chunk) {
        decoder.Feed(std::string_view(body).substr(pos, chunk), out);
      }
      decoder.Finish(out);
      ASSERT_EQ(out, whole) << "chunk size " << chunk;
    }
  }
}

TEST(Base64DecoderTest, FinishEndsOneBodyAndResetDropsLeftovers) {
  TBase64Decoder decoder;
  std::string out;
  decoder.Feed("QUI", out);
  EXPECT_EQ(out, "");
  decoder.Finish(out);
  EXPECT_EQ(out, "AB");
  // A leftover of the first body must not leak into the second.
  decoder.Feed("QUJD", out);
  decoder.Finish(out);
  EXPECT_EQ(out, "ABABC");

  out.clear();
  decoder.Feed("QU", out);
  decoder.Reset();
  decoder.Feed("QUJD", out);
  decoder.Finish(out);
  EXPECT_EQ(out, "ABC");
}

// ---------------------------------------------------------------------------
// Quoted-printable

TEST(QuotedPrintableTest, Decodes) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a=3Db", "a=b"},
      {"a=3db", "a=b"},  // lower-case hex digits
      {"caf=C3=A9", "caf\xC3\xA9"},
      {"=00=FF", std::string_view("\0\xff", 2)},
      {"==41", "=A"},  // the first "=" is malformed, the second starts an escape
      // Soft line breaks, with and without transport padding, vanish.
      {"long=\r\nline", "longline"},
      {"long=\nline", "longline"},
      {"long= \t\r\nline", "longline"},
      {"last line=", "last line"},
      {"last line=  ", "last line"},
      // Hard line breaks and the whitespace before them are content.
      {"a \r\nb\r\n", "a \r\nb\r\n"},
      // Malformed escapes stay literally and what follows is still decoded.
      {"a=4", "a=4"},
      {"a=G1=41", "a=G1A"},
      {"a=4G", "a=4G"},
      {"a= x", "a= x"},
      {"a=\rb", "a=\rb"},
      {"=", ""},  // a soft break at the end of the input
      {"100% =?", "100% =?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeQuotedPrintable(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(QuotedPrintableTest, EncodesText) {
  const struct {
    std::string_view data;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"caf\xC3\xA9", "caf=C3=A9"},
      {"line one\r\nline two\r\n", "line one\r\nline two\r\n"},
      {"trailing \r\ntab\t", "trailing=20\r\ntab=09"},
      {"lone\nLF and lone\rCR", "lone=0ALF and lone=0DCR"},
      {std::string_view("\0", 1), "=00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeQuotedPrintable(c.data), c.expected) << '"' << c.data << '"';
  }
}

TEST(QuotedPrintableTest, EncodedLinesStayShortAndDecodeBack) {
  const std::string inputs[] = {
      std::string(76, 'x'),
      std::string(200, 'x') + "\r\n" + std::string(75, 'y'),
      std::string(74, 'x') + "\xE9\xE9",  // an escape does not straddle a soft break
      std::string(80, ' '),
      AllBytes() + AllBytes(),
      "a\r\r\n\n\r\nb",
  };
  for (const std::string& data : inputs) {
    const std::string encoded = EncodeQuotedPrintable(data);
    EXPECT_EQ(DecodeQuotedPrintable(encoded), data);
    size_t start = 0;
    while (start <= encoded.size()) {
      size_t end = encoded.find("\r\n", start);
      if (end == std::string::npos) end = encoded.size();
      const std::string_view line = std::string_view(encoded).substr(start, end - start);
      EXPECT_LE(line.size(), 76u) << line;
      for (const unsigned char c : line) {
        EXPECT_TRUE(c == '\t' || (c >= 32 && c <= 126)) << static_cast<int>(c);
      }
      if (!line.empty()) {
        EXPECT_NE(line.back(), ' ') << line;
      }
      start = end + 2;
    }
  }
  EXPECT_EQ(EncodeQuotedPrintable(std::string(76, 'x')), std::string(75, 'x') + "=\r\nx");
}

// ---------------------------------------------------------------------------
// RFC 2047 encoded words

struct TWordCase {
  std::string_view text;
  std::string_view expected;
};

void ExpectDecodes(const TWordCase* begin, const TWordCase* end, const std::string& target) {
  for (const TWordCase* c = begin; c != end; ++c) {
    EXPECT_EQ(DecodeEncodedWords(c->text, target), c->expected) << '"' << c->text << '"';
  }
}

TEST(EncodedWordsTest, DecodesTheRfc2047Examples) {
  const TWordCase cases[] = {
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>",
       "Keld J\xC3\xB8rn Simonsen <keld@dkuug.dk>"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
       "Andr\xC3\xA9 Pirard <PIRARD@vm1.ulg.ac.be>"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n"
       "    =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       "If you can read this you understand the example."},
      {"Nathaniel Borenstein <nsb@thumper.bellcore.com> (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
       "Nathaniel Borenstein <nsb@thumper.bellcore.com> "
       "(\xD7\x9D\xD7\x95\xD7\x9C\xD7\xA9 \xD7\x9F\xD7\x91 "
       "\xD7\x99\xD7\x9C\xD7\x98\xD7\xA4\xD7\xA0)"},
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
  };
  ExpectDecodes(std::begin(cases), std::end(cases), "UTF-8");
}

TEST(EncodedWordsTest, DecodesQAndBFormsInAnyCase) {
  const TWordCase cases[] = {
      {"=?utf-8?q?caf=c3=a9?=", "caf\xC3\xA9"},
      {"=?UTF-8?Q?caf=C3=A9?=", "caf\xC3\xA9"},
      {"=?uTf-8?B?Y2Fmw6k=?=", "caf\xC3\xA9"},
      {"=?utf-8?b?Y2Fmw6k?=", "caf\xC3\xA9"},  // padding left out
      {"=?utf-8?q?a_b=5Fc?=", "a b_c"},        // "_" is a space, "=5F" an underscore
      {"=?utf-8?q?"
       "?=",
       ""},                                  // empty text (split: "??=" reads as a trigraph)
      {"=?US-ASCII*EN?Q?Keith?=", "Keith"},  // RFC 2231 language suffix
      {"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
  };
  ExpectDecodes(std::begin(cases), std::end(cases), "UTF-8");
}

TEST(EncodedWordsTest, EachWordStartsInTheInitialShiftState) {
  // The first word switches to JIS X 0208 and breaks off mid-character; the
  // second, in the same charset, is plain ASCII again.
  EXPECT_EQ(DecodeEncodedWords("=?ISO-2022-JP?B?GyRCJUYl?= =?ISO-2022-JP?Q?ab?="),
            "=?ISO-2022-JP?B?GyRCJUYl?= ab");
}

TEST(EncodedWordsTest, JoinsOnlyWordsSeparatedByWhitespace) {
  const TWordCase cases[] = {
      {"Hello =?utf-8?q?W=C3=B6rld?=!", "Hello W\xC3\xB6rld!"},
      {"=?utf-8?q?a?=\t=?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?=\r\n\t=?utf-8?q?b?=\n =?utf-8?q?c?=", "abc"},
      {"=?utf-8?q?a?=?=?utf-8?q?b?=", "a?b"},
      {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
      {"=?utf-8?q?a?=  ", "a  "},  // trailing whitespace is plain text
      {"  =?utf-8?q?a?=", "  a"},
      // A word glued to plain text is still decoded.
      {"x=?utf-8?q?a?=y", "xay"},
      // Whitespace next to a word left undecoded stays: that word is text.
      {"=?utf-8?q?a?= =?x-unknown?q?b?= =?utf-8?q?c?=", "a =?x-unknown?q?b?= c"},
  };
  ExpectDecodes(std::begin(cases), std::end(cases), "UTF-8");
}

TEST(EncodedWordsTest, LeavesBadWordsAsTheyAre) {
  const TWordCase cases[] = {
      {"", ""},
      {"no words at all \xE9", "no words at all \xE9"},
      {"=?x-no-such-charset?Q?abc?=", "=?x-no-such-charset?Q?abc?="},
      {"=?utf-8?q?=FF?=", "=?utf-8?q?=FF?="},    // invalid UTF-8
      {"=?utf-8?q?=C3?=", "=?utf-8?q?=C3?="},    // truncated sequence
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},    // unknown encoding
      {"=?utf-8?qq?abc?=", "=?utf-8?qq?abc?="},  // encoding is one letter
      {"=?"
       "?q?abc?=",
       "=?"
       "?q?abc?="},                            // empty charset
      {"=?*en?q?abc?=", "=?*en?q?abc?="},      // only a language
      {"=?utf 8?q?abc?=", "=?utf 8?q?abc?="},  // space in the charset
      {"=?UTF-8//IGNORE?q?abc?=", "=?UTF-8//IGNORE?q?abc?="},
      {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},  // space in the text
      {"=?utf-8?q?a=4?=", "=?utf-8?q?a=4?="},  // bad escape
      {"=?utf-8?q?a=ZZ?=", "=?utf-8?q?a=ZZ?="},
      {"=?utf-8?b?QQ=?=", "=?utf-8?b?QQ=?="},    // bad padding
      {"=?utf-8?b?QU!D?=", "=?utf-8?b?QU!D?="},  // outside the alphabet
      {"=?utf-8?q?abc", "=?utf-8?q?abc"},        // unterminated
      {"=?utf-8?q?abc?", "=?utf-8?q?abc?"},
      {"=?utf-8?q", "=?utf-8?q"},
      {"=?", "=?"},
      {"=?=?utf-8?q?a?=", "=?a"},  // a word right after a false start
      {"=?utf-8?q?a?b?=", "=?utf-8?q?a?b?="},
  };
  ExpectDecodes(std::begin(cases), std::end(cases), "UTF-8");
}

TEST(EncodedWordsTest, ConvertsIntoTheTargetCharset) {
  const TWordCase cases[] = {
      {"=?utf-8?q?caf=C3=A9?=", "caf\xE9"},
      {"=?ISO-8859-1?Q?caf=E9?=", "caf\xE9"},
      {"=?windows-1252?q?=80?=", "=?windows-1252?q?=80?="},  // the euro sign has no Latin-1 byte
      {"=?utf-8?q?=D0=96?= =?utf-8?q?ok?=", "=?utf-8?q?=D0=96?= ok"},
  };
  ExpectDecodes(std::begin(cases), std::end(cases), "ISO-8859-1");
  EXPECT_EQ(DecodeEncodedWords("=?windows-1252?q?=80?=", "CP1252"), "\x80");
}

}  // namespace
