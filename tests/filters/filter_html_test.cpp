// The editor's HTML fragments: parameter values, the custom-filter sentence
// and the escaping of every text that comes from a file.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "service/filters/repository.h"

namespace {

// Loads the text into the caller's document and returns its root element; the node lives only as
// long as that document, so each caller keeps its own. A failed parse is reported together with
// the text that caused it.
pugi::xml_node Parse(pugi::xml_document& doc, const std::string& xml) {
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  return doc.document_element();
}

// One row of the parameter table: the repository's definition, the entry's parameters, and the
// HTML RenderParam must give for the entry's last parameter. An empty expected string means
// nothing is rendered.
struct TParamCase {
  const char* name;
  const char* definition;  // the repository's "param"
  const char* entry;       // the list entry's "params"
  const char* expected;    // RenderParam of the entry's last parameter
};

// The cases show the rules. The id is p plus the parameter's position among its siblings (n is
// second, so p1). A yesno value of 1 gives Yes and anything else No. Select options split on | and
// then =. A list's CDATA splits on | into CRLF lines. Charset lists show commas as comma-space. An
// unknown type yields just the escaped value. Markup inside a value comes out escaped.
TEST(FilterHtml, ParameterValuesByType) {
  const TParamCase cases[] = {
      {"string", R"(<param id="r" type="string"/>)",
       R"(<params><param id="r" value="550 no"/></params>)",
       R"(<div class="editTxt" id="p0">550 no</div>)"},
      {"integer at index 1", R"(<param id="n" type="integer"/>)",
       R"(<params><param id="x"/><param id="n" value="12"/></params>)",
       R"(<div class="editTxt" id="p1">12</div>)"},
      {"yes", R"(<param id="y" type="yesno"/>)", R"(<params><param id="y" value="1"/></params>)",
       R"(<a href="#" id="p0" class="editYesNo">Yes</a>)"},
      {"no", R"(<param id="y" type="yesno"/>)", R"(<params><param id="y" value="x"/></params>)",
       R"(<a href="#" id="p0" class="editYesNo">No</a>)"},
      {"select", R"(<param id="s" type="select" options="a=Alpha|b=Beta"/>)",
       R"(<params><param id="s" value="b"/></params>)",
       R"(<div><select class="editSelect" id="p0"><option value="a" >Alpha<option value="b" selected>Beta</select></div>)"},
      {"list", R"(<param id="l" type="list"/>)",
       R"(<params><param id="l"><![CDATA[a|b<c]]></param></params>)",
       "<div class=\"editList\" id=\"p0\"><pre>a\r\nb&lt;c</pre></div>"},
      {"list without child", R"(<param id="l" type="list"/>)",
       R"(<params><param id="l"/></params>)", ""},
      {"empty country list", R"(<param id="c" type="country_list"/>)",
       R"(<params><param id="c" value=""/></params>)",
       R"(<a href="#" class="editCountryList" id="p0"><a href="#" class="editCountryList" id="p0">...</a></a>)"},
      {"charsets", R"(<param id="c" type="charset_list"/>)",
       R"(<params><param id="c" value="koi8-r,big5"/></params>)",
       R"(<a href="#" class="editCharsetList" id="p0"><a href="#" class="editCharsetList" id="p0">koi8-r, big5</a></a>)"},
      {"other type", R"(<param id="o" type="odd"/>)",
       R"(<params><param id="o" value="a&quot;b"/></params>)", "a&quot;b"},
      {"markup in a value", R"(<param id="r" type="string"/>)",
       R"(<params><param id="r" value="&lt;img src=x onerror=alert(1)&gt;"/></params>)",
       R"(<div class="editTxt" id="p0">&lt;img src=x onerror=alert(1)&gt;</div>)"},
  };
  // Fresh documents per case keep the nodes of one case out of the next; the last child is the
  // parameter under test, so its sibling index decides the p number.
  for (const TParamCase& c : cases) {
    pugi::xml_document def, entry;
    const pugi::xml_node params = Parse(entry, c.entry);
    EXPECT_EQ(TBaseRepository::RenderParam(Parse(def, c.definition), params.last_child()),
              c.expected)
        << c.name;
  }
}

// RenderParams walks the repository definition in order. A parameter without id becomes a section
// row with its label escaped. An entry value wins over the default (a shows v, not x). A parameter
// the entry lacks is appended from the repository default and reported through the copied flag.
TEST(FilterHtml, ParameterTableAddsMissingParametersAndSections) {
  pugi::xml_document def, entry;
  const pugi::xml_node repo = Parse(def, R"(<params><param label="Part &lt;1&gt;"/>
    <param id="a" type="string" label="A" default="x"/><param id="b" type="yesno" label="B" default="1"/></params>)");
  const pugi::xml_node params =
      Parse(entry, R"(<params><param id="a" type="string" value="v"/></params>)");
  // The file path is never loaded here; rendering uses only the nodes passed in.
  TBaseRepository repository("/nonexistent/repository.xml", false);
  bool copied = false;
  EXPECT_EQ(repository.RenderParams(params, repo, &copied),
            "<table id=\"filter-params\">"
            "<tr><td class=\"td-section\" colspan=\"2\">Part &lt;1&gt;</td></tr>"
            "<tr><td class=\"td-l\">A:</td><td class=\"td-r\" id=\"tdp0\"><div class=\"editTxt\" "
            "id=\"p0\">v</div></td></tr>"
            "<tr><td class=\"td-l\">B:</td><td class=\"td-r\" id=\"tdp1\"><a href=\"#\" id=\"p1\" "
            "class=\"editYesNo\">Yes</a></td></tr>"
            "</table>");
  EXPECT_TRUE(copied);
  // The appended parameter is the entry's new last child and carries the default 1 as its value.
  EXPECT_EQ(std::string(params.last_child().attribute("value").value()), "1");
  // A null entry renders nothing, and the copied pointer may be left out.
  EXPECT_EQ(repository.RenderParams(pugi::xml_node(), repo), "");
}

// Codes become country names and N/A becomes Unidentified. Past five names the rest go into a
// hidden block behind a link counting them, here 10 - 5 = 5 more. The first argument sets the id,
// p3.
TEST(FilterHtml, CountryListsFoldAfterFiveNames) {
  const std::string ten = TBaseRepository::RenderCountries(3, "DE,FR,IT,ES,NL,BE,AT,CH,PL,N/A");
  EXPECT_EQ(ten,
            "<a href=\"#\" class=\"editCountryList\" id=\"p3\">Germany, France, Italy, Spain, "
            "Netherlands</a> <a href=\"#\" onclick=\"return expandCountries(this)\">[5 more]</a>"
            "<div style=\"display:none\">, Belgium, Austria, Switzerland, Poland, "
            "Unidentified</div></a>");
  // Two names stay on one link with no fold.
  EXPECT_EQ(TBaseRepository::RenderCountries(0, "DE,FR"),
            "<a href=\"#\" class=\"editCountryList\" id=\"p0\">Germany, France</a>");
  // An empty list shows an ellipsis so the link still has text to click.
  EXPECT_EQ(TBaseRepository::RenderCountries(0, ""),
            "<a href=\"#\" class=\"editCountryList\" id=\"p0\">...</a>");
}

TEST(FilterHtml, TextsAreEscapedAndCutOnCharacterBoundaries) {
  // HtmlText escapes the markup characters and quotes, turns each of CR, LF and DEL into one
  // underscore, and leaves UTF-8 letters as they are.
  EXPECT_EQ(HtmlText("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;");
  EXPECT_EQ(HtmlText("a&b\"c'd\r\ne\x7f"), "a&amp;b&quot;c&#39;d__e_");
  EXPECT_EQ(HtmlText("Zürich"), "Zürich");
  // 119 ASCII letters and then two-byte letters: the cut keeps the 120th
  // letter whole.
  const std::string text = std::string(119, 'x') + "ééé";
  // The limit counts letters, not bytes: the 120 letters kept are 121 bytes here, and the two
  // further é are dropped.
  EXPECT_EQ(HtmlText(text), std::string(119, 'x') + "é");
  // The cut is made before escaping: the 120 kept '<' each grow to the four bytes of &lt;, 480 in
  // all.
  EXPECT_EQ(HtmlText(std::string(200, '<')).size(), 120u * 4);
}

// Each name holds {...} placeholders that become edit links. The cases below show a last editItem
// argument of 1 for the placeholder named by replace when it is not ..., and 0 for the others.
// Names are escaped on output too, as has_tag shows.
constexpr const char* kCatalogue = R"(<custom><conditions>
  <condition id="var_test" name="session variable {...}" replace="..."/>
  <condition id="countries" name="client country {...}" replace="..."/>
  <condition id="ip_local" name="the client address {is} local" replace="is"/>
  <condition id="sndr_in_list" name="the sender is {in} the {list}" replace="in"/>
  <condition id="spf_result" name="SPF result is {...}" replace="..."/>
  <condition id="dnsbl" name="listed in {...}" replace="..."/>
  <condition id="has_tag" name="tagged &lt;b&gt;{...}" replace="..."/>
  </conditions><sub_conditions/><var_sub_conditions/><actions>
  <action id="set_reply" name="answer with {...}" replace="..."/>
  <action id="sndr_to_list" name="put the sender on the {good} list for {period}" replace="good"/>
  <action id="add_field" name="add the header {...}" replace="..."/>
  <action id="tarpit" name="{tarpit} the client" replace="tarpit"/>
  </actions><events/></custom>)";

// Loads the catalogue once per test; conditions and actions point into it, so the document is a
// member that outlives them.
class CustomHtml : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(catalogue.load_string(kCatalogue));
    const pugi::xml_node root = catalogue.document_element();
    conditions = root.child("conditions");
    actions = root.child("actions");
  }
  // Parses the item into the shared doc, replacing the previous one. Then it looks up the
  // catalogue entry by id among conditions or actions and renders it. The first editItem argument
  // is 1 for a condition and 0 for an action.
  std::string Item(const std::string& xml, bool condition) {
    const pugi::xml_node item = Parse(doc, xml);
    const pugi::xml_node meta = (condition ? conditions : actions)
                                    .find_child_by_attribute("id", item.attribute("id").value());
    return TCustomFilters::RenderItem(meta, item, condition);
  }
  pugi::xml_document catalogue, doc;
  pugi::xml_node conditions, actions;
};

// The cases show these rules. Rows of var_test join with or when any is 1. Values sit in single
// quotes, with ' escaped as &#39;. is=0 reads is not. Value 0 turns in into not in and good into
// bad. SPF code 3 reads SoftFail. A count of 1 gives the singular day. An empty value shows ....
TEST_F(CustomHtml, ItemTexts) {
  struct TCase {
    const char* xml;
    bool condition;
    const char* expected;
  } cases[] = {
      {R"(<condition id="var_test"><params any="1"><row var="a" subc="equal to" value="1"/>
         <row var="b" subc="exists" value=""/><row var="c&lt;" subc="contains" value="x'y"/></params></condition>)",
       true,
       "session variable <a onclick=\"return editItem(1,0,0)\" href=\"#\"><b>a</b> equal to '1' or "
       "<b>b</b> exists or <b>c&lt;</b> contains 'x&#39;y'</a>"},
      {R"(<condition id="countries"><params value="DE,FR" is="0"/></condition>)", true,
       "client country <a onclick=\"return editItem(1,0,0)\" href=\"#\">is not 'Germany' or "
       "'France'</a>"},
      {R"(<condition id="ip_local"><params value="1"/></condition>)", true,
       "the client address <a onclick=\"return editItem(1,0,1)\" href=\"#\">is</a> local"},
      {R"(<condition id="sndr_in_list"><params value="0" list="vip"/></condition>)", true,
       "the sender is <a onclick=\"return editItem(1,0,1)\" href=\"#\">not in</a> the "
       "<a onclick=\"return editItem(1,0,0)\" href=\"#\">vip list</a>"},
      {R"(<condition id="spf_result"><params value="3"/></condition>)", true,
       "SPF result is <a onclick=\"return editItem(1,0,0)\" href=\"#\">SoftFail</a>"},
      {R"(<condition id="dnsbl"><params><row value="a.example"/><row value="b.example"/></params></condition>)",
       true,
       "listed in <a onclick=\"return editItem(1,0,0)\" href=\"#\">'a.example' or 'b.example'</a>"},
      {R"(<condition id="has_tag"><params value="&quot;&gt;&lt;script&gt;"/></condition>)", true,
       "tagged &lt;b&gt;<a onclick=\"return editItem(1,0,0)\" "
       "href=\"#\">&quot;&gt;&lt;script&gt;</a>"},
      {R"(<action id="set_reply"><params value=""/></action>)", false,
       "answer with <a onclick=\"return editItem(0,0,0)\" href=\"#\">...</a>"},
      {R"(<action id="sndr_to_list"><params value="1" count="1" unit="days"/></action>)", false,
       "put the sender on the <a onclick=\"return editItem(0,0,1)\" href=\"#\">good</a> list for "
       "<a onclick=\"return editItem(0,0,0)\" href=\"#\">1 day</a>"},
      {R"(<action id="sndr_to_list"><params value="0" unit="ever"/></action>)", false,
       "put the sender on the <a onclick=\"return editItem(0,0,1)\" href=\"#\">bad</a> list for "
       "<a onclick=\"return editItem(0,0,0)\" href=\"#\">ever</a>"},
      {R"(<action id="add_field"><params name="X-A" value="b"/></action>)", false,
       "add the header <a onclick=\"return editItem(0,0,0)\" href=\"#\">field <b>X-A</b>: 'b'</a>"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Item(c.xml, c.condition), c.expected) << c.xml;
  // A non-numeric SPF code is not shown as text but raises an exception.
  EXPECT_THROW(Item(R"(<condition id="spf_result"><params value="x"/></condition>)", true),
               std::invalid_argument);
}

// A condition whose id the catalogue lacks renders nothing, yet keeps its place: the third
// condition is still lc2, c2 and selectItem(1,2). The first condition starts with if. Later ones
// start with a link whose argument is the any value, 0 for and. Actions start with then and join
// with a plain and.
TEST_F(CustomHtml, SentenceConnectivesAndBullets) {
  TCustomFilters filters("/nonexistent/custom.xml");
  // The file is never loaded, so the catalogue sections are handed over directly; the filters
  // object then refers into the fixture's catalogue.
  filters.NConditions = conditions;
  filters.NActions = actions;
  pugi::xml_document f;
  const pugi::xml_node filter = Parse(f, R"(<filter><conditions any="0">
    <condition id="ip_local"><params value="1"/></condition><condition id="unknown"/>
    <condition id="ip_local"><params value="0"/></condition></conditions>
    <actions><action id="tarpit"/><action id="tarpit"/></actions></filter>)");
  const std::string html = filters.RenderFilter(filter, false);
  // The attribute tail shared by every row div.
  const std::string row =
      "\" style=\"width:100%\" onmouseover=\"in_(this)\" onmouseout=\"out_(this)\">";
  EXPECT_EQ(html,
            "<div id=\"lc0" + row +
                "<a href=\"#\" class=\"bullet\" onclick=\"return selectItem(1,0)\">&nbsp; &#9679; "
                "&nbsp;</a>if <span id=\"c0\" class=\"ca-item\">the client address <a "
                "onclick=\"return editItem(1,0,1)\" href=\"#\">is</a> local</span></div>"
                "<div id=\"lc2" +
                row +
                "<a href=\"#\" class=\"bullet\" onclick=\"return selectItem(1,2)\">&nbsp; &#9679; "
                "&nbsp;</a><a href=\"javascript:external.SetConditionLogic(0)\">and</a> <span "
                "id=\"c2\" class=\"ca-item\">the client address <a onclick=\"return "
                "editItem(1,2,1)\" href=\"#\">is not</a> local</span></div>"
                "<div id=\"la0" +
                row +
                "<a href=\"#\" class=\"bullet\" onclick=\"return selectItem(0,0)\">&nbsp; &#9679; "
                "&nbsp;</a>then <span id=\"a0\" class=\"ca-item\"><a onclick=\"return "
                "editItem(0,0,0)\" href=\"#\">tarpit</a> the client</span></div>"
                "<div id=\"la1" +
                row +
                "<a href=\"#\" class=\"bullet\" onclick=\"return selectItem(0,1)\">&nbsp; &#9679; "
                "&nbsp;</a>and <span id=\"a1\" class=\"ca-item\"><a onclick=\"return "
                "editItem(0,1,0)\" href=\"#\">tarpit</a> the client</span></div>");

  // Conditions only, "or", simple: no bullets and no "then ".
  pugi::xml_document g;
  const pugi::xml_node only = Parse(g, R"(<filter><conditions any="1">
    <condition id="ip_local"/><condition id="ip_local"/></conditions><actions/></filter>)");
  const std::string simple = filters.RenderFilter(only, true);
  EXPECT_EQ(simple.find("bullet"), std::string::npos);
  EXPECT_EQ(simple.find("then "), std::string::npos);
  // Both rows still begin right after the opening tag with their connective: if for the first, and
  // for the second an or link carrying the any value 1.
  EXPECT_NE(simple.find(row + "if <span id=\"c0\""), std::string::npos);
  EXPECT_NE(
      simple.find(row +
                  "<a href=\"javascript:external.SetConditionLogic(1)\">or</a> <span id=\"c1\""),
      std::string::npos);
}

}  // namespace
