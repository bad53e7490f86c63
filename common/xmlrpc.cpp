/*
 * Converts between XML-RPC text and TRpcValue trees. Parsing runs CheckRawText over the raw body
 * and lets pugixml build the document. ReadValue then walks it, dispatching on the type element
 * and recursing through ReadStruct and ReadArray with a depth counter capped at kMaxRpcDepth.
 * Writing streams into an ostringstream through WriteValue, and every string, name and dateTime
 * goes through ToXmlText and then Escape, so the output is UTF-8 XML whatever bytes the values
 * hold. TRpcParams reads the named members of a call's struct and raises ERpcFault on a type
 * mismatch.
 */
#include "common/xmlrpc.h"

#include <pugixml.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/password_cipher.h"
#include "common/text_util.h"

namespace {

// Windows-1252's characters 0x80-0x9F; the undefined ones stand for
// themselves as C1 controls, which ToXmlText then replaces.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// The XML 1.0 Char production: tab, LF and CR are the only controls allowed, and surrogates plus
// U+FFFE and U+FFFF are excluded.
bool XmlAllowed(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at `at`; returns its length, 0 when the bytes
// there are not valid (overlong, surrogate, out of range, cut short).
size_t DecodeUtf8(std::string_view s, size_t at, char32_t& c) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(at);
  size_t len;
  char32_t min;
  // The lead byte fixes the length and the smallest code point that length may carry. Continuation
  // bytes (10xxxxxx) and bytes 11111xxx are not valid leads and give 0.
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, min = 0x80, c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, min = 0x800, c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, c = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; nothing is read past the end.
  if (at + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(at + i) & 0x3F);
  }
  // Example: C3 A9 builds 0x03<<6|0x29 = 0xE9, which is at least 0x80, so the length is 2. The
  // overlong C0 80 builds 0, below 0x80, so it gives 0.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

// Raw characters XML 1.0 forbids and references to them, found before the
// parser sees them (it would cut a string at "&#0;" or accept "&#1;").
void CheckRawText(std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    // Raw control bytes other than tab, LF and CR are refused before parsing.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      throw ERpcFault(ERpcFault::kMalformed, "Forbidden character in the request");
    }
    // Only "&#" followed by at least one more byte is examined as a character reference.
    if (c != '&' || i + 2 >= body.size() || body[i + 1] != '#') continue;
    size_t at = i + 2;
    int base = 10;
    // Only a lowercase 'x' selects hex, so "&#X41;" fails below because 'X' is not a decimal
    // digit.
    if (body[at] == 'x') base = 16, ++at;
    const size_t end = body.find(';', at);
    // An empty or unterminated number, or one with more than eight digits, is refused. Eight hex
    // digits still fit the uint32_t below.
    if (end == std::string_view::npos || end == at || end - at > 8) {
      throw ERpcFault(ERpcFault::kMalformed, "Bad character reference in the request");
    }
    uint32_t code = 0;
    const auto [ptr, ec] = std::from_chars(body.data() + at, body.data() + end, code, base);
    // Example: "&#x41;" yields 0x41 and passes, while "&#0;" yields 0, which XmlAllowed refuses.
    if (ec != std::errc() || ptr != body.data() + end || !XmlAllowed(code)) {
      throw ERpcFault(ERpcFault::kMalformed, "Bad character reference in the request");
    }
  }
}

std::string_view Trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  // Empty or all-whitespace text gives an empty view.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// [[noreturn]] lets callers skip a return after it.
[[noreturn]] void Malformed(const std::string& what) {
  throw ERpcFault(ERpcFault::kMalformed, what);
}

// The one element child of a node (text between elements is ignored).
pugi::xml_node OnlyElement(pugi::xml_node node) {
  pugi::xml_node found;
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    // A second element child is an error rather than being ignored. Comments and other non-element
    // nodes are skipped, and a node with no element child returns a null node.
    if (found) Malformed(std::string("More than one value in <") + node.name() + ">");
    found = child;
  }
  return found;
}

