// The names the account functions accept, the folder changes behind them
// (links, case, a rename onto an empty folder), and the list request rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "service/admin/account_folders.h"
#include "service/admin/account_names.h"
#include "service/admin/gui_accounts.h"
#include "service/admin/gui_lists.h"

namespace {

namespace fs = std::filesystem;

// Each row says whether IsDomainName, IsUserName and IsMarkerName accept the text. 255 characters
// pass and 256 fail, and a NUL fails. "[Default]" passes only as a domain. A marker needs
// non-empty parts around an underscore plus a .sndr or .rcpt ending.
TEST(AccountNames, WhatNamesAFolderOrFile) {
  struct TCase {
    std::string text;
    bool domain, user, marker;
  };
  const TCase cases[] = {
      {"example.com", true, true, false},
      {"[Default]", true, false, false},
      {"o'brien", false, false, false},
      {"a+b=c{d}~", false, true, false},
      {"", false, false, false},
      {".", false, false, false},
      {"..", false, false, false},
      {"a/b", false, false, false},
      {"../x", false, false, false},
      {std::string("a\0b", 3), false, false, false},
      {std::string(255, 'a'), true, true, false},
      {std::string(256, 'a'), false, false, false},
      {"cid_fid.sndr", false, true, true},
      {"cid_fid_3.rcpt", false, true, true},
      {"c-1_f-2.rcpt", false, true, true},
      {"cidfid.sndr", true, true, false},
      {"_fid.sndr", false, true, false},
      {"cid_.sndr", false, true, false},
      {"cid_fid.txt", false, true, false},
      {"cid_f/d.sndr", false, false, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(IsDomainName(c.text), c.domain) << c.text;
    EXPECT_EQ(IsUserName(c.text), c.user) << c.text;
    EXPECT_EQ(IsMarkerName(c.text), c.marker) << c.text;
  }
  using TNames = std::vector<std::string>;
  // A path is empty for the root, or one or two names each closed by "/". A missing slash, an
  // empty name, a third level, "." or ".." makes it fail.
  EXPECT_EQ(SplitAccountsPath(""), TNames{});
  EXPECT_EQ(SplitAccountsPath("d.test/"), TNames{"d.test"});
  EXPECT_EQ(SplitAccountsPath("d.test/u/"), (TNames{"d.test", "u"}));
  for (const char* bad : {"d.test", "/", "d.test//", "d.test/u/x/", "../", "d.test/../", "./"}) {
    EXPECT_FALSE(SplitAccountsPath(bad)) << bad;
  }
  // The five bytes "a\nb\0c" come back as "a_b_c", and a long id is quoted cut to its first 64
  // characters.
  EXPECT_EQ(InvalidName(std::string("a\nb\0c", 5)), "Invalid name 'a_b_c'");
  EXPECT_EQ(InvalidId(std::string(100, 'x')), "Invalid id '" + std::string(64, 'x') + "'");
}

TEST(ListRequests, ValuesAreCheckedBeforeTheDatabase) {
  // A column the list kind lacks falls back to "id". "ip_from" belongs to the IP list only, and
  // text matching no column is replaced whole.
  EXPECT_EQ(ListSortColumn(TListKind::Email, "email"), "email");
  EXPECT_EQ(ListSortColumn(TListKind::Email, "ip_from"), "id");
  EXPECT_EQ(ListSortColumn(TListKind::IP, "ip_from"), "ip_from");
  EXPECT_EQ(ListSortColumn(TListKind::IP, "id; DROP TABLE ip_list"), "id");
  // The order is matched case-insensitively but exactly, so "desc " with its space gives "ASC".
  EXPECT_EQ(ListSortOrder("DeSc"), "DESC");
  EXPECT_EQ(ListSortOrder("desc "), "ASC");
  // Sizes of zero or below give 15; sizes above 500 give 500.
  EXPECT_EQ(ListPerPage(0), 15);
  EXPECT_EQ(ListPerPage(-3), 15);
  EXPECT_EQ(ListPerPage(501), 500);
  // An empty expiry stays empty and a bare date gets midnight. Impossible days, unpadded fields,
  // hour 24, a "T", missing seconds and trailing text all fail.
  EXPECT_EQ(ListExpiry(""), "");
  EXPECT_EQ(ListExpiry("2030-02-28"), "2030-02-28 00:00:00");
  EXPECT_EQ(ListExpiry("2030-02-28 23:59:59"), "2030-02-28 23:59:59");
  for (const char* bad : {"2030-02-30", "2030-2-28", "2030-02-28 24:00:00", "2030-02-28T01:02:03",
                          "2030-02-28 01:02", "now", "2030-02-28'; --"}) {
    EXPECT_FALSE(ListExpiry(bad)) << bad;
  }
  EXPECT_TRUE(IsListEntryText("user@example.com"));
  EXPECT_TRUE(IsListEntryText("*@example.com"));
  EXPECT_TRUE(IsListEntryText("example.com"));
  for (const char* bad : {"", "a", "..", ".", "a/b", "x'; DROP TABLE email_list; --", "[Default]",
                          "a b@c.d", "\"q\"@c.d"}) {
    EXPECT_FALSE(IsListEntryText(bad)) << bad;
  }
  EXPECT_TRUE(IsIpDisplayText("10.0.0.0-10.0.0.255"));
  EXPECT_TRUE(IsIpDisplayText("10.0.0.0/24"));
  EXPECT_FALSE(IsIpDisplayText("../../etc/passwd"));
  EXPECT_FALSE(IsIpDisplayText("."));
}

TEST(RoutingText, ACopyIsCheckedFirst) {
  // Valid text gives "" and anything else a message. A path needs domain, host and port, a port of
  // 65536 fails, and the root must be closed.
  EXPECT_EQ(CheckRoutingText("<routing scheme=\"1\"/>"), "");
  EXPECT_EQ(
      CheckRoutingText("<routing><path domain=\"a\" host=\"h\" port=\"25\"/><!-- c --></routing>"),
      "");
  for (const char* bad :
       {"", "<routing>", "<other/>", "<routing><path host=\"h\" port=\"25\"/></routing>",
        "<routing><path domain=\"a\" port=\"25\"/></routing>",
        "<routing><path domain=\"a\" host=\"h\" port=\"65536\"/></routing>",
        "<routing><path domain=\"a\" host=\"h\"/></routing>"}) {
    EXPECT_NE(CheckRoutingText(bad), "") << bad;
  }
}

class AccountFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh directory holding the accounts root and a sibling "outside" tree,
    // whose one file must survive the link tests.
    char pattern[] = "/tmp/cv-accounts.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fTop = pattern;
    fs::create_directories(fTop / "outside" / "keep");
    std::ofstream(fTop / "outside" / "keep" / "file") << "kept";
    fAcc = fTop / "accounts";
    fs::create_directories(fAcc);
  }
  void TearDown() override { fs::remove_all(fTop); }

