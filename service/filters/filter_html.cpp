// The HTML fragments the control panel's filter editor shows: the parameter
// table of a repository filter and the sentence describing a custom filter.
// The markup and identifiers are the panel's contract; every text that comes
// from a file goes through HtmlText.
#include <GeoIP.h>

#include <array>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/text_util.h"
#include "service/filters/repository.h"
#include "service/filters/script_render.h"

namespace {

// Length past which OrList and TestRows stop adding items and append "...". It counts the already
// escaped text.
constexpr size_t kLongText = 120;

std::string Attr(pugi::xml_node node, const char* name) {
  return node.attribute(name).value();
}

// Index of an element among its element siblings.
int ElementIndex(pugi::xml_node node) {
  // Only element siblings are counted. Text or comment nodes between params therefore do not shift
  // the number used in ids like "p3" and "tdp3" and in editItem calls.
  int index = 0;
  for (pugi::xml_node n = node.previous_sibling(); n; n = n.previous_sibling()) {
    if (n.type() == pugi::node_element) ++index;
  }
  return index;
}

// `text` goes in unescaped; callers pass it already escaped or as built markup.
std::string EditLink(bool isCondition, int index, bool toggle, const std::string& text) {
  return "<a onclick=\"return editItem(" + std::to_string(isCondition ? 1 : 0) + "," +
         std::to_string(index) + "," + std::to_string(toggle ? 1 : 0) + ")\" href=\"#\">" + text +
         "</a>";
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains `what` is not
  // replaced again and the loop ends.
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
    text.replace(at, what.size(), with);
  }
}

// Names joined by " or '...'" until the text passes 120 characters.
std::string OrList(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    // Items are escaped before the length test, and the item that crosses the limit is still kept.
    out += " or '" + HtmlText(v) + "'";
    if (out.size() > kLongText) {
      out += "...";
      break;
    }
  }
  // Strips the leading " or " (four characters) and leaves the opening quote: {"a","b"} builds "
  // or 'a' or 'b'" and returns "'a' or 'b'". An empty list returns "".
  return out.size() >= 4 ? out.substr(4) : out;
}

std::vector<std::string> CommaList(const std::string& data) {
  std::vector<std::string> items;
  // An empty string gives no items rather than one empty item; each item is trimmed.
  if (data.empty()) return items;
  for (std::string& item : Split(data, ',')) items.push_back(std::string(Trim(item)));
  return items;
}

std::string ExpandableList(int idx, const std::vector<std::string>& names, size_t count,
                           const char* cls, const char* expand) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // `count` can differ from names.size(). From count 8 up, names from the sixth on go into a
    // hidden div after a "[N more]" link. For example, 10 names show five, then "[5 more]", then
    // five hidden.
    if (i == 5 && count >= 8) {
      text += "</a> <a href=\"#\" onclick=\"return " + std::string(expand) + "(this)\">[" +
              std::to_string(count - 5) + " more]</a><div style=\"display:none\">";
    }
    text += ", " + HtmlText(names[i]);
  }
  if (count >= 8 && names.size() > 5) text += "</div>";
  if (text.rfind(", ", 0) == 0) text.erase(0, 2);
  // An empty list shows "..." so the editing link still has text to click.
  if (text.empty()) text = "...";
  return "<a href=\"#\" class=\"" + std::string(cls) + "\" id=\"p" + std::to_string(idx) + "\">" +
         text + "</a>";
}

// Index-aligned with kFilterEvents: both lookups below map by position, so the two arrays must
// stay in the same order.
constexpr std::array<const char*, 7> kDisplayNames = {
    "OnConnect", "OnCommand", "OnReply", "OnSender", "OnRecipient", "OnMessage", "OnDisconnect"};

}  // namespace

// `limit` counts characters, not bytes. A byte that is not a UTF-8 continuation byte (10xxxxxx)
// starts a character, and the scan stops at the lead byte of character limit+1, so a multibyte
// character is never split. For example, "éa" with limit 1 keeps both bytes of "é" and stops at
// 'a'.
std::string HtmlText(std::string_view text, size_t limit) {
  // Cut on a character boundary: count UTF-8 lead bytes.
  size_t chars = 0, end = 0;
  for (; end < text.size(); ++end) {
    const auto byte = static_cast<unsigned char>(text[end]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == limit) break;
      ++chars;
    }
  }
  std::string out;
  out.reserve(end + 16);
  for (const char c : text.substr(0, end)) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control bytes and DEL become '_'. Bytes from 0x80 up pass unchanged, so UTF-8 text
        // survives.
        out += byte < 0x20 || byte == 0x7F ? '_' : c;
    }
  }
  return out;
}