int64_t ReadInt(std::string_view text) {
  text = Trimmed(text);
  // from_chars accepts no '+', so one is stripped first. The value is read as 64-bit whatever
  // width the tag declares.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, overflow past int64 and trailing bytes all count as malformed.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    Malformed("Bad integer '" + std::string(text) + "'");
  }
  return value;
}

double ReadDouble(std::string_view text) {
  // The text is copied because strtod needs a NUL-terminated string.
  const std::string copy(Trimmed(text));
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole string must be consumed, and isfinite refuses "inf", "nan" and overflow such as
  // "1e999".
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value)) {
    Malformed("Bad double '" + copy + "'");
  }
  return value;
}

// Declared ahead because ReadStruct and ReadArray recurse into it.
TRpcValue ReadValue(pugi::xml_node value, int depth);

TRpcValue ReadStruct(pugi::xml_node node, int depth) {
  TRpcValue result = TRpcValue::MakeStruct();
  for (pugi::xml_node member : node.children()) {
    if (member.type() != pugi::node_element) continue;
    if (std::string_view(member.name()) != "member") Malformed("Bad struct member");
    const pugi::xml_node name = member.child("name");
    const pugi::xml_node value = member.child("value");
    if (!name || !value) Malformed("Struct member without name or value");
    // A repeated member name overwrites the earlier value, because Set assigns into a map. Other
    // children of <member> are ignored.
    result.Set(name.text().get(), ReadValue(value, depth + 1));
  }
  return result;
}

TRpcValue ReadArray(pugi::xml_node node, int depth) {
  const pugi::xml_node data = node.child("data");
  // The array must have a <data> child, and all of that child's element items must be <value>.
  if (!data) Malformed("Array without data");
  TRpcValue result = TRpcValue::MakeArray();
  for (pugi::xml_node item : data.children()) {
    if (item.type() != pugi::node_element) continue;
    if (std::string_view(item.name()) != "value") Malformed("Bad array item");
    result.Append(ReadValue(item, depth + 1));
  }
  return result;
}

TRpcValue ReadValue(pugi::xml_node value, int depth) {
  // Callers start at 1 and each struct or array level adds 1, so a value nested 33 deep throws.
  if (depth > kMaxRpcDepth) Malformed("Values nested too deeply");
  const pugi::xml_node typed = OnlyElement(value);
  // With no type element the value is untyped text, kept as a String without trimming.
  if (!typed) return TRpcValue(std::string(value.text().get()));
  const std::string_view type = typed.name();
  const std::string_view text = typed.text().get();
  using K = TRpcValue::TKind;
  // All three integer tags read into 64 bits.
  if (type == "int" || type == "i4" || type == "i8") return TRpcValue(ReadInt(text));
  if (type == "boolean") {
    const std::string_view b = Trimmed(text);
    // Only "0" or "1" is accepted after trimming; "true" is refused.
    if (b != "0" && b != "1") Malformed("Bad boolean '" + std::string(b) + "'");
    return TRpcValue(b == "1");
  }
  // String content keeps its whitespace, unlike numbers, booleans and dates.
  if (type == "string") return TRpcValue(std::string(text));
  if (type == "double") return TRpcValue(ReadDouble(text));
  if (type == "base64") {
    std::optional<std::string> bytes = TryBase64Decode(text);
    if (!bytes) Malformed("Bad base64 value");
    return TRpcValue::Text(K::Base64, std::move(*bytes));
  }
  // Kept as trimmed text without checking its format.
  if (type == "dateTime.iso8601") return TRpcValue::Text(K::DateTime, std::string(Trimmed(text)));
  // Array and struct pass the same depth, and their readers add one for each child.
  if (type == "array") return ReadArray(typed, depth);
  if (type == "struct") return ReadStruct(typed, depth);
  if (type == "nil") return TRpcValue();
  // Malformed never returns, so the function needs no trailing return.
  Malformed("Unknown value type <" + std::string(type) + ">");
}

