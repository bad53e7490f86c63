/*
 * Lets the script engine's C side work on messages through opaque cvobj_ref handles, each naming a
 * part, that part's header or its body. Every entry point runs inside Guard, which gives the
 * result a fresh TOwner to hold the returned texts until cvobj_result_free and turns exceptions
 * into CVOBJ_FATAL or CVOBJ_THROW codes. A member name is looked up by binary search in the table
 * for the handle's kind, and the handler gets a TCall wrapping the arguments and the result slot.
 * Handles are checked against the part's life token before use. A thread-local TScriptObjectsRun
 * supplies the bugs folder and owns the messages that scripts create; texts move between stored
 * (dot-stuffed) and script form.
 */
#include "service/script/msg_objects.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/text_util.h"
#include "service/msg/codecs.h"
#include "service/msg/mime_filename.h"
#include "service/msg/mime_part.h"

// What a wrapper stands for: the part keeps the reference alive-checked by
// its life token; header and body are members of that part.
struct cvobj_ref {
  // Picks the method and property tables; Header and Body handles still point at the part that
  // holds them.
  enum TKind { Part, Header, Body } kind;
  TPart* part;
  // Alive refuses the handle once this has expired, before any member is reached.
  std::weak_ptr<const void> life;
};

namespace {

// The innermost run on this thread, or null outside any run; nested runs chain back through
// fOuter.
thread_local TScriptObjectsRun* tRun = nullptr;

// A fatal error of the script (the rest are exceptions it may catch).
class TFatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr const char* kBadArgs = "Incorrect number of parameters or invalid parameter type";

// The texts of a result, kept until the C side has copied them.
struct TOwner {
  // Backs the string result: `out.str` points into it.
  std::string text;
  // Backs a field result; `views` point into these strings, so the list must not change once the
  // views are built.
  std::vector<std::string> list;
  std::vector<cvobj_text> views;
  // Keeps the text that out->error points to.
  std::string error;
};

// Holds references into the entry point's storage, so it is valid only for the one handler call.
class TCall {
 public:
  TCall(const cvobj_ref& aRef, size_t aArgc, const cvobj_value* aArgv, TOwner& aOwner,
        cvobj_value& aOut)
      : ref(aRef), argc(aArgc), argv(aArgv), owner(aOwner), out(aOut) {}

  const cvobj_ref& ref;
  size_t argc;
  const cvobj_value* argv;
  TOwner& owner;
  cvobj_value& out;

  TPart& Part() const { return *ref.part; }
  THeader& Header() const { return ref.part->Header; }

  // A wrong argument count is fatal, not a catchable exception.
  void Args(size_t aMin, size_t aMax) const {
    if (argc < aMin || argc > aMax) throw TFatal(kBadArgs);
  }
  bool Has(size_t i) const { return i < argc; }
  // A long becomes decimal text and a bool becomes "1" or "". Double, null and object arguments
  // are fatal.
  std::string ArgStr(size_t i) const {
    const cvobj_value& v = argv[i];
    switch (v.type) {
      case CVOBJ_STRING:
        return std::string(v.str, v.len);
      case CVOBJ_LONG:
        return std::to_string(v.i);
      case CVOBJ_BOOL:
        return v.i ? "1" : "";
      default:
        throw TFatal(kBadArgs);
    }
  }
  // A string must parse completely: "12" gives 12, while "12a", "" and out-of-range text are
  // fatal; leading white space is skipped by stoll, so " 12" gives 12.
  long long ArgLong(size_t i) const {
    const cvobj_value& v = argv[i];
    switch (v.type) {
      case CVOBJ_LONG:
      case CVOBJ_BOOL:
        return v.i;
      case CVOBJ_DOUBLE:
        if (v.d >= -9e18 && v.d <= 9e18 &&
            v.d == static_cast<double>(static_cast<long long>(v.d))) {
          return static_cast<long long>(v.d);
        }
        throw TFatal(kBadArgs);
      case CVOBJ_STRING: {
        const std::string text(v.str, v.len);
        size_t used = 0;
        try {
          const long long n = std::stoll(text, &used);
          if (used == text.size()) return n;
        } catch (const std::exception&) {
        }
        throw TFatal(kBadArgs);
      }
      default:
        throw TFatal(kBadArgs);
    }
  }
  bool ArgBool(size_t i) const {
    const cvobj_value& v = argv[i];
    switch (v.type) {
      case CVOBJ_LONG:
      case CVOBJ_BOOL:
        return v.i != 0;
      case CVOBJ_DOUBLE:
        return v.d != 0;
      case CVOBJ_STRING:
        // Only "" and "0" are false; "false" or "0.0" count as true.
        return !(v.len == 0 || (v.len == 1 && v.str[0] == '0'));
      case CVOBJ_NULL:
        return false;
      default:
        throw TFatal(kBadArgs);
    }
  }

