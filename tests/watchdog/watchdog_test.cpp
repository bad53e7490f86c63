// The watchdog's policy on a moved clock: which failures restart the gateway,
// the hourly restart limit, the full period after a restart, and what the
// notices say. The listener is a real closed port; the restart and the mail
// are recorded instead of done.
#include "watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/net/socket.h"
#include "tests/support/test_support.h"
#include "watchdog/smtp_probe.h"

namespace {

using namespace std::chrono_literals;
using TTime = std::chrono::system_clock::time_point;

uint16_t ClosedPort() {
  TTcpSocket socket;
  EXPECT_TRUE(socket.Bind("127.0.0.1", 0));
  return socket.LocalPort();  // closed again when the socket goes
}

struct TMail {
  std::string to, subject, body;
};

class WatchdogPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(fDir / "cv_config.xml",
              "<config><paths><logs path=\"" + fDir.Path() +
                  "logs\"/></paths><proxy><listeners>"
                  "<listener active=\"1\" ip=\"0.0.0.0\" port=\"" +
                  std::to_string(ClosedPort()) +
                  "\" secure=\"0\"/><listener active=\"0\" ip=\"127.0.0.1\" port=\"1\"/>"
                  "</listeners></proxy></config>");
    fActions.gatewayPid = [this] { return fPid; };
    fActions.restartGateway = [this](pid_t oldPid, std::string& detail) {
      fRestartedFrom.push_back(oldPid);
      fPid = oldPid + 1;
      detail = "new process " + std::to_string(fPid);
      return true;
    };
    fActions.memory = [this](pid_t) { return TMemFigures{fRss, fRss + 1}; };
    fActions.sendMail = [this](const TWdAccount& account, const TNotice& notice, std::string&) {
      EXPECT_EQ(account.server, "127.0.0.1");
      fMails.push_back({notice.to, notice.subject, notice.body});
      return true;
    };
    fActions.gatewayStarted = [] { return TTime{}; };
  }

  void WriteSettings(const std::string& smtp, const std::string& mem,
                     const std::string& stats = "active=\"0\"") {
    WriteText(fDir / "wd_config.xml",
              "<config scheme=\"2\" id=\"gw-host\"><watch_smtp " + smtp +
                  "><notify rcpt=\"ops@example.com\" subject=\"Gateway down\"/></watch_smtp>"
                  "<watch_mem " +
                  mem +
                  "><notify rcpt=\"ops@example.com\" subject=\"Gateway memory\"/></watch_mem>"
                  "<watch_snf/><notify_stats " +
                  stats +
                  "/><email_accounts><account rcpt=\"ops@example.com\" server=\"127.0.0.1\" "
                  "port=\"25\"/></email_accounts></config>");
  }

  TClockFn Clock() {
    return [this] { return fNow; };
  }

  TTempDir fDir;
  TStopToken fStop;
  TWdActions fActions;
  TTime fNow = std::chrono::system_clock::from_time_t(1'800'000'000);
  pid_t fPid = 1000;
  int64_t fRss = 10 << 20;
  std::vector<pid_t> fRestartedFrom;
  std::vector<TMail> fMails;
};

TEST_F(WatchdogPolicy, AtMostThreeRestartsInAnyHourThenNoticesOnly) {
  WriteSettings(
      "active=\"1\" restart=\"1\" notify=\"1\" timeout_sec=\"2\" check_interval_min=\"10\"",
      "active=\"0\"");
  TWatchdog watchdog(fDir.Path(), fActions, fStop, Clock());
  ASSERT_TRUE(watchdog.Start());

  // Nothing is checked before a full period has passed.
  fNow += 9min;
  EXPECT_GT(watchdog.RunDue(), 0);
  EXPECT_TRUE(fMails.empty());

  // Failures 10, 20, 30 and 40 minutes after the start: three restarts, then
  // a notice that says restarts are suspended.
  for (int i = 0; i < 4; ++i) {
    fNow += i == 0 ? 1min : 10min;
    watchdog.RunDue();
  }
  EXPECT_EQ(fRestartedFrom, (std::vector<pid_t>{1000, 1001, 1002}));
  ASSERT_EQ(fMails.size(), 4u);
  for (const TMail& mail : fMails) {
    EXPECT_EQ(mail.to, "ops@example.com");
    EXPECT_EQ(mail.subject, "Gateway down");
    EXPECT_NE(mail.body.find("Listener 0.0.0.0:"), std::string::npos) << mail.body;
    EXPECT_NE(mail.body.find("gw-host"), std::string::npos);
  }
  EXPECT_NE(fMails[0].body.find("Corvane restarted: new process 1001"), std::string::npos)
      << fMails[0].body;
  EXPECT_NE(fMails[3].body.find(TWatchdog::kSuspendedText), std::string::npos) << fMails[3].body;

  // An hour after the first restart one restart is allowed again.
  fNow += 31min;  // 71 min after the start, 61 after the first restart
  watchdog.RunDue();
  EXPECT_EQ(fRestartedFrom.size(), 4u);
  const std::string log = ReadText(fDir.Path() + "logs/" + [this] {
    char name[32];
    const std::time_t t = std::chrono::system_clock::to_time_t(fNow);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::strftime(name, sizeof(name), "WD-%Y-%m-%d.txt", &tm);
    return std::string(name);
  }());
  EXPECT_NE(log.find(TWatchdog::kSuspendedText), std::string::npos);
  EXPECT_NE(log.find("Corvane restarted"), std::string::npos);
}

