// The XML-RPC codec: what it reads, what it refuses, what it writes.
#include "common/xmlrpc.h"

#include <gtest/gtest.h>

namespace {

// Wraps the value as member "v" of a struct passed as the only parameter, the form ParseMethodCall
// accepts; a bare non-struct parameter faults with kWrongType.
std::string Call(const std::string& value) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>m</methodName><params><param><value>"
         "<struct><member><name>v</name><value>" +
         value + "</value></member></struct></value></param></params></methodCall>";
}

// Dereferences Find without a check, so it is only for values that parse; refused inputs go
// through FaultOf instead.
TRpcValue ReadV(const std::string& value) {
  return *ParseMethodCall(Call(value)).params.Find("v");
}

// Returns 0 when the body parses and the fault's code when it is refused; exceptions of any other
// type pass through to the test.
int FaultOf(const std::string& body) {
  try {
    ParseMethodCall(body);
  } catch (const ERpcFault& fault) {
    return fault.Code();
  }
  return 0;
}

// i8 reaches INT64_MAX, entities are decoded, a value with no type element reads as text, and
// base64 text decodes to raw bytes, NUL included.
TEST(XmlRpcTest, ReadsEveryType) {
  using K = TRpcValue::TKind;
  EXPECT_EQ(ReadV("<int>-5</int>").AsInt(), -5);
  EXPECT_EQ(ReadV("<i4>7</i4>").AsInt(), 7);
  EXPECT_EQ(ReadV("<i8>9223372036854775807</i8>").AsInt(), INT64_MAX);
  EXPECT_TRUE(ReadV("<boolean>1</boolean>").AsBool());
  EXPECT_EQ(ReadV("<string>a &amp; b</string>").AsText(), "a & b");
  EXPECT_EQ(ReadV("untyped").AsText(), "untyped");
  EXPECT_DOUBLE_EQ(ReadV("<double>2.5</double>").AsDouble(), 2.5);
  EXPECT_EQ(ReadV("<base64>AAEC</base64>").AsText(), std::string("\0\1\2", 3));
  EXPECT_EQ(ReadV("<dateTime.iso8601>20261214T03:00:00</dateTime.iso8601>").Kind(), K::DateTime);
  EXPECT_TRUE(ReadV("<nil/>").IsNil());
  const TRpcValue array =
      ReadV("<array><data><value><int>1</int></value><value>x</value></data></array>");
  ASSERT_EQ(array.Items().size(), 2u);
  EXPECT_EQ(array.Items()[1].AsText(), "x");
  EXPECT_EQ(ReadV("<struct><member><name>a</name><value><int>3</int></value></member></struct>")
                .Find("a")
                ->AsInt(),
            3);
}

TEST(XmlRpcTest, RefusesWhatIsNotACall) {
  // Builds "1" inside 40 nested arrays, deeper than the parser allows.
  const std::string nested = [] {
    std::string v = "1";
    for (int i = 0; i < 40; ++i) v = "<array><data><value>" + v + "</value></data></array>";
    return v;
  }();
  struct TCase {
    const char* what;
    std::string body;
    int code;
  } cases[] = {
      {"not XML", "<methodCall", ERpcFault::kMalformed},
      {"another root", "<methodResponse/>", ERpcFault::kMalformed},
      {"raw NUL", Call(std::string("<string>a\0b</string>", 20)), ERpcFault::kMalformed},
      {"NUL reference", Call("<string>a&#0;b</string>"), ERpcFault::kMalformed},
      {"control reference", Call("<string>&#x1;</string>"), ERpcFault::kMalformed},
      {"surrogate reference", Call("<string>&#xD800;</string>"), ERpcFault::kMalformed},
      {"raw control", Call("<string>\x01</string>"), ERpcFault::kMalformed},
      {"bad integer", Call("<int>12x</int>"), ERpcFault::kMalformed},
      {"bad boolean", Call("<boolean>yes</boolean>"), ERpcFault::kMalformed},
      {"bad base64", Call("<base64>!!</base64>"), ERpcFault::kMalformed},
      {"unknown type", Call("<blob>1</blob>"), ERpcFault::kMalformed},
      {"too deep", Call(nested), ERpcFault::kMalformed},
      {"not a struct",
       "<methodCall><methodName>m</methodName><params><param><value><int>1</int></value></param>"
       "</params></methodCall>",
       ERpcFault::kWrongType},
  };
  // Each case's label is streamed into the failure message, so a mismatch names the case.
  for (const TCase& c : cases) EXPECT_EQ(FaultOf(c.body), c.code) << c.what;
  // 32 levels are fine.
  std::string v = "1";
  // Thirty wraps inside the struct still parse, so the depth limit lies between this and the 40
  // used above.
  for (int i = 0; i < 30; ++i) v = "<array><data><value>" + v + "</value></data></array>";
  EXPECT_EQ(FaultOf(Call(v)), 0);
}

TEST(XmlRpcTest, MissingParametersReadEmptyAndWrongTypesFault) {
  // Absent names read as empty, 0 or false; only a member that is present with another type raises
  // a fault.
  const TRpcParams params(ParseMethodCall(Call("<int>4</int>")).params);
  EXPECT_EQ(params.Str("absent"), "");
  EXPECT_EQ(params.Int("absent"), 0);
  EXPECT_FALSE(params.Bool("absent"));
  EXPECT_EQ(params.Int("v"), 4);
  try {
    // An int member asked for as a string throws kWrongType instead of being converted.
    params.Str("v");
    FAIL() << "an int read as a string";
  } catch (const ERpcFault& fault) {
    EXPECT_EQ(fault.Code(), ERpcFault::kWrongType);
  }
}

TEST(XmlRpcTest, WritesUtf8WithoutForbiddenCharacters) {
  // Windows-1252 bytes become their characters; controls become U+FFFD.
  EXPECT_EQ(ToXmlText("caf\xe9 \x80"), "caf\xc3\xa9 \xe2\x82\xac");
  // NUL and 0x01 each become U+FFFD, written as EF BF BD.
  EXPECT_EQ(ToXmlText(std::string("a\0b\x01", 4)),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  // Input that is already valid UTF-8 passes unchanged and is not re-read as two Windows-1252
  // characters.
  EXPECT_EQ(ToXmlText("\xc3\xa9"), "\xc3\xa9");
  TRpcValue result = TRpcValue::MakeStruct();
  // The written response escapes <, & and > and replaces the 0x02 control with U+FFFD.
  result.Set("s", std::string("<a&b>\x02"));
  const std::string text = WriteResponse(result);
  EXPECT_NE(text.find("&lt;a&amp;b&gt;\xef\xbf\xbd"), std::string::npos) << text;
  // An empty value is written as an empty params element, and a fault carries its code as an int.
  EXPECT_NE(WriteResponse(TRpcValue()).find("<params></params>"), std::string::npos);
  EXPECT_NE(WriteFault(-32601, "no").find("<int>-32601</int>"), std::string::npos);
}

}  // namespace
