// cv_scan_clamd's exchange against a private clamd (the EICAR test
// signature only), side by side with `clamdscan --stream` of the same file
// and a bare INSTREAM exchange written here: scanning a 1 MB message should
// add nothing to clamd's own time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "service/msg/dot_unstuff.h"
#include "service/msg/mime_part.h"
#include "service/script/scanners.h"
#include "tests/support/scanner_daemons.h"

namespace {

scantest::TClamd& Clamd() {
  // One daemon serves all three benchmarks; it starts on first use and lives until the process
  // ends.
  static scantest::TClamd clamd;
  return clamd;
}

// About 1 MB of mail: a header and lines of text, clean.
const std::string& MessageText() {
  static const std::string text = [] {
    std::string t = "From: a@example.org\r\nTo: b@example.com\r\nSubject: bench\r\n\r\n";
    // Lines end in CRLF, as in an SMTP message, and are added until the text reaches 1 MiB.
    while (t.size() < 1024 * 1024) {
      t += "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
    }
    return t;
  }();
  return text;
}

void BM_CvScanClamdMessage(benchmark::State& state) {
  TMsg msg;
  // The message is held in TMsg form, so the scan reads it as the proxy would.
  msg.SetAsText(MessageText());
  for (auto _ : state) {
    const std::string line = ClamdScan(
        "127.0.0.1", Clamd().Port(),
        [&msg](const TTextSink& sink) {
          // A new unstuffer for each scan, since Feed is called once per stored piece and carries
          // its state from one piece to the next.
          TDotUnstuffer unstuff;
          std::string piece;
          msg.ForEachPiece([&](std::string_view stored) {
            // The one piece buffer is cleared and reused, so it is not reallocated for every
            // stored piece; the sink's result is passed back to ForEachPiece.
            piece.clear();
            unstuff.Feed(stored, piece);
            return sink(piece);
          });
        },
        kClamdDefaultMaxBytes, nullptr);
    // A clean message must get exactly "stream: OK"; any other reply marks the run as failed.
    if (line != "stream: OK") state.SkipWithError(("clamd said: " + line).c_str());
  }
  // All three benchmarks report the same bytes per iteration, so their throughputs line up.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MessageText().size()));
}
BENCHMARK(BM_CvScanClamdMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClamdscanStream(benchmark::State& state) {
  TTempDir dir;
  // The file is written once, outside the loop; every iteration pays for starting clamdscan as
  // well as for the scan.
  WriteText(dir / "msg.eml", MessageText());
  const std::string command = "clamdscan --no-summary --stream -c " + Clamd().ConfigFile() + " " +
                              (dir / "msg.eml") + " >/dev/null 2>&1";
  for (auto _ : state) {
    // Any nonzero exit status, whether an error or a match, stops the run.
    if (std::system(command.c_str()) != 0) state.SkipWithError("clamdscan failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MessageText().size()));
}
BENCHMARK(BM_ClamdscanStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// One connection, "nINSTREAM", the text as one chunk, the end, the reply.
void BM_BareInstream(benchmark::State& state) {
  const std::string& text = MessageText();
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(Clamd().Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("no connection");
      ::close(fd);
      break;
    }
    // INSTREAM takes a chunk as a 4-byte big-endian length followed by the data; a zero-length
    // chunk ends the stream, and the "n" prefix asks for a reply ending in newline.
    const uint32_t length = htonl(static_cast<uint32_t>(text.size()));
    const uint32_t end = 0;
    std::string request = "nINSTREAM\n";
    request.append(reinterpret_cast<const char*>(&length), 4);
    request += text;
    request.append(reinterpret_cast<const char*>(&end), 4);
    // The loop resends whatever send did not accept in one call.
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char reply[256];
    size_t got = 0;
    // Reading stops at a newline or when the buffer is full.
    while (got < sizeof reply) {
      const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (reply[got - 1] == '\n') break;
    }
    ::close(fd);
    // The reply must match exactly, the newline included.
    if (std::string(reply, got) != "stream: OK\n") state.SkipWithError("unexpected reply");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareInstream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
