// The scripts' natives in real sessions: DNS against dnsmasq, programs run
// without a shell, the shared script lock, the error forms (CvException and
// the fatal argument error).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/process.h"
#include "service/script/script_natives.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/dnsmasq.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Registers a global test environment named "natives" during static initialisation, before any
// test runs; gtest takes ownership of the object, and the pointer is kept only so the registration
// runs.
const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("natives"));

// Builds the dnsmasq configuration for the suite. The MX pair at preference 10 differs only in
// case, and the test expects it once. The two records for two.spf.test make an SPF permanent
// error. The server= line forwards slow.test to deadPort on loopback, so those queries go
// unanswered and time out.
std::string Zone(int deadPort) {
  return R"(local=/test/
address=/mail.example.test/192.0.2.10
host-record=dual.example.test,192.0.2.11,2001:db8::11
txt-record=txt.example.test,"v=spf1 ","Mixed Case -all"
mx-host=mx.example.test,b.example.test,20
mx-host=mx.example.test,A.example.test,10
mx-host=mx.example.test,a.example.test,10
mx-host=nullmx.example.test,.,0
cname=alias.example.test,mail.example.test
txt-record=pass.spf.test,"v=spf1 a:mail.example.test -all"
txt-record=fail.spf.test,"v=spf1 mx:mx.example.test -all"
txt-record=soft.spf.test,"v=spf1 ip4:198.51.100.1 ~all"
txt-record=neutral.spf.test,"v=spf1 ?all"
txt-record=perm.spf.test,"v=spf1 moo -all"
txt-record=two.spf.test,"v=spf1 -all"
txt-record=two.spf.test,"v=spf1 +all"
server=/slow.test/127.0.0.1#)" +
         std::to_string(deadPort) + "\n";
}

// One dnsmasq, one recording upstream and one gateway are shared by every test of the suite; they
// are created once in SetUpTestSuite and deleted in TearDownTestSuite.
class NativesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A UDP socket bound to an ephemeral loopback port that nothing here reads. Its port becomes
    // dnsmasq's upstream for slow.test, so queries there get no answer rather than a refusal.
    // Keeping it open for the whole suite keeps the port taken.
    silent = new TUniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    dnstest::BindLoopback(silent->Get(), 0);
    // dnsmasq needs the silent port in its zone text, so the socket is bound before dnsmasq
    // starts.
    dns = new dnstest::TDnsmasq(Zone(dnstest::BoundPortOf(silent->Get())));
    upstream = new TScriptedUpstream();
    gateway = new TGateway();
    port = FreePort();
    // Before the gateway starts, the callback rewrites misc/dns in its configuration so the
    // scripts' DNS natives ask the private dnsmasq, with a 2000 ms time-out.
    gateway->Start(Listener(port, "mode=\"direct\"", Server(upstream->port)),
                   [](pugi::xml_node config) {
                     pugi::xml_node node = config.child("misc").child("dns");
                     node.attribute("host").set_value(dnstest::DnsServer(dns->Port()).c_str());
                     node.attribute("timeout_ms").set_value("2000");
                   });
  }
  static void TearDownTestSuite() {
    // Deletion runs in the reverse order of creation, so the gateway goes before the upstream and
    // DNS server it was pointed at.
    delete gateway;
    delete upstream;
    delete dns;
    delete silent;
  }

  // Runs `php` as the command event of one "XRUN" command.
  void RunPhp(const std::string& php) {
    // The event script runs for every command, including QUIT; the guard makes the test code run
    // once, for XRUN only. Each call overwrites the previous test's script, and results come back
    // through $CV_GLOBAL.
    WriteText(gateway->DataPath() + "on_command.php",
              "<?php\nif ($CV_SESSION['command_name'] != 'XRUN') return;\n" + php);
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    // The greeting is read first so each later reply pairs with its own command.
    client.Reply();
    client.Cmd("XRUN");
    client.Cmd("QUIT");
  }
  static TVarRec Global(const std::string& name) {
    // The engine's variable store is read under its lock, so the read cannot race a script writing
    // it. A name never set reads as an empty string; the argument-error test relies on that for
    // 'swallowed' and 'after'.
    TVarsLock lock(gateway->engine->Vars);
    return gateway->engine->Vars.FindRec(name);
  }
  static std::string G(const std::string& name) { return Global(name).val_s; }
  // The PHP log is reread on each call, so WaitUntil can poll it.
  static std::string PhpLog() { return ReadText(gateway->install.LogFile("PHP")); }

  static TUniqueFd* silent;
  static dnstest::TDnsmasq* dns;
  static TScriptedUpstream* upstream;
  static TGateway* gateway;
  static uint16_t port;
};

