// Filter files, rendering of the filter list into event scripts, the script
// rebuild and the "apply to" test, on documents and folders of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "service/config/cv_config.h"
#include "service/filters/accounts_tree.h"
#include "service/filters/apply_to.h"
#include "service/filters/repository.h"
#include "service/filters/script_rebuild.h"
#include "service/filters/script_render.h"
#include "service/msg/email_addr.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The main repository used by most tests. Its one smtp filter has a heading, a string, a yesno and
// a list parameter. Its on_command body uses placeholders, one with no parameter behind it. Its
// commands are bound to events named in mixed case. The lists category has no filters.
constexpr const char* kRepository = R"(<repository><version>1</version><release_date/>
<release_notes/><cats>
<cat id="smtp" name="Smtp"><filters>
  <filter id="two" name="Two commands">
    <params>
      <param label="heading"/>
      <param id="reply" type="string" default="550 no"/>
      <param id="on" type="yesno" default="1"/>
      <param id="nets" type="list" default="a|b"/>
    </params>
    <events><on_command><![CDATA[
  $r = '{reply}'; $o = {on}; $n = '{nets}'; $u = '{unknown}';
]]></on_command><on_connect>$x = 1;</on_connect></events>
    <options><command event="on_command">A</command><command event="ON_COMMAND">B</command>
      <command event="on_connect">C</command></options>
  </filter>
</filters></cat>
<cat id="lists" name="Lists"><filters/></cat>
</cats></repository>)";

// A temporary folder; file names are appended straight to Path().
class TFolder {
 public:
  std::string Path() const { return dir.Path(); }
  TTempDir dir;
};

// Returns the root element of the parsed text, tied to the caller's document.
pugi::xml_node Parse(pugi::xml_document& doc, const std::string& text) {
  EXPECT_TRUE(doc.load_string(text.c_str()));
  return doc.document_element();
}

// Writes the main repository before each test and collects messages from the error callbacks.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(folder.Path() + "repository.xml", kRepository);
    errors.clear();
  }
  // Builds a repository over the fixture's main file and a custom file named as the tests write
  // it.
  TRepository Make() {
    return TRepository(folder.Path() + "repository.xml", folder.Path() + "custom_respository.xml");
  }
  TFolder folder;
  std::vector<std::string> errors;
};

}  // namespace

