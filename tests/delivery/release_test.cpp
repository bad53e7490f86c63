// Quarantine release and test mail against a running gateway: a direct
// listener in front of a recording upstream (a Python server that keeps each
// connection's command lines and message bytes), the real PHP script host
// with an event script that quarantines, and the administration server for
// the test mail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/unique_fd.h"
#include "common/xmlrpc.h"
#include "service/admin/gui_srv.h"
#include "service/delivery/mta_thread.h"
#include "service/delivery/release_task.h"
#include "service/delivery/smtp_task.h"
#include "service/proxy/redirect_map.h"
#include "service/storage/quarantine_store.h"
#include "service/storage/store_ids.h"
#include "tests/proxy/gateway_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registered at static initialisation, so gtest sets the environment up before any suite here and
// tears it down after all of them; the pointer is kept only so that the registration runs.
const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("release"));

// Exported as CORVANE_ADMIN_PASSWORD before the gateway starts, and sent again by the test mail's
// login, so the two must agree.
constexpr const char* kAdminPassword = "release-test-pw";
constexpr const char* kTestClient = "192.0.2.7";

// The Python recorder (tests/delivery/tools/recording_upstream.py).
class TRecorder {
 public:
  // One finished upstream connection: the command lines in the order they arrived, one string per
  // DATA payload, and the port the recorder saw the gateway connect from.
  struct TConnection {
    std::vector<std::string> commands;
    std::vector<std::string> data;
    uint16_t peerPort = 0;
  };

  // Writes an empty rule set before spawning, so the script finds a rules file from its start. It
  // then waits up to 10s for the script to write its listening port. On a timeout `port` stays 0,
  // which SetUpTestSuite asserts against.
  TRecorder() {
    WriteText(fRules, "{}");
    fs::create_directories(fRecords);
    TSpawnOptions options;
    options.ownProcessGroup = true;
    options.dieWithParent = true;
    SpawnProcess({"/usr/bin/python3",
                  std::string(CORVANE_TESTS_DIR) + "/delivery/tools/recording_upstream.py",
                  fDir / "port", fRecords, fRules},
                 options, fInfo);
    if (WaitUntil([&] { return fs::exists(fDir / "port"); }, 10s)) {
      port = static_cast<uint16_t>(std::stoi(ReadText(fDir / "port")));
    }
  }
  // Only a spawned child (pid > 0) is signalled and reaped.
  ~TRecorder() {
    if (fInfo.pid > 0) {
      ::kill(fInfo.pid, SIGTERM);
      WaitChild(fInfo.pid, 5000);
    }
  }

  // Replies for the next commands, as JSON (see the script).
  void Rules(const std::string& json) {
    // Written under another name and renamed into place, so the script never reads a half-written
    // file. A rename within one directory replaces the target in a single step.
    WriteText(fRules + ".new", json);
    fs::rename(fRules + ".new", fRules);
  }
  // Counts consecutively numbered folders from conn-1 and stops at the first gap. For example,
  // with conn-1 and conn-2 present the result is 2. Connection numbers therefore run over the
  // whole suite, and tests work relative to a count taken before they act.
  size_t Count() const {
    size_t n = 0;
    while (fs::exists(fRecords + "conn-" + std::to_string(n + 1))) ++n;
    return n;
  }
  // Waits for the connection numbered `n` (from 1) to end.
  bool WaitFor(size_t n) const {
    // Polls every 20ms for up to 15s and returns false on timeout.
    return WaitUntil([&] { return Count() >= n; }, 15s, 20ms);
  }
  // Assumes the folder is complete: stoi throws if peer_port is missing or empty.
  TConnection Get(size_t n) const {
    const std::string folder = fRecords + "conn-" + std::to_string(n) + "/";
    TConnection connection;
    connection.commands = Split(ReadText(folder + "commands"), '\n');
    // An empty last element, such as a final newline leaves after the split, is not a command.
    if (!connection.commands.empty() && connection.commands.back().empty()) {
      connection.commands.pop_back();
    }
    // DATA payloads are read as data-1, data-2, and so on, up to the first missing number.
    for (int k = 1; fs::exists(folder + "data-" + std::to_string(k)); ++k) {
      connection.data.push_back(ReadText(folder + "data-" + std::to_string(k)));
    }
    connection.peerPort = static_cast<uint16_t>(std::stoi(ReadText(folder + "peer_port")));
    return connection;
  }

