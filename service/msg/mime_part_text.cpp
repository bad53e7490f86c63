// Read-only views of a part tree: text of a type, the signature hash and the
// diagnostic schema.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/text_util.h"
#include "service/msg/mime_part.h"

namespace {

// Part of the signature: the same value wherever a hash is made or checked,
// so messages signed by any gateway of this version are recognised.
constexpr std::string_view kSignSalt = "Corvane~Sign4";
static_assert(kSignSalt.size() == 13);

constexpr int kSchemaColumn = 20;

std::string Md5Hex(std::string_view aData) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(aData.data(), aData.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

const TPart* FindTextPart(const TPart& aPart, const std::string& aLowerType) {
  const THeaderField* field = aPart.Header.FindField("Content-Type");
  const std::string type = field ? AsciiLower(field->Value()) : std::string("text/plain");
  if (type.find(aLowerType) != std::string::npos) return &aPart;
  for (int i = 0; i < aPart.PartCount(); ++i) {
    if (const TPart* found = FindTextPart(aPart.PartByIndex(i), aLowerType)) return found;
  }
  return nullptr;
}

void AppendSchema(const TPart& aPart, std::string& aOut) {
  std::string indent;
  for (int i = 0; i < aPart.Deep(); ++i) indent.append(kSchemaColumn, ' ').push_back('|');
  char label[64];
  std::snprintf(label, sizeof label, "Part %d.%d", aPart.Deep(), aPart.Index());
  aOut.append(indent).append(label);
  if (aPart.PartCount() > 0) {
    const int dashes = kSchemaColumn - 1 - static_cast<int>(std::string_view(label).size());
    aOut.push_back(' ');
    aOut.append(static_cast<size_t>(std::max(dashes, 0)), '-').push_back('|');
  }
  aOut.append("\r\n").append(indent).append(aPart.Header.ContentType()).append("\r\n");
  for (int i = 0; i < aPart.PartCount(); ++i) AppendSchema(aPart.PartByIndex(i), aOut);
}

}  // namespace

std::string TPart::GetText(std::string_view aType) const {
  const TPart* part = FindTextPart(*this, AsciiLower(aType));
  return part ? part->Body.ContentDecoded() : std::string();
}

std::string TPart::GetHash() const {
  std::string text(kSignSalt);
  text += Header.FieldByName("Message-ID");
  text += Header.FieldByName("From");
  text += Header.FieldByName("To");
  return Md5Hex(text);
}

bool TPart::IsSigned() const {
  // Every message of the direct path is asked; the digest is worked out only
  // for the few that carry a signature at all (it is never empty).
  const std::string sign = Header.FieldByName("X-CV-Sign");
  const std::string_view trimmed = Trim(sign);
  return !trimmed.empty() && trimmed == GetHash();
}

std::string TPart::Schema() const {
  std::string out;
  AppendSchema(*this, out);
  return out;
}
