// The tarpit thread with real loopback clients: the text it trickles, both
// modes, the limits, hang-ups, a flooding client and the stop with many
// clients held. The pace is shortened here (tens of milliseconds); the
// gateway tests check the service's own pace.
#include "service/proxy/tarpit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/net/socket.h"
#include "service/net/tls.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Keeps the given limits but shortens the pause between steps to 5–15 ms, so a full run ends
// within ReadToClose's 10 s; the other settings stay as TTarpitSettings sets them.
TTarpitSettings Fast(int maxLength = 1000, int maxConnections = 500, int lineLength = 64) {
  TTarpitSettings settings;
  settings.lineLength = lineLength;
  settings.maxLength = maxLength;
  settings.maxConnections = maxConnections;
  settings.minPause = 5ms;
  settings.maxPause = 15ms;
  return settings;
}

// Splits on white space by stream extraction into a multiset, so two texts compare equal whatever
// their order and spacing but repeats still count: "one two  one" gives {one, one, two}.
std::multiset<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::multiset<std::string> words;
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

// A listening socket that makes connected pairs: the test's client end and
// the gateway's end, taken out of its socket as a session would hand it over.
class TPairs {
 public:
  // Port 0 lets the system pick any free loopback port; Client reads it back through LocalPort.
  TPairs() {
    fListen.Bind("127.0.0.1", 0);
    fListen.Listen(2048);
  }
  // Connects a new client, then accepts that pending connection and detaches the accepted socket
  // into `server`, ready for AddClient. Returns nullptr when the connect does not succeed within
  // 2000 ms.
  std::unique_ptr<TTcpSocket> Client(TDetachedConn& server) {
    auto client = std::make_unique<TTcpSocket>();
    if (!client->Connect("127.0.0.1", fListen.LocalPort(), 2000)) return nullptr;
    TTcpSocket accepted = fListen.AcceptSocket(2000);
    server = accepted.Detach();
    return client;
  }

 private:
  TTcpSocket fListen;
};

// Everything the client receives until the tarpit closes the connection.
std::string ReadToClose(TTcpSocket& client, std::chrono::milliseconds limit = 10s) {
  // Reads in 200 ms slices. An empty slice with a timeout only means the tarpit is pausing between
  // steps, so reading goes on. An empty slice with any other error means the peer closed, and
  // everything gathered so far is returned.
  std::string all;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string chunk = client.RecvPacket(200);
    if (chunk.empty() && client.LastError() != TTcpSocket::kErrTimeout) return all;
    all += chunk;
  }
  ADD_FAILURE() << "the tarpit did not close the connection; got: " << all;
  return all;
}

// The fixed seed makes the shuffle repeatable. The source mixes double spaces, CR LF, a tab and
// the control byte \x01, and holds "one" twice. The output must keep both copies, use single
// spaces, end in one space and contain none of those separators. Shuffled must also split at \x01,
// which stream extraction in Words would not.
TEST(TarpitText, ShuffledKeepsEveryWordOnceWithSingleSpaces) {
  std::mt19937 random(7);
  const std::string source = "one two  three\r\nfour\tfive\x01six one ";
  const std::string text = TTarpitThr::Shuffled(source, random);
  EXPECT_EQ(Words(text), Words("one two three four five six one"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), ' ');
  EXPECT_EQ(text.find("  "), std::string::npos);
  EXPECT_EQ(text.find_first_of("\r\n\t\x01"), std::string::npos);
  // Input made only of separators has no words, so the result is empty.
  EXPECT_EQ(TTarpitThr::Shuffled(" \r\n ", random), "");
}

TEST(TarpitText, FileEncodingsAndFallback) {
  TTempDir dir;
  const std::string path = dir.Path() + "tarpit_data.txt";
  // The explicit length of 10 is needed because the literal holds NUL bytes, which would end a
  // plain C-string constructor early.
  const std::string utf16le(
      "\xFF\xFE"
      "a\0b\0 \0\xE9\0",
      10);
  const std::string utf16be(
      "\xFE\xFF"
      "\0a\0b\0 \0\xE9",
      10);
  const struct {
    const char* what;
    std::string bytes;
    std::multiset<std::string> words;
  } cases[] = {
      {"UTF-8 without a mark", "ab \xC3\xA9", {"ab", "\xC3\xA9"}},
      {"UTF-8 with its mark",
       "\xEF\xBB\xBF"
       "ab \xC3\xA9",
       {"ab", "\xC3\xA9"}},
      {"UTF-16 LE", utf16le, {"ab", "\xC3\xA9"}},
      {"UTF-16 BE", utf16be, {"ab", "\xC3\xA9"}},
  };
  // Each case writes the same two words in a different encoding, and LoadText must turn all of
  // them into the same UTF-8 words.
  for (const auto& c : cases) {
    WriteText(path, c.bytes);
    EXPECT_EQ(Words(TTarpitThr::LoadText(path)), c.words) << c.what;
  }
  const auto builtIn = Words(TTarpitThr::BuiltInText());
  // A file holding only white space falls back to the built-in text, just like a missing file.
  WriteText(path, " \r\n");
  EXPECT_EQ(Words(TTarpitThr::LoadText(path)), builtIn) << "a file without words";
  std::filesystem::remove(path);
  EXPECT_EQ(Words(TTarpitThr::LoadText(path)), builtIn) << "a missing file";
}

