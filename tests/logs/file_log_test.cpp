/*
 * Tests for TFileLog, the per-day text log, and TLogBuf, the list of session lines collected
 * before they are written. Each log is given a TFakeClock closure, so a test fixes the local wall
 * time and with it both the stamp and the day file. What reached disk is read back with FileLines,
 * which insists on CR LF, and what the in-memory ring holds is read with GetBuf and BufLines,
 * which split at LF. The groups cover line splitting and headers, day changes and closing, open
 * failures, following the ring by position, and writers, a follower and a closer running at once.
 */
#include "service/logs/file_log.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using TTime = std::chrono::system_clock::time_point;

// A local wall-clock time, whatever the machine's time zone.
TTime LocalTime(int year, int month, int day, int hour, int minute, int second) {
  // mktime reads the fields as local time, so the stamp the log prints equals the numbers passed
  // here whatever the zone.
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies; a fixed 0 would shift a June time by an
  // hour where summer time is kept.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// A clock the test moves by hand; safe to read from writer threads.
class TFakeClock {
 public:
  // The closure from Fn captures this, so the clock must outlive every log given it, which the
  // fixture's member order ensures.
  explicit TFakeClock(TTime now) { Set(now); }
  void Set(TTime now) { fNow = now.time_since_epoch().count(); }
  TClockFn Fn() {
    return [this] { return TTime(TTime::duration(fNow.load())); };
  }

 private:
  // Atomic because writer threads read the time while the test thread calls Set, as in the
  // midnight change of the concurrency test.
  std::atomic<TTime::rep> fNow;
};

// The lines of a log file; every line must end with CR LF.
std::vector<std::string> FileLines(const std::string& path) {
  // Splits only at CR LF, so a bare CR or LF the log let through stays inside a line and fails the
  // comparison; a tail with no CR LF is reported and dropped.
  const std::string text = ReadText(path);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line in " << path << ": " << text.substr(pos);
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// GetBuf's text split at "\n".
std::vector<std::string> BufLines(const std::string& text) {
  // GetBuf ends each line with a single LF, unlike the file's CR LF.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "GetBuf line without \\n: " << text.substr(pos);
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Prefixes each expected body with the same header, since one Write gives every line of a message
// the same stamp, session, tick and prefix.
std::vector<std::string> WithHeader(const std::string& header,
                                    const std::vector<std::string>& lines) {
  std::vector<std::string> result;
  for (const auto& line : lines) result.push_back(header + line);
  return result;
}

const TTime kNoon = LocalTime(2024, 6, 14, 12, 34, 56);
// The stamp is followed by a tab; the session, tick and prefix fields come after it.
constexpr const char* kNoonStamp = "2024-06-14 12:34:56\t";

// Each test gets its own temporary folder and a clock standing at noon on the day kNoonStamp
// names.
class FileLogTest : public ::testing::Test {
 protected:
  TTempDir dir;
  TFakeClock clock{kNoon};
};

// --- Lines and headers ---------------------------------------------------

TEST_F(FileLogTest, SplitsMessagesAtCrLfCrOrLf) {
  // A final break adds no line; empty lines between breaks are kept; LF CR is
  // two breaks (only CR LF is one).
  const struct {
    const char* name;
    std::string message;
    std::vector<std::string> lines;
  } cases[] = {
      {"crlf", "one\r\ntwo\r\nthree", {"one", "two", "three"}},
      {"lf", "one\ntwo\nthree", {"one", "two", "three"}},
      {"cr", "one\rtwo\rthree", {"one", "two", "three"}},
      {"mixed", "one\r\ntwo\nthree\r", {"one", "two", "three"}},
      {"trailing_crlf", "one\r\n", {"one"}},
      {"empty_middle", "one\r\n\r\ntwo", {"one", "", "two"}},
      {"lf_cr", "one\n\rtwo", {"one", "", "two"}},
      {"two_trailing_lf", "one\n\n", {"one", ""}},
      {"only_break", "\r\n", {""}},
      {"leading_break", "\none", {"", "one"}},
      {"single", "no break at all", {"no break at all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is the service and the prefix is empty, so each case writes to its own folder
    // as name/2024-06-14.txt.
    TFileLog log(c.name, dir.Path(), "", clock.Fn());
    log.Write(c.message, 7, {}, "<--", 42);

    // Header layout: stamp, session 7, tab, tick 42, tab, then the prefix and a space.
    const auto expected = WithHeader(std::string(kNoonStamp) + "7\t42\t<-- ", c.lines);
    EXPECT_EQ(FileLines(dir / (std::string(c.name) + "/2024-06-14.txt")), expected);
    // The ring holds what the file holds, header included, without CR LF.
    EXPECT_EQ(BufLines(log.GetBuf(0)), expected);
    // BufPos counts lines, not messages: "one\r\n\r\ntwo" adds 3.
    EXPECT_EQ(log.BufPos(), static_cast<int64_t>(c.lines.size()));
  }
}

// An empty message adds no line, does not open or create the day file, and leaves the session node
// without children.
TEST_F(FileLogTest, EmptyMessageWritesNothing) {
  TFileLog log("", dir.Path(), "SRV", clock.Fn());
  pugi::xml_document doc;
  log.Write("", 1, doc.append_child("session"), "-->", 5);
  EXPECT_EQ(log.BufPos(), 0);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(fs::exists(dir / "SRV-2024-06-14.txt"));
  EXPECT_FALSE(doc.child("session").first_child());
}

// The cases show -1 printed as "-" while 0 prints as a number, an empty prefix adding no space,
// and a tick above 32 bits (86400123456) printed whole; IsShort keeps only the stamp and tab.
TEST_F(FileLogTest, HeaderFormat) {
  const struct {
    const char* name;
    int sid;
    int64_t tick;
    const char* prefix;
    bool isShort;
    const char* header;
  } cases[] = {
      {"no_session", -1, -1, "", false, "2024-06-04 09:05:03\t-\t-\t"},
      {"zero_is_a_number", 0, 0, "", false, "2024-06-04 09:05:03\t0\t0\t"},
      {"session_and_prefix", 12, 3456, "-->", false, "2024-06-04 09:05:03\t12\t3456\t--> "},
      {"large_tick", 99999, 86400123456, "", false, "2024-06-04 09:05:03\t99999\t86400123456\t"},
      {"short", 12, 3456, "-->", true, "2024-06-04 09:05:03\t"},
  };
  // Single-digit month, day and time fields are printed with two digits, as the expected headers
  // show.
  clock.Set(LocalTime(2024, 6, 4, 9, 5, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFileLog log(c.name, dir.Path(), "SRV", clock.Fn());
    log.IsShort = c.isShort;
    log.Write("text", c.sid, {}, c.prefix, c.tick);
    EXPECT_EQ(FileLines(dir / (std::string(c.name) + "/SRV-2024-06-04.txt")),
              std::vector<std::string>{std::string(c.header) + "text"});
  }
}

// Error and Warning mark only the first line with "!Error: " or "!Warning: " and add no direction
// prefix; a warning given no session or tick shows "-" for both.
TEST_F(FileLogTest, ErrorsAndWarningsAreMarkedWithoutPrefix) {
  TFileLog log("", dir.Path(), "SRV", clock.Fn());
  log.Error("disk full", 3, 9);
  log.Warning("slow answer\r\nsecond line");
  EXPECT_EQ(FileLines(dir / "SRV-2024-06-14.txt"),
            (std::vector<std::string>{std::string(kNoonStamp) + "3\t9\t!Error: disk full",
                                      std::string(kNoonStamp) + "-\t-\t!Warning: slow answer",
                                      std::string(kNoonStamp) + "-\t-\tsecond line"}));
}

// The 127-byte limit applies to each split line's text, not counting the header; the repeating
// digits make the cut point visible.
TEST_F(FileLogTest, KeepsTheFirst127BytesOfEachLine) {
  std::string digits;
  for (int i = 0; i < 300; ++i) digits += static_cast<char>('0' + i % 10);
  const struct {
    const char* name;
    std::string message;
    std::vector<std::string> lines;
  } cases[] = {
      {"exact", digits.substr(0, 127), {digits.substr(0, 127)}},
      {"one_over", digits.substr(0, 128), {digits.substr(0, 127)}},
      {"long", digits, {digits.substr(0, 127)}},
      {"each_line_cut",
       digits + "\r\nshort\n" + digits.substr(5),
       {digits.substr(0, 127), "short", digits.substr(5, 127)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFileLog log(c.name, dir.Path(), "", clock.Fn());
    log.Write(c.message, 1, {}, "-->", 2);
    const auto expected = WithHeader(std::string(kNoonStamp) + "1\t2\t--> ", c.lines);
    EXPECT_EQ(FileLines(dir / (std::string(c.name) + "/2024-06-14.txt")), expected);
    EXPECT_EQ(BufLines(log.GetBuf(0)), expected);
  }
}

// The base is accepted with or without a trailing slash; a service adds its own folder, and a
// prefix goes in front of the date.
TEST_F(FileLogTest, FileNamesAndFolders) {
  const struct {
    const char* service;
    const char* base;  // relative to the temporary folder
    const char* prefix;
    const char* file;
  } cases[] = {
      {"", "logs/", "SRV", "logs/SRV-2024-06-14.txt"},
      {"", "logs/", "PHP", "logs/PHP-2024-06-14.txt"},
      {"proxy", "logs/", "", "logs/proxy/2024-06-14.txt"},
      {"proxy", "nested/new/logs", "", "nested/new/logs/proxy/2024-06-14.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TFileLog log(c.service, dir / c.base, c.prefix, clock.Fn());
    // The folder, even several levels deep, must exist before anything is written.
    EXPECT_TRUE(fs::is_directory(fs::path(dir / c.file).parent_path())) << "made when constructed";
    log.Write("x");
    EXPECT_EQ(FileLines(dir / c.file).size(), 1u);
  }
}

// One Write with a session node adds a single "l" child holding all its lines, each ended by CR
// LF; a null node records nothing, yet the file still gets the line, so 2 + 1 = 3.
TEST_F(FileLogTest, WriteAppendsTheBlockToTheHistory) {
  TFileLog log("", dir.Path(), "MTA", clock.Fn());
  pugi::xml_document doc;
  pugi::xml_node session = doc.append_child("session");
  log.Write("first\nsecond", 4, session, "-->", 7);
  log.Write("not recorded", 4, pugi::xml_node(), "-->", 8);

  const std::string header = std::string(kNoonStamp) + "4\t7\t--> ";
  int count = 0;
  for (pugi::xml_node l : session.children()) {
    ++count;
    EXPECT_STREQ(l.name(), "l");
    EXPECT_EQ(std::string(l.text().get()), header + "first\r\n" + header + "second\r\n");
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(FileLines(dir / "MTA-2024-06-14.txt").size(), 3u);
}

// --- Days ----------------------------------------------------------------

TEST_F(FileLogTest, FirstLineOfANewDayGoesToANewFile) {
  // The second case keeps the day of the month: an idle log must not reuse
  // last month's file.
  const struct {
    const char* name;
    TTime before;
    TTime after;
    const char* beforeFile;
    const char* afterFile;
  } cases[] = {
      {"midnight", LocalTime(2024, 6, 14, 23, 59, 59), LocalTime(2024, 6, 15, 0, 0, 0),
       "2024-06-14.txt", "2024-06-15.txt"},
      {"same_day_next_month", LocalTime(2024, 6, 14, 10, 0, 0), LocalTime(2024, 7, 14, 10, 0, 0),
       "2024-06-14.txt", "2024-07-14.txt"},
      {"month_end", LocalTime(2024, 6, 30, 23, 59, 59), LocalTime(2024, 7, 1, 0, 0, 1),
       "2024-06-30.txt", "2024-07-01.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Set(c.before);
    // The clock is set before the log is built, so the first Write opens the earlier day's file.
    TFileLog log(c.name, dir.Path(), "", clock.Fn());
    log.Write("before");
    clock.Set(c.after);
    log.Write("after");
    const std::string folder = dir / (std::string(c.name) + "/");
    const auto beforeLines = FileLines(folder + c.beforeFile);
    const auto afterLines = FileLines(folder + c.afterFile);
    ASSERT_EQ(beforeLines.size(), 1u);
    ASSERT_EQ(afterLines.size(), 1u);
    EXPECT_TRUE(beforeLines[0].ends_with("before"));
    EXPECT_TRUE(afterLines[0].ends_with("after"));
  }
}

// WriteFromBuf uses each entry's own time for its stamp and its day file and the tick stored with
// it, with the session given to the call (5).
TEST_F(FileLogTest, GroupedSessionIsSplitByTheDayOfEachLine) {
  TFileLog log("proxy", dir.Path(), "", clock.Fn());
  // Another session has already moved the log to the new day.
  clock.Set(LocalTime(2024, 6, 15, 0, 0, 5));
  // Moves the open file to the 15th first, so the older entries must still go back to the 14th's
  // file.
  log.Write("other session", 9, {}, "", 1);

  TLogBuf buf;
  buf.Write("EHLO client", 10, "<--", LocalTime(2024, 6, 14, 23, 59, 58));
  buf.Write("250-hello\r\n250 SIZE", 20, "-->", LocalTime(2024, 6, 14, 23, 59, 59));
  buf.Write("MAIL FROM:<a@b>", 1000, "<--", LocalTime(2024, 6, 15, 0, 0, 0));
  buf.Write("closed", 2000, "", LocalTime(2024, 6, 15, 0, 0, 1));
  pugi::xml_document doc;
  pugi::xml_node session = doc.append_child("session");
  // The "closed" entry has an empty prefix, so its line has no arrow and no space after the tick.
  log.WriteFromBuf(buf, 5, session);

  const std::vector<std::string> oldDay = {
      "2024-06-14 23:59:58\t5\t10\t<-- EHLO client",
      "2024-06-14 23:59:59\t5\t20\t--> 250-hello",
      "2024-06-14 23:59:59\t5\t20\t--> 250 SIZE",
  };
  const std::vector<std::string> newDay = {
      "2024-06-15 00:00:05\t9\t1\tother session",
      "2024-06-15 00:00:00\t5\t1000\t<-- MAIL FROM:<a@b>",
      "2024-06-15 00:00:01\t5\t2000\tclosed",
  };
  EXPECT_EQ(FileLines(dir / "proxy/2024-06-14.txt"), oldDay);
  EXPECT_EQ(FileLines(dir / "proxy/2024-06-15.txt"), newDay);

  std::vector<std::string> history;
  for (pugi::xml_node l : session.children("l")) history.push_back(l.text().get());
  // The history gets one "l" child for each run of lines on the same day, here two.
  EXPECT_EQ(history,
            (std::vector<std::string>{oldDay[0] + "\r\n" + oldDay[1] + "\r\n" + oldDay[2] + "\r\n",
                                      newDay[1] + "\r\n" + newDay[2] + "\r\n"}));

  // The ring keeps write order, not time order: the other session's line comes first although its
  // stamp is the latest.
  std::vector<std::string> ring = {newDay[0]};
  ring.insert(ring.end(), oldDay.begin(), oldDay.end());
  ring.insert(ring.end(), newDay.begin() + 1, newDay.end());
  EXPECT_EQ(BufLines(log.GetBuf(0)), ring);
}

// CloseLog closes only when the clock's day differs from the open file's day; 23:59:59 of the same
// day keeps it open, and the next Write after closing opens the new day's file.
TEST_F(FileLogTest, CloseLogClosesOnlyAfterTheDayChanged) {
  TFileLog log("", dir.Path(), "SRV", clock.Fn());
  log.CloseLog();  // nothing open yet
  EXPECT_FALSE(log.IsOpen());

  log.Write("noon");
  EXPECT_TRUE(log.IsOpen());
  clock.Set(LocalTime(2024, 6, 14, 23, 59, 59));
  log.CloseLog();
  EXPECT_TRUE(log.IsOpen()) << "same day";

  clock.Set(LocalTime(2024, 6, 15, 0, 0, 0));
  log.CloseLog();
  EXPECT_FALSE(log.IsOpen());
  log.Write("next day");
  EXPECT_TRUE(log.IsOpen());
  EXPECT_EQ(FileLines(dir / "SRV-2024-06-14.txt").size(), 1u);
  EXPECT_EQ(FileLines(dir / "SRV-2024-06-15.txt").size(), 1u);
}

// CloseStaleLogs is static and reaches every TFileLog alive at the call; the log on today's clock
// stays open.
TEST_F(FileLogTest, CloseStaleLogsReachesEveryLiveLog) {
  TFakeClock today(LocalTime(2024, 6, 15, 8, 0, 0));
  std::vector<std::unique_ptr<TFileLog>> stale;
  for (const char* prefix : {"SRV", "PHP", "MTA"}) {
    stale.push_back(std::make_unique<TFileLog>("", dir.Path(), prefix, clock.Fn()));
    stale.back()->Write("yesterday");
  }
  TFileLog current("proxy", dir.Path(), "", today.Fn());
  current.Write("today");
  // A destroyed log must have left the list.
  stale.erase(stale.begin() + 1);

  clock.Set(LocalTime(2024, 6, 15, 8, 0, 0));
  TFileLog::CloseStaleLogs();
  for (const auto& log : stale) EXPECT_FALSE(log->IsOpen());
  EXPECT_TRUE(current.IsOpen());
}

// SetBasePath closes the file, appends the service folder to the new base and creates it; the old
// file keeps its line.
TEST_F(FileLogTest, SetBasePathMovesTheLog) {
  TFileLog log("proxy", dir / "old", "", clock.Fn());
  log.Write("in the old folder");
  log.SetBasePath(dir / "new");
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.BasePath(), dir / "new/proxy/");
  EXPECT_TRUE(fs::is_directory(dir / "new/proxy"));

  log.Write("in the new folder");
  const auto oldLines = FileLines(dir / "old/proxy/2024-06-14.txt");
  const auto newLines = FileLines(dir / "new/proxy/2024-06-14.txt");
  ASSERT_EQ(oldLines.size(), 1u);
  ASSERT_EQ(newLines.size(), 1u);
  EXPECT_TRUE(newLines[0].ends_with("in the new folder"));

  // Reset alone reopens the same day's file and appends.
  log.Reset();
  EXPECT_FALSE(log.IsOpen());
  log.Write("after reset");
  EXPECT_EQ(FileLines(dir / "new/proxy/2024-06-14.txt").size(), 2u);
}

// --- Failures ------------------------------------------------------------

TEST_F(FileLogTest, UnopenableFileThrowsAndTheNextLineRetries) {
  // Two ways the open fails: a plain file where the logs folder must be, or a folder named like
  // the day file.
  const struct {
    const char* name;
    const char* blocker;  // what stands in the way, relative to the case folder
    bool blockerIsFolder;
  } cases[] = {
      {"folder_is_a_file", "logs", false},
      {"file_is_a_folder", "logs/SRV-2024-06-14.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir / (std::string(c.name) + "/");
    const std::string blocker = root + c.blocker;
    if (c.blockerIsFolder) {
      fs::create_directories(blocker);
    } else {
      WriteText(blocker, "not a folder");
    }
    TFileLog log("", root + "logs", "SRV", clock.Fn());
    pugi::xml_document doc;
    pugi::xml_node session = doc.append_child("session");
    try {
      log.Write("lost line", 1, session);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      // The exception text must name the full path that could not be opened.
      EXPECT_NE(std::string(error.what()).find(root + "logs/SRV-2024-06-14.txt"), std::string::npos)
          << error.what();
    }
    EXPECT_FALSE(log.IsOpen());
    // The line is still shown to the panel and kept with the session.
    EXPECT_EQ(log.BufPos(), 1);
    EXPECT_TRUE(session.child("l"));

    // With the blocker gone, the next Write tries to open again, and the lost line stays absent
    // from the file.
    fs::remove_all(blocker);
    log.Write("second line");
    EXPECT_TRUE(log.IsOpen());
    const auto lines = FileLines(root + "logs/SRV-2024-06-14.txt");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("second line"));
  }
}

// --- Following the log ---------------------------------------------------

TEST_F(FileLogTest, GetBufReturnsOnlyWhatIsNew) {
  // GetBuf(previous, &next) returns the lines from position previous onward and stores BufPos in
  // next; starting next at -7 shows an empty log still sets it to 0.
  TFileLog log("", dir.Path(), "SRV", clock.Fn());
  int64_t next = -7;
  EXPECT_EQ(log.GetBuf(0, &next), "");
  EXPECT_EQ(next, 0);

  const std::string header = std::string(kNoonStamp) + "-\t-\t";
  log.Write("L0\nL1\nL2");
  EXPECT_EQ(log.GetBuf(0, &next), header + "L0\n" + header + "L1\n" + header + "L2\n");
  EXPECT_EQ(next, 3);
  log.Write("L3");
  log.Write("L4");
  EXPECT_EQ(log.GetBuf(next, &next), header + "L3\n" + header + "L4\n");
  EXPECT_EQ(next, 5);
  EXPECT_EQ(log.GetBuf(5), "") << "nothing new";
  // A position past BufPos returns nothing rather than failing.
  EXPECT_EQ(log.GetBuf(9), "") << "ahead of the log";
}

// IsShort keeps only the stamp, so the last 'L' in each line is the message's own; the final LF
// adds no line, giving 605.
TEST_F(FileLogTest, GetBufFarBehindReturnsTheHeldLines) {
  TFileLog log("", dir.Path(), "SRV", clock.Fn());
  log.IsShort = true;
  std::string message;
  for (int i = 0; i < 605; ++i) message += "L" + std::to_string(i) + "\n";
  log.Write(message);
  ASSERT_EQ(log.BufPos(), 605);

  const auto lineNumbers = [&](int64_t previous) {
    std::vector<int> numbers;
    for (const auto& line : BufLines(log.GetBuf(previous))) {
      numbers.push_back(std::stoi(line.substr(line.rfind('L') + 1)));
    }
    return numbers;
  };
  const auto range = [](int first, int last) {
    std::vector<int> numbers;
    for (int i = first; i <= last; ++i) numbers.push_back(i);
    return numbers;
  };
  const struct {
    int64_t previous;
    int first;
  } cases[] = {
      {std::numeric_limits<int64_t>::min(), 105},
      {-1, 105},
      {0, 105},
      {104, 105},
      {105, 105},
      {106, 106},
      {604, 604},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous);
    EXPECT_EQ(lineNumbers(c.previous), range(c.first, 604));
  }
}

// --- Collected session lines ---------------------------------------------

TEST(LogBufTest, KeepsEntriesInOrderAndIgnoresEmptyOnes) {
  // No time given means now; an empty entry is ignored; text is stored unsplit until written to a
  // log.
  TLogBuf buf;
  const TTime before = std::chrono::system_clock::now();
  buf.Write("first", 10, "<--");
  buf.Write("");
  const TTime given = LocalTime(2024, 6, 14, 23, 59, 59);
  buf.Write("second\r\nline", 20, "", given);
  const TTime after = std::chrono::system_clock::now();

  ASSERT_EQ(buf.Count(), 2u);
  EXPECT_EQ(buf[0].Text, "first");
  EXPECT_EQ(buf[0].Rec.Prefix, "<--");
  EXPECT_EQ(buf[0].Rec.Tick, 10);
  EXPECT_GE(buf[0].Rec.DT, before) << "no time given means now";
  EXPECT_LE(buf[0].Rec.DT, after);
  EXPECT_EQ(buf[1].Text, "second\r\nline") << "split only when written";
  EXPECT_EQ(buf[1].Rec.DT, given);

  buf.Clear();
  EXPECT_EQ(buf.Count(), 0u);
  EXPECT_EQ(buf.begin(), buf.end());
}

// --- Many threads --------------------------------------------------------
// Runs under ThreadSanitizer in CI (the suite name is matched there).

// Line `part` ('a' or 'b') of message `n` of writer `w`, as written and as
// it must read after the time stamp.
std::string Message(int w, int n, char part) {
  // Writer, message number and part make every line unique, so a line can be traced back to
  // exactly one Write.
  char text[96];
  std::snprintf(text, sizeof text, "w%d n%d %c 250 2.0.0 Ok: queued as 4F2A1C3B9D", w, n, part);
  return text;
}
std::string AfterStamp(int w, int n, char part) {
  return std::to_string(w) + "\t" + std::to_string(n) + "\t--> " + Message(w, n, part);
}

// Reads writer, message number and part back from a line; false when the line
// is not exactly one that a writer wrote.
constexpr size_t kStampLen = 20;  // "yyyy-mm-dd hh:mm:ss\t"
// Skips the stamp by its fixed length, reads writer and message from the session and tick fields,
// then rebuilds the whole rest, so any torn or mixed text fails the comparison.
bool ParseLine(const std::string& line, int writers, int& w, int& n, char& part) {
  if (line.size() < kStampLen) return false;
  const char* rest = line.c_str() + kStampLen;
  if (std::sscanf(rest, "%d\t%d\t--> w%*d n%*d %c", &w, &n, &part) != 3) return false;
  // w is range-checked before the caller indexes per-writer vectors with it.
  return w >= 0 && w < writers && rest == AfterStamp(w, n, part);
}

// Four writers each write 500 two-line messages starting at 23:59:59, while a follower polls the
// ring and a closer keeps calling CloseStaleLogs.
TEST(FileLogConcurrencyTest, WritersFollowerAndCloserKeepLinesWhole) {
  constexpr int kWriters = 4;
  constexpr int kMessages = 500;  // of two lines each
  TTempDir dir;
  TFakeClock clock(LocalTime(2024, 6, 14, 23, 59, 59));
  TFileLog log("proxy", dir.Path(), "", clock.Fn());

  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kMessages; ++n) {
        // Midnight passes while every thread is writing.
        if (w == 0 && n == kMessages / 2) clock.Set(LocalTime(2024, 6, 15, 0, 0, 0));
        log.Write(Message(w, n, 'a') + "\r\n" + Message(w, n, 'b'), w, {}, "-->", n);
      }
      --writersLeft;
    });
  }

  // The follower sees whole lines, each writer's in order, and loses none
  // unless it fell behind by more than the ring holds.
  std::string followerError;
  threads.emplace_back([&] {
    int64_t pos = 0;
    std::vector<int> lastSeen(kWriters, -1);
    while (followerError.empty()) {
      // Read before polling, so one last pass after all writers finish still collects the
      // remaining lines.
      const bool last = writersLeft == 0;
      const int64_t previous = pos;
      const auto lines = BufLines(log.GetBuf(previous, &pos));
      // The position returned matches the text: a gap only where the ring
      // had dropped lines.
      const auto expected = std::min<int64_t>(pos - previous, TFileLog::kBufLines);
      if (static_cast<int64_t>(lines.size()) != expected) {
        followerError = "got " + std::to_string(lines.size()) + " lines for " +
                        std::to_string(pos - previous) + " new";
      }
      for (const auto& line : lines) {
        int w = -1, n = -1;
        char part = 0;
        if (!ParseLine(line, kWriters, w, n, part)) {
          followerError = "malformed line: " + line;
          break;
        }
        // Message n part a counts as 2n and part b as 2n + 1; each writer's values must strictly
        // rise, e.g. 6 then 7 for message 3.
        const int order = n * 2 + (part == 'b');
        if (order <= lastSeen[w]) followerError = "out of order: " + line;
        lastSeen[w] = order;
      }
      if (last) break;
      std::this_thread::yield();
    }
  });
  // CloseStaleLogs runs while the day changes, racing with writers that reopen the file.
  threads.emplace_back([&] {
    while (writersLeft > 0) {
      TFileLog::CloseStaleLogs();
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(followerError, "");
  // 4 writers × 500 messages × 2 lines = 4000 lines.
  EXPECT_EQ(log.BufPos(), kWriters * kMessages * 2);

  // Every line exactly once, the two lines of a message next to each other,
  // each writer's messages in order, the old day before the new.
  std::vector<std::string> lines = FileLines(dir / "proxy/2024-06-14.txt");
  const auto newDay = FileLines(dir / "proxy/2024-06-15.txt");
  EXPECT_FALSE(lines.empty());
  EXPECT_FALSE(newDay.empty());
  lines.insert(lines.end(), newDay.begin(), newDay.end());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kMessages * 2));
  std::vector<int> next(kWriters, 0);
  // Stepping by two checks that part b follows part a directly in the file and that each writer's
  // message numbers run 0, 1, 2 without gaps or repeats.
  for (size_t i = 0; i < lines.size(); i += 2) {
    int w = -1, n = -1;
    char part = 0;
    ASSERT_TRUE(ParseLine(lines[i], kWriters, w, n, part)) << lines[i];
    ASSERT_EQ(part, 'a') << lines[i];
    ASSERT_EQ(n, next[w]) << "writer " << w << " lost or repeated a message";
    EXPECT_EQ(lines[i + 1].substr(kStampLen), AfterStamp(w, n, 'b')) << "a message was split";
    ++next[w];
  }
}

}  // namespace
