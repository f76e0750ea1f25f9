#!/usr/bin/env python3
"""The release's version and date, written once in CMakeLists.txt, as NEWS
and debian/changelog say them.

Usage: tests/package/release.py [SOURCE_DIR]
Exits 1, saying which disagrees, if the newest entry of either is not that
release.
"""

import email.utils
import os
import re
import sys


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        cmake = f.read()
    version = re.search(r"project\(tournamaster\s+VERSION\s+(\S+)", cmake)[1]
    date = re.search(r"set\(TOURNAMASTER_DATE\s+(\S+)\)", cmake)[1]
    wrong = []
    with open(os.path.join(root, "NEWS")) as f:
        news = re.search(r"^(\S+) \((\S+)\)$", f.read(), re.MULTILINE)
    if news is None or news.groups() != (version, date):
        wrong.append(f"NEWS's newest entry is {news and news.groups()}")
    with open(os.path.join(root, "debian", "changelog")) as f:
        changelog = f.read()
    entry = re.match(r"tournamaster \(([^)]+)\)", changelog)
    stamp = re.search(r"^ -- .*?>  (.+)$", changelog, re.MULTILINE)
    when = email.utils.parsedate_to_datetime(stamp[1]).date().isoformat()
    if (entry[1], when) != (version, date):
        wrong.append(f"debian/changelog's newest entry is {entry[1]} of "
                     f"{when}")
    for line in wrong:
        print(f"release {version} of {date}: {line}", file=sys.stderr)
    if not wrong:
        print(f"release {version} of {date}: NEWS and debian/changelog agree")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