  // Stays 0 when the script never announced a port.
  uint16_t port = 0;

 private:
  // Declared before fRules and fRecords because members are initialised in declaration order, and
  // both paths are built from fDir.
  TTempDir fDir;
  std::string fRules = fDir / "rules.json";
  // Ends in "/" so that "conn-N" can be appended directly.
  std::string fRecords = fDir / "records/";
  TProcessInfo fInfo;
};

// One "cmd" entry of a history file: the command and its recorded reply.
using TCommands = std::vector<std::pair<std::string, int>>;

// One recorder and one gateway serve every test in the suite. Tests that change shared state,
// namely the recorder's rules and the engine's routing, put it back before they end.
class ReleaseTest : public ::testing::Test {
 protected:
  // The recorder must run first, because the gateway's direct listener forwards to the recorder's
  // port. The event script is written after the gateway starts.
  static void SetUpTestSuite() {
    ::setenv("CORVANE_ADMIN_PASSWORD", kAdminPassword, 1);
    recorder = new TRecorder;
    ASSERT_NE(recorder->port, 0);
    gateway = new TGateway;
    port = FreePort();
    gateway->Start(Listener(port, "mode=\"direct\"", Server(recorder->port)));
    // Every message is quarantined, except the test mail's.
    WriteText(gateway->DataPath() + "on_message.php",
              std::string("<?php\nif ($CV_SESSION['client_ip'] != '") + kTestClient +
                  "') $CV_SESSION['msg_action'] = 'quarantine';\n");
  }
  // Deleted in the reverse order of creation, so the gateway stops before its upstream goes away.
  static void TearDownTestSuite() {
    delete gateway;
    delete recorder;
    ::unsetenv("CORVANE_ADMIN_PASSWORD");
  }

  static TCVEngine& Engine() { return *gateway->engine; }
  static std::string HistoryPath() { return Engine().Config->HistoryPath; }
  static std::string QuaraPath() { return Engine().Config->QuaraPath; }

  // The "m" entry of `qid` in its session's history file (a copy).
  static pugi::xml_node Entry(pugi::xml_document& doc, const std::string& qid) {
    if (!doc.load_file(SessionFilePath(HistoryPath(), qid.substr(0, 16)).c_str())) return {};
    return doc.child("session").child("msgs").find_child_by_attribute("m", "qid", qid.c_str());
  }
  static int Status(const std::string& qid) {
    // In these tests, 0 means held after quarantine, 3 means released, and 2 means the release
    // failed.
    return Engine().QuarantineWriter->GetStatus(qid.substr(0, 16), qid);
  }
  static std::string LastError(const std::string& qid) {
    pugi::xml_document doc;
    // pugixml gives "" for a missing entry or attribute, so "no error" and "no entry" look the
    // same.
    return Entry(doc, qid).attribute("last_error").value();
  }
  // The inode of the session's history file: a release writes the file anew.
  static ino_t FileId(const std::string& qid) {
    // 0 when the file does not exist yet.
    struct stat st {};
    return ::stat(SessionFilePath(HistoryPath(), qid.substr(0, 16)).c_str(), &st) == 0 ? st.st_ino
                                                                                       : 0;
  }
  // Releases and waits until the history file was written again; the
  // entry's status then.
  static int Release(const std::string& qid) {
    // Taken before the release starts; otherwise a quick task could replace the file before the
    // baseline is read. If there was no file, 0 is the baseline and any new file counts as a
    // change.
    const ino_t before = FileId(qid);
    // An empty answer means the ids were accepted and the task was started.
    EXPECT_EQ(StartRelease(Engine(), qid.substr(0, 16), qid), "");
    EXPECT_TRUE(WaitUntil([&] { return FileId(qid) != before; }, 15s, 20ms));
    return Status(qid);
  }