// Only element content is written, so quotes stay as they are. CR becomes &#13; because XML
// line-end handling would otherwise turn it into LF on the reading side.
void Escape(std::ostringstream& out, std::string_view utf8) {
  for (const char c : utf8) {
    switch (c) {
      case '&':
        out << "&amp;";
        break;
      case '<':
        out << "&lt;";
        break;
      case '>':
        out << "&gt;";
        break;
      case '\r':
        out << "&#13;";
        break;
      default:
        out << c;
    }
  }
}

void WriteValue(std::ostringstream& out, const TRpcValue& value) {
  using K = TRpcValue::TKind;
  out << "<value>";
  switch (value.Kind()) {
    case K::Nil:
      out << "<nil/>";
      break;
    case K::Int:
      // Values in the 32-bit range use the portable <int>; larger ones, such as 3000000000, go out
      // as <i8>.
      if (value.AsInt() >= INT32_MIN && value.AsInt() <= INT32_MAX) {
        out << "<int>" << value.AsInt() << "</int>";
      } else {
        out << "<i8>" << value.AsInt() << "</i8>";
      }
      break;
    case K::Bool:
      out << "<boolean>" << (value.AsBool() ? 1 : 0) << "</boolean>";
      break;
    case K::Double: {
      char buf[64];
      // %.17g keeps enough digits to read back the same double. Non-finite values are written as 0
      // because ReadDouble refuses them.
      std::snprintf(buf, sizeof buf, "%.17g",
                    std::isfinite(value.AsDouble()) ? value.AsDouble() : 0);
      out << "<double>" << buf << "</double>";
      break;
    }
    case K::String:
      out << "<string>";
      Escape(out, ToXmlText(value.AsText()));
      out << "</string>";
      break;
    case K::Base64:
      // Bytes go through Base64Encode rather than ToXmlText, so binary content comes back
      // unchanged.
      out << "<base64>" << Base64Encode(value.AsText()) << "</base64>";
      break;
    case K::DateTime:
      out << "<dateTime.iso8601>";
      Escape(out, ToXmlText(value.AsText()));
      out << "</dateTime.iso8601>";
      break;
    case K::Array:
      out << "<array><data>";
      for (const TRpcValue& item : value.Items()) WriteValue(out, item);
      out << "</data></array>";
      break;
    case K::Struct:
      out << "<struct>";
      // Members come out in std::map order, sorted by name byte by byte.
      for (const auto& [name, member] : value.Members()) {
        out << "<member><name>";
        Escape(out, ToXmlText(name));
        out << "</name>";
        WriteValue(out, member);
        out << "</member>";
      }
      out << "</struct>";
      break;
  }
  out << "</value>";
}