// Custom filters are appended to the main categories. The custom two does not hide the main one,
// since LocateFilter returns the main copy first, yet smtp then holds three filters. A custom
// category absent from the main file is dropped. A category without a filters element gives
// exactly one error.
TEST_F(RepositoryTest, MergesCustomFiltersAndFindsTheMainOneFirst) {
  WriteText(folder.Path() + "custom_respository.xml", R"(<repository><version/><release_date/>
<release_notes/><cats><cat id="smtp"><filters>
<filter id="two" name="Custom two"/><filter id="mine" name="Mine"/></filters></cat>
<cat id="nowhere"><filters><filter id="lost"/></filters></cat>
<cat id="lists"/></cats></repository>)");
  TRepository repository(folder.Path() + "repository.xml",
                         folder.Path() + "custom_respository.xml");
  repository.SetErrorCallback([this](const std::string& e) { errors.push_back(e); });
  // The custom repository is its own object with its own callback, so both are hooked to catch its
  // error.
  repository.CustomRepository.SetErrorCallback(
      [this](const std::string& e) { errors.push_back(e); });
  ASSERT_TRUE(repository.Load());

  const pugi::xml_node two = repository.LocateFilter("smtp", "two");
  EXPECT_STREQ(two.attribute("name").value(), "Two commands");
  EXPECT_TRUE(repository.IsMain(two));
  const pugi::xml_node mine = repository.LocateFilter("smtp", "mine");
  ASSERT_TRUE(mine);
  EXPECT_FALSE(repository.IsMain(mine));
  EXPECT_EQ(std::distance(repository.LocateCat("smtp").child("filters").children("filter").begin(),
                          repository.LocateCat("smtp").child("filters").children("filter").end()),
            3);
  EXPECT_FALSE(repository.LocateFilter("nowhere", "lost"));
  EXPECT_FALSE(repository.LocateFilter("smtp", "absent"));
  EXPECT_FALSE(repository.LocateCat("absent"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "The \"filters\" node is missing");

  // A changed custom file is merged again, without the old copies.
  WriteText(folder.Path() + "custom_respository.xml",
            "<repository><version/><release_date/><release_notes/><cats/></repository>");
  // Reloading drops the earlier merged copies before merging again, so mine disappears while the
  // main two stays.
  ASSERT_TRUE(repository.Load());
  EXPECT_FALSE(repository.LocateFilter("smtp", "mine"));
  EXPECT_TRUE(repository.LocateFilter("smtp", "two"));
}

TEST_F(RepositoryTest, MissingFilesAndElements) {
  // A missing main file fails to load.
  fs::remove(folder.Path() + "repository.xml");
  TRepository missing = Make();
  EXPECT_FALSE(missing.Load());

  // A main file lacking its required elements fails too and reports why.
  WriteText(folder.Path() + "repository.xml", "<repository><version/><cats/></repository>");
  TRepository incomplete = Make();
  incomplete.SetErrorCallback([this](const std::string& e) { errors.push_back(e); });
  EXPECT_FALSE(incomplete.Load());
  EXPECT_FALSE(errors.empty());

  // The custom repository is created with its empty default content.
  WriteText(folder.Path() + "repository.xml", kRepository);
  TRepository fresh = Make();
  EXPECT_TRUE(fresh.Load());
  EXPECT_TRUE(fs::exists(folder.Path() + "custom_respository.xml"));
}

// CopyParamFromRepo fills a new entry parameter from its repository definition. A list gets its
// type and its default as a CDATA child, with no value attribute. Another type gets the default as
// its value. A definition without id is refused and gives the entry no id.
TEST(CopyParamFromRepoTest, ListsGetTextOthersAValueHeadingsNothing) {
  pugi::xml_document doc;
  Parse(doc, R"(<x><param id="l" type="list" default="a|b"/><param id="s" type="string"
    default="v"/><param label="heading"/><params/></x>)");
  pugi::xml_node params = doc.child("x").child("params");
  pugi::xml_node list = params.append_child("param");
  ASSERT_TRUE(TBaseRepository::CopyParamFromRepo(doc.child("x").child("param"), list));
  EXPECT_STREQ(list.attribute("type").value(), "list");
  EXPECT_EQ(list.first_child().type(), pugi::node_cdata);
  EXPECT_STREQ(list.first_child().value(), "a|b");
  EXPECT_FALSE(list.attribute("value"));
  pugi::xml_node text = params.append_child("param");
  ASSERT_TRUE(
      TBaseRepository::CopyParamFromRepo(doc.child("x").child("param").next_sibling(), text));
  EXPECT_STREQ(text.attribute("value").value(), "v");
  pugi::xml_node heading = params.append_child("param");
  EXPECT_FALSE(TBaseRepository::CopyParamFromRepo(
      doc.child("x").child("param").next_sibling().next_sibling(), heading));
  EXPECT_FALSE(heading.attribute("id"));
}

// Save stamps a nonzero change tick. ClearModified clears it only when handed the tick that is
// current, so a rebuild that began before a later save cannot wipe that save's mark.
TEST(ProxyFiltersTest, SaveStampsTheTickAndOnlyAnUntouchedRebuildClearsIt) {
  TFolder folder;
  WriteText(folder.Path() + "factory.xml",
            R"(<filters><filter cid="smtp" fid="two" active="0"/></filters>)");
  TProxyFilters filters(folder.Path() + "filters.xml", folder.Path() + "factory.xml");
  ASSERT_TRUE(filters.Load());
  // A missing list is the factory one, saved owner-only, and no change to rebuild for.
  EXPECT_TRUE(filters.LocateFilter("smtp", "two"));
  EXPECT_EQ(filters.Modified(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(filters.Filename().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A list put there by hand is made owner-only when loaded.
  ::chmod(filters.Filename().c_str(), 0644);
  filters.ResetDateTime();
  ASSERT_TRUE(filters.Load());
  ASSERT_EQ(::stat(filters.Filename().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  filters.Save();
  const int64_t first = filters.Modified();
  EXPECT_NE(first, 0);
  filters.Save();  // a save while a rebuild that saw `first` runs
  // The stale tick is refused and the mark survives for the next rebuild.
  EXPECT_FALSE(filters.ClearModified(first));
  EXPECT_NE(filters.Modified(), 0);
  // The current tick clears the mark back to 0, meaning nothing is left to rebuild.
  EXPECT_TRUE(filters.ClearModified(filters.Modified()));
  EXPECT_EQ(filters.Modified(), 0);
}

// --- rendering -----------------------------------------------------------------

namespace {

// Loads the main repository before each test; the custom file in the same folder starts absent.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(folder.Path() + "repository.xml", kRepository);
    ASSERT_TRUE(repository.Load());
  }
  TRenderedScripts Render(const std::string& filters) {
    pugi::xml_document doc;
    return TScriptRenderer(repository, {"10.0.0.1", "33000"})
        .Render(Parse(doc, "<filters>" + filters + "</filters>"));
  }
  // Picks the rendered text of one event by the index EventIndex gives its name.
  static std::string Buffer(const TRenderedScripts& r, const char* event) {
    return r.buffers[TScriptRenderer::EventIndex(event)];
  }
  // A custom filter on `event` with one condition and the "disconnect" action.
  TRenderedScripts Custom(const std::string& condition, const std::string& event = "on_command") {
    return Render(R"(<filter cid="custom" fid="F" name="N" active="1" event=")" + event +
                  R"("><conditions any="0">)" + condition +
                  R"(</conditions><actions><action id="disconnect"/></actions></filter>)");
  }
  // Cuts the condition expression out of the rendered block. The first {\r\n ends the cv_can_apply
  // line, and the next \r\nif ( opens the filter's own test. 7 is the length of that opening, so
  // the text up to the " ) {" before the indented actions is returned. When the filter was dropped
  // there is no inner if, and (none) comes back.
  std::string Condition(const std::string& condition) {
    const std::string buffer = Buffer(Custom(condition), "on_command");
    const size_t begin = buffer.find("\r\nif ( ", buffer.find("{\r\n"));
    if (begin == std::string::npos) return "(none)";
    const size_t end = buffer.find(" ) {\r\n\t\t", begin);
    return buffer.substr(begin + 7, end - begin - 7);
  }

  TFolder folder;
  TRepository repository{folder.Path() + "repository.xml", folder.Path() + "custom.xml"};
};

}  // namespace

// Checks the whole block: a marker comment with name and cid:fid, then an outer cv_can_apply
// without copy id. Conditions join with \r\n\t&&, value 0 negates sndr_local, and each action line
// is indented by two tabs. The event matches on_sender despite its mixed case.
TEST_F(RenderTest, CustomBlockIsByteExact) {
  const TRenderedScripts r = Render(R"(<filter cid="custom" fid="F" name="N" active="1"
    event="On_Sender"><conditions any="0"><condition id="sndr_local"><params value="0"/></condition>
    <condition id="has_tag"><params value="x"/></condition></conditions>
    <actions><action id="disconnect"/></actions></filter>)");
  EXPECT_EQ(Buffer(r, "on_sender"),
            "\r\n//---------------------------------- [FILTER \"N\" (custom:F)]"
            "\r\nif ( cv_can_apply('N', 'custom', 'F') ) {\r\n"
            "\r\n"
            "if ( !cv_local_addr( $CV_SESSION['sender'] )\r\n\t&& isset( $CV_STATS['x'] ) ) {\r\n"
            "\t\t$CV_SESSION['disconnect'] = true;\r\n}"
            "\r\n}\r\n");
  EXPECT_TRUE(r.errors.empty());
}

// The repository name replaces the entry's empty one, and copy_id 2 becomes the last cv_can_apply
// argument. Commands A and B both belong to on_command, since ON_COMMAND matches in any case, and
// join with || inside parentheses; the single on_connect command C stands bare. Placeholders take
// entry values with the CR LF dropped. on is absent from the entry, so its default 1 gives true. A
// placeholder inside a value is not expanded again, and one with no parameter stays as written.
TEST_F(RenderTest, RepositoryBlockFillsParametersAndRestrictsCommands) {
  const TRenderedScripts r = Render(R"(
    <filter cid="smtp" fid="two" name="" active="1" copy_id="2">
      <params><param id="reply" type="string" value="it's {on}&#13;&#10;x"/>
              <param id="nets" type="list"><![CDATA[1|2]]></param></params></filter>
    <filter cid="smtp" fid="two" name="off" active="0"/>
    <filter cid="smtp" fid="gone" name="unknown" active="1"/>)");
  const std::string command = Buffer(r, "on_command");
  EXPECT_NE(command.find("[FILTER \"Two commands\" (smtp:two)]\r\nif ( ( "
                         "$CV_SESSION['command_name'] == 'A' ||\r\n\t"
                         "$CV_SESSION['command_name'] == 'B' ) && "
                         "cv_can_apply('Two commands', 'smtp', 'two', 2) ) {\r\n\r\n"
                         "$r = 'it's {on}x'; $o = true; $n = '1|2'; $u = '{unknown}';\r\n}"),
            std::string::npos)
      << command;
  EXPECT_NE(
      Buffer(r, "on_connect").find("if ( $CV_SESSION['command_name'] == 'C' && cv_can_apply("),
      std::string::npos);
  // Inactive entries render nothing.
  EXPECT_EQ(command.find("off"), std::string::npos);
  ASSERT_EQ(r.errors.size(), 1u);  // the unknown filter renders nothing, logged
  EXPECT_NE(r.errors[0].find("smtp:gone"), std::string::npos);
}

// Each case maps one condition to its expression, or to (none) when the filter is dropped. subc
// matches in any case, and 10 kb is 10 × 1024 = 10240. A non-numeric size counts as 0, and SPF
// code 9 reads SPF_UNDEFINED. A double-quoted file name doubles backslashes and escapes $. Dnsbl
// rows join as value=result with |. One var_test row goes inline, while two go to a list file
// named after the uid.
TEST_F(RenderTest, ConditionsAndRowLists) {
  struct TCase {
    const char* condition;
    const char* expression;
  };
  const TCase cases[] = {
      {R"(<condition id="message_size"><params subc="More Than" value="10" unit="kb"/></condition>)",
       "$CV_MSG->size > 10240"},
      {R"(<condition id="message_size"><params subc="less than" value="x" unit="mb"/></condition>)",
       "$CV_MSG->size < 0"},
      {R"(<condition id="snf_code"><params subc="equal to" value="52"/></condition>)",
       "snf_result() == 52"},
      {R"(<condition id="spf_result"><params value="3"/></condition>)",
       "spf_result() == SPF_SOFTFAIL"},
      {R"(<condition id="spf_result"><params value="9"/></condition>)",
       "spf_result() == SPF_UNDEFINED"},
      {R"(<condition id="countries"><params value="DE,FR" is="0"/></condition>)",
       "!cv_country_listed( 'DE,FR' )"},
      {R"(<condition id="rcpts_in_list"><params value="0" list="good"/></condition>)",
       "!cv_check_emails( explode( ',', $CV_SESSION['recipients'] ), TRUE )"},
      {R"(<condition id="sndr_in_file"><params value="1" filename="C:\a\b$x.txt"/></condition>)",
       "cv_addrs_in_file( $CV_SESSION['sender'], \"C:\\\\a\\\\b\\$x.txt\" )"},
      {R"(<condition id="dnsbl"><params log_info="0"><row value="z.org" result="127.0.0.2"/>
         <row value="y.org" result=""/></params></condition>)",
       "cv_check_dnsbl( 'z.org=127.0.0.2|y.org=', false, true ) !== false"},
      {R"(<condition id="vgl_prob"><params subc="more or equal to" value="0.9"/></condition>)",
       "cv_scan_vigilor( '10.0.0.1', 33000, $CV_SESSION['last_recipient'] ) >= 0.9"},
      {R"(<condition id="var_test" uid="c1"><params any="1" anycase="1">
         <row var="subject" subc="contains" value="it's free"/></params></condition>)",
       "cv_check_var( $CV_SESSION, array('subject|contains|it\\'s free'), 1, 1 )"},
      {R"(<condition id="var_test" uid="c2"><params><row var="a" subc="is blank" value=""/>
         <row var="b" subc="exists" value=""/></params></condition>)",
       "cv_check_var( $CV_SESSION, 'c2.txt', 0, 0 )"},
      // Conditions that cannot be rendered exactly drop the whole filter.
      {R"(<condition id="vigilor"/>)", "(none)"},
      {R"(<condition id="snf_code"><params subc="equal to" value="1); evil("/></condition>)",
       "(none)"},
      {R"(<condition id="snf_code"><params subc="about" value="1"/></condition>)", "(none)"},
      {R"(<condition id="var_test" uid="c3"><params/></condition>)", "(none)"},
      {R"(<condition id="var_test" uid="../x"><params><row var="a" subc="exists"/></params>
         </condition>)",
       "(none)"},
      {R"(<condition id="dnsbl"><params/></condition>)", "(none)"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Condition(c.condition), c.expression) << c.condition;

  // Two rows go to a list file named uid.txt, one var|subc|value line each with CRLF between; the
  // empty var leaves each line starting with |.
  const TRenderedScripts two = Custom(R"(<condition id="body_test" uid="c9"><params strip_tags="1">
      <row var="" subc="contains" value="a"/><row var="" subc="contains" value="b"/></params>
      </condition>)");
  ASSERT_EQ(two.listFiles.size(), 1u);
  EXPECT_EQ(two.listFiles[0].name, "c9.txt");
  EXPECT_EQ(two.listFiles[0].text, "|contains|a\r\n|contains|b");
  // One row renders inline, and its list file comes back with empty text.
  const TRenderedScripts one = Custom(R"(<condition id="field_test" uid="c9"><params>
      <row var="Subject" subc="contains" value="free"/></params></condition>)");
  ASSERT_EQ(one.listFiles.size(), 1u);
  EXPECT_TRUE(one.listFiles[0].text.empty());  // one row: the old list file goes
}

