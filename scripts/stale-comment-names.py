#!/usr/bin/env python3
"""Finds names in C++ comments that exist nowhere in the code.

A comment that names a member, option or function which was renamed or
removed misleads the next reader more than no comment at all. This reads
every C++ file under src/, cmd/, tests/, bench/ and fuzz/, splits it into
comments and code (string literals count as code: a comment may name a JSON
key or a file), and reports each name a comment uses that no code, CMake
file or script of the tree contains.

Only words that can only be names are looked at, so prose never trips it:
  - snake_case and names ending in "_" (members): max_bytes_in_flight, mu_;
  - lowerCamelCase: maxBytesInFlight;
  - any name written as a call, a scope or in backticks: SaveToDisk(),
    http::Server, `Stake`.
Names of other programs a comment may cite (nginx directives, system calls)
go in scripts/stale-comment-names.allow, one per line.

Usage: stale-comment-names.py [ROOT]. Exits 1 and lists file:line: name for
every stale name, 0 when there is none.
"""

import os
import re
import sys

CPP_DIRS = ("src", "cmd", "tests", "bench", "fuzz")
CPP_EXT = (".h", ".hpp", ".cpp", ".cc")
# Code that is not C++ but holds names a comment may cite.
OTHER_CODE = (("CMakeLists.txt",), (".sh", ".py", ".cmake", ".js"))

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# In a comment: a name, with what may come before and after it.
CANDIDATE = re.compile(r"(`?)((?:[A-Za-z_][A-Za-z0-9_]*::)*)([A-Za-z_][A-Za-z0-9_]*)(\(|::|`)?")


def split(text):
    """Yields (is_comment, line, chunk) for every comment and code chunk."""
    i, n, line = 0, len(text), 1
    code_start, code_line = 0, 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i) or text.startswith("/*", i):
            yield False, code_line, text[code_start:i]
            end = text.find("\n", i) if text[i + 1] == "/" else text.find("*/", i + 2)
            end = n if end < 0 else (end if text[i + 1] == "/" else end + 2)
            yield True, line, text[i:end]
            line += text.count("\n", i, end)
            i = end
            code_start, code_line = i, line
        elif c == "R" and text.startswith('"', i + 1) and (i == 0 or not text[i - 1].isalnum()):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2 : open_paren]
            end = text.find(")" + delim + '"', open_paren)
            end = n if end < 0 else end + len(delim) + 2
            line += text.count("\n", i, end)
            i = end
        elif c == '"' or (c == "'" and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_"))):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            i += 1
    yield False, code_line, text[code_start:]


def candidates(comment):
    """The names in `comment` that can only be names, with their line offsets."""
    for offset, text in enumerate(comment.split("\n")):
        for m in CANDIDATE.finditer(text):
            tick, scope, name, after = m.group(1), m.group(2), m.group(3), m.group(4)
            if tick and after != "`":
                tick = ""
            snake = "_" in name.strip("_") or (name.endswith("_") and len(name) > 1)
            lower_camel = name[0].islower() and any(ch.isupper() for ch in name[1:])
            named = bool(scope) or after in ("(", "::") or bool(tick)
            if name.isdigit() or not (snake or lower_camel or named):
                continue
            if re.fullmatch(r"[a-z]+_[0-9]+", name):
                continue  # a numbered file name: block_10
            if name.upper() == name and not snake:
                continue  # an abbreviation or a macro-like word in prose: HTTP(S)
            yield offset, name


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    known = set()
    comments = []
    for top, dirs, files in os.walk(root):
        rel = os.path.relpath(top, root)
        first = rel.split(os.sep)[0]
        if rel != "." and (first.startswith(("build", ".")) or first == "node_modules"):
            dirs[:] = []
            continue
        for name in files:
            path = os.path.join(top, name)
            if first in CPP_DIRS and name.endswith(CPP_EXT):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for is_comment, line, chunk in split(text):
                    if is_comment:
                        comments.append((path, line, chunk))
                    else:
                        known.update(IDENT.findall(chunk))
            elif path == os.path.abspath(__file__):
                continue  # its own examples are no code
            elif name in OTHER_CODE[0] or name.endswith(OTHER_CODE[1]):
                with open(path, encoding="utf-8", errors="replace") as f:
                    known.update(IDENT.findall(f.read()))
    allow_path = os.path.join(root, "scripts", "stale-comment-names.allow")
    if os.path.exists(allow_path):
        with open(allow_path, encoding="utf-8") as f:
            known.update(w.strip() for w in f if w.strip() and not w.startswith("#"))

    stale = []
    for path, line, chunk in comments:
        for offset, name in candidates(chunk):
            if name not in known:
                stale.append(f"{os.path.relpath(path, root)}:{line + offset}: {name}")
    for entry in stale:
        print(entry)
    print(f"stale comment names: {len(comments)} comments read, {len(stale)} stale", file=sys.stderr)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
