// Runs of the script host: an empty event script and a 50-line filter-like
// script (regular expressions and string functions over the session's
// variables), on one thread and on two, with the settings the build ships
// (OPcache on in release builds). Reports runs per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "service/engine/engine.h"
#include "service/msg/mime_part.h"
#include "service/msg/msg_stream.h"
#include "service/proxy/proxy.h"
#include "service/proxy/proxy_task.h"
#include "service/proxy/session.h"
#include "service/script/php_script_host.h"
#include "tests/engine/engine_fixture.h"

namespace {

// Reads the sender, helo, command, command_params, client_ip and recipient_count session
// variables, adds up a score, and writes the filter_* results back into the session. It sets
// filter_done last, and RunScript checks that value to tell a complete run from one that stopped
// early.
const char* const kFilter = R"(<?
$from = strtolower($CV_SESSION['sender']);
$helo = $CV_SESSION['helo'];
$score = 0;
if (preg_match('/^[a-z0-9._%+-]+@([a-z0-9-]+\.)+[a-z]{2,}$/', $from)) $score += 1;
if (preg_match('/(viagra|casino|lottery|winner)/i', $CV_SESSION['command'])) $score += 5;
if (substr_count($helo, '.') < 1) $score += 2;
if (strlen($helo) > 64) $score += 1;
$parts = explode('@', $from);
$domain = count($parts) == 2 ? $parts[1] : '';
$user = $parts[0];
if (in_array($domain, array('spam.example', 'junk.example', 'bulk.example'))) $score += 10;
if (preg_match('/\d{5,}/', $user)) $score += 1;
$words = preg_split('/[\s,;]+/', 'a list of words that a filter might check one by one');
foreach ($words as $w) {
  if (stripos($CV_SESSION['command'], $w) !== false) $score += 0;
}
$name = str_replace(array('<', '>'), '', $CV_SESSION['command_params']);
$name = trim($name);
if ($name !== '' && strpos($name, '@') === false) $score += 1;
$ip = $CV_SESSION['client_ip'] ?? '';
$octets = explode('.', $ip);
if (count($octets) == 4 && $octets[0] == '10') $score -= 1;
$rcpt = $CV_SESSION['recipient_count'];
if ($rcpt > 50) $score += 3;
$tag = sprintf('%s-%d', substr(md5($from), 0, 8), $score);
if ($score >= 5) {
  $CV_STATS['SPAM'] = true;
  $CV_SESSION['msg_action'] = 'quarantine';
}
if ($score >= 10) {
  $CV_SESSION['reply'] = '550 5.7.1 Rejected by filter';
}
$CV_SESSION['filter_score'] = $score;
$CV_SESSION['filter_tag'] = $tag;
$CV_SESSION['filter_domain'] = $domain;
$CV_SESSION['filter_user'] = ucfirst($user);
$checks = 0;
for ($i = 0; $i < 5; $i++) {
  $checks += strlen(str_pad((string)$i, 3, '0', STR_PAD_LEFT));
}
$CV_SESSION['filter_checks'] = $checks;
$CV_SESSION['filter_time'] = date('Y-m-d', 0);
$CV_SESSION['filter_upper'] = strtoupper($helo);
$CV_SESSION['filter_hash'] = crc32($tag);
$CV_SESSION['filter_json'] = count(array_filter($words, fn($w) => strlen($w) > 3));
$CV_SESSION['filter_done'] = true;
)";

// Reads the message through its objects, as content filters do.
const char* const kMessageScript = R"(<?
$subject = $CV_MSG->header->get_field_value('Subject');
$text = $CV_MSG->plain_text();
$CV_SESSION['msg_read'] = strlen($subject) + strlen($text);
)";

// Builds aLines lines of 76 base64-alphabet characters, each ending in CRLF, so every line is 78
// bytes and 500 lines come to 39,000 bytes.
std::string Base64Lines(size_t aLines) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // The seed is fixed, so every run produces the same text and message sizes stay comparable
  // between runs.
  uint32_t state = 1;
  for (size_t line = 0; line < aLines; ++line) {
    for (int i = 0; i < 76; ++i) {
      // Each step of this linear congruential sequence picks one character with bits 16 to 21,
      // masked by 63 into the 64-entry alphabet.
      state = state * 1103515245u + 12345u;
      text.push_back(kAlphabet[(state >> 16) & 63]);
    }
    text.append("\r\n");
  }
  return text;
}

