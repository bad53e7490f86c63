// Header of a MIME part: an ordered list of fields kept for faithful output.
//
// A field that nobody changed is written back from its raw text, byte for
// byte, folding included; once code assigns its name or value it is written
// as name, ": " and value. Values are kept undecoded: no RFC 2047 decoding,
// no unfolding (UnfoldedValue does that on request), no charset conversion.
// Only "Content-Type" and "Content-Disposition" are interpreted (Parse): they
// set the header's ContentType and Boundary and mark the owner part as an
// attachment when they name a file. Lines of a received header that are not
// fields (an mbox "From " line, "Subject : x", a name with 8-bit bytes, a
// folded line with no field before it) stay in the list as text lines: they
// are written back as they came and never found by name.
//
// Every change made by code marks the message changed (TPart::MarkChanged);
// a change to the root's header alone lets the rest of the message still go
// out as received.
//
// Threads: belongs to its part, and so to the one thread that owns the
// message; no locks.
// Errors: index access out of range raises std::out_of_range; parsing never
// fails (a line that is not a field is dropped by AddRawField).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class THeader;
class TPart;

struct TFieldParam {
  std::string Name;
  std::string Value;
};

class THeaderField {
 public:
  explicit THeaderField(THeader* aOwner = nullptr) : fOwner(aOwner) {}
  THeaderField(const THeaderField&) = delete;
  THeaderField& operator=(const THeaderField&) = delete;

  THeader* Owner() const { return fOwner; }

  const std::string& Name() const { return fName; }
  const std::string& Value() const { return fValue; }
  // Assigning marks the field changed; it is not parsed again (call Parse).
  void SetName(std::string_view aName);
  void SetValue(std::string_view aValue);
  // The text as received, all lines joined with CRLF, or name ": " value for
  // a field made by code.
  const std::string& Raw() const { return fRaw; }
  bool Changed() const { return fChanged; }
  bool IsMultiline() const { return fIsMultiline; }
  // Value without its CR and LF bytes (folded lines keep their leading space).
  std::string UnfoldedValue() const;

  // Left out of the header's text and size, but still found by name.
  bool Ignore() const { return fIgnore; }
  void SetIgnore(bool aIgnore);
  // A received line that is not a field: no name, written as it came.
  bool IsText() const { return fIsText; }

  // "Content-Type": ParseParams, then the header's ContentType, Boundary (when
  // the field has one) and the part's attachment name ("name" parameter).
  // "Content-Disposition": ParseParams, then the attachment name ("filename").
  // Other fields: nothing.
  void Parse();
  // Type() and Params from Value. The grammar is deliberately narrow: the
  // type is a run of letters, "-" and "/" (a digit, "+" or "." ends it and no
  // parameters follow); parameter names are letters and "-" (an RFC 2231 "*"
  // ends the list); values are quoted without escapes or end at white space
  // (any byte 0x01-0x20) or ";".
  void ParseParams();
  const std::string& Type() const { return fType; }
  int ParamCount() const { return static_cast<int>(fParams.size()); }
  const TFieldParam& ParamByIndex(int aIndex) const {
    return fParams.at(static_cast<size_t>(aIndex));
  }
  // First parameter of that name ignoring case, or null.
  const TFieldParam* ParamByName(std::string_view aName) const;
  // Drops the parameters, Type() and the multi-line mark.
  void Clear();

  // Size of the text the header writes for this field, without its CRLF.
  size_t TextSize() const;

 private:
  friend class THeader;
  friend class TMsgStream;

  void Assign(std::string_view aRaw, std::string_view aName, std::string_view aValue);
  void MarkChanged();
  // A folded line: CRLF and the line go to both value and raw text.
  void AppendContinuation(std::string_view aLine);

  THeader* fOwner;
  std::string fName;
  std::string fValue;
  std::string fRaw;
  std::string fType;
  std::vector<TFieldParam> fParams;
  bool fChanged = false;
  bool fIsMultiline = false;
  bool fIgnore = false;
  bool fIsText = false;
};

class THeader {
 public:
  explicit THeader(TPart* aOwner) : fOwner(aOwner) {}
  THeader(const THeader&) = delete;
  THeader& operator=(const THeader&) = delete;

  TPart* Owner() const { return fOwner; }

  // Value of the first field of that name (ignoring case), or empty.
  std::string FieldByName(std::string_view aName) const;
  THeaderField* FindField(std::string_view aName) const;
  int GetIndex(std::string_view aName) const;  // -1 when there is none
  THeaderField& FieldByIndex(int aIndex) const { return *fFields.at(static_cast<size_t>(aIndex)); }
  int FieldCount() const { return static_cast<int>(fFields.size()); }

  // Parses one raw line "Name: value" into a new, parsed field at the end.
  // The name is a run of printable ASCII without ":" that the colon ends; any
  // other line gives null and adds nothing.
  THeaderField* AddRawField(std::string_view aLine);
  // Keeps a received line that is not a field, at the end.
  THeaderField& AddTextLine(std::string_view aLine);
  // New unchanged field at aIdx (-1 appends) whose raw text is aRaw, or name
  // ": " value when aRaw is empty; parsed.
  THeaderField& AddField(std::string_view aRaw, std::string_view aName, std::string_view aValue,
                         int aIdx = -1);
  // New field "Name: value", parsed, counted as changed.
  THeaderField& AppendField(std::string_view aName, std::string_view aValue);
  THeaderField& InsertField(std::string_view aName, std::string_view aValue, int aPos);
  // Sets the value of the first field of that name (changed, not parsed
  // again), or appends a new field.
  THeaderField& SetField(std::string_view aName, std::string_view aValue);
  void DeleteField(int aIndex);

  // Every field not marked Ignore: its text, then CRLF.
  std::string AsText() const;
  // Clear, then read the lines of aText (cut at CR, LF or CRLF) as a parser
  // attached to the owner part would: after an empty line the rest goes to
  // the part's body.
  void SetAsText(std::string_view aText);
  int64_t Size() const;
  // Drops every field and empties ContentType and Boundary.
  void Clear();

  // The media type of the last Content-Type parsed, as written.
  const std::string& ContentType() const { return fContentType; }
  // Its "boundary" parameter; the part is a multipart exactly when not empty.
  const std::string& Boundary() const { return fBoundary; }
  void SetBoundary(std::string_view aBoundary);

 private:
  friend class THeaderField;

  void MarkChanged();
  THeaderField& Insert(std::unique_ptr<THeaderField> aField, int aIdx);

  TPart* fOwner;
  std::vector<std::unique_ptr<THeaderField>> fFields;
  std::string fContentType;
  std::string fBoundary;
};
