// A gateway must be invisible unless told to act: messages that no script
// changed reach the upstream server (direct mode) and the delivery queue
// (relay mode, with one Received field on top) byte for byte as the client
// sent them; DKIM signatures still verify afterwards; a script that adds a
// header field changes nothing else, also for a large message, whose memory
// stays flat. Real clients (swaks and a socket client), real servers
// (smtp-sink and a recording upstream), real signatures (python3-dkim).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "service/msg/mime_part.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/mail_tools.h"
#include "tests/support/sample_mail.h"

namespace {

// The tool path is fixed at build time by joining the CORVANE_TESTS_DIR string literal with the
// script's path under the tests folder.
const std::string kDkimTool = CORVANE_TESTS_DIR "/proxy/tools/dkim_tool.py";

// ---------------------------------------------------------------------------
// Text helpers

// SMTP transparency: a line starting with "." gets one more (and back).
std::string Stuff(const std::string& aText) {
  std::string out;
  // Works line by line over CRLF lines: a line that begins with "." gets one more dot in front,
  // and a last piece without CRLF is copied as it is. For example, ".x\r\ny" becomes "..x\r\ny".
  for (size_t at = 0; at < aText.size();) {
    if (aText[at] == '.') out.push_back('.');
    const size_t end = aText.find("\r\n", at);
    // "next" points just past the CRLF, or at the end of the text for an unterminated last line,
    // so every byte is copied exactly once.
    const size_t next = end == std::string::npos ? aText.size() : end + 2;
    out.append(aText, at, next - at);
    at = next;
  }
  return out;
}

std::string Unstuff(const std::string& aText) {
  std::string out;
  for (size_t at = 0; at < aText.size();) {
    // Drops exactly one dot from a line that starts with "..": "...a" becomes "..a", and a lone
    // "." line stays as it is. This undoes Stuff for the bodies the upstream and the queue
    // recorded.
    if (aText.compare(at, 2, "..") == 0) ++at;
    const size_t end = aText.find("\r\n", at);
    const size_t next = end == std::string::npos ? aText.size() : end + 2;
    out.append(aText, at, next - at);
    at = next;
  }
  return out;
}

// Inserts a field line after the last field of the message's header.
std::string WithField(const std::string& aText, const std::string& aField) {
  const size_t end = aText.find("\r\n\r\n");
  std::string out = aText;
  // Inserts just after the CRLF that ends the last field, so the new field sits before the empty
  // line. For example, "A: 1\r\n\r\nb" gives end=4 and an insert at 6, which yields "A: 1\r\nX:
  // y\r\n\r\nb". With no empty line, the field goes at the very end.
  out.insert(end == std::string::npos ? out.size() : end + 2, aField + "\r\n");
  return out;
}

int Shell(const std::string& aCommand) {
  // Output is thrown away, and the raw status from std::system is returned, so callers only
  // compare it with 0.
  return std::system((aCommand + " >/dev/null 2>&1").c_str());
}

// The message in a smtp-sink dump: LF line ends, after the sink's own
// fields (X-... and its Received field), before the empty line the sink
// adds at the end.
std::string SinkMessage(const std::string& aDump) {
  // Finds the sink's Received field, then skips its first line and every folded line after it
  // (those starting with a tab or a space). Without a Received field the whole dump is returned.
  size_t at = aDump.find("\nReceived: ");
  if (at == std::string::npos) return aDump;
  at = aDump.find('\n', at + 1) + 1;
  while (at < aDump.size() && (aDump[at] == '\t' || aDump[at] == ' ')) {
    at = aDump.find('\n', at) + 1;
  }
  std::string message = aDump.substr(at);
  // Only one of the two final LFs is dropped, the empty line the sink adds, so the message keeps
  // its own last line end.
  if (message.ends_with("\n\n")) message.pop_back();
  return message;
}

// A dump folder smtp-sink (running as nobody) may write to.
class TDumpDir : public TTempDir {
 public:
  // Opens the folder to every user, so a sink running under another account can create its dump
  // files in it.
  TDumpDir() { std::filesystem::permissions(Path(), std::filesystem::perms::all); }
  // The one dump written since the last call, removed after reading.
  std::string Take() {
    std::string text;
    // Polls until a file with content appears, then returns it and deletes it, so the next Take
    // sees only the next dump. An empty file counts as still being written and is polled again.
    WaitUntil([&] {
      for (const auto& entry : std::filesystem::directory_iterator(Path())) {
        text = ReadText(entry.path().string());
        if (text.empty()) return false;  // still being written
        std::filesystem::remove(entry.path());
        return true;
      }
      return false;
    });
    return text;
  }
};

// ---------------------------------------------------------------------------
// Fixture

class TQueueRecorder : public IDeliveryQueue {
 public:
  // Keeps the text of each message and answers Queued, so relay sessions end with success. The
  // lock is there because gateway threads call Send while the test reads Texts.
  TQueueResult Send(const TQueueSubmission& submission) override {
    std::lock_guard<std::mutex> guard(lock);
    texts.push_back(submission.msg->AsText());
    return TQueueResult::Queued;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> guard(lock);
    return texts;
  }
  std::mutex lock;
  std::vector<std::string> texts;
};

class FaithfulMessageTest : public ::testing::Test {
 protected:
  uint16_t StartDirect(uint16_t upstreamPort) {
    const uint16_t port = FreePort();
    // Passes the "scripts" member, so a test must set it before calling StartDirect.
    gateway.Start(Listener(port, "mode=\"direct\"", Server(upstreamPort)), {}, scripts);
    return port;
  }
  uint16_t StartRelay() {
    const uint16_t port = FreePort();
    // Replaces the engine's delivery queue with the recorder before start, so relayed messages
    // land in "queue" instead of a real queue.
    gateway.beforeStart = [this](TCVEngine& engine) { engine.Delivery = queue; };
    gateway.Start(Listener(port, "mode=\"relay\" open=\"0\"", Server(2525)),
                  [](pugi::xml_node config) {
                    // The domain set here is the "by gw.example" that WithoutReceived expects at
                    // the top of every queued message.
                    config.child("proxy").attribute("domain").set_value("gw.example");
                  });
    std::filesystem::create_directories(gateway.engine->Config->AccPath + "d.org");
    return port;
  }
  // One session, one message (aText in CRLF lines, stuffed here); the
  // reply to its end.
  static std::string SendOne(uint16_t aPort, const std::string& aText) {
    TSmtpClient client;
    // Failures come back as readable strings ("no connection", "no 354"), so the caller's
    // ASSERT_EQ shows where the session stopped.
    if (!client.Connect(aPort)) return "no connection";
    client.Reply();
    client.Cmd("EHLO client.example");
    client.Cmd("MAIL FROM:<a@b.org>");
    client.Cmd("RCPT TO:<c@d.org>");
    if (client.Cmd("DATA").substr(0, 3) != "354") return "no 354";
    // aText must end in CRLF, or the final "." would not stand on a line of its own. Replies may
    // take up to 30 s while the gateway handles the message.
    client.Send(Stuff(aText) + ".\r\n");
    const std::string reply = client.Reply(30000);
    client.Cmd("QUIT");
    return reply;
  }
  // The relay queue's copy less the one Received field on top; "" when
  // that field is not there.
  static std::string WithoutReceived(const std::string& aQueued) {
    const std::string top = "Received: from client.example by gw.example\r\n\t(Corvane v";
    if (!aQueued.starts_with(top)) return {};
    // The field takes two lines: the part matched by "top" continues to the end of its folded
    // line. The search for CRLF from top.size() finds that line's end, and everything after it is
    // returned.
    return aQueued.substr(aQueued.find("\r\n", top.size()) + 2);
  }

