// Header fields: parameter parsing with its narrow grammar, what parsing a
// field changes, and editing a header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/msg/mime_test_support.h"

namespace {

// Flattens the parsed parameters, in order, into name and value pairs so they compare directly
// with a table row.
std::vector<std::pair<std::string, std::string>> Params(const THeaderField& aField) {
  std::vector<std::pair<std::string, std::string>> params;
  for (int i = 0; i < aField.ParamCount(); ++i) {
    params.emplace_back(aField.ParamByIndex(i).Name, aField.ParamByIndex(i).Value);
  }
  return params;
}

TEST(HeaderFieldTest, ParseParams) {
  using TList = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string value;
    std::string type;
    TList params;
  } cases[] = {
      {"text/plain; charset=us-ascii", "text/plain", {{"charset", "us-ascii"}}},
      {"TEXT/Plain;charset = \"x y;z\" ; format=flowed",
       "TEXT/Plain",
       {{"charset", "x y;z"}, {"format", "flowed"}}},
      {"multipart/mixed;\r\n\tboundary=\"=_b\"", "multipart/mixed", {{"boundary", "=_b"}}},
      // A full stop, plus sign or digit ends the type, and the list with it.
      {"application/vnd.ms-excel; name=a.xls", "application/vnd", {}},
      {"application/atom+xml; charset=utf-8", "application/atom", {}},
      {"audio/mp4; name=a", "audio/mp", {}},
      // RFC 2231 continuations end the list at the "*".
      {"text/plain; a=1; title*0=x; c=3", "text/plain", {{"a", "1"}}},
      {"text/plain; name=\"no closing quote", "text/plain", {{"name", "no closing quote"}}},
      {"text/plain; =nameless; a=1", "text/plain", {{"a", "1"}}},
      {"text/plain; a=", "text/plain", {{"a", ""}}},
      {"text/plain; ; a=1", "text/plain", {}},  // an empty name before ";" stops
      {"text/plain; a=x\x01y; b=2", "text/plain", {{"a", "x"}}},
      {"text/plain; digit2=x", "text/plain", {}},  // "2" is no name character
      {"", "", {}},
  };
  // A field set with SetValue alone has no type or parameters until ParseParams runs.
  for (const auto& c : cases) {
    THeaderField field;
    field.SetValue(c.value);
    field.ParseParams();
    EXPECT_EQ(field.Type(), c.type) << c.value;
    EXPECT_EQ(Params(field), c.params) << c.value;
  }
}

TEST(HeaderFieldTest, ParamByNameIgnoresCaseAndTakesTheFirst) {
  THeaderField field;
  field.SetValue("text/plain; Name=one; NAME=two");
  // The lookup ignores case and returns the first match, "one". A missing name gives nullptr, and
  // Clear resets both the count and the type.
  field.ParseParams();
  ASSERT_NE(field.ParamByName("name"), nullptr);
  EXPECT_EQ(field.ParamByName("name")->Value, "one");
  EXPECT_EQ(field.ParamByName("missing"), nullptr);
  field.Clear();
  EXPECT_EQ(field.ParamCount(), 0);
  EXPECT_EQ(field.Type(), "");
}

TEST(HeaderFieldTest, ParsingSetsTheHeaderAndThePart) {
  const struct {
    const char* fields;
    std::string contentType;
    std::string boundary;
    bool isAttach;
    std::string filename;
  } cases[] = {
      {"Content-Type: Multipart/Mixed; boundary=xyz\r\n", "Multipart/Mixed", "xyz", false, ""},
      {"content-type: text/plain; name=\"a b.txt\"\r\n", "text/plain", "", true, "a b.txt"},
      {"Content-Disposition: attachment; filename=r.pdf\r\n", "", "", true, "r.pdf"},
      {"Content-Disposition: attachment\r\n", "", "", false, ""},
      {"Content-Disposition: inline; name=x\r\n", "", "", false, ""},
      // A Content-Type without a boundary keeps the one before; the later
      // file name wins.
      {"Content-Type: multipart/mixed; boundary=a\r\nContent-Type: text/html; name=one\r\n"
       "Content-Disposition: attachment; filename=two\r\n",
       "text/html", "a", true, "two"},
      {"X-Other: text/plain; name=x\r\n", "", "", false, ""},
  };
  for (const auto& c : cases) {
    TPart part;
    // SetAsText parses the content fields by name, ignoring case. A name parameter on
    // Content-Type, or a filename parameter on Content-Disposition, sets Filename and IsAttach. An
    // "attachment" disposition without a filename sets neither.
    part.Header.SetAsText(c.fields);
    EXPECT_EQ(part.Header.ContentType(), c.contentType) << c.fields;
    EXPECT_EQ(part.Header.Boundary(), c.boundary) << c.fields;
    EXPECT_EQ(part.IsAttach, c.isAttach) << c.fields;
    EXPECT_EQ(part.Filename, c.filename) << c.fields;
  }
}

TEST(HeaderFieldTest, OnlyContentFieldsAreParsed) {
  TPart part;
  THeaderField& other = part.Header.AppendField("X-Other", "a/b; c=d");
  // A field whose name is not a content field is stored but never parsed, even when appended.
  EXPECT_EQ(other.Type(), "");
  EXPECT_EQ(other.ParamCount(), 0);
}

// ---------------------------------------------------------------------------
// Editing

