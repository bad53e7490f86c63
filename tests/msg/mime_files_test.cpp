// Files in and out of the model: attaching and extracting files, the scan
// buffer copy, saving and loading messages, and the path rules.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/password_cipher.h"
#include "tests/msg/mime_test_support.h"

namespace {

// Builds deterministic binary content. Byte i is the low 8 bits of i*7 + i/256, so i=37 gives 259,
// which becomes 3. Because 7 is odd, every value from 0 to 255 appears in each block of 256,
// including NUL and bytes above 127.
std::string Bytes(size_t aCount) {
  std::string data;
  for (size_t i = 0; i < aCount; ++i) data.push_back(static_cast<char>(i * 7 + i / 256));
  return data;
}

// A one-part message with CRLF line ends that tests expect back unchanged when an operation fails.
const std::string kPlain = "From: a@x\r\nContent-Type: text/plain\r\n\r\nhello\r\n";

// ---------------------------------------------------------------------------
// AttachFile

TEST(AttachFileTest, TurnsASinglePartIntoMultipartMixed) {
  TMsgTempDir dir;
  const std::string file = dir / "report.bin";
  WriteText(file, Bytes(1000));
  TMsg msg;
  ParseInto(msg, kPlain);
  // Attaching to a single-part message turns it into multipart/mixed. The original header and body
  // move into part 0, and the file becomes part 1.
  msg.AttachFile(file);

  EXPECT_TRUE(std::regex_match(
      msg.Header.Boundary(),
      std::regex("=NextPart_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(msg.Header.FieldByName("Content-Type"),
            "multipart/mixed; boundary=\"" + msg.Header.Boundary() + "\"");
  // The rewritten Content-Type field is not parsed again, so ContentType() still reports the value
  // from the first parse.
  EXPECT_EQ(msg.Header.ContentType(), "text/plain");  // not parsed again
  ASSERT_EQ(msg.PartCount(), 2);
  const TPart& first = msg.PartByIndex(0);
  // The whole former header, including From, moves into the first part, not just the Content-Type
  // field.
  EXPECT_EQ(first.Header.AsText(), "From: a@x\r\nContent-Type: text/plain\r\n");
  EXPECT_EQ(first.Body.Content(), "hello\r\n");
  const TPart& attached = msg.PartByIndex(1);
  EXPECT_TRUE(attached.IsAttach);
  EXPECT_EQ(attached.Filename, "report.bin");
  // The file name goes on a folded continuation line that starts with a tab, and the body is
  // always base64.
  EXPECT_EQ(attached.Header.AsText(),
            "Content-Type: application/file\r\n"
            "Content-Disposition: attachment;\r\n\tfilename=\"report.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n");
  EXPECT_EQ(attached.Body.ContentDecoded(), Bytes(1000));
  EXPECT_TRUE(msg.HasAttach());
  // The result reads back into the same message.
  EXPECT_EQ(RoundTrip(msg.AsText()), msg.AsText());
}

TEST(AttachFileTest, Base64LinesOf76WithAClosingLineEnd) {
  TMsgTempDir dir;
  // The sizes sit around the point where 57 input bytes fill one 76-character base64 line, and one
  // of them is the empty file.
  for (const size_t size : {0, 1, 56, 57, 58, 114, 1000}) {
    const std::string file = dir / "f";
    WriteText(file, Bytes(size));
    TPart part;
    // A fresh, empty part also becomes a container, and the file lands at index 1.
    part.AttachFile(file);
    const std::string encoded = Base64Encode(Bytes(size));
    std::string expected;
    // Each 76-character slice gets its own CRLF. For example, 1000 bytes encode to 1336
    // characters, which gives 17 full lines and a 44-character last line.
    for (size_t pos = 0; pos < encoded.size(); pos += 76)
      expected += encoded.substr(pos, 76) + "\r\n";
    // A length that is a multiple of 76 (none included) ends with an empty line.
    if (encoded.size() % 76 == 0) expected += "\r\n";
    EXPECT_EQ(part.PartByIndex(1).Body.Content(), expected) << size;
  }
}

TEST(AttachFileTest, AddsToAMultipartAndSpillsLargeFiles) {
  TMsgTempDir dir;
  const std::string file = dir / "big.dat";
  WriteText(file, Bytes(1 << 20));
  TMsg msg;
  ParseInto(msg, "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n");
  // An existing multipart keeps its boundary "b", and the file is appended after the one existing
  // part.
  msg.AttachFile(file);
  ASSERT_EQ(msg.PartCount(), 2);
  EXPECT_EQ(msg.Header.Boundary(), "b");
  // A 1 MiB file makes the body report IsSpilled, yet ContentDecoded still returns every byte.
  EXPECT_TRUE(msg.PartByIndex(1).Body.IsSpilled());
  EXPECT_EQ(msg.PartByIndex(1).Body.ContentDecoded(), Bytes(1 << 20));
}

TEST(AttachFileTest, MissingFileLeavesThePartAlone) {
  TMsgTempDir dir;
  TMsg msg;
  ParseInto(msg, kPlain);
  // A missing file and a folder both throw EMsgFile, and the message text stays exactly as parsed.
  EXPECT_THROW(msg.AttachFile(dir / "none"), EMsgFile);
  EXPECT_THROW(msg.AttachFile(dir.Path()), EMsgFile);  // a folder
  EXPECT_EQ(msg.AsText(), kPlain);
}

TEST(AttachFileTest, FileNameCannotBreakTheHeader) {
  TMsgTempDir dir;
  const std::string file = dir / "a\"b\r\nBcc: x.txt";
  WriteText(file, "x");
  TPart part;
  part.AttachFile(file);
  // The quote, CR and LF each become "_", so no new header line can start. The colon and space are
  // kept.
  EXPECT_EQ(part.PartByIndex(1).Filename, "a_b__Bcc: x.txt");
}

// ---------------------------------------------------------------------------
// ExtractAttach

const std::string kWithAttachment =
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nnot an attachment\r\n"
    "--b\r\nContent-Type: application/pdf; name=\"../../report.final.PDF\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0x\r\nLjQ=\r\n"
    "--b\r\nContent-Disposition: attachment; filename=notes.txt\r\n\r\nas is\r\n--b--\r\n";

TEST(ExtractAttachTest, WritesTheDecodedContentToTmpPath) {
  TMsgTempDir dir;
  TMsg msg;
  ParseInto(msg, kWithAttachment);
  // A part with neither a name nor a filename parameter gives an empty path and writes nothing.
  EXPECT_EQ(msg.PartByIndex(0).ExtractAttach(true), "");

  const std::string pdf = msg.PartByIndex(1).ExtractAttach(true);
  // Only the extension of the name is used, so the "../../" and the rest of the name are dropped.
  // True keeps the extension with its case (".PDF"), and false uses ".tmp", giving a second file.
  EXPECT_EQ(pdf, dir.Path() + msg.MsgId + "-0101.PDF");
  EXPECT_EQ(ReadText(pdf), "%PDF-1.4");
  const std::string tmp = msg.PartByIndex(1).ExtractAttach(false);
  EXPECT_EQ(tmp, dir.Path() + msg.MsgId + "-0101.tmp");

  const std::string notes = msg.PartByIndex(2).ExtractAttach(true);
  EXPECT_EQ(ReadText(notes), "as is\r\n");  // not base64: copied unchanged

  // Asked again: the same file, not written again.
  WriteText(pdf, "changed");
  // A later call returns the path it already wrote and leaves the file as it is now.
  EXPECT_EQ(msg.PartByIndex(1).ExtractAttach(true), pdf);
  EXPECT_EQ(ReadText(pdf), "changed");

  // Clearing the part deletes every file it extracted.
  msg.PartByIndex(1).Clear();
  EXPECT_FALSE(std::filesystem::exists(pdf));
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST(ExtractAttachTest, PartsAtTheSamePlaceGetTheirOwnFiles) {
  TMsgTempDir dir;
  const auto branch = [](const std::string& b, const std::string& content) {
    return "--out\r\nContent-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b +
           "\r\nContent-Type: text/plain; name=a.txt\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
  };
  TMsg msg;
  ParseInto(msg, "Content-Type: multipart/mixed; boundary=out\r\n\r\n" + branch("b1", "one") +
                     branch("b2", "two") + "--out--\r\n");
  const std::string first = msg.PartByIndex(0).PartByIndex(0).ExtractAttach(true);
  const std::string second = msg.PartByIndex(1).PartByIndex(0).ExtractAttach(true);
  // Both attachments are part 0 of their own branch, so the file name must depend on more than the
  // inner index.
  EXPECT_NE(first, second);
  EXPECT_EQ(ReadText(first), "one\r\n");
  EXPECT_EQ(ReadText(second), "two\r\n");
}

TEST(ExtractAttachTest, SpilledAttachmentIsDecodedInBlocks) {
  TMsgTempDir dir;
  const std::string file = dir / "big.dat";
  WriteText(file, Bytes(700000));
  std::string extracted;
  {
    TMsg msg;
    msg.AttachFile(file);
    ASSERT_TRUE(msg.PartByIndex(1).Body.IsSpilled());
    extracted = msg.PartByIndex(1).ExtractAttach(true);
    // A spilled body is decoded into the same naming scheme, and destroying the message removes
    // the file.
    EXPECT_EQ(extracted, dir.Path() + msg.MsgId + "-0101.dat");
    EXPECT_EQ(ReadText(extracted), Bytes(700000));
  }
  EXPECT_FALSE(std::filesystem::exists(extracted));
}

// ---------------------------------------------------------------------------
// SaveBuf

TEST(SaveBufTest, WritesTheStartOfTheScanBuffer) {
  TMsgTempDir dir;
  std::string path;
  {
    TMsg msg;
    msg.AddToScanBuf(std::string(40000, 'a'));
    msg.AddToScanBuf(std::string(40000, 'b'));
    // After two 40000-byte additions the fill position equals kScanBufSize, so the buffer stops at
    // its size.
    EXPECT_EQ(msg.SNFBufPos(), TMsg::kScanBufSize);
    path = msg.SaveBuf("eml", 10);
    // The name is "$", the message id, a dot and the extension. A length of 10 writes the first 10
    // buffered bytes.
    EXPECT_EQ(path, dir.Path() + "$" + msg.MsgId + ".eml");
    EXPECT_EQ(ReadText(path), std::string(10, 'a'));
    // When the file already exists it is returned as it is, even though a different length is
    // asked for.
    EXPECT_EQ(msg.SaveBuf("eml", 0), path);  // exists: kept as it is
    EXPECT_EQ(ReadText(path), std::string(10, 'a'));
    // A length of 0 writes the whole buffer. The different extension makes this a new file.
    EXPECT_EQ(ReadText(msg.SaveBuf("", 0)).size(), TMsg::kScanBufSize);
    // Slashes in the extension become "_" and dots stay, so "../x/y" cannot name another folder.
    EXPECT_EQ(msg.SaveBuf("../x/y", 0), dir.Path() + "$" + msg.MsgId + "..._x_y");
  }
  // Destroying the message removes every file that SaveBuf made.
  EXPECT_EQ(dir.FileCount(), 0u);
}

TEST(SaveBufTest, NeverWritesMoreThanWasReceived) {
  TMsgTempDir dir;
  TMsg msg;
  msg.AddToScanBuf("short message");
  // A length beyond what was received is cut to the 13 bytes actually buffered.
  EXPECT_EQ(ReadText(msg.SaveBuf("tmp", 1000)), "short message");
}

// ---------------------------------------------------------------------------
// SaveToFile and LoadFromFile

TEST(MsgFileTest, SaveAndLoadRoundTrip) {
  TMsgTempDir dir;
  TMsg msg;
  ParseInto(msg, kWithAttachment);
  // Missing nested folders under the temp folder are created before writing, and the saved text
  // matches the parsed input byte for byte.
  TMsgStream(msg).SaveToFile(dir / "2024-01/15/09/msg.eml");  // folders are made
  EXPECT_EQ(ReadText(dir / "2024-01/15/09/msg.eml"), kWithAttachment);

  TMsg loaded;
  TMsgStream stream(loaded);
  stream.LoadFromFile(dir / "2024-01/15/09/msg.eml");
  EXPECT_EQ(loaded.AsText(), kWithAttachment);
  // RawSize after loading equals the length of the file.
  EXPECT_EQ(loaded.RawSize, static_cast<int64_t>(kWithAttachment.size()));
}

TEST(MsgFileTest, LoadKeepsALastLineWithoutLineEnd) {
  TMsgTempDir dir;
  WriteText(dir / "m.eml", "A: 1\n\nlast");
  TMsg msg;
  TMsgStream(msg).LoadFromFile(dir / "m.eml");
  // Bare LF line ends become CRLF, and a last line without any line end gets one.
  EXPECT_EQ(msg.AsText(), "A: 1\r\n\r\nlast\r\n");
}

TEST(MsgFileTest, LoadOfAMissingFileLeavesThePartAlone) {
  TMsgTempDir dir;
  TMsg msg;
  ParseInto(msg, kPlain);
  // A failed load throws EMsgFile before anything in the message is changed.
  EXPECT_THROW(TMsgStream(msg).LoadFromFile(dir / "none.eml"), EMsgFile);
  EXPECT_EQ(msg.AsText(), kPlain);
}

TEST(MsgFileTest, SavePathIsCleanedAndKeptInsideTheFolders) {
  TMsgTempDir dir;
  TTempDir other;
  TMsg msg;
  ParseInto(msg, kPlain);
  TMsgStream stream(msg);
  // Each of : * ? < > | " and backslash becomes "_", so "a:b*c?<d>|\"e\\f.eml" is saved as
  // "a_b_c__d___e_f.eml".
  stream.SaveToFile(dir / "a:b*c?<d>|\"e\\f.eml");
  EXPECT_TRUE(std::filesystem::exists(dir / "a_b_c__d___e_f.eml"));
  // A path that climbs out of the folder, a path in another folder, and a relative path are all
  // refused.
  EXPECT_THROW(stream.SaveToFile(dir / "../escaped.eml"), EMsgFile);
  EXPECT_THROW(stream.SaveToFile(other / "x.eml"), EMsgFile);
  EXPECT_THROW(stream.SaveToFile("relative.eml"), EMsgFile);
  // Once other.Path() is listed in the second member of SetMsgFolders, the same save into it
  // succeeds.
  SetMsgFolders({dir.Path(), {other.Path()}});
  stream.SaveToFile(other / "x.eml");
  EXPECT_EQ(ReadText(other / "x.eml"), kPlain);
}

TEST(MsgFolderTest, PathRules) {
  const struct {
    std::string path;
    std::string folder;
    bool inside;
  } cases[] = {
      {"/var/q/a.eml", "/var/q/", true},
      {"/var/q/x/y/a.eml", "/var/q", true},
      {"/var/q/", "/var/q/", false},
      {"/var/q", "/var/q/", false},
      {"/var/qq/a.eml", "/var/q/", false},
      {"/var/q/../a.eml", "/var/q/", false},
      {"/var/q/x/../a.eml", "/var/q/", true},
      {"/var/q/./a.eml", "/var/q/", true},
      {"", "/var/q/", false},
  };
  // ".." is resolved before comparing. The folder itself is not inside it, and "/var/qq" does not
  // count as inside "/var/q" just because it shares the prefix.
  for (const auto& c : cases) EXPECT_EQ(IsInsideFolder(c.path, c.folder), c.inside) << c.path;

  const std::pair<std::string, std::string> extensions[] = {
      {"report.pdf", ".pdf"},
      {"../../etc/passwd", ""},
      {"c:\\dir\\x.EXE", ".EXE"},
      {"a.b/c", ""},
      {"x.s h;", ".s_h_"},
      {"..", ""},
      {"name.", "."},
      {"x." + std::string(50, 'e'), "." + std::string(32, 'e')},
  };
  // The extension starts at the last dot, but only if no slash follows it. Space and ";" become
  // "_", a lone "." is kept, ".." gives nothing, and 50 characters are cut to 32 after the dot.
  for (const auto& [name, ext] : extensions) EXPECT_EQ(SafeFileExtension(name), ext) << name;
}

}  // namespace