  TGateway gateway;
  std::shared_ptr<IScriptHost> scripts;
  std::shared_ptr<TQueueRecorder> queue = std::make_shared<TQueueRecorder>();
};

// ---------------------------------------------------------------------------
// Unchanged messages

TEST_F(FaithfulMessageTest, SampleMessagesReachTheUpstreamByteForByte) {
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream.port);
  const auto samples = LoadSamples();
  // Requiring at least 40 samples keeps an empty or partial sample set from passing the test
  // trivially.
  ASSERT_GE(samples.size(), 40u);
  for (const auto& sample : samples) ASSERT_EQ(SendOne(port, sample.text), "250 queued as TEST");
  const std::vector<std::string> bodies = upstream.Bodies();
  ASSERT_EQ(bodies.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // The upstream records body lines as they came over the wire, still dot-stuffed, so the
    // expected value is the stuffed sample.
    EXPECT_EQ(bodies[i], Stuff(samples[i].text)) << samples[i].name;
  }
}

TEST_F(FaithfulMessageTest, SampleMessagesAreQueuedWithOnlyAReceivedFieldAdded) {
  const uint16_t port = StartRelay();
  const auto samples = LoadSamples();
  for (const auto& sample : samples) ASSERT_EQ(SendOne(port, sample.text), "250 Message queued");
  const std::vector<std::string> texts = queue->Texts();
  ASSERT_EQ(texts.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // The queued text is also compared with the stuffed sample, once the one Received field is
    // removed.
    EXPECT_EQ(WithoutReceived(texts[i]), Stuff(samples[i].text)) << samples[i].name;
  }
}

