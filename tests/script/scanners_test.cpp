// The scanner clients against the real daemons (a private clamd and spamd),
// canned replies where the daemons cannot be made to misbehave, the Vigilor
// and Message Sniffer doubles, and DKIM verification of messages signed by
// python3-dkim with the key served by dnsmasq.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "service/engine/sniffer.h"
#include "service/filters/dkim_verifier.h"
#include "service/filters/opendkim_verifier.h"
#include "service/msg/dot_unstuff.h"
#include "service/net/socket.h"
#include "service/script/scanners.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/scanner_daemons.h"

namespace {

using namespace std::chrono_literals;
using scantest::kEicar;
using scantest::kGtube;
using TClock = std::chrono::steady_clock;

// Started on first use and kept for the rest of the binary: each takes a
// while to start, and only the tests that talk to it start it.
scantest::TClamd& Clamd() {
  // A function-local static is built on the first call only, and C++ makes that construction
  // thread-safe; the daemon then lives until the binary exits, so every later test reuses the same
  // instance and its port.
  static scantest::TClamd clamd;
  return clamd;
}

// Same pattern as Clamd: a binary whose tests never call Spamd() never starts a spamd.
scantest::TSpamd& Spamd() {
  static scantest::TSpamd spamd;
  return spamd;
}

// A port nothing listens on.
int DeadPort() {
  // FreePort gives a port with no listener at the time of the call; the tests rely on a connect to
  // it being refused, and the spamd test checks exactly that error code.
  return dnstest::FreePort();
}

// One connection at a time: reads what the client sends (up to an empty
// line, or nothing with `readFirst` false) and answers `reply`, or stays
// silent with an empty one until the client goes.
class TCannedServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, and LocalPort reads it back after
  // Listen, so `port` is valid before the serving thread starts and before any client can connect.
  explicit TCannedServer(std::string reply) : fReply(std::move(reply)) {
    fListen.Bind("127.0.0.1", 0);
    fListen.Listen();
    port = fListen.LocalPort();
    fThread = std::thread([this] { Serve(); });
  }
  // fStop is set first so the next check in Serve ends its loop. The join must finish before the
  // members are destroyed, because the thread runs Serve on `this`.
  ~TCannedServer() {
    fStop = true;
    fListen.Interrupt();
    fThread.join();
  }

  int port = 0;

 private:
  void Serve() {
    while (!fStop) {
      // A bounded wait, so fStop is rechecked between clients; a negative handle means no
      // connection was taken this round.
      TTcpSocket peer = fListen.AcceptSocket(100);
      if (peer.Handle() < 0) continue;
      // The request's header and as much of its body as comes at once.
      while (!fStop && !peer.RecvLine(300).empty()) {
      }
      // One more short read takes whatever follows the blank line, such as the start of a request
      // body, and discards it.
      peer.RecvPacket(100);
      // With a reply, the server answers once and goes back to accepting. `peer` is a loop-body
      // local, so it is destroyed at the end of each iteration, the `continue` included.
      if (!fReply.empty()) {
        peer.SendString(fReply);
        continue;
      }
      // Silent mode keeps reading only while reads come back empty because of a time-out. Received
      // data, a close or any other error ends the wait, so the client has to rely on its own
      // time-out.
      while (!fStop && peer.RecvPacket(100).empty() &&
             peer.LastError() == TTcpSocket::kErrTimeout) {
      }
    }
  }

