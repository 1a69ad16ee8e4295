#!/usr/bin/env python3
"""Fails when a public member's name is written in code in too many files.

An operation is described once (lyr/lyr_python/operations/operation_list.h);
its member is declared in the public header and its body, found by the
operation's id, needs no name of its own. A member's name that turns up in
code (strings and comments aside) in more files of lyr/ and tools/ is a
sign of a side written by hand again.

Usage: check_member_files.py SOURCE_DIR [--print]
"""
import pathlib
import re
import sys

LIMIT = 3
HEADER = "lyr/lyr_python/lyr_python_mgr.h"
SOURCES = (".h", ".cpp")
TOKENS = re.compile(
    r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|[A-Za-z_]\w*', re.S)


def code_identifiers(text):
    """The identifiers of C++ source, leaving out comments and literals."""
    return {token for token in TOKENS.findall(text) if token[0].isalpha() or token[0] == "_"}


def without_comments(text):
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)


def public_members(header_text):
    """The names of the public members of the one exported class."""
    code = without_comments(header_text)
    body = code[code.index("public:"):code.index("private:")]
    return sorted(set(re.findall(r"\b([a-z_][a-z0-9_]*)\s*\(", body)) - {"operator"})


def files_per_member(source):
    members = public_members((source / HEADER).read_text())
    found = {member: [] for member in members}
    for directory in ("lyr", "tools"):
        for path in sorted((source / directory).rglob("*")):
            if path.suffix not in SOURCES:
                continue
            identifiers = code_identifiers(path.read_text(errors="replace"))
            for member in members:
                if member in identifiers:
                    found[member].append(path.relative_to(source).as_posix())
    return found


def main():
    source = pathlib.Path(sys.argv[1])
    found = files_per_member(source)
    if not found:
        print("no public members found in " + HEADER)
        return 1
    problems = 0
    for member, files in found.items():
        if "--print" in sys.argv[2:]:
            print(f"{member}: {len(files)}: {' '.join(files)}")
        if len(files) > LIMIT:
            print(f"{member} is written in {len(files)} files (at most {LIMIT}): {', '.join(files)}")
            problems += 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