  // A history file and message file as a session would leave them.
  static void Plant(const std::string& qid, const std::string& mode, uint16_t upstream,
                    const std::string& to, const TCommands& commands, const char* message,
                    bool envelope = true) {
    // For example, "26121411000001B0-001" gives the session id "26121411000001B0".
    const std::string sid = qid.substr(0, 16);
    pugi::xml_document doc;
    pugi::xml_node session = doc.append_child("session");
    pugi::xml_node info = session.append_child("info");
    info.append_attribute("sid").set_value(sid.c_str());
    info.append_attribute("mode").set_value(mode.c_str());
    info.append_attribute("h").set_value("127.0.0.1");
    info.append_attribute("p").set_value(upstream);
    info.append_attribute("cip").set_value("198.51.100.4");
    pugi::xml_node m = session.append_child("msgs").append_child("m");
    session.append_child("log");
    m.append_attribute("qid").set_value(qid.c_str());
    m.append_child("subject").text().set("planted");
    if (envelope) {
      pugi::xml_node e = m.append_child("envelope");
      e.append_child("from").text().set("a@example.org");
      e.append_child("to").text().set(to.c_str());
    }
    pugi::xml_node cmd = m.append_child("cmd");
    for (const auto& [text, code] : commands) {
      pugi::xml_node c = cmd.append_child("c");
      c.text().set(text.c_str());
      c.append_attribute("r").set_value(code);
    }
    const std::string path = SessionFilePath(HistoryPath(), sid);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(doc.save_file(path.c_str()));
    if (message) WriteText(QuarantineFilePath(QuaraPath(), qid), message);
  }

  static TCommands Dialogue(const std::string& to) {
    // The first pair, with empty text, stands for the server's 220 greeting, which no command
    // caused.
    return {{"", 220},
            {"HELO relay.example", 250},
            {"MAIL FROM:<a@example.org>", 250},
            {"RCPT TO:<" + to + ">", 250},
            {"DATA", 354}};
  }

  static TRecorder* recorder;
  static TGateway* gateway;
  static uint16_t port;
};
TRecorder* ReleaseTest::recorder = nullptr;
TGateway* ReleaseTest::gateway = nullptr;
uint16_t ReleaseTest::port = 0;

// The message as the client puts it on the wire: a dot-stuffed line, 8-bit
// bytes and a line of the longest length SMTP allows.
const std::string kWireMessage =
    "From: a@example.org\r\nSubject: held\r\n\r\n"
    "..a line that began with a dot\r\n"
    "8-bit: \xe9\xfc\xff\x80\r\n" +
    std::string(998, 'x') + "\r\nlast line\r\n";

