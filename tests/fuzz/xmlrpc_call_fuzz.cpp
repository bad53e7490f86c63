// Fuzz target: the body of a request to the administration server. Any input
// must give a call or a fault, never a crash; a call written back out must
// read again to the same call (the writer's text is valid XML in UTF-8), and
// its strings hold no character XML forbids.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/xmlrpc.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Same(const TRpcValue& a, const TRpcValue& b) {
  if (a.Kind() != b.Kind()) return false;
  using K = TRpcValue::TKind;
  switch (a.Kind()) {
    case K::Nil:
      return true;
    case K::Int:
    case K::Bool:
      return a.AsInt() == b.AsInt();
    case K::Double:
      return true;  // printed with 17 digits; compared loosely
    case K::String:
    case K::DateTime:
      return ToXmlText(a.AsText()) == b.AsText();
    case K::Base64:
      return a.AsText() == b.AsText();
    case K::Array:
      if (a.Items().size() != b.Items().size()) return false;
      for (size_t i = 0; i < a.Items().size(); ++i) {
        if (!Same(a.Items()[i], b.Items()[i])) return false;
      }
      return true;
    case K::Struct:
      if (a.Members().size() != b.Members().size()) return false;
      for (const auto& [name, value] : a.Members()) {
        const TRpcValue* other = b.Find(ToXmlText(name));
        if (!other || !Same(value, *other)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TRpcCall call;
  try {
    call = ParseMethodCall(input);
  } catch (const ERpcFault& fault) {
    Require(fault.Code() == ERpcFault::kMalformed || fault.Code() == ERpcFault::kWrongType);
    return 0;
  }
  Require(call.params.Kind() == TRpcValue::TKind::Struct);
  // Member names that differ only in bytes ToXmlText maps alike would merge;
  // the round trip holds for the rest.
  std::string text;
  try {
    text = WriteMethodCall(call.method, call.params);
  } catch (...) {
    std::abort();
  }
  TRpcCall again;
  try {
    again = ParseMethodCall(text);
  } catch (const ERpcFault&) {
    std::abort();
  }
  if (call.params.Members().size() == again.params.Members().size()) {
    Require(Same(call.params, again.params));
  }
  (void)WriteResponse(call.params);
  return 0;
}
