// Cutting client lines and upstream replies, and the command split rule.
#include <gtest/gtest.h>

#include "service/proxy/smtp_text.h"

namespace {

TEST(SplitCommandTest, NameAndParameters) {
  struct TCase {
    const char* line;
    const char* name;
    const char* params;
  } cases[] = {
      {"MAIL FROM:<a@b.org>", "MAIL FROM", "<a@b.org>"},
      {"MAIL FROM: <a@b.org> SIZE=100", "MAIL FROM", "<a@b.org> SIZE=100"},
      {"RCPT TO:<c@d.org>", "RCPT TO", "<c@d.org>"},
      {"EHLO host.example", "EHLO", "host.example"},
      {"EHLO host name", "EHLO", "host name"},  // a second space ends the scan
      {"QUIT", "QUIT", ""},
      {"AUTH LOGIN dXNlcg==", "AUTH", "LOGIN dXNlcg=="},
      {"X:Y Z", "X", "Y Z"},
      {"A B C:D", "A", "B C:D"},  // the ":" comes after the second space
      {"NOOP\tx", "NOOP", "x"},   // a tab separates without counting as a space
      {"", "", ""},
  };
  for (const TCase& c : cases) {
    const TCommandParts parts = SplitCommand(c.line);
    EXPECT_EQ(parts.name, c.name) << c.line;
    EXPECT_EQ(parts.params, c.params) << c.line;
  }
}

TEST(RequestTest, LinesAreCutWhateverTheChunking) {
  const std::string stream = "EHLO a\r\nMAIL FROM:<x@y>\nRCPT\tTO:<z@w>  \r\n\r\nNOOP\r\n";
  // Every chunk size from one byte to the whole stream is tried, so a line end split across two
  // Add calls, "\r" in one and "\n" in the next, must still cut the same lines.
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    TRequest request;
    std::vector<std::string> lines;
    std::vector<bool> valid;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      request.Add(stream.substr(at, chunk));
      while (request.TakeLine() == TRequest::TTake::Line) {
        lines.push_back(request.Command());
        valid.push_back(request.Valid());
      }
    }
    // A bare "\n" ends a line just as CRLF does, the tab in "RCPT\tTO" comes back as a space and
    // trailing spaces are dropped; the empty line is still handed out, but Valid is false for it.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"EHLO a", "MAIL FROM:<x@y>", "RCPT TO:<z@w>", "", "NOOP"}))
        << "chunk " << chunk;
    EXPECT_EQ(valid, (std::vector<bool>{true, true, true, false, true}));
    EXPECT_TRUE(request.Empty());
  }
}

TEST(RequestTest, TheRestAfterALineStaysForDataModeAndOverlongLinesAreDropped) {
  TRequest request;
  request.Add("DATA\r\nSubject: x\r\n");
  ASSERT_EQ(request.TakeLine(), TRequest::TTake::Line);
  EXPECT_EQ(request.CommandName(), "DATA");
  // TakeRest hands over the bytes buffered after the DATA line, so the message body is not cut
  // into commands.
  EXPECT_EQ(request.TakeRest(), "Subject: x\r\n");
  EXPECT_TRUE(request.Empty());

  // Exactly kMaxLine bytes without an end stay pending as None; one byte more makes TakeLine
  // report TooLong and empties the buffer.
  request.Add(std::string(TRequest::kMaxLine, 'x'));
  EXPECT_EQ(request.TakeLine(), TRequest::TTake::None) << "a line of the limit may still end";
  request.Add("x");
  EXPECT_EQ(request.TakeLine(), TRequest::TTake::TooLong);
  EXPECT_TRUE(request.Empty());
}

TEST(ResponseTest, RepliesAreCutAtTheirLastLine) {
  TResponse response;
  response.Add("250-first\r\n250-sec");
  // A "250-" line continues the reply, so nothing is complete until a line with a space or nothing
  // after its code has arrived.
  EXPECT_FALSE(response.TakeReply());
  response.Add("ond\r\n250 last\r\n220 next\r\n250\r\n");
  EXPECT_EQ(response.TakeReply(), "250-first\r\n250-second\r\n250 last\r\n");
  EXPECT_EQ(response.TakeReply(), "220 next\r\n");
  EXPECT_EQ(response.TakeReply(), "250\r\n") << "a bare code ends a reply";
  EXPECT_FALSE(response.TakeReply());
  EXPECT_TRUE(response.Empty());
}

TEST(ReplyTextTest, CodeTextAndTrimming) {
  EXPECT_EQ(ParseReply("250 2.1.0 Ok").code, 250);
  EXPECT_EQ(ParseReply("250 2.1.0 Ok").text, "2.1.0 Ok");
  EXPECT_EQ(ParseReply("250-a\r\n250 b").text, "a\r\n250 b");
  EXPECT_EQ(ParseReply("hello").code, 0);
  // A code too large to fit yields 0, as text without any code does.
  EXPECT_EQ(ParseReply("99999999999 x").code, 0);
  EXPECT_EQ(ParseReply("354").text, "");

  EXPECT_EQ(TrimReply("250 ok \r\n"), "250 ok");
  EXPECT_EQ(TrimReply("250-a\r\n250 \r\n"), "250-a\r\n250 ") << "the last line stays a last line";
  // A bare code gets a space appended, so what follows the code still marks the reply's last line.
  EXPECT_EQ(TrimReply("250"), "250 ");
}

}  // namespace
