// XML-RPC values and the codec of the administration server.
//
// `ParseMethodCall` reads a `methodCall` whose single parameter is a struct
// (no parameter reads as an empty struct). Values: int/i4/i8, boolean,
// string (also untyped text), double, base64 (decoded to bytes),
// dateTime.iso8601 (kept as text), array, struct, nil. Anything else - a body
// that is not well-formed, a raw NUL or other character XML 1.0 forbids, a
// reference to such a character, nesting deeper than kMaxDepth - raises
// ERpcFault with kMalformed, so a string is never silently cut short.
//
// `ParseMethodResponse` reads an answer the same way.
//
// The writers produce UTF-8: bytes that are not valid UTF-8 are read as
// Windows-1252, and characters XML 1.0 forbids become U+FFFD.
//
// Threads: plain functions on values; no shared state. Errors: ERpcFault only.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class ERpcFault : public std::runtime_error {
 public:
  static constexpr int kMalformed = -32700;
  static constexpr int kUnknownMethod = -32601;
  static constexpr int kWrongType = -32602;
  static constexpr int kHandler = 1;

  ERpcFault(int code, const std::string& message) : std::runtime_error(message), fCode(code) {}
  int Code() const { return fCode; }

 private:
  int fCode;
};

class TRpcValue {
 public:
  enum class TKind { Nil, Int, Bool, String, Double, Base64, DateTime, Array, Struct };
  using TArray = std::vector<TRpcValue>;
  using TStruct = std::map<std::string, TRpcValue>;

  TRpcValue() = default;
  TRpcValue(int64_t value) : fKind(TKind::Int), fInt(value) {}        // NOLINT: implicit by design
  TRpcValue(int value) : fKind(TKind::Int), fInt(value) {}            // NOLINT
  TRpcValue(bool value) : fKind(TKind::Bool), fInt(value ? 1 : 0) {}  // NOLINT
  TRpcValue(double value) : fKind(TKind::Double), fDouble(value) {}   // NOLINT
  TRpcValue(std::string value) : fKind(TKind::String), fText(std::move(value)) {}  // NOLINT
  TRpcValue(const char* value) : fKind(TKind::String), fText(value) {}             // NOLINT
  static TRpcValue Text(TKind kind, std::string text);
  static TRpcValue MakeArray() { return WithKind(TKind::Array); }
  static TRpcValue MakeStruct() { return WithKind(TKind::Struct); }

  TKind Kind() const { return fKind; }
  bool IsNil() const { return fKind == TKind::Nil; }
  int64_t AsInt() const { return fInt; }
  bool AsBool() const { return fInt != 0; }
  double AsDouble() const { return fDouble; }
  const std::string& AsText() const { return fText; }
  const TArray& Items() const { return fArray; }
  const TStruct& Members() const { return fStruct; }

  // Array and struct building; the value becomes that kind.
  TRpcValue& Append(TRpcValue item);
  TRpcValue& Set(const std::string& name, TRpcValue value);
  const TRpcValue* Find(const std::string& name) const;

 private:
  static TRpcValue WithKind(TKind kind) {
    TRpcValue value;
    value.fKind = kind;
    return value;
  }

  TKind fKind = TKind::Nil;
  int64_t fInt = 0;
  double fDouble = 0;
  std::string fText;
  TArray fArray;
  TStruct fStruct;
};

// The named parameters of one call. A missing parameter reads as empty, 0 or
// false; one of another type raises ERpcFault(kWrongType).
class TRpcParams {
 public:
  explicit TRpcParams(TRpcValue params) : fParams(std::move(params)) {}
  std::string Str(const std::string& name) const;
  int64_t Int(const std::string& name) const;
  bool Bool(const std::string& name) const;
  std::vector<int64_t> IntArray(const std::string& name) const;
  bool Has(const std::string& name) const { return fParams.Find(name) != nullptr; }
  const TRpcValue& Value() const { return fParams; }

 private:
  TRpcValue fParams;
};

struct TRpcCall {
  std::string method;
  TRpcValue params;  // a struct
};

constexpr int kMaxRpcDepth = 32;

TRpcCall ParseMethodCall(std::string_view body);

// An answer as a client reads it: a value (Nil for empty `params`) or a
// fault. The same value rules and limits as for calls; a body that is not a
// well-formed `methodResponse` with at most one parameter raises
// ERpcFault(kMalformed).
struct TRpcResponse {
  TRpcValue value;
  bool isFault = false;
  int64_t faultCode = 0;
  std::string faultString;
};
TRpcResponse ParseMethodResponse(std::string_view body);

// A `methodResponse` holding `value`; a Nil value gives empty `params` ("no
// value").
std::string WriteResponse(const TRpcValue& value);
std::string WriteFault(int code, const std::string& message);
// A `methodCall` (used by tests and tools that speak to the server).
std::string WriteMethodCall(const std::string& method, const TRpcValue& params);

// Text made fit for an XML 1.0 document in UTF-8 (see the header comment).
std::string ToXmlText(std::string_view bytes);
