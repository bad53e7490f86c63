#include "common/password_cipher.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// The stored format is built on OpenSSL's low-level Blowfish, deprecated in
// OpenSSL 3 but still shipped; this file is its only user, so the deprecation
// warnings are silenced here rather than project-wide. Must precede every
// OpenSSL include in this file.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace {

// Appended to the caller's key text before hashing. Changing it makes every
// stored password unreadable.
constexpr char kKeySuffix[] = "Qv!c0rv4ne#K9";
static_assert(sizeof(kKeySuffix) - 1 == 13);

constexpr std::size_t kBlock = BF_BLOCK;

// Blowfish in 8-bit cipher feedback, written out because the format predates
// any library mode we could call: the register always advances by the
// ciphertext byte, so the keystream never depends on which direction runs.
// Wipes the key schedule and the register when it goes away.
class BlowfishCfb8 {
 public:
  explicit BlowfishCfb8(const std::string& key_text) {
    std::string material = key_text + kKeySuffix;
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest.data());
    BF_set_key(&fKey, static_cast<int>(digest.size()), digest.data());
    OPENSSL_cleanse(digest.data(), digest.size());
    OPENSSL_cleanse(material.data(), material.size());

    std::array<unsigned char, kBlock> all_ones;
    all_ones.fill(0xFF);
    BF_ecb_encrypt(all_ones.data(), fRegister.data(), &fKey, BF_ENCRYPT);
  }

  ~BlowfishCfb8() {
    OPENSSL_cleanse(&fKey, sizeof(fKey));
    OPENSSL_cleanse(fRegister.data(), fRegister.size());
    OPENSSL_cleanse(fKeystream.data(), fKeystream.size());
  }

  BlowfishCfb8(const BlowfishCfb8&) = delete;
  BlowfishCfb8& operator=(const BlowfishCfb8&) = delete;

  std::string Encrypt(std::string_view plain) { return Run(plain, true); }
  std::string Decrypt(std::string_view cipher) { return Run(cipher, false); }

 private:
  std::string Run(std::string_view in, bool encrypting) {
    std::string out(in.size(), '\0');
    for (std::size_t i = 0; i < in.size(); ++i) {
      BF_ecb_encrypt(fRegister.data(), fKeystream.data(), &fKey, BF_ENCRYPT);
      const auto in_byte = static_cast<unsigned char>(in[i]);
      const auto out_byte = static_cast<unsigned char>(in_byte ^ fKeystream[0]);
      out[i] = static_cast<char>(out_byte);
      std::memmove(fRegister.data(), fRegister.data() + 1, kBlock - 1);
      fRegister[kBlock - 1] = encrypting ? out_byte : in_byte;
    }
    return out;
  }

  BF_KEY fKey{};
  std::array<unsigned char, kBlock> fRegister{};
  std::array<unsigned char, kBlock> fKeystream{};
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kInvalid = -1;
constexpr int kSpace = -2;
constexpr int kPad = -3;

constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  for (unsigned char c : {' ', '\t', '\r', '\n', '\v', '\f'}) table[c] = kSpace;
  table['='] = kPad;
  return table;
}

constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

std::string EncryptPassword(const std::string& key_text, const std::string& plain) {
  if (key_text.empty() || plain.empty()) return {};
  BlowfishCfb8 cipher(key_text);
  return Base64Encode(cipher.Encrypt(plain));
}

std::string DecryptPassword(const std::string& key_text, const std::string& base64) {
  if (key_text.empty() || base64.empty()) return {};
  const std::string cipher_bytes = Base64Decode(base64);
  if (cipher_bytes.empty()) return {};
  BlowfishCfb8 cipher(key_text);
  return cipher.Decrypt(cipher_bytes);
}

std::string Base64Encode(std::string_view data) {
  const auto byte = [&](std::size_t i) -> std::uint32_t {
    return i < data.size() ? static_cast<unsigned char>(data[i]) : 0;
  };
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    const std::size_t take = std::min<std::size_t>(data.size() - i, 3);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += take > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += take > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  return out;
}

std::optional<std::string> TryBase64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;  // pending bits, at most 18 between flushes
  int have = 0;            // characters of the current group seen so far
  int pads = 0;            // '=' seen; once non-zero only '=' and whitespace may follow
  for (const char ch : text) {
    const int v = kDecodeTable[static_cast<unsigned char>(ch)];
    if (v == kSpace) continue;
    if (v == kInvalid) return std::nullopt;
    if (v == kPad) {
      // Padding only fills out a group that has two or three data characters.
      if (have < 2 || have + pads >= 4) return std::nullopt;
      ++pads;
      continue;
    }
    if (pads > 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      have = 0;
    }
  }
  if (pads > 0 && have + pads != 4) return std::nullopt;
  switch (have) {
    case 0:
      break;
    case 1:  // six bits cannot make a byte
      return std::nullopt;
    case 2:
      out += static_cast<char>((bits >> 4) & 0xFF);
      break;
    case 3:
      out += static_cast<char>((bits >> 10) & 0xFF);
      out += static_cast<char>((bits >> 2) & 0xFF);
      break;
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::optional<std::string> decoded = TryBase64Decode(text);
  return decoded ? std::move(*decoded) : std::string();
}