TEST(Tarpit, TextModeLinesAndLengthLimit) {
  const std::string text = "alpha beta gamma delta epsilon zeta eta theta iota kappa ";
  struct TCase {
    const char* what;
    bool atConnect;
    int maxLength, lineLength;
  };
  // One client is taken at connection time, so its lines use the 220- prefix, and is cut at 10
  // characters. The other is taken after HELO, uses 250-, and runs to 120 characters in lines of
  // about 20, so several lines appear.
  const TCase cases[] = {{"connection stage, 10 characters", true, 10, 64},
                         {"after HELO, several short lines", false, 120, 20}};
  TPairs pairs;
  for (const TCase& c : cases) {
    TStartedThr<TTarpitThr> thr(text, Fast(c.maxLength, 500, c.lineLength));
    TDetachedConn server;
    auto client = pairs.Client(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(thr.AddClient(std::move(server), c.atConnect, ""));
    const std::string got = ReadToClose(*client);
    // The last step may be a line break, one past the limit.
    EXPECT_GE(got.size(), static_cast<size_t>(c.maxLength)) << c.what << ": " << got;
    EXPECT_LE(got.size(), static_cast<size_t>(c.maxLength) + 1) << c.what << ": " << got;
    const std::string prefix = c.atConnect ? "220-" : "250-";
    size_t at = 0;
    // Walks the output line by line at CR LF. The last piece may have no CR LF, because the output
    // stops at the length limit.
    while (at < got.size()) {
      size_t end = got.find("\r\n", at);
      const std::string line = got.substr(at, end == std::string::npos ? end : end - at);
      // Only as much of the prefix as the line holds is compared, because a line cut short by the
      // limit may be under 4 characters long.
      EXPECT_EQ(line.substr(0, 4), prefix.substr(0, std::min<size_t>(4, line.size()))) << c.what;
      // A line breaks at the first space past lineLength - 10.
      EXPECT_LE(line.size(), static_cast<size_t>(c.lineLength) + 10) << c.what << ": " << line;
      if (end != std::string::npos) {
        // Only complete lines have to reach lineLength - 10. With lineLength 20, each full line is
        // 10 to 30 characters.
        EXPECT_GE(line.size(), static_cast<size_t>(c.lineLength) - 10) << c.what << ": " << line;
      }
      // The words come from the text, in its order (wrapping at its end).
      if (line.size() > 4 && end != std::string::npos) {
        // Skips the line's first word and looks for the rest in the text written twice, so a run
        // that wraps from "kappa" back to "alpha" still matches.
        const std::string body = line.substr(4);
        EXPECT_NE((text + text).find(body.substr(body.find(' ') + 1)), std::string::npos)
            << c.what << ": " << line;
      }
      if (end == std::string::npos) break;
      at = end + 2;
    }
  }
}

// maxLength is 5, far below the reply's length, yet the whole reply arrives. Once the tarpit
// closes the connection, the connection count goes back to zero.
TEST(Tarpit, ReplyModeSendsTheReplyThenCloses) {
  TPairs pairs;
  TStartedThr<TTarpitThr> thr("some words here ", Fast(5));
  TDetachedConn server;
  auto client = pairs.Client(server);
  ASSERT_TRUE(client);
  // Trailing white space is replaced by CR LF; the length limit is for text mode.
  ASSERT_TRUE(thr.AddClient(std::move(server), true, "550 Go away \r\n"));
  EXPECT_EQ(ReadToClose(*client), "550 Go away\r\n");
  EXPECT_TRUE(WaitUntil([&] { return thr.Connections() == 0; }));
}

// Makes a throwaway self-signed P-256 certificate with the openssl command, so the test needs
// openssl on the path.
TEST(Tarpit, TlsClientIsFedThroughItsTlsSession) {
  TTempDir dir;
  const std::string folder = dir.Path();
  ASSERT_EQ(
      std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-days 2 -subj /CN=tarpit.test -keyout " +
                   folder + "ssl.key -out " + folder + "ssl.crt >/dev/null 2>&1")
                      .c_str()),
      0);
  std::string error;
  const auto serverContext = TTlsContext::Server(folder + "ssl.key", folder + "ssl.crt", error);
  const auto clientContext = TTlsContext::Client();
  ASSERT_TRUE(serverContext && clientContext) << error;
  TTcpSocket listen;
  ASSERT_TRUE(listen.Bind("127.0.0.1", 0) && listen.Listen());
  TTcpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listen.LocalPort(), 2000));
  TTcpSocket server = listen.AcceptSocket(2000);
  // Both sides of the handshake must run at once, so the server side runs on another thread while
  // the client side runs here.
  auto handshake =
      std::async(std::launch::async, [&] { return server.StartTlsServer(*serverContext, 5000); });
  ASSERT_TRUE(client.StartTlsClient(*clientContext, "", 5000));
  ASSERT_TRUE(handshake.get());
  TStartedThr<TTarpitThr> thr("some words here ", Fast());
  // The server socket is handed over with its TLS session already set up. The reply can only reach
  // the client's TLS reads if the tarpit writes through that session. The reply has no CR LF, and
  // one is appended.
  ASSERT_TRUE(thr.AddClient(server.Detach(), false, "554 Go away"));
  EXPECT_EQ(ReadToClose(client), "554 Go away\r\n");
}

