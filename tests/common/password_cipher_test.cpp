#include "common/password_cipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

struct CipherVector {
  std::string key_text;
  std::string plain;
  std::string base64;
};

// Computed outside this code base by tests/common/gen_cipher_vectors.py, which
// uses PyCryptodome's Blowfish (MODE_CFB, segment_size=8) keyed with the whole
// 20-byte hashlib SHA-1 digest, and Python's base64 module. Re-run it and paste
// its output here if cases are added.
const std::vector<CipherVector>& Vectors() {
  using namespace std::string_literals;
  static const std::vector<CipherVector> vectors = {
      // The default administrator password under a typical 32-character key.
      {"0123456789abcdef0123456789ABCDEF"s, "tulk"s, "5ML1mQ=="},
      // One byte: the shortest text, a single keystream step.
      {"0123456789abcdef0123456789ABCDEF"s, "x"s, "6A=="},
      // Longer than a Blowfish block, so the register is refilled entirely from
      // ciphertext.
      {"0123456789abcdef0123456789ABCDEF"s, "The quick brown fox jumps over the lazy dog"s,
       "xLooGb1DlVLnOoBIxNPeU5UcXUBaYKA3abL/tS9qwMp3BwlW278dmgUPTg=="},
      // Every byte value, NUL and 8-bit included.
      {"0123456789abcdef0123456789ABCDEF"s, AllByteValues(),
       "kAhzre6CNf1E6SKKCaMduXwZ4k1X3PLSvF8kcjd0egTmDwFDNJ0PHrMA2wKyrNcicWI20oQonQ7i"
       "1kfZyd+IK7E/4vKUao6D2KluAs2FhHkHkbe9Sp+9on6heL6Bpp11KoD5W6m4/GvBeeVgE9zmYBHV"
       "q/bTsMG/wtA2nljcQ5+WZ91saiZPiVOXK2r2XGm/lACmJYkBbMxX8kPdD5WnU3Bel9ItfFO3U5LX"
       "dhLq/dsk2Aauopup9+nflxeFJvtCjVMyMht12jmw4bxeni4tPVqQqd609jcwBO1+hS8NBPuzm+jL"
       "eBYJrOsQ0bJv4/cF9dh60wq3esu+C+TrEjeeQA=="},
      // A key text shorter than the suffix.
      {"short"s, "tulk"s, "21EDxQ=="},
      // Last key character changed: the whole key text must feed the digest.
      {"0123456789abcdef0123456789ABCDEG"s, "tulk"s, "VPGhBA=="},
      // 8-bit and NUL bytes in both key text and plain text.
      {"k\xc3\xa9y \x00 with nul"s, "p\xe4ssw\xf6rd\x00\xff\x80"s, "ef2/in110+BAUBo="},
  };
  return vectors;
}

TEST(PasswordCipherTest, MatchesIndependentVectorsBothWays) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE("key '" + v.key_text + "', expected " + v.base64);
    EXPECT_EQ(EncryptPassword(v.key_text, v.plain), v.base64);
    EXPECT_EQ(DecryptPassword(v.key_text, v.base64), v.plain);
  }
}

TEST(PasswordCipherTest, RoundTripsEveryLengthAcrossBlockBoundaries) {
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const std::string key : {"k", "0123456789abcdef0123456789ABCDEF"}) {
    for (std::size_t len = 1; len <= 40; ++len) {
      std::string plain;
      for (std::size_t i = 0; i < len; ++i) plain += static_cast<char>(byte(rng));
      const std::string stored = EncryptPassword(key, plain);
      EXPECT_EQ(stored.size(), (len + 2) / 3 * 4) << "len " << len;
      EXPECT_EQ(DecryptPassword(key, stored), plain) << "len " << len;
    }
  }
}

TEST(PasswordCipherTest, WrongKeyDoesNotRecoverThePlainText) {
  const std::string stored = EncryptPassword("right key", "secret password");
  const std::string recovered = DecryptPassword("wrong key", stored);
  EXPECT_EQ(recovered.size(), std::string("secret password").size());
  EXPECT_NE(recovered, "secret password");
}

