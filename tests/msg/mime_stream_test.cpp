// The streaming parser: cutting chunks into lines, header and body modes,
// boundaries, folding, the end-of-data line and the limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/msg/mime_test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Lines

TEST(MsgStreamTest, LinesEndAtLfOrCrlfAndALoneCrIsData) {
  // Each input is fed as one chunk, and the output is what AsText gives back. A bare LF ends a
  // line and is written back as CRLF. A CR that no LF follows stays in the line as data, but a CR
  // as the very last byte ends the last line.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"A: 1\r\n\r\nx\r\n", "A: 1\r\n\r\nx\r\n"},
      {"A: 1\n\nx\ny\n", "A: 1\r\n\r\nx\r\ny\r\n"},
      {"A: 1\r\n\r\nx\ry\r\n", "A: 1\r\n\r\nx\ry\r\n"},          // a lone CR inside a line
      {"A: 1\r\n\r\nfirst\r.\r\n", "A: 1\r\n\r\nfirst\r.\r\n"},  // no "." line here
      {"A: 1\n\r\nx\r\r\n", "A: 1\r\n\r\nx\r\r\n"},              // CR CR LF: the first CR is data
      {"A: 1\r\n\r\n\n\r", "A: 1\r\n\r\n\r\n\r\n"},              // a last CR ends the last line
      {"A: 1\r\n\r\nlast", "A: 1\r\n\r\nlast\r\n"},              // Finish takes the last piece
      {"A: 1", "A: 1\r\n"},                                      // a header without its empty line
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(MsgStreamTest, EverySplitOfTheInputGivesTheSameLines) {
  // Holds a fold, a lone CR, LF-only endings, CR CR LF and a trailing CR, so some cut points fall
  // between a CR and its LF.
  const std::string text = "A: 1\r\n\tfold\rB: 2\n\r\nx\r\r\ny\n\rz\r\n\r\n--\r";
  const std::string whole = RoundTrip(text);
  // Each pair of cut points i <= j gives three pieces, some of them empty. For n bytes that is
  // (n+1)(n+2)/2 parses, and each must match the one-chunk parse.
  for (size_t i = 0; i <= text.size(); ++i) {
    for (size_t j = i; j <= text.size(); ++j) {
      TMsg msg;
      TMsgStream stream(msg, true);
      stream.Write(std::string_view(text).substr(0, i));
      stream.Write("");  // an empty chunk between the halves of a CRLF changes nothing
      stream.Write(std::string_view(text).substr(i, j - i));
      stream.Write(std::string_view(text).substr(j));
      stream.Finish();
      ASSERT_EQ(msg.AsText(), whole) << "cut at " << i << " and " << j;
    }
  }
}

TEST(MsgStreamTest, NulBytesAreData) {
  // The length is passed because the literal holds NUL bytes: 10 bytes of field line, 2 of blank
  // line, then 3 and 7 of body.
  const std::string text("X-A: a\0b\r\n\r\n\0\r\nbo\0dy\r\n", 22);
  TMsg msg;
  ParseInto(msg, text);
  // The NUL stays inside the field value, just as it does in the body.
  EXPECT_EQ(msg.Header.FieldByName("X-A"), std::string("a\0b", 3));
  EXPECT_EQ(msg.Body.Content(), std::string("\0\r\nbo\0dy\r\n", 10));
  EXPECT_EQ(msg.AsText(), text);
}

TEST(MsgStreamTest, DotLineEndsTheMessage) {
  // The "." line ends the data. A stuffed ".." line is not a "." line.
  const std::string data = "Subject: s\r\n\r\n..stuffed\r\nlast\r\n.\r\nQUIT\r\n";
  TMsg msg;
  TMsgStream stream(msg);
  stream.Write(data);
  // Ignoring turns true once the "." line is seen, and later writes, here "QUIT" and "more", are
  // dropped.
  EXPECT_TRUE(stream.Ignoring());
  stream.Write("more\r\n");
  stream.Finish();
  // Dot-stuffing is kept: the message stays in transparent form.
  EXPECT_EQ(msg.AsText(), "Subject: s\r\n\r\n..stuffed\r\nlast\r\n");
  // RawSize counts whole chunks up to the one with the "." line.
  EXPECT_EQ(msg.RawSize, static_cast<int64_t>(data.size()));
}

TEST(MsgStreamTest, DotLineInTheHeaderEndsTheMessageToo) {
  // A "." line inside the header also ends the message and drops the rest. A dot followed by other
  // bytes, such as ". " or ".x", is ordinary data.
  EXPECT_EQ(RoundTrip("A: 1\r\n.\r\nB: 2\r\n\r\nbody\r\n"), "A: 1\r\n");
  EXPECT_EQ(RoundTrip("A: 1\r\n\r\n. \r\n.x\r\n"), "A: 1\r\n\r\n. \r\n.x\r\n");
}

// ---------------------------------------------------------------------------
// Header

TEST(MsgStreamTest, HeaderLinesThatAreNotFieldsAreKeptAsText) {
  // A field needs a name of printable ASCII other than space, followed directly by a colon, and
  // the name may be empty. A space before the colon, a DEL byte or a byte above 127 makes the line
  // text.
  const struct {
    std::string_view line;
    bool field;
  } cases[] = {
      {"Subject: x", true},
      {"X-Empty:", true},
      {"Odd!#$%&'*+-.^_`{|}~name: x", true},
      {": no name", true},  // an empty name is still a field
      {"From someone Fri Apr 06 2001", false},
      {"Subject : x", false},
      {"Spaced Name: x", false},
      {"No colon at all", false},
      {"Name\x7f: x", false},
      {"\xc4hm: x", false},
  };
  for (const auto& c : cases) {
    // Putting each line before "A: 1" gives two header entries either way, so A at index 1 shows
    // that a text line still holds its place.
    const std::string text = std::string(c.line) + "\r\nA: 1\r\n\r\n";
    TMsg msg;
    ParseInto(msg, text);
    ASSERT_EQ(msg.Header.FieldCount(), 2) << c.line;
    EXPECT_EQ(msg.Header.FieldByIndex(0).IsText(), !c.field) << c.line;
    EXPECT_EQ(msg.Header.GetIndex("A"), 1) << c.line;
    EXPECT_EQ(RoundTrip(text), text) << c.line;
  }
  // Not a field, so never found by name.
  TMsg msg;
  ParseInto(msg, "Subject : x\r\n\r\n");
  // Text lines are never matched by name, and a header without fields finds nothing for the empty
  // name either.
  EXPECT_EQ(msg.Header.FindField("Subject"), nullptr);
  EXPECT_EQ(msg.Header.FindField(""), nullptr);
}

TEST(MsgStreamTest, AMessageWithoutFieldsKeepsItsFirstParagraph) {
  // When the data does not start with a field, the first paragraph, even a line that looks like a
  // fold, is written back byte for byte.
  for (const std::string text : {"Hello world\r\n\r\nsecond\r\n", "Hello\r\nworld\r\n",
                                 "\tfolded first\r\nA: 1\r\n\r\nx\r\n"}) {
    EXPECT_EQ(RoundTrip(text), text);
  }
}

TEST(MsgStreamTest, FoldedFieldIsKeptAsReceived) {
  const std::string text = "Subject: one\r\n\ttwo\r\n  three\r\nTo: x\r\n\r\n";
  TMsg msg;
  ParseInto(msg, text);
  const THeaderField& subject = msg.Header.FieldByIndex(0);
  // The continuation lines join the field, which is kept as received and is not marked as changed.
  EXPECT_TRUE(subject.IsMultiline());
  EXPECT_FALSE(subject.Changed());
  // Value keeps the CRLFs of the folds. UnfoldedValue removes only those CRLFs, leaving the tab
  // and spaces.
  EXPECT_EQ(subject.Value(), "one\r\n\ttwo\r\n  three");
  EXPECT_EQ(subject.UnfoldedValue(), "one\ttwo  three");
  EXPECT_EQ(msg.AsText(), text);
}

TEST(MsgStreamTest, FoldedContentTypeIsParsedWhenComplete) {
  const std::string text =
      "Content-Type: multipart/mixed;\r\n boundary=\"b1\"\r\n\r\n--b1\r\n\r\none\r\n--b1--\r\n";
  TMsg msg;
  ParseInto(msg, text);
  // The boundary sits on the continuation line, so Content-Type can be read only after the field
  // is complete.
  EXPECT_EQ(msg.Header.Boundary(), "b1");
  EXPECT_EQ(msg.PartCount(), 1);
  EXPECT_EQ(msg.AsText(), text);
}

TEST(MsgStreamTest, ContinuationWithoutAFieldIsKeptAsText) {
  // At the start of the message, and at the start of a sub-part's header: the
  // line must not extend the last field of the part before.
  const std::string text =
      "\tlost\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\tlost too\r\n"
      "X: 1\r\n\r\nbody\r\n--b--\r\n";
  TMsg msg;
  ParseInto(msg, text);
  // Both "lost" lines become text entries: one at index 0 of the root header, the other in the
  // sub-part header, where X is still parsed as a field.
  EXPECT_TRUE(msg.Header.FieldByIndex(0).IsText());
  EXPECT_EQ(msg.Header.FieldByIndex(1).Raw(), "Content-Type: multipart/mixed; boundary=b");
  ASSERT_EQ(msg.PartCount(), 1);
  EXPECT_EQ(msg.PartByIndex(0).Header.FieldByName("X"), "1");
  EXPECT_EQ(RoundTrip(text), text);
}

// ---------------------------------------------------------------------------
// Multiparts

const std::string kMixedHeader = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";

TEST(MsgStreamTest, MultipartKeepsPreamblePartsAndEpilogue) {
  const std::string text = kMixedHeader +
                           "preamble\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n"
                           "--b\r\n\r\ntwo\r\n\r\n--b--\r\nepilogue\r\n\r\n";
  TMsg msg;
  ParseInto(msg, text);
  // The preamble holds everything before the first boundary line, its blank line included.
  EXPECT_EQ(msg.Preamble(), "preamble\r\n\r\n");
  ASSERT_EQ(msg.PartCount(), 2);
  // A body keeps the CRLF just before the next boundary line, so it is "one\r\n" rather than
  // "one". The blank line after "two" is kept as well.
  EXPECT_EQ(msg.PartByIndex(0).Body.Content(), "one\r\n");
  EXPECT_EQ(msg.PartByIndex(1).Body.Content(), "two\r\n\r\n");
  // The epilogue holds everything after the closing line.
  EXPECT_EQ(msg.Epilogue(), "epilogue\r\n\r\n");
  EXPECT_EQ(msg.AsText(), text);
  EXPECT_EQ(msg.Size(), static_cast<int64_t>(text.size()));
}

TEST(MsgStreamTest, BoundaryLinesAreReadAsRfc2046SaysAndKeptAsTheyCame) {
  const std::string kAltHeader = "Content-Type: multipart/alternative; boundary=i\r\n\r\n";
  const struct {
    const char* what;
    std::string in;
    int parts;
    std::string lastBody;  // of the last sub-part
  } cases[] = {
      {"a missing closing line stays missing", kMixedHeader + "--b\r\n\r\none\r\n", 1, "one\r\n"},
      {"no sub-parts", kMixedHeader + "pre\r\n--b--\r\nepi\r\n", 0, ""},
      {"no sub-parts, no closing line", kMixedHeader + "pre\r\n", 0, ""},
      {"padding after the boundary, and text after it",
       kMixedHeader + "--b \t\r\n\r\none\r\n--bx\r\n\r\ntwo\r\n--b--\r\n", 1,
       "one\r\n--bx\r\n\r\ntwo\r\n"},
      {"a closing line with padding", kMixedHeader + "--b\r\n\r\none\r\n--b--  \r\n", 1, "one\r\n"},
      {"an unended sub-part header takes the next boundary line as text",
       kMixedHeader + "--b\r\nX: 1\r\n--b\r\nY: 2\r\n\r\ntwo\r\n--b--\r\n", 1, "two\r\n"},
      {"a closed multipart takes no further parts",
       kMixedHeader + "--b\r\n\r\none\r\n--b--\r\nepi\r\n--b\r\n\r\ntwo\r\n", 1, "one\r\n"},
      {"a line of another boundary is text", kMixedHeader + "--b\r\n\r\n--c\r\n--b--\r\n", 1,
       "--c\r\n"},
      {"an outer boundary ends an inner multipart left open",
       kMixedHeader + "--b\r\n" + kAltHeader + "--i\r\n\r\nx\r\n--b\r\n\r\ny\r\n--b--\r\n", 2,
       "y\r\n"},
  };
  // Padding after "--b" still makes a boundary line, but "--bx" is body text. After "--b--",
  // further "--b" lines go to the epilogue, and an outer boundary line closes an inner multipart
  // left open. A sub-part header with no blank line takes the next "--b" line as header text, so
  // two sub-parts become one.
  for (const auto& c : cases) {
    TMsg msg;
    ParseInto(msg, c.in);
    // RoundTrip parses separately from msg, so both the written-back text and the tree are
    // checked.
    EXPECT_EQ(RoundTrip(c.in), c.in) << c.what;
    EXPECT_EQ(msg.Size(), static_cast<int64_t>(c.in.size())) << c.what;
    ASSERT_EQ(msg.PartCount(), c.parts) << c.what;
    if (c.parts > 0) {
      EXPECT_EQ(msg.PartByIndex(c.parts - 1).Body.Content(), c.lastBody) << c.what;
    }
  }
}

TEST(MsgStreamTest, AMultipartGivenAPartByCodeIsClosed) {
  TMsg msg;
  // The input ends without its closing line.
  ParseInto(msg, kMixedHeader + "--b\r\n\r\none\r\n");
  TPart& added = msg.AddPart();
  added.Body.SetContent("two\r\n");
  // Adding a part by code closes the multipart: the output gains the new part's boundary line and
  // a "--b--" line.
  EXPECT_EQ(msg.AsText(), kMixedHeader + "--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\n");
}

TEST(MsgStreamTest, NestedMultipartsFindTheirOwnBoundaries) {
  const std::string text = kMixedHeader +
                           "--b\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
                           "--inner\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                           "--inner\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
                           "--inner--\r\ninner epilogue\r\n"
                           "--b\r\nContent-Type: text/plain; name=a.txt\r\n\r\nfile\r\n--b--\r\n";
  TMsg msg;
  ParseInto(msg, text);
  ASSERT_EQ(msg.PartCount(), 2);
  const TPart& alternative = msg.PartByIndex(0);
  ASSERT_EQ(alternative.PartCount(), 2);
  // The inner epilogue, between "--inner--" and the next "--b", stays with the inner multipart.
  EXPECT_EQ(alternative.Epilogue(), "inner epilogue\r\n");
  // Deep counts down from the root at 0, Index is the place within the parent, and Master is the
  // root from any depth.
  EXPECT_EQ(alternative.PartByIndex(1).Deep(), 2);
  EXPECT_EQ(alternative.PartByIndex(1).Index(), 1);
  EXPECT_EQ(alternative.PartByIndex(1).Master(), &msg);
  // The name parameter makes this text/plain part an attachment.
  EXPECT_TRUE(msg.PartByIndex(1).IsAttach);
  EXPECT_EQ(msg.AsText(), text);
}

// ---------------------------------------------------------------------------
// Long lines and limits

TEST(MsgStreamTest, LongBodyLineGoesToTheBodyBeforeItEnds) {
  TMsgTempDir dir;
  // Three times kSpillSize bytes with no line end, fed in 1000-byte pieces.
  const std::string line(3 * TBody::kSpillSize, 'A');
  TMsg msg;
  TMsgStream stream(msg);
  stream.Write("Subject: s\r\n\r\n");
  for (size_t pos = 0; pos < line.size(); pos += 1000) stream.Write(line.substr(pos, 1000));
  // Not yet ended, but already in the spill file rather than waiting in memory.
  EXPECT_TRUE(msg.Body.IsSpilled());
  stream.Write("\r\nnext\r\n");
  stream.Finish();
  // The line joins the rest of the body unbroken.
  EXPECT_EQ(msg.Body.Content(), line + "\r\nnext\r\n");
}

TEST(MsgStreamTest, LongLineThatMayBeABoundaryLineWaitsForItsEnd) {
  // The boundary lines outgrow kLongLine before they end.
  const std::string boundary(2 * TMsgStream::kLongLine, 'q');
  const std::string header = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  const std::string text = header + "--" + boundary + "\r\n\r\none\r\n--" + boundary +
                           "\r\n\r\ntwo\r\n--" + boundary + "--\r\n";
  TMsg msg;
  // Chunks of 1000 bytes, so each boundary line arrives over several writes.
  ParseInto(msg, text, 1000);
  ASSERT_EQ(msg.PartCount(), 2);
  EXPECT_EQ(msg.PartByIndex(0).Body.Content(), "one\r\n");
  EXPECT_EQ(msg.PartByIndex(1).Body.Content(), "two\r\n");
  EXPECT_EQ(msg.AsText(), text);
}

// Builds aLevels multiparts, each holding the next one as its single sub-part, with one text body
// at the bottom and the closing lines in reverse order.
std::string NestedMultiparts(int aLevels) {
  // Names of one width: no boundary is the start of another.
  const auto name = [](int i) {
    char text[16];
    // "%04d" pads the number to four digits, so name(7) is "n0007".
    std::snprintf(text, sizeof text, "n%04d", i);
    return std::string(text);
  };
  std::string text;
  for (int i = 0; i < aLevels; ++i) {
    text +=
        "Content-Type: multipart/mixed; boundary=\"" + name(i) + "\"\r\n\r\n--" + name(i) + "\r\n";
  }
  text += "\r\ninnermost\r\n";
  // The innermost multipart closes first.
  for (int i = aLevels - 1; i >= 0; --i) text += "--" + name(i) + "--\r\n";
  return text;
}

TEST(MsgStreamTest, DeepNestingIsBoundedAndWrittenBackUnchanged) {
  // Fifty levels more than the parser opens.
  const int levels = static_cast<int>(TMsgStream::kMaxOpenMultiparts) + 50;
  const std::string text = NestedMultiparts(levels);
  TMsg msg;
  TMsgStream stream(msg);
  stream.Write(text);
  stream.Finish();
  // Going past the limit is reported through Errors.
  EXPECT_FALSE(stream.Errors().empty());
  int depth = 0;
  // Follows the first sub-part downward, counting each multipart that was parsed as one.
  for (const TPart* part = &msg; part->PartCount() > 0; part = &part->PartByIndex(0)) ++depth;
  // Levels past the limit are not parsed into parts, yet their lines are kept, so the text and
  // Size still match the input.
  EXPECT_EQ(depth, static_cast<int>(TMsgStream::kMaxOpenMultiparts));
  EXPECT_EQ(msg.AsText(), text);
  EXPECT_EQ(msg.Size(), static_cast<int64_t>(text.size()));
}

TEST(MsgStreamTest, PartCountIsBoundedAndLaterPartsStayText) {
  std::string text = kMixedHeader;
  // Each sub-part's body is its number, with 20 sub-parts more than kMaxParts.
  for (int i = 0; i < TMsgStream::kMaxParts + 20; ++i)
    text += "--b\r\n\r\n" + std::to_string(i) + "\r\n";
  text += "--b--\r\n";
  TMsg msg;
  ParseInto(msg, text);
  // No parts are made past the limit. Their boundary lines and bodies stay as text, so AsText
  // still equals the input.
  EXPECT_EQ(msg.PartCount(), TMsgStream::kMaxParts);
  EXPECT_EQ(msg.AsText(), text);
}

// ---------------------------------------------------------------------------
// Parser state

TEST(MsgStreamTest, ClearStartsOverInHeaderMode) {
  TMsg msg;
  TMsgStream stream(msg);
  // The "." line leaves the stream ignoring input inside an open multipart.
  stream.Write(kMixedHeader + "--b\r\n\r\nx\r\n.\r\n");
  ASSERT_TRUE(stream.Ignoring());
  // Clear resets the parser to header mode and empties the message.
  stream.Clear();
  EXPECT_FALSE(stream.Ignoring());
  EXPECT_EQ(msg.PartCount(), 0);
  // The new header names no boundary, so "--b" is plain body text.
  stream.Write("A: 1\r\n\r\n--b\r\n");
  stream.Finish();
  EXPECT_EQ(msg.AsText(), "A: 1\r\n\r\n--b\r\n");
}

TEST(MsgStreamTest, LinesFedOneByOne) {
  TPart part;
  TMsgStream stream(part);
  // WriteLine takes lines without their endings. The empty string ends the header, and "..dots" is
  // neither unstuffed nor taken as a "." line.
  for (const char* line : {"Subject: s", "\tfolded", "", "body", "..dots"}) stream.WriteLine(line);
  EXPECT_EQ(part.AsText(), "Subject: s\r\n\tfolded\r\n\r\nbody\r\n..dots\r\n");
  // Only Write counts raw bytes, and WriteLine does not.
  EXPECT_EQ(part.RawSize, 0);
}

TEST(MsgStreamTest, RawSizeGoesToTheMessage) {
  TMsg msg;
  TPart& sub = msg.AddPart();
  TMsgStream stream(sub);
  stream.Write("A: 1\r\n\r\nx\r\n");
  // The 11 raw bytes (6 of field line, 2 of blank line, 3 of body) are counted on the master
  // message, not on the sub-part being filled.
  EXPECT_EQ(msg.RawSize, 11);
  EXPECT_EQ(sub.RawSize, 0);
}

TEST(MsgStreamTest, AHeaderPastItsLimitsGivesTheMessageUp) {
  // One field line more than kMaxHeaderLines.
  const std::string manyFields = [] {
    std::string text;
    for (size_t i = 0; i <= TMsgStream::kMaxHeaderLines; ++i) text += "X: y\r\n";
    return text;
  }();
  // kMaxHeaderBytes of value after "X: ", with no line end.
  const std::string longLine = "X: " + std::string(TMsgStream::kMaxHeaderBytes, 'y');
  const struct {
    const char* what;
    std::string text;
    bool tooLarge;
  } cases[] = {
      {"one field too many", manyFields + "\r\nbody\r\n", true},
      {"a field line without an end, past the byte limit", longLine, true},
      {"a long line in the body is no header", "A: 1\r\n\r\n" + longLine + "\r\n", false},
      {"the limit is per part",
       kMixedHeader + "--b\r\n" + manyFields.substr(10) + "\r\nx\r\n--b\r\n" +
           manyFields.substr(10) + "\r\ny\r\n--b--\r\n",
       false},
  };
  // Each text is fed in chunks of 4096 bytes.
  for (const auto& c : cases) {
    TMsg msg;
    TMsgStream stream(msg, true);
    for (size_t pos = 0; pos < c.text.size(); pos += 4096) stream.Write(c.text.substr(pos, 4096));
    stream.Finish();
    // RawSize still counts every byte fed, even when the header went past a limit.
    EXPECT_EQ(stream.HeaderTooLarge(), c.tooLarge) << c.what;
    EXPECT_EQ(msg.RawSize, static_cast<int64_t>(c.text.size())) << c.what;
    if (c.tooLarge) {
      // A header past its limits keeps no more than kMaxHeaderLines fields. Otherwise the text
      // comes back unchanged.
      EXPECT_LE(msg.Header.FieldCount(), static_cast<int>(TMsgStream::kMaxHeaderLines)) << c.what;
    } else {
      EXPECT_EQ(msg.AsText(), c.text) << c.what;
    }
  }
}

}  // namespace