  std::string fReply;
  TTcpSocket fListen;
  // Written by the destroying thread and read by the serving thread, hence atomic.
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

// Elapsed time in whole milliseconds on the steady clock, which system clock changes do not move.
// The tests use it for loose bounds, for example under 3000 for a 500 time-out.
int64_t MsSince(TClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}

// --- clamd ----------------------------------------------------------------------

TEST(ClamdTest, InstreamFindsTheVirusAndPassesCleanText) {
  // A port of 0 means the daemon did not come up; ASSERT ends only this test.
  ASSERT_GT(Clamd().Port(), 0) << "clamd did not start";
  const std::string infected = std::string("Subject: hi\r\n\r\n") + kEicar + "\r\n";
  EXPECT_EQ(ClamdScanText("127.0.0.1", Clamd().Port(), infected, kClamdDefaultMaxBytes, nullptr),
            "stream: Eicar-Test.UNOFFICIAL FOUND");
  EXPECT_EQ(ClamdScanText("127.0.0.1", Clamd().Port(), "Subject: hi\r\n\r\nHello.\r\n",
                          kClamdDefaultMaxBytes, nullptr),
            "stream: OK");
  // Larger than one chunk: the pieces arrive as several chunks, the virus in
  // the last one.
  std::string large(3 * 1024 * 1024 + 17, 'a');
  // 3 MiB plus 17 bytes of filler puts the test string at the very end of a long stream. The FOUND
  // result needs kClamdDefaultMaxBytes to be at least this length, since the next call shows that
  // bytes past the limit are not scanned.
  large += kEicar;
  EXPECT_EQ(ClamdScanText("127.0.0.1", Clamd().Port(), large, kClamdDefaultMaxBytes, nullptr),
            "stream: Eicar-Test.UNOFFICIAL FOUND");
  // Only the first max bytes are sent: the virus after them is not seen.
  EXPECT_EQ(ClamdScanText("127.0.0.1", Clamd().Port(), large, 1024 * 1024, nullptr), "stream: OK");
}

TEST(ClamdTest, TextFromASourceInManySmallPieces) {
  ASSERT_GT(Clamd().Port(), 0);
  const std::string text = std::string("Subject: hi\r\n\r\n") + kEicar + "\r\n";
  // ClamdScan takes a producer that pushes text into a sink. A false return from the sink asks the
  // producer to stop, and this lambda honours it.
  const std::string line = ClamdScan(
      "127.0.0.1", Clamd().Port(),
      [&text](const TTextSink& sink) {
        for (const char c : text) {
          // One byte per call checks that tiny pieces still reach clamd as one complete stream.
          if (!sink(std::string_view(&c, 1))) return;
        }
      },
      kClamdDefaultMaxBytes, nullptr);
  EXPECT_EQ(line, "stream: Eicar-Test.UNOFFICIAL FOUND");
}

TEST(ClamdTest, NoScanGivesAnEmptyLineWithinItsTime) {
  // A refused connection yields an empty line rather than an exception.
  EXPECT_EQ(ClamdScanText("127.0.0.1", DeadPort(), "text", kClamdDefaultMaxBytes, nullptr), "");
  TCannedServer silent("");
  auto start = TClock::now();
  // The trailing 500 is this call's time-out. The silent server never answers, so the empty result
  // can only come from the time-out; the check against 3000 is deliberately loose.
  EXPECT_EQ(ClamdScan(
                "127.0.0.1", silent.port, [](const TTextSink& sink) { sink("text"); },
                kClamdDefaultMaxBytes, nullptr, 500),
            "");
  EXPECT_LT(MsSince(start), 3000);
  // A stop ends the wait long before the time-out.
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stopping = true;
  });
  start = TClock::now();
  // This call passes the stop flag and no time-out of its own. The flag flips at about 200 ms, and
  // the call must return within 3000.
  EXPECT_EQ(ClamdScanText("127.0.0.1", silent.port, "text", kClamdDefaultMaxBytes, &stopping), "");
  // Joined before `stopping` goes out of scope, because the thread holds a reference to it.
  stopper.join();
  EXPECT_LT(MsSince(start), 3000);
}

// --- spamd ----------------------------------------------------------------------

TEST(SpamdTest, RealSpamdScoresGtube) {
  ASSERT_GT(Spamd().Port(), 0) << "spamd did not start";
  const std::string gtube = std::string("Subject: test\r\n\r\n") + kGtube + "\r\n";
  // Arguments are the request line with its protocol version, a time-out (30 here, 1 in the silent
  // case below) and the text to scan.
  const TSpamdResult symbols =
      SpamdScan("127.0.0.1", Spamd().Port(), "SYMBOLS SPAMC/1.5", 30, gtube, nullptr);
  ASSERT_TRUE(symbols.ok) << symbols.error;
  EXPECT_TRUE(symbols.isSpam);
  // The score is kept as the daemon's "score / threshold" text, not turned into a number.
  EXPECT_EQ(symbols.score, "1000.0 / 5.0");
  EXPECT_NE(symbols.reply.find("GTUBE"), std::string::npos) << symbols.reply;
  // CHECK: spamd 4 sends no Content-length at all; the body is empty.
  const TSpamdResult check =
      SpamdScan("127.0.0.1", Spamd().Port(), "CHECK SPAMC/1.5", 30, gtube, nullptr);
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_TRUE(check.isSpam);
  EXPECT_EQ(check.reply, "");
  // A plain message through CHECK must come back as ok but not spam.
  const TSpamdResult clean = SpamdScan("127.0.0.1", Spamd().Port(), "CHECK SPAMC/1.5", 30,
                                       "Subject: hello\r\n\r\nSee you at lunch.\r\n", nullptr);
  ASSERT_TRUE(clean.ok) << clean.error;
  EXPECT_FALSE(clean.isSpam);
}

