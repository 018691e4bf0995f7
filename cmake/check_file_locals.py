#!/usr/bin/env python3
"""check_file_locals.py SOURCE_DIR GROUPS_FILE

Fails when two files that may share a unity batch define file-local
functions of one name (in an unnamed namespace, or `static` at namespace
scope) in the same namespace. Compiled in one batch the two overload each
other without a word: a call meant for one may take the other. Types and
variables of one name fail to compile there, so only functions are looked
for. GROUPS_FILE holds a line per file, its group and its path from
SOURCE_DIR apart by a tab (tarnwell_write_unity_groups writes it).
"""

import collections
import re
import sys

KEYWORDS = set(
    "if for while switch return sizeof alignof decltype static_assert catch new delete throw "
    "co_return co_await co_yield requires noexcept explicit case default do else".split())


def without_comments_and_literals(text):
    """The text with comments, string and character literals and
    preprocessor lines blanked, line breaks kept."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            out.append(c)
            i += 1
            line_start = True
            continue
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # a directive, with its continuation lines
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end) or " ")
            i = end
        elif c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            close = ")" + m.group(1) + '"'
            end = text.find(close, i + m.end())
            end = n if end < 0 else end + len(close)
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c == '"' or (c == "'" and not (i and (text[i - 1].isalnum() or text[i - 1] == "_"))):
            # a digit separator (1'000) is no literal: it follows a digit
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append('""')
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_name(head, scope):
    """The name a definition's head gives a file-local function, or None."""
    s = " ".join(head.split())
    s = re.sub(r"\[\[[^\]]*\]\]", " ", s).strip()
    while s.startswith("template"):
        # drop `template <...>`, its angle brackets balanced
        at = s.find("<")
        if at < 0:
            return None
        depth = 0
        for k in range(at, len(s)):
            depth += {"<": 1, ">": -1}.get(s[k], 0)
            if depth == 0:
                s = s[k + 1:].strip()
                break
        else:
            return None
    if scope != "unnamed" and not re.match(r"((inline|constexpr|consteval)\s+)*static\b", s):
        return None
    if re.match(r"(static\s+)?(struct|class|union|enum|namespace|using|typedef|extern)\b", s):
        return None
    depth = 0
    for k, ch in enumerate(s):
        if ch == "<":
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif depth == 0 and ch in "=({[":
            if ch != "(":
                return None  # a variable, maybe holding a lambda
            before = s[:k].rstrip()
            m = re.search(r"(~?[A-Za-z_]\w*)$", before)
            if not m or m.group(1) in KEYWORDS:
                return None
            name = m.group(1)
            rest = before[: m.start()].rstrip()
            if not rest or rest.endswith("::") or rest.endswith(".") or rest.endswith("->"):
                return None  # a macro's call, or another scope's member
            if re.search(r"\boperator\s*$", rest):
                return None
            return name
    return None


def file_local_functions(path):
    """(namespace, name) of each file-local function the file defines."""
    text = without_comments_and_literals(open(path, encoding="utf-8", errors="replace").read())
    found = set()
    scopes = []  # "unnamed", "named" or "other" per open brace
    names = []  # the named namespaces open
    head = []
    paren = 0
    for c in text:
        if c == "(":
            paren += 1
        elif c == ")":
            paren = max(paren - 1, 0)
        if paren:
            head.append(c)
            continue
        if c == "{":
            scope = scopes[-1] if scopes else "named"
            words = " ".join("".join(head).split())
            if scope != "other":
                unnamed = re.search(r"(^|\s)(inline\s+)?namespace$", words)
                named = re.search(r"(^|\s)(inline\s+)?namespace\s+([\w:]+)$", words)
                if unnamed or named or re.search(r'extern ""$', words):
                    scopes.append("unnamed" if unnamed else "named")
                    if named:
                        names.append(named.group(3))
                    elif not unnamed:
                        names.append("")
                    head = []
                    continue
                name = function_name("".join(head), scope)
                if name:
                    found.add(("::".join(x for x in names if x), name))
            scopes.append("other")
            head = []
        elif c == "}":
            if scopes and scopes.pop() == "named":
                names.pop()
            head = []
        elif c == ";":
            head = []
        else:
            head.append(c)
    return found


def main(source_dir, groups_file):
    groups = collections.defaultdict(list)
    for line in open(groups_file, encoding="utf-8"):
        line = line.rstrip("\n")
        if line:
            group, path = line.split("\t", 1)
            groups[group].append(path)
    cache = {}
    failures = []
    for group in sorted(groups):
        where = collections.defaultdict(set)
        for path in sorted(set(groups[group])):
            if path not in cache:
                cache[path] = file_local_functions(f"{source_dir}/{path}")
            for key in cache[path]:
                where[key].add(path)
        for (namespace, name), paths in sorted(where.items()):
            if len(paths) > 1:
                qualified = f"{namespace}::{name}" if namespace else name
                failures.append(f"{group}: {qualified} in {', '.join(sorted(paths))}")
    if failures:
        print("File-local functions of one name in files that may share a unity batch:")
        for failure in failures:
            print("  " + failure)
        return 1
    print(f"file-local functions unique in {len(groups)} groups of {len(cache)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