TEST_F(FaithfulMessageTest, SwaksThroughTheGatewayDeliversWhatItDeliversStraight) {
  TDumpDir straightDumps, gatewayDumps;
  TSmtpSink straight(FreePort(), {"-d", straightDumps.Path() + "%H%M%S."});
  // Two sinks with separate dump folders: one is reached straight, the other only through the
  // gateway.
  TSmtpSink behind(FreePort(), {"-d", gatewayDumps.Path() + "%H%M%S."});
  ASSERT_TRUE(straight.started && behind.started);
  const uint16_t port = StartDirect(behind.port);
  TTempDir files;
  for (const auto& sample : LoadSamples()) {
    const std::string path = files.Path() + sample.name;
    WriteText(path, sample.text);
    const std::string args = "--from a@example.org --to b@example.net --data @" + path;
    // Sending straight first and then through the gateway makes each pair of Take calls read dumps
    // of the same sample. SinkMessage strips each sink's own fields, which differ between the two.
    ASSERT_EQ(RunSwaks(straight.port, args).status, 0) << sample.name;
    const TSwaksRun through = RunSwaks(port, args);
    ASSERT_EQ(through.status, 0) << sample.name << through.output;
    EXPECT_EQ(SinkMessage(gatewayDumps.Take()), SinkMessage(straightDumps.Take())) << sample.name;
  }
}

// ---------------------------------------------------------------------------
// DKIM