const char* TypeName(TRpcValue::TKind kind) {
  using K = TRpcValue::TKind;
  switch (kind) {
    case K::Nil:
      return "nil";
    case K::Int:
      return "int";
    case K::Bool:
      return "boolean";
    case K::String:
      return "string";
    case K::Double:
      return "double";
    case K::Base64:
      return "base64";
    case K::DateTime:
      return "dateTime";
    case K::Array:
      return "array";
    case K::Struct:
      return "struct";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

[[noreturn]] void WrongType(const std::string& name, const char* wanted, TRpcValue::TKind got) {
  throw ERpcFault(ERpcFault::kWrongType,
                  "Parameter '" + name + "' must be " + wanted + ", not " + TypeName(got));
}

}  // namespace

// Sets the kind without checking it; the parser uses it for Base64 and DateTime.
TRpcValue TRpcValue::Text(TKind kind, std::string text) {
  TRpcValue value;
  value.fKind = kind;
  value.fText = std::move(text);
  return value;
}

TRpcValue& TRpcValue::Append(TRpcValue item) {
  // The kind switches to Array whatever it was before. The returned reference is to a vector
  // element, so a later Append can invalidate it.
  fKind = TKind::Array;
  fArray.push_back(std::move(item));
  return fArray.back();
}

TRpcValue& TRpcValue::Set(const std::string& name, TRpcValue value) {
  fKind = TKind::Struct;
  // An existing member with that name is replaced.
  return fStruct[name] = std::move(value);
}

const TRpcValue* TRpcValue::Find(const std::string& name) const {
  // Only the struct map is searched, so a value that never had Set finds nothing.
  const auto it = fStruct.find(name);
  return it == fStruct.end() ? nullptr : &it->second;
}

std::string TRpcParams::Str(const std::string& name) const {
  const TRpcValue* value = fParams.Find(name);
  // A missing or nil parameter reads as empty text, and only the three text kinds are accepted.
  if (!value || value->IsNil()) return {};
  using K = TRpcValue::TKind;
  switch (value->Kind()) {
    case K::String:
    case K::Base64:
    case K::DateTime:
      return value->AsText();
    default:
      WrongType(name, "a string", value->Kind());
  }
}

int64_t TRpcParams::Int(const std::string& name) const {
  const TRpcValue* value = fParams.Find(name);
  if (!value || value->IsNil()) return 0;
  using K = TRpcValue::TKind;
  // A boolean counts as 0 or 1, because both kinds keep their value in the same integer.
  if (value->Kind() == K::Int || value->Kind() == K::Bool) return value->AsInt();
  WrongType(name, "an integer", value->Kind());
}

bool TRpcParams::Bool(const std::string& name) const {
  const TRpcValue* value = fParams.Find(name);
  if (!value || value->IsNil()) return false;
  using K = TRpcValue::TKind;
  // An integer counts as true when it is nonzero.
  if (value->Kind() == K::Bool || value->Kind() == K::Int) return value->AsInt() != 0;
  WrongType(name, "a boolean", value->Kind());
}

std::vector<int64_t> TRpcParams::IntArray(const std::string& name) const {
  const TRpcValue* value = fParams.Find(name);
  if (!value || value->IsNil()) return {};
  if (value->Kind() != TRpcValue::TKind::Array) WrongType(name, "an array", value->Kind());
  std::vector<int64_t> result;
  for (const TRpcValue& item : value->Items()) {
    // Unlike Int, items must be integers exactly, so a boolean item is refused. The fault names
    // the parameter with "[]" appended.
    if (item.Kind() != TRpcValue::TKind::Int) WrongType(name + "[]", "an integer", item.Kind());
    result.push_back(item.AsInt());
  }
  return result;
}

TRpcCall ParseMethodCall(std::string_view body) {
  // The pre-scan comes first because the parser would otherwise cut strings at "&#0;" or let
  // forbidden references through.
  CheckRawText(body);
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) Malformed(std::string("Malformed request: ") + parsed.description());
  const pugi::xml_node call = doc.document_element();
  if (std::string_view(call.name()) != "methodCall") Malformed("Not a methodCall");
  TRpcCall result;
  result.method = std::string(Trimmed(call.child("methodName").text().get()));
  if (result.method.empty()) Malformed("No methodName");
  // Preset to an empty struct, so a call with no <params> or no <param> gets no parameters rather
  // than Nil.
  result.params = TRpcValue::MakeStruct();
  const pugi::xml_node params = call.child("params");
  pugi::xml_node param;
  // A missing <params> is a null node with no children, so the loop does nothing.
  for (pugi::xml_node child : params.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) != "param") Malformed("Bad params");
    // A second parameter is a wrong-type fault, not a malformed one.
    if (param) throw ERpcFault(ERpcFault::kWrongType, "A call takes one struct of parameters");
    param = child;
  }
  if (!param) return result;
  const pugi::xml_node value = param.child("value");
  if (!value) Malformed("Parameter without value");
  TRpcValue read = ReadValue(value, 1);
  // The one parameter must be a struct, because TRpcParams looks parameters up by name.
  if (read.Kind() != TRpcValue::TKind::Struct) {
    throw ERpcFault(ERpcFault::kWrongType, "A call takes one struct of parameters");
  }
  result.params = std::move(read);
  return result;
}

