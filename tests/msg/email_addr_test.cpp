// E-mail addresses: cutting free-form texts (SMTP arguments, header values)
// into user and domain, the text form of addresses and lists, and the
// locality check against a real accounts folder.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/msg/email_addr.h"
#include "tests/support/test_support.h"

using namespace std::string_literals;

namespace {

struct TParseCase {
  const char* name;
  std::string input;
  std::string user;
  std::string domain;
  std::string text;  // AsText
};

void PrintTo(const TParseCase& c, std::ostream* os) {
  *os << c.name;
}

std::string CaseName(const testing::TestParamInfo<TParseCase>& info) {
  return info.param.name;
}

class EmailAddrParse : public testing::TestWithParam<TParseCase> {};

TEST_P(EmailAddrParse, SplitsIntoUserAndDomain) {
  const TParseCase& c = GetParam();
  const TEmailAddr addr(c.input);
  EXPECT_EQ(addr.User(), c.user);
  EXPECT_EQ(addr.Domain(), c.domain);
  EXPECT_EQ(addr.AsText(), c.text);
  // Empty means both parts are empty, so "@example.com" (NoUser) and "john@" (NoDomain) are not
  // empty, while "@" and "<>" are.
  EXPECT_EQ(addr.IsEmpty(), c.user.empty() && c.domain.empty());

  // The same through a reused object: nothing of an earlier address remains.
  TEmailAddr reused("old.user@old.example");
  // SetAsText has to overwrite both parts even when the new text supplies only one of them.
  reused.SetAsText(c.input);
  EXPECT_EQ(reused.User(), c.user);
  EXPECT_EQ(reused.Domain(), c.domain);
  // This compares against the fresh object instead of recomputing, so both ways of setting an
  // address have to agree on emptiness.
  EXPECT_EQ(reused.IsEmpty(), addr.IsEmpty());
}

// Whitespace, brackets and what surrounds them.
INSTANTIATE_TEST_SUITE_P(
    Framing, EmailAddrParse,
    testing::Values(
        TParseCase{"Empty", "", "", "", ""}, TParseCase{"OnlyWhiteSpace", " \t\r\n ", "", "", ""},
        TParseCase{"EmptyBrackets", "<>", "", "", ""},
        TParseCase{"EmptyBracketsWithParameter", "  <> SIZE=100", "", "", ""},
        TParseCase{"Plain", "john@example.com", "john", "example.com", "john@example.com"},
        TParseCase{"LeadingWhiteSpace", " \t john@example.com", "john", "example.com",
                   "john@example.com"},
        TParseCase{"Bracketed", "<john@example.com>", "john", "example.com", "john@example.com"},
        TParseCase{"DisplayName", "John Doe <john@example.com>", "john", "example.com",
                   "john@example.com"},
        TParseCase{"QuotedDisplayNameWithComma", "\"Doe, John\" <john@example.com>", "john",
                   "example.com", "john@example.com"},
        TParseCase{"SmtpParameterAfterBracket", "<john@example.com> SIZE=1234 BODY=8BITMIME",
                   "john", "example.com", "john@example.com"},
        TParseCase{"MailFromArgument", "FROM:<john@example.com>", "john", "example.com",
                   "john@example.com"},
        TParseCase{"NoClosingBracket", "<john@example.com", "john", "example.com",
                   "john@example.com"},
        TParseCase{"NoClosingBracketTextAfter", "Name <john@example.com trailing words", "john",
                   "example.com", "john@example.com"},
        TParseCase{"SpacesInsideBrackets", "< john@example.com >", "john", "example.com",
                   "john@example.com"},
        TParseCase{"NestedOpeningBrackets", "<<a<john@example.com>>", "john", "example.com",
                   "john@example.com"},
        // Only a "<" before the first ">" counts: here the first pair wins.
        TParseCase{"FirstPairWins", "<postmaster> <john@example.com>", "postmaster", "",
                   "postmaster"},
        // A ">" before any "<" means no brackets at all; the "<" later on is
        // just a byte that stops the user run.
        TParseCase{"ClosingBeforeOpening", "a>b<john@example.com>", "john", "example.com",
                   "john@example.com"},
        TParseCase{"BareWord", "postmaster", "postmaster", "", "postmaster"},
        TParseCase{"BareWordBracketed", "<postmaster>", "postmaster", "", "postmaster"},
        // Without "@" nothing is filtered: inner and trailing bytes stay.
        TParseCase{"BareTextKeptWhole", "Some Name postmaster ", "Some Name postmaster ", "",
                   "Some Name postmaster "},
        TParseCase{"BareTextInsideBrackets", "< postmaster >", " postmaster ", "", " postmaster "}),
    CaseName);

// The "@" split and the character sets.
INSTANTIATE_TEST_SUITE_P(
    CharacterSets, EmailAddrParse,
    testing::Values(
        TParseCase{"SpaceStopsUserRun", "display name john@example.com", "john", "example.com",
                   "john@example.com"},
        TParseCase{"SpaceStopsDomainRun", "john@example.com and more", "john", "example.com",
                   "john@example.com"},
        TParseCase{"TwoAtSigns", "a@john@example.com", "john", "example.com", "john@example.com"},
        TParseCase{"AtSignsOnly", "@@", "", "", ""}, TParseCase{"AtSignOnly", "@", "", "", ""},
        TParseCase{"NoUser", "@example.com", "", "example.com", "@example.com"},
        TParseCase{"NoDomain", "john@", "john", "", "john"},
        TParseCase{"AllUserCharacters", "!#$%&*+-.=_{}~09AZaz@example.com", "!#$%&*+-.=_{}~09AZaz",
                   "example.com", "!#$%&*+-.=_{}~09AZaz@example.com"},
        TParseCase{"Apostrophe", "o'brien@example.com", "brien", "example.com",
                   "brien@example.com"},
        TParseCase{"Slash", "../etc/passwd@example.com", "passwd", "example.com",
                   "passwd@example.com"},
        TParseCase{"QuestionMark", "a?b@example.com", "b", "example.com", "b@example.com"},
        TParseCase{"Caret", "a^b@example.com", "b", "example.com", "b@example.com"},
        TParseCase{"Backquote", "a`b@example.com", "b", "example.com", "b@example.com"},
        TParseCase{"VerticalBar", "a|b@example.com", "b", "example.com", "b@example.com"},
        TParseCase{"QuotedLocalPart", "\"john doe\"@example.com", "", "example.com",
                   "@example.com"},
        TParseCase{"DomainLiteral", "john@[192.0.2.1]", "john", "[192.0.2.1]", "john@[192.0.2.1]"},
        TParseCase{"UnderscoreStopsDomain", "john@mail_host.example.com", "john", "mail",
                   "john@mail"},
        TParseCase{"ColonStopsDomain", "john@example.com:25", "john", "example.com",
                   "john@example.com"},
        TParseCase{"SlashStopsDomain", "john@example.com/../x", "john", "example.com",
                   "john@example.com"},
        TParseCase{"DotsOnlyDomain", "john@..", "john", "..", "john@.."},
        TParseCase{"CaseKept", "John.Doe@Example.COM", "John.Doe", "Example.COM",
                   "John.Doe@Example.COM"},
        // Bytes above 127 must not be taken for letters (signed char).
        TParseCase{"HighBytes", "us\xe9r\xff@ex\xe9mple.com", "", "ex", "@ex"},
        TParseCase{"HighByteInsideUser", "j\x80ohn@example.com", "ohn", "example.com",
                   "ohn@example.com"},
        TParseCase{"NulByte", "evil\0john@example.com\0x"s, "john", "example.com",
                   "john@example.com"},
        TParseCase{"ControlBytesInUser", "a\r\nRCPT TO:john@example.com\r\n", "john", "example.com",
                   "john@example.com"},
        TParseCase{"CrLfInDomain", "john@example.com\r\nX-Injected: 1", "john", "example.com",
                   "john@example.com"}),
    CaseName);

// Clear empties all three views (user, domain and text), and a default-constructed address starts
// out empty.
TEST(EmailAddr, ClearAndCreate) {
  TEmailAddr addr = TEmailAddr::Create("John <john@example.com>");
  EXPECT_FALSE(addr.IsEmpty());
  addr.Clear();
  EXPECT_TRUE(addr.IsEmpty());
  EXPECT_EQ(addr.User(), "");
  EXPECT_EQ(addr.Domain(), "");
  EXPECT_EQ(addr.AsText(), "");
  EXPECT_TRUE(TEmailAddr().IsEmpty());
}

TEST(EmailAddr, RawPartsAreNotFiltered) {
  // Raw takes the domain first and the user second, the reverse of their order in the text form.
  // Neither part is filtered, so spaces, slashes, brackets and the apostrophe all stay.
  const TEmailAddr raw = TEmailAddr::Raw("Ex ample/..", "<o'brien>");
  EXPECT_EQ(raw.User(), "<o'brien>");
  EXPECT_EQ(raw.Domain(), "Ex ample/..");
  EXPECT_EQ(raw.AsText(), "<o'brien>@Ex ample/..");
  EXPECT_FALSE(raw.IsEmpty());
  EXPECT_TRUE(TEmailAddr::Raw("", "").IsEmpty());
  // A domain alone makes an address non-empty, even with an empty user.
  EXPECT_FALSE(TEmailAddr::Raw("example.com", "").IsEmpty());
}

// Every text AsText writes for a parsed address with a domain parses back to
// the same address, so texts handed to scripts and lists stay stable.
TEST(EmailAddr, TextFormParsesBack) {
  for (const char* input :
       {"John <j.o+tag@Example.com> SIZE=1", "a@b@c.d", "@example.com", "x{y}~@[10.0.0.1]"}) {
    const TEmailAddr first(input);
    const TEmailAddr again(first.AsText());
    EXPECT_EQ(again.User(), first.User()) << input;
    EXPECT_EQ(again.Domain(), first.Domain()) << input;
  }
}

// Each entry is parsed like a single address, so the brackets, display name and NOTIFY parameter
// are dropped. AsText joins the entries with a bare comma, and GetAsText joins them with any
// separator, including an empty one.
TEST(EmailList, TextForms) {
  TEmailList list;
  EXPECT_EQ(list.AsText(), "");
  EXPECT_EQ(list.GetAsText("; "), "");

  list.AddEmail("<a@example.com>");
  EXPECT_EQ(list.AsText(), "a@example.com");

  list.AddEmail("postmaster");
  list.AddEmail("Someone <c@example.org> NOTIFY=NEVER");
  EXPECT_EQ(list.AsText(), "a@example.com,postmaster,c@example.org");
  EXPECT_EQ(list.GetAsText(","), list.AsText());
  EXPECT_EQ(list.GetAsText("; "), "a@example.com; postmaster; c@example.org");
  EXPECT_EQ(list.GetAsText(""), "a@example.compostmasterc@example.org");
}

// The list keeps the insertion order and removes no duplicates. The empty "<>" entry becomes an
// empty field between two commas, and the domain given to AddRaw keeps its case.
TEST(EmailList, KeepsOrderDuplicatesAndEmptyAddresses) {
  TEmailList list;
  list.AddEmail("b@example.com");
  list.AddEmail("<>");
  list.AddRaw("Example.COM", "b");
  list.AddEmail("b@example.com");
  ASSERT_EQ(list.Count(), 4u);
  EXPECT_EQ(list.AsText(), "b@example.com,,b@Example.COM,b@example.com");
  EXPECT_TRUE(list[1].IsEmpty());
  EXPECT_EQ(list[2].Domain(), "Example.COM");

  std::vector<std::string> seen;
  // Range-for visits the entries in the same order that AsText writes them.
  for (const TEmailAddr& addr : list) seen.push_back(addr.AsText());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"b@example.com", "", "b@Example.COM", "b@example.com"}));

  // With four entries, index 4 is checked and throws std::out_of_range. The void cast only
  // discards the returned reference.
  EXPECT_THROW((void)list[4], std::out_of_range);
  list.Clear();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.AsText(), "");
}