TEST_F(FaithfulMessageTest, DkimSignaturesStillVerifyInBothModes) {
  TTempDir dir;
  const std::string key = dir.Path() + "key.pem";
  // A fresh 2048-bit key is made for each run and used for both signing and verifying.
  ASSERT_EQ(Shell("openssl genrsa -out " + key + " 2048"), 0);
  const std::string head =
      "From: a@example.org\r\nTo: c@d.org\r\nSubject: signed\r\n"
      "Message-ID: <s@example.org>\r\n";
  const struct {
    const char* name;
    const char* canon;
    std::string text;
  } cases[] = {
      {"plain", "simple", head + "\r\nfirst line\r\n.leading dot\r\n \r\nlast\r\n"},
      {"plain relaxed", "relaxed", head + "\r\nfirst  line \r\n.leading dot\r\nlast\r\n"},
      {"multipart with boundary-like lines", "simple", head + Sample("msg_38.txt")},
      {"multipart relaxed", "relaxed", head + Sample("msg_38.txt")},
      {"trailing empty lines", "simple", head + "\r\nbody\r\n\r\n\r\n\r\n"},
  };
  TScriptedUpstream upstream;
  const uint16_t direct = StartDirect(upstream.port);
  std::vector<std::string> signedTexts;
  for (const auto& c : cases) {
    WriteText(dir.Path() + "in.eml", c.text);
    ASSERT_EQ(Shell(kDkimTool + " sign " + key + " " + c.canon + " " + dir.Path() + "in.eml " +
                    dir.Path() + "signed.eml"),
              0)
        << c.name;
    signedTexts.push_back(ReadText(dir.Path() + "signed.eml"));
    // Verifying before sending makes a later failure point at the gateway, not at the signing
    // step.
    ASSERT_EQ(Shell(kDkimTool + " verify " + key + " " + dir.Path() + "signed.eml"), 0) << c.name;
    ASSERT_EQ(SendOne(direct, signedTexts.back()), "250 queued as TEST") << c.name;
  }
  // The verifier does refuse a changed message.
  WriteText(dir.Path() + "changed.eml", signedTexts[0] + "added\r\n");
  // A control check: a signed message with one line appended must fail, which shows the verifier
  // notices changes to the body.
  ASSERT_NE(Shell(kDkimTool + " verify " + key + " " + dir.Path() + "changed.eml"), 0);

  const std::vector<std::string> bodies = upstream.Bodies();
  ASSERT_EQ(bodies.size(), std::size(cases));
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Upstream bodies are still dot-stuffed, so they are unstuffed before verifying.
    WriteText(dir.Path() + "out.eml", Unstuff(bodies[i]));
    EXPECT_EQ(Shell(kDkimTool + " verify " + key + " " + dir.Path() + "out.eml"), 0)
        << "direct: " << cases[i].name;
  }

  // Stops the direct gateway, then sends the same signed texts through relay mode, so queued[i]
  // matches cases[i].
  gateway.engine.reset();
  const uint16_t relay = StartRelay();
  for (const std::string& text : signedTexts) ASSERT_EQ(SendOne(relay, text), "250 Message queued");
  const std::vector<std::string> queued = queue->Texts();
  ASSERT_EQ(queued.size(), std::size(cases));
  for (size_t i = 0; i < queued.size(); ++i) {
    WriteText(dir.Path() + "out.eml", Unstuff(queued[i]));
    EXPECT_EQ(Shell(kDkimTool + " verify " + key + " " + dir.Path() + "out.eml"), 0)
        << "relay: " << cases[i].name;
  }
}

// ---------------------------------------------------------------------------
// A script's change is the only change

TEST_F(FaithfulMessageTest, AFieldAddedByAScriptIsTheOnlyChange) {
  scripts = std::make_shared<TFakeScripts>([](TScriptEvent event, TSession& session) {
    // Only the Message event changes anything: it appends one header field.
    if (event == TScriptEvent::Message) session.Msg->Header.AppendField("X-Checked", "yes");
  });
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream.port);
  // Must follow StartDirect, because DataPath reads the running engine's configuration. The file
  // makes the fake host run the Message handler.
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Message});
  for (const char* name : {"msg_38.txt", "msg_37.txt", "msg_02.txt"}) {
    ASSERT_EQ(SendOne(port, Sample(name)), "250 queued as TEST") << name;
  }
  const std::vector<std::string> bodies = upstream.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The only expected difference is the one field after the last header field; the result is then
  // stuffed as on the wire.
  EXPECT_EQ(bodies[0], Stuff(WithField(Sample("msg_38.txt"), "X-Checked: yes")));
  EXPECT_EQ(bodies[1], Stuff(WithField(Sample("msg_37.txt"), "X-Checked: yes")));
  EXPECT_EQ(bodies[2], Stuff(WithField(Sample("msg_02.txt"), "X-Checked: yes")));
}

// A 20 MB message with a base64 attachment, made line by line as it is
// sent, so that only the gateway holds it.
class TLargeMessage {
 public:
  // 20 MiB divided by 78 bytes per line (76 characters plus CRLF) gives 268865 lines.
  static constexpr size_t kAttachmentLines = 20 * 1024 * 1024 / 78;

