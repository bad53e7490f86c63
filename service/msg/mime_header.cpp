/*
 * Implements the header model: fields made from received lines or by code, kept in order, and
 * written back either from raw text or rebuilt as name, ": " and value. AddRawField, AddField and
 * the Insert* methods all go through Insert, which parses the new field and then reports a change.
 * Changes move up a chain: a field's MarkChanged calls its header's, which tells the owner part
 * that only the root header changed, while boundary changes tell the part its whole tree changed.
 * Parse reads Content-Type and Content-Disposition with TParamScanner and writes the media type,
 * boundary and attachment name into the header and part.
 */
#include "service/msg/mime_header.h"

#include <stdexcept>

#include "common/text_util.h"
#include "service/msg/mime_part.h"
#include "service/msg/msg_stream.h"

namespace {

bool IsParamSpace(char c) {
  // White space here is every control byte and space, so a tab or a stray control byte also ends
  // an unquoted value; NUL is not included.
  return c >= 0x01 && c <= 0x20;
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsTypeChar(char c) {
  return IsLetter(c) || c == '-' || c == '/';
}

bool IsParamNameChar(char c) {
  return IsLetter(c) || c == '-';
}

// Bytes a field name may hold: printable ASCII except ":".
bool IsFieldNameChar(char c) {
  // Space (0x20) and ":" (0x3A) are left out, so "Subject : x" is not a field.
  return (c >= 0x21 && c <= 0x39) || (c >= 0x3B && c <= 0x7E);
}

// A cursor over a field value for ParseParams.
class TParamScanner {
 public:
  explicit TParamScanner(std::string_view aText) : fText(aText) {}

  bool AtEnd() const { return fPos >= fText.size(); }
  // Returning NUL at the end lets callers compare with ";" or a quote without checking AtEnd
  // first.
  char Peek() const { return AtEnd() ? '\0' : fText[fPos]; }
  void Skip() { ++fPos; }
  void SkipSpace() {
    while (!AtEnd() && IsParamSpace(fText[fPos])) ++fPos;
  }
  template <class Pred>
  std::string_view Run(Pred aPred) {
    const size_t start = fPos;
    while (!AtEnd() && aPred(fText[fPos])) ++fPos;
    return fText.substr(start, fPos - start);
  }
  // A quoted value (opening quote at the cursor) without escapes; a missing
  // closing quote takes the rest.
  std::string_view Quoted() {
    ++fPos;
    const size_t end = fText.find('"', fPos);
    const std::string_view value =
        fText.substr(fPos, end == std::string_view::npos ? std::string_view::npos : end - fPos);
    fPos = end == std::string_view::npos ? fText.size() : end + 1;
    return value;
  }

 private:
  std::string_view fText;
  size_t fPos = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// THeaderField

void THeaderField::SetName(std::string_view aName) {
  // The raw text keeps its old lines; because fChanged is set, AsText and TextSize use the new
  // name and value instead.
  fName = aName;
  fChanged = true;
  MarkChanged();
}

void THeaderField::SetValue(std::string_view aValue) {
  fValue = aValue;
  fChanged = true;
  MarkChanged();
}

void THeaderField::SetIgnore(bool aIgnore) {
  // Setting the same value again is a no-op and marks nothing changed.
  if (fIgnore == aIgnore) return;
  fIgnore = aIgnore;
  MarkChanged();
}

void THeaderField::MarkChanged() {
  // A field with no header, or a header with no part, reports its change nowhere.
  if (fOwner != nullptr) fOwner->MarkChanged();
}

// Only CR and LF bytes are dropped, e.g. "a\r\n b" gives "a b" with the fold's space kept.
std::string THeaderField::UnfoldedValue() const {
  std::string out;
  out.reserve(fValue.size());
  for (const char c : fValue) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

void THeaderField::Assign(std::string_view aRaw, std::string_view aName, std::string_view aValue) {
  fName = aName;
  fValue = aValue;
  // A field made without raw text gets "Name: value" as raw text, so an unchanged field can still
  // be written from Raw().
  if (aRaw.empty()) {
    fRaw.reserve(aName.size() + 2 + aValue.size());
    fRaw.assign(aName).append(": ").append(aValue);
  } else {
    fRaw = aRaw;
  }
}

void THeaderField::AppendContinuation(std::string_view aLine) {
  fValue.append("\r\n").append(aLine);
  fRaw.append("\r\n").append(aLine);
  // The raw text now holds every received line, so the field is written back from it byte for byte
  // rather than rebuilt.
  fIsMultiline = true;
  fChanged = false;
}

void THeaderField::Parse() {
  // Both fields may set part->Filename; whichever is parsed last wins, and IsAttach is set here
  // but never cleared.
  const bool contentType = SameText(fName, "Content-Type");
  if (!contentType && !SameText(fName, "Content-Disposition")) return;
  ParseParams();
  if (fOwner == nullptr) return;
  if (contentType) {
    // fOwner is the header, so Content-Type sets the header's media type and boundary; a
    // Content-Type without boundary leaves the earlier boundary in place.
    fOwner->fContentType = fType;
    if (const TFieldParam* boundary = ParamByName("boundary")) fOwner->fBoundary = boundary->Value;
  }
  TPart* part = fOwner->Owner();
  const TFieldParam* name = ParamByName(contentType ? "name" : "filename");
  if (name != nullptr && part != nullptr) {
    part->IsAttach = true;
    part->Filename = name->Value;
  }
}

void THeaderField::ParseParams() {
  // Earlier parameters are dropped first, so Parse can be called again after SetValue.
  fParams.clear();
  TParamScanner scan(fValue);
  scan.SkipSpace();
  // For "text/plain; charset=\"utf-8\"; format=flowed" this gives type "text/plain" and parameters
  // charset=utf-8 and format=flowed.
  fType = scan.Run(IsTypeChar);
  scan.SkipSpace();
  while (scan.Peek() == ';') {
    scan.Skip();
    scan.SkipSpace();
    const std::string_view name = scan.Run(IsParamNameChar);
    scan.SkipSpace();
    // A name not followed by "=" ends the list; parameters after it are not read.
    if (scan.Peek() != '=') break;
    scan.Skip();
    scan.SkipSpace();
    const std::string_view value =
        scan.Peek() == '"' ? scan.Quoted()
                           : scan.Run([](char c) { return !IsParamSpace(c) && c != ';'; });
    // A value with an empty name is consumed but not kept, so scanning still moves on to the next
    // ";".
    if (!name.empty()) fParams.push_back({std::string(name), std::string(value)});
    scan.SkipSpace();
  }
}

const TFieldParam* THeaderField::ParamByName(std::string_view aName) const {
  for (const auto& param : fParams) {
    if (SameText(param.Name, aName)) return &param;
  }
  return nullptr;
}

void THeaderField::Clear() {
  fParams.clear();
  fType.clear();
  fIsMultiline = false;
}

size_t THeaderField::TextSize() const {
  // Matches the choice AsText makes, so Size() equals the length of AsText().
  return fChanged ? fName.size() + 2 + fValue.size() : fRaw.size();
}

// ---------------------------------------------------------------------------
// THeader

std::string THeader::FieldByName(std::string_view aName) const {
  const THeaderField* field = FindField(aName);
  return field == nullptr ? std::string() : field->Value();
}

THeaderField* THeader::FindField(std::string_view aName) const {
  const int index = GetIndex(aName);
  // FindField and GetIndex skip text lines, which have no name and are never found.
  return index < 0 ? nullptr : fFields[static_cast<size_t>(index)].get();
}

void THeader::MarkChanged() {
  // Passing true tells the part only a header changed; the part counts it as root-header-only only
  // when it is the root.
  if (fOwner != nullptr) fOwner->MarkChanged(true);
}

void THeader::SetBoundary(std::string_view aBoundary) {
  fBoundary = aBoundary;
  // The boundary decides the structure of the part's output.
  if (fOwner != nullptr) fOwner->MarkChanged();
}

int THeader::GetIndex(std::string_view aName) const {
  for (size_t i = 0; i < fFields.size(); ++i) {
    if (!fFields[i]->fIsText && SameText(fFields[i]->Name(), aName)) return static_cast<int>(i);
  }
  return -1;
}

THeaderField& THeader::Insert(std::unique_ptr<THeaderField> aField, int aIdx) {
  // aIdx equal to FieldCount() inserts at the end, like -1.
  if (aIdx < -1 || aIdx > FieldCount()) {
    throw std::out_of_range("Header field index out of range: " + std::to_string(aIdx));
  }
  // The reference is taken before the pointer is moved into the vector; the field itself stays
  // where it is.
  THeaderField& field = *aField;
  if (aIdx == -1) {
    fFields.push_back(std::move(aField));
  } else {
    fFields.insert(fFields.begin() + aIdx, std::move(aField));
  }
  // Parse runs after the field is in the list, so its owner header and part receive the type,
  // boundary and file name.
  field.Parse();
  MarkChanged();
  return field;
}

THeaderField* THeader::AddRawField(std::string_view aLine) {
  size_t colon = 0;
  while (colon < aLine.size() && IsFieldNameChar(aLine[colon])) ++colon;
  // The name must run straight up to the colon; an 8-bit byte or space before it makes the line a
  // non-field and nothing is added.
  if (colon >= aLine.size() || aLine[colon] != ':') return nullptr;
  std::string_view value = aLine.substr(colon + 1);
  // Leading white space and line breaks of the value are dropped; trailing white space stays.
  while (!value.empty() &&
         (value[0] == ' ' || value[0] == '\t' || value[0] == '\r' || value[0] == '\n')) {
    value.remove_prefix(1);
  }
  auto field = std::make_unique<THeaderField>(this);
  // The whole line is kept as raw text, so the unchanged field writes back exactly as received.
  field->Assign(aLine, aLine.substr(0, colon), value);
  return &Insert(std::move(field), -1);
}

THeaderField& THeader::AddTextLine(std::string_view aLine) {
  auto field = std::make_unique<THeaderField>(this);
  // A text line is not parsed and is not given a name or value; its raw text is all that AsText
  // writes.
  field->fRaw = aLine;
  field->fIsText = true;
  THeaderField& added = *field;
  fFields.push_back(std::move(field));
  MarkChanged();
  return added;
}

THeaderField& THeader::AddField(std::string_view aRaw, std::string_view aName,
                                std::string_view aValue, int aIdx) {
  auto field = std::make_unique<THeaderField>(this);
  field->Assign(aRaw, aName, aValue);
  return Insert(std::move(field), aIdx);
}

THeaderField& THeader::AppendField(std::string_view aName, std::string_view aValue) {
  return InsertField(aName, aValue, -1);
}

THeaderField& THeader::InsertField(std::string_view aName, std::string_view aValue, int aPos) {
  auto field = std::make_unique<THeaderField>(this);
  field->Assign({}, aName, aValue);
  // Counted as changed, so it is written as name, ": " and value even though Assign set raw text
  // the same way.
  field->fChanged = true;
  return Insert(std::move(field), aPos);
}

THeaderField& THeader::SetField(std::string_view aName, std::string_view aValue) {
  THeaderField* field = FindField(aName);
  // A new field is parsed through Insert; an existing one only gets its value set and keeps its
  // old parameters until Parse is called.
  if (field == nullptr) return AppendField(aName, aValue);
  field->SetValue(aValue);
  return *field;
}

void THeader::DeleteField(int aIndex) {
  if (aIndex < 0 || aIndex >= FieldCount()) {
    throw std::out_of_range("Header field index out of range: " + std::to_string(aIndex));
  }
  fFields.erase(fFields.begin() + aIndex);
  MarkChanged();
}

std::string THeader::AsText() const {
  std::string text;
  // Size() counts the same bytes AsText writes, so one reservation is enough.
  text.reserve(static_cast<size_t>(Size()));
  for (const auto& field : fFields) {
    if (field->Ignore()) continue;
    if (field->Changed()) {
      text.append(field->Name()).append(": ").append(field->Value());
    } else {
      text.append(field->Raw());
    }
    text.append("\r\n");
  }
  return text;
}

void THeader::SetAsText(std::string_view aText) {
  Clear();
  // A parser starts its part's RawSize from 0; new header text does not
  // change how many bytes the message had when it arrived.
  const int64_t rawSize = fOwner->RawSize;
  bool reachedBody = false;
  {
    // The stream is finished by the end of this block, before RawSize is restored and the change
    // is marked.
    TMsgStream stream(*fOwner);
    stream.WriteLines(aText);
    reachedBody = stream.InBody();
  }
  fOwner->RawSize = rawSize;
  // Lines after an empty line went to the body: more than the header moved.
  if (reachedBody) {
    fOwner->MarkChanged();
  } else {
    MarkChanged();
  }
}

int64_t THeader::Size() const {
  int64_t size = 0;
  for (const auto& field : fFields) {
    // Each written field adds its text and 2 for CRLF, e.g. "To: a" counts 7; ignored fields count
    // nothing.
    if (!field->Ignore()) size += static_cast<int64_t>(field->TextSize()) + 2;
  }
  return size;
}

void THeader::Clear() {
  const bool hadBoundary = !fBoundary.empty();
  fFields.clear();
  fContentType.clear();
  fBoundary.clear();
  // Dropping a boundary changes the part's structure, so the whole tree is marked changed;
  // otherwise only a header change is reported.
  if (hadBoundary && fOwner != nullptr) {
    fOwner->MarkChanged();
  } else {
    MarkChanged();
  }
}
