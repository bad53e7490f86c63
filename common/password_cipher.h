/*
 * Reversible encryption of stored passwords (the administrator password in
 * cv_config.xml, the desktop panel's saved connections) and the Base64 codec
 * they are stored in, which SMTP AUTH reuses.
 *
 * The cipher is obfuscation keyed by a per-installation text, not protection
 * against someone who can read both the key text and the stored value. Its
 * output format is fixed: existing configuration files must keep decrypting.
 *
 * Threading: pure functions without shared state; safe from any thread.
 *
 * Errors: nothing throws except std::bad_alloc. An empty key text or an empty
 * input yields an empty result. Malformed Base64 yields an empty result from
 * Base64Decode / DecryptPassword; TryBase64Decode tells malformed input apart
 * from an empty value. Decrypting with the wrong key gives garbage bytes, not
 * an error: the format carries no integrity check.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Encrypts `plain` (any bytes) under `key_text`; returns Base64 text.
std::string EncryptPassword(const std::string& key_text, const std::string& plain);

// Reverses EncryptPassword; returns the plain bytes.
std::string DecryptPassword(const std::string& key_text, const std::string& base64);

// Standard Base64 (RFC 4648 alphabet, '=' padding), no line breaks.
std::string Base64Encode(std::string_view data);

// Decodes standard Base64. Accepted input:
//  - ASCII whitespace (space, tab, CR, LF, VT, FF) anywhere is skipped, so
//    wrapped text decodes;
//  - padding is optional, but when present it must complete the last group
//    to four characters ("QQ==" or "QQ"; not "QQ=") and nothing but
//    whitespace may follow it;
//  - unused low bits of the last character are ignored.
// Anything else (characters outside the alphabet, including the URL-safe
// '-' and '_', a lone trailing character, misplaced '=') is malformed.
std::optional<std::string> TryBase64Decode(std::string_view text);

// TryBase64Decode with malformed input mapped to "".
std::string Base64Decode(std::string_view text);
