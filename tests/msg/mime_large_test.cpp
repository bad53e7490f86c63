// A 50 MB attachment goes through the parser and back out to a file and a
// socket while the process's memory stays far below the message size. Runs in
// a child process so the peak resident size is this work's alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "service/net/socket.h"
#include "tests/msg/mime_test_support.h"

// AddressSanitizer keeps freed memory in quarantine, so the peak says little
// about the code there; the figure is still printed.
#if defined(__SANITIZE_ADDRESS__)
#define CV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_UNDER_ASAN 1
#endif
#endif

namespace {

constexpr size_t kAttachmentLines = 690000;  // 76 characters + CRLF each: 53 MB
constexpr size_t kChunk = 65536;

// FNV-1a over a byte stream that arrives in pieces.
struct THash {
  uint64_t value = 1469598103934665603ull;
  uint64_t bytes = 0;
  void Add(std::string_view aData) {
    for (const char c : aData) value = (value ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    bytes += aData.size();
  }
  bool operator==(const THash&) const = default;
};

// Produces the message piece by piece, never holding it whole.
class TBigMessage {
 public:
  template <class Sink>
  void Produce(Sink aSink) const {
    std::string chunk =
        "From: a@example.org\r\nSubject: big\r\n"
        "Content-Type: multipart/mixed; boundary=\"big\"\r\n\r\n"
        "--big\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
        "--big\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t state = 12345;
    for (size_t line = 0; line < kAttachmentLines; ++line) {
      for (int i = 0; i < 76; ++i) {
        state = state * 1103515245u + 12345u;
        chunk.push_back(kAlphabet[(state >> 16) & 63]);
      }
      chunk.append("\r\n");
      if (chunk.size() >= kChunk) {
        aSink(std::string_view(chunk));
        chunk.clear();
      }
    }
    chunk.append("--big--\r\n");
    aSink(std::string_view(chunk));
  }
};

long StatusKb(const char* aField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(aField, 0) == 0) return std::stol(line.substr(std::strlen(aField)));
  }
  return -1;
}

struct TChildReport {
  THash input;
  THash saved;
  THash sent;
  long rssStartKb = 0;
  long peakKb = 0;
  bool ok = false;
};

THash HashFile(const std::string& aPath) {
  THash hash;
  std::ifstream in(aPath, std::ios::binary);
  std::string block(kChunk, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    hash.Add(std::string_view(block.data(), static_cast<size_t>(in.gcount())));
  }
  return hash;
}

TChildReport ParseAndWriteBack(const TMsgTempDir& aDir) {
  TChildReport report;
  // Start the peak count from here (writing 5 resets VmHWM to the current size).
  std::ofstream("/proc/self/clear_refs") << "5";
  report.rssStartKb = StatusKb("VmRSS:");

  TTcpSocket listener;
  TTcpSocket near;
  if (!listener.Bind("127.0.0.1", 0) || !listener.Listen() ||
      !near.Connect("127.0.0.1", listener.LocalPort(), 5000)) {
    return report;
  }
  std::thread reader([&report, fd = listener.Accept(5000)] {
    TTcpSocket far(fd);
    for (std::string packet; !(packet = far.RecvPacket(30000)).empty();) report.sent.Add(packet);
  });
  {
    TMsg msg;
    TMsgStream stream(msg);
    TBigMessage().Produce([&](std::string_view aChunk) {
      report.input.Add(aChunk);
      stream.Write(aChunk);
    });
    stream.Finish();
    stream.SaveToFile(aDir / "big.eml");
    report.ok = msg.PartByIndex(1).Body.IsSpilled() &&
                msg.Size() == static_cast<int64_t>(report.input.bytes) && msg.Send(near);
  }
  near.Close();
  reader.join();
  report.peakKb = StatusKb("VmHWM:");
  report.saved = HashFile(aDir / "big.eml");
  return report;
}

TEST(MimeLargeTest, FiftyMegabyteAttachmentStreamsThroughLittleMemory) {
  TMsgTempDir dir;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    const TChildReport report = ParseAndWriteBack(dir);
    const bool written = ::write(pipeFds[1], &report, sizeof report) == sizeof report;
    ::_exit(written ? 0 : 1);
  }
  ::close(pipeFds[1]);
  TChildReport report;
  const bool read = ::read(pipeFds[0], &report, sizeof report) == sizeof report;
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_TRUE(report.ok);
  EXPECT_GT(report.input.bytes, 50u << 20);
  EXPECT_EQ(report.saved, report.input);
  EXPECT_EQ(report.sent, report.input);
  const long grownKb = report.peakKb - report.rssStartKb;
  const long messageKb = static_cast<long>(report.input.bytes / 1024);
  RecordProperty("message_kb", std::to_string(messageKb));
  RecordProperty("peak_growth_kb", std::to_string(grownKb));
  std::printf("message %ld KB, peak resident size grew by %ld KB (from %ld KB to %ld KB)\n",
              messageKb, grownKb, report.rssStartKb, report.peakKb);
#ifndef CV_UNDER_ASAN
  EXPECT_LT(grownKb, messageKb / 10);
#endif
}

}  // namespace
