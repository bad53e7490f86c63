// Real-world messages (the e-mail test corpus of Debian's Python test suite)
// through the parser and back out, in every chunking of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "tests/msg/mime_test_support.h"
#include "tests/support/sample_mail.h"

namespace {

TEST(MimeRoundTripTest, SampleMessagesComeBackAsReceived) {
  ASSERT_TRUE(std::filesystem::is_directory(kSampleMailDir))
      << kSampleMailDir << " is missing: install libpython3.11-testsuite (scripts/bootstrap.sh)";
  const auto samples = LoadSamples();
  ASSERT_GE(samples.size(), 40u);
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.name);
    TMsg msg;
    ParseInto(msg, sample.text);
    EXPECT_EQ(msg.Changes(), TPart::TChanges::None);
    EXPECT_EQ(msg.RawSize, static_cast<int64_t>(sample.text.size()));
    EXPECT_EQ(msg.AsText(), sample.text);
    EXPECT_EQ(msg.Size(), static_cast<int64_t>(sample.text.size()));
    // The tree alone gives the same bytes: what a changed message keeps.
    EXPECT_EQ(msg.TreeText(), sample.text);
  }
}

// The offset just after the header's last field line (where a field added
// at the end of the header goes), or 0 when the text has no header end.
size_t HeaderEnd(const std::string& aText) {
  const size_t end = aText.find("\r\n\r\n");
  return end == std::string::npos ? aText.size() : end + 2;
}

TEST(MimeRoundTripTest, AnAddedFieldIsTheOnlyChange) {
  const std::string added = "X-Added: yes";
  for (const auto& sample : LoadSamples()) {
    SCOPED_TRACE(sample.name);
    // At the end of the root's header: the rest goes out as received.
    TMsg msg;
    ParseInto(msg, sample.text);
    if (sample.text.starts_with("\r\n") || msg.Header.FieldCount() == 0) continue;
    msg.Header.AppendField("X-Added", "yes");
    EXPECT_EQ(msg.Changes(), TPart::TChanges::RootHeader);
    std::string expected = sample.text;
    const size_t at = msg.HeaderEnded() ? HeaderEnd(sample.text) : sample.text.size();
    expected.insert(at, added + "\r\n");
    EXPECT_EQ(msg.AsText(), expected);
    EXPECT_EQ(msg.Size(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(msg.TreeText(), expected);

    // A change deeper in the tree: every other byte is kept.
    TMsg deep;
    ParseInto(deep, sample.text);
    TPart& last = deep.PartCount() > 0 ? deep.PartByIndex(deep.PartCount() - 1) : deep;
    last.Header.InsertField("X-Added", "yes", 0);
    EXPECT_EQ(deep.Changes(),
              deep.PartCount() > 0 ? TPart::TChanges::Tree : TPart::TChanges::RootHeader);
    const std::string out = deep.AsText();
    EXPECT_EQ(deep.Size(), static_cast<int64_t>(out.size()));
    std::string without = out;
    without.erase(without.find(added + "\r\n"), added.size() + 2);
    EXPECT_EQ(without, sample.text);
  }
}

TEST(MimeRoundTripTest, EveryChunkingGivesTheSameMessage) {
  constexpr size_t kMaxChunk = 4096;
  for (const auto& sample : LoadSamples()) {
    const std::string whole = RoundTrip(sample.text);
    const size_t last = std::min(kMaxChunk, sample.text.size());
    for (size_t chunk = 1; chunk <= last; ++chunk) {
      if (RoundTrip(sample.text, chunk) != whole) {
        ADD_FAILURE() << sample.name << " differs in chunks of " << chunk << " bytes";
        break;
      }
    }
  }
}

TEST(MimeRoundTripTest, RandomCutsGiveTheSameMessage) {
  std::mt19937 random(7);
  for (const auto& sample : LoadSamples()) {
    const std::string whole = RoundTrip(sample.text);
    for (int round = 0; round < 20; ++round) {
      TMsg msg;
      {
        TMsgStream stream(msg, true);
        for (size_t pos = 0; pos < sample.text.size();) {
          const size_t take = std::uniform_int_distribution<size_t>(0, 200)(random);
          stream.Write(std::string_view(sample.text).substr(pos, take));  // empty chunks too
          pos += take;
        }
        stream.Finish();
      }
      if (msg.AsText() != whole) {
        ADD_FAILURE() << sample.name << " differs in round " << round;
        break;
      }
    }
  }
}

}  // namespace
