// The filter list turned into event scripts and run by the embedded PHP
// engine in real sessions: the script library's templates, helpers and
// repository filters, a real client (a socket or swaks) and a recording
// upstream.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "tests/proxy/gateway_fixture.h"
#include "tests/support/mail_tools.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Registers a TPrivateMap environment named "filters" with gtest, which takes ownership of it;
// keeping the returned pointer in a namespace-level constant makes the call run during static
// initialization, before any test of this binary.
const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("filters"));

// The seven script events; a rebuild writes one PHP file per event under the same name plus
// ".php", which the compile test checks for and Probe() targets.
const char* const kEvents[] = {"on_connect",   "on_command", "on_reply",     "on_sender",
                               "on_recipient", "on_message", "on_disconnect"};

// Builds a library filter entry for category `cid` and filter `fid`, active for all senders,
// recipients and listeners, with `inner` as its body (usually a <params> block) and `extra` as
// more raw attributes. Nothing is escaped, so both arguments must already be well-formed XML; e.g.
// Entry("security", "max_rcpt", "<params>…</params>") yields one <filter cid="security"
// fid="max_rcpt" …>…</filter>.
std::string Entry(const std::string& cid, const std::string& fid, const std::string& inner = {},
                  const std::string& extra = {}) {
  return "<filter cid=\"" + cid + "\" fid=\"" + fid + "\" name=\"\" active=\"1\" sndr=\"all\" " +
         "rcpt=\"all\" listeners=\"all\" " + extra + ">" + inner + "</filter>";
}

// A custom filter on `event` that records in $CV_GLOBAL that its event ran.
std::string Probe(const std::string& event, const std::string& name = "ran_") {
  // The fid is "probe_" plus the event, and set_gvar stores "1" under `name` plus the event:
  // Probe("on_command", "v2_") sets $CV_GLOBAL['v2_on_command'] to "1" each time its script runs.
  return "<filter cid=\"custom\" fid=\"probe_" + event + "\" name=\"probe\" active=\"1\" event=\"" +
         event + "\"><conditions any=\"0\"><condition id=\"any\"/></conditions><actions>" +
         "<action id=\"set_gvar\"><params name=\"" + name + event +
         "\" value=\"1\"/></action></actions></filter>";
}