  void Null() const { out.type = CVOBJ_NULL; }
  void Bool(bool b) const {
    out.type = CVOBJ_BOOL;
    out.i = b ? 1 : 0;
  }
  void Long(long long n) const {
    out.type = CVOBJ_LONG;
    out.i = n;
  }
  // A second String call on the same result would replace the first text.
  void String(std::string text) const {
    owner.text = std::move(text);
    out.type = CVOBJ_STRING;
    out.str = owner.text.data();
    out.len = owner.text.size();
  }
  void Object(cvobj_ref::TKind aKind, TPart& aPart) const {
    out.type = CVOBJ_OBJECT;
    // The new handle belongs to the C side until cvobj_release; Fail deletes it if the call fails
    // afterwards.
    out.obj = new cvobj_ref{aKind, &aPart, aPart.LifeToken()};
  }
  // The list holds name, unfolded value and type, then a name and a value for each parameter. A
  // null field gives an empty list, because each call gets a fresh owner.
  void Field(const THeaderField* aField) const {
    if (aField) {
      owner.list = {aField->Name(), aField->UnfoldedValue(), aField->Type()};
      for (int i = 0; i < aField->ParamCount(); ++i) {
        owner.list.push_back(aField->ParamByIndex(i).Name);
        owner.list.push_back(aField->ParamByIndex(i).Value);
      }
    }
    // Views are built only after the list is complete, so their data pointers stay valid.
    for (const auto& text : owner.list) owner.views.push_back({text.data(), text.size()});
    out.type = CVOBJ_FIELD;
    out.list = owner.views.data();
    out.list_len = owner.views.size();
  }
};

using THandler = void (*)(TCall&);

struct TMethod {
  std::string_view name;
  THandler handler;
};

struct TProperty {
  std::string_view name;
  THandler reader;
  THandler writer;  // null: read-only
};

// --- helpers of the handlers -------------------------------------------------

std::string ClassName(const cvobj_ref& aRef) {
  // Used only in error texts. A root part that is a TMsg reads as "TMsg"; any other part reads as
  // "TPart".
  switch (aRef.kind) {
    case cvobj_ref::Header:
      return "THeader";
    case cvobj_ref::Body:
      return "TBody";
    case cvobj_ref::Part:
      break;
  }
  return aRef.part->Owner() == nullptr && dynamic_cast<TMsg*>(aRef.part) ? "TMsg" : "TPart";
}

// Valid indexes are 0 to count-1: with 3 parts, index 3 or -1 is fatal.
int CheckedIndex(long long aIndex, int aCount) {
  if (aIndex < 0 || aIndex >= aCount) {
    char text[96];
    std::snprintf(text, sizeof text, "The index out of bounds: %lld", aIndex);
    throw TFatal(text);
  }
  return static_cast<int>(aIndex);
}

bool FileExists(const std::string& aName) {
  std::error_code error;
  // The error_code overload does not throw: errors and directories both give false.
  return std::filesystem::is_regular_file(aName, error);
}

std::string ReadFile(const std::string& aName) {
  // The deleter closes the file on every path, including the throws below.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(aName.c_str(), "rb"), std::fclose);
  if (!file) throw std::runtime_error("Cannot open file " + aName);
  std::string text;
  char block[65536];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) text.append(block, got);
  // fread returning 0 means either end of file or an error; ferror tells them apart.
  if (std::ferror(file.get())) throw std::runtime_error("Cannot read file " + aName);
  return text;
}

