#!/usr/bin/env python3
"""Every alert's runbook_url points at a section of the operations guide
that exists, by the anchor a Markdown renderer gives its heading, and every
alert has one. Usage: runbook_test.py RULES_YML OPERATIONS_MD"""
import re
import sys

import yaml

PREFIX = "file:///usr/share/doc/kavo/operations.md#"


def anchor(heading):
    # GitHub's rule: lower case, punctuation dropped, spaces to hyphens.
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def main():
    rules = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
    doc = open(sys.argv[2], encoding="utf-8").read()
    anchors = {anchor(m.group(1)) for m in re.finditer(r"^#+ (.+)$", doc, re.M)}
    failures = []
    for group in rules["groups"]:
        for rule in group["rules"]:
            if "alert" not in rule:
                continue
            url = rule.get("annotations", {}).get("runbook_url", "")
            if not url.startswith(PREFIX):
                failures.append(f"{rule['alert']}: runbook_url {url!r} is not under {PREFIX}")
            elif url[len(PREFIX):] not in anchors:
                failures.append(f"{rule['alert']}: no section of the guide has the anchor "
                                f"#{url[len(PREFIX):]}")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if not failures:
        print("every alert's runbook is a section of the guide")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
