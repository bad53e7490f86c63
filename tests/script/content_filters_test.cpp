// The library's content filters, turned on through "filters.xml" and a
// rebuild, in real sessions: what the upstream receives (or that the client
// is refused) for disclaimer, add_header, attachments, keywords, charsets and
// spoofing. A list parameter arrives with its lines joined by "|", as the
// panel stores it.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/password_cipher.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/mail_tools.h"

namespace fs = std::filesystem;

namespace {

// Registered at namespace scope, the environment is added before main runs, so it is in place for
// every test in this binary. gtest takes ownership of the object.
const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("content"));

// Builds one active <filter> for all senders, recipients and listeners, where cid is the category
// and fid the filter. Values are inserted without XML escaping, which is why the disclaimer's HTML
// is passed already escaped.
std::string Entry(const std::string& cid, const std::string& fid, const std::string& params) {
  return "<filter cid=\"" + cid + "\" fid=\"" + fid +
         "\" name=\"\" active=\"1\" sndr=\"all\" rcpt=\"all\" listeners=\"all\"><params>" + params +
         "</params></filter>";
}

std::string Param(const std::string& id, const std::string& value) {
  return "<param id=\"" + id + "\" value=\"" + value + "\"/>";
}

// The list text becomes the element's content as it is, with no CDATA section, so it too must
// already be escaped.
std::string ListParam(const std::string& id, const std::string& text) {
  return "<param id=\"" + id + "\" type=\"list\">" + text + "</param>";
}

// A ZIP archive holding "invoice.pdf.exe", made by Python's zipfile.
std::string ZipWithExe(const std::string& folder) {
  const std::string path = folder + "invoice.zip";
  const std::string command = "python3 -c \"import zipfile; z = zipfile.ZipFile('" + path +
                              "', 'w'); z.writestr('invoice.pdf.exe', 'MZ' * 100); z.close()\"";
  if (std::system(command.c_str()) != 0) return {};
  return ReadText(path);
}

