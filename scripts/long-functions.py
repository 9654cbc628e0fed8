#!/usr/bin/env python3
"""Lists the functions of the given sources (default: tevra/src) longer than a line limit.

  scripts/long-functions.py [--limit N] [PATH...]

One line per function, longest first: lines, file:line, the signature's start. A function is a
brace block at namespace or class level whose head holds a parenthesis; lines count from the
head's first line to the closing brace. Strings, characters and comments are skipped.
"""
import argparse
import pathlib
import re
import sys

TRANSPARENT = re.compile(r"\b(namespace|class|struct|union|enum)\b[^()]*$|extern\s+\"C\"\s*$")


def strip(text):
    """The text with comments, strings and character literals blanked, newlines kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    text = strip(path.read_text(errors="replace"))
    stack = []  # per open brace: True when transparent (namespace, class body)
    head_start = 0  # offset where the current head begins
    i = 0
    while i < len(text):
        c = text[i]
        if c == "{":
            head = text[head_start:i]
            if all(stack) and "(" in head and not TRANSPARENT.search(head.strip()) and not head.rstrip().endswith("="):
                depth, j = 1, i + 1
                while j < len(text) and depth:
                    depth += {"{": 1, "}": -1}.get(text[j], 0)
                    j += 1
                first = head_start + (len(head) - len(head.lstrip()))
                start_line = text.count("\n", 0, first) + 1
                end_line = text.count("\n", 0, j) + 1
                yield end_line - start_line + 1, start_line, " ".join(head.split())[:100]
                i = j
                head_start = i
                continue
            stack.append(all(stack) and bool(TRANSPARENT.search(head.strip()) or head.strip() == ""))
            head_start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            head_start = i + 1
        elif c == ";" or (c == ":" and text[i - 1 : i + 1] != "::" and text[i : i + 2] != "::" and all(stack)
                          and re.search(r"\b(public|private|protected)\s*$", text[head_start:i])):
            head_start = i + 1
        elif c == "#" and (i == 0 or text[i - 1] == "\n"):
            j = i
            while True:  # a preprocessor line, with its continuations
                j = text.find("\n", j)
                if j < 0 or text[j - 1] != "\\":
                    break
                j += 1
            i = len(text) if j < 0 else j
            head_start = i
            continue
        i += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, default=120)
    parser.add_argument("paths", nargs="*", default=["tevra/src"])
    args = parser.parse_args()
    found = []
    for root in args.paths:
        root = pathlib.Path(root)
        files = [root] if root.is_file() else sorted(root.rglob("*.cpp")) + sorted(root.rglob("*.hpp"))
        for f in files:
            for lines, line, head in functions(f):
                if lines > args.limit:
                    found.append((lines, f"{f}:{line}", head))
    for lines, where, head in sorted(found, reverse=True):
        print(f"{lines:5d}  {where}  {head}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