TEST_F(ReleaseTest, AReleaseReplaysTheSessionAndSendsTheMessageAsTheClientSentIt) {
  // The count before the client connects. The session's own upstream connection is before+1, and
  // each release adds one more.
  const size_t before = recorder->Count();
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(client.Reply().substr(0, 3), "220");
  ASSERT_EQ(client.Cmd("EHLO client.example").substr(0, 3), "250");
  ASSERT_EQ(client.Cmd("MAIL FROM:<a@example.org>").substr(0, 3), "250");
  ASSERT_EQ(client.Cmd("RCPT TO:<b@example.net>").substr(0, 3), "250");
  ASSERT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  client.Send(kWireMessage + ".\r\n");
  ASSERT_EQ(client.Reply().substr(0, 3), "250");
  client.Cmd("QUIT");
  // The session's own upstream connection has ended, its history is stored.
  ASSERT_TRUE(recorder->WaitFor(before + 1));
  std::string qid;
  // The quarantined message is the only .eml file expected at this point; its file name without
  // the extension is the qid.
  for (const auto& entry : fs::recursive_directory_iterator(QuaraPath())) {
    if (entry.path().extension() == ".eml") qid = entry.path().stem().string();
  }
  ASSERT_TRUE(IsQuarantineId(qid)) << qid;
  // Status 0 means the history entry has been stored; a release before that would find nothing to
  // replay.
  ASSERT_TRUE(WaitUntil([&] { return Status(qid) == 0; }, 10s, 20ms)) << "no history entry";

  // The replay sends the client's EHLO as recorded and ends with QUIT.
  const std::vector<std::string> dialogue = {"EHLO client.example", "MAIL FROM:<a@example.org>",
                                             "RCPT TO:<b@example.net>", "DATA", "QUIT"};
  // Releasing the same entry twice must send it twice, each time on a new connection: before+2,
  // then before+3.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int status = Release(qid);
    ASSERT_TRUE(recorder->WaitFor(before + 1 + round));
    const TRecorder::TConnection sent = recorder->Get(before + 1 + round);
    EXPECT_EQ(sent.commands, dialogue);
    ASSERT_EQ(sent.data.size(), 1u);
    // Compared with == so that a failure prints only the size, not more than 1000 bytes of 8-bit
    // text. The check needs byte-for-byte equality: the ".." line stays doubled and the 8-bit
    // bytes and the 998-byte line are untouched.
    EXPECT_TRUE(sent.data[0] == kWireMessage) << sent.data[0].size() << " bytes";
    EXPECT_EQ(status, 3);
    EXPECT_EQ(LastError(qid), "");
    // The peer port is the gateway's outgoing end; after the release no redirect entry may remain
    // for it.
    EXPECT_EQ(RedirectMap().GetIp(sent.peerPort), 0u) << "the entry is cleared";
  }

  // The server now answers 251 where the session got 250.
  recorder->Rules(R"({"RCPT": "251 2.1.5 will forward"})");
  // The recorded RCPT reply was 250, so 251 counts as a mismatch and the release fails with status
  // 2.
  EXPECT_EQ(Release(qid), 2);
  // Reset at once so that later connections get the default replies again.
  recorder->Rules("{}");
  // The error names the recorded reply, then the one received, separated by "/".
  EXPECT_EQ(LastError(qid), "!Unexpected reply: 250/251 2.1.5 will forward");
  ASSERT_TRUE(recorder->WaitFor(before + 4));
  const TRecorder::TConnection refused = recorder->Get(before + 4);
  // EHLO, MAIL and RCPT only: the release neither sends DATA nor QUIT after the mismatch.
  EXPECT_EQ(refused.commands, std::vector<std::string>(dialogue.begin(), dialogue.begin() + 3))
      << "nothing after the unexpected reply";
  EXPECT_TRUE(refused.data.empty());
  // The message stays in the quarantine.
  EXPECT_TRUE(fs::exists(QuarantineFilePath(QuaraPath(), qid)));
}

TEST_F(ReleaseTest, TheTargetIsTheRouteInRelayModeAndTheSessionServerOtherwise) {
  // `session` is the server the planted history names in info's port attribute; `route` and
  // `fallback` are reachable only through the routing table.
  TScriptedUpstream route, fallback, session;
  // routed.example goes to `route`, and [Default] goes to `fallback`.
  Engine().Routing->SetAsString(
      "<routing><path domain=\"routed.example\" host=\"127.0.0.1\" port=\"" +
      std::to_string(route.port) + "\"/><path domain=\"[Default]\" host=\"127.0.0.1\" port=\"" +
      std::to_string(fallback.port) + "\"/></routing>");
  struct TCase {
    const char* name;
    const char* mode;
    const char* to;
    TScriptedUpstream* expected;
  };
  // In relay mode a domain with its own route uses that route. An address without a domain uses
  // [Default]. An unrouted domain uses the session's server, not [Default]. Direct mode ignores
  // routing.
  const TCase cases[] = {
      {"relay, a route for the domain", "relay", "b@routed.example", &route},
      {"relay, an address without domain", "relay", "postmaster", &fallback},
      {"relay, no route for the domain", "relay", "b@elsewhere.example", &session},
      {"direct, whatever the routes say", "direct", "b@routed.example", &session},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // n is a single digit, so the session id stays 16 characters; for example, the first qid is
    // "26121411000001B0-001".
    const std::string qid = "2612141100000" + std::to_string(++n) + "B0-001";
    Plant(qid, c.mode, session.port, c.to, Dialogue(c.to), "Subject: routed\r\n\r\nbody\r\n");
    // Connection counts before the release; exactly the expected server must gain one connection.
    const int connections[] = {route.Connections(), fallback.Connections(), session.Connections()};
    EXPECT_EQ(Release(qid), 3) << LastError(qid);
    const TScriptedUpstream* all[] = {&route, &fallback, &session};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(all[i]->Connections() - connections[i], all[i] == c.expected ? 1 : 0) << i;
    }
    ASSERT_FALSE(c.expected->Bodies().empty());
    EXPECT_EQ(c.expected->Bodies().back(), "Subject: routed\r\n\r\nbody\r\n");
  }
  // Restores an empty routing table for the tests that follow.
  Engine().Routing->SetAsString("<routing/>");
}