TEST(SpamdTest, RepliesAndFailures) {
  // Each case pairs the raw reply the canned server sends with every field the parsed result
  // should have.
  struct TCase {
    const char* name;
    std::string reply;
    bool ok;
    bool isSpam;
    std::string score, body, error;
  };
  // The cases cover header order (length before or after Spam), matching the length header
  // regardless of case, a non-zero status, a length that does not parse, and a header block with
  // no blank line, which ends in the generic time-out text.
  const TCase cases[] = {
      {"length second",
       "SPAMD/1.1 0 EX_OK\r\nContent-length: 5\r\nSpam: False ; 1.0 / 5.0\r\n\r\nhello", true,
       false, "1.0 / 5.0", "hello", ""},
      {"length after Spam",
       "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 9.0 / 5.0\r\ncontent-length: 3\r\n\r\nabc", true, true,
       "9.0 / 5.0", "abc", ""},
      {"protocol error", "SPAMD/1.1 76 EX_PROTOCOL\r\n\r\n", false, false, "", "",
       "Unexpected reply: SPAMD/1.1 76 EX_PROTOCOL"},
      {"bad length", "SPAMD/1.1 0 EX_OK\r\nContent-length: x5\r\n\r\n", false, false, "", "",
       "Failed to parse Content-length: Content-length: x5"},
      {"header cut short", "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 1 / 5\r\n", false, false, "", "",
       "no reply or timeout"},
  };
  for (const TCase& c : cases) {
    // A new server per case; its destructor at the end of each iteration stops it before the next
    // one binds.
    TCannedServer server(c.reply);
    // A time-out of 2 per case; the "header cut short" case waits that long for a blank line that
    // never comes.
    const TSpamdResult r = SpamdScan("127.0.0.1", server.port, "SYMBOLS SPAMC/1.5", 2,
                                     "Subject: x\r\n\r\nbody", nullptr);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.isSpam, c.isSpam) << c.name;
    EXPECT_EQ(r.score, c.score) << c.name;
    EXPECT_EQ(r.reply, c.body) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // A closed port: the socket error's code and text.
  const TSpamdResult refused =
      SpamdScan("127.0.0.1", DeadPort(), "CHECK SPAMC/1.5", 2, "Subject: x\r\n\r\nbody", nullptr);
  EXPECT_FALSE(refused.ok);
  // rfind(..., 0) == 0 is a prefix test: the error must begin with the errno number and a colon,
  // for example "111:" on Linux.
  EXPECT_EQ(refused.error.rfind(std::to_string(ECONNREFUSED) + ":", 0), 0u) << refused.error;
  // elapsedMs is filled in even when the call fails.
  EXPECT_GE(refused.elapsedMs, 0);
  // A text too short to scan is not sent.
  const TSpamdResult tiny = SpamdScan("127.0.0.1", DeadPort(), "CHECK SPAMC/1.5", 2, "ab", nullptr);
  EXPECT_FALSE(tiny.ok);  // the connection comes first
  // Silence ends at the time-out.
  TCannedServer silent("");
  const auto start = TClock::now();
  const TSpamdResult quiet =
      SpamdScan("127.0.0.1", silent.port, "CHECK SPAMC/1.5", 1, "Subject: x\r\n\r\nbody", nullptr);
  EXPECT_EQ(quiet.error, "no reply or timeout");
  EXPECT_LT(MsSince(start), 4000);
}

// --- Vigilor --------------------------------------------------------------------