// One gateway for the whole suite (the script engine keeps the library path
// of the first gateway of the process): it starts with "rebuild.txt" and a
// list holding one probe; each test then installs its own list and rebuilds.
class FilterScriptsTest : public ::testing::Test {
 protected:
  // Runs once for all tests: the library is copied in and the starting list and rebuild.txt are
  // written before Start, so the startup render has something to render.
  static void SetUpTestSuite() {
    upstream = new TScriptedUpstream();
    gateway = new TGateway();
    const std::string bin = gateway->install.bin;
    // recursive copies the whole api tree; overwrite_existing keeps fs::copy from failing where a
    // file is already present.
    fs::copy(std::string(CORVANE_BUILD_BIN_DIR) + "/api", bin + "api",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::string data = gateway->install.home + "data/";
    fs::create_directories(data);
    WriteText(data + "filters.xml", "<filters>" + Probe("on_connect", "start_") + "</filters>");
    // Only the file's existence matters; renderedAtStart is true only if on_connect.php now exists
    // and rebuild.txt is gone after Start.
    WriteText(gateway->install.home + "rebuild.txt", "");
    port = FreePort();
    // A direct-mode listener on a free port that forwards to the recording upstream, so each
    // command the gateway passes on shows up in upstream->Lines().
    gateway->Start(Listener(port, "mode=\"direct\"", Server(upstream->port)));
    renderedAtStart =
        fs::exists(data + "on_connect.php") && !fs::exists(gateway->install.home + "rebuild.txt");
  }
  // The gateway is deleted before the upstream it forwards to.
  static void TearDownTestSuite() {
    delete gateway;
    delete upstream;
  }

  // Installs a filter list (and custom repository) and rebuilds the scripts.
  void Use(const std::string& filters, const std::string& customRepository = {}) {
    TCVEngine& engine = *gateway->engine;
    // The custom repository is rewritten only when one is given; otherwise whatever an earlier
    // test wrote stays in place.
    if (!customRepository.empty()) {
      WriteText(engine.Config->DataPath + "custom_respository.xml", customRepository);
    }
    WriteText(engine.Config->DataPath + "filters.xml", "<filters>" + filters + "</filters>");
    {
      // Filters->Load() runs while the config lock's write guard is held; the block releases it
      // before RebuildScripts runs.
      TWriteGuard guard(engine.Config->Lock());
      ASSERT_TRUE(engine.Config->Filters->Load());
    }
    // ASSERT_TRUE inside a void helper returns only from Use, so a failed load or rebuild is
    // recorded and the calling test goes on.
    ASSERT_TRUE(engine.ScriptRebuilder->RebuildScripts(true));
    // The suite shares one gateway and one upstream, so these offsets mark where this test's
    // traffic and PHP log begin; UpstreamRcpts and PhpLog read only past them.
    fLinesBefore = upstream->Lines().size();
    fLogBefore = PhpLog().size();
  }
  TVarRec Global(const std::string& name) {
    // Holds the Vars lock during the lookup and returns the record by value. The tests read an
    // unset name as an empty val_s.
    TVarsLock lock(gateway->engine->Vars);
    return gateway->engine->Vars.FindRec(name);
  }
  std::string PhpLog() const {
    const std::string all = ReadText(gateway->install.LogFile("PHP"));
    // If the log is now shorter than the recorded offset, the whole text is returned rather than
    // calling substr past its end.
    return all.size() >= fLogBefore ? all.substr(fLogBefore) : all;
  }
  std::vector<std::string> UpstreamRcpts() const {
    std::vector<std::string> found;
    const std::vector<std::string> lines = upstream->Lines();
    // Only lines received after the last Use, kept in arrival order.
    for (size_t i = fLinesBefore; i < lines.size(); ++i) {
      if (StartsText(lines[i], "RCPT")) found.push_back(lines[i]);
    }
    return found;
  }
  std::string DataPath() const { return gateway->DataPath(); }

  static TScriptedUpstream* upstream;
  static TGateway* gateway;
  static uint16_t port;
  static bool renderedAtStart;
  // Both stay 0 until Use runs, so before that PhpLog and UpstreamRcpts cover everything since the
  // suite began.
  size_t fLinesBefore = 0, fLogBefore = 0;
};

TScriptedUpstream* FilterScriptsTest::upstream = nullptr;
TGateway* FilterScriptsTest::gateway = nullptr;
uint16_t FilterScriptsTest::port = 0;
bool FilterScriptsTest::renderedAtStart = false;

}  // namespace