// In the marker comment the name has ?> split and its line feed turned into a space, so the marker
// stays one PHP comment line; cv_can_apply keeps the name whole. any=1 joins with ||, and the any
// condition is 1. 2 days are 2 × 1440 = 2880 minutes. Double-quoted strings escape ", $ and
// backslash. An unknown action leaves a bare ; line.
TEST_F(RenderTest, ActionsAndEscaping) {
  const TRenderedScripts r = Render(R"(<filter cid="custom" fid="F" name="a?>b&#10;c" active="1"
    event="on_message" copy_id="3"><conditions any="1"><condition id="any"/>
    <condition id="ip_is_bad"><params value="1"/></condition></conditions><actions>
    <action id="rcpt_to_list"><params value="1" unit="days" count="2"/></action>
    <action id="set_reply"><params value="550 &quot;$x&quot; \ it's"/></action>
    <action id="add_text"><params where="footer"><plain>p$1</plain><html>h"</html></params></action>
    <action id="set_var"><params name="k'" value="{CODE}"/></action>
    <action id="mystery"/></actions></filter>)");
  const std::string m = Buffer(r, "on_message");
  EXPECT_NE(
      m.find("[FILTER \"a? >b c\" (custom:F)]\r\nif ( cv_can_apply('a?>b\nc', 'custom', 'F', 3)"),
      std::string::npos)
      << m;
  EXPECT_NE(m.find("if ( 1\r\n\t|| $CV_SESSION['is_ip_bad'] ) {\r\n"), std::string::npos);
  EXPECT_NE(
      m.find("\t\tcv_add_email_to_list( $CV_SESSION['last_recipient'], true, '', 2880 );\r\n"),
      std::string::npos);
  EXPECT_NE(m.find("$CV_SESSION['reply'] = \"550 \\\"\\$x\\\" \\\\ it's\";"), std::string::npos);
  EXPECT_NE(m.find("$text_plain = \"p\\$1\";\r\n\t\t$text_html = \"h\\\"\";\r\n\t\t"
                   "cv_add_text( $CV_MSG, $text_plain, $text_html, 'footer' );"),
            std::string::npos);
  EXPECT_NE(m.find("$CV_SESSION[\"k'\"] = \"{CODE}\";\r\n\t;\r\n}"), std::string::npos) << m;
  EXPECT_EQ(m.find('&'), std::string::npos);  // no call-time reference anywhere

  // An entry without actions and without an event leaves the first buffer empty.
  const TRenderedScripts noActions = Render(R"(<filter cid="custom" fid="G" active="1">
    <conditions><condition id="any"/></conditions></filter>)");
  EXPECT_TRUE(noActions.buffers[0].empty());
}

