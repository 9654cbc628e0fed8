#!/usr/bin/env python3
"""Keeps the key tables of docs/configuration.md in step with the validation rule tables.

Each key table of the document sits between a marker that names its schemas and an end
marker:

    <!-- keys: ContextValidation.cpp:kContext -->
    ...table...
    <!-- end keys -->

    <!-- keys: dialog=ModelValidation.cpp:kModel standalone=ModelValidation.cpp:kEngineModel -->

The key, type and required columns are generated from the `Schema` constants of the sources
(their `KeyRule` tables, required lists and `withoutKeys` variants); the last column, the
description, is written by hand and kept across regenerations.

    scripts/config-reference.py --write   rewrites the tables (new keys get an empty description)
    scripts/config-reference.py --check   fails when a table is out of date, a description is
                                          empty, or a schema of the sources has no table

The check runs as the ctest test docs_configuration_reference.
"""

import difflib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOC = ROOT / "docs" / "configuration.md"
SOURCE_DIR = ROOT / "tevra" / "src"

TYPE_NAMES = {
    "Any": "any",
    "Number": "number",
    "String": "string",
    "Boolean": "boolean",
    "Array": "array",
    "Object": "object",
    "ArrayOrObject": "array or object",
    "ArrayOrNumber": "array or number",
    "Version": "number (1)",
}

STRING_ARRAY = re.compile(
    r"constexpr\s+std::array<std::string_view,\s*(\d+)>\s+(k\w+)\s*\{(.*?)\};", re.S)
RULE_ARRAY = re.compile(
    r"constexpr\s+std::array<(?:config::)?KeyRule<\w+>,\s*(\d+)>\s+(k\w+)\s*\{\{(.*?)\}\};", re.S)
RULE_ROW = re.compile(r"\{\s*\"([^\"]+)\"\s*,\s*ValueType::(\w+)")
WITHOUT = re.compile(
    r"constexpr\s+auto\s+(k\w+)\s*=\s*(?:config::)?withoutKeys<(\d+)>\(\s*(k\w+)\s*,\s*\{([^}]*)\}\s*\);", re.S)
NAMES = re.compile(r"constexpr\s+(?:config::)?SchemaNames\s+(k\w+)\s*\{\s*\"([^\"]+)\"")
SCHEMA = re.compile(r"constexpr\s+(?:config::)?Schema<\w+>\s+(k\w+)\s*\{")
STRING = re.compile(r"\"([^\"]*)\"")
BEGIN = re.compile(r"^<!-- keys: (.+?) -->$")
END = "<!-- end keys -->"


