// Login sessions, the guard against guessing, the feed and the texts the
// panel shows.
#include "service/admin/gui_sessions.h"

#include <gtest/gtest.h>

#include <set>

#include "service/admin/admin_texts.h"
#include "service/admin/gui_srv.h"
#include "service/admin/log_sessions.h"

namespace {

using namespace std::chrono_literals;

// The lambda captures this, so a TFakeClock must outlive whatever it is given to; tests move time
// by adding to now instead of sleeping.
struct TFakeClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  TAdminClock Fn() {
    return [this] { return now; };
  }
};

// Checks that 50 new ids are all distinct, each of 32 lowercase hex digits, that a lookup ignores
// the case of those digits, and that a session lives only while it keeps being looked up.
TEST(GuiSessionsTest, IdsAreRandomAndSessionsExpireWhenIdle) {
  TFakeClock clock;
  TGuiSessions sessions(clock.Fn());
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(sessions.NewSession());
  EXPECT_EQ(ids.size(), 50u);
  const std::string id = *ids.begin();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case copy still finds the session, so lookup does not depend on the case of the hex
  // letters.
  EXPECT_NE(sessions.FindSession(upper), nullptr);
  // Used every 19 minutes it lives on; idle for 20 it is gone (and purged).
  for (int i = 0; i < 3; ++i) {
    // Each FindSession counts as use: three steps of 19 minutes make 57 minutes in all, yet the
    // idle gap never reaches 20, so the session survives.
    clock.now += 19min;
    ASSERT_NE(sessions.FindSession(id), nullptr);
  }
  EXPECT_EQ(sessions.Count(), 1u);
  // Twenty minutes with no lookup ends it; Count then drops to 0, showing the expired session is
  // removed and not merely hidden.
  clock.now += 20min;
  EXPECT_EQ(sessions.FindSession(id), nullptr);
  EXPECT_EQ(sessions.Count(), 0u);
  // Empty and unknown ids both give nullptr rather than an error.
  EXPECT_EQ(sessions.FindSession(""), nullptr);
  EXPECT_EQ(sessions.FindSession("unknown"), nullptr);
}

TEST(GuiSessionsTest, CloseEndsOneSessionAndValuesStayPerSession) {
  // Built without a clock, so only the per-session values and closing are tested here.
  TGuiSessions sessions;
  const std::string a = sessions.NewSession(), b = sessions.NewSession();
  // A value set in one session is unseen in the other, where the same name reads 0.
  sessions.FindSession(a)->SetValue("log_pos__proxy_", 7);
  EXPECT_EQ(sessions.FindSession(a)->GetValue("log_pos__proxy_"), 7);
  EXPECT_EQ(sessions.FindSession(b)->GetValue("log_pos__proxy_"), 0);
  sessions.CloseSession(a);
  EXPECT_EQ(sessions.FindSession(a), nullptr);
  EXPECT_NE(sessions.FindSession(b), nullptr);
}

TEST(GuiSessionsTest, LoginGuardBlocksAfterFiveFailuresInTenMinutes) {
  TFakeClock clock;
  TLoginGuard guard(clock.Fn());
  for (int i = 0; i < 4; ++i) guard.Failed("10.0.0.1");
  EXPECT_FALSE(guard.Blocked("10.0.0.1"));
  guard.Failed("10.0.0.1");
  EXPECT_TRUE(guard.Blocked("10.0.0.1"));
  EXPECT_FALSE(guard.Blocked("10.0.0.2"));
  // Ten minutes later the five failures no longer count, so the block has lifted.
  clock.now += 10min;
  EXPECT_FALSE(guard.Blocked("10.0.0.1"));
  for (int i = 0; i < 4; ++i) guard.Failed("10.0.0.1");
  // A success resets the count: four failures, a success and one more failure leave just one
  // counted, too few to block.
  guard.Succeeded("10.0.0.1");
  guard.Failed("10.0.0.1");
  EXPECT_FALSE(guard.Blocked("10.0.0.1"));
}

// Names and passwords must match byte for byte: case and a trailing space both matter, and an
// empty password matches an empty one.
TEST(GuiSessionsTest, CredentialsCompareExactly) {
  EXPECT_TRUE(CredentialsMatch("admin", "pw", "admin", "pw"));
  EXPECT_TRUE(CredentialsMatch("admin", "", "admin", ""));
  EXPECT_FALSE(CredentialsMatch("Admin", "pw", "admin", "pw"));
  EXPECT_FALSE(CredentialsMatch("admin", "pw ", "admin", "pw"));
}

