#include "service/msg/msg_id.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;

// A clock that only moves when the test says so.
struct TFakeTime {
  std::chrono::system_clock::time_point now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST(MsgIdTest, CountsWithinASecondAndRestartsInTheNext) {
  TFakeTime time;
  TMsgIds ids([&] { return time.now; });
  const std::string first = ids.Next();
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first.substr(12), "0000");
  EXPECT_EQ(ids.Next(), first.substr(0, 12) + "0001");
  EXPECT_EQ(ids.Next(), first.substr(0, 12) + "0002");
  time.now += 1s;
  const std::string next = ids.Next();
  EXPECT_NE(next.substr(0, 12), first.substr(0, 12));
  EXPECT_EQ(next.substr(12), "0000");
}

TEST(MsgIdTest, ExhaustedCounterMovesToTheNextSecondAtOnce) {
  TFakeTime time;
  TMsgIds ids([&] { return time.now; });
  const std::string first = ids.Next();
  std::string last;
  for (int i = 0; i < 0xFFFF; ++i) last = ids.Next();
  EXPECT_EQ(last, first.substr(0, 12) + "FFFF");
  const std::string rolled = ids.Next();
  EXPECT_GT(rolled.substr(0, 12), first.substr(0, 12));
  EXPECT_EQ(rolled.substr(12), "0000");
  // The clock reaching that second goes on counting there.
  time.now += 1s;
  EXPECT_EQ(ids.Next(), rolled.substr(0, 12) + "0001");
}

TEST(MsgIdTest, IdsNeverRepeatWhenTheClockGoesBack) {
  TFakeTime time;
  TMsgIds ids([&] { return time.now; });
  std::set<std::string> seen;
  const auto start = time.now;
  // Set back by a second and by an hour (as at the end of daylight time,
  // when local time repeats an hour), with more ids than one second holds.
  for (const auto at : {start, start - 1s, start + 1s, start - 1h, start + 2s}) {
    time.now = at;
    for (int i = 0; i < 30000; ++i) {
      const std::string id = ids.Next();
      ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
  }
}

TEST(MsgIdTest, ProcessWideIdsAreUnique) {
  const std::string a = NewMsgId();
  const std::string b = NewMsgId();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

}  // namespace
