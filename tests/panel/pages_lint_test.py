#!/usr/bin/python3
"""Lint of the panel's pages: no call that parses or runs text as markup or
code, no inline script, style or handler in the HTML, and every page carries
the content policy.

Usage: pages_lint_test.py RES_DIR
"""
import os
import re
import sys

POLICY = ("default-src 'none'; script-src 'self' qrc:; style-src 'self'; img-src 'self'; "
          "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
          "require-trusted-types-for 'script'; trusted-types cvfragment")
BANNED_JS = [r"\.innerHTML\b", r"\.outerHTML\b", r"insertAdjacentHTML", r"document\.write",
             r"\beval\s*\(", r"\bFunction\s*\(", r"\bset(Timeout|Interval)\s*\(\s*['\"`]",
             r"\bset(Timeout|Interval)\s*\("]


def main(res):
    problems = []
    pages = 0
    for folder, _, files in os.walk(res):
        for name in files:
            path = os.path.join(folder, name)
            text = open(path, encoding="utf-8").read()
            if name.endswith(".js"):
                for pattern in BANNED_JS:
                    for m in re.finditer(pattern, text):
                        problems.append("%s: banned %r" % (name, m.group(0)))
            if name.endswith(".html"):
                pages += 1
                if POLICY not in text:
                    problems.append("%s: content policy missing or changed" % name)
                if re.search(r"<script(?![^>]*\bsrc=)[^>]*>", text, re.I):
                    problems.append("%s: inline script" % name)
                if re.search(r"<style\b|\sstyle\s*=", text, re.I):
                    problems.append("%s: inline style" % name)
                if re.search(r"\son[a-z]+\s*=", text, re.I):
                    problems.append("%s: handler attribute" % name)
                if re.search(r"javascript:", text, re.I):
                    problems.append("%s: javascript: link" % name)
    if pages == 0:
        problems.append("no pages found in " + res)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