// What a release does with entries and files a session would not leave, or
// leaves only sometimes.
TEST_F(ReleaseTest, EntriesAndFilesOutOfTheOrdinary) {
  TScriptedUpstream upstream;
  const std::string body = "Subject: s\r\n\r\nbody\r\n";
  struct TCase {
    const char* name;
    TCommands commands;
    const char* message;
    bool envelope;
    int status;
    std::string error;  // "<qid>" and "<file>" are filled in
    std::vector<std::string> lines;
    std::string received;
  };
  // The AUTH exchange and STARTTLS are dropped, but both EHLOs are replayed. A missing final line
  // end is added. A command containing a line break fails the whole release before anything is
  // sent. A missing envelope or message file fails with the qid or file path in the error.
  const TCase cases[] = {
      {"the AUTH exchange and STARTTLS are left out",
       {{"", 220},
        {"EHLO x", 250},
        {"STARTTLS", 220},
        {"EHLO x", 250},
        {"AUTH LOGIN", 334},
        {"****", 334},
        {"****", 235},
        {"MAIL FROM:<a@x.example>", 250},
        {"RCPT TO:<b@y.example>", 250},
        {"DATA", 354}},
       "Subject: s\r\n\r\nbody\r\n",
       true,
       3,
       "",
       {"EHLO x", "EHLO x", "MAIL FROM:<a@x.example>", "RCPT TO:<b@y.example>", "DATA"},
       "Subject: s\r\n\r\nbody\r\n"},
      {"a file without a final line end gets one before the dot",
       Dialogue("b@y.example"),
       "Subject: s\r\n\r\nno line end",
       true,
       3,
       "",
       {"HELO relay.example", "MAIL FROM:<a@example.org>", "RCPT TO:<b@y.example>", "DATA"},
       "Subject: s\r\n\r\nno line end\r\n"},
      {"a recorded command with a line break is never sent",
       {{"", 220}, {"HELO x\r\nRCPT TO:<other@z.example>", 250}, {"DATA", 354}},
       "Subject: s\r\n\r\nbody\r\n",
       true,
       2,
       "!Invalid command in session history",
       {},
       ""},
      {"an entry without envelope",
       Dialogue("b@y.example"),
       "Subject: s\r\n\r\nbody\r\n",
       false,
       2,
       "Can't find envelope information for QID:<qid>",
       {},
       ""},
      {"a missing message file",
       Dialogue("b@y.example"),
       nullptr,
       true,
       2,
       "Can't find email file: <file>",
       {},
       ""},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, the first qid is "26121412000001C0-0A1".
    const std::string qid = "2612141200000" + std::to_string(++n) + "C0-0A1";
    Plant(qid, "direct", upstream.port, "b@y.example", c.commands, c.message, c.envelope);
    // Counts before the release; only what the upstream receives after them is compared.
    const size_t lines = upstream.Lines().size();
    const size_t bodies = upstream.Bodies().size();
    EXPECT_EQ(Release(qid), c.status);
    // Placeholders are replaced with this case's qid and quarantine file path.
    std::string error = c.error;
    ReplaceFirst(error, "<qid>", qid);
    ReplaceFirst(error, "<file>", QuarantineFilePath(QuaraPath(), qid));
    EXPECT_EQ(LastError(qid), error);
    // The QUIT of a success is not awaited: the lines before it.
    WaitUntil([&] { return upstream.Lines().size() >= lines + c.lines.size(); }, 5s);
    std::vector<std::string> got = upstream.Lines();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(lines));
    // QUIT is dropped because the release does not wait for it, so it may or may not have arrived
    // yet.
    std::erase(got, "QUIT");
    EXPECT_EQ(got, c.lines);
    // An empty `received` means no message may reach the upstream.
    if (c.received.empty()) {
      EXPECT_EQ(upstream.Bodies().size(), bodies);
    } else {
      ASSERT_EQ(upstream.Bodies().size(), bodies + 1);
      EXPECT_EQ(upstream.Bodies().back(), c.received);
    }
  }
}

