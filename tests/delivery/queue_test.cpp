// The outbound queue against real SMTP peers on loopback: the proxy tests'
// scripted upstream (answers chosen per line), dnsmasq for the mail
// exchangers, and a tmpfs for a full queue file system. The queue runs with
// a clock the tests move forward, so retry pauses of minutes take no time.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "service/delivery/mta_thread.h"
#include "service/delivery/queue_files.h"
#include "service/delivery/routing.h"
#include "service/logs/file_log.h"
#include "service/msg/mime_part.h"
#include "service/threads/queue_pool.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/dnsmasq.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Test message whose last body line begins with a dot, so the transfer must double that dot.
const std::string kText =
    "From: Sender <s@sender.test>\r\nTo: r@example.org\r\nSubject: queued\r\n"
    "Message-ID: <q1@sender.test>\r\n\r\nbody line\r\n.a line that begins with a dot\r\n";

class TQueueFixture : public ::testing::Test {
 protected:
  void TearDown() override { StopQueue(); }

  // Loads the configuration after `edit` and starts the queue on it.
  void StartQueue(const std::function<void(pugi::xml_node mta)>& edit = {},
                  const std::string& routes = "") {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((install.home + "cv_config.xml").c_str()));
    pugi::xml_node mta = doc.child("config").child("mta");
    // Five seconds bounds each delivery, so tests with dead peers finish quickly.
    mta.attribute("timeout_sec").set_value("5");
    doc.child("config").child("log").attribute("level").set_value("0");
    if (edit) edit(mta);
    ASSERT_TRUE(doc.save_file((install.home + "cv_config.xml").c_str()));
    WriteText(install.home + "routing.xml", "<routing scheme=\"1\">" + routes + "</routing>");
    config = std::make_unique<TCVConfig>(install.Location());
    ASSERT_TRUE(config->Load());
    routing = std::make_unique<TRouting>(config->CfgPath);
    ASSERT_TRUE(routing->Load());
    pool = std::make_unique<TQueuePool>();
    log = std::make_unique<TFileLog>("", config->LogsPath, "MTA");
    TMtaEnv env{config.get(), routing.get(), pool.get(), log.get(), [this] {
                  return std::chrono::system_clock::now() + std::chrono::minutes(offset.load());
                }};
    queue = std::make_shared<TStartedThr<TMtaThr>>(env);
  }
  // The pool is shut down before the queue is released.
  void StopQueue() {
    if (pool) pool->Shutdown();
    queue.reset();
    pool.reset();
  }

  // Queues one message with a single recipient group, using the given comma-separated recipients
  // and target, and returns the queue's verdict.
  TQueueResult Queue(const std::string& sender, const std::string& recipients,
                     const std::string& target, const std::string& text = kText) {
    TMsg msg;
    msg.SetAsText(text);
    TQueueSubmission submission;
    submission.sender = sender;
    submission.groups = {{recipients, target, {}}};
    submission.msg = &msg;
    submission.canNotify = true;
    // The text is given as a plain message, not in transfer form with doubled dots.
    submission.stuffed = false;
    return queue->Send(submission);
  }

  // Files of the queue folder (the failed folder not counted).
  std::vector<std::string> QueueFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config->QueuePath)) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Counts files with extension `ext` anywhere under the failed folder, or 0 when that folder does
  // not exist yet.
  size_t FailedFiles(const std::string& ext) const {
    size_t count = 0;
    if (!fs::exists(config->FailedPath)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(config->FailedPath)) {
      count += entry.path().extension() == ext;
    }
    return count;
  }
  std::vector<TQueueSnapshotRec> Snapshot() const { return queue->GetQueueSnapshot(); }
  // Moves the queue's clock on and lets it look at once.
  void Advance(int minutes) {
    offset += minutes;
    queue->Wakeup();
  }
  std::string Log() const { return ReadText(install.LogFile("MTA")); }

  TInstallation install;
  std::unique_ptr<TCVConfig> config;
  std::unique_ptr<TRouting> routing;
  std::unique_ptr<TQueuePool> pool;
  std::unique_ptr<TFileLog> log;
  std::atomic<int> offset{0};
  std::shared_ptr<TMtaThr> queue;
};

std::string Route(const std::string& domain, uint16_t port) {
  return "<path domain=\"" + domain + "\" host=\"127.0.0.1\" port=\"" + std::to_string(port) +
         "\"/>";
}

