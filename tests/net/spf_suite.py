#!/usr/bin/env python3
"""Turns an SPF test-suite YAML file (optionally gzipped) into lines the C++
suite runner reads: every text hex-encoded, so no byte of the zone data needs
quoting.

  CASE <section> <name> <ip> <helo> <mailfrom> <result,result...> <explanation or ->
  ZONE <section> <name> <TYPE> <value>      (MX value: "<pri> <host>")
"""
import gzip
import sys

import yaml


def raw(text):
    if isinstance(text, bytes):
        return text
    text = str(text)
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError:
        return text.encode("utf-8")


def hexed(text):
    data = raw(text)
    return data.hex() if data else "-"


def main(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        docs = list(yaml.safe_load_all(f))
    out = sys.stdout
    for section, doc in enumerate(docs):
        if not doc:
            continue
        for name, case in (doc.get("tests") or {}).items():
            results = case["result"]
            if not isinstance(results, list):
                results = [results]
            explanation = case.get("explanation")
            out.write("CASE %d %s %s %s %s %s %s\n" % (
                section, name, case["host"], hexed(case.get("helo", "")),
                hexed(case.get("mailfrom", "")), ",".join(results),
                hexed(explanation) if explanation is not None else "-"))
        for zone, entries in (doc.get("zonedata") or {}).items():
            for entry in entries or []:
                if entry == "TIMEOUT":
                    out.write("ZONE %d %s TIMEOUT -\n" % (section, hexed(zone.lower())))
                    continue
                for rtype, value in entry.items():
                    if rtype == "MX":
                        value = "%s %s" % (value[0], value[1])
                    elif isinstance(value, list):
                        value = b"".join(raw(v) for v in value)
                    elif value is None:
                        value = ""
                    out.write("ZONE %d %s %s %s\n" % (section, hexed(zone.lower()), rtype,
                                                      hexed(value)))


if __name__ == "__main__":
    main(sys.argv[1])