TEST_F(FilterScriptsTest, RecipientLimitTransactionStopAndEarlyTalker) {
  // An on_command filter: when command_name equals "mail from" and the params contain "vip@", with
  // case ignored (anycase="1"), it runs stop_all. Its condition uid names a file the rebuild
  // writes (checked below).
  const std::string vip =
      "<filter cid=\"custom\" fid=\"c1\" name=\"VIP senders\" active=\"1\" event=\"on_command\">"
      "<conditions any=\"0\"><condition id=\"var_test\" uid=\"c261214000000.001\">"
      "<params any=\"0\" anycase=\"1\"><row var=\"command_name\" subc=\"equal to\" "
      "value=\"mail from\"/><row var=\"command_params\" subc=\"contains\" value=\"vip@\"/>"
      "</params></condition></conditions><actions><action id=\"stop_all\"/></actions></filter>";
  // The suite-level render flag from SetUpTestSuite, set once when the gateway starts.
  EXPECT_TRUE(renderedAtStart);
  // early_talker, then the VIP filter, then max_rcpt with a limit of two recipients per
  // transaction.
  Use(Entry("smtp", "early_talker") + vip +
      Entry("security", "max_rcpt",
            "<params><param id=\"max\" type=\"integer\" value=\"2\"/></params>"));
  EXPECT_TRUE(fs::exists(DataPath() + "c261214000000.001.txt"));

  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.Reply().substr(0, 3), "220");
  EXPECT_EQ(client.Cmd("EHLO test").substr(0, 3), "250");
  // Sends MAIL, each RCPT and then RSET, and returns the replies in that order: the MAIL reply,
  // one per recipient, then the RSET reply.
  const auto transaction = [&](const std::string& sender, const std::vector<std::string>& rcpts) {
    std::vector<std::string> replies{client.Cmd("MAIL FROM:<" + sender + ">")};
    for (const std::string& rcpt : rcpts) replies.push_back(client.Cmd(rcpt));
    replies.push_back(client.Cmd("RSET"));
    return replies;
  };
  const std::string tooMany = "452 4.5.3 Too many recipients";
  // With max 2, r1 and r2 get 250 and r3 and r4 get 452; r4 has two spaces after RCPT and is still
  // counted as a recipient.
  EXPECT_EQ(transaction("a@example.com", {"RCPT TO:<r1@example.com>", "RCPT TO:<r2@example.com>",
                                          "RCPT TO:<r3@example.com>", "RCPT  TO:<r4@example.com>"}),
            (std::vector<std::string>{"250 ok", "250 ok", "250 ok", tooMany, tooMany, "250 ok"}));
  // stop_all() at MAIL FROM spares only its own transaction.
  EXPECT_EQ(transaction("vip@example.com", {"RCPT TO:<r5@example.com>", "RCPT TO:<r6@example.com>",
                                            "RCPT TO:<r7@example.com>"}),
            (std::vector<std::string>{"250 ok", "250 ok", "250 ok", "250 ok", "250 ok"}));
  // RSET starts the count over: r8 and r9 pass and r10 is refused, even though it is written with
  // a tab and "TO :".
  EXPECT_EQ(transaction("a@example.com", {"RCPT TO:<r8@example.com>", "RCPT TO:<r9@example.com>",
                                          "RCPT\tTO :<r10@example.com>"}),
            (std::vector<std::string>{"250 ok", "250 ok", "250 ok", tooMany, "250 ok"}));
  // Refused recipients (r3, r4, r10) never reach the upstream. All three from the VIP transaction
  // do.
  EXPECT_EQ(UpstreamRcpts(),
            (std::vector<std::string>{"RCPT TO:<r1@example.com>", "RCPT TO:<r2@example.com>",
                                      "RCPT TO:<r5@example.com>", "RCPT TO:<r6@example.com>",
                                      "RCPT TO:<r7@example.com>", "RCPT TO:<r8@example.com>",
                                      "RCPT TO:<r9@example.com>"}));

  // Two commands in one packet from a client that was not offered PIPELINING.
  TSmtpClient early;
  ASSERT_TRUE(early.Connect(port));
  EXPECT_EQ(early.Reply().substr(0, 3), "220");
  // Both NOOPs go out in one write. The first is answered, then the second gets 554 and the
  // connection is closed.
  early.Send("NOOP\r\nNOOP\r\n");
  EXPECT_EQ(early.Reply(), "250 ok");
  EXPECT_EQ(early.Reply(), "554 5.5.0 Protocol violation: command sent before the reply");
  EXPECT_TRUE(early.Closed());

  // A full delivery over a new connection after all of that: the list still lets a plain message
  // through, and the PHP log since Use holds no filter error.
  const TSwaksRun swaks = RunSwaks(port, "--from s@example.com --to t@example.com");
  EXPECT_EQ(swaks.status, 0) << swaks.output;
  EXPECT_EQ(PhpLog().find("Filter error"), std::string::npos) << PhpLog();
}

