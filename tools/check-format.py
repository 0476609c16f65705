#!/usr/bin/env python3
"""Fails when a tracked C or C++ file drifts from .clang-format.

Runs clang-format-14 --dry-run -Werror over every *.c, *.cpp and *.h file
that git tracks under TOP and prints each place it would change. Only that
release is used: another release formats some constructs differently, so a
tree clean under one would fail under the other. Without clang-format-14, or
outside a git checkout, it prints why and exits 77, which ctest counts as
skipped.
"""
import argparse
import shutil
import subprocess
import sys

SKIP = 77
FORMATTER = "clang-format-14"
PATTERNS = ("*.c", "*.cpp", "*.h")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("top", help="top of the source tree (a git checkout)")
    parser.add_argument("--clang-format", default=FORMATTER, help="the formatter to run (default: %(default)s)")
    args = parser.parse_args()

    formatter = shutil.which(args.clang_format)
    if formatter is None:
        print(f"check-format: {args.clang_format} not found, formatting not checked", file=sys.stderr)
        return SKIP
    listed = subprocess.run(["git", "-C", args.top, "ls-files", "-z", "--", *PATTERNS], capture_output=True)
    if listed.returncode != 0:
        print(f"check-format: {args.top} is not a git checkout, formatting not checked", file=sys.stderr)
        return SKIP
    files = [name for name in listed.stdout.decode().split("\0") if name]
    if not files:
        print(f"check-format: git lists no C or C++ file under {args.top}", file=sys.stderr)
        return 1
    # One formatter run per batch keeps the command line short.
    drifted = False
    for start in range(0, len(files), 200):
        run = subprocess.run([formatter, "--dry-run", "-Werror", *files[start:start + 200]], cwd=args.top)
        drifted |= run.returncode != 0
    if drifted:
        print("check-format: run clang-format-14 -i on the files above", file=sys.stderr)
        return 1
    print(f"check-format: {len(files)} files match .clang-format")
    return 0


if __name__ == "__main__":
    sys.exit(main())
