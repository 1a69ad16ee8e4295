#!/usr/bin/env python3
"""Fails when a file includes a header of a floor above its own.

The library's floors, lowest first: host/, reporting/, core/, operations/,
isolated/ (an operation's call carried into a process of its own), then
lyr_python_mgr.{h,cpp}, whose members choose between the last two. A floor
may use its own and those below it. No two directories share a floor: two
that did could include each other, and each would then stand on the other.
bench/, fuzz/ and soak/ use only the public header, the host layer's
installed headers, their own files and the tests' support headers that need
nothing else; the one harness of the isolated lifetime's frames also reads
them with the library's wire reader.

Usage: check_include_direction.py SOURCE_DIR
"""
import pathlib
import re
import sys

FLOORS = {"host": 0, "reporting": 1, "core": 2, "operations": 3, "isolated": 4}
TOP = 5
# A harness and the one library header beyond the public ones it may use.
INTERNAL_FOR_HARNESS = {"fuzz/fuzz_wire_frames.cpp": "isolated/wire.h"}
# Support headers of tests/support that include no quoted header at all.
SUPPORT_FOR_HARNESSES = ("fixture_scripts.h", "proc_entries.h")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def floor_of_header(name, including_dir):
    """The floor of a quoted include as the library's include path finds it."""
    if name == "lyr_python_mgr.h":
        return TOP
    first = name.split("/", 1)[0]
    if "/" in name and first in FLOORS:
        return FLOORS[first]
    return FLOORS.get(including_dir)  # a bare name: the including file's own directory


def library_violations(library):
    for path in sorted(library.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(library)
        own_dir = relative.parts[0] if len(relative.parts) > 1 else None
        own = FLOORS[own_dir] if own_dir in FLOORS else TOP
        for name in INCLUDE.findall(path.read_text(errors="replace")):
            floor = floor_of_header(name, own_dir)
            if floor is not None and floor > own:
                yield f"{relative}: includes {name}, a floor above its own"


def harness_violations(source):
    for directory in ("bench", "fuzz", "soak"):
        for path in sorted((source / directory).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for name in INCLUDE.findall(path.read_text(errors="replace")):
                if name == "lyr_python_mgr.h" or name.startswith("host/"):
                    continue
                if (path.parent / name).is_file():
                    continue
                if INTERNAL_FOR_HARNESS.get(path.relative_to(source).as_posix()) == name:
                    continue
                if name in SUPPORT_FOR_HARNESSES:
                    continue
                yield f"{path.relative_to(source)}: includes {name}, not a public or host header"


def support_violations(source):
    """The support headers harnesses may use stay free of the library's own."""
    for name in SUPPORT_FOR_HARNESSES:
        for include in INCLUDE.findall((source / "tests" / "support" / name).read_text()):
            yield f"tests/support/{name}: includes {include}, but harnesses use it"


def main():
    source = pathlib.Path(sys.argv[1])
    assert len(set(FLOORS.values())) == len(FLOORS), "two directories on one floor"
    problems = list(library_violations(source / "lyr" / "lyr_python"))
    problems += harness_violations(source)
    problems += support_violations(source)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