TEST(EmailList, LastAddress) {
  TEmailList list;
  // On an empty list there is no last entry, so the call throws instead of returning a reference.
  EXPECT_THROW((void)list.LastAddress(), std::out_of_range);

  list.AddEmail("first@example.com");
  // This reference is held across 1000 more additions and read again afterwards. Element storage
  // therefore must not move existing entries, which a reallocating std::vector would do.
  const TEmailAddr& first = list.LastAddress();
  EXPECT_EQ(first.AsText(), "first@example.com");

  list.AddRaw("raw domain", "raw user");
  EXPECT_EQ(list.LastAddress().User(), "raw user");
  EXPECT_EQ(list.LastAddress().Domain(), "raw domain");

  // Growing the list leaves earlier references valid (the session keeps the
  // accepted recipient while more arrive).
  for (int i = 0; i < 1000; ++i) list.AddEmail("r" + std::to_string(i) + "@example.com");
  EXPECT_EQ(first.AsText(), "first@example.com");
  // The loop runs i from 0 to 999, so the final entry is r999.
  EXPECT_EQ(list.LastAddress().AsText(), "r999@example.com");
}

// Locality against an accounts folder holding two domain folders, a plain
// file named like a domain, and a folder outside it next door.
class EmailAddrIsLocal : public testing::Test {
 protected:
  // Creates accounts/example.com with a user folder inside it and a mixed-case accounts/Mixed.Org
  // for case-insensitive matching. It also creates accounts/file.net as a regular file and
  // outside.net as a sibling of accounts. fAcc ends in "/", the form most tests pass to IsLocal.
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(fDir / "accounts/example.com/john");
    fs::create_directories(fDir / "accounts/Mixed.Org");
    fs::create_directories(fDir / "outside.net");
    WriteText(fDir / "accounts/file.net", "not a folder");
    fAcc = fDir / "accounts/";
  }

  TTempDir fDir;
  std::string fAcc;
};