TEST(HeaderTest, LookupByNameIgnoresCase) {
  TPart part;
  part.Header.SetAsText("Received: one\r\nSUBJECT: first\r\nSubject: second\r\n");
  // Lookups ignore case and return the first match. A miss gives "", -1 or nullptr, depending on
  // the call.
  EXPECT_EQ(part.Header.FieldByName("subject"), "first");
  EXPECT_EQ(part.Header.GetIndex("Subject"), 1);
  EXPECT_EQ(part.Header.FindField("subject"), &part.Header.FieldByIndex(1));
  EXPECT_EQ(part.Header.FieldByName("X-None"), "");
  EXPECT_EQ(part.Header.GetIndex("X-None"), -1);
  EXPECT_EQ(part.Header.FindField("X-None"), nullptr);
  // With three fields, index 3 is checked and throws.
  EXPECT_THROW(part.Header.FieldByIndex(3), std::out_of_range);
}

TEST(HeaderTest, ChangedFieldsAreWrittenAsNameAndValue) {
  TPart part;
  part.Header.SetAsText("Subject: old\r\n  folded\r\nTo: x\r\n");
  THeaderField& subject = part.Header.FieldByIndex(0);
  subject.SetValue("new");
  EXPECT_TRUE(subject.Changed());
  // A changed field is written again as "name: value", so the old folded continuation line
  // disappears.
  EXPECT_EQ(part.Header.AsText(), "Subject: new\r\nTo: x\r\n");
  subject.SetValue("two\r\n\tlines");
  part.Header.FieldByIndex(1).SetName("Cc");
  // A value containing CRLF and a tab is written exactly as given, and Size stays equal to the
  // length of the text.
  EXPECT_EQ(part.Header.AsText(), "Subject: two\r\n\tlines\r\nCc: x\r\n");
  EXPECT_EQ(part.Header.Size(), static_cast<int64_t>(part.Header.AsText().size()));
}

TEST(HeaderTest, AddInsertSetAndDelete) {
  TPart part;
  THeader& header = part.Header;
  header.AppendField("B", "2");
  header.InsertField("A", "1", 0);
  // A non-empty raw text is written verbatim instead of "C: 3". With empty raw text the usual
  // "name: value" form is used, and the last argument is the insert position.
  header.AddField("C:3", "C", "3");  // raw text as given is written
  header.AddField("", "Z", "0", 0);
  EXPECT_EQ(header.AsText(), "Z: 0\r\nA: 1\r\nB: 2\r\nC:3\r\n");
  // SetField picks the first field whose name matches without regard to case, and appends a new
  // field when none matches.
  header.SetField("b", "two");  // the first field of that name
  header.SetField("D", "4");    // none yet: appended
  header.DeleteField(0);
  EXPECT_EQ(header.AsText(), "A: 1\r\nB: two\r\nC:3\r\nD: 4\r\n");
  EXPECT_THROW(header.DeleteField(4), std::out_of_range);
  // With four fields, deleting at index 4 or inserting at index 9 throws.
  EXPECT_THROW(header.InsertField("E", "5", 9), std::out_of_range);
}

TEST(HeaderTest, SetFieldDoesNotParseAgain) {
  TPart part;
  part.Header.AppendField("Content-Type", "text/plain");
  part.Header.SetField("Content-Type", "text/html; name=x");
  EXPECT_EQ(part.Header.ContentType(), "text/plain");
  EXPECT_FALSE(part.IsAttach);
  // Only an explicit Parse() on the edited field updates the header's ContentType and the part's
  // IsAttach.
  part.Header.FindField("Content-Type")->Parse();
  EXPECT_EQ(part.Header.ContentType(), "text/html");
  EXPECT_TRUE(part.IsAttach);
}

TEST(HeaderTest, IgnoredFieldIsLeftOutButStillFound) {
  TMsg msg;
  ParseInto(msg, "A: 1\r\nX-Secret: s\r\nB: 2\r\n\r\nbody\r\n");
  msg.Header.FindField("x-secret")->SetIgnore(true);
  // An ignored field is left out of the text and of Size, but FieldByName and FieldCount still see
  // it.
  EXPECT_EQ(msg.Header.AsText(), "A: 1\r\nB: 2\r\n");
  EXPECT_EQ(msg.AsText(), "A: 1\r\nB: 2\r\n\r\nbody\r\n");
  EXPECT_EQ(msg.Size(), static_cast<int64_t>(msg.AsText().size()));
  EXPECT_EQ(msg.Header.FieldByName("X-Secret"), "s");
  EXPECT_EQ(msg.Header.FieldCount(), 3);
}

TEST(HeaderTest, HeaderTextWithAnEmptyLineFeedsTheBody) {
  TMsg msg;
  ParseInto(msg, "X: 1\r\n\r\nold\r\n");
  // The lines after the blank line are added to the end of the existing body. Header LF ends
  // become CRLF, the lone CR inside the body text stays, and a final CRLF is added.
  msg.Header.SetAsText("A: 1\r\nB: 2\n\nline1\rline2");
  EXPECT_EQ(msg.Header.AsText(), "A: 1\r\nB: 2\r\n");
  EXPECT_EQ(msg.Body.Content(), "old\r\nline1\rline2\r\n");
  // 13 is the length of "X: 1\r\n\r\nold\r\n": 6 + 2 + 5.
  EXPECT_EQ(msg.RawSize, 13);  // still the size as received
}

}  // namespace