// Turns on sender notices and points the failure server at `port`, reusing an existing
// failure_server element when there is one.
void NotifyThrough(pugi::xml_node mta, uint16_t port) {
  mta.attribute("notify_sender").set_value("1");
  pugi::xml_node failure = mta.child("failure_server") ? mta.child("failure_server")
                                                       : mta.append_child("failure_server");
  failure.append_attribute("host").set_value("127.0.0.1");
  failure.append_attribute("port").set_value(std::to_string(port).c_str());
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using DeliveryTest = TQueueFixture;

// The upstream refuses only bad@ and the notice server refuses only s2@. One message with a good
// and a bad recipient is delivered once to the good one. Its sender then gets a single report,
// naming only the bad recipient.
TEST_F(DeliveryTest, ARefusedRecipientFailsAloneAndItsSenderGetsOneReport) {
  TScriptedUpstream upstream("220 upstream", [](const std::string& line) -> std::string {
    return line.find("bad@") != std::string::npos ? "550 5.1.1 <bad@example.org>: no such user\r\n"
                                                  : "";
  });
  // The failure server refuses the second sender, so its notice fails.
  TScriptedUpstream notices("220 notices", [](const std::string& line) -> std::string {
    return line.find("s2@") != std::string::npos ? "550 5.1.1 gone\r\n" : "";
  });
  ASSERT_NO_FATAL_FAILURE(StartQueue([&](pugi::xml_node mta) { NotifyThrough(mta, notices.port); },
                                     Route("example.org", upstream.port)));
  // "undefined" asks the routing table before the mail exchangers.
  ASSERT_EQ(Queue("s@sender.test", "good@example.org,bad@example.org", "undefined"),
            TQueueResult::Queued)
      << Log();
  ASSERT_TRUE(WaitUntil([&] { return notices.Bodies().size() == 1; }));
  const std::vector<std::string> lines = upstream.Lines();
  EXPECT_TRUE(Has(lines, "RCPT TO:<good@example.org>"));
  EXPECT_TRUE(Has(lines, "RCPT TO:<bad@example.org>"));
  ASSERT_EQ(upstream.Bodies().size(), 1u);
  // The scripted server records the body as transferred, so the dot line arrives with its dot
  // doubled.
  EXPECT_NE(upstream.Bodies()[0].find("\r\n..a line that begins with a dot\r\n"), std::string::npos)
      << "the scripted server keeps the transfer form";
  // rfind at position 0 tests that the delivered body starts with the X-CV-Sign header.
  EXPECT_EQ(upstream.Bodies()[0].rfind("X-CV-Sign: ", 0), 0u);

  // The report goes out with a null sender, addressed to the original sender.
  EXPECT_TRUE(Has(notices.Lines(), "MAIL FROM:<>"));
  EXPECT_TRUE(Has(notices.Lines(), "RCPT TO:<s@sender.test>"));
  const std::string notice = notices.Bodies()[0];
  for (const char* part :
       {"Content-Type: multipart/report; report-type=delivery-status;",
        "Auto-Submitted: auto-replied", "MIME-Version: 1.0",
        "X-Failed-Recipients: bad@example.org\r\n", "Content-Type: message/delivery-status",
        "Final-Recipient: rfc822; bad@example.org\r\n", "Action: failed\r\nStatus: 5.1.1\r\n",
        "Diagnostic-Code: smtp; 550 5.1.1 <bad@example.org>: no such user\r\n",
        "Content-Type: message/rfc822", "Subject: queued"}) {
    EXPECT_NE(notice.find(part), std::string::npos) << part << "\n" << notice;
  }
  EXPECT_EQ(notice.find("Final-Recipient: rfc822; good@"), std::string::npos);
  // After the report, the message leaves the queue folder and one .eml is left in the failed
  // folder.
  ASSERT_TRUE(WaitUntil([&] { return QueueFiles().empty() && FailedFiles(".eml") == 1; }));

  // A null sender and a failing notice make no notice.
  ASSERT_EQ(Queue("", "bad@example.org", "undefined"), TQueueResult::Queued);
  ASSERT_EQ(Queue("s2@sender.test", "bad@example.org", "undefined"), TQueueResult::Queued);
  ASSERT_TRUE(WaitUntil([&] { return FailedFiles(".eml") == 3 && QueueFiles().empty(); }));
  ASSERT_TRUE(WaitUntil([&] {
    return Log().find("!Failed to send notification at s2@sender.test") != std::string::npos;
  }));
  // Time enough for a stray second notice to show up before the counts are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(notices.Bodies().size(), 1u);
  // The refused report is tried once, not retried.
  EXPECT_EQ(notices.LinesStarting("RCPT TO:<s2@").size(), 1u);
  EXPECT_TRUE(QueueFiles().empty());
}

// Every RCPT gets 451. With try_min 10 and interval_min 1 the pause doubles after each attempt: 0,
// then 1 (+1), 3 (+2) and 7 (+4). The next would be at 15, but the ten-minute window ends at 10,
// so the fifth and last attempt comes at 10. After it the sender gets a 4.4.7 report.
TEST_F(DeliveryTest, TemporaryFailuresBackOffUntilTheWindowEnds) {
  TScriptedUpstream upstream("220 upstream", [](const std::string& line) -> std::string {
    return StartsText(line, "RCPT") ? "451 4.3.0 try again later\r\n" : "";
  });
  TScriptedUpstream notices;
  ASSERT_NO_FATAL_FAILURE(StartQueue(
      [&](pugi::xml_node mta) {
        mta.attribute("try_min").set_value("10");
        mta.attribute("interval_min").set_value("1");
        NotifyThrough(mta, notices.port);
      },
      Route("example.org", upstream.port)));
  ASSERT_EQ(Queue("s@sender.test", "r@example.org", "undefined"), TQueueResult::Queued);
  // Attempts at 0, 1, 3 and 7 minutes (the pause doubles), the last one at
  // the window's end (10), not at 15.
  const auto attempts = [&] { return upstream.LinesStarting("RCPT").size(); };
  ASSERT_TRUE(WaitUntil(
      [&] { return attempts() == 1 && !Snapshot().empty() && Snapshot()[0].status == "Error"; }));
  EXPECT_EQ(Snapshot()[0].at, "< 1m");
  EXPECT_EQ(Snapshot()[0].error, "451 4.3.0 try again later");
  // Minutes 2, 6 and 9 fall between attempts, so the count must not change there.
  for (const auto& [minute, expected] :
       std::vector<std::pair<int, size_t>>{{1, 2}, {2, 2}, {3, 3}, {6, 3}, {7, 4}, {9, 4}}) {
    // Moves the clock to an absolute minute, so the offsets are differences: minute 3 after minute
    // 2 advances by 1.
    Advance(minute - offset.load());
    // When no attempt is due, this pause gives a wrong extra attempt time to happen. The count
    // would then exceed `expected`, and the wait below would time out.
    if (expected == attempts()) {
      std::this_thread::sleep_for(300ms);  // nothing is due: nothing happens
    }
    ASSERT_TRUE(WaitUntil([&] { return attempts() == expected; })) << "minute " << minute;
    ASSERT_TRUE(
        WaitUntil([&] { return Snapshot().size() == 1 && Snapshot()[0].status == "Error"; }));
  }
  EXPECT_EQ(notices.Bodies().size(), 0u);
  Advance(10 - offset.load());
  ASSERT_TRUE(WaitUntil([&] { return notices.Bodies().size() == 1; }));
  EXPECT_EQ(attempts(), 5u);
  EXPECT_NE(notices.Bodies()[0].find("Status: 4.4.7\r\n"), std::string::npos);
  // The expired message ends with one .xml in the failed folder and none in the queue.
  ASSERT_TRUE(WaitUntil([&] { return QueueFiles().empty() && FailedFiles(".xml") == 1; }));
}

// A server that never greets holds each attempt for the two-second time-out. With two threads, ten
// messages leave four in the list, two of them under delivery. Deleting and sending now are only
// honoured where the entry's state allows.
TEST_F(DeliveryTest, TheListIsBoundedAndTheAdministratorsRequestsAreHeard) {
  // A server that never greets holds each delivery until the time-out.
  TScriptedUpstream silent("");
  ASSERT_NO_FATAL_FAILURE(StartQueue([](pugi::xml_node mta) {
    mta.attribute("threads").set_value("2");
    mta.attribute("timeout_sec").set_value("2");
  }));
  const std::string target = "127.0.0.1:" + std::to_string(silent.port);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(Queue("s@sender.test", "r@example.org", target), TQueueResult::Queued);
  ASSERT_TRUE(WaitUntil([&] { return queue->ListSize() == 4 && RunningMtaTasks.load() == 2; }));
  std::vector<TQueueSnapshotRec> snapshot = Snapshot();
  ASSERT_EQ(snapshot.size(), 4u);
  EXPECT_EQ(snapshot[0].status, "Delivery");
  EXPECT_EQ(snapshot[2].status, "Pending");
  // Each listed message keeps two files in the queue folder: 10 messages give 20.
  EXPECT_EQ(QueueFiles().size(), 20u) << "listed files are hidden, not gone";
  // Deleting an entry under delivery is ignored; a pending one goes.
  queue->RequestDelete({snapshot[0].id, snapshot[3].id});
  queue->Wakeup();
  // Only the pending entry at snapshot[3] is deleted. Its two files go (20 - 2 = 18), while the
  // entry under delivery keeps its files.
  ASSERT_TRUE(WaitUntil([&] { return QueueFiles().size() == 18u; }));
  snapshot = Snapshot();
  // The entry under delivery is still listed first with id 0.
  EXPECT_EQ(snapshot[0].id, 0);
  // Once the first two wait for their retry, the next ones enter the list
  // (waiting entries do not count against its bound).
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto s = Snapshot();
        return s.size() >= 2 && s[0].status == "Error" && s[1].status == "Error";
      },
      15s));
  // A waiting entry shows when its retry is due.
  EXPECT_NE(Snapshot()[0].at, "");
  // Send now: the waiting entry starts although its time lies ahead.
  queue->RequestSendNow({0});
  ASSERT_TRUE(WaitUntil([&] {
    const auto s = Snapshot();
    // att == 2 shows that send-now started a second attempt before the retry time.
    return !s.empty() && s[0].id == 0 && s[0].status == "Delivery" && s[0].att == 2;
  }));
}