std::string EventDisplayName(std::string_view event) {
  for (size_t i = 0; i < kFilterEvents.size(); ++i) {
    if (event == kFilterEvents[i]) return kDisplayNames[i];
  }
  return {};
}

std::string EventOfDisplayName(std::string_view name) {
  for (size_t i = 0; i < kDisplayNames.size(); ++i) {
    if (SameText(name, kDisplayNames[i])) return kFilterEvents[i];
  }
  return {};
}

std::string CountryNameOfCode(const std::string& code) {
  if (code == "N/A") return "Unidentified";
  // Only a two-letter code is upper-cased and looked up. Any other length, or a code GeoIP does
  // not know (id 0), shows the code itself.
  const int id = code.size() == 2 ? GeoIP_id_by_code(AsciiUpper(code).c_str()) : 0;
  const char* name = id > 0 ? GeoIP_name_by_id(id) : nullptr;
  return name ? name : code;
}

// --- parameter table -----------------------------------------------------------

std::string TBaseRepository::RenderParams(pugi::xml_node aParams, pugi::xml_node aRepoParams,
                                          bool* copied) const {
  // Walks the repository's params in order; one without an id is a section heading spanning both
  // columns.
  if (!aParams || !aRepoParams) return {};
  std::string rows;
  for (pugi::xml_node rp : aRepoParams.children("param")) {
    const std::string id = Attr(rp, "id");
    if (id.empty()) {
      rows += "<tr><td class=\"td-section\" colspan=\"2\">" + HtmlText(Attr(rp, "label")) +
              "</td></tr>";
      continue;
    }
    pugi::xml_node param = aParams.find_child_by_attribute("param", "id", id.c_str());
    // A param missing from the filter is appended to aParams, changing the caller's document, and
    // filled from the repository. *copied is set when the copy reports success, so the caller can
    // tell the filter changed.
    if (!param) {
      param = aParams.append_child("param");
      if (CopyParamFromRepo(rp, param) && copied) *copied = true;
    }
    // The cell id uses the filter param's element index, not the repository row's position.
    rows += "<tr><td class=\"td-l\">" + HtmlText(Attr(rp, "label")) +
            ":</td><td class=\"td-r\" id=\"tdp" + std::to_string(ElementIndex(param)) + "\">" +
            RenderParam(rp, param) + "</td></tr>";
  }
  return "<table id=\"filter-params\">" + rows + "</table>";
}

// Each editable widget gets id "p" plus the param's element index, and its class picks the panel's
// editor. An unknown type shows the escaped value with no editor.
std::string TBaseRepository::RenderParam(pugi::xml_node aRepo, pugi::xml_node aParam) {
  const int index = ElementIndex(aParam);
  const std::string n = std::to_string(index);
  const std::string type = Attr(aRepo, "type");
  const std::string value = Attr(aParam, "value");
  if (type == "country_list") {
    return "<a href=\"#\" class=\"editCountryList\" id=\"p" + n + "\">" +
           RenderCountries(index, value) + "</a>";
  }
  if (type == "charset_list") {
    return "<a href=\"#\" class=\"editCharsetList\" id=\"p" + n + "\">" +
           RenderCharsets(index, value) + "</a>";
  }
  if (type == "string" || type == "integer") {
    return "<div class=\"editTxt\" id=\"p" + n + "\">" + HtmlText(value) + "</div>";
  }
  if (type == "yesno") {
    return "<a href=\"#\" id=\"p" + n + "\" class=\"editYesNo\">" +
           std::string(value == "1" ? "Yes" : "No") + "</a>";
  }
  if (type == "select") {
    std::string options;
    // Options come as "key=label" pairs split on "|". A pair without "=" uses the same text for
    // both, so "1=Yes|0" gives options 1/Yes and 0/0.
    for (const std::string& pair : Split(Attr(aRepo, "options"), '|')) {
      const size_t eq = pair.find('=');
      const std::string key = eq == std::string::npos ? pair : pair.substr(0, eq);
      const std::string label = eq == std::string::npos ? pair : pair.substr(eq + 1);
      options += "<option value=\"" + HtmlText(key) + "\" " +
                 std::string(key == value ? "selected" : "") + ">" + HtmlText(label);
    }
    return "<div><select class=\"editSelect\" id=\"p" + n + "\">" + options + "</select></div>";
  }
  if (type == "list") {
    // A list's items live in the param's first child node, separated by "|", and are shown one per
    // line with CRLF inside pre. A param without a child renders nothing.
    const pugi::xml_node child = aParam.first_child();
    if (!child) return {};
    std::string lines;
    bool first = true;
    for (const std::string& line : Split(child.value(), '|')) {
      lines += (first ? "" : "\r\n") + HtmlText(line);
      first = false;
    }
    return "<div class=\"editList\" id=\"p" + n + "\"><pre>" + lines + "</pre></div>";
  }
  return HtmlText(value);
}