TEST(VigilorTest, DataLinesStartingWithADotGetASecondOne) {
  // A final line without CRLF gets one before the terminating ".\r\n", and empty input gives the
  // terminator alone.
  EXPECT_EQ(VigilorData("a\r\n.b\r\n..c\r\n"), "a\r\n..b\r\n...c\r\n.\r\n");
  EXPECT_EQ(VigilorData(".\r\nend"), "..\r\nend\r\n.\r\n");
  EXPECT_EQ(VigilorData(""), ".\r\n");
}

TEST(VigilorTest, ScanAndTrainAgainstTheDouble) {
  // The double runs the Python script in the mode given (ok, silent or garbage) and records what
  // it receives.
  scantest::TPythonDouble vigilor("vigilor_double.py", "ok");
  ASSERT_GT(vigilor.Port(), 0);
  // Fields in order: host, port, account (empty here, so no ACCT line is sent), then two time-out
  // values.
  TVigilorTarget target{"127.0.0.1", vigilor.Port(), "", 2000, 2000};
  // The expected score is the one the double returns in ok mode; the check is that the reply is
  // parsed to a double.
  EXPECT_DOUBLE_EQ(VigilorScan(target, "Subject: x\r\n\r\n.hidden\r\nbody\r\n", nullptr), 87.5);
  std::string received = vigilor.Received();
  EXPECT_EQ(received.find("ACCT"), std::string::npos) << received;
  EXPECT_NE(received.find("DATA\n"), std::string::npos) << received;
  // After DATA the body arrives with its leading dot doubled, the same rule VigilorData applies.
  EXPECT_NE(received.find("\n..hidden\n"), std::string::npos) << received;

  // A non-empty account adds an ACCT line before the recipient. Training as spam (true) picks the
  // first of the two addresses.
  target.account = "user@example.com";
  VigilorTrain(target, "Subject: spam\r\n\r\nbuy\r\n", true, "spam@vigilor.local",
               "ham@vigilor.local", nullptr);
  received = vigilor.Received();
  EXPECT_NE(received.find("ACCT: <user@example.com>\nRCPT TO: <spam@vigilor.local>\nDATA\n"),
            std::string::npos)
      << received;
}