  TAccountFolders Folders() const { return TAccountFolders(fAcc.string() + "/"); }

  fs::path fTop, fAcc;
};

TEST_F(AccountFoldersTest, LinksAreNeitherFollowedNorDeletedThrough) {
  const TAccountFolders folders = Folders();
  ASSERT_TRUE(folders.Create({"d.test", "u"}));
  fs::create_directory_symlink(fTop / "outside", fAcc / "d.test" / "u" / "out");
  // Links to the outside tree sit inside a user folder and where a domain folder would be.
  fs::create_directory_symlink(fTop / "outside", fAcc / "linked.test");
  // A link is no folder: it is not listed, walked into or marked through.
  EXPECT_EQ(folders.List({}, "").names, std::vector<std::string>{"d.test"});
  EXPECT_FALSE(folders.Create({"linked.test", "x"}));
  EXPECT_FALSE(folders.SetMarker({"linked.test"}, "c_f.sndr", true, false));
  // On the root with both flags true, the marker lands in d.test/u but does not pass through the
  // "out" link.
  EXPECT_TRUE(folders.SetMarker({}, "c_f.sndr", true, true));
  EXPECT_FALSE(fs::exists(fTop / "outside" / "c_f.sndr"));
  EXPECT_TRUE(fs::exists(fAcc / "d.test" / "u" / "c_f.sndr"));
  // Removing the link by name fails. Removing d.test deletes it, while the file behind its inner
  // link survives.
  EXPECT_FALSE(folders.Remove({}, "linked.test"));
  EXPECT_TRUE(folders.Remove({}, "d.test"));
  EXPECT_FALSE(fs::exists(fAcc / "d.test"));
  EXPECT_TRUE(fs::exists(fTop / "outside" / "keep" / "file"));
}

TEST_F(AccountFoldersTest, RenamesNeverReplaceAFolder) {
  const TAccountFolders folders = Folders();
  ASSERT_TRUE(folders.Create({"a.test", "u"}));
  ASSERT_TRUE(folders.Create({"empty.test"}));
  using R = TAccountFolders::TRename;
  // rename(2) would replace the empty folder.
  EXPECT_EQ(folders.Rename({}, "a.test", "empty.test"), R::Exists);
  // A target differing only in case counts as existing as well.
  EXPECT_EQ(folders.Rename({}, "a.test", "EMPTY.test"), R::Exists);
  EXPECT_EQ(folders.Rename({}, "gone.test", "b.test"), R::Missing);
  EXPECT_TRUE(fs::exists(fAcc / "a.test" / "u"));
  // Changing only the case of a folder's own name is allowed and keeps its content.
  EXPECT_EQ(folders.Rename({}, "a.test", "A.test"), R::Done);
  EXPECT_TRUE(fs::exists(fAcc / "A.test" / "u"));
  // Another case of an existing folder is that folder.
  ASSERT_TRUE(folders.Create({"a.TEST", "U"}));
  // That create went into the existing A.test/u, so the lists gain no entry.
  EXPECT_EQ(folders.List({}, "").names, (std::vector<std::string>{"A.test", "empty.test"}));
  EXPECT_EQ(folders.List({"A.test"}, "").names, std::vector<std::string>{"u"});
}

}  // namespace