TEST(LogSessionsTest, EachEntryGoesToOneCallerAndOldOnesAreDropped) {
  TFakeClock clock;
  TLogSessions feed(clock.Fn());
  feed.Add("{id:1}");
  clock.now += 16min;
  for (int i = 2; i <= 7; ++i) feed.Add("{id:" + std::to_string(i) + "}");
  // The sixteen-minute-old entry is never handed out; the first call returns four entries, the
  // next the other two, and a third call gets an empty array, so each entry is given out only
  // once.
  EXPECT_EQ(feed.GetJS(5), "[{id:2},{id:3},{id:4},{id:5}]");
  EXPECT_EQ(feed.GetJS(5), "[{id:6},{id:7}]");
  EXPECT_EQ(feed.GetJS(5), "[]");
  // After 150 additions the feed holds no more than kMaxEntries.
  for (int i = 0; i < 150; ++i) feed.Add("{}");
  EXPECT_EQ(feed.Size(), TLogSessions::kMaxEntries);
}

TEST(AdminTextsTest, Durations) {
  using std::chrono::minutes;
  // Under a minute reads "< 1m"; UptimeText leaves out zero units ("2d 5m " has no hours), while
  // SecondsText prints every unit below the largest one, zeros included.
  EXPECT_EQ(UptimeText(30s), "< 1m");
  EXPECT_EQ(UptimeText(minutes(2 * 1440 + 5)), "2d 5m ");
  EXPECT_EQ(UptimeText(minutes(61)), "1h 1m ");
  EXPECT_EQ(SecondsText(0), "0s");
  EXPECT_EQ(SecondsText(59), "< 1m");
  EXPECT_EQ(SecondsText(3660), "1h 1m 0s ");
  EXPECT_EQ(SecondsText(365 * 86400 + 61), "1y 0d 0h 1m 1s ");
  // A default moment prints as midnight on 1899-12-30.
  EXPECT_EQ(MomentText({}), "1899-12-30 00:00:00");
}

// A valid text yields an empty message; each variant below changes one value and must yield a
// non-empty one.
TEST(OptionsCheckTest, RefusesTextsThatWouldBreakTheService) {
  const std::string good =
      "<config><gui listen_port=\"8888\"><login username=\"admin\"/></gui>"
      "<proxy><listeners><listener ip=\"127.0.0.1\" port=\"25\"><servers><server port=\"26\"/>"
      "</servers></listener></listeners></proxy><paths><logs path=\"/var/log/cv/\"/></paths>"
      "</config>";
  EXPECT_EQ(CheckOptionsText(good, ""), "");
  // Replaces only the first occurrence of from; if from were absent, find would return npos and
  // replace would throw std::out_of_range.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Refused in turn: a port above 65535, listener port 0, an IPv6 address, a relative log path, a
  // path containing "..", and an empty user name.
  EXPECT_NE(CheckOptionsText(with("8888", "70000"), ""), "");
  EXPECT_NE(CheckOptionsText(with("port=\"25\"", "port=\"0\""), ""), "");
  EXPECT_NE(CheckOptionsText(with("127.0.0.1", "::1"), ""), "");
  EXPECT_NE(CheckOptionsText(with("/var/log/cv/", "logs/"), ""), "");
  EXPECT_NE(CheckOptionsText(with("/var/log/cv/", "/var/../etc/"), ""), "");
  EXPECT_NE(CheckOptionsText(with("username=\"admin\"", "username=\"\""), ""), "");
  // With good options, "<identity" as the second argument is still refused.
  EXPECT_NE(CheckOptionsText(good, "<identity"), "");
  EXPECT_TRUE(IsNotifyId("new_version-2"));
  // Empty text, spaces, angle brackets and quotes are refused, and so is a run of 65 letters.
  for (const char* bad : {"", "a b", "<x>", "a\"b"}) EXPECT_FALSE(IsNotifyId(bad)) << bad;
  EXPECT_FALSE(IsNotifyId(std::string(65, 'a')));
}

}  // namespace
