// The part tree: structure, output and size, spilled bodies, sending, and
// the read-only views (text of a type, signature, schema).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "service/msg/msg_id.h"
#include "service/net/socket.h"
#include "tests/msg/mime_test_support.h"

namespace {

// A part's label in the schema text: its depth and index.
std::string Label(int deep, int index) {
  // Gives the depth, a dot, then the index: Label(2, 1) is "Part 2.1", the form Schema prints in
  // front of each part.
  return "Part " + std::to_string(deep) + "." + std::to_string(index);
}

// Five parts in all: the mixed root, an alternative holding a base64 text/plain and a
// quoted-printable text/html, and a PDF at depth 1, index 1, that the parser marks as an
// attachment.
const std::string kAlternative =
    "From: a@example.org\r\n"
    "Content-Type: multipart/mixed; boundary=\"out\"\r\n"
    "\r\n"
    "--out\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: BASE64\r\n"
    "\r\n"
    "cGxhaW4g\r\n"
    "dGV4dA==\r\n"
    "--alt\r\n"
    "Content-Type: text/html\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<p>caf=C3=A9 =\r\n"
    "au lait</p>\r\n"
    "--alt--\r\n"
    "--out\r\n"
    "Content-Type: application/pdf; name=\"r.pdf\"\r\n"
    "\r\n"
    "%PDF\r\n"
    "--out--\r\n";

// ---------------------------------------------------------------------------
// Structure

TEST(PartTest, NewPartsAndTheirPlace) {
  TMsg msg;
  EXPECT_EQ(msg.Master(), &msg);
  EXPECT_FALSE(msg.IsMaster());  // a TMsg has a master link: itself
  // A fresh TMsg already carries a 16-character MsgId, which later goes into the names of its
  // spill files.
  EXPECT_EQ(msg.MsgId.size(), 16u);
  TPart& a = msg.AddPart();
  TPart& b = a.AddPart();
  EXPECT_EQ(a.Owner(), &msg);
  EXPECT_EQ(b.Master(), &msg);
  EXPECT_EQ(b.Deep(), 2);
  // A part made on its own has no master link, so IsMaster is true for it and its children report
  // a null master.
  TPart loose;
  EXPECT_TRUE(loose.IsMaster());
  EXPECT_EQ(loose.AddPart().Master(), nullptr);
}

TEST(PartTest, DeletingAPartKeepsTheIndexOfTheNext) {
  TMsg msg;
  ParseInto(msg, kAlternative);
  // Deleting the alternative takes its two children with it. The PDF moves to position 0 but keeps
  // Index 1, so PartByIndex and DeletePart go by position while Index keeps the place the part was
  // given.
  msg.DeletePart(0);
  ASSERT_EQ(msg.PartCount(), 1);
  EXPECT_EQ(msg.PartByIndex(0).Index(), 1);
  // Root lines carry no prefix, and each deeper level adds twenty spaces and a bar. A multipart's
  // label line ends with " -----------|".
  EXPECT_EQ(msg.Schema(), Label(0, 0) +
                              " -----------|\r\n"
                              "multipart/mixed\r\n"
                              "                    |" +
                              Label(1, 1) +
                              "\r\n"
                              "                    |application/pdf\r\n");
  // With one part left, position 1 and any negative position throw std::out_of_range.
  EXPECT_THROW(msg.DeletePart(1), std::out_of_range);
  EXPECT_THROW(msg.PartByIndex(-1), std::out_of_range);
}

// The alternative's children come at depth 2 in the order they were parsed, and the listing then
// returns to depth 1 for the PDF.
TEST(PartTest, SchemaIndentsByDepth) {
  TMsg msg;
  ParseInto(msg, kAlternative);
  EXPECT_EQ(msg.Schema(), Label(0, 0) +
                              " -----------|\r\n"
                              "multipart/mixed\r\n"
                              "                    |" +
                              Label(1, 0) +
                              " -----------|\r\n"
                              "                    |multipart/alternative\r\n"
                              "                    |                    |" +
                              Label(2, 0) +
                              "\r\n"
                              "                    |                    |text/plain\r\n"
                              "                    |                    |" +
                              Label(2, 1) +
                              "\r\n"
                              "                    |                    |text/html\r\n"
                              "                    |" +
                              Label(1, 1) +
                              "\r\n"
                              "                    |application/pdf\r\n");
}

TEST(PartTest, HasAttachLooksOneLevelDown) {
  TMsg msg;
  ParseInto(msg, kAlternative);
  EXPECT_TRUE(msg.HasAttach());
  // The same attachment one level deeper is not seen.
  TMsg nested;
  // The outer "o" multipart gets one sub-part built from kAlternative without its From line, so
  // the PDF ends up two levels below the root.
  ParseInto(nested, "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n" +
                        kAlternative.substr(kAlternative.find("Content-Type")) + "--o--\r\n");
  ASSERT_TRUE(nested.PartByIndex(0).PartByIndex(1).IsAttach);
  // HasAttach checks only the direct children, so the flag on the grandchild is not seen.
  EXPECT_FALSE(nested.HasAttach());
}

TEST(PartTest, ClearEmptiesThePartButKeepsItsId) {
  TMsg msg;
  ParseInto(msg, kAlternative);
  const std::string id = msg.MsgId;
  msg.Data = "caller's";
  // Clear drops the parts, the fields (and the boundary parsed from them) and RawSize, so the part
  // then writes only the empty line that ends a header. MsgId and the caller's Data keep their
  // values.
  msg.Clear();
  EXPECT_EQ(msg.PartCount(), 0);
  EXPECT_EQ(msg.Header.FieldCount(), 0);
  EXPECT_EQ(msg.Header.Boundary(), "");
  EXPECT_EQ(msg.RawSize, 0);
  EXPECT_EQ(msg.AsText(), "\r\n");
  EXPECT_EQ(msg.MsgId, id);
  EXPECT_EQ(msg.Data, "caller's");
}

TEST(PartTest, LivePartsCountsEveryPart) {
  // LiveParts is a process-wide count of living parts, so it is compared with the count on entry
  // rather than with zero.
  const int64_t before = LiveParts();
  {
    TMsg msg;
    ParseInto(msg, kAlternative);
    // One for each of kAlternative's five parts, root included. Deleting the alternative removes
    // three of them.
    EXPECT_EQ(LiveParts(), before + 5);
    msg.DeletePart(0);
    EXPECT_EQ(LiveParts(), before + 2);
  }
  // Leaving the scope destroys the message and every part under it.
  EXPECT_EQ(LiveParts(), before);
}

TEST(PartTest, SubPartTextCanBeReplaced) {
  TMsg msg;
  ParseInto(msg, kAlternative);
  // The new text is parsed as the part: its header names no file and no attachment type, so
  // IsAttach turns false, and the outer boundary lines still frame it.
  msg.PartByIndex(1).SetAsText("Content-Type: text/plain\r\n\r\nnew");
  EXPECT_FALSE(msg.PartByIndex(1).IsAttach);
  EXPECT_NE(msg.AsText().find("--out\r\nContent-Type: text/plain\r\n\r\nnew\r\n--out--\r\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Content

TEST(PartTest, GetTextFindsTheFirstPartOfTheType) {
  TMsg msg;
  ParseInto(msg, kAlternative);
  // GetText returns the decoded body of the first part of the type. The base64 body comes back
  // joined across its two lines.
  EXPECT_EQ(msg.GetText("text/plain"), "plain text");
  // The type is matched without regard to case. The quoted-printable "=C3=A9" becomes two bytes,
  // and the "=" at the end of a line joins that line to the next.
  EXPECT_EQ(msg.GetText("TEXT/HTML"), "<p>caf\xc3\xa9 au lait</p>\r\n");
  // When no part has the type, the result is an empty string.
  EXPECT_EQ(msg.GetText("image/png"), "");
  // A part without Content-Type counts as text/plain.
  TMsg bare;
  ParseInto(bare, "Subject: s\r\n\r\nhello\r\n");
  EXPECT_EQ(bare.GetText("text/plain"), "hello\r\n");
}

TEST(PartTest, ContentDecodedByTransferEncoding) {
  const struct {
    const char* encoding;  // null: no field
    std::string content;
    std::string decoded;
  } cases[] = {
      {nullptr, "a=3D\r\n", "a=3D\r\n"},
      {"7bit", "aGk=\r\n", "aGk=\r\n"},
      {"base64", "aGk=\r\n", "hi"},
      {"Base64", "a G\r\nk=", "hi"},
      {"base64 ", "aGk=\r\n", "aGk=\r\n"},  // compared without trimming
      {"Quoted-Printable", "a=3Db=\r\nc\r\n",
       "a=b"
       "c\r\n"},
  };
  // The encoding name is matched without regard to case but is not trimmed, so "base64 " leaves
  // the content as it is. Base64 decoding skips the space and the line break in "a G\r\nk=".
  // Quoted-printable drops "=\r\n" and turns "=3D" into "=", but keeps the final CRLF.
  for (const auto& c : cases) {
    TPart part;
    // With no field, or with 7bit, the content comes back unchanged.
    if (c.encoding) part.Header.AppendField("Content-Transfer-Encoding", c.encoding);
    part.Body.SetContent(c.content);
    EXPECT_EQ(part.Body.ContentDecoded(), c.decoded) << (c.encoding ? c.encoding : "none");
  }
}

TEST(PartTest, SignatureHash) {
  TMsg msg;
  ParseInto(msg, "Message-ID: <1@x>\r\nFrom: a@x\r\nTo: b@y\r\n\r\n");
  const std::string hash = msg.GetHash();
  // The salt is part of the format: gateways must agree on it.
  EXPECT_EQ(hash, "9c7bcc68cdc69945b16859afcb50bbf1");
  // No X-CV-Sign field is there yet, so the message counts as unsigned.
  EXPECT_FALSE(msg.IsSigned());
  // The stored value is compared after the spaces around it are trimmed.
  msg.Header.AppendField("X-CV-Sign", " " + hash + " ");
  EXPECT_TRUE(msg.IsSigned());
  // A new To value makes the fresh hash differ from the stored one, so To is among the fields the
  // hash covers.
  msg.Header.SetField("To", "c@y");
  EXPECT_FALSE(msg.IsSigned());
}

// ---------------------------------------------------------------------------
// Large bodies

std::string BigBody(size_t aLines) {
  // Each line is 70 copies of one letter plus CRLF, 72 bytes, with the letter cycling from a to z.
  std::string body;
  for (size_t i = 0; i < aLines; ++i)
    body += std::string(70, static_cast<char>('a' + i % 26)) + "\r\n";
  return body;
}

TEST(PartTest, LargeBodySpillsToTmpPathAndComesBack) {
  TMsgTempDir dir;
  const std::string body = BigBody(5000);  // 360,000 bytes
  const std::string text = "Subject: big\r\n\r\n" + body;
  std::string tmpFile;
  {
    TMsg msg;
    // Parsed in 4096-byte chunks, so the body grows past the spill threshold over many writes.
    ParseInto(msg, text, 4096);
    ASSERT_TRUE(msg.Body.IsSpilled());
    tmpFile = msg.Body.TmpFile();
    // The spill file sits in the message folder and is named from MsgId plus a four-digit number.
    EXPECT_EQ(tmpFile, dir.Path() + msg.MsgId + ".0000.tmp");
    EXPECT_EQ(msg.Body.Size(), static_cast<int64_t>(body.size()));
    // Content, AsText and ToStream all read the spilled bytes back in full.
    EXPECT_EQ(msg.Body.Content(), body);
    EXPECT_EQ(msg.AsText(), text);
    std::ostringstream stream;
    msg.ToStream(stream);
    EXPECT_EQ(stream.str(), text);
    // A small new body brings the content back into memory and deletes the file.
    msg.Body.SetContent("small\r\n");
    EXPECT_FALSE(msg.Body.IsSpilled());
    EXPECT_FALSE(std::filesystem::exists(tmpFile));
    // Parsing again into the same message spills the body anew.
    ParseInto(msg, text);
    tmpFile = msg.Body.TmpFile();
    EXPECT_TRUE(std::filesystem::exists(tmpFile));
  }
  // Destroying the message removes its spill file and leaves the folder empty.
  EXPECT_FALSE(std::filesystem::exists(tmpFile));
  EXPECT_EQ(dir.FileCount(), 0u);
}

TEST(PartTest, BodyAtTheLimitStaysInMemory) {
  TMsgTempDir dir;
  TPart part;
  TMsgStream stream(part);
  // The leading CRLF ends the empty header, so the body is exactly kSpillSize bytes. At that size
  // it stays in memory, and two more bytes make it spill.
  stream.Write("\r\n" + std::string(TBody::kSpillSize - 2, 'x') + "\r\n");
  EXPECT_FALSE(part.Body.IsSpilled());
  stream.Write("\r\n");
  EXPECT_TRUE(part.Body.IsSpilled());
}

TEST(PartTest, PartsAtTheSamePlaceSpillToTheirOwnFiles) {
  TMsgTempDir dir;
  const std::string one = BigBody(4000);
  const std::string two = BigBody(4100);
  // Each branch wraps one body in its own multipart, so both big bodies sit at index 0 of
  // different parents: 288,000 and 295,200 bytes.
  const auto branch = [](const std::string& b, const std::string& body) {
    return "--out\r\nContent-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n\r\n" +
           body + "--" + b + "--\r\n";
  };
  const std::string text = "Content-Type: multipart/mixed; boundary=out\r\n\r\n" +
                           branch("b1", one) + branch("b2", two) + "--out--\r\n";
  TMsg msg;
  ParseInto(msg, text);
  const TBody& first = msg.PartByIndex(0).PartByIndex(0).Body;
  const TBody& second = msg.PartByIndex(1).PartByIndex(0).Body;
  ASSERT_TRUE(first.IsSpilled() && second.IsSpilled());
  // Parts at the same position in different branches must not share a spill file.
  EXPECT_NE(first.TmpFile(), second.TmpFile());
  EXPECT_EQ(first.Content(), one);
  EXPECT_EQ(second.Content(), two);
  EXPECT_EQ(msg.AsText(), text);
}

TEST(PartTest, SkippingLargeAttachmentsLeavesSpilledBodiesOut) {
  TMsgTempDir dir;
  const std::string text = "Subject: big\r\n\r\n" + BigBody(5000);
  TMsg msg;
  ParseInto(msg, text);
  // The flag changes only the text views. AsText and Content leave spilled bodies out, while Size
  // still counts them.
  msg.SkipLargeAttachments = true;
  EXPECT_EQ(msg.AsText(), "Subject: big\r\n\r\n");
  EXPECT_EQ(msg.Body.Content(), "");
  EXPECT_EQ(msg.Size(), static_cast<int64_t>(text.size()));
  std::ostringstream stream;
  msg.ToStream(stream);  // files always get the whole message
  EXPECT_EQ(stream.str(), text);
  std::ostringstream body;
  // A body written to its own stream also comes out whole.
  msg.Body.ToStream(body);
  EXPECT_EQ(body.str(), BigBody(5000));
}

TEST(PartTest, BodyStaysInMemoryWhenItCannotSpill) {
  TMsgTempDir dir;
  // The spill folder does not exist, so the body cannot be written out.
  SetMsgFolders({dir.Path() + "missing/", {}});
  TCapturedLog log;
  const std::string text = "Subject: big\r\n\r\n" + BigBody(5000);
  TMsg msg;
  ParseInto(msg, text);
  EXPECT_FALSE(msg.Body.IsSpilled());
  EXPECT_EQ(msg.AsText(), text);
  // The failure is logged as an error, and the body is kept in memory with none of its text lost.
  EXPECT_TRUE(log.Contains(TLogKind::Error, "kept in memory"));
}

// ---------------------------------------------------------------------------
// Sending

// A connected pair of sockets on the loopback interface; the far end reads
// everything until the near end closes.
class TLoopback {
 public:
  TLoopback() {
    TTcpSocket listener;
    // Port 0 lets the system pick a free port, which is read back through LocalPort.
    EXPECT_TRUE(listener.Bind("127.0.0.1", 0) && listener.Listen());
    EXPECT_TRUE(fNear.Connect("127.0.0.1", listener.LocalPort(), 5000));
    // The accepted descriptor is handed to the reader thread. The listener is needed only for this
    // one accept.
    fReader = std::thread([this, fd = listener.Accept(5000)] {
      TTcpSocket far(fd);
      for (;;) {
        std::string packet = far.RecvPacket(10000);
        // An empty packet from RecvPacket ends the loop, which happens once the near end is
        // closed.
        if (packet.empty()) break;
        fReceived += packet;
      }
    });
  }
  ~TLoopback() {
    // Joins the reader if Received was never called, so the thread does not outlive the object.
    if (fReader.joinable()) Received();
  }
  TTcpSocket& Near() { return fNear; }
  const std::string& Received() {
    // Closing the near end is what lets the reader's loop finish. After the join, fReceived is
    // complete and can be read. Call this at most once per object.
    fNear.Close();
    fReader.join();
    return fReceived;
  }

 private:
  TTcpSocket fNear;
  // fReceived is written only by this thread until it is joined.
  std::thread fReader;
  std::string fReceived;
};

TEST(PartTest, SendWritesWhatAsTextMakes) {
  TMsgTempDir dir;
  const std::string text =
      kAlternative.substr(0, kAlternative.find("%PDF")) + BigBody(8000) + "--out--\r\nepilogue\r\n";
  TLoopback link;
  // A socket given at construction lets Send() be called with no argument.
  TMsg msg(&link.Near());
  ParseInto(msg, text);
  ASSERT_TRUE(msg.PartByIndex(1).Body.IsSpilled());
  EXPECT_TRUE(msg.Send());
  // The spilled body and the epilogue go out byte for byte as AsText would write them.
  EXPECT_EQ(link.Received(), text);
}

TEST(PartTest, SendSkipsSpilledBodiesWhenAsked) {
  TMsgTempDir dir;
  TLoopback link;
  TMsg msg;
  ParseInto(msg, "Subject: big\r\n\r\n" + BigBody(5000));
  msg.SkipLargeAttachments = true;
  EXPECT_TRUE(msg.Send(link.Near()));
  // Only the header and its end line go out, and the spilled body is left out.
  EXPECT_EQ(link.Received(), "Subject: big\r\n\r\n");
}

TEST(PartTest, SendLimitSkipsPiecesOnceReached) {
  TLoopback link;
  TMsg msg;
  ParseInto(msg, "A: 1\r\nB: 2\r\n\r\nbody\r\n");
  // Sending stops once seven bytes have gone. The first field line is six bytes, so only the "B"
  // of the second one arrives.
  msg.SockSendLimit = 7;
  EXPECT_TRUE(msg.Send(link.Near()));
  EXPECT_EQ(link.Received(), "A: 1\r\nB");
}

TEST(PartTest, SendWithoutASocketOrToAClosedOneFails) {
  TMsg msg;
  ParseInto(msg, "A: 1\r\n\r\n");
  // Send() fails when no socket was stored and none is given, and also on a socket that never
  // connected.
  EXPECT_FALSE(msg.Send());
  TTcpSocket unconnected;
  EXPECT_FALSE(msg.Send(unconnected));
}

}  // namespace
