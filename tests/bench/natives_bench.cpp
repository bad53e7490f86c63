// The scripts' cheap natives against their PHP-only equivalents, in one
// script run on a gateway with its own database: cv_can_apply (three
// recipients, marker files on disk), cv_local_addr, cv_known_tld and
// cv_email_in_list (warm cache) 10,000 times each, next to file_exists on the
// marker paths and in_array on the TLD list. Then cv_dns_query and
// cv_spf_check against a server that never answers, timed against their
// time-outs. Prints microseconds per call and the ratios.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/unique_fd.h"
#include "service/engine/engine.h"
#include "service/proxy/proxy.h"
#include "service/proxy/proxy_task.h"
#include "service/proxy/session.h"
#include "service/script/script_host.h"
#include "service/storage/list_store.h"
#include "tests/engine/engine_fixture.h"
#include "tests/storage/pg_cluster.h"

namespace fs = std::filesystem;

namespace {

const char* const kScript = R"(<?php
$n = 10000;
$acc = CV_DATA_PATH . 'accounts/';
$paths = [];
foreach (['me@bench.test', 'a@bench.test', 'b@bench.test', 'c@other.test'] as $addr) {
  [$user, $domain] = explode('@', $addr);
  foreach (['sndr', 'rcpt'] as $dir) {
    $paths[] = $acc . 'smtp_dnsbl.' . $dir;
    $paths[] = $acc . $domain . '/smtp_dnsbl.' . $dir;
    $paths[] = $acc . $domain . '/' . $user . '/smtp_dnsbl.' . $dir;
  }
}
$tlds = file(CV_DATA_PATH . 'tlds.txt', FILE_IGNORE_NEW_LINES);
$time = function (callable $f) use ($n) {
  $t = hrtime(true);
  for ($i = 0; $i < $n; $i++) $f($i);
  return (hrtime(true) - $t) / $n / 1000.0;
};
$r = [];
$r['cv_can_apply'] = $time(function ($i) { cv_can_apply('bench', 'smtp', 'dnsbl'); });
$r['php_file_exists_markers'] = $time(function ($i) use ($paths) {
  foreach ($paths as $p) { file_exists($p); }
});
$r['cv_local_addr'] = $time(function ($i) { cv_local_addr('someone@bench.test'); });
$r['cv_known_tld'] = $time(function ($i) { cv_known_tld('zw'); });
$r['php_in_array_tld'] = $time(function ($i) use ($tlds) { in_array('zw', $tlds, true); });
$r['cv_email_in_list'] = $time(function ($i) { cv_email_in_list('friend' . ($i % 100) . '@bench.test'); });
$r['empty_closure'] = $time(function ($i) { });
$t = hrtime(true);
cv_dns_query('x.dead.test', CV_DNS_TXT, 500);
$r['cv_dns_query_dead_500ms_ms'] = (hrtime(true) - $t) / 1e6;
$t = hrtime(true);
cv_spf_check('192.0.2.1', 'a@dead.test', 'mx.dead.test', 700);
$r['cv_spf_check_dead_700ms_ms'] = (hrtime(true) - $t) / 1e6;
$out = '';
foreach ($r as $k => $v) { $out .= sprintf("%-30s %10.3f\n", $k, $v); }
$out .= sprintf("%-30s %10.2f\n", 'ratio can_apply/file_exists', $r['cv_can_apply'] / $r['php_file_exists_markers']);
$out .= sprintf("%-30s %10.2f\n", 'ratio known_tld/in_array', $r['cv_known_tld'] / $r['php_in_array_tld']);
file_put_contents(CV_DATA_PATH . 'bench.txt', $out);
)";

}  // namespace

