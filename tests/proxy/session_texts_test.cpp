// Session texts and the end-of-data rule.
#include <gtest/gtest.h>

#include "service/proxy/session_texts.h"

namespace {

// Each pair is a span in milliseconds and the text expected for it. Both 0 and a full day
// (86400000) are expected to give an empty text. Larger spans show the biggest unit with its label
// and the next unit as a bare number: 12345 ms is 12 s and 345 ms, giving "12s 345"; 192000 ms is
// 3 min 12 s; 7500000 ms is 2 h 5 min.
TEST(SessionTextsTest, DurationAndSize) {
  const std::pair<int64_t, const char*> durations[] = {
      {0, ""},           {250, "250ms"},    {12345, "12s 345"},
      {192000, "3m 12"}, {7500000, "2h 5"}, {86400000, ""}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(DurationText(ms), text) << ms;
  // Sizes use 1024-based units with at most two decimals and no trailing zeros: 1536 / 1024 = 1.5
  // gives "1.5 KB"; 1048576 + 307200 = 1355776, and 1355776 / 1048576 ≈ 1.293 gives "1.29 MB"; 2
  // MB exactly shows no decimals; (5 << 30) / 4 is 1.25 × 2^30, giving "1.25 GB". Below 1024 the
  // count stays in bytes.
  const std::pair<int64_t, const char*> sizes[] = {{0, "0 Bytes"},
                                                   {1023, "1023 Bytes"},
                                                   {1536, "1.5 KB"},
                                                   {2 * 1048576, "2 MB"},
                                                   {1048576 + 1024 * 300, "1.29 MB"},
                                                   {(int64_t{5} << 30) / 4, "1.25 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

TEST(SessionTextsTest, QueueIdEscapingAndCommandCleanup) {
  // The counter is appended as three uppercase hex digits after a dash: 1 becomes "001" and 0xABC
  // becomes "ABC".
  EXPECT_EQ(QueueId("2612131615280000", 1), "2612131615280000-001");
  EXPECT_EQ(QueueId("2612131615280000", 0xABC), "2612131615280000-ABC");
  // The expected escapes: quotes and the backslash get a backslash; control characters, DEL and
  // the characters <, > and & become \xHH in uppercase hex; bytes of 0x80 and above pass
  // unchanged.
  const struct {
    std::string text, escaped;
  } escapes[] = {
      {R"(a"b'c\d)", R"(a\"b\'c\\d)"},
      {"Cote D'Ivoire", R"(Cote D\'Ivoire)"},
      {"line\r\nbreak\ttab", R"(line\x0D\x0Abreak\x09tab)"},  // would end the literal
      {"</script><b>&amp;", R"(\x3C/script\x3E\x3Cb\x3E\x26amp;)"},
      {"caf\xC3\xA9 \x7F", "caf\xC3\xA9 \\x7F"},  // 8-bit text stays as it is
  };
  for (const auto& e : escapes) EXPECT_EQ(EscapeScriptString(e.text), e.escaped) << e.text;

  std::vector<std::pair<std::string, int>> commands{{"", 220},
                                                    {"EHLO x", 250},
                                                    {"AUTH LOGIN", 334},
                                                    {"mail from:<a@b>", 250},
                                                    {"RCPT TO:<c@d>", 250},
                                                    {"DATA", 354}};
  // The envelope commands MAIL FROM (in any case), RCPT TO and DATA are expected to be dropped.
  // The connect entry with its empty text, EHLO and AUTH stay, in their order.
  CleanupCommands(commands);
  EXPECT_EQ(commands, (std::vector<std::pair<std::string, int>>{
                          {"", 220}, {"EHLO x", 250}, {"AUTH LOGIN", 334}}));
}

// The recorded commands keep the newest ones within both bounds.
TEST(SessionTextsTest, TheCommandRecordIsBounded) {
  // The number kept is the smaller of the count bound and the byte bound. For example, 100
  // commands of 1024 bytes keep kMaxRecordedBytes / 1024 of them. A single command longer than the
  // byte bound still keeps one, the newest.
  const struct {
    size_t commands, length;
    size_t kept;
  } cases[] = {
      {10, 10, 10},
      {kMaxRecordedCommands + 50, 10, kMaxRecordedCommands},
      {100, 1024, kMaxRecordedBytes / 1024},
      {3, kMaxRecordedBytes + 1, 1},  // one overlong command: only the newest stays
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, int>> commands;
    for (size_t i = 0; i < c.commands; ++i) {
      std::string text(c.length, 'x');
      // This overwrites the start of the filler with the index i so that the newest entry can be
      // recognised. When the length is shorter than the digits, the whole text is replaced by the
      // number.
      text.replace(0, std::min(c.length, std::to_string(i).size()), std::to_string(i));
      RecordCommand(commands, text, 250);
    }
    ASSERT_EQ(commands.size(), c.kept) << c.commands << " of " << c.length;
    // The last entry must start with the index of the last command recorded, c.commands - 1.
    EXPECT_EQ(commands.back().first.substr(0, std::to_string(c.commands - 1).size()),
              std::to_string(c.commands - 1))
        << "the newest is kept";
  }
}

}  // namespace
