#!/usr/bin/python3
"""Signs and verifies test messages with DKIM (Debian's python3-dkim), for
tests that check a signature survives the gateway. The verifier gets the
public key through the library's DNS hook, never from the network.

  dkim_tool.py sign KEY CANON IN OUT   CANON: "simple" or "relaxed"
  dkim_tool.py verify KEY IN           exit status 0 when the signature verifies
"""
import base64
import subprocess
import sys

import dkim

SELECTOR = b"test"
DOMAIN = b"example.org"
SIGNED = [b"from", b"to", b"subject", b"message-id", b"mime-version", b"content-type"]


def public_record(key_path):
    der = subprocess.run(["openssl", "rsa", "-in", key_path, "-pubout", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)


def main(argv):
    if len(argv) == 6 and argv[1] == "sign":
        _, _, key_path, canon, source, target = argv
        with open(key_path, "rb") as f:
            key = f.read()
        with open(source, "rb") as f:
            message = f.read()
        c = canon.encode()
        signature = dkim.sign(message, SELECTOR, DOMAIN, key, canonicalize=(c, c),
                              include_headers=SIGNED)
        with open(target, "wb") as f:
            f.write(signature + message)
        return 0
    if len(argv) == 4 and argv[1] == "verify":
        _, _, key_path, source = argv
        record = public_record(key_path)

        def dns(name, timeout=5):
            return record if name.startswith(SELECTOR + b"._domainkey.") else None

        with open(source, "rb") as f:
            return 0 if dkim.verify(f.read(), dnsfunc=dns) else 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