TEST(PasswordCipherTest, EmptyKeyOrTextGivesEmptyResult) {
  EXPECT_EQ(EncryptPassword("", "tulk"), "");
  EXPECT_EQ(EncryptPassword("key", ""), "");
  EXPECT_EQ(EncryptPassword("", ""), "");
  EXPECT_EQ(DecryptPassword("", "5ML1mQ=="), "");
  EXPECT_EQ(DecryptPassword("key", ""), "");
  EXPECT_EQ(DecryptPassword("", ""), "");
}

TEST(PasswordCipherTest, StoredValueWrappedOverLinesStillDecrypts) {
  const CipherVector& v = Vectors()[2];
  std::string wrapped = v.base64;
  wrapped.insert(20, "\r\n  ");
  wrapped.insert(0, "\t");
  wrapped += "\n";
  EXPECT_EQ(DecryptPassword(v.key_text, wrapped), v.plain);
}

TEST(PasswordCipherTest, MalformedStoredValueGivesEmptyResult) {
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  for (const std::string bad : {"5ML1mQ=", "5ML1m", "5ML1mQ==x", "5M-1mQ==", "%%%%", "=", "\x80"}) {
    EXPECT_EQ(DecryptPassword(key, bad), "") << "input '" << bad << "'";
  }
}

// RFC 4648, section 10.
TEST(Base64Test, Rfc4648VectorsBothWays) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(TryBase64Decode(c.encoded), std::optional<std::string>(c.plain)) << c.encoded;
  }
}

TEST(Base64Test, EncodesBinaryAndHighBytes) {
  EXPECT_EQ(Base64Encode(std::string("\x00\x00\x00", 3)), "AAAA");
  EXPECT_EQ(Base64Encode(std::string("\xff\xff\xff", 3)), "////");
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(Base64Decode("+/8="), std::string("\xfb\xff", 2));
}

TEST(Base64Test, DecodeAcceptsWhitespaceAndMissingPadding) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},    // wrapped line
      {" Zm 9v\tYg= = \n", "foob"},  // whitespace anywhere, even inside padding
      {"Zm9vYg", "foob"},            // padding left off
      {"Zm9vYmE", "fooba"},          // padding left off
      {"Zh==", "f"},                 // unused low bits set: ignored
      {" \r\n\t", ""},               // whitespace only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TryBase64Decode(c.input), std::optional<std::string>(c.expected))
        << "input '" << c.input << "'";
  }
}

TEST(Base64Test, DecodeRejectsMalformedInput) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "Z",         // a lone character cannot make a byte
      "Zm9vY",     // same after a full group
      "Zg=",       // padding present but incomplete
      "Zm9=v",     // data after padding
      "Zg==Zg==",  // two padded groups concatenated
      "Zg===",     // too much padding
      "Zm9v=",     // padding after a complete group
      "Zm9v====",  // a whole group of padding
      "=",         // padding alone
      "==Zg",      // padding first
      "Z===",      // padding cannot complete a one-character group
      "Zm9v-_",    // URL-safe alphabet
      "Zm9v!",     // punctuation
      "Zm\0v"s,    // embedded NUL
      "Zm9v\x80",  // 8-bit byte
  };
  for (const std::string& input : cases) {
    EXPECT_EQ(TryBase64Decode(input), std::nullopt) << "input '" << input << "'";
    EXPECT_EQ(Base64Decode(input), "") << "input '" << input << "'";
  }
}

// Random bytes must never crash the decoder, and whatever it accepts must come
// back out of the encoder in canonical form (modulo whitespace and padding).
TEST(Base64Test, RandomInputIsSafeAndConsistent) {
  std::mt19937 rng(4648);
  using namespace std::string_literals;
  const std::string pool = "ABCxyz019+/= \n\r-_*\0\xff"s;
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string input;
    for (int i = length(rng); i > 0; --i) input += pool[pick(rng)];
    const std::optional<std::string> decoded = TryBase64Decode(input);
    if (!decoded) continue;
    const std::string reencoded = Base64Encode(*decoded);
    EXPECT_EQ(TryBase64Decode(reencoded), decoded) << "input '" << input << "'";
  }
}

TEST(Base64Test, RoundTripsAllLengths) {
  const std::string all = AllByteValues();
  for (std::size_t len = 0; len <= all.size(); ++len) {
    const std::string data = all.substr(all.size() - len);
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << "len " << len;
  }
}

}  // namespace