std::string TBaseRepository::RenderCountries(int idx, const std::string& data) {
  std::vector<std::string> names;
  for (const std::string& code : CommaList(data)) names.push_back(CountryNameOfCode(code));
  // The country count is estimated from the length, assuming two-letter codes each followed by one
  // comma. For example, "US,DE,FR" has 8 characters and (8+1)/3 gives 3.
  return ExpandableList(idx, names, (data.size() + 1) / 3, "editCountryList", "expandCountries");
}

std::string TBaseRepository::RenderCharsets(int idx, const std::string& data) {
  const std::vector<std::string> names = CommaList(data);
  return ExpandableList(idx, names, names.size(), "editCharsetList", "expandCharsets");
}

// --- custom filter description ---------------------------------------------------

pugi::xml_node TCustomFilters::ConditionMeta(std::string_view id) const {
  return NConditions.find_child_by_attribute("condition", "id", std::string(id).c_str());
}

pugi::xml_node TCustomFilters::ActionMeta(std::string_view id) const {
  return NActions.find_child_by_attribute("action", "id", std::string(id).c_str());
}

pugi::xml_node TCustomFilters::EventMeta(std::string_view id) const {
  return NEvents.find_child_by_attribute("event", "id", std::string(id).c_str());
}

std::string TCustomFilters::RenderFilter(pugi::xml_node aFilter, bool aSimple) const {
  const pugi::xml_node conditions = aFilter.child("conditions");
  // Conditions join with "or" when "any" is "1", otherwise with "and". The connective is a link
  // that switches the logic.
  const std::string connective =
      AttrEquals(conditions, "any", "1")
          ? "<a href=\"javascript:external.SetConditionLogic(1)\">or</a> "
          : "<a href=\"javascript:external.SetConditionLogic(0)\">and</a> ";
  std::string html;
  // Simple mode drops the bullet. selectKind is 1 for conditions and 0 for actions, and row ids
  // are "lc" or "la" plus the item's position.
  const auto row = [&](const char* rowPrefix, int selectKind, int i) {
    const std::string bullet = aSimple
                                   ? std::string()
                                   : "<a href=\"#\" class=\"bullet\" onclick=\"return selectItem(" +
                                         std::to_string(selectKind) + "," + std::to_string(i) +
                                         ")\">&nbsp; &#9679; &nbsp;</a>";
    return "<div id=\"" + std::string(rowPrefix) + std::to_string(i) +
           "\" style=\"width:100%\" onmouseover=\"in_(this)\" onmouseout=\"out_(this)\">" + bullet;
  };
  // i counts every item, including those skipped for lacking metadata, so ids keep the list
  // position. shown counts rendered rows only and picks "if" or the connective.
  int i = 0, shown = 0;
  for (pugi::xml_node item : conditions.children("condition")) {
    const pugi::xml_node meta = ConditionMeta(Attr(item, "id"));
    if (meta) {
      html += row("lc", 1, i) + (shown++ == 0 ? "if " : connective) + "<span id=\"c" +
              std::to_string(i) + "\" class=\"ca-item\">" + RenderItem(meta, item, true) +
              "</span></div>";
    }
    ++i;
  }
  const bool hadConditions = shown > 0;
  i = 0;
  shown = 0;
  for (pugi::xml_node item : aFilter.child("actions").children("action")) {
    const pugi::xml_node meta = ActionMeta(Attr(item, "id"));
    if (meta) {
      // "then" appears only when at least one condition was rendered; later actions get "and".
      const std::string lead = shown++ == 0 ? (hadConditions ? "then " : "") : "and ";
      html += row("la", 0, i) + lead + "<span id=\"a" + std::to_string(i) +
              "\" class=\"ca-item\">" + RenderItem(meta, item, false) + "</span></div>";
    }
    ++i;
  }
  return html;
}