TRpcResponse ParseMethodResponse(std::string_view body) {
  CheckRawText(body);
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) Malformed(std::string("Malformed answer: ") + parsed.description());
  const pugi::xml_node response = doc.document_element();
  if (std::string_view(response.name()) != "methodResponse") Malformed("Not a methodResponse");
  // Throws if the response has more than one element child.
  const pugi::xml_node only = OnlyElement(response);
  TRpcResponse result;
  if (!only) Malformed("Empty methodResponse");
  if (std::string_view(only.name()) == "fault") {
    const pugi::xml_node value = only.child("value");
    if (!value) Malformed("Fault without value");
    const TRpcValue fault = ReadValue(value, 1);
    const TRpcValue* code = fault.Find("faultCode");
    const TRpcValue* text = fault.Find("faultString");
    result.isFault = true;
    // A missing or non-integer faultCode reads as 0. A faultString of a non-text kind gives empty
    // text, because only the text kinds fill it. A fault value that is not a struct finds neither
    // member.
    result.faultCode = code && code->Kind() == TRpcValue::TKind::Int ? code->AsInt() : 0;
    result.faultString = text ? text->AsText() : std::string();
    return result;
  }
  if (std::string_view(only.name()) != "params") Malformed("Bad methodResponse");
  const pugi::xml_node param = OnlyElement(only);
  // Empty <params> leaves the value as Nil, the same form WriteResponse writes for Nil.
  if (!param) return result;  // no value
  if (std::string_view(param.name()) != "param") Malformed("Bad params");
  const pugi::xml_node value = param.child("value");
  if (!value) Malformed("Parameter without value");
  result.value = ReadValue(value, 1);
  return result;
}

std::string WriteResponse(const TRpcValue& value) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodResponse><params>";
  // A Nil value writes empty <params>, which ParseMethodResponse reads back as Nil.
  if (!value.IsNil()) {
    out << "<param>";
    WriteValue(out, value);
    out << "</param>";
  }
  out << "</params></methodResponse>\n";
  return out.str();
}

std::string WriteFault(int code, const std::string& message) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodResponse><fault>";
  TRpcValue fault = TRpcValue::MakeStruct();
  // The code goes out as <int> through the int constructor, and the message passes through
  // ToXmlText inside WriteValue.
  fault.Set("faultCode", code);
  fault.Set("faultString", message);
  WriteValue(out, fault);
  out << "</fault></methodResponse>\n";
  return out.str();
}

std::string WriteMethodCall(const std::string& method, const TRpcValue& params) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodCall><methodName>";
  Escape(out, ToXmlText(method));
  out << "</methodName><params><param>";
  // Written as the single param that ParseMethodCall expects; nothing here checks that params is a
  // struct.
  WriteValue(out, params);
  out << "</param></params></methodCall>\n";
  return out.str();
}

std::string ToXmlText(std::string_view bytes) {
  std::string out;
  // Reserved at the input size, since replacements mean the output is never shorter than the
  // input.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t c;
    size_t len = DecodeUtf8(bytes, i, c);
    if (len == 0) {
      const auto byte = static_cast<unsigned char>(bytes[i]);
      // A byte that starts no valid sequence is taken as one Windows-1252 character. Bytes
      // 0x80-0x9F come from the table, and any other byte becomes the code point of the same
      // value: a lone 0xE9 becomes U+00E9, written as C3 A9.
      c = byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte;
      len = 1;
    }
    // Forbidden characters, such as a raw 0x01 byte, become U+FFFD.
    AppendUtf8(out, XmlAllowed(c) ? c : 0xFFFD);
    i += len;
  }
  return out;
}
