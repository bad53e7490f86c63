// Real-world messages (the e-mail test corpus of Debian's Python test suite)
// through the parser and back out, in every chunking of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "tests/msg/mime_test_support.h"

namespace {

const std::string kSampleDir = CORVANE_SAMPLE_MAIL_DIR;

// SMTP carries lines ending in CRLF: the sample files end lines with LF
// (one of them already with CRLF).
std::string ToCrlf(const std::string& aText) {
  std::string out;
  out.reserve(aText.size() + aText.size() / 16);
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '\n' && (i == 0 || aText[i - 1] != '\r')) out.push_back('\r');
    out.push_back(aText[i]);
  }
  return out;
}

std::string DropLines(const std::string& aText, size_t aFirst, size_t aCount) {
  size_t start = 0;
  for (size_t i = 0; i < aFirst; ++i) start = aText.find("\r\n", start) + 2;
  size_t end = start;
  for (size_t i = 0; i < aCount; ++i) end = aText.find("\r\n", end) + 2;
  return aText.substr(0, start) + aText.substr(end);
}

std::string ReplaceAll(std::string aText, const std::string& aFrom, const std::string& aTo) {
  for (size_t pos; (pos = aText.find(aFrom)) != std::string::npos;)
    aText.replace(pos, aFrom.size(), aTo);
  return aText;
}

using TExpect = std::function<std::string(const std::string&)>;

// What the model writes for the messages that are not MIME-shaped
// throughout. Any message not listed comes back byte for byte.
const std::map<std::string, TExpect>& Expected() {
  static const std::map<std::string, TExpect> expected = {
      // A mailbox "From " line is not a header field: dropped.
      {"msg_25.txt", [](const std::string& in) { return DropLines(in, 0, 1); }},
      {"msg_43.txt", [](const std::string& in) { return DropLines(in, 0, 1); }},
      // A first line that is no field, and its folded continuation: dropped.
      {"msg_19.txt", [](const std::string& in) { return DropLines(in, 0, 2); }},
      // A text line inside the header is dropped; the header was never ended
      // by an empty line, so the output adds one.
      {"msg_35.txt", [](const std::string& in) { return DropLines(in, 3, 1) + "\r\n"; }},
      // The closing boundary line is missing (msg_31's parts use a boundary
      // that is not the declared one, so they are all preamble).
      {"msg_17.txt", [](const std::string& in) { return in + "--BOUNDARY--\r\n"; }},
      {"msg_31.txt", [](const std::string& in) { return in + "--BOUNDARY_--\r\n"; }},
      // A boundary line right after a boundary line is a header line of the
      // new part, and not a field.
      {"msg_37.txt",
       [](const std::string& in) {
         return ReplaceAll(in, "--ABCDE\r\n--ABCDE\r\n", "--ABCDE\r\n");
       }},
      // Nested multiparts that share their boundary (msg_15, msg_39), and
      // boundary lines with trailing spaces inside a text (msg_38), give a
      // different tree; only the checks common to all messages apply.
      {"msg_15.txt", nullptr},
      {"msg_38.txt", nullptr},
      {"msg_39.txt", nullptr},
  };
  return expected;
}

struct TSample {
  std::string name;
  std::string text;  // with CRLF line ends
};

std::vector<TSample> LoadSamples() {
  std::vector<TSample> samples;
  for (const auto& entry : std::filesystem::directory_iterator(kSampleDir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("msg_") && name.ends_with(".txt")) {
      samples.push_back({name, ToCrlf(ReadText(entry.path().string()))});
    }
  }
  std::sort(samples.begin(), samples.end(),
            [](const TSample& a, const TSample& b) { return a.name < b.name; });
  return samples;
}

TEST(MimeRoundTripTest, SampleMessagesComeBackAsReceived) {
  ASSERT_TRUE(std::filesystem::is_directory(kSampleDir))
      << kSampleDir << " is missing: install libpython3.11-testsuite (scripts/bootstrap.sh)";
  const auto samples = LoadSamples();
  ASSERT_GE(samples.size(), 40u);
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.name);
    TMsg msg;
    ParseInto(msg, sample.text);
    const std::string out = msg.AsText();
    EXPECT_EQ(msg.RawSize, static_cast<int64_t>(sample.text.size()));
    EXPECT_EQ(msg.Size(), static_cast<int64_t>(out.size()));
    const auto special = Expected().find(sample.name);
    if (special == Expected().end()) {
      EXPECT_EQ(out, sample.text);
    } else if (special->second) {
      EXPECT_EQ(out, special->second(sample.text));
    } else {
      continue;  // a closed multipart that took further parts is written out of order
    }
    // What the model wrote, it reads back into the same tree.
    EXPECT_EQ(RoundTrip(out), out);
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
        TMsgStream stream(msg);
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