// The part as MIME text, as stored (with transparency dots).
std::string StoredText(const TPart& aPart) {
  std::ostringstream out;
  aPart.ToStream(out);
  return std::move(out).str();
}

// The first part, depth first, whose Content-Type (as stored; "text/plain"
// without one) contains the type.
const TPart* FindTextPart(const TPart& aPart, std::string_view aLowerType) {
  // Searches depth first, checking the part before its children. This is a substring match on the
  // lowercased value, so `aLowerType` must be lower case and parameters after the type do not
  // matter.
  const THeaderField* field = aPart.Header.FindField("Content-Type");
  // A part without Content-Type counts as text/plain, so plain_text finds it.
  const std::string type = field ? AsciiLower(field->Value()) : std::string("text/plain");
  if (type.find(aLowerType) != std::string::npos) return &aPart;
  for (int i = 0; i < aPart.PartCount(); ++i) {
    if (const TPart* found = FindTextPart(aPart.PartByIndex(i), aLowerType)) return found;
  }
  return nullptr;
}

std::string DecodedContent(const TPart& aPart) {
  // Dot-stuffing is undone before decoding. Any encoding other than these two (7bit, 8bit, none)
  // is returned as it is.
  const std::string content = ScriptTextFromStored(aPart.Body.Content());
  const std::string encoding = aPart.Header.FieldByName("Content-Transfer-Encoding");
  if (SameText(encoding, "quoted-printable")) return DecodeQuotedPrintable(content);
  if (SameText(encoding, "base64")) return DecodeBase64Body(content);
  return content;
}

// A message whose text could not be read goes to the "bugs" folder for the
// administrator; the script gets null.
void SaveUnreadable(const TPart& aPart) {
  // Nothing is saved without a run or a bugs folder. The folder is joined to the name without a
  // separator.
  if (!tRun || tRun->BugsFolder.empty()) return;
  // Best effort: every failure here is swallowed so that the script still gets null.
  try {
    std::error_code error;
    std::filesystem::create_directories(tRun->BugsFolder, error);
    std::ofstream out(tRun->BugsFolder + tRun->TextId + ".eml", std::ios::binary | std::ios::trunc);
    // The whole message is written, not just the part whose text failed.
    aPart.Root().ToStream(out);
  } catch (...) {
  }
}

void Text(TCall& c, std::string_view aType) {
  c.Args(0, 0);
  try {
    const TPart* part = FindTextPart(c.Part(), aType);
    // No matching part gives an empty string; a decoding failure gives null and saves a copy.
    c.String(part ? DecodedContent(*part) : std::string());
  } catch (const std::exception&) {
    SaveUnreadable(c.Part());
    c.Null();
  }
}

// --- part methods ------------------------------------------------------------

void GetPart(TCall& c) {
  c.Args(1, 1);
  // Returns a new handle to the child; it does not point at this one.
  const int index = CheckedIndex(c.ArgLong(0), c.Part().PartCount());
  c.Object(cvobj_ref::Part, c.Part().PartByIndex(index));
}

void DeletePart(TCall& c) {
  c.Args(1, 1);
  c.Part().DeletePart(CheckedIndex(c.ArgLong(0), c.Part().PartCount()));
  c.Bool(true);
}

void PlainText(TCall& c) {
  Text(c, "text/plain");
}

void HtmlText(TCall& c) {
  Text(c, "text/html");
}

// Writes the script form, with the stuffing dots removed. Failures are catchable exceptions, not
// fatal ones.
void SaveToFile(TCall& c) {
  c.Args(1, 1);
  const std::string name = c.ArgStr(0);
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot create file " + name);
  out << ScriptTextFromStored(StoredText(c.Part()));
  out.flush();
  if (!out) throw std::runtime_error("Cannot write file " + name);
  c.Bool(true);
}

