// The pieces the history and quarantine pages are made of: which ids name a
// file and where it lies, the row filter, the paging, the page-safe texts,
// and the bound on the log lines a session record keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "service/storage/session_history.h"
#include "service/storage/store_files.h"
#include "service/storage/store_ids.h"
#include "service/storage/store_listing.h"
#include "tests/support/test_support.h"

namespace {

// The dated folder comes from the first eight digits as YYMMDDHH: "24011509" becomes
// "2024-01/15/09/". A qid is a sid plus "-" and three upper-case hex characters, such as "-00A".
TEST(StoreIds, OnlyWellFormedIdsNameAFileInsideTheStoreFolder) {
  EXPECT_EQ(SessionFilePath("/h/", "2401150930450001"), "/h/2024-01/15/09/2401150930450001.xml");
  EXPECT_EQ(QuarantineFilePath("/q/", "24011509304500FF-00A"),
            "/q/2024-01/15/09/24011509304500FF-00A.eml");
  EXPECT_EQ(DatedFolder("24011509304500FF-00A"), "2024-01/15/09/");
  // Rejected ids include path climbing, lengths 15 and 17, lower-case hex, a non-hex letter and
  // quote-laden text, and each must give an empty path or folder.
  const char* bad[] = {"",
                       "../../etc/passwd",
                       "2401150930450001/../../x",
                       "240115093045000",    // 15 characters
                       "24011509304500ff",   // lower-case hex
                       "2401150930450G01",   // a letter among the digits
                       "24011509304500010",  // 17 characters
                       "%' OR '1'='1"};
  for (const char* id : bad) {
    EXPECT_EQ(SessionFilePath("/h/", id), "") << id;
    EXPECT_EQ(QuarantineFilePath("/q/", id), "") << id;
    EXPECT_EQ(DatedFolder(id), "") << id;
  }
  // The trailing NUL makes a 17-byte string whose C-string prefix is a valid sid, so the length
  // check has to use the full std::string size.
  EXPECT_EQ(SessionFilePath("/h/", std::string("2401150930450001\0", 17)), "");
  EXPECT_EQ(QuarantineFilePath("/q/", "2401150930450001"), "") << "a sid is not a qid";
  EXPECT_EQ(QuarantineFilePath("/q/", "2401150930450001-00g"), "");
  EXPECT_EQ(QuarantineFilePath("/q/", "2401150930450001_001"), "");
  EXPECT_EQ(SessionFilePath("/h/", "2401150930450001-001"), "") << "a qid is not a sid";
}

TEST(StoreListing, FilterTypesDaysAndLiteralAddressPatterns) {
  TListingRequest request;
  // Dates are day serials in which 1 is 1899-12-31, so 45306 is 2024-01-15.
  request.date = 45306;  // 2024-01-15
  request.domain = "d";
  request.user = "u";
  struct {
    int64_t type;
    const char* condition;
  } cases[] = {
      {-1, ""}, {0, " AND \"to\" ILIKE $2 ESCAPE '\\'"}, {1, " AND \"from\" ILIKE $2 ESCAPE '\\'"},
      {7, ""},  // unknown types list everything
      {-5, ""},
  };
  for (const auto& c : cases) {
    request.type = c.type;
    const auto filter = BuildListingFilter(request);
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->sql, std::string("dt >= $1::date AND dt < $1::date + 1") + c.condition)
        << c.type;
    EXPECT_EQ(filter->params.front(), "2024-01-15");
    // The address pattern is the second parameter, and it exists only when a condition was added.
    EXPECT_EQ(filter->params.size(), c.condition[0] ? 2u : 1u);
  }
  request.type = 1;
  request.user = "50%_a\\b";
  // LIKE wildcards and the backslash are escaped before wrapping: "50%_a\b" becomes "50\%\_a\\b",
  // and then "%" + user + "@" + domain + "%".
  EXPECT_EQ(BuildListingFilter(request)->params.back(), "%50\\%\\_a\\\\b@d%");
  request.domain.clear();
  // Without a domain, type 1 adds no address parameter.
  EXPECT_EQ(BuildListingFilter(request)->params.size(), 1u) << "no domain: no address filter";