int main() {
  TInstallation install;
  install.UseManagedDatabase();
  TProcessInfo copy;
  // cp -a copies the test cluster's template into the home's pgsql directory, so the managed
  // database starts from that copy. A spawn failure or a non-zero exit within 60000 ms ends the
  // run with exit code 1.
  if (!SpawnProcess({"/bin/cp", "-a", TTestCluster::Template(), install.home + "pgsql"}, {},
                    copy) ||
      WaitChild(copy.pid, 60000) != 0) {
    std::fprintf(stderr, "no database template\n");
    return 1;
  }
  // A UDP socket that never answers stands in for the DNS server.
  TUniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. Nothing
  // ever reads from this socket, so DNS queries sent to it get no answer and the natives wait out
  // their time-outs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(silent.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::string config = ReadText(install.home + "cv_config.xml");
  // The port is spliced into the first dns element that starts with exactly this text. If the
  // configuration lacks that prefix, the resolver keeps its usual address.
  ReplaceFirst(config, "<dns host=\"127.0.0.1\"",
               "<dns host=\"127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "\"");
  WriteText(install.home + "cv_config.xml", config);

  const std::string data = install.home + "data/";
  // Of the 24 marker paths the script builds, only two exist: the rcpt marker of user a under
  // bench.test and the rcpt marker of the domain other.test. file_exists therefore meets both hits
  // and misses.
  fs::create_directories(data + "accounts/bench.test/a");
  fs::create_directories(data + "accounts/other.test");
  WriteText(data + "accounts/bench.test/a/smtp_dnsbl.rcpt", "");
  WriteText(data + "accounts/other.test/smtp_dnsbl.rcpt", "");
  // Declares the smtp/dnsbl filter that the script's cv_can_apply('bench', 'smtp', 'dnsbl') call
  // names.
  WriteText(data + "filters.xml",
            "<filters><filter cid=\"smtp\" fid=\"dnsbl\" name=\"\" active=\"0\" sndr=\"none\" "
            "rcpt=\"none\" listeners=\"all\"/></filters>");
  WriteText(data + "bench.php", kScript);

  TCVEngine engine(install.Location());
  engine.LoadCfgs();
  engine.Setup();
  engine.Start();
  // Polls every 50 ms for up to 60 s until the list store exists and its cache reports loaded. The
  // loop itself never fails; the check below decides.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(engine.ListStore && engine.ListStore->Cache()->Loaded()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!engine.Scripts || !engine.ListStore || !engine.ListStore->Cache()->Loaded()) {
    std::fprintf(stderr, "the gateway did not start with scripts and lists\n");
    return 1;
  }
  // These are friend0 to friend99 at bench.test, the same addresses the script asks for with
  // 'friend' . ($i % 100). Every cv_email_in_list call therefore looks up an address that is in
  // the list.
  for (int i = 0; i < 100; ++i) {
    engine.ListStore->AddEmailToList("friend" + std::to_string(i) + "@bench.test", "bench", "",
                                     false, true);
  }
  // The PHP side reads tlds.txt from the data path, so the list from the configuration directory
  // is copied there before the script runs.
  WriteText(data + "tlds.txt", ReadText(engine.Config->CfgPath + "tlds.txt"));

  TQueuePool pool;
  TProxy proxy(*engine.Config, pool, install.home + "logs/");
  // The task gets an empty XML node. The session is built on the task and holds the sender, the
  // three recipients and the client IP that the script's natives work on.
  auto task = std::make_unique<TProxyTask>(proxy, pugi::xml_node());
  auto session = std::make_unique<TSession>(*task);
  session->Sender = TEmailAddr("me@bench.test");
  session->Recipients.AddEmail("a@bench.test");
  session->Recipients.AddEmail("b@bench.test");
  session->Recipients.AddEmail("c@other.test");
  session->ClientIP = "192.0.2.1";
  // The script writes its table to bench.txt, which is printed right after this call.
  engine.Scripts->RunScript(data + "bench.php", *session, false);
  std::printf("natives against PHP (microseconds per call; time-outs in ms):\n%s",
              ReadText(data + "bench.txt").c_str());
  // The session is built on the task, so it is destroyed first.
  session.reset();
  ++ActiveSessions;  // the task gives back a session it never took
  task.reset();
  engine.Stop();
  return 0;
}