class Failure(Exception):
    pass


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def braced(text, start):
    """The text between the brace at `start` and its match."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
    raise Failure("unbalanced braces")


def split_top(text):
    parts, depth, current = [], 0, ""
    for c in text:
        if c in "{(<":
            depth += 1
        elif c in "})>":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current.strip())
    return parts


def parse_file(path):
    """The schemas of one source: name -> (object name, {key: type}, set of required keys, open)."""
    text = strip_comments(path.read_text())
    lists, rules, names, schemas = {}, {}, {}, {}
    for count, name, body in STRING_ARRAY.findall(text):
        lists[name] = STRING.findall(body)
        if len(lists[name]) != int(count):
            raise Failure(f"{path.name}: {name}: read {len(lists[name])} of {count} keys")
    for count, name, body in RULE_ARRAY.findall(text):
        rows = RULE_ROW.findall(body)
        if len(rows) != int(count):
            raise Failure(f"{path.name}: {name}: read {len(rows)} of {count} rules")
        rules[name] = dict(rows)
    for name, count, base, drop in WITHOUT.findall(text):
        dropped = STRING.findall(drop)
        source = rules.get(base)
        if source is not None:
            rules[name] = {k: t for k, t in source.items() if k not in dropped}
            kept = len(rules[name])
        else:
            lists[name] = [k for k in lists[base] if k not in dropped]
            kept = len(lists[name])
        if kept != int(count):
            raise Failure(f"{path.name}: {name}: {kept} keys left, {count} declared")
    for name, object_name in NAMES.findall(text):
        names[name] = object_name
    for match in SCHEMA.finditer(text):
        args = split_top(braced(text, match.end() - 1))
        if len(args) < 3:
            raise Failure(f"{path.name}: {match.group(1)}: cannot read its arguments")
        try:
            object_name = STRING.findall(args[0])[0] if args[0].startswith("{") else names[args[0]]
            required = set() if args[1] == "{}" else set(lists[args[1]])
            key_rules = rules[args[2]]
        except (KeyError, IndexError):
            raise Failure(f"{path.name}: {match.group(1)}: cannot resolve its names, required keys or rules "
                          f"({', '.join(args[:3])})")
        open_keys = len(args) > 3 and args[3] == "true"
        missing = required - set(key_rules)
        if missing:
            raise Failure(f"{path.name}: {match.group(1)}: required keys without a rule: {sorted(missing)}")
        schemas[f"{path.name}:{match.group(1)}"] = (object_name, key_rules, required, open_keys)
    return schemas


def read_schemas():
    schemas = {}
    for path in sorted(SOURCE_DIR.rglob("*.cpp")):
        text = path.read_text()
        if "KeyRule<" not in text:
            continue
        found = parse_file(path)
        for name in found:
            if name in schemas:
                raise Failure(f"two sources named {name.split(':')[0]}")
        schemas.update(found)
    if not schemas:
        raise Failure(f"no rule tables found under {SOURCE_DIR}")
    return schemas


def cells(row):
    return [c.strip() for c in re.split(r"(?<!\\)\|", row.strip())[1:-1]]


def render(marker, schemas, notes):
    """The lines of one key table, the marker lines excluded."""
    columns = []
    for item in marker.split():
        label, _, name = item.rpartition("=")
        if name not in schemas:
            raise Failure(f"docs/configuration.md names an unknown schema {name}")
        columns.append((label, schemas[name]))
    keys = sorted(set().union(*(s[1] for _, s in columns)))
    if len(columns) == 1:
        header = ["Key", "Type", "Required", "Description"]
    else:
        header = ["Key", "Type"] + [label or "?" for label, _ in columns] + ["Description"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for key in keys:
        types = []
        for _, (_, rules, _, _) in columns:
            name = TYPE_NAMES[rules[key]] if key in rules else None
            if name and name not in types:
                types.append(name)
        row = [f"`{key}`", " / ".join(types)]
        for _, (_, rules, required, _) in columns:
            if len(columns) == 1:
                row.append("yes" if key in required else "no")
            elif key not in rules:
                row.append("—")
            else:
                row.append("required" if key in required else "optional")
        row.append(notes.get(key, ""))
        lines.append("| " + " | ".join(row) + " |")
    if any(s[3] for _, s in columns):
        lines.append("")
        lines.append("Keys not listed are accepted and not checked.")
    return lines


def regenerate(text, schemas):
    out, used, empty = [], {}, []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        out.append(line)
        begin = BEGIN.match(line)
        i += 1
        if not begin:
            continue
        marker = begin.group(1)
        block = []
        while i < len(lines) and lines[i] != END:
            block.append(lines[i])
            i += 1
        if i == len(lines):
            raise Failure(f"docs/configuration.md: no end marker after '{line}'")
        notes = {}
        for row in block:
            parts = cells(row) if row.startswith("| `") else []
            if parts:
                notes[parts[0].strip("`")] = parts[-1]
        for item in marker.split():
            name = item.rpartition("=")[2]
            if name in used:
                raise Failure(f"docs/configuration.md names {name} twice")
            used[name] = True
        table = render(marker, schemas, notes)
        for row in table:
            parts = cells(row) if row.startswith("| `") else []
            if parts and not parts[-1]:
                empty.append(f"{marker}: {parts[0]}")
        out.extend(table)
        out.append(END)
        i += 1
    return "\n".join(out), used, empty


def main(argv):
    mode = argv[1] if len(argv) > 1 else "--check"
    if mode not in ("--check", "--write"):
        print(__doc__)
        return 2
    try:
        schemas = read_schemas()
        text = DOC.read_text()
        generated, used, empty = regenerate(text, schemas)
    except (Failure, OSError) as error:
        print(f"config-reference: {error}", file=sys.stderr)
        return 1
    problems = []
    for name in sorted(set(schemas) - set(used)):
        problems.append(f"schema {name} (object \"{schemas[name][0]}\") has no key table in docs/configuration.md")
    if mode == "--write":
        if generated != text:
            DOC.write_text(generated)
            print("config-reference: docs/configuration.md rewritten")
    elif generated != text:
        diff = difflib.unified_diff(text.split("\n"), generated.split("\n"), "docs/configuration.md",
                                    "from the rule tables", lineterm="", n=0)
        print("\n".join(diff), file=sys.stderr)
        problems.append("the key tables differ from the rule tables: run scripts/config-reference.py --write "
                        "and describe the new keys")
    problems.extend(f"key without a description: {item}" for item in empty)
    for problem in problems:
        print(f"config-reference: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
