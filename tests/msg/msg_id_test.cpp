#include "service/msg/msg_id.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A clock that only moves when the generator pauses or the test says so.
struct TFakeTime {
  std::chrono::system_clock::time_point now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::chrono::milliseconds slept{0};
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

TEST(MsgIdTest, ExhaustedCounterPausesAndMovesToTheNextSecond) {
  TFakeTime time;
  TMsgIds ids([&] { return time.now; },
              [&](std::chrono::milliseconds pause) {
                time.slept += pause;
                time.now += pause;
              });
  const std::string first = ids.Next();
  std::string last;
  for (int i = 0; i < 0xFFFF; ++i) last = ids.Next();
  EXPECT_EQ(last, first.substr(0, 12) + "FFFF");
  EXPECT_EQ(time.slept, 0ms);
  const std::string rolled = ids.Next();
  EXPECT_EQ(time.slept, 1001ms);
  EXPECT_NE(rolled.substr(0, 12), first.substr(0, 12));
  EXPECT_EQ(rolled.substr(12), "0001");
}

TEST(MsgIdTest, ProcessWideIdsAreUnique) {
  const std::string a = NewMsgId();
  const std::string b = NewMsgId();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

}  // namespace