TEST_F(FilterScriptsTest, EveryConditionAndActionCompilesAndRuns) {
  // Values holding every character that could break out of a literal.
  const std::string v = "x&apos;y&quot;$z\\w{CODE}";
  const char* const conditions[] = {
      "any",          "var_test",      "gvar_test",      "body_test",     "field_test",
      "header_test",  "sender_addr",   "recipient_addr", "has_attach",    "message_size",
      "vgl_prob",     "spf_result",    "snf_code",       "gbudb_code",    "sndr_local",
      "rcpt_local",   "sndr_in_list",  "rcpt_in_list",   "rcpts_in_list", "sndr_in_file",
      "rcpt_in_file", "rcpts_in_file", "countries",      "charset",       "dnsbl",
      "surbl",        "attach_match",  "ip_local",       "ip_is_good",    "has_tag"};
  const char* const actions[] = {"delete",       "disconnect",       "quarantine",
                                 "set_reply",    "tarpit",           "stop_current",
                                 "stop_all",     "save_msg",         "sndr_to_list",
                                 "rcpt_to_list", "rcpts_to_list",    "ip_to_list",
                                 "sndr_to_file", "rcpt_to_file",     "rcpts_to_file",
                                 "attach_file",  "strip_all_attach", "vgl_train",
                                 "send_copy",    "set_tag",          "log",
                                 "run",          "subject",          "add_field",
                                 "add_text",     "set_var",          "set_gvar"};
  std::string filters;
  int uid = 0;
  for (const char* event : kEvents) {
    filters += Probe(event);
    // The first condition is false, so no action runs, but every one compiles.
    std::string body =
        "<conditions any=\"0\"><condition id=\"ip_is_bad\"><params value=\"1\"/>"
        "</condition>";
    for (const char* id : conditions) {
      // vgl_prob and the ids containing "_code" (snf_code, gbudb_code) get "5" as their value and
      // the rest get v. uid is not reset per event, so every condition across all events gets a
      // distinct uid c1, c2, and so on.
      const bool number =
          std::string(id) == "vgl_prob" || std::string(id).find("_code") != std::string::npos;
      // Each condition carries the same broad set of params and one row, so the params its
      // template reads are filled, most of them with v.
      body += "<condition id=\"" + std::string(id) + "\" uid=\"c" + std::to_string(++uid) +
              "\"><params value=\"" + (number ? "5" : v) + "\" subc=\"more than\" filename=\"" + v +
              "\" list=\"good\" is=\"1\" unit=\"kb\" any=\"1\" anycase=\"1\" strip_tags=\"1\">" +
              "<row var=\"" + v + "\" subc=\"contains\" value=\"" + v + "\" result=\"" + v +
              "\"/>" + "</params></condition>";
    }
    body += "</conditions><actions>";
    for (const char* id : actions) {
      // Every action gets the same broad set of params, plain and html text included, with the
      // string-typed ones set to v.
      body += "<action id=\"" + std::string(id) + "\"><params value=\"" + v + "\" filename=\"" + v +
              "\" name=\"" + v + "\" email=\"" + v + "\" server=\"" + v + "\" port=\"25\" " +
              "username=\"" + v + "\" password=\"" + v + "\" advanced=\"1\" app=\"" + v +
              "\" cmd=\"" + v + "\" timeout=\"10\" where=\"" + v +
              "\" prefix=\"1\" unit=\"days\" " + "count=\"2\"><plain>" + v + "</plain><html>" + v +
              "</html></params></action>";
    }
    body += "</actions>";
    // The filter name holds an apostrophe, "?>", double quotes and $x, and it ends in a backslash
    // once the XML entities are decoded. The name too must survive being put into the generated
    // PHP.
    filters += "<filter cid=\"custom\" fid=\"all_" + std::string(event) +
               "\" name=\"it&apos;s ?&gt; &quot;all&quot; $x\\\" active=\"1\" event=\"" + event +
               "\">" + body + "</filter>";
  }
  // Library entries with no params, added so their templates render into the same scripts as the
  // custom filters.
  for (const auto& [cid, fid] : {std::pair<const char*, const char*>{"lists", "trusted_networks"},
                                 {"smtp", "early_talker"},
                                 {"smtp", "countries"},
                                 {"security", "openrelay"},
                                 {"security", "max_rcpt"},
                                 {"lists", "good_senders"},
                                 {"lists", "bad_senders"},
                                 {"lists", "auto_whitelist"},
                                 {"content", "archive_copy"},
                                 {"content", "reroute"}}) {
    filters += Entry(cid, fid);
  }
  Use(filters);
  for (const char* event : kEvents) {
    EXPECT_TRUE(fs::exists(DataPath() + event + ".php")) << event;
  }
  // The library filters are in the scripts, not left out.
  for (const char* code : {"$bad_senders_address", "$good_senders_need_spf"}) {
    // Names of variables that the bad_senders and good_senders templates put into the command
    // script.
    EXPECT_NE(ReadText(DataPath() + "on_command.php").find(code), std::string::npos) << code;
  }
  for (const char* code : {"$auto_whitelist_days", "$archive_copy_address", "$reroute_rcpts"}) {
    EXPECT_NE(ReadText(DataPath() + "on_message.php").find(code), std::string::npos) << code;
  }
  // One delivery passes through connect, commands, replies, sender, recipient, message and
  // disconnect, so each event's script runs.
  const TSwaksRun swaks = RunSwaks(port, "--from s@example.com --to t@example.com");
  EXPECT_EQ(swaks.status, 0) << swaks.output;
  EXPECT_FALSE(upstream->Bodies().empty());
  // Each script compiled and ran: a parse error would have kept its probe out.
  for (const char* event : kEvents) {
    // Polled because the disconnect script can run after swaks has returned.
    EXPECT_TRUE(WaitUntil([&] { return Global(std::string("ran_") + event).val_s == "1"; }))
        << event << "\n"
        << PhpLog();
  }
  // "rror" matches both "Error" and "error".
  EXPECT_EQ(PhpLog().find("rror"), std::string::npos) << PhpLog();
}