TEST_F(ReleaseTest, IdsThatAreNotAQuarantinedMessageOfTheSessionAreRefused) {
  TScriptedUpstream upstream;
  // A valid 16-character session id; its first message's qid appends "-001".
  const std::string sid = "26121413000001D0";
  const std::string qid = sid + "-001";
  Plant(qid, "direct", upstream.port, "b@y.example", Dialogue("b@y.example"), "x\r\n");
  // A file that a path joined from the request's text would reach.
  Plant("26121413000002D0-001", "direct", upstream.port, "b@y.example", Dialogue("b@y.example"),
        "x\r\n");
  struct TCase {
    std::string sid, qid, refused;
  };
  // Each pair has one malformed or mismatched id. The refused text is the sid when the sid is bad,
  // otherwise the qid. Examples include path components, a slash, a 15-character sid, a lowercase
  // last character, a short suffix, and a qid of another session with a valid sid.
  const TCase cases[] = {
      {"../x", qid, "../x"},
      {"26121413/00001D0", qid, "26121413/00001D0"},
      {sid, "26121413000002D0-001", "26121413000002D0-001"},
      {"26121413000001D", qid, "26121413000001D"},
      {sid.substr(0, 15) + "d", qid, sid.substr(0, 15) + "d"},
      {sid, sid + "-01", sid + "-01"},
      {sid, sid + "/../../../../x", sid + "/../../../../x"},
      {"", "", ""},
  };
  // A snapshot of the release task counter; refusals must leave it unchanged.
  const int32_t tasks = MtaLogCounter.load();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sid + " " + c.qid);
    EXPECT_EQ(StartRelease(Engine(), c.sid, c.qid), "Invalid id '" + c.refused + "'");
  }
  EXPECT_EQ(MtaLogCounter.load(), tasks) << "no release task ran";
  EXPECT_EQ(upstream.Connections(), 0);
  // Both planted entries are still held.
  EXPECT_EQ(Status(qid), 0);
  EXPECT_EQ(Status("26121413000002D0-001"), 0);

  // A well-formed pair without a history file: the task runs and says so.
  EXPECT_EQ(StartRelease(Engine(), "26121413000009D0", "26121413000009D0-001"), "");
  EXPECT_TRUE(WaitUntil([] {
    return ReadText(gateway->install.LogFile("SRV")).find("MTA can't load session file: ") !=
           std::string::npos;
  }));
  EXPECT_EQ(upstream.Connections(), 0);
}

// The administration server's client for the test mail: login, probe, and
// the ticks that hand the test log over.
class TAdminClient {
 public:
  // One connection is reused for every call.
  explicit TAdminClient(uint16_t port) { fSock.Connect("127.0.0.1", port, 5000); }

