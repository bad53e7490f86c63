// The watchdog's settings file: defaults, the layout upgrades, the values the
// watchdog works with, re-reading on change, and the private file mode.
#include "common/wd_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tests/support/test_support.h"

namespace {

// Only the permission bits are kept: the 0777 mask drops the file-type bits, so a regular file
// written 0600 equals 0600u. A failed stat records a test failure and yields 0 from the zeroed
// struct.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Loading from an empty folder writes a fresh scheme-2 file with the host name as id and mode
// 0600. The defaults checked afterwards are: SMTP watch off with restart on and notify off, a 30 s
// timeout, a 3 min interval (180000 ms), 300 MB of memory (300 << 20 bytes) and hourly statistics.
TEST(WdConfig, MissingFileIsCreatedWithDefaultsPrivately) {
  TTempDir dir;
  TWdConfig config(dir.Path());
  ASSERT_TRUE(config.Load());
  const std::string text = ReadText(dir / "wd_config.xml");
  EXPECT_NE(text.find("scheme=\"2\""), std::string::npos);
  EXPECT_NE(text.find("id=\"" + LocalHostName() + "\""), std::string::npos);
  EXPECT_EQ(FileMode(dir / "wd_config.xml"), 0600u);
  EXPECT_FALSE(IsReadableByOthers(dir / "wd_config.xml"));
  EXPECT_FALSE(config.Smtp.active);
  EXPECT_TRUE(config.Smtp.restart);
  EXPECT_FALSE(config.Smtp.notify);
  EXPECT_EQ(config.TimeoutSec, 30);
  EXPECT_EQ(config.SMTPCheckMs, 3 * 60000);
  EXPECT_EQ(config.MemUsageBytes, int64_t{300} << 20);
  EXPECT_EQ(config.Smtp.subject, "Corvane Watchdog Notification");
  EXPECT_EQ(config.StatsIntervalHours, 1);
}

// A label for SCOPED_TRACE, plus the opening config tag that the shared body and the closing tag
// are appended to.
struct TSchemeCase {
  const char* name;
  const char* file;
};

// Every case must end up saved as scheme 2 without the obsolete elements. This holds whether the
// file has no scheme, is scheme 1 with notify_fail, restart and watch_tcp, or is already scheme 2.
// The id and the body's watch_smtp active flag must survive.
TEST(WdConfig, SchemesConvert) {
  const std::string body =
      "<watch_smtp active=\"1\"/><watch_mem/><watch_snf/><notify_stats/><email_accounts/>";
  const TSchemeCase cases[] = {
      {"no scheme", "<config id=\"h1\">"},
      {"scheme 1 with old elements",
       "<config scheme=\"1\" id=\"h1\"><notify_fail/><restart/><watch_tcp/><restart/>"},
      {"scheme 2 unchanged", "<config scheme=\"2\" id=\"h1\">"},
  };
  for (const TSchemeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    WriteText(dir / "wd_config.xml", std::string(c.file) + body + "</config>");
    TWdConfig config(dir.Path());
    ASSERT_TRUE(config.Load());
    const std::string saved = ReadText(dir / "wd_config.xml");
    EXPECT_NE(saved.find("scheme=\"2\""), std::string::npos) << saved;
    // The bracket limits the search to a restart element, so an attribute named restart on
    // watch_smtp would not count as a leftover.
    for (const char* old : {"notify_fail", "<restart", "watch_tcp"}) {
      EXPECT_EQ(saved.find(old), std::string::npos) << saved;
    }
    EXPECT_TRUE(config.Smtp.active);
    EXPECT_EQ(config.Id, "h1");
  }
}

// A scheme-1 file that has neither the newer elements nor an id is filled with the default
// elements and the host name, and is saved privately.
TEST(WdConfig, SchemeOneGetsTheDefaultElements) {
  TTempDir dir;
  WriteText(dir / "wd_config.xml",
            "<config scheme=\"1\"><watch_tcp active=\"1\"/><notify_fail/></config>");
  TWdConfig config(dir.Path());
  ASSERT_TRUE(config.Load());
  const std::string saved = ReadText(dir / "wd_config.xml");
  for (const char* element :
       {"<watch_smtp ", "<watch_mem ", "<watch_snf", "<notify_stats ", "<email_accounts"}) {
    EXPECT_NE(saved.find(element), std::string::npos) << element;
  }
  EXPECT_NE(saved.find("id=\"" + LocalHostName() + "\""), std::string::npos);
  EXPECT_EQ(FileMode(dir / "wd_config.xml"), 0600u);
}

// A scheme-2 file is not repaired: the absent notify_stats makes Load fail, and the error callback
// receives a message naming it.
TEST(WdConfig, SchemeTwoWithoutAnElementFails) {
  TTempDir dir;
  WriteText(dir / "wd_config.xml",
            "<config scheme=\"2\" id=\"h\"><watch_smtp/><watch_mem/><watch_snf/>"
            "<email_accounts/></config>");
  TWdConfig config(dir.Path());
  std::string error;
  config.SetErrorCallback([&error](const std::string& message) { error = message; });
  EXPECT_FALSE(config.Load());
  EXPECT_NE(error.find("notify_stats"), std::string::npos);
}

// Each call to write replaces the whole file, varying only the SMTP active flag and the interval.
// The other attributes test parsing: "on" is true, "yes" is not, an unparsable mem_mb keeps the
// 300 MB default, and a notify without a subject takes its element's subject.
TEST(WdConfig, ValuesAccountsAndReRead) {
  TTempDir dir;
  const auto write = [&](const char* smtpActive, int minutes) {
    WriteText(dir / "wd_config.xml",
              "<config scheme=\"2\" id=\"gw\">"
              "<watch_smtp active=\"" +
                  std::string(smtpActive) + "\" restart=\"0\" notify=\"on\" timeout_sec=\"7\" " +
                  "check_interval_min=\"" + std::to_string(minutes) +
                  "\" subject=\"S\"><notify rcpt=\"Ops@Example.com\" subject=\"Down\"/>"
                  "<notify rcpt=\"x@example.com\"/></watch_smtp>"
                  "<watch_mem active=\"yes\" mem_mb=\"junk\"/><watch_snf/>"
                  "<notify_stats active=\"1\" interval-hours=\"6\"/>"
                  "<email_accounts><account rcpt=\"ops@example.com\" username=\"u\" "
                  "password=\"p\" server=\" mail.example.com \" port=\"587\"/></email_accounts>"
                  "</config>");
  };
  write("1", 2);
  TWdConfig config(dir.Path());
  ASSERT_TRUE(config.Load());
  EXPECT_TRUE(config.Smtp.active);
  EXPECT_FALSE(config.Smtp.restart);
  EXPECT_TRUE(config.Smtp.notify);  // "on"
  EXPECT_EQ(config.TimeoutSec, 7);
  // 2 minutes × 60000 = 120000 ms.
  EXPECT_EQ(config.SMTPCheckMs, 120000);
  ASSERT_EQ(config.Smtp.recipients.size(), 2u);
  EXPECT_EQ(config.Smtp.recipients[0].subject, "Down");
  EXPECT_EQ(config.Smtp.recipients[1].subject, "S");  // the element's subject
  EXPECT_FALSE(config.Mem.active);                    // "yes" is neither "1" nor "on"
  EXPECT_EQ(config.MemUsageBytes, int64_t{300} << 20);
  EXPECT_TRUE(config.StatsActive);
  EXPECT_EQ(config.StatsIntervalHours, 6);
  const TWdAccount* account = config.AccountFor(config.Smtp.recipients[0].rcpt);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->server, "mail.example.com");
  EXPECT_EQ(account->port, 587);
  EXPECT_EQ(config.AccountFor("x@example.com"), nullptr);

  // A changed file is read again; the size differs, so the stamp does too.
  write("0", 10);
  // 10 minutes read back as 600000 ms.
  ASSERT_TRUE(config.Load());
  EXPECT_FALSE(config.Smtp.active);
  EXPECT_EQ(config.SMTPCheckMs, 600000);
}

// The answer follows the mode bits: 0644 lets others read, 0600 does not.
TEST(WdConfig, ReadableByOthersIsTold) {
  TTempDir dir;
  WriteText(dir / "f", "x");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);
  EXPECT_TRUE(IsReadableByOthers(dir / "f"));
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0600), 0);
  EXPECT_FALSE(IsReadableByOthers(dir / "f"));
}

}  // namespace