TEST(VigilorTest, FailuresThrowWithinTheirTimeOut) {
  // Short time-outs (500) keep the failing cases quick.
  const TVigilorTarget dead{"127.0.0.1", DeadPort(), "", 500, 500};
  try {
    VigilorScan(dead, "text", nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const TScannerError& e) {
    // The connect failure message names the host and port that were tried.
    EXPECT_EQ(std::string(e.what()),
              "Can't connect to Vigilor at 127.0.0.1:" + std::to_string(dead.port));
  }
  scantest::TPythonDouble silent("vigilor_double.py", "silent");
  const auto start = TClock::now();
  try {
    // The silent double accepts the connection but sends no greeting, so the call must fail at the
    // greeting within the 3000 ms bound below.
    VigilorScan({"127.0.0.1", silent.Port(), "", 500, 500}, "text", nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const TScannerError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to get Vigilor greeting");
  }
  EXPECT_LT(MsSince(start), 3000);
  scantest::TPythonDouble garbage("vigilor_double.py", "garbage");
  try {
    VigilorScan({"127.0.0.1", garbage.Port(), "", 2000, 2000}, "text", nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const TScannerError& e) {
    // The whole unexpected reply, CRLFs included, is carried into the message.
    EXPECT_EQ(std::string(e.what()),
              "Unexpected Vigilor reply: 250-Nothing to see\r\n250 Done\r\n");
  }
}

// --- DKIM -----------------------------------------------------------------------

TEST(DkimTest, ResultTextsAndTheDecision) {
  // A code of 0 gives plain "OK". Error codes get their text followed by the code in parentheses,
  // and a code without text gives "Unknown code".
  EXPECT_EQ(DkimResultText(0), "OK");
  EXPECT_EQ(DkimResultText(-15),
            "sigature verify error: message body does not hash to bh value (-15)");
  EXPECT_EQ(DkimResultText(-19), "Unknown code (-19)");
  struct TCase {
    TDkimOutcome outcome;
    bool verified;
    std::string log;
  };
  // As the cases read: the first two fields are the codes from getting results and details, then
  // the signature count, the first signature's code and the domain. No signatures or an error in
  // either call leaves the message verified; a failed first signature clears it; error log lines
  // start with "!".
  const TCase cases[] = {
      {{0, 0, 0, 0, ""}, true, ""},
      {{0, 0, 1, 0, "example.org"}, true, "DKIM result: OK"},
      {{0, 0, 2, -3, "example.org"},
       false,
       "!DKIM verification failed: signature error: RSA verify failed (-3)"},
      {{-20, 0, 0, 0, ""}, true, "!DKIM: Unable to verify results: memory allocation failed (-20)"},
      {{0, -21, 0, 0, ""},
       true,
       "!DKIM: Unable to get details: DKIMContext structure invalid for this operation (-21)"},
  };
  for (const TCase& c : cases) {
    const TDkimCheck check = CheckDkim(c.outcome);
    EXPECT_EQ(check.verified, c.verified) << c.log;
    EXPECT_EQ(check.log, c.log);
  }
}

TEST(DkimTest, TransparencyDotsComeOffAcrossChunks) {
  // TDotUnstuffer remembers whether the last piece ended at a line start. So "." at the end of
  // piece one plus ".b" forms "..b", which becomes ".b"; ".." then "c" gives ".c"; and ".x" after
  // CRLF loses its dot.
  TDotUnstuffer unstuff;
  std::string out;
  for (const std::string_view piece : {"a\r\n.", ".b\r", "\n", "..", "c\r\n.x"}) {
    unstuff.Feed(piece, out);
  }
  EXPECT_EQ(out, "a\r\n.b\r\n.c\r\nx");
}

class DkimVerifierTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. The heap objects it creates stay shared by all of them
  // until TearDownTestSuite.
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartDkimLibrary());
    dir = new TTempDir();
    // A fresh 1024-bit RSA key for each run; the private half signs the messages.
    ASSERT_EQ(
        std::system(("openssl genrsa -out " + (*dir / "key.pem") + " 1024 2>/dev/null").c_str()),
        0);
    // The public key as base64 DER on one line (-w0), so the p= tag holds it without line breaks.
    ASSERT_EQ(std::system(("openssl rsa -in " + (*dir / "key.pem") +
                           " -pubout -outform DER 2>/dev/null | base64 -w0 > " + (*dir / "pub.b64"))
                              .c_str()),
              0);
    // DKIM looks up keys at selector._domainkey.domain, so this TXT record serves selector "test"
    // for example.org.
    dns = new dnstest::TDnsmasq(
        "address=/mail.example.test/192.0.2.1\n"
        "txt-record=test._domainkey.example.org,\"v=DKIM1; k=rsa; p=" +
        ReadText(*dir / "pub.b64") + "\"\n");
  }
  static void TearDownTestSuite() {
    delete dns;
    delete dir;
  }

  // The message signed by python3-dkim (selector "test", domain example.org).
  static std::string Signed(const std::string& message) {
    // Writes the message, runs the signing tool with the key and relaxed canonicalization, and
    // reads back the signed copy. If the tool fails, the EXPECT records it and whatever out.eml
    // holds is returned.
    WriteText(*dir / "in.eml", message);
    const std::string tool =
        std::string(CORVANE_RESOURCES_DIR) + "/../tests/proxy/tools/dkim_tool.py";
    EXPECT_EQ(std::system(("/usr/bin/python3 " + tool + " sign " + (*dir / "key.pem") +
                           " relaxed " + (*dir / "in.eml") + " " + (*dir / "out.eml"))
                              .c_str()),
              0);
    return ReadText(*dir / "out.eml");
  }

  // Verifies `stored` (dot-stuffed as the session keeps it) fed in chunks of
  // `chunk` bytes.
  static TDkimOutcome Verify(const std::string& stored, size_t chunk = 7) {
    // A fresh verifier for each call, resolving through the test dnsmasq. The empty outcome after
    // a failed EXPECT lets the caller carry on to its own checks.
    auto verifier = MakeDkimVerifier(dnstest::DnsClient(dnstest::DnsServer(dns->Port()), 1000));
    EXPECT_TRUE(verifier);
    if (!verifier) return {};
    // Feeds the text in fixed slices with a shorter last one; with chunk 7, a 50-byte text goes as
    // seven pieces of 7 and one of 1. End must follow the last Feed before Outcome is read.
    for (size_t at = 0; at < stored.size(); at += chunk) {
      verifier->Feed(std::string_view(stored).substr(at, chunk));
    }
    verifier->End();
    return verifier->Outcome();
  }

  // Doubles a dot at the start of the text or right after an LF, so ".A" becomes "..A" and "..and"
  // becomes "...and". Unlike VigilorData, it adds no terminator.
  static std::string Stuffed(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (const char c : text) {
      if (lineStart && c == '.') out.push_back('.');
      out.push_back(c);
      lineStart = c == '\n';
    }
    return out;
  }

  // Shared by every test in the suite; set in SetUpTestSuite and deleted in TearDownTestSuite.
  static TTempDir* dir;
  static dnstest::TDnsmasq* dns;
};

