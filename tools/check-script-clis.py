#!/usr/bin/env python3
"""Fails when a script of scripts/ does not answer --help or takes a word it
does not know.

Each script must print its usage and exit 0 on --help, and refuse a
misspelt option (and fuzz.sh an unknown target) with its usage and exit 2
before it installs, fetches or builds anything. The build directories point
into a scratch folder, so a script that wrongly goes ahead touches no real
tree, and the time limit stops it.
"""
import argparse
import os
import subprocess
import sys
import tempfile

HELP = ["--help"]
# (script, arguments, why they are wrong)
REFUSED = [
    ("build.sh", ["--sanitise"], "a misspelt --sanitize"),
    ("build.sh", ["--sanitize", "extra"], "a word after --sanitize"),
    ("fuzz.sh", ["no-such-target"], "an unknown fuzz target"),
    ("fuzz.sh", ["smbios", "ten"], "SECONDS that is no number"),
    ("fuzz.sh", ["smbios", "10", "extra"], "a third word"),
    ("test.sh", ["--sanitize"], "any word"),
    ("setup.sh", ["--yes"], "any word"),
    ("demo.sh", ["--cmdlin", "quiet"], "a misspelt --cmdline"),
    ("demo.sh", ["--cmdline"], "--cmdline without its text"),
    ("demo-image.sh", ["--no-buidl"], "a misspelt --no-build"),
    ("fetch-zstd.sh", ["--force"], "an option"),
    ("fetch-zstd.sh", ["one", "two"], "two destinations"),
]
SCRIPTS = ["build.sh", "fuzz.sh", "test.sh", "setup.sh", "demo.sh", "demo-image.sh", "fetch-zstd.sh"]


def run(top, scratch, script, arguments):
    env = dict(os.environ, BUILD_DIR=os.path.join(scratch, "build"),
               SANITIZE_BUILD_DIR=os.path.join(scratch, "build-sanitize"))
    try:
        done = subprocess.run(["bash", os.path.join(top, "scripts", script), *arguments], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        return None, "", ""
    return done.returncode, done.stdout, done.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("top", help="top of the source tree")
    args = parser.parse_args()

    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for script in SCRIPTS:
            status, out, err = run(args.top, scratch, script, HELP)
            if status != 0 or "usage:" not in out:
                failures.append(f"{script} --help: status {status}, want 0 and the usage on stdout")
        for script, arguments, why in REFUSED:
            status, out, err = run(args.top, scratch, script, arguments)
            if status != 2 or "usage:" not in err:
                failures.append(f"{script} {' '.join(arguments)} ({why}): status {status}, "
                                "want 2 and the usage on stderr")
    for failure in failures:
        print(f"check-script-clis: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"check-script-clis: {len(SCRIPTS)} scripts answer --help, {len(REFUSED)} misuses refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