TEST_F(FilterScriptsTest, RerouteQueuesEveryCopyBeforeTheClientHearsTheAcceptance) {
  // The reroute server points back at the same recording upstream, so the rerouted copy lands
  // where the test can see it.
  const std::string server = "127.0.0.1:" + std::to_string(upstream->port);
  // Recipients matching "*@moved.example" are rerouted to that server.
  Use(Entry("content", "reroute",
            "<params><param id=\"recipients\" type=\"list\">*@moved.example</param>"
            "<param id=\"mode\" type=\"select\" value=\"server\"/>"
            "<param id=\"server\" type=\"string\" value=\"" +
                server + "\"/></params>"));
  // Bodies() accumulate across the suite, so the wait below counts from this baseline.
  const size_t bodies = upstream->Bodies().size();
  const TSwaksRun run = RunSwaks(port, "--from s@example.com --to a@moved.example");
  EXPECT_EQ(run.status, 0) << run.output;
  // The client must see the final acceptance; the copy itself is checked afterwards.
  EXPECT_NE(run.output.find("250 2.0.0 Message accepted"), std::string::npos) << run.output;
  // The copy comes from the queue, with the recipient the filter matched.
  EXPECT_TRUE(WaitUntil([&] { return upstream->Bodies().size() >= bodies + 1; }));
  const auto rcpts = UpstreamRcpts();
  EXPECT_NE(std::find_if(rcpts.begin(), rcpts.end(),
                         [](const std::string& l) { return l.find("a@moved.example") != l.npos; }),
            rcpts.end());
}