namespace {

// The rows of a text test: "<b>var</b> subc 'value'", joined.
std::string TestRows(pugi::xml_node params) {
  const std::string joiner = AttrEquals(params, "any", "1") ? " or " : " and ";
  std::string shared = Attr(params, "var");  // taken by the first row without its own
  std::string v;
  bool first = true;
  for (pugi::xml_node r : params.children("row")) {
    std::string var = Attr(r, "var");
    // A row with exactly two attributes takes the params-level var when that is non-empty.
    // Clearing `shared` limits this to the first such row.
    if (std::distance(r.attributes_begin(), r.attributes_end()) == 2 && !shared.empty()) {
      var = shared;
      shared.clear();
    }
    std::string text = "<b>" + HtmlText(var) + "</b> " + HtmlText(Attr(r, "subc"));
    const std::string value = HtmlText(Attr(r, "value"));
    if (!value.empty()) text += " '" + value + "'";
    v += (first ? "" : joiner) + text;
    first = false;
    // The check comes after appending, so the row that crosses the limit is kept before "...".
    if (v.size() > kLongText) {
      v += "...";
      break;
    }
  }
  return v;
}

std::string Period(pugi::xml_node params) {
  const std::string unit = Attr(params, "unit");
  if (!params.attribute("unit")) return "period";
  if (unit == "ever") return "ever";
  const std::string count = Attr(params, "count");
  std::string shown = unit;
  // A count of "1" drops the unit's last letter: count "1" with unit "days" gives "1 day", while
  // "3 days" stays.
  if (count == "1" && !shown.empty()) shown.pop_back();
  return HtmlText(count + " " + shown);
}

std::string SpfName(const std::string& value) {
  static constexpr std::array<const char*, 7> kNames = {
      "None", "Pass", "Fail", "SoftFail", "Neutral", "PermError", "TempError"};
  const std::optional<int32_t> n = ParseInt32(Trim(value));
  // A non-integer value throws, with the value escaped and cut to 32 characters in the message.
  // Integers outside 0 to 6 give "Unknown".
  if (!n) throw std::invalid_argument("'" + HtmlText(value, 32) + "' is not a valid integer value");
  return *n >= 0 && *n < static_cast<int>(kNames.size()) ? kNames[*n] : "Unknown";
}

bool IdIn(const std::string& id, std::initializer_list<const char*> ids) {
  for (const char* one : ids) {
    if (id == one) return true;
  }
  return false;
}

}  // namespace

