// The file name of an attachment as its sender meant it: RFC 2231 parameters
// (name*=charset'language'text, continuations name*0, name*1*, ...) and RFC
// 2047 encoded words are decoded, so a name cannot hide its extension behind
// an encoding. The model's own TPart::Filename keeps the name as written.
//
// Threads: pure functions. Errors: none; malformed forms stay as written.
#pragma once

#include <string>
#include <string_view>

class TPart;
class THeaderField;

// Parameter aName (lower case) of a structured field value, decoded; empty
// when there is none.
std::string DecodedParamOf(std::string_view aValue, std::string_view aName);
std::string DecodedParam(const THeaderField* aField, std::string_view aName);
// "filename" of Content-Disposition, else "name" of Content-Type, else the
// part's Filename with its encoded words decoded.
std::string DecodedFilename(const TPart& aPart);