void LoadFromFile(TCall& c) {
  c.Args(1, 1);
  const std::string name = c.ArgStr(0);
  // A missing file is catchable here, but fatal in AttachFile.
  if (!FileExists(name)) throw std::runtime_error("File doesn't exist: " + name);
  const std::string text = ReadFile(name);
  // Dots are stuffed again before the text is parsed into the part.
  c.Part().SetAsText(StoredFromScriptText(text));
  c.Bool(true);
}

void ExtractAttachment(TCall& c) {
  c.Args(0, 1);
  // Keeps the extension by default. An empty path or any exception gives null.
  const bool keepExt = c.Has(0) ? c.ArgBool(0) : true;
  try {
    const std::string path = c.Part().ExtractAttach(keepExt);
    if (path.empty()) {
      c.Null();
    } else {
      c.String(path);
    }
  } catch (const std::exception&) {
    c.Null();
  }
}

void MakeTmpFile(TCall& c) {
  c.Args(1, 2);
  std::string ext = c.ArgStr(0);
  const long long size = c.Has(1) ? c.ArgLong(1) : 0;
  // The extension becomes part of a path.
  for (char& ch : ext) {
    const bool safe = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!safe) ch = '_';
  }
  auto* msg = dynamic_cast<TMsg*>(&c.Part().Root());
  // Needs a TMsg at the root; a negative size gives null instead of a huge size_t.
  if (!msg || size < 0) {
    c.Null();
    return;
  }
  try {
    c.String(msg->SaveBuf(ext, static_cast<size_t>(size)));
  } catch (const std::exception&) {
    c.Null();
  }
}

void GetHeader(TCall& c) {
  c.Args(1, 1);
  // Gives the value as stored (not unfolded); a missing field gives false, not null.
  const THeaderField* field = c.Header().FindField(c.ArgStr(0));
  if (field) {
    c.String(field->Value());
  } else {
    c.Bool(false);
  }
}

void AttachFile(TCall& c) {
  c.Args(1, 1);
  const std::string name = c.ArgStr(0);
  // Fatal, unlike the missing-file case in LoadFromFile.
  if (!FileExists(name)) throw TFatal("File doesn't exist: " + name);
  c.Part().AttachFile(name);
  c.Null();
}

// Sorted by name (byte order).
constexpr TMethod kPartMethods[] = {
    {"attach_file", AttachFile},
    {"delete_part", DeletePart},
    {"extract_attachment", ExtractAttachment},
    {"get_header", GetHeader},
    {"get_part", GetPart},
    {"html_text", HtmlText},
    {"load_from_file", LoadFromFile},
    {"make_tmp_file", MakeTmpFile},
    {"plain_text", PlainText},
    {"save_to_file", SaveToFile},
    {"text_html", HtmlText},
    {"text_plain", PlainText},
};

// --- part properties ---------------------------------------------------------

void ReadPartCount(TCall& c) {
  c.Long(c.Part().PartCount());
}
void ReadSize(TCall& c) {
  c.Long(c.Part().RawSize);
}
void ReadBody(TCall& c) {
  c.Object(cvobj_ref::Body, c.Part());
}
void ReadHeader(TCall& c) {
  c.Object(cvobj_ref::Header, c.Part());
}
void ReadPartText(TCall& c) {
  c.String(ScriptTextFromStored(StoredText(c.Part())));
}
void WritePartText(TCall& c) {
  c.Part().SetAsText(StoredFromScriptText(c.ArgStr(0)));
}
// A part whose name only an RFC 2231 or RFC 2047 form gives is an
// attachment too.
bool IsAttachment(const TPart& aPart) {
  // IsAttach alone would miss these.
  return aPart.IsAttach || !DecodedFilename(aPart).empty();
}
void ReadIsAttachment(TCall& c) {
  c.Bool(IsAttachment(c.Part()));
}
void ReadHasAttachment(TCall& c) {
  // Looks only at the part itself and its direct children, not deeper, and stops at the first hit.
  bool has = IsAttachment(c.Part());
  for (int i = 0; !has && i < c.Part().PartCount(); ++i)
    has = IsAttachment(c.Part().PartByIndex(i));
  c.Bool(has);
}
void ReadFilename(TCall& c) {
  c.String(DecodedFilename(c.Part()));
}
void ReadPreamble(TCall& c) {
  c.String(ScriptTextFromStored(c.Part().Preamble()));
}
void WritePreamble(TCall& c) {
  c.Part().SetPreamble(StoredFromScriptText(c.ArgStr(0)));
}
void ReadEpilogue(TCall& c) {
  c.String(ScriptTextFromStored(c.Part().Epilogue()));
}
void WriteEpilogue(TCall& c) {
  c.Part().SetEpilogue(StoredFromScriptText(c.ArgStr(0)));
}