// --- the rebuild ------------------------------------------------------------------

namespace {

// Builds a configuration in bin/ and home/ under the temp folder. It writes the main repository
// and one template per event into ApiPath, each with a {CODE} line where rendered filters go. The
// custom repository goes in DataPath, where scripts are written too.
class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config =
        std::make_unique<TCVConfig>(TCVLocation{folder.Path() + "bin/", folder.Path() + "home/"});
    const std::string api = config->ApiPath;
    WriteText(api + "repository.xml", kRepository);
    for (const char* event : kFilterEvents) {
      WriteText(api + event + std::string(".php"), std::string("<?php // ") + event + "\n{CODE}\n");
    }
    repository = std::make_unique<TRepository>(api + "repository.xml",
                                               config->DataPath + "custom_respository.xml");
    rebuilder = std::make_unique<TScriptRebuilder>(*config, *repository);
  }
  // Writes the list file and loads it under the configuration's write lock.
  void SetFilters(const std::string& entries) {
    WriteText(config->Filters->Filename(), "<filters>" + entries + "</filters>");
    TWriteGuard guard(config->Lock());
    ASSERT_TRUE(config->Filters->Load());
  }
  // Reads the generated script of an event from DataPath.
  std::string Script(const char* event) const {
    return ReadText(config->DataPath + event + ".php");
  }

  TFolder folder;
  std::unique_ptr<TCVConfig> config;
  std::unique_ptr<TRepository> repository;
  std::unique_ptr<TScriptRebuilder> rebuilder;
};