  EXPECT_EQ(DayText(1), "1899-12-31");
  EXPECT_EQ(DayText(2958465), "9999-12-31");
  // Serials below 1 or above 2958465 (9999-12-31) make BuildListingFilter return an empty result,
  // not a filter.
  for (int64_t day : {int64_t{0}, int64_t{-1}, int64_t{2958466}, INT64_MAX}) {
    request.date = day;
    EXPECT_FALSE(BuildListingFilter(request)) << day;
  }
}

TEST(StoreListing, PagingHoldsPageAndPerPageWithinBounds) {
  struct {
    int64_t page, perPage, total;
    int64_t wantPage, wantPages, wantLimit, wantOffset;
  } cases[] = {
      {1, 15, 0, 1, 0, 15, 0},   {0, 15, 40, 1, 3, 15, 0},        {-3, 15, 40, 1, 3, 15, 0},
      {2, 15, 40, 2, 3, 15, 15}, {9, 15, 40, 3, 3, 15, 30},       {1, 0, 4, 1, 4, 1, 0},
      {1, -7, 4, 1, 4, 1, 0},    {1, 100000, 1000, 1, 2, 500, 0}, {INT64_MAX, 1, 5, 5, 5, 1, 4},
  };
  for (const auto& c : cases) {
    TListingRequest request;
    request.page = c.page;
    request.perPage = c.perPage;
    const TPaging paging = MakePaging(request, c.total);
    EXPECT_EQ(paging.page, c.wantPage) << c.page << "/" << c.perPage;
    EXPECT_EQ(paging.pages, c.wantPages) << c.page << "/" << c.perPage;
    EXPECT_EQ(paging.limit, c.wantLimit) << c.page << "/" << c.perPage;
    EXPECT_EQ(paging.offset, c.wantOffset) << c.page << "/" << c.perPage;
  }
  TListingRequest request;
  // The rows text arrives with a leading comma, which PageText drops inside "records:[...]".
  EXPECT_EQ(PageText(MakePaging(request, 2), ",[1],[2]"),
            "{p:1,ptotal:1,rtotal:2,records:[[1],[2]]}");
  EXPECT_EQ(EmptyPageText(), "{p:0,ptotal:0,rtotal:0,records:[]}");
}