// Must stay sorted like the other tables; the static_assert below checks it.
constexpr TProperty kPartProperties[] = {
    {"as_text", ReadPartText, WritePartText},       {"body", ReadBody, nullptr},
    {"epilogue", ReadEpilogue, WriteEpilogue},      {"filename", ReadFilename, nullptr},
    {"has_attachment", ReadHasAttachment, nullptr}, {"header", ReadHeader, nullptr},
    {"is_attachment", ReadIsAttachment, nullptr},   {"part_count", ReadPartCount, nullptr},
    {"preamble", ReadPreamble, WritePreamble},      {"size", ReadSize, nullptr},
};

// --- body --------------------------------------------------------------------

void ReadContent(TCall& c) {
  c.String(ScriptTextFromStored(c.Part().Body.Content()));
}
void WriteContent(TCall& c) {
  c.Part().Body.SetContent(StoredFromScriptText(c.ArgStr(0)));
}

constexpr TProperty kBodyProperties[] = {
    {"content", ReadContent, WriteContent},
};

// --- header ------------------------------------------------------------------

// Field names are printable ASCII without ":" (and not empty).
std::string FieldName(const TCall& c, size_t i) {
  // Bytes 0x80 and above are rejected too, whether char is signed or not. An invalid name is
  // catchable.
  std::string name = c.ArgStr(i);
  const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    return ch > ' ' && ch < 0x7f && ch != ':';
  });
  if (!valid) throw std::runtime_error("Invalid field name '" + name + "'");
  return name;
}

void AddField(TCall& c) {
  c.Args(2, 3);
  const std::string name = FieldName(c, 0);
  const std::string value = FoldedFieldValue(c.ArgStr(1));
  // -1 and 0..FieldCount are accepted: with 3 fields, -1 to 3 pass and 4 throws.
  const long long index = c.Has(2) ? c.ArgLong(2) : -1;
  if (index < -1 || index > c.Header().FieldCount()) {
    throw std::runtime_error("Field index out of range: " + std::to_string(index));
  }
  c.Header().InsertField(name, value, static_cast<int>(index));
  c.Bool(true);
}

void SetField(TCall& c) {
  c.Args(2, 2);
  const std::string name = FieldName(c, 0);
  THeaderField& field = c.Header().SetField(name, FoldedFieldValue(c.ArgStr(1)));
  // Parsed again so that type and parameters follow the new value.
  field.Parse();
  c.Bool(true);
}

void GetField(TCall& c) {
  c.Args(1, 1);
  // A missing field gives an empty field list, not false.
  c.Field(c.Header().FindField(c.ArgStr(0)));
}

void GetFieldValue(TCall& c) {
  c.Args(1, 1);
  const THeaderField* field = c.Header().FindField(c.ArgStr(0));
  if (field) {
    c.String(field->Value());
  } else {
    c.Bool(false);
  }
}

void GetFieldByIndex(TCall& c) {
  c.Args(1, 1);
  const int index = CheckedIndex(c.ArgLong(0), c.Header().FieldCount());
  c.Field(&c.Header().FieldByIndex(index));
}

constexpr TMethod kHeaderMethods[] = {
    {"add_field", AddField},
    {"get_field", GetField},
    {"get_field_by_index", GetFieldByIndex},
    {"get_field_value", GetFieldValue},
    {"set_field", SetField},
};