std::string TCustomFilters::RenderItem(pugi::xml_node aMeta, pugi::xml_node aItem,
                                       bool aIsCondition) {
  const std::string id = Attr(aItem, "id");
  const pugi::xml_node params = aItem.child("params");
  const std::string value = Attr(params, "value");
  const bool on = value == "1";
  const int index = ElementIndex(aItem);
  // The metadata's name is a template, escaped and cut to 400 characters. It holds the placeholder
  // "{" + replace + "}", which becomes an editItem link showing v.
  std::string text = HtmlText(Attr(aMeta, "name"), 400);
  const std::string replace =
      aMeta.attribute("replace") ? HtmlText(Attr(aMeta, "replace")) : std::string("...");
  std::string v;
  bool toggle = false;
  // Fills a further placeholder, such as "{list}", "{file}" or "{period}", with its own link that
  // always passes 0 for toggle.
  const auto extraLink = [&](const std::string& mark, const std::string& shown) {
    ReplaceAll(text, mark, EditLink(aIsCondition, index, false, shown));
  };
  if (IdIn(id, {"body_test", "header_test", "sender_addr", "recipient_addr", "field_test",
                "var_test", "gvar_test"})) {
    v = TestRows(params);
  } else if (id == "countries") {
    v = RenderCustomCountries(params);
  } else if (id == "charset") {
    v = RenderCustomCharset(params);
  } else if (IdIn(id, {"sndr_in_list", "rcpt_in_list", "rcpts_in_list"})) {
    v = on ? "in" : "not in";
    // On/off items pass 1 as editItem's third argument instead of opening a value editor.
    toggle = true;
    extraLink("{list}",
              params.attribute("list") ? HtmlText(Attr(params, "list")) + " list" : "list");
  } else if (IdIn(id, {"sndr_in_file", "rcpt_in_file", "rcpts_in_file"})) {
    v = on ? "in" : "not in";
    toggle = true;
    extraLink("{file}", params.attribute("filename") ? HtmlText(Attr(params, "filename")) : "file");
  } else if (id == "message_size") {
    v = HtmlText(Attr(params, "subc")) + " " + HtmlText(value) + HtmlText(Attr(params, "unit"));
  } else if (id == "vgl_prob") {
    v = HtmlText(Attr(params, "subc")) + " " + (value.empty() ? "" : HtmlText(value) + "%");
  } else if (IdIn(id, {"snf_code", "gbudb_code"})) {
    v = HtmlText(Attr(params, "subc")) + " " + HtmlText(value);
  } else if (IdIn(id, {"ip_local", "sndr_local", "rcpt_local"})) {
    v = on ? "is" : "is not";
    toggle = true;
  } else if (IdIn(id, {"ip_is_good", "ip_is_bad"})) {
    v = on ? "in" : "not in";
    toggle = true;
  } else if (IdIn(id, {"dnsbl", "surbl"})) {
    v = RenderCustomBL(params);
  } else if (id == "attach_match") {
    std::vector<std::string> values;
    for (pugi::xml_node r : params.children("row")) values.push_back(Attr(r, "value"));
    v = OrList(values);
  } else if (id == "spf_result") {
    v = SpfName(value);
  } else if (id == "has_tag") {
    v = HtmlText(value);
  } else if (id == "has_attach") {
    v = on ? "has" : "has not";
    toggle = true;
  } else if (id == "set_reply" && !aIsCondition) {
    if (!value.empty()) v = "reply '" + HtmlText(value) + "'";
  } else if (IdIn(id, {"ip_to_list", "sndr_to_list", "rcpt_to_list", "rcpts_to_list"})) {
    v = on ? "good" : "bad";
    toggle = true;
    extraLink("{period}", Period(params));
  } else if (id == "vgl_train") {
    v = on ? "spam" : "legit";
    toggle = true;
  } else if (id == "send_copy") {
    v = HtmlText(Attr(params, "email"));
  } else if (IdIn(id, {"set_tag", "log", "subject"})) {
    v = HtmlText(value);
  } else if (id == "run") {
    v = HtmlText(Attr(params, "app"));
  } else if (IdIn(id,
                  {"save_msg", "attach_file", "sndr_to_file", "rcpt_to_file", "rcpts_to_file"})) {
    v = HtmlText(Attr(params, "filename"));
  } else if (id == "add_field") {
    if (!Attr(params, "name").empty()) {
      v = "field <b>" + HtmlText(Attr(params, "name")) + "</b>: '" + HtmlText(value) + "'";
    }
  } else if (id == "add_text") {
    std::string body = params.child("plain").text().get();
    if (body.empty()) body = params.child("html").text().get();
    v = HtmlText(body);
  } else if (IdIn(id, {"set_var", "set_gvar"})) {
    if (!Attr(params, "name").empty()) {
      v = "variable <b>" + HtmlText(Attr(params, "name")) + "</b> = '" + HtmlText(value) + "'";
    }
  }
  // A branch that yields nothing or only whitespace, and any id not listed, shows the
  // placeholder's own word.
  if (Trim(v).empty()) v = replace;
  ReplaceAll(text, "{" + replace + "}", EditLink(aIsCondition, index, toggle, v));
  return text;
}

std::string TCustomFilters::RenderCustomBL(pugi::xml_node params) {
  std::vector<std::string> values;
  for (pugi::xml_node r : params.children("row")) values.push_back(Attr(r, "value"));
  return OrList(values);
}

std::string TCustomFilters::RenderCustomCharset(pugi::xml_node params) {
  const std::string text = OrList(CommaList(Attr(params, "value")));
  // A missing "is" attribute counts as "is"; only a present value other than "1" gives "is not".
  const bool is = !params.attribute("is") || AttrEquals(params, "is", "1");
  return (is ? "is " : "is not ") + text;
}

std::string TCustomFilters::RenderCustomCountries(pugi::xml_node params) {
  std::vector<std::string> names;
  for (const std::string& code : CommaList(Attr(params, "value"))) {
    names.push_back(CountryNameOfCode(code));
  }
  const bool is = !params.attribute("is") || AttrEquals(params, "is", "1");
  return (is ? "is " : "is not ") + OrList(names);
}