TTempDir* DkimVerifierTest::dir = nullptr;
dnstest::TDnsmasq* DkimVerifierTest::dns = nullptr;

TEST_F(DkimVerifierTest, SignedMessagesVerifyAndChangesFail) {
  ASSERT_GT(dns->Port(), 0);
  const std::string message =
      "From: a@example.org\r\nTo: b@example.com\r\nSubject: signed\r\n\r\nHello.\r\n"
      ".A line that starts with a dot.\r\n..and two.\r\nBye.\r\n";
  const std::string signedText = Signed(message);
  ASSERT_NE(signedText.find("DKIM-Signature:"), std::string::npos);

  // The verifier gets the stuffed form and must remove the dots itself before hashing; the message
  // has lines starting with one and two dots.
  TDkimOutcome ok = Verify(Stuffed(signedText));
  EXPECT_EQ(ok.signatures, 1);
  EXPECT_EQ(ok.first, 0);
  EXPECT_EQ(ok.domain, "example.org");
  EXPECT_TRUE(CheckDkim(ok).verified);
  EXPECT_EQ(Verify(Stuffed(signedText), 1).first, 0);  // chunk boundaries anywhere

  std::string changedBody = signedText;
  // Changing body text leaves the signed headers intact, so the failure is the body hash code -15.
  changedBody.replace(changedBody.find("Hello."), 6, "Howdy.");
  const TDkimOutcome bodyHash = Verify(Stuffed(changedBody));
  EXPECT_EQ(bodyHash.first, -15);
  EXPECT_FALSE(CheckDkim(bodyHash).verified);

  std::string changedHeader = signedText;
  // 15 is the length of "Subject: signed". Changing a signed header gives -3 instead.
  changedHeader.replace(changedHeader.find("Subject: signed"), 15, "Subject: forged");
  EXPECT_EQ(Verify(Stuffed(changedHeader)).first, -3);

  std::string unknownKey = signedText;
  // 6 is the length of "s=test". A selector with no TXT record behind it gives -11.
  unknownKey.replace(unknownKey.find("s=test"), 6, "s=gone");
  EXPECT_EQ(Verify(Stuffed(unknownKey)).first, -11);

  // With no DKIM-Signature, the count is 0, the message passes and nothing is logged.
  const TDkimOutcome unsignedMessage = Verify(Stuffed(message));
  EXPECT_EQ(unsignedMessage.signatures, 0);
  EXPECT_TRUE(CheckDkim(unsignedMessage).verified);
  EXPECT_EQ(CheckDkim(unsignedMessage).log, "");
}

// --- Message Sniffer ------------------------------------------------------------