// Breaks the Base64 into lines of at most 76 characters, each ending in CR LF, including the last.
// For example, 100 encoded characters become a 76-character line and a 24-character line.
std::string Base64Wrapped(const std::string& data) {
  const std::string flat = Base64Encode(data);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

class ContentFiltersTest : public ::testing::Test {
 protected:
  // One upstream and one gateway serve every test in the suite. The API folder is copied so that
  // the library's scripts can load it. The spoofing test's local sender uses the local.example
  // folder created here.
  static void SetUpTestSuite() {
    upstream = new TScriptedUpstream();
    gateway = new TGateway();
    fs::copy(std::string(CORVANE_BUILD_BIN_DIR) + "/api", gateway->install.bin + "api",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    port = FreePort();
    gateway->Start(Listener(port, "mode=\"direct\"", Server(upstream->port)));
    fs::create_directories(gateway->engine->Config->AccPath + "local.example");
  }
  static void TearDownTestSuite() {
    delete gateway;
    delete upstream;
  }

  // Writes filters.xml, reloads it under the configuration's write lock, then rebuilds the
  // scripts. The ASSERTs end only this helper, not the calling test.
  void Use(const std::string& filters) {
    TCVEngine& engine = *gateway->engine;
    WriteText(engine.Config->DataPath + "filters.xml", "<filters>" + filters + "</filters>");
    {
      TWriteGuard guard(engine.Config->Lock());
      ASSERT_TRUE(engine.Config->Filters->Load());
    }
    ASSERT_TRUE(engine.ScriptRebuilder->RebuildScripts(true));
  }

  // Sends one message; the reply to its end of data (or the refusal), and
  // the body the upstream received for it ("" when none).
  std::pair<std::string, std::string> Send(const std::string& message,
                                           const std::string& sender = "a@outside.example") {
    TSmtpClient client;
    // From an outside address: the loopback counts as a local network.
    if (!client.Connect(port, "200.1.2.3")) return {"no connection", ""};
    client.Reply();
    client.Cmd("EHLO client.example");
    const std::string mail = client.Cmd("MAIL FROM:<" + sender + ">");
    // A refused MAIL FROM ends the session early and is returned as the reply, which is how the
    // spoofing check reads its 550.
    if (mail.substr(0, 3) != "250") return {mail, ""};
    client.Cmd("RCPT TO:<b@dest.example>");
    client.Cmd("DATA");
    // The upstream's body count is taken before the data is sent, so only a body that arrives for
    // this message is returned. A refused message yields "".
    const size_t before = upstream->Bodies().size();
    client.Send(message + ".\r\n");
    const std::string reply = client.Reply();
    client.Cmd("QUIT");
    const std::vector<std::string> bodies = upstream->Bodies();
    return {reply, bodies.size() > before ? bodies.back() : std::string()};
  }
  std::string PhpLog() const { return ReadText(gateway->install.LogFile("PHP")); }

  static TScriptedUpstream* upstream;
  static TGateway* gateway;
  static uint16_t port;
};

TScriptedUpstream* ContentFiltersTest::upstream = nullptr;
TGateway* ContentFiltersTest::gateway = nullptr;
uint16_t ContentFiltersTest::port = 0;

// %DOMAIN% in the header value is expected to come out as "localhost".
TEST_F(ContentFiltersTest, DisclaimerAndAddHeader) {
  Use(Entry("content", "add_header", Param("name", "X-Scanned") + Param("value", "by %DOMAIN%")) +
      Entry("content", "disclaimer",
            ListParam("plain", "-- |Sent through the gateway") +
                ListParam("html", "&lt;p&gt;Sent through the gateway&lt;/p&gt;") +
                Param("direction", "all")));
  struct TCase {
    const char* name;
    std::string message;
    std::string expected;  // in the body the upstream receives
  };
  const std::string head = "From: a@outside.example\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
  // The disclaimer must follow the body in each encoding. In quoted-printable, the space of "-- "
  // shows as =20. In Base64, the whole text is encoded again. In HTML-only mail, the disclaimer
  // goes in before </body>.
  const TCase cases[] = {
      {"plain", head + "\r\nhello\r\n", "hello\r\n\r\n-- \r\nSent through the gateway\r\n"},
      {"quoted-printable",
       head + "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9\r\n",
       "caf=C3=A9\r\n\r\n--=20\r\nSent through the gateway"},
      {"base64",
       head + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Base64Wrapped("hello\r\n"),
       Base64Wrapped("hello\r\n\r\n-- \r\nSent through the gateway\r\n")},
      {"html only", head + "Content-Type: text/html\r\n\r\n<html><body><p>hi</p></body></html>\r\n",
       "<p>hi</p><p>Sent through the gateway</p></body>"},
  };
  for (const TCase& c : cases) {
    const auto [reply, body] = Send(c.message);
    EXPECT_EQ(reply.substr(0, 3), "250") << c.name;
    EXPECT_NE(body.find(c.expected), std::string::npos) << c.name << "\n" << body;
    // rfind at position 0 tests for a prefix, so the added header must be the body's very first
    // line.
    EXPECT_EQ(body.rfind("X-Scanned: by localhost\r\n", 0), 0u) << c.name << "\n" << body;
  }
  // Signed mail arrives as it came; a message that has the text gets none.
  const std::string sig =
      "From: a@outside.example\r\nContent-Type: multipart/signed; boundary=\"S\"; "
      "protocol=\"application/pkcs7-signature\"\r\n\r\n--S\r\n\r\nhello\r\n--S\r\n"
      "Content-Type: application/pkcs7-signature\r\n\r\nAAAA\r\n--S--\r\n";
  // A multipart/signed message must reach the upstream byte for byte.
  EXPECT_EQ(Send(sig).second, sig);
  const std::string once = head + "\r\nhello\r\n\r\n-- \r\nSent through the gateway\r\n";
  const std::string onceBody = Send(once).second;
  // The first and last matches being at the same position means the disclaimer text appears
  // exactly once.
  EXPECT_EQ(onceBody.find("Sent through"), onceBody.rfind("Sent through")) << onceBody;
}

TEST_F(ContentFiltersTest, AttachmentsRefusedAndStripped) {
  TTempDir dir;
  const std::string zip = ZipWithExe(dir.Path());
  ASSERT_FALSE(zip.empty()) << "python3 zipfile";
  const std::string text =
      "--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--B\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
  const std::string zipPart =
      "--B\r\nContent-Type: application/zip; name=\"invoice.zip\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      Base64Wrapped(zip);
  const std::string encodedPart =
      "--B\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"=?utf-8?B?ZXZpbC5leGU=?=\"\r\n\r\nMZ\r\n";
  const std::string head =
      "From: a@outside.example\r\nSubject: s\r\nContent-Type: multipart/mixed; "
      "boundary=\"B\"\r\n\r\n";
  // With no parameters the filter refuses. Both the ZIP holding an executable and the part whose
  // filename is an RFC 2047 encoded word get 554, and nothing reaches the upstream. A text part
  // with a PDF still passes.
  Use(Entry("security", "attachments", ""));
  for (const std::string& bad : {zipPart, encodedPart}) {
    const auto [reply, body] = Send(head + text + bad + "--B--\r\n");
    EXPECT_EQ(reply.substr(0, 3), "554") << reply;
    EXPECT_EQ(body, "");
  }
  EXPECT_EQ(Send(head + text + "--B--\r\n").first.substr(0, 3), "250");

  // With action "strip", the message goes through. Its other parts arrive unchanged, and the
  // archive is replaced by a notice naming it.
  Use(Entry("security", "attachments", Param("action", "strip")));
  const auto [reply, body] = Send(head + text + zipPart + "--B--\r\n");
  EXPECT_EQ(reply.substr(0, 3), "250") << reply;
  EXPECT_NE(body.find(head + text), std::string::npos) << "the other parts as they came\n" << body;
  EXPECT_NE(body.find("The attachment invoice.zip was removed by the mail gateway."),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("UEsDB"), std::string::npos) << body;
}

// The subject pattern cheap\s+pills matches "CHEAP   pills", so the match ignores case and allows
// several spaces. The charset check is written in lower case but catches ISO-2022-JP, and the
// refusal names it in lower case.
TEST_F(ContentFiltersTest, KeywordsCharsetsAndSpoofing) {
  Use(Entry("content", "keywords",
            ListParam("subject", "cheap\\s+pills") + Param("action", "reject")) +
      Entry("content", "charsets", Param("charsets", "iso-2022-jp") + Param("action", "reject")) +
      Entry("security", "spoofing", ""));
  EXPECT_EQ(Send("Subject: CHEAP   pills here\r\n\r\nx\r\n").first.substr(0, 3), "554");
  EXPECT_EQ(Send("Subject: a fine day\r\n\r\nx\r\n").first.substr(0, 3), "250");
  const std::string jp =
      "Subject: hello\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
      "charset=ISO-2022-JP\r\n\r\n\x1b$B$3$s$K$A$O\x1b(B\r\n";
  const auto refused = Send(jp).first;
  EXPECT_EQ(refused.substr(0, 3), "554") << refused;
  EXPECT_NE(refused.find("iso-2022-jp"), std::string::npos) << refused;
  // A local sender from an outside client, refused at MAIL FROM.
  const auto spoofed = Send("Subject: x\r\n\r\nx\r\n", "boss@local.example").first;
  EXPECT_EQ(spoofed.substr(0, 3), "550") << spoofed << PhpLog();
  EXPECT_EQ(Send("Subject: x\r\n\r\nx\r\n", "someone@outside.example").first.substr(0, 3), "250");
}

TEST_F(ContentFiltersTest, ExternalSenderWarning) {
  Use(Entry("content", "external_tag", ListParam("skip", "partner.example")));
  // A sender outside the skip list gets "[EXTERNAL]" before its subject and a caution line before
  // its body.
  const std::string body = Send("Subject: hello\r\n\r\nbody text\r\n").second;
  EXPECT_NE(body.find("Subject: [EXTERNAL] hello\r\n"), std::string::npos) << body;
  EXPECT_NE(
      body.find("\r\nCAUTION: This message comes from outside the organisation.\r\nbody text"),
      std::string::npos)
      << body;
  const std::string again =
      "Subject: [EXTERNAL] hello\r\n\r\nCAUTION: This message comes from "
      "outside the organisation.\r\nbody text\r\n";
  // A message that already carries both the tag and the banner passes unchanged, so neither is
  // added twice.
  EXPECT_EQ(Send(again).second, again) << "tag and banner once";
  const std::string partner = "Subject: hello\r\n\r\nbody text\r\n";
  // A sender from the skipped domain gets neither the tag nor the banner.
  EXPECT_EQ(Send(partner, "a@partner.example").second, partner);
}

// cv_notify makes its message with cv_object and hands it to the queue.
TEST_F(ContentFiltersTest, NotifyQueuesAMessage) {
  // Use("") clears every filter, so only on_message.php acts on this message.
  Use("");
  WriteText(gateway->DataPath() + "on_message.php", R"(<?php
require_once CV_API_PATH . 'cv_api.php';
$CV_GLOBAL['notified'] = cv_notify('admin@dest.example', "Blocked \u{00e9}\r\nBcc: x@y", "A message was blocked.\n.\nEnd");
)");
  EXPECT_EQ(Send("Subject: x\r\n\r\nx\r\n").first.substr(0, 3), "250");
  {
    TVarsLock lock(gateway->engine->Vars);
    // The script stores cv_notify's result in a global, which must be true. The lock is held while
    // the value is read.
    EXPECT_TRUE(gateway->engine->Vars.FindRec("notified").val_b) << PhpLog();
  }
  // The subject cannot add a field; the queued text keeps its "." line.
  std::string queued;
  std::error_code error;
  // Errors while walking the queue folder go into `error` instead of being thrown. Any file that
  // mentions the recipient is gathered.
  for (const auto& file :
       fs::recursive_directory_iterator(gateway->engine->Config->QueuePath, error)) {
    const std::string text = file.is_regular_file() ? ReadText(file.path().string()) : "";
    if (text.find("admin@dest.example") != std::string::npos) queued += text;
  }
  // The CR LF in the subject must not start a Bcc field, and the subject must be encoded as a
  // UTF-8 encoded word.
  EXPECT_NE(queued.find("Subject: =?UTF-8?B?"), std::string::npos) << queued;
  EXPECT_EQ(queued.find("\nBcc:"), std::string::npos) << queued;
}

}  // namespace