TEST_F(DeliveryTest, ExchangersAreTriedInPreferenceOrderWithEveryAddress) {
  ASSERT_TRUE(fs::exists(dnstest::kDnsmasq)) << "dnsmasq-base is not installed";
  TScriptedUpstream upstream;
  // The preferred exchanger answers nowhere; the second has two addresses,
  // the first of them dead. A null MX and an unknown domain fail at once.
  dnstest::TDnsmasq dns(
      "local=/mx.test/\nlocal=/nomail.test/\nlocal=/gone.test/\n"
      "address=/mail.example.test/127.0.0.1\n"
      "mx-host=mx.test,mx1.mx.test,10\nmx-host=mx.test,mx2.mx.test,20\n"
      "address=/mx1.mx.test/127.0.0.3\n"
      "host-record=mx2.mx.test,127.0.0.4\nhost-record=mx2.mx.test,127.0.0.1\n"
      "mx-host=nomail.test,.,0\n");
  // Port 0 means dnsmasq did not start, and its log is printed.
  ASSERT_NE(dns.Port(), 0) << dns.Log();
  TScriptedUpstream notices;
  ASSERT_NO_FATAL_FAILURE(StartQueue([&](pugi::xml_node mta) {
    mta.append_attribute("mx_port").set_value(std::to_string(upstream.port).c_str());
    mta.attribute("mx_port").set_value(std::to_string(upstream.port).c_str());
    NotifyThrough(mta, notices.port);
  }));
  { TWriteGuard guard(config->Lock()); }
  // The queue's DNS settings are changed on the loaded object after it started, pointing lookups
  // at the test server with a two-second time-out.
  config->DNSHost = dnstest::DnsServer(dns.Port());
  config->DNSTimeout = 2000;
  ASSERT_EQ(Queue("s@sender.test", "r@mx.test", "undefined"), TQueueResult::Queued);
  ASSERT_TRUE(WaitUntil([&] { return upstream.Bodies().size() == 1; }));
  EXPECT_TRUE(Has(upstream.Lines(), "RCPT TO:<r@mx.test>"));
  ASSERT_EQ(Queue("s@sender.test", "a@nomail.test", "undefined"), TQueueResult::Queued);
  ASSERT_EQ(Queue("s@sender.test", "b@gone.test", "undefined"), TQueueResult::Queued);
  // The null-MX domain and the unknown domain each fail at once and produce one report apiece.
  ASSERT_TRUE(WaitUntil([&] { return notices.Bodies().size() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return QueueFiles().empty(); }));
  // Neither failed domain reached the upstream; it received only the mx.test message.
  EXPECT_EQ(upstream.Bodies().size(), 1u);
}

