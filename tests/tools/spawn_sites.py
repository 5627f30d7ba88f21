#!/usr/bin/python3
"""Lists every co_spawn in the product's sources outside the runtime files.

Boost 1.81 forwards a cancellation into a coroutine started with co_spawn on
another executor through a raw pointer into the waiter's handler; when the
coroutine completes first, the forwarded cancellation touches freed memory.
quor-core's runtime awaits such coroutines through rt::await_on, and only the
runtime files (core/runtime.h, core/runtime.cpp, app/runtime.cpp) start
coroutines themselves; everything else goes through them.

usage: tests/tools/spawn_sites.py [ROOT]   (default: the project's root)

A call is co_spawn followed by its argument list or an explicit template
argument list, with any spacing between, line breaks included; the site is
the line of co_spawn. Comments do not count. Exits 1 when a co_spawn stands
elsewhere.
"""
import os
import re
import sys

FOLDERS = ("app", "core", "proto", "runner", "sandbox")
RUNTIME_FILES = {"core/runtime.h", "core/runtime.cpp", "app/runtime.cpp"}
SOURCE = (".cpp", ".cc", ".h", ".hpp", ".ipp")
CALL = re.compile(r"\bco_spawn\s*[(<]")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def code(text):
    """The file's text with comments blanked out, line breaks kept (string
    literals kept too)."""
    return COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)


def sites(root):
    for folder in FOLDERS:
        for top, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(SOURCE):
                    continue
                path = os.path.join(top, name)
                rel = os.path.relpath(path, root)
                if rel in RUNTIME_FILES:
                    continue
                with open(path, encoding="utf-8") as f:
                    text = code(f.read())
                lines = text.split("\n")
                for call in CALL.finditer(text):
                    number = text.count("\n", 0, call.start()) + 1
                    yield rel, number, lines[number - 1].strip()


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    found = list(sites(root))
    for rel, number, line in found:
        print(f"{rel}:{number}: co_spawn outside the runtime files (use rt::spawn or rt::await_on): {line}")
    if not found:
        print("no co_spawn outside the runtime files")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