  // The count is 14 head lines plus 268865 attachment lines plus 2 tail lines, which is 268881.
  size_t LineCount() const { return kHead.size() + kAttachmentLines + kTail.size(); }
  std::string Line(size_t i) const {
    if (i < kHead.size()) return kHead[i];
    i -= kHead.size();
    if (i < kAttachmentLines) {
      std::string line(76, 'A');
      // Each character is picked from the 64-character alphabet by (i*31 + k*7) % 64, so lines
      // differ and a mismatch names its line. For example, i=1, k=0 gives index 31, which is 'f'.
      for (size_t k = 0; k < line.size(); ++k) line[k] = kAlphabet[(i * 31 + k * 7) % 64];
      return line;
    }
    return kTail[i - kAttachmentLines];
  }

 private:
  static constexpr const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Index 5, the empty line, ends the header, which is why the test expects X-Checked after
  // exactly 5 lines.
  const std::vector<std::string> kHead = {
      "From: a@b.org",
      "To: c@d.org",
      "Subject: large",
      "MIME-Version: 1.0",
      "Content-Type: multipart/mixed; boundary=\"=big\"",
      "",
      "--=big",
      "Content-Type: text/plain",
      "",
      "See the attachment.",
      "--=big",
      "Content-Type: application/octet-stream; name=\"data.bin\"",
      "Content-Transfer-Encoding: base64",
      ""};
  // The closing boundary, followed by an empty last line.
  const std::vector<std::string> kTail = {"--=big--", ""};
};

TEST_F(FaithfulMessageTest, ALargeMessageWithAnAddedFieldLeavesWholeAndMemoryStaysFlat) {
  scripts = std::make_shared<TFakeScripts>([](TScriptEvent event, TSession& session) {
    if (event == TScriptEvent::Message) session.Msg->Header.AppendField("X-Checked", "yes");
  });
  TDumpDir dumps;
  TSmtpSink sink(FreePort(), {"-d", dumps.Path() + "%H%M%S."});
  ASSERT_TRUE(sink.started);
  const uint16_t port = StartDirect(sink.port);
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Message});
  const TLargeMessage message;

  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  client.Cmd("EHLO client.example");
  client.Cmd("MAIL FROM:<a@b.org>");
  client.Cmd("RCPT TO:<c@d.org>");
  ASSERT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  // Peak RSS is taken after the session is set up, so the growth measured covers only the handling
  // of the body.
  const long before = PeakRssKb();
  std::string batch;
  for (size_t i = 0; i < message.LineCount(); ++i) {
    batch += message.Line(i) + "\r\n";
    // Lines are made as they are sent and shipped in batches of about 64 KiB, so the test itself
    // never holds the whole message.
    if (batch.size() >= 65536) {
      client.Send(batch);
      batch.clear();
    }
  }
  client.Send(batch + ".\r\n");
  ASSERT_EQ(client.Reply(60000).substr(0, 3), "250");
  const long growth = PeakRssKb() - before;
#if !defined(__SANITIZE_ADDRESS__)
  // The 5 MiB ceiling is a quarter of the message size. The check is skipped under
  // AddressSanitizer, whose shadow memory inflates RSS.
  EXPECT_LT(growth, 5 * 1024) << "peak RSS grew by " << growth << " KB";
#endif
  std::printf("peak RSS growth for a 20 MB message: %ld KB\n", growth);

  // What the sink got, line by line: the message, one field added.
  const std::string dump = SinkMessage(dumps.Take());
  size_t at = 0;
  size_t expected = 0;
  bool added = false;
  // Walks the dump's LF lines alongside the generated lines. The added field must show up once,
  // when exactly 5 lines have matched.
  while (at < dump.size()) {
    const size_t end = dump.find('\n', at);
    const std::string line = dump.substr(at, end - at);
    // A last piece without LF is taken to the end of the dump.
    at = end == std::string::npos ? dump.size() : end + 1;
    if (!added && line == "X-Checked: yes") {
      ASSERT_EQ(expected, 5u) << "the field goes after the last field of the header";
      added = true;
      continue;
    }
    // Stops before Line would index past kTail when the dump holds extra lines.
    ASSERT_LT(expected, message.LineCount());
    ASSERT_EQ(line, message.Line(expected)) << "line " << expected;
    ++expected;
  }
  EXPECT_TRUE(added);
  // The count must reach LineCount, so no line was lost on the way.
  EXPECT_EQ(expected, message.LineCount());
}

}  // namespace