// Each address carries CR LF, a stray '>', a leading '<' or an embedded NUL. Each is refused both
// as recipient and as sender, and nothing is written to the queue.
TEST_F(DeliveryTest, AddressesThatCouldInjectCommandsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartQueue());
  for (const std::string& rcpt :
       {std::string("a@example.org\r\nDATA"), std::string("a@example.org>"), std::string("<a@x"),
        std::string("a@ex\0ample.org", 14)}) {
    EXPECT_EQ(Queue("s@sender.test", rcpt, "127.0.0.1:25"), TQueueResult::Failed);
    EXPECT_EQ(Queue(rcpt, "a@example.org", "127.0.0.1:25"), TQueueResult::Failed);
  }
  EXPECT_TRUE(QueueFiles().empty());
}

TEST_F(DeliveryTest, AFullQueueFileSystemQueuesNothingAndLosesNothing) {
  fs::create_directories(install.home + "queue");
  const std::string folder = install.home + "queue";
  // Mounting needs privileges a test run may lack, so the test is skipped rather than failed.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
  }
  // Detaches the mount when the test leaves scope, including after a failed assertion.
  struct TUnmount {
    std::string path;
    ~TUnmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder};
  std::atomic<bool> accept{false};
  TScriptedUpstream upstream("220 upstream", [&](const std::string& line) -> std::string {
    return StartsText(line, "RCPT") && !accept ? "451 4.3.0 later\r\n" : "";
  });
  ASSERT_NO_FATAL_FAILURE(StartQueue({}, Route("example.org", upstream.port)));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Queue("s@sender.test", "r@example.org", "undefined"), TQueueResult::Queued);
  // All three messages wait for a retry, so their files stay in the 256 KiB tmpfs.
  ASSERT_TRUE(WaitUntil([&] {
    const auto s = Snapshot();
    return s.size() == 3 &&
           std::all_of(s.begin(), s.end(), [](const auto& r) { return r.status == "Error"; });
  }));
  const std::vector<std::string> before = QueueFiles();
  // Fill the file system to the last block.
  {
    std::ofstream filler(folder + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes 4096-byte blocks until the stream fails because the file system is full.
    while (filler.write(block.data(), block.size())) {
    }
  }
  fs::remove(folder + "/filler.part");
  const std::string big = kText + std::string(8192, 'y') + "\r\n";
  // The 8192 extra bytes cannot fit, so the queue answers NoSpace.
  EXPECT_EQ(Queue("s@sender.test", "r@example.org", "undefined", big), TQueueResult::NoSpace);
  std::vector<std::string> after = QueueFiles();
  // The filler is not a queue file, so it is dropped before the lists are compared.
  std::erase(after, std::string("filler"));
  EXPECT_EQ(after, before) << "no file of the refused message is left";
  fs::remove(folder + "/filler");
  // After space is freed and the upstream accepts, the three waiting messages are sent at once and
  // leave the queue.
  accept = true;
  queue->RequestSendNow({0, 1, 2});
  ASSERT_TRUE(WaitUntil([&] { return upstream.Bodies().size() == 3 && QueueFiles().empty(); }));
}

}  // namespace