  // Sends one XML-RPC call as an HTTP POST. Header lines are read until the empty line, keeping
  // Content-Length; the body is then read until that many bytes arrive or a read returns nothing.
  // The params section is wrapped in a method call with a dummy name so ParseMethodCall can parse
  // a response. An answer without params gives an empty value.
  TRpcValue Call(const std::string& path, const std::string& method, const TRpcValue& params) {
    const std::string body = WriteMethodCall(method, params);
    fSock.SendString("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    size_t length = 0;
    for (std::string line = fSock.RecvLine(10000); !line.empty(); line = fSock.RecvLine(10000)) {
      // "Content-Length: " is 16 characters, so the number starts at index 16.
      if (StartsText(line, "Content-Length: ")) length = std::stoul(line.substr(16));
    }
    std::string answer;
    while (answer.size() < length) {
      const std::string piece = fSock.RecvPacket(10000);
      if (piece.empty()) break;
      answer += piece;
    }
    // The +9 keeps the whole closing tag. For example, with "<params>" at 40 and "</params>" at
    // 100, substr(40, 69) ends at 108, the tag's final '>'.
    const size_t from = answer.find("<params>"), to = answer.rfind("</params>");
    if (from == std::string::npos || to == std::string::npos) return {};
    return ParseMethodCall("<methodCall><methodName>r</methodName>" +
                           answer.substr(from, to - from + 9) + "</methodCall>")
        .params;
  }

 private:
  TTcpSocket fSock;
};

TEST_F(ReleaseTest, ATestMailRunsAsATestSessionOfItsClientAddress) {
  // The login answer carries a session id that later calls must send.
  TAdminClient admin(Engine().GuiSrv->Port());
  TRpcValue login = TRpcValue::MakeStruct();
  login.Set("username", "admin");
  login.Set("password", kAdminPassword);
  const TRpcValue answer = admin.Call("/control", "login", login);
  ASSERT_TRUE(answer.Find("sid"));
  const std::string sid = answer.Find("sid")->AsText();

  const size_t before = recorder->Count();
  TRpcValue probe = TRpcValue::MakeStruct();
  probe.Set("sid", sid);
  // The probe targets the gateway's direct listener while pretending to be kTestClient, so the
  // event script does not quarantine it.
  probe.Set("target_ip", "127.0.0.1");
  probe.Set("target_port", std::to_string(port));
  probe.Set("ip", kTestClient);
  probe.Set("helo", "probe.example");
  probe.Set("mail_from", "<t@example.org>");
  probe.Set("rcpt_to", "<u@example.net>");
  // The lone "." line ends the message; "after the end" must not reach the upstream.
  probe.Set("data", "Subject: probe\r\n\r\nfirst\r\n.\r\nafter the end\r\n");
  ASSERT_EQ(admin.Call("/control", "probe", probe).Find("res")->AsText(), "ok");

  std::string testLog;
  TRpcValue tick = TRpcValue::MakeStruct();
  tick.Set("sid", sid);
  tick.Set("what", "tick");
  // Polls the tick until it carries a test log.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const TRpcValue got = admin.Call("/info", "get", tick);
        if (const TRpcValue* log = got.Find("test_log")) testLog = log->AsText();
        return !testLog.empty();
      },
      15s, 100ms));
  EXPECT_NE(testLog.find(std::string("Requested connection from ") + kTestClient),
            std::string::npos)
      << testLog;
  // The same tick asked again must no longer carry it.
  EXPECT_EQ(admin.Call("/info", "get", tick).Find("test_log"), nullptr) << "handed over once";

  ASSERT_TRUE(recorder->WaitFor(before + 1));
  const TRecorder::TConnection passed = recorder->Get(before + 1);
  ASSERT_EQ(passed.data.size(), 1u);
  EXPECT_EQ(passed.data[0], "Subject: probe\r\n\r\nfirst\r\n") << "a \".\" line ends the message";
  // The probe's helo is sent as HELO.
  EXPECT_EQ(passed.commands.front(), "HELO probe.example");
  // The session's history shows the pretended client, marked as a test.
  bool found = false;
  // Scans every history file for the pretended client and keeps the is_test value of the last
  // match.
  WaitUntil(
      [&] {
        for (const auto& entry : fs::recursive_directory_iterator(HistoryPath())) {
          pugi::xml_document doc;
          if (entry.path().extension() != ".xml" || !doc.load_file(entry.path().c_str())) continue;
          const pugi::xml_node info = doc.child("session").child("info");
          if (std::string(info.attribute("cip").value()) == kTestClient) {
            found = std::string(info.attribute("is_test").value()) == "1";
          }
        }
        return found;
      },
      10s, 50ms);
  EXPECT_TRUE(found);
}

