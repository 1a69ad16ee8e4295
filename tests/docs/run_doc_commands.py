"""Runs every shell command shown in the project's documents on the demo tree.

    run_doc_commands.py SOURCE_DIR BUILD_DIR

Documents are README.md and the .md files below docs/ and examples/. Each
fenced block marked ```sh is run in a scratch copy of the build tree's demo
programmer tree, with the build's lyr-python first on PATH and the programmer
directories set to the copy:

- a block whose lines start with "$ " is a session: each command runs in turn
  (a line ending in a backslash goes on), and what it prints, standard output
  and standard error together, must be the lines that follow it. An expected
  line "..." stands for any number of lines; one that ends in "..." for any
  line that starts with the text before it. "$ echo $?" sees the status of
  the command before it;
- any other block runs as one bash script with errexit and must exit 0.

A block that shows a command which cannot run here (a placeholder such as
PREFIX, or a file of the reader's own) is preceded by a line
"<!-- illustration: WHY -->" and is not run; WHY must be given.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ILLUSTRATION = re.compile(r"^<!-- illustration: (\S.*) -->$")


def documents(source):
    found = [source / "README.md"]
    for directory in ("docs", "examples"):
        found += sorted((source / directory).rglob("*.md"))
    return found


def shell_blocks(path):
    """(line number, lines, illustration reason or None) per ```sh block."""
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks, index, previous = [], 0, ""
    while index < len(lines):
        stripped = lines[index].strip()
        if stripped.startswith("```"):
            indent = len(lines[index]) - len(lines[index].lstrip())
            end = index + 1
            while end < len(lines) and lines[end].strip() != "```":
                end += 1
            if stripped[3:].strip() == "sh":
                marker = ILLUSTRATION.match(previous)
                body = [text[indent:] for text in lines[index + 1:end]]
                blocks.append((index + 1, body, marker.group(1) if marker else None))
            index = end
            stripped = "```"
        if stripped:
            previous = stripped
        index += 1
    return blocks


def session_steps(body):
    """[(command, expected lines)] of a "$ " session."""
    steps = []
    lines = iter(body)
    pending = None
    for line in lines:
        if line.startswith("$ "):
            command = line[2:]
            while command.endswith("\\"):
                command += "\n" + next(lines)
            pending = (command, [])
            steps.append(pending)
        elif pending is not None:
            pending[1].append(line)
    return steps


def matches(expected, actual):
    if not expected:
        return not actual
    head, rest = expected[0], expected[1:]
    if head == "...":
        return any(matches(rest, actual[i:]) for i in range(len(actual) + 1))
    if not actual:
        return False
    if head.endswith("...") and actual[0].startswith(head[:-3]):
        return matches(rest, actual[1:])
    return head == actual[0] and matches(rest, actual[1:])


def run_session(steps, environment, tree):
    status = 0
    for command, expected in steps:
        result = subprocess.run(
            ["bash", "-c", "(exit %d); %s" % (status, command)], cwd=tree, env=environment,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        status = result.returncode
        actual = result.stdout.splitlines()
        if not matches(expected, actual):
            return "$ %s\nprinted:\n%s\nexpected:\n%s" % (
                command, "\n".join(actual), "\n".join(expected))
    return None


def run_script(body, environment, tree):
    result = subprocess.run(
        ["bash", "-e", "-c", "\n".join(body)], cwd=tree, env=environment,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    if result.returncode != 0:
        return "exited %d:\n%s" % (result.returncode, result.stdout)
    return None


def main():
    source, build = (pathlib.Path(argument).resolve() for argument in sys.argv[1:3])
    failures, ran = [], 0
    with tempfile.TemporaryDirectory(prefix="lyr_docs_") as scratch:
        scratch = pathlib.Path(scratch)
        tools = scratch / "bin"
        tools.mkdir()
        (tools / "lyr-python").symlink_to(build / "lyr-python")
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith(("LYR_", "PYTHON"))}
        environment["PATH"] = "%s:%s" % (tools, environment.get("PATH", "/usr/bin:/bin"))
        for document in documents(source):
            for line, body, reason in shell_blocks(document):
                where = "%s:%d" % (document.relative_to(source), line)
                if reason is not None:
                    print("%s: illustration (%s)" % (where, reason))
                    continue
                tree = scratch / "demo"
                shutil.rmtree(tree, ignore_errors=True)
                shutil.copytree(build / "examples" / "demo", tree, symlinks=True)
                environment["LYR_PROGRAMMER_COMMON_DIR"] = str(tree / "common")
                environment["LYR_PROGRAMMER_UNSHIPPED_DIR"] = str(tree / "unshipped")
                steps = session_steps(body)
                fault = (run_session(steps, environment, tree) if steps
                         else run_script(body, environment, tree))
                ran += 1
                if fault:
                    failures.append("%s: %s" % (where, fault))
                    print("%s: FAILED" % where)
                else:
                    print("%s: ok" % where)
    for failure in failures:
        print("\nFAIL %s" % failure, file=sys.stderr)
    print("%d block(s) run, %d failed" % (ran, len(failures)))
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
