#!/usr/bin/env python3
"""Fails when an include runs the wrong way between the tree's layers.

Every #include "..." of the C, C++ and assembly files under src/ and
kernel-image/ is resolved the way the compiler searches (the including file's
folder, then include/, the top folder of the library the file belongs to,
src/, kernel-image/ and the top of the tree) and the folder it lands in is
checked against the layers:

  src/fundamental    is a leaf: only itself and include/
  src, kernel-image  never include anything under tests/
  kernel-image/core  never includes kernel-image/entry-stub
  src/boot and kernel-image share only include/ and src/fundamental

An include that names tests/ is refused even when the file does not exist.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".S")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SEARCH_ROOTS = ("include", "src", "kernel-image", "")
# Libraries with subfolders: their files include the library's own headers by
# name from any depth (kernel-image/core/cc/ reaches kernel-image/core/).
LIBRARY_ROOTS = ("kernel-image/core",)

# (folder of the including file, folder it must not reach, why)
FORBIDDEN = [
    ("src", "tests", "production code includes nothing of the tests"),
    ("kernel-image", "tests", "production code includes nothing of the tests"),
    ("kernel-image/core", "kernel-image/entry-stub", "the core includes nothing of the entry stub"),
    ("src/boot", "kernel-image", "the stub and the kernel image share only include/ and src/fundamental"),
    ("kernel-image", "src/boot", "the stub and the kernel image share only include/ and src/fundamental"),
]
LEAF = ("src/fundamental", ("src/fundamental", "include"))


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def resolve(top, source, name):
    """Tree-relative path the include lands in, or None when it is outside."""
    relative = os.path.relpath(source, top).replace(os.sep, "/")
    candidates = [os.path.join(os.path.dirname(source), name), os.path.join(top, "include", name)]
    candidates += [os.path.join(top, lib, name) for lib in LIBRARY_ROOTS if under(relative, lib)]
    candidates += [os.path.join(top, root, name) for root in SEARCH_ROOTS]
    for candidate in candidates:
        if os.path.isfile(candidate):
            return os.path.relpath(os.path.realpath(candidate), os.path.realpath(top)).replace(os.sep, "/")
    return None


def violations(top):
    for folder in ("src", "kernel-image"):
        for directory, subfolders, files in os.walk(os.path.join(top, folder)):
            subfolders.sort()
            for file in sorted(files):
                if not file.endswith(SOURCE_SUFFIXES):
                    continue
                source = os.path.join(directory, file)
                relative = os.path.relpath(source, top).replace(os.sep, "/")
                with open(source, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        name = match.group(1)
                        target = resolve(top, source, name)
                        if target is None:
                            if under(name, "tests"):
                                yield relative, number, name, "production code includes nothing of the tests"
                            continue
                        for origin, forbidden, why in FORBIDDEN:
                            if under(relative, origin) and under(target, forbidden):
                                yield relative, number, name, why
                        leaf, allowed = LEAF
                        if under(relative, leaf) and not any(under(target, a) for a in allowed):
                            yield relative, number, name, "src/fundamental is a leaf"


def main():
    parser = argparse.ArgumentParser(prog="check-layers.py", description=__doc__.splitlines()[0])
    parser.add_argument("top", help="top of the source tree")
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(args.top, "src")):
        print(f"check-layers.py: error: {args.top}: no src/ folder", file=sys.stderr)
        return 1
    found = list(violations(args.top))
    for relative, number, name, why in found:
        print(f'{relative}:{number}: #include "{name}": {why}', file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