// Each pointer stays null until SetUpTestSuite fills it.
TUniqueFd* NativesTest::silent = nullptr;
dnstest::TDnsmasq* NativesTest::dns = nullptr;
TScriptedUpstream* NativesTest::upstream = nullptr;
TGateway* NativesTest::gateway = nullptr;
uint16_t NativesTest::port = 0;

TEST_F(NativesTest, DnsQueryAnswersAsAsked) {
  ASSERT_GT(dns->Port(), 0);
  // show() drops host and type from each record, so only the data fields remain, joined by '/'. An
  // MX record therefore prints as exchange/preference.
  RunPhp(R"(
function show($r) {
  $out = 'rcode=' . $r['rcode'];
  foreach ($r['records'] as $rec) {
    unset($rec['host']);
    unset($rec['type']);
    $out .= ' ' . implode('/', $rec);
  }
  return $out;
}
$CV_GLOBAL['txt'] = show(cv_dns_query(' txt.example.test ', CV_DNS_TXT));
$CV_GLOBAL['mx'] = show(cv_dns_query('mx.example.test', CV_DNS_MX));
$CV_GLOBAL['nullmx'] = show(cv_dns_query('nullmx.example.test', CV_DNS_MX));
$CV_GLOBAL['aaaa'] = show(cv_dns_query('dual.example.test', CV_DNS_AAAA));
$CV_GLOBAL['a'] = show(cv_dns_query('dual.example.test'));
$CV_GLOBAL['cname'] = show(cv_dns_query('alias.example.test', CV_DNS_CNAME));
$CV_GLOBAL['nx'] = show(cv_dns_query('nothing.example.test', CV_DNS_A));
$CV_GLOBAL['hinfo'] = show(cv_dns_query('mail.example.test', CV_DNS_HINFO));
$r = cv_dns_query('mail.example.test');
$CV_GLOBAL['rec'] = $r['records'][0]['host'] . '|' . $r['records'][0]['type'] . '|' . $r['ttl'];
try { cv_dns_query("  \t"); } catch (CvException $e) { $CV_GLOBAL['empty'] = $e->getMessage(); }
)");
  // The spaces around the query name are trimmed. The two TXT strings are joined with no
  // separator, "v=spf1 " + "Mixed Case -all", and their case is kept.
  EXPECT_EQ(G("txt"), "rcode=0 v=spf1 Mixed Case -all");
  // Records are ordered by preference. The A/a pair at 10 shows once, in lower case, then b at 20.
  EXPECT_EQ(G("mx"), "rcode=0 a.example.test/10 b.example.test/20");
  // A null MX comes back as an ordinary record: exchange "." at preference 0.
  EXPECT_EQ(G("nullmx"), "rcode=0 ./0");
  EXPECT_EQ(G("aaaa"), "rcode=0 2001:db8::11");
  // With no type given the query asks for A, so only the IPv4 address of the dual-stack name comes
  // back.
  EXPECT_EQ(G("a"), "rcode=0 192.0.2.11");
  EXPECT_EQ(G("cname"), "rcode=0 mail.example.test");
  // rcode 3 is NXDOMAIN, and it comes with no records.
  EXPECT_EQ(G("nx"), "rcode=3");
  // HINFO gives -1 and no records, the same rcode the unanswered slow.test query gives below.
  EXPECT_EQ(G("hinfo"), "rcode=-1");
  // 1 is the DNS type number of A. The TTL depends on dnsmasq, so only the prefix is checked.
  EXPECT_TRUE(G("rec").starts_with("mail.example.test|1|")) << G("rec");
  // A name of only blanks counts as empty and throws a catchable CvException instead of querying.
  EXPECT_EQ(G("empty"), "The query is empty");
}