TEST(SnifferTest, LibraryModeStartsOnceScansAndStops) {
  TTempDir folder;
  // The test library is copied into a temporary folder, and that folder is the one given to Start.
  std::filesystem::copy_file(std::string(SNF_DOUBLE_DIR) + "libsnf.so", folder / "libsnf.so");
  std::vector<std::string> lines;
  const TSnifferLog log = [&lines](const std::string& text, bool error) {
    lines.push_back((error ? "!" : "") + text);
  };
  TSniffer snf;
  // No configuration file: the library refuses with 67.
  snf.Start({true, folder.Path(), 0, 1000}, log);
  EXPECT_FALSE(snf.Active());
  EXPECT_EQ(lines.back(), "!Failed to start SNF engine: ERROR_RULE_FILE (Cannot open rules file)");
  // While inactive, queries throw instead of returning a result.
  EXPECT_THROW(snf.TestIp(0, "", nullptr), TScannerError);

  WriteText(folder / "snf_engine.xml", "<snf><node><xci port='0'/></node></snf>");
  snf.Start({true, folder.Path(), 0, 1000}, log);
  ASSERT_TRUE(snf.Active());
  EXPECT_EQ(lines.back(), "SNF engine started");
  // A second Start on an active engine logs nothing, so the count stays at 2: one error line and
  // one success line.
  snf.Start({true, folder.Path(), 0, 1000}, log);  // already started: nothing
  EXPECT_EQ(lines.back(), "SNF engine started");
  EXPECT_EQ(lines.size(), 2u);

  // 52 and 63 are the values the double answers for its marker text and its listed address; clean
  // text gives 0.
  EXPECT_EQ(snf.ScanBuffer("Subject: x\r\n\r\nSNF-TEST-SPAM\r\n", "1", 10), 52);
  EXPECT_EQ(snf.ScanBuffer("Subject: x\r\n\r\nfine\r\n", "1", 10), 0);
  WriteText(folder / "msg.eml", "SNF-TEST-SPAM");
  EXPECT_EQ(snf.ScanFile(folder / "msg.eml", 10, nullptr), 52);
  // The address in numeric form: 192<<24 | 2<<8 | 66 = 3221225472 + 512 + 66 = 3221226050, passed
  // together with its text.
  EXPECT_EQ(snf.TestIp((192u << 24) | (2u << 8) | 66u, "192.0.2.66", nullptr), 63);
  snf.Stop(log);
  EXPECT_FALSE(snf.Active());
  EXPECT_EQ(lines.back(), "SNF engine stopped");
  // Code 12 maps to no error text.
  EXPECT_EQ(SnifferStartError(12), "");
}

TEST(SnifferTest, ServerModeSpeaksXciAndGivesUpInTime) {
  scantest::TPythonDouble xci("xci_double.py", "ok");
  ASSERT_GT(xci.Port(), 0);
  TTempDir folder;
  // An executable named SNFServer that stays up until stopped.
  WriteText(folder / "SNFServer", "#!/bin/sh\nexec sleep 30\n");
  // owner_all sets read, write and execute for the owner and replaces the other permission bits.
  std::filesystem::permissions(folder / "SNFServer", std::filesystem::perms::owner_all);
  std::vector<std::string> lines;
  const TSnifferLog log = [&lines](const std::string& text, bool error) {
    lines.push_back((error ? "!" : "") + text);
  };
  TSniffer snf;
  snf.Start({false, folder.Path(), xci.Port(), 1000}, log);
  ASSERT_TRUE(snf.Active());
  // The file name sits in an apostrophe-quoted XML attribute, so its ' must go out as &apos;, as
  // the Received check shows.
  EXPECT_EQ(snf.ScanFile("/tmp/a'b.eml", 0, nullptr), 52);
  EXPECT_EQ(snf.TestIp(0, "192.0.2.66", nullptr), 63);
  EXPECT_EQ(snf.TestIp(0, "192.0.2.7", nullptr), 0);
  EXPECT_NE(xci.Received().find(
                "<snf><xci><scanner><scan file='/tmp/a&apos;b.eml'/></scanner></xci></snf>"),
            std::string::npos)
      << xci.Received();
  const auto start = TClock::now();
  snf.Stop(log);
  EXPECT_LT(MsSince(start), 4000);  // SIGTERM ends it
  EXPECT_EQ(lines.back(), "SNF engine stopped");

  scantest::TPythonDouble silent("xci_double.py", "silent");
  TSniffer quiet;
  // A 500 time-out against a silent double: TestIp must throw within the 3000 ms bound.
  quiet.Start({false, folder.Path(), silent.Port(), 500}, log);
  const auto asked = TClock::now();
  try {
    quiet.TestIp(0, "192.0.2.66", nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const TScannerError& e) {
    EXPECT_EQ(std::string(e.what()), "No reply from SNF server");
  }
  EXPECT_LT(MsSince(asked), 3000);
  quiet.Stop(log);
}

}  // namespace