TEST(StoreListing, RequestFieldsAreParsedIntegersOrZero) {
  const std::map<std::string, std::string> fields = {
      {"page", "2"}, {"per_page", "1e3"}, {"max_subj", "20"}, {"date", "45306"},
      {"type", "x"}, {"domain", "d"},     {"qid", "Q"}};
  // From reads each field through this lookup, and a missing name yields an empty string.
  const auto field = [&](const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  const TListingRequest request = TListingRequest::From(field, "qid");
  EXPECT_EQ(request.page, 2);
  // "1e3" and "x" are not whole integers, so they parse to 0, just like trailing text or a value
  // past int64.
  EXPECT_EQ(request.perPage, 0) << "not a number";
  EXPECT_EQ(request.maxSubj, 20);
  EXPECT_EQ(request.date, 45306);
  EXPECT_EQ(request.type, 0);
  EXPECT_EQ(request.domain, "d");
  EXPECT_EQ(request.id, "Q");
  EXPECT_EQ(ParseInt(" 12 "), 12);
  EXPECT_EQ(ParseInt("12; DROP"), 0);
  EXPECT_EQ(ParseInt("99999999999999999999"), 0);
}

TEST(StoreListing, PageSafeTextAndSubjects) {
  // The backslash and single quote are escaped as well, so the text stays inert in attributes and
  // in script strings.
  EXPECT_EQ(PageSafe("a\"b&c<d>e'f\\g"), "a&quot;b&amp;c&lt;d&gt;e&#39;f&#92;g");
  // The 7 bytes are x, NUL, y, DEL, the two-byte é, and tab. Each control or non-ASCII character
  // becomes a single "_", giving "x_y___".
  EXPECT_EQ(PageSafe(std::string("x\0y\x7f\xc3\xa9\t", 7)), "x_y___");
  // One "_" per character: UTF-8 sequences whole, stray bytes each.
  EXPECT_EQ(PageSafe("\xe2\x82\xac|\xf0\x9f\x98\x80|\xe9t\xc3"), "_|_|_t_");
  EXPECT_EQ(PageSafe("</script><script>alert(1)</script>"),
            "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;");
  // A subject is cut to the first max characters plus "..." only when it is longer than max.
  EXPECT_EQ(SubjectText("abcdefghij", 4), "abcd...");
  EXPECT_EQ(SubjectText("abcd", 4), "abcd");
  EXPECT_EQ(SubjectText("abcdefghij", 0), "abcdefghij") << "0: not cut";
  // The encoded word is decoded with "_" read as a space, and tabs and control bytes each become a
  // space.
  EXPECT_EQ(SubjectText("=?utf-8?Q?hello_there?=", 0), "hello there");
  EXPECT_EQ(SubjectText("a\tb\x01", 0), "a b ");
  EXPECT_EQ(CutWithDots(std::string(200, 't'), 128), std::string(128, 't') + "...");
}

TEST(SessionHistoryLog, TheRecordKeepsAtMostOneMegabyteOfLinesAndSaysHowManyAreLeftOut) {
  TSessionHistory record;
  const std::string line(99, 'n');
  int64_t written = 0;
  // A client sending NOOPs for a long time: 20,000 lines of 100 bytes.
  for (int i = 0; i < 20000; ++i) {
    pugi::xml_node sink = record.LogSink(1);
    if (sink) {
      sink.append_child("l").text().set((line + "\n").c_str());
      record.LogWritten();
    }
    ++written;
  }
  // A buffered group of three lines that straddles nothing: all left out.
  if (pugi::xml_node sink = record.LogSink(3)) {
    sink.append_child("l").text().set("a\nb\nc\n");
    record.LogWritten();
  }
  written += 3;
  size_t bytes = 0, kept = 0;
  for (pugi::xml_node l : record.NLog.children("l")) {
    bytes += std::string_view(l.text().get()).size();
    ++kept;
  }
  EXPECT_LE(bytes, TSessionHistory::kMaxLogBytes);
  // Stopping within 200 bytes of the bound means at most one 100-byte line of room was wasted.
  EXPECT_GT(bytes, TSessionHistory::kMaxLogBytes - 200);
  // CloseLog appends the left-out count as the last child, here written minus kept.
  record.CloseLog();
  const std::string last = record.NLog.last_child().text().get();
  EXPECT_EQ(last, std::to_string(written - static_cast<int64_t>(kept)) +
                      " more log lines are left out of this record\r\n");
  record.CloseLog();
  EXPECT_EQ(std::string(record.NLog.last_child().text().get()), last) << "said once";
}

TEST(SessionHistoryLog, ABlockPastTheBoundIsCutAtALineEnd) {
  TSessionHistory record;
  pugi::xml_node sink = record.LogSink(2);
  ASSERT_TRUE(sink);
  // big plus "\n" plus "short\n" comes to kMaxLogBytes-3 bytes. Adding the 25-byte third line
  // would pass the bound, so the cut falls after "short\n".
  const std::string big(TSessionHistory::kMaxLogBytes - 10, 'x');
  sink.append_child("l").text().set((big + "\nshort\nlong line past the bound\n").c_str());
  record.LogWritten();
  EXPECT_TRUE(std::string(record.NLog.first_child().text().get()) == big + "\nshort\n")
      << "whole lines only";
  // A record that has been cut refuses every later sink, however small.
  EXPECT_FALSE(record.LogSink(1)) << "full";
  record.CloseLog();
  EXPECT_EQ(std::string(record.NLog.last_child().text().get()),
            "2 more log lines are left out of this record\r\n");
}

TEST(StoreFiles, AFileIsReplacedWholeAndAFailedWriteLeavesNoTrace) {
  TTempDir dir;
  const std::string path = dir.Path() + "a/b/c.xml";
  ASSERT_EQ(MakeFolderOf(path), 0);
  // The second write must replace "one" whole, leaving exactly 3 bytes, which is why a 2-byte
  // limit makes ReadSmallFile fail.
  ASSERT_EQ(WriteFileDurably(path, "one"), 0);
  ASSERT_EQ(WriteFileDurably(path, "two"), 0);
  std::string text;
  ASSERT_TRUE(ReadSmallFile(path, 100, text));
  EXPECT_EQ(text, "two");
  EXPECT_FALSE(ReadSmallFile(path, 2, text)) << "over the limit";
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path() + "a/b")) {
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary file is left";
  // WriteFileDurably does not create folders, so writing into a missing folder fails with a
  // nonzero result.
  EXPECT_NE(WriteFileDurably(dir.Path() + "missing/x.eml", "m"), 0);
}

}  // namespace