TEST_F(FilterScriptsTest, DeferredRebuildAfterASaveWhileAScriptSleeps) {
  // A repository filter whose on_command code sleeps three seconds only for the command XSLEEP, so
  // one session can be kept inside a running script.
  const std::string repository =
      "<repository><version/><release_date/><release_notes/><cats><cat id=\"smtp\"><filters>"
      "<filter id=\"sleeper\" name=\"Sleeper\"><events><on_command><![CDATA["
      "if (($CV_SESSION['command_name'] ?? '') === 'XSLEEP') { sleep(3); }"
      "]]></on_command></events></filter></filters></cat></cats></repository>";
  // The probe writes v1_on_command; the list saved later adds one that writes v2_on_command, which
  // shows which scripts a run used.
  Use(Entry("smtp", "sleeper") + Probe("on_command", "v1_"), repository);

  TSmtpClient sleeper;
  ASSERT_TRUE(sleeper.Connect(port));
  sleeper.Reply();
  // Sent from another thread so this thread can change the list while that session sleeps. The 200
  // ms pause gives the command time to reach the script.
  std::future<std::string> slept =
      std::async(std::launch::async, [&] { return sleeper.Cmd("XSLEEP"); });
  std::this_thread::sleep_for(200ms);

  // The administration side saves a changed list.
  {
    TCVConfig& config = *gateway->engine->Config;
    TWriteGuard guard(config.Lock());
    pugi::xml_document probe;
    ASSERT_TRUE(probe.load_string(Probe("on_command", "v2_").c_str()));
    // The list is changed and saved, but with no rebuild, unlike Use. The wait below relies on
    // Modified() staying nonzero until the rebuilder has run.
    config.Filters->NFilters.append_copy(probe.first_child());
    config.Filters->Save();
  }
  // Opens a new session and times only its NOOP, so connect and greeting time are not counted.
  const auto command = [&] {
    TSmtpClient client;
    EXPECT_TRUE(client.Connect(port));
    client.Reply();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
    return std::chrono::steady_clock::now() - start;
  };
  // This session starts right after the save, inside the two-second delay, so it still runs the
  // old scripts and v2_on_command stays unset.
  command();
  EXPECT_EQ(Global("v2_on_command").val_s, "") << "within two seconds: the old scripts";
  // The rebuilder's own thread, woken by that session's start, rebuilds two
  // seconds after the save; the next run uses the new scripts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms for up to 10 s until Modified() returns to 0.
  while (gateway->engine->Config->Filters->Modified() != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto took = command();
  EXPECT_EQ(Global("v2_on_command").val_s, "1") << "the next run after the rebuild";
  EXPECT_EQ(gateway->engine->Config->Filters->Modified(), 0);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // The timing check is compiled out in the thread- and address-sanitizer builds.
  EXPECT_LT(took, 1500ms) << "neither the rebuild nor the command waited for the sleeping script";
#endif
  // The sleeping command ends with 250 after its three seconds: the old script ran to its end
  // across the rebuild.
  EXPECT_EQ(slept.get(), "250 ok");
}

// The library's comparison words and row lists, and the natives it relies
// on, in one table run inside the engine.
TEST_F(FilterScriptsTest, ComparisonWordsRowListsAndNatives) {
  // Rows use the form var|comparison|value with CRLF line ends and a blank line between them. In
  // the table, a=x with b=xyz matches both rows, so the result is true, and b=abc gives false; the
  // blank line does not stop the second row.
  WriteText(DataPath() + "rows_two.txt", "a|equal to|x\r\n\r\nb|contains|y\r\n");
  // A file holding only a blank line: with any=1 it gives false, as an empty row list does.
  WriteText(DataPath() + "rows_empty.txt", "\r\n");
  fs::create_directories(gateway->engine->Config->AccPath + "local.example");
  const std::string code = R"PHP(
$t_cases = [
  // subject, rows, any, anycase, expected
  [['a' => 'Hello'], ['a|contains|ell'], 0, 0, true],
  [['a' => 'Hello'], ['a|contains|ELL'], 0, 0, false],
  [['a' => 'Hello'], ['a|contains|ELL'], 0, 1, true],
  [['a' => 'Grüße'], ['a|contains|GRÜ'], 0, 1, true],
  [['a' => 'Hello'], ['a|contains|'], 0, 0, false],
  [['a' => 'Hello'], ['a|does not contain|xyz'], 0, 0, true],
  [['a' => 'Hello'], ['a|equal to|hello'], 0, 1, true],
  [['a' => 'Hello'], ['a|not equal to|Hello'], 0, 0, false],
  [['a' => 'Hello'], ['a|starts with|He'], 0, 0, true],
  [['a' => 'Hello'], ['a|ends with|lo'], 0, 0, true],
  [['a' => 'Hello'], ['a|matches regex|^h.l+o$'], 0, 1, true],
  [['a' => 'Hello'], ['a|matches regex|/^H/'], 0, 0, true],
  [['a' => 'Hello'], ['a|matches regex|(unclosed'], 0, 0, false],
  [['a' => 'Hello'], ['a|does not match regex|^x'], 0, 0, true],
  [['a' => 'a|b'], ['a|equal to|a|b'], 0, 0, true],
  [['a' => 'mail.example.com'], ['a|matches wildcard|*.EXAMPLE.com'], 0, 1, true],
  [['a' => '  '], ['a|is blank|'], 0, 0, true],
  [['a' => 'x'], ['a|is not blank|'], 0, 0, true],
  [['n' => '10'], ['n|more than|9'], 0, 0, true],
  [['n' => '10'], ['n|less or equal to|9'], 0, 0, false],
  [['n' => 'ten'], ['n|more than|9'], 0, 0, false],
  [['n' => true], ['n|is TRUE|'], 0, 0, true],
  [['n' => 'no'], ['n|is FALSE|'], 0, 0, true],
  [['n' => 1], ['m|exists|'], 0, 0, false],
  [['n' => 1], ['m|does not exist|'], 0, 0, true],
  [[], ['m|equal to|'], 0, 0, true],
  [['a' => 'x'], ['a|sounds like|x'], 0, 0, false],
  // several rows: all must hold, or one with any
  [['a' => 'x', 'b' => 'y'], ['a|equal to|x', 'b|equal to|z'], 0, 0, false],
  [['a' => 'x', 'b' => 'y'], ['a|equal to|x', 'b|equal to|z'], 1, 0, true],
  [['a' => 'x', 'b' => 'y'], [], 1, 0, false],
  // scalar subjects: each comma-separated value
  ['u@a.org,v@b.org', ['|ends with|@b.org'], 0, 0, true],
  ['u@a.org,v@b.org', ['|not equal to|v@b.org'], 0, 0, false],
  ['u@a.org,v@b.org', ['|does not contain|@c.org'], 0, 0, true],
  // list files
  [['a' => 'x', 'b' => 'xyz'], 'rows_two.txt', 0, 0, true],
  [['a' => 'x', 'b' => 'abc'], 'rows_two.txt', 0, 0, false],
  [['a' => 'x'], 'rows_empty.txt', 1, 0, false],
  [['a' => 'x'], 'rows_missing.txt', 1, 0, false],
  [['a' => 'x'], '../rows_two.txt', 1, 0, false],
];
$t_failures = [];
foreach ($t_cases as $t_i => $t_case) {
  if (cv_check_var($t_case[0], $t_case[1], $t_case[2], $t_case[3]) !== $t_case[4]) $t_failures[] = $t_i;
}
$t_parsed = cv_parse_email_addr(' Bob <bob@Local.Example> ');
$t_natives = [
  cv_local_addr('x@local.example') === true, cv_local_addr(' ') === false,
  cv_local_addr('x@other.example') === false, cv_local_addr('postmaster') === true,
  $t_parsed['username'] === 'bob', $t_parsed['domain'] === 'Local.Example', $t_parsed['is_local'] === true,
  cv_ip_in_list('10.1.2.3', "192.168.0.0/16|10.0.0.0/8") === true,
  cv_ip_in_list('10.1.2.3', "bogus,10.1.2.4") === false,
  cv_expand('%IP% %UNKNOWN%') === ($CV_SESSION['client_ip'] . ' %UNKNOWN%'),
];
foreach ($t_natives as $t_i => $t_ok) if (!$t_ok) $t_failures[] = 'native ' . $t_i;
$CV_GLOBAL['table_failures'] = implode(',', $t_failures);
$CV_GLOBAL['table_cases'] = count($t_cases);
)PHP";
  // The PHP table becomes the on_connect code of the repository filter "table", so it runs when
  // the session below connects.
  Use(Entry("smtp", "table"),
      "<repository><version/><release_date/><release_notes/><cats>"
      "<cat id=\"smtp\"><filters><filter id=\"table\" name=\"Table\">"
      "<events><on_connect><![CDATA[" +
          code +
          "]]></on_connect></events></filter></filters></cat>"
          "</cats></repository>");
  // LogFilterNames is on only around this connect, so the "+Filter" line checked at the end comes
  // from this run.
  gateway->engine->Config->LogFilterNames = true;
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.Reply().substr(0, 3), "220");
  gateway->engine->Config->LogFilterNames = false;
  // The table has 38 cases; more than 30 shows it was not cut short.
  EXPECT_GT(Global("table_cases").val_i, 30);
  // table_failures lists the index of each failing case and "native N" for each failing native
  // check; empty means all passed.
  EXPECT_EQ(Global("table_failures").val_s, "") << PhpLog();
  EXPECT_TRUE(gateway->LogHas("+Filter: \"Table\""));
}