void ReadHeaderText(TCall& c) {
  c.String(ScriptTextFromStored(c.Header().AsText()));
}
void WriteHeaderText(TCall& c) {
  c.Header().SetAsText(StoredFromScriptText(c.ArgStr(0)));
}
void ReadFieldCount(TCall& c) {
  c.Long(c.Header().FieldCount());
}

constexpr TProperty kHeaderProperties[] = {
    {"as_text", ReadHeaderText, WriteHeaderText},
    {"field_count", ReadFieldCount, nullptr},
};

// Strict less-than, so a duplicate name also fails compilation; FindIn's lower_bound needs this
// order.
template <class T, size_t N>
constexpr bool Sorted(const T (&aTable)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (!(aTable[i - 1].name < aTable[i].name)) return false;
  }
  return true;
}
static_assert(Sorted(kPartMethods) && Sorted(kPartProperties) && Sorted(kHeaderMethods) &&
              Sorted(kHeaderProperties));

// A Body has no methods, so the empty span makes every method call unknown.
std::span<const TMethod> MethodsOf(cvobj_ref::TKind aKind) {
  switch (aKind) {
    case cvobj_ref::Part:
      return kPartMethods;
    case cvobj_ref::Header:
      return kHeaderMethods;
    case cvobj_ref::Body:
      break;
  }
  return {};
}

// Body falls through to its single "content" property.
std::span<const TProperty> PropertiesOf(cvobj_ref::TKind aKind) {
  switch (aKind) {
    case cvobj_ref::Part:
      return kPartProperties;
    case cvobj_ref::Header:
      return kHeaderProperties;
    case cvobj_ref::Body:
      break;
  }
  return kBodyProperties;
}

// Byte-wise and case-sensitive: "Size" does not find "size".
template <class T>
const T* FindIn(std::span<const T> aTable, std::string_view aName) {
  const auto found =
      std::lower_bound(aTable.begin(), aTable.end(), aName,
                       [](const T& entry, std::string_view n) { return entry.name < n; });
  return found != aTable.end() && found->name == aName ? &*found : nullptr;
}

// --- the C side's entry points ----------------------------------------------

void Clean(cvobj_result* out) {
  *out = cvobj_result{};
  // The value starts as null so that a handler which sets nothing returns null.
  out->value.type = CVOBJ_NULL;
}

// Reuses the owner Guard attached; if none can be made, a static text is returned. Any handle
// already placed in the result is deleted, so a failed call leaks none.
int Fail(cvobj_result* out, int aCode, std::string aText) {
  TOwner* owner = static_cast<TOwner*>(out->owner);
  if (owner == nullptr) {
    try {
      owner = new TOwner;
    } catch (...) {
      out->error = "Out of memory";
      return aCode;
    }
    out->owner = owner;
  }
  if (out->value.type == CVOBJ_OBJECT) delete out->value.obj;
  out->value = cvobj_value{};
  out->value.type = CVOBJ_NULL;
  owner->error = std::move(aText);
  out->error = owner->error.c_str();
  return aCode;
}

bool Alive(const cvobj_ref* ref) {
  return ref != nullptr && ref->part != nullptr && !ref->life.expired();
}

// Runs `aFn` with a fresh owner; C++ exceptions become codes.
template <class Fn>
int Guard(cvobj_result* out, Fn aFn) {
  // Ownership moves into the result before aFn runs, so cvobj_result_free frees the owner even
  // when aFn throws.
  Clean(out);
  try {
    auto owner = std::make_unique<TOwner>();
    out->owner = owner.get();
    owner.release();
    return aFn(*static_cast<TOwner*>(out->owner));
  } catch (const TFatal& e) {
    // Must come before std::exception, since TFatal derives from runtime_error.
    return Fail(out, CVOBJ_FATAL, e.what());
  } catch (const std::exception& e) {
    return Fail(out, CVOBJ_THROW, e.what());
  } catch (...) {
    return Fail(out, CVOBJ_THROW, "Unknown error");
  }
}

}  // namespace

