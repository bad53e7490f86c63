#!/usr/bin/env python3
"""Prints the password cipher vectors embedded in password_cipher_test.cpp.

The C++ code is not involved: this derives every expected value with an
independent Blowfish implementation, so the test compares two unrelated
implementations of the same algorithm.

  key  = SHA-1(key_text + SUFFIX)            (20 bytes, used whole)
  iv   = Blowfish-ECB(key, FF FF FF FF FF FF FF FF)
  text = Base64(Blowfish-CFB-8(key, iv, plain))

Needs PyCryptodome (Debian: python3-pycryptodome, which installs it as
"Cryptodome"; pip installs it as "Crypto"). Run with Debian's interpreter:

  /usr/bin/python3 tests/common/gen_cipher_vectors.py
"""

import base64
import hashlib
import string

try:
    from Cryptodome.Cipher import Blowfish
except ImportError:
    from Crypto.Cipher import Blowfish

# Must match kKeySuffix in common/password_cipher.cpp.
SUFFIX = b"Qv!c0rv4ne#K9"

# (key text, plain bytes)
CASES = [
    (b"0123456789abcdef0123456789ABCDEF", b"tulk"),
    (b"0123456789abcdef0123456789ABCDEF", b"x"),
    (b"0123456789abcdef0123456789ABCDEF",
     b"The quick brown fox jumps over the lazy dog"),
    (b"0123456789abcdef0123456789ABCDEF", bytes(range(256))),
    (b"short", b"tulk"),
    (b"0123456789abcdef0123456789ABCDEG", b"tulk"),
    (b"k\xc3\xa9y \x00 with nul", b"p\xe4ssw\xf6rd\x00\xff\x80"),
]


def encrypt(key_text: bytes, plain: bytes) -> str:
    key = hashlib.sha1(key_text + SUFFIX).digest()
    iv = Blowfish.new(key, Blowfish.MODE_ECB).encrypt(b"\xff" * 8)
    cipher = Blowfish.new(key, Blowfish.MODE_CFB, iv=iv, segment_size=8)
    return base64.b64encode(cipher.encrypt(plain)).decode("ascii")


def c_literal(data: bytes) -> str:
    """A C++ std::string literal ("..."s, so NUL bytes survive). A printable
    character that is a hex digit right after a \\x escape is escaped too, or
    the compiler would read it as part of the escape."""
    if data == bytes(range(256)):
        return "AllByteValues()"  # helper in the test
    out = []
    after_hex = False
    for b in data:
        ch = chr(b)
        if ch in '"\\':
            out.append("\\" + ch)
            after_hex = False
        elif 0x20 <= b < 0x7F and not (after_hex and ch in string.hexdigits):
            out.append(ch)
            after_hex = False
        else:
            out.append("\\x%02x" % b)
            after_hex = True
    return '"%s"s' % "".join(out)


def wrapped(text: str, width: int = 76) -> str:
    """Long Base64 split into adjacent literals that the compiler joins."""
    parts = [text[i:i + width] for i in range(0, len(text), width)]
    return "\n     ".join('"%s"' % p for p in parts)


if __name__ == "__main__":
    for key_text, plain in CASES:
        print("    {%s,\n     %s,\n     %s},"
              % (c_literal(key_text), c_literal(plain), wrapped(encrypt(key_text, plain))))