TEST_F(NativesTest, SpfCheckGivesEachResult) {
  RunPhp(R"(
$cases = ['pass' => 'a@pass.spf.test', 'fail' => 'a@fail.spf.test', 'soft' => 'a@soft.spf.test',
  'neutral' => 'a@neutral.spf.test', 'none' => 'a@mail.example.test', 'perm' => 'a@perm.spf.test',
  'two' => 'a@two.spf.test', 'temp' => 'a@x.slow.test', 'null' => ''];
foreach ($cases as $name => $sender) {
  $r = cv_spf_check('192.0.2.10', $sender, 'pass.spf.test', 500);
  $CV_GLOBAL['spf_' . $name] = $r['result'] . ' ' . $r['mechanism'];
}
$start = microtime(true);
$r = cv_dns_query('x.slow.test', CV_DNS_TXT, 300);
$CV_GLOBAL['dead_rcode'] = $r['rcode'];
$CV_GLOBAL['dead_ms'] = (int)((microtime(true) - $start) * 1000);
)");
  // Result codes as the assertions use them: 0 none, 1 pass, 2 fail, 3 softfail, 4 neutral, 5
  // permerror, 6 temperror.
  EXPECT_EQ(G("spf_pass"), "1 a:mail.example.test");
  // mx:mx.example.test leads to a and b.example.test, which have no address under local=/test/.
  // Nothing matches, so -all decides.
  EXPECT_EQ(G("spf_fail"), "2 -all");
  EXPECT_EQ(G("spf_soft"), "3 ~all");
  EXPECT_EQ(G("spf_neutral"), "4 ?all");
  EXPECT_EQ(G("spf_none"), "0 no record");
  // The unknown term "moo" is a permanent error, and no mechanism is reported.
  EXPECT_EQ(G("spf_perm"), "5 ");
  EXPECT_EQ(G("spf_two"), "5 ");
  // x.slow.test is forwarded to the silent socket, so the lookup times out as a temporary error.
  EXPECT_EQ(G("spf_temp"), "6 ");
  // An empty sender is checked as postmaster@ the HELO name, pass.spf.test, which passes on its a:
  // term.
  EXPECT_EQ(G("spf_null"), "1 a:mail.example.test") << "postmaster@ the HELO name";
  EXPECT_EQ(Global("dead_rcode").val_i, -1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The 800 ms bound shows that the query's own 300 ms limit applied, not the configured 2000 ms.
  // The check is left out under sanitizers, which slow the run.
  EXPECT_LT(Global("dead_ms").val_i, 800);
#endif
}

TEST_F(NativesTest, ArgumentErrorsAreFatalOtherErrorsAreCaught) {
  RunPhp(R"(
try { cv_short_path('/no/such/file'); } catch (CvException $e) { $CV_GLOBAL['caught'] = $e->getMessage(); }
$CV_GLOBAL['final'] = (new ReflectionClass('CvException'))->isFinal();
$CV_GLOBAL['before'] = 'yes';
try { cv_local_ip(); } catch (\Throwable $e) { $CV_GLOBAL['swallowed'] = 'yes'; }
$CV_GLOBAL['after'] = 'yes';
)");
  // A missing file is an ordinary CvException, and the script catches it and goes on.
  EXPECT_EQ(G("caught"), "File not found: /no/such/file");
  EXPECT_TRUE(Global("final").val_b);
  EXPECT_EQ(G("before"), "yes");
  // cv_local_ip() with no argument is an argument error. It is fatal even inside a catch of
  // \Throwable, so 'swallowed' and 'after' are never set.
  EXPECT_EQ(G("swallowed"), "");
  EXPECT_EQ(G("after"), "");
  // The log is polled rather than read once, and the error must appear there.
  EXPECT_TRUE(WaitUntil([] {
    return PhpLog().find("Incorrect number of parameters or invalid parameter type") !=
           std::string::npos;
  }));
}

// Scanners that cannot be reached: clamd's and spamd's results say so,
// Vigilor and a stopped Message Sniffer throw what a filter can catch, and
// the script goes on.
TEST_F(NativesTest, ScannerFailuresNeverEndTheScript) {
  // A port that was found free, so connections to it are refused.
  const std::string dead = std::to_string(FreePort());
  RunPhp("$dead = " + dead + ";\n" + R"(
$CV_GLOBAL['clamd'] = '[' . cv_scan_clamd('127.0.0.1', $dead, 'text') . ']';
$r = cv_scan_spamd('127.0.0.1', $dead, 'CHECK SPAMC/1.5', 2, 'Subject: x');
$CV_GLOBAL['spamd'] = (isset($r['error'], $r['elapsed']) && !isset($r['is_spam'])) ? 'error' : 'other';
try { cv_scan_vigilor('127.0.0.1', $dead); } catch (CvException $e) { $CV_GLOBAL['vigilor'] = $e->getMessage(); }
try { snf_scan_str(); } catch (CvException $e) { $CV_GLOBAL['snf'] = $e->getMessage(); }
$CV_GLOBAL['active'] = cv_snf_active() ? 'yes' : 'no';
$CV_GLOBAL['dkim'] = cv_check_dkim() ? 'true' : 'false';
$CV_GLOBAL['after'] = 'yes';
)");
  // An unreachable clamd yields an empty string, not an exception.
  EXPECT_EQ(G("clamd"), "[]");
  // spamd's failure comes as an array with error and elapsed but no is_spam.
  EXPECT_EQ(G("spamd"), "error");
  EXPECT_EQ(G("vigilor"), "Can't connect to Vigilor at 127.0.0.1:" + dead);
  // snf_scan_str is called with no arguments yet reports the stopped engine, not an argument
  // error, so that check comes first.
  EXPECT_EQ(G("snf"), "SNF engine is not started");
  EXPECT_EQ(G("active"), "no");
  EXPECT_EQ(G("dkim"), "true");  // no verification ran: nothing tells against the message
  EXPECT_EQ(G("after"), "yes");
}

// A folder and program the restricted account can reach.
class TProgram {
 public:
  // The temporary folder is opened to 0755 and the script is given a shebang and mode 0755, so
  // another account can reach the script and run it directly, with no shell.
  explicit TProgram(const std::string& body) {
    ::chmod(fDir.Path().c_str(), 0755);
    fPath = fDir / "prog.sh";
    WriteText(fPath, "#!/bin/sh\n" + body);
    ::chmod(fPath.c_str(), 0755);
  }
  const std::string& Path() const { return fPath; }

 private:
  TTempDir fDir;
  std::string fPath;
};

TEST_F(NativesTest, RunPassesArgumentsWithoutAShell) {
  // The script prints each argument in brackets, its uid and its sorted environment, writes "err"
  // to stderr, and exits with 3.
  const TProgram args(
      "for a in \"$@\"; do echo \"[$a]\"; done\necho uid=$(id -u)\nenv | sort\n"
      "echo err >&2\nexit 3\n");
  // The string argument is split into words, with double quotes grouping "c d". ';' and $(id)
  // reach the program literally because no shell runs. The time-out is 5.
  RunPhp("$r = cv_run('" + args.Path() + R"(', 'a;b $(id) "c d"', 5);
$CV_GLOBAL['text'] = $r['stdout']; $CV_GLOBAL['code'] = $r['exit_code'];
$r = cv_run(')" +
         args.Path() + R"(', ['x y', '"q"', 7]);
$CV_GLOBAL['array'] = $r['stdout'];
try { cv_run('/no/such/program'); } catch (CvException $e) { $CV_GLOBAL['missing'] = $e->getMessage(); }
try { cv_run('/etc/passwd'); } catch (CvException $e) { $CV_GLOBAL['not_exec'] = $e->getMessage(); }
)");
  const std::string text = G("text");
  EXPECT_TRUE(text.starts_with("[a;b]\n[$(id)]\n[c d]\n")) << text;
  // No "uid=0" line, so the program did not run as root.
  EXPECT_EQ(text.find("uid=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LANG="), std::string::npos);
  EXPECT_NE(text.find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos);
  // Nothing of the service's environment but those two (sh adds PWD and the like).
  EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
  // Text written to stderr shows up in 'stdout'.
  EXPECT_NE(text.find("err\n"), std::string::npos);
  EXPECT_EQ(Global("code").val_i, 3);
  EXPECT_TRUE(G("array").starts_with("[x y]\n[\"q\"]\n[7]\n")) << G("array");
  EXPECT_EQ(G("missing"), "Can't find executable '/no/such/program'");
  // A missing file and a non-executable one give the same message.
  EXPECT_EQ(G("not_exec"), "Can't find executable '/etc/passwd'");
}

TEST_F(NativesTest, ARunPastItsTimeOutDiesWithItsChildren) {
  // The script starts a background sleep, prints its pid, then execs sleep itself. The run's 1 s
  // limit passes while both still sleep.
  const TProgram slow("sleep 60 &\necho child=$!\nexec sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  RunPhp("$r = cv_run('" + slow.Path() + R"(', '', 1);
$CV_GLOBAL['error'] = $r['error'] ?? ''; $CV_GLOBAL['out'] = $r['stdout'];
)");
  EXPECT_EQ(G("error"), "The execution timed out");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The run ends well before either 60 s sleep would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
#endif
  const std::string out = G("out");
  ASSERT_TRUE(out.starts_with("child=")) << out;
  // substr(6) skips "child=" to leave the pid of the background sleep.
  const pid_t child = std::stoi(out.substr(6));
  // The background child must die too, not only the direct child. The check polls because the kill
  // may land after the script returns.
  EXPECT_TRUE(WaitUntil([&] { return !IsProcessAlive(child); }));
}

TEST_F(NativesTest, RunKeepsOneMebibyteOfOutput) {
  // The program writes 3,000,000 'x' bytes.
  const TProgram loud("head -c 3000000 /dev/zero | tr '\\0' x\n");
  RunPhp("$r = cv_run('" + loud.Path() + R"(');
$CV_GLOBAL['len'] = strlen($r['stdout']); $CV_GLOBAL['truncated'] = $r['truncated'];
$CV_GLOBAL['code'] = $r['exit_code'];
)");
  // Only 1024 * 1024 = 1,048,576 bytes are kept, and 'truncated' marks the cut.
  EXPECT_EQ(Global("len").val_i, 1024 * 1024);
  EXPECT_TRUE(Global("truncated").val_b);
  // Exit code 0 shows the program ran to its end instead of being stopped at the limit.
  EXPECT_EQ(Global("code").val_i, 0);
}

TEST_F(NativesTest, AScriptThatDiesHoldingTheLockReleasesIt) {
  RunPhp(R"(
cv_lock(); cv_lock(); cv_unlock();
$CV_GLOBAL['locked'] = 'yes';
cv_short_path(123, 456);
)");
  EXPECT_EQ(G("locked"), "yes");
  // Another thread gets it: the run gave back what it still held.
  bool got = false;
  std::thread other([&] {
    // Another thread gets the lock within 2 s only if the ended run released it; the thread leaves
    // it again so later tests are not blocked.
    got = ScriptLockTryEnterFor(2000);
    if (got) ScriptLockLeave();
  });
  other.join();
  EXPECT_TRUE(got);
  EXPECT_NE(PhpLog().find("!cv_lock was still held when the script ended"), std::string::npos);
  // An unlock with nothing held is logged and ignored, and the script goes on.
  RunPhp("cv_unlock(); $CV_GLOBAL['unlocked'] = 'survived';\n");
  EXPECT_EQ(G("unlocked"), "survived");
  EXPECT_NE(PhpLog().find("!cv_unlock without cv_lock, ignored"), std::string::npos);
}

TEST_F(NativesTest, ConfiguredListsAndFields) {
  RunPhp(R"(
$CV_GLOBAL['local'] = cv_local_ip('127.0.0.1') && !cv_local_ip('192.0.2.99');
$f = cv_parse_field('multipart/mixed; boundary="b 1"; charset=utf-8');
$CV_GLOBAL['field'] = $f['type'] . '|' . $f['params'][0]['name'] . '=' . $f['params'][0]['value']
    . '|' . $f['params'][1]['name'] . '=' . $f['params'][1]['value'];
)");
  EXPECT_TRUE(Global("local").val_b);
  // The quoted parameter value loses its quotes, and the parameters keep their order.
  EXPECT_EQ(G("field"), "multipart/mixed|boundary=b 1|charset=utf-8");
}

}  // namespace