// The test mail's authentication, straight against the recorder.
TEST_F(ReleaseTest, TestMailAuthenticatesWithWhatTheServerOffers) {
  struct TCase {
    const char* name;
    const char* offer;
    std::vector<std::string> commands;  // up to MAIL
    bool sent;
  };
  const std::string cram = "AUTH CRAM-MD5";
  // CRAM-MD5 is chosen over LOGIN when both are offered. LOGIN is also found in the "AUTH=" form.
  // With neither, the task quits right after EHLO.
  const TCase cases[] = {
      {"CRAM-MD5 when offered", "\"AUTH LOGIN CRAM-MD5\"", {"EHLO probe.example", cram}, true},
      {"LOGIN in the old form", "\"AUTH=LOGIN\"", {"EHLO probe.example", "AUTH LOGIN"}, true},
      {"neither: QUIT and no message", "\"AUTH PLAIN\"", {"EHLO probe.example", "QUIT"}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    recorder->Rules(std::string(R"({"ehlo": ["8BITMIME", )") + c.offer +
                    R"(], "auth": {"user": "tester", "password": "s3cret pass"}})");
    const size_t before = recorder->Count();
    TSmtpTask task("SMTP");
    task.TargetIP = "127.0.0.1";
    task.TargetPort = recorder->port;
    task.SenderIP = kTestClient;
    task.Helo = "probe.example";
    task.Auth = true;
    task.AuthUser = "tester";
    task.AuthPass = "s3cret pass";
    task.MailFrom = "<t@example.org>";
    task.RcptTo = "<u@example.net>";
    task.Data = "Subject: auth\r\n\r\n.dot\r\n";
    task.Run();
    ASSERT_TRUE(recorder->WaitFor(before + 1));
    const TRecorder::TConnection got = recorder->Get(before + 1);
    // Only the first two commands are compared, because the rest of each exchange differs.
    ASSERT_GE(got.commands.size(), 2u);
    EXPECT_EQ(got.commands[0], c.commands[0]);
    EXPECT_EQ(got.commands[1], c.commands[1]);
    EXPECT_EQ(got.data.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_NE(std::find(got.commands.begin(), got.commands.end(), "MAIL FROM:<t@example.org>"),
                got.commands.end());
      // A probe's lines go as written; without it they are dot-stuffed.
      EXPECT_EQ(got.data[0], "Subject: auth\r\n\r\n..dot\r\n");
    } else {
      // Exactly EHLO and QUIT; no MAIL and no message.
      EXPECT_EQ(got.commands.size(), 2u);
    }
  }
  // Restores the default replies for later tests.
  recorder->Rules("{}");
}

TEST(TestMailTextTest, LinesAreSplitStuffedAndGatheredIntoBlocks) {
  struct TCase {
    const char* name;
    std::string data;
    bool asWritten;
    size_t limit;
    std::vector<std::string> blocks;
  };
  // CR, LF and CRLF all become CRLF, and a last line without an ending gets one. Leading dots are
  // doubled unless the text goes as written. With limit 8, "aaaa\r\n" and "bbbb\r\n" are 6 bytes
  // each, 12 together, so each gets its own block. A line longer than the limit forms a block
  // alone, and empty input gives no blocks.
  const TCase cases[] = {
      {"every kind of line end", "a\r\nb\rc\nd", false, 100, {"a\r\nb\r\nc\r\nd\r\n"}},
      {"a final line end adds no line", "a\r\n\r\n", false, 100, {"a\r\n\r\n"}},
      {"dots doubled", ".a\r\n..b\r\n.\r\n", false, 100, {"..a\r\n...b\r\n..\r\n"}},
      {"dots as written", ".a\r\n.\r\nb", true, 100, {".a\r\n.\r\nb\r\n"}},
      {"blocks within the limit", "aaaa\nbbbb\ncc", false, 8, {"aaaa\r\n", "bbbb\r\n", "cc\r\n"}},
      {"a longer line alone", "aaaaaaaaaa\nb", false, 8, {"aaaaaaaaaa\r\n", "b\r\n"}},
      {"nothing", "", false, 100, {}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(MessageBlocks(c.data, c.asWritten, c.limit), c.blocks) << c.name;
  }
  // RFC 2195's example.
  EXPECT_EQ(CramMd5Answer("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
            "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

// A bare hostname, a three-part address, IPv6 and a trailing space are all refused before any
// connection is made.
TEST(TestMailTextTest, AddressesThatAreNotDottedIPv4SendNothing) {
  TScriptedUpstream upstream;
  struct TCase {
    std::string target, sender;
  };
  for (const TCase& c : {TCase{"localhost", "192.0.2.7"}, TCase{"127.0.0.1", "192.0.2"},
                         TCase{"127.0.0.1", "::1"}, TCase{"127.0.0.1 ", "192.0.2.7"}}) {
    std::vector<std::string> logged;
    // Collects every log line, so the test can count them and check that the password is not among
    // them.
    TSmtpTask task("SMTP", [&](const std::string& line) { logged.push_back(line); });
    task.TargetIP = c.target;
    task.TargetPort = upstream.port;
    task.SenderIP = c.sender;
    task.Auth = true;
    task.AuthPass = "never-logged";
    task.Run();
    // Each refusal logs exactly one line.
    ASSERT_EQ(logged.size(), 1u) << c.target << "/" << c.sender;
    EXPECT_EQ(logged[0].find("never-logged"), std::string::npos);
  }
  EXPECT_EQ(upstream.Connections(), 0);
}

}  // namespace
