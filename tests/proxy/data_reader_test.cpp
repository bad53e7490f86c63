// The DATA stream reader: where a message ends, and what it hands on, in
// every cut of the stream into chunks.
#include "service/proxy/data_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TRead {
  std::string message;  // the bytes handed on
  size_t end;           // offset just after the end-of-data line; npos: none
};

TRead ReadInChunks(const std::string& aStream, size_t aChunk) {
  TDataReader reader;
  TRead read{{}, std::string::npos};
  for (size_t at = 0; at < aStream.size() && read.end == std::string::npos; at += aChunk) {
    const size_t end = reader.Read(std::string_view(aStream).substr(at, aChunk), read.message);
    if (end != std::string::npos) read.end = at + end;
  }
  return read;
}

TEST(DataReaderTest, OnlyCrlfDotCrlfEndsTheMessage) {
  const std::string npos_text;  // marks "no end"
  const struct {
    const char* what;
    std::string stream;
    std::string message;
    size_t end;
  } cases[] = {
      {"plain", "Subject: x\r\n\r\nbody\r\n.\r\nQUIT\r\n", "Subject: x\r\n\r\nbody\r\n", 23},
      {"empty message", ".\r\n", "", 3},
      {"stuffed dots stay stuffed", "..stuffed\r\n.x\r\n.\r\n", "..stuffed\r\n.x\r\n", 18},
      {"a dot with a space is text", "no end\r\n. \r\n", "no end\r\n. \r\n", std::string::npos},
      // The smuggling family: none of these ends the message, the would-be
      // commands stay text, and what is handed on holds no end either.
      {"LF dot LF", "a\n.\nMAIL FROM:<x>\r\n.\r\n", "a\r\n..\r\nMAIL FROM:<x>\r\n", 22},
      {"LF dot CRLF", "a\n.\r\nMAIL FROM:<x>\r\n.\r\n", "a\r\n..\r\nMAIL FROM:<x>\r\n", 23},
      {"CRLF dot LF", "a\r\n.\nMAIL FROM:<x>\r\n.\r\n", "a\r\n..\r\nMAIL FROM:<x>\r\n", 23},
      {"CR dot CRLF", "a\r.\r\nMAIL FROM:<x>\r\n.\r\n", "a\r.\r\nMAIL FROM:<x>\r\n", 23},
      {"CR dot CR", "a\r\n.\r.\r\n.\r\n", "a\r\n.\r.\r\n", 11},
      {"bare LF lines", "x\ny\n\n.\r\n", "x\r\ny\r\n\r\n..\r\n", std::string::npos},
      {"lone CRs are data", "a\rb\r\r\n.\r\n", "a\rb\r\r\n", 9},
  };
  for (const auto& c : cases) {
    for (size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
      const TRead read = ReadInChunks(c.stream, chunk);
      ASSERT_EQ(read.end, c.end) << c.what << " in chunks of " << chunk;
      ASSERT_EQ(read.message, c.message) << c.what << " in chunks of " << chunk;
      EXPECT_EQ(read.message.find("\r\n.\r\n"), std::string::npos) << c.what;
    }
  }
}

TEST(DataReaderTest, ANewMessageStartsAtTheStartOfALine) {
  TDataReader reader;
  std::string out;
  EXPECT_EQ(reader.Read("x\n", out), std::string::npos);
  reader.Reset();
  out.clear();
  // After Reset the stream starts afresh: a first "." line ends it.
  EXPECT_EQ(reader.Read(".\r\n", out), 3u);
  EXPECT_EQ(out, "");
}

}  // namespace