// A custom on_reply filter that logs seen, plus an aspam:dkim entry the repository does not hold;
// the entry alone sets HasDKIMFilter.
constexpr const char* kReplyFilter = R"(<filter cid="custom" fid="R" name="R" active="1"
  event="on_reply"><conditions><condition id="any"/></conditions><actions>
  <action id="log"><params value="seen"/></action></actions></filter>
  <filter cid="aspam" fid="dkim" active="1"/>)";

}  // namespace

// The first rebuild fills the on_reply template: its first line stays, and the rendered block
// takes the place of {CODE}. An event with no active filter gets no script, and scripts get mode
// 0600.
TEST_F(RebuildTest, WritesReplacesAndDeletesScriptsKeepingBackups) {
  SetFilters(kReplyFilter);
  ASSERT_TRUE(rebuilder->RebuildScripts(true));
  const std::string first = Script("on_reply");
  EXPECT_EQ(first.rfind("<?php // on_reply\n\r\n//----", 0), 0u) << first;
  EXPECT_NE(first.find("cv_log( \"seen\" );"), std::string::npos);
  EXPECT_TRUE(config->HasDKIMFilter);
  EXPECT_FALSE(fs::exists(config->DataPath + "on_connect.php"));
  struct stat st {};
  ASSERT_EQ(::stat((config->DataPath + "on_reply.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The last active filter of the event switched off: the script goes, its
  // text stays in the backup.
  SetFilters(R"(<filter cid="custom" fid="R" name="R" active="0" event="on_reply"/>)");
  ASSERT_TRUE(rebuilder->RebuildScripts(true));
  EXPECT_FALSE(fs::exists(config->DataPath + "on_reply.php"));
  EXPECT_EQ(ReadText(config->DataPath + "on_reply.php.backup"), first);
  // HasDKIMFilter follows the current list, which no longer has the dkim entry.
  EXPECT_FALSE(config->HasDKIMFilter);
  ASSERT_EQ(::stat((config->DataPath + "on_reply.php.backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each failure must leave the previous script untouched. The list is emptied first, so a rebuild
// that did run would delete on_reply.php; the surviving script shows nothing was written.
TEST_F(RebuildTest, UnreadableInputsOrTemplatesLeaveScriptsAlone) {
  SetFilters(kReplyFilter);
  ASSERT_TRUE(rebuilder->RebuildScripts(true));
  const std::string first = Script("on_reply");
  SetFilters("");

  fs::remove(config->ApiPath + "repository.xml");
  EXPECT_FALSE(rebuilder->RebuildScripts(true));
  EXPECT_EQ(Script("on_reply"), first);
  WriteText(config->ApiPath + "repository.xml", kRepository);

  // A missing list file also fails the rebuild.
  fs::remove(config->Filters->Filename());
  EXPECT_FALSE(rebuilder->RebuildScripts(true));
  EXPECT_EQ(Script("on_reply"), first);

  SetFilters(R"(<filter cid="custom" fid="R" name="R2" active="1" event="on_reply">
    <conditions><condition id="any"/></conditions><actions><action id="tarpit"/></actions></filter>)");
  fs::remove(config->ApiPath + "on_reply.php");
  // With the template gone the rebuild still succeeds, but the changed filter is not written for
  // that event.
  EXPECT_TRUE(rebuilder->RebuildScripts(true));
  EXPECT_EQ(Script("on_reply"), first);  // no template: left as it was
}

// RebuildIfDue only wakes the background thread, which waits until the list has gone unsaved for
// kSettleMs. Saves every half interval keep putting it off. Once they stop, the thread rebuilds,
// clears the change tick and counts one background rebuild.
TEST_F(RebuildTest, DeferredRebuildRunsOnItsOwnThreadAfterTheListSettles) {
  SetFilters(kReplyFilter);
  const auto save = [&] {
    TWriteGuard guard(config->Lock());
    config->Filters->Save();
  };
  save();
  rebuilder->RebuildIfDue();  // wakes the thread, rebuilds nothing itself
  EXPECT_FALSE(fs::exists(config->DataPath + "on_reply.php"));  // within 2 s: old scripts
  EXPECT_EQ(rebuilder->BackgroundRebuilds(), 0);
  // Each save puts the rebuild off again; none runs while saves keep coming.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(TScriptRebuilder::kSettleMs / 2));
    save();
    rebuilder->Wake();
  }
  EXPECT_FALSE(fs::exists(config->DataPath + "on_reply.php"));
  // Polls until the tick clears, for at most ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (config->Filters->Modified() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(config->DataPath + "on_reply.php"));
  EXPECT_EQ(config->Filters->Modified(), 0);
  EXPECT_EQ(rebuilder->BackgroundRebuilds(), 1);
}

// A var_test condition with two rows writes its list file, named after the uid, with mode 0600;
// once it drops to one row the rebuild deletes that file.
TEST_F(RebuildTest, ListFilesAreWrittenOwnerOnlyAndRemovedForOneRow) {
  SetFilters(R"(<filter cid="custom" fid="L" name="L" active="1" event="on_command"><conditions>
    <condition id="var_test" uid="c201212"><params><row var="a" subc="exists" value=""/>
    <row var="b" subc="exists" value=""/></params></condition></conditions>
    <actions><action id="disconnect"/></actions></filter>)");
  ASSERT_TRUE(rebuilder->RebuildScripts(true));
  EXPECT_EQ(ReadText(config->DataPath + "c201212.txt"), "a|exists|\r\nb|exists|");
  struct stat st {};
  ASSERT_EQ(::stat((config->DataPath + "c201212.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SetFilters(R"(<filter cid="custom" fid="L" name="L" active="1" event="on_command"><conditions>
    <condition id="var_test" uid="c201212"><params><row var="a" subc="exists" value=""/>
    </params></condition></conditions><actions><action id="disconnect"/></actions></filter>)");
  ASSERT_TRUE(rebuilder->RebuildScripts(true));
  EXPECT_FALSE(fs::exists(config->DataPath + "c201212.txt"));
}

// --- apply to ------------------------------------------------------------------------

TEST(ApplyToTest, ListenersSendersRecipientsAndMarkers) {
  // Marker files set exceptions. A .sndr file named cid_fid in a domain folder turns the all of x
  // into a skip for that domain. A .rcpt file named cid_fid_copy in a user folder turns the none
  // of y into an allow for that user. The .sndr file outside the accounts folder shows that the
  // domain .. does not lead out of it.
  TFolder folder;
  const std::string acc = folder.Path() + "accounts/";
  fs::create_directories(acc + "example.com/bob");
  fs::create_directories(acc + "[Default]");
  WriteText(acc + "example.com/smtp_x.sndr", "");
  WriteText(acc + "example.com/bob/smtp_y_2.rcpt", "");
  // Outside the accounts folder: an address with the domain ".." never
  // reaches it.
  WriteText(folder.Path() + "smtp_y_2.sndr", "");
  pugi::xml_document doc;
  const pugi::xml_node filters = Parse(doc, R"(<filters>
    <filter cid="smtp" fid="x" sndr="all" rcpt="all"/>
    <filter cid="smtp" fid="y" copy_id="2" sndr="none" rcpt="none"/>
    <filter cid="smtp" fid="port" listeners=""><listeners><l ip="0.0.0.0" port="25"/></listeners>
    </filter>
    <filter cid="smtp" fid="nolist" listeners=""/></filters>)");
  TEmailAddr sender("a@example.com");
  TEmailAddr other("a@other.org");
  TEmailAddr dots("a@..");
  TEmailList rcpts;
  rcpts.AddEmail("x@other.org");
  rcpts.AddEmail("bob@example.com");
  TEmailList none;
  const auto test = [&](const TEmailAddr& s, const TEmailList& r, uint16_t port, const char* fid,
                        std::optional<std::string> copy = {}) {
    return CanApplyFilter(filters, acc, {"127.0.0.1", port, &s, &r}, "smtp", fid, copy);
  };
  struct TCase {
    TApplyResult got;
    bool apply;
    const char* suffix;
  };
  const TCase cases[] = {
      {test(sender, none, 25, "absent"), true, ""},
      {test(sender, none, 25, "x"), false, ", skip for sender <a@example.com>"},
      {test(other, rcpts, 25, "x"), true, ""},
      {test(other, rcpts, 25, "y", "2"), true, ", allow for recipient <bob@example.com>"},
      {test(other, none, 25, "y", "2"), false, ""},
      {test(dots, none, 25, "y", "2"), false, ""},
      {test(other, none, 25, "y"), true, ""},  // no such entry without a copy id
      {test(other, none, 25, "port"), true, ""},
      {test(other, none, 2525, "port"), false, ", skip for this listener"},
      {test(other, none, 25, "nolist"), false, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got.apply, cases[i].apply) << i;
    EXPECT_EQ(cases[i].got.suffix, cases[i].suffix) << i;
  }

  // Folders are read once and looked at again after the recheck interval: a
  // marker made later counts from then on. Names match in any case.
  TAccountsTree slow(std::chrono::hours(1));
  TAccountsTree eager(std::chrono::milliseconds(0));
  const TApplySession cached{"127.0.0.1", 25, &other, &none, &slow};
  EXPECT_TRUE(CanApplyFilter(filters, acc, cached, "smtp", "x", {}).apply);
  WriteText(acc + "smtp_x.sndr", "");
  // The slow tree read the folders before the root marker existed and keeps that view for an hour,
  // so x still applies.
  EXPECT_TRUE(CanApplyFilter(filters, acc, cached, "smtp", "x", {}).apply);
  // A tree with no recheck delay sees the marker at the accounts root, which counts for a sender
  // from other.org, a domain with no folder of its own.
  EXPECT_FALSE(
      CanApplyFilter(filters, acc, {"127.0.0.1", 25, &other, &none, &eager}, "smtp", "x", {})
          .apply);
  TEmailList shouting;
  shouting.AddEmail("BOB@Example.COM");
  // The upper-case address matches the lower-case bob folder, and the suffix quotes the address as
  // given.
  EXPECT_EQ(CanApplyFilter(filters, acc, {"127.0.0.1", 25, &other, &shouting, &eager}, "smtp", "y",
                           std::string("2"))
                .suffix,
            ", allow for recipient <BOB@Example.COM>");
}
