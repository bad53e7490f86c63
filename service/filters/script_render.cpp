/*
 * Renders each active filter into a guarded PHP block appended to its event's buffer, and also
 * collects the list files that row conditions need and the reasons for any filter left out. Render
 * chooses per entry. A repository filter takes each event's code from its definition and fills the
 * {id} placeholders from ParamValues. A custom filter is built from its conditions and actions by
 * Condition and Action. Any helper that meets a value it cannot put into code exactly throws
 * TDrop, and Render catches it per entry, so only that filter's block is lost.
 */
#include "service/filters/script_render.h"

#include <cctype>
#include <map>
#include <optional>

#include "common/config_store.h"
#include "common/text_util.h"
#include "service/filters/repository.h"

namespace {

// Every generated line ends in CRLF, including the separators built inline below.
constexpr const char* kCrLf = "\r\n";

// A filter that cannot be rendered exactly: the reason, for the log.
struct TDrop {
  // Thrown, not returned, so a check deep inside Condition or CopySuffix abandons the whole filter
  // at once.
  std::string reason;
};

// Puts a backslash before every character found in `special`; PhpDoubleQuoted("a$b") gives "a\$b"
// inside double quotes, so PHP reads a literal dollar sign instead of a variable.
std::string Escaped(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool Same(std::string_view a, std::string_view b) {
  return SameText(a, b);
}

// A missing attribute yields an empty string, so callers compare against "1" or "0" instead of
// testing presence.
std::string Attr(pugi::xml_node node, const char* name) {
  return node.attribute(name).value();
}

// Missing or unparsable values become 0, e.g. an absent "any" renders as the argument 0.
int IntAttr(pugi::xml_node node, const char* name) {
  return ParseInt32(Trim(Attr(node, name))).value_or(0);
}

// A number as PHP reads it in code: an optional sign, digits, an optional
// fraction. Anything else would be code, not a value.
bool IsNumber(std::string_view text) {
  // Accepts "+5", "-3.25" and ".5"; rejects "", "-", "." (no digit), "1.2.3" (second dot) and
  // "1e5". A sign is allowed only first.
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = 0, dots = 0;
  for (; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++digits;
    } else if (text[i] == '.' && dots == 0) {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// The trimmed text goes into the code unquoted, so anything that fails IsNumber drops the filter
// rather than being emitted.
std::string Number(pugi::xml_node params, const char* name, const char* what) {
  const std::string value(Trim(Attr(params, name)));
  if (!IsNumber(value)) throw TDrop{std::string(what) + " is not a number: '" + value + "'"};
  return value;
}

// A list file's name: letters, digits, ".", "_" and "-", not starting with ".".
bool IsPlainFileName(std::string_view name) {
  // Besides the character rule, rejects empty names and names over 200 characters, so no "/" or
  // leading dot can reach the data folder path.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// Text that goes into the block's header comment: it must neither end the
// comment (a line break) nor PHP itself ("?>").
std::string CommentSafe(std::string_view text) {
  // Line breaks become spaces, and "?>" becomes "? >": a space is written after the "?" and the
  // ">" is copied on the next pass.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c == '?' && i + 1 < text.size() && text[i + 1] == '>') {
      out += "? ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string WithoutLineBreaks(std::string_view text) {
  // Drops CR and LF entirely rather than replacing them, so "a\r\nb" becomes "ab".
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string Operator(pugi::xml_node params) {
  // Matched with Same against the "subc" attribute; an unmatched word drops the filter, because
  // guessing an operator would change what the filter tests.
  static const std::pair<const char*, const char*> kOperators[] = {
      {"more than", ">"},         {"less than", "<"}, {"more or equal to", ">="},
      {"less or equal to", "<="}, {"equal to", "=="},
  };
  const std::string subc = Attr(params, "subc");
  for (const auto& [word, op] : kOperators) {
    if (Same(subc, word)) return op;
  }
  throw TDrop{"unknown comparison '" + subc + "'"};
}

// Converts to bytes: value 3 with unit "kb" gives 3072, with "mb" 3145728. Any other unit leaves
// the value as is, and an unparsable value gives 0.
int64_t Size(pugi::xml_node params) {
  const int64_t value = ParseInt32(Trim(Attr(params, "value"))).value_or(0);
  const std::string unit = Attr(params, "unit");
  if (Same(unit, "kb")) return value * 1024;
  if (Same(unit, "mb")) return value * 1048576;
  return value;
}

// Converts to minutes: count 2 with "hours" gives 120, with "days" 2880. An unknown unit gives 0.
int64_t Period(pugi::xml_node params) {
  const std::string unit = Attr(params, "unit");
  const int64_t count = IntAttr(params, "count");
  if (Same(unit, "minutes")) return count;
  if (Same(unit, "hours")) return count * 60;
  if (Same(unit, "days")) return count * 1440;
  return 0;
}

// True only for exactly "1", so a missing attribute is false.
const char* Boolean(pugi::xml_node params, const char* name = "value") {
  return Attr(params, name) == "1" ? "true" : "false";
}

// The opposite default from Boolean: false only for exactly "0", so a missing attribute renders
// true.
const char* Switch(pugi::xml_node params, const char* name) {
  return Attr(params, name) == "0" ? "false" : "true";
}

// "1" means the plain test; any other value, including a missing one, prefixes "!" to negate it.
const char* Negation(pugi::xml_node params) {
  return Attr(params, "value") == "1" ? "" : "!";
}

// Values 0 through 6 index the table; anything else, unparsable included, names SPF_UNDEFINED.
const char* SpfName(pugi::xml_node params) {
  static const char* kNames[] = {"SPF_NONE",    "SPF_PASS",      "SPF_FAIL",     "SPF_SOFTFAIL",
                                 "SPF_NEUTRAL", "SPF_PERMERROR", "SPF_TEMPERROR"};
  const auto value = ParseInt32(Trim(Attr(params, "value")));
  return value && *value >= 0 && *value <= 6 ? kNames[*value] : "SPF_UNDEFINED";
}

// Fields are joined with "|" and rows with CRLF below, so line breaks are stripped to keep one row
// per line.
std::string RowField(pugi::xml_node row, const char* name) {
  return WithoutLineBreaks(Attr(row, name));
}

// The list argument of a row-list condition: an inline array for one row, a
// list file for more.
std::string RowList(pugi::xml_node condition, pugi::xml_node params, TRenderedScripts& out) {
  // Rows are gathered before the uid checks; each row becomes "var|subc|value" followed by CRLF.
  std::string text;
  size_t rows = 0;
  for (pugi::xml_node row : params.children()) {
    if (row.type() != pugi::node_element) continue;
    text +=
        RowField(row, "var") + "|" + RowField(row, "subc") + "|" + RowField(row, "value") + kCrLf;
    ++rows;
  }
  const std::string uid = Attr(condition, "uid");
  if (!condition.attribute("uid")) throw TDrop{"a row condition without a list id"};
  if (!IsPlainFileName(uid)) throw TDrop{"the list id '" + uid + "' is not a plain file name"};
  if (rows == 0) throw TDrop{"a row condition without rows"};
  const std::string trimmed(Trim(text));
  const std::string file = uid + ".txt";
  // With one row the rows go inline, and the list file is still recorded with empty text so any
  // stale file for this uid is removed.
  if (rows == 1) {
    out.listFiles.push_back({file, {}});
    return "array(" + PhpSingleQuoted(trimmed) + ")";
  }
  // With two or more rows the code refers to "<uid>.txt" by name and the rows are written to that
  // file.
  out.listFiles.push_back({file, trimmed});
  return PhpSingleQuoted(file);
}

// "value=result" of each row, joined by "|" (DNS zones).
std::string Zones(pugi::xml_node params, bool withResult) {
  // Empty entries from rows without a value still add a "|" separator. With results the text reads
  // like "a=1|b=2".
  std::string text;
  for (pugi::xml_node row : params.children()) {
    if (row.type() != pugi::node_element) continue;
    if (!text.empty()) text += '|';
    text += RowField(row, "value");
    if (withResult) text += "=" + RowField(row, "result");
  }
  if (text.empty()) throw TDrop{"a list condition without rows"};
  return text;
}

// Understands only "%s", which takes the next argument; a "%s" with no argument left adds nothing,
// and any other "%" is copied as is. A trailing "%" is safe because p[1] is then the terminator.
std::string Printf(const char* format, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (const char* p = format; *p; ++p) {
    if (*p == '%' && p[1] == 's') {
      if (arg != args.end()) out += *arg++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Returns one PHP boolean expression for the condition's id. The list file of a row condition goes
// into `out`, which the caller keeps only if the whole filter renders.
std::string Condition(pugi::xml_node condition, const TVigilorAddress& vigilor,
                      TRenderedScripts& out) {
  const std::string id = Attr(condition, "id");
  const pugi::xml_node p = condition.child("params");
  // Closes the call that `subject` opened, e.g. "cv_check_var( $CV_SESSION, 'u7.txt', 1, 0 )". The
  // body test adds strip_tags as a fourth argument.
  const auto rows = [&](const char* subject, bool withStrip = false) {
    std::string call = subject + RowList(condition, p, out) + ", " +
                       std::to_string(IntAttr(p, "any")) + ", " +
                       std::to_string(IntAttr(p, "anycase"));
    if (withStrip) call += ", " + std::to_string(IntAttr(p, "strip_tags"));
    return call + " )";
  };
  const auto inList = [&](const char* subject) {
    // "list" equal to "good" selects TRUE and anything else FALSE; "value" other than "1" negates
    // the call.
    const std::string call =
        Printf("cv_check_email( %s, %s )", {subject, Attr(p, "list") == "good" ? "TRUE" : "FALSE"});
    return Attr(p, "value") == "1" ? call : "!" + call;
  };
  const auto inFile = [&](const char* subject) {
    const std::string call =
        Printf("cv_addrs_in_file( %s, %s )", {subject, PhpDoubleQuoted(Attr(p, "filename"))});
    return Attr(p, "value") == "1" ? call : "!" + call;
  };
  // Always true, so a filter made only of "any" conditions applies to every run of its event.
  if (id == "any") return "1";
  if (id == "var_test") return rows("cv_check_var( $CV_SESSION, ");
  if (id == "gvar_test") return rows("cv_check_var( $CV_GLOBAL, ");
  if (id == "body_test") return rows("cv_check_msg_text( $CV_MSG, ", true);
  if (id == "field_test") return rows("cv_check_field( $CV_MSG, ");
  if (id == "header_test") return rows("cv_check_header_text( $CV_MSG, ");
  if (id == "sender_addr") return rows("cv_check_var( $CV_SESSION['sender'], ");
  if (id == "recipient_addr") return rows("cv_check_var( $CV_SESSION['recipients'], ");
  if (id == "has_attach") return std::string(Negation(p)) + "$CV_MSG->has_attachment";
  if (id == "message_size") return "$CV_MSG->size " + Operator(p) + " " + std::to_string(Size(p));
  if (id == "vgl_prob") {
    // A port that is not a number becomes 0 instead of being dropped, because the port is global
    // configuration and not part of this filter.
    const std::string port(Trim(vigilor.port));
    return Printf("cv_scan_vigilor( %s, %s, $CV_SESSION['last_recipient'] ) %s %s",
                  {PhpSingleQuoted(vigilor.ip), IsNumber(port) ? port : "0", Operator(p),
                   Number(p, "value", "the probability")});
  }
  if (id == "spf_result") return std::string("spf_result() == ") + SpfName(p);
  if (id == "snf_code") return "snf_result() " + Operator(p) + " " + Number(p, "value", "the code");
  if (id == "gbudb_code") {
    return "gbudb_test_ip() " + Operator(p) + " " + Number(p, "value", "the code");
  }
  if (id == "sndr_local")
    return std::string(Negation(p)) + "cv_local_addr( $CV_SESSION['sender'] )";
  if (id == "rcpt_local") {
    return std::string(Negation(p)) + "cv_local_addr( $CV_SESSION['last_recipient'] )";
  }
  if (id == "sndr_in_list") return inList("$CV_SESSION['sender']");
  if (id == "rcpt_in_list") return inList("$CV_SESSION['last_recipient']");
  if (id == "rcpts_in_list") {
    const std::string call =
        Printf("cv_check_emails( explode( ',', $CV_SESSION['recipients'] ), %s )",
               {Attr(p, "list") == "good" ? "TRUE" : "FALSE"});
    return Attr(p, "value") == "1" ? call : "!" + call;
  }
  if (id == "sndr_in_file") return inFile("$CV_SESSION['sender']");
  if (id == "rcpt_in_file") return inFile("$CV_SESSION['last_recipient']");
  if (id == "rcpts_in_file") return inFile("$CV_SESSION['recipients']");
  if (id == "countries") {
    // Exact codes: a substring test would let an empty code match every list.
    const std::string call = "cv_country_listed( " + PhpSingleQuoted(Attr(p, "value")) + " )";
    return Attr(p, "is") == "0" ? "!" + call : call;
  }
  if (id == "charset") {
    const std::string call =
        "cv_check_charset( $CV_MSG, " + PhpSingleQuoted(Attr(p, "value")) + " )";
    return Attr(p, "is") == "0" ? "!" + call : call;
  }
  // Result zones are passed as one single-quoted "zone=result|..." string. log_info and get_txt
  // default to true when absent, because Switch is used.
  if (id == "dnsbl" || id == "surbl") {
    return Printf(id == "dnsbl" ? "cv_check_dnsbl( %s, %s, %s ) !== false"
                                : "cv_check_surbl( %s, %s, %s ) !== false",
                  {PhpSingleQuoted(Zones(p, true)), Switch(p, "log_info"), Switch(p, "get_txt")});
  }
  if (id == "attach_match") {
    return "cv_scan_attachments( $CV_MSG, " + PhpSingleQuoted(Zones(p, false)) + ", true )";
  }
  if (id == "ip_local") return std::string(Negation(p)) + "$CV_SESSION['ip_local']";
  if (id == "ip_is_good") return std::string(Negation(p)) + "$CV_SESSION['is_ip_good']";
  if (id == "ip_is_bad") return std::string(Negation(p)) + "$CV_SESSION['is_ip_bad']";
  // Only tests whether the tag is set, matching set_tag, which stores 1 under the same key.
  if (id == "has_tag") return "isset( $CV_STATS[" + PhpSingleQuoted(Attr(p, "value")) + "] )";
  throw TDrop{"unknown condition '" + id + "'"};
}

// Returns one PHP statement without its ";". Unlike Condition it never drops a filter for an
// unknown id; that id yields an empty statement.
std::string Action(pugi::xml_node action, const TVigilorAddress& vigilor) {
  const std::string id = Attr(action, "id");
  const pugi::xml_node p = action.child("params");
  const auto dq = [&p](const char* name) { return PhpDoubleQuoted(Attr(p, name)); };
  // The third argument is always an empty string; Boolean(p) reads "value" and the last argument
  // is the period in minutes.
  const auto toList = [&](const char* subject) {
    return Printf("cv_add_email_to_list( %s, %s, '', %s )",
                  {subject, Boolean(p), std::to_string(Period(p))});
  };
  if (id == "delete") return "$CV_SESSION['msg_action'] = 'delete'";
  if (id == "disconnect") return "$CV_SESSION['disconnect'] = true";
  if (id == "quarantine") return "$CV_SESSION['msg_action'] = 'quarantine'";
  if (id == "set_reply") return "$CV_SESSION['reply'] = " + dq("value");
  if (id == "tarpit") return "$CV_SESSION['tarpit'] = true";
  if (id == "stop_current") return "stop_event()";
  if (id == "stop_all") return "stop_all()";
  if (id == "save_msg") return "$CV_MSG->save_to_file( " + dq("filename") + " )";
  if (id == "sndr_to_list") return toList("$CV_SESSION['sender']");
  if (id == "rcpt_to_list") return toList("$CV_SESSION['last_recipient']");
  if (id == "rcpts_to_list") return toList("$CV_SESSION['recipients']");
  if (id == "ip_to_list") {
    return Printf("cv_add_ip_to_list( $CV_SESSION['client_ip'], %s, '', %s )",
                  {Boolean(p), std::to_string(Period(p))});
  }
  if (id == "sndr_to_file")
    return "cv_add_addrs_to_file( $CV_SESSION['sender'], " + dq("filename") + " )";
  if (id == "rcpt_to_file") {
    return "cv_add_addrs_to_file( $CV_SESSION['last_recipient'], " + dq("filename") + " )";
  }
  if (id == "rcpts_to_file") {
    return "cv_add_addrs_to_file( $CV_SESSION['recipients'], " + dq("filename") + " )";
  }
  if (id == "attach_file")
    return "$CV_MSG->attach_file( " + PhpSingleQuoted(Attr(p, "filename")) + " )";
  if (id == "strip_all_attach") return "cv_strip_all_attachments( $CV_MSG )";
  if (id == "vgl_train") {
    const std::string port(Trim(vigilor.port));
    return Printf("cv_train_vigilor( %s, %s, %s, $CV_SESSION['last_recipient'] )",
                  {PhpSingleQuoted(vigilor.ip), IsNumber(port) ? port : "0", Boolean(p)});
  }
  if (id == "send_copy") {
    // Advanced mode passes the server as "host:port" in one double-quoted string, with the
    // credentials. Otherwise only the address and the message are passed.
    if (Attr(p, "advanced") == "1") {
      return Printf("cv_send_mail( $CV_SESSION['sender'], %s, $CV_MSG, %s, %s, %s )",
                    {dq("email"), PhpDoubleQuoted(Attr(p, "server") + ":" + Attr(p, "port")),
                     dq("username"), dq("password")});
    }
    return "cv_send_mail( $CV_SESSION['sender'], " + dq("email") + ", $CV_MSG )";
  }
  if (id == "set_tag") return "$CV_STATS[" + PhpSingleQuoted(Attr(p, "value")) + "] = 1";
  if (id == "log") return "cv_log( " + dq("value") + " )";
  if (id == "run") {
    // The time-out is emitted unquoted, so a non-number drops the filter.
    return Printf("$CV_SESSION['app_result'] = cv_run( %s, %s, %s )",
                  {dq("app"), dq("cmd"), Number(p, "timeout", "the time-out")});
  }
  if (id == "subject") {
    const std::string get = "$subject = $CV_MSG->header->get_field('Subject');\r\n\t\t";
    // With prefix "1" the value is put before the old subject, otherwise after it. Both forms
    // first read the field into $subject in a separate statement on its own line.
    return Attr(p, "prefix") == "1"
               ? get + "$CV_MSG->header->set_field('Subject', " + dq("value") +
                     ".$subject['value'])"
               : get + "$CV_MSG->header->set_field('Subject', $subject['value']." + dq("value") +
                     ")";
  }
  if (id == "add_field")
    return "$CV_MSG->header->add_field(" + dq("name") + ", " + dq("value") + ")";
  if (id == "add_text") {
    // cv_add_text takes the texts by reference itself: no call-time "&".
    return "$text_plain = " + PhpDoubleQuoted(p.child("plain").text().get()) + ";\r\n\t\t" +
           "$text_html = " + PhpDoubleQuoted(p.child("html").text().get()) + ";\r\n\t\t" +
           "cv_add_text( $CV_MSG, $text_plain, $text_html, " + PhpSingleQuoted(Attr(p, "where")) +
           " )";
  }
  if (id == "set_var") return "$CV_SESSION[" + dq("name") + "] = " + dq("value");
  if (id == "set_gvar") return "$CV_GLOBAL[" + dq("name") + "] = " + dq("value");
  return {};  // an unknown action does nothing
}

// The text in the name and ids goes through CommentSafe, because the header sits inside a PHP line
// comment.
std::string Header(std::string_view name, std::string_view cid, std::string_view fid) {
  return "\r\n//---------------------------------- [FILTER \"" + CommentSafe(name) + "\" (" +
         CommentSafe(cid) + ":" + CommentSafe(fid) + ")]";
}

// ", N" for a later copy of a filter; its id goes into the code as a number.
std::string CopySuffix(pugi::xml_node entry) {
  const pugi::xml_attribute copy = entry.attribute("copy_id");
  if (!copy) return {};
  const std::string id(Trim(copy.value()));
  // The IsNumber check alone would allow a sign or a dot; the extra test leaves plain digits only,
  // because the id is emitted unquoted.
  if (id.empty() || !IsNumber(id) || id.find_first_of(".+-") != std::string::npos) {
    throw TDrop{"the copy id '" + id + "' is not a number"};
  }
  return ", " + id;
}

std::string CanApply(std::string_view name, std::string_view cid, std::string_view fid,
                     const std::string& copy) {
  // e.g. cv_can_apply('Spam', 'custom', '12', 3) for a copy, or with no fourth argument when there
  // is no copy_id.
  return "cv_can_apply(" + PhpSingleQuoted(name) + ", " + PhpSingleQuoted(cid) + ", " +
         PhpSingleQuoted(fid) + copy + ")";
}

void Append(TRenderedScripts& out, size_t event, const std::string& header,
            const std::string& guard, const std::string& body) {
  // Block layout: header comment, guard "if ( ... ) {", the body, then a closing brace on its own
  // line.
  out.buffers[event] += header + guard + kCrLf + body + "\r\n}" + kCrLf;
}

// Fills "{id}" placeholders in one pass, so a value never has placeholders of
// its own filled.
std::string FillPlaceholders(std::string_view code,
                             const std::map<std::string, std::string>& values) {
  // A "{" whose key is unknown is copied and scanning resumes just after it. So "{{a}" with a
  // known key a yields "{" plus a's value: the key "{a" misses first. An unclosed "{" ends the
  // scan, and the rest is copied unchanged.
  std::string out;
  out.reserve(code.size());
  size_t pos = 0;
  while (pos < code.size()) {
    const size_t open = code.find('{', pos);
    if (open == std::string_view::npos) break;
    const size_t close = code.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const auto value = values.find(std::string(code.substr(open + 1, close - open - 1)));
    if (value == values.end()) {
      out.append(code.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    out.append(code.substr(pos, open - pos));
    out += value->second;
    pos = close + 1;
  }
  out.append(code.substr(pos));
  return out;
}

std::map<std::string, std::string> ParamValues(pugi::xml_node definition, pugi::xml_node entry) {
  // Every named, non-section parameter of the definition gets a value. It takes the entry's param
  // with the same id, or the definition's default when the entry has none.
  std::map<std::string, std::string> values;
  for (pugi::xml_node def : definition.child("params").children("param")) {
    const std::string id = Attr(def, "id");
    const std::string type = Attr(def, "type");
    if (id.empty() || type == "section") continue;
    pugi::xml_node given;
    for (pugi::xml_node p : entry.child("params").children("param")) {
      if (id == p.attribute("id").value()) {
        given = p;
        break;
      }
    }
    // List parameters carry their value as element text; every other type uses the "value"
    // attribute.
    std::string value = !given           ? Attr(def, "default")
                        : type == "list" ? std::string(given.text().get())
                                         : Attr(given, "value");
    // yesno becomes the PHP literal true or false; any value but "1" is false.
    if (type == "yesno") value = value == "1" ? "true" : "false";
    // Values stand on their own line in a nowdoc: no line break may end it.
    values[id] = WithoutLineBreaks(value);
  }
  return values;
}

}  // namespace

std::string PhpSingleQuoted(std::string_view text) {
  return "'" + Escaped(text, "\\'") + "'";
}

std::string PhpDoubleQuoted(std::string_view text) {
  return "\"" + Escaped(text, "\\\"$") + "\"";
}

TScriptRenderer::TScriptRenderer(const TBaseRepository& repository, TVigilorAddress vigilor)
    : fRepository(repository), fVigilor(std::move(vigilor)) {}

size_t TScriptRenderer::EventIndex(std::string_view name) {
  // Unknown names map to 0, so such a block lands in the first event's buffer instead of being
  // dropped.
  for (size_t i = 0; i < kFilterEvents.size(); ++i) {
    if (Same(name, kFilterEvents[i])) return i;
  }
  return 0;
}

TRenderedScripts TScriptRenderer::Render(pugi::xml_node filters) const {
  TRenderedScripts out;
  // Inactive entries (any "active" other than "1") are skipped silently. Only TDrop is caught, so
  // any other exception ends the whole render.
  for (pugi::xml_node entry : filters.children("filter")) {
    if (Attr(entry, "active") != "1") continue;
    const std::string cid = Attr(entry, "cid");
    try {
      if (cid == "custom") {
        RenderCustomFilter(entry, out);
      } else {
        RenderRepositoryFilter(entry, out);
      }
    } catch (const TDrop& drop) {
      out.errors.push_back("The filter \"" + Attr(entry, "name") + "\" (" + cid + ":" +
                           Attr(entry, "fid") + ") is left out: " + drop.reason);
    }
  }
  return out;
}

void TScriptRenderer::RenderRepositoryFilter(pugi::xml_node entry, TRenderedScripts& out) const {
  const std::string cid = Attr(entry, "cid");
  const std::string fid = Attr(entry, "fid");
  // A definition is looked up once per entry, and the copy suffix and parameter values are shared
  // by all of its events.
  const pugi::xml_node definition = fRepository.LocateFilter(cid, fid);
  if (!definition) throw TDrop{"the repository has no such filter"};
  const std::string copy = CopySuffix(entry);
  std::string name = Attr(entry, "name");
  if (name.empty()) name = Attr(definition, "name");
  const std::map<std::string, std::string> values = ParamValues(definition, entry);
  const std::string header = Header(name, cid, fid);
  for (pugi::xml_node event : definition.child("events").children()) {
    if (event.type() != pugi::node_element) continue;
    std::string restriction;
    int commands = 0;
    // Collects the definition's "command" options for this event into a chain of
    // "$CV_SESSION['command_name'] == '...' ||" tests.
    for (pugi::xml_node option : definition.child("options").children()) {
      if (!Same(option.name(), "command") || !Same(Attr(option, "event"), event.name())) continue;
      restriction +=
          "$CV_SESSION['command_name'] == " + PhpSingleQuoted(option.text().get()) + " ||\r\n\t";
      ++commands;
    }
    if (commands > 0) {
      // Removes the last " ||\r\n\t" (six characters). One command leaves "test && ", while two or
      // more are wrapped as "( a ||\r\n\t b ) && " so the "||" binds before the "&&" with
      // cv_can_apply.
      restriction.resize(restriction.size() - 6);
      restriction = commands == 1 ? restriction + " && " : "( " + restriction + " ) && ";
    }
    const std::string guard =
        "\r\nif ( " + restriction + CanApply(name, cid, fid, copy) + " ) {\r\n";
    // The event element's first child is taken as its code text.
    const std::string code(Trim(event.first_child().value()));
    Append(out, EventIndex(event.name()), header, guard, FillPlaceholders(code, values));
  }
}

void TScriptRenderer::RenderCustomFilter(pugi::xml_node entry, TRenderedScripts& out) const {
  const std::string fid = Attr(entry, "fid");
  const std::string name = Attr(entry, "name");
  const std::string guard =
      "\r\nif ( " + CanApply(name, "custom", fid, CopySuffix(entry)) + " ) {\r\n";
  const pugi::xml_node conditionList = entry.child("conditions");
  // "any" equal to "1" joins conditions with "||", anything else with "&&". Every condition is
  // prefixed by the joiner and the first one is cut off below.
  const std::string joiner = Attr(conditionList, "any") == "1" ? "\r\n\t|| " : "\r\n\t&& ";
  // List files are kept only when the whole filter renders.
  TRenderedScripts files;
  std::string conditions;
  for (pugi::xml_node condition : conditionList.children("condition")) {
    conditions += joiner + Condition(condition, fVigilor, files);
  }
  std::string actions;
  for (pugi::xml_node action : entry.child("actions").children("action")) {
    actions += "\t" + Action(action, fVigilor) + ";" + kCrLf;
  }
  // A filter with no conditions or no actions is dropped rather than rendered as an always-true or
  // empty block.
  if (conditions.empty() || actions.empty()) throw TDrop{"no conditions or no actions"};
  conditions.erase(0, joiner.size());
  // Removes the CRLF after the last action, because the body template adds its own line break
  // before the closing brace.
  actions.resize(actions.size() - 2);
  const std::string body = "if ( " + conditions + " ) {\r\n\t" + actions + "\r\n}";
  Append(out, EventIndex(Attr(entry, "event")), Header(name, "custom", fid), guard, body);
  // Reached only when nothing threw, so the list files of a dropped filter are never written or
  // deleted.
  for (TListFile& file : files.listFiles) out.listFiles.push_back(std::move(file));
}