TEST(Tarpit, LimitCountsClientsNotYetServed) {
  TPairs pairs;
  TTarpitSettings settings = Fast(1000, 1);
  // With 60 s pauses no step falls due during the test, so none of the clients gets served.
  settings.minPause = settings.maxPause = 60s;
  TStartedThr<TTarpitThr> thr("word ", settings);
  std::vector<std::unique_ptr<TTcpSocket>> clients;
  std::vector<bool> taken;
  // Handed over in one burst: the thread has not served any of them yet.
  for (int i = 0; i < 3; ++i) {
    TDetachedConn server;
    clients.push_back(pairs.Client(server));
    ASSERT_TRUE(clients.back());
    taken.push_back(thr.AddClient(std::move(server), true, ""));
  }
  // "Below" the number held: a limit of 1 still takes a second client.
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(thr.Connections(), 2);
  // The refused client sees its connection closed within 2 s. A held client sees only a timeout in
  // 300 ms, because nothing is due for a minute.
  EXPECT_TRUE(clients[2]->RecvPacket(2000).empty());
  EXPECT_EQ(clients[2]->LastError(), TTcpSocket::kErrClosed) << "the refused client is closed";
  EXPECT_TRUE(clients[0]->RecvPacket(300).empty());
  EXPECT_EQ(clients[0]->LastError(), TTcpSocket::kErrTimeout) << "the others are held";
}

TEST(Tarpit, HangUpIsSeenAtOnceAndFloodIsThrownAway) {
  TPairs pairs;
  TTarpitSettings settings = Fast();
  settings.minPause = settings.maxPause = 30s;  // no character falls due during the test
  TStartedThr<TTarpitThr> thr("word ", settings);
  TDetachedConn a, b;
  auto leaving = pairs.Client(a);
  auto flooding = pairs.Client(b);
  ASSERT_TRUE(leaving && flooding);
  ASSERT_TRUE(thr.AddClient(std::move(a), true, ""));
  ASSERT_TRUE(thr.AddClient(std::move(b), true, ""));
  ASSERT_TRUE(WaitUntil([&] { return thr.Connections() == 2; }));
  // Far more than the socket buffers hold: only read and dropped keeps it flowing.
  const std::string block(64 * 1024, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(flooding->SendString(block));
  leaving->Close();
  // With 30 s pauses, no write could notice the hang-up. The count falls to 1 within 2 s only if a
  // read notices it.
  EXPECT_TRUE(WaitUntil([&] { return thr.Connections() == 1; }, 2s));
  flooding->Close();
  EXPECT_TRUE(WaitUntil([&] { return thr.Connections() == 0; }, 2s));
}

TEST(Tarpit, StopClosesEveryHeldClientAtOnce) {
  // 1000 connected pairs need over 2000 descriptors (both ends plus the listener), which can
  // exceed the default limit.
  RaiseOpenFilesLimit();
  TPairs pairs;
  TTarpitSettings settings = Fast(1000, 5000);
  settings.minPause = settings.maxPause = 60s;
  auto thr = std::make_unique<TStartedThr<TTarpitThr>>("word ", settings);
  std::vector<std::unique_ptr<TTcpSocket>> clients;
  for (int i = 0; i < 1000; ++i) {
    TDetachedConn server;
    clients.push_back(pairs.Client(server));
    ASSERT_TRUE(clients.back()) << i;
    ASSERT_TRUE(thr->AddClient(std::move(server), false, ""));
  }
  ASSERT_TRUE(WaitUntil([&] { return thr->Connections() == 1000; }));
  const auto start = std::chrono::steady_clock::now();
  // StopAndWait must close all 1000 held clients within 1 s, even though each has a minute-long
  // pause pending.
  thr->StopAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(thr->Connections(), 0);
  int closed = 0;
  for (auto& client : clients) {
    // A client counts as closed only when its read returns empty with kErrClosed, not with a
    // timeout.
    if (client->RecvPacket(1000).empty() && client->LastError() == TTcpSocket::kErrClosed) ++closed;
  }
  EXPECT_EQ(closed, 1000);
  TDetachedConn late;
  auto client = pairs.Client(late);
  EXPECT_FALSE(thr->AddClient(std::move(late), true, "")) << "a stopped tarpit takes nobody";
}

}  // namespace