// About 50 KB: a quoted-printable text part, an HTML part and a base64
// attachment, as the message model's benchmark uses.
std::string Message50KB() {
  // The outer multipart/mixed part nests a multipart/alternative part. The boundary names here
  // must match the "--=_alt--" and "--=_outer--" closing lines appended below, or the parts will
  // not close.
  std::string text =
      "From: \"Sender\" <a@example.org>\r\nTo: <b@example.net>\r\n"
      "Subject: =?UTF-8?Q?Quarterly_report?=\r\nMessage-ID: <1234@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_outer\"\r\n\r\n"
      "--=_outer\r\nContent-Type: multipart/alternative; boundary=\"=_alt\"\r\n\r\n"
      "--=_alt\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  for (int i = 0; i < 60; ++i)
    text += "Line of the plain text part, with a few words in it =C3=A9.\r\n";
  text += "--=_alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
  for (int i = 0; i < 60; ++i) text += "<p>Line of the HTML part, with a few words in it.</p>\r\n";
  text +=
      "--=_alt--\r\n\r\n--=_outer\r\n"
      "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  // At 39,000 bytes, the attachment makes up most of the roughly 50 KB message.
  text += Base64Lines(500);
  text += "--=_outer--\r\n";
  return text;
}

// One engine with the PHP host, and one session per benchmark thread.
struct TWorld {
  // Writes every script and config file before constructing the engine, so LoadCfgs and Setup run
  // against a complete home directory. The install member is declared first, so it already exists
  // when this body runs.
  TWorld() {
    WriteText(install.home + "data/empty.php", "<?\n");
    WriteText(install.home + "data/filter.php", kFilter);
    WriteText(install.home + "data/message.php", kMessageScript);
    // The library's five first filters, active, rendered into on_command.php.
    std::filesystem::copy(std::string(CORVANE_BUILD_BIN_DIR) + "/api", install.bin + "api",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    std::string filters = "<filters>";
    // Each entry embeds the closing quote and the fid attribute. For example, the first entry
    // yields <filter cid="lists" fid="trusted_networks" active="1" .../>.
    for (const char* entry :
         {"lists\" fid=\"trusted_networks", "smtp\" fid=\"early_talker", "smtp\" fid=\"countries",
          "security\" fid=\"openrelay", "security\" fid=\"max_rcpt"}) {
      filters += std::string("<filter cid=\"") + entry +
                 "\" active=\"1\" sndr=\"all\" rcpt=\"all\" listeners=\"all\"/>";
    }
    WriteText(install.home + "data/filters.xml", filters + "</filters>");
    WriteText(install.home + "rebuild.txt", "");
    engine = std::make_unique<TCVEngine>(install.Location());
    engine->LoadCfgs();
    engine->Setup();
    // The host may be null. RunScript and BM_MessageObjectsAgainstEmpty check for that and skip
    // with an error instead of dereferencing it.
    host = StartScriptEngine(*engine);
    pool = std::make_unique<TQueuePool>();
    proxy = std::make_unique<TProxy>(*engine->Config, *pool, install.home + "logs/");
  }
  TInstallation install;
  std::unique_ptr<TCVEngine> engine;
  std::shared_ptr<TPhpScriptHost> host;
  std::unique_ptr<TQueuePool> pool;
  std::unique_ptr<TProxy> proxy;
};

// The function-local static is built once, on first use, and all benchmarks and their threads
// share it.
TWorld& World() {
  static TWorld world;
  return world;
}

void RunScript(benchmark::State& state, const char* file) {
  TWorld& world = World();
  // This mutex is shared by every thread and every benchmark that calls RunScript. It serialises
  // building and tearing down tasks and sessions, while the timed loop runs without it.
  static std::mutex lock;
  std::unique_ptr<TProxyTask> task;
  std::unique_ptr<TSession> session;
  {
    std::lock_guard<std::mutex> guard(lock);
    task = std::make_unique<TProxyTask>(*world.proxy, pugi::xml_node());
    session = std::make_unique<TSession>(*task);
    // on_command.php gets an RCPT TO command so that the rendered library filters run. The other
    // scripts get MAIL FROM, and its user part "someone12345" holds five digits, which the filter
    // script's \d{5,} test counts.
    session->SetCommand(std::string(file) == "on_command.php"
                            ? "RCPT TO:<rcpt@example.org>"
                            : "MAIL FROM:<someone12345@example.org>");
    session->Helo = "client.example.org";
    session->Sender = TEmailAddr("someone12345@example.org");
    session->ClientIP = "10.1.2.3";
  }
  const std::string path = world.install.home + "data/" + file;
  if (!world.host) {
    state.SkipWithError("the script engine did not start");
    return;
  }
  for (auto _ : state) world.host->RunScript(path, *session, false);
  // Each iteration is one script run, so items per second equals runs per second.
  state.SetItemsProcessed(state.iterations());
  // Checked after the loop, because the session keeps the variables of the last run.
  if (std::string(file) == "filter.php" && !session->Vars.GetBool("filter_done")) {
    state.SkipWithError("the filter script did not run to its end");
  }
  // Tears down the session before the task it was built from, under the same lock as creation.
  std::lock_guard<std::mutex> guard(lock);
  session.reset();
  ++ActiveSessions;  // the task gives back a session it never took
  task.reset();
}

// The baseline cost of entering the script host with nothing to run.
void BM_RunEmptyScript(benchmark::State& state) {
  RunScript(state, "empty.php");
}
void BM_RunFilterScript(benchmark::State& state) {
  RunScript(state, "filter.php");
}

// The on_command script the five first library filters render to (all five
// run for RCPT TO), with the library's include.
void BM_RunLibraryFilters(benchmark::State& state) {
  RunScript(state, "on_command.php");
}

// The empty script and the message script in turns on one session, with
// both rates and their ratio as counters.
void BM_MessageObjectsAgainstEmpty(benchmark::State& state) {
  TWorld& world = World();
  if (!world.host) {
    state.SkipWithError("the script engine did not start");
    return;
  }
  TProxyTask task(*world.proxy, pugi::xml_node());
  auto session = std::make_unique<TSession>(task);
  // The message must be attached before the scripts run, because the message script reads it
  // through $CV_MSG.
  session->Msg = std::make_unique<TMsg>();
  {
    // The braces end the stream's life after Finish and before any script reads the message.
    TMsgStream stream(*session->Msg);
    stream.Write(Message50KB());
    stream.Finish();
  }
  const std::string empty = world.install.home + "data/empty.php";
  const std::string message = world.install.home + "data/message.php";
  using TClock = std::chrono::steady_clock;
  TClock::duration emptyTime{}, messageTime{};
  // Timing both scripts in the same iteration makes their rates share the same machine conditions.
  for (auto _ : state) {
    const auto start = TClock::now();
    world.host->RunScript(empty, *session, false);
    const auto middle = TClock::now();
    world.host->RunScript(message, *session, false);
    emptyTime += middle - start;
    messageTime += TClock::now() - middle;
  }
  // The plain part alone has 60 lines of about 60 characters, so a complete read puts the subject
  // plus text length well above 1000.
  if (session->Vars.GetInt("msg_read") < 1000) {
    state.SkipWithError("the message script did not read the message");
  }
  const double runs = static_cast<double>(state.iterations());
  // Rates are runs divided by accumulated seconds. For example, 20,000 empty runs per second and
  // 5,000 message runs per second give a ratio of 0.25.
  const double emptyRate = runs / std::chrono::duration<double>(emptyTime).count();
  const double messageRate = runs / std::chrono::duration<double>(messageTime).count();
  state.counters["empty_per_s"] = emptyRate;
  state.counters["message_per_s"] = messageRate;
  state.counters["ratio"] = messageRate / emptyRate;
  session.reset();
  ++ActiveSessions;  // the task gives back a session it never took
}

// Wall-clock time is used, and the Threads(1)->Threads(2) chains below register each benchmark
// twice.
BENCHMARK(BM_MessageObjectsAgainstEmpty)->UseRealTime();
BENCHMARK(BM_RunEmptyScript)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_RunLibraryFilters)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_RunFilterScript)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