namespace {

// An older server: no EHLO (so HELO), replies of a bare code, a message that
// ends without a line end; the end marker still comes on a line of its own.
TEST_F(DeliveryTest, AnOldServerGetsHeloAndItsBareCodesCompleteReplies) {
  // EHLO gets 502, so the queue falls back to HELO. MAIL and RCPT get a bare "250" with no text,
  // which must still complete the reply.
  TScriptedUpstream upstream("220 old", [](const std::string& line) -> std::string {
    if (StartsText(line, "EHLO")) return "502 5.5.2 what?\r\n";
    return StartsText(line, "RCPT") || StartsText(line, "MAIL") ? "250\r\n" : "";
  });
  ASSERT_NO_FATAL_FAILURE(StartQueue({}, Route("example.org", upstream.port)));
  ASSERT_EQ(Queue("s@sender.test", "r@example.org", "undefined", "Subject: t\r\n\r\nno line end"),
            TQueueResult::Queued);
  ASSERT_TRUE(WaitUntil([&] { return upstream.Bodies().size() == 1 && QueueFiles().empty(); }));
  EXPECT_EQ(upstream.LinesStarting("HELO").size(), 1u);
  // The message had no final line end, so CR LF is added before the end marker and the last line
  // is intact.
  EXPECT_TRUE(upstream.Bodies()[0].ends_with("\r\nno line end\r\n")) << upstream.Bodies()[0];
}

}  // namespace