TEST_F(EmailAddrIsLocal, AgainstAccountsFolder) {
  struct TCase {
    std::string input;
    bool local;
  };
  // Domains match folder names without regard to case but must match the whole name: "example.co",
  // "example.com." and "xample.com" all fail. "john@../outside.net" is cut at the slash to the
  // domain "..", which is refused like ".". An address with a user but no domain counts as local,
  // while an address with neither part does not.
  const TCase cases[] = {
      {"john@example.com", true},
      {"Anyone <nobody@example.com>", true},  // the user does not matter
      {"john@EXAMPLE.COM", true},
      {"x@mixed.org", true},
      {"x@MIXED.ORG", true},
      {"postmaster", true},  // no domain: a mailbox name of ours
      {"<postmaster>", true},
      {"john@other.com", false},
      {"john@example.co", false},
      {"john@example.com.", false},
      {"john@xample.com", false},
      {"john@file.net", false},     // a file, not a folder
      {"john@outside.net", false},  // exists, but not in the accounts folder
      {"john@..", false},           // the accounts folder's parent
      {"john@.", false},            // the accounts folder itself
      {"john@../outside.net", false},
      {"<>", false},
      {"", false},
      {"@", false},
  };
  for (const TCase& c : cases) {
    // The input is printed with a failure because a plain loop does not name the failing row.
    EXPECT_EQ(TEmailAddr(c.input).IsLocal(fAcc), c.local) << c.input;
  }
}