// --- texts -------------------------------------------------------------------

std::string ScriptTextFromStored(std::string_view aStored) {
  std::string out;
  out.reserve(aStored.size());
  size_t pos = 0;
  while (pos < aStored.size()) {
    // At each line start, ".." loses one dot: "..x\n.y\n" gives ".x\n.y\n". Only LF ends a line
    // here.
    if (aStored[pos] == '.' && pos + 1 < aStored.size() && aStored[pos + 1] == '.') ++pos;
    const size_t lf = aStored.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? aStored.size() : lf + 1;
    out.append(aStored.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string StoredFromScriptText(std::string_view aText) {
  std::string out;
  out.reserve(aText.size() + 16);
  size_t pos = 0;
  while (pos < aText.size()) {
    // Every line that starts with '.' gets a second dot: ".x\r\n.y" gives "..x\r\n..y".
    if (aText[pos] == '.') out.push_back('.');
    // A lone CR ends a line too for the readers of the text.
    size_t end = pos;
    while (end < aText.size() && aText[end] != '\n' && aText[end] != '\r') ++end;
    // Takes the breaks up to and including the first LF. A CR without a following LF ends the
    // line, but any CRs that follow it stay in the same line.
    while (end < aText.size() && (aText[end] == '\n' || aText[end] == '\r')) {
      const bool lf = aText[end] == '\n';
      ++end;
      if (lf) break;
    }
    out.append(aText.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Each break that more text follows becomes CRLF, plus a space unless the text already starts with
// one. Runs of breaks collapse into one, and trailing breaks are dropped. For example, "a\n\nb"
// gives "a\r\n b", "a\r\n\tb" stays as it is, and "a\n" gives "a".
std::string FoldedFieldValue(std::string_view aValue) {
  std::string out;
  out.reserve(aValue.size());
  size_t i = 0;
  while (i < aValue.size()) {
    const char ch = aValue[i];
    if (ch != '\r' && ch != '\n') {
      out.push_back(ch);
      ++i;
      continue;
    }
    // One break: CRLF, LF or CR.
    i += (ch == '\r' && i + 1 < aValue.size() && aValue[i + 1] == '\n') ? 2 : 1;
    // Breaks that only lead to more breaks or the end fold nothing.
    size_t next = i;
    while (next < aValue.size() && (aValue[next] == '\r' || aValue[next] == '\n')) ++next;
    if (next >= aValue.size()) break;
    i = next;
    out.append("\r\n");
    if (aValue[i] != ' ' && aValue[i] != '\t') out.push_back(' ');
  }
  return out;
}

// --- the run -----------------------------------------------------------------

TScriptObjectsRun::TScriptObjectsRun(std::string bugsFolder, std::string textId)
    : BugsFolder(std::move(bugsFolder)), TextId(std::move(textId)), fOuter(tRun) {
  // Runs must end in the reverse order of their start on the same thread; the destructor restores
  // the outer run.
  tRun = this;
}

TScriptObjectsRun::~TScriptObjectsRun() {
  tRun = fOuter;
}

// --- C entry points ----------------------------------------------------------

extern "C" cvobj_ref* cvobj_wrap_msg(void* msg) {
  if (!msg) return nullptr;
  try {
    // The caller must pass a TMsg; a throw while making the handle gives null.
    TPart* part = static_cast<TMsg*>(msg);
    return new cvobj_ref{cvobj_ref::Part, part, part->LifeToken()};
  } catch (...) {
    return nullptr;
  }
}

// Each of the class names makes a new empty TMsg owned by the run; THeader and TBody handles refer
// to that message's header or body. An unknown name is fatal, while no run or too many messages is
// catchable.
extern "C" int cvobj_create(const char* cls, size_t len, cvobj_result* out) {
  const std::string name(cls, len);
  return Guard(out, [&](TOwner&) {
    cvobj_ref::TKind kind;
    if (name == "TMsg" || name == "TMessage") {
      kind = cvobj_ref::Part;
    } else if (name == "THeader") {
      kind = cvobj_ref::Header;
    } else if (name == "TBody") {
      kind = cvobj_ref::Body;
    } else {
      throw TFatal("Unknown object type '" + name + "'");
    }
    if (!tRun) throw std::runtime_error("Message objects are made only inside a script run");
    if (tRun->Made.size() >= TScriptObjectsRun::kMaxMessages) {
      throw std::runtime_error("Too many message objects in one run");
    }
    // The run holds the message, so it lives as long as the run keeps it.
    tRun->Made.push_back(std::make_unique<TMsg>());
    TMsg& msg = *tRun->Made.back();
    out->value.type = CVOBJ_OBJECT;
    out->value.obj = new cvobj_ref{kind, &msg, msg.LifeToken()};
    return CVOBJ_DONE;
  });
}

extern "C" int cvobj_call(const cvobj_ref* ref, const char* name, size_t len, size_t argc,
                          const cvobj_value* argv, cvobj_result* out) {
  return Guard(out, [&](TOwner& owner) {
    // Stale or null handles are refused here, before the table lookup.
    if (!Alive(ref)) throw std::runtime_error("Calling member of non-object");
    const std::string_view method(name, len);
    const TMethod* entry = FindIn(MethodsOf(ref->kind), method);
    if (!entry) {
      throw std::runtime_error("Unknown method " + ClassName(*ref) + "->" + std::string(name, len));
    }
    TCall call(*ref, argc, argv, owner, out->value);
    entry->handler(call);
    return CVOBJ_DONE;
  });
}

extern "C" int cvobj_read(const cvobj_ref* ref, const char* name, size_t len, cvobj_result* out) {
  return Guard(out, [&](TOwner& owner) {
    if (!Alive(ref)) throw std::runtime_error("Calling member of non-object");
    const TProperty* entry = FindIn(PropertiesOf(ref->kind), std::string_view(name, len));
    if (!entry) {
      throw std::runtime_error("Unknown property '" + ClassName(*ref) + "->" +
                               std::string(name, len) + "'");
    }
    // A reader gets no arguments.
    TCall call(*ref, 0, nullptr, owner, out->value);
    entry->reader(call);
    return CVOBJ_DONE;
  });
}

extern "C" int cvobj_write(const cvobj_ref* ref, const char* name, size_t len,
                           const cvobj_value* value, cvobj_result* out) {
  return Guard(out, [&](TOwner& owner) {
    if (!Alive(ref)) throw std::runtime_error("Calling member of non-object");
    const TProperty* entry = FindIn(PropertiesOf(ref->kind), std::string_view(name, len));
    if (!entry) {
      throw std::runtime_error("Unknown property '" + ClassName(*ref) + "->" +
                               std::string(name, len) + "'");
    }
    if (!entry->writer) {
      throw std::runtime_error("Read-only property '" + ClassName(*ref) + "->" +
                               std::string(name, len) + "'");
    }
    // The written value is passed as argument 0, which is why writers read ArgStr(0).
    TCall call(*ref, 1, value, owner, out->value);
    entry->writer(call);
    return CVOBJ_DONE;
  });
}

extern "C" int cvobj_has(const cvobj_ref* ref, const char* name, size_t len) {
  // Answers for properties only, not methods; a dead handle gives 0.
  return Alive(ref) && FindIn(PropertiesOf(ref->kind), std::string_view(name, len)) ? 1 : 0;
}

extern "C" void* cvobj_message(const cvobj_ref* ref) {
  // Only a root part handle qualifies, and dynamic_cast gives null if that part is not a TMsg.
  if (!Alive(ref) || ref->kind != cvobj_ref::Part || ref->part->Owner() != nullptr) return nullptr;
  return dynamic_cast<TMsg*>(ref->part);
}

extern "C" void cvobj_release(cvobj_ref* ref) {
  // Frees only the handle, never the part; deleting null does nothing.
  delete ref;
}

extern "C" void cvobj_result_free(cvobj_result* result) {
  // Clearing the pointer makes a second free of the same result harmless.
  delete static_cast<TOwner*>(result->owner);
  result->owner = nullptr;
}