TEST_F(WatchdogPolicy, MemoryAboveTheLimitNotifiesWithoutRestartWhenRestartIsOff) {
  WriteSettings("active=\"0\"", "active=\"1\" restart=\"0\" notify=\"1\" mem_mb=\"1\"");
  fRss = 5 << 20;
  TWatchdog watchdog(fDir.Path(), fActions, fStop, Clock());
  EXPECT_FALSE(watchdog.RunOnce());
  EXPECT_TRUE(fRestartedFrom.empty());
  ASSERT_EQ(fMails.size(), 1u);
  EXPECT_EQ(fMails[0].subject, "Gateway memory");
  EXPECT_NE(fMails[0].body.find("5 MB (5242880 bytes)"), std::string::npos) << fMails[0].body;
  EXPECT_NE(fMails[0].body.find("limit 1 MB"), std::string::npos);

  // At the limit is no failure; no gateway process is nothing to measure.
  fMails.clear();
  fRss = 1 << 20;
  EXPECT_TRUE(watchdog.RunOnce());
  fPid = -1;
  EXPECT_TRUE(watchdog.RunOnce());
  EXPECT_TRUE(fMails.empty());
}

TEST_F(WatchdogPolicy, StatusNoticeGoesToEveryAccountEachInterval) {
  WriteSettings("active=\"0\"", "active=\"1\" restart=\"0\" notify=\"0\" mem_mb=\"1\"",
                "active=\"1\" interval-hours=\"2\"");
  fRss = 3 << 20;
  TWatchdog watchdog(fDir.Path(), fActions, fStop, Clock());
  ASSERT_TRUE(watchdog.Start());
  for (int i = 0; i < 4; ++i) {
    fNow += 30min;
    watchdog.RunDue();
  }
  ASSERT_EQ(fMails.size(), 1u);
  EXPECT_EQ(fMails[0].to, "ops@example.com");
  // Memory checks at 30, 60, 90 and 120 minutes, each over the limit.
  EXPECT_NE(fMails[0].body.find("Checks: 4\nFailures: 4"), std::string::npos) << fMails[0].body;
  EXPECT_NE(fMails[0].body.find("Restarts: 0"), std::string::npos);
  EXPECT_NE(fMails[0].body.find("Memory at peak: 3 MB"), std::string::npos);
}

// A stop request from another thread (the signal thread) ends a check that
// waits on a listener which accepted and never greets.
TEST(WatchdogStop, EndsAProbeOfASilentListener) {
  TTcpSocket silent;
  ASSERT_TRUE(silent.Bind("127.0.0.1", 0));
  ASSERT_TRUE(silent.Listen());  // the kernel accepts; nobody ever greets
  TStopToken stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(200ms);
    stop.Stop();
  });
  const TProbeResult result = ProbeListener({"127.0.0.1", silent.LocalPort(), false}, 30000, stop);
  stopper.join();
  EXPECT_FALSE(result.answered);
  EXPECT_EQ(result.got, "check interrupted");
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(result.elapsedMs, 1000);
#endif
  EXPECT_TRUE(stop.Sleep(60000));  // a stopped token never sleeps
}

TEST(NoticeMailer, PasswordOnlyOverTlsOrToLoopback) {
  struct TCase {
    bool tls;
    const char* host;
    bool allowed;
  } const cases[] = {
      {false, "127.0.0.1", true}, {false, "127.8.9.10", true},
      {false, "localhost", true}, {false, "mail.example.com", false},
      {false, "10.0.0.1", false}, {true, "mail.example.com", true},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(TNoticeMailer::MayAuthenticate(c.tls, c.host), c.allowed) << c.host << " " << c.tls;
  }
}

TEST(NoticeMailer, MessageHeadersCannotBeInjectedAndDotsAreStuffed) {
  const TNotice notice{"ops@example.com", "Down\r\nBcc: x@evil.example", ".\nline\n..two", "gw"};
  const std::string text =
      TNoticeMailer::BuildMessage("wd@example.com", notice, std::chrono::system_clock::now());
  EXPECT_NE(text.find("Subject: Down  Bcc: x@evil.example\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n\r\n..\r\nline\r\n...two\r\n.\r\n"), std::string::npos) << text;
}

}  // namespace