TEST_F(EmailAddrIsLocal, RawDomainsCannotLeaveTheFolder) {
  // Raw skips the parse filter, so slashes and dot segments reach IsLocal unchanged. Each of these
  // is refused, including "example.com/john", which does exist as a folder.
  for (const char* domain :
       {"..", ".", "../outside.net", "example.com/john", "example.com/", "./example.com", "/"}) {
    EXPECT_FALSE(TEmailAddr::Raw(domain, "john").IsLocal(fAcc)) << domain;
  }
  EXPECT_TRUE(TEmailAddr::Raw("Example.Com", "").IsLocal(fAcc));
  // Without a domain, the user text is never used as a path, so even "../x" counts as local.
  EXPECT_TRUE(
      TEmailAddr::Raw("", "../x").IsLocal(fAcc));  // no domain: the file system is not asked
}

TEST_F(EmailAddrIsLocal, FolderGivenWithoutSlashOrMissing) {
  // This drops the trailing "/" so that IsLocal receives ".../accounts", and example.com must
  // still be found beneath it.
  const std::string noSlash = fAcc.substr(0, fAcc.size() - 1);
  EXPECT_TRUE(TEmailAddr("john@example.com").IsLocal(noSlash));
  // A missing folder, an empty folder string and a path to a regular file all give false rather
  // than an exception.
  EXPECT_FALSE(TEmailAddr("john@example.com").IsLocal(fDir / "missing/"));
  EXPECT_FALSE(TEmailAddr("john@example.com").IsLocal(""));
  EXPECT_FALSE(TEmailAddr("john@example.com").IsLocal(fDir / "accounts/file.net/"));
  // With no domain, no lookup happens, so a missing accounts folder does not matter.
  EXPECT_TRUE(TEmailAddr("john").IsLocal(fDir / "missing/"));
}

TEST_F(EmailAddrIsLocal, FolderCreatedLaterIsSeen) {
  const TEmailAddr addr("john@new.example");
  // The result is not cached: the folder made between the two calls, with different case, is seen
  // by the second call.
  EXPECT_FALSE(addr.IsLocal(fAcc));
  std::filesystem::create_directories(fAcc + "New.Example");
  EXPECT_TRUE(addr.IsLocal(fAcc));
}

}  // namespace
